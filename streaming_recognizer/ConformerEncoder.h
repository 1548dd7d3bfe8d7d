#pragma once

// The cache-aware conformer encoder: a causal striding convolution front that divides the frame
// rate by the subsampling factor, relative-position self-attention, and a stack of conformer blocks.
// Member names equal the keys of the model files so parameter paths match them.

#include "streaming_recognizer/NemotronASRConfig.h"
#include "streaming_recognizer/detail/StreamCaches.h"

#include "tensor/Array.h"
#include "tensor/Layers.h"
#include "tensor/Module.h"

#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace parlune::asr {

using tensor::Array;

// Sinusoidal table of relative positions maxLen-1 … -(maxLen-1). Holds no loaded parameters.
class NemoRelPositionalEncoding : public tensor::Module {
public:
    NemoRelPositionalEncoding(int64_t dModel, int64_t maxLen, bool xscaling);

    // (x · scaleInput, embedding [1, 2(T + cacheLength) - 1, dModel]) in x's type. Grows the table
    // when a longer input arrives.
    std::pair<Array, Array> forward(const Array& x, int64_t cacheLength) const;
    // The table slice alone, for n = frames + cache positions.
    Array embedding(int64_t n, tensor::DType type) const;

    int64_t dModel() const { return m_dModel; }
    int64_t maxLen() const;
    float scaleInput() const { return m_scaleInput; }

private:
    void buildTable(int64_t maxLen) const;

    int64_t m_dModel;
    float m_scaleInput;
    mutable std::mutex m_mutex;
    mutable int64_t m_maxLen;
    mutable Array m_pe; // [1, 2·maxLen - 1, dModel], float32
};

class NemotronASRCausalDwStridingSubsampling : public tensor::Module {
public:
    explicit NemotronASRCausalDwStridingSubsampling(const NemotronASRConformerConfig& config);

    // features [B, T, featIn], lengths [B] int32 → (hidden [B, T', dModel], lengths [B] int32)
    std::pair<Array, Array> forward(const Array& features, const Array& lengths) const;
    // Time length after the front (⌊L/2⌋ + 1 per stage).
    int64_t outputLength(int64_t inputLength) const;

    // The streaming form over float32 rows: takes `rows` more feature frames [rows, featIn] and
    // appends to `out` ([frames, dModel] values) every output frame they complete, each computed
    // only once. `final` also gives the frames the whole pass computes from its right padding, as
    // if the input ended here. The frames equal forward()'s for the input taken in so far.
    void streamStep(const float* features, int64_t rows, bool final, detail::SubsamplingStreamCache& cache,
                    std::vector<float>& out) const;

    int64_t subsamplingFactor;
    int64_t samplingNum;
    static constexpr int stride = 2;
    static constexpr int kernelSize = 3;
    static constexpr int padLeft = 2;
    static constexpr int padRight = 1;
    int64_t convChannels;
    int64_t featIn;

    std::shared_ptr<tensor::Conv2d> conv0;
    std::vector<std::shared_ptr<tensor::Conv2d>> depthwise_layers;
    std::vector<std::shared_ptr<tensor::Conv2d>> pointwise_layers;
    std::shared_ptr<tensor::Linear> out;

private:
    struct StreamWeights;
    std::shared_ptr<const StreamWeights> streamWeights() const;
    mutable std::mutex m_streamMutex;
    mutable std::shared_ptr<const StreamWeights> m_streamWeights;
};

class NemoMultiHeadAttention : public tensor::Module {
public:
    NemoMultiHeadAttention(int64_t nHead, int64_t nFeat, bool bias);

    int64_t nHead;
    int64_t headDim;
    float scale;
    int64_t nFeat;
    std::shared_ptr<tensor::Linear> linear_q;
    std::shared_ptr<tensor::Linear> linear_k;
    std::shared_ptr<tensor::Linear> linear_v;
    std::shared_ptr<tensor::Linear> linear_out;
};

class NemoRelPositionMultiHeadAttention : public NemoMultiHeadAttention {
public:
    NemoRelPositionMultiHeadAttention(int64_t nHead, int64_t nFeat, bool bias);

    // query [B, T, d], key/value [B, Tk, d], posEmb [1 or B, 2Tk - 1, d], mask broadcastable to
    // [B, H, T, Tk] → [B, T, d]
    Array forward(const Array& query, const Array& key, const Array& value, const Array& posEmb,
                  const std::optional<Array>& mask = std::nullopt) const;

    // The same with the positional embedding already passed through linear_pos ([1 or B, P, d]),
    // for callers that reuse that projection across steps of one geometry.
    Array forwardProjected(const Array& query, const Array& key, const Array& value, const Array& projectedPos,
                           const std::optional<Array>& mask = std::nullopt) const;
    // The same with keys and values also projected already (linear_k, linear_v: [B, Tk, d]).
    Array attendProjected(const Array& query, const Array& keys, const Array& values, const Array& projectedPos,
                          const std::optional<Array>& mask = std::nullopt) const;

