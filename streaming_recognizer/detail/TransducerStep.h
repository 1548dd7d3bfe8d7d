#pragma once

#include "streaming_recognizer/TransducerNetworks.h"
#include "streaming_recognizer/detail/RowProduct.h"

#include "tensor/Array.h"
#include "tensor/Layers.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace parlune::asr::detail {

// Whether one time step of the layer can read its stored weights in place (float32 or bfloat16).
bool singleStepWeights(const tensor::LSTM& layer);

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

} // namespace parlune::asr::detail
