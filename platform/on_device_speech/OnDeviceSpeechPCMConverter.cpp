/*
 * Cuts mono float samples into bounded chunks, cleans them and hands them on either as floats or
 * as 16-bit integers. The constructor decides once which of the two applies and rejects formats it
 * cannot serve, so later calls only follow that choice. No samples are held back between calls.
 */
#include "platform/on_device_speech/OnDeviceSpeechPCMConverter.h"

#include <algorithm>
#include <cmath>

#include "platform/on_device_speech/OnDeviceSpeechTypes.h"

namespace parlune::on_device_speech {

namespace {

// NaN has to be caught before the clamp, which would let it through, and rounding NaN to an
// integer gives no defined result. Infinities become silence too, not full scale.
float cleaned(float sample)
{
    if (!std::isfinite(sample))
        return 0.0f;
    return std::clamp(sample, -1.0f, 1.0f);
}

// Expects a cleaned sample. Scaling by 32767 keeps both ends in range: 1.0 gives 32767, -1.0 gives
// -32767, and 0.5 gives 16383.5, which rounds away from zero to 16384.
std::int16_t toInt16(float sample)
{
    return static_cast<std::int16_t>(std::lround(sample * 32767.0f));
}

} // namespace

OnDeviceSpeechPCMConverter::OnDeviceSpeechPCMConverter(const AudioFormat& outputFormat)
    : m_outputFormat(outputFormat), m_inputFormat{inputSampleRate, 1, SampleType::float32}
{
    // The finite check is needed because NaN would pass the comparison with zero.
    if (!std::isfinite(outputFormat.sampleRate) || outputFormat.sampleRate <= 0 || outputFormat.channels <= 0)
        throw OnDeviceSpeechError(OnDeviceSpeechErrorKind::audioFormat);
    if (outputFormat == m_inputFormat)
        return;
    // Rate conversion is never needed by the recognizer we ship; a format that would need it has no converter.
    if (outputFormat.sampleRate != inputSampleRate || outputFormat.channels != 1)
        throw OnDeviceSpeechError(OnDeviceSpeechErrorKind::audioFormat);
    // Rate and channel count match the input at this point, so only the sample type is left to
    // convert.
    m_converts = true;
}

// Scales the frame count by the rate ratio, rounds up and adds 256 spare frames, with a floor of
// 1024. At equal rates, 100 frames give 1024 and 4096 frames give 4352.
std::int64_t OnDeviceSpeechPCMConverter::outputCapacity(std::int64_t inputFrames, double outputSampleRate)
{
    const auto needed =
        static_cast<std::int64_t>(std::ceil(static_cast<double>(inputFrames) * outputSampleRate / inputSampleRate));
    return std::max<std::int64_t>(needed + 256, 1024);
}

std::vector<AudioBuffer> OnDeviceSpeechPCMConverter::makeAnalyzerBuffers(std::span<const float> samples) const
{
    if (finished)
        throw OnDeviceSpeechError(OnDeviceSpeechErrorKind::notRunning);
    std::vector<AudioBuffer> buffers;
    // The last chunk may be shorter than the others, and empty input yields no buffers.
    for (std::size_t begin = 0; begin < samples.size(); begin += maxChunkFrames) {
        const std::size_t count = std::min<std::size_t>(maxChunkFrames, samples.size() - begin);
        AudioBuffer chunk{m_inputFormat, static_cast<std::int64_t>(count), {}, {}};
        chunk.floats.resize(count);
        std::transform(samples.begin() + static_cast<std::ptrdiff_t>(begin),
                       samples.begin() + static_cast<std::ptrdiff_t>(begin + count), chunk.floats.begin(), cleaned);
        if (!m_converts) {
            buffers.push_back(std::move(chunk));
            continue;
        }
        for (auto& converted : convertBuffer(chunk, false))
            buffers.push_back(std::move(converted));
    }
    return buffers;
}

std::vector<AudioBuffer> OnDeviceSpeechPCMConverter::convertBuffer(const std::optional<AudioBuffer>& input,
                                                                   bool /*endOfStream*/) const
{
    std::vector<AudioBuffer> out;
    if (!m_converts || !input)
        return out; // a sample-type conversion holds no frames back, so a flush has nothing to give
    if (input->format != m_inputFormat || input->frameLength() > input->frameCapacity)
        throw OnDeviceSpeechError(OnDeviceSpeechErrorKind::audioConversion);
    // At equal rates the capacity exceeds the frame count, so the loop below fills a single
    // buffer; it would split the output if the capacity were ever smaller.
    const std::int64_t frames = input->frameLength();
    const std::int64_t capacity = outputCapacity(frames, m_outputFormat.sampleRate);
    for (std::int64_t done = 0; done < frames;) {
        AudioBuffer buffer{m_outputFormat, capacity, {}, {}};
        const std::int64_t count = std::min(capacity, frames - done);
        buffer.ints.resize(static_cast<std::size_t>(count));
        for (std::int64_t i = 0; i < count; ++i)
            buffer.ints[static_cast<std::size_t>(i)] =
                toInt16(cleaned(input->floats[static_cast<std::size_t>(done + i)]));
        done += count;
        out.push_back(std::move(buffer));
    }
    return out;
}

} // namespace parlune::on_device_speech
