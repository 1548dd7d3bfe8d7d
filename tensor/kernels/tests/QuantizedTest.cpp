#include "tensor/kernels/Kernels.h"
#include "tensor/kernels/tests/IsaTesting.h"
#include "tensor/kernels/tests/QuantizedFixtures.h"

#include "core/Error.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace k = parlune::tensor::kernels;
using k::Isa;
using k::QuantSpec;
using k::ScaleType;

namespace {

using k::tests::randomValues;

struct Quantized {
    int64_t N, K;
    QuantSpec q;
    std::vector<uint32_t> w;
    std::vector<float> scales, biases;
};

Quantized quantizeRandom(int64_t N, int64_t K, QuantSpec q, uint32_t seed)
{
    Quantized r{N,
                K,
                q,
                std::vector<uint32_t>(size_t(N * K * q.bits / 32)),
                std::vector<float>(size_t(N * K / q.groupSize)),
                std::vector<float>(size_t(N * K / q.groupSize))};
    const auto w = randomValues(size_t(N * K), seed);
    k::quantize(w.data(), N, K, q, r.w.data(), r.scales.data(), r.biases.data());
    return r;
}

// Scales and biases stored in the requested type (rounded), plus the values they really hold.
struct StoredScales {
    std::vector<uint16_t> half;
    std::vector<float> exact;
    const void* scalesPtr = nullptr;
};

void store(const std::vector<float>& in, ScaleType st, std::vector<uint16_t>& half, std::vector<float>& exact)
{
    half.assign(in.size(), 0);
    exact = in;
    for (size_t i = 0; i < in.size(); ++i) {
        if (st == ScaleType::bf16) {
            half[i] = k::floatToBf16(in[i]);
            exact[i] = k::bf16ToFloat(half[i]);
        } else if (st == ScaleType::f16) {
            half[i] = k::floatToHalf(in[i]);
            exact[i] = k::halfToFloat(half[i]);
        }
    }
}

// Element i of a packed row, read bit by bit: the reference for the packed layout.
uint32_t referenceElement(const std::vector<uint32_t>& words, int64_t rowWords, int64_t n, int64_t i, int bits)
{
    uint32_t v = 0;
    for (int b = 0; b < bits; ++b) {
        const int64_t bit = i * bits + b;
        v |= ((words[size_t(n * rowWords + bit / 32)] >> (bit % 32)) & 1u) << b;
    }
    return v;
}

std::vector<double> referenceDequant(const Quantized& r, const std::vector<float>& scales,
                                     const std::vector<float>& biases)
{
    std::vector<double> out(size_t(r.N * r.K));
    const int64_t rowWords = r.K * r.q.bits / 32;
    for (int64_t n = 0; n < r.N; ++n)
        for (int64_t i = 0; i < r.K; ++i) {
            const size_t g = size_t(n * (r.K / r.q.groupSize) + i / r.q.groupSize);
            out[size_t(n * r.K + i)] =
                double(scales[g]) * referenceElement(r.w, rowWords, n, i, r.q.bits) + double(biases[g]);
        }
    return out;
}

using k::tests::availableIsas;
using k::tests::IsaGuard;
using k::tests::isaName;

constexpr int kAllBits[] = {2, 3, 4, 5, 6, 8};
constexpr int kAllGroups[] = {32, 64, 128};

} // namespace

TEST(AffineQuantize, RoundTripStaysWithinHalfAStepForEveryMode)
{
    for (int bits : kAllBits)
        for (int group : kAllGroups) {
            SCOPED_TRACE("bits " + std::to_string(bits) + " group " + std::to_string(group));
            const QuantSpec q{bits, group};
            const int64_t N = 5, K = 256;
            auto w = randomValues(size_t(N * K), uint32_t(bits * 1000 + group), -2.0f, 1.5f);
            w[3] = 0.0f; // zero must come back as (nearly) zero
            std::vector<uint32_t> wq(size_t(N * K * bits / 32));
            std::vector<float> s(size_t(N * K / group)), b(s.size()), back(w.size());
            k::quantize(w.data(), N, K, q, wq.data(), s.data(), b.data());
            k::dequantize(wq.data(), s.data(), b.data(), ScaleType::f32, N, K, q, back.data());
            const float levels = float((1 << bits) - 1);
            for (int64_t i = 0; i < N * K; ++i) {
                const size_t g = size_t(i / group);
                const float step = std::fabs(s[g]);
                // The scale is nudged so that one end of the range lands on a level; values past the
                // far end are clipped to the last level, at most one step away.
                const float t = (w[size_t(i)] - b[g]) / s[g];
                const bool inRange = t >= -0.5f && t <= levels + 0.5f;
                const float bound = (inRange ? 0.5f : 1.0f) * step * 1.0001f + 1e-6f;
                ASSERT_LE(std::fabs(back[size_t(i)] - w[size_t(i)]), bound) << "element " << i;
            }
            // Zero sits on a level, so it comes back up to float rounding only.
            EXPECT_LE(std::fabs(back[3]), std::fabs(s[0]) * 1e-5f);
        }
}

