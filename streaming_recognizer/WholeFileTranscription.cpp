/*
 * Turns recorded audio into text by three routes that all start by flattening the input to mono
 * samples. The whole-file route cuts the samples into overlapping windows, decodes each with a
 * fresh decoder, shifts its token times and merges the token lists. The stream route computes the
 * features once and carries one decoder state through successive encoder chunks, collecting the
 * new text of each. The chunked route feeds raw samples to a streaming session, which must be
 * finished before its text and segments are read. Model loading stands apart and delivers its
 * outcome, errors included, through a future.
 */
#include "streaming_recognizer/WholeFileTranscription.h"

#include "streaming_recognizer/GreedyDecoder.h"
#include "streaming_recognizer/LogMelFrontEnd.h"
#include "streaming_recognizer/StreamSession.h"

#include "core/Text.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace parlune::asr {

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::vector<float> prepareAudio(const tensor::Array& audio)
{
    if (audio.size() == 0)
        return {};
    // Averages over the last axis, so multichannel audio has to arrive as [samples, channels];
    // one-dimensional audio passes through as it is.
    tensor::Array mono = audio.ndim() >= 2 ? tensor::mean(audio, -1) : audio;
    return mono.toFloats();
}

tensor::Array featuresOf(const NemotronASRModel& model, std::span<const float> samples)
{
    const LogMelFeatures mel = computeLogMelFeatures(samples, model.preprocessConfig);
    return tensor::Array::fromFloats(mel.values, {1, mel.frames, mel.features});
}

// Drops the sentence grouping of one window, because sentences are grouped again once the tokens
// of all windows are merged.
std::vector<NemoAlignedToken> flatTokens(const NemoAlignedResult& result)
{
    std::vector<NemoAlignedToken> tokens;
    for (const auto& sentence : result.sentences())
        tokens.insert(tokens.end(), sentence.tokens().begin(), sentence.tokens().end());
    return tokens;
}

std::vector<NemoAlignedToken> mergeChunk(const std::vector<NemoAlignedToken>& a, const std::vector<NemoAlignedToken>& b,
                                         double overlap)
{
    // The first window arrives here with nothing accumulated, so its tokens are taken over
    // unmerged; the same holds after leading windows without tokens.
    if (a.empty())
        return b;
    if (b.empty())
        return a;
    // The contiguous-run merge reports lists it cannot align by throwing NemoAlignmentError, and
    // only that error selects the common-subsequence merge. Any other exception leaves the
    // function.
    try {
        return mergeByContiguousRun(a, b, overlap);
    } catch (const NemoAlignmentError&) {
        return mergeByCommonSubsequence(a, b, overlap);
    }
}

} // namespace

TranscriptionSettings defaultTranscriptionSettings(const NemotronASRModel& model)
{
    TranscriptionSettings s;
    s.language = model.defaultLanguage;
    return s;
}

NemoAlignedResult decodeWholeFeatures(const NemotronASRModel& model, const tensor::Array& input,
                                      const std::optional<std::string>& language,
                                      const std::optional<std::vector<int64_t>>& attentionContext)
{
    // float32 activations over weights of any type: the stream computes the same way, so both give
    // the same tokens also for a model kept in bfloat16.
    tensor::Array features = input.ndim() == 2 ? tensor::expandDims(input, 0) : input;
    if (features.dtype() != tensor::DType::float32)
        features = features.astype(tensor::DType::float32);
    // Features without frames return an empty result before the encoder is run.
    if (features.dim(1) == 0)
        return makeAlignedResult({});
    auto [encoded, lengths] = model.encoder->forward(features, std::nullopt,
                                                     attentionContext ? attentionContext : model.defaultAttContextSize);
    tensor::Array prompted = model.applyLanguagePrompt(encoded, language);
    // Only the first entry of lengths is read, so the batch must hold one recording. The minimum
    // keeps the slice below within the frames that exist.
    const int64_t T = std::min<int64_t>(lengths.toInts().front(), prompted.dim(1));
    if (T < 1)
        return makeAlignedResult({});

    // A fresh decoder over all frames: no carried state, no boosting, times from frame 0.
    NemotronASRStreamRNNTState state(model.blankTokenID);
    decodeStreamStep(tensor::slice(prompted, 1, 0, T), state, encoderFrameSeconds(model), model);
    return makeAlignedResult(groupTokensIntoSentences(state.results));
}

