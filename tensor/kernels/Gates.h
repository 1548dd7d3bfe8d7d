#pragma once

// y ← act(y)·u over n values: the gates of the decoders' MLPs and of gated attention, loops the
// compiler vectorises for each instruction set in place of a call to the C library per element.

#include <cstdint>

namespace parlune::tensor::kernels {

void siluGate(float* y, const float* u, std::int64_t n);
void geluTanhGate(float* y, const float* u, std::int64_t n); // GELU, tanh approximation
// y ← y·sigmoid(g): the output gate of gated attention.
void sigmoidGate(float* y, const float* g, std::int64_t n);

} // namespace parlune::tensor::kernels
