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

// The convolution eight channels at a time, their window and weights held in registers over the
// tokens: each token reads and writes its own row alone. Through memory, each token's shift of a
// window whose rows lie 32 KB apart (whole layers' channels) stored where the next loads read at the
// same offset in a 4 KiB page, and every load waited on those stores. Each lane takes the same
// multiply-adds in the same order as a token at a time; the channels past the last eight go through
// the portable form.
template <int K>
void convVectors(float* window, std::int64_t C, const float* wByTap, float* x, std::int64_t tokens, std::int64_t c1,
                 std::int64_t& ch)
{
    for (; ch + 8 <= c1; ch += 8) {
        __m256 w[K], win[K - 1];
        for (int j = 0; j < K; ++j)
            w[j] = _mm256_loadu_ps(wByTap + j * C + ch);
        for (int j = 0; j < K - 1; ++j)
            win[j] = _mm256_loadu_ps(window + j * C + ch);
        for (std::int64_t t = 0; t < tokens; ++t) {
            float* row = x + t * C + ch;
            const __m256 input = _mm256_loadu_ps(row);
            __m256 sum = _mm256_setzero_ps();
            for (int j = 0; j < K - 1; ++j)
                sum = _mm256_fmadd_ps(w[j], win[j], sum);
            sum = _mm256_fmadd_ps(w[K - 1], input, sum);
            _mm256_storeu_ps(row, sum);
            for (int j = 0; j + 1 < K - 1; ++j)
                win[j] = win[j + 1];
            win[K - 2] = input;
        }
        for (int j = 0; j < K - 1; ++j)
            _mm256_storeu_ps(window + j * C + ch, win[j]);
    }
}

void convTokensAvx2(float* window, std::int64_t C, int K, const float* wByTap, float* x, std::int64_t tokens,
                    std::int64_t c0, std::int64_t c1)
{
    std::int64_t ch = c0;
    switch (K) {
    case 2: convVectors<2>(window, C, wByTap, x, tokens, c1, ch); break;
    case 3: convVectors<3>(window, C, wByTap, x, tokens, c1, ch); break;
    case 4: convVectors<4>(window, C, wByTap, x, tokens, c1, ch); break;
    case 5: convVectors<5>(window, C, wByTap, x, tokens, c1, ch); break;
    default: break;
    }
    convTokensScalar(window, C, K, wByTap, x, tokens, ch, c1);
}

PARLUNE_TARGET_REGION_END

} // namespace

const GatedDeltaKernels& avx2GatedDeltaKernels()
{
    static const GatedDeltaKernels k{stateStepAvx2, 8, convTokensAvx2};
    return k;
}

} // namespace parlune::tensor::kernels::detail
