/*
 * Turns audio that arrives in pieces into text and token ids. The session's append calls and
 * finish all go through process, which works out how many feature frames are settled, computes the
 * new ones, encodes them in chunks and decodes each chunk as it comes out. Position is kept in
 * absolute stream frames: m_featureBase marks the first feature row still held, and the encoder
 * state counts the frames consumed and emitted. The caches in that state and in the decoder state
 * carry context from one call to the next, so audio must be given in order. After finish, further
 * calls return an empty delta.
 */
#include "streaming_recognizer/StreamSession.h"

#include "streaming_recognizer/LogMelFrontEnd.h"
#include "streaming_recognizer/NemotronASRModel.h"

#include "core/Text.h"

#include <algorithm>
#include <cmath>

namespace parlune::asr {

namespace {

constexpr int64_t melCacheFrames = 16;

struct AttentionContext {
    int64_t left = 56;
    int64_t right = 13;
};

// A short list is filled up from the defaults, so an empty one gives 56 frames to the left and 13
// to the right, and a single value sets only the left.
AttentionContext contextOf(const std::vector<int64_t>& list)
{
    AttentionContext c;
    if (!list.empty())
        c.left = list[0];
    if (list.size() >= 2)
        c.right = list[1];
    return c;
}

// What the attention of a stream's steps sees: the chunked-limited mask on a grid of `maskChunk`
// frames with `maskChunks` whole chunks of left context (no mask when `maskChunk` is 0), and `keep`
// cached frames (< 0 keeps all).
struct StepAttention {
    int64_t maskChunk = 0;
    int64_t maskChunks = 0;
    int64_t keep = -1;
};

// Steps made of whole attention chunks use the model's own grid; other step sizes become the grid
// themselves. With the context [56, 13] an attention chunk is 14 frames: a step of 28 keeps grid
// 14, 4 left chunks and 56 cached frames. A step of 6, with no listed entry whose right context is
// 5, gets grid 6, 56 / 6 = 9 left chunks and 54 cached frames.
StepAttention stepAttention(const NemotronASRModel& model, int64_t chunk)
{
    const NemotronASRConformerConfig& args = model.encoder->args;
    const bool chunkedLimited = args.attContextStyle == "chunked_limited";
    AttentionContext context = contextOf(model.defaultAttContextSize);
    const int64_t attentionChunk = std::max<int64_t>(context.right + 1, 1);
    int64_t grid = attentionChunk;
    if (chunk % attentionChunk != 0) {
        // Steps that end inside an attention chunk run with the context [left, chunk − 1]: the
        // model's own entry of that right context when it lists one, else the default left. Every
        // new frame then sees the whole step and the whole cache.
        for (const std::vector<int64_t>& entry : args.attContextSize) {
            const AttentionContext listed = contextOf(entry);
            if (listed.right + 1 == chunk) {
                context = listed;
                break;
            }
        }
        grid = chunk;
    }
    StepAttention a;
    if (!chunkedLimited) {
        a.keep = context.left < 0 ? -1 : context.left;
        return a;
    }
    a.maskChunk = grid;
    // A negative left context means unlimited; the large count stands in for it because the mask
    // works in whole chunks.
    a.maskChunks = context.left < 0 ? 1000000 : context.left / grid;
    // The cache holds the whole chunks the mask lets a step see; for steps of whole attention chunks
    // it keeps the left context as it stands.
    a.keep = context.left < 0 ? -1 : (grid == attentionChunk ? context.left : a.maskChunks * grid);
    return a;
}

std::string tokensText(const std::vector<NemoAlignedToken>& tokens)
{
    return makeAlignedResult(groupTokensIntoSentences(tokens)).text();
}

} // namespace

// Kept at 1 or more because other functions here divide by it.
int64_t hopLength(const NemotronASRModel& model)
{
    return std::max<int64_t>(1, model.preprocessConfig.hopLength());
}

// The time one encoder frame covers. With a hop of 160 samples, a subsampling factor of 8 and
// 16000 samples per second, it is 1280 / 16000 = 0.08 seconds.
double encoderFrameSeconds(const NemotronASRModel& model)
{
    return static_cast<double>(model.encoderConfig.subsamplingFactor * hopLength(model)) /
           static_cast<double>(std::max<int64_t>(1, model.preprocessConfig.sampleRate));
}

// Rounds to the nearest whole encoder frame and never returns less than one. With frames of 80 ms,
// 560 ms gives 7, 100 ms gives 1 and 120 ms gives 2. The frame length itself is cut to whole
// milliseconds first.
int64_t chunkFramesForMilliseconds(const NemotronASRModel& model, int64_t milliseconds)
{
    const int64_t frameMs = std::max<int64_t>(1, model.encoderConfig.subsamplingFactor * hopLength(model) * 1000 /
                                                     std::max<int64_t>(1, model.preprocessConfig.sampleRate));
    return std::max<int64_t>(1, std::llround(static_cast<double>(milliseconds) / static_cast<double>(frameMs)));
}

// Returns only what was added when `next` continues `previous`: "Hel" then "Hello" gives "lo". If
// earlier text has changed, as from "Helo" to "Hello", the whole new text is returned, so a caller
// cannot assume that joining the deltas gives the final text.
std::string textDelta(const std::string& previous, const std::string& next)
{
    if (text::hasGraphemePrefix(next, previous))
        return text::droppingGraphemes(next, text::graphemeCount(previous));
    return next;
}

void encodeStreamChunksWithConsumer(const NemotronASRModel& model, NemotronASRStreamEncoderState& state,
                                    const Array& input, const std::optional<std::string>& language, int64_t available,
                                    std::optional<int64_t> chunkFrames, bool final, const StreamFrameConsumer& consumer)
{
    // Offset 0 means that the input's first row is the first frame of the stream.
    encodeStreamChunksWithConsumer(model, state, input, 0, language, available, chunkFrames, final, consumer);
}

void encodeStreamChunksWithConsumer(const NemotronASRModel& model, NemotronASRStreamEncoderState& state,
                                    const Array& input, int64_t offset, const std::optional<std::string>& language,
                                    int64_t available, std::optional<int64_t> chunkFrames, bool final,
                                    const StreamFrameConsumer& consumer)
{
    // Activations are float32 whatever type the weights are kept in, as in the whole pass.
    Array features = input.ndim() == 2 ? tensor::expandDims(input, 0) : input;
    if (features.dtype() != tensor::DType::float32)
        features = features.astype(tensor::DType::float32);
    // `available` counts from the start of the stream, as `offset` does, and is cut to the rows
    // the input really has.
    available = std::min(available, offset + features.dim(1));
    // Rows before `offset` are gone, so the next frame to encode must not lie among them.
    if (state.consumed < offset)
        throw Error("stream features start at frame " + std::to_string(offset) + ", after the next frame to encode (" +
                    std::to_string(state.consumed) + ")");

    const NemotronASRConformer& encoder = *model.encoder;
    const int64_t factor = encoder.args.subsamplingFactor;
    // Without an explicit size, a step is one attention chunk: a right context of 13 gives 14
    // encoder frames, or 112 feature frames at a factor of 8.
    const int64_t chunk = chunkFrames ? std::max<int64_t>(1, *chunkFrames)
                                      : std::max<int64_t>(1, contextOf(model.defaultAttContextSize).right + 1);
    const StepAttention attention = stepAttention(model, chunk);
    const int64_t chunkFeatures = factor * chunk;
    const float scaleInput = encoder.pos_enc->scaleInput();

    // A final call with nothing left to encode still flushes the front's right-padded frames.
    bool flushed = !final;
    while (state.consumed < available || !flushed) {
        const int64_t start = state.consumed;
        const int64_t end = std::min(available, start + chunkFeatures);
        // A partial chunk waits for more audio unless the stream is ending. With chunks of 112 and
        // 250 frames available, a normal call encodes up to 224 and leaves 26, which a final call
        // then takes as a short last step.
        if (!final && end - start < chunkFeatures)
            break;
        const bool last = final && end >= available;
        flushed = flushed || last;

        Array slice = tensor::slice(features, 1, start - offset, end - offset);
        const Array encoderInput = state.melCache ? tensor::concatenate({*state.melCache, slice}, 1) : slice;
        const int64_t total = encoderInput.dim(1);
        const int64_t keepMel = std::min(total, melCacheFrames);
        // The copy detaches the few kept frames from the larger joined array, which the slice
        // could otherwise keep in memory.
        state.melCache = tensor::slice(encoderInput, 1, total - keepMel, total).copy();
        state.consumed = end;

        // Only the new rows go to the front; what it needs from earlier steps travels in
        // state.front. The frame buffer is cleared first because its size afterwards tells how
        // many encoder frames came out.
        const std::vector<float> rows = slice.size() > 0 ? slice.toFloats() : std::vector<float>{};
        state.frames.clear();
        encoder.pre_encode->streamStep(rows.data(), end - start, last, state.front, state.frames);
        const int64_t d = encoder.args.dModel;
        const int64_t T = static_cast<int64_t>(state.frames.size()) / std::max<int64_t>(d, 1);
        // The front may yield nothing for a short step. Skipping is fine for the loop's progress,
        // since `consumed` and `flushed` have already moved on.
        if (T == 0)
            continue;
        const int64_t first = state.emitted;
        state.emitted += T;

        if (state.blocks.size() != encoder.layers.size())
            state.blocks.assign(encoder.layers.size(), {});
        detail::ConformerStreamGeometry geometry;
        geometry.frames = T;
        // The stream position of the oldest cached frame: with 70 frames emitted before this step
        // and 56 cached, the keys start at 14.
        geometry.keyStart = first - state.blocks.front().frames;
        geometry.left = attention.keep;
        geometry.maskChunk = attention.maskChunk;
        geometry.maskChunks = attention.maskChunks;
        // A stream's steps reach at most the kept left context and one chunk plus its flushed frame.
        geometry.positionHint = attention.keep < 0 ? 0 : attention.keep + std::max(T, chunk + 1);
        // The whole pass scales the subsampled frames before the first block; so does the stream.
        if (scaleInput != 1.0f)
            for (float& v : state.frames)
                v *= scaleInput;
        // Each block overwrites the frames in place for the next one, so the order matters. The
        // attention and other history of block i lives in state.blocks[i].
        for (size_t i = 0; i < encoder.layers.size(); ++i)
            encoder.layers[i]->streamStep(state.frames.data(), geometry, state.blocks[i], state.scratch,
                                          *encoder.pos_enc);
        const Array x = Array::fromFloats(state.frames, {1, T, d});
        // Called during the loop, once for each step that yields frames, in stream order.
        consumer(model.applyLanguagePrompt(x, language));
    }
}

// ---- session ----------------------------------------------------------------------------------------

NemotronASRStreamSession::NemotronASRStreamSession(std::shared_ptr<const NemotronASRModel> model,
                                                   std::optional<std::string> language,
                                                   std::optional<int64_t> chunkMilliseconds,
                                                   std::shared_ptr<const NemotronVocabularyBias> bias)
    : m_model(std::move(model)), m_language(std::move(language)),
      m_analyzer(m_model ? m_model->preprocessConfig : NemotronASRPreprocessConfig{}),
      m_encState(m_model ? m_model->encoder->layers.size() : 0), m_rnntState(m_model ? m_model->blankTokenID : 0)
{
    // The initialisers above run before this check, which is why each tests the pointer itself; a
    // null model thus ends in this exception.
    if (!m_model)
        throw StreamingNotSupportedError("no model to stream with");
    const std::string normalize = text::lowercased(m_model->preprocessConfig.normalize);
    // Other normalisations are refused, since statistics over a whole recording are not known
    // while it is still arriving.
    if (normalize != "na" && normalize != "none")
        throw StreamingNotSupportedError("a model with feature normalisation \"" + m_model->preprocessConfig.normalize +
                                         "\" cannot be streamed");
    if (chunkMilliseconds)
        m_chunkFrames = chunkFramesForMilliseconds(*m_model, *chunkMilliseconds);
    m_frameSeconds = encoderFrameSeconds(*m_model);

    // Token ids mean something only against one vocabulary. A bias built for another vocabulary or
    // blank id is ignored without an error, and the session then runs unbiased.
    const bool matches =
        bias && bias->blankTokenID() == m_model->blankTokenID && bias->vocabulary() == m_model->vocabulary;
    if (matches && !bias->isEmpty())
        m_rnntState.vocabularyState = VocabularyState{bias, {}};
}

// A frame is centred on its hop position and reaches half an FFT window to each side, so it is
// final only once that many samples follow its centre. With a window of 512, a hop of 160 and 1600
// samples, (1600 − 256) / 160 + 1 = 9 frames are settled: frame 8 ends at sample 1536, while frame
// 9 would need 1696.
int64_t NemotronASRStreamSession::stableFrameCount(int64_t frames) const
{
    const int64_t half = m_model->preprocessConfig.nFft / 2;
    const auto count = static_cast<int64_t>(m_rawBuffer.size());
    if (count < half)
        return 0;
    return std::min(frames, (count - half) / hopLength(*m_model) + 1);
}

NemotronASRStreamSession::Delta NemotronASRStreamSession::appendSamples(std::span<const float> samples)
{
    const size_t before = m_rawBuffer.size();
    m_rawBuffer.insert(m_rawBuffer.end(), samples.begin(), samples.end());
    if (!m_done) {
        // The same pre-emphasis as the whole-buffer front end, one new sample at a time.
        const float preemph = m_model->preprocessConfig.preemph;
        m_emphasised.resize(m_rawBuffer.size());
        // Starts at the first new sample but reads the one before it from the raw buffer, so the
        // result does not depend on how the audio was split into calls. The stream's very first
        // sample has no predecessor and is kept as it is.
        for (size_t t = before; t < m_rawBuffer.size(); ++t)
            m_emphasised[t] =
                (preemph > 0.0f && t > 0) ? m_rawBuffer[t] - preemph * m_rawBuffer[t - 1] : m_rawBuffer[t];
    }
    return process(false);
}

// Makes m_features hold the rows from the first frame not yet encoded up to `frames`. For example,
// with base 0, 130 rows held and 112 consumed, 112 rows are dropped and the base becomes 112; a
// request for 150 then computes only frames 130 to 149.
void NemotronASRStreamSession::extendFeatures(int64_t frames, bool final)
{
    const int64_t bands = m_analyzer.bands();
    // Frames already encoded are no longer read: the encoder keeps its own mel cache.
    const int64_t drop = std::min<int64_t>(m_encState.consumed - m_featureBase,
                                           static_cast<int64_t>(m_features.size()) / std::max<int64_t>(bands, 1));
    if (drop > 0) {
        m_features.erase(m_features.begin(), m_features.begin() + drop * bands);
        m_featureBase += drop;
    }
    const int64_t computed = m_featureBase + static_cast<int64_t>(m_features.size()) / std::max<int64_t>(bands, 1);
    if (frames <= computed)
        return;
    m_features.resize(static_cast<size_t>((frames - m_featureBase) * bands));
    // Taken after the resize, which may move the buffer.
    float* out = m_features.data() + (computed - m_featureBase) * bands;
    if (final) {
        // The last frames reach past the buffer's end, into the padding and the zeros around it.
        const std::vector<float> signal = preparedSignal(m_rawBuffer, m_model->preprocessConfig);
        m_analyzer.computeFrames(signal, computed, frames, out);
    } else {
        m_analyzer.computeFrames(m_emphasised, computed, frames, out);
    }
}

NemotronASRStreamSession::Delta NemotronASRStreamSession::appendAudio(const Array& audio)
{
    // The last axis is taken as channels and averaged away, so two-dimensional audio must be
    // samples by channels.
    Array mono = audio.ndim() >= 2 ? tensor::mean(audio, -1) : audio;
    const std::vector<float> samples = mono.toFloats();
    return appendSamples(samples);
}

NemotronASRStreamSession::Delta NemotronASRStreamSession::finish()
{
    return process(true);
}

// Shared by the append calls and finish. An ordinary call encodes settled frames only, while a
// final one takes all frames, including those that reach into the padding, and closes the session.
NemotronASRStreamSession::Delta NemotronASRStreamSession::process(bool final)
{
    if (m_done)
        return {};
    if (m_rawBuffer.empty()) {
        if (final)
            m_done = true;
        return {};
    }
    const NemotronASRPreprocessConfig& pre = m_model->preprocessConfig;
    const int64_t samples = std::max<int64_t>(static_cast<int64_t>(m_rawBuffer.size()), pre.padTo);
    const int64_t frames = stftFrameCount(samples, pre.nFft, hopLength(*m_model));
    const int64_t available = final ? frames : stableFrameCount(frames);
    // Remembers the token count so that the delta reports only ids added by this call.
    const size_t before = m_rnntState.results.size();
    Delta delta;
    if (available > m_encState.consumed) {
        extendFeatures(available, final);
        const int64_t bands = m_analyzer.bands();
        const int64_t held = static_cast<int64_t>(m_features.size()) / std::max<int64_t>(bands, 1);
        // The array's first row is stream frame m_featureBase, which is passed along as the
        // offset.
        const Array features = Array::fromFloats(m_features, {1, held, bands});
        encodeStreamChunksWithConsumer(
            *m_model, m_encState, features, m_featureBase, m_language, available, m_chunkFrames, final,
            [&](const Array& encoded) { decodeStreamStep(encoded, m_rnntState, m_frameSeconds, *m_model); });
    }
    // The text is rebuilt from all tokens, because new ones can change how the earlier ones are
    // grouped into sentences; textDelta then finds what to report.
    const std::string text = tokensText(m_rnntState.results);
    delta.text = textDelta(m_emittedText, text);
    m_emittedText = text;
    for (size_t i = before; i < m_rnntState.results.size(); ++i)
        delta.tokenIds.push_back(m_rnntState.results[i].id);
    // Set last, so a final call that throws does not mark the session as finished.
    if (final)
        m_done = true;
    return delta;
}

// Regrouped from all tokens at each call, so it can be used in mid-stream, and the last segments
// may still change as more audio comes.
std::vector<SegmentRecord> NemotronASRStreamSession::segments() const
{
    return segmentRecords(groupTokensIntoSentences(m_rnntState.results));
}

std::vector<int64_t> NemotronASRStreamSession::allTokenIds() const
{
    std::vector<int64_t> ids;
    ids.reserve(m_rnntState.results.size());
    for (const auto& t : m_rnntState.results)
        ids.push_back(t.id);
    return ids;
}

std::unique_ptr<NemotronASRStreamSession> makeStreamSession(std::shared_ptr<const NemotronASRModel> model,
                                                            std::optional<std::string> language,
                                                            std::optional<int64_t> chunkMilliseconds,
                                                            std::shared_ptr<const NemotronVocabularyBias> bias)
{
    return std::make_unique<NemotronASRStreamSession>(std::move(model), std::move(language), chunkMilliseconds,
                                                      std::move(bias));
}

std::unique_ptr<NemotronASRStreamSession> makeStreamSession(std::shared_ptr<const NemotronASRModel> model,
                                                            std::optional<std::string> language,
                                                            std::optional<int64_t> chunkMilliseconds,
                                                            const std::vector<std::string>& phrases)
{
    // Made before the model pointer is moved away. A null model gives a null bias here and is then
    // refused by the session's constructor.
    auto bias = model ? makeVocabularyBias(*model, phrases) : nullptr;
    return makeStreamSession(std::move(model), std::move(language), chunkMilliseconds, std::move(bias));
}

std::shared_ptr<const NemotronVocabularyBias> makeVocabularyBias(const NemotronASRModel& model,
                                                                 const std::vector<std::string>& phrases)
{
    // Uses the model's own vocabulary and blank id, the two values the session constructor
    // compares before it accepts a bias.
    return std::make_shared<NemotronVocabularyBias>(phrases, model.vocabulary, model.blankTokenID);
}

} // namespace parlune::asr
