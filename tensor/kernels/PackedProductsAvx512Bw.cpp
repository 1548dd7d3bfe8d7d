// AVX-512 tiles of the byte products for CPUs without VNNI, on all 16 rows of a panel at once. At 4
// bits they are the AVX2 tiles' arithmetic: pairs of unsigned weight levels times signed levels of x
// summed in 16 bits, which cannot saturate while the weight levels stay below 16. At 8 bits the
// weight levels and x widen to 16-bit words and multiply in pairs summed in 32 bits: two multiplies
// a line of 64 levels and row, where splitting the levels into nibbles took four.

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

// Eight rows' sums and results stay in registers beside the levels; the AVX2 tiles take four.
constexpr int kRows = 8;

#include "tensor/kernels/BroadcastAvx512.inc"
#include "tensor/kernels/ScaleLanesAvx512.inc"
#include "tensor/kernels/WordsAvx512.inc"

// The integer sums are exact and each row's float epilogue is the AVX2 tile's, in its order, so
// every row's result is the AVX2 tile's to the bit.
template <int R, int Bits>
void tileRows(const Int8Tile& t)
{
    const __mmask16 valid = __mmask16((1u << t.cols) - 1u);
    __m512 f[R];
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r)
        f[r] = t.accumulate ? _mm512_maskz_loadu_ps(valid, t.y + r * t.ldy) : _mm512_setzero_ps();
    const __m512i nibble = _mm512_set1_epi8(0x0f);
    const __m512i ones = _mm512_set1_epi16(1);
    const int G = t.groupSize;
    const uint8_t* w = t.levels;
    for (int64_t g = 0; g < t.groups; ++g) {
        __m512i a[R];
        const int8_t* x = t.x + g * G;
        if constexpr (Bits == 4) {
#pragma GCC unroll 8
            for (int r = 0; r < R; ++r)
                a[r] = _mm512_setzero_si512();
            // A line of 64 bytes holds 8 levels of each of the panel's 16 rows.
            for (int k = 0; k < G; k += 8, w += 64) {
                const __m512i v = _mm512_load_si512(w);
                const __m512i lo = _mm512_and_si512(v, nibble);
                const __m512i hi = _mm512_and_si512(_mm512_srli_epi16(v, 4), nibble);
#pragma GCC unroll 8
                for (int r = 0; r < R; ++r) {
                    // Each pair sum is at most 2 · 15 · 127, so the two fit 16 bits together.
                    const __m512i p = _mm512_add_epi16(_mm512_maddubs_epi16(lo, broadcast4(x + r * t.ldx + k)),
                                                       _mm512_maddubs_epi16(hi, broadcast4(x + r * t.ldx + k + 4)));
                    a[r] = _mm512_add_epi32(a[r], _mm512_madd_epi16(p, ones));
                }
            }
        } else {
            // The group's levels of x as words, made here from the bytes a pass keeps in L2 (a copy
            // of the rows in words would hold twice their bytes there), and two sums a row (rows
            // 0-7 and 8-15 of the panel).
            alignas(64) int16_t words[R][128];
#pragma GCC unroll 8
            for (int r = 0; r < R; ++r)
                for (int j = 0; j < G; j += 32)
                    _mm512_store_si512(words[r] + j, _mm512_cvtepi8_epi16(_mm256_loadu_si256(
                                                         reinterpret_cast<const __m256i*>(x + r * t.ldx + j))));
            __m512i h[R][2];
#pragma GCC unroll 8
            for (int r = 0; r < R; ++r)
                h[r][0] = h[r][1] = _mm512_setzero_si512();
            // A line of 64 bytes holds 4 levels of each of the panel's 16 rows; a pair's sum is at
            // most 2 · 255 · 128, so 32 of them fit 32 bits with room.
            for (int k = 0; k < G; k += 4, w += 64) {
                const __m512i lo = _mm512_cvtepu8_epi16(_mm256_load_si256(reinterpret_cast<const __m256i*>(w)));
                const __m512i hi = _mm512_cvtepu8_epi16(_mm256_load_si256(reinterpret_cast<const __m256i*>(w + 32)));
#pragma GCC unroll 8
                for (int r = 0; r < R; ++r) {
                    const __m512i xr = broadcastWords(words[r] + k);
                    h[r][0] = _mm512_add_epi32(h[r][0], _mm512_madd_epi16(lo, xr));
                    h[r][1] = _mm512_add_epi32(h[r][1], _mm512_madd_epi16(hi, xr));
                }
            }
#pragma GCC unroll 8
            for (int r = 0; r < R; ++r)
                a[r] = rowSums(h[r]);
        }
        const __m512 scale = loadScaleLanes(t.scales, t.st, g * 16);
        const __m512 bias = loadScaleLanes(t.biases, t.st, g * 16);
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
            const __m512 step = _mm512_mul_ps(scale, _mm512_set1_ps(t.xScale[r * t.ldg + g]));
            f[r] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(a[r]), step, f[r]);
            f[r] = _mm512_fmadd_ps(bias, _mm512_set1_ps(t.xSum[r * t.ldg + g]), f[r]);
        }
    }
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r)
        _mm512_mask_storeu_ps(t.y + r * t.ldy, valid, f[r]);
}

template <int Bits>
void tileBits(const Int8Tile& t, int rows)
{
    switch (rows) {
    case 1: tileRows<1, Bits>(t); break;
    case 2: tileRows<2, Bits>(t); break;
    case 3: tileRows<3, Bits>(t); break;
    case 4: tileRows<4, Bits>(t); break;
    case 5: tileRows<5, Bits>(t); break;
    case 6: tileRows<6, Bits>(t); break;
    case 7: tileRows<7, Bits>(t); break;
    default: tileRows<8, Bits>(t); break;
    }
}

void tile(const Int8Tile& t, int rows)
{
    if (t.bits == 4)
        tileBits<4>(t, rows);
    else
        tileBits<8>(t, rows);
}

} // namespace

const Int8Kernels& avx512BwInt8Kernels()
{
    static const Int8Kernels table{kRows, &tile, 1};
    return table;
}

} // namespace parlune::tensor::kernels::detail

#pragma GCC diagnostic pop
PARLUNE_TARGET_REGION_END
