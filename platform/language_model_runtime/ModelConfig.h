#pragma once

// The text decoder's configuration, read from a model folder's config.json. Multimodal checkpoints
// nest the text decoder's fields under "text_config"; the quantisation section and the end tokens may
// sit at either level, and both are read.

#include "core/Error.h"
#include "tensor/Quantized.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace parlune::language_model {

enum class ModelLoadErrorKind {
    missingFile,      // config.json or the weight files are absent
    invalidConfig,    // config.json is not valid or lacks a required field
    unsupportedModel, // a model_type (or a variant of it) this runtime does not implement
    missingWeight,    // an expected tensor is not in the weight files
    wrongShape,       // a tensor has another shape or type than the configuration implies
    unexpectedWeight, // a text-decoder tensor that no parameter takes
    invalidTokens,    // an end-of-sequence token the tokenizer does not know
};

class ModelLoadError : public TypedError<ModelLoadErrorKind> {
public:
    using TypedError::TypedError;
};

enum class ModelFamily { gemma3, qwen3_5 };

enum class LayerKind { slidingAttention, fullAttention, linearAttention };

struct ModelConfig {
    ModelFamily family = ModelFamily::gemma3;
    std::string modelType; // the text decoder's own model_type

    std::int64_t hiddenSize = 0;
    std::int64_t intermediateSize = 0;
    std::int64_t vocabSize = 0;
    int attentionHeads = 0;
    int keyValueHeads = 0;
    int headDim = 0;
    float rmsNormEps = 1e-6f;
    std::vector<LayerKind> layerKinds; // one per decoder layer

    // Attention layers. Gemma 3 uses ropeTheta for global layers (divided by ropeLinearScale) and
    // ropeLocalTheta for sliding ones; Qwen 3.5 rotates only the first partialRotaryFactor·headDim.
    float ropeTheta = 10000.0f;
    float ropeLocalTheta = 10000.0f;
    float ropeLinearScale = 1.0f;
    float partialRotaryFactor = 1.0f;
    int slidingWindow = 1024;
    float queryPreAttentionScalar = 0.0f; // Gemma 3: scores scale = this^−½

    // Gated DeltaNet layers (Qwen 3.5).
    int linearKeyHeads = 0;
    int linearValueHeads = 0;
    int linearKeyHeadDim = 0;
    int linearValueHeadDim = 0;
    int convKernelSize = 4;

    bool tieWordEmbeddings = true;
    // Zero-centred norm weights applied as x̂·(1+w). A per-family default (on for Gemma 3; for
    // Qwen 3.5 on only for a folder still in the source layout, whose weights no converter has
    // shifted); a loader option can override it.
    bool normWeightsAddOne = true;

    std::optional<tensor::QuantizationSettings> quantization;
    // Per-module settings by module path (as written in the file); nullopt = kept in float.
    std::map<std::string, std::optional<tensor::QuantizationSettings>> quantizationOverrides;

    std::vector<std::int32_t> eosTokenIds;

    std::int64_t numLayers() const { return static_cast<std::int64_t>(layerKinds.size()); }
    int rotaryDims() const;

    // Settings of the module at `path` (the text decoder's path, e.g. "model.layers.0.mlp.up_proj"),
    // also looked up with `filePrefix` in front; nullopt keeps the module in float.
    std::optional<tensor::QuantizationSettings> quantizationFor(const std::string& path, const std::string& filePrefix,
                                                                std::int64_t inputDims) const;

    static ModelConfig fromJson(const nlohmann::json& config);
    // Reads <folder>/config.json (and the end tokens of generation_config.json when present).
    static ModelConfig load(const std::filesystem::path& folder);
};

} // namespace parlune::language_model
