#pragma once

// Neural-network layers over Array. Activations are channels last: [N, L, C] for 1-D convolutions,
// [N, H, W, C] for 2-D ones, [..., features] elsewhere. Weights are created as zeros (norm scales as
// ones); a model's loader replaces them through Module::update. Forward passes are const and keep no
// state, so several callers may run one loaded model (one pass at a time per caller).

#include "tensor/Array.h"
#include "tensor/Module.h"
#include "tensor/Quantized.h"

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace parlune::tensor {

// ---- functional forms -----------------------------------------------------------------------------

// (x − mean)/sqrt(var + eps) over the last axis, then ·weight + bias when given.
Array layerNorm(const Array& x, const Array* weight, const Array* bias, float eps);
// x/sqrt(mean(x²) + eps) over the last axis, then ·weight when given.
Array rmsNorm(const Array& x, const Array* weight, float eps);

// Attention over q [B, Hq, T, D], k [B, Hkv, Tk, D], v [B, Hkv, Tk, Dv]; Hq must be a multiple of Hkv
// (query head h reads key/value head h / (Hq/Hkv)). The optional mask broadcasts to [B, Hq, T, Tk]:
// a floating mask is added to the scores, a boolean mask keeps the entries that are true. A row
// with every key masked out gives zeros. Result [B, Hq, T, Dv] in q's type.
Array scaledDotProductAttention(const Array& q, const Array& k, const Array& v, float scale,
                                const std::optional<Array>& mask = std::nullopt);

// Rotary position embedding over the first `dims` features of the last axis, positions along the
// second-to-last axis starting at `offset`. Traditional rotates adjacent pairs (2i, 2i+1); otherwise
// the halves (i, i + dims/2). Angle = (offset + t)·scale·base^(−2i/dims).
Array rope(const Array& x, int dims, bool traditional, float base, float scale = 1.0f, std::int64_t offset = 0);

// ---- layers ---------------------------------------------------------------------------------------

class Linear : public Module {
public:
    Linear(std::int64_t inputDims, std::int64_t outputDims, bool bias = true);

    // x [..., in] → [..., out]
    virtual Array forward(const Array& x) const;
    Array operator()(const Array& x) const { return forward(x); }
    bool quantizable() const override { return true; }
    std::shared_ptr<Module> toQuantized(const QuantizationSettings& settings, bool convertWeights) const override;

    bool hasBias() const { return m_hasBias; }
    std::int64_t inputDims() const { return m_in; }
    std::int64_t outputDims() const { return m_out; }

    Array weight; // [out, in] (packed uint32 [out, in·bits/32] once quantised)
    Array bias;   // [out] when present

protected:
    struct NoRegistration {};
    Linear(NoRegistration, std::int64_t inputDims, std::int64_t outputDims, bool bias);
    // float32 copy of a weight stored in a 16-bit type, made once per weight array.
    Array floatWeight() const;

    std::int64_t m_in;
    std::int64_t m_out;
    bool m_hasBias;

private:
    mutable std::mutex m_cacheMutex;
    mutable Array m_floatWeight;
    mutable Array m_floatWeightSource;
};

class QuantizedLinear : public Linear {
public:
    QuantizedLinear(std::int64_t inputDims, std::int64_t outputDims, bool bias, QuantizationSettings settings);
    static std::shared_ptr<QuantizedLinear> fromLinear(const Linear& linear, const QuantizationSettings& settings);

    Array forward(const Array& x) const override;
    bool quantizable() const override { return false; }
    std::shared_ptr<Module> toQuantized(const QuantizationSettings&, bool) const override { return nullptr; }
    const QuantizationSettings& settings() const { return m_settings; }

    Array scales; // [out, in/groupSize] (uint8 codes in the float modes)
    Array biases; // [out, in/groupSize] (empty and not a parameter in the float modes)

    // Products of many rows then round x to 8-bit levels and multiply in integers over a packed
    // copy of the weights, made now; it takes about as much memory again as 4- and 8-bit weights.
    void preparePacked() const { m_packed.prepare(weight, scales, biases, m_settings); }
    std::size_t packedBytes() const { return m_packed.bytes(); }
    // The packed copy (made now if needed), for callers that run the products themselves; null
    // for formats without a packed product.
    std::shared_ptr<const kernels::PackedWeights> packedWeights() const
    {
        return m_packed.packed(weight, scales, biases, m_settings);
    }

    // Makes the packed copy and lets weight, scales and biases go (they become empty arrays): the
    // copy then serves every product, one row with x exact to float32 precision, so the layer holds
    // its weights once. False, keeping them, for formats without a packed product.
    bool packAlone();
    // True when the format has a packed product (packAlone() then succeeds).
    bool packable() const;
    // The packed copy once it holds the weights alone (packAlone), else null.
    std::shared_ptr<const kernels::PackedWeights> packedAlone() const { return m_packed.standIn(); }
    // The same as a plain pointer, valid as long as the layer (PackedWeightCache::standInView).
    const kernels::PackedWeights* packedAloneView() const { return m_packed.standInView(); }

    // The packed copy forward() would multiply `rows` rows with (PackedWeightCache::productFor).
    std::shared_ptr<const kernels::PackedWeights> packedProduct(std::int64_t rows) const
    {
        return m_packed.productFor(rows, weight, scales, biases, m_settings);
    }

private:
    QuantizationSettings m_settings;
    PackedWeightCache m_packed;
};

class Embedding : public Module {
public:
    Embedding(std::int64_t count, std::int64_t dims);

    // integer indices [...] → [..., dims]
    virtual Array forward(const Array& indices) const;
    Array operator()(const Array& indices) const { return forward(indices); }
    // x [..., dims] · weightᵀ → [..., count] (a tied output projection).
    virtual Array asLinear(const Array& x) const;
    bool quantizable() const override { return true; }
    std::shared_ptr<Module> toQuantized(const QuantizationSettings& settings, bool convertWeights) const override;

    std::int64_t count() const { return m_count; }
    std::int64_t dims() const { return m_dims; }

    Array weight; // [count, dims] (packed once quantised)

protected:
    struct NoRegistration {};
    Embedding(NoRegistration, std::int64_t count, std::int64_t dims);
    std::int64_t m_count;
    std::int64_t m_dims;
};

class QuantizedEmbedding : public Embedding {
public:
    QuantizedEmbedding(std::int64_t count, std::int64_t dims, QuantizationSettings settings);
    static std::shared_ptr<QuantizedEmbedding> fromEmbedding(const Embedding& embedding,
                                                             const QuantizationSettings& settings);

    Array forward(const Array& indices) const override;
    // The rows at `indices` as float32, before forward() rounds them to the scales' type.
    Array floatRows(const Array& indices) const;
    Array asLinear(const Array& x) const override;
    bool quantizable() const override { return false; }
    std::shared_ptr<Module> toQuantized(const QuantizationSettings&, bool) const override { return nullptr; }
    const QuantizationSettings& settings() const { return m_settings; }

    Array scales;
    Array biases;

    // As QuantizedLinear::packAlone: the packed copy then serves the look-ups and the products as
    // the output layer (one row with x exact to float32 precision, many as a quantised layer's), and
    // weight, scales and biases become empty arrays. False, keeping them, for formats without one.
    bool packAlone();
    bool packable() const;
    std::shared_ptr<const kernels::PackedWeights> packedAlone() const { return m_packed.standIn(); }
    const kernels::PackedWeights* packedAloneView() const { return m_packed.standInView(); }
    std::size_t packedBytes() const { return m_packed.bytes(); }
    // The type of the scales, which the rows looked up take (kept when the arrays go).
    DType scaleType() const { return m_packed.standIn() ? m_scaleType : scales.dtype(); }

private:
    QuantizationSettings m_settings;
    PackedWeightCache m_packed;
    DType m_scaleType = DType::float32;
};

// 1-D convolution over [N, L, in] with weight [out, kernel, in/groups]; `padding` zeros on both sides.
class Conv1d : public Module {
public:
    Conv1d(std::int64_t inChannels, std::int64_t outChannels, int kernelSize, int stride = 1, int padding = 0,
           int dilation = 1, int groups = 1, bool bias = true);
    Array forward(const Array& x) const;
    Array operator()(const Array& x) const { return forward(x); }

    Array weight;
    Array bias;

private:
    std::int64_t m_in, m_out;
    int m_kernel, m_stride, m_padding, m_dilation, m_groups;
    bool m_hasBias;
};

// 2-D convolution over [N, H, W, in] with weight [out, kH, kW, in/groups].
class Conv2d : public Module {
public:
    Conv2d(std::int64_t inChannels, std::int64_t outChannels, std::array<int, 2> kernelSize,
           std::array<int, 2> stride = {1, 1}, std::array<int, 2> padding = {0, 0},
           std::array<int, 2> dilation = {1, 1}, int groups = 1, bool bias = true);
    Array forward(const Array& x) const;
    Array operator()(const Array& x) const { return forward(x); }

    Array weight;
    Array bias;

private:
    std::int64_t m_in, m_out;
    std::array<int, 2> m_kernel, m_stride, m_padding, m_dilation;
    int m_groups;
    bool m_hasBias;
};

// Functional convolutions used by the layers (x and w as above; bias may be null).
Array conv1d(const Array& x, const Array& w, const Array* bias, int stride, int padding, int dilation, int groups);
Array conv2d(const Array& x, const Array& w, const Array* bias, std::array<int, 2> stride, std::array<int, 2> padding,
             std::array<int, 2> dilation, int groups);

// One LSTM layer: Wx [4H, in], Wh [4H, H], bias [4H], gates in the order i, f, g, o;
// c' = f·c + i·g, h' = o·tanh(c').
class LSTM : public Module {
public:
    LSTM(std::int64_t inputSize, std::int64_t hiddenSize, bool bias = true);

    struct Result {
        Array hidden; // [B, T, H] (or [T, H] for an unbatched input)
        Array cell;
    };
    // x [B, T, in] or [T, in]; absent states start at zero.
    Result forward(const Array& x, const std::optional<Array>& hidden = std::nullopt,
                   const std::optional<Array>& cell = std::nullopt) const;

    std::int64_t hiddenSize() const { return m_hidden; }

    Array Wx;
    Array Wh;
    Array bias;

private:
    std::int64_t m_input, m_hidden;
    bool m_hasBias;
};

class LayerNorm : public Module {
public:
    explicit LayerNorm(std::int64_t dims, float eps = 1e-5f, bool affine = true, bool bias = true);
    Array forward(const Array& x) const;
    Array operator()(const Array& x) const { return forward(x); }

    Array weight;
    Array bias;

private:
    float m_eps;
    bool m_affine, m_hasBias;
};

class RMSNorm : public Module {
public:
    explicit RMSNorm(std::int64_t dims, float eps = 1e-5f);
    Array forward(const Array& x) const;
    Array operator()(const Array& x) const { return forward(x); }

    Array weight;

private:
    float m_eps;
};

class RoPE : public Module {
public:
    RoPE(int dims, bool traditional = false, float base = 10000.0f, float scale = 1.0f);
    Array forward(const Array& x, std::int64_t offset = 0) const;
    Array operator()(const Array& x, std::int64_t offset = 0) const { return forward(x, offset); }

private:
    int m_dims;
    bool m_traditional;
    float m_base, m_scale;
};

} // namespace parlune::tensor
