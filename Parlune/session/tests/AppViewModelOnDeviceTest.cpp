// The on-device route, the speech model's status and preparation, and the setup readiness of the
// session, over a scripted recognizer on a virtual clock.

#include <QSignalSpy>
#include <QTest>

#include <cmath>
#include <filesystem>

#include "Parlune/captions/OverlayViewModel.h"
#include "Parlune/capture/CaptureAccess.h"
#include "Parlune/session/AppViewModel.h"
#include "Parlune/session/routes/OnDeviceCaptionRoute.h"
#include "Parlune/settings/AppSettings.h"
#include "Parlune/settings/PreferenceDomain.h"
#include "Parlune/speech/OnDeviceSpeechRuntime.h"
#include "Parlune/testing/ConsoleCapture.h"
#include "Parlune/testing/ScriptedOnDeviceSpeech.h"
#include "Parlune/testing/ScriptedRecords.h"
#include "Parlune/testing/SessionFakes.h"
#include "Parlune/testing/SessionHarness.h"
#include "Parlune/testing/TemporaryFolder.h"
#include "core/Error.h"
#include "core/AtomicFile.h"
#include "platform/on_device_speech/testing/FakeSpeechEngine.h"

using namespace parlune;
using namespace parlune::testing;
using parlune::on_device_speech::OnDeviceSpeechAssetStatus;
using parlune::session::AppViewModel;
using parlune::speech::OnDeviceSpeechResult;
using parlune::speech::OnDeviceSpeechSupport;
using Step = parlune::session::AppViewModel::QuickStartStep;

namespace {

// Runs a whole recording session against a recognizer under the test's control, and checks
// captions, status texts, saved files and setup events. A test builds a harness, optionally
// changing it through `configure`, starts the session, pushes results into the recognizer's
// channel and then moves the clock, because the session's work goes on only as time passes.
// Settings and dependencies have to be in place before `build()`. One test swaps the scripted
// recognizer for the real runtime, whose threads run in real time, so it waits for conditions
// instead of stepping the clock alone.
struct Harness : SessionHarness {
    std::shared_ptr<FakeSetupMetrics> metrics = std::make_shared<FakeSetupMetrics>();
    std::shared_ptr<ScriptedOnDeviceSpeech> speech = std::make_shared<ScriptedOnDeviceSpeech>();

    explicit Harness(const std::function<void(Harness&)>& configure = {}) : SessionHarness("ondevice")
    {
        // The scripted delays have to run on the session's own clock, so that one `advance` moves
        // the recognizer and the view model together.
        speech->clock = clock;
        settings->setTranscriptionEngine(TranscriptionEngine::onDevice);
        // With translation off, readiness depends on the speech model alone. Tests that need a
        // translation model turn it on in `configure`.
        settings->setTranslationMethod(TranslationMethod::off);
        defaults->set(keys::sourceLanguage, "en-US");
        dependencies.setupMetrics = metrics;
        dependencies.onDeviceSpeech = ScriptedOnDeviceSpeech::services(speech);
        // An empty `std::function` is false here, and calling it would throw
        // `std::bad_function_call`.
        if (configure)
            configure(*this);
        dependencies.permission = makePermission(); // after `configure`, which may withhold access
        // Comes last, so that the view model is built from the settings and dependencies as
        // `configure` left them. A test that writes to `defaults` later has to call
        // `settingsDidChange()` itself.
        build();
    }
    // The view model's operations reach this harness's members, so it goes before they do.
    ~Harness() { vm.reset(); }

    void stop() { SessionHarness::stop(60); }
    // Yields the whole batch to the channel of the current recording before time moves, then
    // advances 0.1 so the consumer can take it. A recording must have been started, and after a
    // restart the results go to the new channel.
    void deliver(const std::vector<OnDeviceSpeechResult>& results)
    {
        for (const auto& result : results)
            speech->channel->yield(result);
        clock->advance(0.1);
    }
    // A failed QVERIFY returns from this helper and not from the test that called it: the test is
    // marked as failed, but its next lines still run.
    void settle(QCoro::Task<> task) { QVERIFY(clock->advanceThrough(std::move(task))); }
    QStringList captions() const { return captionTexts(vm->transcriptions()); }
    // Hides the base class's list of files and gives just their number. A test that needs the
    // files themselves names `SessionHarness::savedFiles()` explicitly.
    std::size_t savedFiles() const { return SessionHarness::savedFiles().size(); }
};

} // namespace

// QTest stores each data column as a meta type, so this has to be declared before the progress
// test can use optional values in `addColumn` and `QFETCH`.
Q_DECLARE_METATYPE(std::optional<double>)

