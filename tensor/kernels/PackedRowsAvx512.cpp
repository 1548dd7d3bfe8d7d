// AVX-512 VNNI one-row products over a panel: one instruction multiplies 4 levels of each of the
// panel's 16 rows with 4 bytes of one limb of x, broadcast, into 16 sums.

#include "tensor/kernels/KernelsDetail.h"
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

// A tile's loads fetch kLimbFetchAhead bytes ahead of themselves (its scales and biases
// kLimbScaleFetchAhead), so the first that many bytes of each of its P panels would come on demand,
// one miss after another: they are fetched as the tile starts.
template <int P>
inline void fetchTileStart(const LimbTile& t)
{
    const auto* w = reinterpret_cast<const char*>(t.levels);
    const auto* scales = static_cast<const char*>(t.scales);
    const auto* biases = static_cast<const char*>(t.biases);
    for (int p = 0; p < P; ++p) {
        for (int o = 0; o < kLimbFetchAhead; o += 64)
            _mm_prefetch(w + p * t.panelBytes + o, _MM_HINT_T0);
        for (int o = 0; o < kLimbScaleFetchAhead; o += 64) {
            _mm_prefetch(scales + p * t.panelScaleBytes + o, _MM_HINT_T0);
            _mm_prefetch(biases + p * t.panelScaleBytes + o, _MM_HINT_T0);
        }
    }
}

// Where the fetches of a tile's first panel go once they pass the end of that panel: on a tile over
// two consecutive panels they would fetch the start of the second panel, which the tile fetched as
// it started, so they go two panels further, to the start of the second panel of the tile that
// follows; the second panel's own fetches run on into that tile's first. Each tile then finds both
// of its streams under way, where the second one's first lines came one memory latency late (on one
// thread, 4-bit weights read about a tenth faster). 0: no jump, `ahead` is still inside the panel.
template <int P>
inline int64_t onwardJump(const LimbTile& t, int64_t ahead, int64_t panelPart)
{
    return P == 2 && t.consecutive && ahead >= panelPart ? 2 * panelPart : 0;
}

