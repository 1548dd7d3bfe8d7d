#pragma once

// Real-input discrete Fourier transform over kissfft.

#include "tensor/Array.h"

#include <complex>
#include <cstdint>
#include <memory>

namespace parlune::tensor {

// A plan for one transform length; reusable, but one transform at a time per plan.
class RealFFT {
public:
    explicit RealFFT(int n);
    ~RealFFT();
    RealFFT(const RealFFT&) = delete;
    RealFFT& operator=(const RealFFT&) = delete;

    int size() const { return m_n; }
    int bins() const { return m_n / 2 + 1; }
    // in: n real samples; out: n/2+1 complex bins X[k] = Σ x[t]·e^(−2πi·kt/n).
    void transform(const float* in, std::complex<float>* out);

private:
    struct Plan;
    int m_n;
    std::unique_ptr<Plan> m_plan;
};

struct ComplexArray {
    Array real;
    Array imag;
};

// Transform of length n along the last axis (input truncated or zero-padded to n; n ≤ 0 uses the
// axis length): [..., L] → [..., n/2+1] real and imaginary parts, float32.
ComplexArray rfft(const Array& x, std::int64_t n = 0);

} // namespace parlune::tensor
