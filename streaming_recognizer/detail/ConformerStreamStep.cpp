// The streaming step of a conformer block on float32 buffers: a step holds a few frames, so the
// element-wise work is done in place in a handful of passes over rows the step owns, and the only
// calls into the kernels are the weight products and the attention heads.

#include "streaming_recognizer/ConformerEncoder.h"

#include "streaming_recognizer/detail/RowProduct.h"

#include "tensor/RowMath.h"
#include "tensor/kernels/DenseRows.h"
#include "tensor/kernels/Kernels.h"
#include "tensor/kernels/TargetClones.h"

#include "core/Error.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace parlune::asr {

using detail::floatsOf;
using detail::grownBuffer;
using detail::RowProduct;

using tensor::DType;
namespace kernels = tensor::kernels;
namespace rowmath = tensor::rowmath;

namespace {

constexpr float kNormEps = 1e-5f; // every norm of the block is made with this epsilon

struct Norm {
    std::vector<float> weight, bias;
    explicit Norm(const tensor::LayerNorm& n) : weight(floatsOf(n.weight)), bias(floatsOf(n.bias)) {}
    void operator()(const float* x, int64_t rows, int64_t d, float* y) const
    {
        rowmath::layerNorm(x, rows, d, weight.empty() ? nullptr : weight.data(), bias.empty() ? nullptr : bias.data(),
                           kNormEps, y);
    }
};

// Columns per piece of a product whose element-wise work runs in the same dispatch: whole tiles of
// the repacked weights' two panels.
constexpr int64_t kColumnPiece = 32;

// Sixteen floats, as the instruction set of each clone below holds them (one AVX-512 register, two
// AVX ones, four SSE ones).
using Floats16 = float __attribute__((vector_size(64)));
using Floats8 = float __attribute__((vector_size(32)));

// Unaligned loads and stores through references: vectors of this size as values would change the
// calling convention between the clones.
inline void load16(Floats16& v, const float* p)
{
    std::memcpy(&v, p, sizeof v);
}

inline void store16(float* p, const Floats16& v)
{
    std::memcpy(p, &v, sizeof v);
}

inline float sum16(const Floats16& v)
{
    Floats8 lo, hi;
    std::memcpy(&lo, &v, sizeof lo);
    std::memcpy(&hi, reinterpret_cast<const char*>(&v) + sizeof lo, sizeof hi);
    const Floats8 s = lo + hi;
    return ((s[0] + s[4]) + (s[1] + s[5])) + ((s[2] + s[6]) + (s[3] + s[7]));
}

// a · b[r] for four rows b[r] of n values: one load of `a` serves the four rows.
PARLUNE_TARGET_CLONES("avx512f", "avx2", "default")
void dots4(const float* a, const float* const* b, int64_t n, float* out)
{
    Floats16 acc[4] = {};
    int64_t k = 0;
    for (; k + 16 <= n; k += 16) {
        Floats16 x, row;
        load16(x, a + k);
#pragma GCC unroll 4
        for (int r = 0; r < 4; ++r) {
            load16(row, b[r] + k);
            acc[r] += x * row;
        }
    }
    for (int r = 0; r < 4; ++r) {
        float sum = sum16(acc[r]);
        for (int64_t e = k; e < n; ++e)
            sum += a[e] * b[r][e];
        out[r] = sum;
    }
}

// y[e] = Σ_j p[j] · rows[j · stride + e] over `count` rows of n values, 64 values of y held while
// the rows go by.
PARLUNE_TARGET_CLONES("avx512f", "avx2", "default")
void weightedRows(const float* p, const float* rows, int64_t stride, int64_t count, int64_t n, float* y)
{
    int64_t e = 0;
    for (; e + 64 <= n; e += 64) {
        Floats16 acc[4] = {};
        for (int64_t j = 0; j < count; ++j) {
            const float* r = rows + j * stride + e;
#pragma GCC unroll 4
            for (int v = 0; v < 4; ++v) {
                Floats16 row;
                load16(row, r + 16 * v);
                acc[v] += p[j] * row;
            }
        }
#pragma GCC unroll 4
        for (int v = 0; v < 4; ++v)
            store16(y + e + 16 * v, acc[v]);
    }
    for (; e < n; ++e) {
        float sum = 0;
        for (int64_t j = 0; j < count; ++j)
            sum += p[j] * rows[j * stride + e];
        y[e] = sum;
    }
}

// The activation of a step's hidden rows, in pieces on the pool: on one thread it costs as much
// as a product spread over all of them.
void siluInParallel(float* x, int64_t n)
{
    constexpr int64_t kPiece = 4096;
    kernels::parallelFor(0, (n + kPiece - 1) / kPiece, 1, [&](int64_t begin, int64_t end) {
        rowmath::silu(x + begin * kPiece, std::min(n, end * kPiece) - begin * kPiece);
    });
}

// The arrays the float32 copies were made from. They are held beside the copies: holding their
// storage means a new weight can never reuse one of these addresses, so equal addresses mean
// unchanged weights.
template <class Visit>
void forEachSource(const NemotronASRConformerBlock& b, Visit&& visit)
{
    auto linear = [&](const tensor::Linear& l) {
        visit(l.weight);
        visit(l.bias);
        if (const auto* q = dynamic_cast<const tensor::QuantizedLinear*>(&l)) {
            visit(q->scales);
            visit(q->biases);
        }
    };
    const auto& a = *b.self_attn;
    for (const auto* l :
         {&*b.feed_forward1->linear1, &*b.feed_forward1->linear2, &*b.feed_forward2->linear1,
          &*b.feed_forward2->linear2, &*a.linear_q, &*a.linear_k, &*a.linear_v, &*a.linear_out, &*a.linear_pos})
        linear(*l);
    visit(a.posBiasU);
    visit(a.posBiasV);
    for (const auto* n : {&*b.norm_feed_forward1, &*b.norm_self_att, &*b.norm_conv, &*b.norm_feed_forward2,
                          &*b.norm_out, &*b.conv->batch_norm}) {
        visit(n->weight);
        visit(n->bias);
    }
    for (const auto* c : {&*b.conv->pointwise_conv1, &*b.conv->depthwise_conv, &*b.conv->pointwise_conv2}) {
        visit(c->weight);
        visit(c->bias);
    }
}

std::vector<Array> sourcesOf(const NemotronASRConformerBlock& b)
{
    std::vector<Array> s;
    forEachSource(b, [&](const Array& a) { s.push_back(a); });
    return s;
}

// Whether the block's weights are still the held ones, checked without copying them.
bool unchanged(const std::vector<Array>& held, const NemotronASRConformerBlock& b)
{
    size_t i = 0;
    bool same = true;
    forEachSource(b, [&](const Array& a) {
        same = same && i < held.size() && held[i].rawData() == a.rawData() && held[i].size() == a.size() &&
               held[i].dtype() == a.dtype();
        ++i;
    });
    return same && i == held.size();
}

} // namespace

