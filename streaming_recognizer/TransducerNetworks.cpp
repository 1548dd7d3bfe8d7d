#include "streaming_recognizer/TransducerNetworks.h"

#include "tensor/kernels/DenseRows.h"

#include "tensor/kernels/Kernels.h"
#include "tensor/FastMath.h"

#include "core/Error.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>

namespace parlune::asr {

namespace {

bool singleStepWeights(const tensor::LSTM& layer)
{
    const auto t = layer.Wx.dtype();
    return layer.Wh.dtype() == t && (t == tensor::DType::float32 || t == tensor::DType::bfloat16);
}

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
    std::vector<float> gates(static_cast<size_t>(4 * H));
    using tensor::kernels::DenseWeightType;
    const DenseWeightType type =
        layer.Wx.dtype() == tensor::DType::bfloat16 ? DenseWeightType::bfloat16 : DenseWeightType::float32;
    const int64_t I = layer.Wx.dim(1);
    // Both products in one job: each piece of gate rows reads its rows of Wx, then of Wh.
    tensor::kernels::parallelFor(0, 4 * H, 64, [&](int64_t begin, int64_t end) {
        tensor::kernels::denseRowProductRange(xin.data(), 1, I, layer.Wx.rawData(), type, 4 * H, bias.data(),
                                              gates.data(), false, begin, end);
        if (hidden)
            tensor::kernels::denseRowProductRange(h.data(), 1, H, layer.Wh.rawData(), type, 4 * H, nullptr,
                                                  gates.data(), true, begin, end);
    });
    auto sig = [](float v) { return 1.0f / (1.0f + std::exp(-v)); };
    for (int64_t j = 0; j < H; ++j) {
        const float i = sig(gates[size_t(j)]), f = sig(gates[size_t(H + j)]), g = std::tanh(gates[size_t(2 * H + j)]),
                    o = sig(gates[size_t(3 * H + j)]);
        c[size_t(j)] = f * c[size_t(j)] + i * g;
        h[size_t(j)] = o * std::tanh(c[size_t(j)]);
    }
    return {Array::fromFloats(h, {1, 1, H}), Array::fromFloats(c, {1, 1, H})};
}

} // namespace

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
        const tensor::LSTM& stored = *layers[i];
        const int64_t H = stored.Wh.dim(1);
        const bool singleStep = seq.ndim() == 3 && seq.dim(0) == 1 && seq.dim(1) == 1 &&
                                seq.dim(2) == stored.Wx.dim(1) && singleStepWeights(stored) &&
                                (!h0[i] || h0[i]->size() == H) && (!c0[i] || c0[i]->size() == H);
        tensor::LSTM::Result r =
            singleStep ? lstmSingleStep(stored, seq, h0[i], c0[i]) : computeLayer(i)->forward(seq, h0[i], c0[i]);
        const int64_t T = r.hidden.dim(1);
        lastHidden.push_back(tensor::squeeze(tensor::slice(r.hidden, 1, T - 1, T), 1));
        lastCell.push_back(tensor::squeeze(tensor::slice(r.cell, 1, T - 1, T), 1));
        seq = r.hidden;
    }
    return {seq, tensor::stack(lastHidden, 0), tensor::stack(lastCell, 0)};
}

std::shared_ptr<const tensor::LSTM> NemoStackedLSTM::computeLayer(size_t index) const
{
    const tensor::LSTM& stored = *layers[index];
    if (stored.Wx.dtype() == tensor::DType::float32 && stored.Wh.dtype() == tensor::DType::float32)
        return layers[index];
    std::lock_guard lock(m_wideMutex);
    if (m_wide.size() != layers.size())
        m_wide.assign(layers.size(), {});
    WideLayer& wide = m_wide[index];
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
    Array e = tensor::expandDims(enc->forward(encoderOutput), 2);     // [B, T, 1, J]
    Array p = tensor::expandDims(pred->forward(predictionOutput), 1); // [B, 1, U, J]
    return combine(e, p);
}

Array NemoJointNetwork::combine(const Array& encoderSide, const Array& predictionSide) const
{
    Array s = encoderSide + predictionSide;
    if (activationName == "relu")
        s = tensor::relu(s);
    else if (activationName == "sigmoid")
        s = tensor::sigmoid(s);
    else
        s = tensor::tanh(s);
    return outputProj->forward(s);
}

} // namespace parlune::asr

