#pragma once

// Internal to the kernels: the AVX2 forms of the row reductions.

#include <cstddef>
#include <cstdint>

namespace parlune::tensor::kernels::detail {

struct ReductionKernels {
    double (*sumOfSquares)(const float* x, std::int64_t n);
    // The largest value of x[0, n) that is not NaN (-inf when there is none).
    float (*largest)(const float* x, std::size_t n);
    // The first i with x[i] == value (0 when there is none).
    std::size_t (*firstEqual)(const float* x, std::size_t n, float value);
};

const ReductionKernels& avx2ReductionKernels();

} // namespace parlune::tensor::kernels::detail
