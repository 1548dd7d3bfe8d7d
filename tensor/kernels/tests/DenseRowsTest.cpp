/*
 * Checks denseRowProduct against a plain double-precision sum for each combination of supported
 * instruction set, input row count, row length, weight type and accumulate flag. Weights are drawn
 * as bfloat16 and widened to float32, so both weight types carry the same numbers and one
 * reference loop serves them. The instruction set is not an argument of the product, so the test
 * selects it before each round of sizes and puts the best one back at the end.
 */
#include "tensor/kernels/DenseRows.h"

#include "tensor/kernels/Kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

using namespace parlune::tensor::kernels;
namespace kernels = parlune::tensor::kernels;

namespace {

uint16_t toBf16(float f)
{
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    return static_cast<uint16_t>(bits >> 16); // truncation: the reference widens the same bits
}

float fromBf16(uint16_t v)
{
    const uint32_t bits = static_cast<uint32_t>(v) << 16;
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

} // namespace

// Every tile shape (input-row blocks and their remainders, the wide one-row tiles, single weight
// rows) and lengths with and without a vector remainder, for both weight types on every
// instruction set, against a double reference; accumulating adds to what y held.
TEST(DenseRows, ProductMatchesReferenceOnEveryPath)
{
    const kernels::Isa best = kernels::bestIsa();
    std::mt19937 rng(5);
    std::normal_distribution<float> d(0.0f, 1.0f);
    for (const kernels::Isa isa : {kernels::Isa::scalar, kernels::Isa::avx2, kernels::Isa::avx512}) {
        // The comparison relies on Isa being declared from weakest to strongest: with avx2 as the
        // best, avx512 is skipped.
        if (static_cast<int>(isa) > static_cast<int>(best))
            continue;
        kernels::setIsa(isa);
        for (const int64_t M : {1, 2, 3, 4, 5, 14}) {
            for (const int64_t K : {7, 40, 1024}) {
                for (const bool bf16 : {false, true}) {
                    // 37 is prime, so any block of 2 to 36 weight rows leaves a partial one.
                    const int64_t N = 37;
                    std::vector<float> x(static_cast<size_t>(M * K)), w(static_cast<size_t>(N * K)), bias(N);
                    for (float& v : x)
                        v = d(rng);
                    for (float& v : bias)
                        v = d(rng);
                    std::vector<uint16_t> wb(w.size());
                    for (size_t i = 0; i < w.size(); ++i) {
                        wb[i] = toBf16(d(rng));
                        w[i] = fromBf16(wb[i]);
                    }
                    for (const bool accumulate : {false, true}) {
                        // The 0.5 fill tells the two modes apart: accumulating must keep it,
                        // overwriting must leave no trace of it.
                        std::vector<float> y(static_cast<size_t>(M * N), 0.5f);
                        denseRowProduct(x.data(), M, K, bf16 ? static_cast<const void*>(wb.data()) : w.data(),
                                        bf16 ? DenseWeightType::bfloat16 : DenseWeightType::float32, N, bias.data(),
                                        y.data(), accumulate);
                        for (int64_t m = 0; m < M; ++m)
                            for (int64_t n = 0; n < N; ++n) {
                                double ref = accumulate ? 0.5 : 0.0;
                                ref += bias[n];
                                for (int64_t k = 0; k < K; ++k)
                                    ref += double(x[m * K + k]) * double(w[n * K + k]);
                                // Rounding errors of K terms grow roughly with the square root of
                                // K, so the bound goes from about 2.6e-4 at K = 7 to 3.2e-3 at K =
                                // 1024.
                                ASSERT_NEAR(y[m * N + n], ref, 1e-4 * std::sqrt(double(K)))
                                    << "isa " << int(isa) << " M " << M << " K " << K << " bf16 " << bf16 << " at " << m
                                    << "," << n;
                            }
                    }
                }
            }
        }
    }
    kernels::setIsa(best);
}