TEST(AffineQuantize, ChoosesScaleAndBiasFromTheLargerEnd)
{
    // Group with min -3 (the larger magnitude), max 1, 2 bits: scale 4/3, q0 = rint(-2.25) = -2,
    // so scale becomes 1.5 and bias -3; values map to levels rint((w + 3) / 1.5) clipped to 3.
    std::vector<float> w(32, 0.0f);
    w[0] = -3.0f;
    w[1] = 1.0f;
    w[2] = -1.5f;
    std::vector<uint32_t> wq(4); // room for the 4-bit row below
    float s = 0, b = 0;
    k::quantize(w.data(), 1, 32, QuantSpec{2, 32}, wq.data(), &s, &b);
    EXPECT_FLOAT_EQ(s, 1.5f);
    EXPECT_FLOAT_EQ(b, -3.0f);
    EXPECT_EQ(wq[0] & 3u, 0u);        // -3 -> 0
    EXPECT_EQ((wq[0] >> 2) & 3u, 3u); // 1 -> rint(2.67) = 3
    EXPECT_EQ((wq[0] >> 4) & 3u, 1u); // -1.5 -> 1
    EXPECT_EQ((wq[0] >> 6) & 3u, 2u); // 0 -> 2, exactly zero

    // Larger end positive: the scale is negative and the bias is the maximum.
    std::vector<float> p(32, 0.5f);
    p[0] = 4.0f;
    k::quantize(p.data(), 1, 32, QuantSpec{4, 32}, wq.data(), &s, &b);
    EXPECT_LT(s, 0.0f);
    EXPECT_FLOAT_EQ(b, 4.0f);
    EXPECT_EQ(wq[0] & 15u, 0u);

    // A constant group reproduces its value exactly.
    std::vector<float> c(64, 0.25f), back(64);
    std::vector<uint32_t> cq(16);
    k::quantize(c.data(), 1, 64, QuantSpec{8, 64}, cq.data(), &s, &b);
    k::dequantize(cq.data(), &s, &b, ScaleType::f32, 1, 64, QuantSpec{8, 64}, back.data());
    for (float v : back)
        EXPECT_FLOAT_EQ(v, 0.25f);
}

// Hand-packed rows of 32 levels: level 0 is the top level, level 1 is 0, level i is (5i + 3) mod 2^bits.
struct PackedCase {
    int bits;
    std::vector<uint32_t> words;
};

const PackedCase kPackedCases[] = {
    {2, {0x93939393u, 0x93939393u}},
    // 3 bits: eight levels in three bytes, level i at stream bits [3i, 3i + 3).
    {3, {0x43c67547u, 0x7543c675u, 0xc67543c6u}},
    // 4 bits: byte 0 holds level 0 (15) in its low nibble and level 1 (0) in its high one.
    {4, {0x61c72d0fu, 0xe94fa50bu, 0x61c72d83u, 0xe94fa50bu}},
    // 5 bits: level 6 straddles words 0 and 1.
    {5, {0x7979341fu, 0xfd560b30u, 0x77137249u, 0x1bb45871u, 0xf668f514u}},
    // 6 bits: four levels in three bytes; level 5 straddles words 0 and 1.
    {6, {0x1748d03fu, 0x5c2b9a17u, 0x38913febu, 0x2789d613u, 0x503bdb1bu, 0x79950f28u}},
    {8, {0x120d00ffu, 0x26211c17u, 0x3a35302bu, 0x4e49443fu, 0x625d5853u, 0x76716c67u, 0x8a85807bu, 0x9e99948fu}},
};

