// AVX2 one-row products over a panel, one half (8 weight rows) at a time. Pairs of unsigned levels
// times signed limb bytes are summed in 16 bits, exact while the levels stay below 16: 8-bit
// levels are split into their two nibbles.

#include "tensor/kernels/KernelsDetail.h"
#include "tensor/kernels/TargetRegion.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <immintrin.h>

PARLUNE_TARGET_REGION_BEGIN("avx2,fma,f16c")

namespace parlune::tensor::kernels::detail {
namespace {

inline __m256i broadcast4(const int8_t* p)
{
    int32_t v;
    std::memcpy(&v, p, sizeof v);
    return _mm256_set1_epi32(v);
}

#include "tensor/kernels/LimbGroup.inc"
#include "tensor/kernels/ScaleLanesAvx2.inc"

// The first half's pass reads each 64-byte line of the panel first, the second half finds it in
// the cache: the first fetches the weights, scales and biases ahead as the AVX-512 tile does.
template <int Bits>
void halfTile(const LimbTile& t, int half)
{
    const int cols = t.cols - half * 8;
    if (cols <= 0)
        return;
    const __m256i nibble = _mm256_set1_epi8(0x0f);
    const __m256i ones = _mm256_set1_epi16(1), sixteen = _mm256_set1_epi16(16);
    const __m256 top = _mm256_set1_ps(65536.0f);
    const int G = t.groupSize;
    const uint8_t* w = t.levels + half * 32;
    const int8_t* limb[3] = {t.limbs, t.limbs + t.K, t.limbs + 2 * t.K};
    __m256 f = _mm256_setzero_ps();
    const bool first = half == 0;
    const auto* scales = static_cast<const char*>(t.scales);
    const auto* biases = static_cast<const char*>(t.biases);
    const int64_t groupScaleBytes = 16 * (t.st == ScaleType::f32 ? 4 : 2);
    if (first) {
        for (int o = 0; o < kLimbFetchAhead; o += 64)
            _mm_prefetch(reinterpret_cast<const char*>(w + o), _MM_HINT_T0);
        for (int o = 0; o < kLimbScaleFetchAhead; o += 64) {
            _mm_prefetch(scales + o, _MM_HINT_T0);
            _mm_prefetch(biases + o, _MM_HINT_T0);
        }
    }
    for (int64_t g = 0; g < t.groups; ++g) {
        if (first) {
            _mm_prefetch(scales + g * groupScaleBytes + kLimbScaleFetchAhead, _MM_HINT_T0);
            _mm_prefetch(biases + g * groupScaleBytes + kLimbScaleFetchAhead, _MM_HINT_T0);
        }
        __m256i a[3] = {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()};
        const int64_t k0 = g * G;
        // Pair sums of levels below 16 and limb bytes are at most 2 · 15 · 128 = 3840 in size, and
        // they add up in 16 bits as long as eight of them do (30720): a row's level pairs widen once
        // per 32 levels (groups hold whole multiples of 32).
        if constexpr (Bits == 4) {
            for (int k = 0; k < G; k += 32) {
                __m256i p[3] = {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()};
#pragma GCC unroll 4
                for (int line = 0; line < 32; line += 8, w += 64) {
                    if (first)
                        _mm_prefetch(reinterpret_cast<const char*>(w + kLimbFetchAhead), _MM_HINT_T0);
                    const __m256i v = _mm256_load_si256(reinterpret_cast<const __m256i*>(w));
                    const __m256i lo = _mm256_and_si256(v, nibble);
                    const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble);
                    const int64_t at = k0 + k + line;
#pragma GCC unroll 3
                    for (int j = 0; j < 3; ++j)
                        p[j] = _mm256_add_epi16(
                            p[j], _mm256_add_epi16(_mm256_maddubs_epi16(lo, broadcast4(limb[j] + at)),
                                                   _mm256_maddubs_epi16(hi, broadcast4(limb[j] + at + 4))));
                }
#pragma GCC unroll 3
                for (int j = 0; j < 3; ++j)
                    a[j] = _mm256_add_epi32(a[j], _mm256_madd_epi16(p[j], ones));
            }
        } else {
            for (int k = 0; k < G; k += 32) {
                // The low nibbles' sums and the high ones', which count 16 times.
                __m256i low[3] = {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()};
                __m256i high[3] = {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()};
#pragma GCC unroll 8
                for (int line = 0; line < 32; line += 4, w += 64) {
                    if (first)
                        _mm_prefetch(reinterpret_cast<const char*>(w + kLimbFetchAhead), _MM_HINT_T0);
                    const __m256i v = _mm256_load_si256(reinterpret_cast<const __m256i*>(w));
                    const __m256i lo = _mm256_and_si256(v, nibble);
                    const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble);
#pragma GCC unroll 3
                    for (int j = 0; j < 3; ++j) {
                        const __m256i x = broadcast4(limb[j] + k0 + k + line);
                        low[j] = _mm256_add_epi16(low[j], _mm256_maddubs_epi16(lo, x));
                        high[j] = _mm256_add_epi16(high[j], _mm256_maddubs_epi16(hi, x));
                    }
                }
#pragma GCC unroll 3
                for (int j = 0; j < 3; ++j)
                    a[j] = _mm256_add_epi32(
                        a[j], _mm256_add_epi32(_mm256_madd_epi16(low[j], ones), _mm256_madd_epi16(high[j], sixteen)));
            }
        }
        const __m256 low = _mm256_cvtepi32_ps(_mm256_add_epi32(_mm256_slli_epi32(a[1], 8), a[0]));
        const __m256 sum = _mm256_fmadd_ps(_mm256_cvtepi32_ps(a[2]), top, low);
        const __m256 scale =
            _mm256_mul_ps(loadScaleLanes(t.scales, t.st, g * 16 + half * 8), _mm256_set1_ps(t.steps[g]));
        f = _mm256_fmadd_ps(sum, scale, f);
        f = _mm256_fmadd_ps(loadScaleLanes(t.biases, t.st, g * 16 + half * 8), _mm256_set1_ps(t.sums[g]), f);
    }
    if (cols >= 8) {
        _mm256_storeu_ps(t.y + half * 8, f);
    } else {
        alignas(32) float out[8];
        _mm256_store_ps(out, f);
        for (int c = 0; c < cols; ++c)
            t.y[half * 8 + c] = out[c];
    }
}

void tile(const LimbTile& t)
{
    if (t.bits == 4) {
        halfTile<4>(t, 0);
        halfTile<4>(t, 1);
    } else {
        halfTile<8>(t, 0);
        halfTile<8>(t, 1);
    }
}

} // namespace

LimbKernels avx2LimbKernels()
{
    return {1, &tile, &portableLimbGroup};
}

} // namespace parlune::tensor::kernels::detail

PARLUNE_TARGET_REGION_END
