// AVX-512 one-row products over a panel for CPUs without VNNI: the AVX2 tile's arithmetic on all 16
// rows of the panel at once, which halves its instructions per weight. Pairs of unsigned levels
// times signed limb bytes are summed in 16 bits, exact while the levels stay below 16: 8-bit levels
// are split into their two nibbles.

#include "tensor/kernels/KernelsDetail.h"
#include "tensor/kernels/TargetRegion.h"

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
#include "tensor/kernels/ScaleLanesAvx512.inc"

// The integer sums are exact and the float epilogue is the AVX2 tile's, in its order, so each row's
// result is the AVX2 tile's to the bit.
template <int Bits>
void tileBits(const LimbTile& t)
{
    const __m512i nibble = _mm512_set1_epi8(0x0f);
    const __m512i ones = _mm512_set1_epi16(1), sixteen = _mm512_set1_epi16(16);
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
        // A line of 64 bytes holds 8 levels (4-bit) or 4 (8-bit) of each of the panel's 16 rows.
        for (int k = 0; k < G; k += 32 / Bits, w += 64) {
            _mm_prefetch(reinterpret_cast<const char*>(w + kLimbFetchAhead), _MM_HINT_T0);
            const __m512i v = _mm512_load_si512(w);
            const __m512i lo = _mm512_and_si512(v, nibble);
            const __m512i hi = _mm512_and_si512(_mm512_srli_epi16(v, 4), nibble);
#pragma GCC unroll 3
            for (int j = 0; j < 3; ++j) {
                if constexpr (Bits == 4) {
                    // Each pair sum is at most 2 · 15 · 128, so the two fit 16 bits together.
                    const __m512i p = _mm512_add_epi16(_mm512_maddubs_epi16(lo, broadcast4(limb[j] + k0 + k)),
                                                       _mm512_maddubs_epi16(hi, broadcast4(limb[j] + k0 + k + 4)));
                    a[j] = _mm512_add_epi32(a[j], _mm512_madd_epi16(p, ones));
                } else {
                    const __m512i x = broadcast4(limb[j] + k0 + k);
                    const __m512i low = _mm512_madd_epi16(_mm512_maddubs_epi16(lo, x), ones);
                    const __m512i high = _mm512_madd_epi16(_mm512_maddubs_epi16(hi, x), sixteen);
                    a[j] = _mm512_add_epi32(a[j], _mm512_add_epi32(low, high));
                }
            }
        }
        const __m512 low = _mm512_cvtepi32_ps(_mm512_add_epi32(_mm512_slli_epi32(a[1], 8), a[0]));
        const __m512 sum = _mm512_fmadd_ps(_mm512_cvtepi32_ps(a[2]), top, low);
        const __m512 scale = _mm512_mul_ps(loadScaleLanes(t.scales, t.st, g * 16), _mm512_set1_ps(t.steps[g]));
        f = _mm512_fmadd_ps(sum, scale, f);
        f = _mm512_fmadd_ps(loadScaleLanes(t.biases, t.st, g * 16), _mm512_set1_ps(t.sums[g]), f);
    }
    _mm512_mask_storeu_ps(t.y, __mmask16((1u << t.cols) - 1u), f);
}

void tile(const LimbTile& t)
{
    if (t.bits == 4)
        tileBits<4>(t);
    else
        tileBits<8>(t);
}

} // namespace

LimbKernels avx512BwLimbKernels()
{
    return {1, &tile};
}

} // namespace parlune::tensor::kernels::detail

#pragma GCC diagnostic pop
PARLUNE_TARGET_REGION_END
