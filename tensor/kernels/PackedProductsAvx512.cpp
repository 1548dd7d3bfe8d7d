// AVX-512 VNNI tiles of the 8-bit products: one vector holds 4 levels of each of a panel's 16 weight
// rows, and one instruction adds its products with 4 levels of a row of x, broadcast, into 16 sums.

#include "tensor/kernels/KernelsDetail.h"
#include "tensor/kernels/TargetRegion.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <immintrin.h>

// The loops over the rows of a tile are unrolled (below) so that their accumulators stay in registers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// The header's lane reductions start from undefined vectors, which GCC 12 reports as uninitialised.
#pragma GCC diagnostic ignored "-Wuninitialized"
PARLUNE_TARGET_REGION_BEGIN("avx512f,avx512bw,avx512vl,avx512dq,avx512vnni,avx2,fma,f16c")

namespace parlune::tensor::kernels::detail {
namespace {

constexpr int kRows = 8;
// A call takes a whole block of rows, so the pair tiles can split it evenly.
constexpr int kBlockRows = 128;

#include "tensor/kernels/BroadcastAvx512.inc"
#include "tensor/kernels/ScaleLanesAvx512.inc"

// A tile's rows from its row r0 on. The tile functions take r0 rather than a copy of the tile
// moved on: a copy made right after the caller's stores to the tile waited on them (a store
// forwarding stall, a twentieth of a prompt's samples).
struct RowsFrom {
    RowsFrom(const Int8Tile& t, int r0)
        : x(t.x + r0 * t.ldx), xScale(t.xScale + r0 * t.ldg), xSum(t.xSum + r0 * t.ldg), y(t.y + r0 * t.ldy)
    {
    }
    const int8_t* x;
    const float* xScale;
    const float* xSum;
    float* y;
};

// The group's levels are summed in integers, then scaled into the float sums once per group. With
// the group size fixed at compile time the loop over a group is unrolled whole and the compiler keeps
// every accumulator in its register (with it a run-time length, it copied them around each step).
template <int R, int Bits, int G>
void tileRows(const Int8Tile& t, int r0)
{
    const __mmask16 mask = __mmask16((1u << t.cols) - 1u);
    const RowsFrom rows(t, r0);
    __m512 f[R];
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r)
        f[r] = t.accumulate ? _mm512_maskz_loadu_ps(mask, rows.y + r * t.ldy) : _mm512_setzero_ps();
    const __m512i nibble = _mm512_set1_epi8(0x0f);
    const uint8_t* w = t.levels;
    const int8_t* x = rows.x;
    for (int64_t g = 0; g < t.groups; ++g, x += G) {
        __m512i a[R];
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r)
            a[r] = _mm512_setzero_si512();
        if constexpr (Bits == 4) {
#pragma GCC unroll 16
            for (int k = 0; k < G; k += 8) {
                const __m512i v = _mm512_load_si512(w + k * 8);
                const __m512i lo = _mm512_and_si512(v, nibble);
                const __m512i hi = _mm512_and_si512(_mm512_srli_epi16(v, 4), nibble);
#pragma GCC unroll 8
                for (int r = 0; r < R; ++r) {
                    a[r] = _mm512_dpbusd_epi32(a[r], lo, broadcast4(x + r * t.ldx + k));
                    a[r] = _mm512_dpbusd_epi32(a[r], hi, broadcast4(x + r * t.ldx + k + 4));
                }
            }
        } else {
#pragma GCC unroll 32
            for (int k = 0; k < G; k += 4) {
                const __m512i v = _mm512_load_si512(w + k * 16);
#pragma GCC unroll 8
                for (int r = 0; r < R; ++r)
                    a[r] = _mm512_dpbusd_epi32(a[r], v, broadcast4(x + r * t.ldx + k));
            }
        }
        w += G * 2 * Bits;
        const __m512 scale = loadScaleLanes(t.scales, t.st, g * 16), bias = loadScaleLanes(t.biases, t.st, g * 16);
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
            const __m512 step = _mm512_mul_ps(scale, _mm512_set1_ps(rows.xScale[r * t.ldg + g]));
            f[r] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(a[r]), step, f[r]);
            f[r] = _mm512_fmadd_ps(bias, _mm512_set1_ps(rows.xSum[r * t.ldg + g]), f[r]);
        }
    }
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r)
        _mm512_mask_storeu_ps(rows.y + r * t.ldy, mask, f[r]);
}

// Two panels at once: each broadcast of 4 levels of a row of x feeds both panels' sums, so a
// multiply-add needs half the broadcasts it needs over one panel. Up to six rows: their 12 integer
// and 12 float accumulators stay in registers beside the weight vectors, and the 12 independent
// chains of multiply-adds keep both VNNI pipes busy through the instruction's latency (four rows,
// eight chains, left them idle for part of each group). The broadcasts are folded into the
// multiply-adds as memory operands, so they take no register.
constexpr int kPairRows = 6;