uint32_t handLevel(int bits, int i)
{
    const uint32_t top = (1u << bits) - 1u;
    return i == 0 ? top : i == 1 ? 0u : uint32_t(5 * i + 3) & top;
}

TEST(AffineQuantize, PackedLayoutMatchesHandPackedRows)
{
    IsaGuard guard;
    for (const PackedCase& c : kPackedCases) {
        SCOPED_TRACE("bits " + std::to_string(c.bits));
        const QuantSpec q{c.bits, 32};
        // Decoding: with scale 1 and bias 0 every path yields the levels themselves.
        const float one = 1.0f, zero = 0.0f;
        for (Isa isa : availableIsas()) {
            k::setIsa(isa);
            std::vector<float> out(32);
            k::dequantize(c.words.data(), &one, &zero, ScaleType::f32, 1, 32, q, out.data());
            for (int i = 0; i < 32; ++i)
                ASSERT_EQ(out[size_t(i)], float(handLevel(c.bits, i))) << isaName(isa) << " " << i;
        }
        // Encoding: values top - level span [0, top], so the scale is -1 and the bias the top level,
        // and the stored levels are the hand-packed ones.
        const float top = float((1 << c.bits) - 1);
        std::vector<float> w(32);
        for (int i = 0; i < 32; ++i)
            w[size_t(i)] = top - float(handLevel(c.bits, i));
        std::vector<uint32_t> wq(c.words.size(), 0xdeadbeefu);
        float s = 0, b = 0;
        k::quantize(w.data(), 1, 32, q, wq.data(), &s, &b);
        EXPECT_EQ(s, -1.0f);
        EXPECT_EQ(b, top);
        EXPECT_EQ(wq, c.words);
    }
}

namespace {

struct Product {
    int64_t M, N, K;
};

// Checks y = x . dequant(W)^T (+ bias) against a double-precision reference for one configuration.
void checkProduct(QuantSpec q, Product p, ScaleType st, bool withBias, uint32_t seed)
{
    const Quantized r = quantizeRandom(p.N, p.K, q, seed);
    std::vector<uint16_t> s16, b16;
    std::vector<float> sExact, bExact;
    store(r.scales, st, s16, sExact);
    store(r.biases, st, b16, bExact);
    const void* sp = st == ScaleType::f32 ? static_cast<const void*>(r.scales.data()) : s16.data();
    const void* bp = st == ScaleType::f32 ? static_cast<const void*>(r.biases.data()) : b16.data();

    const auto x = randomValues(size_t(p.M * p.K), seed + 1);
    const auto bias = randomValues(size_t(p.N), seed + 2);
    std::vector<float> y(size_t(p.M * p.N), std::nanf(""));
    k::quantizedMatmul(x.data(), p.M, p.K, r.w.data(), sp, bp, st, p.N, q, y.data(), withBias ? bias.data() : nullptr);

    const auto w = referenceDequant(r, sExact, bExact);
    for (int64_t m = 0; m < p.M; ++m)
        for (int64_t n = 0; n < p.N; ++n) {
            double sum = withBias ? bias[size_t(n)] : 0.0, magnitude = std::fabs(sum);
            for (int64_t i = 0; i < p.K; ++i) {
                const double t = double(x[size_t(m * p.K + i)]) * w[size_t(n * p.K + i)];
                sum += t;
                magnitude += std::fabs(t);
            }
            // float32 accumulation: a few units of rounding per term in the worst case, far less typically.
            const double tolerance = 2e-5 * magnitude + 1e-6;
            ASSERT_NEAR(y[size_t(m * p.N + n)], sum, tolerance) << "m " << m << " n " << n;
        }
}

} // namespace

