#pragma once

// A fused product of one activation row with a 4-bit affine-quantised matrix, for token-by-token
// generation, where reading the packed weights is the whole cost. It uses
//   Σᵢ xᵢ·(s·qᵢ + b) = s·Σᵢ xᵢ·qᵢ + b·Σᵢ xᵢ   per group,
// so the bias needs one product per group and the nibbles go straight into float FMAs.

#include "tensor/kernels/Kernels.h"

#include <cstdint>
#include <vector>

namespace parlune::language_model::detail {

// True when gemv4 can compute a product of K inputs in groups of `groupSize` on this CPU.
bool gemv4Supported(std::int64_t K, int groupSize);

// An activation row laid out for the kernel, prepared once for every product that reads it.
struct Gemv4Row {
    std::vector<float> permuted;  // the order the packed nibbles come in
    std::vector<float> groupSums; // Σ x over each group, for the biases
    std::int64_t K = 0;
    int groupSize = 0;
    void prepare(const float* x, std::int64_t K, int groupSize);
};

// y[n] for n in [n0, n1) of x · dequant(W)ᵀ, on the calling thread.
void gemv4Rows(const Gemv4Row& x, const std::uint32_t* w, const void* scales, const void* biases,
               tensor::kernels::ScaleType type, std::int64_t n0, std::int64_t n1, float* y);

// y[N] = x[K] · dequant(W)ᵀ for W packed 4-bit [N, K/8] with scales and biases [N, K/groupSize].
void gemv4(const float* x, std::int64_t K, const std::uint32_t* w, const void* scales, const void* biases,
           tensor::kernels::ScaleType type, std::int64_t N, int groupSize, float* y);

} // namespace parlune::language_model::detail
