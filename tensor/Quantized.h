#pragma once

// Affine group quantisation of 2-D weights: w = scale·q + bias per group of `groupSize` consecutive
// input elements, q unsigned in [0, 2^bits), packed into little-endian uint32 words least significant
// first (3, 5 and 6 bits as one bit stream along the row).

#include "tensor/Array.h"
#include "tensor/kernels/Kernels.h"

#include <string>

namespace parlune::tensor {

struct QuantizationSettings {
    int groupSize = 64;
    int bits = 4;
    std::string mode = "affine"; // the only mode supported; an empty mode means affine

    bool operator==(const QuantizationSettings&) const = default;
};

class QuantizationError : public TensorError {
public:
    using TensorError::TensorError;
};

// Throws QuantizationError for a mode, bit width or group size this build cannot compute.
void validateQuantization(const QuantizationSettings& settings);

struct QuantizedWeights {
    Array weight; // uint32 [rows, cols·bits/32]
    Array scales; // [rows, cols/groupSize]
    Array biases; // [rows, cols/groupSize]
};

// The kernels' name for a scale/bias dtype; QuantizationError unless it is floating.
kernels::ScaleType kernelScaleType(DType t);

// Quantises a floating [rows, cols] matrix; scales and biases keep w's floating type.
QuantizedWeights quantize(const Array& w, const QuantizationSettings& settings);
// Expands packed weights back to a float32 [rows, cols] matrix.
Array dequantize(const Array& weight, const Array& scales, const Array& biases, const QuantizationSettings& settings);
// x [..., cols] · dequant(W)ᵀ → [..., rows], reading the packed weights directly.
Array quantizedMatmul(const Array& x, const Array& weight, const Array& scales, const Array& biases,
                      const QuantizationSettings& settings);
// Rows of dequant(W) at integer `indices`: result shape indices.shape + [cols], float32.
Array quantizedTake(const Array& weight, const Array& scales, const Array& biases, const Array& indices,
                    const QuantizationSettings& settings);

} // namespace parlune::tensor
