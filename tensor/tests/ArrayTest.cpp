/*
 * Compares the array operations with plain loops or with values worked out by hand. Results are
 * flattened in row-major order and handed to expectClose with a tolerance: 0.0f where an operation
 * only moves or picks values, more where it rounds. The tests build their own inputs and can run
 * in any order. The two storage tests are special, because they read and change the buffer cache
 * behind free functions, so they empty it before they measure its size.
 */
#include "tensor/Array.h"

#include "TestUtil.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace parlune::tensor;
using namespace parlune::tensor::testing;

namespace {

// Row-major index helpers for the naive references.
std::int64_t at3(const Shape& s, std::int64_t i, std::int64_t j, std::int64_t k)
{
    // The first extent never enters the sum. For shape {2, 3, 5}, element (1, 2, 3) lands at (1 *
    // 3 + 2) * 5 + 3 = 28.
    return (i * s[1] + j) * s[2] + k;
}

} // namespace

TEST(ArrayTest, BroadcastingArithmeticMatchesNaiveLoops)
{
    // Shapes chosen so every stride pattern of the inner loop is used: both contiguous, one
    // operand broadcast along the inner axis, one along an outer axis, and a rank difference.
    struct Case {
        Shape a, b;
    } cases[] = {{{2, 3, 5}, {2, 3, 5}}, {{2, 3, 5}, {2, 3, 1}}, {{2, 1, 5}, {2, 3, 5}},
                 {{2, 3, 5}, {5}},       {{1, 3, 1}, {2, 1, 5}}, {{2, 3, 5}, {}}};
    for (const auto& c : cases) {
        // The second operand is drawn from 0.5 to 2.0, so the quotient a / b stays well away from
        // a division by zero.
        const Array a = randomArray(c.a, 1), b = randomArray(c.b, 2, 0.5f, 2.0f);
        const Shape out{2, 3, 5};
        const auto av = a.toFloats(), bv = b.toFloats();
        // Reads an operand as if it were already broadcast. The shape gets leading ones up to rank
        // 3, and an axis of extent 1 is read at index 0. Shape {5} becomes {1, 1, 5}, so (1, 2, 3)
        // reads element 3, and the scalar shape {} reads element 0 for any position.
        auto get = [&](const std::vector<float>& v, const Shape& s, std::int64_t i, std::int64_t j, std::int64_t k) {
            Shape full(3 - s.size(), 1);
            full.insert(full.end(), s.begin(), s.end());
            return v[static_cast<std::size_t>(
                at3(full, full[0] == 1 ? 0 : i, full[1] == 1 ? 0 : j, full[2] == 1 ? 0 : k))];
        };
        std::vector<float> sum, prod, quot, mx;
        for (std::int64_t i = 0; i < 2; ++i)
            for (std::int64_t j = 0; j < 3; ++j)
                for (std::int64_t k = 0; k < 5; ++k) {
                    const float x = get(av, c.a, i, j, k), y = get(bv, c.b, i, j, k);
                    sum.push_back(x + y);
                    prod.push_back(x * y);
                    quot.push_back(x / y);
                    mx.push_back(std::max(x, y));
                }
        SCOPED_TRACE(shapeString(c.a) + " with " + shapeString(c.b));
        // The listed pairs all broadcast to the same result shape, even {1, 3, 1} with {2, 1, 5},
        // where each operand stretches along axes the other one fills.
        EXPECT_EQ((a + b).shape(), out);
        expectClose(a + b, sum, 1e-6f);
        expectClose(a * b, prod, 1e-6f);
        expectClose(a / b, quot, 1e-5f);
        expectClose(maximum(a, b), mx, 0.0f);
    }
    // The trailing extents 3 and 4 differ and neither is 1, so there is nothing to stretch.
    EXPECT_THROW(Array::zeros({2, 3}) + Array::zeros({4}), TensorError);
}