std::vector<SampleWindow> transcriptionWindows(int64_t n, int64_t sampleRate, double chunkDuration)
{
    const double sr = static_cast<double>(std::max<int64_t>(1, sampleRate));
    // At 16 kHz this is 16000 · 60 = 960000 samples.
    const auto maxWindow = static_cast<int64_t>(sr * maxSinglePassSeconds);
    // A chunk duration of 0 or less, or one the audio fits in, asks for one pass; every pass is
    // still bounded by the longest pass. The comparison in samples also keeps a huge duration from
    // overflowing the window length.
    const double asked = sr * chunkDuration;
    // At 16 kHz the default 1200 s asks for 19200000 samples and is cut to 960000, while 30 s
    // gives 480000. A tiny positive duration still gets a window of one sample.
    int64_t window = chunkDuration <= 0 || asked >= static_cast<double>(maxWindow)
                         ? maxWindow
                         : std::max<int64_t>(1, static_cast<int64_t>(asked));
    if (n <= window)
        return {{0, n}};
    // Keeping the overlap below the window leaves a step of at least one sample, so the loop below
    // ends. For a window of 960000 samples at 16 kHz the overlap is 32000 and the step 928000;
    // 1000000 samples then give [0, 960000) and [928000, 1000000).
    const int64_t overlap = std::clamp<int64_t>(static_cast<int64_t>(windowOverlapSeconds * sr), 0, window - 1);
    const int64_t step = std::max<int64_t>(1, window - overlap);
    std::vector<SampleWindow> windows;
    for (int64_t start = 0; start < n; start += step)
        windows.push_back({start, std::min(n, start + window)});
    return windows;
}

TranscriptionResult transcribeWhole(const NemotronASRModel& model, const tensor::Array& audio,
                                    const TranscriptionSettings& settings)
{
    const auto started = Clock::now();
    const std::vector<float> samples = prepareAudio(audio);
    const auto n = static_cast<int64_t>(samples.size());
    const int64_t sr = model.preprocessConfig.sampleRate;

    std::vector<NemoAlignedToken> tokens;
    // Without this check, empty audio would still yield the single window [0, 0) and be sent
    // through feature extraction.
    if (n > 0) {
        for (const SampleWindow& w : transcriptionWindows(n, sr, settings.chunkDuration)) {
            std::span<const float> part(samples.data() + w.start, static_cast<size_t>(w.end - w.start));
            std::vector<NemoAlignedToken> chunk =
                flatTokens(decodeWholeFeatures(model, featuresOf(model, part), settings.language));
            // Each window is decoded with times from its own first frame. A window starting at
            // sample 928000 at 16 kHz adds 58 s, and this must happen before the merge so both
            // lists share one timeline.
            const double offset = static_cast<double>(w.start) / static_cast<double>(sr);
            for (auto& t : chunk)
                t.start += offset;
            tokens = mergeChunk(tokens, chunk, windowOverlapSeconds);
        }
    }
    // Grouping the merged list lets a sentence run across a window boundary.
    const NemoAlignedResult result = makeAlignedResult(groupTokensIntoSentences(tokens));
    TranscriptionResult out;
    out.text = result.text();
    out.segments = result.segments();
    out.language = settings.language;
    out.totalTime = secondsSince(started);
    return out;
}

std::vector<TranscriptionStreamItem> transcribeWholeStream(const NemotronASRModel& model, const tensor::Array& audio,
                                                           const TranscriptionSettings& settings)
{
    const std::vector<float> samples = prepareAudio(audio);
    const int64_t sr = std::max<int64_t>(1, model.preprocessConfig.sampleRate);
    std::vector<TranscriptionStreamItem> items;
    // Lives outside the chunk callback, so decoding continues from chunk to chunk and results
    // gathers the tokens of the whole recording.
    NemotronASRStreamRNNTState rnnt(model.blankTokenID);
    if (!samples.empty()) {
        const tensor::Array features = featuresOf(model, samples);
        NemotronASRStreamEncoderState enc(model.encoder->layers.size());
        const double frameSeconds = encoderFrameSeconds(model);
        std::string previous;
        encodeStreamChunksWithConsumer(model, enc, features, settings.language, features.dim(1), std::nullopt, true,
                                       [&](const tensor::Array& frames) {
                                           decodeStreamStep(frames, rnnt, frameSeconds, model);
                                           std::string text =
                                               makeAlignedResult(groupTokensIntoSentences(rnnt.results)).text();
                                           // The text is rebuilt from all tokens so far and
                                           // compared with the previous one. The difference has to
                                           // be taken before previous is overwritten, since text
                                           // is moved from there.
                                           std::string piece = textDelta(previous, text);
                                           previous = std::move(text);
                                           if (!piece.empty())
                                               items.emplace_back(std::move(piece));
                                       });
    }
    // Runs for empty audio too, so the list ends with a result in every case.
    const NemoAlignedResult result = makeAlignedResult(groupTokensIntoSentences(rnnt.results));
    TranscriptionResult out;
    out.text = result.text();
    out.segments = result.segments();
    out.language = settings.language;
    // Here the total is the length of the audio, not the time spent: 480000 samples at 16 kHz give
    // 30 s.
    out.totalTime = static_cast<double>(samples.size()) / static_cast<double>(sr);
    items.emplace_back(std::move(out));
    return items;
}

