// AVX2 tiles of the 8-bit products, over one half of a panel (8 weight rows) at a time. Pairs of
// unsigned weight levels times signed levels of x are summed in 16 bits without saturating only
// while the weight levels stay below 16: 8-bit levels are split into their two nibbles.

#include "tensor/kernels/KernelsDetail.h"
#include "tensor/kernels/TargetRegion.h"

#include <cstdint>
#include <cstring>
#include <immintrin.h>

// The loops over the rows of a tile are unrolled (below) so that their accumulators stay in registers.
PARLUNE_TARGET_REGION_BEGIN("avx2,fma,f16c")

namespace parlune::tensor::kernels::detail {
namespace {

// The most rows of x one call may bring. The default case of tileBits runs exactly four, so a
// larger value here needs further cases there.
constexpr int kRows = 4;

// Repeats four consecutive levels of x in all eight 32-bit lanes, as each lane of a weight load
// holds the same four positions of K for a different weight row.
inline __m256i broadcast4(const int8_t* p)
{
    int32_t v;
    std::memcpy(&v, p, sizeof v);
    return _mm256_set1_epi32(v);
}

#include "tensor/kernels/ScaleLanesAvx2.inc"

template <int R, int Bits>
void halfTile(const Int8Tile& t, int half)
{
    // With t.cols = 11 the first half sees 11 and stores a full vector, the second sees 3. With
    // t.cols = 5 the second sees -3 and has nothing to do.
    const int cols = t.cols - half * 8;
    if (cols <= 0)
        return;
    alignas(32) float out[R][8];
    __m256 f[R];
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
        if (t.accumulate) {
            // Only real columns are read: past the last one, y holds the next row's values or
            // ends.
            for (int c = 0; c < 8; ++c)
                out[r][c] = c < cols ? t.y[r * t.ldy + half * 8 + c] : 0.0f;
            f[r] = _mm256_load_ps(out[r]);
        } else {
            f[r] = _mm256_setzero_ps();
        }
    }
    const __m256i nibble = _mm256_set1_epi8(0x0f);
    const __m256i ones = _mm256_set1_epi16(1), sixteen = _mm256_set1_epi16(16);
    const int G = t.groupSize;
    // A 64-byte step holds four bytes for each of 16 weight rows, so a half reads its 32 bytes and
    // w skips the other half's.
    const uint8_t* w = t.levels + half * 32;
    for (int64_t g = 0; g < t.groups; ++g) {
        __m256i a[R];
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r)
            a[r] = _mm256_setzero_si256();
        const int8_t* x = t.x + g * G;
        if constexpr (Bits == 4) {
            // A step covers eight values of K: packWeights puts values 0 to 3 in the low nibbles
            // and 4 to 7 in the high ones, hence the k + 4 below.
            for (int k = 0; k < G; k += 8, w += 64) {
                const __m256i v = _mm256_load_si256(reinterpret_cast<const __m256i*>(w));
                const __m256i lo = _mm256_and_si256(v, nibble);
                const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble);
#pragma GCC unroll 8
                for (int r = 0; r < R; ++r) {
                    // Each pair sum is at most 2 · 15 · 127, so the two fit 16 bits together.
                    const __m256i p = _mm256_add_epi16(_mm256_maddubs_epi16(lo, broadcast4(x + r * t.ldx + k)),
                                                       _mm256_maddubs_epi16(hi, broadcast4(x + r * t.ldx + k + 4)));
                    a[r] = _mm256_add_epi32(a[r], _mm256_madd_epi16(p, ones));
                }
            }
        } else {
            for (int k = 0; k < G; k += 4, w += 64) {
                const __m256i v = _mm256_load_si256(reinterpret_cast<const __m256i*>(w));
                const __m256i lo = _mm256_and_si256(v, nibble);
                const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble);
#pragma GCC unroll 8
                for (int r = 0; r < R; ++r) {
                    const __m256i xr = broadcast4(x + r * t.ldx + k);
                    const __m256i low = _mm256_madd_epi16(_mm256_maddubs_epi16(lo, xr), ones);
                    // A level is low + 16 · high, so 167 is 7 + 16 · 10. The factor goes in while
                    // widening to 32 bits, as 3810 · 16 would overflow 16.
                    const __m256i high = _mm256_madd_epi16(_mm256_maddubs_epi16(hi, xr), sixteen);
                    a[r] = _mm256_add_epi32(a[r], _mm256_add_epi32(low, high));
                }
            }
        }
        const __m256 scale = loadScaleLanes(t.scales, t.st, g * 16 + half * 8);
        const __m256 bias = loadScaleLanes(t.biases, t.st, g * 16 + half * 8);
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
            const __m256 step = _mm256_mul_ps(scale, _mm256_set1_ps(t.xScale[r * t.ldg + g]));
            // The conversion is exact: a group's sum is at most 128 · 255 · 127 = 4145280, below
            // 2^24. Both fused steps keep the order of scalarTile, on which the rounding depends.
            f[r] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(a[r]), step, f[r]);
            // xSum already contains the step (see roundGroups), so the bias is not multiplied by
            // it again.
            f[r] = _mm256_fmadd_ps(bias, _mm256_set1_ps(t.xSum[r * t.ldg + g]), f[r]);
        }
    }
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
        if (cols >= 8) {
            _mm256_storeu_ps(t.y + r * t.ldy + half * 8, f[r]);
        } else {
            // A partial half goes through the buffer so that nothing past the last column of y is
            // overwritten.
            _mm256_store_ps(out[r], f[r]);
            for (int c = 0; c < cols; ++c)
                t.y[r * t.ldy + half * 8 + c] = out[r][c];
        }
    }
}

template <int R, int Bits>
void tileRows(const Int8Tile& t)
{
    halfTile<R, Bits>(t, 0);
    halfTile<R, Bits>(t, 1);
}

template <int Bits>
void tileBits(const Int8Tile& t, int rows)
{
    // The row count becomes a template argument here, so the row loops of halfTile have a fixed
    // length and can unroll fully.
    switch (rows) {
    case 1: tileRows<1, Bits>(t); break;
    case 2: tileRows<2, Bits>(t); break;
    case 3: tileRows<3, Bits>(t); break;
    default: tileRows<4, Bits>(t); break;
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

const Int8Kernels& avx2Int8Kernels()
{
    // The final 1 makes productPanels pass one panel per call, which halfTile relies on: it never
    // looks at t.panels or t.panelBytes.
    static const Int8Kernels table{kRows, &tile, 1};
    return table;
}

} // namespace parlune::tensor::kernels::detail

PARLUNE_TARGET_REGION_END
