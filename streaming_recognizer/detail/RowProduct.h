#pragma once

// Weight products over plain float32 rows for the streaming paths, which keep their activations in
// their own buffers: the stored weights are read in place (packed quantised rows, or float32 /
// bfloat16 rows), on the kernels' thread pool.

#include "tensor/Array.h"
#include "tensor/Layers.h"
#include "tensor/kernels/DenseRows.h"
#include "tensor/kernels/Kernels.h"

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace parlune::asr::detail {

// The float32 values of an array (none for an empty one).
std::vector<float> floatsOf(const tensor::Array& a);

// fn(u0, u1) over [0, units) on the pool, in contiguous pieces of at least `grain` units, about eight
// pieces a thread: a thread that comes late to a job, or loses its core in it, holds up only a small
// piece while the others take the rest.
template <class F>
void forPieces(int64_t units, int64_t grain, F&& fn)
{
    tensor::kernels::parallelFor(0, units, grain, std::forward<F>(fn), 8);
}

// y [M, N] = x [M, K] · Wᵀ + bias for one linear layer or kernel-1 convolution. Weights of a type
// other than float32 and bfloat16 are widened to float32 once, when the product is made.
class RowProduct {
public:
    RowProduct() = default;
    explicit RowProduct(const tensor::Linear& layer);
    // A kernel-1 convolution, weight [out, 1, in]; throws parlune::Error for any other kernel.
    explicit RowProduct(const tensor::Conv1d& layer);
    // Dense weights of N rows of K values, whatever their stored shape (a 1×1 convolution's), and
    // an optional bias of N values.
    RowProduct(const tensor::Array& weight, int64_t N, int64_t K, const tensor::Array& bias);

    int64_t inputs() const { return m_K; }
    int64_t outputs() const { return m_N; }

    void operator()(const float* x, int64_t M, float* y) const;

    // One row of x made ready for products over ranges of weight rows, so that a caller can run this
    // product in one pool dispatch with other work. Each y[n] equals what operator() gives for M = 1.
    struct PreparedRow {
        const float* x = nullptr;
        tensor::kernels::PackedRowInput packed; // repacked weights
        tensor::kernels::PreparedRow lanes;     // other quantised weights
    };
    // Whether prepare() and rowRange() serve this product (dense weights, or 4- and 8-bit ones the
    // CPU has a one-row path for).
    bool rangesSupported() const;
    // `x` must outlive the prepared row.
    void prepare(const float* x, PreparedRow& row) const;
    // y[n] for n in [n0, n1) (y indexed by n), on the calling thread; n0 and n1 as for rowsRange().
    void rowRange(const PreparedRow& row, int64_t n0, int64_t n1, float* y) const;
    // Bytes of weights one output row reads, to size pieces of a shared dispatch.
    int64_t rowBytes() const;

    // Rows of x [M, K] made ready for products over ranges of output columns, so that a step can run
    // several products, or a product and the element-wise work on its columns, in one pool dispatch.
    // Each y[m, n] equals what operator() gives.
    struct PreparedRows {
        const float* x = nullptr;
        int64_t M = 0;
        tensor::kernels::PackedRowInput packed; // the repacked weights' rows
        PreparedRow one;                        // one row of quantised weights
    };
    // Whether prepareRows() and rowsRange() serve M rows.
    bool rowsRangesSupported(int64_t M) const;
    // Column ranges of rowsRange() start at multiples of this (the ends too, or at outputs()).
    int64_t columnAlignment() const { return m_packed ? 16 : 1; }
    // Whether rows prepared for this product serve `other` too (weights of one kind and length).
    bool preparesAlike(const RowProduct& other) const;
    // `x` must outlive the prepared rows.
    void prepareRows(const float* x, int64_t M, PreparedRows& rows) const;
    // y[m, n] (rows of outputs() values) for n in [n0, n1), on the calling thread.
    void rowsRange(const PreparedRows& rows, int64_t n0, int64_t n1, float* y) const;

private:
    bool packedRows(int64_t M) const;
    void packedRange(const tensor::kernels::PackedRowInput& x, int64_t M, int64_t n0, int64_t n1, float* y) const;
    void setDense(const tensor::Array& weight, int64_t N, int64_t K);

    bool m_quantized = false;
    // The 4- and 8-bit weights repacked for the integer kernels, which multiply a step's few rows
    // with x kept to float32 precision (kernels::packedRowsMatmul) faster than the float kernels.
    std::shared_ptr<const tensor::kernels::PackedWeights> m_packed;
    tensor::Array m_weight, m_scales, m_biases;
    tensor::kernels::QuantSpec m_spec{8, 64};
    tensor::kernels::ScaleType m_scaleType = tensor::kernels::ScaleType::f32;
    tensor::kernels::DenseWeightType m_denseType = tensor::kernels::DenseWeightType::float32;
    std::vector<float> m_bias;
    int64_t m_K = 0, m_N = 0;
};

} // namespace parlune::asr::detail
