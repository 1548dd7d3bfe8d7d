#pragma once

// The instruction sets a kernel test runs each case under: those this CPU has, and guards that
// restore the one in use, and the VNNI products, when the test ends.

#include "tensor/kernels/Kernels.h"

#include <vector>

namespace parlune::tensor::kernels::tests {

inline std::vector<Isa> availableIsas()
{
    std::vector<Isa> out{Isa::scalar};
    if (int(bestIsa()) >= int(Isa::avx2))
        out.push_back(Isa::avx2);
    if (bestIsa() == Isa::avx512)
        out.push_back(Isa::avx512);
    return out;
}

struct IsaGuard {
    Isa saved = activeIsa();
    ~IsaGuard() { setIsa(saved); }
};

// For a test that turns the VNNI products off (setVnni(false)).
struct VnniGuard {
    ~VnniGuard() { setVnni(true); }
};

} // namespace parlune::tensor::kernels::tests
