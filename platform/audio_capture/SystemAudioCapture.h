#pragma once

// System-audio capture: the sound the computer plays, as a stream of PCM buffers. The Linux
// implementation records the monitor of the default output device through PulseAudio (which
// PipeWire also serves); tests use FakeSystemAudioCapture.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/Error.h"

namespace parlune::audio_capture {

enum class AudioCaptureErrorKind {
    connectionFailed, // the sound server could not be reached
    accessDenied,     // the sound server refused this client
    noOutputDevice,   // no default output device, or it has no monitor
    notAMonitor,      // the resolved source does not monitor the output device
    streamFailed,     // the record stream could not be created or started
};

class AudioCaptureError : public TypedError<AudioCaptureErrorKind> {
public:
    using TypedError::TypedError;
};

enum class SampleFormat { float32, int16, int32, other };

// One buffer as the stream delivers it. `data` is valid for `byteCount` bytes during the callback
// only; frames are interleaved.
struct AudioBuffer {
    const void* data = nullptr;
    std::size_t byteCount = 0;
    std::int64_t frameCount = 0;
    double sampleRate = 0;
    int channelCount = 0;
    SampleFormat format = SampleFormat::other;
};

// The device whose playback is captured and the source that carries it.
struct CaptureSource {
    std::string sinkName;
    std::string monitorSourceName;
    std::string description;
};

struct StreamConfiguration {
    double sampleRate = 16000;
    int channelCount = 1;
    double fragmentSeconds = 0.05; // latency asked of the server
};

// Receives a stream's buffers and its end. Both calls arrive on the stream's own delivery thread,
// one at a time; neither may throw.
class AudioStreamOutput {
public:
    virtual ~AudioStreamOutput() = default;
    virtual void didOutputAudioBuffer(const AudioBuffer& buffer) noexcept = 0;
    // The stream ended without being asked to (the server went away, the device vanished).
    virtual void didStopWithError(const std::string& description) noexcept = 0;
};

class SystemAudioStream {
public:
    virtual ~SystemAudioStream() = default;
    // Blocks until buffers flow; throws AudioCaptureError. Called once.
    virtual void start() = 0;
    // Blocks until no further callback can arrive; never throws; safe to call twice or after a failure.
    // Must not be called from the delivery thread.
    virtual void stop() noexcept = 0;
};

class SystemAudioCapture {
public:
    virtual ~SystemAudioCapture() = default;
    // Finds the current default output device and its monitor; throws AudioCaptureError.
    virtual CaptureSource resolveSource() = 0;
    // A stream over `source` that reports to `output` (which must outlive the stream).
    virtual std::unique_ptr<SystemAudioStream>
    makeStream(const CaptureSource& source, const StreamConfiguration& configuration, AudioStreamOutput& output) = 0;
};

struct PulseAudioOptions {
    std::string serverAddress; // empty: the default server (PULSE_SERVER, the session's socket)
    std::string clientName = "Parlune";
    double connectTimeoutSeconds = 5;
    // How long each later request (a lookup, a stream start) may go unanswered before it fails.
    double replyTimeoutSeconds = 5;
};

// The PulseAudio client: records the default sink's monitor and follows default-sink changes.
std::unique_ptr<SystemAudioCapture> makePulseAudioCapture(PulseAudioOptions options = {});

} // namespace parlune::audio_capture