namespace parlune::asr {

namespace {

int activationCode(const std::string& name)
{
    return name == "relu" ? 0 : name == "sigmoid" ? 1 : 2;
}

std::vector<tensor::Array> transducerSources(const NemoPredictNetwork& decoder, const NemoJointNetwork& joint)
{
    std::vector<tensor::Array> s;
    s.push_back(decoder.prediction->embed->weight);
    for (const auto& layer : decoder.prediction->decRnn->layers)
        s.insert(s.end(), {layer->Wx, layer->Wh, layer->bias});
    for (const tensor::Linear* l : {joint.pred.get(), joint.enc.get(), joint.outputProj.get()}) {
        s.insert(s.end(), {l->weight, l->bias});
        if (const auto* q = dynamic_cast<const tensor::QuantizedLinear*>(l))
            s.insert(s.end(), {q->scales, q->biases});
    }
    return s;
}

} // namespace

bool NemoTransducerStep::supports(const NemoPredictNetwork& decoder, const NemoJointNetwork& joint)
{
    const auto& layers = decoder.prediction->decRnn->layers;
    if (layers.empty())
        return false;
    int64_t width = decoder.predHidden;
    for (const auto& layer : layers) {
        if (!singleStepWeights(*layer) || layer->Wx.ndim() != 2 || layer->Wh.ndim() != 2 || layer->Wx.dim(1) != width ||
            layer->Wh.dim(1) != layers.front()->Wh.dim(1) || layer->Wx.dim(0) != 4 * layer->Wh.dim(1))
            return false;
        width = layer->Wh.dim(1);
    }
    const std::string& a = joint.activationName;
    return (a == "relu" || a == "sigmoid" || a == "tanh") && joint.pred->inputDims() == width &&
           joint.enc->outputDims() == joint.pred->outputDims() &&
           joint.outputProj->inputDims() == joint.pred->outputDims();
}

NemoTransducerStep::NemoTransducerStep(const NemoPredictNetwork& decoder, const NemoJointNetwork& joint)
{
    if (!supports(decoder, joint))
        throw Error("these prediction and joint networks have no single-token float form");
    m_sources = transducerSources(decoder, joint);
    m_embed = decoder.prediction->embed;
    m_inputWidth = decoder.predHidden;
    for (const auto& layer : decoder.prediction->decRnn->layers) {
        Layer l;
        l.wx = layer->Wx;
        l.wh = layer->Wh;
        l.type = layer->Wx.dtype() == tensor::DType::bfloat16 ? tensor::kernels::DenseWeightType::bfloat16
                                                              : tensor::kernels::DenseWeightType::float32;
        l.inputs = layer->Wx.dim(1);
        m_hidden = layer->Wh.dim(1);
        l.bias = layer->bias.size() > 0 ? floatsOf(layer->bias) : std::vector<float>(size_t(4 * m_hidden), 0.0f);
        m_layers.push_back(std::move(l));
    }
    m_pred = RowProduct(*joint.pred);
    m_enc = RowProduct(*joint.enc);
    m_out = RowProduct(*joint.outputProj);
    m_activation = activationCode(joint.activationName);
}

bool NemoTransducerStep::madeFrom(const NemoPredictNetwork& decoder, const NemoJointNetwork& joint) const
{
    if (decoder.prediction->embed != m_embed)
        return false;
    const std::vector<tensor::Array> now = transducerSources(decoder, joint);
    if (now.size() != m_sources.size())
        return false;
    for (size_t i = 0; i < now.size(); ++i)
        if (now[i].rawData() != m_sources[i].rawData() || now[i].size() != m_sources[i].size() ||
            now[i].dtype() != m_sources[i].dtype())
            return false;
    return true;
}

void NemoTransducerStep::predict(std::optional<int64_t> token, const float* state, float* next, float* predSide,
                                 const float* recurrent) const
{
    const int64_t H = m_hidden;
    std::vector<float> input;
    std::vector<float> gates(static_cast<size_t>(4 * H));
    const float* x = nullptr;
    for (size_t i = 0; i < m_layers.size(); ++i) {
        const Layer& layer = m_layers[i];
        const float* h = state ? state + int64_t(i) * 2 * H : nullptr;
        const float* c = state ? h + H : nullptr;
        float* hNext = next + int64_t(i) * 2 * H;
        float* cNext = hNext + H;
        // The first layer's Wx·x + bias depends on the token alone: kept for the tokens met so far,
        // it spares reading Wx again when a token recurs.
        const int64_t key = token ? *token : -1;
        std::shared_ptr<const std::vector<float>> known = i == 0 ? inputGates(key) : nullptr;
        std::vector<float> fresh(known ? 0 : static_cast<size_t>(4 * H));
        if (i == 0 && !known) {
            if (token) // the embedding of any kind (quantised ones included) through its own lookup
                input = m_embed->forward(Array::fromInts({static_cast<int32_t>(*token)}, {1, 1})).toFloats();
            else
                input.assign(size_t(m_inputWidth), 0.0f); // the blank is never looked up
            x = input.data();
        }
        // The products in one job: each piece of gate rows reads its rows of Wx (unless known),
        // then of Wh (unless given); gates = (Wx·x + bias) + Wh·h either way.
        const float* given = h && recurrent ? recurrent + int64_t(i) * 4 * H : nullptr;
        if (!known || (h && !given))
            tensor::kernels::parallelFor(0, 4 * H, 64, [&](int64_t begin, int64_t end) {
                if (!known)
                    tensor::kernels::denseRowProductRange(x, 1, layer.inputs, layer.wx.rawData(), layer.type, 4 * H,
                                                          layer.bias.data(), fresh.data(), false, begin, end);
                if (h && !given)
                    tensor::kernels::denseRowProductRange(h, 1, H, layer.wh.rawData(), layer.type, 4 * H, nullptr,
                                                          gates.data(), false, begin, end);
            });
        const std::vector<float>& in = known ? *known : fresh;
        const float* hGates = given ? given : gates.data();
        for (int64_t j = 0; j < 4 * H; ++j)
            gates[size_t(j)] = h ? in[size_t(j)] + hGates[j] : in[size_t(j)];
        if (i == 0 && !known)
            keepInputGates(key, std::move(fresh));
        auto sig = [](float v) { return 1.0f / (1.0f + std::exp(-v)); };
        for (int64_t j = 0; j < H; ++j) {
            const float ig = sig(gates[size_t(j)]), fg = sig(gates[size_t(H + j)]),
                        gg = std::tanh(gates[size_t(2 * H + j)]), og = sig(gates[size_t(3 * H + j)]);
            cNext[j] = fg * (c ? c[j] : 0.0f) + ig * gg;
            hNext[j] = og * std::tanh(cNext[j]);
        }
        x = hNext;
    }
    m_pred(x, 1, predSide);
}

std::shared_ptr<const std::vector<float>> NemoTransducerStep::inputGates(int64_t token) const
{
    std::lock_guard lock(m_inputMutex);
    const auto it = m_inputGates.find(token);
    return it == m_inputGates.end() ? nullptr : it->second;
}

void NemoTransducerStep::keepInputGates(int64_t token, std::vector<float> gates) const
{
    std::lock_guard lock(m_inputMutex);
    if (m_inputGates.size() < kKeptInputTokens)
        m_inputGates.emplace(token, std::make_shared<const std::vector<float>>(std::move(gates)));
}

void NemoTransducerStep::projectEncoder(const float* frames, int64_t T, float* out) const
{
    m_enc(frames, T, out);
}

void NemoTransducerStep::activate(const float* encoderSide, const float* predSide, float* scratch) const
{
    const int64_t J = jointWidth();
    for (int64_t j = 0; j < J; ++j) {
        const float s = encoderSide[j] + predSide[j];
        scratch[j] = m_activation == 0   ? (s > 0.0f ? s : 0.0f)
                     : m_activation == 1 ? tensor::fastmath::sigmoid(s)
                                         : std::tanh(s);
    }
}

void NemoTransducerStep::logits(const float* encoderSide, const float* predSide, float* scratch, float* out) const
{
    activate(encoderSide, predSide, scratch);
    m_out(scratch, 1, out);
}

namespace {

// The greedy choice over part of the logits: the first NaN, else the first maximum.
struct RangeBest {
    int64_t nan = -1;
    int64_t index = -1;
    float value = 0.0f;

