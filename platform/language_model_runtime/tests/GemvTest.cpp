// The fused one-row 4-bit product against dequantised weights, for each group size and scale type
// and on every instruction set this CPU has.

#include "platform/language_model_runtime/Gemv.h"

#include "tensor/Quantized.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace parlune::language_model::detail {
namespace {

namespace kn = tensor::kernels;
using tensor::Array;
using tensor::DType;

TEST(Gemv4, MatchesTheDequantisedProduct)
{
    const std::int64_t K = 384, N = 37; // rows not a multiple of any tile
    std::mt19937 random(4);
    std::normal_distribution<float> d(0.0f, 1.0f);
    std::vector<float> wv(static_cast<std::size_t>(N * K)), x(static_cast<std::size_t>(K));
    for (float& v : wv) v = d(random);
    for (float& v : x) v = d(random);
    const kn::Isa original = kn::activeIsa();
    for (kn::Isa isa : {kn::Isa::avx2, kn::Isa::avx512}) { // both take the 256-bit kernel
        kn::setIsa(isa);
        if (kn::activeIsa() != isa) continue; // not on this CPU
        for (int group : {32, 64, 128})
            for (DType type : {DType::bfloat16, DType::float32, DType::float16}) {
                ASSERT_TRUE(gemv4Supported(K, group));
                const Array w = Array::fromFloats(wv, {N, K}, type);
                const tensor::QuantizationSettings s{group, 4, "affine"};
                const auto q = tensor::quantize(w, s);
                const auto full = tensor::dequantize(q.weight, q.scales, q.biases, s).toFloats();
                std::vector<float> y(static_cast<std::size_t>(N));
                gemv4(x.data(), K, q.weight.data<std::uint32_t>(), q.scales.rawData(), q.biases.rawData(),
                      type == DType::float32 ? kn::ScaleType::f32 : type == DType::bfloat16 ? kn::ScaleType::bf16 : kn::ScaleType::f16,
                      N, group, y.data());
                for (std::int64_t n = 0; n < N; ++n) {
                    double want = 0;
                    for (std::int64_t k = 0; k < K; ++k) want += double(full[size_t(n * K + k)]) * x[size_t(k)];
                    ASSERT_NEAR(y[size_t(n)], want, 1e-3 * (1 + std::abs(want))) << "row " << n << " group " << group;
                }
            }
    }
    kn::setIsa(original);
    EXPECT_FALSE(gemv4Supported(K + 32, 32)); // not whole 64-element blocks: callers fall back
}

} // namespace
} // namespace parlune::language_model::detail