class AppViewModelOnDeviceTest : public QObject {
    Q_OBJECT

private slots:
    // ---- Results to captions (the rules themselves: OnDeviceCaptionRouteTest)

    // Results reach the session's list and the overlay, placed by time; a superseded draft leaves both.
    void resultsReachTheListAndTheOverlay()
    {
        Harness h;
        h.start();
        QVERIFY(h.vm->isRecording());
        // Delivered out of time order on purpose. The draft at 4.5–7 overlaps the one at 4–6 and
        // replaces it, while 8–9 and 9.5–10 touch nothing and stay, which leaves three captions
        // sorted by start.
        h.deliver({draftOf(9.5, 10, "later"), finalOf(8, 9, "earlier"), draftOf(4, 6, "four"),
                   draftOf(4.5, 7, "four and a half")});
        const QStringList expected{"four and a half", "earlier*", "later"};
        QCOMPARE(h.captions(), expected);
        QCOMPARE(captionTexts(h.vm->overlayViewModel().items()), expected);
        // One range for each caption shown: the range of the superseded draft has to go with its
        // text, or there would be four.
        QCOMPARE(h.vm->onDeviceRoute()->captionRanges().size(), std::size_t(3));
        // The subtitle follows the time of speech and not the order of delivery: "later" arrived
        // first, but it lies last on the timeline.
        QCOMPARE(h.vm->currentSubtitle(), QStringLiteral("later"));
        h.stop();
        QVERIFY(!h.vm->onDeviceRoute()); // dropped with the stop
    }

    // ---- Failures of the route

    void streamEndingOnItsOwnStopsTheRecording()
    {
        Harness h;
        h.start();
        h.deliver({finalOf(0, 1, "said")});
        // Ends the stream although nobody asked for a stop, which is what separates this case from
        // an ordinary end.
        h.speech->channel->finish();
        // The stop that follows is asynchronous, so the clock is moved until the recording has
        // ended, up to a bound of 60.
        QVERIFY(h.clock->advanceUntil([&] { return !h.vm->isRecording(); }, 60));
        const QString expected = AppViewModel::onDeviceStatusPrefix + AppViewModel::onDeviceEndedUnexpectedly;
        QCOMPARE(h.vm->onDeviceSpeechError().value_or(QString()), AppViewModel::onDeviceEndedUnexpectedly);
        QCOMPARE(h.vm->statusMessage(), QStringLiteral("Stopped — ") + expected);
        // The caption received before the failure is still written out.
        QCOMPARE(h.savedFiles(), std::size_t(1));
    }

    void streamEndingAtTheStopIsNoError()
    {
        Harness h;
        h.start();
        // Results the recognizer hands over while it is being finished. The final at 0–1.2 covers
        // the draft at 0–1, so one caption remains, and it is there only if the route keeps
        // reading during the stop.
        h.speech->atFinish = {draftOf(0, 1, "last"), finalOf(0, 1.2, "last words")};
        // The test makes no clock step of its own between this audio and the stop, so it depends
        // on the stop to pass on what is still buffered.
        h.recording->play(0.5, 0.2);
        h.stop();
        QVERIFY(!h.vm->statusMessage().contains(AppViewModel::onDeviceStatusPrefix));
        QVERIFY(!h.vm->onDeviceSpeechError());
        QCOMPARE(h.captions(), QStringList{"last words*"});
        QCOMPARE(h.speech->finishes, 1);
        QVERIFY(!h.speech->appended.empty()); // the last buffered audio went in before the finish
        QCOMPARE(h.savedFiles(), std::size_t(1));
    }

    void onlyTheFirstFailureOfASessionIsReported()
    {
        Harness h;
        h.start();
        // The first failure comes from feeding audio in and the second from the result stream.
        // They reach the session by different paths, and the later one must not overwrite the text
        // of the earlier.
        h.speech->appendError = "the decoder is full";
        h.recording->play(0.5, 0.2);
        h.clock->advance(0.5);
        h.speech->channel->finish(std::make_exception_ptr(Error("decoder crashed")));
        QVERIFY(h.clock->advanceUntil([&] { return !h.vm->isRecording(); }, 60));
        QCOMPARE(h.vm->onDeviceSpeechError().value_or(QString()), QStringLiteral("the decoder is full"));
        QCOMPARE(h.vm->statusMessage(), QStringLiteral("Stopped — ") + AppViewModel::onDeviceStatusPrefix +
                                            QStringLiteral("the decoder is full"));
        // The next start clears the mark.
        h.speech->appendError.reset();
        // The scripted append error had to be reset first, or the new recording would run into it
        // as well.
        h.start();
        QVERIFY(h.vm->isRecording());
        QVERIFY(!h.vm->onDeviceSpeechSessionFailed());
    }