TEST(ArrayTest, TypePromotionAndScalarConstantsKeepTheArrayType)
{
    const Array h = Array::fromFloats({1.5f, -2.0f}, {2}, DType::bfloat16);
    // A plain C++ number adapts to the array, so halving a bfloat16 array does not widen it. An
    // array operand does take part in promotion, as the next case shows.
    EXPECT_EQ((h * 0.5).dtype(), DType::bfloat16);
    EXPECT_EQ((h + Array::fromFloats({1, 1}, {2})).dtype(), DType::float32);
    // Neither 16-bit format can hold the other's values: bfloat16 has the wider exponent and
    // float16 the longer mantissa. Mixing them therefore goes up to float32.
    EXPECT_EQ((h + Array::fromFloats({1, 1}, {2}, DType::float16)).dtype(), DType::float32);
    const Array i = Array::fromInts({3, 7}, {2});
    EXPECT_EQ((i + 1).dtype(), DType::int32);
    // Integer division drops the fraction: 3 / 2 gives 1 and 7 / 2 gives 3.
    EXPECT_EQ((i / 2).toInts(), (std::vector<std::int32_t>{1, 3}));
    // A fractional constant cannot be kept in int32, so here the array type gives way, and 3 and 7
    // become 1.5 and 3.5 exactly.
    EXPECT_EQ((i * 0.5).dtype(), DType::float32);
    expectClose(i * 0.5, {1.5f, 3.5f}, 0.0f);
    EXPECT_EQ(equal(i, Array::scalar(7, DType::int32)).dtype(), DType::boolean);
}

TEST(ArrayTest, SixteenBitCastsRoundToNearestEven)
{
    // 1 + 2^-8 lies exactly between two bfloat16 values and rounds to the even one (1.0);
    // 1 + 3·2^-8 rounds up. float16 keeps 10 mantissa bits.
    const Array f = Array::fromFloats({1.0f + 1.0f / 256, 1.0f + 3.0f / 256, 65504.0f, 1e6f, -0.0f}, {5});
    // Above 1 the bfloat16 step is 1/128, so 3/256 is also a tie and goes to the even 2/128. Just
    // below 65536 the step is 256, which takes 65504 up to 65536. Around 1e6 it is 4096, and 244 *
    // 4096 = 999424. Negative zero compares equal to 0.0f.
    expectClose(f.astype(DType::bfloat16), {1.0f, 1.0f + 4.0f / 256, 65536.0f, 999424.0f, 0.0f}, 0.0f);
    const auto h = f.astype(DType::float16).toFloats();
    // With a float16 step of 1/1024 above 1, the offset 1/256 is exactly four steps and survives.
    // The largest finite value, 65504, does too, while 1e6 overflows to infinity.
    EXPECT_EQ(h[0], 1.0f + 1.0f / 256);
    EXPECT_EQ(h[2], 65504.0f);
    EXPECT_TRUE(std::isinf(h[3]));
    EXPECT_TRUE(std::isnan(Array::fromFloats({NAN}, {1}).astype(DType::bfloat16).item()));
    // Integer casts truncate; bool is "non-zero".
    EXPECT_EQ(Array::fromFloats({2.7f, -2.7f}, {2}).astype(DType::int32).toInts(), (std::vector<std::int32_t>{2, -2}));
    // 0.25 would truncate to 0 as an integer, so the boolean cast has to test the float itself.
    EXPECT_EQ(Array::fromFloats({0.0f, 0.25f}, {2}).astype(DType::boolean).toInts(), (std::vector<std::int32_t>{0, 1}));
    // Going to unsigned wraps modulo 2^32, which turns -1 into the value with all bits set.
    EXPECT_EQ(Array::fromInts({-1}, {1}).astype(DType::uint32).data<std::uint32_t>()[0], 0xffffffffu);
}

