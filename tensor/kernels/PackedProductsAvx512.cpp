// AVX-512 VNNI tiles of the 8-bit products: one vector holds 4 levels of each of a panel's 16 weight
// rows, and one instruction adds its products with 4 levels of a row of x, broadcast, into 16 sums.

#include "tensor/kernels/KernelsDetail.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <immintrin.h>

#pragma GCC push_options
// The loops over the rows of a tile are unrolled (below) so that their accumulators stay in registers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC target("avx512f,avx512bw,avx512vl,avx512dq,avx512vnni,avx2,fma,f16c")

namespace parlune::tensor::kernels::detail {
namespace {

constexpr int kRows = 8;

inline __m512i broadcast4(const int8_t* p)
{
    int32_t v;
    std::memcpy(&v, p, sizeof v);
    return _mm512_set1_epi32(v);
}

#include "tensor/kernels/ScaleLanesAvx512.inc"

// The group's levels are summed in integers, then scaled into the float sums once per group. With
// the group size fixed at compile time the loop over a group is unrolled whole and the compiler keeps
// every accumulator in its register (with it a run-time length, it copied them around each step).
template <int R, int Bits, int G>
void tileRows(const Int8Tile& t)
{
    const __mmask16 mask = __mmask16((1u << t.cols) - 1u);
    __m512 f[R];
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r)
        f[r] = t.accumulate ? _mm512_maskz_loadu_ps(mask, t.y + r * t.ldy) : _mm512_setzero_ps();
    const __m512i nibble = _mm512_set1_epi8(0x0f);
    const uint8_t* w = t.levels;
    const int8_t* x = t.x;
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
            const __m512 step = _mm512_mul_ps(scale, _mm512_set1_ps(t.xScale[r * t.ldg + g]));
            f[r] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(a[r]), step, f[r]);
            f[r] = _mm512_fmadd_ps(bias, _mm512_set1_ps(t.xSum[r * t.ldg + g]), f[r]);
        }
    }
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r)
        _mm512_mask_storeu_ps(t.y + r * t.ldy, mask, f[r]);
}

// Two panels at once: each broadcast of 4 levels of a row of x feeds both panels' sums, so a
// multiply-add needs half the broadcasts it needs over one panel. Four rows keep the 16 integer and
// 16 float accumulators in registers.
constexpr int kPairRows = 4;

