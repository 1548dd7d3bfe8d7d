/*
 * Multiplies rows of x by float32 or bfloat16 weight rows, dividing the work by weight row n,
 * which is also the column of y, so that pieces run on different threads write disjoint elements.
 * denseRowProduct cuts [0, N) into pieces, denseRowProductRange gives the untyped weight pointer
 * its element type, and range picks the kernel for the active instruction set. The avx512 and avx2
 * namespaces define the same names and then include the same DenseRowsKernel.inc, so one kernel
 * text is compiled for each register width.
 */
#include "tensor/kernels/DenseRows.h"

#include "tensor/kernels/Kernels.h"
#include "tensor/kernels/TargetRegion.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>

namespace parlune::tensor::kernels {

namespace {

inline float widen(float v)
{
    return v;
}
inline float widen(uint16_t v)
{
    // A bfloat16 is the upper half of a float32, so shifting by 16 restores it exactly: 0x3F80
    // becomes 0x3F800000, which is 1.0.
    const uint32_t bits = static_cast<uint32_t>(v) << 16;
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

#define DENSE_INLINE static inline __attribute__((always_inline))

// GCC 12 warns about the deliberately undefined registers inside its own AVX-512 intrinsics.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
PARLUNE_TARGET_REGION_BEGIN("avx512f,avx512bw,avx2,fma")
namespace avx512 {
using V = __m512;
constexpr int lanes = 16;
constexpr int rowBlock = 4;   // weight rows per tile
constexpr int inputBlock = 4; // input rows per tile: 16 accumulators of 32 registers
DENSE_INLINE V zero()
{
    return _mm512_setzero_ps();
}
DENSE_INLINE V load(const float* p)
{
    return _mm512_loadu_ps(p);
}
DENSE_INLINE V loadW(const float* p)
{
    return _mm512_loadu_ps(p);
}
DENSE_INLINE V loadW(const uint16_t* p)
{
    // Reads 16 weights (32 bytes), zero-extends each to a 32-bit lane and shifts it into the upper
    // half, as the scalar widen does.
    const __m512i wide = _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
    return _mm512_castsi512_ps(_mm512_slli_epi32(wide, 16));
}
DENSE_INLINE V fma(V a, V b, V c)
{
    return _mm512_fmadd_ps(a, b, c);
}
DENSE_INLINE float sum(V v)
{
    return _mm512_reduce_add_ps(v);
}
#include "tensor/kernels/DenseRowsKernel.inc"
} // namespace avx512
#pragma GCC diagnostic pop
PARLUNE_TARGET_REGION_END

PARLUNE_TARGET_REGION_BEGIN("avx2,fma")
namespace avx2 {
using V = __m256;
constexpr int lanes = 8;
constexpr int rowBlock = 4;
// Four input rows, as with AVX-512, would need 16 accumulators and leave no register for the
// loaded values.
constexpr int inputBlock = 2; // 8 accumulators of 16 registers
DENSE_INLINE V zero()
{
    return _mm256_setzero_ps();
}
DENSE_INLINE V load(const float* p)
{
    return _mm256_loadu_ps(p);
}
DENSE_INLINE V loadW(const float* p)
{
    return _mm256_loadu_ps(p);
}
DENSE_INLINE V loadW(const uint16_t* p)
{
    const __m256i wide = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    return _mm256_castsi256_ps(_mm256_slli_epi32(wide, 16));
}
DENSE_INLINE V fma(V a, V b, V c)
{
    return _mm256_fmadd_ps(a, b, c);
}
DENSE_INLINE float sum(V v)
{
    // Folds 8 lanes to 4, then 2, then 1. Lanes 1 to 8 give s = (6, 8, 10, 12), then 16 and 20 in
    // the low lanes of h, then 36.
    const __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    const __m128 h = _mm_add_ps(s, _mm_movehl_ps(s, s));
    return _mm_cvtss_f32(_mm_add_ss(h, _mm_shuffle_ps(h, h, 1)));
}
#include "tensor/kernels/DenseRowsKernel.inc"
} // namespace avx2
PARLUNE_TARGET_REGION_END

template <class W>
void rangeScalar(const float* x, int64_t M, int64_t K, const W* w, int64_t N, const float* bias, float* y,
                 bool accumulate, int64_t begin, int64_t end)
{
    for (int64_t n = begin; n < end; ++n) {
        const W* wn = w + n * K;
        for (int64_t m = 0; m < M; ++m) {
            const float* xm = x + m * K;
            // Eight separate sums let the compiler vectorise the inner loop without reordering
            // float additions. With K = 19, two blocks cover elements 0 to 15 and the tail loop
            // adds 16 to 18.
            float acc[8] = {};
            int64_t k = 0;
            for (; k + 8 <= K; k += 8)
                for (int j = 0; j < 8; ++j)
                    acc[j] += xm[k + j] * widen(wn[k + j]);
            float s = 0;
            for (float a : acc)
                s += a;
            for (; k < K; ++k)
                s += xm[k] * widen(wn[k]);
            // n counts from weight row 0 even in a partial range, so w, bias and y must point at
            // the start of the whole arrays.
            float& out = y[m * N + n];
            // The old value of y is used only when accumulating, so otherwise y may come in
            // uninitialised.
            out = (accumulate ? out : 0.0f) + s + (bias ? bias[n] : 0.0f);
        }
    }
}

template <class W>
void range(const float* x, int64_t M, int64_t K, const W* w, int64_t N, const float* bias, float* y, bool accumulate,
           int64_t begin, int64_t end)
{
    switch (activeIsa()) {
    case Isa::avx512: avx512::productRange(x, M, K, w, N, bias, y, accumulate, begin, end); break;
    case Isa::avx2: avx2::productRange(x, M, K, w, N, bias, y, accumulate, begin, end); break;
    default: rangeScalar(x, M, K, w, N, bias, y, accumulate, begin, end);
    }
}

} // namespace

void denseRowProductRange(const float* x, int64_t M, int64_t K, const void* w, DenseWeightType type, int64_t N,
                          const float* bias, float* y, bool accumulate, int64_t begin, int64_t end)
{
    if (type == DenseWeightType::bfloat16)
        range(x, M, K, static_cast<const uint16_t*>(w), N, bias, y, accumulate, begin, end);
    else
        range(x, M, K, static_cast<const float*>(w), N, bias, y, accumulate, begin, end);
}

void denseRowProduct(const float* x, int64_t M, int64_t K, const void* w, DenseWeightType type, int64_t N,
                     const float* bias, float* y, bool accumulate, bool parallel)
{
    // K = 0 is not an early exit: the sums are then empty, but y must still receive its bias or
    // zero.
    if (M <= 0 || N <= 0)
        return;
    if (!parallel) {
        denseRowProductRange(x, M, K, w, type, N, bias, y, accumulate, 0, N);
        return;
    }
    // About 64 K multiply-adds per piece at the least, so small products stay on one thread.
    const int64_t grain = std::max<int64_t>(8, (int64_t{1} << 16) / std::max<int64_t>(1, M * K));
    // With M = 1 and K = 1024 the grain is 65536 / 1024 = 64 weight rows, so N = 100 makes one
    // chunk and stays on the caller. With M = 4 and K = 4096 the quotient is 4, raised to 8.
    parallelFor(0, N, grain, [&](int64_t begin, int64_t end) {
        denseRowProductRange(x, M, K, w, type, N, bias, y, accumulate, begin, end);
    });
}

} // namespace parlune::tensor::kernels
