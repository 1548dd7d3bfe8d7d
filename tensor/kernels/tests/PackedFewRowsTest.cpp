#include "tensor/kernels/PackedFewRows.h"
#include "tensor/kernels/tests/IsaTesting.h"
#include "tensor/kernels/tests/QuantizedFixtures.h"

#include "core/Error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace k = parlune::tensor::kernels;
using k::Isa;
using k::QuantSpec;
using k::ScaleType;
using k::tests::availableIsas;
using k::tests::IsaGuard;
using k::tests::isaName;
using k::tests::randomValues;

namespace {

// All the rows of a step in one pass over the weights: every row's products must be what
// packedRowProduct gives it, bit for bit, for odd and even counts of rows and more rows than one
// pass takes, over a range of panels that starts past the first and ends on a partial panel, or on
// a lone last panel.
TEST(PackedFewRows, MatchesTheRowProductBitForBit)
{
    IsaGuard guard;
    struct Case {
        int bits, group;
        int64_t N, K;
        ScaleType type;
        std::vector<int64_t> rows;
    };
    const Case cases[] = {
        {8, 64, 40, 1024, ScaleType::bf16, {3, 4, 5, 14}},
        {4, 64, 33, 256, ScaleType::bf16, {3, 6, 7}},
        {8, 32, 49, 96, ScaleType::f32, {3, 33}},
        {4, 128, 17, 384, ScaleType::f16, {4, 9}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("bits " + std::to_string(c.bits) + " group " + std::to_string(c.group) + " N " +
                     std::to_string(c.N));
        const k::PackedWeights w =
            k::tests::storedWeights(c.N, c.K, QuantSpec{c.bits, c.group}, c.type, uint32_t(c.N + c.K)).pack();
        for (const int64_t M : c.rows) {
            SCOPED_TRACE("rows " + std::to_string(M));
            auto x = randomValues(size_t(M * c.K), uint32_t(M + 7), -2.0f, 2.0f);
            // A second row of zeros, and an outlier in the third row's first group.
            std::fill(x.begin() + c.K, x.begin() + 2 * c.K, 0.0f);
            x[size_t(2 * c.K)] = 800.0f;
            k::PackedRowInput in;
            k::preparePackedRows(x.data(), M, c.K, c.group, in);
            for (Isa isa : availableIsas()) {
                SCOPED_TRACE(isaName(isa));
                k::setIsa(isa);
                std::vector<float> few(size_t(M * c.N), -7.0f), rows(few);
                k::packedFewRowsProduct(in, w, 1, w.panels(), few.data(), c.N);
                k::packedRowProduct(in, w, 1, w.panels(), rows.data(), c.N);
                ASSERT_EQ(few, rows);
                EXPECT_EQ(few[0], -7.0f); // the first panel was not asked for
            }
        }
    }
    const k::PackedWeights w = k::tests::storedWeights(16, 128, QuantSpec{8, 64}, ScaleType::bf16, 1).pack();
    k::PackedRowInput otherGroups;
    const auto x = randomValues(3 * 128, 2);
    k::preparePackedRows(x.data(), 3, 128, 32, otherGroups);
    std::vector<float> y(3 * 16);
    EXPECT_THROW(k::packedFewRowsProduct(otherGroups, w, 0, 1, y.data(), 16), parlune::Error);
}

} // namespace
