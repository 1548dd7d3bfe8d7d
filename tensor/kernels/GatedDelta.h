#pragma once

// The per-token steps of a gated delta-rule layer (linear attention with a recurrent state): the
// update of one value head's state and the causal depthwise convolution before it, for the active
// instruction set.

#include <cstdint>

namespace parlune::tensor::kernels {

// One token of the delta rule on one value head with a state S [dk, dv], the pending update of the
// previous token applied on the way: S ← d·S + pk·pdeltaᵀ, then u = Sᵀk and w = Sᵀq over the
// updated S (u and w of dv values).
using StateStep = void (*)(float* S, int dk, int dv, float d, const float* pk, const float* pdelta, const float* k,
                           const float* q, float* u, float* w);
// The widest step the active instruction set has for value heads of dv.
StateStep stateStepFor(int dv);

// Tokens of the causal depthwise convolution over channels [c0, c1) of C, in order: for each row of
// x [tokens, C] the window is the last K−1 inputs (`window`, [K−1, C], oldest first) and the row's
// own, the weights wByTap [K, C]; each row is replaced by its output and the window moves on by
// `tokens`. Any run of tokens gives what they give one at a time, to the bit.
using ConvTokens = void (*)(float* window, std::int64_t C, int K, const float* wByTap, float* x, std::int64_t tokens,
                            std::int64_t c0, std::int64_t c1);
ConvTokens convTokensFor();

} // namespace parlune::tensor::kernels