struct NemotronASRConformerBlock::StreamWeights {
    explicit StreamWeights(const NemotronASRConformerBlock& b)
        : sources(sourcesOf(b)), ff1In(*b.feed_forward1->linear1), ff1Out(*b.feed_forward1->linear2),
          ff2In(*b.feed_forward2->linear1), ff2Out(*b.feed_forward2->linear2), q(*b.self_attn->linear_q),
          k(*b.self_attn->linear_k), v(*b.self_attn->linear_v), out(*b.self_attn->linear_out),
          pos(*b.self_attn->linear_pos), pointwise1(*b.conv->pointwise_conv1), pointwise2(*b.conv->pointwise_conv2),
          normFF1(*b.norm_feed_forward1), normAtt(*b.norm_self_att), normConv(*b.norm_conv),
          normFF2(*b.norm_feed_forward2), normOut(*b.norm_out), batchNorm(*b.conv->batch_norm),
          biasU(floatsOf(b.self_attn->posBiasU)), biasV(floatsOf(b.self_attn->posBiasV)), heads(b.self_attn->nHead),
          headDim(b.self_attn->headDim), scale(b.self_attn->scale)
    {
        const tensor::Conv1d& dw = *b.conv->depthwise_conv;
        d = q.inputs();
        if (dw.weight.ndim() != 3 || dw.weight.dim(0) != d || dw.weight.dim(2) != 1)
            throw Error("the block's depthwise convolution does not match its width");
        kernel = dw.weight.dim(1);
        // [kernel, d], so that one tap runs along the channels.
        const std::vector<float> w = floatsOf(dw.weight);
        depthwise.resize(static_cast<size_t>(kernel * d));
        for (int64_t c = 0; c < d; ++c)
            for (int64_t t = 0; t < kernel; ++t)
                depthwise[size_t(t * d + c)] = w[size_t(c * kernel + t)];
        depthwiseBias = floatsOf(dw.bias);
        if (depthwiseBias.empty())
            depthwiseBias.assign(size_t(d), 0.0f);
    }

