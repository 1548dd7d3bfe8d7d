// Gemma 3 text decoder: interleaved sliding-window and global attention layers with q/k norms,
// four norms per block, a GELU-tanh MLP, scaled input embeddings and the embedding matrix as the
// output layer (or the files' own lm_head, which multimodal converters write as a copy of it).

#include "platform/language_model_runtime/DecoderOps.h"
#include "platform/language_model_runtime/Decoders.h"
#include "platform/language_model_runtime/RowBatch.h"
#include "platform/language_model_runtime/Team.h"

#include "tensor/kernels/Kernels.h"

#include <cmath>
#include <mutex>
#include <stdexcept>

namespace parlune::language_model::detail {

namespace {

using tensor::Embedding;
using tensor::Linear;
using tensor::RMSNorm;

struct Attention : tensor::Module {
    std::shared_ptr<Linear> q, k, v, o;
    std::shared_ptr<RMSNorm> qNorm, kNorm;
    Attention(const ModelConfig& c)
    {
        const auto hd = c.headDim;
        q = std::make_shared<Linear>(c.hiddenSize, std::int64_t(c.attentionHeads) * hd, false);
        k = std::make_shared<Linear>(c.hiddenSize, std::int64_t(c.keyValueHeads) * hd, false);
        v = std::make_shared<Linear>(c.hiddenSize, std::int64_t(c.keyValueHeads) * hd, false);
        o = std::make_shared<Linear>(std::int64_t(c.attentionHeads) * hd, c.hiddenSize, false);
        qNorm = std::make_shared<RMSNorm>(hd, c.rmsNormEps);
        kNorm = std::make_shared<RMSNorm>(hd, c.rmsNormEps);
        registerModule("q_proj", q);
        registerModule("k_proj", k);
        registerModule("v_proj", v);
        registerModule("o_proj", o);
        registerModule("q_norm", qNorm);
        registerModule("k_norm", kNorm);
    }
};

struct Layer : tensor::Module {
    std::shared_ptr<Attention> attn;
    std::shared_ptr<Mlp> mlp;
    std::shared_ptr<RMSNorm> inputNorm, postAttentionNorm, preFeedforwardNorm, postFeedforwardNorm;
    // float32 norm weights, (1+w) where the family stores them zero-centred
    std::vector<float> wIn, wPostAttn, wPreFf, wPostFf, wQ, wK;
    Team::Prefetch qkvWeights, oWeights; // what the one-row steps read
    void describe()
    {
        qkvWeights = {};
        oWeights = {};
        for (const auto* l : {attn->q.get(), attn->k.get(), attn->v.get()})
            RowBatch::describe(qkvWeights, *l);
        RowBatch::describe(oWeights, *attn->o);
        mlp->describe();
    }
    Layer(const ModelConfig& c)
    {
        attn = std::make_shared<Attention>(c);
        mlp = std::make_shared<Mlp>(c);
        inputNorm = std::make_shared<RMSNorm>(c.hiddenSize, c.rmsNormEps);
        postAttentionNorm = std::make_shared<RMSNorm>(c.hiddenSize, c.rmsNormEps);
        preFeedforwardNorm = std::make_shared<RMSNorm>(c.hiddenSize, c.rmsNormEps);
        postFeedforwardNorm = std::make_shared<RMSNorm>(c.hiddenSize, c.rmsNormEps);
        registerModule("self_attn", attn);
        registerModule("mlp", mlp);
        registerModule("input_layernorm", inputNorm);
        registerModule("post_attention_layernorm", postAttentionNorm);
        registerModule("pre_feedforward_layernorm", preFeedforwardNorm);
        registerModule("post_feedforward_layernorm", postFeedforwardNorm);
    }
};

struct TextModel : tensor::Module {
    std::shared_ptr<Embedding> embedTokens;
    std::vector<std::shared_ptr<Layer>> layers;
    std::shared_ptr<RMSNorm> norm;
    TextModel(const ModelConfig& c)
    {
        embedTokens = std::make_shared<Embedding>(c.vocabSize, c.hiddenSize);
        for (std::int64_t i = 0; i < c.numLayers(); ++i)
            layers.push_back(std::make_shared<Layer>(c));
        norm = std::make_shared<RMSNorm>(c.hiddenSize, c.rmsNormEps);
        registerModule("embed_tokens", embedTokens);
        registerModules("layers", layers);
        registerModule("norm", norm);
    }
};

struct Root : tensor::Module {
    std::shared_ptr<TextModel> model;
    std::shared_ptr<Linear> lmHead;
    Root(const ModelConfig& c)
    {
        model = std::make_shared<TextModel>(c);
        registerModule("model", model);
        if (!c.tieWordEmbeddings) {
            lmHead = std::make_shared<Linear>(c.hiddenSize, c.vocabSize, false);
            registerModule("lm_head", lmHead);
        }
    }
};

class State : public ModelState {
public:
    explicit State(const ModelConfig& c)
    {
        for (LayerKind kind : c.layerKinds) {
            KVCache cache;
            cache.width = std::int64_t(c.keyValueHeads) * c.headDim;
            if (kind == LayerKind::slidingAttention)
                cache.capacity = c.slidingWindow;
            caches.push_back(std::move(cache));
        }
    }
    std::vector<KVCache> caches;
    void advance(std::int64_t n) { m_length += n; }
};

// The embedding scale is rounded to the embedding's stored type first, as the reference does.
float embeddingScale(const Embedding& e, std::int64_t hidden)
{
    const float s = std::sqrt(static_cast<float>(hidden));
    tensor::DType type = e.weight.dtype();
    if (const auto* q = dynamic_cast<const tensor::QuantizedEmbedding*>(&e))
        type = q->scales.dtype();
    if (type == tensor::DType::bfloat16)
        return tensor::bf16ToFloat(tensor::floatToBf16(s));
    if (type == tensor::DType::float16)
        return tensor::f16ToFloat(tensor::floatToF16(s));
    return s;
}

class Gemma3Model final : public LanguageModel {
public:
    explicit Gemma3Model(const ModelConfig& c) : LanguageModel(c), m_root(c) {}

