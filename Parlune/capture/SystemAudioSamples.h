#pragma once

// The per-buffer sample path of system-audio capture: first channel, resampling to 16 kHz,
// cleaning into [-1, 1], level and silence tracking. Qt-free and pure.

#include <cstdint>
#include <span>
#include <vector>

#include "platform/audio_capture/SystemAudioCapture.h"

namespace parlune::capture {

inline constexpr double kTargetSampleRate = 16000.0;

// The first channel of an interleaved float32 buffer, reading no more than `byteCount` allows.
// Empty when the buffer is not float32, has no data, no frame or no channel.
std::vector<float> firstChannel(const audio_capture::AudioBuffer& buffer);

// Linear-interpolation resampling of one buffer from `inputRate` to 16 kHz. No state carries over
// between buffers. The output has trunc(16000 / inputRate × n) values.
std::vector<float> resampleTo16k(std::span<const float> input, double inputRate);

// Non-finite values become 0; values at or below -1 become -1; values above 1 become 1.
void cleanSamples(std::vector<float>& samples);

float rootMeanSquare(std::span<const float> samples);

// Turns one platform buffer into cleaned 16 kHz mono samples; empty when the buffer is dropped
// (malformed, wrong format, a zero or non-finite rate, or nothing left after resampling).
std::vector<float> convertPlatformBuffer(const audio_capture::AudioBuffer& buffer);

// Counts consecutive quiet samples; silent after `silenceSampleThreshold` of them.
struct SystemAudioSignalTracker {
    std::int64_t silenceSampleThreshold = 80000;
    std::int64_t silentSampleCount = 0;
    bool hasReceivedAudio = false;

    void update(std::int64_t sampleCount, float rms);
    bool isSilent() const { return hasReceivedAudio && silentSampleCount >= silenceSampleThreshold; }
};

// When a capture was requested (system uptime in seconds) and whether its first buffer was logged.
struct CaptionStartupTiming {
    double requestedAt = 0;
    bool receivedAudio = false;
};

} // namespace parlune::capture
