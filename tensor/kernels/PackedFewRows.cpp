#include "tensor/kernels/PackedFewRows.h"

#include "tensor/kernels/KernelsDetail.h"

#include <algorithm>

namespace parlune::tensor::kernels {

void packedFewRowsProduct(const PackedRowInput& x, const PackedWeights& w, int64_t panel0, int64_t panel1, float* y,
                          int64_t ldy)
{
    // Up to two rows packedRowProduct's tile reads the weights once already; elsewhere than on
    // AVX-512 VNNI it serves every count (and it throws for rows that do not fit the weights).
    if (x.M <= 2 || packedProductIsa() != Isa::avx512 || x.K != w.K || x.groupSize != w.q.groupSize) {
        packedRowProduct(x, w, panel0, panel1, y, ldy);
        return;
    }
    const int64_t groups = w.groups();
    panel1 = std::min(panel1, w.panels());
    for (int64_t panel = panel0; panel < panel1;) {
        const int panels = int(std::min<int64_t>(2, panel1 - panel));
        const int64_t last = panel + panels - 1;
        detail::LimbTile t = detail::panelTile(w, panel);
        t.panels = panels;
        t.panelBytes = w.panelBytes();
        t.panelScaleBytes = groups * 16 * w.scaleBytes();
        t.cols = int(std::min<int64_t>(16, w.N - last * 16));
        t.rowLimbs = 3 * w.K;
        t.rowGroups = groups;
        t.ldy = ldy;
        for (int64_t m = 0; m < x.M; m += detail::kFewRowsMost) {
            t.rows = int(std::min<int64_t>(detail::kFewRowsMost, x.M - m));
            t.limbs = x.limbs.data() + 3 * m * w.K;
            t.steps = x.steps.data() + m * groups;
            t.sums = x.sums.data() + m * groups;
            t.y = y + m * ldy + panel * 16;
            detail::avx512FewRowsTile(t);
        }
        panel += panels;
    }
}

} // namespace parlune::tensor::kernels
