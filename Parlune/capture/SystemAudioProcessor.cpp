/*
 * Turns each delivered buffer into cleaned 16 kHz samples with a level and a silence flag, and
 * logs how long a requested capture took to deliver its first buffer and its first audible one.
 * process hands the batch back to its caller and itself fills only the diagnostic ring, not
 * m_ring. The tracker and the timing share one mutex, so a reset or a new timing cannot land in
 * the middle of their update.
 */
#include "Parlune/capture/SystemAudioProcessor.h"

#include <cmath>
#include <cstdio>

namespace parlune::capture {

long elapsedMilliseconds(double from, double to)
{
    return static_cast<long>((to - from) * 1000.0);
}

SystemAudioProcessor::SystemAudioProcessor(Clock uptime, EventLog startupLog)
    : m_uptime(std::move(uptime)), m_startupLog(std::move(startupLog))
{
}

// Leaves the start-up timing and the silence threshold alone, so it may run before or after
// setStartupTiming.
void SystemAudioProcessor::resetForStart()
{
    m_ring.clear();
    m_diagnostic.reset();
    std::lock_guard lock(m_processingMutex);
    m_tracker.silentSampleCount = 0;
    m_tracker.hasReceivedAudio = false;
}

void SystemAudioProcessor::setStartupTiming(std::optional<CaptionStartupTiming> timing)
{
    std::lock_guard lock(m_processingMutex);
    m_timing = timing;
}

std::optional<CaptionStartupTiming> SystemAudioProcessor::startupTiming() const
{
    std::lock_guard lock(m_processingMutex);
    return m_timing;
}

SystemAudioSignalTracker SystemAudioProcessor::tracker() const
{
    std::lock_guard lock(m_processingMutex);
    return m_tracker;
}

void SystemAudioProcessor::log(const std::string& event) const
{
    if (m_startupLog)
        m_startupLog(event);
}

std::optional<ProcessedBatch> SystemAudioProcessor::process(const audio_capture::AudioBuffer& buffer)
{
    std::vector<float> samples = convertPlatformBuffer(buffer);
    if (samples.empty())
        return std::nullopt;
    m_diagnostic.append(samples);
    const float rms = rootMeanSquare(samples);

    std::lock_guard lock(m_processingMutex);
    recordStartupTiming(buffer.frameCount, buffer.sampleRate, rms);
    m_tracker.update(static_cast<std::int64_t>(samples.size()), rms);
    return ProcessedBatch{std::move(samples), rms, m_tracker.isSilent()};
}

// A loud first buffer logs both events. The audible event drops the timing, so later buffers log
// nothing until setStartupTiming supplies a new one. The clock and the log run under a
// non-recursive mutex and must not call back into methods that lock it.
void SystemAudioProcessor::recordStartupTiming(std::int64_t frames, double sampleRate, float rms)
{
    if (!m_timing)
        return;
    const long elapsed = elapsedMilliseconds(m_timing->requestedAt, m_uptime());
    char line[160];
    if (!m_timing->receivedAudio) {
        std::snprintf(line, sizeof line, "first_audio_buffer elapsed_ms=%ld frames=%ld sample_rate=%f", elapsed,
                      static_cast<long>(frames), sampleRate);
        log(line);
        m_timing->receivedAudio = true;
    }
    if (std::isfinite(rms) && rms >= 0.003f) {
        std::snprintf(line, sizeof line, "first_audible_buffer elapsed_ms=%ld", elapsed);
        log(line);
        m_timing.reset();
    }
}

} // namespace parlune::capture
