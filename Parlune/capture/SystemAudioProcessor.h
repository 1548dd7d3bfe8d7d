#pragma once

// What happens to each captured buffer before it reaches the main thread: conversion and cleaning,
// the diagnostic ring, the level, the start-up timing events and the silence tracker. The tracker
// and the timing are touched only under the processing lock, which serialises buffer delivery
// with the start and stop steps that reset them. Qt-free.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Parlune/capture/CaptureRingBuffer.h"
#include "Parlune/capture/SystemAudioSamples.h"

namespace parlune::capture {

struct ProcessedBatch {
    std::vector<float> samples; // cleaned 16 kHz mono
    float rms = 0;
    bool isSilent = false;
};

class SystemAudioProcessor {
public:
    using Clock = std::function<double()>;                    // system uptime in seconds
    using EventLog = std::function<void(const std::string&)>; // one start-up timing line

    SystemAudioProcessor(Clock uptime, EventLog startupLog);

    // Steps of a capture start and stop.
    void resetForStart(); // both rings and the tracker
    void setStartupTiming(std::optional<CaptionStartupTiming> timing);
    std::optional<CaptionStartupTiming> startupTiming() const;

    // The sample path up to the hand-off: nothing when the buffer is dropped.
    std::optional<ProcessedBatch> process(const audio_capture::AudioBuffer& buffer);

    CaptureRingBuffer& ring() { return m_ring; }
    DiagnosticAudioRing& diagnosticRing() { return m_diagnostic; }
    SystemAudioSignalTracker tracker() const;
    double uptime() const { return m_uptime(); }
    void log(const std::string& event) const;

private:
    void recordStartupTiming(std::int64_t frames, double sampleRate, float rms); // processing lock held

    Clock m_uptime;
    EventLog m_startupLog;
    mutable std::mutex m_processingMutex;
    SystemAudioSignalTracker m_tracker;
    std::optional<CaptionStartupTiming> m_timing;
    CaptureRingBuffer m_ring;
    DiagnosticAudioRing m_diagnostic;
};

// Milliseconds between two uptimes, truncated.
long elapsedMilliseconds(double from, double to);

} // namespace parlune::capture