TEST(ArrayTest, ReshapeAndLeadingSlicesShareStorageAndWritesCopyFirst)
{
    Array a = Array::fromFloats({0, 1, 2, 3, 4, 5}, {3, 2});
    const Array r = a.reshape({-1});
    EXPECT_EQ(r.shape(), (Shape{6}));
    EXPECT_TRUE(r.sharesStorage(a));
    // Rows 1 and 2 lie next to each other in memory, so the slice can be a view that starts at
    // element 2.
    const Array rows = slice(a, 0, 1, 3);
    EXPECT_TRUE(rows.sharesStorage(a));
    expectClose(rows, {2, 3, 4, 5}, 0.0f);
    // Writing through one holder never changes the others.
    a.mutableData<float>()[2] = 42;
    // Element 2 of a is element 0 of rows, so a write made in place would show up here and in r as
    // 42.
    expectClose(rows, {2, 3, 4, 5}, 0.0f);
    expectClose(r, {0, 1, 2, 3, 4, 5}, 0.0f);
    EXPECT_EQ(a.toFloats()[2], 42.0f);
    // Six elements do not divide into rows of four, and with two unknown extents the shape would
    // be ambiguous. Reading float32 storage as int32 is refused as well.
    EXPECT_THROW(a.reshape({4, -1}), TensorError);
    EXPECT_THROW(a.reshape({-1, -1}), TensorError);
    EXPECT_THROW(a.data<std::int32_t>(), TensorError);
}

TEST(ArrayTest, TransposeSliceConcatenatePadAndRepeat)
{
    const Array a = arange(24, DType::float32).reshape({2, 3, 4});
    // Output axis n takes input axis perm[n], so {2, 3, 4} becomes {4, 2, 3} and t[k][i][j] equals
    // a[i][j][k]. The loops below spell out both flat indices.
    const Array t = transpose(a, {2, 0, 1});
    ASSERT_EQ(t.shape(), (Shape{4, 2, 3}));
    const auto av = a.toFloats(), tv = t.toFloats();
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 4; ++k)
                ASSERT_EQ(tv[static_cast<std::size_t>((k * 2 + i) * 3 + j)],
                          av[static_cast<std::size_t>((i * 3 + j) * 4 + k)]);

    // The arguments after the array are axis, start, stop and step. Indices 1 and 3 are kept from
    // every row of four.
    expectClose(slice(a, 2, 1, 4, 2), {1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23}, 0.0f);
    // A negative axis or start counts from the end, and a stop past the end is cut to the extent,
    // so this is the last column.
    expectClose(slice(a, -1, -1, 100), {3, 7, 11, 15, 19, 23}, 0.0f);
    // A start beyond the stop yields an axis of extent 0, not an error.
    EXPECT_EQ(slice(a, 1, 2, 1).shape(), (Shape{2, 0, 4}));

    const Array x = Array::fromFloats({1, 2, 3, 4}, {2, 2});
    const Array y = Array::fromFloats({5, 6}, {2, 1});
    expectClose(concatenate({x, y}, 1), {1, 2, 5, 3, 4, 6}, 0.0f);
    // Without a permutation, transpose turns the {2, 1} column into a {1, 2} row. That row fits
    // under x, while y itself, one column wide, does not.
    expectClose(concatenate({x, transpose(y)}, 0), {1, 2, 3, 4, 5, 6}, 0.0f);
    EXPECT_THROW(concatenate({x, y}, 0), TensorError);
    expectClose(stack({y, y}, 0), {5, 6, 5, 6}, 0.0f);

    // The pairs give the padding before and after each axis: one row on top and two columns on the
    // right, so the shape is {2 + 1, 2 + 2}.
    const Array p = pad(x, {{1, 0}, {0, 2}}, -1.0);
    EXPECT_EQ(p.shape(), (Shape{3, 4}));
    expectClose(p, {-1, -1, -1, -1, 1, 2, -1, -1, 3, 4, -1, -1}, 0.0f);
    // This form pads a single axis, here axis 1 with two zeros before and one after.
    expectClose(pad(x, 1, 2, 1), {0, 0, 1, 2, 0, 0, 0, 3, 4, 0}, 0.0f);
    // Each row is doubled in place; the array as a whole is not tiled, which would give 1, 2, 3,
    // 4, 1, 2, 3, 4.
    expectClose(repeat(x, 2, 0), {1, 2, 1, 2, 3, 4, 3, 4}, 0.0f);

    // Overlapping frames of a signal; a window reaching past the end is refused.
    const Array sig = arange(7, DType::float32);
    // Strides count elements. The last element read is 2 * 2 + 2 * 1 = 6, the final one of seven.
    // With a row stride of 3 it would be 2 * 3 + 2 = 8, hence the refusal below.
    expectClose(asStrided(sig, {3, 3}, {2, 1}), {0, 1, 2, 2, 3, 4, 4, 5, 6}, 0.0f);
    // The last argument is the offset of the first element, so the frames start at 1 and 4.
    expectClose(asStrided(sig, {2, 2}, {3, 1}, 1), {1, 2, 4, 5}, 0.0f);
    EXPECT_THROW(asStrided(sig, {3, 3}, {3, 1}), TensorError);
    EXPECT_THROW(asStrided(sig, {2}, {-1}), TensorError);

    // The numbers are cut positions, not sizes: six elements cut at 1 and 4 give pieces of 1, 3
    // and 2.
    const auto parts = split(arange(6, DType::float32), std::vector<std::int64_t>{1, 4});
    ASSERT_EQ(parts.size(), 3u);
    expectClose(parts[1], {1, 2, 3}, 0.0f);
    expectClose(broadcastTo(y, {2, 3}), {5, 5, 5, 6, 6, 6}, 0.0f);
}