template <int R, int Bits, int G>
void pairRows(const Int8Tile& t, int r0)
{
    const __mmask16 mask = __mmask16((1u << t.cols) - 1u);
    const RowsFrom rows(t, r0);
    __m512 f0[R], f1[R];
#pragma GCC unroll 6
    for (int r = 0; r < R; ++r) {
        f0[r] = t.accumulate ? _mm512_loadu_ps(rows.y + r * t.ldy) : _mm512_setzero_ps();
        f1[r] = t.accumulate ? _mm512_maskz_loadu_ps(mask, rows.y + r * t.ldy + 16) : _mm512_setzero_ps();
    }
    const __m512i nibble = _mm512_set1_epi8(0x0f);
    const uint8_t* w0 = t.levels;
    const uint8_t* w1 = t.levels + t.panelBytes;
    const void* scales1 = static_cast<const uint8_t*>(t.scales) + t.panelScaleBytes;
    const void* biases1 = static_cast<const uint8_t*>(t.biases) + t.panelScaleBytes;
    const int8_t* x = rows.x;
    for (int64_t g = 0; g < t.groups; ++g, x += G) {
        __m512i a0[R], a1[R];
#pragma GCC unroll 6
        for (int r = 0; r < R; ++r)
            a0[r] = a1[r] = _mm512_setzero_si512();
        if constexpr (Bits == 4) {
#pragma GCC unroll 16
            for (int k = 0; k < G; k += 8) {
                const __m512i v0 = _mm512_load_si512(w0 + k * 8), v1 = _mm512_load_si512(w1 + k * 8);
                const __m512i lo0 = _mm512_and_si512(v0, nibble), lo1 = _mm512_and_si512(v1, nibble);
                const __m512i hi0 = _mm512_and_si512(_mm512_srli_epi16(v0, 4), nibble);
                const __m512i hi1 = _mm512_and_si512(_mm512_srli_epi16(v1, 4), nibble);
#pragma GCC unroll 6
                for (int r = 0; r < R; ++r) {
                    a0[r] = _mm512_dpbusd_epi32(a0[r], lo0, broadcast4(x + r * t.ldx + k));
                    a1[r] = _mm512_dpbusd_epi32(a1[r], lo1, broadcast4(x + r * t.ldx + k));
                }
#pragma GCC unroll 6
                for (int r = 0; r < R; ++r) {
                    a0[r] = _mm512_dpbusd_epi32(a0[r], hi0, broadcast4(x + r * t.ldx + k + 4));
                    a1[r] = _mm512_dpbusd_epi32(a1[r], hi1, broadcast4(x + r * t.ldx + k + 4));
                }
            }
        } else {
#pragma GCC unroll 32
            for (int k = 0; k < G; k += 4) {
                const __m512i v0 = _mm512_load_si512(w0 + k * 16), v1 = _mm512_load_si512(w1 + k * 16);
#pragma GCC unroll 6
                for (int r = 0; r < R; ++r) {
                    a0[r] = _mm512_dpbusd_epi32(a0[r], v0, broadcast4(x + r * t.ldx + k));
                    a1[r] = _mm512_dpbusd_epi32(a1[r], v1, broadcast4(x + r * t.ldx + k));
                }
            }
        }
        w0 += G * 2 * Bits;
        w1 += G * 2 * Bits;
        const __m512 scale0 = loadScaleLanes(t.scales, t.st, g * 16), bias0 = loadScaleLanes(t.biases, t.st, g * 16);
#pragma GCC unroll 6
        for (int r = 0; r < R; ++r) {
            const __m512 xs = _mm512_set1_ps(rows.xScale[r * t.ldg + g]);
            const __m512 xsum = _mm512_set1_ps(rows.xSum[r * t.ldg + g]);
            f0[r] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(a0[r]), _mm512_mul_ps(scale0, xs), f0[r]);
            f0[r] = _mm512_fmadd_ps(bias0, xsum, f0[r]);
        }
        const __m512 scale1 = loadScaleLanes(scales1, t.st, g * 16), bias1 = loadScaleLanes(biases1, t.st, g * 16);
#pragma GCC unroll 6
        for (int r = 0; r < R; ++r) {
            const __m512 xs = _mm512_set1_ps(rows.xScale[r * t.ldg + g]);
            const __m512 xsum = _mm512_set1_ps(rows.xSum[r * t.ldg + g]);
            f1[r] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(a1[r]), _mm512_mul_ps(scale1, xs), f1[r]);
            f1[r] = _mm512_fmadd_ps(bias1, xsum, f1[r]);
        }
    }
