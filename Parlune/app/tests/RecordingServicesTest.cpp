/*
 * Checks the bundle of recording operations that productionRecordingServices builds around a
 * capture manager, a speech runtime and a translation manager. Capture runs on a fake backend,
 * speech on a tiny model written to disk, and translation on two small stubs; a test passes null
 * for the collaborators it does not use. initTestCase has to write the model first, because the
 * speech tests load it from the shared temporary directory. Calls whose errors or threads matter
 * go through observe, which turns a finished task into an Outcome that can be examined after
 * QCoro::waitFor.
 */
#include "Parlune/speech/LocalSpeechRuntime.h"
#include "Parlune/app/ProductionServices.h"
#include "Parlune/capture/SystemAudioCaptureManager.h"
#include "Parlune/models/LocalTranslationManagerInterface.h"
#include "Parlune/testing/TaskWaiting.h"
#include "platform/audio_capture/FakeSystemAudioCapture.h"
#include "tools/make-test-model/TestModelWriter.h"

#include <QCoroTask>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <atomic>
#include <stdexcept>
#include <thread>

using namespace parlune;
using namespace parlune::capture;
using namespace parlune::speech;
using Kind = LocalSpeechRuntime::RuntimeErrorKind;
namespace fs = std::filesystem;

namespace {

// The result spells out source, target and text, so arguments that were swapped or altered on the
// way would show in the string.
class EchoTranslation : public models::LocalTranslationManagerInterface {
public:
    void acquireOperation() override {}
    void releaseOperation() override {}
    void load(models::LocalTranslationModel, const std::optional<fs::path>&, const CancellationToken&) override {}
    std::optional<std::string> translate(const std::string& text, const std::string& source,
                                         const std::string& target) override
    {
        // Empty text is how a test provokes an error: a standard exception type that has to reach
        // the awaiting caller unchanged.
        if (text.empty())
            throw std::invalid_argument("nothing to translate");
        return source + ">" + target + ":" + text;
    }
};

// Counts the calls to translate, so a test can tell a request that was stopped beforehand from one
// that ran and then failed.
class CountingTranslation : public models::LocalTranslationManagerInterface {
public:
    void acquireOperation() override {}
    void releaseOperation() override {}
    void load(models::LocalTranslationModel, const std::optional<fs::path>&, const CancellationToken&) override {}
    std::optional<std::string> translate(const std::string& text, const std::string&, const std::string&) override
    {
        ++calls;
        return text;
    }
    // Atomic so that the count holds even when translate runs on a different thread from the test
    // that reads it.
    std::atomic<int> calls{0};
};

// Sets endSample to the sample count, as if the phrase began at sample 0. Passing the same id with
// another count makes a further update of the same phrase.
LocalSpeechSegmenter::Update phrase(QUuid id, std::size_t samples)
{
    LocalSpeechSegmenter::Update u;
    u.id = id;
    u.samples.assign(samples, 0.05f);
    u.endSample = static_cast<std::int64_t>(samples);
    return u;
}

// Runs the task, noting on which thread it resumed and which error it ended with.
template <typename T>
struct Outcome {
    // Stays empty when the task threw; error is set instead.
    std::optional<T> value;
    std::exception_ptr error;
    QThread* thread = nullptr;
};
// Catches whatever the task throws, so waiting for the result never throws and a test can inspect
// failures as data. The task is taken by value, which keeps it alive in this coroutine's frame
// until it ends.
template <typename T>
QCoro::Task<Outcome<T>> observe(QCoro::Task<T> task)
{
    Outcome<T> outcome;
    try {
        outcome.value = co_await task;
    } catch (...) {
        outcome.error = std::current_exception();
    }
    // Read after the try block, so the resuming thread is recorded for failures as well as for
    // successes.
    outcome.thread = QThread::currentThread();
    co_return outcome;
}

// Gives nullopt for a null pointer. An exception of another type is not caught here and leaves the
// function, so it cannot pass for a missing error.
std::optional<Kind> runtimeKind(std::exception_ptr error)
{
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const LocalSpeechRuntime::RuntimeError& e) {
        return e.kind();
    }
    return std::nullopt;
}

} // namespace

class RecordingServicesTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // A failure here makes Qt Test skip the test functions, which rely on this directory.
        QVERIFY(m_dir.isValid());
        asr::testmodel::writeModel(fs::path(m_dir.path().toStdString()) / "speech", asr::testmodel::tinyConfig(), {});
    }

    void captureOperationsForwardToTheManager()
    {
        auto backend = std::make_shared<audio_capture::FakeSystemAudioCapture>();
        SystemAudioCaptureManager::Options options;
        options.console = [](const std::string&) {};
        options.startupLog = [](const std::string&) {};
        options.documentsDirectory = [this] { return fs::path(m_dir.path().toStdString()); };
        auto manager = std::make_shared<SystemAudioCaptureManager>(backend, options);
        auto services =
            parlune::app::productionRecordingServices(manager, std::make_shared<LocalSpeechRuntime>(), nullptr);

        QCoro::waitFor(services.startCapture());
        QVERIFY(manager->isCapturing());
        // Audio is delivered from a second thread. Joining it before the drains guarantees that
        // all five deliveries, 5 × 1600 = 8000 samples, have returned.
        std::thread stream([&] {
            for (int i = 0; i < 5; ++i)
                backend->deliver(std::vector<float>(1600, 0.1f));
        });
        stream.join();
        // Compared with the manager's own answer rather than a fixed value, so this checks the
        // forwarding and not the silence detection.
        QCOMPARE(services.isSilent(), manager->isSilent());
        // Half a second buffered: below a one-second minimum nothing is taken…
        QVERIFY(!services.drainFreshAudio(1, 1, 2));
        // …and the audio is still there for the next drain.
        const auto fresh = services.drainFreshAudio(0.5, 0.5, 1);
        // QVERIFY returns from the test on failure, so the next line never dereferences an empty
        // optional.
        QVERIFY(fresh);
        QCOMPARE(fresh->samples.size(), std::size_t(8000));
        std::thread more([&] { backend->deliver(std::vector<float>(1600, 0.1f)); });
        more.join();
        // 1600 and not 9600: the successful fresh drain above removed its 8000 samples from the
        // buffer.
        QCOMPARE(services.drainAudio().size(), std::size_t(1600));
        QCoro::waitFor(services.stopCapture());
        QVERIFY(!manager->isCapturing());
    }

    void speechOperationsResumeOnTheMainThreadInCallOrder()
    {
        auto runtime = std::make_shared<LocalSpeechRuntime>();
        const fs::path speech = fs::path(m_dir.path().toStdString()) / "speech";
        parlune::testing::wait(runtime->prepare(false, models::CachedModelDirectories{speech, {}, {}}));
        auto services = parlune::app::productionRecordingServices(nullptr, runtime, nullptr);
        QThread* mainThread = QThread::currentThread();

        QCoro::waitFor(services.resetSpeechSession(NemotronTranscriptionQuality::moreAccurate, {"Parlune"}));
        const QUuid id = QUuid::createUuid();
        // Both calls reach the runtime before either is awaited; the second is shorter than what
        // the first fed, so it fails exactly when it runs second.
        auto first = observe(services.transcribe(phrase(id, 6400), "en", {}));
        auto second = observe(services.transcribe(phrase(id, 3200), "en", {}));
        // The new id keeps this call apart from the phrase already in progress, so the language is
        // what it fails on.
        auto unsupported = observe(services.transcribe(phrase(QUuid::createUuid(), 100), "Deutsch", {}));
        // The tasks were started when they were created, so the order of these waits does not
        // decide the order in which the runtime receives the calls.
        const auto a = QCoro::waitFor(std::move(first));
        const auto b = QCoro::waitFor(std::move(second));
        const auto c = QCoro::waitFor(std::move(unsupported));
        QVERIFY(a.value && !a.error);
        QCOMPARE(runtimeKind(b.error), std::optional(Kind::changedPhrase));
        QCOMPARE(runtimeKind(c.error), std::optional(Kind::unsupportedLanguage));
        // Two of the three calls failed, so this also requires errors to come back on the main
        // thread.
        for (QThread* t : {a.thread, b.thread, c.thread})
            QCOMPARE(t, mainThread);

        const auto speakers = QCoro::waitFor(observe(services.diarize(std::vector<float>(50000, 0.1f), true, {})));
        QVERIFY(speakers.value && speakers.value->empty()); // speaker labels are off
    }

    void translationResultsAndErrorsComeBackUnchanged()
    {
        auto services =
            parlune::app::productionRecordingServices(nullptr, nullptr, std::make_shared<EchoTranslation>());
        const auto ok = QCoro::waitFor(observe(services.translate("hello", "en", "de", {})));
        // The outer optional is the Outcome's value and the inner one is what translate returned,
        // so a call that succeeded without a translation would not compare equal.
        QCOMPARE(ok.value, std::optional<std::optional<std::string>>(std::string("en>de:hello")));
        QCOMPARE(ok.thread, QThread::currentThread());
        const auto failed = QCoro::waitFor(observe(services.translate("", "en", "de", {})));
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, std::rethrow_exception(failed.error));
    }

    // Each call carries its own cancellation to the runtime or the translation manager: a cancelled
    // call fails with CancelledError without running, and the next call, with its own token, works.
    void eachCallObservesItsOwnCancellation()
    {
        auto runtime = std::make_shared<LocalSpeechRuntime>();
        const fs::path speech = fs::path(m_dir.path().toStdString()) / "speech";
        parlune::testing::wait(runtime->prepare(false, models::CachedModelDirectories{speech, {}, {}}));
        auto translation = std::make_shared<CountingTranslation>();
        auto services = parlune::app::productionRecordingServices(nullptr, runtime, translation);
        QCoro::waitFor(services.resetSpeechSession(NemotronTranscriptionQuality::fast, {}));
        CancellationToken cancelled;
        // Cancelled before the first call is made, so the outcome does not depend on a race
        // between the cancellation and a running job.
        cancelled.cancel();

        const QUuid id = QUuid::createUuid();
        const auto stopped = QCoro::waitFor(observe(services.transcribe(phrase(id, 3200), "en", cancelled)));
        QVERIFY_THROWS_EXCEPTION(CancelledError, std::rethrow_exception(stopped.error));
        // The cancelled call fed nothing, so the same phrase starts afresh.
        const auto fed = QCoro::waitFor(observe(services.transcribe(phrase(id, 3200), "en", {})));
        QVERIFY(fed.value && !fed.error);

        const auto speakers =
            QCoro::waitFor(observe(services.diarize(std::vector<float>(100, 0.1f), false, cancelled)));
        QVERIFY_THROWS_EXCEPTION(CancelledError, std::rethrow_exception(speakers.error));

        const auto skipped = QCoro::waitFor(observe(services.translate("hello", "en", "de", cancelled)));
        QVERIFY_THROWS_EXCEPTION(CancelledError, std::rethrow_exception(skipped.error));
        // Zero shows that the cancelled request stopped before reaching translate. The count of 1
        // below shows that the following request got through exactly once.
        QCOMPARE(translation->calls.load(), 0);
        const auto translated = QCoro::waitFor(observe(services.translate("hello", "en", "de", {})));
        QCOMPARE(translated.value, std::optional<std::optional<std::string>>(std::string("hello")));
        QCOMPARE(translation->calls.load(), 1);
    }

private:
    // Shared by the whole run: it holds the speech model and serves as the capture manager's
    // documents directory. QTemporaryDir deletes it with the test object.
    QTemporaryDir m_dir;
};

// Creates a QCoreApplication without a GUI, which is enough for the event loop that the waits
// need.
QTEST_GUILESS_MAIN(RecordingServicesTest)
#include "RecordingServicesTest.moc"
