#pragma once

// Internal to the kernels: the gated delta-rule steps of each instruction set.

#include "tensor/kernels/GatedDelta.h"

#include <cstdint>

namespace parlune::tensor::kernels::detail {

void stateStepScalar(float* S, int dk, int dv, float d, const float* pk, const float* pdelta, const float* k,
                     const float* q, float* u, float* w);
void convTokensScalar(float* window, std::int64_t C, int K, const float* wByTap, float* x, std::int64_t tokens,
                      std::int64_t c0, std::int64_t c1);

struct GatedDeltaKernels {
    // Value heads a multiple of stepLanes; the AVX-512 step takes 16, 32, 64 or 128 alone.
    StateStep stateStep;
    int stepLanes;
    ConvTokens convTokens;
};
const GatedDeltaKernels& avx2GatedDeltaKernels();
// The AVX-512 step for value heads of dv, or null.
StateStep avx512StateStep(int dv);

} // namespace parlune::tensor::kernels::detail
