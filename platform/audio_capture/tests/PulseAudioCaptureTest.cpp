// The PulseAudio backend against a private server started by the test.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>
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
    // Runs on the stream's loop thread while the test thread reads the counters, hence the mutex.
    void didOutputAudioBuffer(const AudioBuffer& buffer) noexcept override
    {
        std::lock_guard lock(m_mutex);
        // Sticky: one bad buffer leaves it false for the rest of the test. For 800 frames at least
        // 3,200 bytes are required.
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
        // Written after the text, so a test that polls this flag without the mutex and sees true
        // can read the finished message.
        failed = true;
    }

    // Returns the root mean square of the samples from the given position on: 0.5 and -0.5 give
    // sqrt(0.5 / 2) = 0.5. With nothing new since that position it returns 0 rather than dividing
    // by zero.
    double energySince(size_t from)
    {
        std::lock_guard lock(m_mutex);
        double sum = 0;
        for (size_t i = from; i < samples.size(); ++i)
            sum += double(samples[i]) * samples[i];
        return samples.size() > from ? std::sqrt(sum / double(samples.size() - from)) : 0.0;
    }
    // Tests take this as a mark before playing something, then pass it to energySince to judge
    // only what came later.
    size_t count()
    {
        std::lock_guard lock(m_mutex);
        return samples.size();
    }

    // Public because a test locks it to read the fields directly.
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
    // Interleaved stereo, so 24,000 frames take 48,000 floats. Both channels get the same value,
    // which keeps the amplitude when they are mixed to mono.
    std::vector<float> frames(24000 * 2);
    for (size_t i = 0; i < 24000; ++i)
        frames[2 * i] = frames[2 * i + 1] = 0.5f * float(std::sin(2 * M_PI * 440 * double(i) / 48000));
    // Counts frames, not floats: 24,000 at 48 kHz is the half second.
    sf_writef_float(file, frames.data(), 24000);
    sf_close(file);
    return path;
}

// A unix socket in front of the test server that passes each connection's first `packets` client
// packets (the handshake) and then holds back everything the client sends: a server that accepts
// the connection and then stops answering. Native-protocol frames are a 20-byte descriptor whose
// first word is the big-endian payload length, then the payload.
class StallingRelay {
public:
    // Listens before the thread starts and before returning, so a client may connect as soon as
    // the object exists.
    StallingRelay(std::filesystem::path upstream, const std::filesystem::path& socketPath, int packets)
        : m_upstream(std::move(upstream)), m_path(socketPath), m_packets(packets)
    {
        m_listen = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address = addressOf(m_path);
        if (m_listen < 0 || ::bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(m_listen, 8) != 0)
            throw std::runtime_error(std::string("relay: ") + std::strerror(errno));
        m_thread = std::thread([this] { run(); });
    }
    // The thread sees the flag within about one 50 ms poll. It is joined before the links are
    // closed, because it uses them without a lock.
    ~StallingRelay()
    {
        m_stop = true;
        m_thread.join();
        for (Link& link : m_links)
            close(link);
        ::close(m_listen);
        ::unlink(m_path.c_str());
    }

    std::string address() const { return "unix:" + m_path.string(); }

private:
    // One client connection paired with its own connection to the real server; both descriptors
    // are -1 once closed.
    struct Link {
        int client;
        int server;
        std::string pending; // client bytes not yet cut into frames
        // Client frames forwarded so far, compared with the limit.
        int passed = 0;
    };

