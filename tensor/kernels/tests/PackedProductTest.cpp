#include "tensor/kernels/Kernels.h"
#include "tensor/kernels/PackedFewRows.h"
#include "tensor/kernels/tests/IsaTesting.h"
#include "tensor/kernels/tests/QuantizedFixtures.h"

#include "core/Error.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace k = parlune::tensor::kernels;
using k::Isa;
using k::QuantSpec;
using k::ScaleType;

namespace {

struct Case {
    int bits, group;
    int64_t M, N, K;
};

using k::tests::randomValues;
using k::tests::StoredWeights;

// The weights of a case, with bfloat16 scales and biases as model files hold them.
StoredWeights makeWeights(const Case& c, uint32_t seed)
{
    return k::tests::storedWeights(c.N, c.K, QuantSpec{c.bits, c.group}, ScaleType::bf16, seed);
}

// Rounding x to 8-bit levels moves each element by at most half a step (its group's largest magnitude
// over 127), so the product moves by at most Σ |w| · step / 2 over each group; the float sums add a
// little on top.
void expectWithinRoundingOfX(const Case& c, const std::vector<float>& x, const StoredWeights& w,
                             const std::vector<float>& y, const std::vector<float>* bias)
{
    for (int64_t m = 0; m < c.M; ++m)
        for (int64_t n = 0; n < c.N; ++n) {
            double exact = bias ? double((*bias)[size_t(n)]) : 0.0, bound = 0.0, magnitude = 0.0;
            for (int64_t g = 0; g < c.K / c.group; ++g) {
                double largest = 0.0, weightSum = 0.0;
                for (int64_t i = g * c.group; i < (g + 1) * c.group; ++i) {
                    const double xv = x[size_t(m * c.K + i)], wv = w.dense[size_t(n * c.K + i)];
                    exact += xv * wv;
                    magnitude += std::fabs(xv * wv);
                    largest = std::max(largest, std::fabs(xv));
                    weightSum += std::fabs(wv);
                }
                bound += weightSum * largest / 127.0 / 2.0;
            }
            const double tolerance = bound * 1.001 + 1e-5 * (magnitude + 1.0);
            ASSERT_NEAR(double(y[size_t(m * c.N + n)]), exact, tolerance) << "row " << m << " column " << n;
        }
}

using k::tests::availableIsas;
using k::tests::IsaGuard;
using k::tests::isaName;
using k::tests::VnniGuard;

} // namespace

// Odd row counts (tails of every tile size), column counts off the panel width, panel counts that
// pair up or leave one over, rows of x past one block of rows and lengths past one block of K, which
// the tiles add up in two passes.
TEST(PackedProduct, EveryPathStaysWithinTheRoundingOfXAndAllAgree)
{
    IsaGuard guard;
    const Case cases[] = {
        {4, 64, 1, 16, 64},
        {4, 64, 9, 17, 192},
        {4, 32, 17, 33, 96},
        {4, 128, 5, 15, 384},
        {8, 64, 3, 40, 128},
        {8, 32, 11, 7, 224},
        {8, 128, 8, 16, 256},
        {4, 64, 130, 20, 2176},
        {8, 64, 13, 31, 2112},
        {4, 128, 2, 1, 4224},
        {4, 64, 129, 48, 128},
        // Pairs of panels with a single one after them, over row counts around a pair's four rows.
        {8, 64, 6, 72, 128},
        {4, 32, 7, 80, 96},
        {8, 128, 9, 64, 256},
        {4, 64, 4, 33, 2176},
        // Row counts the pair tiles split unevenly (into tiles of six and five, of four and three),
        // over lengths of two passes.
        {8, 64, 17, 64, 4160},
        {4, 64, 7, 40, 4224},
    };
    // And every level at the top of its range against x at the bottom of its own (every value -1,
    // so level -127): the largest sums the kernels keep in 16 bits.
    std::vector<std::pair<Case, bool>> all;
    for (const Case& c : cases)
        all.push_back({c, false});
    all.push_back({{4, 128, 9, 17, 256}, true});
    all.push_back({{8, 128, 9, 17, 256}, true});
    for (const auto& [c, extreme] : all) {
        SCOPED_TRACE("bits " + std::to_string(c.bits) + " group " + std::to_string(c.group) + " M " +
                     std::to_string(c.M) + " N " + std::to_string(c.N) + " K " + std::to_string(c.K) +
                     (extreme ? " extreme" : ""));
        StoredWeights w = makeWeights(c, uint32_t(c.M * 131 + c.N * 7 + c.K));
        auto x = randomValues(size_t(c.M * c.K), uint32_t(c.K + c.bits), -2.0f, 2.0f);
        if (extreme) {
            w.raiseLevelsToTop();
            std::fill(x.begin(), x.end(), -1.0f);
        }
        // A row of zeros and a row with one large outlier per group.
        std::fill(x.begin(), x.begin() + c.K, 0.0f);
        if (c.M > 1 && !extreme)
            for (int64_t i = c.K; i < 2 * c.K; i += c.group)
                x[size_t(i)] = 40.0f;
        const k::PackedWeights packed = w.pack();
        std::vector<float> first;
        for (Isa isa : availableIsas()) {
            SCOPED_TRACE(isaName(isa));
            k::setIsa(isa);
            std::vector<float> y(size_t(c.M * c.N), -7.0f);
            k::packedMatmul(x.data(), c.M, packed, y.data());
            expectWithinRoundingOfX(c, x, w, y, nullptr);
            for (int64_t n = 0; n < c.N; ++n)
                ASSERT_EQ(y[size_t(n)], 0.0f) << "a row of zeros gives zeros";
            // The paths make the same integer sums and combine them in the same order.
            if (first.empty())
                first = y;
            else
                ASSERT_EQ(y, first);
        }
    }
}

