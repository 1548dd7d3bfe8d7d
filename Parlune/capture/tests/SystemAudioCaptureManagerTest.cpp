// The capture manager over the fake backend: start and stop rules, the hand-off of buffers to the
// main thread, stream failures and the diagnostic file.
#include <QCoroTask>
#include <QSignalSpy>
#include <QtTest>
#include <sndfile.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "Parlune/capture/SystemAudioCaptureManager.h"
#include "platform/audio_capture/FakeSystemAudioCapture.h"
#include "Parlune/testing/TaskWaiting.h"

using namespace parlune::capture;
using parlune::audio_capture::AudioCaptureError;
using parlune::audio_capture::AudioCaptureErrorKind;
using parlune::audio_capture::FakeSystemAudioCapture;
namespace fs = std::filesystem;
using parlune::testing::errorOf;

namespace {

// Runs the capture manager on a fake backend whose start can be held or made to fail and whose
// stream can be broken, then compares the manager's state with the streams the backend saw.
// Buffers come from a second thread: their samples can be drained as soon as delivery returns, but
// level, silence and capture flags change only when the main event loop runs, so tests wait for
// those. The harness supplies a fixed clock, a temporary documents folder and recorded log lines.
// Its callbacks point back into it, so the manager must be destroyed before anything they use.
struct Harness {
    Harness()
    {
        char pattern[] = "/tmp/parlune-capture-XXXXXX";
        documents = mkdtemp(pattern);
        SystemAudioCaptureManager::Options options;
        options.console = [this](const std::string& line) {
            std::lock_guard lock(mutex);
            console.push_back(line);
        };
        options.startupLog = [this](const std::string& line) {
            std::lock_guard lock(mutex);
            events.push_back(line);
        };
        // Keeps the saved files out of the real documents folder and lets tests predict their full
        // path.
        options.documentsDirectory = [this] { return documents; };
        // Time stands still, so file names are predictable and two saves in one test collide on
        // purpose.
        options.now = [] { return QDateTime(QDate(2025, 3, 7), QTime(14, 5, 9, 42)); };
        manager = std::make_unique<SystemAudioCaptureManager>(backend, options);
    }
    ~Harness()
    {
        // The manager goes first, because its callbacks still use this object's lists, mutex and
        // folder path.
        manager.reset();
        fs::remove_all(documents);
    }

