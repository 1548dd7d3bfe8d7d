/*
 * Wraps another engine and counts the audio its sessions have finished decoding, so that a test
 * thread can sleep until a given amount is through. Sessions opened here pass their calls to an
 * inner session and report decoded buffers to one shared DecodedFrames, which wakes its waiters.
 */
#include "platform/on_device_speech/testing/CountingSpeechEngine.h"

namespace parlune::on_device_speech::testing {

void DecodedFrames::add(std::int64_t frames)
{
    {
        const std::lock_guard lock(m_mutex);
        m_frames += frames;
    }
    m_changed.notify_all();
}

void DecodedFrames::fail()
{
    {
        const std::lock_guard lock(m_mutex);
        m_failed = true;
    }
    m_changed.notify_all();
}

std::int64_t DecodedFrames::count() const
{
    const std::lock_guard lock(m_mutex);
    return m_frames;
}

// A failure is permanent and wins over the count: after fail() this returns false even if enough
// frames were decoded. With 8000 of 16000 frames at the time limit it returns false as well.
bool DecodedFrames::waitFor(std::int64_t frames, std::chrono::milliseconds bound)
{
    std::unique_lock lock(m_mutex);
    m_changed.wait_for(lock, bound, [&] { return m_failed || m_frames >= frames; });
    return !m_failed && m_frames >= frames;
}

namespace {

class CountingSession final : public SpeechEngineSession {
public:
    CountingSession(std::unique_ptr<SpeechEngineSession> inner, std::shared_ptr<DecodedFrames> decoded)
        : m_inner(std::move(inner)), m_decoded(std::move(decoded))
    {
    }
    void process(const AudioBuffer& buffer, const ResultSink& sink) override
    {
        try {
            m_inner->process(buffer, sink);
        } catch (...) {
            m_decoded->fail();
            throw;
        }
        // Added only once the inner call has returned, so a waiter is not woken for frames still
        // being decoded.
        m_decoded->add(buffer.frameLength());
    }
    void finish(const ResultSink& sink) override { m_inner->finish(sink); }

private:
    std::unique_ptr<SpeechEngineSession> m_inner;
    std::shared_ptr<DecodedFrames> m_decoded;
};

} // namespace

CountingSpeechEngine::CountingSpeechEngine(std::shared_ptr<SpeechEngine> engine, std::shared_ptr<DecodedFrames> decoded)
    : m_engine(std::move(engine)), m_decoded(std::move(decoded))
{
}

std::unique_ptr<SpeechEngineSession> CountingSpeechEngine::open(const std::string& locale)
{
    return std::make_unique<CountingSession>(m_engine->open(locale), m_decoded);
}

} // namespace parlune::on_device_speech::testing