TEST(PackedProduct, AddsTheBiasOnEveryRow)
{
    IsaGuard guard;
    const Case c{4, 64, 6, 21, 128};
    const StoredWeights w = makeWeights(c, 9);
    const auto x = randomValues(size_t(c.M * c.K), 10);
    const auto bias = randomValues(size_t(c.N), 11, -5.0f, 5.0f);
    const k::PackedWeights packed = w.pack();
    for (Isa isa : availableIsas()) {
        SCOPED_TRACE(isaName(isa));
        k::setIsa(isa);
        std::vector<float> y(size_t(c.M * c.N));
        k::packedMatmul(x.data(), c.M, packed, y.data(), bias.data());
        expectWithinRoundingOfX(c, x, w, y, &bias);
    }
}

TEST(PackedProduct, VnniRunsWhereTheCpuHasItAndAvx2Otherwise)
{
    IsaGuard guard;
    k::setIsa(Isa::scalar);
    EXPECT_EQ(k::packedProductIsa(), Isa::scalar);
    if (k::bestIsa() == Isa::scalar)
        return;
    k::setIsa(Isa::avx2);
    EXPECT_EQ(k::packedProductIsa(), Isa::avx2);
    if (k::bestIsa() == Isa::avx512) {
        k::setIsa(Isa::avx512);
        EXPECT_EQ(k::packedProductIsa(), __builtin_cpu_supports("avx512vnni") ? Isa::avx512 : Isa::avx2);
    }
}

TEST(PackedProduct, RefusesFormatsItCannotMultiply)
{
    const std::vector<uint32_t> w(64);
    const std::vector<float> s(8), b(8);
    struct Refused {
        QuantSpec q;
        int64_t K;
    };
    const Refused refused[] = {{{3, 64}, 128},
                               {{2, 64}, 128},
                               {{4, 64}, 96},
                               {{4, 48}, 96},
                               {{4, 32, k::QuantMode::mxfp4}, 128},
                               {{8, 32, k::QuantMode::mxfp8}, 128}};
    for (const Refused& r : refused) {
        EXPECT_FALSE(k::packedProductSupported(r.q, r.K));
        EXPECT_THROW(k::packWeights(w.data(), s.data(), b.data(), ScaleType::f32, 1, r.K, r.q), parlune::Error);
    }
    EXPECT_TRUE(k::packedProductSupported({8, 128}, 256));
}