#pragma GCC unroll 6
    for (int r = 0; r < R; ++r) {
        _mm512_storeu_ps(rows.y + r * t.ldy, f0[r]);
        _mm512_mask_storeu_ps(rows.y + r * t.ldy + 16, mask, f1[r]);
    }
}

// The rows split into tiles of as nearly equal size as six rows allow (128 rows: 18 of six and 4 of
// five), so that no short tile at the end runs with half its chains idle.
template <int Bits, int G>
void pairGroups(const Int8Tile& tile, int rows)
{
    const int tiles = (rows + kPairRows - 1) / kPairRows;
    for (int i = 0, r0 = 0; i < tiles; ++i) {
        const int height = rows / tiles + (i < rows % tiles ? 1 : 0);
        switch (height) {
        case 1: pairRows<1, Bits, G>(tile, r0); break;
        case 2: pairRows<2, Bits, G>(tile, r0); break;
        case 3: pairRows<3, Bits, G>(tile, r0); break;
        case 4: pairRows<4, Bits, G>(tile, r0); break;
        case 5: pairRows<5, Bits, G>(tile, r0); break;
        default: pairRows<6, Bits, G>(tile, r0); break;
        }
        r0 += height;
    }
}

template <int Bits, int G>
void tileGroups(const Int8Tile& tile, int rows)
{
    if (tile.panels == 2) {
        pairGroups<Bits, G>(tile, rows);
        return;
    }
    for (int r0 = 0; r0 < rows; r0 += kRows) {
        switch (std::min(kRows, rows - r0)) {
        case 1: tileRows<1, Bits, G>(tile, r0); break;
        case 2: tileRows<2, Bits, G>(tile, r0); break;
        case 3: tileRows<3, Bits, G>(tile, r0); break;
        case 4: tileRows<4, Bits, G>(tile, r0); break;
        case 5: tileRows<5, Bits, G>(tile, r0); break;
        case 6: tileRows<6, Bits, G>(tile, r0); break;
        case 7: tileRows<7, Bits, G>(tile, r0); break;
        default: tileRows<8, Bits, G>(tile, r0); break;
        }
    }
}

template <int Bits>
void tileBits(const Int8Tile& t, int rows)
{
    switch (t.groupSize) {
    case 32: tileGroups<Bits, 32>(t, rows); break;
    case 64: tileGroups<Bits, 64>(t, rows); break;
    default: tileGroups<Bits, 128>(t, rows); break;
    }
}

// One group of x to its 8-bit levels as the portable loop rounds it (see quantizeRows): the largest
// magnitude (a NaN never wins a comparison), then each value times 127 over it, a NaN taken as 0,
// clamped and rounded to nearest, ties to even. G is a multiple of 16.
int32_t roundGroup(const float* v, int G, float& step, int8_t* q)
{
    const __m512 magnitude = _mm512_castsi512_ps(_mm512_set1_epi32(0x7fffffff));
    __m512 top = _mm512_setzero_ps();
    for (int j = 0; j < G; j += 16)
        top = _mm512_max_ps(_mm512_and_ps(_mm512_loadu_ps(v + j), magnitude), top);
    const float largest = _mm512_reduce_max_ps(top);
    step = largest / 127.0f;
    const __m512 inverse = _mm512_set1_ps(largest > 0.0f ? 127.0f / largest : 0.0f);
    const __m512 low = _mm512_set1_ps(-127.0f), high = _mm512_set1_ps(127.0f);
    __m512i sum = _mm512_setzero_si512();
    for (int j = 0; j < G; j += 16) {
        const __m512 scaled = _mm512_mul_ps(_mm512_loadu_ps(v + j), inverse);
        const __m512 t = _mm512_min_ps(
            _mm512_max_ps(_mm512_maskz_mov_ps(_mm512_cmp_ps_mask(scaled, scaled, _CMP_ORD_Q), scaled), low), high);
        const __m512i level = _mm512_cvt_roundps_epi32(t, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(q + j), _mm512_cvtepi32_epi8(level));
        sum = _mm512_add_epi32(sum, level);
    }
    return _mm512_reduce_add_epi32(sum);
}

void tile(const Int8Tile& t, int rows)
{
    if (t.bits == 4)
        tileBits<4>(t, rows);
    else
        tileBits<8>(t, rows);
}

} // namespace

const Int8Kernels& avx512Int8Kernels()
{
    static const Int8Kernels table{kBlockRows, &tile, 2, &roundGroup};
    return table;
}

} // namespace parlune::tensor::kernels::detail

#pragma GCC diagnostic pop
PARLUNE_TARGET_REGION_END