TEST(QuantizedMatmul, MatchesDoublePrecisionReference)
{
    IsaGuard guard;
    // Odd N leaves partial row tiles; K = 1152 spans several decode blocks; M = 1, 3 and 4 multiply
    // packed levels directly; M = 17 and 64 decode tiles and leave a single row after the paired
    // rows (or, for the portable path, call sgemm); M = 257 dequantises panels and calls sgemm.
    const Product products[] = {{1, 37, 256}, {3, 21, 1152}, {4, 11, 128}, {17, 13, 384}, {64, 19, 256}, {257, 9, 128}};
    const ScaleType types[] = {ScaleType::f32, ScaleType::bf16, ScaleType::f16};
    uint32_t seed = 1;
    for (Isa isa : availableIsas()) {
        k::setIsa(isa);
        for (size_t bi = 0; bi < std::size(kAllBits); ++bi)
            for (size_t pi = 0; pi < std::size(products); ++pi)
                for (size_t ti = 0; ti < std::size(types); ++ti) {
                    const QuantSpec q{kAllBits[bi], kAllGroups[(bi + pi + ti) % 3]};
                    const Product p = products[pi];
                    SCOPED_TRACE(std::string(isaName(isa)) + " bits " + std::to_string(q.bits) + " group " +
                                 std::to_string(q.groupSize) + " M " + std::to_string(p.M) + " N " +
                                 std::to_string(p.N) + " K " + std::to_string(p.K) + " scales " + std::to_string(ti));
                    checkProduct(q, p, types[ti], (pi + ti) % 2 == 0, seed++);
                    if (HasFatalFailure())
                        return;
                }
    }
}

TEST(QuantizedMatmul, StreamedFewRowProductsMatchReference)
{
    IsaGuard guard;
    // 4- and 8-bit weights with up to 16 rows of x read whole vectors of packed words. K = 32 leaves
    // a single partial vector; 4160 elements in groups of 32 cross a batch of converted scales and end
    // on a partial vector; odd N leaves rows outside the row tiles.
    struct Case {
        Product p;
        int group;
    };
    const Case cases[] = {{{1, 7, 32}, 32},  {{1, 37, 4160}, 32},   {{1, 19, 640}, 128}, {{2, 5, 96}, 32},
                          {{5, 9, 640}, 64}, {{14, 11, 1152}, 128}, {{16, 3, 4160}, 32}, {{9, 13, 256}, 64}};
    const ScaleType types[] = {ScaleType::f32, ScaleType::bf16, ScaleType::f16};
    uint32_t seed = 100;
    for (Isa isa : availableIsas()) {
        k::setIsa(isa);
        for (int bits : {4, 8})
            for (size_t ci = 0; ci < std::size(cases); ++ci)
                for (size_t ti = 0; ti < std::size(types); ++ti) {
                    const Case& c = cases[ci];
                    SCOPED_TRACE(std::string(isaName(isa)) + " bits " + std::to_string(bits) + " group " +
                                 std::to_string(c.group) + " M " + std::to_string(c.p.M) + " N " +
                                 std::to_string(c.p.N) + " K " + std::to_string(c.p.K) + " scales " +
                                 std::to_string(ti));
                    checkProduct(QuantSpec{bits, c.group}, c.p, types[ti], (ci + ti) % 2 == 1, seed++);
                    if (HasFatalFailure())
                        return;
                }
    }
}

TEST(QuantizedMatmul, ThreadedEqualsSingleThreaded)
{
    const int saved = k::threadCount();
    for (int bits : {4, 8}) {
        const QuantSpec q{bits, 64};
        const Quantized r = quantizeRandom(203, 512, q, 7);
        for (int64_t M : {1, 3, 14, 40, 300}) {
            SCOPED_TRACE("bits " + std::to_string(bits) + " M " + std::to_string(M));
            const auto x = randomValues(size_t(M * 512), 8);
            std::vector<float> one(size_t(M * 203)), many(one.size());
            k::setThreadCount(1);
            k::quantizedMatmul(x.data(), M, 512, r.w.data(), r.scales.data(), r.biases.data(), ScaleType::f32, 203, q,
                               one.data());
            k::setThreadCount(4);
            k::quantizedMatmul(x.data(), M, 512, r.w.data(), r.scales.data(), r.biases.data(), ScaleType::f32, 203, q,
                               many.data());
            if (M < 256) {
                EXPECT_EQ(one, many); // every output is computed by one task in the same order
            } else {
                for (size_t i = 0; i < one.size(); ++i)
                    ASSERT_NEAR(one[i], many[i], 1e-4f * (1 + std::fabs(one[i])));
            }
        }
    }
    k::setThreadCount(saved);
}

