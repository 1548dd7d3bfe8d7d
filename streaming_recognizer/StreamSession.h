#pragma once

// Streaming recognition of one growing phrase: every step computes the log-mel frames that the new
// samples made stable (a frame never changes once its window lies inside the buffer, so the values
// equal those of the whole buffer), encodes only the stable frames not yet encoded, chunk by chunk,
// with per-block attention and convolution caches, and decodes the new encoder frames greedily.
//
//     auto model = NemotronASRModel::loadModel(folder);         // once, shared by every session
//     auto session = makeStreamSession(model, "en-US");         // one per phrase
//     for (std::span<const float> block : audio)                // mono samples at the model's rate
//         show(session->appendSamples(block).text);             // the text added by this block
//     show(session->finish().text);                             // the rest, once the phrase ends
//
// Threads: a loaded model is read-only and may be shared by sessions on any thread; one session is
// used by one thread at a time. (What the model builds on first use it builds under its own locks.)

#include "streaming_recognizer/AlignedResult.h"
#include "streaming_recognizer/ConformerEncoder.h"
#include "streaming_recognizer/GreedyDecoder.h"
#include "streaming_recognizer/LogMelFrontEnd.h"
#include "streaming_recognizer/VocabularyBias.h"

#include "core/Error.h"
#include "tensor/Array.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace parlune::asr {

class NemotronASRModel;

// A model whose features are normalised per utterance cannot be streamed chunk by chunk.
class StreamingNotSupportedError : public Error {
public:
    using Error::Error;
};

struct NemotronASRStreamEncoderState {
    detail::SubsamplingStreamCache front;             // the subsampling stages' kept rows
    std::vector<detail::ConformerStreamCache> blocks; // per block: kept keys, values and convolution inputs
    std::optional<Array> melCache;                    // [1, ≤ 16, features]
    int64_t emitted = 0;                              // encoder frames handed to the consumer
    int64_t consumed = 0;                             // feature frames encoded
    detail::ConformerStreamScratch scratch;
    std::vector<float> frames; // the step's frames as they pass through the blocks

    explicit NemotronASRStreamEncoderState(size_t blockCount = 0) : blocks(blockCount) {}
};

// Receives the prompted encoder frames [1, T, d] of every chunk that produced new frames.
using StreamFrameConsumer = std::function<void(const Array&)>;

// Encodes the feature frames [consumed, available) of `features` ([1, frames, bands] or [frames, bands])
// chunk by chunk. A non-final call leaves an incomplete last chunk for later; a final call encodes
// it and hands over every frame it yields. The frames equal those of the whole pass with the model's
// attention context when a chunk is a whole number of its attention chunks, and with the context
// [left, chunk − 1] otherwise (left from a listed context of that right size, else the default).
void encodeStreamChunksWithConsumer(const NemotronASRModel& model, NemotronASRStreamEncoderState& state,
                                    const Array& features, const std::optional<std::string>& language,
                                    int64_t available, std::optional<int64_t> chunkFrames, bool final,
                                    const StreamFrameConsumer& consumer);
// The same over a window of the feature frames: `features` holds frames [offset, offset + its length),
// which must include frame `state.consumed` when there is something to encode.
void encodeStreamChunksWithConsumer(const NemotronASRModel& model, NemotronASRStreamEncoderState& state,
                                    const Array& features, int64_t offset, const std::optional<std::string>& language,
                                    int64_t available, std::optional<int64_t> chunkFrames, bool final,
                                    const StreamFrameConsumer& consumer);

// The chunk length in encoder frames for a chunk duration: max(1, round(ms / frame ms)).
int64_t chunkFramesForMilliseconds(const NemotronASRModel& model, int64_t milliseconds);
// Samples per analysis hop (stride × rate, computed in float and truncated).
int64_t hopLength(const NemotronASRModel& model);
// Seconds per encoder frame.
double encoderFrameSeconds(const NemotronASRModel& model);

// The text part of the delta between two texts: the new text without the old one when it starts
// with it (in whole user-perceived characters), else the whole new text.
std::string textDelta(const std::string& previous, const std::string& next);

class NemotronASRStreamSession {
public:
    struct Delta {
        std::string text;
        std::vector<int64_t> tokenIds;
    };

    // Throws StreamingNotSupportedError for a model whose preprocessing normalises features.
    // A bias built for another vocabulary or blank identifier is ignored.
    NemotronASRStreamSession(std::shared_ptr<const NemotronASRModel> model,
                             std::optional<std::string> language = std::nullopt,
                             std::optional<int64_t> chunkMilliseconds = std::nullopt,
                             std::shared_ptr<const NemotronVocabularyBias> bias = nullptr);
    NemotronASRStreamSession(const NemotronASRStreamSession&) = delete;
    NemotronASRStreamSession& operator=(const NemotronASRStreamSession&) = delete;

    Delta appendSamples(std::span<const float> samples);
    // Averages an array of two or more axes over its last axis first.
    Delta appendAudio(const Array& audio);
    Delta finish();

    const std::string& emittedText() const { return m_emittedText; }
    bool done() const { return m_done; }
    std::vector<SegmentRecord> segments() const;
    std::vector<int64_t> allTokenIds() const;

    const std::optional<std::string>& language() const { return m_language; }
    std::optional<int64_t> chunkFrames() const { return m_chunkFrames; }
    double frameSeconds() const { return m_frameSeconds; }
    const NemotronASRStreamEncoderState& encoderState() const { return m_encState; }
    const NemotronASRStreamRNNTState& rnntState() const { return m_rnntState; }

    // Feature frames of the buffer that later samples can no longer change.
    int64_t stableFrameCount(int64_t frames) const;

private:
    Delta process(bool final);
    // Computes the feature frames up to `frames` not yet computed (from the padded whole buffer when
    // `final`) and drops those already encoded.
    void extendFeatures(int64_t frames, bool final);

    std::shared_ptr<const NemotronASRModel> m_model;
    std::optional<std::string> m_language;
    std::optional<int64_t> m_chunkFrames;
    double m_frameSeconds = 0;
    std::vector<float> m_rawBuffer;
    // The pre-emphasised samples, grown with the buffer, and the feature frames computed from them
    // that are not yet encoded: frames [m_featureBase, m_featureBase + m_features.size() / bands).
    LogMelAnalyzer m_analyzer;
    std::vector<float> m_emphasised;
    std::vector<float> m_features;
    int64_t m_featureBase = 0;
    NemotronASRStreamEncoderState m_encState;
    NemotronASRStreamRNNTState m_rnntState;
    std::string m_emittedText;
    bool m_done = false;
};

std::unique_ptr<NemotronASRStreamSession>
makeStreamSession(std::shared_ptr<const NemotronASRModel> model, std::optional<std::string> language = std::nullopt,
                  std::optional<int64_t> chunkMilliseconds = std::nullopt,
                  std::shared_ptr<const NemotronVocabularyBias> bias = nullptr);
std::unique_ptr<NemotronASRStreamSession> makeStreamSession(std::shared_ptr<const NemotronASRModel> model,
                                                            std::optional<std::string> language,
                                                            std::optional<int64_t> chunkMilliseconds,
                                                            const std::vector<std::string>& phrases);
std::shared_ptr<const NemotronVocabularyBias> makeVocabularyBias(const NemotronASRModel& model,
                                                                 const std::vector<std::string>& phrases);

} // namespace parlune::asr
