// AVX-512 attention: the dot product of scores, the bfloat16 kernels with BF16 dot instructions,
// and the blocked form over float32 rows with score and value panels held in registers.

#include "tensor/kernels/AttentionDetail.h"
#include "tensor/kernels/HugePages.h"
#include "tensor/kernels/TargetRegion.h"
#include "tensor/kernels/Team.h"

#include <immintrin.h>
#include <sys/mman.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <new>
#include <type_traits>
#include <vector>

namespace parlune::tensor::kernels::detail {

namespace {

// GCC 12's 512-bit reduction intrinsics start from an undefined vector and warn about it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

PARLUNE_TARGET_REGION_BEGIN("avx512f")

// n a multiple of 16: two chains of sixteen lanes.
float dotAvx512(const float* a, const float* b, int n)
{
    __m512 s0 = _mm512_setzero_ps(), s1 = _mm512_setzero_ps();
    int i = 0;
    for (; i + 32 <= n; i += 32) {
        s0 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i), s0);
        s1 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i + 16), _mm512_loadu_ps(b + i + 16), s1);
    }
    if (i < n)
        s0 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i), s0);
    return _mm512_reduce_add_ps(_mm512_add_ps(s0, s1));
}

// The same weighted values for N rows at a time over float32 rows, a head width a multiple of 64:
// the rows' sums of 64 dimensions stay in registers while the block's values go by, where a
// weighted sum of one row at a time loads and stores its sums for every position. The weights are
// zero outside each row's range, and adding 0·v leaves a sum as it was, so each sum takes the same
// fused multiply-adds in the same order as addScaledRow's.
template <int N>
void addValueRowsAvx512(const FloatRows& rows, const float* e, std::int64_t first, std::int64_t last, std::int64_t j0,
                        int kvh, float* acc)
{
    const int D = rows.headDim;
    for (int d0 = 0; d0 < D; d0 += 64) {
        __m512 o[N][4];
        for (int r = 0; r < N; ++r)
            for (int c = 0; c < 4; ++c)
                o[r][c] = _mm512_loadu_ps(acc + r * D + d0 + 16 * c);
        for (std::int64_t j = first; j < last; ++j) {
            const float* v = rows.value(j, kvh) + d0;
            const __m512 v0 = _mm512_loadu_ps(v), v1 = _mm512_loadu_ps(v + 16), v2 = _mm512_loadu_ps(v + 32),
                         v3 = _mm512_loadu_ps(v + 48);
            for (int r = 0; r < N; ++r) {
                const __m512 w = _mm512_set1_ps(e[r * kPositionBlock + (j - j0)]);
                o[r][0] = _mm512_fmadd_ps(w, v0, o[r][0]);
                o[r][1] = _mm512_fmadd_ps(w, v1, o[r][1]);
                o[r][2] = _mm512_fmadd_ps(w, v2, o[r][2]);
                o[r][3] = _mm512_fmadd_ps(w, v3, o[r][3]);
            }
        }
        for (int r = 0; r < N; ++r)
            for (int c = 0; c < 4; ++c)
                _mm512_storeu_ps(acc + r * D + d0 + 16 * c, o[r][c]);
    }
}

