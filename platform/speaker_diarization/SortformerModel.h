#pragma once

// The speaker-diarization network: a non-causal striding convolution front (one output frame per
// subsampling factor of feature frames), a conformer encoder with full relative-position attention
// and batch-normalised convolutions, a projection to a post-norm transformer encoder, and a head
// giving each frame one independent activity probability per speaker (speakers in order of arrival).
// Member names equal the checkpoint's module names so parameter paths match its keys.

#include "platform/speaker_diarization/SortformerConfig.h"

#include "streaming_recognizer/ConformerEncoder.h"
#include "streaming_recognizer/LogMelFrontEnd.h"

#include "tensor/Array.h"
#include "tensor/Layers.h"
#include "tensor/Module.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace parlune::diarization {

using tensor::Array;

namespace passes {
struct PackedTable;
// The values a weight is packed from, asked for one weight at a time (by default the weight itself).
using WeightSource = std::function<Array(const Array&)>;
} // namespace passes

// How the network's products are computed: in float32, or with weights held as 8-bit levels per group
// of 64 and each row of activations rounded alike, summed in integers (several times as fast; the
// activities move by about a hundredth).
enum class SortformerProducts { float32, int8 };

class SortformerSubsampling : public tensor::Module {
public:
    explicit SortformerSubsampling(const SortformerEncoderConfig& config);

    // features [1, T, featIn] → [1, outputLength(T), dModel]; every stage pads one row on each side.
    Array forward(const Array& features) const;
    std::int64_t outputLength(std::int64_t inputLength) const;
    int stages() const { return static_cast<int>(depthwise_layers.size()) + 1; }

    std::shared_ptr<tensor::Conv2d> conv0;
    std::vector<std::shared_ptr<tensor::Conv2d>> depthwise_layers;
    std::vector<std::shared_ptr<tensor::Conv2d>> pointwise_layers;
    std::shared_ptr<tensor::Linear> out;
};

// Batch normalisation with the running statistics (inference form) over the last axis.
class BatchNorm : public tensor::Module {
public:
    explicit BatchNorm(std::int64_t channels, float eps = 1e-5f);
    float eps() const { return m_eps; }

    Array weight, bias, running_mean, running_var;

private:
    float m_eps;
};

class SortformerConvolution : public tensor::Module {
public:
    // Pointwise ×2, GLU, depthwise with symmetric zero padding, batch norm, SiLU, pointwise.
    SortformerConvolution(std::int64_t dModel, std::int64_t kernelSize, bool bias);

    std::shared_ptr<tensor::Conv1d> pointwise_conv1;
    std::shared_ptr<tensor::Conv1d> depthwise_conv;
    std::shared_ptr<BatchNorm> batch_norm;
    std::shared_ptr<tensor::Conv1d> pointwise_conv2;
};

class SortformerConformerBlock : public tensor::Module {
public:
    explicit SortformerConformerBlock(const SortformerEncoderConfig& config);
    // x [1, T, d], posEmb [1, 2T − 1, d] → [1, T, d].
    Array forward(const Array& x, const Array& posEmb) const;

    std::shared_ptr<tensor::LayerNorm> norm_feed_forward1;
    std::shared_ptr<asr::NemotronASRFeedForward> feed_forward1;
    std::shared_ptr<tensor::LayerNorm> norm_self_att;
    std::shared_ptr<asr::NemoRelPositionMultiHeadAttention> self_attn;
    std::shared_ptr<tensor::LayerNorm> norm_conv;
    std::shared_ptr<SortformerConvolution> conv;
    std::shared_ptr<tensor::LayerNorm> norm_feed_forward2;
    std::shared_ptr<asr::NemotronASRFeedForward> feed_forward2;
    std::shared_ptr<tensor::LayerNorm> norm_out;
};

class SortformerEncoder : public tensor::Module {
public:
    explicit SortformerEncoder(const SortformerEncoderConfig& config);
    // Pre-encoded frames [1, T, d] → encoder output [1, T, d] (input scaling, positions, blocks).
    Array encode(const Array& embeddings) const;

    std::shared_ptr<asr::NemoRelPositionalEncoding> pos_enc;
    std::shared_ptr<SortformerSubsampling> pre_encode;
    std::vector<std::shared_ptr<SortformerConformerBlock>> layers;
};

class TransformerAttention : public tensor::Module {
public:
    TransformerAttention(std::int64_t hidden, std::int64_t heads);
    std::int64_t heads() const { return m_heads; }

    std::shared_ptr<tensor::Linear> query_net, key_net, value_net, out_projection;

private:
    std::int64_t m_heads;
};

class TransformerFeedForward : public tensor::Module {
public:
    TransformerFeedForward(std::int64_t hidden, std::int64_t inner);

    std::shared_ptr<tensor::Linear> dense_in, dense_out;
};

// Post-norm: h = LN1(x + attention(x)); y = LN2(h + feed-forward(h)).
class TransformerLayer : public tensor::Module {
public:
    explicit TransformerLayer(const SortformerTransformerConfig& config);
    // x [1, T, hidden] → [1, T, hidden].
    Array forward(const Array& x) const;

    std::shared_ptr<TransformerAttention> first_sub_layer;
    std::shared_ptr<tensor::LayerNorm> layer_norm_1;
    std::shared_ptr<TransformerFeedForward> second_sub_layer;
    std::shared_ptr<tensor::LayerNorm> layer_norm_2;
};

class TransformerEncoder : public tensor::Module {
public:
    explicit TransformerEncoder(const SortformerTransformerConfig& config);
    Array forward(const Array& x) const;

    std::vector<std::shared_ptr<TransformerLayer>> layers;
};