// The projections that read one input round it once: the same levels must give every product what
// rounding it anew would, and rows rounded for another length or group size are refused.
TEST(PackedProduct, RowsRoundedOnceServeEveryMatrixOfTheirShape)
{
    const Case a{4, 64, 11, 40, 256}, b{8, 64, 11, 24, 256};
    const StoredWeights wa = makeWeights(a, 21), wb = makeWeights(b, 22);
    const auto x = randomValues(size_t(a.M * a.K), 23, -3.0f, 3.0f);
    const k::PackedWeights pa = wa.pack();
    const k::PackedWeights pb = wb.pack();
    k::QuantizedRows rounded;
    k::quantizeRows(x.data(), a.M, a.K, 64, rounded);
    for (const auto* p : {&pa, &pb}) {
        std::vector<float> once(size_t(a.M * p->N)), anew(once.size());
        k::packedMatmul(rounded, *p, once.data());
        k::packedMatmul(x.data(), a.M, *p, anew.data());
        EXPECT_EQ(once, anew);
    }
    std::vector<float> y(size_t(a.M * a.N));
    k::QuantizedRows otherGroups, otherLength;
    k::quantizeRows(x.data(), a.M, a.K, 32, otherGroups);
    k::quantizeRows(x.data(), 2 * a.M, a.K / 2, 64, otherLength);
    EXPECT_THROW(k::packedMatmul(otherGroups, pa, y.data()), parlune::Error);
    EXPECT_THROW(k::packedMatmul(otherLength, pa, y.data()), parlune::Error);
    EXPECT_THROW(k::quantizeRows(x.data(), a.M, 100, 64, rounded), parlune::Error);
    EXPECT_THROW(k::sizeRows(a.M, 100, 64, rounded), parlune::Error);

    // Rounded range by range into rows sized beforehand, as a step that makes the rows does it.
    k::QuantizedRows byRange;
    k::sizeRows(a.M, a.K, 64, byRange);
    for (const auto& [begin, end] : {std::pair<int64_t, int64_t>{4, 11}, {0, 1}, {1, 4}})
        k::quantizeRowRange(x.data(), begin, end, byRange);
    k::QuantizedRows whole;
    k::quantizeRows(x.data(), a.M, a.K, 64, whole);
    EXPECT_EQ(byRange.levels, whole.levels);
    EXPECT_EQ(byRange.steps, whole.steps);
    EXPECT_EQ(byRange.sums, whole.sums);
}

TEST(PackedProduct, RoundingGivesANaNItsOwnDefinedLevel)
{
    IsaGuard guard;
    // A NaN (a norm that divided zeros by zero) among the values of a group and as a whole group.
    std::vector<float> x(128, 0.0f);
    for (int j = 0; j < 64; ++j)
        x[size_t(j)] = float(j - 32) / 8.0f;
    x[5] = std::nanf("");
    for (int j = 64; j < 128; ++j)
        x[size_t(j)] = std::nanf("");
    for (Isa isa : availableIsas()) {
        SCOPED_TRACE(isaName(isa));
        k::setIsa(isa);
        k::QuantizedRows rounded;
        k::quantizeRows(x.data(), 2, 64, 64, rounded);
        EXPECT_EQ(rounded.levels[5], 0);
        int levelSum = 0;
        for (int j = 0; j < 64; ++j) {
            if (j != 5) {
                EXPECT_EQ(rounded.levels[size_t(j)], int(std::nearbyint(x[size_t(j)] * (127.0f / 4.0f)))) << j;
            }
            levelSum += rounded.levels[size_t(j)];
        }
        EXPECT_FLOAT_EQ(rounded.sums[0], rounded.steps[0] * float(levelSum));
        for (int j = 64; j < 128; ++j)
            EXPECT_EQ(rounded.levels[size_t(j)], 0) << j;
        EXPECT_EQ(rounded.sums[1], 0.0f);
    }
}

