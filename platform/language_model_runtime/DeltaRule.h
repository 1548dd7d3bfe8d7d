#pragma once

// The gated delta rule of one value head over the tokens of a prompt, in chunks: within a chunk the
// updates of its tokens are solved together as one small triangular system, and the state is read
// and written once per chunk instead of once per token, in products that keep their operands in
// the caches.

#include <cstdint>

namespace parlune::language_model::detail {

struct DeltaRuleTokens {
    std::int64_t count = 0;
    const float* q = nullptr; // row t at q + t·qkStride (dk values)
    const float* k = nullptr; // row t at k + t·qkStride
    std::int64_t qkStride = 0;
    const float* v = nullptr; // row t at v + t·vStride (dv values)
    std::int64_t vStride = 0;
    const float* beta = nullptr;     // [count]
    const float* logDecay = nullptr; // [count]: log g_t, at most 0
    float* out = nullptr;            // row t at out + t·outStride (dv values)
    std::int64_t outStride = 0;
};

inline constexpr std::int64_t kDeltaRuleChunk = 64;

// For each token t in order: S ← g_t·S; δ = β_t·(v_t − Sᵀk_t); S ← S + k_t·δᵀ; out_t = Sᵀq_t, with
// S [dk, dv] row-major (left as the state after the last token).
void deltaRuleChunked(float* S, int dk, int dv, const DeltaRuleTokens& tokens);

} // namespace parlune::language_model::detail
