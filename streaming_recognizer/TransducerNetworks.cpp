/*
 * Computes the token scores of a transducer: a stacked LSTM summarises the tokens emitted so far,
 * and a joint layer mixes that summary with encoder frames into logits. The prediction side embeds
 * tokens, or takes a zero vector for the blank, and runs them through the stack with the state of
 * the previous call. The state it returns has the layout it accepts, so a caller can feed it
 * straight back. Each layer runs either a direct one-step path or the general layer, whose float32
 * copies of narrower weights are cached under a mutex during const calls.
 */
#include "streaming_recognizer/TransducerNetworks.h"

#include "streaming_recognizer/detail/TransducerStep.h"

#include "tensor/kernels/DenseRows.h"

#include "tensor/kernels/Kernels.h"
#include "tensor/kernels/FastMath.h"

#include "core/Error.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>

namespace parlune::asr {

namespace {

// One time step of one sequence through an LSTM layer, reading the stored weights directly: decoding
// feeds one token at a time, where a general matrix product would repack (and widen) the whole
// weight on every call.
tensor::LSTM::Result lstmSingleStep(const tensor::LSTM& layer, const Array& x, const std::optional<Array>& hidden,
                                    const std::optional<Array>& cell)
{
    const int64_t H = layer.Wh.dim(1);
    const std::vector<float> xin = x.toFloats();
    std::vector<float> h = hidden ? hidden->toFloats() : std::vector<float>(size_t(H), 0.0f);
    std::vector<float> c = cell ? cell->toFloats() : std::vector<float>(size_t(H), 0.0f);
    const std::vector<float> bias =
        layer.bias.size() > 0 ? layer.bias.toFloats() : std::vector<float>(size_t(4 * H), 0.0f);
    // Four blocks of H values follow each other: input gate, forget gate, candidate, output gate.
    // With H = 640, row 700 is the forget gate of unit 60.
    std::vector<float> gates(static_cast<size_t>(4 * H));
    using tensor::kernels::DenseWeightType;
    // Every type other than bfloat16 is read as raw float32, so the caller must let only layers of
    // these two types through.
    const DenseWeightType type =
        layer.Wx.dtype() == tensor::DType::bfloat16 ? DenseWeightType::bfloat16 : DenseWeightType::float32;
    const int64_t I = layer.Wx.dim(1);
    // Both products in one job: each piece of gate rows reads its rows of Wx, then of Wh.
    tensor::kernels::parallelFor(0, 4 * H, 64, [&](int64_t begin, int64_t end) {
        // This product starts the gate rows from the bias, and the recurrent one below adds to
        // them, so the order matters. Pieces write disjoint rows and need no lock.
        tensor::kernels::denseRowProductRange(xin.data(), 1, I, layer.Wx.rawData(), type, 4 * H, bias.data(),
                                              gates.data(), false, begin, end);
        // Without a previous state h is all zeros and Wh would add nothing, so the product is
        // skipped.
        if (hidden)
            tensor::kernels::denseRowProductRange(h.data(), 1, H, layer.Wh.rawData(), type, 4 * H, nullptr,
                                                  gates.data(), true, begin, end);
    });
    auto sig = [](float v) { return 1.0f / (1.0f + std::exp(-v)); };
    for (int64_t j = 0; j < H; ++j) {
        const float i = sig(gates[size_t(j)]), f = sig(gates[size_t(H + j)]), g = std::tanh(gates[size_t(2 * H + j)]),
                    o = sig(gates[size_t(3 * H + j)]);
        // The old cell value is read before it is overwritten, and the line after it needs the new
        // one. Updating in place is possible because all gates were finished from the old h.
        c[size_t(j)] = f * c[size_t(j)] + i * g;
        h[size_t(j)] = o * std::tanh(c[size_t(j)]);
    }
    return {Array::fromFloats(h, {1, 1, H}), Array::fromFloats(c, {1, 1, H})};
}

} // namespace

NemoStackedLSTM::NemoStackedLSTM(int64_t inputSize, int64_t hiddenSize, int64_t count) : numLayers(count)
{
    // Only the first layer sees the input width; each later one reads the hidden output of the
    // layer before it.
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
        // Cuts a [layers, B, H] state into one [B, H] array per layer. On a mismatch all entries
        // stay empty, which each layer takes as a zero start.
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
        const tensor::LSTM& stored = *layers[i];
        const int64_t H = stored.Wh.dim(1);
        // The direct path handles exactly one sequence and one time step, and indexes raw buffers
        // by H and the input width, so every size is checked first. An input of [1, 1, 640] can
        // qualify, while [1, 5, 640] or a batch of two goes to the general layer.
        const bool singleStep = seq.ndim() == 3 && seq.dim(0) == 1 && seq.dim(1) == 1 &&
                                seq.dim(2) == stored.Wx.dim(1) && detail::singleStepWeights(stored) &&
                                (!h0[i] || h0[i]->size() == H) && (!c0[i] || c0[i]->size() == H);
        tensor::LSTM::Result r =
            singleStep ? lstmSingleStep(stored, seq, h0[i], c0[i]) : computeLayer(i)->forward(seq, h0[i], c0[i]);
        // The result covers every time step, but only the last one carries over to the next call:
        // for T = 5 the slice is [4, 5).
        const int64_t T = r.hidden.dim(1);
        lastHidden.push_back(tensor::squeeze(tensor::slice(r.hidden, 1, T - 1, T), 1));
        lastCell.push_back(tensor::squeeze(tensor::slice(r.cell, 1, T - 1, T), 1));
        seq = r.hidden;
    }
    // Stacking on a new first axis restores the [layers, B, H] layout that perLayer splits.
    return {seq, tensor::stack(lastHidden, 0), tensor::stack(lastCell, 0)};
}