    int consoleCount(const std::string& line)
    {
        std::lock_guard lock(mutex);
        return int(std::count(console.begin(), console.end(), line));
    }
    bool hasEventStartingWith(const std::string& prefix)
    {
        std::lock_guard lock(mutex);
        // rfind with position 0 can only match at the very start, which makes it a prefix test
        // that never scans the line.
        return std::any_of(events.begin(), events.end(), [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
    }

    // Delivers buffers from another thread, as the real stream does.
    void deliverFromStreamThread(const std::vector<std::vector<float>>& buffers, double rate = 16000, int channels = 1)
    {
        std::thread thread([&] {
            for (const auto& b : buffers)
                backend->deliver(b, rate, channels);
        });
        // Joining means every buffer has been delivered on return, and only work queued for the
        // main thread can be outstanding. It also keeps the captured references valid.
        thread.join();
    }

    void start() { QCoro::waitFor(manager->startCapture()); }
    void stop() { QCoro::waitFor(manager->stopCapture()); }

    // Shared with the manager, so stream counts can still be read after the manager is gone.
    std::shared_ptr<FakeSystemAudioCapture> backend = std::make_shared<FakeSystemAudioCapture>();
    fs::path documents;
    // Guards console and events, since log lines may be written while the stream thread is
    // delivering.
    std::mutex mutex;
    std::vector<std::string> console;
    std::vector<std::string> events;
    std::unique_ptr<SystemAudioCaptureManager> manager;
};

std::vector<std::vector<float>> buffers(int count, std::size_t frames, float value)
{
    return std::vector<std::vector<float>>(static_cast<std::size_t>(count), std::vector<float>(frames, value));
}

std::vector<float> readWav(const QUrl& url, SF_INFO& info)
{
    info = {};
    SNDFILE* file = sf_open(url.toLocalFile().toLocal8Bit().constData(), SFM_READ, &info);
    if (!file)
        return {};
    // Sized by frames alone, so this reader is for mono files.
    std::vector<float> samples(static_cast<std::size_t>(info.frames));
    sf_readf_float(file, samples.data(), info.frames);
    sf_close(file);
    return samples;
}

} // namespace

class SystemAudioCaptureManagerTest : public QObject {
    Q_OBJECT

private slots:
    void startsOnceAndStops()
    {
        Harness h;
        QSignalSpy capturing(h.manager.get(), &SystemAudioCaptureManager::isCapturingChanged);
        h.start();
        QVERIFY(h.manager->isCapturing());
        QCOMPARE(h.backend->lastConfiguration()->sampleRate, 16000.0);
        QCOMPARE(h.backend->lastConfiguration()->channelCount, 1);
        QCOMPARE(h.consoleCount("[ScreenAudio] Capture started — system audio at 16000Hz mono"), 1);
        QVERIFY(h.hasEventStartingWith("capture_requested"));
        QVERIFY(h.hasEventStartingWith("stream_started elapsed_ms="));
        // No audible buffer has arrived yet, so the start-up timing is still open; the stop below
        // discards it.
        QVERIFY(h.manager->captionStartupTiming().has_value());

        // Starting while capturing does nothing: no second stream and no further change signal.
        h.start();
        QCOMPARE(h.backend->streamsCreated(), 1);
        QCOMPARE(capturing.count(), 1);

        h.stop();
        QVERIFY(!h.manager->isCapturing());
        QCOMPARE(h.backend->runningStreams(), 0);
        QVERIFY(!h.manager->captionStartupTiming());
        QCOMPARE(h.consoleCount("[ScreenAudio] Stopped"), 1);
        h.stop();
        // The second stop finds nothing running and never reaches the backend.
        QCOMPARE(h.backend->stopCount(), 1);
        QCOMPARE(capturing.count(), 2);
    }

    void overlappingStartsAndStopsNeverRunTwoStreams()
    {
        Harness h;
        // With the backend's start held, the next three calls are certain to be made while the
        // first is still in progress.
        h.backend->holdStart();
        auto first = h.manager->startCapture();
        // Without this wait the later calls could be issued before the first start has reached the
        // backend.
        h.backend->waitUntilStartIsHeld();
        auto second = h.manager->startCapture();
        auto stop = h.manager->stopCapture();
        auto third = h.manager->startCapture();
        h.backend->releaseStart();
        QCoro::waitFor(std::move(first));
        QCoro::waitFor(std::move(second));
        QCoro::waitFor(std::move(stop));
        QCoro::waitFor(std::move(third));
        // start, (second start sees a running capture), stop, start again
        QCOMPARE(h.backend->streamsCreated(), 2);
        // The single stop separates the two streams, so calls are carried out in the order they
        // were made.
        QCOMPARE(h.backend->stopCount(), 1);
        QCOMPARE(h.backend->runningStreams(), 1);
        QVERIFY(h.manager->isCapturing());
    }

    void destroyingTheManagerMidStartTakesTheNewStreamDown()
    {
        Harness h;
        h.backend->holdStart();
        auto starting = h.manager->startCapture();
        h.backend->waitUntilStartIsHeld();
        // Released first because the start completes inside the destructor; while held it could
        // not complete there.
        h.backend->releaseStart();
        h.manager.reset(); // the start finishes inside, before its coroutine has resumed
        // One stream created and none running shows that the start did go through and was then
        // taken down, not skipped.
        QCOMPARE(h.backend->streamsCreated(), 1);
        QCOMPARE(h.backend->runningStreams(), 0);
        QCoro::waitFor(std::move(starting)); // resumes to find the manager gone
        QCOMPARE(h.backend->runningStreams(), 0);
    }

