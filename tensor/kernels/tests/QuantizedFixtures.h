#pragma once

// Random matrices quantised for the kernel tests, with the values their packed form stands for.

#include "tensor/kernels/Kernels.h"

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace parlune::tensor::kernels::tests {

inline std::vector<float> randomValues(size_t n, uint32_t seed, float lo = -1.0f, float hi = 1.0f)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(lo, hi);
    std::vector<float> v(n);
    for (auto& x : v)
        x = dist(rng);
    return v;
}

inline const char* isaName(Isa isa)
{
    switch (isa) {
    case Isa::avx512: return "avx512";
    case Isa::avx2: return "avx2";
    case Isa::scalar: break;
    }
    return "scalar";
}

// A random [N, K] matrix with values in [lo, hi) in the affine format, its scales and biases stored
// in `type` (model files hold bfloat16), and the values it stands for after that rounding.
struct StoredWeights {
    int64_t N = 0, K = 0;
    QuantSpec q{};
    ScaleType type = ScaleType::f32;
    std::vector<uint32_t> w;
    std::vector<float> scales32, biases32;
    std::vector<uint16_t> scales16, biases16;
    std::vector<double> dense; // [N, K]

    const void* scales() const
    {
        return type == ScaleType::f32 ? static_cast<const void*>(scales32.data()) : scales16.data();
    }
    const void* biases() const
    {
        return type == ScaleType::f32 ? static_cast<const void*>(biases32.data()) : biases16.data();
    }
    PackedWeights pack() const { return packWeights(w.data(), scales(), biases(), type, N, K, q); }

    // Every level at the top of its range, for the largest integer sums a kernel can meet.
    void raiseLevelsToTop()
    {
        std::fill(w.begin(), w.end(), ~uint32_t(0));
        std::vector<float> values(size_t(N * K));
        dequantize(w.data(), scales(), biases(), type, N, K, q, values.data());
        dense.assign(values.begin(), values.end());
    }
};

inline StoredWeights storedWeights(int64_t N, int64_t K, QuantSpec q, ScaleType type, uint32_t seed, float lo = -0.3f,
                                   float hi = 0.5f)
{
    StoredWeights r;
    r.N = N;
    r.K = K;
    r.q = q;
    r.type = type;
    const auto values = randomValues(size_t(N * K), seed, lo, hi);
    r.w.resize(size_t(packedRowWords(K, q) * N));
    r.scales32.resize(size_t(N * K / q.groupSize));
    r.biases32.resize(r.scales32.size());
    quantize(values.data(), N, K, q, r.w.data(), r.scales32.data(), r.biases32.data());
    if (type != ScaleType::f32)
        for (size_t i = 0; i < r.scales32.size(); ++i) {
            r.scales16.push_back(type == ScaleType::f16 ? floatToHalf(r.scales32[i]) : floatToBf16(r.scales32[i]));
            r.biases16.push_back(type == ScaleType::f16 ? floatToHalf(r.biases32[i]) : floatToBf16(r.biases32[i]));
        }
    std::vector<float> dense(values.size());
    dequantize(r.w.data(), r.scales(), r.biases(), type, N, K, q, dense.data());
    r.dense.assign(dense.begin(), dense.end());
    return r;
}

} // namespace parlune::tensor::kernels::tests