TEST(ArrayTest, ReductionsOverAxesMatchNaiveSums)
{
    const Shape s{3, 4, 37}; // 37 exercises the vector remainder of the contiguous sum
    const Array a = randomArray(s, 7);
    const auto v = a.toFloats();
    // The references add up in double so that their own rounding stays far below the tolerances.
    // The maxima start at -1e9, below any value in the input.
    std::vector<double> sum0(4 * 37, 0), sum2(3 * 4, 0), max1(3 * 37, -1e9);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 4; ++j)
            for (int k = 0; k < 37; ++k) {
                const double x = v[static_cast<std::size_t>(at3(s, i, j, k))];
                // A reduced axis simply drops out of the target index, so all values that differ
                // only in i meet in the same slot.
                sum0[static_cast<std::size_t>(j * 37 + k)] += x;
                sum2[static_cast<std::size_t>(i * 4 + j)] += x;
                max1[static_cast<std::size_t>(i * 37 + k)] = std::max(max1[static_cast<std::size_t>(i * 37 + k)], x);
            }
    auto f = [](const std::vector<double>& d) { return std::vector<float>(d.begin(), d.end()); };
    expectClose(sum(a, 0), f(sum0), 1e-5f);
    expectClose(sum(a, -1), f(sum2), 1e-5f);
    expectClose(max(a, 1), f(max1), 0.0f);
    std::vector<float> mean2;
    for (double x : sum2)
        mean2.push_back(static_cast<float>(x / 37));
    expectClose(mean(a, 2), mean2, 1e-6f);
    // The third argument keeps the reduced axes with extent 1, so the result still broadcasts
    // against the input.
    EXPECT_EQ(sum(a, {0, 2}, true).shape(), (Shape{1, 4, 1}));
    EXPECT_NEAR(sum(a).item(), std::accumulate(sum2.begin(), sum2.end(), 0.0), 1e-4);
    // Summing int32 stays in int32 and does not pass to a float type.
    EXPECT_EQ(sum(Array::fromInts({1, 2, 3}, {3})).toInts(), std::vector<std::int32_t>{6});
}

TEST(ArrayTest, ArgmaxPicksTheFirstMaximum)
{
    const Array a = Array::fromFloats({1, 3, 3, 0, //
                                       5, 5, 5, 5, //
                                       -1, -2, NAN, 9},
                                      {3, 4});
    // Ties go to the lowest index: the first 3 in row 0 and the first 5 in row 1. A NaN beats any
    // number, so row 2 picks index 2 although 9 follows it.
    EXPECT_EQ(argmax(a, 1).toInts(), (std::vector<std::int32_t>{1, 0, 2}));
    EXPECT_EQ(argmax(a, 0).toInts(), (std::vector<std::int32_t>{1, 1, 2, 2}));
    EXPECT_EQ(argmax(a, 1, true).shape(), (Shape{3, 1}));
    EXPECT_EQ(argmax(Array::fromFloats({2, 7, 7}, {3}, DType::bfloat16)).toInts(), std::vector<std::int32_t>{1});
}

