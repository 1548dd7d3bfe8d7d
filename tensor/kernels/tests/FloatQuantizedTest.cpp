// Block floating-point weights (mxfp4, nvfp4, mxfp8) against a float64 reference that reads the
// element and scale codes from their bit fields, on every instruction set this CPU has.

#include "tensor/kernels/Kernels.h"
#include "tensor/kernels/tests/IsaTesting.h"

#include "core/Error.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace k = parlune::tensor::kernels;
using k::Isa;
using k::QuantMode;
using k::QuantSpec;

namespace {

// Bit 3 is the sign, bits 1 and 2 the exponent, bit 0 the mantissa. Exponent 0 has no implicit
// one, so the magnitudes are 0, 0.5, 1, 1.5, 2, 3, 4 and 6; code 7 gives 1.5 * 2^2 = 6.
double referenceE2M1(unsigned c)
{
    const int exponent = (c >> 1) & 3, mantissa = c & 1;
    const double magnitude = exponent == 0 ? mantissa * 0.5 : std::ldexp(1.0 + mantissa / 2.0, exponent - 1);
    return (c & 8) ? -magnitude : magnitude;
}

// Only exponent 15 with mantissa 7 is NaN, in either sign; the rest of that exponent is finite and
// there is no infinity. The largest value is therefore 0x7e, 1.75 * 2^8 = 448, and the smallest
// nonzero magnitude is 2^-9.
double referenceE4M3(unsigned c)
{
    const int exponent = (c >> 3) & 15, mantissa = c & 7;
    if (exponent == 15 && mantissa == 7)
        return std::numeric_limits<double>::quiet_NaN();
    const double magnitude =
        exponent == 0 ? std::ldexp(mantissa / 8.0, -6) : std::ldexp(1.0 + mantissa / 8.0, exponent - 7);
    return (c & 0x80) ? -magnitude : magnitude;
}

// An nvfp4 scale is itself an E4M3 number and can be negative; the other two modes store a bare
// exponent with bias 127. So 126 means 0.5 for them, while 0x2a under nvfp4 means 1.25 * 2^-2 =
// 0.3125.
double referenceScale(QuantMode mode, unsigned c)
{
    return mode == QuantMode::nvfp4 ? referenceE4M3(c) : std::ldexp(1.0, int(c) - 127);
}

struct Mode {
    const char* name;
    QuantSpec q;
};
// Tests pick entries by index, so the order matters. The numbers are the bits of an element and
// the count of elements that share one scale.
const Mode kModes[] = {
    {"mxfp4", {4, 32, QuantMode::mxfp4}}, {"nvfp4", {4, 16, QuantMode::nvfp4}}, {"mxfp8", {8, 32, QuantMode::mxfp8}}};

// Random element codes (every finite one) and scale codes around 1 (for nvfp4 of either sign).
struct Packed {
    int64_t N, K;
    QuantSpec q;
    std::vector<uint32_t> w;
    std::vector<uint8_t> scales;
};

// K must be a multiple of the group size, or a group would run across two rows, and the codes must
// fill whole 32-bit words, since both buffer sizes come from integer division.
Packed randomPacked(int64_t N, int64_t K, QuantSpec q, uint32_t seed)
{
    std::mt19937 random(seed);
    Packed p{N, K, q, std::vector<uint32_t>(size_t(N * K * q.bits / 32), 0u),
             std::vector<uint8_t>(size_t(N * K / q.groupSize))};
    std::uniform_int_distribution<unsigned> code(0, (1u << q.bits) - 1);
    for (int64_t i = 0; i < N * K; ++i) {
        unsigned c = code(random);
        if (q.bits == 8 && (c & 0x7f) == 0x7f)
            c &= 0xfe; // not NaN
        // Codes are packed from the low bits up into zeroed words, and since 4 and 8 divide 32
        // none straddles two words: 4-bit element 9 lands in word 1 at bit 4.
        p.w[size_t(i * q.bits / 32)] |= c << (i * q.bits % 32);
    }
    // The mx range gives scales from 2^-7 to 2^5 and the nv range from 0.25 to 4; or-ing in 0x80
    // makes about one nvfp4 scale in five negative.
    std::uniform_int_distribution<unsigned> mx(120, 132), nv(0x28, 0x48);
    for (auto& s : p.scales)
        s = uint8_t(q.mode == QuantMode::nvfp4 ? nv(random) | (random() % 5 == 0 ? 0x80 : 0) : mx(random));
    return p;
}

// Undoes the packing of randomPacked in float64. Element and scale have at most four significant
// bits each, so their product is exact here and fits float32 exactly as well, which lets the tests
// compare decoded weights for equality.
std::vector<double> referenceDequant(const Packed& p)
{
    std::vector<double> out(size_t(p.N * p.K));
    for (int64_t n = 0; n < p.N; ++n)
        for (int64_t i = 0; i < p.K; ++i) {
            const int64_t bit = (n * p.K + i) * p.q.bits;
            const unsigned c = (p.w[size_t(bit / 32)] >> (bit % 32)) & ((1u << p.q.bits) - 1);
            const double value = p.q.bits == 4 ? referenceE2M1(c) : referenceE4M3(c);
            out[size_t(n * p.K + i)] =
                value * referenceScale(p.q.mode, p.scales[size_t((n * p.K + i) / p.q.groupSize)]);
        }
    return out;
}

std::vector<float> randomValues(size_t n, uint32_t seed)
{
    std::mt19937 random(seed);
    std::normal_distribution<float> d(0.0f, 1.0f);
    std::vector<float> v(n);
    for (auto& x : v)
        x = d(random);
    return v;
}

using k::tests::availableIsas;
using k::tests::IsaGuard;

} // namespace

