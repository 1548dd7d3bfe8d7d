#pragma once

// Helpers shared by the array, layer and file code; not part of the public interface.

#include "tensor/Array.h"

#include <cstdint>
#include <vector>

#include <cstddef>
#include <memory>

namespace parlune::tensor::detail {

// A block of at least `bytes` bytes (zero-filled when `zero`) for an array's elements; large blocks are
// reused from freed arrays and very large ones are huge-page mappings (ArrayStorage.cpp).
std::shared_ptr<std::byte> allocateStorage(std::size_t bytes, bool zero);

// Throws TensorError for a negative dimension.
void checkShape(const Shape& shape);

// Element conversions and stride helpers (ArrayConversions.cpp).
void loadFloats(const void* src, DType type, std::int64_t n, float* out);
void storeFloats(const float* in, std::int64_t n, DType type, void* dst);
void loadInts(const void* src, DType type, std::int64_t n, std::int64_t* out);
void storeInts(const std::int64_t* in, std::int64_t n, DType type, void* dst);

// The array itself when it is float32 already, else a float32 copy.
Array toFloat32(const Array& a);
int normalizeAxis(int axis, int ndim, const char* op);
std::int64_t product(const Shape& s, int from, int to);
std::vector<std::int64_t> contiguousStrides(const Shape& s);
std::vector<std::int64_t> broadcastStrides(const Shape& from, const Shape& to);
void collapse(Shape& shape, std::vector<std::vector<std::int64_t>*> strides);
Array stridedCopy(const Array& a, Shape shape, std::vector<std::int64_t> strides);

// Vectorised transcendental loops (in and out may be the same buffer).
void vectorExp(const float* in, float* out, std::int64_t n);
void vectorExpShifted(float* x, float shift, std::int64_t n); // x ← e^(x − shift)
void vectorSigmoid(const float* in, float* out, std::int64_t n);
void vectorSilu(const float* in, float* out, std::int64_t n);
float vectorSum(const float* x, std::int64_t n);
float vectorSumSquares(const float* x, float shift, std::int64_t n); // Σ (x − shift)²
float vectorMax(const float* x, std::int64_t n);                     // NaN is skipped; −∞ for n = 0

} // namespace parlune::tensor::detail