// Every instruction set rounds x to the same levels, ties to even included, and clamps the rounding
// of a group whose largest value is infinite to level 0.
TEST(PackedProduct, RoundingAgreesOnEveryInstructionSet)
{
    IsaGuard guard;
    const int64_t M = 3, K = 256;
    auto x = randomValues(size_t(M * K), 41, -3.0f, 3.0f);
    // A group whose step is 1/64 and whose other values lie exactly halfway between two levels.
    for (int j = 0; j < 64; ++j)
        x[size_t(j)] = j == 0 ? 127.0f / 64.0f : (float(j % 9) - 3.5f) / 64.0f;
    x[size_t(K + 70)] = std::numeric_limits<float>::infinity();
    std::vector<k::QuantizedRows> rounded;
    for (Isa isa : availableIsas()) {
        SCOPED_TRACE(isaName(isa));
        k::setIsa(isa);
        k::QuantizedRows r;
        k::quantizeRows(x.data(), M, K, 64, r);
        for (int j = 1; j < 64; ++j)
            ASSERT_EQ(r.levels[size_t(j)], int(std::nearbyint(float(j % 9) - 3.5f))) << j;
        for (int j = 64; j < 128; ++j)
            ASSERT_EQ(r.levels[size_t(K + j)], 0) << j;
        if (!rounded.empty()) {
            EXPECT_EQ(r.levels, rounded.front().levels);
            EXPECT_EQ(r.steps, rounded.front().steps);
            for (size_t g = 0; g < r.sums.size(); ++g) {
                // The infinite group's sum is ∞ · 0.
                const float a = r.sums[g], b = rounded.front().sums[g];
                EXPECT_TRUE(a == b || (std::isnan(a) && std::isnan(b))) << g;
            }
        }
        rounded.push_back(std::move(r));
    }
}

// A layer's projections of one input run as one job over all their panels, the threads' shares
// crossing from one matrix into the next: each product must come out as it does alone, with tasks
// of several units (11 rows) and with a unit a task (64 rows).
TEST(PackedProduct, ProductsOfOneInputInOneJobMatchEachAlone)
{
    IsaGuard guard;
    const int savedThreads = k::threadCount();
    k::setThreadCount(3);
    const Case cases[] = {{4, 64, 11, 40, 256}, {8, 64, 11, 24, 256}, {4, 64, 11, 7, 256}, {8, 64, 11, 100, 256}};
    std::vector<StoredWeights> stored;
    std::vector<k::PackedWeights> packed;
    for (const Case& c : cases) {
        stored.push_back(makeWeights(c, uint32_t(c.N * 3 + c.bits)));
        packed.push_back(stored.back().pack());
    }
    const auto bias = randomValues(7, 32);
    for (const int64_t M : {11, 64}) {
        const auto x = randomValues(size_t(M * 256), 31, -3.0f, 3.0f);
        k::QuantizedRows rounded;
        k::quantizeRows(x.data(), M, 256, 64, rounded);
        for (Isa isa : availableIsas()) {
            SCOPED_TRACE(std::string(isaName(isa)) + " M " + std::to_string(M));
            k::setIsa(isa);
            std::vector<std::vector<float>> together(packed.size()), alone(packed.size());
            std::vector<k::PackedProduct> products;
            for (std::size_t i = 0; i < packed.size(); ++i) {
                const float* b = i == 2 ? bias.data() : nullptr;
                together[i].assign(size_t(M * packed[i].N), -7.0f);
                alone[i].assign(together[i].size(), 5.0f);
                products.push_back({&packed[i], together[i].data(), b});
                k::packedMatmul(rounded, packed[i], alone[i].data(), b);
            }
            k::packedMatmuls(rounded, products.data(), int(products.size()));
            for (std::size_t i = 0; i < packed.size(); ++i)
                EXPECT_EQ(together[i], alone[i]) << "product " << i;
        }
    }
    const auto x = randomValues(size_t(11 * 256), 31, -3.0f, 3.0f);
    k::QuantizedRows rounded;
    k::quantizeRows(x.data(), 11, 256, 64, rounded);
    const StoredWeights other = makeWeights({4, 64, 11, 16, 128}, 33);
    const k::PackedWeights otherPacked = other.pack();
    std::vector<float> y(11 * 40), z(11 * 16);
    const k::PackedProduct mixed[] = {{&packed[0], y.data(), nullptr}, {&otherPacked, z.data(), nullptr}};
    EXPECT_THROW(k::packedMatmuls(rounded, mixed, 2), parlune::Error);
    k::setThreadCount(savedThreads);
}

