#include "platform/speaker_diarization/SortformerPasses.h"

#include "tensor/FastMath.h"
#include "tensor/RowMath.h"
#include "tensor/kernels/Kernels.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace parlune::diarization::passes {

namespace {

namespace kernels = tensor::kernels;
namespace rowmath = tensor::rowmath;

constexpr float kNormEps = 1e-5f;
constexpr std::int64_t kRowGrain = 8;

// Buffers of one calling thread, grown to the largest pass it ran and kept.
struct Workspace {
    std::vector<float> a, h, q, qv, k, v, p, o, scores, bd, taps, offsets, residual;
};

Workspace& workspace()
{
    thread_local Workspace w;
    return w;
}

float* sized(std::vector<float>& buffer, std::int64_t n)
{
    if (buffer.size() < static_cast<std::size_t>(n))
        buffer.resize(static_cast<std::size_t>(n));
    return buffer.data();
}

const float* floats(const Array& a)
{
    if (a.dtype() != tensor::DType::float32)
        throw std::logic_error("the speaker network's weights are held in float32");
    return a.data<float>();
}

// The bias of a layer with `n` outputs, or null when it has none.
const float* biasOf(const Array& bias, std::int64_t n)
{
    return bias.size() == n ? floats(bias) : nullptr;
}

template <class F>
void rows(std::int64_t count, F&& fn)
{
    kernels::parallelFor(0, count, kRowGrain, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t r = begin; r < end; ++r)
            fn(r);
    });
}

constexpr tensor::kernels::QuantSpec kPackedSpec{8, 64};

const kernels::PackedWeights* packedFor(const Array& w, const PackedTable* packed)
{
    if (!packed)
        return nullptr;
    const auto found = packed->weights.find(floats(w));
    return found == packed->weights.end() ? nullptr : &found->second;
}

// y[M, N] = x[M, K] · Wᵀ for W [N, K] (a kernel-1 convolution's [N, 1, K] too); the caller adds the bias.
void product(const float* x, std::int64_t M, const Array& w, float* y, const PackedTable* packed)
{
    if (const kernels::PackedWeights* p = packedFor(w, packed)) {
        kernels::packedMatmul(x, M, *p, y);
        return;
    }
    const std::int64_t N = w.dim(0), K = w.size() / N;
    kernels::sgemm(false, true, M, N, K, 1.0f, x, K, floats(w), K, 0.0f, y, N);
}

void addScaled(float* row, const float* bias, float scale, std::int64_t n);

// x += alpha · (in · Wᵀ + bias): the product runs at once, finish(r) completes row r in the caller's
// next pass over the rows.
struct Residual {
    float* x;
    const float* product; // the product with its bias when it did not go into x already
    const float* bias;
    float alpha;
    std::int64_t n;

    void finish(std::int64_t r) const
    {
        if (product)
            addScaled(x + r * n, product + r * n, alpha, n);
        addScaled(x + r * n, bias, alpha, n);
    }
};

Residual residual(const float* in, std::int64_t M, const Array& w, const Array& bias, float* x, float alpha,
                  const PackedTable* packed, std::vector<float>& scratch)
{
    const std::int64_t N = w.dim(0), K = w.size() / N;
    const float* b = biasOf(bias, N);
    if (const kernels::PackedWeights* p = packedFor(w, packed)) {
        float* t = sized(scratch, M * N);
        kernels::packedMatmul(in, M, *p, t, b);
        return {x, t, nullptr, alpha, N};
    }
    kernels::sgemm(false, true, M, N, K, alpha, in, K, floats(w), K, 1.0f, x, N);
    return {x, nullptr, b, alpha, N};
}

void addScaled(float* row, const float* bias, float scale, std::int64_t n)
{
    if (bias)
        rowmath::addScaled(row, bias, scale, n);
}

void normRow(const tensor::LayerNorm& norm, const float* in, float* out, std::int64_t n)
{
    rowmath::layerNorm(in, 1, n, floats(norm.weight), biasOf(norm.bias, n), kNormEps, out);
}

