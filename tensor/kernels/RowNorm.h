#pragma once

// RMS norms of float32 rows on the calling thread.

#include <cstdint>

namespace parlune::tensor::kernels {

// y = x·rsqrt(mean(x²)+eps)·w over `rows` rows of `dim`; x and y may be the same buffer.
void rmsNormRows(const float* x, float* y, std::int64_t rows, std::int64_t dim, const float* w, float eps);

// An input made as rmsNorm(source)·weight over rows of `dims`. With an addend, the norm is of
// source + rmsNorm(addend)·addendWeight, which is also written to `updated`.
struct InputNorm {
    const float* source = nullptr;
    const float* weight = nullptr;
    float eps = 0;
    const float* addend = nullptr;
    const float* addendWeight = nullptr;
    float* updated = nullptr;
};
// Rows [begin, end) of that input into x.
void makeInputRows(const InputNorm& norm, float* x, std::int64_t begin, std::int64_t end, std::int64_t dims);

} // namespace parlune::tensor::kernels
