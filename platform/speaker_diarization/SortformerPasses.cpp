#include "platform/speaker_diarization/SortformerPasses.h"

#include "tensor/FastMath.h"
#include "tensor/RowMath.h"
#include "tensor/kernels/Kernels.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace parlune::diarization::passes {

namespace {

namespace kernels = tensor::kernels;
namespace rowmath = tensor::rowmath;

constexpr float kNormEps = 1e-5f;
constexpr std::int64_t kRowGrain = 8;

// Buffers of one calling thread, grown to the largest pass it ran and kept.
struct Workspace {
    std::vector<float> a, h, q, qv, k, v, p, o, taps, offsets, residual, k2, v2, p2;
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

// y [M, 3n] = x · [Wq; Wk; Wv]ᵀ, the three products of one input: one product over the stacked 8-bit
// weights when they were packed so, else one sgemm each.
void stackedProduct(const float* x, std::int64_t M, const Array& wq, const Array& wk, const Array& wv, float* y,
                    const PackedTable* packed)
{
    if (packed)
        if (const auto found = packed->stacked.find(floats(wq)); found != packed->stacked.end()) {
            kernels::packedMatmul(x, M, found->second, y);
            return;
        }
    const std::int64_t n = wq.dim(0), K = wq.size() / n;
    const Array* weights[] = {&wq, &wk, &wv};
    for (int i = 0; i < 3; ++i)
        kernels::sgemm(false, true, M, n, K, 1.0f, x, K, floats(*weights[i]), K, 0.0f, y + i * n, 3 * n);
}

void addScaled(float* row, const float* bias, float scale, std::int64_t n);

// x += alpha · (in · Wᵀ + bias): the product runs at once, finish(r) completes row r in the caller's
// next pass over the rows.
struct Residual {
    float* x = nullptr;             // null: nothing to finish
    const float* product = nullptr; // the product with its bias when it did not go into x already
    const float* bias = nullptr;
    float alpha = 1.0f;
    std::int64_t n = 0;

