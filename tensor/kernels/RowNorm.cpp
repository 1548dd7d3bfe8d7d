/*
 * Scales each float row by the inverse of its root mean square and by per-element weights.
 * Preparing an input runs this once on the source or, with an addend, twice: first on the addend,
 * then on its sum with the source.
 */
#include "tensor/kernels/RowNorm.h"

#include "tensor/kernels/Reductions.h"

#include <cmath>

namespace parlune::tensor::kernels {

void rmsNormRows(const float* x, float* y, std::int64_t rows, std::int64_t dim, const float* w, float eps)
{
    for (std::int64_t r = 0; r < rows; ++r) {
        const float* xr = x + r * dim;
        float* yr = y + r * dim;
        const double ss = sumOfSquares(xr, dim);
        // A positive eps keeps the divisor above zero for an all-zero row, which then yields zeros
        // instead of NaN.
        const float inv = 1.0f / std::sqrt(static_cast<float>(ss / double(dim)) + eps);
        for (std::int64_t i = 0; i < dim; ++i)
            yr[i] = xr[i] * inv * w[i];
    }
}

void makeInputRows(const InputNorm& norm, float* x, std::int64_t begin, std::int64_t end, std::int64_t dims)
{
    const std::int64_t rows = end - begin, at = begin * dims;
    if (!norm.addend) {
        rmsNormRows(norm.source + at, x + at, rows, dims, norm.weight, norm.eps);
        return;
    }
    // updated = source + rmsNorm(addend)·addendWeight, then the norm of it.
    rmsNormRows(norm.addend + at, norm.updated + at, rows, dims, norm.addendWeight, norm.eps);
    for (std::int64_t i = begin * dims; i < end * dims; ++i)
        norm.updated[i] = norm.source[i] + norm.updated[i];
    rmsNormRows(norm.updated + at, x + at, rows, dims, norm.weight, norm.eps);
}

} // namespace parlune::tensor::kernels
