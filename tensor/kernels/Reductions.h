#pragma once

// Reductions over one row of float32 values on the active instruction set.

#include <cstddef>
#include <cstdint>

namespace parlune::tensor::kernels {

// Σ x² in double precision (the sum of a norm over a row).
double sumOfSquares(const float* x, std::int64_t n);

// The index of the first largest value of x[0, n) as std::max_element finds it (n > 0).
std::size_t firstLargest(const float* x, std::size_t n);

} // namespace parlune::tensor::kernels