    void finish(std::int64_t r) const
    {
        if (!x)
            return;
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

// out = in + bias
__attribute__((target_clones("default", "arch=x86-64-v3"))) void splitRow(const float* in, const float* bias,
                                                                          float* out, std::int64_t n)
{
    for (std::int64_t i = 0; i < n; ++i)
        out[i] = in[i] + (bias ? bias[i] : 0.0f);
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

// Sixteen floats read and written in place, at any alignment.
using v16 = float __attribute__((vector_size(64), aligned(4), may_alias));

#define PARLUNE_LOAD16(p) (*reinterpret_cast<const v16*>(p))
#define PARLUNE_STORE16(p, v) (*reinterpret_cast<v16*>(p) = (v))

// C[M, N] = A[M, K] · B[K, N], row-major with leading dimensions, N a multiple of 16: four rows of C
// by 32 columns in registers at a time, each step one row of B against four broadcast values of A.
__attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default"))) void
blockProduct(const float* A, std::int64_t lda, const float* B, std::int64_t ldb, float* C, std::int64_t ldc,
             std::int64_t M, std::int64_t N, std::int64_t K)
{
    std::int64_t i = 0;
    for (; i + 4 <= M; i += 4) {
        const float *a0 = A + i * lda, *a1 = a0 + lda, *a2 = a1 + lda, *a3 = a2 + lda;
        std::int64_t j = 0;
        for (; j + 32 <= N; j += 32) {
            v16 c00{}, c01{}, c10{}, c11{}, c20{}, c21{}, c30{}, c31{};
            for (std::int64_t k = 0; k < K; ++k) {
                const v16 b0 = PARLUNE_LOAD16(B + k * ldb + j), b1 = PARLUNE_LOAD16(B + k * ldb + j + 16);
                c00 += a0[k] * b0;
                c01 += a0[k] * b1;
                c10 += a1[k] * b0;
                c11 += a1[k] * b1;
                c20 += a2[k] * b0;
                c21 += a2[k] * b1;
                c30 += a3[k] * b0;
                c31 += a3[k] * b1;
            }
            float* c = C + i * ldc + j;
            PARLUNE_STORE16(c, c00);
            PARLUNE_STORE16(c + 16, c01);
            PARLUNE_STORE16(c + ldc, c10);
            PARLUNE_STORE16(c + ldc + 16, c11);
            PARLUNE_STORE16(c + 2 * ldc, c20);
            PARLUNE_STORE16(c + 2 * ldc + 16, c21);
            PARLUNE_STORE16(c + 3 * ldc, c30);
            PARLUNE_STORE16(c + 3 * ldc + 16, c31);
        }
        for (; j < N; j += 16) {
            v16 c0{}, c1{}, c2{}, c3{};
            for (std::int64_t k = 0; k < K; ++k) {
                const v16 b = PARLUNE_LOAD16(B + k * ldb + j);
                c0 += a0[k] * b;
                c1 += a1[k] * b;
                c2 += a2[k] * b;
                c3 += a3[k] * b;
            }
            float* c = C + i * ldc + j;
            PARLUNE_STORE16(c, c0);
            PARLUNE_STORE16(c + ldc, c1);
            PARLUNE_STORE16(c + 2 * ldc, c2);
            PARLUNE_STORE16(c + 3 * ldc, c3);
        }
    }
    for (; i < M; ++i)
        for (std::int64_t j = 0; j < N; j += 16) {
            v16 c{};
            for (std::int64_t k = 0; k < K; ++k)
                c += A[i * lda + k] * PARLUNE_LOAD16(B + k * ldb + j);
            PARLUNE_STORE16(C + i * ldc + j, c);
        }
}

#undef PARLUNE_LOAD16
#undef PARLUNE_STORE16

std::int64_t roundUp16(std::int64_t n)
{
    return (n + 15) / 16 * 16;
}

// Head h of rows [n, H·D] laid out for blockProduct: transposed [D, round16(n)] when `transposed`,
// else [n, round16(D)]; the padding is zero.
void headLayout(const float* x, std::int64_t n, std::int64_t H, std::int64_t D, std::int64_t h, bool transposed,
                float* out)
{
    const std::int64_t d = H * D;
    if (transposed) {
        const std::int64_t width = roundUp16(n);
        for (std::int64_t e = 0; e < D; ++e) {
            float* row = out + e * width;
            for (std::int64_t j = 0; j < n; ++j)
                row[j] = x[j * d + h * D + e];
            std::fill(row + n, row + width, 0.0f);
        }
    } else {
        const std::int64_t width = roundUp16(D);
        for (std::int64_t j = 0; j < n; ++j) {
            std::copy(x + j * d + h * D, x + j * d + h * D + D, out + j * width);
            std::fill(out + j * width + D, out + (j + 1) * width, 0.0f);
        }
    }
}

constexpr std::int64_t kQueryBlock = 32;

// o [T, H·D] = softmax(scale · (q_h · k_hᵀ + shifted(r_h · p_hᵀ))) · v_h for every head h, in one job
// over heads and blocks of queries. With positions (p [2T − 1, H·D], r the queries with their position
// bias), query i's score against key j adds the position row's column T − 1 − i + j (distance i − j).
void attention(const float* q, const float* r, const float* k, const float* v, const float* p, std::int64_t T,
               std::int64_t H, std::int64_t D, float scale, float* o, Workspace& w)
{
    const std::int64_t d = H * D, Tw = roundUp16(T), P = 2 * T - 1, Pw = roundUp16(P), Dw = roundUp16(D);
    float* keys = sized(w.k2, H * D * Tw);
    float* values = sized(w.v2, H * T * Dw);
    float* positions = p ? sized(w.p2, H * D * Pw) : nullptr;
    kernels::parallelFor(0, H, 1, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t h = begin; h < end; ++h) {
            headLayout(k, T, H, D, h, true, keys + h * D * Tw);
            headLayout(v, T, H, D, h, false, values + h * T * Dw);
            if (p)
                headLayout(p, P, H, D, h, true, positions + h * D * Pw);
        }
    });
    const std::int64_t blocks = (T + kQueryBlock - 1) / kQueryBlock;
    kernels::parallelFor(0, H * blocks, 1, [&](std::int64_t begin, std::int64_t end) {
        thread_local std::vector<float> scoreRows, positionRows, outRows;
        float* s = sized(scoreRows, kQueryBlock * Tw);
        float* b = p ? sized(positionRows, kQueryBlock * Pw) : nullptr;
        float* out = sized(outRows, kQueryBlock * Dw);
        for (std::int64_t task = begin; task < end; ++task) {
            const std::int64_t h = task / blocks, i0 = task % blocks * kQueryBlock;
            const std::int64_t n = std::min(kQueryBlock, T - i0);
            blockProduct(q + i0 * d + h * D, d, keys + h * D * Tw, Tw, s, Tw, n, Tw, D);
            if (p)
                blockProduct(r + i0 * d + h * D, d, positions + h * D * Pw, Pw, b, Pw, n, Pw, D);
            for (std::int64_t i = 0; i < n; ++i) {
                float* row = s + i * Tw;
                if (p) {
                    const float* shifted = b + i * Pw + (T - 1 - (i0 + i));
                    for (std::int64_t j = 0; j < T; ++j)
                        row[j] += shifted[j];
                }
                softmax(row, T, scale);
            }
            blockProduct(s, Tw, values + h * T * Dw, Dw, out, Dw, n, Dw, T);
            for (std::int64_t i = 0; i < n; ++i)
                std::copy(out + i * Dw, out + i * Dw + D, o + (i0 + i) * d + h * D);
        }
    });
}

// Each stage of a block first finishes the residual the stage before left (in its pass over the rows
// of x) and leaves its own: x += 0.5 · FF(LN(x)).
Residual feedForward(const Residual& before, const tensor::LayerNorm& norm, const asr::NemotronASRFeedForward& ff,
                     float* x, std::int64_t T, std::int64_t d, Workspace& w, const PackedTable* packed)
{
    const std::int64_t inner = ff.linear1->outputDims();
    float* a = sized(w.a, T * d);
    float* h = sized(w.h, T * inner);
    rows(T, [&](std::int64_t r) {
        before.finish(r);
        normRow(norm, x + r * d, a + r * d, d);
    });
    product(a, T, ff.linear1->weight, h, packed);
    const float* b1 = biasOf(ff.linear1->bias, inner);
    rows(T, [&](std::int64_t r) { siluWithBias(h + r * inner, b1, inner); });
    return residual(h, T, ff.linear2->weight, ff.linear2->bias, x, 0.5f, packed, w.residual);
}

// With `projected` the relative positions already through linear_pos ([2T − 1, d]), else pe itself.
Residual relativeAttention(const Residual& before, const tensor::LayerNorm& norm,
                           const asr::NemoRelPositionMultiHeadAttention& att, float* x, std::int64_t T, const float* pe,
                           const float* projected, Workspace& w, const PackedTable* packed)
{
    const std::int64_t H = att.nHead, D = att.headDim, d = H * D, P = 2 * T - 1;
    float* a = sized(w.a, T * d);
    float* qu = sized(w.q, T * d);
    float* qv = sized(w.qv, T * d);
    float* k = sized(w.k, T * d);
    float* v = sized(w.v, T * d);
    const float* p = projected;
    float* o = sized(w.o, T * d);

    rows(T, [&](std::int64_t r) {
        before.finish(r);
        normRow(norm, x + r * d, a + r * d, d);
    });
    float* y = sized(w.h, T * 3 * d);
    stackedProduct(a, T, att.linear_q->weight, att.linear_k->weight, att.linear_v->weight, y, packed);
    if (!p) {
        float* own = sized(w.p, P * d);
        product(pe, P, att.linear_pos->weight, own, packed);
        p = own;
    }
    const float *bq = biasOf(att.linear_q->bias, d), *bk = biasOf(att.linear_k->bias, d),
                *bv = biasOf(att.linear_v->bias, d);
    const float *u = floats(att.posBiasU), *pv = floats(att.posBiasV);
    rows(T, [&](std::int64_t r) {
        const float* yr = y + r * 3 * d;
        float *rowU = qu + r * d, *rowV = qv + r * d;
        for (std::int64_t i = 0; i < d; ++i) {
            const float q = yr[i] + (bq ? bq[i] : 0.0f);
            rowU[i] = q + u[i];
            rowV[i] = q + pv[i];
        }
        splitRow(yr + d, bk, k + r * d, d);
        splitRow(yr + 2 * d, bv, v + r * d, d);
    });
    attention(qu, qv, k, v, p, T, H, D, att.scale, o, w);
    return residual(o, T, att.linear_out->weight, att.linear_out->bias, x, 1.0f, packed, w.residual);
}

Residual convolution(const Residual& before, const tensor::LayerNorm& norm, const SortformerConvolution& conv, float* x,
                     std::int64_t T, std::int64_t d, Workspace& w, const PackedTable* packed)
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

