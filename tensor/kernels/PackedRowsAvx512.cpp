// AVX-512 VNNI one-row products over a panel: one instruction multiplies 4 levels of each of the
// panel's 16 rows with 4 bytes of one limb of x, broadcast, into 16 sums.

#include "tensor/kernels/KernelsDetail.h"

#include <cstdint>
#include <cstring>
#include <immintrin.h>

#pragma GCC push_options
// GCC 12 warns about the deliberately undefined registers inside its own AVX-512 intrinsics.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC target("avx512f,avx512bw,avx512vl,avx512dq,avx512vnni,avx2,fma,f16c")

namespace parlune::tensor::kernels::detail {
namespace {

inline __m512i broadcast4(const int8_t* p)
{
    int32_t v;
    std::memcpy(&v, p, sizeof v);
    return _mm512_set1_epi32(v);
}

inline __m512 loadLanes(const void* p, ScaleType st, int64_t i)
{
    switch (st) {
    case ScaleType::bf16:
        return _mm512_castsi512_ps(
            _mm512_slli_epi32(_mm512_cvtepu16_epi32(_mm256_loadu_si256(
                                  reinterpret_cast<const __m256i*>(static_cast<const uint16_t*>(p) + i))),
                              16));
    case ScaleType::f16:
        return _mm512_cvtph_ps(
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(static_cast<const uint16_t*>(p) + i)));
    case ScaleType::f32: break;
    }
    return _mm512_loadu_ps(static_cast<const float*>(p) + i);
}

// Two sets of the three limb sums, so that consecutive instructions do not wait on each other.
template <int Bits, int G>
void tileGroups(const LimbTile& t)
{
    const __m512i nibble = _mm512_set1_epi8(0x0f);
    const __m512 top = _mm512_set1_ps(65536.0f);
    const uint8_t* w = t.levels;
    const int8_t* l0 = t.limbs;
    const int8_t* l1 = t.limbs + t.K;
    const int8_t* l2 = t.limbs + 2 * t.K;
    __m512 f = _mm512_setzero_ps();
    for (int64_t g = 0; g < t.groups; ++g, l0 += G, l1 += G, l2 += G) {
        __m512i a0 = _mm512_setzero_si512(), a1 = a0, a2 = a0, b0 = a0, b1 = a0, b2 = a0;
        if constexpr (Bits == 4) {
#pragma GCC unroll 16
            for (int k = 0; k < G; k += 8) {
                const __m512i v = _mm512_load_si512(w + k * 8);
                const __m512i lo = _mm512_and_si512(v, nibble);
                const __m512i hi = _mm512_and_si512(_mm512_srli_epi16(v, 4), nibble);
                a0 = _mm512_dpbusd_epi32(a0, lo, broadcast4(l0 + k));
                a1 = _mm512_dpbusd_epi32(a1, lo, broadcast4(l1 + k));
                a2 = _mm512_dpbusd_epi32(a2, lo, broadcast4(l2 + k));
                b0 = _mm512_dpbusd_epi32(b0, hi, broadcast4(l0 + k + 4));
                b1 = _mm512_dpbusd_epi32(b1, hi, broadcast4(l1 + k + 4));
                b2 = _mm512_dpbusd_epi32(b2, hi, broadcast4(l2 + k + 4));
            }
        } else {
#pragma GCC unroll 32
            for (int k = 0; k < G; k += 8) {
                const __m512i v = _mm512_load_si512(w + k * 16);
                const __m512i u = _mm512_load_si512(w + k * 16 + 64);
                a0 = _mm512_dpbusd_epi32(a0, v, broadcast4(l0 + k));
                a1 = _mm512_dpbusd_epi32(a1, v, broadcast4(l1 + k));
                a2 = _mm512_dpbusd_epi32(a2, v, broadcast4(l2 + k));
                b0 = _mm512_dpbusd_epi32(b0, u, broadcast4(l0 + k + 4));
                b1 = _mm512_dpbusd_epi32(b1, u, broadcast4(l1 + k + 4));
                b2 = _mm512_dpbusd_epi32(b2, u, broadcast4(l2 + k + 4));
            }
        }
        w += G * 2 * Bits;
        a0 = _mm512_add_epi32(a0, b0);
        a1 = _mm512_add_epi32(a1, b1);
        a2 = _mm512_add_epi32(a2, b2);
        // |a1| < 2^23 and |a0| < 2^23, so a1 · 256 + a0 is exact in 32 bits; the top limb joins in float.
        const __m512 low = _mm512_cvtepi32_ps(_mm512_add_epi32(_mm512_slli_epi32(a1, 8), a0));
        const __m512 sum = _mm512_fmadd_ps(_mm512_cvtepi32_ps(a2), top, low);
        const __m512 scale = _mm512_mul_ps(loadLanes(t.scales, t.st, g * 16), _mm512_set1_ps(t.steps[g]));
        f = _mm512_fmadd_ps(sum, scale, f);
        f = _mm512_fmadd_ps(loadLanes(t.biases, t.st, g * 16), _mm512_set1_ps(t.sums[g]), f);
    }
    _mm512_mask_storeu_ps(t.y, __mmask16((1u << t.cols) - 1u), f);
}

template <int Bits>
void tileBits(const LimbTile& t)
{
    switch (t.groupSize) {
    case 32: tileGroups<Bits, 32>(t); break;
    case 64: tileGroups<Bits, 64>(t); break;
    default: tileGroups<Bits, 128>(t); break;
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

LimbTileFn avx512LimbTile()
{
    return &tile;
}

} // namespace parlune::tensor::kernels::detail

#pragma GCC diagnostic pop
#pragma GCC pop_options