    std::vector<Array> sources;
    RowProduct ff1In, ff1Out, ff2In, ff2Out, q, k, v, out, pos, pointwise1, pointwise2;
    Norm normFF1, normAtt, normConv, normFF2, normOut, batchNorm;
    std::vector<float> biasU, biasV;
    std::vector<float> depthwise, depthwiseBias;
    int64_t d = 0, kernel = 0, heads = 0, headDim = 0;
    float scale = 1;
};

// linear_pos of the relative positions span − 1 … −(span − 1), row r holding position span − 1 − r.
// Positions do not depend on the stream, so every stream over the block shares them.
struct NemotronASRConformerBlock::StreamPositions {
    const StreamWeights* weights = nullptr;
    int64_t span = 0;
    std::vector<float> rows;
    const float* position(int64_t p) const { return rows.data() + (span - 1 - p) * weights->d; }
};

std::shared_ptr<const NemotronASRConformerBlock::StreamWeights> NemotronASRConformerBlock::streamWeights() const
{
    std::lock_guard lock(m_streamMutex);
    if (!m_streamWeights || !unchanged(m_streamWeights->sources, *this)) {
        m_streamWeights = std::make_shared<const StreamWeights>(*this);
        m_streamPositions.reset();
    }
    return m_streamWeights;
}

std::shared_ptr<const NemotronASRConformerBlock::StreamPositions>
NemotronASRConformerBlock::streamPositions(const StreamWeights& weights, int64_t span,
                                           const NemoRelPositionalEncoding& posEnc) const
{
    std::lock_guard lock(m_streamMutex);
    if (m_streamPositions && m_streamPositions->weights == &weights && m_streamPositions->span >= span)
        return m_streamPositions;
    auto table = std::make_shared<StreamPositions>();
    table->weights = &weights;
    table->span = span;
    const std::vector<float> embedding = posEnc.embedding(span, DType::float32).toFloats();
    table->rows.resize(size_t((2 * span - 1) * weights.d));
    weights.pos(embedding.data(), 2 * span - 1, table->rows.data());
    m_streamPositions = table;
    return table;
}

