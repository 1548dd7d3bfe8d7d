#pragma once

// A scriptable capture backend for tests: it resolves a fixed source (or throws), creates streams
// that start (or throw) on demand, and lets the test push buffers and stream failures through the
// most recent stream's output, on whatever thread the test calls from.

#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/audio_capture/SystemAudioCapture.h"

namespace parlune::audio_capture {

class FakeSystemAudioCapture final : public SystemAudioCapture {
public:
    CaptureSource resolveSource() override;
    std::unique_ptr<SystemAudioStream> makeStream(const CaptureSource& source, const StreamConfiguration& configuration,
                                                  AudioStreamOutput& output) override;

    // Scripting. An error set here is thrown by the next calls until cleared.
    void setResolveError(std::exception_ptr error);
    void setStartError(std::exception_ptr error);
    // While held, stream starts block until releaseStart().
    void holdStart();
    void releaseStart();
    // Blocks until a start is waiting at the hold.
    void waitUntilStartIsHeld();

    // Delivers float32 frames (interleaved by `channels`) to the running stream. Returns false
    // when no stream is running.
    bool deliver(const std::vector<float>& interleaved, double sampleRate = 16000, int channels = 1);
    bool deliver(const AudioBuffer& buffer);
    // Ends the running stream as the server would when it goes away.
    bool failStream(const std::string& description);

    int resolveCount() const;
    int streamsCreated() const;
    int startCount() const;
    int stopCount() const;
    int runningStreams() const;
    std::optional<StreamConfiguration> lastConfiguration() const;

private:
    friend class FakeStream;
    void streamStarted(AudioStreamOutput* output);
    void streamStopped(AudioStreamOutput* output);

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::exception_ptr m_resolveError;
    std::exception_ptr m_startError;
    bool m_holdStart = false;
    int m_heldStarts = 0;
    int m_resolveCount = 0;
    int m_streamsCreated = 0;
    int m_startCount = 0;
    int m_stopCount = 0;
    std::vector<AudioStreamOutput*> m_running;
    std::optional<StreamConfiguration> m_lastConfiguration;
};

} // namespace parlune::audio_capture