TEST(ArrayTest, OneHotByComparingWithArange)
{
    // A [B, T, 1] index array compared with [1, 1, P] positions; an index at or past P gives zeros.
    const Array idx = Array::fromInts({2, 0, 5}, {1, 3, 1});
    const Array positions = arange(4).reshape({1, 1, 4});
    // Both operands broadcast to {1, 3, 4}. Index 2 matches position 2 only, 0 matches position 0,
    // and 5 matches none, which leaves its row at zero.
    const Array hot = equal(idx, positions).astype(DType::float32);
    EXPECT_EQ(hot.shape(), (Shape{1, 3, 4}));
    expectClose(hot, {0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0}, 0.0f);
    // The stop value is left out, so the sequence ends at 1.75.
    expectClose(arange(1.0, 2.0, 0.25, DType::float32), {1.0f, 1.25f, 1.5f, 1.75f}, 0.0f);
    // Scalars broadcast in all three places: entries below 0.5 turn into -1 and the ones pass
    // through from hot.
    expectClose(where(less(hot, Array::scalar(0.5)), Array::scalar(-1.0), hot),
                {-1, -1, 1, -1, 1, -1, -1, -1, -1, -1, -1, -1}, 0.0f);
}

TEST(ArrayTest, TakeGathersAlongAnAxisAndRejectsOutOfRangeIndices)
{
    const Array a = arange(12, DType::float32).reshape({3, 4});
    // The index shape takes the place of the gathered axis, so {2, 2} indices into {3, 4} give {2,
    // 2, 4}. Index -1 means the last row, and a row may be taken repeatedly.
    const Array rows = take(a, Array::fromInts({2, 0, 2, -1}, {2, 2}), 0);
    EXPECT_EQ(rows.shape(), (Shape{2, 2, 4}));
    expectClose(rows, {8, 9, 10, 11, 0, 1, 2, 3, 8, 9, 10, 11, 8, 9, 10, 11}, 0.0f);
    expectClose(take(a, Array::fromInts({3, 1}, {2}), 1), {3, 1, 7, 5, 11, 9}, 0.0f);
    // With three rows the valid indices run from -3 to 2; 3 and -4 are the first ones outside.
    // Float indices are refused even when their value is whole.
    EXPECT_THROW(take(a, Array::fromInts({3}, {1}), 0), TensorError);
    EXPECT_THROW(take(a, Array::fromInts({-4}, {1}), 0), TensorError);
    EXPECT_THROW(take(a, Array::fromFloats({1}, {1}), 0), TensorError);
}

TEST(ArrayTest, MatmulMatchesNaiveProductsWithBatchesAndTransposes)
{
    // The three extents differ, so a swapped axis cannot produce the right shape by accident.
    const std::int64_t M = 5, K = 7, N = 3;
    const Array a = randomArray({2, M, K}, 11);
    const Array b = randomArray({K, N}, 12);
    const Array bb = randomArray({2, K, N}, 13);
    // When y has no batch axis, both batches of x multiply the same matrix, which is why the batch
    // index falls back to 0.
    auto naive = [&](const Array& x, const Array& y, bool batchedY) {
        const auto xv = x.toFloats(), yv = y.toFloats();
        std::vector<float> out;
        for (int bt = 0; bt < 2; ++bt)
            for (std::int64_t i = 0; i < M; ++i)
                for (std::int64_t j = 0; j < N; ++j) {
                    double s = 0;
                    for (std::int64_t k = 0; k < K; ++k)
                        s += xv[static_cast<std::size_t>((bt * M + i) * K + k)] *
                             yv[static_cast<std::size_t>(((batchedY ? bt : 0) * K + k) * N + j)];
                    out.push_back(static_cast<float>(s));
                }
        return out;
    };
    expectClose(matmul(a, b), naive(a, b, false), 1e-5f);
    expectClose(matmul(a, bb), naive(a, bb, true), 1e-5f);
    // The flag undoes the explicit transposition, so the reference of the plain product still
    // holds. The next line does the same for the left operand.
    expectClose(matmul(a, transpose(b), false, true), naive(a, b, false), 1e-5f);
    expectClose(matmul(swapAxes(a, 1, 2), bb, true, false), naive(a, bb, true), 1e-5f);
    // A vector operand drops its axis; 16-bit operands give a 16-bit result.
    const Array v = randomArray({K}, 14);
    EXPECT_EQ(matmul(v, b).shape(), (Shape{N}));
    EXPECT_EQ(matmul(a.astype(DType::bfloat16), b.astype(DType::bfloat16)).dtype(), DType::bfloat16);
    EXPECT_THROW(matmul(a, randomArray({K + 1, N}, 1)), TensorError);
}

