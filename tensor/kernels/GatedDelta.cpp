/*
 * Holds the portable state step and convolution, and the selectors that return a function pointer
 * for the active instruction set. The scalar forms are the fallback for sizes the vector forms do
 * not take, and the AVX2 convolution itself calls convTokensScalar for its leftover channels.
 */
#include "tensor/kernels/GatedDelta.h"

#include "tensor/kernels/GatedDeltaDetail.h"
#include "tensor/kernels/Kernels.h"

#include <algorithm>

namespace parlune::tensor::kernels {

namespace detail {

void stateStepScalar(float* S, int dk, int dv, float d, const float* pk, const float* pdelta, const float* k,
                     const float* q, float* u, float* w)
{
    std::fill(u, u + dv, 0.0f);
    std::fill(w, w + dv, 0.0f);
    for (int i = 0; i < dk; ++i) {
        float* Si = S + std::int64_t(i) * dv;
        const float a = pk[i], ki = k[i], qi = q[i];
        for (int j = 0; j < dv; ++j) {
            const float v = Si[j] * d + a * pdelta[j];
            Si[j] = v;
            u[j] += v * ki;
            w[j] += v * qi;
        }
    }
}

void convTokensScalar(float* window, std::int64_t C, int K, const float* wByTap, float* x, std::int64_t tokens,
                      std::int64_t c0, std::int64_t c1)
{
    for (std::int64_t t = 0; t < tokens; ++t) {
        float* row = x + t * C;
        for (std::int64_t ch = c0; ch < c1; ++ch) {
            // Kept aside because row[ch] is overwritten with the output, while the window must
            // store the raw input.
            const float input = row[ch];
            float sum = 0;
            for (int j = 0; j < K - 1; ++j)
                sum += wByTap[j * C + ch] * window[j * C + ch];
            sum += wByTap[(K - 1) * C + ch] * input;
            // Moves oldest first, so no value is overwritten before it is copied. For K = 4, rows
            // 1 and 2 move to 0 and 1, and the input enters row 2.
            for (int j = 0; j + 1 < K - 1; ++j)
                window[j * C + ch] = window[(j + 1) * C + ch];
            if (K > 1)
                window[(K - 2) * C + ch] = input;
            row[ch] = sum;
        }
    }
}

} // namespace detail

StateStep stateStepFor(int dv)
{
    // The AVX-512 lookup may return null: dv = 48 then takes the AVX2 step, and dv = 20 the scalar
    // one.
    if (activeIsa() == Isa::avx512)
        if (const StateStep step = detail::avx512StateStep(dv))
            return step;
    if (activeIsa() != Isa::scalar && dv % detail::avx2GatedDeltaKernels().stepLanes == 0)
        return detail::avx2GatedDeltaKernels().stateStep;
    return detail::stateStepScalar;
}

ConvTokens convTokensFor()
{
    return activeIsa() != Isa::scalar ? detail::avx2GatedDeltaKernels().convTokens : detail::convTokensScalar;
}

} // namespace parlune::tensor::kernels