TEST(FloatFormats, EveryCodeDecodesToItsBitFieldValue)
{
    for (unsigned c = 0; c < 16; ++c)
        EXPECT_EQ(double(k::e2m1ToFloat(uint8_t(c))), referenceE2M1(c)) << c;
    for (unsigned c = 0; c < 256; ++c) {
        const double want = referenceE4M3(c);
        if (std::isnan(want))
            EXPECT_TRUE(std::isnan(k::e4m3ToFloat(uint8_t(c)))) << c;
        else
            EXPECT_EQ(double(k::e4m3ToFloat(uint8_t(c))), want) << c;
    }
    EXPECT_EQ(k::e8m0ToFloat(127), 1.0f);
    // 2^-127 lies below the smallest normal float32, so merely moving the code into the exponent
    // field would give zero; the result has to be a subnormal.
    EXPECT_EQ(k::e8m0ToFloat(0), std::ldexp(1.0f, -127));
    EXPECT_EQ(k::e8m0ToFloat(254), std::ldexp(1.0f, 127));
    EXPECT_TRUE(std::isinf(k::e8m0ToFloat(255)));
}

TEST(FloatFormats, EncodingRoundsToNearestEvenAndSaturates)
{
    // Every finite code survives a round trip.
    for (unsigned c = 0; c < 256; ++c) {
        if ((c & 0x7f) != 0x7f) {
            // Codes are compared rather than values, so negative zero, 0x80 here and 8 in E2M1,
            // has to keep its sign bit.
            EXPECT_EQ(k::floatToE4M3(k::e4m3ToFloat(uint8_t(c))), c) << c;
        }
    }
    for (unsigned c = 0; c < 16; ++c)
        EXPECT_EQ(k::floatToE2M1(k::e2m1ToFloat(uint8_t(c))), c) << c;

    struct Case {
        float in;
        double e2m1, e4m3;
    };
    // A tie goes to the even code: in E2M1, 2.5 lies midway between 2 (code 4) and 3 (code 5) and
    // becomes 2, while 3.5 lies between 3 (code 5) and 4 (code 6) and becomes 4. Values past the
    // largest clamp to 6 or 448.
    const Case cases[] = {
        {0.25f, 0.0, 0.25},
        {0.75f, 1.0, 0.75},
        {1.25f, 1.0, 1.25},
        {1.0625f, 1.0, 1.0},
        {1.1875f, 1.0, 1.25},
        {2.5f, 2.0, 2.5},
        {3.5f, 4.0, 3.5},
        {5.0f, 4.0, 5.0},
        {7.0f, 6.0, 7.0},
        {-0.6f, -0.5, -0.625},
        {1000.0f, 6.0, 448.0},
        {-1.0e9f, -6.0, -448.0},
        {460.0f, 6.0, 448.0},
        {std::ldexp(1.0f, -10), 0.0, 0.0},                  // a tie with zero stays zero
        {std::ldexp(3.0f, -10), 0.0, std::ldexp(1.0, -8)},  // subnormal tie to the even step
        {std::ldexp(15.5f, -10), 0.0, std::ldexp(1.0, -6)}, // rounds up into the normals
    };
    for (const Case& c : cases) {
        // Decoding through the reference keeps an error in the library's own decoder from hiding
        // one in the encoder.
        EXPECT_EQ(referenceE2M1(k::floatToE2M1(c.in)), c.e2m1) << c.in;
        EXPECT_EQ(referenceE4M3(k::floatToE4M3(c.in)), c.e4m3) << c.in;
    }
    EXPECT_TRUE(std::isnan(k::e4m3ToFloat(k::floatToE4M3(std::nanf("")))));
}

