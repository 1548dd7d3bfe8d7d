// AVX2 forms of the row reductions.

#include "tensor/kernels/ReductionsDetail.h"
#include "tensor/kernels/TargetRegion.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>

namespace parlune::tensor::kernels::detail {

namespace {

PARLUNE_TARGET_REGION_BEGIN("avx2,fma")

// In four chains of four lanes: one token's norms are serial work between parallel steps, and a
// single chain of additions made them several microseconds each.
double sumOfSquaresAvx2(const float* x, std::int64_t n)
{
    __m256d a0 = _mm256_setzero_pd(), a1 = a0, a2 = a0, a3 = a0;
    std::int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m256d v0 = _mm256_cvtps_pd(_mm_loadu_ps(x + i)), v1 = _mm256_cvtps_pd(_mm_loadu_ps(x + i + 4));
        const __m256d v2 = _mm256_cvtps_pd(_mm_loadu_ps(x + i + 8)), v3 = _mm256_cvtps_pd(_mm_loadu_ps(x + i + 12));
        a0 = _mm256_fmadd_pd(v0, v0, a0);
        a1 = _mm256_fmadd_pd(v1, v1, a1);
        a2 = _mm256_fmadd_pd(v2, v2, a2);
        a3 = _mm256_fmadd_pd(v3, v3, a3);
    }
    const __m256d a = _mm256_add_pd(_mm256_add_pd(a0, a1), _mm256_add_pd(a2, a3));
    alignas(32) double lanes[4];
    _mm256_store_pd(lanes, a);
    double ss = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
    for (; i < n; ++i)
        ss += double(x[i]) * x[i];
    return ss;
}

PARLUNE_TARGET_REGION_END

PARLUNE_TARGET_REGION_BEGIN("avx2")

// In eight lanes of four chains; max_ps returns its second operand when either is NaN, so a NaN
// leaves the lane as it was.
float largestAvx2(const float* x, std::size_t n)
{
    __m256 m[4];
    for (auto& v : m)
        v = _mm256_set1_ps(-INFINITY);
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32)
        for (int c = 0; c < 4; ++c)
            m[c] = _mm256_max_ps(_mm256_loadu_ps(x + i + 8 * c), m[c]);
    const __m256 v = _mm256_max_ps(_mm256_max_ps(m[0], m[1]), _mm256_max_ps(m[2], m[3]));
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, v);
    float best = -INFINITY;
    for (float l : lanes)
        best = std::max(best, l);
    for (; i < n; ++i)
        if (x[i] > best)
            best = x[i];
    return best;
}

std::size_t firstEqualAvx2(const float* x, std::size_t n, float value)
{
    const __m256 target = _mm256_set1_ps(value);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8)
        if (const int mask = _mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(x + i), target, _CMP_EQ_OQ)))
            return i + std::size_t(__builtin_ctz(unsigned(mask)));
    for (; i < n; ++i)
        if (x[i] == value)
            return i;
    return 0;
}

PARLUNE_TARGET_REGION_END

} // namespace

const ReductionKernels& avx2ReductionKernels()
{
    static const ReductionKernels k{sumOfSquaresAvx2, largestAvx2, firstEqualAvx2};
    return k;
}

} // namespace parlune::tensor::kernels::detail
