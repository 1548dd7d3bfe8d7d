/*
 * Maps and reduces runs of floats for activations, softmax, normalisation and gating. The
 * reductions keep sixteen lanes and finish the up to fifteen leftover elements one by one;
 * layerNorm takes its mean and squared deviations from two of them. Nothing here allocates, keeps
 * state or checks a length, so the caller must supply buffers that hold the full count.
 */
#include "tensor/ArrayInternal.h"
#include "tensor/kernels/FastMath.h"
#include "tensor/RowMath.h"
#include "tensor/kernels/TargetClones.h"

#include <cmath>

// The transcendental loops are the costliest element-wise work (activations, softmax); each is
// compiled for the baseline and for AVX2 with FMA, and the loader picks the clone the CPU runs.
#define PARLUNE_VECTOR_CLONES PARLUNE_TARGET_CLONES("default", "arch=x86-64-v3")

namespace parlune::tensor::detail {

PARLUNE_VECTOR_CLONES void vectorExp(const float* in, float* out, std::int64_t n)
{
    for (std::int64_t i = 0; i < n; ++i)
        out[i] = fastmath::exp(in[i]);
}

// With shift at the row's maximum each exponent is at most zero, so large scores cannot overflow:
// {1000, 999} shifted by 1000 gives 1 and about 0.37.
PARLUNE_VECTOR_CLONES void vectorExpShifted(float* x, float shift, std::int64_t n)
{
    for (std::int64_t i = 0; i < n; ++i)
        x[i] = fastmath::exp(x[i] - shift);
}

PARLUNE_VECTOR_CLONES void vectorSigmoid(const float* in, float* out, std::int64_t n)
{
    for (std::int64_t i = 0; i < n; ++i)
        out[i] = fastmath::sigmoid(in[i]);
}

PARLUNE_VECTOR_CLONES void vectorSilu(const float* in, float* out, std::int64_t n)
{
    for (std::int64_t i = 0; i < n; ++i)
        out[i] = fastmath::silu(in[i]);
}

// Row reductions with sixteen independent partial results, so that they vectorise without
// reassociating a single chain (and are a little more accurate than one).
PARLUNE_VECTOR_CLONES float vectorSum(const float* x, std::int64_t n)
{
    float acc[16] = {};
    std::int64_t i = 0;
    // For n = 35 this takes two rounds of sixteen and leaves three elements to the tail.
    for (; i + 16 <= n; i += 16)
        for (int k = 0; k < 16; ++k)
            acc[k] += x[i + k];
    float tail = 0;
    for (; i < n; ++i)
        tail += x[i];
    // Folds the upper half of the lanes onto the lower, 8 to 15 onto 0 to 7, then by 4, 2 and 1,
    // until acc[0] holds the total.
    for (int w = 8; w >= 1; w /= 2)
        for (int k = 0; k < w; ++k)
            acc[k] += acc[k + w];
    return acc[0] + tail;
}

PARLUNE_VECTOR_CLONES float vectorSumSquares(const float* x, float shift, std::int64_t n)
{
    float acc[16] = {};
    std::int64_t i = 0;
    for (; i + 16 <= n; i += 16)
        for (int k = 0; k < 16; ++k) {
            const float d = x[i + k] - shift;
            acc[k] += d * d;
        }
    float tail = 0;
    for (; i < n; ++i)
        tail += (x[i] - shift) * (x[i] - shift);
    for (int w = 8; w >= 1; w /= 2)
        for (int k = 0; k < w; ++k)
            acc[k] += acc[k + w];
    return acc[0] + tail;
}

// An empty row gives minus infinity, and a NaN is passed over because its comparison is false.
PARLUNE_VECTOR_CLONES float vectorMax(const float* x, std::int64_t n)
{
    float acc[16];
    for (int k = 0; k < 16; ++k)
        acc[k] = -__builtin_inff();
    std::int64_t i = 0;
    for (; i + 16 <= n; i += 16)
        for (int k = 0; k < 16; ++k)
            acc[k] = x[i + k] > acc[k] ? x[i + k] : acc[k];
    float m = -__builtin_inff();
    for (; i < n; ++i)
        m = x[i] > m ? x[i] : m;
    for (int k = 0; k < 16; ++k)
        m = acc[k] > m ? acc[k] : m;
    return m;
}

} // namespace parlune::tensor::detail

namespace parlune::tensor::rowmath {

using detail::vectorSum;
using detail::vectorSumSquares;

// weight and bias may each be null. y may be x itself, since both statistics of a row are taken
// before its first write.
PARLUNE_VECTOR_CLONES void layerNorm(const float* x, std::int64_t rows, std::int64_t n, const float* weight,
                                     const float* bias, float eps, float* y)
{
    for (std::int64_t r = 0; r < rows; ++r) {
        const float* in = x + r * n;
        float* out = y + r * n;
        const float m = vectorSum(in, n) / static_cast<float>(n);
        const float v = vectorSumSquares(in, m, n);
        // The variance divides by n, not n - 1, and eps inside the root keeps a constant row from
        // dividing by zero. For {1, 3}, m is 2, v is 2 and inv about 1, giving about -1 and 1.
        const float inv = 1.0f / std::sqrt(v / static_cast<float>(n) + eps);
        if (weight && bias)
            for (std::int64_t i = 0; i < n; ++i)
                out[i] = (in[i] - m) * inv * weight[i] + bias[i];
        else
            for (std::int64_t i = 0; i < n; ++i) {
                float value = (in[i] - m) * inv;
                if (weight)
                    value *= weight[i];
                if (bias)
                    value += bias[i];
                out[i] = value;
            }
    }
}

PARLUNE_VECTOR_CLONES void silu(float* x, std::int64_t n)
{
    for (std::int64_t i = 0; i < n; ++i)
        x[i] = fastmath::silu(x[i]);
}

PARLUNE_VECTOR_CLONES void glu(const float* a, const float* b, std::int64_t n, float* y)
{
    for (std::int64_t i = 0; i < n; ++i)
        y[i] = a[i] * fastmath::sigmoid(b[i]);
}

// Each input row is 2n wide, values first and gates second, and each output row n. With n = 4, row
// 1 reads values at 8 and gates at 12 and writes at 4.
void glu(const float* x, std::int64_t rows, std::int64_t n, float* y)
{
    for (std::int64_t r = 0; r < rows; ++r)
        glu(x + r * 2 * n, x + r * 2 * n + n, n, y + r * n);
}

PARLUNE_VECTOR_CLONES void addScaled(float* y, const float* x, float s, std::int64_t n)
{
    for (std::int64_t i = 0; i < n; ++i)
        y[i] += s * x[i];
}

PARLUNE_VECTOR_CLONES void multiplyAdd(float* y, const float* a, const float* b, std::int64_t n)
{
    for (std::int64_t i = 0; i < n; ++i)
        y[i] += a[i] * b[i];
}

PARLUNE_VECTOR_CLONES float dot(const float* a, const float* b, std::int64_t n)
{
    float acc[16] = {};
    std::int64_t i = 0;
    for (; i + 16 <= n; i += 16)
        for (int k = 0; k < 16; ++k)
            acc[k] += a[i + k] * b[i + k];
    float sum = 0;
    // Lanes are added in order here, not folded pairwise as in vectorSum, so the last bits may
    // differ between the two.
    for (int k = 0; k < 16; ++k)
        sum += acc[k];
    for (; i < n; ++i)
        sum += a[i] * b[i];
    return sum;
}

} // namespace parlune::tensor::rowmath
