// The chunked delta rule against the rule applied token by token in double precision: outputs and
// the state left behind, over chunks with a ragged last one, from a state that is not zero.

#include "platform/language_model_runtime/DeltaRule.h"

#include "tensor/kernels/Kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace parlune::language_model::detail {
namespace {

// The test draws one set of random tokens and a random starting state, runs the rule over them in
// float64 one token at a time, then hands the same data to deltaRuleChunked and compares outputs
// and final state. Each Case gives the key width dk, the value width dv and the token count, so
// the state is a dk by dv matrix stored row by row. The reference has to copy the state before the
// chunked call, because that call updates it in place.
struct Case {
    int dk, dv;
    std::int64_t tokens;
};

TEST(DeltaRule, ChunksEqualTheTokenByTokenRule)
{
    namespace kn = tensor::kernels;
    const Case cases[] = {
        {16, 24, 1},   // one token; widths off the vector length
        {32, 48, 150}, // two whole chunks and a ragged one
        {64, 64, 64},  // exactly one chunk, whole vectors
        {32, 128, 97},
    };
    const kn::Isa original = kn::activeIsa();
    for (kn::Isa isa : {kn::Isa::scalar, kn::bestIsa()}) {
        kn::setIsa(isa);
        for (const Case& c : cases) {
            SCOPED_TRACE("dk " + std::to_string(c.dk) + " dv " + std::to_string(c.dv) + " tokens " +
                         std::to_string(c.tokens));
            // Seeding from the widths inside the loop gives both instruction sets identical
            // inputs; for dk 16 and dv 24 the seed is 520.
            std::mt19937 random(c.dk * 31 + c.dv);
            std::normal_distribution<float> normal(0.0f, 1.0f);
            std::uniform_real_distribution<float> unit(0.0f, 1.0f);
            // With dk 16 the stride is 35: the query takes elements 0 to 15, the key 16 to 31, and
            // the last three stay zero.
            const std::int64_t T = c.tokens, stride = 2 * c.dk + 3; // rows wider than q and k, as in the layer
            std::vector<float> qk(static_cast<size_t>(T * stride)), v(static_cast<size_t>(T * c.dv));
            std::vector<float> beta(static_cast<size_t>(T)), logDecay(static_cast<size_t>(T));
            for (std::int64_t t = 0; t < T; ++t) {
                // Unit keys and queries of 1/√dk, as the layer's norms leave them.
                for (int part = 0; part < 2; ++part) {
                    float* row = qk.data() + t * stride + part * c.dk;
                    double ss = 0;
                    for (int i = 0; i < c.dk; ++i) {
                        row[i] = normal(random);
                        ss += double(row[i]) * row[i];
                    }
                    // Part 0 is the query, scaled to length 1/√dk, and part 1 the key, scaled to
                    // length 1. A unit key makes the update a blend: afterwards the state read at
                    // k is (1 - beta)·u + beta·v.
                    const double scale = (part == 0 ? 1.0 / std::sqrt(double(c.dk)) : 1.0) / std::sqrt(ss);
                    for (int i = 0; i < c.dk; ++i)
                        row[i] = float(row[i] * scale);
                }
                for (int j = 0; j < c.dv; ++j)
                    v[size_t(t * c.dv + j)] = normal(random);
                beta[size_t(t)] = unit(random);
                // The log decay lies between -0.3 and 0, so a step keeps at least about 0.74 of
                // the state.
                logDecay[size_t(t)] = -0.3f * unit(random);
            }
            std::vector<float> S(size_t(c.dk * c.dv));
            for (float& s : S)
                s = 0.3f * normal(random);
            std::vector<double> reference(S.begin(), S.end()), want(size_t(T * c.dv));
            for (std::int64_t t = 0; t < T; ++t) {
                const float* q = qk.data() + t * stride;
                const float* k = q + c.dk;
                const double g = std::exp(double(logDecay[size_t(t)]));
                // Decay comes first, so the prediction u below is read from the already decayed
                // state.
                for (double& s : reference)
                    s *= g;
                // A column of the state depends on no other column, so each can be read, corrected
                // and read again in place.
                for (int j = 0; j < c.dv; ++j) {
                    double u = 0;
                    for (int i = 0; i < c.dk; ++i)
                        u += reference[size_t(i * c.dv + j)] * k[i];
                    const double delta = beta[size_t(t)] * (v[size_t(t * c.dv + j)] - u);
                    for (int i = 0; i < c.dk; ++i)
                        reference[size_t(i * c.dv + j)] += k[i] * delta;
                    // The query reads the state after this token's own write, so the output at t
                    // already includes token t.
                    double o = 0;
                    for (int i = 0; i < c.dk; ++i)
                        o += reference[size_t(i * c.dv + j)] * q[i];
                    want[size_t(t * c.dv + j)] = o;
                }
            }
            const std::int64_t outStride = c.dv + 5;
            // The fill value marks the five spare elements after each output row, so a write past
            // dv would show.
            std::vector<float> out(size_t(T * outStride), -9.0f);
            DeltaRuleTokens tokens;
            tokens.count = T;
            tokens.q = qk.data();
            tokens.k = qk.data() + c.dk;
            tokens.qkStride = stride;
            tokens.v = v.data();
            tokens.vStride = c.dv;
            tokens.beta = beta.data();
            tokens.logDecay = logDecay.data();
            tokens.out = out.data();
            tokens.outStride = outStride;
            deltaRuleChunked(S.data(), c.dk, c.dv, tokens);
            for (std::int64_t t = 0; t < T; ++t)
                for (int j = 0; j < c.dv; ++j)
                    ASSERT_NEAR(out[size_t(t * outStride + j)], want[size_t(t * c.dv + j)], 2e-5)
                        << "token " << t << " column " << j;
            for (size_t e = 0; e < S.size(); ++e)
                ASSERT_NEAR(S[e], reference[e], 2e-5) << "state element " << e;
            EXPECT_EQ(out[size_t(c.dv)], -9.0f) << "the gap between output rows stays untouched";
        }
    }
    kn::setIsa(original);
}

} // namespace
} // namespace parlune::language_model::detail
