#pragma once

// What both decoder families share: the weight tree (model.embed_tokens, model.layers.N, model.norm
// and lm_head unless tied), the state of one sequence, forward through the team, the preamble of
// every step (weights prepared once, token checks, embeddings) and the output layer. A family
// supplies its layer module, its state and the math of its layers.

#include "platform/language_model_runtime/DecoderOps.h"
#include "platform/language_model_runtime/Decoders.h"
#include "platform/language_model_runtime/LanguageModel.h"
#include "platform/language_model_runtime/RowBatch.h"
#include "tensor/kernels/Team.h"
#include "tensor/Layers.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace parlune::language_model::detail {

// The key/value caches of one sequence, one per layer (left empty by layers without attention).
class DecoderState : public ModelState {
public:
    std::vector<KVCache> caches;
    void advance(std::int64_t n) { m_length += n; }
};

// The text decoder's modules; each layer is made from the configuration and its kind.
template <class Layer>
struct DecoderText : tensor::Module {
    std::shared_ptr<tensor::Embedding> embedTokens;
    std::vector<std::shared_ptr<Layer>> layers;
    std::shared_ptr<tensor::RMSNorm> norm;
    explicit DecoderText(const ModelConfig& c)
    {
        embedTokens = std::make_shared<tensor::Embedding>(c.vocabSize, c.hiddenSize);
        for (LayerKind kind : c.layerKinds)
            layers.push_back(std::make_shared<Layer>(c, kind));
        norm = std::make_shared<tensor::RMSNorm>(c.hiddenSize, c.rmsNormEps);
        registerModule("embed_tokens", embedTokens);
        registerModules("layers", layers);
        registerModule("norm", norm);
    }
};

template <class Layer>
struct DecoderRoot : tensor::Module {
    std::shared_ptr<DecoderText<Layer>> model;
    std::shared_ptr<tensor::Linear> lmHead;
    explicit DecoderRoot(const ModelConfig& c)
    {
        model = std::make_shared<DecoderText<Layer>>(c);
        registerModule("model", model);
        if (!c.tieWordEmbeddings) {
            lmHead = std::make_shared<tensor::Linear>(c.hiddenSize, c.vocabSize, false);
            registerModule("lm_head", lmHead);
        }
    }
};

template <class Layer, class State>
class DecoderModel : public LanguageModel {
public:
    const tensor::Module& weights() const override { return m_root; }
    tensor::Module& weights() override { return m_root; }
    std::unique_ptr<ModelState> newState() const override { return std::make_unique<State>(m_config); }
    std::unique_ptr<ModelState> copyState(const ModelState& state) const override
    {
        return std::make_unique<State>(ownState<State>(state));
    }

    std::vector<float> forward(std::span<const std::int32_t> tokens, ModelState& base, bool allLogits) const override
    {
        return Team::forwardTokens(tokens.size(), [&] { return forwardSteps(tokens, base, allLogits); });
    }

protected:
    explicit DecoderModel(const ModelConfig& c) : LanguageModel(c), m_root(c) {}

    const DecoderText<Layer>& text() const { return *m_root.model; }
    // What the output layer reads, for the one-row step of the last layer to fetch.
    const Team::Prefetch* headWeights() const { return &m_headWeights; }

    // Derives what the layers use from the loaded weights (float32 norm weights, what each step
    // reads); called once, before the first step.
    virtual void prepareLayers() const = 0;
    // Runs every layer over the embedded rows x [T, hidden], which become the last layer's output.
    virtual void runLayers(std::vector<float>& x, std::int64_t T, State& state) const = 0;

private:
    std::vector<float> forwardSteps(std::span<const std::int32_t> tokens, ModelState& base, bool allLogits) const
    {
        State& state = ownState<State>(base);
        prepare();
        const ModelConfig& c = m_config;
        const auto T = static_cast<std::int64_t>(tokens.size());
        if (T == 0)
            return {};
        checkTokens(tokens, c.vocabSize);
        const std::int64_t H = c.hiddenSize;
        const DecoderText<Layer>& m = text();

        std::vector<float> x = embed(*m.embedTokens, std::vector<std::int32_t>(tokens.begin(), tokens.end()));
        runLayers(x, T, state);
        state.advance(T);

        const std::int64_t rows = allLogits ? T : 1;
        std::vector<float> last(x.end() - rows * H, x.end());
        rmsNorm(last.data(), last.data(), rows, H, m_finalNorm.data(), c.rmsNormEps);
        return m_root.lmHead ? project(*m_root.lmHead, last, rows) : embeddingAsLinear(*m.embedTokens, last, rows);
    }

    void prepare() const
    {
        std::call_once(m_once, [this] {
            prepareLayers();
            if (m_root.lmHead)
                RowBatch::describe(m_headWeights, *m_root.lmHead);
            else
                RowBatch::describeEmbedding(m_headWeights, *m_root.model->embedTokens);
            m_finalNorm = normWeights(m_root.model->norm->weight, m_config.normWeightsAddOne);
        });
    }

    DecoderRoot<Layer> m_root;
    mutable std::once_flag m_once;
    mutable std::vector<float> m_finalNorm;
    mutable Team::Prefetch m_headWeights;
};

} // namespace parlune::language_model::detail