    void refusedAccessIsThePermissionError()
    {
        Harness h;
        // The lookup of the audio source fails here, which comes before any stream is created.
        h.backend->setResolveError(
            std::make_exception_ptr(AudioCaptureError(AudioCaptureErrorKind::accessDenied, "refused")));
        const auto error = errorOf<SystemAudioCaptureError>(h.manager->startCapture());
        QVERIFY(error);
        // Only refused access is translated into the manager's own error with text for the user;
        // the backend's wording goes to the console line.
        QCOMPARE(error->kind(), SystemAudioCaptureErrorKind::permissionDenied);
        QCOMPARE(QString(error->what()),
                 QStringLiteral("The sound server refused Parlune access to what this computer plays."));
        QCOMPARE(h.consoleCount("[ScreenAudio] Audio source lookup failed: refused"), 1);
        QVERIFY(!h.manager->isCapturing());
        // A failed start is reported to its caller by exception. errorMessage stays empty, as it
        // is kept for captures that break while running.
        QVERIFY(h.manager->errorMessage().isEmpty());
        QCOMPARE(h.backend->streamsCreated(), 0);
    }

    void otherStartFailuresReachTheCallerUnchanged()
    {
        Harness h;
        h.backend->setResolveError(
            std::make_exception_ptr(AudioCaptureError(AudioCaptureErrorKind::connectionFailed, "no server")));
        auto resolveError = errorOf<AudioCaptureError>(h.manager->startCapture());
        QVERIFY(resolveError);
        QCOMPARE(resolveError->kind(), AudioCaptureErrorKind::connectionFailed);

        // The lookup must succeed again, or the second attempt would never get as far as the
        // stream start.
        h.backend->setResolveError(nullptr);
        h.backend->setStartError(
            std::make_exception_ptr(AudioCaptureError(AudioCaptureErrorKind::streamFailed, "stream refused")));
        auto startError = errorOf<AudioCaptureError>(h.manager->startCapture());
        QVERIFY(startError);
        QCOMPARE(QString(startError->what()), QStringLiteral("stream refused"));
        QVERIFY(!h.manager->isCapturing());
        QVERIFY(!h.manager->captionStartupTiming()); // cleared by the failed start
        QCOMPARE(h.backend->runningStreams(), 0);

        // After both failures the same manager can start normally, so neither left it stuck
        // halfway.
        h.backend->setStartError(nullptr);
        h.start();
        QVERIFY(h.manager->isCapturing());
    }

    void buffersReachTheRingAndTheFlagsOnTheMainThread()
    {
        Harness h;
        h.start();
        QSignalSpy silent(h.manager.get(), &SystemAudioCaptureManager::isSilentChanged);
        // 78 × 1024 = 79 872 samples, just short of the 80 000 that count as silence.
        h.deliverFromStreamThread(buffers(78, 1024, 0.00001f));
        QTRY_VERIFY(h.manager->hasReceivedAudio());
        // hasReceivedAudio is set by the first buffer; the remaining queued updates have to run
        // before the silence check says anything.
        QCoreApplication::processEvents();
        QVERIFY(!h.manager->isSilent());
        // The first of these three crosses the threshold. The other two check that the console
        // line is written once and not for each quiet batch.
        h.deliverFromStreamThread(buffers(3, 1024, 0.00001f));
        QTRY_VERIFY(h.manager->isSilent());
        QCoreApplication::processEvents();
        QCOMPARE(h.consoleCount("[ScreenAudio] Quiet system audio — waiting for sound"), 1);

        h.deliverFromStreamThread(buffers(1, 1024, 0.25f));
        QTRY_VERIFY(!h.manager->isSilent());
        QCOMPARE(h.consoleCount("[ScreenAudio] Audio signal detected"), 1);
        // One change into silence and one out of it.
        QCOMPARE(silent.count(), 2);
        // In a batch of equal samples the RMS is the sample value itself.
        QCOMPARE(h.manager->audioLevel(), 0.25f);

        // A 48 kHz stereo buffer arrives as 341 mono samples at 16 kHz.
        h.deliverFromStreamThread(buffers(1, 2048, 0.5f), 48000, 2);
        // 78 + 3 + 1 batches of 1024, plus 2048 interleaved values, which are 1024 stereo frames
        // and resample to 341. No event loop has run since the delivery, so the samples do not
        // wait for the main thread.
        QCOMPARE(h.manager->drainAudio().size(), std::size_t(82 * 1024 + 341));
        QVERIFY(h.manager->drainAudio().empty());
        // The level of that last buffer does travel through the event loop, so it has to be waited
        // for.
        QTRY_COMPARE(h.manager->audioLevel(), 0.5f);
    }