// Without VNNI the rows' limbs are made by the portable loop built for each instruction set, which
// must give what the portable build gives, bit for bit: NaNs, infinities, a group of zeros, values
// too small to keep, and halves that round to even among them.
TEST(PackedProduct, RowsPreparedAlikeWithoutVnni)
{
    IsaGuard guard;
    VnniGuard vnniGuard;
    constexpr int64_t K = 256, G = 64;
    auto x = randomValues(size_t(2 * K), 9, -3.0f, 3.0f);
    x[3] = std::nanf("");
    x[70] = std::numeric_limits<float>::infinity();
    x[71] = -x[70];
    std::fill(x.begin() + 128, x.begin() + 192, 0.0f);
    x[200] = 1e-35f;
    std::fill(x.begin() + 256, x.begin() + 320, 1e-31f);
    // 2.5 and 3.5 levels of a step of 1 (the group's largest is the fixed point's range).
    x[320] = 8355000.0f;
    x[321] = 2.5f;
    x[322] = -3.5f;
    const auto prepared = [&] {
        k::PackedRowInput in;
        k::preparePackedRows(x.data(), 2, K, G, in);
        return in;
    };
    const auto bits = [](const std::vector<float>& v) {
        std::vector<uint32_t> out(v.size());
        std::memcpy(out.data(), v.data(), v.size() * sizeof(float));
        return out;
    };
    k::setIsa(Isa::scalar);
    const k::PackedRowInput portable = prepared();
    for (Isa isa : availableIsas()) {
        SCOPED_TRACE(isaName(isa));
        k::setIsa(isa);
        k::setVnni(false);
        const k::PackedRowInput in = prepared();
        EXPECT_EQ(in.limbs, portable.limbs);
        EXPECT_EQ(bits(in.steps), bits(portable.steps));
        EXPECT_EQ(bits(in.sums), bits(portable.sums));
    }
}

