// A token's attention over float32 rows with AVX-512 and a head width a multiple of 64: each query on
// its own (a token, or a few) over the cached keys and values, read as whole rows.

#include "tensor/kernels/AttentionDetail.h"
#include "tensor/kernels/TargetRegion.h"
#include "tensor/kernels/Team.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace parlune::tensor::kernels::detail {

namespace {

// Positions of a block whose weighted values are summed together: their rows at one key head (16 KiB
// at a head width of 256) stay in L1 while the 64-dimension slices of the sums go over them.
constexpr int kValueRun = 16;

// GCC 12's 512-bit reduction intrinsics start from an undefined vector and warn about it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

PARLUNE_TARGET_REGION_BEGIN("avx512f")

// Lane i of the result is the sum of the lanes of a[i]: 15 additions for 16 sums, where a reduction
// of each vector alone takes four shuffles and four additions.
inline __m512 laneSums(const __m512 (&a)[16])
{
    // Halves of 256 bits, then of 128: 128-bit lane k of t[i] holds partial sums of a[4i + k].
    __m512 s[8], t[4], r[2];
    for (int i = 0; i < 8; ++i)
        s[i] = _mm512_add_ps(_mm512_shuffle_f32x4(a[2 * i], a[2 * i + 1], _MM_SHUFFLE(1, 0, 1, 0)),
                             _mm512_shuffle_f32x4(a[2 * i], a[2 * i + 1], _MM_SHUFFLE(3, 2, 3, 2)));
    for (int i = 0; i < 4; ++i)
        t[i] = _mm512_add_ps(_mm512_shuffle_f32x4(s[2 * i], s[2 * i + 1], _MM_SHUFFLE(2, 0, 2, 0)),
                             _mm512_shuffle_f32x4(s[2 * i], s[2 * i + 1], _MM_SHUFFLE(3, 1, 3, 1)));
    // Within each 128-bit lane k: pairs, then the four sums of a[k], a[4 + k], a[8 + k], a[12 + k].
    for (int i = 0; i < 2; ++i)
        r[i] = _mm512_add_ps(_mm512_unpacklo_ps(t[2 * i], t[2 * i + 1]), _mm512_unpackhi_ps(t[2 * i], t[2 * i + 1]));
    const __m512 u = _mm512_add_ps(_mm512_shuffle_ps(r[0], r[1], _MM_SHUFFLE(1, 0, 1, 0)),
                                   _mm512_shuffle_ps(r[0], r[1], _MM_SHUFFLE(3, 2, 3, 2)));
    // Element 4k + c holds the sum of a[4c + k].
    return _mm512_permutexvar_ps(_mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15), u);
}

// The scores of G query rows q[g] against P key rows k[p] (G·P ≤ 16), lane g·P + p, each sum in a
// register of its own over the head width D (a multiple of 16).
template <int G, int P>
inline __m512 scoreTile(const float* const* q, const float* const* k, int D)
{
    static_assert(G * P <= 16);
    __m512 a[16];
    for (int i = 0; i < 16; ++i)
        a[i] = _mm512_setzero_ps();
    for (int d = 0; d < D; d += 16) {
        if constexpr (P <= 8) {
            __m512 kv[P];
            for (int p = 0; p < P; ++p)
                kv[p] = _mm512_loadu_ps(k[p] + d);
            for (int g = 0; g < G; ++g) {
                const __m512 qv = _mm512_loadu_ps(q[g] + d);
                for (int p = 0; p < P; ++p)
                    a[g * P + p] = _mm512_fmadd_ps(qv, kv[p], a[g * P + p]);
            }
        } else {
            // One query row: its 16 keys are read straight into the multiply-adds.
            const __m512 qv = _mm512_loadu_ps(q[0] + d);
            for (int p = 0; p < P; ++p)
                a[p] = _mm512_fmadd_ps(qv, _mm512_loadu_ps(k[p] + d), a[p]);
        }
    }
    return laneSums(a);
}

// sums[g] += Σ_j e[g·stride + j]·v[j] for G rows of sums of D (a multiple of 64) over n ≤ kValueRun
// value rows, 64 dimensions of every row's sums held in registers while the rows go by, each sum
// taking its multiply-adds in the order of the positions.
template <int G>
inline void addValueRun(const float* const* v, int n, const float* e, std::int64_t stride, float* sums, int D)
{
    for (int d0 = 0; d0 < D; d0 += 64) {
        __m512 o[G][4];
        for (int g = 0; g < G; ++g)
            for (int c = 0; c < 4; ++c)
                o[g][c] = _mm512_loadu_ps(sums + g * D + d0 + 16 * c);
        for (int j = 0; j < n; ++j) {
            const float* row = v[j] + d0;
            const __m512 v0 = _mm512_loadu_ps(row), v1 = _mm512_loadu_ps(row + 16), v2 = _mm512_loadu_ps(row + 32),
                         v3 = _mm512_loadu_ps(row + 48);
            for (int g = 0; g < G; ++g) {
                const __m512 w = _mm512_set1_ps(e[g * stride + j]);
                o[g][0] = _mm512_fmadd_ps(w, v0, o[g][0]);
                o[g][1] = _mm512_fmadd_ps(w, v1, o[g][1]);
                o[g][2] = _mm512_fmadd_ps(w, v2, o[g][2]);
                o[g][3] = _mm512_fmadd_ps(w, v3, o[g][3]);
            }
        }
        for (int g = 0; g < G; ++g)
            for (int c = 0; c < 4; ++c)
                _mm512_storeu_ps(sums + g * D + d0 + 16 * c, o[g][c]);
    }
}

