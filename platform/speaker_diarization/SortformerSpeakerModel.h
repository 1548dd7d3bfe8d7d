#pragma once

// The streaming speaker model over the network: each fed chunk of audio is turned into feature
// frames (with the stream's earlier samples as context), pre-encoded, run through the network
// behind the speaker cache and FIFO, and its frames' activities become timed speaker segments.
//
// A chunk's frames are computed as the whole pass over the stream up to the chunk's end computes
// them, and the frame just before the chunk, computed last time without the samples that follow it,
// is computed again now that they have arrived. While the FIFO still holds every frame of the stream
// the chunk's activities therefore equal the whole pass over the audio fed so far. The chunk's output
// never waits for later audio: its last frames see no future context.

#include "platform/speaker_diarization/SortformerModel.h"
#include "platform/speaker_diarization/SpeakerCache.h"
#include "platform/speaker_diarization/StreamingSpeakerModel.h"

#include <memory>

namespace parlune::diarization {

class SortformerStreamState : public StreamingState {
public:
    std::int64_t framesProcessed() const override { return frames; }

    std::int64_t frames = 0;
    std::int64_t samples = 0;
    bool ended = false;        // a chunk that was not a whole number of frames closed the stream
    std::vector<float> recent; // the last samples of the stream, the next chunk's context
    SpeakerCacheState memory;
};

struct ChunkResult {
    std::shared_ptr<const SortformerStreamState> state;
    Rows activities; // [chunk frames, speakers]
};

class SortformerSpeakerModel : public StreamingSpeakerModel {
public:
    explicit SortformerSpeakerModel(std::shared_ptr<const SortformerModel> model);

    std::shared_ptr<const StreamingState> makeStreamingState() const override;
    // Computes at once; the future is ready when it is returned.
    std::future<FeedResult> feed(const tensor::Array& chunk, std::shared_ptr<const StreamingState> state,
                                 const StreamingParameters& parameters) override;
    double frameDurationSeconds() const override { return m_model->frameDurationSeconds(); }

    // The chunk's activities and the next state. Only the last chunk of a stream may hold a number
    // of samples that is not a whole number of frames. Throws std::invalid_argument otherwise.
    ChunkResult step(const std::vector<float>& samples, const SortformerStreamState& state,
                     const SpeakerCacheSettings& settings) const;

    // Runs above the threshold per speaker, as segments in seconds on the stream's time line
    // (frame f spans [f, f + 1) frame durations), ordered by start then speaker. Runs shorter than
    // the minimum duration are dropped after runs closer than the merge gap are joined.
    std::vector<SpeakerSegment> segments(const Rows& activities, std::int64_t firstFrame,
                                         const StreamingParameters& parameters) const;

    const SortformerModel& network() const { return *m_model; }

private:
    std::shared_ptr<const SortformerModel> m_model;
};

} // namespace parlune::diarization