// Generation multiplies one row (and rows too few for the 8-bit products) over the packed copy: x
// must keep float32 precision there, for every format, scale type and instruction set.
TEST(PackedProduct, RowProductsKeepXExactToFloatPrecision)
{
    IsaGuard guard;
    struct RowCase {
        Case c;
        ScaleType type;
        bool extreme = false;
    };
    // Extreme: every level at the top of its range against lower limbs of -128 (each group's first
    // value gives a step of 1, the rest are -32896), the largest sums the kernels keep in 16 bits.
    const RowCase cases[] = {
        {{4, 64, 1, 16, 64}, ScaleType::bf16},        {{4, 32, 2, 33, 96}, ScaleType::f16},
        {{4, 128, 3, 15, 384}, ScaleType::f32},       {{8, 64, 1, 40, 128}, ScaleType::bf16},
        {{8, 32, 3, 7, 224}, ScaleType::f32},         {{8, 128, 2, 17, 2304}, ScaleType::f16},
        {{4, 64, 1, 100, 2560}, ScaleType::bf16},     {{4, 128, 2, 17, 256}, ScaleType::f32, true},
        {{8, 128, 2, 17, 256}, ScaleType::f32, true},
    };
    for (const RowCase& rc : cases) {
        const Case& c = rc.c;
        SCOPED_TRACE("bits " + std::to_string(c.bits) + " group " + std::to_string(c.group) + " M " +
                     std::to_string(c.M) + " N " + std::to_string(c.N) + " K " + std::to_string(c.K) + " scales " +
                     std::to_string(int(rc.type)) + (rc.extreme ? " extreme" : ""));
        StoredWeights w =
            k::tests::storedWeights(c.N, c.K, QuantSpec{c.bits, c.group}, rc.type, uint32_t(c.N * 3 + c.K));
        auto x = randomValues(size_t(c.M * c.K), uint32_t(c.K + 5), -2.0f, 2.0f);
        if (rc.extreme) {
            w.raiseLevelsToTop();
            for (int64_t i = 0; i < c.M * c.K; ++i)
                x[size_t(i)] = i % c.group ? -32896.0f : 8355000.0f;
        } else {
            // One large outlier per group, and a last row of zeros.
            for (int64_t i = 0; i < c.K; i += c.group)
                x[size_t(i)] = 900.0f;
            if (c.M > 1)
                std::fill(x.end() - c.K, x.end(), 0.0f);
        }
        const k::PackedWeights packed = w.pack();
        const auto bias = randomValues(size_t(c.N), 4, -3.0f, 3.0f);
        for (Isa isa : availableIsas()) {
            SCOPED_TRACE(isaName(isa));
            k::setIsa(isa);
            std::vector<float> y(size_t(c.M * c.N), -7.0f);
            k::packedRowsMatmul(x.data(), c.M, packed, y.data(), bias.data());
            for (int64_t m = 0; m < c.M; ++m)
                for (int64_t n = 0; n < c.N; ++n) {
                    // The affine terms scale · level and bias are each at most about the row's
                    // largest weight, and their float32 sums over the groups are what rounds.
                    double exact = bias[size_t(n)], largest = 0.0, xSum = 0.0;
                    for (int64_t i = 0; i < c.K; ++i) {
                        exact += double(x[size_t(m * c.K + i)]) * w.dense[size_t(n * c.K + i)];
                        largest = std::max(largest, std::fabs(w.dense[size_t(n * c.K + i)]));
                        xSum += std::fabs(double(x[size_t(m * c.K + i)]));
                    }
                    // 8-bit levels of x would be off by ~1e-3 of that.
                    ASSERT_NEAR(double(y[size_t(m * c.N + n)]), exact, 2e-6 * xSum * largest + 1e-5)
                        << "row " << m << " column " << n;
                }
        }
    }
    const k::PackedWeights packed = makeWeights({4, 64, 1, 16, 128}, 1).pack();
    k::PackedRowInput otherGroups;
    const auto x = randomValues(128, 2);
    k::preparePackedRows(x.data(), 1, 128, 32, otherGroups);
    std::vector<float> y(16);
    EXPECT_THROW(k::packedRowProduct(otherGroups, packed, 0, 1, y.data(), 16), parlune::Error);
    EXPECT_THROW(k::preparePackedRows(x.data(), 1, 100, 64, otherGroups), parlune::Error);
}