float maxOf(const float* x, std::int64_t n)
{
    __m512 m = _mm512_set1_ps(-INFINITY);
    std::int64_t i = 0;
    for (; i + 16 <= n; i += 16)
        m = _mm512_max_ps(m, _mm512_loadu_ps(x + i));
    if (i < n)
        m = _mm512_mask_max_ps(m, __mmask16((1u << (n - i)) - 1), m,
                               _mm512_maskz_loadu_ps(__mmask16((1u << (n - i)) - 1), x + i));
    return _mm512_reduce_max_ps(m);
}

double sumOf(const float* x, std::int64_t n)
{
    __m512 s = _mm512_setzero_ps();
    std::int64_t i = 0;
    for (; i + 16 <= n; i += 16)
        s = _mm512_add_ps(s, _mm512_loadu_ps(x + i));
    if (i < n)
        s = _mm512_add_ps(s, _mm512_maskz_loadu_ps(__mmask16((1u << (n - i)) - 1), x + i));
    return double(_mm512_reduce_add_ps(s));
}

void scaleRow(float* x, float s, int n)
{
    const __m512 sv = _mm512_set1_ps(s);
    for (int i = 0; i < n; i += 16)
        _mm512_storeu_ps(x + i, _mm512_mul_ps(_mm512_loadu_ps(x + i), sv));
}

// What one item of the step works on: token t's query rows over the positions [j0, j1) of every key
// head, its softmax partials (maximum and sum per query head) and its weighted values, unnormalised,
// into `sums` [qHeads, headDim] (normalised when `normalise`).
struct EachItem {
    std::int64_t t = 0, j0 = 0, j1 = 0;
    float* sums = nullptr;
    float* best = nullptr;
    float* total = nullptr;
    bool normalise = false;
};

// The item's scores in G query heads at a time (the group's heads in runs of G), P = 16/G positions
// at a time, each P rows read whole for every key head before the next ones, so that the cache is read
// as one stream; then each head's softmax step over its scores, then the weighted values of runs of
// kValueRun positions.
template <int G>
void attendItem(const FloatRows& rows, const EachItem& item, int qHeads, int kvHeads, float scale, float* scores)
{
    constexpr int P = 16 / G;
    const int D = rows.headDim, group = qHeads / kvHeads;
    const std::int64_t j0 = item.j0, len = item.j1 - item.j0;
    const float* const q = rows.query(item.t * qHeads);
    const __m512 scaleV = _mm512_set1_ps(scale);
    for (std::int64_t j = j0; j < item.j1; j += P) {
        const int n = int(std::min<std::int64_t>(P, item.j1 - j));
        // Rows past the block's end repeat its last one; their scores are not kept.
        const float* base[P];
        for (int p = 0; p < P; ++p)
            base[p] = rows.key(j + std::min(p, n - 1), 0);
        const __mmask16 kept = __mmask16((1u << n) - 1);
        for (int kvh = 0; kvh < kvHeads; ++kvh) {
            const float* k[P];
            for (int p = 0; p < P; ++p)
                k[p] = base[p] + std::int64_t(kvh) * D;
            for (int g0 = 0; g0 < group; g0 += G) {
                const int h0 = kvh * group + g0;
                const float* qs[G];
                for (int g = 0; g < G; ++g)
                    qs[g] = q + std::int64_t(h0 + g) * D;
                const __m512 s = _mm512_mul_ps(scoreTile<G, P>(qs, k, D), scaleV);
                for (int g = 0; g < G; ++g)
                    _mm512_mask_storeu_ps(scores + (h0 + g) * len + (j - j0), kept,
                                          _mm512_maskz_compress_ps(__mmask16(((1u << P) - 1) << (g * P)), s));
            }
        }
    }
    for (int h = 0; h < qHeads; ++h) {
        float* sh = scores + h * len;
        const float top = maxOf(sh, len);
        expShifted(sh, top, len);
        item.best[h] = top;
        item.total[h] = float(sumOf(sh, len));
    }
    std::fill(item.sums, item.sums + std::int64_t(qHeads) * D, 0.0f);
    for (std::int64_t j = j0; j < item.j1; j += kValueRun) {
        const int n = int(std::min<std::int64_t>(kValueRun, item.j1 - j));
        const float* base[kValueRun];
        for (int p = 0; p < n; ++p)
            base[p] = rows.value(j + p, 0);
        for (int kvh = 0; kvh < kvHeads; ++kvh) {
            const float* v[kValueRun];
            for (int p = 0; p < n; ++p)
                v[p] = base[p] + std::int64_t(kvh) * D;
            for (int g0 = 0; g0 < group; g0 += G) {
                const int h0 = kvh * group + g0;
                addValueRun<G>(v, n, scores + h0 * len + (j - j0), len, item.sums + std::int64_t(h0) * D, D);
            }
        }
    }
    if (item.normalise)
        for (int h = 0; h < qHeads; ++h)
            scaleRow(item.sums + std::int64_t(h) * D, float(1.0 / double(item.total[h])), D);
}