    void aStreamFailureEndsTheCaptureWithItsMessage()
    {
        Harness h;
        h.start();
        QVERIFY(h.backend->failStream("Lost the connection to the sound server (Connection terminated)."));
        // The failure is reported to the main thread through the event loop, so the flag does not
        // change at once.
        QTRY_VERIFY(!h.manager->isCapturing());
        QCOMPARE(h.manager->errorMessage(),
                 QStringLiteral("Lost the connection to the sound server (Connection terminated)."));
        QCOMPARE(h.consoleCount("[ScreenAudio] Stream stopped with error: Lost the connection to the sound server "
                                "(Connection terminated)."),
                 1);
        QVERIFY(!h.manager->captionStartupTiming());

        h.stop(); // idle: nothing to do
        // The failure ended the capture but left the broken stream in place; stop does not touch
        // it, and the next start takes it down.
        QCOMPARE(h.backend->stopCount(), 0);
        h.start();
        QVERIFY(h.manager->isCapturing());
        QVERIFY(h.manager->errorMessage().isEmpty());
        QCOMPARE(h.backend->streamsCreated(), 2);
        QCOMPARE(h.backend->stopCount(), 1); // the failed stream was taken down first
    }

    // A resume after a failure keeps what a start clears: the audio not yet drained, the diagnostic
    // ring; the failure's message stays while the server is away and goes once a stream runs.
    void aResumeAfterAFailureKeepsTheCapturedAudio()
    {
        Harness h;
        h.start();
        h.deliverFromStreamThread(buffers(4, 1000, 0.1f));
        QVERIFY(h.backend->failStream("Lost the connection to the sound server (Connection terminated)."));
        QTRY_VERIFY(!h.manager->isCapturing());

        h.backend->setResolveError(std::make_exception_ptr(AudioCaptureError(
            AudioCaptureErrorKind::connectionFailed, "Could not connect to the sound server: Connection refused.")));
        // A failed resume throws to its caller and leaves the earlier message alone, so the
        // original cause stays visible.
        QVERIFY(errorOf<AudioCaptureError>(h.manager->resumeCapture()));
        QVERIFY(!h.manager->isCapturing());
        QCOMPARE(h.manager->errorMessage(),
                 QStringLiteral("Lost the connection to the sound server (Connection terminated)."));

        h.backend->setResolveError(nullptr);
        QCoro::waitFor(h.manager->resumeCapture());
        QVERIFY(h.manager->isCapturing());
        QVERIFY(h.manager->errorMessage().isEmpty());
        QCOMPARE(h.backend->runningStreams(), 1);
        h.deliverFromStreamThread(buffers(1, 1000, 0.1f));
        // Four batches of 1000 from before the failure plus one from after it; a start in place of
        // the resume would have left only 1000.
        QCOMPARE(h.manager->drainAudio().size(), std::size_t(5000));
        QCOMPARE(h.manager->diagnosticSampleCount(), 5000);
        QCOMPARE(h.consoleCount("[ScreenAudio] Capture resumed — system audio at 16000Hz mono"), 1);
    }