int64_t samplesPerChunk(int64_t chunkMilliseconds)
{
    // Chunk lengths count at the recognizer's 16 kHz; one that rounds below a sample feeds one
    // sample at a time (each step computes only the feature frames its samples complete).
    constexpr int64_t rate = 16000;
    // Checked before multiplying, which would otherwise overflow. The value returned is still
    // small enough for a caller to add it to a sample position.
    if (chunkMilliseconds > std::numeric_limits<int64_t>::max() / rate)
        return std::numeric_limits<int64_t>::max() / 1000;
    const int64_t scaled = chunkMilliseconds * rate;
    // 80 ms gives 1280000 / 1000 = 1280 samples, and 0 ms gives 1. A step of 0 would keep the loop
    // in transcribeInChunks from advancing.
    return scaled > 999 ? scaled / 1000 : 1;
}

TranscriptionResult transcribeInChunks(std::shared_ptr<const NemotronASRModel> model, const tensor::Array& audio,
                                       const TranscriptionSettings& settings, int64_t chunkMilliseconds,
                                       const std::function<void(const std::string&)>& onText)
{
    const std::vector<float> samples = prepareAudio(audio);
    const int64_t step = samplesPerChunk(chunkMilliseconds);
    NemotronASRStreamSession session(model, settings.language);
    // Started after the audio is prepared and the session made, so the time and token rate cover
    // only feeding and finishing.
    const auto started = Clock::now();
    auto report = [&](const NemotronASRStreamSession::Delta& d) {
        // Calling an empty std::function would throw, so a caller without a callback is checked
        // for here.
        if (onText && !d.text.empty())
            onText(d.text);
    };
    const auto n = static_cast<int64_t>(samples.size());
    for (int64_t start = 0; start < n; start += step) {
        // The last piece may be shorter: 3000 samples in steps of 1280 go in as 1280, 1280 and
        // 440.
        const int64_t len = std::min(step, n - start);
        report(session.appendSamples(std::span<const float>(samples.data() + start, static_cast<size_t>(len))));
    }
    // Text released by finishing reaches the callback too, and the session is read only after
    // this.
    report(session.finish());

    const double elapsed = secondsSince(started);
    TranscriptionResult out;
    // Trimmed only here; the callback got its pieces untrimmed, so joining them can differ from
    // this text at the ends.
    out.text = text::trimmed(session.emittedText());
    out.segments = session.segments();
    out.language = settings.language;
    out.generationTokens = out.totalTokens = static_cast<int64_t>(session.rnntState().results.size());
    out.generationTps = elapsed > 0 ? static_cast<double>(out.generationTokens) / elapsed : 0;
    out.totalTime = elapsed;
    return out;
}

std::optional<std::string> hubTokenFromEnvironment()
{
    const char* value = std::getenv("HF_TOKEN");
    if (value == nullptr || *value == '\0')
        return std::nullopt;
    // Copied because the buffer behind getenv may change when the environment is modified.
    return std::string(value);
}

std::future<std::shared_ptr<NemotronASRModel>> loadFromRepository(const std::string& repository, tensor::DType dtype,
                                                                  RepositoryResolver resolver)
{
    // The identifier is checked before anything else so an invalid one never reaches the hub.
    if (!resolver.isValidIdentifier || !resolver.isValidIdentifier(repository)) {
        // A missing validator counts as a rejection. The error is stored in a ready future, so
        // callers meet it at get(), just like a failure while loading.
        std::promise<std::shared_ptr<NemotronASRModel>> failed;
        failed.set_exception(std::make_exception_ptr(RepositoryError("Invalid repository ID: " + repository)));
        return failed.get_future();
    }
    // The captures are copies because the task outlives this call. The future from std::async
    // blocks in its destructor until the task ends, so discarding it waits for the whole load.
    return std::async(std::launch::async, [repository, dtype, resolver = std::move(resolver)] {
        const std::filesystem::path folder = resolver.resolve(repository, hubTokenFromEnvironment(), "safetensors");
        return NemotronASRModel::loadModel(folder, dtype);
    });
}

} // namespace parlune::asr
