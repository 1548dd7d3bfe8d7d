// The subsampling front in streaming form: each striding stage keeps the two input rows its next
// output row reads besides a new one, so every row of every stage is computed once, on float32 rows
// laid out as the whole pass lays them out ([frequency, channel] per time step).

#include "streaming_recognizer/ConformerEncoder.h"
#include "streaming_recognizer/detail/RowProduct.h"

#include "tensor/RowMath.h"
#include "tensor/kernels/Kernels.h"

#include "core/Error.h"

#include <algorithm>
#include <cstring>

namespace parlune::asr {

using detail::floatsOf;
using detail::grownBuffer;
using detail::RowProduct;

namespace {

constexpr int64_t kTaps = 3; // kernel along time and frequency, stride 2, causal padding 2 before and 1 after

// Output columns (or rows) of one striding stage over n inputs.
int64_t strided(int64_t n)
{
    return n / 2 + 1;
}

// [kt][kf][channel] from a [channel, kt, kf, 1] weight, so one tap runs along the channels.
std::vector<float> tapsByChannel(const Array& weight, int64_t channels)
{
    if (weight.ndim() != 4 || weight.dim(0) != channels || weight.dim(1) != kTaps || weight.dim(2) != kTaps ||
        weight.dim(3) != 1)
        throw Error("a striding convolution of the front needs a 3×3 weight with one input per channel");
    const std::vector<float> w = floatsOf(weight);
    std::vector<float> out(w.size());
    for (int64_t c = 0; c < channels; ++c)
        for (int64_t t = 0; t < kTaps * kTaps; ++t)
            out[size_t(t * channels + c)] = w[size_t(c * kTaps * kTaps + t)];
    return out;
}

std::vector<float> biasOrZeros(const Array& bias, int64_t n)
{
    std::vector<float> b = floatsOf(bias);
    if (b.empty())
        b.assign(size_t(n), 0.0f);
    return b;
}

void relu(float* x, int64_t n)
{
    for (int64_t i = 0; i < n; ++i)
        x[i] = x[i] > 0.0f ? x[i] : 0.0f;
}

} // namespace

struct NemotronASRCausalDwStridingSubsampling::StreamWeights {
    std::vector<Array> sources;
    int64_t channels = 0;
    std::vector<int64_t> widths; // frequency columns entering each stage, then leaving the last
    std::vector<float> firstTaps, firstBias;
    std::vector<std::vector<float>> depthTaps, depthBias;
    std::vector<RowProduct> pointwise;
    RowProduct out;
};

std::shared_ptr<const NemotronASRCausalDwStridingSubsampling::StreamWeights>
NemotronASRCausalDwStridingSubsampling::streamWeights() const
{
    std::vector<Array> sources = {conv0->weight, conv0->bias, out->weight, out->bias};
    if (const auto* q = dynamic_cast<const tensor::QuantizedLinear*>(out.get()))
        sources.insert(sources.end(), {q->scales, q->biases});
    for (size_t i = 0; i < depthwise_layers.size(); ++i)
        sources.insert(sources.end(), {depthwise_layers[i]->weight, depthwise_layers[i]->bias,
                                       pointwise_layers[i]->weight, pointwise_layers[i]->bias});
    std::lock_guard lock(m_streamMutex);
    // The held sources keep their storage, so an equal address is the same weight.
    if (m_streamWeights && m_streamWeights->sources.size() == sources.size() &&
        std::equal(sources.begin(), sources.end(), m_streamWeights->sources.begin(),
                   [](const Array& a, const Array& b) {
                       return a.rawData() == b.rawData() && a.size() == b.size() && a.dtype() == b.dtype();
                   }))
        return m_streamWeights;

    auto w = std::make_shared<StreamWeights>();
    w->sources = std::move(sources);
    const int64_t C = convChannels;
    w->channels = C;
    w->widths.push_back(featIn);
    for (int64_t s = 0; s < samplingNum; ++s)
        w->widths.push_back(strided(w->widths.back()));
    if (static_cast<int64_t>(depthwise_layers.size()) + 1 != samplingNum || out->inputDims() != C * w->widths.back())
        throw Error("the front's layers do not match its striding stages");
    w->firstTaps = tapsByChannel(conv0->weight, C);
    w->firstBias = biasOrZeros(conv0->bias, C);
    for (size_t i = 0; i < depthwise_layers.size(); ++i) {
        w->depthTaps.push_back(tapsByChannel(depthwise_layers[i]->weight, C));
        w->depthBias.push_back(biasOrZeros(depthwise_layers[i]->bias, C));
        const Array& pw = pointwise_layers[i]->weight;
        if (pw.ndim() != 4 || pw.dim(0) != C || pw.dim(1) != 1 || pw.dim(2) != 1 || pw.dim(3) != C)
            throw Error("a pointwise convolution of the front needs a 1×1 weight over every channel");
        w->pointwise.emplace_back(pw, C, C, pointwise_layers[i]->bias);
    }
    w->out = RowProduct(*out);
    m_streamWeights = w;
    return w;
}

void NemotronASRCausalDwStridingSubsampling::streamStep(const float* features, int64_t rows, bool final,
                                                        detail::SubsamplingStreamCache& cache,
                                                        std::vector<float>& outFrames) const
{
    const std::shared_ptr<const StreamWeights> held = streamWeights();
    const StreamWeights& w = *held;
    const int64_t C = w.channels;
    const auto stages = static_cast<int64_t>(w.widths.size()) - 1;
    if (static_cast<int64_t>(cache.stages.size()) != stages)
        cache.stages.assign(size_t(stages), {});

    // The rows entering the current stage: the features, then each stage's output. A stage reads
    // its new rows where the previous stage wrote them and keeps only the few that later output
    // rows still read; its outputs go to buffers other than its input (three in turn).
    std::vector<float>* buffers[3] = {&cache.incoming, &cache.produced, &cache.scratch};
    const float* incoming = features;
    int in = -1;
    int64_t count = rows;
    for (int64_t s = 0; s < stages; ++s) {
        detail::SubsamplingStreamCache::Stage& st = cache.stages[size_t(s)];
        const int64_t inWidth = w.widths[size_t(s)], outWidth = w.widths[size_t(s + 1)];
        const int64_t inRow = s == 0 ? inWidth : inWidth * C, outRow = outWidth * C;
        const int64_t firstHeld = st.inputs - st.held, firstNew = st.inputs;
        st.inputs += count;
        // Output row r reads input rows 2r − 2 … 2r: complete once row 2r is in, or, at the end, with
        // the right padding's zero row standing for row `inputs`.
        const int64_t target = final ? (st.inputs > 0 ? strided(st.inputs) : 0) : (st.inputs + 1) / 2;
        const int64_t made = std::max<int64_t>(0, target - st.outputs);
        auto inputRow = [&](int64_t a) -> const float* {
            if (a < 0 || a >= st.inputs)
                return nullptr;
            return a >= firstNew ? incoming + (a - firstNew) * inRow : st.rows.data() + (a - firstHeld) * inRow;
        };
        const int conv = (in + 1) % 3, mix = (in + 2) % 3;
        float* produced = grownBuffer(*buffers[conv], made * outRow);
        const std::vector<float>& taps = s == 0 ? w.firstTaps : w.depthTaps[size_t(s - 1)];
        const std::vector<float>& bias = s == 0 ? w.firstBias : w.depthBias[size_t(s - 1)];
        tensor::kernels::parallelFor(0, made * outWidth, 8, [&](int64_t begin, int64_t end) {
            for (int64_t item = begin; item < end; ++item) {
                const int64_t r = st.outputs + item / outWidth, f = item % outWidth;
                float* y = produced + item * C;
                std::copy(bias.begin(), bias.end(), y);
                for (int64_t kt = 0; kt < kTaps; ++kt) {
                    const float* row = inputRow(2 * r - 2 + kt);
                    if (!row)
                        continue;
                    for (int64_t kf = 0; kf < kTaps; ++kf) {
                        const int64_t col = 2 * f - 2 + kf;
                        if (col < 0 || col >= inWidth)
                            continue;
                        const float* tap = taps.data() + (kt * kTaps + kf) * C;
                        if (s == 0)
                            tensor::rowmath::addScaled(y, tap, row[col], C);
                        else
                            tensor::rowmath::multiplyAdd(y, tap, row + col * C, C);
                    }
                }
                if (s == 0)
                    relu(y, C);
            }
        });
        st.outputs += made;
        // Rows before 2·outputs − 2 are read by no later output row: keep the rest, from the held
        // rows and the new ones.
        const int64_t keepFrom = std::min(st.inputs, std::max<int64_t>(firstHeld, 2 * st.outputs - 2));
        std::vector<float>& kept = cache.kept;
        kept.clear();
        for (int64_t a = keepFrom; a < st.inputs; ++a) {
            const float* row = inputRow(a);
            kept.insert(kept.end(), row, row + inRow);
        }
        st.rows.swap(kept);
        st.held = st.inputs - keepFrom;

        if (s > 0 && made > 0) {
            float* mixed = grownBuffer(*buffers[mix], made * outRow);
            w.pointwise[size_t(s - 1)](produced, made * outWidth, mixed);
            relu(mixed, made * outRow);
            incoming = mixed;
            in = mix;
        } else {
            incoming = produced;
            in = conv;
        }
        count = made;
    }

    // Each frame [frequency, channel] enters the output layer channel-major, as the whole pass
    // flattens its transposed [channel, frequency] rows.
    if (count == 0)
        return;
    const int64_t F = w.widths.back();
    float* gathered = grownBuffer(cache.gathered, count * C * F);
    for (int64_t r = 0; r < count; ++r)
        for (int64_t f = 0; f < F; ++f)
            for (int64_t c = 0; c < C; ++c)
                gathered[(r * C + c) * F + f] = incoming[(r * F + f) * C + c];
    const size_t before = outFrames.size();
    outFrames.resize(before + size_t(count * w.out.outputs()));
    w.out(gathered, count, outFrames.data() + before);
}

} // namespace parlune::asr
