/*
 * Builds the speaker network as a tree of modules, runs audio through it and loads its weights.
 * The modules hold the parameters and check shapes, while most of the arithmetic is done by the
 * functions in passes, on plain float32 rows of one batch. wholePass shows the full path:
 * pre-emphasis, featureFrames, normalizeFeatures, preEncode and activities. The passes share a
 * pool of analyzers and one cached set of positions, each under its own mutex, and an optional
 * packed table that selects 8-bit products. The names registered in the constructors form the
 * parameter paths that loadSortformerModel matches against the checkpoint's keys.
 */
#include "platform/speaker_diarization/SortformerModel.h"

#include "platform/speaker_diarization/SortformerPasses.h"

#include "core/AtomicFile.h"
#include "tensor/Safetensors.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <stdexcept>

namespace parlune::diarization {

namespace fs = std::filesystem;
using tensor::DType;

// ---- front -----------------------------------------------------------------------------------------

SortformerSubsampling::SortformerSubsampling(const SortformerEncoderConfig& c)
{
    // One stage for each halving: a factor of 8 gives 3 stages, conv0 and two depthwise and
    // pointwise pairs. The logarithm is rounded, not truncated, so a result just below a whole
    // number cannot lose a stage.
    const std::int64_t C = c.subsamplingConvChannels;
    const auto stageCount = static_cast<int>(std::lround(std::log2(static_cast<double>(c.subsamplingFactor))));
    // Kernel 3, stride 2 and padding 1 turn a length L into (L - 1) / 2 + 1, which is half of L
    // rounded up, on both the time and the band axis.
    const std::array<int, 2> k{3, 3}, s{2, 2}, p{1, 1}, one{1, 1};
    conv0 = std::make_shared<tensor::Conv2d>(1, C, k, s, p);
    for (int i = 1; i < stageCount; ++i) {
        // With as many groups as channels each channel is filtered by itself; the pointwise
        // convolution after it mixes the channels.
        depthwise_layers.push_back(std::make_shared<tensor::Conv2d>(C, C, k, s, p, one, static_cast<int>(C)));
        pointwise_layers.push_back(std::make_shared<tensor::Conv2d>(C, C, std::array<int, 2>{1, 1}));
    }
    // Follows the band axis through the stages to size the projection: 128 bands become 64, 32 and
    // 16, so 256 channels give 256 * 16 = 4096 inputs. This must use the same formula as the
    // convolutions, or forward's reshape would not fit out.
    std::int64_t f = c.featIn;
    for (int i = 0; i < stageCount; ++i)
        f = (f - 1) / 2 + 1;
    out = std::make_shared<tensor::Linear>(C * f, c.dModel, true);
    // These names end up in paths such as encoder.pre_encode.conv0.weight. Renaming one means
    // changing the key table below as well, or loading reports missing weights.
    registerModule("conv0", conv0);
    registerModules("depthwise_layers", depthwise_layers);
    registerModules("pointwise_layers", pointwise_layers);
    registerModule("out", out);
}

// Applies the convolutions' length formula once per stage: with 3 stages 100 frames become 50, 25
// and then 13. The test for zero is needed because (0 - 1) / 2 + 1 is 1 in integer arithmetic,
// which would make a frame out of no input.
std::int64_t SortformerSubsampling::outputLength(std::int64_t inputLength) const
{
    std::int64_t l = inputLength;
    for (int i = 0; i < stages(); ++i)
        l = l > 0 ? (l - 1) / 2 + 1 : 0;
    return l;
}

Array SortformerSubsampling::forward(const Array& features) const
{
    // The features get a trailing channel axis of 1, so the convolutions run over time and bands
    // with the channels last.
    Array x = tensor::relu(conv0->forward(tensor::expandDims(features, -1)));
    for (std::size_t i = 0; i < depthwise_layers.size(); ++i)
        x = tensor::relu(pointwise_layers[i]->forward(depthwise_layers[i]->forward(x)));
    // Here x is [B, T, F, C]. Swapping the last two axes puts band f of channel c at c * F + f in
    // the flattened row; reshaping without the swap would give the same size but feed the
    // projection's weights the wrong values.
    const std::int64_t B = x.dim(0), T = x.dim(1), F = x.dim(2), C = x.dim(3);
    // Channel-major flattening of each time step, as the checkpoint's projection expects.
    x = tensor::reshape(tensor::transpose(x, {0, 1, 3, 2}), {B, T, C * F});
    return out->forward(x);
}

// ---- conformer -------------------------------------------------------------------------------------

BatchNorm::BatchNorm(std::int64_t channels, float eps) : m_eps(eps)
{
    // Starts as the identity: scale 1, offset 0, mean 0 and variance 1. The running statistics are
    // registered as parameters too, so that they appear in parameterMap() and loading requires and
    // fills them.
    weight = Array::ones({channels});
    bias = Array::zeros({channels});
    running_mean = Array::zeros({channels});
    running_var = Array::ones({channels});
    registerParameter("weight", weight);
    registerParameter("bias", bias);
    registerParameter("running_mean", running_mean);
    registerParameter("running_var", running_var);
}

// The first pointwise convolution gives 2 * d channels and the depthwise one takes d, which leaves
// room for a gated linear unit between them to halve the width.
SortformerConvolution::SortformerConvolution(std::int64_t d, std::int64_t kernelSize, bool bias)
{
    const int k = static_cast<int>(kernelSize);
    pointwise_conv1 = std::make_shared<tensor::Conv1d>(d, 2 * d, 1, 1, 0, 1, 1, bias);
    // Equal padding on both sides keeps the frame count for an odd kernel, and means that each
    // frame also draws on later ones: with a kernel of 9, four before and four after.
    depthwise_conv = std::make_shared<tensor::Conv1d>(d, d, k, 1, (k - 1) / 2, 1, static_cast<int>(d), bias);
    batch_norm = std::make_shared<BatchNorm>(d);
    pointwise_conv2 = std::make_shared<tensor::Conv1d>(d, d, 1, 1, 0, 1, 1, bias);
    registerModule("pointwise_conv1", pointwise_conv1);
    registerModule("depthwise_conv", depthwise_conv);
    registerModule("batch_norm", batch_norm);
    registerModule("pointwise_conv2", pointwise_conv2);
}

// Each sub-layer has a layer norm of its own, and norm_out adds one for the block. The
// feed-forward parts widen to d * ffExpansionFactor, by default 512 * 4 = 2048. forward passes the
// whole block to passes::conformerBlock.
SortformerConformerBlock::SortformerConformerBlock(const SortformerEncoderConfig& c)
{
    const std::int64_t d = c.dModel;
    norm_feed_forward1 = std::make_shared<tensor::LayerNorm>(d, 1e-5f);
    feed_forward1 = std::make_shared<asr::NemotronASRFeedForward>(d, d * c.ffExpansionFactor, c.useBias);
    norm_self_att = std::make_shared<tensor::LayerNorm>(d, 1e-5f);
    self_attn = std::make_shared<asr::NemoRelPositionMultiHeadAttention>(c.nHeads, d, c.useBias);
    norm_conv = std::make_shared<tensor::LayerNorm>(d, 1e-5f);
    conv = std::make_shared<SortformerConvolution>(d, c.convKernelSize, c.useBias);
    norm_feed_forward2 = std::make_shared<tensor::LayerNorm>(d, 1e-5f);
    feed_forward2 = std::make_shared<asr::NemotronASRFeedForward>(d, d * c.ffExpansionFactor, c.useBias);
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

namespace {

// The rows of a [1, T, width] array, as the passes take them.
std::vector<float> frameRows(const Array& x, std::int64_t width)
{
    // The passes take a single sequence, so a batch other than 1 is refused along with a wrong
    // width.
    if (x.ndim() != 3 || x.dim(0) != 1 || x.dim(2) != width)
        throw tensor::TensorError("the speaker network takes frames [1, T, " + std::to_string(width) + "], not " +
                                  tensor::shapeString(x.shape()));
    // The conversion lets 16-bit input through as well. The result is the caller's own vector,
    // which the passes may overwrite in place.
    return x.astype(DType::float32).toFloats();
}

} // namespace

Array SortformerConformerBlock::forward(const Array& input, const Array& posEmb) const
{
    // The rank is tested before dim(1) is read, because frameRows checks the shape only on the
    // next line.
    const std::int64_t d = norm_out->weight.size(), T = input.ndim() == 3 ? input.dim(1) : 0;
    std::vector<float> x = frameRows(input, d);
    // Relative attention needs one row for each offset from T - 1 down to -(T - 1), which is 2 * T
    // - 1 rows: 9 for 5 frames.
    if (posEmb.ndim() != 3 || posEmb.dim(1) != 2 * T - 1 || posEmb.dim(2) != d)
        throw tensor::TensorError("relative positions " + tensor::shapeString(posEmb.shape()) + " do not fit " +
                                  std::to_string(T) + " frames");
    const std::vector<float> pe = posEmb.astype(DType::float32).toFloats();
    if (T > 0)
        passes::conformerBlock(*this, x.data(), T, pe.data());
    return Array::fromFloats(x, {1, T, d});
}

SortformerEncoder::SortformerEncoder(const SortformerEncoderConfig& c)
{
    pos_enc = std::make_shared<asr::NemoRelPositionalEncoding>(c.dModel, c.posEmbMaxLen, c.xscaling);
    pre_encode = std::make_shared<SortformerSubsampling>(c);
    for (std::int64_t i = 0; i < c.nLayers; ++i)
        layers.push_back(std::make_shared<SortformerConformerBlock>(c));
    registerModule("pos_enc", pos_enc);
    registerModule("pre_encode", pre_encode);
    registerModules("layers", layers);
}

// Takes frames that are already subsampled and d_model wide, as preEncode returns them.
// passes::encode overwrites x in place; with no frames the pass is skipped and an empty [1, 0, d]
// array comes back.
Array SortformerEncoder::encode(const Array& embeddings) const
{
    const std::int64_t d = pos_enc->dModel();
    std::vector<float> x = frameRows(embeddings, d);
    const std::int64_t T = embeddings.dim(1);
    if (T > 0)
        passes::encode(*this, x.data(), T);
    return Array::fromFloats(x, {1, T, d});
}

// ---- transformer -----------------------------------------------------------------------------------

TransformerAttention::TransformerAttention(std::int64_t hidden, std::int64_t heads) : m_heads(heads)
{
    // All four projections keep the full hidden width. The head count changes no parameter shape,
    // so a wrong one would not show up when the weights are checked; it is kept in m_heads.
    query_net = std::make_shared<tensor::Linear>(hidden, hidden, true);
    key_net = std::make_shared<tensor::Linear>(hidden, hidden, true);
    value_net = std::make_shared<tensor::Linear>(hidden, hidden, true);
    out_projection = std::make_shared<tensor::Linear>(hidden, hidden, true);
    registerModule("query_net", query_net);
    registerModule("key_net", key_net);
    registerModule("value_net", value_net);
    registerModule("out_projection", out_projection);
}

TransformerFeedForward::TransformerFeedForward(std::int64_t hidden, std::int64_t inner)
{
    dense_in = std::make_shared<tensor::Linear>(hidden, inner, true);
    dense_out = std::make_shared<tensor::Linear>(inner, hidden, true);
    registerModule("dense_in", dense_in);
    registerModule("dense_out", dense_out);
}

// The configuration accepts pre_ln only as false, so each norm belongs after its sub-layer:
// attention, layer_norm_1, feed-forward, layer_norm_2.
TransformerLayer::TransformerLayer(const SortformerTransformerConfig& c)
{
    first_sub_layer = std::make_shared<TransformerAttention>(c.hiddenSize, c.numAttentionHeads);
    layer_norm_1 = std::make_shared<tensor::LayerNorm>(c.hiddenSize, 1e-5f);
    second_sub_layer = std::make_shared<TransformerFeedForward>(c.hiddenSize, c.innerSize);
    layer_norm_2 = std::make_shared<tensor::LayerNorm>(c.hiddenSize, 1e-5f);
    registerModule("first_sub_layer", first_sub_layer);
    registerModule("layer_norm_1", layer_norm_1);
    registerModule("second_sub_layer", second_sub_layer);
    registerModule("layer_norm_2", layer_norm_2);
}

Array TransformerLayer::forward(const Array& input) const
{
    // The width is read from the norm's weight, which has one entry per hidden value, so it is not
    // stored a second time.
    const std::int64_t d = layer_norm_1->weight.size();
    std::vector<float> x = frameRows(input, d);
    const std::int64_t T = input.dim(1);
    if (T > 0)
        passes::transformerLayer(*this, x.data(), T);
    return Array::fromFloats(x, {1, T, d});
}

TransformerEncoder::TransformerEncoder(const SortformerTransformerConfig& c)
{
    for (std::int64_t i = 0; i < c.numLayers; ++i)
        layers.push_back(std::make_shared<TransformerLayer>(c));
    registerModules("layers", layers);
}

Array TransformerEncoder::forward(const Array& input) const
{
    // Without layers there is no norm to read the width from, so the input passes through
    // unchecked. A decoded configuration has at least one layer.
    if (layers.empty())
        return input;
    const std::int64_t d = layers.front()->layer_norm_1->weight.size();
    std::vector<float> x = frameRows(input, d);
    const std::int64_t T = input.dim(1);
    if (T > 0)
        passes::transform(*this, x.data(), T);
    return Array::fromFloats(x, {1, T, d});
}

SortformerModules::SortformerModules(std::int64_t encoderWidth, std::int64_t hidden, std::int64_t speakers)
{
    // encoder_proj leads from the encoder's width to the transformer's, by default 512 to 192. The
    // other two layers form the output head, which ends in one value per speaker.
    encoder_proj = std::make_shared<tensor::Linear>(encoderWidth, hidden, true);
    first_hidden_to_hidden = std::make_shared<tensor::Linear>(hidden, hidden, true);
    single_hidden_to_spks = std::make_shared<tensor::Linear>(hidden, speakers, true);
    registerModule("encoder_proj", encoder_proj);
    registerModule("first_hidden_to_hidden", first_hidden_to_hidden);
    registerModule("single_hidden_to_spks", single_hidden_to_spks);
}

// Expects frames of the transformer's width, so encoder_proj must already have been applied. The
// output needs its own buffer because its rows are S wide, not d. The batch axis stays, whereas
// activities() returns [T, S].
Array SortformerModules::speakerSigmoids(const Array& hidden) const
{
    const std::int64_t d = first_hidden_to_hidden->inputDims(), S = single_hidden_to_spks->outputDims();
    const std::vector<float> x = frameRows(hidden, d);
    const std::int64_t T = hidden.dim(1);
    std::vector<float> out(static_cast<std::size_t>(T * S));
    if (T > 0)
        passes::speakerHead(*this, x.data(), T, out.data());
    return Array::fromFloats(out, {1, T, S});
}

// ---- model -----------------------------------------------------------------------------------------

SortformerModel::SortformerModel(const SortformerConfig& c) : config(c)
{
    // The three names registered below are the leading parts of the checkpoint's keys. The speaker
    // count from the cache settings fixes the width of the last layer, so it has to agree with the
    // weights.
    encoder = std::make_shared<SortformerEncoder>(c.encoder);
    sortformer_modules =
        std::make_shared<SortformerModules>(c.encoder.dModel, c.transformer.hiddenSize, c.cache.speakers);
    transformer_encoder = std::make_shared<TransformerEncoder>(c.transformer);
    registerModule("encoder", encoder);
    registerModule("sortformer_modules", sortformer_modules);
    registerModule("transformer_encoder", transformer_encoder);
}

// Takes an idle analyzer out of the pool, or builds one when none is idle. Each caller thus has an
// analyzer to itself, and the pool grows no larger than the number of calls that ran at the same
// time. The caller puts it back when done.
std::shared_ptr<asr::LogMelAnalyzer> SortformerModel::analyzer() const
{
    std::lock_guard lock(m_analyzerMutex);
    if (!m_analyzers.empty()) {
        auto a = m_analyzers.back();
        m_analyzers.pop_back();
        return a;
    }
    return std::make_shared<asr::LogMelAnalyzer>(config.preprocessor);
}

// Frame numbers count from the start of the whole signal, while prepared holds samples from
// signalStart on, with pre-emphasis already applied. Returns (last - first) rows of one value per
// band, and an empty vector for an empty or reversed range.
std::vector<float> SortformerModel::featureFrames(std::span<const float> prepared, std::int64_t signalStart,
                                                  std::int64_t first, std::int64_t last) const
{
    const std::int64_t hop = config.preprocessor.hopLength(), bands = config.preprocessor.features;
    std::vector<float> out(static_cast<std::size_t>(std::max<std::int64_t>(last - first, 0) * bands));
    if (last <= first)
        return out;
    auto a = analyzer();
    // Shifts the frame numbers to the buffer: with a hop of 160 and signalStart 16000 the offset
    // is 100, so frame 103 is the buffer's frame 3. signalStart should be a multiple of the hop,
    // as the division drops any remainder.
    const std::int64_t offset = signalStart / hop;
    a->computeFrames(prepared, first - offset, last - offset, out.data());
    // Locked only now, so that several threads can compute features at once. If the computation
    // throws, the analyzer is simply released and does not return to the pool.
    std::lock_guard lock(m_analyzerMutex);
    m_analyzers.push_back(std::move(a));
    return out;
}

// Shifts and scales each band by its own mean and deviation over the given frames, in place.
// Values 1 and 3 have mean 2 and deviation sqrt(2 / 1), so they become about -0.707 and 0.707. The
// sums run in double to limit rounding over long signals.
void SortformerModel::normalizeFeatures(std::vector<float>& features, std::int64_t frames) const
{
    if (!normalizesPerFeature(config.preprocessor) || frames <= 0)
        return;
    const std::int64_t bands = config.preprocessor.features;
    for (std::int64_t b = 0; b < bands; ++b) {
        double mean = 0;
        for (std::int64_t t = 0; t < frames; ++t)
            mean += features[static_cast<std::size_t>(t * bands + b)];
        mean /= static_cast<double>(frames);
        double squares = 0;
        for (std::int64_t t = 0; t < frames; ++t) {
            const double d = features[static_cast<std::size_t>(t * bands + b)] - mean;
            squares += d * d;
        }
        // Divides by frames - 1, the sample variance, with at least 1 so that a single frame does
        // not divide by zero. The added 1e-5 does the same for a band that never changes; its
        // values all become 0.
        const double deviation = std::sqrt(squares / static_cast<double>(std::max<std::int64_t>(frames - 1, 1))) + 1e-5;
        for (std::int64_t t = 0; t < frames; ++t) {
            float& v = features[static_cast<std::size_t>(t * bands + b)];
            v = static_cast<float>((v - mean) / deviation);
        }
    }
}

// The output is sized by outputLength, which must agree with the number of rows the pass writes. A
// null m_packed stands for float32 products.
Array SortformerModel::preEncode(const Array& features) const
{
    const std::int64_t F = config.encoder.featIn, d = config.encoder.dModel;
    const std::vector<float> x = frameRows(features, F);
    const std::int64_t T = features.dim(1), frames = encoder->pre_encode->outputLength(T);
    std::vector<float> out(static_cast<std::size_t>(frames * d));
    if (frames > 0)
        passes::preEncode(*encoder->pre_encode, x.data(), T, F, out.data(), m_packed.get());
    return Array::fromFloats(out, {1, frames, d});
}

Array SortformerModel::activities(const Array& embeddings) const
{
    const std::vector<float> x = frameRows(embeddings, config.encoder.dModel);
    const std::int64_t T = embeddings.dim(1);
    if (T == 0)
        return Array::zeros({0, config.cache.speakers});
    // The local shared pointer keeps these positions alive for the whole pass, even if another
    // thread replaces the cached set meanwhile.
    const auto positions = projectedPositions(T);
    return Array::fromFloats(passes::activities(*this, x.data(), T, m_packed.get(), positions.get()),
                             {T, config.cache.speakers});
}

// Remembers the positions of the latest frame count, so repeated passes of equal length compute
// them once. The packed table is part of the key, because the projection is computed with it and a
// switch of products must not reuse the old result.
std::shared_ptr<const std::vector<std::vector<float>>> SortformerModel::projectedPositions(std::int64_t frames) const
{
    {
        std::lock_guard lock(m_positionsMutex);
        if (m_positionsFrames == frames && m_positionsPacked == m_packed.get())
            return m_positions;
    }
    // Computed without the lock, so a slow projection does not hold up other threads. Two threads
    // may then both compute; each returns its own result and the later one stays cached.
    auto positions = std::make_shared<const std::vector<std::vector<float>>>(
        passes::projectPositions(*encoder, frames, m_packed.get()));
    std::lock_guard lock(m_positionsMutex);
    m_positionsFrames = frames;
    m_positionsPacked = m_packed.get();
    m_positions = positions;
    return positions;
}

// Switches between float32 and 8-bit products. The passes read m_packed without a lock, so this
// must not run at the same time as one. Asking for 8-bit products again keeps the existing table,
// and float32 is refused once the weights have been dropped.
void SortformerModel::useProducts(SortformerProducts products)
{
    if (products == SortformerProducts::float32) {
        if (m_floatWeightsDropped)
            throw std::logic_error("the speaker model was loaded for 8-bit products and no longer holds its float32 "
                                   "weights");
        m_packed.reset();
    } else if (!m_packed) {
        m_packed = std::make_shared<const passes::PackedTable>(passes::packProducts(*this));
    }
}

// Packs the product weights, then replaces each float32 original by an empty array to release its
// memory. This cannot be undone: useProducts throws for float32 afterwards. take supplies each
// weight to the packing, and is not used if a table already exists.
void SortformerModel::dropPackedFloatWeights(const passes::WeightSource& take)
{
    if (!m_packed)
        m_packed = std::make_shared<const passes::PackedTable>(passes::packProducts(*this, take));
    // The table names the parameters it copied; they are this model's own (non-const) members.
    for (const Array* source : m_packed->sources)
        *const_cast<Array*>(source) = Array();
    m_floatWeightsDropped = true;
}

// Whole hops first, then the subsampling: 16000 samples with a hop of 160 are 100 feature frames,
// which 3 stages reduce to 13. Samples short of a full hop at the end do not count.
std::int64_t SortformerModel::framesFor(std::int64_t samples) const
{
    return encoder->pre_encode->outputLength(samples / config.preprocessor.hopLength());
}

Array SortformerModel::wholePass(std::span<const float> samples) const
{
    const auto n = static_cast<std::int64_t>(samples.size());
    const std::int64_t valid = n / config.preprocessor.hopLength();
    const std::int64_t frames = framesFor(n);
    // Returning here also guarantees at least one hop of samples below, so prepared.size() - 1
    // cannot wrap around.
    if (frames == 0)
        return Array::zeros({0, config.cache.speakers});
    std::vector<float> prepared(samples.begin(), samples.end());
    // Runs from the end so that prepared[t - 1] is still the raw sample. With a factor of 0.97,
    // samples 1, 1, 1 become 1, 0.03, 0.03; going forwards, the third would be computed from the
    // changed second and give 0.9709. The first sample has no predecessor and stays.
    for (std::size_t t = prepared.size() - 1; t > 0; --t)
        prepared[t] -= config.preprocessor.preemph * prepared[t - 1];
    // Only the valid frames are pre-encoded: padding rows would pass through the convolutions into the
    // last real frames, and through the attention into every frame.
    std::vector<float> features = featureFrames(prepared, 0, 0, valid);
    normalizeFeatures(features, valid);
    return activities(preEncode(Array::fromFloats(features, {1, valid, config.preprocessor.features})));
}

// ---- loading ---------------------------------------------------------------------------------------

namespace {

bool startsWith(const std::string& s, std::string_view prefix)
{
    return s.compare(0, prefix.size(), prefix) == 0;
}

// The length test comes first because the unsigned subtraction would wrap around for a string
// shorter than the suffix.
bool endsWith(const std::string& s, std::string_view suffix)
{
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Keeps error messages short: of 15 names it shows 12 and adds "and 3 more".
std::string listed(const std::vector<std::string>& names)
{
    constexpr std::size_t shown = 12;
    std::string out;
    for (std::size_t i = 0; i < names.size() && i < shown; ++i)
        out += (i ? ", " : "") + names[i];
    if (names.size() > shown)
        out += " and " + std::to_string(names.size() - shown) + " more";
    return out;
}

// Collects the regular .safetensors files directly inside the folder and skips names that start
// with a dot. An entry whose status cannot be read is skipped, whereas a folder that cannot be
// opened is an error.
std::vector<fs::path> weightFiles(const fs::path& folder)
{
    std::vector<fs::path> files;
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        std::error_code statError;
        if (!name.empty() && name.front() != '.' && entry.path().extension() == ".safetensors" &&
            fs::is_regular_file(entry.path(), statError))
            files.push_back(entry.path());
    }
    // A failed open gives an end iterator, so the loop above does not run and the error is
    // reported here.
    if (ec)
        throw SortformerLoadError("cannot list the speaker model folder " + folder.string() + ": " + ec.message());
    // Directory order is unspecified; sorting makes the files reach the loader in the same order
    // each time.
    std::sort(files.begin(), files.end());
    return files;
}

} // namespace

namespace {

using Rule = CheckpointKeyRule;
using Kind = CheckpointKeyRule::Kind;

// The names the network's training code gives its modules; the repository's conversion keeps them
// (unverified: no such folder was at hand). The striding front is one sequential list there:
// 0 conv, 1 ReLU, then per further stage depthwise, pointwise, ReLU.
constexpr Rule kKeyTable[] = {
    {Kind::droppedPrefix, "model.", ""},
    {Kind::unusedPrefix, "preprocessor.", ""},
    {Kind::unusedKey, "encoder.pos_enc.pe", ""},
    {Kind::unusedSuffix, ".num_batches_tracked", ""},
    {Kind::unusedPrefix, "sortformer_modules.hidden_to_spks.", ""},
    {Kind::renamed, ".pos_bias_u.", ".posBiasU."},
    {Kind::renamed, ".pos_bias_v.", ".posBiasV."},
    {Kind::renamed, "encoder.pre_encode.conv.0.", "encoder.pre_encode.conv0."},
    {Kind::renamed, "encoder.pre_encode.conv.2.", "encoder.pre_encode.depthwise_layers.0."},
    {Kind::renamed, "encoder.pre_encode.conv.3.", "encoder.pre_encode.pointwise_layers.0."},
    {Kind::renamed, "encoder.pre_encode.conv.5.", "encoder.pre_encode.depthwise_layers.1."},
    {Kind::renamed, "encoder.pre_encode.conv.6.", "encoder.pre_encode.pointwise_layers.1."},
    {Kind::renamed, "encoder.pre_encode.conv.8.", "encoder.pre_encode.depthwise_layers.2."},
    {Kind::renamed, "encoder.pre_encode.conv.9.", "encoder.pre_encode.pointwise_layers.2."},
    {Kind::renamed, "encoder.pre_encode.conv.11.", "encoder.pre_encode.depthwise_layers.3."},
    {Kind::renamed, "encoder.pre_encode.conv.12.", "encoder.pre_encode.pointwise_layers.3."},
};

// Replaces the first `from` in "." + key + "." (so pieces match whole names at either end).
bool replacePiece(std::string& key, std::string_view from, std::string_view to)
{
    // The added dots let a name at the very end match too: encoder.layers.0.self_attn.pos_bias_u
    // gains a final dot and so contains ".pos_bias_u.".
    std::string dotted = "." + key + ".";
    const std::size_t at = dotted.find(from);
    if (at == std::string::npos)
        return false;
    dotted.replace(at, from.size(), to);
    // Removes the two added dots again. This relies on from and to having the same dots at their
    // ends, as the table's renaming entries do.
    key = dotted.substr(1, dotted.size() - 2);
    return true;
}

} // namespace

std::span<const CheckpointKeyRule> checkpointKeyTable()
{
    return kKeyTable;
}

// The order of the three passes matters: the prefix goes first, so that the unused and renamed
// entries match with or without it. For example, model.encoder.pre_encode.conv.2.weight becomes
// encoder.pre_encode.depthwise_layers.0.weight. Unused keys give nullopt. An unknown key comes
// back as it is, and the loader then reports it as unexpected.
std::optional<std::string> parameterPathForKey(const std::string& input)
{
    std::string key = input;
    for (const Rule& rule : kKeyTable)
        if (rule.kind == Kind::droppedPrefix && startsWith(key, rule.checkpoint))
            key.erase(0, rule.checkpoint.size());
    for (const Rule& rule : kKeyTable) {
        const bool unused = (rule.kind == Kind::unusedPrefix && startsWith(key, rule.checkpoint)) ||
                            (rule.kind == Kind::unusedKey && key == rule.checkpoint) ||
                            (rule.kind == Kind::unusedSuffix && endsWith(key, rule.checkpoint));
        if (unused)
            return std::nullopt;
    }
    for (const Rule& rule : kKeyTable)
        if (rule.kind == Kind::renamed)
            replacePiece(key, rule.checkpoint, rule.network);
    return key;
}

// Runs the renaming entries backwards, so that messages name a parameter as the checkpoint would.
// A dropped "model." prefix is not put back.
std::string checkpointKeyForPath(const std::string& parameterPath)
{
    std::string key = parameterPath;
    for (const Rule& rule : kKeyTable)
        if (rule.kind == Kind::renamed)
            replacePiece(key, rule.network, rule.checkpoint);
    return key;
}

// Reads the configuration, builds a model of that shape, and checks the names, types and shapes of
// the weights before any of them is put in. Any mismatch throws, so a caller never receives a
// partly loaded model.
std::shared_ptr<SortformerModel> loadSortformerModel(const fs::path& folder, SortformerProducts products)
{
    const SortformerConfig config = parseSortformerConfig(readFile(folder / "config.json"));
    const std::vector<fs::path> files = weightFiles(folder);
    if (files.empty())
        throw SortformerLoadError("the speaker model folder " + folder.string() + " holds no .safetensors file");

    auto model = std::make_shared<SortformerModel>(config);
    const tensor::ArrayMap expected = model->parameterMap();

    tensor::ArrayMap weights;
    std::map<std::string, std::string> sourceKey; // parameter path → the file's key, for the messages
    for (const auto& [key, array] : tensor::loadSafetensors(files)) {
        const std::optional<std::string> path = parameterPathForKey(key);
        if (!path)
            continue;
        // Two keys can lead to the same path, for instance with and without the "model." prefix.
        // The one met last wins, and sourceKey is updated with it so that messages name the right
        // key.
        weights.insert_or_assign(*path, array);
        sourceKey[*path] = key;
    }
    // Both lists are completed before anything is thrown, so one message shows every kind of
    // mismatch between folder and configuration.
    std::vector<std::string> missing, unexpected;
    for (const auto& [path, value] : expected)
        if (!weights.contains(path))
            missing.push_back(checkpointKeyForPath(path));
    for (const auto& [path, value] : weights)
        if (!expected.contains(path))
            unexpected.push_back(sourceKey[path]);
    if (!missing.empty() || !unexpected.empty()) {
        std::string message = "the speaker model's weights in " + folder.string() + " do not fit its configuration:";
        if (!missing.empty())
            message += " missing " + listed(missing) + (unexpected.empty() ? "" : ";");
        if (!unexpected.empty())
            message += " unexpected " + listed(unexpected);
        throw SortformerLoadError(message);
    }
    for (const auto& [path, array] : weights) {
        const Array& slot = expected.at(path);
        if (!tensor::isFloating(array.dtype()))
            throw SortformerLoadError("the speaker model's weight " + sourceKey[path] + " is " +
                                      std::string(tensor::dtypeName(array.dtype())) + ", not floating point");
        if (array.shape() != slot.shape())
            throw SortformerLoadError("the speaker model's weight " + sourceKey[path] + " has shape " +
                                      tensor::shapeString(array.shape()) + ", expected " +
                                      tensor::shapeString(slot.shape()));
    }
    // Every value is read out of the file mapping by a copy (a file cut short meanwhile is an error
    // there, not a crash), which gives the mapping's pages back as it goes. With 8-bit products each
    // product weight is copied by itself, packed and let go, so that loading holds little more than the
    // packed model; every other parameter is then held in float32 (16-bit ones widened) in one block
    // of huge pages. With float32 products the whole file is copied first.
    const bool int8 = products == SortformerProducts::int8;
    if (!int8)
        tensor::copyIntoHugePages(weights);
    model->update(weights, tensor::Module::UpdateCheck::strict);
    // Lets go of this map's references, which would otherwise keep the weights' memory in use
    // while the model packs and drops them.
    weights.clear();
    if (int8)
        model->dropPackedFloatWeights([](const Array& weight) {
            // The copying function works on a map, so the weight travels in a map of one entry.
            // The returned copy belongs to the packing and can be freed before the next weight is
            // taken.
            tensor::ArrayMap one{{"weight", weight}};
            tensor::copyIntoHugePages(one);
            return one.at("weight");
        });
    tensor::ArrayMap held;
    std::size_t bytes = 0;
    // With float32 products this picks just the parameters that still need widening; with 8-bit
    // products it picks everything left. The size test passes over the product weights that were
    // emptied after packing.
    for (const auto& [path, array] : model->parameterMap())
        if (array.size() > 0 && (array.dtype() != DType::float32 || int8)) {
            held.emplace(path, array);
            // Rounds each parameter up to a multiple of 64 bytes, so each starts at such an offset
            // in the block: 10 floats take 40 bytes and reserve 64, 17 take 68 and reserve 128.
            // The offset step below must use the same formula, or the copies would overrun the
            // block.
            bytes += (static_cast<std::size_t>(array.size()) * sizeof(float) + 63) / 64 * 64;
        }
    if (int8)
        tensor::copyIntoHugePages(held); // the parameters left still view the file mapping
    if (bytes > 0) {
        const std::shared_ptr<std::byte> block = tensor::allocateHugePageBlock(bytes);
        std::size_t offset = 0;
        for (auto& [path, array] : held) {
            auto* out = reinterpret_cast<float*>(block.get() + offset);
            const auto n = static_cast<std::size_t>(array.size());
            if (array.dtype() == DType::float32) {
                std::memcpy(out, array.data<float>(), n * sizeof(float));
            } else {
                // The remaining types are read as 16-bit words, float16 or else bfloat16. Widening
                // either to float32 loses nothing.
                const std::uint16_t* in = array.data<std::uint16_t>();
                const bool half = array.dtype() == DType::float16;
                for (std::size_t i = 0; i < n; ++i)
                    out[i] = half ? tensor::f16ToFloat(in[i]) : tensor::bf16ToFloat(in[i]);
            }
            // Replaces the entry by a view into the shared block. The view is handed the block's
            // shared pointer, since the local one ends with this scope.
            array = Array::view(block, out, array.shape(), DType::float32);
            offset += (n * sizeof(float) + 63) / 64 * 64;
        }
        // held names only some of the parameters, so this second update uses the looser check; the
        // shapes are those just read from the model.
        model->update(held, tensor::Module::UpdateCheck::namesOnly);
    }
    model->setTraining(false);
    // For 8-bit products the table already exists, so nothing is packed twice; for float32 no
    // weights were dropped, so this does not throw.
    model->useProducts(products);
    return model;
}

} // namespace parlune::diarization
