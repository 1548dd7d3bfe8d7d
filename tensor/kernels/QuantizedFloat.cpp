// Block floating-point weights (mxfp4, nvfp4, mxfp8): value tables, conversions, quantisation and
// the portable kernels.

#include "tensor/kernels/Kernels.h"
#include "tensor/kernels/KernelsDetail.h"

#include "core/Error.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>

namespace parlune::tensor::kernels {

namespace detail {

// Indexed by the 4-bit code: bit 3 is the sign and the low three bits pick the magnitude. The AVX2
// decoder loads the first eight entries as its magnitude table, so the non-negative half must stay
// first and in this order.
const float kE2M1Values[16] = {0.0f,  0.5f,  1.0f,  1.5f,  2.0f,  3.0f,  4.0f,  6.0f,
                               -0.0f, -0.5f, -1.0f, -1.5f, -2.0f, -3.0f, -4.0f, -6.0f};

const float* e4m3Values()
{
    // Built on the first call and shared by all later ones; initialisation of a function-local
    // static is thread-safe.
    static const std::array<float, 256> table = [] {
        std::array<float, 256> t{};
        for (int c = 0; c < 256; ++c) {
            // Bit 7 is the sign, bits 6 to 3 the exponent, bits 2 to 0 the mantissa. Code 0x38 has
            // exponent 7 and mantissa 0, so 8 · 2^-3 = 1; code 0x7e gives 14 · 2^5 = 448, the
            // largest finite value.
            const int exponent = (c >> 3) & 15, mantissa = c & 7;
            float magnitude;
            if (exponent == 15 && mantissa == 7)
                magnitude = std::numeric_limits<float>::quiet_NaN();
            else if (exponent == 0)
                magnitude = std::ldexp(float(mantissa), -9); // subnormal: m/8 · 2^-6
            else
                magnitude = std::ldexp(float(8 + mantissa), exponent - 10);
            t[size_t(c)] = (c & 0x80) ? -magnitude : magnitude;
        }
        return t;
    }();
    return table.data();
}

} // namespace detail

float e2m1ToFloat(uint8_t code)
{
    return detail::kE2M1Values[code & 15];
}

float e4m3ToFloat(uint8_t code)
{
    return detail::e4m3Values()[code];
}

float e8m0ToFloat(uint8_t code)
{
    // quantizeFloat stores 255 for a group whose wanted scale is not finite. Dividing by infinity
    // then turns the group's finite elements into zero codes.
    if (code == 255)
        return std::numeric_limits<float>::infinity();
    return std::ldexp(1.0f, int(code) - 127);
}

float floatModeScale(QuantMode mode, uint8_t code)
{
    return detail::groupScale(mode, code, detail::e4m3Values());
}

uint8_t floatToE2M1(float f)
{
    // E2M1 has no NaN code, so NaN becomes the largest positive magnitude, 6.
    if (std::isnan(f))
        return 0x7;
    const uint8_t sign = std::signbit(f) ? 0x8 : 0x0;
    const float a = std::fabs(f);
    // Midpoints between neighbouring values; a tie goes to the even code (mantissa bit clear).
    uint8_t code;
    // Anything above 5, infinity included, saturates at 6. The comparisons alternate between > and
    // >= to settle ties: 5.0 falls to code 6 (4.0), while 3.5 rises to it.
    if (a > 5.0f)
        code = 7;
    else if (a >= 3.5f)
        code = 6;
    else if (a > 2.5f)
        code = 5;
    else if (a >= 1.75f)
        code = 4;
    else if (a > 1.25f)
        code = 3;
    else if (a >= 0.75f)
        code = 2;
    else if (a > 0.25f)
        code = 1;
    else
        code = 0;
    return uint8_t(code | sign);
}

uint8_t floatToE4M3(float f)
{
    if (std::isnan(f))
        return 0x7f;
    const uint8_t sign = std::signbit(f) ? 0x80 : 0x00;
    const double a = std::fabs(double(f));
    // Returning here also keeps infinity away from frexp, which leaves the exponent unspecified
    // for it.
    if (a >= 464.0) // the midpoint above 448 (and infinity) saturates
        return uint8_t(sign | 0x7e);
    int code;
    if (a < std::ldexp(1.0, -6)) {
        code = int(std::nearbyint(std::ldexp(a, 9))); // subnormal steps of 2^-9; 8 is the smallest normal
    } else {
        // For a = 1.95, e is 1 and exponent 0; 15.6 rounds to 16, so mantissa is 8 and the code 56
        // + 8 = 64, which decodes to 2.0.
        int e;
        std::frexp(a, &e); // a = f · 2^e, f in [0.5, 1)
        const int exponent = e - 1;
        const double mantissa = std::nearbyint(std::ldexp(a, 3 - exponent)) - 8; // 0 .. 8
        code = ((exponent + 7) << 3) + int(mantissa); // a carry out of the mantissa raises the exponent
    }
    return uint8_t(sign | std::min(code, 0x7e));
}

void detail::checkFloatModeSpec(QuantSpec q, int64_t K)
{
    // The kernels rely on these sizes: the scalar product buffers a group in 32 floats, and the
    // AVX2 product steps through a group 16 elements at a time.
    const bool ok = (q.mode == QuantMode::mxfp4 && q.bits == 4 && q.groupSize == 32) ||
                    (q.mode == QuantMode::nvfp4 && q.bits == 4 && q.groupSize == 16) ||
                    (q.mode == QuantMode::mxfp8 && q.bits == 8 && q.groupSize == 32);
    if (!ok)
        throw Error("Unsupported quantisation: " + std::to_string(q.bits) + " bits in groups of " +
                    std::to_string(q.groupSize) +
                    " (mxfp4 is 4 bits in groups of 32, nvfp4 4 bits in groups of 16, mxfp8 8 bits in groups of 32).");
    if (K <= 0 || K % q.groupSize != 0)
        throw Error("Cannot quantise rows of " + std::to_string(K) + " elements in groups of " +
                    std::to_string(q.groupSize) + ": the row length must be a positive multiple of the group size.");
}

void quantizeFloat(const float* w, int64_t N, int64_t K, QuantSpec q, uint32_t* wq, uint8_t* scales)
{
    if (!isFloatMode(q.mode))
        throw Error("quantizeFloat needs a block floating-point mode.");
    checkQuantSpec(q, K);
    if (N < 0)
        throw Error("Negative dimension in quantisation.");
    const float largest = q.bits == 4 ? 6.0f : 448.0f;
    // The callback settles one group: it derives the scale from the largest magnitude, stores its
    // code at scales[index] and returns the encoder for that group's elements.
    detail::quantizeGroups(w, N, K, q, wq, [&](int64_t index, const float* v) {
        float amax = 0.0f;
        // std::max keeps its first argument when the comparison is false, so a NaN element does
        // not affect amax.
        for (int i = 0; i < q.groupSize; ++i)
            amax = std::max(amax, std::fabs(v[i]));
        const float wanted = amax / largest;
        uint8_t code;
        if (q.mode == QuantMode::nvfp4) {
            code = floatToE4M3(wanted);
        } else if (wanted == 0.0f) {
            code = 0;
        } else if (!std::isfinite(wanted)) {
            code = 255;
        } else {
            // The scale is the power of two nearest in log2, not the next one up, so the peak may
            // saturate: with 4 bits, amax = 8.4 wants 1.4, gets scale 1 and is stored as 6.
            const int exponent = int(std::round(std::log2(wanted)));
            // The clamp keeps codes within 0 .. 254, leaving 255 for the non-finite case.
            code = uint8_t(std::clamp(exponent, -127, 127) + 127);
        }
        scales[index] = code;
        // Elements are divided by the decoded scale rather than by wanted, because the decoded one
        // is what the kernels multiply by.
        const float scale = floatModeScale(q.mode, code);
        return [scale, bits = q.bits](float value) -> uint32_t {
            // A zero scale would make 0 / 0 a NaN, which the encoders do not map to zero.
            const float x = scale == 0.0f ? 0.0f : value / scale;
            return bits == 4 ? floatToE2M1(x) : floatToE4M3(x);
        };
    });
}

namespace detail {
namespace {

// Element i of a packed row, as a float of the element format.
inline float elementValue(const FloatQuantView& v, const uint32_t* row, int64_t i)
{
    // Elements are packed from the low bits up: 4-bit element 10 is in word 1 at shift 8.
    if (v.q.bits == 4)
        return kE2M1Values[(row[i >> 3] >> ((i & 7) * 4)) & 15u];
    return e4m3Values()[(row[i >> 2] >> ((i & 3) * 8)) & 255u];
}

void scalarFloatDecodeRows(const FloatQuantView& v, int64_t n0, int64_t n1, float* out, int64_t ldo)
{
    const int G = v.q.groupSize;
    for (int64_t n = n0; n < n1; ++n) {
        const uint32_t* row = v.w + n * v.rowWords();
        // Output starts at row n0, whereas the product below indexes y by the absolute row n.
        float* o = out + (n - n0) * ldo;
        for (int64_t g = 0; g < v.groupsPerRow(); ++g) {
            const float s = floatModeScale(v.q.mode, v.scales[n * v.groupsPerRow() + g]);
            for (int64_t i = g * G; i < (g + 1) * G; ++i)
                o[i] = elementValue(v, row, i) * s;
        }
    }
}

void scalarFloatRowsProduct(const FloatQuantView& v, const float* x, int64_t M, int64_t n0, int64_t n1, float* y,
                            int64_t ldy, const float* bias)
{
    const int G = v.q.groupSize;
    float group[32];
    for (int64_t n = n0; n < n1; ++n) {
        for (int64_t m = 0; m < M; ++m)
            y[m * ldy + n] = 0.0f;
        const uint32_t* row = v.w + n * v.rowWords();
        for (int64_t g = 0; g < v.groupsPerRow(); ++g) {
            const float s = floatModeScale(v.q.mode, v.scales[n * v.groupsPerRow() + g]);
            // Each group is decoded once and reused for all M rows of x; its scale is applied once
            // to the finished sum.
            for (int i = 0; i < G; ++i)
                group[i] = elementValue(v, row, g * G + i);
            for (int64_t m = 0; m < M; ++m) {
                const float* xr = x + m * v.K + g * G;
                float sum = 0.0f;
                for (int i = 0; i < G; ++i)
                    sum += xr[i] * group[i];
                y[m * ldy + n] += s * sum;
            }
        }
        if (bias)
            for (int64_t m = 0; m < M; ++m)
                y[m * ldy + n] += bias[n];
    }
}

} // namespace

const FloatQuantKernels& scalarFloatKernels()
{
    static const FloatQuantKernels table{&scalarFloatDecodeRows, &scalarFloatRowsProduct};
    return table;
}

} // namespace detail
} // namespace parlune::tensor::kernels
