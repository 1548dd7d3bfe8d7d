// The gated delta-rule steps on every instruction set this CPU has against float64 forms of their
// definitions, at value-head widths each form takes (one AVX-512 register row or eight, AVX2's
// multiples of 8 and none), and the convolution over channel ranges with a tail past whole vectors.

#include "tensor/kernels/GatedDelta.h"

#include "IsaTesting.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace parlune::tensor::kernels {
namespace {

std::vector<float> normals(std::size_t n, std::mt19937& random)
{
    std::normal_distribution<float> d(0.0f, 1.0f);
    std::vector<float> v(n);
    for (float& x : v)
        x = d(random);
    return v;
}

TEST(GatedDelta, StateStepUpdatesTheStateAndReadsItBack)
{
    const int dk = 24;
    const tests::IsaGuard guard;
    for (Isa isa : tests::availableIsas())
        for (const int dv : {16, 24, 48, 128, 20}) {
            setIsa(isa);
            std::mt19937 random(3);
            std::vector<float> S = normals(std::size_t(dk * dv), random);
            const std::vector<float> pk = normals(std::size_t(dk), random), pdelta = normals(std::size_t(dv), random);
            const std::vector<float> k = normals(std::size_t(dk), random), q = normals(std::size_t(dk), random);
            const float d = 0.9f;
            std::vector<double> wantS(S.size()), wantU(std::size_t(dv), 0.0), wantW(std::size_t(dv), 0.0);
            for (int i = 0; i < dk; ++i)
                for (int j = 0; j < dv; ++j) {
                    const double v =
                        double(S[std::size_t(i * dv + j)]) * d + double(pk[std::size_t(i)]) * pdelta[std::size_t(j)];
                    wantS[std::size_t(i * dv + j)] = v;
                    wantU[std::size_t(j)] += v * k[std::size_t(i)];
                    wantW[std::size_t(j)] += v * q[std::size_t(i)];
                }
            // u and w start out as garbage: the step overwrites them.
            std::vector<float> u(std::size_t(dv), 1e9f), w(std::size_t(dv), -1e9f);
            stateStepFor(dv)(S.data(), dk, dv, d, pk.data(), pdelta.data(), k.data(), q.data(), u.data(), w.data());
            for (std::size_t i = 0; i < S.size(); ++i)
                ASSERT_NEAR(S[i], wantS[i], 1e-5) << "isa " << int(isa) << " dv " << dv << " state " << i;
            for (int j = 0; j < dv; ++j) {
                ASSERT_NEAR(u[std::size_t(j)], wantU[std::size_t(j)], 1e-4) << "isa " << int(isa) << " dv " << dv;
                ASSERT_NEAR(w[std::size_t(j)], wantW[std::size_t(j)], 1e-4) << "isa " << int(isa) << " dv " << dv;
            }
        }
}

// Tokens go through in runs of any length (a run past the registers' vectors, one of a single token,
// one of two), each run's rows replaced in place; a run gives what its tokens give one at a time, to
// the bit, and the window ends on the last K−1 inputs.
TEST(GatedDelta, ConvolutionTokensSlideTheWindowOverTheirChannels)
{
    const std::int64_t C = 40;
    struct Case {
        int K;
        std::int64_t c0, c1;
    };
    // A whole range of vectors, one with a tail of 3 and one short of a vector; a kernel of one tap
    // keeps no window, one of six has no vector form.
    const Case cases[] = {{4, 0, 40}, {4, 5, 24}, {3, 33, 40}, {1, 0, 40}, {2, 0, 16}, {6, 3, 37}};
    const std::int64_t runs[] = {5, 1, 2};
    const tests::IsaGuard guard;
    for (Isa isa : tests::availableIsas())
        for (const Case& c : cases) {
            SCOPED_TRACE("isa " + std::to_string(int(isa)) + " K " + std::to_string(c.K));
            setIsa(isa);
            std::mt19937 random(9);
            const std::vector<float> w = normals(std::size_t(c.K * C), random);
            std::vector<float> window = normals(std::size_t(std::max(0, c.K - 1) * C), random);
            std::int64_t tokens = 0;
            for (std::int64_t n : runs)
                tokens += n;
            const std::vector<float> inputs = normals(std::size_t(tokens * C), random);
            // Every input seen on a channel, oldest first: the window, then the tokens.
            std::vector<std::vector<double>> seen(static_cast<std::size_t>(C));
            for (std::int64_t ch = 0; ch < C; ++ch)
                for (int j = 0; j < c.K - 1; ++j)
                    seen[std::size_t(ch)].push_back(window[std::size_t(j * C + ch)]);
            const std::vector<float> before = window;
            std::vector<float> oneAtATime = inputs, oneWindow = window;
            for (std::int64_t t = 0; t < tokens; ++t)
                convTokensFor()(oneWindow.data(), C, c.K, w.data(), oneAtATime.data() + t * C, 1, c.c0, c.c1);
            std::vector<float> x = inputs;
            for (std::int64_t t = 0, i = 0; t < tokens; t += runs[i++])
                convTokensFor()(window.data(), C, c.K, w.data(), x.data() + t * C, runs[i], c.c0, c.c1);
            ASSERT_EQ(x, oneAtATime);
            ASSERT_EQ(window, oneWindow);
            for (std::int64_t t = 0; t < tokens; ++t)
                for (std::int64_t ch = 0; ch < C; ++ch) {
                    const std::size_t at = std::size_t(t * C + ch);
                    if (ch < c.c0 || ch >= c.c1) {
                        ASSERT_EQ(x[at], inputs[at]) << "channel " << ch << " outside";
                        continue;
                    }
                    std::vector<double>& s = seen[std::size_t(ch)];
                    s.push_back(inputs[at]);
                    double want = 0;
                    for (int j = 0; j < c.K; ++j)
                        want += double(w[std::size_t(j * C + ch)]) * s[s.size() - std::size_t(c.K) + std::size_t(j)];
                    ASSERT_NEAR(x[at], want, 1e-5) << "token " << t << " channel " << ch;
                }
            for (std::int64_t ch = 0; ch < C; ++ch)
                for (int j = 0; j < c.K - 1; ++j) {
                    const float got = window[std::size_t(j * C + ch)];
                    if (ch < c.c0 || ch >= c.c1)
                        ASSERT_EQ(got, before[std::size_t(j * C + ch)]) << "channel " << ch << " outside";
                    else
                        ASSERT_EQ(got, float(seen[std::size_t(ch)][seen[std::size_t(ch)].size() - std::size_t(c.K - 1) +
                                                                   std::size_t(j)]))
                            << "window of channel " << ch;
                }
        }
}

} // namespace
} // namespace parlune::tensor::kernels