    static sockaddr_un addressOf(const std::filesystem::path& path)
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Copies at most one byte less than the field holds; the structure starts zeroed, so the
        // path stays terminated.
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        return address;
    }

    // Rebuilds the poll list on each pass: entry 0 is the listener, and link i has its client at 1
    // + 2i and its server at 2 + 2i, so link 1 uses entries 3 and 4.
    void run()
    {
        while (!m_stop) {
            std::vector<pollfd> fds{{m_listen, POLLIN, 0}};
            for (const Link& link : m_links) {
                fds.push_back({link.client, POLLIN, 0});
                fds.push_back({link.server, POLLIN, 0});
            }
            // The 50 ms limit lets the loop notice m_stop even when no traffic arrives.
            if (::poll(fds.data(), fds.size(), 50) <= 0)
                continue;
            // Taken before accept(), which may append a link that has no entry in this pass's poll
            // list.
            const std::size_t polled = m_links.size();
            if (fds[0].revents & POLLIN)
                accept();
            for (std::size_t i = 0; i < polled; ++i) {
                // The reference is taken after accept() has run, since growing the vector could
                // move the links.
                Link& link = m_links[i];
                if (fds[1 + 2 * i].revents & POLLIN)
                    fromClient(link);
                // Server traffic passes unfiltered, so the handshake replies reach the client. If
                // fromClient just closed the link, the read on -1 fails and the second close does
                // nothing.
                if ((fds[2 + 2 * i].revents & POLLIN) && !pass(link.server, link.client))
                    close(link);
            }
        }
    }

    void accept()
    {
        const int client = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address = addressOf(m_upstream);
        // If any step fails, both ends are closed, and the client sees its connection drop.
        if (client < 0 || server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(client);
            ::close(server);
            return;
        }
        m_links.push_back({client, server, {}, 0});
    }

    // Reads do not line up with frames, so bytes gather in pending and are cut there; one read may
    // complete several frames or none.
    void fromClient(Link& link)
    {
        char buffer[65536];
        const ssize_t n = ::read(link.client, buffer, sizeof buffer);
        if (n <= 0)
            return close(link);
        link.pending.append(buffer, std::size_t(n));
        while (link.pending.size() >= 20) {
            const auto* d = reinterpret_cast<const unsigned char*>(link.pending.data());
            // Length bytes 00 00 01 00 mean a payload of 256, so the whole frame is 276 bytes.
            const std::size_t frame =
                20 + (std::size_t(d[0]) << 24 | std::size_t(d[1]) << 16 | std::size_t(d[2]) << 8 | d[3]);
            // The rest of the frame comes with a later read.
            if (link.pending.size() < frame)
                break;
            // Past the limit, frames are still consumed but go nowhere: the socket stays open and
            // writable, so the client sees silence rather than an error.
            if (link.passed < m_packets) {
                ++link.passed;
                sendAll(link.server, link.pending.data(), frame);
            }
            link.pending.erase(0, frame);
        }
    }

    // False means end of stream or a read error, which tells the caller to close the link.
    static bool pass(int from, int to)
    {
        char buffer[65536];
        const ssize_t n = ::read(from, buffer, sizeof buffer);
        if (n > 0)
            sendAll(to, buffer, std::size_t(n));
        return n > 0;
    }

    // Poll skips the negative descriptors of a closed link.
    static void close(Link& link)
    {
        if (link.client >= 0)
            ::close(link.client);
        if (link.server >= 0)
            ::close(link.server);
        // Marks the link closed, so another call skips both descriptors. The link stays in the
        // vector, which keeps the indexes in run() stable.
        link.client = link.server = -1;
    }

    static void sendAll(int fd, const char* data, std::size_t size)
    {
        while (size > 0) {
            // May accept only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
            // closed peer into an error instead of a SIGPIPE that would end the test process.
            const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
            if (n <= 0)
                return;
            data += n;
            size -= std::size_t(n);
        }
    }

    std::filesystem::path m_upstream;
    std::filesystem::path m_path;
    int m_packets;
    int m_listen = -1;
    // Used by the relay thread alone until the destructor has joined it.
    std::vector<Link> m_links;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Gives each test a private server and a capture bound to its address, so the machine's own sound
// setup is not involved.
class PulseAudioCaptureTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip or a failed assertion in SetUp keeps the test body from running, so tests may
        // rely on server and capture.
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

