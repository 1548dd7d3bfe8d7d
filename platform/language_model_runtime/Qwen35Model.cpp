// Qwen 3.5 text decoder: a hybrid of Gated DeltaNet layers (linear attention with a recurrent state)
// and gated full-attention layers with partial rotary embeddings, each followed by a SwiGLU MLP.

#include "platform/language_model_runtime/DecoderModel.h"
#include "platform/language_model_runtime/DecoderOps.h"
#include "platform/language_model_runtime/Decoders.h"
#include "platform/language_model_runtime/RowBatch.h"
#include "tensor/kernels/Team.h"

#include "tensor/RowMath.h"
#include "tensor/kernels/GatedDelta.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace parlune::language_model::detail {

namespace {

using tensor::Array;
using tensor::Embedding;
using tensor::Linear;
using tensor::RMSNorm;

std::int64_t convDims(const ModelConfig& c)
{
    return 2 * std::int64_t(c.linearKeyHeads) * c.linearKeyHeadDim +
           std::int64_t(c.linearValueHeads) * c.linearValueHeadDim;
}

struct FullAttention : tensor::Module {
    std::shared_ptr<Linear> q, k, v, o;
    std::shared_ptr<RMSNorm> qNorm, kNorm;
    std::vector<float> wQ, wK;
    FullAttention(const ModelConfig& c)
    {
        const auto hd = c.headDim;
        // Each head's projection holds its query and then its output gate.
        q = std::make_shared<Linear>(c.hiddenSize, 2 * std::int64_t(c.attentionHeads) * hd, false);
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

struct DeltaNet : tensor::Module {
    std::shared_ptr<Linear> qkv, z, b, a, out;
    std::shared_ptr<Group> conv;
    std::shared_ptr<RMSNorm> norm;
    Array convWeight, aLog, dtBias;
    std::vector<float> wConvByTap, wNorm, negA, dt; // float32 forms; the convolution's as [K, channels]
    DeltaNet(const ModelConfig& c)
    {
        const std::int64_t valueDims = std::int64_t(c.linearValueHeads) * c.linearValueHeadDim;
        qkv = std::make_shared<Linear>(c.hiddenSize, convDims(c), false);
        z = std::make_shared<Linear>(c.hiddenSize, valueDims, false);
        b = std::make_shared<Linear>(c.hiddenSize, c.linearValueHeads, false);
        a = std::make_shared<Linear>(c.hiddenSize, c.linearValueHeads, false);
        out = std::make_shared<Linear>(valueDims, c.hiddenSize, false);
        conv = std::make_shared<Group>();
        convWeight = Array::zeros({convDims(c), c.convKernelSize, 1});
        conv->registerParameter("weight", convWeight);
        norm = std::make_shared<RMSNorm>(c.linearValueHeadDim, c.rmsNormEps);
        aLog = Array::zeros({c.linearValueHeads});
        dtBias = Array::ones({c.linearValueHeads});
        registerModule("in_proj_qkv", qkv);
        registerModule("in_proj_z", z);
        registerModule("in_proj_b", b);
        registerModule("in_proj_a", a);
        registerModule("conv1d", conv);
        registerParameter("A_log", aLog);
        registerParameter("dt_bias", dtBias);
        registerModule("norm", norm);
        registerModule("out_proj", out);
    }
};

struct Layer : tensor::Module {
    std::shared_ptr<FullAttention> attn;
    std::shared_ptr<DeltaNet> linear;
    std::shared_ptr<Mlp> mlp;
    std::shared_ptr<RMSNorm> inputNorm, postAttentionNorm;
    std::vector<float> wIn, wPost;
    // What the one-row steps read: the mixer's input projections, then its output projection.
    Team::Prefetch inputWeights, outputWeights;
    void describe()
    {
        inputWeights = {};
        outputWeights = {};
        if (attn) {
            for (const auto* l : {attn->q.get(), attn->k.get(), attn->v.get()})
                RowBatch::describe(inputWeights, *l);
            RowBatch::describe(outputWeights, *attn->o);
        } else {
            for (const auto* l : {linear->qkv.get(), linear->z.get(), linear->b.get(), linear->a.get()})
                RowBatch::describe(inputWeights, *l);
            RowBatch::describe(outputWeights, *linear->out);
        }
        mlp->describe();
    }
    Layer(const ModelConfig& c, LayerKind kind)
    {
        if (kind == LayerKind::fullAttention) {
            attn = std::make_shared<FullAttention>(c);
            registerModule("self_attn", attn);
        } else {
            linear = std::make_shared<DeltaNet>(c);
            registerModule("linear_attn", linear);
        }
        mlp = std::make_shared<Mlp>(c);
        inputNorm = std::make_shared<RMSNorm>(c.hiddenSize, c.rmsNormEps);
        postAttentionNorm = std::make_shared<RMSNorm>(c.hiddenSize, c.rmsNormEps);
        registerModule("mlp", mlp);
        registerModule("input_layernorm", inputNorm);
        registerModule("post_attention_layernorm", postAttentionNorm);
    }
};

// The DeltaNet state of one layer. The update of the last token is kept pending and folded into
// the next token's pass over the state, so each token reads and writes every state matrix once:
// the matrix a token sees is pendingDecay·S + pendingKey·pendingDeltaᵀ.
struct Recurrent {
    std::vector<float> conv;  // last K−1 inputs of the convolution, [K−1, channels]
    std::vector<float> state; // S [valueHeads, keyDim, valueDim]
    std::vector<float> pendingDecay, pendingKey,
        pendingDelta; // [valueHeads], [valueHeads, keyDim], [valueHeads, valueDim]
};

class State : public DecoderState {
public:
    explicit State(const ModelConfig& c)
    {
        for (LayerKind kind : c.layerKinds) {
            KVCache cache;
            Recurrent r;
            if (kind == LayerKind::fullAttention) {
                cache.width = std::int64_t(c.keyValueHeads) * c.headDim;
                cache.bf16 = bf16Attention();
            } else {
                r.conv.assign(static_cast<std::size_t>((c.convKernelSize - 1) * convDims(c)), 0.0f);
                r.state.assign(static_cast<std::size_t>(std::int64_t(c.linearValueHeads) * c.linearKeyHeadDim *
                                                        c.linearValueHeadDim),
                               0.0f);
                r.pendingDecay.assign(static_cast<std::size_t>(c.linearValueHeads), 1.0f);
                r.pendingKey.assign(static_cast<std::size_t>(std::int64_t(c.linearValueHeads) * c.linearKeyHeadDim),
                                    0.0f);
                r.pendingDelta.assign(static_cast<std::size_t>(std::int64_t(c.linearValueHeads) * c.linearValueHeadDim),
                                      0.0f);
            }
            caches.push_back(std::move(cache));
            recurrent.push_back(std::move(r));
        }
    }
    std::vector<Recurrent> recurrent;
};

class Qwen35Model final : public DecoderModel<Layer, State> {
public:
    explicit Qwen35Model(const ModelConfig& c) : DecoderModel(c) {}

private:
    void runLayers(std::vector<float>& x, std::int64_t T, State& state) const override
    {
        const ModelConfig& c = m_config;
        const auto& m = text();
        // Each block's norms are made inside the products that read them and its outputs are added
        // to x there. The buffers serve every layer (see projectInto).
        std::vector<float> h;
        Buffers b;
        for (std::size_t li = 0; li < m.layers.size(); ++li) {
            const Layer& L = *m.layers[li];
            const InputNorm in{x.data(), L.wIn.data(), c.rmsNormEps}, post{x.data(), L.wPost.data(), c.rmsNormEps};
            if (L.attn)
                fullAttention(L, in, h, T, state.caches[li], x, b);
            else
                deltaNet(L, in, h, T, state.recurrent[li], x, b);
            L.mlp->apply(h, T, siluGate, b.mlp,
                         li + 1 < m.layers.size() ? &m.layers[li + 1]->inputWeights : headWeights(), &post, x.data());
        }
    }

    struct Buffers {
        std::vector<float> qg, k, v, q, gate, a, mixed, z, bIn, aIn, out;
        Mlp::Buffers mlp;
    };

    // x += attention over rows h = norm(x).
    void fullAttention(const Layer& L, const InputNorm& norm, std::vector<float>& h, std::int64_t T, KVCache& cache,
                       std::vector<float>& x, Buffers& b) const
    {
        const FullAttention& A = *L.attn;
        const ModelConfig& c = m_config;
        const int nq = c.attentionHeads, nkv = c.keyValueHeads, hd = c.headDim;
        std::vector<float>&qg = b.qg, &k = b.k, &v = b.v, &q = b.q, &gate = b.gate, &a = b.a;
        projectEach({{A.q.get(), &qg}, {A.k.get(), &k}, {A.v.get(), &v}}, h, T, &L.outputWeights, &norm);
        resizeRows(q, static_cast<std::size_t>(T * nq * hd));
        resizeRows(gate, q.size());
        auto split = [&](std::int64_t t0, std::int64_t t1) {
            for (std::int64_t t = t0; t < t1; ++t)
                for (int head = 0; head < nq; ++head) {
                    const float* src = qg.data() + (t * nq + head) * 2 * hd;
                    std::copy(src, src + hd, q.data() + (t * nq + head) * hd);
                    std::copy(src + hd, src + 2 * hd, gate.data() + (t * nq + head) * hd);
                }
        };
        if (T > 1 && std::int64_t(qg.size()) >= (std::int64_t(1) << 16))
            Team::parallelFor(T, split);
        else
            split(0, T);
        normAndRotate(q.data(), k.data(), T, nq, nkv, hd, A.wQ.data(), A.wK.data(), c.rmsNormEps, c.rotaryDims(),
                      cache.length, c.ropeTheta, 1.0f);
        resizeRows(a, q.size());
        attend(q.data(), k.data(), v.data(), T, nq, nkv, hd, cache, 0, 1.0f / std::sqrt(float(hd)), a.data());
        if (T > 1) {
            projectGated(*A.o, a, gate, T, sigmoidGate, b.out, x.data());
            return;
        }
        sigmoidGate(a.data(), gate.data(), std::int64_t(a.size()));
        projectAdd(*A.o, a, T, x.data(), b.out, &L.mlp->gateUp);
    }

    // x += the Gated DeltaNet over rows h = norm(x).
    void deltaNet(const Layer& L, const InputNorm& norm, std::vector<float>& h, std::int64_t T, Recurrent& r,
                  std::vector<float>& x, Buffers& b) const
    {
        const DeltaNet& D = *L.linear;
        const ModelConfig& c = m_config;
        const std::int64_t C = convDims(c);
        const int K = c.convKernelSize;
        const int nk = c.linearKeyHeads, nv = c.linearValueHeads, dk = c.linearKeyHeadDim, dv = c.linearValueHeadDim;
        const std::int64_t keyDims = std::int64_t(nk) * dk;
        std::vector<float>&mixed = b.mixed, &z = b.z, &bIn = b.bIn, &aIn = b.aIn;
        // The mixing step reads this sequence's state, value head after value head.
        Team::Prefetch stateMemory;
        stateMemory.key = r.state.data();
        Team::Prefetch::Entry heads;
        heads.rows = nv;
        heads.streams = 1;
        heads.stream[0] = {r.state.data(), std::int64_t(dk) * dv * std::int64_t(sizeof(float))};
        stateMemory.add(heads);
        projectEach({{D.qkv.get(), &mixed}, {D.z.get(), &z}, {D.b.get(), &bIn}, {D.a.get(), &aIn}}, h, T, &stateMemory,
                    &norm);

        // Each task takes one key head with the value heads it serves: the convolution of their
        // channels, the norms, the recurrence and the gated output norm, so a layer's mixing is one
        // dispatch and no channel is touched by two tasks. A task goes through its positions in runs
        // of kMixingRun, each run's rows through every step in turn while they are in the thread's
        // cache: the rows were just written by the projections on other threads (some 16 MB at 512
        // tokens), and a pass over all positions per step met them in memory at every step.
        std::vector<float>& out = b.a;
        resizeRows(out, static_cast<std::size_t>(T * nv * dv));
        const int ratio = nv / nk;
        const tensor::kernels::StateStep stateStep = tensor::kernels::stateStepFor(dv);
        const tensor::kernels::ConvTokens convTokens = tensor::kernels::convTokensFor();
        constexpr std::int64_t kMixingRun = 16;
        Team::parallelFor(
            nk,
            [&](std::int64_t h0, std::int64_t h1) {
                std::vector<float> u(static_cast<std::size_t>(dv)), w(u.size()), gateRow(u.size());
                // Each value head's δ of the last two positions, in turn: the pending update is the
                // previous position's key (its row in the chunk) and δ, copied into the state once
                // the chunk's positions are through rather than at every position.
                std::vector<float> deltas(static_cast<std::size_t>(2 * ratio * dv));
                std::vector<const float*> pendingKey(static_cast<std::size_t>(ratio)), pendingDelta(pendingKey.size());
                for (std::int64_t kh = h0; kh < h1; ++kh) {
                    for (int i = 0; i < ratio; ++i) {
                        pendingKey[size_t(i)] = r.pendingKey.data() + (kh * ratio + i) * dk;
                        pendingDelta[size_t(i)] = r.pendingDelta.data() + (kh * ratio + i) * dv;
                    }
                    const std::int64_t ranges[3][2] = {
                        {kh * dk, (kh + 1) * dk},
                        {keyDims + kh * dk, keyDims + (kh + 1) * dk},
                        {2 * keyDims + kh * ratio * dv, 2 * keyDims + (kh + 1) * ratio * dv}};
                    const float qScale = 1.0f / std::sqrt(float(dk));
                    // Position t after its convolution: SiLU, the norms, the recurrence and the output.
                    const auto mix = [&](std::int64_t t) {
                        float* row = mixed.data() + t * C;
                        for (const auto& range : ranges)
                            tensor::rowmath::silu(row + range[0], range[1] - range[0]);
                        // Per-head L2 norm of the query and key; the query also takes the 1/√d scale.
                        for (int part = 0; part < 2; ++part) {
                            float* p = row + part * keyDims + kh * dk;
                            double ss = 0;
                            for (int i = 0; i < dk; ++i)
                                ss += double(p[i]) * p[i];
                            const float inv = 1.0f / std::sqrt(float(ss) + 1e-6f) * (part == 0 ? qScale : 1.0f);
                            for (int i = 0; i < dk; ++i)
                                p[i] *= inv;
                        }
                        // S ← e^g·S; δ = β(v − Sᵀk); S ← S + kδᵀ; o = Sᵀq, with the last update left
                        // pending: after the pass, Sᵀk = e^g·u and o = e^g·w + δ·(k·q).
                        const float* q = row + kh * dk;
                        const float* k = row + keyDims + kh * dk;
                        float kq = 0;
                        for (int i = 0; i < dk; ++i)
                            kq += k[i] * q[i];
                        for (std::int64_t vh = kh * ratio; vh < (kh + 1) * ratio; ++vh) {
                            const std::size_t i = static_cast<std::size_t>(vh - kh * ratio);
                            float* S = r.state.data() + vh * dk * dv;
                            const float* pk = pendingKey[i];
                            const float* pdelta = pendingDelta[i];
                            float* delta = deltas.data() + (std::int64_t(i) * 2 + t % 2) * dv;
                            const float* v = row + 2 * keyDims + vh * dv;
                            const float beta = sigmoidf(bIn[size_t(t * nv + vh)]);
                            const float decay =
                                std::exp(D.negA[size_t(vh)] * softplusf(aIn[size_t(t * nv + vh)] + D.dt[size_t(vh)]));
                            const float d = r.pendingDecay[size_t(vh)];
                            stateStep(S, dk, dv, d, pk, pdelta, k, q, u.data(), w.data());
                            float* o = out.data() + (t * nv + vh) * dv;
                            for (int j = 0; j < dv; ++j) {
                                delta[j] = beta * (v[j] - decay * u[size_t(j)]);
                                o[j] = decay * w[size_t(j)] + delta[j] * kq;
                            }
                            r.pendingDecay[size_t(vh)] = decay;
                            pendingKey[i] = k;
                            pendingDelta[i] = delta;
                            // Gated norm per value head: plain weight, times silu(z).
                            rmsNorm(o, o, 1, dv, D.wNorm.data(), c.rmsNormEps);
                            const float* zh = z.data() + (t * nv + vh) * dv;
                            std::copy(zh, zh + dv, gateRow.begin());
                            tensor::rowmath::silu(gateRow.data(), dv);
                            for (int j = 0; j < dv; ++j)
                                o[j] *= gateRow[size_t(j)];
                        }
                    };
                    for (std::int64_t t0 = 0; t0 < T; t0 += kMixingRun) {
                        const std::int64_t t1 = std::min(T, t0 + kMixingRun);
                        // Causal depthwise convolution over [previous K−1 inputs | these positions]:
                        // the window holds each channel's K−1 predecessors.
                        for (const auto& range : ranges)
                            convTokens(r.conv.data(), C, K, D.wConvByTap.data(), mixed.data() + t0 * C, t1 - t0,
                                       range[0], range[1]);
                        for (std::int64_t t = t0; t < t1; ++t)
                            mix(t);
                    }
                    for (int i = 0; i < ratio; ++i) {
                        float* key = r.pendingKey.data() + (kh * ratio + i) * dk;
                        float* delta = r.pendingDelta.data() + (kh * ratio + i) * dv;
                        if (pendingKey[size_t(i)] != key)
                            std::copy(pendingKey[size_t(i)], pendingKey[size_t(i)] + dk, key);
                        if (pendingDelta[size_t(i)] != delta)
                            std::copy(pendingDelta[size_t(i)], pendingDelta[size_t(i)] + dv, delta);
                    }
                }
            },
            r.state.data(), &L.outputWeights);
        projectAdd(*D.out, out, T, x.data(), b.out, &L.mlp->gateUp);
    }

    void prepareLayers() const override
    {
        const bool one = m_config.normWeightsAddOne;
        for (const auto& L : text().layers) {
            L->wIn = normWeights(L->inputNorm->weight, one);
            L->wPost = normWeights(L->postAttentionNorm->weight, one);
            if (L->attn) {
                L->attn->wQ = normWeights(L->attn->qNorm->weight, one);
                L->attn->wK = normWeights(L->attn->kNorm->weight, one);
            } else {
                DeltaNet& D = *L->linear;
                const std::vector<float> wConv = D.convWeight.toFloats(); // [channels, K]
                const std::int64_t C = convDims(m_config);
                const int K = m_config.convKernelSize;
                D.wConvByTap.resize(wConv.size());
                for (std::int64_t ch = 0; ch < C; ++ch)
                    for (int j = 0; j < K; ++j)
                        D.wConvByTap[size_t(j * C + ch)] = wConv[size_t(ch * K + j)];
                D.wNorm = normWeights(D.norm->weight, false);
                D.negA = D.aLog.toFloats();
                for (float& v : D.negA)
                    v = -std::exp(v);
                D.dt = D.dtBias.toFloats();
            }
            L->describe();
        }
    }
};

} // namespace

std::unique_ptr<LanguageModel> makeQwen35(const ModelConfig& config)
{
    if (config.family != ModelFamily::qwen3_5)
        throw std::invalid_argument("not a Qwen 3.5 configuration");
    return std::make_unique<Qwen35Model>(config);
}

} // namespace parlune::language_model::detail
