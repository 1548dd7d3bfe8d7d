#pragma once

// Element-wise work on plain float32 rows, for callers that keep their activations in their own
// buffers (a streaming step of a few frames) instead of in arrays. Each computes what the array
// operation of the same name computes on float32 arrays, in the same order.

#include <cstdint>

namespace parlune::tensor::rowmath {

// y = (x − mean)/sqrt(var + eps) · weight + bias over each of `rows` rows of n values; weight and bias
// may be null, x and y may be the same buffer.
void layerNorm(const float* x, std::int64_t rows, std::int64_t n, const float* weight, const float* bias, float eps,
               float* y);
// x ← x·sigmoid(x)
void silu(float* x, std::int64_t n);
// y[r] = a · sigmoid(b) for each row r of x = [a | b] (2n values) into n values.
void glu(const float* x, std::int64_t rows, std::int64_t n, float* y);
// y = a · sigmoid(b) over n values of one row (a and b anywhere, such as columns of the two halves).
void glu(const float* a, const float* b, std::int64_t n, float* y);
// y ← y + s·x
void addScaled(float* y, const float* x, float s, std::int64_t n);
// y ← y + a·b, element by element
void multiplyAdd(float* y, const float* a, const float* b, std::int64_t n);
// Σ a·b, with sixteen partial sums.
float dot(const float* a, const float* b, std::int64_t n);

} // namespace parlune::tensor::rowmath
