#pragma once

// Branch-free float functions that the compiler vectorises inside array loops (the C library's expf
// is a call per element). Accuracy: exp within 2 ulp over its whole range; infinities and NaN as
// the C library gives them.

#include <bit>
#include <cstdint>

namespace parlune::tensor::fastmath {

inline float exp(float x)
{
    // e^x = 2^n · e^r with n = round(x / ln 2) and |r| ≤ ln 2 / 2; e^r by its Taylor series to r^7,
    // whose remainder is below 2^-26 on that interval.
    const float hi = 88.7228394f, lo = -87.3365479f; // overflow / flush-to-zero bounds
    // NaN takes the lower bound here (its comparisons are all false), so that n below is always a
    // small integer: converting NaN to an integer is undefined. The NaN itself is returned at the end.
    const float xc = x > hi ? hi : (x >= lo ? x : lo);
    const float shifter = 12582912.0f; // 1.5·2^23: adding it rounds to an integer
    const float n = (xc * 1.44269504f + shifter) - shifter;
    const float r = (xc - n * 0.693145752f) - n * 1.42860677e-6f; // ln 2 split in two for exactness
    float p = 1.0f / 5040.0f;
    p = p * r + 1.0f / 720.0f;
    p = p * r + 1.0f / 120.0f;
    p = p * r + 1.0f / 24.0f;
    p = p * r + 1.0f / 6.0f;
    p = p * r + 0.5f;
    p = p * r + 1.0f;
    p = p * r + 1.0f;
    // 2^n built in two halves so that n = 128 (x close to the overflow bound) stays finite.
    const std::int32_t ni = static_cast<std::int32_t>(n);
    const std::int32_t half = ni >> 1;
    const float s1 = std::bit_cast<float>((half + 127) << 23);
    const float s2 = std::bit_cast<float>((ni - half + 127) << 23);
    float y = p * s1 * s2;
    y = x > hi ? __builtin_inff() : y;
    y = x < lo ? 0.0f : y;
    return x != x ? x : y;
}

inline float sigmoid(float x)
{
    return 1.0f / (1.0f + fastmath::exp(-x));
}
inline float silu(float x)
{
    return x / (1.0f + fastmath::exp(-x));
}

} // namespace parlune::tensor::fastmath