TEST(FloatQuantize, ChoosesTheScaleFromTheLargestMagnitude)
{
    // One row of two groups for each mode: the group's largest magnitude over the format's largest
    // value, rounded to a power of two (E8M0) or to E4M3, then the elements rounded in that scale.
    struct Case {
        Mode mode;
        float largest;    // the first element of the first group
        float others[3];  // elements 1 .. 3 of that group
        unsigned scale;   // expected scale code
        double values[4]; // expected dequantised elements 0 .. 3
    };
    // In the first case 3 / 6 = 0.5 gives code 126, and 0.625 / 0.5 = 1.25 is a tie that falls to
    // 1, hence 0.5. For nvfp4, 1.8 / 6 = 0.3 rounds to the E4M3 value 0.3125; then 1.8 / 0.3125 =
    // 5.76 rounds to 6, so the largest element comes back as 1.875, above its input.
    const Case cases[] = {
        {kModes[0], 3.0f, {-0.75f, 0.3f, 0.625f}, 126, {3.0, -0.75, 0.25, 0.5}},
        {kModes[0], 4.5f, {0.5f, -2.6f, 0.2f}, 127, {4.0, 0.5, -3.0, 0.0}},               // 4.5 / 6 rounds to 2^0
        {kModes[1], 1.8f, {0.31f, -0.5f, 0.9f}, 0x2a, {1.875, 0.3125, -0.46875, 0.9375}}, // scale 0.3125
        {kModes[2], 56.0f, {1.0f, -0.3f, 0.0078125f}, 124, {56.0, 1.0, -0.3125, 0.0078125}},
    };
    for (const Case& c : cases) {
        const QuantSpec q = c.mode.q;
        // The second group stays all zero: its largest magnitude is 0, and it must still decode to
        // zeros rather than NaN.
        const int64_t K = 2 * q.groupSize;
        std::vector<float> w(size_t(K), 0.0f);
        w[0] = c.largest;
        for (int i = 0; i < 3; ++i)
            w[size_t(1 + i)] = c.others[i];
        std::vector<uint32_t> packed(size_t(K * q.bits / 32));
        std::vector<uint8_t> scales(2);
        k::quantizeFloat(w.data(), 1, K, q, packed.data(), scales.data());
        EXPECT_EQ(scales[0], c.scale) << c.mode.name << " " << c.largest;
        std::vector<float> out(static_cast<size_t>(K));
        k::dequantize(packed.data(), scales.data(), nullptr, k::ScaleType::f32, 1, K, q, out.data());
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(double(out[size_t(i)]), c.values[i]) << c.mode.name << " element " << i;
        for (int64_t i = 4; i < K; ++i)
            ASSERT_EQ(out[size_t(i)], 0.0f) << c.mode.name << " element " << i; // the zero group too
    }
}

