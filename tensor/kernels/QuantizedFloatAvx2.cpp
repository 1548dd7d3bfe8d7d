// AVX2 + FMA kernels for block floating-point weights: E2M1 codes are looked up in an eight-entry
// register table of magnitudes with the sign bit applied apart; E4M3 codes are rebuilt as float32
// bit fields (twice as fast here as gathering them from the 256-value table).

#include "tensor/kernels/KernelsDetail.h"
#include "tensor/kernels/TargetRegion.h"

#include <cstdint>
#include <immintrin.h>

PARLUNE_TARGET_REGION_BEGIN("avx2,fma")

namespace parlune::tensor::kernels::detail {
namespace {

#define PK_INLINE static inline __attribute__((always_inline))

// Rows of x whose accumulators a product keeps at once.
constexpr int kRowBlock = 4;

struct Decoder {
    __m256 magnitudes; // E2M1 magnitudes 0 .. 6 by the low three bits of a code
    __m256i shifts;    // nibble k of a word into lane k
    int bits;
    const float* e4m3; // for nvfp4's scales
};

PK_INLINE Decoder makeDecoder(int bits)
{
    return {_mm256_loadu_ps(kE2M1Values), _mm256_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28), bits, e4m3Values()};
}

// Elements 8c .. 8c + 7 of a packed row as floats of the element format.
PK_INLINE __m256 decode8(const Decoder& d, const uint32_t* row, int64_t c)
{
    if (d.bits == 4) {
        const __m256i codes =
            _mm256_and_si256(_mm256_srlv_epi32(_mm256_set1_epi32(int(row[c])), d.shifts), _mm256_set1_epi32(15));
        // The permutation reads only the low three bits; bit 3 is the sign.
        const __m256 magnitude = _mm256_permutevar8x32_ps(d.magnitudes, codes);
        const __m256i sign = _mm256_and_si256(_mm256_slli_epi32(codes, 28), _mm256_set1_epi32(int(0x80000000u)));
        return _mm256_xor_ps(magnitude, _mm256_castsi256_ps(sign));
    }
    const __m256i codes = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + 2 * c)));
    // Exponent and mantissa moved into float32's fields and rebiased (2^(e - 7) · 1.m); subnormal
    // codes (e = 0) are m · 2^-9, converted as integers; 0x7f is NaN.
    const __m256i magnitude = _mm256_and_si256(codes, _mm256_set1_epi32(0x7f));
    const __m256 normal =
        _mm256_castsi256_ps(_mm256_add_epi32(_mm256_slli_epi32(magnitude, 20), _mm256_set1_epi32(120 << 23)));
    const __m256 subnormal = _mm256_mul_ps(_mm256_cvtepi32_ps(magnitude), _mm256_set1_ps(1.0f / 512.0f));
    __m256 value =
        _mm256_blendv_ps(normal, subnormal, _mm256_castsi256_ps(_mm256_cmpgt_epi32(_mm256_set1_epi32(8), magnitude)));
    value =
        _mm256_or_ps(value, _mm256_castsi256_ps(_mm256_and_si256(_mm256_cmpeq_epi32(magnitude, _mm256_set1_epi32(0x7f)),
                                                                 _mm256_set1_epi32(0x7fc00000))));
    const __m256i sign = _mm256_slli_epi32(_mm256_srli_epi32(codes, 7), 31);
    return _mm256_xor_ps(value, _mm256_castsi256_ps(sign));
}

PK_INLINE float horizontalSum(__m256 v)
{
    __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s = _mm_add_ss(s, _mm_movehdup_ps(s));
    return _mm_cvtss_f32(s);
}

void floatDecodeRows(const FloatQuantView& v, int64_t n0, int64_t n1, float* out, int64_t ldo)
{
    const Decoder d = makeDecoder(v.q.bits);
    const int64_t chunks = v.q.groupSize / 8, groups = v.groupsPerRow();
    for (int64_t n = n0; n < n1; ++n) {
        const uint32_t* row = v.w + n * v.rowWords();
        float* o = out + (n - n0) * ldo;
        for (int64_t g = 0; g < groups; ++g) {
            const __m256 s = _mm256_set1_ps(groupScale(v.q.mode, v.scales[n * groups + g], d.e4m3));
            for (int64_t c = g * chunks; c < (g + 1) * chunks; ++c)
                _mm256_storeu_ps(o + 8 * c, _mm256_mul_ps(decode8(d, row, c), s));
        }
    }
}

// y for MB rows of x (MB ≤ kRowBlock) over weight rows [n0, n1): two accumulators a row of x, each
// decoded vector scaled once and multiplied into every row.
template <int MB>
void rowsBlock(const FloatQuantView& v, const float* x, int64_t n0, int64_t n1, float* y, int64_t ldy,
               const float* bias)
{
    const Decoder d = makeDecoder(v.q.bits);
    const int64_t chunks = v.q.groupSize / 8, groups = v.groupsPerRow();
    for (int64_t n = n0; n < n1; ++n) {
        const uint32_t* row = v.w + n * v.rowWords();
        __m256 acc[MB][2];
        for (int m = 0; m < MB; ++m)
            acc[m][0] = acc[m][1] = _mm256_setzero_ps();
        for (int64_t g = 0; g < groups; ++g) {
            const __m256 s = _mm256_set1_ps(groupScale(v.q.mode, v.scales[n * groups + g], d.e4m3));
            for (int64_t c = g * chunks; c < (g + 1) * chunks; c += 2) {
                const __m256 w0 = _mm256_mul_ps(decode8(d, row, c), s);
                const __m256 w1 = _mm256_mul_ps(decode8(d, row, c + 1), s);
                for (int m = 0; m < MB; ++m) {
                    const float* xr = x + m * v.K + 8 * c;
                    acc[m][0] = _mm256_fmadd_ps(w0, _mm256_loadu_ps(xr), acc[m][0]);
                    acc[m][1] = _mm256_fmadd_ps(w1, _mm256_loadu_ps(xr + 8), acc[m][1]);
                }
            }
        }
        for (int m = 0; m < MB; ++m)
            y[m * ldy + n] = horizontalSum(_mm256_add_ps(acc[m][0], acc[m][1])) + (bias ? bias[n] : 0.0f);
    }
}

void floatRowsProduct(const FloatQuantView& v, const float* x, int64_t M, int64_t n0, int64_t n1, float* y, int64_t ldy,
                      const float* bias)
{
    for (int64_t m0 = 0; m0 < M; m0 += kRowBlock) {
        const float* xb = x + m0 * v.K;
        float* yb = y + m0 * ldy;
        switch (M - m0 < kRowBlock ? M - m0 : kRowBlock) {
        case 1: rowsBlock<1>(v, xb, n0, n1, yb, ldy, bias); break;
        case 2: rowsBlock<2>(v, xb, n0, n1, yb, ldy, bias); break;
        case 3: rowsBlock<3>(v, xb, n0, n1, yb, ldy, bias); break;
        default: rowsBlock<4>(v, xb, n0, n1, yb, ldy, bias); break;
        }
    }
}

#undef PK_INLINE

} // namespace

const FloatQuantKernels& avx2FloatKernels()
{
    static const FloatQuantKernels table{&floatDecodeRows, &floatRowsProduct};
    return table;
}

} // namespace parlune::tensor::kernels::detail

PARLUNE_TARGET_REGION_END
