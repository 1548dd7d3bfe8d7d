/*
 * Computes forward FFTs of real samples with kissfft. RealFFT holds one plan for a fixed length
 * and picks the real transform for even lengths or a complex one for odd lengths. rfft builds such
 * a plan, walks the last axis row by row through a shared frame buffer, and splits the bins into
 * real and imaginary arrays.
 */
#include "tensor/Fft.h"

#include "tensor/ArrayInternal.h"

#include <kiss_fft.h>
#include <kiss_fftr.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace parlune::tensor {

// transform casts the caller's complex<float> pointer to kiss_fft_cpx for even lengths, which
// needs equal sizes.
static_assert(sizeof(std::complex<float>) == sizeof(kiss_fft_cpx), "complex layouts differ");

struct RealFFT::Plan {
    kiss_fftr_cfg real = nullptr; // even lengths
    kiss_fft_cfg full = nullptr;  // odd lengths: a complex transform of the real input
    std::vector<kiss_fft_cpx> in, out;
};

RealFFT::RealFFT(int n) : m_n(n), m_plan(std::make_unique<Plan>())
{
    if (n < 1)
        throw TensorError("FFT length must be positive, not " + std::to_string(n));
    // kiss_fftr accepts even lengths only, and the zero argument selects the forward direction.
    if (n % 2 == 0) {
        m_plan->real = kiss_fftr_alloc(n, 0, nullptr, nullptr);
    } else {
        m_plan->full = kiss_fft_alloc(n, 0, nullptr, nullptr);
        m_plan->in.resize(static_cast<std::size_t>(n));
        m_plan->out.resize(static_cast<std::size_t>(n));
    }
    if (!m_plan->real && !m_plan->full)
        throw TensorError("cannot allocate an FFT of length " + std::to_string(n));
}

RealFFT::~RealFFT()
{
    // kissfft allocates its plans with malloc.
    std::free(m_plan->real);
    std::free(m_plan->full);
}

void RealFFT::transform(const float* in, std::complex<float>* out)
{
    if (m_plan->real) {
        kiss_fftr(m_plan->real, in, reinterpret_cast<kiss_fft_cpx*>(out));
        return;
    }
    for (int i = 0; i < m_n; ++i)
        m_plan->in[static_cast<std::size_t>(i)] = {in[i], 0.0f};
    kiss_fft(m_plan->full, m_plan->in.data(), m_plan->out.data());
    // Real input makes the upper bins conjugates of the lower ones, so n = 5 keeps 3 of 5.
    for (int k = 0; k < bins(); ++k)
        out[k] = {m_plan->out[static_cast<std::size_t>(k)].r, m_plan->out[static_cast<std::size_t>(k)].i};
}

ComplexArray rfft(const Array& x, std::int64_t n)
{
    if (x.ndim() < 1)
        throw TensorError("rfft needs at least one dimension");
    const std::int64_t L = x.dim(-1);
    if (n <= 0)
        n = L;
    if (n > (1 << 30))
        throw TensorError("rfft length too large");
    RealFFT plan(static_cast<int>(n));
    // An empty axis cannot be divided by, so shape [3, 0] takes its 3 rows from the leading
    // dimensions.
    const std::int64_t rows = L ? x.size() / L : shapeSize(Shape(x.shape().begin(), x.shape().end() - 1));
    Shape s = x.shape();
    s.back() = plan.bins();
    ComplexArray out{Array::empty(s, DType::float32), Array::empty(s, DType::float32)};
    const Array xf = detail::toFloat32(x);
    const float* px = xf.data<float>();
    float* pr = out.real.mutableData<float>();
    float* pi = out.imag.mutableData<float>();
    std::vector<float> frame(static_cast<std::size_t>(n), 0.0f);
    std::vector<std::complex<float>> bins(static_cast<std::size_t>(plan.bins()));
    // Each row overwrites the same prefix, so the frame's zero tail survives: L = 3, n = 8 leaves
    // 5 zeros.
    const std::int64_t copy = std::min(L, n);
    for (std::int64_t r = 0; r < rows; ++r) {
        std::copy(px + r * L, px + r * L + copy, frame.begin());
        plan.transform(frame.data(), bins.data());
        for (int k = 0; k < plan.bins(); ++k) {
            pr[r * plan.bins() + k] = bins[static_cast<std::size_t>(k)].real();
            pi[r * plan.bins() + k] = bins[static_cast<std::size_t>(k)].imag();
        }
    }
    return out;
}

} // namespace parlune::tensor