TEST(ArrayTest, SoftmaxIsStableAndUnaryFunctionsMatchTheLibrary)
{
    // exp(1000) overflows a float, so the row maximum has to come off first. A row of only
    // -INFINITY would then give NaN, and zeros are expected instead.
    const Array x = Array::fromFloats({1000, 1001, 1002, -INFINITY, -INFINITY, -INFINITY}, {2, 3});
    const float e1 = std::exp(-1.0f), e2 = std::exp(-2.0f);
    const float z = 1 + e1 + e2;
    expectClose(softmax(x, -1), {e2 / z, e1 / z, 1 / z, 0, 0, 0}, 1e-6f);
    // Along axis 0 the first column holds 0 and log 3, with exponentials 1 and 3, hence 1/4 and
    // 3/4. The second column is level and gives two halves.
    expectClose(softmax(Array::fromFloats({0, 0, std::log(3.0f), 0}, {2, 2}), 0), {0.25f, 0.5f, 0.75f, 0.5f}, 1e-6f);
    // The exact value is log(2 * e^1000) = 1000 + log 2. Neighbouring floats near 1000 are about
    // 6e-5 apart, so the tolerance is wider here.
    expectClose(logsumexp(Array::fromFloats({1000, 1000}, {2}), 0), {1000 + std::log(2.0f)}, 1e-3f);
    // A row long enough for the vectorised max and sum (and their tails).
    const Array wide = randomArray({2, 53}, 5, -20, 20);
    const auto wv = wide.toFloats();
    std::vector<float> ref;
    for (int r = 0; r < 2; ++r) {
        const double m = *std::max_element(wv.begin() + r * 53, wv.begin() + (r + 1) * 53);
        double total = 0;
        for (int i = 0; i < 53; ++i)
            total += std::exp(wv[static_cast<std::size_t>(r * 53 + i)] - m);
        for (int i = 0; i < 53; ++i)
            ref.push_back(static_cast<float>(std::exp(wv[static_cast<std::size_t>(r * 53 + i)] - m) / total));
    }
    expectClose(softmax(wide), ref, 1e-6f);

    const std::vector<float> in{-3.0f, -0.5f, 0.0f, 0.7f, 4.0f};
    const Array a = Array::fromFloats(in, {5});
    std::vector<float> si, ge, gt, sp, sg;
    for (float v : in) {
        si.push_back(v / (1 + std::exp(-v)));
        ge.push_back(0.5f * v * (1 + std::erf(v / std::sqrt(2.0f))));
        gt.push_back(0.5f * v * (1 + std::tanh(std::sqrt(2.0f / 3.14159265f) * (v + 0.044715f * v * v * v))));
        sp.push_back(std::log(1 + std::exp(v)));
        sg.push_back(1 / (1 + std::exp(-v)));
    }
    expectClose(silu(a), si, 1e-6f);
    expectClose(gelu(a), ge, 1e-6f);
    expectClose(geluApprox(a), gt, 1e-6f);
    expectClose(softplus(a), sp, 1e-6f);
    expectClose(sigmoid(a), sg, 1e-6f);
    expectClose(relu(a), {0, 0, 0, 0.7f, 4}, 0.0f);
    // The last axis is split in halves, and the second gates the first through a sigmoid: 2 *
    // sigmoid(0) = 1 and 3 * sigmoid(100) = 3.
    expectClose(glu(Array::fromFloats({2, 3, 0, 100}, {1, 4})), {1.0f, 3.0f}, 1e-6f);
}

