#include "tensor/kernels/PackedFewRows.h"

#include "tensor/kernels/KernelsDetail.h"

#include <algorithm>

namespace parlune::tensor::kernels {

void packedFewRowsProduct(const PackedRowInput& x, const PackedWeights& w, int64_t panel0, int64_t panel1, float* y,
                          int64_t ldy)
{
    // Up to two rows packedRowProduct's tile reads the weights once already; elsewhere than on
    // AVX-512 it serves every count (and it throws for rows that do not fit the weights).
    if (x.M <= 2 || activeIsa() != Isa::avx512 || x.K != w.K || x.groupSize != w.q.groupSize) {
        packedRowProduct(x, w, panel0, panel1, y, ldy);
        return;
    }
    // Without VNNI the one-row kernels' tile takes any number of rows itself.
    detail::LimbKernels fewRows = detail::avx512WithoutVnni() ? detail::avx512BwLimbKernels()
                                                              : detail::LimbKernels{2, &detail::avx512FewRowsTile};
    fewRows.rows = detail::kFewRowsMost;
    detail::runPanelTiles(x, w, panel0, panel1, y, ldy, fewRows);
}

} // namespace parlune::tensor::kernels
