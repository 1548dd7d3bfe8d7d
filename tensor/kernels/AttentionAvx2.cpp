// The AVX2 dot product of attention's scores.

#include "tensor/kernels/AttentionDetail.h"
#include "tensor/kernels/TargetRegion.h"

#include <immintrin.h>

namespace parlune::tensor::kernels::detail {

namespace {

PARLUNE_TARGET_REGION_BEGIN("avx2,fma")

// n a multiple of 8. Two chains of eight lanes: at a head width of 256, 1.5 times as fast as
// tensor::rowmath::dot's sixteen partial sums (the weighted sum of values, addScaled, is as fast
// as a hand-written loop and is used as it stands).
float dotAvx2(const float* a, const float* b, int n)
{
    __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps();
    int i = 0;
    for (; i + 16 <= n; i += 16) {
        s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), s0);
        s1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8), s1);
    }
    if (i < n)
        s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), s0);
    s0 = _mm256_add_ps(s0, s1);
    __m128 h = _mm_add_ps(_mm256_castps256_ps128(s0), _mm256_extractf128_ps(s0, 1));
    h = _mm_add_ps(h, _mm_movehl_ps(h, h));
    h = _mm_add_ss(h, _mm_shuffle_ps(h, h, 1));
    return _mm_cvtss_f32(h);
}

PARLUNE_TARGET_REGION_END

} // namespace

const AttentionKernels& avx2AttentionKernels()
{
    static const AttentionKernels k{dotAvx2, 8, {}, nullptr};
    return k;
}

} // namespace parlune::tensor::kernels::detail