    const tensor::Module& weights() const override { return m_root; }
    tensor::Module& weights() override { return m_root; }

    std::unique_ptr<ModelState> newState() const override { return std::make_unique<State>(m_config); }

    std::vector<float> forward(std::span<const std::int32_t> tokens, ModelState& base, bool allLogits) const override
    {
        return Team::forwardTokens(tokens.size(), [&] { return forwardSteps(tokens, base, allLogits); });
    }

private:
    std::vector<float> forwardSteps(std::span<const std::int32_t> tokens, ModelState& base, bool allLogits) const
    {
        auto* state = &ownState<State>(base);
        prepare();
        const ModelConfig& c = m_config;
        const auto T = static_cast<std::int64_t>(tokens.size());
        if (T == 0)
            return {};
        checkTokens(tokens, c.vocabSize);
        const std::int64_t H = c.hiddenSize, hd = c.headDim;
        const int nq = c.attentionHeads, nkv = c.keyValueHeads;
        const TextModel& m = *m_root.model;

        std::vector<float> x = embed(*m.embedTokens, std::vector<std::int32_t>(tokens.begin(), tokens.end()));
        for (float& v : x)
            v *= m_embedScale;
        // A block's output is normed and added to the residual x inside the products that read the
        // next norm of x, which write the new residual to xNext (then swapped in); d is the MLP's
        // output still to be added.
        std::vector<float> h, xNext(x.size()), d;
        const float* dWeight = nullptr;
        const float scale = 1.0f / std::sqrt(c.queryPreAttentionScalar);
        const std::int64_t start = state->length();

        for (std::size_t li = 0; li < m.layers.size(); ++li) {
            const Layer& L = *m.layers[li];
            const bool sliding = c.layerKinds[li] == LayerKind::slidingAttention;
            std::vector<float> q, k, v;
            // While attention runs, the threads fetch o_proj's weights; then the MLP's, and so on.
            const InputNorm in{x.data(), L.wIn.data(), c.rmsNormEps, dWeight ? d.data() : nullptr,
                               dWeight,  xNext.data()};
            projectEach({{L.attn->q.get(), &q}, {L.attn->k.get(), &k}, {L.attn->v.get(), &v}}, h, T, &L.oWeights, &in);
            if (dWeight)
                std::swap(x, xNext);
            rmsNorm(q.data(), q.data(), T * nq, hd, L.wQ.data(), c.rmsNormEps);
            rmsNorm(k.data(), k.data(), T * nkv, hd, L.wK.data(), c.rmsNormEps);
            const float ropeBase = sliding ? c.ropeLocalTheta : c.ropeTheta;
            const float ropeScale = sliding ? 1.0f : c.ropeLinearScale;
            applyRope(q.data(), T, nq, int(hd), int(hd), start, ropeBase, ropeScale);
            applyRope(k.data(), T, nkv, int(hd), int(hd), start, ropeBase, ropeScale);
            std::vector<float> a(static_cast<std::size_t>(T * nq * hd));
            attend(q.data(), k.data(), v.data(), T, nq, nkv, int(hd), state->caches[li], sliding ? c.slidingWindow : 0,
                   scale, a.data());
            const std::vector<float> o = project(*L.attn->o, a, T, &L.mlp->gateUp);

            const InputNorm preFf{x.data(), L.wPreFf.data(), c.rmsNormEps, o.data(), L.wPostAttn.data(), xNext.data()};
            d = L.mlp->apply(h, T, geluTanhGate,
                             li + 1 < m.layers.size() ? &m.layers[li + 1]->qkvWeights : &m_headWeights, &preFf);
            std::swap(x, xNext);
            dWeight = L.wPostFf.data();
        }
        if (dWeight) {
            rmsNorm(d.data(), d.data(), T, H, dWeight, c.rmsNormEps);
            for (std::size_t i = 0; i < x.size(); ++i)
                x[i] += d[i];
        }
        state->advance(T);

        const std::int64_t rows = allLogits ? T : 1;
        std::vector<float> last(x.end() - rows * H, x.end());
        rmsNorm(last.data(), last.data(), rows, H, m_finalNorm.data(), c.rmsNormEps);
        return m_root.lmHead ? project(*m_root.lmHead, last, rows) : embeddingAsLinear(*m.embedTokens, last, rows);
    }