template <int R, int Bits, int G>
void pairRows(const Int8Tile& t)
{
    const __mmask16 mask = __mmask16((1u << t.cols) - 1u);
    __m512 f0[R], f1[R];
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
        f0[r] = t.accumulate ? _mm512_loadu_ps(t.y + r * t.ldy) : _mm512_setzero_ps();
        f1[r] = t.accumulate ? _mm512_maskz_loadu_ps(mask, t.y + r * t.ldy + 16) : _mm512_setzero_ps();
    }
    const __m512i nibble = _mm512_set1_epi8(0x0f);
    const uint8_t* w0 = t.levels;
    const uint8_t* w1 = t.levels + t.panelBytes;
    const void* scales1 = static_cast<const uint8_t*>(t.scales) + t.panelScaleBytes;
    const void* biases1 = static_cast<const uint8_t*>(t.biases) + t.panelScaleBytes;
    const int8_t* x = t.x;
    for (int64_t g = 0; g < t.groups; ++g, x += G) {
        __m512i a0[R], a1[R];
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r)
            a0[r] = a1[r] = _mm512_setzero_si512();
        if constexpr (Bits == 4) {
#pragma GCC unroll 16
            for (int k = 0; k < G; k += 8) {
                const __m512i v0 = _mm512_load_si512(w0 + k * 8), v1 = _mm512_load_si512(w1 + k * 8);
                const __m512i lo0 = _mm512_and_si512(v0, nibble), lo1 = _mm512_and_si512(v1, nibble);
                const __m512i hi0 = _mm512_and_si512(_mm512_srli_epi16(v0, 4), nibble);
                const __m512i hi1 = _mm512_and_si512(_mm512_srli_epi16(v1, 4), nibble);
#pragma GCC unroll 4
                for (int r = 0; r < R; ++r) {
                    const __m512i xl = broadcast4(x + r * t.ldx + k), xh = broadcast4(x + r * t.ldx + k + 4);
                    a0[r] = _mm512_dpbusd_epi32(a0[r], lo0, xl);
                    a1[r] = _mm512_dpbusd_epi32(a1[r], lo1, xl);
                    a0[r] = _mm512_dpbusd_epi32(a0[r], hi0, xh);
                    a1[r] = _mm512_dpbusd_epi32(a1[r], hi1, xh);
                }
            }
        } else {
#pragma GCC unroll 32
            for (int k = 0; k < G; k += 4) {
                const __m512i v0 = _mm512_load_si512(w0 + k * 16), v1 = _mm512_load_si512(w1 + k * 16);
#pragma GCC unroll 4
                for (int r = 0; r < R; ++r) {
                    const __m512i xb = broadcast4(x + r * t.ldx + k);
                    a0[r] = _mm512_dpbusd_epi32(a0[r], v0, xb);
                    a1[r] = _mm512_dpbusd_epi32(a1[r], v1, xb);
                }
            }
        }
        w0 += G * 2 * Bits;
        w1 += G * 2 * Bits;
        const __m512 scale0 = loadScaleLanes(t.scales, t.st, g * 16), bias0 = loadScaleLanes(t.biases, t.st, g * 16);
        const __m512 scale1 = loadScaleLanes(scales1, t.st, g * 16), bias1 = loadScaleLanes(biases1, t.st, g * 16);
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) {
            const __m512 xs = _mm512_set1_ps(t.xScale[r * t.ldg + g]), xsum = _mm512_set1_ps(t.xSum[r * t.ldg + g]);
            f0[r] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(a0[r]), _mm512_mul_ps(scale0, xs), f0[r]);
            f0[r] = _mm512_fmadd_ps(bias0, xsum, f0[r]);
            f1[r] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(a1[r]), _mm512_mul_ps(scale1, xs), f1[r]);
            f1[r] = _mm512_fmadd_ps(bias1, xsum, f1[r]);
        }
    }
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
        _mm512_storeu_ps(t.y + r * t.ldy, f0[r]);
        _mm512_mask_storeu_ps(t.y + r * t.ldy + 16, mask, f1[r]);
    }
}

template <int Bits, int G>
void pairGroups(const Int8Tile& tile, int rows)
{
    for (int r0 = 0; r0 < rows; r0 += kPairRows) {
        Int8Tile t = tile;
        t.x += r0 * t.ldx;
        t.xScale += r0 * t.ldg;
        t.xSum += r0 * t.ldg;
        t.y += r0 * t.ldy;
        switch (std::min(kPairRows, rows - r0)) {
        case 1: pairRows<1, Bits, G>(t); break;
        case 2: pairRows<2, Bits, G>(t); break;
        case 3: pairRows<3, Bits, G>(t); break;
        default: pairRows<4, Bits, G>(t); break;
        }
    }
}

template <int Bits, int G>
void tileGroups(const Int8Tile& t, int rows)
{
    if (t.panels == 2) {
        pairGroups<Bits, G>(t, rows);
        return;
    }
    switch (rows) {
    case 1: tileRows<1, Bits, G>(t); break;
    case 2: tileRows<2, Bits, G>(t); break;
    case 3: tileRows<3, Bits, G>(t); break;
    case 4: tileRows<4, Bits, G>(t); break;
    case 5: tileRows<5, Bits, G>(t); break;
    case 6: tileRows<6, Bits, G>(t); break;
    case 7: tileRows<7, Bits, G>(t); break;
    default: tileRows<8, Bits, G>(t); break;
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
    static const Int8Kernels table{kRows, &tile, 2};
    return table;
}

} // namespace parlune::tensor::kernels::detail

#pragma GCC diagnostic pop
#pragma GCC pop_options
