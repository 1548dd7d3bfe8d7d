/*
 * Builds the whole safetensors image in memory first, then hands it over for the atomic write.
 */
#include "tensor/Safetensors.h"

#include "core/AtomicFile.h"

namespace parlune::tensor {

void saveSafetensors(const std::filesystem::path& file, const ArrayMap& arrays, const Metadata& metadata)
{
    writeFileAtomically(file, serializeSafetensors(arrays, metadata));
}

} // namespace parlune::tensor