std::shared_ptr<const tensor::LSTM> NemoStackedLSTM::computeLayer(size_t index) const
{
    const tensor::LSTM& stored = *layers[index];
    if (stored.Wx.dtype() == tensor::DType::float32 && stored.Wh.dtype() == tensor::DType::float32)
        return layers[index];
    // Sessions on several threads may share this network, so checking, building and replacing an
    // entry happen under one lock. The returned shared pointer keeps a copy alive for its user
    // even if the entry is replaced later.
    std::lock_guard lock(m_wideMutex);
    if (m_wide.size() != layers.size())
        m_wide.assign(layers.size(), {});
    WideLayer& wide = m_wide[index];
    // Storage addresses serve as the test for changed weights, so a hit costs three comparisons
    // instead of a look at the data.
    if (!wide.layer || wide.wx.rawData() != stored.Wx.rawData() || wide.wh.rawData() != stored.Wh.rawData() ||
        wide.bias.rawData() != stored.bias.rawData()) {
        const bool hasBias = stored.bias.size() > 0;
        auto layer = std::make_shared<tensor::LSTM>(stored.Wx.dim(1), stored.Wh.dim(1), hasBias);
        layer->Wx = stored.Wx.astype(tensor::DType::float32);
        layer->Wh = stored.Wh.astype(tensor::DType::float32);
        if (hasBias)
            layer->bias = stored.bias.astype(tensor::DType::float32);
        wide = {stored.Wx, stored.Wh, stored.bias, std::move(layer)};
    }
    return wide.layer;
}

NemoRNNTPrediction::NemoRNNTPrediction(const NemoPredictConfig& config)
{
    // When the blank doubles as padding it has its own embedding row: a vocabulary of 1024 gives
    // 1025 rows.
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

// The extra class is the blank, so 1024 tokens without extra outputs give 1025 logits.
NemoJointNetwork::NemoJointNetwork(const NemoJointConfig& config)
    : numClasses(config.numClasses + config.numExtraOutputs + 1)
{
    const auto& net = config.jointnet;
    pred = std::make_shared<tensor::Linear>(net.predHidden, net.jointHidden, true);
    enc = std::make_shared<tensor::Linear>(net.encoderHidden, net.jointHidden, true);
    outputProj = std::make_shared<tensor::Linear>(net.jointHidden, numClasses, true);
    // The name is lowercased once so that combine can compare it directly. The unsigned type
    // matters because std::tolower is undefined for negative values.
    for (unsigned char c : net.activation)
        activationName.push_back(static_cast<char>(std::tolower(c)));
    registerModule("pred", pred);
    registerModule("enc", enc);
    registerModule("joint_net", outputProj);
}

Array NemoJointNetwork::forward(const Array& encoderOutput, const Array& predictionOutput) const
{
    // The added axes let the sum in combine broadcast every frame against every prediction step.
    Array e = tensor::expandDims(enc->forward(encoderOutput), 2);     // [B, T, 1, J]
    Array p = tensor::expandDims(pred->forward(predictionOutput), 1); // [B, 1, U, J]
    return combine(e, p);
}

Array NemoJointNetwork::combine(const Array& encoderSide, const Array& predictionSide) const
{
    Array s = encoderSide + predictionSide;
    // Any name other than relu or sigmoid, an empty one included, gives tanh.
    if (activationName == "relu")
        s = tensor::relu(s);
    else if (activationName == "sigmoid")
        s = tensor::sigmoid(s);
    else
        s = tensor::tanh(s);
    return outputProj->forward(s);
}

} // namespace parlune::asr
