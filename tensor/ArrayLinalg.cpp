/*
 * Multiplies stacks of matrices and measures the largest gap between two arrays. matmul lifts
 * vectors to matrices, broadcasts the leading batch axes and hands float32 copies of the operands
 * to kernels::sgemm, as one large product where the layout permits and otherwise once per batch
 * entry. The product stays float32 until the return, which converts it to the result type.
 * maxAbsDifference chains element-wise operations with the max reduction.
 */
#include "tensor/Array.h"

#include "tensor/ArrayInternal.h"
#include "tensor/kernels/Kernels.h"

#include <algorithm>

namespace parlune::tensor {

using namespace detail;

// ---- linear algebra -------------------------------------------------------------------------------

Array matmul(const Array& a0, const Array& b0, bool transposeA, bool transposeB)
{
    if (a0.ndim() == 0 || b0.ndim() == 0)
        throw TensorError("matmul: operands must have at least one dimension");
    const bool vecA = a0.ndim() == 1, vecB = b0.ndim() == 1;
    Array a = vecA ? a0.reshape({1, a0.size()}) : a0;
    Array b = vecB ? b0.reshape({b0.size(), 1}) : b0;
    // A vector has no second axis to swap; with the flag left set, the 1 x K row would be read as
    // K x 1.
    if (vecA)
        transposeA = false;
    if (vecB)
        transposeB = false;
    const std::int64_t M = transposeA ? a.dim(-1) : a.dim(-2);
    const std::int64_t K = transposeA ? a.dim(-2) : a.dim(-1);
    const std::int64_t Kb = transposeB ? b.dim(-1) : b.dim(-2);
    const std::int64_t N = transposeB ? b.dim(-2) : b.dim(-1);
    if (K != Kb)
        throw TensorError("matmul: shapes " + shapeString(a0.shape()) + " and " + shapeString(b0.shape()) +
                          " do not fit");
    const Shape batchA(a.shape().begin(), a.shape().end() - 2);
    const Shape batchB(b.shape().begin(), b.shape().end() - 2);
    const Shape batch = broadcastShapes(batchA, batchB);
    const DType type =
        isFloating(promoteTypes(a.dtype(), b.dtype())) ? promoteTypes(a.dtype(), b.dtype()) : DType::float32;
    Shape outShape = batch;
    outShape.push_back(M);
    outShape.push_back(N);
    Array out = Array::empty(outShape, DType::float32);
    const Array fa = toFloat32(a), fb = toFloat32(b);
    const float* pa = fa.data<float>();
    const float* pb = fb.data<float>();
    float* pc = out.mutableData<float>();
    // Row lengths as stored, so the transpose flags do not change them.
    const std::int64_t lda = a.dim(-1), ldb = b.dim(-1);
    const std::int64_t batches = shapeSize(batch);
    if (out.size() == 0)
        return out.astype(type);
    // With K == 0 every output is an empty sum, hence zero. Folding turns A {5,2,3} times B {3,4}
    // into one 10x3 by 3x4 product; it needs a single B and an untransposed A, whose stacked rows
    // are contiguous.
    if (K == 0) {
        std::fill(pc, pc + out.size(), 0.0f);
    } else if (shapeSize(batchB) == 1 && !transposeA && shapeSize(batchA) == batches) {
        // One product with the batch folded into the rows of A.
        kernels::sgemm(false, transposeB, batches * M, N, K, 1.0f, pa, lda, pb, ldb, 0.0f, pc, N);
    } else {
        const auto sa = broadcastStrides(batchA, batch);
        const auto sb = broadcastStrides(batchB, batch);
        std::vector<std::int64_t> idx(batch.size(), 0);
        for (std::int64_t i = 0; i < batches; ++i) {
            std::int64_t oa = 0, ob = 0;
            for (std::size_t d = 0; d < batch.size(); ++d) {
                oa += idx[d] * sa[d];
                ob += idx[d] * sb[d];
            }
            kernels::sgemm(transposeA, transposeB, M, N, K, 1.0f, pa + oa * M * K, lda, pb + ob * K * N, ldb, 0.0f,
                           pc + i * M * N, N);
            // Counts idx up with the last batch axis fastest: for batch {2,2} it runs 00, 01, 10,
            // 11.
            for (std::size_t d = batch.size(); d-- > 0;) {
                if (++idx[d] < batch[d])
                    break;
                idx[d] = 0;
            }
        }
    }
    // Removes the axes added for vectors: {2,3} times {3} gives {2}, and {3} times {3} a scalar.
    if (vecA || vecB) {
        Shape s = batch;
        if (!vecA)
            s.push_back(M);
        if (!vecB)
            s.push_back(N);
        out = out.reshape(s);
    }
    return out.astype(type);
}

float maxAbsDifference(const Array& a, const Array& b)
{
    // A NaN difference comes out as NaN, since max lets it through.
    const Array d = abs(subtract(toFloat32(a), toFloat32(b)));
    if (d.size() == 0)
        return 0.0f;
    return max(d).item();
}

} // namespace parlune::tensor
