// AVX2 forms of the gated delta-rule steps.

#include "tensor/kernels/GatedDeltaDetail.h"
#include "tensor/kernels/TargetRegion.h"

#include <immintrin.h>

#include <algorithm>

namespace parlune::tensor::kernels::detail {

namespace {

PARLUNE_TARGET_REGION_BEGIN("avx2,fma")

void stateStepAvx2(float* S, int dk, int dv, float d, const float* pk, const float* pdelta, const float* k,
                   const float* q, float* u, float* w)
{
    std::fill(u, u + dv, 0.0f);
    std::fill(w, w + dv, 0.0f);
    const __m256 dd = _mm256_set1_ps(d);
    for (int i = 0; i < dk; ++i) {
        float* Si = S + std::int64_t(i) * dv;
        const __m256 a = _mm256_set1_ps(pk[i]), ki = _mm256_set1_ps(k[i]), qi = _mm256_set1_ps(q[i]);
        for (int j = 0; j < dv; j += 8) {
            const __m256 v =
                _mm256_fmadd_ps(_mm256_loadu_ps(Si + j), dd, _mm256_mul_ps(a, _mm256_loadu_ps(pdelta + j)));
            _mm256_storeu_ps(Si + j, v);
            _mm256_storeu_ps(u + j, _mm256_fmadd_ps(v, ki, _mm256_loadu_ps(u + j)));
            _mm256_storeu_ps(w + j, _mm256_fmadd_ps(v, qi, _mm256_loadu_ps(w + j)));
        }
    }
}

// The convolution eight channels at a time, the channels past the last eight in the portable form.
void convTokenAvx2(float* window, std::int64_t C, int K, const float* wByTap, float* x, std::int64_t c0,
                   std::int64_t c1)
{
    std::int64_t ch = c0;
    if (K > 1)
        for (; ch + 8 <= c1; ch += 8) {
            const __m256 input = _mm256_loadu_ps(x + ch);
            __m256 sum = _mm256_setzero_ps();
            for (int j = 0; j < K - 1; ++j) {
                const __m256 w = _mm256_loadu_ps(window + j * C + ch);
                sum = _mm256_fmadd_ps(_mm256_loadu_ps(wByTap + j * C + ch), w, sum);
                if (j > 0)
                    _mm256_storeu_ps(window + (j - 1) * C + ch, w);
            }
            sum = _mm256_fmadd_ps(_mm256_loadu_ps(wByTap + (K - 1) * C + ch), input, sum);
            _mm256_storeu_ps(window + (K - 2) * C + ch, input);
            _mm256_storeu_ps(x + ch, sum);
        }
    convTokenScalar(window, C, K, wByTap, x, ch, c1);
}

PARLUNE_TARGET_REGION_END

} // namespace

const GatedDeltaKernels& avx2GatedDeltaKernels()
{
    static const GatedDeltaKernels k{stateStepAvx2, 8, convTokenAvx2};
    return k;
}

} // namespace parlune::tensor::kernels::detail