__attribute__((target_clones("default", "arch=x86-64-v3"))) void softmax(float* x, std::int64_t n, float scale)
{
    float m = -std::numeric_limits<float>::infinity();
    for (std::int64_t i = 0; i < n; ++i)
        m = std::max(m, x[i] * scale);
    float sum = 0.0f;
    for (std::int64_t i = 0; i < n; ++i) {
        x[i] = tensor::fastmath::exp(x[i] * scale - m);
        sum += x[i];
    }
    const float inv = 1.0f / sum;
    for (std::int64_t i = 0; i < n; ++i)
        x[i] *= inv;
}

__attribute__((target_clones("default", "arch=x86-64-v3"))) void siluWithBias(float* x, const float* bias,
                                                                              std::int64_t n)
{
    for (std::int64_t i = 0; i < n; ++i)
        x[i] = tensor::fastmath::silu(x[i] + (bias ? bias[i] : 0.0f));
}

__attribute__((target_clones("default", "arch=x86-64-v3"))) void reluWithBias(const float* in, const float* bias,
                                                                              float* out, std::int64_t n)
{
    for (std::int64_t i = 0; i < n; ++i)
        out[i] = std::max(in[i] + (bias ? bias[i] : 0.0f), 0.0f);
}

// out = (a + ba) · sigmoid(b + bb) for h = [a | b].
__attribute__((target_clones("default", "arch=x86-64-v3"))) void gluWithBias(const float* h, const float* bias,
                                                                             float* out, std::int64_t n)
{
    for (std::int64_t i = 0; i < n; ++i) {
        const float a = h[i] + (bias ? bias[i] : 0.0f), b = h[n + i] + (bias ? bias[n + i] : 0.0f);
        out[i] = a * tensor::fastmath::sigmoid(b);
    }
}

// Multi-head attention over [T, H·D] rows: o_h = softmax(scale · scores_h) · v_h, where scores_h is
// left in `scores` [H, T, Tk] by the caller, v [Tk, H·D].
void attendHeads(float* scores, const float* v, std::int64_t T, std::int64_t Tk, std::int64_t H, std::int64_t D,
                 float* o)
{
    const std::int64_t d = H * D;
    for (std::int64_t h = 0; h < H; ++h)
        kernels::sgemm(false, false, T, D, Tk, 1.0f, scores + h * T * Tk, Tk, v + h * D, d, 0.0f, o + h * D, d);
}

// x += 0.5 · FF(LN(x)).
void feedForward(const tensor::LayerNorm& norm, const asr::NemotronASRFeedForward& ff, float* x, std::int64_t T,
                 std::int64_t d, Workspace& w, const PackedTable* packed)
{
    const std::int64_t inner = ff.linear1->outputDims();
    float* a = sized(w.a, T * d);
    float* h = sized(w.h, T * inner);
    rows(T, [&](std::int64_t r) { normRow(norm, x + r * d, a + r * d, d); });
    product(a, T, ff.linear1->weight, h, packed);
    const float* b1 = biasOf(ff.linear1->bias, inner);
    rows(T, [&](std::int64_t r) { siluWithBias(h + r * inner, b1, inner); });
    const Residual out = residual(h, T, ff.linear2->weight, ff.linear2->bias, x, 0.5f, packed, w.residual);
    rows(T, [&](std::int64_t r) { out.finish(r); });
}

