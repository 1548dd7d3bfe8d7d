// The MLP gates and the attention output gate against their float64 definitions, out to arguments
// where exp overflows.

#include "tensor/kernels/Gates.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace parlune::tensor::kernels {
namespace {

// Each gate works in place: y holds x on entry and the gated product with u on return, so every
// case starts from a fresh copy of x.
TEST(Gates, MatchTheirDefinitionsAcrossTheRange)
{
    std::vector<float> x;
    for (float v = -12.0f; v <= 12.0f; v += 0.37f)
        x.push_back(v);
    // exp(90) is already past float32's range, while exp(300) still fits a double, so the
    // reference stays finite at every argument here.
    for (float v : {0.0f, -0.0f, 1e-20f, -90.0f, -200.0f, 95.0f, 300.0f})
        x.push_back(v);
    std::vector<float> u(x.size());
    // Factors cycle from 0.5 to 2.0 and are never zero, so none can mask a wrong gate value.
    for (std::size_t i = 0; i < u.size(); ++i)
        u[i] = 0.5f + float(i % 7) * 0.25f;

    struct Case {
        const char* name;
        void (*gate)(float* y, const float* u, std::int64_t n);
        double (*want)(double);
    } cases[] = {
        {"silu", siluGate, [](double v) { return v / (1.0 + std::exp(-v)); }},
        {"gelu", geluTanhGate,
         [](double v) { return 0.5 * v * (1.0 + std::tanh(std::sqrt(2.0 / M_PI) * (v + 0.044715 * v * v * v))); }},
        // u·sigmoid(x), with x as the gate.
        {"sigmoid",
         [](float* y, const float* factor, std::int64_t n) {
             // sigmoidGate wants the factor in y and the gate apart, so x is saved before y is
             // overwritten.
             const std::vector<float> g(y, y + n);
             std::copy(factor, factor + n, y);
             sigmoidGate(y, g.data(), n);
         },
         [](double v) { return 1.0 / (1.0 + std::exp(-v)); }},
    };
    for (const Case& c : cases) {
        std::vector<float> y = x;
        c.gate(y.data(), u.data(), std::int64_t(y.size()));
        for (std::size_t i = 0; i < x.size(); ++i) {
            const double want = c.want(x[i]) * u[i];
            ASSERT_TRUE(std::isfinite(y[i])) << c.name << " at " << x[i];
            // The absolute term covers results near zero; the relative one dominates for large
            // ones, as silu at 300 with factor 0.75 gives 225 ± 0.00225.
            EXPECT_NEAR(y[i], want, 1e-6 + 1e-5 * std::abs(want)) << c.name << " at " << x[i];
        }
    }
}

} // namespace
} // namespace parlune::tensor::kernels
