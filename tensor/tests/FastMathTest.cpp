#include "tensor/kernels/FastMath.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace parlune::tensor {
namespace {

// A zero norm epsilon over a zero row gives 0·∞ = NaN, which then reaches exp through softmax or
// SiLU. The sanitizer build compiles this file with float-cast-overflow checks (tensor/CMakeLists.txt),
// so a NaN converted to an integer inside exp fails the run.
TEST(FastMathTest, ExpOfSpecialValuesIsWhatTheCLibraryGives)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    volatile float inputs[] = {nan, -nan, inf, -inf, 0.0f, -0.0f, 89.0f, -104.0f, 88.0f, -87.0f};
    for (float x : inputs) {
        const float got = fastmath::exp(x), want = std::exp(x);
        SCOPED_TRACE(x);
        if (std::isnan(want)) {
            EXPECT_TRUE(std::isnan(got));
        } else if (want == 0.0f || std::isinf(want)) {
            EXPECT_EQ(got, want);
        } else {
            EXPECT_NEAR(got, want, want * 3e-7f);
        }
    }
    EXPECT_TRUE(std::isnan(fastmath::sigmoid(nan)));
    EXPECT_TRUE(std::isnan(fastmath::silu(nan)));
}

} // namespace
} // namespace parlune::tensor