// The one-row product of x with r (f32 scales) against the float64 product with its dequantised
// weights `full`, row by row.
static void checkOneRowProduct(const Quantized& r, const std::vector<float>& full, const std::vector<float>& x,
                               int64_t N, int64_t K, QuantSpec q, const std::string& what)
{
    std::vector<float> y(static_cast<size_t>(N));
    k::quantizedMatmul(x.data(), 1, K, r.w.data(), r.scales.data(), r.biases.data(), ScaleType::f32, N, q, y.data());
    for (int64_t n = 0; n < N; ++n) {
        double sum = 0, magnitude = 0;
        for (int64_t i = 0; i < K; ++i) {
            sum += double(x[size_t(i)]) * full[size_t(n * K + i)];
            magnitude += std::fabs(double(x[size_t(i)]) * full[size_t(n * K + i)]);
        }
        ASSERT_NEAR(y[size_t(n)], sum, 2e-5 * magnitude + 1e-6) << what << " row " << n;
    }
}

TEST(QuantizedMatmul, ThreadedOneRowProductsUseEachCallsRowOfX)
{
    // Pool threads keep their layout of x between calls: back-to-back calls with new values of x (as
    // in token generation), on the calling thread alone and on several, must each see their own.
    const int saved = k::threadCount();
    const int64_t N = 203, K = 512;
    const QuantSpec q{4, 64};
    const Quantized r = quantizeRandom(N, K, q, 9);
    std::vector<float> full(size_t(N * K));
    k::dequantize(r.w.data(), r.scales.data(), r.biases.data(), ScaleType::f32, N, K, q, full.data());
    for (int threads : {1, 4}) {
        k::setThreadCount(threads);
        for (uint32_t seed : {11u, 12u, 13u, 11u}) {
            checkOneRowProduct(r, full, randomValues(size_t(K), seed), N, K, q,
                               "threads " + std::to_string(threads) + " seed " + std::to_string(seed));
        }
    }
    k::setThreadCount(saved);
}

TEST(QuantizedMatmul, OneRowProductKeepsSmallValuesBesideLargeOnes)
{
    // The one-row product may hold x in a block format; values far apart in size within one block,
    // blocks of tiny values, zero blocks and a row ending in a partial block must all keep float32
    // accuracy.
    const QuantSpec q{4, 32};
    const int64_t N = 37, K = 416; // 416 = 3 blocks of 128 and a partial one of 32
    const Quantized r = quantizeRandom(N, K, q, 21);
    std::vector<float> full(size_t(N * K));
    k::dequantize(r.w.data(), r.scales.data(), r.biases.data(), ScaleType::f32, N, K, q, full.data());
    struct Case {
        const char* name;
        float big, small, tiny;
    };
    for (const Case c : {Case{"wide range", 30.0f, 1.0e-3f, 1.0e-35f}, Case{"tiny only", 0.0f, 1.0e-33f, 1.0e-36f},
                         Case{"zeros", 0.0f, 0.0f, 0.0f}}) {
        auto x = randomValues(size_t(K), 22);
        for (int64_t i = 0; i < K; ++i) {
            float& v = x[size_t(i)];
            if (i < 128)
                v = i == 5 ? c.big : v * c.small; // one large element among small ones
            else if (i < 256)
                v *= c.tiny;
            else if (i < 384)
                v = 0.0f;
            else
                v *= 2.0f;
        }
        for (Isa isa : availableIsas()) {
            k::setIsa(isa);
            checkOneRowProduct(r, full, x, N, K, q, std::string(c.name) + " " + isaName(isa));
        }
        k::setIsa(k::bestIsa());
    }
}

