// The streaming steps' weight products give the same values whatever pieces they are cut into: on
// one thread, on several, and over ranges of columns run by the caller.

#include "streaming_recognizer/detail/RowProduct.h"
#include "streaming_recognizer/tests/RecognizerTesting.h"

#include "tensor/kernels/Kernels.h"

#include <gtest/gtest.h>

namespace t = parlune::tensor;
using parlune::asr::detail::RowProduct;
using parlune::asr::tests::randomValues;

namespace {

// Holds the kernels' thread count from construction and puts it back on destruction, so a failed
// ASSERT, which returns from the test early, still restores it.
struct ThreadCount {
    int saved = t::kernels::threadCount();
    ~ThreadCount() { t::kernels::setThreadCount(saved); }
};

} // namespace

TEST(RowProduct, PiecesThreadsAndRangesGiveTheSameValues)
{
    // 200 outputs: the last piece of 32 columns and the last panel of 16 are partial.
    constexpr int64_t K = 512, N = 200;
    // Must be made before the first setThreadCount call, or it would save the test's own 1 or 4.
    const ThreadCount restore;
    for (const char* storage : {"float32", "bfloat16", "8-bit"}) {
        SCOPED_TRACE(storage);
        auto dense = std::make_shared<t::Linear>(K, N, true);
        dense->weight = t::Array::fromFloats(randomValues(size_t(N * K), 1), {N, K});
        dense->bias = t::Array::fromFloats(randomValues(size_t(N), 2), {N});
        std::shared_ptr<t::Linear> layer = dense;
        if (std::string(storage) == "bfloat16")
            dense->weight = dense->weight.astype(t::DType::bfloat16);
        else if (std::string(storage) == "8-bit")
            layer = t::QuantizedLinear::fromLinear(*dense, t::QuantizationSettings{64, 8, "affine"});
        const RowProduct product(*layer);
        for (const int64_t M : {int64_t{1}, int64_t{3}, int64_t{17}}) {
            SCOPED_TRACE(M);
            // Seeds 4, 6 and 20 for the three row counts, apart from the 1 and 2 used for weight
            // and bias.
            const std::vector<float> x = randomValues(size_t(M * K), 3 + unsigned(M));
            const std::vector<float> expected = layer->forward(t::Array::fromFloats(x, {M, K})).toFloats();

            std::vector<float> one(size_t(M * N)), several(one.size()), ranges(one.size());
            t::kernels::setThreadCount(1);
            product(x.data(), M, one.data());
            t::kernels::setThreadCount(4);
            product(x.data(), M, several.data());
            // Exact equality, not a tolerance: the split between threads may not change even the
            // rounding.
            EXPECT_EQ(several, one);

            ASSERT_TRUE(product.rowsRangesSupported(M));
            RowProduct::PreparedRows rows;
            product.prepareRows(x.data(), M, rows);
            // The ranges run out of order from one preparation, and together cover 0 to 200 once.
            // Each starts on a multiple of 32; the first holds the partial piece, 104 = 3 · 32 + 8
            // columns. A skipped column would keep its initial zero and show up against `one`.
            for (const auto& [n0, n1] : {std::pair<int64_t, int64_t>{96, 200}, {0, 32}, {32, 96}})
                product.rowsRange(rows, n0, n1, ranges.data());
            EXPECT_EQ(ranges, one);

            // The layer's own forward is the independent reference, so rounding may differ here.
            for (size_t i = 0; i < expected.size(); ++i)
                ASSERT_NEAR(one[i], expected[i], 1e-3f) << i;
        }
    }
}
