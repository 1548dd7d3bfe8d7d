// AVX-512 products of a few rows over packed panels for CPUs without VNNI. At 4 bits the AVX2 tile's
// arithmetic runs on all 16 rows of the panel at once: pairs of unsigned levels times signed limb
// bytes are summed in 16 bits, exact while the levels stay below 16. At 8 bits the levels widen to
// 16-bit words and multiply a row's limbs joined into two words (see LimbTile::words), pairs summed
// in 32 bits: four multiplies a line of 64 levels and row, where splitting each level into nibbles
// took twelve.

#include "tensor/kernels/KernelsDetail.h"
#include "tensor/kernels/PackedFewRows.h"
#include "tensor/kernels/TargetRegion.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <immintrin.h>

// GCC 12 warns about the deliberately undefined registers inside its own AVX-512 intrinsics.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
PARLUNE_TARGET_REGION_BEGIN("avx512f,avx512bw,avx512vl,avx512dq,avx2,fma,f16c")

namespace parlune::tensor::kernels::detail {
namespace {

#include "tensor/kernels/BroadcastAvx512.inc"
#include "tensor/kernels/LimbGroup.inc"
#include "tensor/kernels/ScaleLanesAvx512.inc"
#include "tensor/kernels/WordsAvx512.inc"

// One row over one panel at 4 bits. The integer sums are exact and the float epilogue is the AVX2
// tile's, in its order, so each row's result is the AVX2 tile's to the bit.
void nibbleTile(const LimbTile& t)
{
    const __m512i nibble = _mm512_set1_epi8(0x0f);
    const __m512i ones = _mm512_set1_epi16(1);
    const __m512 top = _mm512_set1_ps(65536.0f);
    const int G = t.groupSize;
    const uint8_t* w = t.levels;
    const int8_t* limb[3] = {t.limbs, t.limbs + t.K, t.limbs + 2 * t.K};
    const auto* scales = static_cast<const char*>(t.scales);
    const auto* biases = static_cast<const char*>(t.biases);
    const int64_t groupScaleBytes = 16 * (t.st == ScaleType::f32 ? 4 : 2);
    for (int o = 0; o < kLimbFetchAhead; o += 64)
        _mm_prefetch(reinterpret_cast<const char*>(w + o), _MM_HINT_T0);
    for (int o = 0; o < kLimbScaleFetchAhead; o += 64) {
        _mm_prefetch(scales + o, _MM_HINT_T0);
        _mm_prefetch(biases + o, _MM_HINT_T0);
    }
    __m512 f = _mm512_setzero_ps();
    for (int64_t g = 0; g < t.groups; ++g) {
        _mm_prefetch(scales + g * groupScaleBytes + kLimbScaleFetchAhead, _MM_HINT_T0);
        _mm_prefetch(biases + g * groupScaleBytes + kLimbScaleFetchAhead, _MM_HINT_T0);
        __m512i a[3] = {_mm512_setzero_si512(), _mm512_setzero_si512(), _mm512_setzero_si512()};
        const int64_t k0 = g * G;
        // A line of 64 bytes holds 8 levels of each of the panel's 16 rows. Each pair sum is at
        // most 2 · 15 · 128 = 3840 in size and a line adds two to every 16-bit lane, so four lines
        // stay within 30720: one widening per 4 lines (groups hold whole multiples of 32 levels).
        for (int k = 0; k < G; k += 32) {
            __m512i p[3] = {_mm512_setzero_si512(), _mm512_setzero_si512(), _mm512_setzero_si512()};
#pragma GCC unroll 4
            for (int line = 0; line < 32; line += 8, w += 64) {
                _mm_prefetch(reinterpret_cast<const char*>(w + kLimbFetchAhead), _MM_HINT_T0);
                const __m512i v = _mm512_load_si512(w);
                const __m512i lo = _mm512_and_si512(v, nibble);
                const __m512i hi = _mm512_and_si512(_mm512_srli_epi16(v, 4), nibble);
                const int64_t at = k0 + k + line;
#pragma GCC unroll 3
                for (int j = 0; j < 3; ++j)
                    p[j] = _mm512_add_epi16(p[j],
                                            _mm512_add_epi16(_mm512_maddubs_epi16(lo, broadcast4(limb[j] + at)),
                                                             _mm512_maddubs_epi16(hi, broadcast4(limb[j] + at + 4))));
            }
#pragma GCC unroll 3
            for (int j = 0; j < 3; ++j)
                a[j] = _mm512_add_epi32(a[j], _mm512_madd_epi16(p[j], ones));
        }
        const __m512 low = _mm512_cvtepi32_ps(_mm512_add_epi32(_mm512_slli_epi32(a[1], 8), a[0]));
        const __m512 sum = _mm512_fmadd_ps(_mm512_cvtepi32_ps(a[2]), top, low);
        const __m512 scale = _mm512_mul_ps(loadScaleLanes(t.scales, t.st, g * 16), _mm512_set1_ps(t.steps[g]));
        f = _mm512_fmadd_ps(sum, scale, f);
        f = _mm512_fmadd_ps(loadScaleLanes(t.biases, t.st, g * 16), _mm512_set1_ps(t.sums[g]), f);
    }
    _mm512_mask_storeu_ps(t.y, __mmask16((1u << t.cols) - 1u), f);
}

// The levels of 4 values of x in each of P panels' 16 rows, widened to words: lo[p] for rows 0-7
// (row c's four at words 4c to 4c + 3), hi[p] for rows 8-15. The first pass over a group fetches the
// weights ahead and adds up the levels' pairs into s[p] (at most 32 · 510 a word for 128 values).
template <int P, bool First>
__attribute__((always_inline)) inline void wordLevelsAt(const uint8_t* w, int64_t panelBytes, int k, __m512i (&lo)[P],
                                                        __m512i (&hi)[P], __m512i (&s)[P])
{
#pragma GCC unroll 2
    for (int p = 0; p < P; ++p) {
        const uint8_t* at = w + p * panelBytes + k * 16;
        if constexpr (First) {
            _mm_prefetch(reinterpret_cast<const char*>(at + kLimbFetchAhead), _MM_HINT_T0);
            s[p] = _mm512_add_epi16(s[p], _mm512_maddubs_epi16(_mm512_load_si512(at), _mm512_set1_epi8(1)));
        }
        lo[p] = _mm512_cvtepu8_epi16(_mm256_load_si256(reinterpret_cast<const __m256i*>(at)));
        hi[p] = _mm512_cvtepu8_epi16(_mm256_load_si256(reinterpret_cast<const __m256i*>(at + 32)));
    }
}

// The two word sums of one group for R rows (1 or 2) from x on, c[r][0] for the joined lower limbs
// and c[r][1] for the top one, each in the two halves of the panel's rows as wordLevelsAt gives them.
// The sums stay in registers of their own through the loop: GCC 12 coalescing them with the
// products' registers added each product into its own register and copied it back every step
// (the file is built without that coalescing, see CMakeLists.txt).
template <int G, int P, int R, bool First>
__attribute__((always_inline)) inline void wordSums(const uint8_t* w, int64_t panelBytes, const int16_t* x, int64_t K,
                                                    __m512i (&c)[2][2][P][2], __m512i (&s)[P])
{
    __m512i a[R * 4 * P];
#pragma GCC unroll 16
    for (int i = 0; i < R * 4 * P; ++i)
        a[i] = _mm512_setzero_si512();
    __m512i levelSums[P];
#pragma GCC unroll 2
    for (int p = 0; p < P; ++p)
        levelSums[p] = s[p];
#pragma GCC unroll 1
    for (int k = 0; k < G; k += 4) {
        __m512i lo[P], hi[P];
        wordLevelsAt<P, First>(w, panelBytes, k, lo, hi, levelSums);
#pragma GCC unroll 2
        for (int r = 0; r < R; ++r) {
            const int16_t* l = x + r * 2 * K + k;
            const __m512i low = broadcastWords(l), top = broadcastWords(l + K);
#pragma GCC unroll 2
            for (int p = 0; p < P; ++p) {
                __m512i* q = a + (r * P + p) * 4;
                q[0] = _mm512_add_epi32(q[0], _mm512_madd_epi16(lo[p], low));
                q[1] = _mm512_add_epi32(q[1], _mm512_madd_epi16(hi[p], low));
                q[2] = _mm512_add_epi32(q[2], _mm512_madd_epi16(lo[p], top));
                q[3] = _mm512_add_epi32(q[3], _mm512_madd_epi16(hi[p], top));
            }
        }
    }
#pragma GCC unroll 2
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 2
        for (int p = 0; p < P; ++p) {
            const __m512i* q = a + (r * P + p) * 4;
            c[r][0][p][0] = q[0];
            c[r][0][p][1] = q[1];
            c[r][1][p][0] = q[2];
            c[r][1][p][1] = q[3];
        }
#pragma GCC unroll 2
    for (int p = 0; p < P; ++p)
        s[p] = levelSums[p];
}

// One group's sums of R rows from `row` on into their float sums: the byte tiles' three limb sums
// again (the lower two joined, less 128 · Σ levels), then their epilogue in its order.
template <int P, int R>
__attribute__((always_inline)) inline void addWordGroup(const LimbTile& t, int64_t g, int row,
                                                        const __m512i (&c)[2][2][P][2], const __m512i (&levelSums)[P],
                                                        float (*acc)[32])
{
    const __m512 top = _mm512_set1_ps(65536.0f);
    const auto* scales = static_cast<const char*>(t.scales);
    const auto* biases = static_cast<const char*>(t.biases);
#pragma GCC unroll 2
    for (int p = 0; p < P; ++p) {
        const __m512 scale = loadScaleLanes(scales + p * t.panelScaleBytes, t.st, g * 16);
        const __m512 bias = loadScaleLanes(biases + p * t.panelScaleBytes, t.st, g * 16);
#pragma GCC unroll 2
        for (int r = 0; r < R; ++r) {
            const __m512i lower = _mm512_sub_epi32(rowSums(c[r][0][p]), levelSums[p]);
            const __m512 low = _mm512_cvtepi32_ps(lower);
            const __m512 levels = _mm512_fmadd_ps(_mm512_cvtepi32_ps(rowSums(c[r][1][p])), top, low);
            const __m512 step = _mm512_set1_ps(t.steps[(row + r) * t.rowGroups + g]);
            const __m512 sum = _mm512_set1_ps(t.sums[(row + r) * t.rowGroups + g]);
            float* f = acc[row + r] + 16 * p;
            __m512 a = _mm512_load_ps(f);
            a = _mm512_fmadd_ps(levels, _mm512_mul_ps(scale, step), a);
            a = _mm512_fmadd_ps(bias, sum, a);
            _mm512_store_ps(f, a);
        }
    }
}

// Every row of t (up to kFewRowsMost) over its P panels at 8 bits, group by group: the first pair of
// rows reads the group's levels from memory, the others from the nearest cache.
template <int G, int P>
void wordTile(const LimbTile& t)
{
    const int rows = t.rows;
    alignas(64) float acc[kFewRowsMost][32];
    for (int r = 0; r < rows; ++r)
        for (int p = 0; p < P; ++p)
            _mm512_store_ps(acc[r] + 16 * p, _mm512_setzero_ps());
    {
        const auto* w = reinterpret_cast<const char*>(t.levels);
        for (int p = 0; p < P; ++p) {
            for (int o = 0; o < kLimbFetchAhead; o += 64)
                _mm_prefetch(w + p * t.panelBytes + o, _MM_HINT_T0);
            for (int o = 0; o < kLimbScaleFetchAhead; o += 64) {
                _mm_prefetch(static_cast<const char*>(t.scales) + p * t.panelScaleBytes + o, _MM_HINT_T0);
                _mm_prefetch(static_cast<const char*>(t.biases) + p * t.panelScaleBytes + o, _MM_HINT_T0);
            }
        }
    }
    const int64_t groupScaleBytes = 16 * (t.st == ScaleType::f32 ? 4 : 2);
    const uint8_t* w = t.levels;
    const __m512i ones = _mm512_set1_epi16(1);
    __m512i c[2][2][P][2];
    for (int64_t g = 0; g < t.groups; ++g, w += G * 16) {
        for (int p = 0; p < P; ++p) {
            _mm_prefetch(static_cast<const char*>(t.scales) + p * t.panelScaleBytes + g * groupScaleBytes +
                             kLimbScaleFetchAhead,
                         _MM_HINT_T0);
            _mm_prefetch(static_cast<const char*>(t.biases) + p * t.panelScaleBytes + g * groupScaleBytes +
                             kLimbScaleFetchAhead,
                         _MM_HINT_T0);
        }
        const int16_t* x = t.words + g * G;
        __m512i s[P];
        for (int p = 0; p < P; ++p)
            s[p] = _mm512_setzero_si512();
        int r = 0;
        if (rows >= 2) {
            wordSums<G, P, 2, true>(w, t.panelBytes, x, t.K, c, s);
            r = 2;
        } else {
            wordSums<G, P, 1, true>(w, t.panelBytes, x, t.K, c, s);
            r = 1;
        }
        // 128 · Σ levels of each row of the panels, which the words' offset added to the lower sums.
        for (int p = 0; p < P; ++p)
            s[p] = _mm512_slli_epi32(_mm512_madd_epi16(s[p], ones), 7);
        if (r == 2)
            addWordGroup<P, 2>(t, g, 0, c, s, acc);
        else
            addWordGroup<P, 1>(t, g, 0, c, s, acc);
        for (; r + 2 <= rows; r += 2) {
            wordSums<G, P, 2, false>(w, t.panelBytes, x + r * 2 * t.K, t.K, c, s);
            addWordGroup<P, 2>(t, g, r, c, s, acc);
        }
        if (r < rows) {
            wordSums<G, P, 1, false>(w, t.panelBytes, x + r * 2 * t.K, t.K, c, s);
            addWordGroup<P, 1>(t, g, r, c, s, acc);
        }
    }
    for (int r = 0; r < rows; ++r) {
        float* y = t.y + r * t.ldy;
        for (int p = 0; p + 1 < P; ++p)
            _mm512_storeu_ps(y + 16 * p, _mm512_load_ps(acc[r] + 16 * p));
        _mm512_mask_storeu_ps(y + 16 * (P - 1), __mmask16((1u << t.cols) - 1u), _mm512_load_ps(acc[r] + 16 * (P - 1)));
    }
}

template <int G>
void wordTilePanels(const LimbTile& t)
{
    if (t.panels == 2)
        wordTile<G, 2>(t);
    else
        wordTile<G, 1>(t);
}

void tile(const LimbTile& t)
{
    if (t.bits == 8) {
        switch (t.groupSize) {
        case 32: wordTilePanels<32>(t); break;
        case 64: wordTilePanels<64>(t); break;
        default: wordTilePanels<128>(t); break;
        }
        return;
    }
    // At 4 bits a row and a panel at a time; the panel stays in the nearest cache for the next row.
    for (int r = 0; r < t.rows; ++r)
        for (int p = 0; p < t.panels; ++p) {
            LimbTile one = t;
            one.levels = t.levels + p * t.panelBytes;
            one.scales = static_cast<const char*>(t.scales) + p * t.panelScaleBytes;
            one.biases = static_cast<const char*>(t.biases) + p * t.panelScaleBytes;
            one.limbs = t.limbs + r * t.rowLimbs;
            one.steps = t.steps + r * t.rowGroups;
            one.sums = t.sums + r * t.rowGroups;
            one.y = t.y + r * t.ldy + 16 * p;
            one.cols = p + 1 == t.panels ? t.cols : 16;
            nibbleTile(one);
        }
}

} // namespace

LimbKernels avx512BwLimbKernels()
{
    // The portable loop prepares the rows, built for this CPU: its sums Σ x are the AVX2 path's.
    LimbKernels kernels{2, &tile, &portableLimbGroup};
    kernels.rows = 2;
    kernels.words = true;
    return kernels;
}

} // namespace parlune::tensor::kernels::detail

#pragma GCC diagnostic pop
PARLUNE_TARGET_REGION_END
