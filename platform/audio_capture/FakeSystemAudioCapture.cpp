/*
 * Stands in for a real capture backend by keeping counters, scripted errors and a list of the
 * outputs of running streams, all guarded by one mutex. makeStream() only creates a stream; its
 * start() adds the output to the list, where deliver() and failStream() pick the last one, and
 * stop() takes it out. A condition variable lets a test freeze a start midway and wait until it is
 * frozen.
 */
#include "platform/audio_capture/FakeSystemAudioCapture.h"

#include <algorithm>

namespace parlune::audio_capture {

// Holds plain references to the backend and the output, so both have to outlive the stream.
// Destroying a started stream stops it, which keeps a dangling output out of the list.
class FakeStream final : public SystemAudioStream {
public:
    FakeStream(FakeSystemAudioCapture& owner, AudioStreamOutput& output) : m_owner(owner), m_output(output) {}
    ~FakeStream() override { stop(); }

    void start() override
    {
        {
            std::unique_lock lock(m_owner.m_mutex);
            ++m_owner.m_startCount;
            ++m_owner.m_heldStarts;
            // Tells waitUntilStartIsHeld() that a start has arrived. The wait that follows gives
            // up the mutex while blocked, so releaseStart() can get in; without a hold it returns
            // at once.
            m_owner.m_changed.notify_all();
            m_owner.m_changed.wait(lock, [&] { return !m_owner.m_holdStart; });
            --m_owner.m_heldStarts;
            // Looked at after the hold, so an error set while the start is frozen still applies. A
            // start that throws never becomes a running stream, and stop() then does nothing.
            if (m_owner.m_startError)
                std::rethrow_exception(m_owner.m_startError);
        }
        // Called after the block has ended because it locks the same mutex, which is not
        // recursive.
        m_owner.streamStarted(&m_output);
        m_started = true;
    }

    void stop() noexcept override
    {
        if (!m_started)
            return;
        m_started = false;
        m_owner.streamStopped(&m_output);
    }

private:
    FakeSystemAudioCapture& m_owner;
    AudioStreamOutput& m_output;
    bool m_started = false;
};

CaptureSource FakeSystemAudioCapture::resolveSource()
{
    std::lock_guard lock(m_mutex);
    // Counted before the error check, so failed attempts are included.
    ++m_resolveCount;
    if (m_resolveError)
        std::rethrow_exception(m_resolveError);
    return CaptureSource{"fake_sink", "fake_sink.monitor", "Fake output"};
}

std::unique_ptr<SystemAudioStream> FakeSystemAudioCapture::makeStream(const CaptureSource&,
                                                                      const StreamConfiguration& configuration,
                                                                      AudioStreamOutput& output)
{
    std::lock_guard lock(m_mutex);
    ++m_streamsCreated;
    m_lastConfiguration = configuration;
    return std::make_unique<FakeStream>(*this, output);
}

void FakeSystemAudioCapture::setResolveError(std::exception_ptr error)
{
    std::lock_guard lock(m_mutex);
    m_resolveError = std::move(error);
}

void FakeSystemAudioCapture::setStartError(std::exception_ptr error)
{
    std::lock_guard lock(m_mutex);
    m_startError = std::move(error);
}

void FakeSystemAudioCapture::holdStart()
{
    std::lock_guard lock(m_mutex);
    m_holdStart = true;
}

void FakeSystemAudioCapture::releaseStart()
{
    std::lock_guard lock(m_mutex);
    m_holdStart = false;
    m_changed.notify_all();
}

void FakeSystemAudioCapture::waitUntilStartIsHeld()
{
    std::unique_lock lock(m_mutex);
    // Needs holdStart() beforehand: without a hold, the count rises and falls under a single lock
    // and is never seen above zero here.
    m_changed.wait(lock, [&] { return m_heldStarts > 0; });
}

bool FakeSystemAudioCapture::deliver(const std::vector<float>& interleaved, double sampleRate, int channels)
{
    AudioBuffer buffer;
    // The buffer points into the caller's vector without copying, so it is valid only during this
    // call.
    buffer.data = interleaved.data();
    buffer.byteCount = interleaved.size() * sizeof(float);
    // Six samples in two channels make three frames. A channel count of zero or less gives no
    // frames and avoids the division.
    buffer.frameCount = channels > 0 ? static_cast<std::int64_t>(interleaved.size()) / channels : 0;
    buffer.sampleRate = sampleRate;
    buffer.channelCount = channels;
    buffer.format = SampleFormat::float32;
    return deliver(buffer);
}

bool FakeSystemAudioCapture::deliver(const AudioBuffer& buffer)
{
    // Delivery is serialised like a real stream's single delivery thread.
    std::lock_guard lock(m_mutex);
    if (m_running.empty())
        return false;
    // Runs with the mutex held, so streamStopped() cannot complete in the middle of a callback.
    // The output must not call back into this object from here, as that would lock the mutex
    // again.
    m_running.back()->didOutputAudioBuffer(buffer);
    return true;
}

bool FakeSystemAudioCapture::failStream(const std::string& description)
{
    AudioStreamOutput* output = nullptr;
    {
        std::lock_guard lock(m_mutex);
        if (m_running.empty())
            return false;
        output = m_running.back();
        m_running.pop_back();
    }
    // Called without the mutex, so the output may stop its stream from within the callback.
    output->didStopWithError(description);
    return true;
}

void FakeSystemAudioCapture::streamStarted(AudioStreamOutput* output)
{
    std::lock_guard lock(m_mutex);
    m_running.push_back(output);
}

void FakeSystemAudioCapture::streamStopped(AudioStreamOutput* output)
{
    std::lock_guard lock(m_mutex);
    ++m_stopCount;
    // Finds nothing if failStream() has already removed the output; the stop is counted all the
    // same.
    m_running.erase(std::remove(m_running.begin(), m_running.end(), output), m_running.end());
}

int FakeSystemAudioCapture::resolveCount() const
{
    std::lock_guard lock(m_mutex);
    return m_resolveCount;
}
int FakeSystemAudioCapture::streamsCreated() const
{
    std::lock_guard lock(m_mutex);
    return m_streamsCreated;
}
int FakeSystemAudioCapture::startCount() const
{
    std::lock_guard lock(m_mutex);
    return m_startCount;
}
int FakeSystemAudioCapture::stopCount() const
{
    std::lock_guard lock(m_mutex);
    return m_stopCount;
}
int FakeSystemAudioCapture::runningStreams() const
{
    std::lock_guard lock(m_mutex);
    return static_cast<int>(m_running.size());
}
std::optional<StreamConfiguration> FakeSystemAudioCapture::lastConfiguration() const
{
    std::lock_guard lock(m_mutex);
    return m_lastConfiguration;
}

} // namespace parlune::audio_capture
