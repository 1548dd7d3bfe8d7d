// Gemma 3 text decoder: interleaved sliding-window and global attention layers with q/k norms,
// four norms per block, a GELU-tanh MLP, scaled input embeddings and the embedding matrix as the
// output layer (or the files' own lm_head, which multimodal converters write as a copy of it).

#include "platform/language_model_runtime/DecoderModel.h"
#include "platform/language_model_runtime/DecoderOps.h"
#include "platform/language_model_runtime/Decoders.h"
#include "platform/language_model_runtime/RowBatch.h"
#include "tensor/kernels/Team.h"

#include <cmath>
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
    Layer(const ModelConfig& c, LayerKind)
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

class State : public DecoderState {
public:
    explicit State(const ModelConfig& c)
    {
        for (LayerKind kind : c.layerKinds) {
            KVCache cache;
            cache.width = std::int64_t(c.keyValueHeads) * c.headDim;
            cache.bf16 = bf16Attention();
            if (kind == LayerKind::slidingAttention)
                cache.capacity = c.slidingWindow;
            caches.push_back(std::move(cache));
        }
    }
};

// The embedding scale is rounded to the embedding's stored type first, as the reference does.
float embeddingScale(const Embedding& e, std::int64_t hidden)
{
    const float s = std::sqrt(static_cast<float>(hidden));
    tensor::DType type = e.weight.dtype();
    if (const auto* q = dynamic_cast<const tensor::QuantizedEmbedding*>(&e))
        type = q->scaleType();
    if (type == tensor::DType::bfloat16)
        return tensor::bf16ToFloat(tensor::floatToBf16(s));
    if (type == tensor::DType::float16)
        return tensor::f16ToFloat(tensor::floatToF16(s));
    return s;
}

class Gemma3Model final : public DecoderModel<Layer, State> {
public:
    explicit Gemma3Model(const ModelConfig& c) : DecoderModel(c) {}

private:
    void runLayers(std::vector<float>& x, std::int64_t T, State& state) const override
    {
        const ModelConfig& c = m_config;
        const std::int64_t H = c.hiddenSize, hd = c.headDim;
        const int nq = c.attentionHeads, nkv = c.keyValueHeads;
        const auto& m = text();

        for (float& v : x)
            v *= m_embedScale;
        // A block's output is normed and added to the residual x inside the products that read the
        // next norm of x, which write the new residual to xNext (then swapped in); d is the MLP's
        // output still to be added. The buffers serve every layer (see projectInto).
        std::vector<float> h, xNext, q, k, v, a, o;
        resizeRows(xNext, x.size());
        Mlp::Buffers mlp;
        const std::vector<float>& d = mlp.out;
        const float* dWeight = nullptr;
        const float scale = 1.0f / std::sqrt(c.queryPreAttentionScalar);
        const std::int64_t start = state.length();

        for (std::size_t li = 0; li < m.layers.size(); ++li) {
            const Layer& L = *m.layers[li];
            const bool sliding = c.layerKinds[li] == LayerKind::slidingAttention;
            // While attention runs, the threads fetch o_proj's weights; then the MLP's, and so on.
            const InputNorm in{x.data(), L.wIn.data(), c.rmsNormEps, dWeight ? d.data() : nullptr,
                               dWeight,  xNext.data()};
            projectEach({{L.attn->q.get(), &q}, {L.attn->k.get(), &k}, {L.attn->v.get(), &v}}, h, T, &L.oWeights, &in);
            if (dWeight)
                std::swap(x, xNext);
            const float ropeBase = sliding ? c.ropeLocalTheta : c.ropeTheta;
            const float ropeScale = sliding ? 1.0f : c.ropeLinearScale;
            normAndRotate(q.data(), k.data(), T, nq, nkv, int(hd), L.wQ.data(), L.wK.data(), c.rmsNormEps, int(hd),
                          start, ropeBase, ropeScale);
            resizeRows(a, static_cast<std::size_t>(T * nq * hd));
            attend(q.data(), k.data(), v.data(), T, nq, nkv, int(hd), state.caches[li], sliding ? c.slidingWindow : 0,
                   scale, a.data());
            projectInto(*L.attn->o, a, T, o, &L.mlp->gateUp);

            const InputNorm preFf{x.data(), L.wPreFf.data(), c.rmsNormEps, o.data(), L.wPostAttn.data(), xNext.data()};
            L.mlp->apply(h, T, geluTanhGate, mlp,
                         li + 1 < m.layers.size() ? &m.layers[li + 1]->qkvWeights : headWeights(), &preFf);
            std::swap(x, xNext);
            dWeight = L.wPostFf.data();
        }
        if (dWeight) {
            rmsNorm(mlp.out.data(), mlp.out.data(), T, H, dWeight, c.rmsNormEps);
            for (std::size_t i = 0; i < x.size(); ++i)
                x[i] += d[i];
        }
    }

    // Norm weights and the embedding scale are derived once, after the weights are in place.
    void prepareLayers() const override
    {
        const bool one = m_config.normWeightsAddOne;
        for (const auto& L : text().layers) {
            L->wIn = normWeights(L->inputNorm->weight, one);
            L->wPostAttn = normWeights(L->postAttentionNorm->weight, one);
            L->wPreFf = normWeights(L->preFeedforwardNorm->weight, one);
            L->wPostFf = normWeights(L->postFeedforwardNorm->weight, one);
            L->wQ = normWeights(L->attn->qNorm->weight, one);
            L->wK = normWeights(L->attn->kNorm->weight, one);
            L->describe();
        }
        m_embedScale = embeddingScale(*text().embedTokens, m_config.hiddenSize);
    }

    mutable float m_embedScale = 1.0f;
};

} // namespace

std::unique_ptr<LanguageModel> makeGemma3(const ModelConfig& config)
{
    if (config.family != ModelFamily::gemma3)
        throw std::invalid_argument("not a Gemma 3 configuration");
    return std::make_unique<Gemma3Model>(config);
}

} // namespace parlune::language_model::detail