TEST(FloatQuantizedMatmul, MatchesDoublePrecisionReference)
{
    IsaGuard guard;
    // M = 1, 2 and 5 take the fused product (its blocks of rows and a partial one), 16 and 40
    // dequantised panels with sgemm; N = 29 leaves a partial row unit.
    const int64_t N = 29, K = 320;
    for (const Mode& mode : kModes) {
        const Packed p = randomPacked(N, K, mode.q, 7);
        const auto w = referenceDequant(p);
        const auto bias = randomValues(size_t(N), 9);
        for (Isa isa : availableIsas()) {
            k::setIsa(isa);
            std::vector<float> decoded(size_t(N * K));
            k::dequantize(p.w.data(), p.scales.data(), nullptr, k::ScaleType::f32, N, K, mode.q, decoded.data());
            for (int64_t i = 0; i < N * K; ++i)
                ASSERT_EQ(double(decoded[size_t(i)]), w[size_t(i)]) << mode.name << " element " << i; // exact
            for (int64_t M : {1, 2, 5, 16, 40}) {
                const auto x = randomValues(size_t(M * K), uint32_t(M));
                // The NaN fill makes an output that the product leaves unwritten, or adds to, fail
                // the comparison.
                std::vector<float> y(size_t(M * N), std::nanf(""));
                k::quantizedMatmul(x.data(), M, K, p.w.data(), p.scales.data(), nullptr, k::ScaleType::f32, N, mode.q,
                                   y.data(), bias.data());
                for (int64_t m = 0; m < M; ++m)
                    for (int64_t n = 0; n < N; ++n) {
                        // The terms can cancel, so the bound follows the sum of their magnitudes
                        // rather than the result; a sum near zero would otherwise demand more than
                        // float32 can give.
                        double sum = bias[size_t(n)], magnitude = std::fabs(sum);
                        for (int64_t i = 0; i < K; ++i) {
                            const double t = double(x[size_t(m * K + i)]) * w[size_t(n * K + i)];
                            sum += t;
                            magnitude += std::fabs(t);
                        }
                        ASSERT_NEAR(y[size_t(m * N + n)], sum, 1e-5 * magnitude + 1e-6)
                            << mode.name << " isa " << int(isa) << " M " << M << " m " << m << " n " << n;
                    }
            }
        }
    }
}

TEST(FloatQuantizedMatmul, GatheredRowsAreTheDequantisedRows)
{
    IsaGuard guard;
    for (const Mode& mode : kModes) {
        const Packed p = randomPacked(6, 64, mode.q, 3);
        const auto w = referenceDequant(p);
        // The last row, the first and a repeated one, out of order: output follows the list, and a
        // repeated index gets its row again.
        const int64_t rows[] = {5, 0, 2, 2};
        for (Isa isa : availableIsas()) {
            k::setIsa(isa);
            std::vector<float> out(4 * 64);
            k::quantizedGatherRows(p.w.data(), p.scales.data(), nullptr, k::ScaleType::f32, 64, mode.q, rows, 4,
                                   out.data());
            for (int r = 0; r < 4; ++r)
                for (int j = 0; j < 64; ++j)
                    ASSERT_EQ(double(out[size_t(r * 64 + j)]), w[size_t(rows[r] * 64 + j)]) << mode.name;
        }
    }
}

TEST(FloatQuantize, RefusesWidthsAndGroupsOtherThanTheFormats)
{
    const std::vector<float> w(64, 1.0f);
    std::vector<uint32_t> packed(16);
    std::vector<uint8_t> scales(4);
    // Each entry bends one field of a valid spec: the group size in the first and third, the
    // element width in the second and fourth.
    const QuantSpec wrong[] = {
        {4, 64, QuantMode::mxfp4}, {8, 32, QuantMode::mxfp4}, {4, 32, QuantMode::nvfp4}, {4, 32, QuantMode::mxfp8}};
    for (const QuantSpec& q : wrong)
        EXPECT_THROW(k::quantizeFloat(w.data(), 1, 64, q, packed.data(), scales.data()), parlune::Error)
            << q.bits << " " << q.groupSize;
    EXPECT_THROW(k::quantizeFloat(w.data(), 1, 48, kModes[0].q, packed.data(), scales.data()), parlune::Error);
    // The affine entry points do not take the float formats' uint8 scales as theirs.
    std::vector<float> fs(4), fb(4);
    EXPECT_THROW(k::quantize(w.data(), 1, 64, kModes[0].q, packed.data(), fs.data(), fb.data()), parlune::Error);
    EXPECT_FALSE(k::preparedRowSupported(kModes[2].q, 64));
}
