// Row reductions on every instruction set this CPU has: the first largest value as std::max_element
// finds it, and sums of squares in double precision.

#include "tensor/kernels/Reductions.h"

#include "IsaTesting.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace parlune::tensor::kernels {
namespace {

TEST(Reductions, FirstLargestIsWhatMaxElementFinds)
{
    // The vector scan must pick what std::max_element picks: the first of equal maxima, NaNs passed
    // over (unless first), a maximum in the vector body or in the scalar tail, at any length.
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        std::size_t n;
        std::vector<std::pair<std::size_t, float>> set; // on a base of -1
    };
    const Case cases[] = {
        {"one", 1, {}},
        {"tie in the body", 1000, {{70, 5.0f}, {300, 5.0f}}},
        {"maximum in the tail", 1003, {{1001, 2.0f}, {7, 1.5f}}},
        {"NaNs passed over", 64, {{3, nan}, {40, 0.5f}, {41, nan}}},
        {"NaN first", 64, {{0, nan}, {10, 3.0f}}},
        {"signed zeros tie", 48, {{9, -0.0f}, {33, 0.0f}}},
        {"all minus infinity", 40, {{0, -inf}}},
        {"infinity late", 250000, {{249999, inf}, {5, 9.0f}}},
    };
    const tests::IsaGuard guard;
    for (const Case& c : cases) {
        std::vector<float> x(c.n, c.name == std::string("all minus infinity") ? -inf : -1.0f);
        for (auto [i, v] : c.set)
            x[i] = v;
        const auto want = std::size_t(std::max_element(x.begin(), x.end()) - x.begin());
        for (Isa isa : tests::availableIsas()) {
            setIsa(isa);
            EXPECT_EQ(firstLargest(x.data(), x.size()), want) << c.name << " isa " << int(isa);
        }
    }
}

TEST(Reductions, SumsOfSquaresInDoublePrecision)
{
    const tests::IsaGuard guard;
    for (Isa isa : tests::availableIsas())
        for (const std::int64_t n : {0, 5, 16, 37, 2560}) {
            setIsa(isa);
            std::vector<float> x(static_cast<std::size_t>(n));
            double want = 0;
            for (std::int64_t i = 0; i < n; ++i) {
                // Magnitudes far apart, which a float32 sum would lose.
                x[std::size_t(i)] = (i % 3 == 0 ? 3e4f : 1e-3f) * float(1 + i % 7) * (i % 2 ? -1.0f : 1.0f);
                want += double(x[std::size_t(i)]) * x[std::size_t(i)];
            }
            EXPECT_NEAR(sumOfSquares(x.data(), n), want, 1e-12 * want) << "isa " << int(isa) << " n " << n;
        }
}

} // namespace
} // namespace parlune::tensor::kernels
