// The PulseAudio backend against a private server started by the test.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <numeric>
#include <thread>

#include "platform/audio_capture/SystemAudioCapture.h"
#include "platform/audio_capture/tests/PulseTestServer.h"

using namespace parlune::audio_capture;
using parlune::testing::PulseTestServer;

namespace {

// Collects what a stream delivers.
class Recorder final : public AudioStreamOutput {
public:
    void didOutputAudioBuffer(const AudioBuffer& buffer) noexcept override
    {
        std::lock_guard lock(m_mutex);
        formatsOk = formatsOk && buffer.format == SampleFormat::float32 && buffer.sampleRate == 16000 &&
                    buffer.channelCount == 1 &&
                    buffer.byteCount >= static_cast<size_t>(buffer.frameCount) * sizeof(float);
        const auto* values = static_cast<const float*>(buffer.data);
        samples.insert(samples.end(), values, values + buffer.frameCount);
        bufferFrames.push_back(buffer.frameCount);
    }
    void didStopWithError(const std::string& description) noexcept override
    {
        std::lock_guard lock(m_mutex);
        failure = description;
        failed = true;
    }

    double energySince(size_t from)
    {
        std::lock_guard lock(m_mutex);
        double sum = 0;
        for (size_t i = from; i < samples.size(); ++i)
            sum += double(samples[i]) * samples[i];
        return samples.size() > from ? std::sqrt(sum / double(samples.size() - from)) : 0.0;
    }
    size_t count()
    {
        std::lock_guard lock(m_mutex);
        return samples.size();
    }

    std::mutex m_mutex;
    std::vector<float> samples;
    std::vector<std::int64_t> bufferFrames;
    bool formatsOk = true;
    std::atomic<bool> failed{false};
    std::string failure;
};

// Half a second of a 440 Hz tone at 48 kHz stereo, amplitude 0.5.
std::filesystem::path writeTone(const std::filesystem::path& folder)
{
    const auto path = folder / "tone.wav";
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    std::vector<float> frames(24000 * 2);
    for (size_t i = 0; i < 24000; ++i)
        frames[2 * i] = frames[2 * i + 1] = 0.5f * float(std::sin(2 * M_PI * 440 * double(i) / 48000));
    sf_writef_float(file, frames.data(), 24000);
    sf_close(file);
    return path;
}

class PulseAudioCaptureTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!PulseTestServer::binaryAvailable())
            GTEST_SKIP() << "pulseaudio is not installed";
        std::string error;
        ASSERT_TRUE(server.start(error)) << error;
        PulseAudioOptions options;
        options.serverAddress = server.serverAddress();
        capture = makePulseAudioCapture(options);
    }

    PulseTestServer server;
    std::unique_ptr<SystemAudioCapture> capture;
};

} // namespace

TEST(PulseAudioCaptureNoServer, unreachableServerIsAConnectionError)
{
    PulseAudioOptions options;
    options.serverAddress = "unix:/nonexistent/parlune/native";
    auto capture = makePulseAudioCapture(options);
    try {
        capture->resolveSource();
        FAIL() << "resolved without a server";
    } catch (const AudioCaptureError& error) {
        EXPECT_EQ(error.kind(), AudioCaptureErrorKind::connectionFailed);
        EXPECT_NE(std::string(error.what()).find("sound server"), std::string::npos) << error.what();
    }
}

TEST_F(PulseAudioCaptureTest, resolvesTheDefaultSinksMonitor)
{
    const CaptureSource source = capture->resolveSource();
    EXPECT_EQ(source.sinkName, "parlune_test");
    EXPECT_EQ(source.monitorSourceName, "parlune_test.monitor");
}

TEST_F(PulseAudioCaptureTest, capturesPlaybackAsSmallMono16kFloatBuffersAndFollowsTheDefaultSink)
{
    Recorder recorder;
    auto stream = capture->makeStream(capture->resolveSource(), StreamConfiguration{}, recorder);
    stream->start();

    const auto tone = writeTone(server.root());
    ASSERT_EQ(server.play(tone), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const size_t afterFirst = recorder.count();
    // A 0.5-amplitude sine has an RMS of about 0.35 after the stereo-to-mono mix.
    EXPECT_GT(recorder.energySince(0), 0.1);
    EXPECT_GE(afterFirst, 8000u * 9 / 10);

    // A new default sink: the stream moves to its monitor, and playback on the old sink is not heard.
    ASSERT_EQ(server.pactl("load-module module-null-sink sink_name=second rate=44100 channels=2 >/dev/null"), 0);
    ASSERT_EQ(server.pactl("set-default-sink second"), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const size_t beforeOld = recorder.count();
    ASSERT_EQ(server.play(tone, "parlune_test"), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_LT(recorder.energySince(beforeOld), 0.01);
    const size_t beforeNew = recorder.count();
    ASSERT_EQ(server.play(tone, "second"), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_GT(recorder.energySince(beforeNew), 0.1);

    stream->stop();
    std::lock_guard lock(recorder.m_mutex);
    EXPECT_TRUE(recorder.formatsOk);
    EXPECT_FALSE(recorder.failed.load());
    // Fragments of about 50 ms were asked for; allow the server some slack.
    std::vector<std::int64_t> frames = recorder.bufferFrames;
    std::nth_element(frames.begin(), frames.begin() + frames.size() / 2, frames.end());
    EXPECT_LE(frames[frames.size() / 2], 2400);
}

TEST_F(PulseAudioCaptureTest, aLostServerEndsTheStreamWithAnError)
{
    Recorder recorder;
    auto stream = capture->makeStream(capture->resolveSource(), StreamConfiguration{}, recorder);
    stream->start();
    server.stop();
    for (int i = 0; i < 200 && !recorder.failed; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(recorder.failed);
    EXPECT_NE(recorder.failure.find("sound server"), std::string::npos) << recorder.failure;
    stream->stop(); // after a failure stop is still safe
}

TEST_F(PulseAudioCaptureTest, keepsCapturingTheNewDefaultWhenTheMonitoredSinkGoesAway)
{
    // A capture source that is not a monitor, made the default: where the server would put an
    // orphaned record stream.
    ASSERT_EQ(server.pactl("load-module module-null-source source_name=microphone >/dev/null"), 0);
    ASSERT_EQ(server.pactl("set-default-source microphone"), 0);
    ASSERT_EQ(server.pactl("load-module module-null-sink sink_name=second >/dev/null"), 0);

    Recorder recorder;
    auto stream = capture->makeStream(capture->resolveSource(), StreamConfiguration{}, recorder);
    stream->start();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(server.pactl("unload-module $(PULSE_SERVER='" + server.serverAddress() +
                           "' pactl list short modules | awk '/sink_name=parlune_test/ {print $1}')"),
              0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    const size_t before = recorder.count();
    ASSERT_EQ(server.play(writeTone(server.root()), "second"), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_GT(recorder.energySince(before), 0.1);
    EXPECT_FALSE(recorder.failed.load()) << recorder.failure;
    stream->stop();
}
