#pragma once

// A loaded text decoder. One model may serve several sequences at once: each sequence keeps its own
// ModelState (key/value caches, recurrent state), and forward() only reads the weights.

#include "platform/language_model_runtime/ModelConfig.h"
#include "tensor/Module.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <vector>

namespace parlune::language_model {

// What a decoder remembers of one sequence. Created by LanguageModel::newState().
class ModelState {
public:
    virtual ~ModelState() = default;
    // Tokens the state has seen.
    std::int64_t length() const { return m_length; }

protected:
    ModelState() = default;
    ModelState(const ModelState&) = default;
    ModelState& operator=(const ModelState&) = default;
    std::int64_t m_length = 0;
};

class LanguageModel {
public:
    virtual ~LanguageModel() = default;

    const ModelConfig& config() const { return m_config; }
    std::int64_t vocabSize() const { return m_config.vocabSize; }

    virtual std::unique_ptr<ModelState> newState() const = 0;
    // A copy of `state` (made by this model) that goes on from where it is, independently of it.
    virtual std::unique_ptr<ModelState> copyState(const ModelState& state) const = 0;

    // Feeds `tokens` after what `state` holds and returns float32 logits, [tokens.size(), vocab] row-major
    // with allLogits, else only the last token's [vocab]. Token ids must lie below vocabSize().
    virtual std::vector<float> forward(std::span<const std::int32_t> tokens, ModelState& state,
                                       bool allLogits = false) const = 0;

    // The parameter tree, with paths equal to the text decoder's keys in the weight files.
    virtual const tensor::Module& weights() const = 0;
    virtual tensor::Module& weights() = 0;

    // Bytes of weights read to produce one token (every projection and the output layer).
    std::size_t weightBytesPerToken() const;

protected:
    explicit LanguageModel(ModelConfig config) : m_config(std::move(config)) {}

    // The state of this model's own kind, or std::invalid_argument for one made by another model.
    template <typename S>
    static S& ownState(ModelState& state)
    {
        auto* own = dynamic_cast<S*>(&state);
        if (!own)
            throw std::invalid_argument("the state belongs to another model");
        return *own;
    }
    template <typename S>
    static const S& ownState(const ModelState& state)
    {
        auto* own = dynamic_cast<const S*>(&state);
        if (!own)
            throw std::invalid_argument("the state belongs to another model");
        return *own;
    }
    ModelConfig m_config;
};

} // namespace parlune::language_model
