#pragma once

// Tiny model folders in the layout of the real repositories, and weights files with chosen
// headers, for the validation, lookup and download tests.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "Parlune/models/ModelCache.h"
#include "Parlune/testing/TemporaryFolder.h"

namespace parlune::models::fixtures {

using Files = std::map<std::string, std::string>; // path in the folder -> contents

// A weights file whose tensors (name, byte size) lie one after another in the data region.
std::string safetensors(const std::vector<std::pair<std::string, std::size_t>>& tensors);
// A weights file with the given header text and `dataBytes` bytes of data.
std::string safetensorsWithHeader(const std::string& header, std::size_t dataBytes);
// Only the 8-byte header length and whatever follows.
std::string withHeaderLength(std::uint64_t length, const std::string& rest);

// The smallest complete folder of each kind: its configuration, the translation tokenizer files
// and a single "model.safetensors".
Files modelFiles(const ModelCache::Model& model);
void writeFiles(const std::filesystem::path& folder, const Files& files);

using TemporaryFolder = parlune::testing::TemporaryFolder;

} // namespace parlune::models::fixtures
