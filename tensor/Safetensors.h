#pragma once

// safetensors files: an 8-byte little-endian header length, a JSON header naming each tensor's
// dtype, shape and [begin, end) byte range in the data that follows, then the raw data. Reading maps
// the file and returns arrays that view it without copying; every header field is checked first, so
// a malformed or truncated file is an error naming the file and the tensor, never an out-of-bounds read.

#include "tensor/Array.h"
#include "tensor/Module.h"

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace parlune::tensor {

class SafetensorsError : public TensorError {
public:
    using TensorError::TensorError;
};

using Metadata = std::map<std::string, std::string>;

// Reads one file. `metadata`, when given, receives the header's "__metadata__" strings.
ArrayMap loadSafetensors(const std::filesystem::path& file, Metadata* metadata = nullptr);
// Reads several files into one map; a key met again replaces the earlier array.
ArrayMap loadSafetensors(const std::vector<std::filesystem::path>& files);

// Copies every array into one block of huge-page memory (see allocateHugePageBlock) and replaces each
// by a read-only view of its copy. Model loaders call this on the weights they keep: a file mapping is
// read-only and on 4 KiB pages, and weights streamed at every step read about twice as fast from
// 2 MiB pages. Arrays that view a file let go of it, so the file is no longer needed afterwards, and
// each piece's pages of the mapping are given back as soon as it is copied, so that a loaded file is
// never resident twice (views of it kept elsewhere read those pages from the file again).
// A file cut short since it was read is a SafetensorsError here, not a crash (reading the views of
// such a file directly would fault).
void copyIntoHugePages(ArrayMap& arrays);

// The whole file image (for writers that place it themselves).
std::string serializeSafetensors(const ArrayMap& arrays, const Metadata& metadata = {});
// Writes atomically (temporary file, fsync, rename).
void saveSafetensors(const std::filesystem::path& file, const ArrayMap& arrays, const Metadata& metadata = {});

} // namespace parlune::tensor
