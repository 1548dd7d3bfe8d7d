/*
 * Applies activation gates in place, element by element, through the inline functions of
 * FastMath.h, so each loop holds no library call and can be vectorised in every clone.
 */
#include "tensor/kernels/Gates.h"

#include "tensor/kernels/FastMath.h"
#include "tensor/kernels/TargetClones.h"

// The loader picks the clone the CPU runs.
#define PARLUNE_GATE_CLONES PARLUNE_TARGET_CLONES("default", "arch=x86-64-v3", "arch=x86-64-v4")

namespace parlune::tensor::kernels {

PARLUNE_GATE_CLONES void siluGate(float* y, const float* u, std::int64_t n)
{
    // For y = -100, exp(100) overflows to infinity and the quotient is -0, the right limit.
    for (std::int64_t i = 0; i < n; ++i)
        y[i] = fastmath::silu(y[i]) * u[i];
}

PARLUNE_GATE_CLONES void sigmoidGate(float* y, const float* g, std::int64_t n)
{
    for (std::int64_t i = 0; i < n; ++i)
        y[i] *= fastmath::sigmoid(g[i]);
}

// 0.5·x·(1 + tanh(a)) = x·sigmoid(2a).
PARLUNE_GATE_CLONES void geluTanhGate(float* y, const float* u, std::int64_t n)
{
    // The factor 2 is the one in sigmoid(2a), folded into the constant.
    constexpr float c = 2.0f * 0.7978845608028654f; // 2·√(2/π)
    for (std::int64_t i = 0; i < n; ++i) {
        const float x = y[i];
        y[i] = x * fastmath::sigmoid(c * (x + 0.044715f * x * x * x)) * u[i];
    }
}

} // namespace parlune::tensor::kernels