void relativeAttention(const tensor::LayerNorm& norm, const asr::NemoRelPositionMultiHeadAttention& att, float* x,
                       std::int64_t T, const float* pe, Workspace& w, const PackedTable* packed)
{
    const std::int64_t H = att.nHead, D = att.headDim, d = H * D, P = 2 * T - 1;
    float* a = sized(w.a, T * d);
    float* qu = sized(w.q, T * d);
    float* qv = sized(w.qv, T * d);
    float* k = sized(w.k, T * d);
    float* v = sized(w.v, T * d);
    float* p = sized(w.p, P * d);
    float* o = sized(w.o, T * d);
    float* scores = sized(w.scores, H * T * T);
    float* bd = sized(w.bd, H * T * P);

    rows(T, [&](std::int64_t r) { normRow(norm, x + r * d, a + r * d, d); });
    product(a, T, att.linear_q->weight, qu, packed);
    product(a, T, att.linear_k->weight, k, packed);
    product(a, T, att.linear_v->weight, v, packed);
    product(pe, P, att.linear_pos->weight, p, packed);
    const float *bq = biasOf(att.linear_q->bias, d), *bk = biasOf(att.linear_k->bias, d),
                *bv = biasOf(att.linear_v->bias, d);
    const float *u = floats(att.posBiasU), *pv = floats(att.posBiasV);
    rows(T, [&](std::int64_t r) {
        float *rowU = qu + r * d, *rowV = qv + r * d;
        for (std::int64_t i = 0; i < d; ++i) {
            const float q = rowU[i] + (bq ? bq[i] : 0.0f);
            rowU[i] = q + u[i];
            rowV[i] = q + pv[i];
        }
        addScaled(k + r * d, bk, 1.0f, d);
        addScaled(v + r * d, bv, 1.0f, d);
    });
    for (std::int64_t h = 0; h < H; ++h) {
        kernels::sgemm(false, true, T, T, D, 1.0f, qu + h * D, d, k + h * D, d, 0.0f, scores + h * T * T, T);
        kernels::sgemm(false, true, T, P, D, 1.0f, qv + h * D, d, p + h * D, d, 0.0f, bd + h * T * P, P);
    }
    // Row i of the position scores holds relative position T − 1 − c at column c: key j of query i
    // is at distance i − j, column T − 1 − i + j.
    rows(H * T, [&](std::int64_t hr) {
        const std::int64_t i = hr % T;
        float* s = scores + hr * T;
        const float* b = bd + hr * P + (T - 1 - i);
        for (std::int64_t j = 0; j < T; ++j)
            s[j] += b[j];
        softmax(s, T, att.scale);
    });
    attendHeads(scores, v, T, T, H, D, o);
    const Residual out = residual(o, T, att.linear_out->weight, att.linear_out->bias, x, 1.0f, packed, w.residual);
    rows(T, [&](std::int64_t r) { out.finish(r); });
}

void convolution(const tensor::LayerNorm& norm, const SortformerConvolution& conv, float* x, std::int64_t T,
                 std::int64_t d, Workspace& w, const PackedTable* packed)
{
    const tensor::Conv1d& depthwise = *conv.depthwise_conv;
    const std::int64_t K = depthwise.weight.dim(1), pad = (K - 1) / 2;
    float* a = sized(w.a, T * d);
    float* h = sized(w.h, T * 2 * d);
    float* g = sized(w.o, T * d);
    // Batch norm folded in: taps[j][c] = weight[c][j] · scale[c], offsets[c] = bias[c] · scale[c] + shift[c].
    float* taps = sized(w.taps, K * d);
    float* offsets = sized(w.offsets, d);
    const BatchNorm& bn = *conv.batch_norm;
    const float *dw = floats(depthwise.weight), *dwBias = biasOf(depthwise.bias, d);
    const float *gamma = floats(bn.weight), *beta = floats(bn.bias), *mean = floats(bn.running_mean),
                *var = floats(bn.running_var);
    for (std::int64_t c = 0; c < d; ++c) {
        const float scale = gamma[c] / std::sqrt(var[c] + bn.eps());
        for (std::int64_t j = 0; j < K; ++j)
            taps[j * d + c] = dw[c * K + j] * scale;
        offsets[c] = (dwBias ? dwBias[c] : 0.0f) * scale + beta[c] - mean[c] * scale;
    }

    rows(T, [&](std::int64_t r) { normRow(norm, x + r * d, a + r * d, d); });
    product(a, T, conv.pointwise_conv1->weight, h, packed);
    const float* b1 = biasOf(conv.pointwise_conv1->bias, 2 * d);
    rows(T, [&](std::int64_t r) { gluWithBias(h + r * 2 * d, b1, g + r * d, d); });
    rows(T, [&](std::int64_t r) {
        float* y = a + r * d;
        std::copy(offsets, offsets + d, y);
        for (std::int64_t j = 0; j < K; ++j) {
            const std::int64_t t = r + j - pad;
            if (t >= 0 && t < T)
                rowmath::multiplyAdd(y, taps + j * d, g + t * d, d);
        }
        rowmath::silu(y, d);
    });
    const Residual out =
        residual(a, T, conv.pointwise_conv2->weight, conv.pointwise_conv2->bias, x, 1.0f, packed, w.residual);
    rows(T, [&](std::int64_t r) { out.finish(r); });
}

} // namespace