// e^x over 16 lanes: fastmath::exp's steps in the same order and, as the portable loops are built,
// without fused multiply-adds (within 2 ulp of the C library's exp).
inline __m512 expAvx512(__m512 x)
{
    const __m512 hi = _mm512_set1_ps(88.7228394f), lo = _mm512_set1_ps(-87.3365479f);
    // max takes its second operand for NaN, as the scalar form's comparisons do.
    const __m512 xc = _mm512_min_ps(_mm512_max_ps(x, lo), hi);
    const __m512 shifter = _mm512_set1_ps(12582912.0f);
    const __m512 n = _mm512_sub_ps(_mm512_add_ps(_mm512_mul_ps(xc, _mm512_set1_ps(1.44269504f)), shifter), shifter);
    const __m512 r = _mm512_sub_ps(_mm512_sub_ps(xc, _mm512_mul_ps(n, _mm512_set1_ps(0.693145752f))),
                                   _mm512_mul_ps(n, _mm512_set1_ps(1.42860677e-6f)));
    __m512 p = _mm512_set1_ps(1.0f / 5040.0f);
    for (const float c : {1.0f / 720.0f, 1.0f / 120.0f, 1.0f / 24.0f, 1.0f / 6.0f, 0.5f, 1.0f, 1.0f})
        p = _mm512_add_ps(_mm512_mul_ps(p, r), _mm512_set1_ps(c));
    const __m512i ni = _mm512_cvttps_epi32(n);
    const __m512i half = _mm512_srai_epi32(ni, 1);
    const __m512i bias = _mm512_set1_epi32(127);
    const __m512 s1 = _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_add_epi32(half, bias), 23));
    const __m512 s2 = _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_add_epi32(_mm512_sub_epi32(ni, half), bias), 23));
    __m512 y = _mm512_mul_ps(_mm512_mul_ps(p, s1), s2);
    y = _mm512_mask_mov_ps(y, _mm512_cmp_ps_mask(x, hi, _CMP_GT_OQ), _mm512_set1_ps(INFINITY));
    y = _mm512_mask_mov_ps(y, _mm512_cmp_ps_mask(x, lo, _CMP_LT_OQ), _mm512_setzero_ps());
    return _mm512_mask_mov_ps(y, _mm512_cmp_ps_mask(x, x, _CMP_UNORD_Q), x);
}

// One block of positions for a panel of N ≤ 8 query rows (at q[r]) over a key tile: row r's 16
// scores in one vector (eight chains of fused multiply-adds, a broadcast dimension of each query
// against a dimension of 16 keys), then its softmax step in that vector: the block's maximum over
// its positions [from[r], to[r]), the rescaling of its sums acc[r] and total[r] when its maximum
// best[r] grows, and its weights e[r][j − j0], zero outside its positions.
template <int N>
__attribute__((target("avx512f"))) void
scorePanelAvx512(const float* const* q, const float* tile, int D, float scale, const std::int64_t* from,
                 const std::int64_t* to, std::int64_t j0, float* best, double* total, float* acc, float* e)
{
    __m512 s[N];
    for (int r = 0; r < N; ++r)
        s[r] = _mm512_setzero_ps();
    for (int d = 0; d < D; ++d) {
        const __m512 k = _mm512_load_ps(tile + d * kPositionBlock);
        for (int r = 0; r < N; ++r)
            s[r] = _mm512_fmadd_ps(_mm512_set1_ps(q[r][d]), k, s[r]);
    }
    const __m512 scaleV = _mm512_set1_ps(scale);
    for (int r = 0; r < N; ++r) {
        float* er = e + r * kPositionBlock;
        const std::int64_t a = from[r] - j0, b = to[r] - j0;
        if (a >= b) {
            _mm512_storeu_ps(er, _mm512_setzero_ps());
            continue;
        }
        const __mmask16 lanes = __mmask16(((1u << b) - 1) & ~((1u << a) - 1));
        const __m512 sr = _mm512_mul_ps(s[r], scaleV);
        const float blockBest = _mm512_mask_reduce_max_ps(lanes, sr);
        if (blockBest > best[r]) {
            const float shrink = std::exp(best[r] - blockBest); // 0 before the first block
            if (total[r] > 0) {
                float* o = acc + r * D;
                for (int i = 0; i < D; i += 16)
                    _mm512_storeu_ps(o + i, _mm512_mul_ps(_mm512_loadu_ps(o + i), _mm512_set1_ps(shrink)));
                total[r] *= shrink;
            }
            best[r] = blockBest;
        }
        const __m512 w = _mm512_maskz_mov_ps(lanes, expAvx512(_mm512_sub_ps(sr, _mm512_set1_ps(best[r]))));
        total[r] += double(_mm512_reduce_add_ps(w));
        _mm512_storeu_ps(er, w);
    }
}

PARLUNE_TARGET_REGION_END

PARLUNE_TARGET_REGION_BEGIN("avx512f,avx512bw,avx512vl,avx512bf16")

