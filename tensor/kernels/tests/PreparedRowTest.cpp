// One row of x prepared once and multiplied over several ranges of weight rows, as token generation
// does, against the dequantised product; for both widths, every group size and scale type, and on
// every instruction set this CPU has.

#include "tensor/kernels/Kernels.h"

#include "core/Error.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace parlune::tensor::kernels {
namespace {

std::vector<uint16_t> toHalves(const std::vector<float>& v, bool bf16)
{
    std::vector<uint16_t> out(v.size());
    for (size_t i = 0; i < v.size(); ++i)
        out[i] = bf16 ? floatToBf16(v[i]) : floatToHalf(v[i]);
    return out;
}

TEST(PreparedRow, RangesOfRowsMatchTheDequantisedProduct)
{
    const int64_t K = 384, N = 37; // rows not a multiple of any tile
    std::mt19937 random(4);
    std::normal_distribution<float> d(0.0f, 1.0f);
    std::vector<float> wv(static_cast<size_t>(N * K)), x(static_cast<size_t>(K));
    for (float& v : wv)
        v = d(random);
    for (float& v : x)
        v = d(random);
    const Isa original = activeIsa();
    for (Isa isa : {Isa::avx2, Isa::avx512}) {
        setIsa(isa);
        if (activeIsa() != isa)
            continue; // not on this CPU
        for (int bits : {4, 8})
            for (int group : {32, 64, 128})
                for (ScaleType type : {ScaleType::f32, ScaleType::bf16, ScaleType::f16}) {
                    SCOPED_TRACE(::testing::Message() << "isa " << int(isa) << " bits " << bits << " group " << group
                                                      << " scales " << int(type));
                    const QuantSpec q{bits, group};
                    ASSERT_TRUE(preparedRowSupported(q, K));
                    std::vector<uint32_t> packed(size_t(N * packedRowWords(K, q)));
                    std::vector<float> scales(size_t(N * K / group)), biases(scales.size());
                    quantize(wv.data(), N, K, q, packed.data(), scales.data(), biases.data());
                    if (type != ScaleType::f32)
                        for (auto* v : {&scales, &biases}) // round to what the half formats hold
                            for (float& s : *v)
                                s = type == ScaleType::bf16 ? bf16ToFloat(floatToBf16(s)) : halfToFloat(floatToHalf(s));
                    std::vector<float> full(size_t(N * K));
                    dequantize(packed.data(), scales.data(), biases.data(), ScaleType::f32, N, K, q, full.data());
                    const auto hs = toHalves(scales, type == ScaleType::bf16),
                               hb = toHalves(biases, type == ScaleType::bf16);
                    const void* sp = type == ScaleType::f32 ? static_cast<const void*>(scales.data()) : hs.data();
                    const void* bp = type == ScaleType::f32 ? static_cast<const void*>(biases.data()) : hb.data();

                    PreparedRow row;
                    prepareRow(x.data(), K, q, row);
                    const PreparedRow copy = row; // a copy's buffer lies elsewhere: it must still work
                    std::vector<float> y(size_t(N), NAN);
                    for (auto [n0, n1] : {std::pair<int64_t, int64_t>{0, 5}, {5, 6}, {6, 6}})
                        preparedRowProduct(row, packed.data(), sp, bp, type, n0, n1, y.data());
                    preparedRowProduct(copy, packed.data(), sp, bp, type, 6, N, y.data());
                    for (int64_t n = 0; n < N; ++n) {
                        double want = 0;
                        for (int64_t k = 0; k < K; ++k)
                            want += double(full[size_t(n * K + k)]) * x[size_t(k)];
                        ASSERT_NEAR(y[size_t(n)], want, 1e-3 * (1 + std::abs(want))) << "row " << n;
                    }
                }
    }
    setIsa(original);
    EXPECT_FALSE(preparedRowSupported(QuantSpec{4, 64}, K + 32)); // not whole groups: callers fall back
    EXPECT_FALSE(preparedRowSupported(QuantSpec{3, 64}, K));
    PreparedRow row;
    EXPECT_THROW(prepareRow(x.data(), K, QuantSpec{6, 64}, row), parlune::Error);
}

} // namespace
} // namespace parlune::tensor::kernels
