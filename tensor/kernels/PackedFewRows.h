#pragma once

// Products of a few rows of x (a streaming step's frames) over PackedWeights with x kept to float32
// precision, reading the weights once for all the rows.

#include "tensor/kernels/Kernels.h"

#include <cstdint>

namespace parlune::tensor::kernels {

// What packedRowProduct gives, to the bit, for every row of x and the rows of panels [panel0,
// panel1) (y[m * ldy + n], indexed by n), on the calling thread. Each group's levels serve every
// row of x while they are in the nearest cache, so the weights stream from memory once however
// many rows there are; packedRowProduct's tile takes up to two rows a pass over the weights.
void packedFewRowsProduct(const PackedRowInput& x, const PackedWeights& w, int64_t panel0, int64_t panel1, float* y,
                          int64_t ldy);

} // namespace parlune::tensor::kernels

namespace parlune::tensor::kernels::detail {

struct LimbTile;
// The AVX-512 VNNI form: every row of `t` (up to kFewRowsMost) against its panels, group by group.
constexpr int kFewRowsMost = 32;
void avx512FewRowsTile(const LimbTile& t);

} // namespace parlune::tensor::kernels::detail