    void flushFailureIsKeptInTheStopStatus()
    {
        Harness h;
        h.start();
        h.deliver({draftOf(0, 1, "unfinished")});
        // The error is raised by the finish that the stop itself asks for, so it arrives when the
        // recording is already ending. It still has to show in the final status.
        h.speech->finishError = "finish failed";
        h.stop();
        QCOMPARE(h.vm->statusMessage(),
                 QStringLiteral("Stopped — ") + AppViewModel::onDeviceStatusPrefix + QStringLiteral("finish failed"));
        // A recognizer that could not be finished is cancelled, once, so that it does not stay
        // open behind the ended recording.
        QCOMPARE(h.speech->cancels, 1);
        // The draft was never made final, yet it is enough for a saved file: a failed flush does
        // not discard the captions.
        QCOMPARE(h.savedFiles(), std::size_t(1));
    }

    void aFlushThatOutlivesTheStopLeavesTheNextRecordingAlone()
    {
        Harness h;
        // The finish takes 5, and of the three limits only the 1 is shorter, so that is the one
        // that lets the stop end before the recognizer does.
        h.vm->setStopLimits({10, 1, 10});
        h.speech->finishDelay = 5;
        h.speech->finishError = "finish failed late";
        h.start();
        // Kept because the next start puts a new channel in its place, and the old one is examined
        // further down.
        const auto first = h.speech->channel;
        h.stop(); // ends at the bound, the recognizer still finishing
        h.speech->finishDelay = 0;
        h.speech->finishError.reset();
        h.start();
        QVERIFY(h.vm->isRecording());
        QVERIFY(!first->finish()); // the first recording's consumer let its stream go
        // Compared as a difference, since the first stop may already have cancelled its own
        // recognizer. What matters is that the late end of the first flush adds no cancel that
        // would hit the second recording.
        const int cancels = h.speech->cancels;
        h.clock->advance(6); // the first flush ends now
        QVERIFY(h.vm->isRecording());
        QCOMPARE(h.speech->cancels, cancels);
        // The late flush must clear neither the second route nor the task that reads its results.
        // The caption delivered below shows that this task still works.
        QVERIFY(h.vm->onDeviceRoute()->hasResultsTask());
        QVERIFY(!h.vm->onDeviceSpeechError());
        h.deliver({finalOf(0, 1, "second recording")});
        QCOMPARE(h.captions(), QStringList{"second recording*"});
    }