    rows(T, [&](std::int64_t r) {
        before.finish(r);
        normRow(norm, x + r * d, a + r * d, d);
    });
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
    return residual(a, T, conv.pointwise_conv2->weight, conv.pointwise_conv2->bias, x, 1.0f, packed, w.residual);
}

} // namespace

void conformerBlock(const SortformerConformerBlock& block, float* x, std::int64_t T, const float* pe,
                    const PackedTable* packed, const float* projectedPositions)
{
    Workspace& w = workspace();
    const std::int64_t d = block.norm_out->weight.size();
    Residual pending = feedForward({}, *block.norm_feed_forward1, *block.feed_forward1, x, T, d, w, packed);
    pending =
        relativeAttention(pending, *block.norm_self_att, *block.self_attn, x, T, pe, projectedPositions, w, packed);
    pending = convolution(pending, *block.norm_conv, *block.conv, x, T, d, w, packed);
    pending = feedForward(pending, *block.norm_feed_forward2, *block.feed_forward2, x, T, d, w, packed);
    rows(T, [&](std::int64_t r) {
        pending.finish(r);
        normRow(*block.norm_out, x + r * d, x + r * d, d);
    });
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
    float* y = sized(w.h, T * 3 * d);
    stackedProduct(x, T, att.query_net->weight, att.key_net->weight, att.value_net->weight, y, packed);
    const float *bq = biasOf(att.query_net->bias, d), *bk = biasOf(att.key_net->bias, d),
                *bv = biasOf(att.value_net->bias, d);
    rows(T, [&](std::int64_t r) {
        const float* yr = y + r * 3 * d;
        splitRow(yr, bq, q + r * d, d);
        splitRow(yr + d, bk, k + r * d, d);
        splitRow(yr + 2 * d, bv, v + r * d, d);
    });
    // Queries and keys each scaled by D^(−1/4) in the checkpoint's definition: scores / √D.
    attention(q, nullptr, k, v, nullptr, T, H, D, 1.0f / std::sqrt(static_cast<float>(D)), o, w);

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

std::vector<std::vector<float>> projectPositions(const SortformerEncoder& encoder, std::int64_t T,
                                                 const PackedTable* packed)
{
    const std::int64_t d = encoder.pos_enc->dModel(), P = 2 * T - 1;
    const Array pe = encoder.pos_enc->embedding(T, tensor::DType::float32);
    std::vector<std::vector<float>> out;
    for (const auto& block : encoder.layers) {
        out.emplace_back(static_cast<std::size_t>(P * d));
        product(floats(pe), P, block->self_attn->linear_pos->weight, out.back().data(), packed);
    }
    return out;
}

void encode(const SortformerEncoder& encoder, float* x, std::int64_t T, const PackedTable* packed,
            const std::vector<std::vector<float>>* projectedPositions)
{
    const std::int64_t d = encoder.pos_enc->dModel();
    const float scale = encoder.pos_enc->scaleInput();
    if (scale != 1.0f)
        rows(T, [&](std::int64_t r) {
            for (std::int64_t i = 0; i < d; ++i)
                x[r * d + i] *= scale;
        });
    const Array pe = encoder.pos_enc->embedding(T, tensor::DType::float32);
    for (std::size_t i = 0; i < encoder.layers.size(); ++i)
        conformerBlock(*encoder.layers[i], x, T, floats(pe), packed,
                       projectedPositions ? (*projectedPositions)[i].data() : nullptr);
}

void transform(const TransformerEncoder& encoder, float* x, std::int64_t T, const PackedTable* packed)
{
    for (const auto& layer : encoder.layers)
        transformerLayer(*layer, x, T, packed);
}

std::vector<float> activities(const SortformerModel& model, const float* embeddings, std::int64_t T,
                              const PackedTable* packed, const std::vector<std::vector<float>>* projectedPositions)
{
    const std::int64_t d = model.config.encoder.dModel, hidden = model.config.transformer.hiddenSize;
    std::vector<float> x(embeddings, embeddings + T * d);
    encode(*model.encoder, x.data(), T, packed, projectedPositions);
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
    std::vector<std::array<const Array*, 3>> stacks; // query, key and value weights of one input
    for (const auto& block : model.encoder->layers) {
        const auto& att = *block->self_attn;
        for (const auto* ff : {block->feed_forward1.get(), block->feed_forward2.get()})
            weights.insert(weights.end(), {&ff->linear1->weight, &ff->linear2->weight});
        stacks.push_back({&att.linear_q->weight, &att.linear_k->weight, &att.linear_v->weight});
        weights.insert(weights.end(), {&att.linear_out->weight, &att.linear_pos->weight,
                                       &block->conv->pointwise_conv1->weight, &block->conv->pointwise_conv2->weight});
    }
    for (const auto& layer : model.transformer_encoder->layers) {
        const auto& att = *layer->first_sub_layer;
        stacks.push_back({&att.query_net->weight, &att.key_net->weight, &att.value_net->weight});
        weights.insert(weights.end(), {&att.out_projection->weight, &layer->second_sub_layer->dense_in->weight,
                                       &layer->second_sub_layer->dense_out->weight});
    }
    std::vector<std::uint32_t> levels;
    std::vector<float> scales, offsets;
    auto pack = [&](const float* w, std::int64_t N, std::int64_t K) {
        levels.resize(static_cast<std::size_t>(N * kernels::packedRowWords(K, kPackedSpec)));
        scales.resize(static_cast<std::size_t>(N * K / kPackedSpec.groupSize));
        offsets.resize(scales.size());
        kernels::quantize(w, N, K, kPackedSpec, levels.data(), scales.data(), offsets.data());
        return kernels::packWeights(levels.data(), scales.data(), offsets.data(), kernels::ScaleType::f32, N, K,
                                    kPackedSpec);
    };
    PackedTable table;
    for (const Array* w : weights) {
        const std::int64_t N = w->dim(0), K = w->size() / N;
        if (kernels::packedProductSupported(kPackedSpec, K))
            table.weights.emplace(floats(*w), pack(floats(*w), N, K));
    }
    std::vector<float> stacked;
    for (const auto& stack : stacks) {
        const std::int64_t N = stack[0]->dim(0), K = stack[0]->size() / N;
        if (!kernels::packedProductSupported(kPackedSpec, K))
            continue;
        stacked.clear();
        for (const Array* w : stack)
            stacked.insert(stacked.end(), floats(*w), floats(*w) + N * K);
        table.stacked.emplace(floats(*stack[0]), pack(stacked.data(), 3 * N, K));
    }
    return table;
}

} // namespace parlune::diarization::passes