// P consecutive panels against the row at once, so that each broadcast of 4 bytes of a limb serves
// P vectors of levels; per panel two sets of the three limb sums, so that consecutive instructions do
// not wait on each other. For 4 bits the high nibbles are multiplied in place (16 times the level),
// which saves shifting them down; their sums are divided by 16 again, exactly.
//
// Each panel's streams are fetched ahead of their loads (kLimbFetchAhead, kLimbScaleFetchAhead).
template <int Bits, int G, int P>
void tileGroups(const LimbTile& t)
{
    const __m512i nibble = _mm512_set1_epi8(0x0f);
    const __m512 top = _mm512_set1_ps(65536.0f);
    const uint8_t* w = t.levels;
    const int8_t* l0 = t.limbs;
    const int8_t* l1 = t.limbs + t.K;
    const int8_t* l2 = t.limbs + 2 * t.K;
    __m512 f[P];
    for (int p = 0; p < P; ++p)
        f[p] = _mm512_setzero_ps();
    const auto* scales = static_cast<const char*>(t.scales);
    const auto* biases = static_cast<const char*>(t.biases);
    const int64_t groupScaleBytes = 16 * (t.st == ScaleType::f32 ? 4 : 2);
    fetchTileStart<P>(t);
    for (int64_t g = 0; g < t.groups; ++g, l0 += G, l1 += G, l2 += G) {
        // Panel p's fetches of this group: `fetch` beyond panel p's levels, panel 0's jumping on.
        const int64_t ahead = g * G * 2 * Bits + kLimbFetchAhead;
        const uint8_t* fetch = t.levels + ahead;
        const int64_t jump = onwardJump<P>(t, ahead, t.panelBytes);
        __m512i a0[P], a1[P], a2[P], b0[P], b1[P], b2[P];
        for (int p = 0; p < P; ++p)
            a0[p] = a1[p] = a2[p] = b0[p] = b1[p] = b2[p] = _mm512_setzero_si512();
        if constexpr (Bits == 4) {
#pragma GCC unroll 16
            for (int k = 0; k < G; k += 8) {
                const __m512i x0 = broadcast4(l0 + k), x1 = broadcast4(l1 + k), x2 = broadcast4(l2 + k);
                const __m512i y0 = broadcast4(l0 + k + 4), y1 = broadcast4(l1 + k + 4), y2 = broadcast4(l2 + k + 4);
#pragma GCC unroll 2
                for (int p = 0; p < P; ++p) {
                    _mm_prefetch(reinterpret_cast<const char*>(fetch + (p ? p * t.panelBytes : jump) + k * 8),
                                 _MM_HINT_T0);
                    const __m512i v = _mm512_load_si512(w + p * t.panelBytes + k * 8);
                    const __m512i lo = _mm512_and_si512(v, nibble);
                    const __m512i hi = _mm512_andnot_si512(nibble, v);
                    a0[p] = _mm512_dpbusd_epi32(a0[p], lo, x0);
                    a1[p] = _mm512_dpbusd_epi32(a1[p], lo, x1);
                    a2[p] = _mm512_dpbusd_epi32(a2[p], lo, x2);
                    b0[p] = _mm512_dpbusd_epi32(b0[p], hi, y0);
                    b1[p] = _mm512_dpbusd_epi32(b1[p], hi, y1);
                    b2[p] = _mm512_dpbusd_epi32(b2[p], hi, y2);
                }
            }
            for (int p = 0; p < P; ++p) {
                b0[p] = _mm512_srai_epi32(b0[p], 4);
                b1[p] = _mm512_srai_epi32(b1[p], 4);
                b2[p] = _mm512_srai_epi32(b2[p], 4);
            }
        } else {
#pragma GCC unroll 32
            for (int k = 0; k < G; k += 8) {
                const __m512i x0 = broadcast4(l0 + k), x1 = broadcast4(l1 + k), x2 = broadcast4(l2 + k);
                const __m512i y0 = broadcast4(l0 + k + 4), y1 = broadcast4(l1 + k + 4), y2 = broadcast4(l2 + k + 4);
#pragma GCC unroll 2
                for (int p = 0; p < P; ++p) {
                    const uint8_t* levelFetch = fetch + (p ? p * t.panelBytes : jump) + k * 16;
                    _mm_prefetch(reinterpret_cast<const char*>(levelFetch), _MM_HINT_T0);
                    _mm_prefetch(reinterpret_cast<const char*>(levelFetch + 64), _MM_HINT_T0);
                    const __m512i v = _mm512_load_si512(w + p * t.panelBytes + k * 16);
                    const __m512i u = _mm512_load_si512(w + p * t.panelBytes + k * 16 + 64);
                    a0[p] = _mm512_dpbusd_epi32(a0[p], v, x0);
                    a1[p] = _mm512_dpbusd_epi32(a1[p], v, x1);
                    a2[p] = _mm512_dpbusd_epi32(a2[p], v, x2);
                    b0[p] = _mm512_dpbusd_epi32(b0[p], u, y0);
                    b1[p] = _mm512_dpbusd_epi32(b1[p], u, y1);
                    b2[p] = _mm512_dpbusd_epi32(b2[p], u, y2);
                }
            }
        }
        w += G * 2 * Bits;
        const __m512 step = _mm512_set1_ps(t.steps[g]), sum = _mm512_set1_ps(t.sums[g]);
        const int64_t scaleAhead = g * groupScaleBytes + kLimbScaleFetchAhead;
        const int64_t scaleJump = onwardJump<P>(t, scaleAhead, t.panelScaleBytes);
#pragma GCC unroll 2
        for (int p = 0; p < P; ++p) {
            const __m512i c0 = _mm512_add_epi32(a0[p], b0[p]);
            const __m512i c1 = _mm512_add_epi32(a1[p], b1[p]);
            const __m512i c2 = _mm512_add_epi32(a2[p], b2[p]);
            // |c1| < 2^23 and |c0| < 2^23, so c1 · 256 + c0 is exact in 32 bits; the top limb joins in
            // float.
            const __m512 low = _mm512_cvtepi32_ps(_mm512_add_epi32(_mm512_slli_epi32(c1, 8), c0));
            const __m512 levels = _mm512_fmadd_ps(_mm512_cvtepi32_ps(c2), top, low);
            const char* panelScales = scales + p * t.panelScaleBytes;
            const char* panelBiases = biases + p * t.panelScaleBytes;
            const int64_t scaleFetch = (p ? p * t.panelScaleBytes : scaleJump) + scaleAhead;
            _mm_prefetch(scales + scaleFetch, _MM_HINT_T0);
            _mm_prefetch(biases + scaleFetch, _MM_HINT_T0);
            f[p] = _mm512_fmadd_ps(levels, _mm512_mul_ps(loadScaleLanes(panelScales, t.st, g * 16), step), f[p]);
            f[p] = _mm512_fmadd_ps(loadScaleLanes(panelBiases, t.st, g * 16), sum, f[p]);
        }
    }
    for (int p = 0; p + 1 < P; ++p)
        _mm512_storeu_ps(t.y + 16 * p, f[p]);
    _mm512_mask_storeu_ps(t.y + 16 * (P - 1), __mmask16((1u << t.cols) - 1u), f[P - 1]);
}

