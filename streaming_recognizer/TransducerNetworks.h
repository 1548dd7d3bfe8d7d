#pragma once

// The two small networks of the transducer decoder: the prediction network (token embedding and
// stacked LSTM) and the joint network that scores every token, the blank included.

#include "streaming_recognizer/NemotronASRConfig.h"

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

} // namespace parlune::asr