    void audioSurvivesAStopAndIsClearedByTheNextStart()
    {
        Harness h;
        h.start();
        h.deliverFromStreamThread(buffers(10, 1000, 0.1f));
        h.stop();
        // 10 000 samples are 0.625 s, under the maximum of 1 s, so nothing is dropped: the oldest
        // 8000 come out and 2000 stay behind.
        QCOMPARE(h.manager->drainFreshAudio(0.5, 0.5, 1)->samples.size(), std::size_t(8000));
        const AudioDiagnosticFile saved = QCoro::waitFor(h.manager->saveRecentSystemAudio());
        // Draining does not shorten the diagnostic audio, which still covers all 10 000 samples.
        QCOMPARE(saved.duration, 10000 / 16000.0);

        h.deliverFromStreamThread(buffers(1, 1000, 0.1f)); // no stream: nothing arrives
        h.start();
        // The 2000 samples left over from the drain are gone, cleared by the start.
        QCOMPARE(h.manager->drainAudio().size(), std::size_t(0));
        // The diagnostic audio was cleared as well, so the new capture has nothing to save yet.
        const auto error = errorOf<AudioDiagnosticError>(h.manager->saveRecentSystemAudio());
        QVERIFY(error);
        QCOMPARE(QString(error->what()), QStringLiteral("No recent system audio is available yet."));
    }

    void savesTheRecentAudioAsAPrivateWavFile()
    {
        Harness h;
        h.start();
        std::vector<std::vector<float>> batches;
        // Each batch has its own value, from 0.00 to 0.39, so the first and last samples read back
        // show that order was kept. 40 × 1000 samples at 16 kHz make the 2.5 s.
        for (int i = 0; i < 40; ++i)
            batches.push_back(std::vector<float>(1000, float(i) / 100.0f));
        h.deliverFromStreamThread(batches);

        const AudioDiagnosticFile saved = QCoro::waitFor(h.manager->saveRecentSystemAudio());
        const fs::path folder = h.documents / "Quorvane" / "Diagnostics";
        // The name follows the fixed clock down to the millisecond, with 42 ms padded to 042.
        QCOMPARE(saved.url, QUrl::fromLocalFile(QString::fromStdString(
                                (folder / "system_audio_2025-03-07_14-05-09-042.wav").string())));
        QCOMPARE(saved.duration, 2.5);
        QCOMPARE(h.consoleCount("[ScreenAudio] Diagnostic saved: system_audio_2025-03-07_14-05-09-042.wav (2.5s)"), 1);
        SF_INFO info;
        const std::vector<float> back = readWav(saved.url, info);
        QCOMPARE(info.samplerate, 16000);
        QCOMPARE(info.channels, 1);
        QCOMPARE(back.size(), std::size_t(40000));
        QCOMPARE(back.front(), 0.0f);
        QCOMPARE(back.back(), 0.39f);
        struct stat st {};
        stat(saved.url.toLocalFile().toLocal8Bit().constData(), &st);
        QCOMPARE(st.st_mode & 0777, 0600u);
        stat(folder.c_str(), &st);
        QCOMPARE(st.st_mode & 0777, 0700u);

        // The same millisecond again: a second file, the first untouched.
        const AudioDiagnosticFile again = QCoro::waitFor(h.manager->saveRecentSystemAudio());
        // The clock has not moved, so only the numbered suffix keeps the two files apart.
        QVERIFY(again.url != saved.url);
        QVERIFY(again.url.toLocalFile().endsWith(QStringLiteral("_2.wav")));
    }

    void nothingToSaveCreatesNoFolder()
    {
        Harness h;
        const auto error = errorOf<AudioDiagnosticError>(h.manager->saveRecentSystemAudio());
        QVERIFY(error);
        QCOMPARE(error->kind(), AudioDiagnosticErrorKind::noAudioAvailable);
        // The check for audio comes before any directory is created, so a refused save leaves no
        // trace on disk.
        QVERIFY(!fs::exists(h.documents / "Quorvane"));
    }
};

// Runs on a QCoreApplication: the tests need an event loop for queued updates, but no display.
QTEST_GUILESS_MAIN(SystemAudioCaptureManagerTest)
#include "SystemAudioCaptureManagerTest.moc"