// On an AVX-512 CPU without VNNI the byte products take the AVX2 tiles' arithmetic at full width, and
// the products that keep x exact take 8-bit levels in 16-bit words: a prompt's products, one row's,
// a step's few rows and a pair of matrices must come out as the AVX2 path gives them, to the bit, for
// each scale type, a partial last panel, row counts past a tile's, groups whose levels reach both
// ends of their range, and the values whose two lower limbs join into the ends of a word.
TEST(PackedProduct, Avx512WithoutVnniMatchesTheAvx2Path)
{
    if (k::bestIsa() != Isa::avx512)
        GTEST_SKIP() << "no AVX-512 on this CPU";
    IsaGuard guard;
    VnniGuard vnniGuard;
    struct ProductCase {
        Case c;
        ScaleType type;
    };
    const ProductCase cases[] = {
        {{4, 64, 1, 40, 256}, ScaleType::bf16},  {{4, 32, 7, 33, 96}, ScaleType::f16},
        {{4, 128, 13, 15, 384}, ScaleType::f32}, {{8, 64, 6, 17, 128}, ScaleType::bf16},
        {{8, 32, 11, 40, 224}, ScaleType::f16},  {{8, 128, 3, 50, 256}, ScaleType::f32},
    };
    for (const ProductCase& pc : cases) {
        const Case& c = pc.c;
        SCOPED_TRACE("bits " + std::to_string(c.bits) + " group " + std::to_string(c.group) + " M " +
                     std::to_string(c.M) + " N " + std::to_string(c.N));
        const k::PackedWeights packed =
            k::tests::storedWeights(c.N, c.K, QuantSpec{c.bits, c.group}, pc.type, uint32_t(c.N + c.K)).pack();
        auto x = randomValues(size_t(c.M * c.K), uint32_t(c.K + 1), -2.0f, 2.0f);
        for (int64_t i = 0; i < c.M * c.K; i += c.group)
            x[size_t(i)] = (i / c.group) % 2 ? -900.0f : 900.0f;
        // The last row's first group at the fixed point's full range (a step of 1): 32640 has the
        // lower limbs -128 and -128 under a top one of 1, as -32896 has under 0.
        float* edge = x.data() + (c.M - 1) * c.K;
        edge[0] = 8355000.0f;
        edge[1] = 32640.0f;
        edge[2] = -32896.0f;
        edge[3] = 32640.0f + 5 * 65536.0f;
        const auto bias = randomValues(size_t(c.N), 5, -3.0f, 3.0f);
        const auto products = [&] {
            std::vector<std::vector<float>> out(5, std::vector<float>(size_t(c.M * c.N), -7.0f));
            k::packedMatmul(x.data(), c.M, packed, out[0].data(), bias.data());
            k::packedRowsMatmul(x.data(), c.M, packed, out[1].data(), bias.data());
            k::PackedRowInput in;
            k::preparePackedRows(x.data(), c.M, c.K, c.group, in);
            k::packedFewRowsProduct(in, packed, 0, packed.panels(), out[2].data(), c.N);
            k::packedRowProductPair(in, packed, packed, 0, packed.panels(), out[3].data(), out[4].data());
            return out;
        };
        k::setIsa(Isa::avx2);
        const auto narrow = products();
        k::setIsa(Isa::avx512);
        k::setVnni(false);
        EXPECT_EQ(k::packedProductIsa(), Isa::avx2);
        const auto wide = products();
        k::setVnni(true);
        for (size_t i = 0; i < wide.size(); ++i) {
            SCOPED_TRACE("product " + std::to_string(i));
            EXPECT_EQ(wide[i], narrow[i]);
        }
    }
    k::PackedRowInput in;
    const float edge[] = {8355000.0f, 32640.0f, -32896.0f};
    k::preparePackedRows(edge, 1, 3, 3, in);
    EXPECT_EQ(std::vector<int8_t>({in.limbs[1], in.limbs[4], in.limbs[7], in.limbs[2], in.limbs[5], in.limbs[8]}),
              std::vector<int8_t>({-128, -128, 1, -128, -128, 0}));
}

// A gated layer reads its gate and up matrices in one pass: each must come out as its own product,
// bit for bit, over a range of panels that starts past the first and ends on a partial panel.
TEST(PackedProduct, PairOfMatricesInOnePassMatchesEachAlone)
{
    IsaGuard guard;
    for (const Case& c : {Case{4, 64, 1, 40, 256}, Case{8, 32, 1, 33, 96}}) {
        SCOPED_TRACE("bits " + std::to_string(c.bits));
        const k::PackedWeights a = makeWeights(c, 41).pack(), b = makeWeights(c, 42).pack();
        const auto x = randomValues(size_t(c.K), 43, -2.0f, 2.0f);
        k::PackedRowInput in;
        k::preparePackedRows(x.data(), 1, c.K, c.group, in);
        for (Isa isa : availableIsas()) {
            SCOPED_TRACE(isaName(isa));
            k::setIsa(isa);
            std::vector<float> ya(size_t(c.N), -7.0f), yb(ya), aloneA(ya), aloneB(ya);
            k::packedRowProductPair(in, a, b, 1, a.panels(), ya.data(), yb.data());
            k::packedRowProduct(in, a, 1, a.panels(), aloneA.data(), 0);
            k::packedRowProduct(in, b, 1, b.panels(), aloneB.data(), 0);
            EXPECT_EQ(ya, aloneA);
            EXPECT_EQ(yb, aloneB);
            EXPECT_EQ(ya[0], -7.0f); // the first panel was not asked for
        }
    }
    const k::PackedWeights a = makeWeights({4, 64, 1, 40, 256}, 1).pack(),
                           fewer = makeWeights({4, 64, 1, 16, 256}, 2).pack();
    k::PackedRowInput in;
    const auto x = randomValues(256, 3);
    k::preparePackedRows(x.data(), 1, 256, 64, in);
    std::vector<float> y(48), z(48);
    EXPECT_THROW(k::packedRowProductPair(in, a, fewer, 0, 1, y.data(), z.data()), parlune::Error);
}