PARLUNE_TARGET_REGION_END

#pragma GCC diagnostic pop

// One item per (token, block of positions), every key head in it: a block reads its positions' whole
// rows, so the cache goes by as a few long streams where an item per key head read a quarter of
// every 4 KiB row. Several blocks of a token keep their softmax partials, merged at the end.
template <int G>
void attendEachWith(const FloatRows& rows, std::int64_t tokens, int qHeads, int kvHeads, int window, float scale,
                    float* out)
{
    const std::int64_t start = rows.start;
    const int D = rows.headDim;
    const std::int64_t longest = window > 0 ? std::min<std::int64_t>(window, start + tokens) : start + tokens;
    const std::int64_t blocks = attentionBlocks(tokens, Team::size(), longest);
    const std::int64_t items = tokens * blocks;
    std::vector<float> partMax, partSum, partOut;
    if (blocks > 1) {
        partMax.resize(static_cast<std::size_t>(items * qHeads));
        partSum.resize(partMax.size());
        partOut.resize(partMax.size() * static_cast<std::size_t>(D));
    }
    Team::parallelFor(items, [&](std::int64_t begin, std::int64_t end) {
        thread_local std::vector<float> scores, best, total;
        for (std::int64_t i = begin; i < end; ++i) {
            const std::int64_t t = i / blocks, block = i % blocks;
            const std::int64_t p = start + t;
            const std::int64_t first = window > 0 ? std::max<std::int64_t>(0, p - window + 1) : 0;
            const std::int64_t n = p - first + 1;
            EachItem item;
            item.t = t;
            item.j0 = first + n * block / blocks;
            item.j1 = first + n * (block + 1) / blocks;
            item.normalise = blocks == 1;
            if (blocks == 1) {
                best.resize(size_t(qHeads));
                total.resize(size_t(qHeads));
                item.sums = out + t * qHeads * D;
                item.best = best.data();
                item.total = total.data();
            } else {
                item.sums = partOut.data() + i * qHeads * D;
                item.best = partMax.data() + i * qHeads;
                item.total = partSum.data() + i * qHeads;
            }
            if (item.j1 <= item.j0) {
                std::fill(item.total, item.total + qHeads, 0.0f);
                continue;
            }
            scores.resize(static_cast<std::size_t>(qHeads * (item.j1 - item.j0)));
            attendItem<G>(rows, item, qHeads, kvHeads, scale, scores.data());
        }
    });
    if (blocks == 1)
        return;
    std::vector<double> weight(static_cast<std::size_t>(blocks));
    for (std::int64_t u = 0; u < tokens * qHeads; ++u) {
        const std::int64_t t = u / qHeads;
        const int h = int(u % qHeads);
        const auto slot = [&](std::int64_t b) { return size_t((t * blocks + b) * qHeads + h); };
        float top = -INFINITY;
        for (std::int64_t b = 0; b < blocks; ++b)
            if (partSum[slot(b)] > 0)
                top = std::max(top, partMax[slot(b)]);
        double sum = 0;
        for (std::int64_t b = 0; b < blocks; ++b) {
            weight[size_t(b)] = partSum[slot(b)] > 0 ? std::exp(double(partMax[slot(b)] - top)) : 0.0;
            sum += double(partSum[slot(b)]) * weight[size_t(b)];
        }
        float* o = out + (t * qHeads + h) * D;
        std::fill(o, o + D, 0.0f);
        for (std::int64_t b = 0; b < blocks; ++b)
            if (partSum[slot(b)] > 0)
                addScaledRow(o, partOut.data() + slot(b) * size_t(D), static_cast<float>(weight[size_t(b)] / sum), D);
    }
}

} // namespace

void attendEachAvx512(const FloatRows& rows, std::int64_t tokens, int qHeads, int kvHeads, int headDim, int window,
                      float scale, float* out)
{
    (void)headDim; // rows.headDim
    const int group = qHeads / kvHeads;
    if (group % 4 == 0)
        attendEachWith<4>(rows, tokens, qHeads, kvHeads, window, scale, out);
    else if (group % 3 == 0)
        attendEachWith<3>(rows, tokens, qHeads, kvHeads, window, scale, out);
    else if (group % 2 == 0)
        attendEachWith<2>(rows, tokens, qHeads, kvHeads, window, scale, out);
    else
        attendEachWith<1>(rows, tokens, qHeads, kvHeads, window, scale, out);
}

} // namespace parlune::tensor::kernels::detail