// Uses no fixture, so it runs even where the pulseaudio binary is missing.
TEST(PulseAudioCaptureNoServer, unreachableServerIsAConnectionError)
{
    PulseAudioOptions options;
    options.serverAddress = "unix:/nonexistent/parlune/native";
    auto capture = makePulseAudioCapture(options);
    try {
        capture->resolveSource();
        // Reached only if nothing was thrown; FAIL records a failure rather than throwing, so the
        // catch below does not hide it.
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
    // Gives fragments still in flight time to arrive before they are counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const size_t afterFirst = recorder.count();
    // A 0.5-amplitude sine has an RMS of about 0.35 after the stereo-to-mono mix.
    EXPECT_GT(recorder.energySince(0), 0.1);
    // Half a second at 16 kHz is 8,000 samples; a tenth may be missing, so 7,200 are enough.
    EXPECT_GE(afterFirst, 8000u * 9 / 10);

    // A new default sink: the stream moves to its monitor, and playback on the old sink is not heard.
    ASSERT_EQ(server.pactl("load-module module-null-sink sink_name=second rate=44100 channels=2 >/dev/null"), 0);
    // Raises the server event that starts the lookup and the move; the pause after it leaves time
    // for those round trips.
    ASSERT_EQ(server.pactl("set-default-sink second"), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Marks the position after the move, so the first tone cannot count towards the checks that
    // follow.
    const size_t beforeOld = recorder.count();
    ASSERT_EQ(server.play(tone, "parlune_test"), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Near silence is expected: the old sink's tone would measure about 0.35.
    EXPECT_LT(recorder.energySince(beforeOld), 0.01);
    const size_t beforeNew = recorder.count();
    ASSERT_EQ(server.play(tone, "second"), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_GT(recorder.energySince(beforeNew), 0.1);

    // Stopping first means no further buffer arrives while the recorded fields are examined.
    stream->stop();
    std::lock_guard lock(recorder.m_mutex);
    EXPECT_TRUE(recorder.formatsOk);
    EXPECT_FALSE(recorder.failed.load());
    // Fragments of about 50 ms were asked for; allow the server some slack.
    std::vector<std::int64_t> frames = recorder.bufferFrames;
    // Takes the median, so a few oversized buffers do not decide the result. 50 ms is 800 frames,
    // and the limit of 2,400 is 150 ms.
    std::nth_element(frames.begin(), frames.begin() + frames.size() / 2, frames.end());
    EXPECT_LE(frames[frames.size() / 2], 2400);
}

TEST_F(PulseAudioCaptureTest, aLostServerEndsTheStreamWithAnError)
{
    Recorder recorder;
    auto stream = capture->makeStream(capture->resolveSource(), StreamConfiguration{}, recorder);
    stream->start();
    server.stop();
    // Polls for up to 200 × 10 ms, about two seconds, and leaves as soon as the failure is
    // reported.
    for (int i = 0; i < 200 && !recorder.failed; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(recorder.failed);
    // The lost-connection message contains these words and the stopped-stream one does not, so
    // this also checks which of the two was reported.
    EXPECT_NE(recorder.failure.find("sound server"), std::string::npos) << recorder.failure;
    stream->stop(); // after a failure stop is still safe
}

TEST_F(PulseAudioCaptureTest, aServerThatStopsAnsweringAfterConnectingFailsInTime)
{
    // Two packets make the handshake (authentication, the client's name): the connection is ready,
    // and every request after it goes unanswered.
    StallingRelay relay(server.socketPath(), server.root() / "stalled", 2);
    PulseAudioOptions options;
    options.serverAddress = relay.address();
    // Shortens the wait for each unanswered request so that the test finishes quickly.
    options.replyTimeoutSeconds = 0.3;
    auto stalled = makePulseAudioCapture(options);
    try {
        stalled->resolveSource();
        FAIL() << "resolved through a server that does not answer";
    } catch (const AudioCaptureError& error) {
        EXPECT_EQ(error.kind(), AudioCaptureErrorKind::connectionFailed);
        EXPECT_NE(std::string(error.what()).find("stopped answering"), std::string::npos) << error.what();
    }

    Recorder recorder;
    // The source is resolved through the direct connection, since the stalled one cannot answer;
    // only the stream itself goes through the relay.
    auto stream = stalled->makeStream(capture->resolveSource(), StreamConfiguration{}, recorder);
    try {
        stream->start();
        FAIL() << "started a stream on a server that does not answer";
    } catch (const AudioCaptureError& error) {
        // The kind differs from the lookup above: start() turns its timeout into streamFailed,
        // while a timed-out lookup throws connectionFailed.
        EXPECT_EQ(error.kind(), AudioCaptureErrorKind::streamFailed);
        EXPECT_NE(std::string(error.what()).find("stopped answering"), std::string::npos) << error.what();
    }
    stream->stop();
    // The stream never reached its running state, so neither the failure nor the stop may call the
    // output.
    EXPECT_FALSE(recorder.failed) << "a failed start is reported by start alone";
}

TEST_F(PulseAudioCaptureTest, keepsCapturingTheNewDefaultWhenTheMonitoredSinkGoesAway)
{
    // A capture source that is not a monitor, made the default: where the server would put an
    // orphaned record stream.
    ASSERT_EQ(server.pactl("load-module module-null-source source_name=microphone >/dev/null"), 0);
    ASSERT_EQ(server.pactl("set-default-source microphone"), 0);
    // Created in advance, so another sink exists to become the default when the first is unloaded.
    ASSERT_EQ(server.pactl("load-module module-null-sink sink_name=second >/dev/null"), 0);

    Recorder recorder;
    auto stream = capture->makeStream(capture->resolveSource(), StreamConfiguration{}, recorder);
    stream->start();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Unloading needs a module number, so the inner command lists the modules and picks the one
    // whose arguments name the sink. It runs in a shell substitution and therefore gets the server
    // address by itself.
    ASSERT_EQ(server.pactl("unload-module $(PULSE_SERVER='" + server.serverAddress() +
                           "' pactl list short modules | awk '/sink_name=parlune_test/ {print $1}')"),
              0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    const size_t before = recorder.count();
    ASSERT_EQ(server.play(writeTone(server.root()), "second"), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The null microphone carries no tone, so a stream left on it would fail here.
    EXPECT_GT(recorder.energySince(before), 0.1);
    // Losing the monitored sink must be handled as a move, not reported as the end of the stream.
    EXPECT_FALSE(recorder.failed.load()) << recorder.failure;
    stream->stop();
}
