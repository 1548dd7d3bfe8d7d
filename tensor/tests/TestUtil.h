/*
 * Gives tensor tests seeded uniform inputs, as plain vectors or float arrays, and an elementwise
 * comparison against expected values.
 */
#pragma once

#include "tensor/Array.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace parlune::tensor::testing {

inline std::vector<float> randomValues(std::size_t n, unsigned seed, float lo = -1.0f, float hi = 1.0f)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(lo, hi);
    std::vector<float> v(n);
    for (auto& x : v)
        x = d(rng);
    return v;
}

inline Array randomArray(Shape shape, unsigned seed, float lo = -1.0f, float hi = 1.0f)
{
    // The count is taken before the shape is moved into the array.
    const auto n = static_cast<std::size_t>(shapeSize(shape));
    return Array::fromFloats(randomValues(n, seed, lo, hi), std::move(shape));
}

// Every element within `tol` (absolute) of the expected values, in order.
inline void expectClose(const Array& actual, const std::vector<float>& expected, float tol)
{
    const auto got = actual.toFloats();
    // A size mismatch returns here, before the loop can index past `expected`; the calling test
    // itself carries on.
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i)
        ASSERT_NEAR(got[i], expected[i], tol) << "at flat index " << i;
}

} // namespace parlune::tensor::testing
