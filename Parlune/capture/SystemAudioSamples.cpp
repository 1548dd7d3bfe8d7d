/*
 * Converts one platform buffer at a time into cleaned 16 kHz mono floats and judges loudness and
 * silence from the result. convertPlatformBuffer runs the chain: channel extraction, resampling
 * where the rate differs, then cleaning. An empty vector means a dropped buffer at each stage. The
 * tracker is the one piece that remembers anything between buffers.
 */
#include "Parlune/capture/SystemAudioSamples.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace parlune::capture {

std::vector<float> firstChannel(const audio_capture::AudioBuffer& buffer)
{
    if (buffer.format != audio_capture::SampleFormat::float32 || !buffer.data || buffer.frameCount < 1 ||
        buffer.channelCount < 1)
        return {};
    const auto channels = static_cast<std::size_t>(buffer.channelCount);
    // Use only the whole frames that lie inside the reported data length.
    const std::size_t framesInData = buffer.byteCount / (channels * sizeof(float));
    // With 2 channels a frame takes 8 bytes, so 20 bytes yield 2 frames even if frameCount says 3.
    const std::size_t frames = std::min(static_cast<std::size_t>(buffer.frameCount), framesInData);
    if (frames == 0)
        return {}; // a shorter buffer than one frame: memcpy must not see the empty vector's null data
    std::vector<float> out(frames);
    const auto* bytes = static_cast<const unsigned char*>(buffer.data);
    if (channels == 1) {
        std::memcpy(out.data(), bytes, frames * sizeof(float));
    } else {
        // memcpy per value: the platform's pointer need not be float-aligned.
        for (std::size_t i = 0; i < frames; ++i)
            std::memcpy(&out[i], bytes + i * channels * sizeof(float), sizeof(float));
    }
    return out;
}

std::vector<float> resampleTo16k(std::span<const float> input, double inputRate)
{
    const std::size_t n = input.size();
    // The negated comparison also rejects a NaN rate.
    if (n == 0 || !(inputRate > 0) || !std::isfinite(inputRate))
        return {};
    const double ratio = kTargetSampleRate / inputRate;
    const double length = ratio * static_cast<double>(n);
    if (!(length >= 1) || length > 1e9)
        return {};
    const auto m = static_cast<std::size_t>(length);
    const auto step = static_cast<float>(inputRate / kTargetSampleRate);
    const auto last = static_cast<float>(n - 1);
    std::vector<float> out(m);
    for (std::size_t i = 0; i < m; ++i) {
        // From 8000 Hz, 3 values become 6 at step 0.5. The last position, 2.5, is clamped to 2,
        // where no right neighbour exists, so the final input value is repeated.
        const float position = std::clamp(static_cast<float>(i) * step, 0.0f, last);
        const auto k = static_cast<std::size_t>(position);
        const float f = position - static_cast<float>(k);
        out[i] = k + 1 < n ? input[k] + f * (input[k + 1] - input[k]) : input[n - 1];
    }
    return out;
}

void cleanSamples(std::vector<float>& samples)
{
    for (float& value : samples) {
        // Must come first: NaN fails both range comparisons and would stay in place.
        if (!std::isfinite(value))
            value = 0;
        else if (value <= -1)
            value = -1;
        else if (value > 1)
            value = 1;
    }
}

float rootMeanSquare(std::span<const float> samples)
{
    if (samples.empty())
        return 0;
    double sum = 0;
    for (float value : samples)
        sum += static_cast<double>(value) * value;
    return static_cast<float>(std::sqrt(sum / static_cast<double>(samples.size())));
}

std::vector<float> convertPlatformBuffer(const audio_capture::AudioBuffer& buffer)
{
    if (!(buffer.sampleRate > 0) || !std::isfinite(buffer.sampleRate))
        return {};
    std::vector<float> samples = firstChannel(buffer);
    if (samples.empty())
        return {};
    // Rates within 1 Hz of the target, such as 16000.5, pass through without resampling.
    if (std::abs(buffer.sampleRate - kTargetSampleRate) > 1)
        samples = resampleTo16k(samples, buffer.sampleRate);
    // Cleaning follows resampling because interpolation can spread one NaN to neighbouring
    // outputs.
    cleanSamples(samples);
    return samples;
}

void SystemAudioSignalTracker::update(std::int64_t sampleCount, float rms)
{
    if (sampleCount < 1)
        return;
    hasReceivedAudio = true;
    // The default threshold is 5 s at 16 kHz. The count stops there, so 79900 plus 320 gives
    // 80000, and a single louder batch returns it to 0. A non-finite level counts as quiet.
    if (!std::isfinite(rms) || rms < 1e-4f)
        silentSampleCount = std::min(silentSampleCount + sampleCount, silenceSampleThreshold);
    else
        silentSampleCount = 0;
}

} // namespace parlune::capture
