// AVX-512 VNNI products of a few rows of x over one or two panels, group by group: a group's levels
// (1 KiB a panel at 8 bits and 64 values) are loaded from memory by the first pair of rows and from
// the nearest cache by the others, and each row's float sums wait in a small buffer between groups.

#include "tensor/kernels/KernelsDetail.h"
#include "tensor/kernels/PackedFewRows.h"
#include "tensor/kernels/TargetRegion.h"

#include <cstdint>
#include <cstring>
#include <immintrin.h>

// GCC 12 warns about the deliberately undefined registers inside its own AVX-512 intrinsics.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
PARLUNE_TARGET_REGION_BEGIN("avx512f,avx512bw,avx512vl,avx512dq,avx512vnni,avx2,fma,f16c")

namespace parlune::tensor::kernels::detail {
namespace {

#include "tensor/kernels/BroadcastAvx512.inc"
#include "tensor/kernels/ScaleLanesAvx512.inc"

// The levels of 8 values of x in each of P panels: v for the first 4 values of each row, u for the
// next 4. The first pass over a group fetches the weights ahead, as the one-row tiles do.
template <int Bits, int P, bool Fetch>
__attribute__((always_inline)) inline void levelsAt(const uint8_t* w, int64_t panelBytes, int k, __m512i (&v)[P],
                                                    __m512i (&u)[P])
{
    const __m512i nibble = _mm512_set1_epi8(0x0f);
#pragma GCC unroll 2
    for (int p = 0; p < P; ++p) {
        const uint8_t* at = w + p * panelBytes + k * 2 * Bits;
        if constexpr (Fetch) {
            _mm_prefetch(reinterpret_cast<const char*>(at + kLimbFetchAhead), _MM_HINT_T0);
            if constexpr (Bits == 8)
                _mm_prefetch(reinterpret_cast<const char*>(at + 64 + kLimbFetchAhead), _MM_HINT_T0);
        }
        if constexpr (Bits == 4) {
            const __m512i both = _mm512_load_si512(at);
            v[p] = _mm512_and_si512(both, nibble);
            u[p] = _mm512_and_si512(_mm512_srli_epi16(both, 4), nibble);
        } else {
            v[p] = _mm512_load_si512(at);
            u[p] = _mm512_load_si512(at + 64);
        }
    }
}

// The three limb sums of one group for two rows (R = 2) or one (R = 1, its first and second four
// values in sums of their own, so that one row still has 6 · P chains of multiply-adds). The integer
// sums are exact in any order, so each row's come out as the one-row tile's.
template <int Bits, int G, int P, int R, bool Fetch>
__attribute__((always_inline)) inline void groupSums(const uint8_t* w, int64_t panelBytes, const int8_t* x,
                                                     int64_t rowLimbs, int64_t K, __m512i (&c)[2][3][P])
{
    for (int r = 0; r < 2; ++r)
        for (int j = 0; j < 3; ++j)
            for (int p = 0; p < P; ++p)
                c[r][j][p] = _mm512_setzero_si512();
#pragma GCC unroll 2
    for (int k = 0; k < G; k += 8) {
        __m512i v[P], u[P];
        levelsAt<Bits, P, Fetch>(w, panelBytes, k, v, u);
        if constexpr (R == 2) {
#pragma GCC unroll 2
            for (int r = 0; r < 2; ++r) {
                const int8_t* l = x + r * rowLimbs + k;
                const __m512i x0 = broadcast4(l), x1 = broadcast4(l + K), x2 = broadcast4(l + 2 * K);
                const __m512i y0 = broadcast4(l + 4), y1 = broadcast4(l + K + 4), y2 = broadcast4(l + 2 * K + 4);
#pragma GCC unroll 2
                for (int p = 0; p < P; ++p) {
                    c[r][0][p] = _mm512_dpbusd_epi32(c[r][0][p], v[p], x0);
                    c[r][1][p] = _mm512_dpbusd_epi32(c[r][1][p], v[p], x1);
                    c[r][2][p] = _mm512_dpbusd_epi32(c[r][2][p], v[p], x2);
                    c[r][0][p] = _mm512_dpbusd_epi32(c[r][0][p], u[p], y0);
                    c[r][1][p] = _mm512_dpbusd_epi32(c[r][1][p], u[p], y1);
                    c[r][2][p] = _mm512_dpbusd_epi32(c[r][2][p], u[p], y2);
                }
            }
        } else {
            const int8_t* l = x + k;
            const __m512i x0 = broadcast4(l), x1 = broadcast4(l + K), x2 = broadcast4(l + 2 * K);
            const __m512i y0 = broadcast4(l + 4), y1 = broadcast4(l + K + 4), y2 = broadcast4(l + 2 * K + 4);
#pragma GCC unroll 2
            for (int p = 0; p < P; ++p) {
                c[0][0][p] = _mm512_dpbusd_epi32(c[0][0][p], v[p], x0);
                c[0][1][p] = _mm512_dpbusd_epi32(c[0][1][p], v[p], x1);
                c[0][2][p] = _mm512_dpbusd_epi32(c[0][2][p], v[p], x2);
                c[1][0][p] = _mm512_dpbusd_epi32(c[1][0][p], u[p], y0);
                c[1][1][p] = _mm512_dpbusd_epi32(c[1][1][p], u[p], y1);
                c[1][2][p] = _mm512_dpbusd_epi32(c[1][2][p], u[p], y2);
            }
        }
    }
    if constexpr (R == 1)
        for (int j = 0; j < 3; ++j)
            for (int p = 0; p < P; ++p)
                c[0][j][p] = _mm512_add_epi32(c[0][j][p], c[1][j][p]);
}

// One group's sums of R rows from `row` on into their float sums, as the one-row tile's epilogue
// makes them: the limbs joined, then times scale · step, then the bias times Σ x.
template <int P, int R>
__attribute__((always_inline)) inline void addGroup(const LimbTile& t, int64_t g, int row, const __m512i (&c)[2][3][P],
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
            const __m512 low = _mm512_cvtepi32_ps(_mm512_add_epi32(_mm512_slli_epi32(c[r][1][p], 8), c[r][0][p]));
            const __m512 levels = _mm512_fmadd_ps(_mm512_cvtepi32_ps(c[r][2][p]), top, low);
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

template <int Bits, int G, int P>
void fewRows(const LimbTile& t)
{
    const int rows = t.rows;
    alignas(64) float acc[kFewRowsMost][32];
    for (int r = 0; r < rows; ++r)
        for (int p = 0; p < P; ++p)
            _mm512_store_ps(acc[r] + 16 * p, _mm512_setzero_ps());
    {
        // The first kLimbFetchAhead bytes of each panel, and of its scales and biases, are not
        // fetched by the loads before them.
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
    __m512i c[2][3][P];
    for (int64_t g = 0; g < t.groups; ++g, w += G * 2 * Bits) {
        for (int p = 0; p < P; ++p) {
            _mm_prefetch(static_cast<const char*>(t.scales) + p * t.panelScaleBytes + g * groupScaleBytes +
                             kLimbScaleFetchAhead,
                         _MM_HINT_T0);
            _mm_prefetch(static_cast<const char*>(t.biases) + p * t.panelScaleBytes + g * groupScaleBytes +
                             kLimbScaleFetchAhead,
                         _MM_HINT_T0);
        }
        const int8_t* x = t.limbs + g * G;
        // The first pair of rows reads the group's levels from memory and fetches ahead; the
        // others find them in the nearest cache.
        int r = 0;
        if (rows >= 2) {
            groupSums<Bits, G, P, 2, true>(w, t.panelBytes, x, t.rowLimbs, t.K, c);
            addGroup<P, 2>(t, g, 0, c, acc);
            r = 2;
        } else {
            groupSums<Bits, G, P, 1, true>(w, t.panelBytes, x, t.rowLimbs, t.K, c);
            addGroup<P, 1>(t, g, 0, c, acc);
            r = 1;
        }
        for (; r + 2 <= rows; r += 2) {
            groupSums<Bits, G, P, 2, false>(w, t.panelBytes, x + r * t.rowLimbs, t.rowLimbs, t.K, c);
            addGroup<P, 2>(t, g, r, c, acc);
        }
        if (r < rows) {
            groupSums<Bits, G, P, 1, false>(w, t.panelBytes, x + r * t.rowLimbs, t.rowLimbs, t.K, c);
            addGroup<P, 1>(t, g, r, c, acc);
        }
    }
    for (int r = 0; r < rows; ++r) {
        float* y = t.y + r * t.ldy;
        for (int p = 0; p + 1 < P; ++p)
            _mm512_storeu_ps(y + 16 * p, _mm512_load_ps(acc[r] + 16 * p));
        _mm512_mask_storeu_ps(y + 16 * (P - 1), __mmask16((1u << t.cols) - 1u), _mm512_load_ps(acc[r] + 16 * (P - 1)));
    }
}

template <int Bits, int G>
void fewRowsPanels(const LimbTile& t)
{
    if (t.panels == 2)
        fewRows<Bits, G, 2>(t);
    else
        fewRows<Bits, G, 1>(t);
}

template <int Bits>
void fewRowsBits(const LimbTile& t)
{
    switch (t.groupSize) {
    case 32: fewRowsPanels<Bits, 32>(t); break;
    case 64: fewRowsPanels<Bits, 64>(t); break;
    default: fewRowsPanels<Bits, 128>(t); break;
    }
}

} // namespace

void avx512FewRowsTile(const LimbTile& t)
{
    if (t.bits == 4)
        fewRowsBits<4>(t);
    else
        fewRowsBits<8>(t);
}

} // namespace parlune::tensor::kernels::detail

#pragma GCC diagnostic pop
PARLUNE_TARGET_REGION_END
