#pragma once

// Internal to the kernels: the rows attention reads and the forms each instruction set adds.

#include "tensor/kernels/Attention.h"

#include <cstdint>

namespace parlune::tensor::kernels::detail {

// Rows of a step are shared among the threads from this many values on.
constexpr std::int64_t kParallelAttentionValues = std::int64_t(1) << 16;

// Queries of a block and positions of a block: the block's keys and values (16 KiB each at a head
// width of 256) stay in L1 while every query of the block goes over them.
constexpr std::int64_t kQueryBlock = 16;
constexpr std::int64_t kPositionBlock = 16;

// y ← y + s·x over n values.
void addScaledRow(float* y, const float* x, float s, std::int64_t n);
// s ← e^(s − shift) over n scores (within 2 ulp of the C library's exp).
void expShifted(float* s, float shift, std::int64_t n);

// The rows attention reads: query row t·qHeads + h, and the key and value rows of position j for a
// key head, from the cache before `start` and from the chunk's own k and v from there on.
struct FloatRows {
    const float *q, *k, *v;
    const float *cacheKeys, *cacheValues;
    std::int64_t capacity, start, width;
    int headDim;
    float (*dotFn)(const float*, const float*, int);

    std::int64_t slot(std::int64_t j) const { return capacity ? j % capacity : j; }
    const float* query(std::int64_t row) const { return q + row * headDim; }
    const float* key(std::int64_t j, int kvh) const
    {
        return (j < start ? cacheKeys + slot(j) * width : k + (j - start) * width) + std::int64_t(kvh) * headDim;
    }
    const float* value(std::int64_t j, int kvh) const
    {
        return (j < start ? cacheValues + slot(j) * width : v + (j - start) * width) + std::int64_t(kvh) * headDim;
    }
    float dot(const float* a, const float* b) const { return dotFn(a, b, headDim); }
    void addScaled(float* y, const float* x, float e) const { addScaledRow(y, x, e, headDim); }
};

// bfloat16 rows: rounding, dot products and weighted sums.
struct Bf16Kernels {
    void (*round)(const float*, std::uint16_t*, std::int64_t);
    float (*dot)(const std::uint16_t*, const std::uint16_t*, int);
    void (*addScaled)(float*, const std::uint16_t*, float, int);
};

// Rounds as floatToBf16 does.
void toBf16Scalar(const float* x, std::uint16_t* y, std::int64_t n);

// The same over bfloat16 rows.
struct Bf16Rows {
    const std::uint16_t *q, *k, *v;
    const std::uint16_t *cacheKeys, *cacheValues;
    std::int64_t capacity, start, width;
    int headDim;
    Bf16Kernels kernels;

    std::int64_t slot(std::int64_t j) const { return capacity ? j % capacity : j; }
    const std::uint16_t* query(std::int64_t row) const { return q + row * headDim; }
    const std::uint16_t* key(std::int64_t j, int kvh) const
    {
        return (j < start ? cacheKeys + slot(j) * width : k + (j - start) * width) + std::int64_t(kvh) * headDim;
    }
    const std::uint16_t* value(std::int64_t j, int kvh) const
    {
        return (j < start ? cacheValues + slot(j) * width : v + (j - start) * width) + std::int64_t(kvh) * headDim;
    }
    float dot(const std::uint16_t* a, const std::uint16_t* b) const { return kernels.dot(a, b, headDim); }
    void addScaled(float* y, const std::uint16_t* x, float e) const { kernels.addScaled(y, x, e, headDim); }
};

// Row r of a block of queries, at position firstPosition + r / group, sees the positions
// [from[r], to[r]) of the block [j0, j1): its own and those before it, within the window if there is one.
void positionsSeen(std::int64_t queries, std::int64_t firstPosition, int group, int window, std::int64_t j0,
                   std::int64_t j1, std::int64_t* from, std::int64_t* to);
// Each query row's weighted values over its sum, into its place in out: row r is query head
// kvh·group + r % group of token t0 + r / group.
void writeNormalised(const float* acc, const double* total, std::int64_t queries, std::int64_t t0, int group,
                     int qHeads, int kvh, int headDim, float* out);

struct AttentionKernels {
    // Σ a·b over n values, n a multiple of dotLanes.
    float (*dot)(const float*, const float*, int) = nullptr;
    int dotLanes = 1;
    // The bfloat16 kernels, for processors with BF16 dot products (null members otherwise).
    Bf16Kernels bf16{};
    // The blocked form over float32 rows with a head width a multiple of 64 as a whole; null where
    // the portable form serves.
    void (*blocked)(const FloatRows& rows, std::int64_t tokens, int qHeads, int kvHeads, int headDim, int window,
                    float scale, float* out) = nullptr;
};

// Each query on its own over float32 rows with AVX-512, a head width a multiple of 64.
void attendEachAvx512(const FloatRows& rows, std::int64_t tokens, int qHeads, int kvHeads, int headDim, int window,
                      float scale, float* out);

const AttentionKernels& avx2AttentionKernels();
const AttentionKernels& avx512AttentionKernels();

} // namespace parlune::tensor::kernels::detail
