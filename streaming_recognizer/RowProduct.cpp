/*
 * Multiplies rows of floats by a layer's weight, giving dense, quantized and kernel-1 convolution
 * layers one call. The constructors check shapes and bring weights and biases into a form the
 * kernels accept, so that the call operator only picks a kernel. The arrays are held as members,
 * which keeps the storage behind the raw pointers alive between calls.
 */
#include "streaming_recognizer/RowProduct.h"

#include "core/Error.h"

namespace parlune::asr {

using tensor::Array;
using tensor::DType;
namespace kernels = tensor::kernels;

// An empty array becomes an empty vector, which the call operator passes on as a null bias.
std::vector<float> floatsOf(const Array& a) { return a.size() > 0 ? a.toFloats() : std::vector<float>{}; }

RowProduct::RowProduct(const tensor::Linear& layer)
{
    m_bias = layer.hasBias() ? floatsOf(layer.bias) : std::vector<float>{};
    if (const auto* q = dynamic_cast<const tensor::QuantizedLinear*>(&layer)) {
        m_quantized = true;
        m_spec = {q->settings().bits, q->settings().groupSize};
        kernels::checkQuantSpec(m_spec, layer.inputDims());
        m_weight = q->weight;
        m_scales = q->scales;
        m_scaleType = tensor::kernelScaleType(q->scales.dtype());
        // The kernel is told one type for both scales and biases, so the biases must follow the
        // scales.
        m_biases = q->biases.dtype() == q->scales.dtype() ? q->biases : q->biases.astype(q->scales.dtype());
        // Sizes come from the layer, as the quantized weight is packed into 32-bit words: at 4
        // bits, one word holds 8 values.
        m_K = layer.inputDims();
        m_N = layer.outputDims();
    } else {
        if (layer.weight.ndim() != 2)
            throw Error("a linear layer's weight must be a matrix");
        setDense(layer.weight, layer.weight.dim(0), layer.weight.dim(1));
    }
}

RowProduct::RowProduct(const tensor::Conv1d& layer)
{
    if (layer.weight.ndim() != 3 || layer.weight.dim(1) != 1)
        throw Error("a pointwise convolution needs a kernel of 1");
    // The weight is laid out as outputs, kernel, inputs; with a kernel of 1 it reads as an N by K
    // matrix.
    m_bias = floatsOf(layer.bias);
    setDense(layer.weight, layer.weight.dim(0), layer.weight.dim(2));
}

RowProduct::RowProduct(const Array& weight, int64_t N, int64_t K, const Array& bias)
{
    if (weight.size() != N * K || (bias.size() != 0 && bias.size() != N))
        throw Error("a weight of " + std::to_string(weight.size()) + " values cannot be " + std::to_string(N) + " rows of " +
                    std::to_string(K));
    m_bias = floatsOf(bias);
    setDense(weight, N, K);
}

void RowProduct::setDense(const Array& weight, int64_t N, int64_t K)
{
    m_K = K;
    m_N = N;
    if (weight.dtype() == DType::bfloat16) {
        m_weight = weight;
        m_denseType = kernels::DenseWeightType::bfloat16;
    } else {
        m_weight = weight.dtype() == DType::float32 ? weight : weight.astype(DType::float32);
        m_denseType = kernels::DenseWeightType::float32;
    }
}

// Reads M rows of m_K floats from x and writes M rows of m_N floats to y. With no rows or no
// outputs, y is left untouched.
void RowProduct::operator()(const float* x, int64_t M, float* y) const
{
    if (M <= 0 || m_N <= 0)
        return;
    const float* bias = m_bias.empty() ? nullptr : m_bias.data();
    if (m_quantized)
        kernels::quantizedMatmul(x, M, m_K, m_weight.data<uint32_t>(), m_scales.rawData(), m_biases.rawData(), m_scaleType,
                                 m_N, m_spec, y, bias);
    else
        kernels::denseRowProduct(x, M, m_K, m_weight.rawData(), m_denseType, m_N, bias, y);
}

} // namespace parlune::asr