// R rows of x against P panels in one pass over the levels: each vector of levels serves the R rows'
// three limbs, and the rows' sums are the R · 3 · P independent chains of multiply-adds that one
// row gets from splitting its sums in two. The integer sums are exact in any order, and each row's
// float epilogue is tileGroups' own, so every row's y is what tileGroups gives it, to the bit.
template <int Bits, int G, int P, int R>
void tileRowGroups(const LimbTile& t)
{
    const __m512i nibble = _mm512_set1_epi8(0x0f);
    const __m512 top = _mm512_set1_ps(65536.0f);
    const uint8_t* w = t.levels;
    const auto* scales = static_cast<const char*>(t.scales);
    const auto* biases = static_cast<const char*>(t.biases);
    const int64_t groupScaleBytes = 16 * (t.st == ScaleType::f32 ? 4 : 2);
    fetchTileStart<P>(t);
    __m512 f[R][P];
    for (int r = 0; r < R; ++r)
        for (int p = 0; p < P; ++p)
            f[r][p] = _mm512_setzero_ps();
    const int64_t K = t.K;
    for (int64_t g = 0; g < t.groups; ++g) {
        const int64_t ahead = g * G * 2 * Bits + kLimbFetchAhead;
        const uint8_t* fetch = t.levels + ahead;
        const int64_t jump = onwardJump<P>(t, ahead, t.panelBytes);
        __m512i c0[R][P], c1[R][P], c2[R][P];
        for (int r = 0; r < R; ++r)
            for (int p = 0; p < P; ++p)
                c0[r][p] = c1[r][p] = c2[r][p] = _mm512_setzero_si512();
        const int8_t* x = t.limbs + g * G;
        for (int k = 0; k < G; k += 8) {
            // Every panel's levels first, then each row's limbs against all of them: a row's six
            // broadcasts are needed only while its sums take them.
            __m512i v[P], u[P];
#pragma GCC unroll 2
            for (int p = 0; p < P; ++p) {
                const uint8_t* panelFetch = fetch + (p ? p * t.panelBytes : jump);
                if constexpr (Bits == 4) {
                    _mm_prefetch(reinterpret_cast<const char*>(panelFetch + k * 8), _MM_HINT_T0);
                    const __m512i both = _mm512_load_si512(w + p * t.panelBytes + k * 8);
                    v[p] = _mm512_and_si512(both, nibble);
                    u[p] = _mm512_and_si512(_mm512_srli_epi16(both, 4), nibble);
                } else {
                    _mm_prefetch(reinterpret_cast<const char*>(panelFetch + k * 16), _MM_HINT_T0);
                    _mm_prefetch(reinterpret_cast<const char*>(panelFetch + k * 16 + 64), _MM_HINT_T0);
                    v[p] = _mm512_load_si512(w + p * t.panelBytes + k * 16);
                    u[p] = _mm512_load_si512(w + p * t.panelBytes + k * 16 + 64);
                }
            }
#pragma GCC unroll 4
            for (int r = 0; r < R; ++r) {
                const int8_t* l = x + r * t.rowLimbs + k;
                const __m512i x0 = broadcast4(l), x1 = broadcast4(l + K), x2 = broadcast4(l + 2 * K);
                const __m512i y0 = broadcast4(l + 4), y1 = broadcast4(l + K + 4), y2 = broadcast4(l + 2 * K + 4);
#pragma GCC unroll 2
                for (int p = 0; p < P; ++p) {
                    c0[r][p] = _mm512_dpbusd_epi32(c0[r][p], v[p], x0);
                    c1[r][p] = _mm512_dpbusd_epi32(c1[r][p], v[p], x1);
                    c2[r][p] = _mm512_dpbusd_epi32(c2[r][p], v[p], x2);
                    c0[r][p] = _mm512_dpbusd_epi32(c0[r][p], u[p], y0);
                    c1[r][p] = _mm512_dpbusd_epi32(c1[r][p], u[p], y1);
                    c2[r][p] = _mm512_dpbusd_epi32(c2[r][p], u[p], y2);
                }
            }
        }
        w += G * 2 * Bits;
        const int64_t scaleAhead = g * groupScaleBytes + kLimbScaleFetchAhead;
        const int64_t scaleJump = onwardJump<P>(t, scaleAhead, t.panelScaleBytes);
#pragma GCC unroll 2
        for (int p = 0; p < P; ++p) {
            const char* panelScales = scales + p * t.panelScaleBytes;
            const char* panelBiases = biases + p * t.panelScaleBytes;
            const int64_t scaleFetch = (p ? p * t.panelScaleBytes : scaleJump) + scaleAhead;
            _mm_prefetch(scales + scaleFetch, _MM_HINT_T0);
            _mm_prefetch(biases + scaleFetch, _MM_HINT_T0);
            const __m512 scale = loadScaleLanes(panelScales, t.st, g * 16);
            const __m512 bias = loadScaleLanes(panelBiases, t.st, g * 16);
#pragma GCC unroll 4
            for (int r = 0; r < R; ++r) {
                const __m512 low = _mm512_cvtepi32_ps(_mm512_add_epi32(_mm512_slli_epi32(c1[r][p], 8), c0[r][p]));
                const __m512 levels = _mm512_fmadd_ps(_mm512_cvtepi32_ps(c2[r][p]), top, low);
                const __m512 step = _mm512_set1_ps(t.steps[r * t.rowGroups + g]);
                const __m512 sum = _mm512_set1_ps(t.sums[r * t.rowGroups + g]);
                f[r][p] = _mm512_fmadd_ps(levels, _mm512_mul_ps(scale, step), f[r][p]);
                f[r][p] = _mm512_fmadd_ps(bias, sum, f[r][p]);
            }
        }
    }
    for (int r = 0; r < R; ++r) {
        float* y = t.y + r * t.ldy;
        for (int p = 0; p + 1 < P; ++p)
            _mm512_storeu_ps(y + 16 * p, f[r][p]);
        _mm512_mask_storeu_ps(y + 16 * (P - 1), __mmask16((1u << t.cols) - 1u), f[r][P - 1]);
    }
}

