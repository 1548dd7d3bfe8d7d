#pragma once

// Loads a model folder (config.json, *.safetensors, tokenizer files) into a ModelContext: the text
// decoder, its tokenizer and its configuration. Multimodal checkpoints keep the text decoder under
// "language_model."; vision towers, projectors and other non-text tensors are skipped. Every expected
// tensor is checked for presence, shape and kind before anything is loaded, and a fault names the key.

#include "platform/language_model/Tokenizer.h"
#include "platform/language_model_runtime/LanguageModel.h"
#include "platform/language_model_runtime/ModelConfig.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace parlune::language_model {

struct ModelConfiguration {
    std::filesystem::path directory;
    // End-of-sequence tokens besides those the model's files declare (e.g. "<end_of_turn>").
    std::vector<std::string> extraEOSTokens;
    // Overrides the default reading of zero-centred norm weights (see ModelConfig).
    std::optional<bool> normWeightsAddOne;
};

struct ModelContext {
    std::shared_ptr<const LanguageModel> model;
    Tokenizer tokenizer;
    ModelConfig config;
    // Generation stops at any of these.
    std::vector<TokenId> eosTokenIds;

    bool isEndOfSequence(TokenId id) const;
    // Tokens of `text` in the tokenizer's default encoding.
    std::size_t countTokens(std::string_view text) const;
};

ModelContext loadModelContext(const ModelConfiguration& configuration);

// The decoder of `config` over text-decoder weights keyed without the multimodal prefix
// ("model.layers.0.…"); `filePrefix` is only used to name keys in errors and to find per-module
// quantisation settings.
// Quantised products of many rows run over a copy of each matrix repacked at load, which then holds
// those weights alone (`release`), generation included. With `keep` the loaded arrays stay beside it
// and products of few rows read them, as before the repacking: about as much memory again, for
// benchmarks that compare the two.
enum class QuantizedSource { release, keep };
std::unique_ptr<LanguageModel> createModel(const ModelConfig& config, const tensor::ArrayMap& weights,
                                           const std::string& filePrefix = "",
                                           QuantizedSource source = QuantizedSource::release);

// The tensors createModel expects for `config` (keys, shapes and kinds; quantised as configured),
// filled with zeros.
tensor::ArrayMap expectedWeights(const ModelConfig& config);

} // namespace parlune::language_model
