// The AVX-512 state step of the gated delta rule.

#include "tensor/kernels/GatedDeltaDetail.h"
#include "tensor/kernels/TargetRegion.h"

#include <immintrin.h>

namespace parlune::tensor::kernels::detail {

namespace {

PARLUNE_TARGET_REGION_BEGIN("avx512f")

// The step for value heads of up to 128 (V vectors of 16): u, w and the pending δ stay in registers
// for the whole pass, so the state is the only memory it streams.
template <int V>
void stateStepAvx512(float* S, int dk, int /*dv*/, float d, const float* pk, const float* pdelta, const float* k,
                     const float* q, float* u, float* w)
{
    constexpr int dv = 16 * V;
    __m512 pd[V], ua[V], wa[V];
    for (int j = 0; j < V; ++j) {
        pd[j] = _mm512_loadu_ps(pdelta + 16 * j);
        ua[j] = _mm512_setzero_ps();
        wa[j] = _mm512_setzero_ps();
    }
    const __m512 dd = _mm512_set1_ps(d);
    for (int i = 0; i < dk; ++i) {
        float* Si = S + std::int64_t(i) * dv;
        const __m512 a = _mm512_set1_ps(pk[i]), ki = _mm512_set1_ps(k[i]), qi = _mm512_set1_ps(q[i]);
        for (int j = 0; j < V; ++j) {
            const __m512 v = _mm512_fmadd_ps(_mm512_loadu_ps(Si + 16 * j), dd, _mm512_mul_ps(a, pd[j]));
            _mm512_storeu_ps(Si + 16 * j, v);
            ua[j] = _mm512_fmadd_ps(v, ki, ua[j]);
            wa[j] = _mm512_fmadd_ps(v, qi, wa[j]);
        }
    }
    for (int j = 0; j < V; ++j) {
        _mm512_storeu_ps(u + 16 * j, ua[j]);
        _mm512_storeu_ps(w + 16 * j, wa[j]);
    }
}

PARLUNE_TARGET_REGION_END

} // namespace

StateStep avx512StateStep(int dv)
{
    if (dv % 16 != 0)
        return nullptr;
    switch (dv / 16) {
    case 1: return stateStepAvx512<1>;
    case 2: return stateStepAvx512<2>;
    case 4: return stateStepAvx512<4>;
    case 8: return stateStepAvx512<8>;
    default: return nullptr;
    }
}

} // namespace parlune::tensor::kernels::detail
