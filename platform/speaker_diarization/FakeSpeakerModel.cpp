/*
 * Answers every call at once, through a future that is already filled when it is returned. A state
 * is no more than an immutable frame count: makeStreamingState starts it at 0, and feed returns a
 * new one and leaves the caller's as it was. One mutex guards the script, the recorded feeds and
 * the finish count, so a test may read or change them while another thread feeds.
 */
#include "platform/speaker_diarization/FakeSpeakerModel.h"

#include <stdexcept>

namespace parlune::diarization {

namespace {

class FakeState : public StreamingState {
public:
    explicit FakeState(std::int64_t frames) : m_frames(frames) {}
    std::int64_t framesProcessed() const override { return m_frames; }

private:
    std::int64_t m_frames;
};

} // namespace

FakeSpeakerModel::FakeSpeakerModel(SpeakerModelTiming timing, Script script)
    : m_timing(timing), m_script(std::move(script))
{
}

std::shared_ptr<const StreamingState> FakeSpeakerModel::makeStreamingState() const
{
    return std::make_shared<FakeState>(0);
}

void FakeSpeakerModel::setScript(Script script)
{
    std::lock_guard lock(m_mutex);
    m_script = std::move(script);
}

std::vector<FakeSpeakerModel::Feed> FakeSpeakerModel::feeds() const
{
    std::lock_guard lock(m_mutex);
    return m_feeds;
}

std::size_t FakeSpeakerModel::finishes() const
{
    std::lock_guard lock(m_mutex);
    return m_finishes;
}

std::future<FeedResult> FakeSpeakerModel::finish(std::shared_ptr<const StreamingState> state,
                                                 const StreamingParameters&)
{
    std::promise<FeedResult> promise;
    // A null state fails through the future, not by a throw, and is not counted as a finish.
    if (!state) {
        promise.set_exception(std::make_exception_ptr(std::invalid_argument("no streaming state")));
        return promise.get_future();
    }
    {
        std::lock_guard lock(m_mutex);
        ++m_finishes;
    }
    promise.set_value(FeedResult{std::move(state), {}});
    return promise.get_future();
}

std::future<FeedResult> FakeSpeakerModel::feed(const tensor::Array& chunk, std::shared_ptr<const StreamingState> state,
                                               const StreamingParameters& parameters)
{
    std::promise<FeedResult> promise;
    try {
        if (!state)
            throw std::invalid_argument("no streaming state");
        Feed record;
        record.samples = chunk.toFloats();
        record.framesBefore = state->framesProcessed();
        record.parameters = parameters;
        const std::int64_t samplesPerFrame = static_cast<std::int64_t>(m_timing.subsamplingFactor) * m_timing.hopLength;
        const auto n = static_cast<std::int64_t>(record.samples.size());
        // Rounds up to whole frames: with a subsampling factor of 8 and a hop of 160 a frame is
        // 1280 samples, so 1281 samples make (1281 + 1279) / 1280 = 2 frames.
        const std::int64_t frames = (n + samplesPerFrame - 1) / samplesPerFrame;

        Script script;
        std::size_t index = 0;
        {
            // The feed is recorded before its script runs, so a feed that the script fails still
            // shows in feeds(). The script is copied here and called after the lock is released,
            // so it may itself call feeds() or setScript() without a deadlock.
            std::lock_guard lock(m_mutex);
            script = m_script;
            index = m_feeds.size();
            m_feeds.push_back(record);
        }
        FeedResult result;
        if (script)
            result.segments = script(index, record);
        result.state = std::make_shared<FakeState>(record.framesBefore + frames);
        promise.set_value(std::move(result));
    } catch (...) {
        promise.set_exception(std::current_exception());
    }
    return promise.get_future();
}

} // namespace parlune::diarization
