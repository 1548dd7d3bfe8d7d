#pragma once

// Group quantisation of 2-D weights, packed into little-endian uint32 words least significant first,
// one group of `groupSize` consecutive input elements per scale:
//   affine  w = scale·q + bias, q unsigned in [0, 2^bits) (3, 5 and 6 bits as one bit stream along
//           the row), scales and biases floating;
//   mxfp4   w = scale·e, e an E2M1 float, scale E8M0 per 32; nvfp4 the same with an E4M3 scale per
//           16; mxfp8 E4M3 elements with an E8M0 scale per 32. Scales are uint8 codes; no biases.

#include "tensor/Array.h"
#include "tensor/kernels/Kernels.h"

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace parlune::tensor {

struct QuantizationSettings {
    int groupSize = 64;
    int bits = 4;
    std::string mode = "affine"; // affine, mxfp4, nvfp4 or mxfp8; an empty mode means affine

    bool operator==(const QuantizationSettings&) const = default;
};

class QuantizationError : public TensorError {
public:
    using TensorError::TensorError;
};

// Throws QuantizationError for a mode, bit width or group size this build cannot compute.
void validateQuantization(const QuantizationSettings& settings);

// True for mxfp4, nvfp4 and mxfp8, whose weights carry uint8 scales and no biases.
bool isFloatMode(const QuantizationSettings& settings);

struct QuantizedWeights {
    Array weight; // uint32 [rows, cols·bits/32]
    Array scales; // [rows, cols/groupSize] (uint8 codes in the float modes)
    Array biases; // [rows, cols/groupSize] (empty in the float modes)
};

// The kernels' description of valid settings (QuantizationError otherwise).
kernels::QuantSpec kernelQuantSpec(const QuantizationSettings& settings);

// The kernels' name for a scale/bias dtype; QuantizationError unless it is floating.
kernels::ScaleType kernelScaleType(DType t);

// Quantises a floating [rows, cols] matrix; affine scales and biases keep w's floating type. In the
// float modes `biases` is ignored by the functions below and may be an empty array.
QuantizedWeights quantize(const Array& w, const QuantizationSettings& settings);
// Expands packed weights back to a float32 [rows, cols] matrix.
Array dequantize(const Array& weight, const Array& scales, const Array& biases, const QuantizationSettings& settings);
// x [..., cols] · dequant(W)ᵀ → [..., rows], reading the packed weights directly.
Array quantizedMatmul(const Array& x, const Array& weight, const Array& scales, const Array& biases,
                      const QuantizationSettings& settings);
// A copy of affine 4- or 8-bit weights packed for the integer products of many rows
// (kernels::packWeights). Its products round x to 8 bits, so a layer takes them only once its owner
// has asked for them with prepare(), which packs at once; the copy is made again when the arrays
// it was made from are replaced. Safe to use from several threads.
class PackedWeightCache {
public:
    // x [..., cols] · dequant(W)ᵀ over the packed copy, as quantizedMatmul, when prepare() was
    // called and the rows of x are enough for the packed product to be the faster one
    // (kernels::packedProductRows); nullopt otherwise or when the format has no packed product.
    std::optional<Array> matmul(const Array& x, const Array& weight, const Array& scales, const Array& biases,
                                const QuantizationSettings& settings) const;
    // The packed copy matmul() would multiply `rows` rows of x with, for callers that run the
    // products themselves (kernels::packedMatmul); null where matmul() would give nullopt.
    std::shared_ptr<const kernels::PackedWeights> productFor(std::int64_t rows, const Array& weight,
                                                             const Array& scales, const Array& biases,
                                                             const QuantizationSettings& settings) const;
    // Turns the packed products on and makes the copy now, when the format has them.
    void prepare(const Array& weight, const Array& scales, const Array& biases,
                 const QuantizationSettings& settings) const;
    // Makes the packed copy, turns its products on and makes it stand in for the arrays from then
    // on: matmul() takes every number of rows, the rows too few for the 8-bit products (or all,
    // while packed products are switched off) with x kept to float32 precision
    // (kernels::packedRowsMatmul), and reads the arrays no more, so their owner may let them go.
    // False, with nothing changed, when the format has no packed product.
    bool prepareAlone(const Array& weight, const Array& scales, const Array& biases,
                      const QuantizationSettings& settings);
    // The packed copy when it stands in for the arrays (prepareAlone), else null.
    std::shared_ptr<const kernels::PackedWeights> standIn() const;
    // The same without the lock and the count: a copy that stands in is never replaced, so it lives
    // as long as this cache. A token's one-row steps look up every matrix they read this way, on
    // lines the weights' stream has evicted, between steps that the other threads wait for.
    const kernels::PackedWeights* standInView() const { return m_standIn.load(std::memory_order_acquire); }
    // Bytes held by the packed copy (0 before it is made).
    std::size_t bytes() const;
    // The packed copy of these arrays, made now if needed; null when the format has no packed product.
    std::shared_ptr<const kernels::PackedWeights> packed(const Array& weight, const Array& scales, const Array& biases,
                                                         const QuantizationSettings& settings) const;

private:
    mutable std::mutex m_mutex;
    mutable std::shared_ptr<const kernels::PackedWeights> m_packed;
    mutable Array m_sources[3];
    mutable bool m_wanted = false;
    bool m_alone = false;
    std::atomic<const kernels::PackedWeights*> m_standIn{nullptr}; // m_packed once m_alone
    DType m_scaleType = DType::float32;                            // of the arrays the copy stands in for
};

// The row numbers a look-up names, from integer `indices` (an int32 index below 0 counts from the end)
// into a table of `count` rows; a non-integer or out-of-range index throws QuantizationError.
std::vector<std::int64_t> lookupRows(const Array& indices, std::int64_t count);

// Rows of dequant(W) at integer `indices`: result shape indices.shape + [cols], float32.
Array quantizedTake(const Array& weight, const Array& scales, const Array& biases, const Array& indices,
                    const QuantizationSettings& settings);

} // namespace parlune::tensor