// Round to nearest even, as floatToBf16 (inputs below the normal range become zero).
void toBf16Avx512(const float* x, std::uint16_t* y, std::int64_t n)
{
    std::int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m256bh h = _mm512_cvtneps_pbh(_mm512_loadu_ps(x + i));
        std::memcpy(y + i, &h, sizeof h);
    }
    toBf16Scalar(x + i, y + i, n - i);
}

float dotBf16Avx512(const std::uint16_t* a, const std::uint16_t* b, int n)
{
    __m512 s0 = _mm512_setzero_ps(), s1 = _mm512_setzero_ps();
    int i = 0;
    for (; i + 64 <= n; i += 64) {
        s0 = _mm512_dpbf16_ps(s0, (__m512bh)_mm512_loadu_si512(a + i), (__m512bh)_mm512_loadu_si512(b + i));
        s1 = _mm512_dpbf16_ps(s1, (__m512bh)_mm512_loadu_si512(a + i + 32), (__m512bh)_mm512_loadu_si512(b + i + 32));
    }
    for (; i < n; i += 32) {
        const __mmask32 m = n - i >= 32 ? ~__mmask32(0) : (__mmask32(1) << (n - i)) - 1;
        s0 = _mm512_dpbf16_ps(s0, (__m512bh)_mm512_maskz_loadu_epi16(m, a + i),
                              (__m512bh)_mm512_maskz_loadu_epi16(m, b + i));
    }
    return _mm512_reduce_add_ps(_mm512_add_ps(s0, s1));
}

void addScaledBf16Avx512(float* y, const std::uint16_t* x, float e, int n)
{
    const __m512 w = _mm512_set1_ps(e);
    for (int i = 0; i < n; i += 16) {
        const __mmask16 m = n - i >= 16 ? __mmask16(0xffff) : __mmask16((1u << (n - i)) - 1);
        const __m512 v =
            _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(_mm256_maskz_loadu_epi16(m, x + i)), 16));
        _mm512_mask_storeu_ps(y + i, m, _mm512_fmadd_ps(v, w, _mm512_maskz_loadu_ps(m, y + i)));
    }
}

PARLUNE_TARGET_REGION_END

#pragma GCC diagnostic pop

// Calls f(std::integral_constant<int, N>, r0, first, last) for each run of N ≤ 4 rows from r0 of a
// block's queries that see a position of the block, [first, last) the positions any of them sees
// (row r sees [lo[r], hi[r])).
template <class F>
void forRowRuns(const std::int64_t* lo, const std::int64_t* hi, std::int64_t queries, F&& f)
{
    constexpr std::int64_t kRows = 4;
    for (std::int64_t r0 = 0; r0 < queries; r0 += kRows) {
        const std::int64_t n = std::min(kRows, queries - r0);
        std::int64_t first = INT64_MAX, last = INT64_MIN;
        for (std::int64_t r = r0; r < r0 + n; ++r)
            if (lo[r] < hi[r]) {
                first = std::min(first, lo[r]);
                last = std::max(last, hi[r]);
            }
        if (first >= last)
            continue;
        switch (n) {
        case 1: f(std::integral_constant<int, 1>{}, r0, first, last); break;
        case 2: f(std::integral_constant<int, 2>{}, r0, first, last); break;
        case 3: f(std::integral_constant<int, 3>{}, r0, first, last); break;
        default: f(std::integral_constant<int, 4>{}, r0, first, last); break;
        }
    }
}

void addValuesAvx512(const FloatRows& rows, const float* e, const std::int64_t* lo, const std::int64_t* hi,
                     std::int64_t queries, std::int64_t j0, int kvh, float* acc)
{
    forRowRuns(lo, hi, queries, [&](auto n, std::int64_t r0, std::int64_t first, std::int64_t last) {
        addValueRowsAvx512<decltype(n)::value>(rows, e + r0 * kPositionBlock, first, last, j0, kvh,
                                               acc + r0 * rows.headDim);
    });
}