void conformerBlock(const SortformerConformerBlock& block, float* x, std::int64_t T, const float* pe,
                    const PackedTable* packed)
{
    Workspace& w = workspace();
    const std::int64_t d = block.norm_out->weight.size();
    feedForward(*block.norm_feed_forward1, *block.feed_forward1, x, T, d, w, packed);
    relativeAttention(*block.norm_self_att, *block.self_attn, x, T, pe, w, packed);
    convolution(*block.norm_conv, *block.conv, x, T, d, w, packed);
    feedForward(*block.norm_feed_forward2, *block.feed_forward2, x, T, d, w, packed);
    rows(T, [&](std::int64_t r) { normRow(*block.norm_out, x + r * d, x + r * d, d); });
}

void transformerLayer(const TransformerLayer& layer, float* x, std::int64_t T, const PackedTable* packed)
{
    Workspace& w = workspace();
    const TransformerAttention& att = *layer.first_sub_layer;
    const std::int64_t H = att.heads(), d = att.query_net->outputDims(), D = d / H;
    float* q = sized(w.q, T * d);
    float* k = sized(w.k, T * d);
    float* v = sized(w.v, T * d);
    float* o = sized(w.o, T * d);
    float* scores = sized(w.scores, H * T * T);
    product(x, T, att.query_net->weight, q, packed);
    product(x, T, att.key_net->weight, k, packed);
    product(x, T, att.value_net->weight, v, packed);
    const float *bq = biasOf(att.query_net->bias, d), *bk = biasOf(att.key_net->bias, d),
                *bv = biasOf(att.value_net->bias, d);
    rows(T, [&](std::int64_t r) {
        addScaled(q + r * d, bq, 1.0f, d);
        addScaled(k + r * d, bk, 1.0f, d);
        addScaled(v + r * d, bv, 1.0f, d);
    });
    for (std::int64_t h = 0; h < H; ++h)
        kernels::sgemm(false, true, T, T, D, 1.0f, q + h * D, d, k + h * D, d, 0.0f, scores + h * T * T, T);
    // Queries and keys each scaled by D^(−1/4) in the checkpoint's definition: scores / √D.
    const float scale = 1.0f / std::sqrt(static_cast<float>(D));
    rows(H * T, [&](std::int64_t hr) { softmax(scores + hr * T, T, scale); });
    attendHeads(scores, v, T, T, H, D, o);

    const Residual attended =
        residual(o, T, att.out_projection->weight, att.out_projection->bias, x, 1.0f, packed, w.residual);
    rows(T, [&](std::int64_t r) {
        attended.finish(r);
        normRow(*layer.layer_norm_1, x + r * d, x + r * d, d);
    });

    const TransformerFeedForward& ff = *layer.second_sub_layer;
    const std::int64_t inner = ff.dense_in->outputDims();
    float* f = sized(w.h, T * inner);
    product(x, T, ff.dense_in->weight, f, packed);
    const float* bin = biasOf(ff.dense_in->bias, inner);
    rows(T, [&](std::int64_t r) { reluWithBias(f + r * inner, bin, f + r * inner, inner); });
    const Residual fed = residual(f, T, ff.dense_out->weight, ff.dense_out->bias, x, 1.0f, packed, w.residual);
    rows(T, [&](std::int64_t r) {
        fed.finish(r);
        normRow(*layer.layer_norm_2, x + r * d, x + r * d, d);
    });
}

void speakerHead(const SortformerModules& head, const float* hidden, std::int64_t T, float* out)
{
    Workspace& w = workspace();
    const std::int64_t d = head.first_hidden_to_hidden->inputDims(), S = head.single_hidden_to_spks->outputDims();
    float* a = sized(w.a, T * d);
    float* h = sized(w.h, T * d);
    rows(T, [&](std::int64_t r) { reluWithBias(hidden + r * d, nullptr, a + r * d, d); });
    product(a, T, head.first_hidden_to_hidden->weight, h, nullptr);
    const float* b1 = biasOf(head.first_hidden_to_hidden->bias, d);
    rows(T, [&](std::int64_t r) { reluWithBias(h + r * d, b1, h + r * d, d); });
    product(h, T, head.single_hidden_to_spks->weight, out, nullptr);
    const float* b2 = biasOf(head.single_hidden_to_spks->bias, S);
    for (std::int64_t r = 0; r < T; ++r)
        for (std::int64_t s = 0; s < S; ++s)
            out[r * S + s] = tensor::fastmath::sigmoid(out[r * S + s] + (b2 ? b2[s] : 0.0f));
}

