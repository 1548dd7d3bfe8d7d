#pragma once

// y[M, N] = x[M, K] · w[N, K]ᵀ (+ bias[N]) for the few rows of a streaming step or a decoding step,
// reading float32 or bfloat16 weights directly (bfloat16 is widened in registers, never copied) and
// running on the kernels' thread pool. Each weight row is loaded once per group of input rows, and
// several weight rows are accumulated at once so the products are not bound by one addition chain.

#include <cstdint>

namespace parlune::tensor::kernels {

enum class DenseWeightType { float32, bfloat16 };

// `y` may not alias `x`. `accumulate` adds to y instead of overwriting it (the bias is added either way
// when given). `parallel` false keeps the product on the calling thread.
void denseRowProduct(const float* x, int64_t M, int64_t K, const void* w, DenseWeightType type, int64_t N,
                     const float* bias, float* y, bool accumulate = false, bool parallel = true);

// The rows [begin, end) of that product only, on the calling thread.
void denseRowProductRange(const float* x, int64_t M, int64_t K, const void* w, DenseWeightType type, int64_t N,
                          const float* bias, float* y, bool accumulate, int64_t begin, int64_t end);

} // namespace parlune::tensor::kernels