TEST(QuantizedGatherRows, ReturnsTheDequantisedRowsInOrder)
{
    IsaGuard guard;
    const QuantSpec q{6, 32};
    const Quantized r = quantizeRandom(10, 96, q, 11);
    std::vector<uint16_t> s16, b16;
    std::vector<float> sExact, bExact;
    store(r.scales, ScaleType::bf16, s16, sExact);
    store(r.biases, ScaleType::bf16, b16, bExact);
    const auto w = referenceDequant(r, sExact, bExact);
    const int64_t rows[] = {9, 0, 4, 4};
    for (Isa isa : availableIsas()) {
        k::setIsa(isa);
        std::vector<float> out(4 * 96);
        k::quantizedGatherRows(r.w.data(), s16.data(), b16.data(), ScaleType::bf16, 96, q, rows, 4, out.data());
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 96; ++j)
                ASSERT_NEAR(out[size_t(i * 96 + j)], w[size_t(rows[i] * 96 + j)], 1e-6)
                    << isaName(isa) << " row " << rows[i] << " col " << j;
    }
    const int64_t negative[] = {-1};
    std::vector<float> out(96);
    EXPECT_THROW(
        k::quantizedGatherRows(r.w.data(), s16.data(), b16.data(), ScaleType::bf16, 96, q, negative, 1, out.data()),
        parlune::Error);
}

TEST(AffineQuantize, RefusesUnsupportedModes)
{
    struct Case {
        QuantSpec q;
        int64_t K;
        const char* mentions;
    };
    const Case cases[] = {
        {{7, 64}, 128, "7 bits"},        {{1, 64}, 128, "1 bits"},          {{16, 64}, 128, "16 bits"},
        {{4, 16}, 128, "group size 16"}, {{4, 256}, 512, "group size 256"}, {{4, 64}, 96, "96 elements"},
        {{4, 64}, 0, "0 elements"},
    };
    std::vector<float> x(512), y(512), s(64), b(64);
    std::vector<uint32_t> w(512);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mentions);
        try {
            k::quantizedMatmul(x.data(), 1, c.K, w.data(), s.data(), b.data(), ScaleType::f32, 1, c.q, y.data());
            ADD_FAILURE() << "accepted";
        } catch (const parlune::Error& e) {
            EXPECT_NE(std::string(e.what()).find(c.mentions), std::string::npos) << e.what();
        }
        EXPECT_THROW(k::quantize(x.data(), 1, c.K, c.q, w.data(), s.data(), b.data()), parlune::Error);
        EXPECT_THROW(k::dequantize(w.data(), s.data(), b.data(), ScaleType::f32, 1, c.K, c.q, y.data()),
                     parlune::Error);
    }
}

TEST(HalfPrecision, ConvertsWithRoundToNearestEven)
{
    struct Case {
        float in;
        uint16_t bf16, f16;
    };
    const Case cases[] = {
        {1.0f, 0x3f80, 0x3c00},
        {-2.5f, 0xc020, 0xc100},
        {0.0f, 0x0000, 0x0000},
        {-0.0f, 0x8000, 0x8000},
        {1.00390625f, 0x3f80, 0x3c04},        // 1 + 2^-8: bf16 tie, rounds to even (down)
        {1.01171875f, 0x3f82, 0x3c0c},        // 1 + 3 * 2^-8: bf16 tie, rounds to even (up)
        {1.0f + 1.0f / 2048, 0x3f80, 0x3c00}, // half tie at 2^-11 rounds to even (down)
        {1.0f + 3.0f / 2048, 0x3f80, 0x3c02}, // half tie rounds up to even
        {65504.0f, 0x4780, 0x7bff},           // largest half
        {65520.0f, 0x4780, 0x7c00},           // rounds past it: infinity
        {5.9604645e-8f, 0x3380, 0x0001},      // smallest half subnormal
        {6.1035156e-5f, 0x3880, 0x0400},      // smallest half normal
        {1e-9f, 0x3089, 0x0000},
        {INFINITY, 0x7f80, 0x7c00},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(k::floatToBf16(c.in), c.bf16);
        EXPECT_EQ(k::floatToHalf(c.in), c.f16);
    }
    EXPECT_TRUE(std::isnan(k::bf16ToFloat(k::floatToBf16(NAN))));
    EXPECT_TRUE(std::isnan(k::halfToFloat(k::floatToHalf(NAN))));
    // Every finite half converts to float and back unchanged (subnormals included).
    for (uint32_t h = 0; h < 0x10000; ++h) {
        if ((h & 0x7c00) == 0x7c00)
            continue;
        ASSERT_EQ(k::floatToHalf(k::halfToFloat(uint16_t(h))), h) << std::hex << h;
    }
    EXPECT_EQ(k::halfToFloat(0x0001), 5.9604645e-8f);
    EXPECT_EQ(k::halfToFloat(0xfbff), -65504.0f);
}
