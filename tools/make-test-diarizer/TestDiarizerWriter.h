#pragma once

// Writes speaker model folders in the published layout (config.json, one safetensors file with the
// checkpoint's own key names and channels-last convolutions) filled with seeded random weights.

#include "platform/speaker_diarization/SortformerConfig.h"

#include "tensor/Array.h"
#include "tensor/Module.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace parlune::diarization::testmodel {

struct WriteOptions {
    std::uint64_t seed = 1;
    // Element type of the weights in the file; the published repository holds float16.
    tensor::DType floatType = tensor::DType::float16;
    // Added to the speaker head's biases (one value per speaker; shorter lists leave the rest).
    std::vector<float> speakerBias;
};

// A small configuration of the real structure: 2 conformer blocks of width 16, 16 mel bands (not
// normalised), 2 transformer layers of width 8, 4 speakers.
SortformerConfig tinyConfig();
// The published model's dimensions (17 blocks of width 512, 128 bands, 18 layers of width 192).
SortformerConfig fullSizeConfig();

// Seeded random weights under the checkpoint's key names, plus one tensor the network does not use
// (the two-layer speaker head), as the checkpoint holds it.
tensor::ArrayMap checkpointWeights(const SortformerConfig& config, const WriteOptions& options);
// The checkpoint's key for a parameter path of the network.
std::string checkpointKey(const std::string& parameterPath);

// Writes config.json and model.safetensors into `folder` (created when missing).
void writeModel(const std::filesystem::path& folder, const SortformerConfig& config, const WriteOptions& options);
void writeModel(const std::filesystem::path& folder, const SortformerConfig& config, const tensor::ArrayMap& weights);

} // namespace parlune::diarization::testmodel
