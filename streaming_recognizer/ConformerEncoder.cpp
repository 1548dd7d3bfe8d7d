/*
 * Turns a batch of feature frames into encoder states and their shortened lengths. The encoder's
 * constructor checks the settings before it builds a layer, since layer sizes follow from them.
 * Its forward pass shortens time in the convolution front, fetches one relative-position
 * embedding, and hands that embedding and an optional chunk mask to the blocks in turn. Attention
 * has two routes meant to give the same values, batched products and a direct loop for one short
 * sequence, so a change to the arithmetic of one must be made in the other. The forward passes are
 * const; what they change here is the position table, which grows under a mutex.
 */
#include "streaming_recognizer/ConformerEncoder.h"

#include "tensor/kernels/DenseRows.h"

#include "tensor/kernels/Kernels.h"
#include "tensor/kernels/TargetClones.h"

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <cmath>

namespace parlune::asr {

using tensor::DType;

// ---- positional encoding ----------------------------------------------------------------------------

NemoRelPositionalEncoding::NemoRelPositionalEncoding(int64_t dModel, int64_t maxLen, bool xscaling)
    : m_dModel(dModel), m_scaleInput(xscaling ? std::sqrt(static_cast<float>(dModel)) : 1.0f), m_maxLen(maxLen)
{
    buildTable(maxLen);
}

// Takes the lock because a concurrent embedding() may be replacing the table and its length.
int64_t NemoRelPositionalEncoding::maxLen() const
{
    std::lock_guard lock(m_mutex);
    return m_maxLen;
}

// Rebuilds the whole table and sets m_pe and m_maxLen together, because embedding() finds the
// centre row from m_maxLen. Once the object is shared the caller must hold m_mutex; the
// constructor needs no lock.
void NemoRelPositionalEncoding::buildTable(int64_t maxLen) const
{
    const int64_t rows = 2 * maxLen - 1;
    std::vector<float> table(static_cast<size_t>(rows * m_dModel));
    // Column pair c, c + 1 shares the frequency 10000^(-c / dModel), computed through exp and log.
    const float logStep = std::log(10000.0f) / static_cast<float>(m_dModel);
    std::vector<float> freq;
    for (int64_t c = 0; c < m_dModel; c += 2)
        freq.push_back(std::exp(-static_cast<float>(c) * logStep));
    for (int64_t i = 0; i < rows; ++i) {
        // Positions fall from the top row down: with maxLen 4 the 7 rows hold 3, 2, 1, 0, -1, -2,
        // -3.
        const auto p = static_cast<float>(maxLen - 1 - i);
        float* row = table.data() + i * m_dModel;
        for (int64_t c = 0; c < m_dModel; c += 2) {
            const float angle = p * freq[static_cast<size_t>(c / 2)];
            // Sine goes in the even column and cosine in the next; with an odd dModel the last
            // column has a sine and no partner, hence the bound check below.
            row[c] = std::sin(angle);
            if (c + 1 < m_dModel)
                row[c + 1] = std::cos(angle);
        }
    }
    m_pe = Array::fromFloats(table, {1, rows, m_dModel});
    m_maxLen = maxLen;
}

// Cuts the 2n - 1 rows for positions n - 1 down to -(n - 1) out of the table. The lock covers both
// growth and slice, so the centre and the rows come from the same table.
Array NemoRelPositionalEncoding::embedding(int64_t n, DType type) const
{
    std::lock_guard lock(m_mutex);
    if (m_maxLen < n)
        buildTable(n + 1);
    // The centre is the row of position 0. With m_maxLen 4 and n = 2 it is row 3, and the slice
    // takes rows 2 to 4, positions 1, 0, -1.
    const int64_t center = (2 * m_maxLen - 1) / 2;
    Array rows = tensor::slice(m_pe, 1, center - (n - 1), center + n);
    return type == DType::float32 ? rows : rows.astype(type);
}

// Returns the embedding beside x instead of adding it, because the attention uses it as a separate
// score term. Cached frames count as extra key positions: 4 new frames with 10 cached give n = 14
// and 27 rows.
std::pair<Array, Array> NemoRelPositionalEncoding::forward(const Array& x, int64_t cacheLength) const
{
    const int64_t n = x.dim(1) + cacheLength;
    Array emb = embedding(n, x.dtype());
    Array scaled = m_scaleInput == 1.0f ? x : x * static_cast<double>(m_scaleInput);
    return {scaled, emb};
}

// ---- subsampling ------------------------------------------------------------------------------------

NemotronASRCausalDwStridingSubsampling::NemotronASRCausalDwStridingSubsampling(const NemotronASRConformerConfig& config)
    : subsamplingFactor(config.subsamplingFactor),
      samplingNum(static_cast<int64_t>(std::log2(static_cast<double>(std::max<int64_t>(config.subsamplingFactor, 1))))),
      convChannels(config.subsamplingConvChannels), featIn(config.featIn)
{
    const int64_t C = convChannels;
    conv0 = std::make_shared<tensor::Conv2d>(1, C, std::array<int, 2>{3, 3}, std::array<int, 2>{2, 2});
    // conv0 is the first halving stage, so only samplingNum - 1 pairs follow: a factor of 8 gives
    // 3 stages, conv0 and two pairs. Each pair strides in the depthwise layer (one group per
    // channel) and mixes channels in the 1×1 layer.
    for (int64_t i = 0; i + 1 < samplingNum; ++i) {
        depthwise_layers.push_back(std::make_shared<tensor::Conv2d>(C, C, std::array<int, 2>{3, 3},
                                                                    std::array<int, 2>{2, 2}, std::array<int, 2>{0, 0},
                                                                    std::array<int, 2>{1, 1}, static_cast<int>(C)));
        pointwise_layers.push_back(std::make_shared<tensor::Conv2d>(C, C, std::array<int, 2>{1, 1}));
    }
    // Follows the feature axis through the stages, as forward() pads and strides it just like
    // time: 128 bands become 65, 33, then 17. The input width of `out` must equal the C * F that
    // forward() flattens.
    int64_t f = config.featIn;
    for (int64_t i = 0; i < samplingNum; ++i)
        f = std::max<int64_t>(1, f / 2 + 1);
    out = std::make_shared<tensor::Linear>(C * f, config.dModel, true);

    registerModule("conv0", conv0);
    registerModules("depthwise_layers", depthwise_layers);
    registerModules("pointwise_layers", pointwise_layers);
    registerModule("out", out);
}

// Applies the convolution size formula once per stage. Here padding and kernel cancel out, so 100
// frames become 51, 26, then 14. An input length of 0 still gives 1, since padding alone fills one
// window.
int64_t NemotronASRCausalDwStridingSubsampling::outputLength(int64_t inputLength) const
{
    auto l = static_cast<float>(inputLength);
    for (int64_t i = 0; i < samplingNum; ++i)
        l = std::floor((l + static_cast<float>(padLeft + padRight - kernelSize)) / static_cast<float>(stride)) + 1.0f;
    return static_cast<int64_t>(l);
}

// Shortens time and features stage by stage, then projects each remaining frame to dModel. The
// lengths are computed apart from the data by outputLength(), so a change in padding or stride
// must reach both.
std::pair<Array, Array> NemotronASRCausalDwStridingSubsampling::forward(const Array& features,
                                                                        const Array& lengths) const
{
    std::vector<int32_t> lens = lengths.toInts();
    for (int32_t& l : lens)
        l = static_cast<int32_t>(outputLength(l));

    // Time and feature axes both get 2 cells before and 1 after. The padding is uneven, so it is
    // applied here ahead of each striding layer rather than by the layer.
    const std::vector<std::pair<int64_t, int64_t>> causalPad = {{0, 0}, {padLeft, padRight}, {padLeft, padRight}};
    Array x = tensor::expandDims(features, -1);
    x = tensor::relu(conv0->forward(tensor::pad(x, causalPad)));
    for (size_t i = 0; i < depthwise_layers.size(); ++i) {
        x = depthwise_layers[i]->forward(tensor::pad(x, causalPad));
        x = tensor::relu(pointwise_layers[i]->forward(x));
    }
    const int64_t B = x.dim(0), T = x.dim(1), F = x.dim(2), C = x.dim(3);
    // Channels move ahead of features before flattening, so each frame lists all features of
    // channel 0, then of channel 1. The weights of `out` depend on this order; flattening without
    // the transpose has the same size but scrambles its inputs.
    x = tensor::reshape(tensor::transpose(x, {0, 1, 3, 2}), {B, T, C * F});
    return {out->forward(x), Array::fromInts(lens, {static_cast<int64_t>(lens.size())})};
}

// ---- attention --------------------------------------------------------------------------------------

NemoMultiHeadAttention::NemoMultiHeadAttention(int64_t heads, int64_t features, bool bias)
    : nHead(heads), headDim(features / heads), scale(std::pow(static_cast<float>(features / heads), -0.5f)),
      nFeat(features)
{
    linear_q = std::make_shared<tensor::Linear>(nFeat, nFeat, bias);
    linear_k = std::make_shared<tensor::Linear>(nFeat, nFeat, bias);
    linear_v = std::make_shared<tensor::Linear>(nFeat, nFeat, bias);
    linear_out = std::make_shared<tensor::Linear>(nFeat, nFeat, bias);
    registerModule("linear_q", linear_q);
    registerModule("linear_k", linear_k);
    registerModule("linear_v", linear_v);
    registerModule("linear_out", linear_out);
}

NemoRelPositionMultiHeadAttention::NemoRelPositionMultiHeadAttention(int64_t heads, int64_t features, bool bias)
    : NemoMultiHeadAttention(heads, features, bias)
{
    // The position projection has no bias term whatever `bias` says. The two learned vectors per
    // head are added to the query instead: posBiasU for the score against keys, posBiasV for the
    // score against positions.
    linear_pos = std::make_shared<tensor::Linear>(nFeat, nFeat, false);
    posBiasU = Array::zeros({nHead, headDim});
    posBiasV = Array::zeros({nHead, headDim});
    registerModule("linear_pos", linear_pos);
    registerParameter("posBiasU", posBiasU);
    registerParameter("posBiasV", posBiasV);
}

// Shifts each row by padding and refolding, without an index table. With T = 2 and P = 3, rows a0
// a1 a2 and b0 b1 b2 become a1 a2 0 and b0 b1 b2: row i moves left by T - 1 - i. Cells past the
// end of a row hold the padding or values of the next row, so callers keep only the first Tk
// columns.
Array NemoRelPositionMultiHeadAttention::relShift(const Array& x)
{
    const int64_t B = x.dim(0), H = x.dim(1), T = x.dim(2), P = x.dim(3);
    Array padded = tensor::pad(x, 3, 1, 0);
    Array folded = tensor::reshape(padded, {B, H, P + 1, T});
    Array dropped = tensor::slice(folded, 2, 1, P + 1);
    return tensor::reshape(dropped, {B, H, T, P});
}

Array NemoRelPositionMultiHeadAttention::forward(const Array& query, const Array& key, const Array& value,
                                                 const Array& posEmb, const std::optional<Array>& mask) const
{
    return forwardProjected(query, key, value, linear_pos->forward(posEmb), mask);
}

Array NemoRelPositionMultiHeadAttention::forwardProjected(const Array& query, const Array& key, const Array& value,
                                                          const Array& projectedPos,
                                                          const std::optional<Array>& mask) const
{
    return attendProjected(query, linear_k->forward(key), linear_v->forward(value), projectedPos, mask);
}

namespace {

// Queries up to which attention is computed directly rather than through batched products: a
// streaming step's few frames against its cached keys.
constexpr int64_t directAttentionQueries = 32;

// Goes to the 16-bit type and back, so that float32 arithmetic loses the same precision at the
// points where the batched form stores a 16-bit result. Other types pass through unchanged.
float roundAs(float v, DType type)
{
    switch (type) {
    case DType::bfloat16: return tensor::bf16ToFloat(tensor::floatToBf16(v));
    case DType::float16: return tensor::f16ToFloat(tensor::floatToF16(v));
    default: return v;
    }
}

// Keeps sixteen independent sums, because a compiler under strict float rules may not reorder one
// running sum into vector lanes. For n = 35 the blocks cover 32 elements and the last loop adds
// the remaining 3.
PARLUNE_TARGET_CLONES("avx512f", "avx2", "default") float dot(const float* a, const float* b, int64_t n)
{
    float acc[16] = {};
    int64_t k = 0;
    for (; k + 16 <= n; k += 16)
        for (int j = 0; j < 16; ++j)
            acc[j] += a[k + j] * b[k + j];
    float sum = 0;
    for (int j = 0; j < 16; ++j)
        sum += acc[j];
    for (; k < n; ++k)
        sum += a[k] * b[k];
    return sum;
}

PARLUNE_TARGET_CLONES("avx512f", "avx2", "default") void addScaled(float* y, const float* x, float s, int64_t n)
{
    for (int64_t k = 0; k < n; ++k)
        y[k] += s * x[k];
}

// The float32 values of an array, without a copy when it is float32 already.
struct FloatView {
    // Holds the array itself, so the pointer from data() stays valid as long as the view, also
    // when the conversion made a new array.
    explicit FloatView(const Array& a) : array(a.dtype() == DType::float32 ? a : a.astype(DType::float32)) {}
    const float* data() const { return array.data<float>(); }
    Array array;
};

} // namespace

// Needs batch size 1, at least as many keys as queries, and T + Tk - 1 position rows, which
// attendsDirectly() checks. Keys, values and positions arrive already projected; the query is
// projected here.
Array NemoRelPositionMultiHeadAttention::attendDirect(const Array& query, const Array& keys, const Array& values,
                                                      const Array& projectedPos, const std::optional<Array>& mask) const
{
    // The same values as the batched form below, rounded where it rounds to the element type, for a
    // few queries: scores per head from the rows the relative shift would pick, no shifted copies.
    const DType type = query.dtype();
    const int64_t T = query.dim(1), Tk = keys.dim(1);
    const int64_t H = nHead, D = headDim, d = H * D;
    const FloatView q(linear_q->forward(query)), k(keys), v(values), pos(projectedPos);
    const std::vector<float> u = posBiasU.astype(type).toFloats(), w = posBiasV.astype(type).toFloats();
    // The mask is expanded to a single T by Tk plane that every head reads; an empty vector means
    // no mask.
    const std::vector<float> m =
        mask ? tensor::broadcastTo(mask->astype(type), {1, 1, T, Tk}).toFloats() : std::vector<float>{};
    const float shiftScale = roundAs(scale, type); // the batched form scales by a scalar of the element type
    std::vector<float> out(static_cast<size_t>(T * d), 0.0f);

    // Heads can run in parallel because head h writes only columns h * D to h * D + D - 1 of each
    // output row. The scratch vectors live inside the lambda, so no two tasks share them.
    tensor::kernels::parallelFor(0, H, 1, [&](int64_t begin, int64_t end) {
        std::vector<float> qu(static_cast<size_t>(D)), qv(static_cast<size_t>(D)), score(static_cast<size_t>(Tk));
        for (int64_t h = begin; h < end; ++h) {
            for (int64_t i = 0; i < T; ++i) {
                const float* qi = q.data() + i * d + h * D;
                for (int64_t e = 0; e < D; ++e) {
                    qu[size_t(e)] = roundAs(qi[e] + u[size_t(h * D + e)], type);
                    qv[size_t(e)] = roundAs(qi[e] + w[size_t(h * D + e)], type);
                }
                for (int64_t j = 0; j < Tk; ++j) {
                    // Relative position (Tk - T) + i - j sits in row T - 1 - i + j of the table.
                    const int64_t row = T - 1 - i + j;
                    // New queries line up with the last keys. With T = 2 and Tk = 5, query 0
                    // stands at key 3, and row 1 - 0 + 3 = 4 is the centre of a 9-row table,
                    // position 0. The largest row used is T + Tk - 2.
                    float bd = roundAs(dot(qv.data(), pos.data() + row * d + h * D, D), type);
                    bd = roundAs(bd * shiftScale, type);
                    if (!m.empty())
                        bd = roundAs(bd + m[size_t(i * Tk + j)], type);
                    // The content term uses the unrounded scale, as the batched form passes
                    // `scale` itself to the attention call; only the position term uses the
                    // rounded one.
                    score[size_t(j)] = scale * dot(qu.data(), k.data() + j * d + h * D, D) + bd;
                }
                // Subtracting the largest score makes the biggest exponential 1, so exp cannot
                // overflow and the sum cannot be zero for finite scores. Taking the maximum needs
                // a non-empty row, which holds because Tk is at least T.
                const float mx = *std::max_element(score.begin(), score.end());
                float sum = 0;
                for (float& sc : score)
                    sum += (sc = std::exp(sc - mx));
                const float inv = 1.0f / sum;
                float* oi = out.data() + i * d + h * D;
                for (int64_t j = 0; j < Tk; ++j)
                    addScaled(oi, v.data() + j * d + h * D, score[size_t(j)] * inv, D);
            }
        }
    });
    return linear_out->forward(Array::fromFloats(out, {1, T, d}, type));
}

// The position count must cover the highest row attendDirect() reads, queries + keys - 2. A full
// table of 2 * keys - 1 rows always does when queries do not exceed keys.
bool NemoRelPositionMultiHeadAttention::attendsDirectly(int64_t batch, int64_t queries, int64_t keys, int64_t positions)
{
    return batch == 1 && queries <= directAttentionQueries && queries <= keys && positions >= queries + keys - 1;
}

Array NemoRelPositionMultiHeadAttention::attendProjected(const Array& query, const Array& keys, const Array& values,
                                                         const Array& projectedPos,
                                                         const std::optional<Array>& mask) const
{
    const int64_t B = query.dim(0), T = query.dim(1), Tk = keys.dim(1);
    const int64_t H = nHead, D = headDim;
    // All three inputs must carry the query's batch size before the direct form is taken, as it
    // reads raw rows without broadcasting; a position array shared across a larger batch goes
    // through the batched form.
    if (keys.dim(0) == B && values.dim(0) == B && projectedPos.dim(0) == B &&
        attendsDirectly(B, T, Tk, projectedPos.dim(1)))
        return attendDirect(query, keys, values, projectedPos, mask);

    Array q = tensor::reshape(linear_q->forward(query), {B, T, H, D});
    Array k = tensor::transpose(tensor::reshape(keys, {B, Tk, H, D}), {0, 2, 1, 3});
    Array v = tensor::transpose(tensor::reshape(values, {B, Tk, H, D}), {0, 2, 1, 3});
    Array p = projectedPos;
    const int64_t pb = p.dim(0), P = p.dim(1);
    p = tensor::transpose(tensor::reshape(p, {pb, P, H, D}), {0, 2, 1, 3});

    // The biases are added while the query is still [B, T, H, D], where an [H, D] array broadcasts
    // over the last two axes. After the transpose those axes would be time and width.
    Array qu = tensor::transpose(q + posBiasU.astype(q.dtype()), {0, 2, 1, 3});
    Array qv = tensor::transpose(q + posBiasV.astype(q.dtype()), {0, 2, 1, 3});

    Array scores = tensor::matmul(qv, p, false, true); // [B, H, T, P]
    // After the shift the first Tk columns are the scores of keys 0 to Tk - 1; the rest belong to
    // no key.
    scores = tensor::slice(relShift(scores), 3, 0, Tk);
    scores = scores * static_cast<double>(scale);
    if (mask)
        scores = scores + *mask;

    // The position scores travel as the additive mask: the call adds them to the scaled product of
    // qu and k before the softmax, which gives content plus position plus mask in one step. They
    // must therefore be scaled already.
    Array attended = tensor::scaledDotProductAttention(qu, k, v, scale, scores);
    attended = tensor::reshape(tensor::transpose(attended, {0, 2, 1, 3}), {B, T, H * D});
    return linear_out->forward(attended);
}

// ---- feed-forward and convolution -------------------------------------------------------------------

NemotronASRFeedForward::NemotronASRFeedForward(int64_t dModel, int64_t hidden, bool bias)
{
    linear1 = std::make_shared<tensor::Linear>(dModel, hidden, bias);
    linear2 = std::make_shared<tensor::Linear>(hidden, dModel, bias);
    registerModule("linear1", linear1);
    registerModule("linear2", linear2);
}

Array NemotronASRFeedForward::forward(const Array& x) const
{
    return linear2->forward(tensor::silu(linear1->forward(x)));
}

// In both modes the padding adds up to kernelSize - 1, so the frame count is kept: a kernel of 9
// pads 8 and 0 when causal, or for example 4 and 4. Causal padding keeps later frames out of the
// result.
NemotronASRConvolution::NemotronASRConvolution(int64_t dModel, int64_t kernelSize,
                                               const NemotronASRConvContextSize& context, bool bias)
    : padLeft(context.isCausal() ? kernelSize - 1 : context.left()), padRight(context.isCausal() ? 0 : context.right())
{
    const int k = static_cast<int>(kernelSize);
    // Makes twice the channels because the gated linear unit in forward() uses one half to gate
    // the other and returns dModel channels.
    pointwise_conv1 = std::make_shared<tensor::Conv1d>(dModel, 2 * dModel, 1, 1, 0, 1, 1, bias);
    depthwise_conv = std::make_shared<tensor::Conv1d>(dModel, dModel, k, 1, 0, 1, static_cast<int>(dModel), bias);
    // Despite its name this is a layer norm: it normalises each frame over its channels, without
    // batch statistics or a dependence on other frames.
    batch_norm = std::make_shared<tensor::LayerNorm>(dModel, 1e-5f);
    pointwise_conv2 = std::make_shared<tensor::Conv1d>(dModel, dModel, 1, 1, 0, 1, 1, bias);
    registerModule("pointwise_conv1", pointwise_conv1);
    registerModule("depthwise_conv", depthwise_conv);
    registerModule("batch_norm", batch_norm);
    registerModule("pointwise_conv2", pointwise_conv2);
}

// Treats the kernel-1 convolution as a matrix product of every frame with an N by K weight.
// Weights of another type or shape, or an input that does not fit, fall back to the layer's own
// forward.
Array NemotronASRConvolution::pointwise(const tensor::Conv1d& layer, const Array& x) const
{
    const Array& weight = layer.weight;
    const bool supported = weight.ndim() == 3 && weight.dim(1) == 1 && x.ndim() == 3 &&
                           (weight.dtype() == DType::float32 || weight.dtype() == DType::bfloat16) &&
                           x.dim(2) == weight.dim(2);
    if (!supported)
        return layer.forward(x);
    // Batch and time fold into one row count, since a kernel of 1 never mixes frames: an input of
    // [2, 4, K] is 8 rows.
    const int64_t M = x.dim(0) * x.dim(1), K = weight.dim(2), N = weight.dim(0);
    const Array xf = x.dtype() == DType::float32 ? x : x.astype(DType::float32);
    const std::vector<float> bias = layer.bias.size() > 0 ? layer.bias.toFloats() : std::vector<float>{};
    Array y = Array::empty({x.dim(0), x.dim(1), N}, DType::float32);
    // Small streaming steps stay on our own pool instead of waking a second set of threads.
    using tensor::kernels::DenseWeightType;
    tensor::kernels::denseRowProduct(xf.data<float>(), M, K, weight.rawData(),
                                     weight.dtype() == DType::bfloat16 ? DenseWeightType::bfloat16
                                                                       : DenseWeightType::float32,
                                     N, bias.empty() ? nullptr : bias.data(), y.mutableData<float>());
    // The product is computed in float32 and then returned in the input's type, so callers see the
    // type they passed in.
    return x.dtype() == DType::float32 ? y : y.astype(x.dtype());
}

Array NemotronASRConvolution::forward(const Array& x) const
{
    Array h = tensor::glu(pointwise_conv1->forward(x), -1);
    // Padding comes after the gate, so the added frames are zeros at the depthwise layer's input;
    // that layer itself pads nothing.
    h = tensor::pad(h, 1, padLeft, padRight);
    h = depthwise_conv->forward(h);
    h = tensor::silu(batch_norm->forward(h));
    return pointwise_conv2->forward(h);
}

// ---- block and encoder ------------------------------------------------------------------------------

NemotronASRConformerBlock::NemotronASRConformerBlock(const NemotronASRConformerConfig& c)
{
    const int64_t d = c.dModel;
    norm_feed_forward1 = std::make_shared<tensor::LayerNorm>(d, 1e-5f);
    feed_forward1 = std::make_shared<NemotronASRFeedForward>(d, d * c.ffExpansionFactor, c.useBias);
    norm_self_att = std::make_shared<tensor::LayerNorm>(d, 1e-5f);
    self_attn = std::make_shared<NemoRelPositionMultiHeadAttention>(c.nHeads, d, c.useBias);
    norm_conv = std::make_shared<tensor::LayerNorm>(d, 1e-5f);
    conv = std::make_shared<NemotronASRConvolution>(d, c.convKernelSize, c.convContextSize, c.useBias);
    norm_feed_forward2 = std::make_shared<tensor::LayerNorm>(d, 1e-5f);
    feed_forward2 = std::make_shared<NemotronASRFeedForward>(d, d * c.ffExpansionFactor, c.useBias);
    norm_out = std::make_shared<tensor::LayerNorm>(d, 1e-5f);
    registerModule("norm_feed_forward1", norm_feed_forward1);
    registerModule("feed_forward1", feed_forward1);
    registerModule("norm_self_att", norm_self_att);
    registerModule("self_attn", self_attn);
    registerModule("norm_conv", norm_conv);
    registerModule("conv", conv);
    registerModule("norm_feed_forward2", norm_feed_forward2);
    registerModule("feed_forward2", feed_forward2);
    registerModule("norm_out", norm_out);
}

// Each sublayer reads a normalised copy and adds its result to the running sum. The two
// feed-forward layers count half each, and the final norm is applied to the sum itself. The order
// is part of the trained model and cannot be changed without changing the output.
Array NemotronASRConformerBlock::forward(const Array& input, const Array& posEmb,
                                         const std::optional<Array>& mask) const
{
    Array x = input + feed_forward1->forward(norm_feed_forward1->forward(input)) * 0.5;
    Array a = norm_self_att->forward(x);
    x = x + self_attn->forward(a, a, a, posEmb, mask);
    x = x + conv->forward(norm_conv->forward(x));
    x = x + feed_forward2->forward(norm_feed_forward2->forward(x)) * 0.5;
    return norm_out->forward(x);
}

// Throws at the first setting that fails, in the order below.
void NemotronASRConformer::validate(const NemotronASRConformerConfig& c)
{
    auto require = [](bool ok, const char* key, const std::string& reason) {
        if (!ok)
            throw ConfigDecodingError(std::string("encoder.") + key, reason);
    };
    auto within = [&](int64_t v, int64_t lo, int64_t hi, const char* key) {
        require(v >= lo && v <= hi, key, "must lie from " + std::to_string(lo) + " to " + std::to_string(hi));
    };
    // Bounds far beyond any published model, so that no setting sizes an allocation or an index
    // product that overflows before the weights are read.
    within(c.featIn, 1, maxFeatureBands, "feat_in");
    within(c.nLayers, 1, 1024, "n_layers");
    within(c.dModel, 1, maxModelWidth, "d_model");
    // The lower bound is tested first, so the remainder is never taken by zero. A width that did
    // not divide would leave headDim * nHeads short of dModel and break the reshapes.
    require(c.nHeads >= 1 && c.nHeads <= c.dModel && c.dModel % c.nHeads == 0, "n_heads",
            "must be positive and divide d_model");
    within(c.ffExpansionFactor, 1, 64, "ff_expansion_factor");
    // A power of two shares no bit with the number below it: 8 & 7 is 0, while 12 & 11 is 8. The
    // stage count is a truncated log2, so 12 would build 3 stages and reduce time by about 8.
    require(c.subsamplingFactor >= 2 && c.subsamplingFactor <= 1024 &&
                (c.subsamplingFactor & (c.subsamplingFactor - 1)) == 0,
            "subsampling_factor", "must be a power of two from 2 to 1024");
    within(c.subsamplingConvChannels, 1, maxModelWidth, "subsampling_conv_channels");
    within(c.convKernelSize, 1, 1024, "conv_kernel_size");
    // The convolution module keeps as many frames as it gets: its padding spans the kernel less one.
    require(c.convContextSize.isCausal() ||
                (c.convContextSize.left() >= 0 && c.convContextSize.right() >= 0 &&
                 c.convContextSize.left() <= c.convKernelSize && c.convContextSize.right() <= c.convKernelSize &&
                 c.convContextSize.left() + c.convContextSize.right() == c.convKernelSize - 1),
            "conv_context_size", "must be \"causal\" or two sizes that add up to conv_kernel_size − 1");
    within(c.posEmbMaxLen, 1, maxContextFrames, "pos_emb_max_len");
    // -1 is allowed because a negative left context means no limit in chunkedLimitedMask().
    for (const std::vector<int64_t>& entry : c.attContextSize)
        for (const int64_t v : entry)
            within(v, -1, maxContextFrames, "att_context_size");
}

NemotronASRConformer::NemotronASRConformer(const NemotronASRConformerConfig& config) : args(config)
{
    // Must stay ahead of the module construction, which allocates and divides by these values.
    validate(config);
    pos_enc = std::make_shared<NemoRelPositionalEncoding>(config.dModel, config.posEmbMaxLen, config.xscaling);
    pre_encode = std::make_shared<NemotronASRCausalDwStridingSubsampling>(config);
    for (int64_t i = 0; i < config.nLayers; ++i)
        layers.push_back(std::make_shared<NemotronASRConformerBlock>(config));
    registerModule("pos_enc", pos_enc);
    registerModule("pre_encode", pre_encode);
    registerModules("layers", layers);
}

// Splits time into chunks of right + 1 frames; a query sees its whole chunk, also the frames after
// it, and m chunks before. With left 56 and right 13, chunks have 14 frames and m is 4, so query
// 75 in chunk 5 sees frames 14 to 83.
Array NemotronASRConformer::chunkedLimitedMask(int64_t T, int64_t left, int64_t right)
{
    const int64_t s = std::max<int64_t>(right + 1, 1);
    // Whole chunks only: left 20 with chunks of 14 gives 1 earlier chunk. A negative left becomes
    // a count meant to exceed any chunk distance.
    const int64_t m = left < 0 ? 1000000 : left / s;
    std::vector<float> mask(static_cast<size_t>(T * T), -1e9f);
    for (int64_t i = 0; i < T; ++i) {
        const int64_t ci = i / s;
        for (int64_t j = 0; j < T; ++j) {
            // A negative distance is a later chunk and stays hidden. Distance 0 always passes, so
            // every row has at least one visible key and the softmax has something to weigh.
            const int64_t d = ci - j / s;
            if (d >= 0 && d <= m)
                mask[static_cast<size_t>(i * T + j)] = 0.0f;
        }
    }
    return Array::fromFloats(mask, {1, 1, T, T});
}

// The lengths serve only to compute the returned output lengths; the attention mask is built from
// the chunk context alone. Without given lengths every sequence counts as T frames long.
std::pair<Array, Array> NemotronASRConformer::forward(const Array& features, const std::optional<Array>& lengths,
                                                      const std::optional<std::vector<int64_t>>& attContext) const
{
    const int64_t B = features.dim(0), T = features.dim(1);
    Array lens = lengths ? *lengths
                         : Array::fromInts(std::vector<int32_t>(static_cast<size_t>(B), static_cast<int32_t>(T)), {B});
    auto [h, outLens] = pre_encode->forward(features, lens);
    // The cache length is 0 because the whole input is present: T' frames get 2T' - 1 position
    // rows, fetched once for all blocks.
    auto [scaled, posEmb] = pos_enc->forward(h, 0);
    h = scaled;

    // The caller's context wins, then the first configured entry, then 56 and 13. A list with one
    // value sets the left side and leaves the right at 13.
    std::vector<int64_t> context =
        attContext ? *attContext
                   : (!args.attContextSize.empty() ? args.attContextSize.front() : std::vector<int64_t>{56, 13});
    const int64_t left = context.empty() ? 56 : context[0];
    const int64_t right = context.size() < 2 ? 13 : context[1];

    std::optional<Array> mask;
    // The mask takes the type of h so that adding it does not change the type of the scores. With
    // any other style there is no mask and every frame attends to all frames.
    if (args.attContextStyle == "chunked_limited")
        mask = chunkedLimitedMask(h.dim(1), left, right).astype(h.dtype());
    for (const auto& block : layers)
        h = block->forward(h, posEmb, mask);
    return {h, outLens};
}

} // namespace parlune::asr
