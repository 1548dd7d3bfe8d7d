// The transducer's networks one token at a time on float32 buffers (NemoTransducerStep).

#include "streaming_recognizer/detail/TransducerStep.h"

#include "streaming_recognizer/detail/StreamCaches.h"

#include "tensor/kernels/DenseRows.h"
#include "tensor/kernels/Kernels.h"
#include "tensor/kernels/FastMath.h"

#include "core/Error.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace parlune::asr::detail {

bool singleStepWeights(const tensor::LSTM& layer)
{
    const auto t = layer.Wx.dtype();
    return layer.Wh.dtype() == t && (t == tensor::DType::float32 || t == tensor::DType::bfloat16);
}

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
    // Reused from token to token; the tasks below reach the calling thread's through these.
    thread_local std::vector<float> inputBuffer, gateBuffer;
    std::vector<float>& input = inputBuffer;
    float* const gates = grownBuffer(gateBuffer, 4 * H);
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
        const float* in = known ? known->data() : fresh.data();
        const float* given = h && recurrent ? recurrent + int64_t(i) * 4 * H : nullptr;
        const float* hGates = given ? given : gates;
        // Hidden units [u0, u1): their rows of each gate, gates = (Wx·x + bias) + Wh·h, then the cell.
        auto units = [&](int64_t u0, int64_t u1) {
            for (int64_t g = 0; g < 4; ++g) {
                if (!known)
                    tensor::kernels::denseRowProductRange(x, 1, layer.inputs, layer.wx.rawData(), layer.type, 4 * H,
                                                          layer.bias.data(), fresh.data(), false, g * H + u0,
                                                          g * H + u1);
                if (h && !given)
                    tensor::kernels::denseRowProductRange(h, 1, H, layer.wh.rawData(), layer.type, 4 * H, nullptr,
                                                          gates, false, g * H + u0, g * H + u1);
            }
            for (int64_t j = u0; j < u1; ++j) {
                auto sum = [&](int64_t g) { return h ? in[g * H + j] + hGates[g * H + j] : in[g * H + j]; };
                const float ig = tensor::fastmath::sigmoid(sum(0)), fg = tensor::fastmath::sigmoid(sum(1)),
                            gg = std::tanh(sum(2)), og = tensor::fastmath::sigmoid(sum(3));
                cNext[j] = fg * (c ? c[j] : 0.0f) + ig * gg;
                hNext[j] = og * std::tanh(cNext[j]);
            }
        };
        // The products in one job, each piece of hidden units reading its rows of Wx (unless known)
        // and of Wh (unless given) and taking its cells; a layer with neither to read stays here.
        if (!known || (h && !given))
            tensor::kernels::parallelFor(0, H, 16, units);
        else
            units(0, H);
        if (i == 0 && !known)
            keepInputGates(key, std::move(fresh));
        x = hNext;
    }
    // The joint's prediction side is a small product (640 × 640 at the published sizes): on the
    // calling thread it takes about as long as handing it to the pool, without a wait for the pool.
    if (m_pred.rangesSupported()) {
        thread_local RowProduct::PreparedRow row;
        m_pred.prepare(x, row);
        m_pred.rowRange(row, 0, m_pred.outputs(), predSide);
    } else {
        m_pred(x, 1, predSide);
    }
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
    // About eight pieces per thread, in whole tiles of sixteen rows (a panel of the repacked
    // weights), so the last ones even out.
    const int64_t pieceBytes = std::max<int64_t>(16 << 10, (N * m_out.rowBytes() + recurrentBytes) / (8 * threads));
    auto split = [&](int64_t layer, int64_t rows, int64_t bytesPerRow) {
        const int64_t step = std::max<int64_t>(16, pieceBytes / std::max<int64_t>(1, bytesPerRow) / 16 * 16);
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

} // namespace parlune::asr::detail