// Most rows one call takes. Two rows over two panels keep their 12 sums, their sums of floats and
// the levels in registers; with three, sums went to the stack in every step, and an encoder step of
// 14 frames on 8 threads took 1.3 times as long as with one row a call.
constexpr int kTileRows = 2;

template <int Bits, int G, int P>
void tileRows(const LimbTile& t)
{
    if (t.rows == 1)
        tileGroups<Bits, G, P>(t);
    else
        tileRowGroups<Bits, G, P, kTileRows>(t);
}

template <int Bits, int G>
void tilePanels(const LimbTile& t)
{
    if (t.panels == 2)
        tileRows<Bits, G, 2>(t);
    else
        tileRows<Bits, G, 1>(t);
}

// The limbs as the portable loop makes them (round to nearest even, the carries of the lower limbs
// into the next), 16 values at a time.
void prepareGroup(const float* x, int G, int64_t K, int8_t* limbs, float& step, float& sum)
{
    __m512 largest = _mm512_setzero_ps(), total = _mm512_setzero_ps();
    for (int j = 0; j < G; j += 16) {
        const __m512 v = _mm512_loadu_ps(x + j);
        largest = _mm512_max_ps(largest, _mm512_abs_ps(v));
        total = _mm512_add_ps(total, v);
    }
    const float m = _mm512_reduce_max_ps(largest);
    sum = _mm512_reduce_add_ps(total);
    const bool kept = m >= kLimbTiny;
    step = kept ? m / kLimbRange : 0.0f;
    const __m512 inverse = _mm512_set1_ps(kept ? kLimbRange / m : 0.0f);
    const __m512 lo = _mm512_set1_ps(-kLimbRange), hi = _mm512_set1_ps(kLimbRange);
    const __m512i half = _mm512_set1_epi32(128);
    for (int j = 0; j < G; j += 16) {
        const __m512 scaled = _mm512_min_ps(_mm512_max_ps(_mm512_mul_ps(_mm512_loadu_ps(x + j), inverse), lo), hi);
        const __m512i v = _mm512_cvtps_epi32(scaled);
        const __m512i q1 = _mm512_srai_epi32(_mm512_add_epi32(v, half), 8);
        const __m512i q2 = _mm512_srai_epi32(_mm512_add_epi32(q1, half), 8);
        // The low bytes of v and q1 are the lower limbs, as signed bytes.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(limbs + j), _mm512_cvtepi32_epi8(v));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(limbs + K + j), _mm512_cvtepi32_epi8(q1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(limbs + 2 * K + j), _mm512_cvtepi32_epi8(q2));
    }
}

template <int Bits>
void tileBits(const LimbTile& t)
{
    switch (t.groupSize) {
    case 32: tilePanels<Bits, 32>(t); break;
    case 64: tilePanels<Bits, 64>(t); break;
    default: tilePanels<Bits, 128>(t); break;
    }
}

void tile(const LimbTile& t)
{
    if (t.bits == 4)
        tileBits<4>(t);
    else
        tileBits<8>(t);
}

} // namespace

LimbKernels avx512LimbKernels()
{
    return {2, &tile, &prepareGroup, kTileRows};
}

} // namespace parlune::tensor::kernels::detail

#pragma GCC diagnostic pop
PARLUNE_TARGET_REGION_END
