#pragma once

// Turns the session's 16 kHz mono float samples into buffers of the recognizer's format, in pieces of
// at most one second. Used by one recognition at a time, on the runtime's executor.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace parlune::on_device_speech {

enum class SampleType { float32, int16 };

struct AudioFormat {
    double sampleRate = 16000;
    int channels = 1;
    SampleType sampleType = SampleType::float32;
    bool operator==(const AudioFormat&) const = default;
};

// One buffer of non-interleaved mono frames; exactly one of the two sample vectors is used, by format.
struct AudioBuffer {
    AudioFormat format;
    std::int64_t frameCapacity = 0;
    std::vector<float> floats;
    std::vector<std::int16_t> ints;
    std::int64_t frameLength() const
    {
        return static_cast<std::int64_t>(format.sampleType == SampleType::float32 ? floats.size() : ints.size());
    }
};

class OnDeviceSpeechPCMConverter {
public:
    static constexpr double inputSampleRate = 16000;
    static constexpr std::int64_t maxChunkFrames = 16000;

    // Fails with audioFormat for a format without a usable rate or channel count, or one this
    // converter cannot produce (only the sample type is converted; the rate and mono layout stay).
    explicit OnDeviceSpeechPCMConverter(const AudioFormat& outputFormat);

    const AudioFormat& outputFormat() const { return m_outputFormat; }
    const AudioFormat& inputFormat() const { return m_inputFormat; }
    bool hasPlatformConverter() const { return m_converts; }

    // Chunks, cleans (non-finite → 0, clamp to [-1, 1]) and converts. Fails with notRunning once finished.
    std::vector<AudioBuffer> makeAnalyzerBuffers(std::span<const float> samples) const;
    // Converts one input buffer, or flushes (no input) at the end of the stream.
    std::vector<AudioBuffer> convertBuffer(const std::optional<AudioBuffer>& input, bool endOfStream) const;

    // Room given to one conversion's output: the rate ratio's need plus 256 frames, at least 1 024.
    static std::int64_t outputCapacity(std::int64_t inputFrames, double outputSampleRate);

    bool finished = false;

private:
    AudioFormat m_outputFormat;
    AudioFormat m_inputFormat;
    bool m_converts = false;
};

} // namespace parlune::on_device_speech