class SortformerModules : public tensor::Module {
public:
    SortformerModules(std::int64_t encoderWidth, std::int64_t hidden, std::int64_t speakers);
    // ReLU, linear, ReLU, linear, sigmoid.
    Array speakerSigmoids(const Array& hidden) const;

    std::shared_ptr<tensor::Linear> encoder_proj;
    std::shared_ptr<tensor::Linear> first_hidden_to_hidden;
    std::shared_ptr<tensor::Linear> single_hidden_to_spks;
};

class SortformerModel : public tensor::Module {
public:
    explicit SortformerModel(const SortformerConfig& config);

    // Log-mel feature frames [first, last) of a prepared (pre-emphasised) signal whose element 0 is
    // sample `signalStart` of the stream (a multiple of the hop); samples outside it count as zero.
    // Row-major [last − first, features].
    std::vector<float> featureFrames(std::span<const float> prepared, std::int64_t signalStart, std::int64_t first,
                                     std::int64_t last) const;
    // Normalises feature frames [frames, features] in place as the configuration asks: each band by its
    // mean and standard deviation over these frames ("per_feature"), or not at all.
    void normalizeFeatures(std::vector<float>& features, std::int64_t frames) const;
    // Pre-encoded frames [1, T', d] of feature frames [1, T, features].
    Array preEncode(const Array& features) const;
    // Speaker activities [n, speakers] of pre-encoded frames [1, n, d].
    Array activities(const Array& embeddings) const;
    // The whole pass over a stream's samples: activities of every frame, [frames, speakers]. With
    // "per_feature" the statistics are those of the whole signal's frames.
    Array wholePass(std::span<const float> samples) const;

    // Output frames of a stream of `samples` samples.
    std::int64_t framesFor(std::int64_t samples) const;
    std::int64_t samplesPerFrame() const { return config.encoder.subsamplingFactor * config.preprocessor.hopLength(); }
    double frameDurationSeconds() const
    {
        return static_cast<double>(samplesPerFrame()) / static_cast<double>(config.preprocessor.sampleRate);
    }

    // Repacks the weights for `products` (once; float32 keeps the weights as they are). Called before
    // the model is shared: a pass running meanwhile would read the table as it changes. Throws
    // std::logic_error for float32 once the float32 weights were let go.
    void useProducts(SortformerProducts products);
    SortformerProducts products() const { return m_packed ? SortformerProducts::int8 : SortformerProducts::float32; }
    // Lets go of every weight that has an 8-bit copy (the model then runs 8-bit products only).
    // `take`, when given, gives the values each weight is packed from (a loader's copy of it out of
    // the file mapping), asked for one weight at a time.
    void dropPackedFloatWeights(const passes::WeightSource& take = {});
    bool hasFloatWeights() const { return !m_floatWeightsDropped; }
    // The 8-bit weights the passes take, or null with float32 products.
    const passes::PackedTable* packedTable() const { return m_packed.get(); }

    const SortformerConfig config;
    std::shared_ptr<SortformerEncoder> encoder;
    std::shared_ptr<SortformerModules> sortformer_modules;
    std::shared_ptr<TransformerEncoder> transformer_encoder;

private:
    std::shared_ptr<asr::LogMelAnalyzer> analyzer() const;
    std::shared_ptr<const passes::PackedTable> m_packed;
    bool m_floatWeightsDropped = false;
    // The relative positions through every block's linear_pos for the last frame count asked for.
    std::shared_ptr<const std::vector<std::vector<float>>> projectedPositions(std::int64_t frames) const;
    mutable std::mutex m_positionsMutex;
    mutable std::int64_t m_positionsFrames = -1;
    mutable const passes::PackedTable* m_positionsPacked = nullptr;
    mutable std::shared_ptr<const std::vector<std::vector<float>>> m_positions;
    mutable std::mutex m_analyzerMutex;
    mutable std::vector<std::shared_ptr<asr::LogMelAnalyzer>> m_analyzers; // idle ones, for reuse
};

// A model folder whose weights do not fit the network; the message names the keys.
class SortformerLoadError : public Error {
public:
    using Error::Error;
};

// How the checkpoint's key names map onto the network's parameter paths. Every assumption about the
// repository's names is one row here; a folder whose names differ fails to load listing the keys
// missing (as the file should name them) and the keys unexpected, so a row to change stands out.
struct CheckpointKeyRule {
    enum class Kind {
        droppedPrefix, // a prefix some exports put before every key
        unusedPrefix,  // tensors the network does not use, by prefix, whole key or suffix
        unusedKey,
        unusedSuffix,
        renamed, // a piece of the key: `checkpoint` in the file is `network` in the network
    };
    Kind kind;
    std::string_view checkpoint;
    std::string_view network;
};
std::span<const CheckpointKeyRule> checkpointKeyTable();

// The checkpoint key mapped onto a parameter path of the network, or nothing for a tensor the
// network does not use (the front end's stored buffers, batch-norm step counters, the unused
// two-layer speaker head).
std::optional<std::string> parameterPathForKey(const std::string& key);
// The key a checkpoint holds a parameter under (the table read backwards).
std::string checkpointKeyForPath(const std::string& parameterPath);

// Reads config.json and every weights file of `folder`. Refuses, naming the keys, weights that are
// missing, unexpected, of the wrong shape or not floating. With 8-bit products (the default) the
// product weights are held as 8-bit levels alone and the rest in float32; with float32 products every
// parameter is held in float32.
std::shared_ptr<SortformerModel> loadSortformerModel(const std::filesystem::path& folder,
                                                     SortformerProducts products = SortformerProducts::int8);

} // namespace parlune::diarization