    // Norm weights and the embedding scale are derived once, after the weights are in place.
    void prepare() const
    {
        std::call_once(m_once, [this] {
            const bool one = m_config.normWeightsAddOne;
            for (const auto& L : m_root.model->layers) {
                L->wIn = normWeights(L->inputNorm->weight, one);
                L->wPostAttn = normWeights(L->postAttentionNorm->weight, one);
                L->wPreFf = normWeights(L->preFeedforwardNorm->weight, one);
                L->wPostFf = normWeights(L->postFeedforwardNorm->weight, one);
                L->wQ = normWeights(L->attn->qNorm->weight, one);
                L->wK = normWeights(L->attn->kNorm->weight, one);
                L->describe();
            }
            if (m_root.lmHead)
                RowBatch::describe(m_headWeights, *m_root.lmHead);
            else
                RowBatch::describeEmbedding(m_headWeights, *m_root.model->embedTokens);
            m_finalNorm = normWeights(m_root.model->norm->weight, one);
            m_embedScale = embeddingScale(*m_root.model->embedTokens, m_config.hiddenSize);
        });
    }

    Root m_root;
    mutable std::once_flag m_once;
    mutable std::vector<float> m_finalNorm;
    mutable float m_embedScale = 1.0f;
    mutable Team::Prefetch m_headWeights;
};

} // namespace

std::unique_ptr<LanguageModel> makeGemma3(const ModelConfig& config)
{
    if (config.family != ModelFamily::gemma3)
        throw std::invalid_argument("not a Gemma 3 configuration");
    return std::make_unique<Gemma3Model>(config);
}

} // namespace parlune::language_model::detail