    // A recognizer slower than real time, behind the real runtime: it is held on one buffer while
    // 150 s more are captured. The recording goes on, the status line says audio was skipped, what
    // was recognised stays, and the recognizer hears the newest 8 s. Each captured second has its
    // own level, so a buffer's first sample tells which second reached the recognizer.
    void aRecognizerBehindRealTimeSkipsTheOldestAudioAndRecordingGoesOn()
    {
        auto engine = std::make_shared<on_device_speech::testing::FakeSpeechEngine>();
        auto runtime = std::make_shared<speech::OnDeviceSpeechRuntime>(engine);
        Harness h([&](Harness& harness) {
            // Replaces the scripted services, so `h.speech` plays no part in this test. The real
            // runtime does the queueing and skipping, and just the engine beneath it is fake.
            harness.dependencies.onDeviceSpeech = speech::OnDeviceSpeechServices::live(runtime);
        });
        // The runtime works on its own threads: wait in real time while the session's clock runs
        // at about the same pace.
        const auto waitFor = [&h](const std::function<bool()>& done) {
            // The condition is tested before the clock moves, so a wait that is already satisfied
            // uses no session time. The 20000 is a limit in real milliseconds.
            return QTest::qWaitFor(
                [&] {
                    if (!done())
                        h.clock->advance(0.01);
                    return done();
                },
                20000);
        };
        // Appends 16000 samples for each second. Levels run from 1/200 for second 0 to 153/200 for
        // second 152, so each differs from silence and from the others and stays below full scale.
        const auto capture = [&h](int first, int last) {
            for (int s = first; s <= last; ++s)
                h.recording->buffer.insert(h.recording->buffer.end(), 16000, static_cast<float>(s + 1) / 200);
        };
        // The same level as a 16-bit sample, for an exact comparison with what the engine
        // received: second 0 gives 164 and second 144 gives 23756.
        const auto levelOf = [](int s) { return static_cast<std::int16_t>(std::lround((s + 1) / 200.0 * 32767)); };
        // Second 0 is heard at once; second 144, the first after the skip, sits at 2 s on the
        // recognizer's own timeline.
        engine->onProcess = {{{0.1, 0.9, "before the backlog", true}}, {}, {{2.2, 2.8, "after the backlog", true}}};

        // Started directly and awaited with `waitFor`, because the runtime's threads need real
        // time to get ready.
        h.vm->toggleRecording();
        QVERIFY(waitFor([&] { return !h.vm->isStartingRecording(); }));
        QVERIFY(h.vm->isRecording());
        capture(0, 0);
        QVERIFY(waitFor([&] { return !h.vm->transcriptions().empty(); }));

        // Armed only after second 0 has produced its caption, so the hold catches second 1.
        engine->processHold.arm();
        capture(1, 1);
        // Second 1 has to be inside the engine before the backlog is captured. Were it still
        // queued, it could be skipped too and the counts below would no longer hold.
        QVERIFY(waitFor([&] { return engine->processHold.waitEntered(0); }));
        // Set up before the backlog, so that the message about the skip cannot be printed ahead of
        // the capture.
        ConsoleCapture console;
        capture(2, 151);
        QVERIFY2(waitFor([&] { return h.vm->statusMessage() == session::OnDeviceCaptionRoute::behindStatus(); }),
                 qPrintable(h.vm->statusMessage()));
        QVERIFY(h.vm->isRecording());
        QVERIFY(!h.vm->onDeviceSpeechError());
        QCOMPARE(h.captions(), QStringList{"before the backlog*"});
        // Seconds 2 to 151 make 150 s of waiting audio. The newest 8 s, 144 to 151, are kept, so 2
        // to 143 are dropped, which is 142 s.
        QVERIFY2(console.text().find("behind real time: skipped 142.0s of audio") != std::string::npos,
                 console.text().c_str());

        engine->processHold.release();
        // Ten buffers of one second each: 0 and 1 from before the skip, then the eight that were
        // kept.
        QVERIFY(waitFor([&] { return engine->buffersProcessed() == 10; }));
        std::vector<std::int16_t> heard{levelOf(0), levelOf(1)};
        for (int s = 144; s <= 151; ++s)
            heard.push_back(levelOf(s));
        QVERIFY(engine->firstSamples() == heard);
        QVERIFY(waitFor([&] { return h.captions().size() == 2; }));
        QCOMPARE(h.captions(), (QStringList{"before the backlog*", "after the backlog*"}));
        // Placed by when it was captured, after the 142 s skipped.
        QCOMPARE(h.vm->transcriptions()[1]->timestamp(), h.vm->sessionStartDate()->addMSecs(144200));

        // Caught up: the next second is decoded at once and the status line is the plain one again.
        capture(152, 152);
        QVERIFY(waitFor([&] { return engine->buffersProcessed() == 11; }));
        QVERIFY(waitFor([&] { return h.vm->statusMessage() == AppViewModel::recordingStatus; }));

        h.vm->stopRecording();
        // The stop also has to wait for the runtime's threads, so the error and the saved file are
        // read only after it has ended.
        QVERIFY(waitFor([&] { return !h.vm->isStoppingRecording(); }));
        QVERIFY(!h.vm->onDeviceSpeechError());
        const auto saved = h.SessionHarness::savedFiles();
        QCOMPARE(saved.size(), std::size_t(1));
        const std::string markdown = readFile(saved[0]);
        QVERIFY(markdown.find("before the backlog") != std::string::npos);
        QVERIFY(markdown.find("after the backlog") != std::string::npos);
    }

    // ---- Start of an on-device recording