TEST(ArrayTest, ReusedStorageStartsZeroedForZerosAndIsReturnedOnClear)
{
    // Storage left over from earlier tests would blur the byte counts below.
    clearBufferCache();
    const Shape big{512, 512}; // 1 MiB: large enough to be kept for reuse
    {
        Array filled = Array::full(big, 7.0);
    }
    EXPECT_GE(bufferCacheBytes(), static_cast<std::size_t>(512 * 512 * 4));
    // This may receive the block that just held sevens, so zeros must clear recycled storage.
    // Taking abs before max catches leftovers of either sign.
    const Array z = Array::zeros(big);
    EXPECT_EQ(max(abs(z)).item(), 0.0f);
    {
        Array again = Array::full(big, 3.0);
    }
    clearBufferCache();
    EXPECT_EQ(bufferCacheBytes(), 0u);
    // With a limit of 0 a released block is not kept at all. The limit goes back up to 256 MiB at
    // the end because it outlives this test.
    setBufferCacheLimit(0);
    {
        Array dropped = Array::full(big, 1.0);
    }
    EXPECT_EQ(bufferCacheBytes(), 0u);
    setBufferCacheLimit(std::size_t{256} << 20);
}

// From 8 MiB storage is a huge-page mapping of its own; such blocks are reused for smaller requests
// too, and every block must go back the way it came (a mapping unmapped, a C-library block freed).
TEST(ArrayTest, HugePageStorageIsAlignedReusedZeroedAndReleased)
{
    clearBufferCache();
    const std::int64_t mib = 1024 * 1024 / 4; // float32 elements per MiB
    {
        const Array huge = Array::full({9 * mib}, 7.0);
        // The address must be a multiple of 2 MiB.
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(huge.rawData()) % (2u << 20), 0u);
    }
    // The 9 MiB request is backed by a block of at least 10 MiB, and its full size counts in the
    // cache.
    EXPECT_GE(bufferCacheBytes(), std::size_t{10} << 20);
    {
        const Array reused = Array::full({7 * mib}, 3.0); // takes the freed 10 MiB mapping
        // The cache held just that one mapping, so a count of 0 shows it was handed over whole,
        // not split.
        EXPECT_EQ(bufferCacheBytes(), 0u);
        EXPECT_EQ(min(reused, 0).item(), 3.0f);
    }
    {
        Array dirty = Array::full({12 * mib}, 5.0);
    }
    const Array zeros = Array::zeros({12 * mib});
    EXPECT_EQ(max(abs(zeros)).item(), 0.0f);
    {
        Array small = Array::full({mib}, 1.0);
    }
    // The array zeros is still alive here. Its storage does not belong to the cache, so the count
    // can reach 0 without touching it.
    clearBufferCache();
    EXPECT_EQ(bufferCacheBytes(), 0u);

    const auto block = allocateHugePageBlock(3 << 20);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block.get()) % (2u << 20), 0u);
    // Reading the last of the 3 MiB shows that the block covers the requested length and arrives
    // zeroed to its end.
    EXPECT_EQ(static_cast<unsigned char>(block.get()[(3 << 20) - 1]), 0u);
}

TEST(ArrayTest, ExpIsAccurateAcrossItsWholeRange)
{
    std::vector<float> xs;
    // The range runs from just above the logarithm of the smallest normal float, about -87.34, to
    // just below that of the largest float, about 88.723. Results are thus neither subnormal nor
    // infinite, and a relative error makes sense.
    for (float x = -87.3f; x < 88.72f; x += 0.0137f)
        xs.push_back(x);
    const auto y = exp(Array::fromFloats(xs, {static_cast<std::int64_t>(xs.size())})).toFloats();
    double worst = 0;
    for (std::size_t i = 0; i < xs.size(); ++i) {
        const double e = std::exp(static_cast<double>(xs[i]));
        worst = std::max(worst, std::abs(y[i] - e) / e);
    }
    EXPECT_LT(worst, 2.5e-7) << "relative error (about 2 ulp allowed)";
    // Beyond that range, 89 must overflow to infinity, and -104 lies below half the smallest
    // subnormal, so it rounds to 0.
    const auto special = exp(Array::fromFloats({INFINITY, -INFINITY, NAN, 89.0f, -104.0f, 0.0f}, {6})).toFloats();
    EXPECT_TRUE(std::isinf(special[0]));
    EXPECT_EQ(special[1], 0.0f);
    EXPECT_TRUE(std::isnan(special[2]));
    EXPECT_TRUE(std::isinf(special[3]));
    EXPECT_EQ(special[4], 0.0f);
    EXPECT_EQ(special[5], 1.0f);
}
