#pragma once

// A scripted speaker model for tests: every fed chunk is recorded, the state advances by the chunk's
// frames (rounded up), and a script decides the segments or the error of each feed.

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "platform/speaker_diarization/StreamingSpeakerModel.h"

namespace parlune::diarization {

class FakeSpeakerModel : public StreamingSpeakerModel {
public:
    struct Feed {
        std::vector<float> samples; // as fed, padding included
        std::int64_t framesBefore = 0;
        StreamingParameters parameters;
    };
    // Receives the feed's index and record; returns the segments, or throws to fail the feed.
    using Script = std::function<std::vector<SpeakerSegment>(std::size_t index, const Feed& feed)>;

    explicit FakeSpeakerModel(SpeakerModelTiming timing = {}, Script script = {});

    std::shared_ptr<const StreamingState> makeStreamingState() const override;
    std::future<FeedResult> feed(const tensor::Array& chunk, std::shared_ptr<const StreamingState> state,
                                 const StreamingParameters& parameters) override;
    // Gives no segments and keeps the state; counted in finishes().
    std::future<FeedResult> finish(std::shared_ptr<const StreamingState> state,
                                   const StreamingParameters& parameters) override;
    double frameDurationSeconds() const override { return m_timing.frameDurationSeconds(); }

    void setScript(Script script);
    std::vector<Feed> feeds() const;
    std::size_t finishes() const;

private:
    SpeakerModelTiming m_timing;
    mutable std::mutex m_mutex;
    Script m_script;
    std::vector<Feed> m_feeds;
    std::size_t m_finishes = 0;
};

} // namespace parlune::diarization