// Several rows of x go through a tile together, one pass over the weights for all of them: each
// row's products must be what it gets alone, bit for bit, for every count of rows a tile takes or
// leaves over, over a range of panels that starts past the first and ends on a partial panel.
TEST(PackedProduct, RowsTogetherMatchEachRowAlone)
{
    IsaGuard guard;
    struct RowsCase {
        Case c;
        ScaleType type;
    };
    const RowsCase cases[] = {
        {{4, 64, 7, 40, 256}, ScaleType::bf16},
        {{8, 32, 5, 33, 96}, ScaleType::f32},
        {{4, 128, 4, 49, 384}, ScaleType::f16},
        {{8, 64, 14, 40, 1024}, ScaleType::bf16},
    };
    for (const RowsCase& rc : cases) {
        const Case& c = rc.c;
        SCOPED_TRACE("bits " + std::to_string(c.bits) + " group " + std::to_string(c.group) + " M " +
                     std::to_string(c.M));
        const k::PackedWeights w =
            k::tests::storedWeights(c.N, c.K, QuantSpec{c.bits, c.group}, rc.type, uint32_t(c.M + c.K)).pack();
        auto x = randomValues(size_t(c.M * c.K), 61, -2.0f, 2.0f);
        x[size_t(c.K)] = 700.0f; // an outlier in the second row's first group
        for (Isa isa : availableIsas()) {
            SCOPED_TRACE(isaName(isa));
            k::setIsa(isa);
            for (int64_t M = 1; M <= c.M; ++M) {
                SCOPED_TRACE("rows " + std::to_string(M));
                k::PackedRowInput in;
                k::preparePackedRows(x.data(), M, c.K, c.group, in);
                std::vector<float> together(size_t(M * c.N), -7.0f), alone(together);
                k::packedRowProduct(in, w, 1, w.panels(), together.data(), c.N);
                for (int64_t m = 0; m < M; ++m) {
                    k::PackedRowInput one;
                    k::preparePackedRows(x.data() + m * c.K, 1, c.K, c.group, one);
                    k::packedRowProduct(one, w, 1, w.panels(), alone.data() + m * c.N, 0);
                }
                ASSERT_EQ(together, alone);
                EXPECT_EQ(together[0], -7.0f); // the first panel was not asked for
            }
        }
    }
}

// A token embedding held by its packed copy alone looks its rows up there: every value must be the
// one the source layout's lookup gives, bit for bit, including rows of a last, partial panel.
TEST(PackedProduct, RowLookupMatchesTheSourceLayout)
{
    IsaGuard guard;
    const int64_t rows[] = {0, 15, 16, 33, 7, 40};
    for (const Case& c : {Case{4, 64, 0, 41, 256}, Case{8, 32, 0, 41, 96}, Case{4, 128, 0, 41, 256}})
        for (const ScaleType type : {ScaleType::bf16, ScaleType::f32, ScaleType::f16}) {
            SCOPED_TRACE("bits " + std::to_string(c.bits) + " group " + std::to_string(c.group) + " scale type " +
                         std::to_string(int(type)));
            const StoredWeights w = k::tests::storedWeights(c.N, c.K, QuantSpec{c.bits, c.group}, type, 51);
            const k::PackedWeights packed = w.pack();
            for (Isa isa : availableIsas()) {
                SCOPED_TRACE(isaName(isa));
                k::setIsa(isa);
                std::vector<float> want(std::size(rows) * size_t(c.K)), got(want.size(), NAN);
                k::quantizedGatherRows(w.w.data(), w.scales(), w.biases(), type, c.K, w.q, rows,
                                       int64_t(std::size(rows)), want.data());
                k::packedGatherRows(packed, rows, int64_t(std::size(rows)), got.data());
                EXPECT_EQ(got, want);
            }
        }
    const k::PackedWeights packed = makeWeights({4, 64, 0, 40, 128}, 1).pack();
    std::vector<float> out(128);
    for (const int64_t outside : {int64_t(-1), int64_t(40)})
        EXPECT_THROW(k::packedGatherRows(packed, &outside, 1, out.data()), parlune::Error);
}