void NemotronASRConformerBlock::streamStep(float* x, const detail::ConformerStreamGeometry& g,
                                           detail::ConformerStreamCache& cache, detail::ConformerStreamScratch& s,
                                           const NemoRelPositionalEncoding& posEnc) const
{
    const std::shared_ptr<const StreamWeights> held = streamWeights();
    const StreamWeights& w = *held;
    const int64_t T = g.frames, d = w.d;
    if (T <= 0)
        return;

    // The tasks below read the calling thread's prepared rows through these references.
    thread_local RowProduct::PreparedRows preparedRows[3];
    RowProduct::PreparedRows &prepared = preparedRows[0], &preparedK = preparedRows[1], &preparedV = preparedRows[2];
    auto feedForward = [&](const Norm& norm, const RowProduct& in, const RowProduct& outProduct) {
        const int64_t F = in.outputs();
        float* n = grownBuffer(s.norm, T * d);
        float* h = grownBuffer(s.hidden, T * F);
        float* y = grownBuffer(s.small, T * d);
        norm(x, T, d, n);
        if (in.rowsRangesSupported(T) && F % kColumnPiece == 0) {
            // Each piece of hidden columns takes its activation while its values are in the cache.
            in.prepareRows(n, T, prepared);
            detail::forPieces(F / kColumnPiece, 1, [&](int64_t begin, int64_t end) {
                const int64_t c0 = begin * kColumnPiece, c1 = end * kColumnPiece;
                in.rowsRange(prepared, c0, c1, h);
                for (int64_t t = 0; t < T; ++t)
                    rowmath::silu(h + t * F + c0, c1 - c0);
            });
        } else {
            in(n, T, h);
            siluInParallel(h, T * F);
        }
        outProduct(h, T, y);
        rowmath::addScaled(x, y, 0.5f, T * d);
    };

    feedForward(w.normFF1, w.ff1In, w.ff1Out);

    // ---- self-attention over [kept keys | new frames] ----
    float* a = grownBuffer(s.norm, T * d);
    w.normAtt(x, T, d, a);
    const int64_t cached = cache.frames;
    const int64_t Tk = cached + T;
    {
        // Room for the new rows after the kept ones; when the buffer's end is reached the kept rows
        // move to its start, so the copy happens once every few steps rather than at every step.
        const auto capacity = static_cast<int64_t>(cache.keys.size()) / d;
        if (cache.first + Tk > capacity) {
            if (cache.first > 0 && cached > 0) {
                std::memmove(cache.keys.data(), cache.keys.data() + cache.first * d,
                             size_t(cached * d) * sizeof(float));
                std::memmove(cache.values.data(), cache.values.data() + cache.first * d,
                             size_t(cached * d) * sizeof(float));
            }
            cache.first = 0;
            if (Tk > capacity) {
                const int64_t rows = std::max<int64_t>(2 * Tk, g.left > 0 ? 2 * (g.left + T) : 0);
                cache.keys.resize(size_t(rows * d));
                cache.values.resize(size_t(rows * d));
            }
        }
    }
    float* keys = cache.keys.data() + cache.first * d;
    float* values = cache.values.data() + cache.first * d;
    float* q = grownBuffer(s.query, T * d);
    // The three products of one input in one dispatch, in pieces of columns of any of them.
    if (d % kColumnPiece == 0 && w.q.rowsRangesSupported(T) && w.k.rowsRangesSupported(T) &&
        w.v.rowsRangesSupported(T) && w.q.outputs() == d && w.k.outputs() == d && w.v.outputs() == d) {
        w.q.prepareRows(a, T, prepared);
        const RowProduct::PreparedRows& forK = w.k.preparesAlike(w.q) ? prepared : preparedK;
        const RowProduct::PreparedRows& forV = w.v.preparesAlike(w.q) ? prepared : preparedV;
        if (&forK != &prepared)
            w.k.prepareRows(a, T, preparedK);
        if (&forV != &prepared)
            w.v.prepareRows(a, T, preparedV);
        const int64_t pieces = d / kColumnPiece;
        detail::forPieces(3 * pieces, 1, [&](int64_t begin, int64_t end) {
            for (int64_t p = begin; p < end;) {
                const int64_t which = p / pieces, last = std::min(end, (which + 1) * pieces);
                const int64_t c0 = (p - which * pieces) * kColumnPiece, c1 = (last - which * pieces) * kColumnPiece;
                if (which == 0)
                    w.q.rowsRange(prepared, c0, c1, q);
                else if (which == 1)
                    w.k.rowsRange(forK, c0, c1, keys + cached * d);
                else
                    w.v.rowsRange(forV, c0, c1, values + cached * d);
                p = last;
            }
        });
    } else {
        w.q(a, T, q);
        w.k(a, T, keys + cached * d);
        w.v(a, T, values + cached * d);
    }

    const int64_t span = std::max({Tk, g.positionHint, int64_t{1}});
    const std::shared_ptr<const StreamPositions> positions = streamPositions(w, span, posEnc);
    float* attended = grownBuffer(s.attended, T * d);
    const int64_t H = w.heads, D = w.headDim;
    const float scale = w.scale;
    // Key j is visible from query i when its attention chunk lies from 0 to maskChunks chunks before
    // the query's; a masked score would only add e^(−1e9) = 0 to the softmax.
    auto visible = [&](int64_t i, int64_t j) {
        if (g.maskChunk <= 0)
            return true;
        const int64_t delta = (g.keyStart + cached + i) / g.maskChunk - (g.keyStart + j) / g.maskChunk;
        return delta >= 0 && delta <= g.maskChunks;
    };
    kernels::parallelFor(0, H, 1, [&](int64_t begin, int64_t end) {
        std::vector<float> qu(static_cast<size_t>(D)), qv(static_cast<size_t>(D)), score(static_cast<size_t>(Tk));
        for (int64_t h = begin; h < end; ++h) {
            const float* u = w.biasU.data() + h * D;
            const float* vb = w.biasV.data() + h * D;
            for (int64_t i = 0; i < T; ++i) {
                const float* qi = q + i * d + h * D;
                for (int64_t e = 0; e < D; ++e) {
                    qu[size_t(e)] = qi[e] + u[e];
                    qv[size_t(e)] = qi[e] + vb[e];
                }
                // Query cached + i against key j: relative position cached + i − j. Four keys at a
                // time, each load of the query serving four rows.
                float ac[4], bd[4];
                for (int64_t j0 = 0; j0 < Tk; j0 += 4) {
                    const float* k4[4];
                    const float* p4[4];
                    for (int64_t r = 0; r < 4; ++r) {
                        const int64_t j = std::min(j0 + r, Tk - 1);
                        k4[r] = keys + j * d + h * D;
                        p4[r] = positions->position(cached + i - j) + h * D;
                    }
                    dots4(qu.data(), k4, D, ac);
                    dots4(qv.data(), p4, D, bd);
                    for (int64_t r = 0; r < 4 && j0 + r < Tk; ++r)
                        score[size_t(j0 + r)] = scale * ac[r] + bd[r] * scale;
                }
                float mx = -INFINITY;
                for (int64_t j = 0; j < Tk; ++j) {
                    if (!visible(i, j))
                        score[size_t(j)] = -INFINITY;
                    mx = std::max(mx, score[size_t(j)]);
                }
                float sum = 0;
                for (float& sc : score)
                    sum += (sc = sc == -INFINITY ? 0.0f : std::exp(sc - mx));
                const float inv = 1.0f / sum;
                for (float& sc : score)
                    sc *= inv;
                weightedRows(score.data(), values + h * D, d, Tk, D, attended + i * d + h * D);
            }
        }
    });
    {
        float* y = grownBuffer(s.small, T * d);
        w.out(attended, T, y);
        rowmath::addScaled(x, y, 1.0f, T * d);
    }
    const int64_t keep = g.left < 0 ? Tk : std::min(g.left, Tk);
    cache.first += Tk - keep;
    cache.frames = keep;

    // ---- causal convolution module ----
    {
        const int64_t K = w.kernel, past = K - 1;
        float* n = grownBuffer(s.norm, T * d);
        w.normConv(x, T, d, n);
        float* doubled = grownBuffer(s.hidden, T * 2 * d);
        // [the last kernel − 1 gated inputs | this step's], then the taps along time per channel.
        float* prefixed = grownBuffer(s.prefixed, (past + T) * d);
        if (static_cast<int64_t>(cache.conv.size()) != past * d)
            cache.conv.assign(size_t(past * d), 0.0f);
        std::copy(cache.conv.begin(), cache.conv.end(), prefixed);
        float* depth = grownBuffer(s.small, T * d);
        // Channels [c0, c1) from their gated inputs on: the GLU and the taps read no other channel.
        auto channels = [&](int64_t c0, int64_t c1, const float* gated) {
            for (int64_t t = 0; t < T; ++t) {
                float* row = depth + t * d;
                std::copy(w.depthwiseBias.begin() + c0, w.depthwiseBias.begin() + c1, row + c0);
                for (int64_t tap = 0; tap < K; ++tap)
                    rowmath::multiplyAdd(row + c0, w.depthwise.data() + tap * d + c0, gated + (t + tap) * d + c0,
                                         c1 - c0);
            }
        };
        if (w.pointwise1.rowsRangesSupported(T) && d % kColumnPiece == 0) {
            w.pointwise1.prepareRows(n, T, prepared);
            detail::forPieces(d / kColumnPiece, 1, [&](int64_t begin, int64_t end) {
                const int64_t c0 = begin * kColumnPiece, c1 = end * kColumnPiece;
                w.pointwise1.rowsRange(prepared, c0, c1, doubled);
                w.pointwise1.rowsRange(prepared, d + c0, d + c1, doubled);
                for (int64_t t = 0; t < T; ++t) {
                    const float* row = doubled + t * 2 * d;
                    rowmath::glu(row + c0, row + d + c0, c1 - c0, prefixed + (past + t) * d + c0);
                }
                channels(c0, c1, prefixed);
            });
        } else {
            w.pointwise1(n, T, doubled);
            rowmath::glu(doubled, T, d, prefixed + past * d);
            channels(0, d, prefixed);
        }
        std::copy(prefixed + T * d, prefixed + (T + past) * d, cache.conv.begin());
        w.batchNorm(depth, T, d, depth);
        rowmath::silu(depth, T * d);
        float* y = grownBuffer(s.norm, T * d);
        w.pointwise2(depth, T, y);
        rowmath::addScaled(x, y, 1.0f, T * d);
    }

    feedForward(w.normFF2, w.ff2In, w.ff2Out);
    w.normOut(x, T, d, x);
}

} // namespace parlune::asr
