#pragma once

// The two small networks of the transducer decoder: the prediction network (token embedding and
// stacked LSTM) and the joint network that scores every token, the blank included.

#include "streaming_recognizer/NemotronASRConfig.h"
#include "streaming_recognizer/RowProduct.h"

#include "tensor/Array.h"
#include "tensor/Layers.h"
#include "tensor/Module.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace parlune::asr {

using tensor::Array;

struct RecurrentResult {
    Array output;                // [B, T, H]
    std::optional<Array> hidden; // [layers, B, H]
    std::optional<Array> cell;
};

class NemoStackedLSTM : public tensor::Module {
public:
    NemoStackedLSTM(int64_t inputSize, int64_t hiddenSize, int64_t numLayers);

    // A state whose first dimension is not the layer count is ignored (the layers start from zero).
    RecurrentResult forward(const Array& x, const std::optional<Array>& hidden, const std::optional<Array>& cell) const;

    int64_t numLayers;
    bool batchFirst = true;
    std::vector<std::shared_ptr<tensor::LSTM>> layers; // key "lstm"

private:
    // Sequences of several tokens through layers whose weights are stored in a 16-bit type run on
    // float32 copies made once (single tokens read the stored weights directly). A copy is remade
    // when its layer's weights change.
    std::shared_ptr<const tensor::LSTM> computeLayer(size_t index) const;

    // The widened copy keeps the stored arrays it was made from: holding their storage means a new
    // weight can never reuse a cached address, and a write into the held storage copies it first.
    struct WideLayer {
        tensor::Array wx, wh, bias;
        std::shared_ptr<tensor::LSTM> layer;
    };
    mutable std::mutex m_wideMutex;
    mutable std::vector<WideLayer> m_wide;
};

class NemoRNNTPrediction : public tensor::Module {
public:
    explicit NemoRNNTPrediction(const NemoPredictConfig& config);

    std::shared_ptr<tensor::Embedding> embed;
    std::shared_ptr<NemoStackedLSTM> decRnn; // key "dec_rnn"
};

class NemoPredictNetwork : public tensor::Module {
public:
    explicit NemoPredictNetwork(const NemoPredictConfig& config);

    // tokens [B, U] int32, or none for the blank (a zero input of batch = the state's batch, else 1).
    RecurrentResult forward(const std::optional<Array>& tokens, const std::optional<Array>& hidden,
                            const std::optional<Array>& cell) const;

    int64_t predHidden;
    std::shared_ptr<NemoRNNTPrediction> prediction;
};

class NemoJointNetwork : public tensor::Module {
public:
    explicit NemoJointNetwork(const NemoJointConfig& config);

    // encoder [B, T, encoderHidden], prediction [B, U, predHidden] → logits [B, T, U, numClasses]
    Array forward(const Array& encoderOutput, const Array& predictionOutput) const;
    // The last part of forward: activation of enc(x) + pred(y), already projected and broadcastable,
    // then the output projection.
    Array combine(const Array& encoderSide, const Array& predictionSide) const;

    int64_t numClasses;
    std::shared_ptr<tensor::Linear> pred;
    std::shared_ptr<tensor::Linear> enc;
    std::shared_ptr<tensor::Linear> outputProj; // key "joint_net"
    std::string activationName;
};

// The prediction and joint networks evaluated one token at a time on float32 buffers, for greedy
// decoding: the stored weights are read in place and every step's values stay in the caller's
// buffers. Computes what NemoPredictNetwork::forward and NemoJointNetwork's parts compute for one
// sequence of one token in float32.
class NemoTransducerStep {
public:
    // Throws parlune::Error for networks this form does not cover (see `supports`).
    NemoTransducerStep(const NemoPredictNetwork& decoder, const NemoJointNetwork& joint);
    // LSTM layers in float32 or bfloat16 and a relu, sigmoid or tanh joint.
    static bool supports(const NemoPredictNetwork& decoder, const NemoJointNetwork& joint);
    // Whether the step was made from the networks' present weights.
    bool madeFrom(const NemoPredictNetwork& decoder, const NemoJointNetwork& joint) const;

    int64_t stateSize() const { return 2 * static_cast<int64_t>(m_layers.size()) * m_hidden; }
    int64_t jointWidth() const { return m_pred.outputs(); }
    int64_t classes() const { return m_out.outputs(); }
    int64_t encoderWidth() const { return m_enc.inputs(); }

    // Values of the recurrent products Wh·h of every layer for one state, [layer][4 · hidden].
    int64_t recurrentSize() const { return 4 * static_cast<int64_t>(m_layers.size()) * m_hidden; }

    // One token (none: the blank, a zero input) through the LSTM layers from `state` (null: zeros,
    // [layer][hidden then cell]) into `next`, and the prediction side of the joint into `predSide`.
    // `recurrent`, when given, holds recurrentProducts(state) and spares reading Wh again.
    void predict(std::optional<int64_t> token, const float* state, float* next, float* predSide,
                 const float* recurrent = nullptr) const;
    // enc(x) for frames [T, encoderWidth] into [T, jointWidth].
    void projectEncoder(const float* frames, int64_t T, float* out) const;
    // Logits over every class for one encoder side and one prediction side; `scratch` holds
    // jointWidth values.
    void logits(const float* encoderSide, const float* predSide, float* scratch, float* out) const;
    // The same logits and the greedy class among them (the first maximum, or the first NaN). When
    // `state` is given, also recurrentProducts(state) into `recurrent`, computed in the same pool
    // dispatch: a prediction's recurrent products need only its state, so the greedy walk computes
    // those of the state it may commit while it scores the frame.
    int64_t bestClass(const float* encoderSide, const float* predSide, float* scratch, float* out, const float* state,
                      float* recurrent) const;
    // Wh·h of every layer for `state` into `recurrent` (recurrentSize values).
    void recurrentProducts(const float* state, float* recurrent) const;

private:
    void activate(const float* encoderSide, const float* predSide, float* scratch) const;

    struct Layer {
        tensor::Array wx, wh;
        tensor::kernels::DenseWeightType type;
        std::vector<float> bias;
        int64_t inputs = 0;
    };
    std::vector<Layer> m_layers;
    int64_t m_hidden = 0;
    int64_t m_inputWidth = 0;
    std::shared_ptr<tensor::Embedding> m_embed;
    std::vector<tensor::Array> m_sources;
    RowProduct m_pred, m_enc, m_out;
    int m_activation = 0; // 0 relu, 1 sigmoid, 2 tanh

    // The first layer's input gates Wx·embedding + bias per token (−1: the blank's zero input), for
    // up to kKeptInputTokens tokens (about 10 MB at the published sizes).
    static constexpr size_t kKeptInputTokens = 1024;
    std::shared_ptr<const std::vector<float>> inputGates(int64_t token) const;
    void keepInputGates(int64_t token, std::vector<float> gates) const;
    mutable std::mutex m_inputMutex;
    mutable std::unordered_map<int64_t, std::shared_ptr<const std::vector<float>>> m_inputGates;
};

} // namespace parlune::asr
