/*
 * Checks how float samples become the buffers a recognizer takes: their division into chunks, the
 * cleaning and scaling of values, the capacity of output buffers, and the errors for bad formats
 * or late samples. The tests use two accepted formats, 16 kHz mono as int16, which needs
 * conversion, and as float32, which does not. They pin exact numbers, so a change to rounding,
 * scaling or head-room shows up here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "platform/on_device_speech/OnDeviceSpeechPCMConverter.h"
#include "platform/on_device_speech/OnDeviceSpeechTypes.h"

using namespace parlune::on_device_speech;

namespace {

const AudioFormat recognizerFormat{16000, 1, SampleType::int16};

// Gives the kind of error the constructor throws for a format.
OnDeviceSpeechErrorKind creationError(const AudioFormat& format)
{
    try {
        OnDeviceSpeechPCMConverter converter(format);
    } catch (const OnDeviceSpeechError& error) {
        return error.kind();
    }
    // ADD_FAILURE rather than FAIL, since FAIL returns without a value and works only in void
    // functions.
    ADD_FAILURE() << "created";
    return OnDeviceSpeechErrorKind::unavailable;
}

} // namespace

TEST(OnDeviceSpeechPCMConverter, ChunksIntoSecondsInOrder)
{
    // 40000 samples are two and a half seconds at 16 kHz, so the last buffer is a short one of
    // 8000 frames.
    std::vector<float> samples(40000);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<float>(i % 1000) / 1000.0f;
    const OnDeviceSpeechPCMConverter converter(recognizerFormat);
    const auto buffers = converter.makeAnalyzerBuffers(samples);
    ASSERT_EQ(buffers.size(), 3u);
    EXPECT_EQ(buffers[0].frameLength(), 16000);
    EXPECT_EQ(buffers[1].frameLength(), 16000);
    EXPECT_EQ(buffers[2].frameLength(), 8000);
    for (const auto& buffer : buffers)
        EXPECT_EQ(buffer.format, recognizerFormat);
    // Order is kept across buffers: sample 16 500 is the 500th of the second buffer.
    EXPECT_EQ(buffers[1].ints[500], static_cast<std::int16_t>(std::lround(0.5f * 32767)));
    // No samples give no buffers, not one empty buffer.
    EXPECT_TRUE(converter.makeAnalyzerBuffers({}).empty());
}

TEST(OnDeviceSpeechPCMConverter, CleansSamples)
{
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<float> samples{std::nanf(""), inf, -inf, 1.5f, -2.0f, 0.25f, -1.0f};
    // NaN and both infinities become silence, while finite values are clamped to the range -1 to
    // 1. Scaling by 32767 on both sides means -1 gives -32767, not -32768; 0.25 gives 8191.75,
    // rounded to 8192.
    const std::vector<std::int16_t> converted{0, 0, 0, 32767, -32767, 8192, -32767};
    const OnDeviceSpeechPCMConverter toInt16(recognizerFormat);
    EXPECT_EQ(toInt16.makeAnalyzerBuffers(samples).at(0).ints, converted);

    const std::vector<float> cleaned{0, 0, 0, 1.0f, -1.0f, 0.25f, -1.0f};
    const OnDeviceSpeechPCMConverter asIs(AudioFormat{16000, 1, SampleType::float32});
    EXPECT_EQ(asIs.makeAnalyzerBuffers(samples).at(0).floats, cleaned);
}

TEST(OnDeviceSpeechPCMConverter, EqualFormatsPassBuffersOnUnconverted)
{
    const OnDeviceSpeechPCMConverter converter(AudioFormat{16000, 1, SampleType::float32});
    EXPECT_FALSE(converter.hasPlatformConverter());
    const auto buffers = converter.makeAnalyzerBuffers(std::vector<float>(100, 0.5f));
    ASSERT_EQ(buffers.size(), 1u);
    EXPECT_EQ(buffers[0].format, converter.inputFormat());
    // Without a conversion the capacity is the number of frames, with no minimum or head-room.
    EXPECT_EQ(buffers[0].frameCapacity, 100);
    EXPECT_TRUE(converter.convertBuffer(std::nullopt, true).empty());
}

TEST(OnDeviceSpeechPCMConverter, OutputCapacity)
{
    struct Case {
        std::int64_t frames;
        double rate;
        std::int64_t capacity;
    };
    // The capacity is the frame count scaled from 16 kHz to the output rate, rounded up, plus 256,
    // and at least 1024. 1000 frames at 22050 Hz make 1378.125, so 1379 + 256 = 1635; 100 frames
    // at 48000 Hz make only 556 and get 1024.
    for (const auto& c : {Case{100, 48000, 1024}, Case{16000, 48000, 48256}, Case{0, 16000, 1024},
                          Case{16000, 16000, 16256}, Case{1000, 22050, 1635}}) {
        EXPECT_EQ(OnDeviceSpeechPCMConverter::outputCapacity(c.frames, c.rate), c.capacity)
            << c.frames << " @ " << c.rate;
    }
    const OnDeviceSpeechPCMConverter converter(recognizerFormat);
    EXPECT_EQ(converter.makeAnalyzerBuffers(std::vector<float>(100)).at(0).frameCapacity, 1024);
}

TEST(OnDeviceSpeechPCMConverter, FlushAndFinished)
{
    OnDeviceSpeechPCMConverter converter(recognizerFormat);
    // Flushing with no input yet gives nothing and is not an error.
    EXPECT_TRUE(converter.convertBuffer(std::nullopt, true).empty());
    // Once this flag is set, new samples are refused with notRunning.
    converter.finished = true;
    try {
        converter.makeAnalyzerBuffers(std::vector<float>(10));
        FAIL() << "accepted samples after the end";
    } catch (const OnDeviceSpeechError& error) {
        EXPECT_EQ(error.kind(), OnDeviceSpeechErrorKind::notRunning);
        EXPECT_STREQ(error.what(), "On-device speech is not running. Start a new recording.");
    }
}

TEST(OnDeviceSpeechPCMConverter, RefusesUnusableFormats)
{
    // 48 kHz and stereo are sound formats in themselves, but the converter refuses them as it does
    // zero and NaN.
    for (const auto& format : {AudioFormat{0, 1, SampleType::int16}, AudioFormat{16000, 0, SampleType::int16},
                               AudioFormat{std::nan(""), 1, SampleType::int16},
                               AudioFormat{48000, 1, SampleType::int16}, AudioFormat{16000, 2, SampleType::int16}})
        EXPECT_EQ(creationError(format), OnDeviceSpeechErrorKind::audioFormat)
            << format.sampleRate << "/" << format.channels;
    EXPECT_EQ(messageOf(OnDeviceSpeechErrorKind::audioFormat),
              "On-device speech could not select a compatible audio format.");
}

TEST(OnDeviceSpeechPCMConverter, RefusesBuffersOfAnotherFormat)
{
    const OnDeviceSpeechPCMConverter converter(recognizerFormat);
    // The buffer has the converter's output format, int16, whereas its input is float32.
    AudioBuffer wrong{recognizerFormat, 10, {}, std::vector<std::int16_t>(10)};
    try {
        converter.convertBuffer(wrong, false);
        FAIL() << "converted a buffer of the output format";
    } catch (const OnDeviceSpeechError& error) {
        EXPECT_EQ(error.kind(), OnDeviceSpeechErrorKind::audioConversion);
    }
}
