#pragma once

// The streaming speaker model over the network. The stream runs in steps of a fixed number of output
// frames (the settings' chunk length), however the audio arrives: a step's feature frames, with one
// frame of context before and one after the chunk, are pre-encoded, run through the network behind
// the speaker cache and FIFO, and the chunk's activities become timed speaker segments.
//
// A step therefore waits for the audio of its right context, plus half an analysis window, before it
// runs; the last step, at finish(), runs on what there is (its right context cut short, or none). The
// activities equal those of running the model over the whole recording's features chunk by chunk,
// whatever the sizes of the pieces the audio arrived in.

#include "platform/speaker_diarization/SortformerModel.h"
#include "platform/speaker_diarization/SpeakerCache.h"
#include "platform/speaker_diarization/StreamingSpeakerModel.h"

#include <memory>

namespace parlune::diarization {

class SortformerStreamState : public StreamingState {
public:
    std::int64_t framesProcessed() const override { return frames; }

    std::int64_t frames = 0;   // output frames whose activities were given
    std::int64_t samples = 0;  // samples received
    bool ended = false;        // finished: the last step ran
    std::vector<float> recent; // the stream's samples from the next step's context on
    SpeakerCacheState memory;
};

struct ChunkResult {
    std::shared_ptr<const SortformerStreamState> state;
    Rows activities; // [frames of the steps that ran, speakers], from the state's frames before the call
};

class SortformerSpeakerModel : public StreamingSpeakerModel {
public:
    explicit SortformerSpeakerModel(std::shared_ptr<const SortformerModel> model);

    std::shared_ptr<const StreamingState> makeStreamingState() const override;
    // Computes at once; the future is ready when it is returned.
    std::future<FeedResult> feed(const tensor::Array& chunk, std::shared_ptr<const StreamingState> state,
                                 const StreamingParameters& parameters) override;
    std::future<FeedResult> finish(std::shared_ptr<const StreamingState> state,
                                   const StreamingParameters& parameters) override;
    double frameDurationSeconds() const override { return m_model->frameDurationSeconds(); }

    // Takes samples (any number) and runs every step whose audio is complete; returns the activities
    // of those steps and the next state. Throws std::invalid_argument once the stream has finished.
    ChunkResult step(const std::vector<float>& samples, const SortformerStreamState& state,
                     const SpeakerCacheSettings& settings) const;
    // Runs the steps left at the end of the stream and closes it (a closed stream gives nothing more).
    ChunkResult finish(const SortformerStreamState& state, const SpeakerCacheSettings& settings) const;

    // Runs above the threshold per speaker, as segments in seconds on the stream's time line
    // (frame f spans [f, f + 1) frame durations), ordered by start then speaker. Runs shorter than
    // the minimum duration are dropped after runs closer than the merge gap are joined.
    std::vector<SpeakerSegment> segments(const Rows& activities, std::int64_t firstFrame,
                                         const StreamingParameters& parameters) const;

    const SortformerModel& network() const { return *m_model; }

private:
    // Runs the steps the state's samples complete; with `final`, every step left.
    void run(SortformerStreamState& state, const SpeakerCacheSettings& settings, bool final, Rows& activities) const;
    SpeakerCacheSettings settingsFor(const StreamingParameters& parameters) const;
    FeedResult fedResult(ChunkResult step, std::int64_t firstFrame, const StreamingParameters& parameters) const;

    std::shared_ptr<const SortformerModel> m_model;
};

} // namespace parlune::diarization