    void scan(const float* logits, int64_t n0, int64_t n1)
    {
        for (int64_t n = n0; n < n1; ++n) {
            const float v = logits[n];
            if (v != v) {
                nan = n;
                return;
            }
            if (index < 0 || v > value) {
                value = v;
                index = n;
            }
        }
    }
    // `later` covers classes after this one's.
    void merge(const RangeBest& later)
    {
        if (nan >= 0 || later.index < 0)
            return;
        if (later.nan >= 0) {
            nan = later.nan;
            return;
        }
        if (index < 0 || later.value > value) {
            value = later.value;
            index = later.index;
        }
    }
    int64_t best() const { return nan >= 0 ? nan : index < 0 ? 0 : index; }
};

} // namespace

int64_t NemoTransducerStep::bestClass(const float* encoderSide, const float* predSide, float* scratch, float* out,
                                      const float* state, float* recurrent) const
{
    activate(encoderSide, predSide, scratch);
    const int64_t N = classes(), H = m_hidden, gateRows = 4 * H;
    if (!m_out.rangesSupported()) {
        m_out(scratch, 1, out);
        if (state)
            recurrentProducts(state, recurrent);
        RangeBest b;
        b.scan(out, 0, N);
        return b.best();
    }
    RowProduct::PreparedRow row;
    m_out.prepare(scratch, row);

    // One dispatch for the joint's output rows and, when a state is given, the recurrent products
    // the next prediction from it adds to its gates: they depend on the state alone, not on the
    // class chosen here, and sharing the dispatch keeps every thread busy across both.
    struct Piece {
        int64_t layer; // −1: the joint's output rows
        int64_t n0, n1;
    };
    std::vector<Piece> pieces;
    const int threads = tensor::kernels::ThreadPool::insideTask() ? 1 : tensor::kernels::threadCount();
    const int64_t recurrentBytes =
        state ? static_cast<int64_t>(m_layers.size()) * gateRows * H *
                    (m_layers.front().type == tensor::kernels::DenseWeightType::bfloat16 ? 2 : 4)
              : 0;
    // About eight pieces per thread, in whole tiles of eight rows, so the last ones even out.
    const int64_t pieceBytes = std::max<int64_t>(16 << 10, (N * m_out.rowBytes() + recurrentBytes) / (8 * threads));
    auto split = [&](int64_t layer, int64_t rows, int64_t bytesPerRow) {
        const int64_t step = std::max<int64_t>(8, pieceBytes / std::max<int64_t>(1, bytesPerRow) / 8 * 8);
        for (int64_t n = 0; n < rows; n += step)
            pieces.push_back({layer, n, std::min(rows, n + step)});
    };
    split(-1, N, m_out.rowBytes());
    if (state)
        for (size_t l = 0; l < m_layers.size(); ++l)
            split(int64_t(l), gateRows, H * (m_layers[l].type == tensor::kernels::DenseWeightType::bfloat16 ? 2 : 4));

    std::vector<RangeBest> bests(pieces.size());
    struct Context {
        const NemoTransducerStep* self;
        const RowProduct::PreparedRow* row;
        const std::vector<Piece>* pieces;
        std::vector<RangeBest>* bests;
        const float* state;
        float* recurrent;
        float* out;
    } context{this, &row, &pieces, &bests, state, recurrent, out};
    tensor::kernels::pool().run(
        static_cast<int64_t>(pieces.size()),
        [](void* c, int64_t t) {
            auto& x = *static_cast<Context*>(c);
            const Piece& p = (*x.pieces)[size_t(t)];
            if (p.layer < 0) {
                x.self->m_out.rowRange(*x.row, p.n0, p.n1, x.out);
                (*x.bests)[size_t(t)].scan(x.out, p.n0, p.n1);
                return;
            }
            const int64_t hidden = x.self->m_hidden;
            const Layer& layer = x.self->m_layers[size_t(p.layer)];
            tensor::kernels::denseRowProductRange(x.state + p.layer * 2 * hidden, 1, hidden, layer.wh.rawData(),
                                                  layer.type, 4 * hidden, nullptr, x.recurrent + p.layer * 4 * hidden,
                                                  false, p.n0, p.n1);
        },
        &context);
    RangeBest b;
    for (size_t i = 0; i < pieces.size() && pieces[i].layer < 0; ++i)
        b.merge(bests[i]);
    return b.best();
}

void NemoTransducerStep::recurrentProducts(const float* state, float* recurrent) const
{
    const int64_t H = m_hidden;
    for (size_t l = 0; l < m_layers.size(); ++l) {
        const Layer& layer = m_layers[l];
        tensor::kernels::denseRowProduct(state + int64_t(l) * 2 * H, 1, H, layer.wh.rawData(), layer.type, 4 * H,
                                         nullptr, recurrent + int64_t(l) * 4 * H);
    }
}

} // namespace parlune::asr
