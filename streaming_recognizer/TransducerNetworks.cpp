#include "streaming_recognizer/TransducerNetworks.h"

#include <cctype>

namespace parlune::asr {

NemoStackedLSTM::NemoStackedLSTM(int64_t inputSize, int64_t hiddenSize, int64_t count) : numLayers(count)
{
    for (int64_t i = 0; i < numLayers; ++i)
        layers.push_back(std::make_shared<tensor::LSTM>(i == 0 ? inputSize : hiddenSize, hiddenSize, true));
    registerModules("lstm", layers);
}

RecurrentResult NemoStackedLSTM::forward(const Array& x, const std::optional<Array>& hidden,
                                         const std::optional<Array>& cell) const
{
    if (layers.empty())
        return {x, std::nullopt, std::nullopt};

    auto perLayer = [this](const std::optional<Array>& state) {
        std::vector<std::optional<Array>> out(layers.size());
        if (state && state->ndim() >= 1 && state->dim(0) == numLayers) {
            for (int64_t i = 0; i < numLayers; ++i)
                out[static_cast<size_t>(i)] = tensor::squeeze(tensor::slice(*state, 0, i, i + 1), 0);
        }
        return out;
    };
    const auto h0 = perLayer(hidden);
    const auto c0 = perLayer(cell);

    Array seq = x;
    std::vector<Array> lastHidden, lastCell;
    for (size_t i = 0; i < layers.size(); ++i) {
        tensor::LSTM::Result r = layers[i]->forward(seq, h0[i], c0[i]);
        const int64_t T = r.hidden.dim(1);
        lastHidden.push_back(tensor::squeeze(tensor::slice(r.hidden, 1, T - 1, T), 1));
        lastCell.push_back(tensor::squeeze(tensor::slice(r.cell, 1, T - 1, T), 1));
        seq = r.hidden;
    }
    return {seq, tensor::stack(lastHidden, 0), tensor::stack(lastCell, 0)};
}

NemoRNNTPrediction::NemoRNNTPrediction(const NemoPredictConfig& config)
{
    const int64_t rows = config.blankAsPad ? config.vocabSize + 1 : config.vocabSize;
    const int64_t width = config.prednet.predHidden;
    const int64_t hiddenSize = config.prednet.rnnHiddenSize.value_or(width);
    embed = std::make_shared<tensor::Embedding>(rows, width);
    decRnn = std::make_shared<NemoStackedLSTM>(width, hiddenSize, config.prednet.predRnnLayers);
    registerModule("embed", embed);
    registerModule("dec_rnn", decRnn);
}

NemoPredictNetwork::NemoPredictNetwork(const NemoPredictConfig& config) : predHidden(config.prednet.predHidden)
{
    prediction = std::make_shared<NemoRNNTPrediction>(config);
    registerModule("prediction", prediction);
}

RecurrentResult NemoPredictNetwork::forward(const std::optional<Array>& tokens, const std::optional<Array>& hidden,
                                            const std::optional<Array>& cell) const
{
    Array input;
    if (tokens) {
        input = prediction->embed->forward(*tokens);
    } else {
        // The blank is never looked up: a zero vector stands for it.
        const int64_t batch = (hidden && hidden->ndim() >= 2) ? hidden->dim(1) : 1;
        input = Array::zeros({batch, 1, predHidden});
    }
    return prediction->decRnn->forward(input, hidden, cell);
}

NemoJointNetwork::NemoJointNetwork(const NemoJointConfig& config)
    : numClasses(config.numClasses + config.numExtraOutputs + 1)
{
    const auto& net = config.jointnet;
    pred = std::make_shared<tensor::Linear>(net.predHidden, net.jointHidden, true);
    enc = std::make_shared<tensor::Linear>(net.encoderHidden, net.jointHidden, true);
    outputProj = std::make_shared<tensor::Linear>(net.jointHidden, numClasses, true);
    for (unsigned char c : net.activation)
        activationName.push_back(static_cast<char>(std::tolower(c)));
    registerModule("pred", pred);
    registerModule("enc", enc);
    registerModule("joint_net", outputProj);
}

Array NemoJointNetwork::forward(const Array& encoderOutput, const Array& predictionOutput) const
{
    Array e = tensor::expandDims(enc->forward(encoderOutput), 2);  // [B, T, 1, J]
    Array p = tensor::expandDims(pred->forward(predictionOutput), 1); // [B, 1, U, J]
    Array s = e + p;
    if (activationName == "relu")
        s = tensor::relu(s);
    else if (activationName == "sigmoid")
        s = tensor::sigmoid(s);
    else
        s = tensor::tanh(s);
    return outputProj->forward(s);
}

} // namespace parlune::asr