    void startPreparesTheModelAndRefusesWhatIsNotReady_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<bool>("installed");
        QTest::addColumn<bool>("records");
        QTest::addColumn<QString>("status");
        QTest::newRow("installed") << "en-US" << true << true << AppViewModel::recordingStatus;
        // The model counts as installed in this row, so the refusal comes from the language alone
        // and no preparation is tried.
        QTest::newRow("auto") << "auto" << true << false
                              << "Choose a supported spoken language. On-device speech cannot use Auto-detect.";
        QTest::newRow("package missing") << "en-US" << false << false
                                         << "The system has not confirmed the on-device speech model for this "
                                            "language as installed. Install it, then retry the preparation.";
    }
    void startPreparesTheModelAndRefusesWhatIsNotReady()
    {
        QFETCH(QString, language);
        QFETCH(bool, installed);
        Harness h([&](Harness& s) {
            s.defaults->set(keys::sourceLanguage, language.toStdString());
            if (!installed) {
                s.speech->locales["en-US"] = OnDeviceSpeechAssetStatus::notInstalled;
                // The preparation returns without an error but leaves the model missing, so the
                // start has to go by the state reported afterwards and not by the fact that the
                // call succeeded.
                s.speech->prepareInstalls = false;
            }
        });
        h.start();
        QTEST(h.vm->isRecording(), "records");
        QTEST(h.vm->statusMessage(), "status");
        QCOMPARE(h.speech->starts, h.vm->isRecording() ? 1 : 0);
        if (installed && language == "en-US")
            // The state is read again on every start, and once more by the preparation of what is on
            // disk that the start's settings resynchronisation queues.
            QCOMPARE(h.speech->statusCalls, 3);
        // A missing model costs one attempt at preparation before the start gives up. An installed
        // model, or a language that cannot be used, costs none.
        QCOMPARE(h.speech->prepareCalls, installed ? 0 : 1);
    }

    // ---- The speech model's status and preparation

    void preparation_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<QString>("speechStatus");
        QTest::addColumn<QString>("error");
        QTest::addColumn<int>("prepares");
        QTest::addColumn<QString>("event");
        QTest::addColumn<bool>("ready");
        const QString failed = AppViewModel::onDeviceSpeechFailedStatus;
        QTest::newRow("installed: two reports, no preparation")
            << "en-US"
            << "" << AppViewModel::onDeviceSpeechReadyStatus << "" << 0 << "models_ready" << true;
        QTest::newRow("missing, then installed")
            << "en-US"
            << "missing" << AppViewModel::onDeviceSpeechReadyStatus << "" << 1 << "models_ready" << true;
        QTest::newRow("missing and still missing")
            << "en-US"
            << "stays missing" << failed
            << "The system has not confirmed the on-device speech model for this language as installed. Install it, "
               "then retry the preparation."
            << 1 << "models_failed" << false;
        QTest::newRow("preparation throws") << "en-US"
                                            << "throws" << failed << "cannot install" << 1 << "models_failed" << false;
        // The two texts differ in this row: the speech status is a short hint that names the
        // engine, while the error and the status line carry the full reason.
        QTest::newRow("auto") << "auto"
                              << ""
                              << "Choose a supported spoken language for On-device (pocketsphinx)."
                              << "Choose a supported spoken language. On-device speech cannot use Auto-detect." << 0
                              << "models_failed" << false;
        QTest::newRow("no recognizer") << "en-US"
                                       << "unavailable"
                                       << "no recognizer here"
                                       << "no recognizer here" << 0 << "models_failed" << false;
    }
    void preparation()
    {
        QFETCH(QString, language);
        QFETCH(QString, scenario);
        QFETCH(QString, error);
        Harness h([&](Harness& s) {
            s.defaults->set(keys::sourceLanguage, language.toStdString());
            // These three scenarios begin alike and differ in how the preparation ends: the model
            // gets installed, it stays missing without an error, or the call throws.
            if (scenario == "missing" || scenario == "stays missing" || scenario == "throws")
                s.speech->locales["en-US"] = OnDeviceSpeechAssetStatus::notInstalled;
            s.speech->prepareInstalls = scenario == "missing";
            if (scenario == "throws")
                s.speech->prepareError = "cannot install";
            s.speech->available = scenario != "unavailable";
        });
        h.settle(h.vm->prepareOnDeviceSpeech());
        QTEST(h.vm->onDeviceSpeechStatus(), "speechStatus");
        QCOMPARE(h.vm->onDeviceSpeechError().value_or(QString()), error);
        if (!error.isEmpty())
            QCOMPARE(h.vm->statusMessage(), error);
        else
            QCOMPARE(h.vm->statusMessage(), QStringLiteral("On-device speech ready"));
        QTEST(h.speech->prepareCalls, "prepares");
        QFETCH(QString, event);
        // Just the first and last events are pinned down, so steps in between may be recorded
        // without breaking this test.
        QCOMPARE(h.metrics->events.front(), std::string("models_started"));
        QCOMPARE(h.metrics->events.back(), event.toStdString());
        QTEST(h.vm->isOnDeviceSpeechReady(), "ready");
        // Checked for each row, failures included: a preparation that left its flag or its ID
        // behind would make the view model look busy from then on.
        QVERIFY(!h.vm->isOnDeviceSpeechPreparing());
        QVERIFY(!h.vm->onDeviceSpeechPreparationID());
    }

    void progressIsClampedAndOnlyForTheRunningPreparation_data()
    {
        QTest::addColumn<std::optional<double>>("value");
        QTest::addColumn<std::optional<double>>("shown");
        QTest::newRow("below") << std::optional(-0.2) << std::optional(0.0);
        QTest::newRow("above") << std::optional(1.7) << std::optional(1.0);
        // Needs handling of its own: comparisons with NaN are false, so an ordinary clamp to 0–1
        // would let it through.
        QTest::newRow("not a number") << std::optional(std::nan("")) << std::optional(0.0);
        QTest::newRow("inside") << std::optional(0.4) << std::optional(0.4);
        QTest::newRow("absent") << std::optional<double>() << std::optional<double>();
    }
    void progressIsClampedAndOnlyForTheRunningPreparation()
    {
        QFETCH(std::optional<double>, value);
        QFETCH(std::optional<double>, shown);
        Harness h([](Harness& s) {
            s.speech->locales["en-US"] = OnDeviceSpeechAssetStatus::notInstalled;
            // Long enough to keep the preparation running through the 0.1 steps below, which add
            // up to 0.4.
            s.speech->prepareDelay = 1;
        });
        auto preparing = h.vm->prepareOnDeviceSpeech();
        h.clock->advance(0.1);
        QVERIFY(h.vm->isOnDeviceSpeechPreparing());
        // Puts a known value in place first. Without it, the row with no value could not tell a
        // cleared progress from one that was never set.
        AppViewModel::reportOnDeviceSpeechProgress(h.vm.get(), 0.5, h.vm->onDeviceSpeechPreparationID());
        // The clock is moved after each report and before the result is read, so the view model
        // gets the chance to apply it.
        h.clock->advance(0.1);
        AppViewModel::reportOnDeviceSpeechProgress(h.vm.get(), value, h.vm->onDeviceSpeechPreparationID());
        h.clock->advance(0.1);
        QCOMPARE(h.vm->onDeviceSpeechProgress(), shown);
        AppViewModel::reportOnDeviceSpeechProgress(h.vm.get(), 0.3, QUuid::createUuid()); // another preparation
        h.clock->advance(0.1);
        QCOMPARE(h.vm->onDeviceSpeechProgress(), shown);
        // Read before the task is settled, because the view model drops the ID when the
        // preparation ends.
        const auto finished = h.vm->onDeviceSpeechPreparationID();
        h.settle(std::move(preparing));
        AppViewModel::reportOnDeviceSpeechProgress(h.vm.get(), 0.9, finished); // after the end
        h.clock->advance(0.1);
        QCOMPARE(h.vm->onDeviceSpeechProgress(), std::optional<double>());
    }

    void staleStatusReportsAreDiscarded()
    {
        {
            // The spoken language changes while a refresh waits.
            Harness h([](Harness& s) { s.speech->statusDelay = 1; });
            auto refreshing = h.vm->refreshOnDeviceSpeechStatus();
            h.clock->advance(0.2);
            h.defaults->set(keys::sourceLanguage, "de-DE");
            // The new language was written straight to the defaults, so the view model has to be
            // told. The waiting refresh was asked about en-US, and its answer must no longer be
            // applied.
            h.vm->settingsDidChange();
            h.settle(std::move(refreshing));
            QVERIFY(!h.vm->onDeviceSpeechSupport());
            QVERIFY(!h.vm->isOnDeviceSpeechReady());
            QCOMPARE(h.vm->onDeviceSpeechStatus(), AppViewModel::onDeviceSpeechInitialStatus);
        }
        {
            // A preparation that starts while a refresh waits makes it stale.
            Harness h([](Harness& s) { s.speech->statusDelay = 3; });
            auto refreshing = h.vm->refreshOnDeviceSpeechStatus();
            h.clock->advance(0.2);
            // The refresh is already waiting on the delay of 3, so this change affects the calls
            // that follow: the preparation's own status reads can overtake it.
            h.speech->statusDelay = 0;
            h.speech->locales["en-US"] = OnDeviceSpeechAssetStatus::notInstalled;
            h.speech->prepareInstalls = false;
            auto preparing = h.vm->prepareOnDeviceSpeech();
            h.settle(std::move(refreshing));
            h.settle(std::move(preparing));
            QVERIFY(h.vm->onDeviceSpeechSupport()->assetStatus == OnDeviceSpeechAssetStatus::notInstalled);
            QVERIFY(!h.vm->isOnDeviceSpeechReady());
        }
        {
            // A report for another language does not count.
            Harness h;
            h.settle(h.vm->refreshOnDeviceSpeechStatus());
            QVERIFY(h.vm->isOnDeviceSpeechReady());
            h.defaults->set(keys::sourceLanguage, "en-GB");
            h.vm->settingsDidChange();
            // Checked without moving the clock: the en-US report stops counting as soon as the
            // language changes, and not only once a report for en-GB arrives.
            QVERIFY(!h.vm->isOnDeviceSpeechReady());
        }
    }

    // ---- Setup readiness

    void setupReadiness_data()
    {
        QTest::addColumn<TranscriptionEngine>("engine");
        QTest::addColumn<TranscriptionMode>("mode");
        QTest::addColumn<TranslationMethod>("method");
        QTest::addColumn<bool>("prepareLocal");
        QTest::addColumn<bool>("prepareOnDevice");
        QTest::addColumn<bool>("ready");
        using E = TranscriptionEngine;
        using M = TranscriptionMode;
        using T = TranslationMethod;
        QTest::newRow("local engine, realtime translation needs no model")
            << E::localModel << M::realtimeTranslation << T::openAIRealtime << false << false << true;
        // The mode outweighs the engine here: although a cloud engine is selected, this
        // combination cannot start until the local model is loaded.
        QTest::newRow("cloud engine under translation mode uses the local model")
            << E::cloudLive << M::realtimeTranslation << T::onDevice << false << false << false;
        QTest::newRow("... and is ready once it is loaded")
            << E::cloudLive << M::realtimeTranslation << T::onDevice << true << false << true;
        QTest::newRow("cloud engine live needs nothing") << E::cloudLive << M::live << T::off << false << false << true;
        QTest::newRow("on-device before a report") << E::onDevice << M::live << T::off << false << false << false;
        QTest::newRow("on-device installed") << E::onDevice << M::live << T::off << false << true << true;
        QTest::newRow("on-device with local translation needs both")
            << E::onDevice << M::live << T::localModel << false << true << false;
        QTest::newRow("... both ready") << E::onDevice << M::live << T::localModel << true << true << true;
    }
    void setupReadiness()
    {
        QFETCH(TranscriptionEngine, engine);
        QFETCH(TranscriptionMode, mode);
        QFETCH(TranslationMethod, method);
        QFETCH(bool, prepareLocal);
        QFETCH(bool, prepareOnDevice);
        Harness h([&](Harness& s) {
            s.defaults->set(keys::targetLanguage, "fr"); // a translation from en-US to itself is off
            s.settings->setTranscriptionEngine(engine);
            s.settings->setTranscriptionMode(mode);
            s.settings->setTranslationMethod(method);
        });
        h.vm->loadSelectionsFromSettings(); // no automatic preparation: each row prepares what it names
        if (prepareOnDevice)
            h.settle(h.vm->prepareOnDeviceSpeech());
        if (prepareLocal)
            h.settle(h.vm->prepareLocalModels());
        QTEST(h.vm->isSetupReady(), "ready");
        // Access is granted and nothing has been captioned yet, so the guide can be at just one of
        // these two steps, depending on readiness.
        QCOMPARE(h.vm->quickStartStep(), h.vm->isSetupReady() ? Step::caption : Step::models);
    }

    void quickStartStepFollowsAccessAndTheFirstCaption()
    {
        // Access is withheld in `configure` because the permission object is made right after it.
        // Preparing the model next leaves access as the one thing missing.
        Harness h([](Harness& s) { s.granted = false; });
        h.settle(h.vm->prepareOnDeviceSpeech());
        QCOMPARE(h.vm->quickStartStep(), Step::permission);
        h.metrics->events.clear();
        // Access given while running needs a restart: still the permission step.
        h.granted = true;
        h.vm->refreshSetupAfterActivation();
        QVERIFY(h.vm->captureAccess().requiresRestart());
        QCOMPARE(h.vm->quickStartStep(), Step::permission);
        // The wish to resume is stored in the settings, so that the guide can go on after the
        // restart.
        QVERIFY(h.settings->resumeQuickStartAfterPermission());
        QCOMPARE(h.metrics->events, std::vector<std::string>{"guide_opened"});

        // Plays the part of the restarted app: access is there from the beginning and the stored
        // mark is set by hand. Refreshing uses the mark up, so the guide resumes once.
        Harness g;
        g.settle(g.vm->prepareOnDeviceSpeech());
        g.metrics->events.clear();
        g.settings->setResumeQuickStartAfterPermission(true);
        g.vm->refreshSetupAfterActivation();
        QVERIFY(!g.settings->resumeQuickStartAfterPermission());
        QCOMPARE(g.metrics->events, (std::vector<std::string>{"permission_ready", "guide_opened"}));
        QCOMPARE(g.vm->quickStartStep(), Step::caption);
        // While recording the step is caption or complete, whatever the model flags say.
        g.start();
        g.speech->locales["en-US"] = OnDeviceSpeechAssetStatus::notInstalled;
        // Feeds in a "not installed" report in the middle of a recording. Readiness falls, but the
        // step must not jump back to the models.
        g.vm->applyOnDeviceSpeechSupport(g.speech->report("en-US"), QStringLiteral("en-US"));
        QVERIFY(!g.vm->isSetupReady());
        QCOMPARE(g.vm->quickStartStep(), Step::caption);
        g.deliver({finalOf(0, 1, "first words")});
        QCOMPARE(g.vm->quickStartStep(), Step::complete);
        // After the first caption no operation records a setup event.
        g.stop();
        g.metrics->events.clear();
        g.vm->refreshSetupAfterActivation();
        g.settle(g.vm->prepareOnDeviceSpeech());
        QVERIFY(g.metrics->events.empty());
    }

    void permissionRequestAndSettingsAreRefusedWhileBusy()
    {
        Harness h([](Harness& s) { s.granted = false; });
        h.settle(h.vm->requestCaptureAccess());
        QCOMPARE(h.metrics->events, (std::vector<std::string>{"permission_requested", "permission_not_granted"}));
        // A refused request also sets the mark, as the user may still grant access in the system
        // settings and come back.
        QVERIFY(h.settings->resumeQuickStartAfterPermission());

        Harness busy([](Harness& s) {
            s.granted = false;
            s.speech->locales["en-US"] = OnDeviceSpeechAssetStatus::notInstalled;
            s.speech->prepareDelay = 1;
        });
        auto preparing = busy.vm->prepareOnDeviceSpeech();
        busy.clock->advance(0.1);
        // Clears what the running preparation has recorded so far, so that any event seen below
        // comes from a call that should have been refused.
        busy.metrics->events.clear();
        busy.settle(busy.vm->requestCaptureAccess());
        busy.vm->openCaptureAccessSettings();
        busy.vm->setTranscriptionEngine(TranscriptionEngine::localModel);
        busy.settle(busy.vm->prepareSelectedModels());
        QVERIFY(busy.metrics->events.empty());
        QVERIFY(!busy.settings->resumeQuickStartAfterPermission());
        QCOMPARE(busy.vm->transcriptionEngine(), TranscriptionEngine::onDevice);
        busy.settle(std::move(preparing));
        // Still the first preparation alone: the refused `prepareSelectedModels` neither ran
        // beside it nor was queued to run afterwards.
        QCOMPARE(busy.speech->prepareCalls, 1);
        // The same change that was ignored before is accepted now, which shows that the running
        // preparation was what held it back.
        busy.vm->setTranscriptionEngine(TranscriptionEngine::localModel);
        QCOMPARE(busy.vm->transcriptionEngine(), TranscriptionEngine::localModel);
    }

    void prepareSelectedPreparesTheTranslationModelOnlyAfterTheSpeechModel_data()
    {
        QTest::addColumn<bool>("installable");
        QTest::newRow("speech model ready") << true;
        QTest::newRow("speech model missing") << false;
    }
    void prepareSelectedPreparesTheTranslationModelOnlyAfterTheSpeechModel()
    {
        QFETCH(bool, installable);
        // Declared before the harness, because the wrapped functions keep a reference to it and
        // must not outlive it.
        std::vector<std::string> order;
        Harness h([&](Harness& s) {
            s.settings->setTranslationMethod(TranslationMethod::localModel);
            s.speech->locales["en-US"] = OnDeviceSpeechAssetStatus::notInstalled;
            s.speech->prepareInstalls = installable;
            // The original function is copied out before it is replaced. The wrapper calls that
            // copy; going through the member again would call the wrapper itself without end.
            auto prepare = s.dependencies.onDeviceSpeech->prepare;
            s.dependencies.onDeviceSpeech->prepare = [&order, prepare](std::string locale, speech::ProgressCallback p) {
                order.push_back("speech model");
                return prepare(std::move(locale), std::move(p));
            };
            auto load = s.dependencies.preparation.loadTranslation;
            s.dependencies.preparation.loadTranslation = [&order, load](auto model, auto folder, auto cancellation) {
                order.push_back("translation model");
                return load(model, folder, cancellation);
            };
        });
        h.settle(h.vm->prepareSelectedModels());
        // When the speech model stays missing, the translation model is not even attempted, so its
        // load does not appear in the list.
        QCOMPARE(order, installable ? (std::vector<std::string>{"speech model", "translation model"})
                                    : std::vector<std::string>{"speech model"});
        QCOMPARE(h.vm->isSetupReady(), installable);
    }
};

// Runs on a QCoreApplication, so no display is needed. The .moc include below is required because
// the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(AppViewModelOnDeviceTest)
#include "AppViewModelOnDeviceTest.moc"