void encode(const SortformerEncoder& encoder, float* x, std::int64_t T, const PackedTable* packed)
{
    const std::int64_t d = encoder.pos_enc->dModel();
    const float scale = encoder.pos_enc->scaleInput();
    if (scale != 1.0f)
        rows(T, [&](std::int64_t r) {
            for (std::int64_t i = 0; i < d; ++i)
                x[r * d + i] *= scale;
        });
    const Array pe = encoder.pos_enc->embedding(T, tensor::DType::float32);
    for (const auto& block : encoder.layers)
        conformerBlock(*block, x, T, floats(pe), packed);
}

void transform(const TransformerEncoder& encoder, float* x, std::int64_t T, const PackedTable* packed)
{
    for (const auto& layer : encoder.layers)
        transformerLayer(*layer, x, T, packed);
}

std::vector<float> activities(const SortformerModel& model, const float* embeddings, std::int64_t T,
                              const PackedTable* packed)
{
    const std::int64_t d = model.config.encoder.dModel, hidden = model.config.transformer.hiddenSize;
    std::vector<float> x(embeddings, embeddings + T * d);
    encode(*model.encoder, x.data(), T, packed);
    std::vector<float> hiddenRows(static_cast<std::size_t>(T * hidden));
    const tensor::Linear& proj = *model.sortformer_modules->encoder_proj;
    product(x.data(), T, proj.weight, hiddenRows.data(), packed);
    const float* bias = biasOf(proj.bias, hidden);
    rows(T, [&](std::int64_t r) { addScaled(hiddenRows.data() + r * hidden, bias, 1.0f, hidden); });
    transform(*model.transformer_encoder, hiddenRows.data(), T, packed);
    std::vector<float> out(static_cast<std::size_t>(T * model.config.cache.speakers));
    speakerHead(*model.sortformer_modules, hiddenRows.data(), T, out.data());
    return out;
}

PackedTable packProducts(const SortformerModel& model)
{
    std::vector<const Array*> weights{&model.sortformer_modules->encoder_proj->weight};
    for (const auto& block : model.encoder->layers) {
        const auto& att = *block->self_attn;
        for (const auto* ff : {block->feed_forward1.get(), block->feed_forward2.get()})
            weights.insert(weights.end(), {&ff->linear1->weight, &ff->linear2->weight});
        weights.insert(weights.end(), {&att.linear_q->weight, &att.linear_k->weight, &att.linear_v->weight,
                                       &att.linear_out->weight, &att.linear_pos->weight,
                                       &block->conv->pointwise_conv1->weight, &block->conv->pointwise_conv2->weight});
    }
    for (const auto& layer : model.transformer_encoder->layers) {
        const auto& att = *layer->first_sub_layer;
        weights.insert(weights.end(), {&att.query_net->weight, &att.key_net->weight, &att.value_net->weight,
                                       &att.out_projection->weight, &layer->second_sub_layer->dense_in->weight,
                                       &layer->second_sub_layer->dense_out->weight});
    }
    PackedTable table;
    std::vector<std::uint32_t> levels;
    std::vector<float> scales, offsets;
    for (const Array* w : weights) {
        const std::int64_t N = w->dim(0), K = w->size() / N;
        if (!kernels::packedProductSupported(kPackedSpec, K))
            continue;
        levels.resize(static_cast<std::size_t>(N * kernels::packedRowWords(K, kPackedSpec)));
        scales.resize(static_cast<std::size_t>(N * K / kPackedSpec.groupSize));
        offsets.resize(scales.size());
        kernels::quantize(floats(*w), N, K, kPackedSpec, levels.data(), scales.data(), offsets.data());
        table.weights.emplace(floats(*w), kernels::packWeights(levels.data(), scales.data(), offsets.data(),
                                                               kernels::ScaleType::f32, N, K, kPackedSpec));
    }
    return table;
}

} // namespace parlune::diarization::passes