    // Whether attendProjected takes the direct form below for these sizes (batch, queries, keys,
    // positions); that form reads float32 keys, values and positions without a copy.
    static bool attendsDirectly(int64_t batch, int64_t queries, int64_t keys, int64_t positions);
    // attendProjected for one sequence of a few queries, computed head by head without the shifted
    // score copies.
    Array attendDirect(const Array& query, const Array& keys, const Array& values, const Array& projectedPos,
                       const std::optional<Array>& mask) const;

    // Moves the relative-position scores [B, H, T, P] so that column j of row i holds the score of
    // key j (Transformer-XL shift).
    static Array relShift(const Array& x);

    std::shared_ptr<tensor::Linear> linear_pos;
    Array posBiasU; // [H, D]
    Array posBiasV;
};

class NemotronASRFeedForward : public tensor::Module {
public:
    NemotronASRFeedForward(int64_t dModel, int64_t hidden, bool bias);
    Array forward(const Array& x) const;

    std::shared_ptr<tensor::Linear> linear1;
    std::shared_ptr<tensor::Linear> linear2;
};

class NemotronASRConvolution : public tensor::Module {
public:
    NemotronASRConvolution(int64_t dModel, int64_t kernelSize, const NemotronASRConvContextSize& context, bool bias);
    Array forward(const Array& x) const;
    // A kernel-1 convolution of this module ([B, T, in] → [B, T, out]) for the few frames of a
    // streaming step: reads the stored weight directly (16-bit weights are widened row by row, not
    // copied whole on every call) and runs on the kernels' own thread pool.
    Array pointwise(const tensor::Conv1d& layer, const Array& x) const;

    std::shared_ptr<tensor::Conv1d> pointwise_conv1;
    std::shared_ptr<tensor::Conv1d> depthwise_conv;
    std::shared_ptr<tensor::LayerNorm> batch_norm;
    std::shared_ptr<tensor::Conv1d> pointwise_conv2;
    int64_t padLeft;
    int64_t padRight;
};

class NemotronASRConformerBlock : public tensor::Module {
public:
    explicit NemotronASRConformerBlock(const NemotronASRConformerConfig& config);
    Array forward(const Array& x, const Array& posEmb, const std::optional<Array>& mask = std::nullopt) const;

    // One streaming step over the new frames x [frames, d] (float32, replaced by the block's
    // output), with the attention keys and values and the convolution inputs kept in `cache`.
    // Computes what forward() computes for these frames under the chunked-limited mask.
    void streamStep(float* x, const detail::ConformerStreamGeometry& geometry, detail::ConformerStreamCache& cache,
                    detail::ConformerStreamScratch& scratch, const NemoRelPositionalEncoding& posEnc) const;

    std::shared_ptr<tensor::LayerNorm> norm_feed_forward1;
    std::shared_ptr<NemotronASRFeedForward> feed_forward1;
    std::shared_ptr<tensor::LayerNorm> norm_self_att;
    std::shared_ptr<NemoRelPositionMultiHeadAttention> self_attn;
    std::shared_ptr<tensor::LayerNorm> norm_conv;
    std::shared_ptr<NemotronASRConvolution> conv;
    std::shared_ptr<tensor::LayerNorm> norm_feed_forward2;
    std::shared_ptr<NemotronASRFeedForward> feed_forward2;
    std::shared_ptr<tensor::LayerNorm> norm_out;

private:
    struct StreamWeights;
    struct StreamPositions;
    std::shared_ptr<const StreamWeights> streamWeights() const;
    std::shared_ptr<const StreamPositions> streamPositions(const StreamWeights& weights, int64_t span,
                                                           const NemoRelPositionalEncoding& posEnc) const;

    // Made on first use and shared by every stream over this block (remade when weights change).
    mutable std::mutex m_streamMutex;
    mutable std::shared_ptr<const StreamWeights> m_streamWeights;
    mutable std::shared_ptr<const StreamPositions> m_streamPositions;
};

class NemotronASRConformer : public tensor::Module {
public:
    explicit NemotronASRConformer(const NemotronASRConformerConfig& config);

    // features [B, T, featIn] → (hidden [B, T', dModel], lengths [B] int32)
    std::pair<Array, Array> forward(const Array& features, const std::optional<Array>& lengths = std::nullopt,
                                    const std::optional<std::vector<int64_t>>& attContext = std::nullopt) const;

    // Additive mask [1, 1, T, T]: 0 where query i may see key j (its own chunk and `left` frames'
    // worth of whole chunks before it), -1e9 elsewhere.
    static Array chunkedLimitedMask(int64_t T, int64_t left, int64_t right);

    // Refuses settings the modules cannot compute with (heads that do not divide the width, a
    // subsampling factor that is not a power of two, a convolution padding that changes the frame
    // count, sizes past the bounds below); throws ConfigDecodingError naming the key under "encoder".
    static void validate(const NemotronASRConformerConfig& config);
    static constexpr int64_t maxFeatureBands = 4096;
    static constexpr int64_t maxModelWidth = 1 << 16;
    static constexpr int64_t maxContextFrames = 1 << 20;

    NemotronASRConformerConfig args;
    std::shared_ptr<NemoRelPositionalEncoding> pos_enc;
    std::shared_ptr<NemotronASRCausalDwStridingSubsampling> pre_encode;
    std::vector<std::shared_ptr<NemotronASRConformerBlock>> layers;
};

} // namespace parlune::asr