// A chunk's keys for the blocked form over a float32 cache, transposed once: tile (kvh, b) holds the
// keys of key head kvh at the positions base + 16b … base + 16b + 15 as headDim rows of 16, row d
// the 16 keys' dimension d (zeros past the last position), so that one load serves a query's
// dimension for a whole block of positions and its 16 scores come out as one vector.
struct KeyTiles {
    const float* data = nullptr;
    std::int64_t base = 0, blocks = 0;
    int headDim = 0;
    const float* tile(int kvh, std::int64_t b) const
    {
        return data + (std::int64_t(kvh) * blocks + b) * headDim * kPositionBlock;
    }
};

// A thread's room for its tiles, kept from one step to the next. From 4 MiB on it is memory on huge
// pages: a long prompt's tiles are megabytes, which as 4 KiB pages were faulted in one at a time.
class TileStorage {
public:
    TileStorage() = default;
    TileStorage(const TileStorage&) = delete;
    TileStorage& operator=(const TileStorage&) = delete;
    ~TileStorage() { release(); }

    // Room for n floats; what it held before is not kept.
    float* reserve(std::size_t n)
    {
        if (n <= m_size)
            return m_data;
        release();
        const std::size_t bytes = n * sizeof(float);
        if (bytes >= 2 * kHugePage) {
            m_bytes = roundToHugePages(bytes);
            m_data = static_cast<float*>(mapHugePages(m_bytes));
            if (!m_data)
                throw std::bad_alloc();
        } else {
            m_bytes = 0;
            m_data = static_cast<float*>(::operator new(bytes));
        }
        m_size = n;
        return m_data;
    }

private:
    void release() noexcept
    {
        if (!m_data)
            return;
        if (m_bytes)
            ::munmap(m_data, m_bytes);
        else
            ::operator delete(m_data);
        m_data = nullptr;
        m_size = 0;
    }

    float* m_data = nullptr;
    std::size_t m_size = 0, m_bytes = 0;
};

KeyTiles transposeKeys(const FloatRows& rows, int kvHeads, std::int64_t base, std::int64_t end)
{
    thread_local TileStorage storage;
    const int D = rows.headDim;
    KeyTiles tiles;
    tiles.base = base;
    tiles.blocks = (end - base + kPositionBlock - 1) / kPositionBlock;
    tiles.headDim = D;
    const std::int64_t items = kvHeads * tiles.blocks;
    // 16 floats over, for the start of the tiles on a 64-byte line.
    const std::size_t need = static_cast<std::size_t>(items * D * kPositionBlock + 16);
    float* const start = storage.reserve(need);
    const auto at = reinterpret_cast<std::uintptr_t>(start);
    float* data = start + (64 - at % 64) % 64 / sizeof(float);
    tiles.data = data;
    auto transpose = [&](std::int64_t begin, std::int64_t stop) {
        for (std::int64_t item = begin; item < stop; ++item) {
            const int kvh = static_cast<int>(item / tiles.blocks);
            const std::int64_t j0 = base + item % tiles.blocks * kPositionBlock;
            float* t = data + item * D * kPositionBlock;
            for (std::int64_t p = 0; p < kPositionBlock; ++p) {
                if (j0 + p < end) {
                    const float* k = rows.key(j0 + p, kvh);
                    for (int d = 0; d < D; ++d)
                        t[d * kPositionBlock + p] = k[d];
                } else {
                    for (int d = 0; d < D; ++d)
                        t[d * kPositionBlock + p] = 0.0f;
                }
            }
        }
    };
    if (items > 1 && items * D * kPositionBlock >= kParallelAttentionValues)
        Team::parallelFor(items, transpose);
    else
        transpose(0, items);
    return tiles;
}

