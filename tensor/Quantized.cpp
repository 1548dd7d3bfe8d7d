#include "tensor/Quantized.h"

#include "tensor/ArrayInternal.h"
#include "tensor/kernels/Kernels.h"

#include <algorithm>

namespace parlune::tensor {

using namespace detail;

void validateQuantization(const QuantizationSettings& s)
{
    if (!s.mode.empty() && s.mode != "affine")
        throw QuantizationError("unsupported quantization mode \"" + s.mode + "\" (only affine is supported)");
    const int bits[] = {2, 3, 4, 5, 6, 8};
    if (std::find(std::begin(bits), std::end(bits), s.bits) == std::end(bits))
        throw QuantizationError("unsupported quantization bits " + std::to_string(s.bits) + " (2, 3, 4, 5, 6 or 8)");
    if (s.groupSize != 32 && s.groupSize != 64 && s.groupSize != 128)
        throw QuantizationError("unsupported quantization group size " + std::to_string(s.groupSize) +
                                " (32, 64 or 128)");
}

kernels::ScaleType kernelScaleType(DType t)
{
    switch (t) {
    case DType::float32: return kernels::ScaleType::f32;
    case DType::bfloat16: return kernels::ScaleType::bf16;
    case DType::float16: return kernels::ScaleType::f16;
    default: throw QuantizationError("quantization scales must be floating, not " + std::string(dtypeName(t)));
    }
}

namespace {

kernels::QuantSpec quantSpec(const QuantizationSettings& s)
{
    validateQuantization(s);
    return {s.bits, s.groupSize};
}

struct Packed {
    std::int64_t rows;
    std::int64_t cols;
    Array biases; // in the scales' type
};

// Checks the packed layout and returns the logical [rows, cols] of the weight.
Packed checkPacked(const Array& w, const Array& scales, const Array& biases, const QuantizationSettings& s)
{
    validateQuantization(s);
    if (w.dtype() != DType::uint32 || w.ndim() != 2)
        throw QuantizationError("packed weight must be a 2-D uint32 array, not " + std::string(dtypeName(w.dtype())) +
                                " " + shapeString(w.shape()));
    const std::int64_t rows = w.dim(0);
    const std::int64_t cols = w.dim(1) * 32 / s.bits;
    const Shape groups{rows, cols / s.groupSize};
    if ((w.dim(1) * 32) % s.bits != 0 || cols % s.groupSize != 0 || scales.shape() != groups ||
        biases.shape() != groups)
        throw QuantizationError("quantized weight " + shapeString(w.shape()) + " does not fit scales " +
                                shapeString(scales.shape()) + " and biases " + shapeString(biases.shape()) + " at " +
                                std::to_string(s.bits) + " bits, group size " + std::to_string(s.groupSize));
    kernelScaleType(scales.dtype());
    return {rows, cols, biases.dtype() == scales.dtype() ? biases : biases.astype(scales.dtype())};
}

} // namespace

QuantizedWeights quantize(const Array& w, const QuantizationSettings& s)
{
    const auto q = quantSpec(s);
    if (w.ndim() != 2 || !isFloating(w.dtype()))
        throw QuantizationError("quantize needs a 2-D floating matrix, not " + std::string(dtypeName(w.dtype())) + " " +
                                shapeString(w.shape()));
    const std::int64_t rows = w.dim(0), cols = w.dim(1);
    if (cols % s.groupSize != 0)
        throw QuantizationError("quantize: " + std::to_string(cols) + " columns are not a whole number of groups of " +
                                std::to_string(s.groupSize));
    const Array f = toFloat32(w);
    QuantizedWeights out{Array::empty({rows, kernels::packedRowWords(cols, q)}, DType::uint32),
                         Array::empty({rows, cols / s.groupSize}, DType::float32),
                         Array::empty({rows, cols / s.groupSize}, DType::float32)};
    if (w.size())
        kernels::quantize(f.data<float>(), rows, cols, q, out.weight.mutableData<std::uint32_t>(),
                          out.scales.mutableData<float>(), out.biases.mutableData<float>());
    out.scales = out.scales.astype(w.dtype());
    out.biases = out.biases.astype(w.dtype());
    return out;
}

Array dequantize(const Array& weight, const Array& scales, const Array& biases, const QuantizationSettings& s)
{
    const Packed p = checkPacked(weight, scales, biases, s);
    Array out = Array::empty({p.rows, p.cols}, DType::float32);
    if (out.size())
        kernels::dequantize(weight.data<std::uint32_t>(), scales.rawData(), p.biases.rawData(),
                            kernelScaleType(scales.dtype()), p.rows, p.cols, quantSpec(s), out.mutableData<float>());
    return out;
}

Array quantizedMatmul(const Array& x, const Array& weight, const Array& scales, const Array& biases,
                      const QuantizationSettings& s)
{
    const Packed p = checkPacked(weight, scales, biases, s);
    if (x.ndim() < 1 || x.dim(-1) != p.cols)
        throw QuantizationError("quantized product: input " + shapeString(x.shape()) + " does not have " +
                                std::to_string(p.cols) + " features");
    const Array xf = toFloat32(x);
    const std::int64_t M = x.size() / std::max<std::int64_t>(p.cols, 1);
    Shape shape = x.shape();
    shape.back() = p.rows;
    Array y = Array::empty(shape, DType::float32);
    if (y.size())
        kernels::quantizedMatmul(xf.data<float>(), M, p.cols, weight.data<std::uint32_t>(), scales.rawData(),
                                 p.biases.rawData(), kernelScaleType(scales.dtype()), p.rows, quantSpec(s),
                                 y.mutableData<float>());
    const DType type = isFloating(x.dtype()) ? promoteTypes(x.dtype(), scales.dtype()) : scales.dtype();
    return y.astype(type);
}

Array quantizedTake(const Array& weight, const Array& scales, const Array& biases, const Array& indices,
                    const QuantizationSettings& s)
{
    const Packed p = checkPacked(weight, scales, biases, s);
    if (!isInteger(indices.dtype()))
        throw QuantizationError("quantized lookup: indices must be integers, not " +
                                std::string(dtypeName(indices.dtype())));
    std::vector<std::int64_t> rows(static_cast<std::size_t>(indices.size()));
    loadInts(indices.rawData(), indices.dtype(), indices.size(), rows.data());
    for (auto& r : rows) {
        if (r < 0 && indices.dtype() == DType::int32)
            r += p.rows;
        if (r < 0 || r >= p.rows)
            throw QuantizationError("quantized lookup: index " + std::to_string(r) + " out of range for " +
                                    std::to_string(p.rows) + " rows");
    }
    Shape shape = indices.shape();
    shape.push_back(p.cols);
    Array out = Array::empty(shape, DType::float32);
    if (out.size())
        kernels::quantizedGatherRows(weight.data<std::uint32_t>(), scales.rawData(), p.biases.rawData(),
                                     kernelScaleType(scales.dtype()), p.cols, quantSpec(s), rows.data(),
                                     static_cast<std::int64_t>(rows.size()), out.mutableData<float>());
    return out;
}

} // namespace parlune::tensor
