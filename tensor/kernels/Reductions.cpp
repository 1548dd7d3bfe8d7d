#include "tensor/kernels/Reductions.h"

#include "tensor/kernels/Kernels.h"
#include "tensor/kernels/ReductionsDetail.h"

#include <algorithm>
#include <cmath>

namespace parlune::tensor::kernels {

double sumOfSquares(const float* x, std::int64_t n)
{
    if (activeIsa() != Isa::scalar)
        return detail::avx2ReductionKernels().sumOfSquares(x, n);
    double ss = 0;
    for (std::int64_t i = 0; i < n; ++i)
        ss += double(x[i]) * x[i];
    return ss;
}

std::size_t firstLargest(const float* x, std::size_t n)
{
    if (activeIsa() == Isa::scalar || std::isnan(x[0]))
        return std::size_t(std::max_element(x, x + n) - x);
    // x[0] is a number, so the largest is one too, and its first occurrence is the answer (-0 and +0
    // compare equal, and the first of them is what max_element keeps).
    const detail::ReductionKernels& k = detail::avx2ReductionKernels();
    return k.firstEqual(x, n, k.largest(x, n));
}

} // namespace parlune::tensor::kernels
