#pragma once

// Writes speech model folders in the published layout (config.json with vocabulary and prompt
// dictionary, safetensors weights under the checkpoint's own key names, channels-last convolutions)
// filled with seeded random weights, plus folders broken in one way each.

#include "streaming_recognizer/NemotronASRConfig.h"

#include "tensor/Array.h"
#include "tensor/Module.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace parlune::asr::testmodel {

struct WriteOptions {
    uint64_t seed = 1;
    // Element type of the floating weights in the files.
    tensor::DType floatType = tensor::DType::float32;
    // Quantise every linear and embedding layer whose input width is a whole number of groups.
    std::optional<QuantizationSettings> quantization;
    // Number of weight files the tensors are spread over.
    int shards = 1;
    // Added to the joint's output bias of the blank class. Random weights make one class win nearly
    // every step, so a model without it emits the per-frame cap of tokens; raised enough, most
    // steps end in the blank and a few tokens a second come out, as from speech.
    float blankBias = 0.0f;
};

// A small configuration of the real structure: 2 blocks of width 32, 16 mel bands, 16 tokens.
NemotronASRConfig tinyConfig();
// The published model's dimensions (24 blocks of width 1024, 128 bands, 13 087 tokens).
NemotronASRConfig fullSizeConfig();

// config.json as the model folders hold it (quantisation section included when given).
std::string configJson(const NemotronASRConfig& config, const std::optional<QuantizationSettings>& quantization);

// Seeded random weights under the checkpoint's key names (before the loader's remapping).
tensor::ArrayMap checkpointWeights(const NemotronASRConfig& config, const WriteOptions& options);
// The checkpoint's key for a parameter path of the module tree.
std::string checkpointKey(const std::string& parameterPath);

// Writes config.json and the weight files into `folder` (created when missing).
void writeModel(const std::filesystem::path& folder, const NemotronASRConfig& config, const WriteOptions& options);

enum class BrokenVariant {
    missingConfig,     // no config.json
    undecodableConfig, // config.json without its "joint" section
    noWeightFiles,     // config.json alone
    missingWeight,     // one parameter absent from the files
    unusedWeight,      // one tensor that names no parameter
    wrongShape,        // one tensor of another shape
    corruptWeightFile, // a weight file cut short
    unquantisedScales, // quantised tensors for a layer the settings leave unquantised
};
std::vector<BrokenVariant> allBrokenVariants();
std::string variantName(BrokenVariant variant);
void writeBrokenModel(const std::filesystem::path& folder, BrokenVariant variant, uint64_t seed = 1);

// The fixture set tests use, each in a subfolder of `root`: "float32", "bfloat16", "q8",
// "two-shards", and "broken-<variant>" for every broken variant.
void writeFixtureSet(const std::filesystem::path& root);

} // namespace parlune::asr::testmodel