// The blocked form over float32 rows with AVX-512 and a head width of a multiple of 64: keys
// transposed once (KeyTiles), each block of positions scored and weighed a panel of eight query rows
// at a time (scorePanelAvx512), the weighted values summed four rows at a time in registers
// (addValuesAvx512). Blocks of positions lie on the tiles' grid from the first position any query
// of the chunk sees.
void attendBlockedAvx512(const FloatRows& rows, std::int64_t tokens, int qHeads, int kvHeads, int headDim, int window,
                         float scale, float* out)
{
    const std::int64_t start = rows.start;
    const int group = qHeads / kvHeads;
    const std::int64_t queryBlocks = (tokens + kQueryBlock - 1) / kQueryBlock;
    const std::int64_t base = window > 0 ? std::max<std::int64_t>(0, start - window + 1) : 0;
    const KeyTiles tiles = transposeKeys(rows, kvHeads, base, start + tokens);
    constexpr std::int64_t kPanel = 8;
    // Later blocks of queries see more positions: they go first, so that the short ones fill the end.
    Team::parallelFor(queryBlocks * kvHeads, [&](std::int64_t begin, std::int64_t end) {
        thread_local std::vector<float> acc, best, scores;
        thread_local std::vector<double> total;
        thread_local std::vector<std::int64_t> from, to;
        thread_local std::vector<const float*> queryRows;
        for (std::int64_t item = begin; item < end; ++item) {
            const std::int64_t block = queryBlocks - 1 - item / kvHeads;
            const int kvh = static_cast<int>(item % kvHeads);
            const std::int64_t t0 = block * kQueryBlock, t1 = std::min(tokens, t0 + kQueryBlock);
            const std::int64_t queries = (t1 - t0) * group;
            acc.assign(static_cast<std::size_t>(queries * headDim), 0.0f);
            best.assign(static_cast<std::size_t>(queries), -INFINITY);
            total.assign(static_cast<std::size_t>(queries), 0.0);
            scores.resize(static_cast<std::size_t>(queries * kPositionBlock));
            from.resize(static_cast<std::size_t>(queries));
            to.resize(static_cast<std::size_t>(queries));
            queryRows.resize(static_cast<std::size_t>(queries));
            // Row r is query head kvh·group + r % group of token t0 + r / group.
            for (std::int64_t r = 0; r < queries; ++r)
                queryRows[size_t(r)] = rows.query((t0 + r / group) * qHeads + kvh * group + r % group);
            const std::int64_t firstPosition = start + t0, lastPosition = start + t1 - 1;
            const std::int64_t lo = window > 0 ? std::max<std::int64_t>(0, firstPosition - window + 1) : 0;
            for (std::int64_t b = (lo - base) / kPositionBlock; base + b * kPositionBlock <= lastPosition; ++b) {
                const std::int64_t j0 = base + b * kPositionBlock;
                const std::int64_t j1 = std::min(lastPosition + 1, j0 + kPositionBlock);
                positionsSeen(queries, firstPosition, group, window, j0, j1, from.data(), to.data());
                const float* tile = tiles.tile(kvh, b);
                for (std::int64_t r0 = 0; r0 < queries; r0 += kPanel) {
                    const auto panel = [&](auto n) {
                        scorePanelAvx512<decltype(n)::value>(queryRows.data() + r0, tile, headDim, scale,
                                                             from.data() + r0, to.data() + r0, j0, best.data() + r0,
                                                             total.data() + r0, acc.data() + r0 * headDim,
                                                             scores.data() + r0 * kPositionBlock);
                    };
                    switch (std::min(kPanel, queries - r0)) {
                    case 1: panel(std::integral_constant<int, 1>{}); break;
                    case 2: panel(std::integral_constant<int, 2>{}); break;
                    case 3: panel(std::integral_constant<int, 3>{}); break;
                    case 4: panel(std::integral_constant<int, 4>{}); break;
                    case 5: panel(std::integral_constant<int, 5>{}); break;
                    case 6: panel(std::integral_constant<int, 6>{}); break;
                    case 7: panel(std::integral_constant<int, 7>{}); break;
                    default: panel(std::integral_constant<int, 8>{}); break;
                    }
                }
                addValuesAvx512(rows, scores.data(), from.data(), to.data(), queries, j0, kvh, acc.data());
            }
            writeNormalised(acc.data(), total.data(), queries, t0, group, qHeads, kvh, headDim, out);
        }
    });
}

} // namespace

const AttentionKernels& avx512AttentionKernels()
{
    static const AttentionKernels k{
        dotAvx512, 16, {toBf16Avx512, dotBf16Avx512, addScaledBf16Avx512}, attendBlockedAvx512};
    return k;
}

} // namespace parlune::tensor::kernels::detail
