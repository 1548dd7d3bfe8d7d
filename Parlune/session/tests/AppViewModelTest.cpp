// The recording session over fakes on a virtual clock: flags, start, polling, the local route, the
// stop and the transcript saved at its end.

#include <QSignalSpy>
#include <QTest>

#include <filesystem>
#include <fstream>

#include <QCoroSignal>
#include <QCoroTimer>

#include "Parlune/captions/OverlayViewModel.h"
#include "Parlune/context/ContextLibrary.h"
#include "Parlune/intelligence/MeetingIntelligenceViewModel.h"
#include "Parlune/capture/SystemAudioCaptureManager.h"
#include "Parlune/capture/CaptureAccess.h"
#include "Parlune/session/AppViewModel.h"
#include "Parlune/session/IntelligenceMeetingNotes.h"
#include "Parlune/session/routes/LocalCaptionRoute.h"
#include "Parlune/settings/AppSettings.h"
#include "Parlune/settings/PreferenceDomain.h"
#include "Parlune/testing/ConsoleCapture.h"
#include "Parlune/testing/ScriptedRecords.h"
#include "Parlune/testing/SessionFakes.h"
#include "Parlune/testing/SessionHarness.h"
#include "Parlune/testing/TemporaryFolder.h"
#include "core/Error.h"
#include "platform/system_language_model/SystemLanguageModel.h"

using namespace parlune;
using namespace parlune::testing;
using parlune::session::AppViewModel;
using Update = parlune::speech::LocalSpeechSegmenter::Update;

namespace {

// One session over fakes; `configure` adjusts settings and dependencies before construction.
struct Harness : SessionHarness {
    // The fakes are shared pointers so that the harness and the dependencies handed to the view
    // model hold the same objects. A test sets them up before the start and reads what they
    // recorded afterwards.
    std::shared_ptr<FakeMeetingNotes> notes = std::make_shared<FakeMeetingNotes>();
    std::shared_ptr<FakeSetupMetrics> metrics = std::make_shared<FakeSetupMetrics>();
    std::shared_ptr<OverlayWindowLog> overlay = std::make_shared<OverlayWindowLog>();
    std::shared_ptr<FakeRoute> cloud = std::make_shared<FakeRoute>();
    // Unlike the cloud route, this one is not installed by the constructor. A test that wants an
    // on-device route sets it in the dependencies itself, and without that the on-device start
    // fails as unavailable.
    std::shared_ptr<FakeRoute> onDevice = std::make_shared<FakeRoute>();
    // Filled by the wrappers the constructor puts around four dependencies. A test that replaces
    // one of them in `configure` also drops its entry from this list.
    std::vector<std::string> order; // the preparation and start operations, as called

    // Each wrapped dependency is first copied, then replaced by a function that notes its name and
    // forwards to the copy, so the fakes behind them behave as before. The wrapping comes before
    // `configure`, which can therefore still replace a dependency, and `build` comes last because
    // it creates the view model from the finished dependencies.
    explicit Harness(const std::function<void(Harness&)>& configure = {}) : SessionHarness("session")
    {
        // The copy has to be taken before the assignment below. A wrapper that called the
        // dependency by its member name would call itself without end.
        auto lookup = dependencies.preparation.cachedLocalModelDirectories;
        dependencies.preparation.cachedLocalModelDirectories = [this, lookup](models::ModelRequirements requirements) {
            order.push_back("cachedLocalModelDirectories");
            return lookup(requirements);
        };
        auto load = dependencies.preparation.loadSpeech;
        // The wrapper is a plain function that passes on the task it gets, not a coroutine, so the
        // name is noted at the moment of the call and the order list shows the order of calls, not
        // of completions.
        dependencies.preparation.loadSpeech = [this, load](bool speakers,
                                                           std::optional<models::CachedModelDirectories> directories,
                                                           CancellationToken cancellation) {
            order.push_back("loadSpeech");
            return load(speakers, std::move(directories), cancellation);
        };
        auto reset = dependencies.recording.resetSpeechSession;
        dependencies.recording.resetSpeechSession = [this, reset](NemotronTranscriptionQuality quality,
                                                                  std::vector<std::string> vocabulary) {
            order.push_back("resetSpeechSession");
            return reset(quality, std::move(vocabulary));
        };
        auto startCapture = dependencies.recording.startCapture;
        dependencies.recording.startCapture = [this, startCapture] {
            order.push_back("startCapture");
            return startCapture();
        };
        dependencies.meetingIntelligence = notes;
        dependencies.setupMetrics = metrics;
        dependencies.overlayWindowFactory = countingOverlayWindows(overlay);
        dependencies.routes.cloudTranscription = everyRecording(cloud);
        // The default argument is an empty function, and calling an empty `std::function` throws,
        // so a harness made without an argument skips this step.
        if (configure)
            configure(*this);
        build();
    }
    // The view model's operations reach this harness's members, so it goes before they do.
    ~Harness() { vm.reset(); }
};

// The arguments are copied into the coroutine frame, so the clock stays alive while the sleep
// runs. `done` is a bare pointer and is written after the sleep, whether it ran its time or was
// ended early, so the flag has to outlive the task.
QCoro::Task<> sleepThenMark(std::shared_ptr<session::SessionClock> clock, double seconds, QObject* owner, bool* done)
{
    auto sleeping = clock->sleep(seconds, owner);
    co_await sleeping;
    *done = true;
}

} // namespace

// Qt Test runs each private slot as a test, and a slot ending in `_data` supplies the rows for the
// slot of the same name. The class has no fields, so a test builds what it needs and leaves
// nothing behind for the next one.
class AppViewModelTest : public QObject {
    Q_OBJECT

private slots:
    // A sleep of the real clock ends soon after its owner goes, so a destroyed session's tasks end
    // instead of sleeping on; a sleep without an owner keeps its time.
    void systemClockSleepEndsWithItsOwner()
    {
        const std::shared_ptr<session::SessionClock> clock = session::systemClock();
        auto owner = std::make_unique<QObject>();
        bool ownedDone = false;
        bool freeDone = false;
        // An hour is far beyond the waits of this test, so if this task finishes it can only be
        // because its owner was destroyed.
        auto owned = sleepThenMark(clock, 3600, owner.get(), &ownedDone);
        // The three seconds must outlast the checks before `freeDone` is tested: 20 ms of waiting
        // plus at most 2 s for the owned sleep still leaves this one running.
        auto free = sleepThenMark(clock, 3, nullptr, &freeDone);
        // Runs the event loop for a moment, so a sleep that ended at once despite a living owner
        // would show in the next check.
        QTest::qWait(20);
        QVERIFY(!ownedDone);
        owner.reset();
        QVERIFY(QTest::qWaitFor([&] { return ownedDone; }, 2000));
        QVERIFY(!freeDone);
        QVERIFY(QTest::qWaitFor([&] { return freeDone; }, 10000));
    }

    void derivedFlags_data()
    {
        // The first three columns are the stored selections and the other five the expected
        // answers. The names are looked up as strings by `QFETCH` and `QTEST`, so a renamed column
        // has to be renamed there too.
        QTest::addColumn<TranscriptionMode>("mode");
        QTest::addColumn<TranscriptionEngine>("engine");
        QTest::addColumn<TranslationMethod>("method");
        QTest::addColumn<TranscriptionEngine>("active");
        QTest::addColumn<bool>("local");
        QTest::addColumn<bool>("apple");
        QTest::addColumn<bool>("cloud");
        QTest::addColumn<bool>("needsTranslationModel");
        using M = TranscriptionMode;
        using E = TranscriptionEngine;
        using T = TranslationMethod;
        QTest::newRow("local live") << M::live << E::localModel << T::onDevice << E::localModel << true << false
                                    << false << false;
        // Translation mode overrides the chosen engine: cloud is selected, yet the active engine
        // is the local model and the local flag is set.
        QTest::newRow("translate mode, cloud engine, on-device method")
            << M::realtimeTranslation << E::cloudLive << T::onDevice << E::localModel << true << false << false
            << false;
        // The active engine still reads as the local model here, but none of the three speech
        // flags is set and no speech model is required. Code that has to know what really runs
        // must look at the flags, not at the engine alone.
        QTest::newRow("translate mode, realtime method") << M::realtimeTranslation << E::localModel << T::openAIRealtime
                                                         << E::localModel << false << false << false << false;
        // Speech and translation needs are independent: the cloud transcribes, so no local speech
        // model is required, while the local translation method still needs its own model.
        QTest::newRow("hybrid with local translation")
            << M::live << E::cloudHybrid << T::localModel << E::cloudHybrid << false << false << true << true;
        QTest::newRow("on-device speech")
            << M::accurate << E::onDevice << T::off << E::onDevice << false << true << false << false;
    }
    void derivedFlags()
    {
        QFETCH(TranscriptionMode, mode);
        QFETCH(TranscriptionEngine, engine);
        QFETCH(TranslationMethod, method);
        // The selections are written before the view model is built, so this also shows that
        // construction alone derives the flags, without a later settings notification.
        Harness h([&](Harness& s) {
            s.settings->setTranscriptionMode(mode);
            s.settings->setTranscriptionEngine(engine);
            s.settings->setTranslationMethod(method);
        });
        QFETCH(TranscriptionEngine, active);
        QCOMPARE(h.vm->activeTranscriptionEngine(), active);
        QTEST(h.vm->usesLocalSpeechModels(), "local");
        QTEST(h.vm->usesOnDeviceSpeech(), "apple");
        QTEST(h.vm->usesOpenAITranscription(), "cloud");
        const models::ModelRequirements requirements = h.vm->localModelModelRequirements();
        // Compared with the same column as `usesLocalSpeechModels`, because the speech model has
        // to be required exactly when local speech is used. If the two drifted apart, a start
        // could run without its model or load one for nothing.
        QTEST(requirements.speech, "local");
        QTEST(requirements.translation, "needsTranslationModel");
    }

    void readinessFollowsLoadedModelsAndLanguage()
    {
        // Speaker labels are on so that the preparation has two things to load, speech and
        // speakers, and both ready flags can be checked.
        Harness h([](Harness& s) { s.settings->setSpeakerDiarizationEnabled(true); });
        QVERIFY(!h.vm->areLocalModelsReady());
        // Runs the event loop until the preparation task has finished, so the flags below are read
        // after the load and not during it.
        QCoro::waitFor(h.vm->prepareLocalModels());
        QVERIFY(h.vm->localModelSpeechReady() && h.vm->localModelSpeakersReady());
        QVERIFY(h.vm->areLocalModelsReady());
        // A spoken language the local model cannot transcribe keeps it from being ready.
        h.defaults->set(keys::sourceLanguage, "tlh");
        // The language was written straight to the store, which the view model has not read yet.
        // The models stay loaded, so the readiness lost after this reload comes from the language
        // alone.
        h.vm->loadSelectionsFromSettings();
        QVERIFY(!h.vm->areLocalModelsReady());
    }

    void constructionReadsTheSettingsAsStored()
    {
        Harness fresh;
        QCOMPARE(fresh.vm->sourceLanguage(), QStringLiteral("auto"));
        QCOMPARE(fresh.vm->targetLanguage(), QStringLiteral("en"));
        QCOMPARE(fresh.vm->statusMessage(), AppViewModel::readyStatus);
        QVERIFY(fresh.vm->showOverlay());
        // Wanting the overlay and having its window are separate: the setting is on from the
        // beginning, but a window is made by a recording start.
        QVERIFY(!fresh.vm->hasOverlayWindow());
        Harness stored([](Harness& s) {
            // The languages are written as raw stored values while the overlay and engine go
            // through the settings object, so both ways of storing a choice have to be seen by the
            // new view model.
            s.defaults->set(keys::sourceLanguage, "de");
            s.defaults->set(keys::targetLanguage, "fr");
            s.settings->setShowOverlay(false);
            s.settings->setTranscriptionEngine(TranscriptionEngine::cloudLive);
        });
        QCOMPARE(stored.vm->sourceLanguage(), QStringLiteral("de"));
        QCOMPARE(stored.vm->targetLanguage(), QStringLiteral("fr"));
        QVERIFY(!stored.vm->showOverlay());
        QCOMPARE(stored.vm->transcriptionEngine(), TranscriptionEngine::cloudLive);
    }

    void equalWritesNotifyNothing()
    {
        Harness h;
        // The spies are attached after construction, so signals sent while the view model read its
        // first values are not counted.
        QSignalSpy mode(h.vm.get(), &AppViewModel::transcriptionModeChanged);
        QSignalSpy engine(h.vm.get(), &AppViewModel::transcriptionEngineChanged);
        QSignalSpy source(h.vm.get(), &AppViewModel::sourceLanguageChanged);
        QSignalSpy route(h.vm.get(), &AppViewModel::routeChanged);
        h.vm->settingsDidChange();
        h.vm->settingsDidChange();
        // Counts cannot be negative, so a sum of zero proves that each of the four signals stayed
        // silent.
        QCOMPARE(mode.count() + engine.count() + source.count() + route.count(), 0);
        h.settings->setTranscriptionEngine(TranscriptionEngine::cloudLive);
        h.vm->settingsDidChange();
        // The second call finds the engine already taken over and must send nothing. The counts of
        // one below therefore cover both the signal for a real change and the silence for a
        // repeated one.
        h.vm->settingsDidChange();
        QCOMPARE(engine.count(), 1);
        QCOMPARE(route.count(), 1);
        QCOMPARE(mode.count() + source.count(), 0);
    }

    // The local start prepares its models, resets the speech session with the vocabulary, then
    // starts capture, the overlay and the loop.
    void localStartRunsItsStepsInOrder()
    {
        Harness h([](Harness& s) {
            s.notes->vocabulary = {"Parlune", "Quorvane"};
            s.settings->setNemotronQuality(NemotronTranscriptionQuality::moreAccurate);
        });
        QSignalSpy statuses(h.vm.get(), &AppViewModel::statusMessageChanged);
        h.start();
        QVERIFY(h.vm->isRecording());
        QCOMPARE(h.vm->statusMessage(), AppViewModel::recordingStatus);
        // The automatic preparation stays out of a start, which prepares its models itself.
        QCOMPARE(h.order, (std::vector<std::string>{"loadSpeech", "resetSpeechSession", "startCapture"}));
        // The vocabulary comes from the notes object and has to arrive at the recognizer through
        // the session reset, which is the call that carries both the words and the quality.
        QCOMPARE(h.recording->lastVocabulary, h.notes->vocabulary);
        // The fake keeps the quality as an optional that is filled by a reset. Reading it is
        // allowed here because the order check above has already established that the reset ran.
        QCOMPARE(*h.recording->lastQuality, NemotronTranscriptionQuality::moreAccurate);
        QCOMPARE(h.notes->newSessions, 1);
        QCOMPARE(h.overlay->created, 1);
        QCOMPARE(h.overlay->shown, 1);
        // The whole list is compared, so an added, repeated or swapped milestone fails the test.
        // The permission is settled before the models are loaded, and the recording counts as
        // started after both.
        QCOMPARE(h.metrics->events, (std::vector<std::string>{"recording_attempted", "permission_ready",
                                                              "models_started", "models_ready", "recording_started"}));
        // A second toggle while recording stops; a toggle while stopping does nothing.
        h.vm->toggleRecording();
        // The stop is asynchronous: the toggle returns with the session in its stopping state, and
        // the rest needs the virtual clock to move.
        QVERIFY(h.vm->isStoppingRecording());
        QCOMPARE(h.vm->statusMessage(), AppViewModel::stoppingStatus);
        h.vm->toggleRecording();
        // Nothing finishes on a virtual clock until it is advanced. The 30 s is a limit for a stop
        // that hangs and costs no real time.
        QVERIFY(h.clock->advanceUntil([&] { return !h.vm->isRecording(); }, 30));
        // The count covers both toggles: the one that began the stop and the one made while it was
        // under way.
        QCOMPARE(h.recording->stopCount, 1);
        QCOMPARE(h.overlay->closed, 1);
        QCOMPARE(h.vm->statusMessage(), AppViewModel::stoppedStatus);
        // The overlay is shown again by the same panel on the next start.
        h.start();
        QCOMPARE(h.overlay->created, 1);
        QCOMPARE(h.overlay->shown, 2);
        h.stop();
    }

    void startFailures_data()
    {
        QTest::addColumn<QString>("failure");
        QTest::addColumn<QString>("status");
        // Set for the three rows in which access to the system's sound is what is lacking. There
        // the user has to leave and reopen the application, so the start is remembered. For other
        // failures a resumed start would have no such reason.
        QTest::addColumn<bool>("resumesQuickStart");
        QTest::newRow("no access") << "access"
                                   << "Allow Parlune to record what this computer plays, then quit and reopen Parlune."
                                   << true;
        // The expected text is a prefix naming the part that failed followed by the thrown
        // message, so the row checks that the cause reaches the user unchanged.
        QTest::newRow("models fail to load") << "models"
                                             << "Local transcription: weights are damaged" << false;
        QTest::newRow("cloud connect") << "cloud"
                                       << "OpenAI transcription unavailable: the service refused" << false;
        QTest::newRow("cloud route missing")
            << "no cloud route"
            << "OpenAI transcription unavailable: Cloud transcription is not available in this build." << false;
        QTest::newRow("realtime translation route missing")
            << "no realtime route"
            << "OpenAI Realtime unavailable: Cloud realtime translation is not available in this build." << false;
        QTest::newRow("capture refused")
            << "capture denied"
            << "The sound server refused Parlune access to what this computer plays. Allow it there, then start "
               "recording again."
            << true;
        QTest::newRow("capture fails") << "capture"
                                       << "Audio capture failed: no sound server" << false;
        QTest::newRow("access lost before capture")
            << "access lost"
            << "Enable system audio access, then quit and reopen Parlune before recording." << true;
        QTest::newRow("on-device start fails") << "on-device"
                                               << "On-device transcription: no recognizer for this language" << false;
        QTest::newRow("on-device route missing")
            << "no on-device route"
            << "On-device transcription: On-device speech recognition is not available in this build." << false;
    }
    void startFailures()
    {
        QFETCH(QString, failure);
        Harness h([&](Harness& s) {
            // `failure` is compared as plain text with the first column of the rows. A row whose
            // word matches no branch here would run an ordinary successful start and fail on its
            // status.
            if (failure == "access")
                s.granted = false;
            if (failure == "models")
                s.dependencies.preparation.loadSpeech = [](bool, auto, CancellationToken) -> QCoro::Task<> {
                    throw Error("weights are damaged");
                    // Never reached, but needed: a lambda becomes a coroutine by containing such a
                    // keyword. Without it the error would be thrown by the call itself instead of
                    // being delivered to whoever awaits the task.
                    co_return;
                };
            if (failure == "cloud" || failure == "no cloud route")
                s.settings->setTranscriptionEngine(TranscriptionEngine::cloudLive);
            if (failure == "cloud")
                s.cloud->startError = "the service refused";
            if (failure == "no cloud route")
                s.dependencies.routes.cloudTranscription = nullptr;
            // Choosing the mode and the method is enough, since the harness constructor installs a
            // route for cloud transcription and none for realtime translation.
            if (failure == "no realtime route") {
                s.settings->setTranscriptionMode(TranscriptionMode::realtimeTranslation);
                s.settings->setTranslationMethod(TranslationMethod::openAIRealtime);
            }
            // A refused permission is a capture error of its own kind and gets its own text and
            // the quick start. A general error from the same place, as in the next case, is
            // reported as a failed capture without it.
            if (failure == "capture denied")
                s.recording->startError = std::make_exception_ptr(
                    capture::SystemAudioCaptureError(capture::SystemAudioCaptureErrorKind::permissionDenied));
            if (failure == "capture")
                s.recording->startError = std::make_exception_ptr(Error("no sound server"));
            if (failure == "access lost") {
                s.settings->setTranscriptionEngine(TranscriptionEngine::cloudLive);
                // Access is present when the start begins and is withdrawn while the cloud route
                // is starting. The check made before capture then fails with a route already open,
                // which is the situation in which the route must be cancelled.
                s.cloud->onStart = [&s] { s.granted = false; };
            }
            if (failure == "on-device" || failure == "no on-device route")
                s.settings->setTranscriptionEngine(TranscriptionEngine::onDevice);
            if (failure == "on-device") {
                s.onDevice->startError = "no recognizer for this language";
                s.dependencies.routes.onDeviceSpeech = everyRecording(s.onDevice);
                // The on-device case needs a definite language and a service that reports it as
                // supported and installed. With those in place the start gets as far as the route,
                // and the failure under test is the route's own.
                s.settings->preferences().set(keys::sourceLanguage, std::string("en-US"));
                s.dependencies.onDeviceSpeech = speech::OnDeviceSpeechServices::unavailable();
                // Replaces the status answer of an otherwise unavailable service. It echoes the
                // requested locale, so the support check passes for the language the settings
                // chose.
                s.dependencies.onDeviceSpeech->status =
                    [](std::string locale) -> QCoro::Task<speech::OnDeviceSpeechSupport> {
                    co_return speech::OnDeviceSpeechSupport{
                        true, {}, locale, on_device_speech::OnDeviceSpeechAssetStatus::installed, std::nullopt};
                };
            }
        });
        h.start();
        QTEST(h.vm->statusMessage(), "status");
        QVERIFY(!h.vm->isRecording());
        QVERIFY(!h.vm->isStartingRecording());
        // A failed start must leave no overlay behind, including the failures that come late,
        // after a route was already started.
        QVERIFY(!h.vm->hasOverlayWindow());
        QTEST(h.settings->resumeQuickStartAfterPermission(), "resumesQuickStart");
        QCOMPARE(h.metrics->events.back(), std::string("recording_failed"));
        if (failure == "access lost")
            QVERIFY(h.cloud->cancels > 0);
        if (failure == "on-device") {
            QCOMPARE(h.vm->onDeviceSpeechError().value_or(QString()),
                     QStringLiteral("no recognizer for this language"));
            QCOMPARE(h.onDevice->cancels, 1);
        }
        // The machine is idle again: the next start goes through its steps.
        const auto attempts = std::count(h.metrics->events.begin(), h.metrics->events.end(), "recording_attempted");
        // The cause of the failure is still in place, so this start fails as well. What counts is
        // that it is attempted at all: a session left in its starting state would ignore it and
        // the number of attempts would not grow.
        h.start();
        QCOMPARE(std::count(h.metrics->events.begin(), h.metrics->events.end(), "recording_attempted"),
                 std::ptrdiff_t(attempts + 1));
    }

    void startIsIgnoredWhileBusy()
    {
        Harness h;
        h.start();
        const auto events = h.metrics->events.size();
        h.vm->toggleRecording(); // stops
        // A direct start during the stop has to return without doing anything. It would record at
        // least an attempt if it got through, so an unchanged number of events shows that it was
        // turned away at the door.
        QCoro::waitFor(h.vm->startRecording());
        QCOMPARE(h.metrics->events.size(), events);
        QCOMPARE(h.vm->statusMessage(), AppViewModel::stoppingStatus);
        QVERIFY(h.clock->advanceUntil([&] { return !h.vm->isRecording(); }, 30));
    }

    // A start that fails after the session reset gives the previous session's captions back, and
    // leaves their notes (and a notes job still running for them) alone.
    void aFailedStartKeepsThePreviousCaptions()
    {
        Harness h([](Harness& s) { s.settings->setAutoSaveTranscripts(false); });
        h.start();
        h.play(1.0, 0.2);
        // The pause closes the phrase: 1.5 s of silence is longer than the 0.6 s (9600 samples at
        // 16000 a second) after which the segmenter ends one.
        h.play(1.5, 0);
        QVERIFY(h.clock->advanceUntil([&] { return !h.vm->transcriptions().empty(); }, 5));
        h.stop();
        // A copy of the list, so the comparison after the failed start is made with what was there
        // before and not with the view model's current state.
        const auto previous = h.vm->transcriptions();
        const auto started = h.vm->sessionStartDate();
        const auto ended = h.vm->sessionEndDate();
        QCOMPARE(previous.size(), std::size_t(1));
        // The engine is changed between the recordings, so the second start takes the cloud path
        // and fails in the route, after the previous session's captions were put aside.
        h.settings->setTranscriptionEngine(TranscriptionEngine::cloudLive);
        h.cloud->startError = "the service refused";
        h.start();
        QCOMPARE(h.vm->statusMessage(), QStringLiteral("OpenAI transcription unavailable: the service refused"));
        QCOMPARE(h.vm->transcriptions(), previous);
        QCOMPARE(h.vm->overlayViewModel().items().size(), qsizetype(1));
        // The subtitle line is restored together with the list. Otherwise the screen would show an
        // old list under an empty current line.
        QCOMPARE(h.vm->currentSubtitle(), previous.front()->displayText());
        QCOMPARE(h.vm->sessionStartDate(), started);
        QCOMPARE(h.vm->sessionEndDate(), ended);
        // Still the one from the first recording: the notes are told of a new session by a start
        // that succeeds, not by one that fails and gives the old captions back.
        QCOMPARE(h.notes->newSessions, 1);
    }

    void segmenterFollowsTheCorrectionWindow_data()
    {
        QTest::addColumn<double>("window");
        QTest::addColumn<qint64>("maximum");
        // The limit is the window in seconds times 16000 samples: 15 s gives 240000, 8 s gives
        // 128000 and 25 s gives 400000. A stored 40 s is cut to 25 s and so ends at 400000 as
        // well.
        QTest::newRow("default") << 15.0 << qint64(240000);
        QTest::newRow("shortest") << 8.0 << qint64(128000);
        QTest::newRow("longest") << 25.0 << qint64(400000);
        QTest::newRow("clamped") << 40.0 << qint64(400000);
    }
    void segmenterFollowsTheCorrectionWindow()
    {
        QFETCH(double, window);
        Harness h([&](Harness& s) { s.settings->setCaptionCorrectionWindowSeconds(window); });
        h.start();
        const speech::LocalSpeechSegmenter& segmenter = h.vm->localSpeechSegmenter();
        QTEST(qint64(segmenter.maximumSamples()), "maximum");
        // These four do not depend on the window and are the same for each row. At 16000 samples a
        // second they are 0.2 s of audio kept from before the speech, 0.32 s between drafts, 0.6 s
        // of closing silence and frames of 20 ms.
        QCOMPARE(segmenter.preRollSamples(), std::int64_t(3200));
        QCOMPARE(segmenter.draftSamples(), std::int64_t(5120));
        QCOMPARE(segmenter.silenceSamples(), std::int64_t(9600));
        QCOMPARE(segmenter.frameSamples(), std::int64_t(320));
        h.stop();
    }

    void pollingTiming_data()
    {
        QTest::addColumn<TranscriptionMode>("mode");
        QTest::addColumn<TranscriptionEngine>("engine");
        QTest::addColumn<TranslationMethod>("method");
        // The cloud chunk setting is an input for each row but shows in the result of the cloud
        // rows alone: the local row stores 0.75 and still expects a chunk of 3.0 s.
        QTest::addColumn<double>("cloudChunk");
        QTest::addColumn<double>("chunk");
        QTest::addColumn<double>("poll");
        using M = TranscriptionMode;
        using E = TranscriptionEngine;
        using T = TranslationMethod;
        QTest::newRow("local live") << M::live << E::localModel << T::onDevice << 0.75 << 3.0 << 0.25;
        // A 2.0 s chunk is polled each 1.0 s, while the 0.5 s chunk of the next row is polled each
        // 0.5 s. A long chunk is thus looked at more than once while it fills, and a short one is
        // not made to wait for a slower poll.
        QTest::newRow("cloud 2.0") << M::live << E::cloudLive << T::off << 2.0 << 2.0 << 1.0;
        QTest::newRow("cloud 0.5") << M::accurate << E::cloudHybrid << T::off << 0.5 << 0.5 << 0.5;
        QTest::newRow("translate, on-device method")
            << M::realtimeTranslation << E::localModel << T::onDevice << 0.75 << 2.5 << 0.25;
        QTest::newRow("translate, realtime method")
            << M::realtimeTranslation << E::localModel << T::openAIRealtime << 0.75 << 1.0 << 1.0;
    }
    void pollingTiming()
    {
        QFETCH(TranscriptionMode, mode);
        QFETCH(TranscriptionEngine, engine);
        QFETCH(TranslationMethod, method);
        QFETCH(double, cloudChunk);
        Harness h([&](Harness& s) {
            s.settings->setTranscriptionMode(mode);
            s.settings->setTranscriptionEngine(engine);
            s.settings->setTranslationMethod(method);
            s.settings->setOpenAITranscriptionChunkSeconds(cloudChunk);
        });
        h.vm->loadSelectionsFromSettings();
        QTEST(h.vm->chunkSeconds(mode), "chunk");
        QTEST(h.vm->pollInterval(mode), "poll");
    }

    // The cloud route polls at its chunk length and drains a bounded fresh chunk.
    void cloudRouteDrainsBoundedChunks()
    {
        Harness h([](Harness& s) {
            s.settings->setTranscriptionEngine(TranscriptionEngine::cloudLive);
            s.settings->setOpenAITranscriptionChunkSeconds(2.0);
        });
        // Capturing has to begin before the start, because the line with the mode and the chunk
        // length is printed as the recording gets going.
        ConsoleCapture console;
        h.start();
        QVERIFY(h.vm->isRecording());
        // Queues five seconds of sound at once without moving the clock, so there is more waiting
        // than one pass may take.
        h.recording->play(5.0, 0.2);
        h.clock->advance(0.9);
        QVERIFY(h.recording->freshCalls.empty()); // the first pass comes one poll interval after the start
        // Together with the 0.9 s before it this makes 1.1 s, just past the poll interval of 1.0 s
        // that belongs to a 2.0 s chunk, so exactly one pass has run.
        h.clock->advance(0.2);
        QCOMPARE(h.recording->freshCalls.size(), std::size_t(1));
        QCOMPARE(h.recording->freshCalls[0].minimum, 2.0);
        QCOMPARE(h.recording->freshCalls[0].target, 2.0);
        QCOMPARE(h.recording->freshCalls[0].maximum, 3.0);
        QCOMPARE(h.cloud->fed.size(), std::size_t(1));
        // Two seconds at 16000 samples each. Of the five seconds queued the route got one target
        // chunk, so a backlog reaches the service in pieces and not as one large request.
        QCOMPARE(h.cloud->fed[0].size(), std::size_t(32000));
        const auto lines = console.lines();
        QVERIFY(std::find(lines.begin(), lines.end(), "[Transcription] Mode: Live, chunk: 2.0s, window: 15.0s") !=
                lines.end());
        h.stop();
        QCOMPARE(h.cloud->finishes, 1);
    }

    void silenceShowsInTheStatus()
    {
        Harness h;
        h.start();
        h.recording->silent = true;
        // The local route polls each 0.25 s, so 0.3 s lets a pass run and update the status. The
        // same step is used below for the same reason.
        h.clock->advance(0.3);
        QCOMPARE(h.vm->statusMessage(), AppViewModel::listeningStatus);
        h.recording->silent = false;
        h.clock->advance(0.3);
        QCOMPARE(h.vm->statusMessage(), AppViewModel::recordingStatus);
        // A failure text is never replaced by the silence rule.
        h.recording->transcribe = [](const Update&) -> QCoro::Task<std::string> {
            throw Error("decoder crashed");
            co_return std::string();
        };
        h.play(1.0, 0.2);
        QCOMPARE(h.vm->statusMessage(), QStringLiteral("Local transcription: decoder crashed"));
        QCOMPARE(h.vm->localModelError().value_or(QString()), QStringLiteral("decoder crashed"));
        // Silence is reported again after the failure. The listening text may replace the
        // recording text but not an error, which would otherwise vanish at the next pause in the
        // sound.
        h.recording->silent = true;
        h.clock->advance(0.3);
        QCOMPARE(h.vm->statusMessage(), QStringLiteral("Local transcription: decoder crashed"));
        h.stop();
    }

    // The capture ending by itself mid-recording (the sound server went away): the status says the
    // recording is deaf, the capture is started again with a growing wait, and the captions stay.
    // A server that comes back brings the recording back with audio buffered before the end; one
    // that does not ends the recording at the bound, saved with a message that says why.
    void aLostSoundServerIsReconnectedOrEndsTheRecording_data()
    {
        // One column drives both outcomes: a positive value is the moment the server returns, a
        // negative one selects the branch in which the recording ends by itself.
        QTest::addColumn<double>("backAfter"); // seconds after the end; negative: never
        QTest::newRow("back after 3 s") << 3.0;
        QTest::newRow("never back") << -1.0;
    }
    void aLostSoundServerIsReconnectedOrEndsTheRecording()
    {
        QFETCH(double, backAfter);
        // The failure, the server's state and the list of tries are shared with the dependencies
        // installed below, so the test can change or read them while the session is running.
        auto failure = std::make_shared<std::optional<std::string>>();
        auto serverBack = std::make_shared<bool>(false);
        auto resumes = std::make_shared<std::vector<double>>();
        Harness h([&](Harness& s) {
            s.dependencies.recording.captureFailure = [failure] { return *failure; };
            // Notes the virtual time of each try before it decides the outcome, so failed tries
            // are counted too. A successful one clears the failure, which is how the session
            // learns on its next look that the capture is alive again.
            s.dependencies.recording.resumeCapture = [failure, serverBack, resumes,
                                                      clock = s.clock]() -> QCoro::Task<> {
                resumes->push_back(clock->now());
                if (!*serverBack)
                    throw Error("Could not connect to the sound server: Connection refused.");
                failure->reset();
                co_return;
            };
        });
        // A first wait of 0.5 s that doubles up to 2 s, with the recording given up 10 s after the
        // loss.
        h.vm->setReconnectLimits({0.5, 2, 10});
        h.start();
        QVERIFY(h.speakPhrase());
        *failure = "Lost the connection to the sound server (Connection terminated).";
        const double lostAt = h.clock->now();
        h.recording->play(1.0, 0.2); // captured before the end, drained after the reconnection
        h.clock->advance(0.3);
        QCOMPARE(h.vm->statusMessage(), AppViewModel::reconnectingStatus);
        // Silence would normally turn the status to listening. It is switched on here because a
        // lost server also delivers no sound, and the user must not be told that the recording is
        // hearing anything.
        h.recording->silent = true;
        h.clock->advance(0.5);
        QCOMPARE(h.vm->statusMessage(), AppViewModel::reconnectingStatus); // not "Listening"
        QVERIFY(h.vm->isRecording());
        QCOMPARE(h.vm->transcriptions().size(), std::size_t(1));

        if (backAfter < 0) {
            QVERIFY(h.clock->advanceUntil([&] { return !h.vm->isRecording(); }, 15));
            // The end has to come close to the 10 s bound. The extra second leaves room for the
            // polling pass that notices the loss and for the stop itself.
            QVERIFY(h.clock->now() - lostAt < 11);
            // The caption spoken before the loss is worth keeping, so an ending forced by the
            // server goes through the same saving as an ordinary stop.
            const auto files = h.savedFiles();
            QCOMPARE(files.size(), std::size_t(1));
            QCOMPARE(h.vm->statusMessage(),
                     QStringLiteral("Stopped: the sound server did not come back within 10 s. Transcript saved to ") +
                         QString::fromStdString(files[0].filename().string()));
            // Waits of 0.5, 1, 2, 2, 2, 2 s and a last try at the bound.
            QCOMPARE(resumes->size(), std::size_t(7));
            // The first six waits add up to 9.5 s, so another full wait of 2 s would overshoot the
            // bound. The last one is shortened to end at 10 s. The tenth of a second allows for
            // rounding and the moment of detection.
            QVERIFY(resumes->back() - lostAt >= 10 - 0.1);
            return;
        }
        // The two steps above already took 0.8 s, so this brings the time since the loss to
        // `backAfter`, here 3 s. The tries at about 0.5 s and 1.5 s have failed by then and the
        // next is due at about 3.5 s.
        h.clock->advance(backAfter - 0.8);
        QCOMPARE(h.vm->statusMessage(), AppViewModel::reconnectingStatus);
        *serverBack = true;
        h.recording->silent = false;
        // The pass right after the reconnection may show the draft of the buffered audio.
        QVERIFY(h.clock->advanceUntil([&] { return h.vm->statusMessage().startsWith(AppViewModel::recordingStatus); },
                                      2.5));
        // The audio buffered before the end became a caption after the reconnection.
        h.play(1.5, 0);
        QVERIFY(h.clock->advanceUntil([&] { return h.vm->transcriptions().size() == 2; }, 5));
        QVERIFY(h.speakPhrase());
        h.stop();
        // One caption from before the loss, one from the second of sound that was buffered when it
        // happened and one from after the return: the reconnection neither lost nor repeated a
        // phrase.
        QCOMPARE(h.vm->transcriptions().size(), std::size_t(3));
        QVERIFY(h.vm->statusMessage().startsWith(QStringLiteral("Transcript saved to ")));
        // The tries 0.5 and 1 s apart failed; the one 2 s later found the server.
        QCOMPARE(resumes->size(), std::size_t(3));
    }

    // A phrase whose draft and final arrive in one pass is decoded once, from the final update.
    void draftAndFinalInOnePassDecodeOnce()
    {
        Harness h;
        h.start();
        // Both pieces are queued before the clock moves. The single pass that follows meets 0.9 s
        // of speech, past the 0.32 s draft step, and 0.9 s of silence, past the closing 0.6 s, so
        // the draft and the final update fall together.
        h.recording->play(0.9, 0.2); // longer than a draft
        h.recording->play(0.9, 0);   // longer than the closing silence
        h.clock->advance(0.3);
        QCOMPARE(h.recording->decoded.size(), std::size_t(1));
        QVERIFY(h.recording->decoded[0].isFinal);
        QCOMPARE(h.vm->transcriptions().size(), std::size_t(1));
        const auto item = h.vm->transcriptions().front();
        QVERIFY(item->isFinal());
        // The caption carries the identity of the segmenter's phrase. That is what lets a later
        // update find the caption it belongs to instead of adding another.
        QCOMPARE(item->id(), h.recording->decoded[0].id);
        QCOMPARE(h.vm->currentSubtitle(), item->originalText());
        QCOMPARE(h.vm->statusMessage(), AppViewModel::recordingStatus);
        QCOMPARE(h.vm->overlayViewModel().items().size(), qsizetype(1));
        h.stop();
    }

    // Drafts grow one caption; blank decodes never make or blank one; the first non-blank caption
    // is a setup milestone recorded once.
    void phraseCaptionsAndTheFirstCaption()
    {
        Harness h;
        std::vector<std::string> answers = {"   ", "hello there", "hello there", "hello there friends"};
        // Hands out one prepared answer for each decode and then repeats the last text, so an
        // unexpected extra decode would not run off the end of the list.
        h.recording->transcribe = [&answers](const Update&) -> QCoro::Task<std::string> {
            std::string next = answers.empty() ? std::string("hello there friends") : answers.front();
            if (!answers.empty())
                answers.erase(answers.begin());
            co_return next;
        };
        h.start();
        // One identity for the four updates below marks them as stages of a single phrase.
        const QUuid id = QUuid::createUuid();
        auto& route = *h.vm->localRoute();
        // The updates go straight to the route, past the segmenter and the clock, so each step can
        // be checked alone. This one decodes to blanks, and a blank draft must not create an empty
        // caption.
        QCoro::waitFor(route.handleSegmenterUpdates({phrase(id, 1.0, 1.5, false)}));
        QVERIFY(h.vm->transcriptions().empty());
        QCoro::waitFor(route.handleSegmenterUpdates({phrase(id, 1.0, 2.0, false)}));
        QCOMPARE(h.vm->transcriptions().size(), std::size_t(1));
        const auto item = h.vm->transcriptions().front();
        // Phrase times are seconds since the session start, so a phrase that begins at 1.0 s gets
        // the start date plus 1000 ms. The time is that of the speech and not of its decoding.
        QCOMPARE(item->timestamp(), h.vm->sessionStartDate()->addMSecs(1000));
        QCOMPARE(h.vm->statusMessage(), AppViewModel::draftStatus);
        QCOMPARE(item->languageDetected(), QStringLiteral("auto"));
        QCoro::waitFor(route.handleSegmenterUpdates({phrase(id, 1.0, 2.5, false)}));
        QCoro::waitFor(route.handleSegmenterUpdates({phrase(id, 1.0, 3.0, true)}));
        QCOMPARE(h.vm->transcriptions().size(), std::size_t(1));
        // Read through the pointer taken after the first visible draft, so it proves that the same
        // caption object grew to the final words and was not replaced by a new one.
        QCOMPARE(item->originalText(), QStringLiteral("hello there friends"));
        QVERIFY(item->isFinal());
        // The end follows the latest update while the start stays: the drafts ended at 2.0 s and
        // 2.5 s and the final at 3.0 s.
        QCOMPARE(route.captionTimes().at(id), std::make_pair(1.0, 3.0));
        QCOMPARE(std::count(h.metrics->events.begin(), h.metrics->events.end(), "first_caption"), std::ptrdiff_t(1));
        QVERIFY(h.settings->hasSeenFirstCaption());
        h.stop();
        // Once a caption was seen, no setup event is recorded any more.
        const auto events = h.metrics->events.size();
        h.start();
        h.stop();
        QCOMPARE(h.metrics->events.size(), events);
    }

    // The polling loop feeds the speaker model the audio of each pass, and the stop's flush the
    // rest with finish set; with labels off nothing is diarized.
    void speakerModelSeesEveryPassAndTheFlush()
    {
        Harness on([](Harness& s) { s.settings->setSpeakerDiarizationEnabled(true); });
        on.start();
        // This second is taken by the polling passes while the recording runs, so the speaker
        // model should have seen audio before the stop begins.
        on.play(1.0, 0.2);
        on.recording->play(0.1, 0.2); // left for the stop's flush
        on.vm->stopRecording();
        QVERIFY(on.clock->advanceUntil([&] { return !on.vm->isRecording(); }, 30));
        QVERIFY(!on.recording->diarized.empty());
        QVERIFY(on.recording->diarizeFinish.back());
        // With the last entry true and one true in total, the earlier passes are known to have
        // gone in unfinished. A finish in the middle would close the speaker model's stream while
        // audio was still to come.
        QCOMPARE(std::count(on.recording->diarizeFinish.begin(), on.recording->diarizeFinish.end(), true),
                 std::ptrdiff_t(1));
        Harness off;
        off.start();
        off.play(1.0, 0.2);
        off.stop();
        QVERIFY(off.recording->diarized.empty());
    }

    // The stop saves the transcript once, named after the session start, and hands the notes the
    // snapshot; notes that come back are written into the same file.
    void stopSavesOnceAndHandsOverToNotes()
    {
        Harness h;
        h.start();
        h.play(1.0, 0.2);
        h.recording->play(0.5, 0.2); // a phrase still open at stop becomes a final caption
        h.vm->stopRecording();
        // The second request arrives while the first is still being carried out. It must not stop
        // the capture again or save a second file, which the counts below check.
        h.vm->stopRecording();
        QVERIFY(h.clock->advanceUntil([&] { return !h.vm->isRecording(); }, 30));
        QCOMPARE(h.recording->stopCount, 1);
        QVERIFY(!h.vm->transcriptions().empty());
        // The phrase that was cut off by the stop is included: a draft in a finished transcript
        // could never be completed later.
        for (const auto& item : h.vm->transcriptions())
            QVERIFY(item->isFinal());
        const auto files = h.savedFiles();
        QCOMPARE(files.size(), std::size_t(1));
        // The name is built from the session's start date in milliseconds, the same moment the
        // captions count from. A name made from the time of saving would differ, and the notes
        // could not be written back under it.
        const std::string expectedName =
            transcripts::transcriptFileStamp(
                transcripts::TimePoint(std::chrono::milliseconds(h.vm->sessionStartDate()->toMSecsSinceEpoch()))) +
            ".md";
        QCOMPARE(files[0].filename().string(), expectedName);
        QCOMPARE(h.vm->statusMessage(), QString::fromStdString("Transcript saved to " + expectedName));
        QCOMPARE(h.notes->requests.size(), std::size_t(1));
        QVERIFY(h.notes->requests[0].automatic);
        QCOMPARE(h.notes->requests[0].snapshot.segmentCount, std::int64_t(h.vm->transcriptions().size()));
        // A second save in the same session does nothing.
        h.vm->saveSessionTranscript(QDateTime::currentDateTime());
        QCOMPARE(h.notes->requests.size(), std::size_t(1));

        // A copy, because the completion runs code of the view model while the request it belongs
        // to is still in the fake's list.
        const transcripts::MeetingTranscriptSnapshot snapshot = h.notes->requests[0].snapshot;
        // The notes come back with the fingerprint and segment count of the snapshot they were
        // made from, which ties them to this transcript and not to whichever one is on screen.
        h.notes->requests[0].completion(
            {snapshot.fingerprint, snapshot.segmentCount, "## Meeting Notes\n\nDecisions were made.\n\n"});
        QCOMPARE(h.savedFiles().size(), std::size_t(1));
        QCOMPARE(h.vm->statusMessage(), QString::fromStdString("Meeting notes saved to " + expectedName));
        std::ifstream in(files[0]);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        QVERIFY(text.find("Decisions were made.") != std::string::npos);
    }

    // With the application's notes model: the stop's automatic request runs through its queue and
    // the notes it made are written into the session's transcript.
    void automaticNotesFromTheNotesModelReachTheSavedTranscript()
    {
        auto generated = std::make_shared<int>(0);
        // Declared before the harness, so the folder is removed after the view model and the notes
        // model that use it are gone.
        std::unique_ptr<TemporaryFolder> contextFolder = std::make_unique<TemporaryFolder>("context");
        Harness h([&](Harness& s) {
            intelligence::MeetingIntelligenceViewModel::Options options;
            // Replaces the generation step with a fixed answer and counts the calls. The queue,
            // the library and the writing of the file remain the application's own.
            options.notesGenerator = [generated](std::string, std::string, intelligence::MeetingIntelligenceProvider,
                                                 CancellationToken) -> QCoro::Task<std::string> {
                ++*generated;
                co_return std::string("Decisions were made.");
            };
            options.engine.systemModel = system_language_model::systemLanguageModel();
            auto store = std::make_shared<context::ContextMemoryStore>(contextFolder->path() / "ContextMemory");
            // Takes the place of the fake notes the harness constructor installed, so requests no
            // longer arrive in the harness's `notes` member.
            s.dependencies.meetingIntelligence = session::meetingNotesOver(
                std::make_shared<intelligence::MeetingIntelligenceViewModel>(s.defaults, store, std::move(options)));
        });
        // The notes model reads its library on its own thread: the start waits for it in real time.
        h.vm->toggleRecording();
        QTRY_VERIFY_WITH_TIMEOUT(!h.vm->isStartingRecording(), 10000);
        QVERIFY(h.vm->isRecording());
        h.play(1.0, 0.2);
        h.play(1.0, 0.0);
        h.stop();
        QCOMPARE(h.savedFiles().size(), std::size_t(1));
        // Opens the file anew for each look, because the notes are added after the stop has
        // already saved the captions.
        const auto contents = [&] {
            std::ifstream in(h.savedFiles()[0]);
            return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        };
        QTRY_VERIFY_WITH_TIMEOUT(contents().find("Decisions were made.") != std::string::npos, 20000);
        QCOMPARE(*generated, 1);
        QCOMPARE(h.savedFiles().size(), std::size_t(1));
        // The generator returned just a sentence, so the heading in the file was added on the way
        // from the notes model to the transcript.
        QVERIFY(contents().find("## Meeting Notes") != std::string::npos);
        // The request must leave the queue when its notes are written. A count that stayed up
        // would show work still going on.
        QCOMPARE(h.vm->pendingAutomaticNotesCount(), 0);
    }

    // Through the application's notes model: starting recording B clears A's notes, cancels A's
    // manual notes job, and A's late result is never shown as B's.
    void aNewRecordingEndsTheLastOnesNotes()
    {
        // Three signals between the test and the running job: it has begun, it may end, and
        // whether it ended by cancellation.
        auto started = std::make_shared<bool>(false);
        auto released = std::make_shared<bool>(false);
        auto cancelled = std::make_shared<bool>(false);
        std::unique_ptr<TemporaryFolder> contextFolder = std::make_unique<TemporaryFolder>("context");
        // Kept outside the harness so the test can look at the notes model directly as well as
        // through the view model.
        std::shared_ptr<intelligence::MeetingIntelligenceViewModel> notesModel;
        Harness h([&](Harness& s) {
            // With automatic notes off, the job asked for by hand is the one job running when the
            // second recording starts.
            s.settings->setAutoGenerateMeetingNotes(false);
            intelligence::MeetingIntelligenceViewModel::Options options;
            options.notesGenerator = [started, released,
                                      cancelled](std::string, std::string, intelligence::MeetingIntelligenceProvider,
                                                 CancellationToken cancellation) -> QCoro::Task<std::string> {
                *started = true;
                // Holds the job open in real time until it is released or cancelled, so the second
                // recording is sure to begin while it is still running.
                while (!*released && !cancellation.isCancelled()) {
                    auto pause = QCoro::sleepFor(std::chrono::milliseconds(2));
                    co_await pause;
                }
                *cancelled = cancellation.isCancelled();
                // The text is returned even after a cancellation. This is the late result that
                // must not turn up under the second recording.
                co_return std::string("Notes of the first recording.");
            };
            options.engine.systemModel = system_language_model::systemLanguageModel();
            auto store = std::make_shared<context::ContextMemoryStore>(contextFolder->path() / "ContextMemory");
            notesModel =
                std::make_shared<intelligence::MeetingIntelligenceViewModel>(s.defaults, store, std::move(options));
            s.dependencies.meetingIntelligence = session::meetingNotesOver(notesModel);
        });
        // The checking macros return from the function they stand in, which is this lambda. A
        // failed check here is recorded and ends the lambda, but the test goes on after the call.
        auto record = [&h] {
            h.vm->toggleRecording();
            QTRY_VERIFY_WITH_TIMEOUT(!h.vm->isStartingRecording(), 10000);
            QVERIFY(h.vm->isRecording());
            h.play(1.0, 0.2);
            h.play(1.0, 0.0);
        };
        record();
        h.stop();
        h.vm->generateNotesForLastRecording();
        QTRY_VERIFY_WITH_TIMEOUT(*started, 10000);

        record(); // recording B
        // Waited for before the release, so the job is known to have ended because the new
        // recording cancelled it and not because the test let it go.
        QTRY_VERIFY_WITH_TIMEOUT(*cancelled, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!notesModel->isPreparingNotes(), 10000);
        *released = true;
        QTest::qWait(20);
        QVERIFY(!notesModel->notes());
        QVERIFY(!h.vm->currentSessionNotes());
        // Stopping the second recording is another moment at which old notes could be picked up,
        // so the absence is checked again afterwards.
        h.stop();
        QVERIFY(!notesModel->notes());
        QVERIFY(!h.vm->currentSessionNotes());
    }

    void aFailedSaveSaysSoAndStillAsksForNotes()
    {
        Harness h([](Harness& s) {
            const auto blocked = s.folder.path() / "blocked";
            // An ordinary file now stands where the transcript folder should be, so writing into
            // that path has to fail. The stream is a temporary and is closed at the end of the
            // statement, before the view model is built.
            std::ofstream(blocked) << "not a folder";
            s.dependencies.transcriptsDirectoryOverride = blocked;
        });
        h.start();
        h.play(1.0, 0.2);
        h.play(1.0, 0);
        h.stop();
        QVERIFY(h.vm->statusMessage().startsWith(QStringLiteral("Failed to save transcript: ")));
        QVERIFY(!h.vm->sessionSavedMarkdown());
        // The notes work from the snapshot in memory, so a transcript that could not be written is
        // no reason to go without them.
        QCOMPARE(h.notes->requests.size(), std::size_t(1));
    }

    void stopWithoutCaptionsWritesNothing()
    {
        Harness h;
        h.start();
        // A recording with nothing but silence in it. With no caption there is neither a file
        // worth naming nor a text for the notes, and the status is the plain stopped one.
        h.play(1.0, 0);
        h.stop();
        QVERIFY(h.savedFiles().empty());
        QVERIFY(h.notes->requests.empty());
        QCOMPARE(h.vm->statusMessage(), AppViewModel::stoppedStatus);
    }

    // A route flush that never ends delays the stop by its bound only: captions final, saved once.
    void aHungFlushEndsOnItsBound()
    {
        Harness h;
        h.vm->setStopLimits({2, 3, 2});
        h.start();
        h.play(1.0, 0.2);
        h.play(1.0, 0);
        QVERIFY(h.clock->advanceUntil([&] { return !h.vm->transcriptions().empty(); }, 5));
        // Decodes now take far longer than the stop waits.
        h.recording->transcribe = [clock = h.clock](const Update&) -> QCoro::Task<std::string> {
            // The sleep is on the virtual clock and has no owner, so it runs its 20 s even after
            // the route that asked for it is gone. That is what makes these decodes come back
            // late.
            auto working = clock->sleep(20);
            co_await working;
            co_return std::string("late words");
        };
        h.recording->play(0.5, 0.2); // an open phrase whose final decode will hang
        h.clock->advance(0.3);
        const double before = h.clock->now();
        h.vm->stopRecording();
        QVERIFY(h.clock->advanceUntil([&] { return !h.vm->isRecording(); }, 10));
        // The stop waited its full 3 s for the flush and then went on, well before the 20 s of the
        // decode. The upper limit of 6 s leaves room for the remaining steps.
        QVERIFY(h.clock->now() - before >= 3);
        QVERIFY(h.clock->now() - before < 6);
        for (const auto& item : h.vm->transcriptions())
            QVERIFY(item->isFinal());
        QCOMPARE(h.savedFiles().size(), std::size_t(1));
        QCOMPARE(h.notes->requests.size(), std::size_t(1));

        // The late decodes finish during the next recording, their route dropped with the stop, and
        // touch neither it nor the new recording.
        h.start();
        QVERIFY(h.vm->isRecording());
        // Longer than the 20 s decodes, so they return while this recording is running, and the
        // empty list below shows that their words went nowhere.
        h.clock->advance(25);
        QVERIFY(h.vm->transcriptions().empty());
        QCOMPARE(h.vm->statusMessage(), AppViewModel::recordingStatus);
        h.stop();
    }

    // A caption that is still a draft when a missed flush ends the stop is final afterwards, with
    // the draft's words, in the list and in the saved file.
    void aDraftLeftByAMissedFlushEndsFinal()
    {
        Harness h;
        h.vm->setStopLimits({2, 3, 2});
        // Drafts are answered at once and the final decode takes 20 s. The caption therefore
        // exists as a draft when the stop begins, while its final words cannot arrive within the
        // limit.
        h.recording->transcribe = [clock = h.clock](const Update& update) -> QCoro::Task<std::string> {
            if (!update.isFinal)
                co_return std::string("draft words");
            auto working = clock->sleep(20);
            co_await working;
            co_return std::string("late words");
        };
        h.start();
        h.recording->play(1.0, 0.2); // speech that has not ended when the stop begins
        QVERIFY(h.clock->advanceUntil([&] { return !h.vm->transcriptions().empty(); }, 2));
        QVERIFY(!h.vm->transcriptions().front()->isFinal());
        h.vm->stopRecording();
        QVERIFY(h.clock->advanceUntil([&] { return !h.vm->isRecording(); }, 10));
        QCOMPARE(h.vm->transcriptions().size(), std::size_t(1));
        QVERIFY(h.vm->transcriptions().front()->isFinal());
        // The draft's text is kept as it was. The user loses the improvement a final decode might
        // have brought, but not the words already shown.
        QCOMPARE(h.vm->transcriptions().front()->originalText(), QStringLiteral("draft words"));
        QCOMPARE(h.savedFiles().size(), std::size_t(1));
        std::ifstream in(h.savedFiles()[0]);
        const std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        QVERIFY(saved.find("draft words") != std::string::npos);
    }

    void aHungCloudFinishEndsOnItsBound()
    {
        Harness h([](Harness& s) { s.settings->setTranscriptionEngine(TranscriptionEngine::cloudLive); });
        h.vm->setStopLimits({2, 3, 2});
        h.cloud->finishHangs = true;
        h.start();
        QVERIFY(h.vm->isRecording());
        h.vm->stopRecording();
        QVERIFY(h.clock->advanceUntil([&] { return !h.vm->isRecording(); }, 10));
        QCOMPARE(h.vm->statusMessage(), AppViewModel::stoppedStatus);
        // A route that does not finish in time is cancelled, so that its connection is not left
        // open behind a recording that has ended.
        QVERIFY(h.cloud->cancels > 0);
        h.cloud->release(); // the late end changes nothing
        h.clock->advance(0.1);
        QCOMPARE(h.vm->statusMessage(), AppViewModel::stoppedStatus);
    }

    // Audio a slow recognizer cannot catch up with is skipped from the oldest end: the phrase the
    // recognizer gets ends with the newest samples captured. The level of each sample tells where
    // in the 12 s it was captured.
    void skippedAudioIsTheOldest()
    {
        Harness h;
        h.start();
        const std::size_t total = 12 * 16000;
        // The level rises evenly from 0.1 to 0.3 over the 12 s, so a sample's size gives away its
        // place: 4 s in, at sample 64000, it is about 0.167.
        auto levelAt = [total](std::size_t i) { return 0.1f + 0.2f * static_cast<float>(i) / total; };
        // The sign alternates so that the signal swings around zero like sound, while its absolute
        // value still gives the level.
        for (std::size_t i = 0; i < total; ++i)
            h.recording->buffer.push_back(i % 2 ? levelAt(i) : -levelAt(i));
        h.recording->play(1.5, 0);
        // The pass is called directly, so the recognizer meets the whole backlog at once instead
        // of having it drained in steps by the clock.
        QCoro::waitFor(h.vm->runPollingPass(h.vm->chunkSeconds(h.vm->transcriptionMode())));
        QVERIFY(h.clock->advanceUntil(
            [&] {
                return std::any_of(h.recording->decoded.begin(), h.recording->decoded.end(),
                                   [](const Update& u) { return u.isFinal; });
            },
            10));
        const auto finalUpdate = std::find_if(h.recording->decoded.begin(), h.recording->decoded.end(),
                                              [](const Update& u) { return u.isFinal; });
        const std::vector<float>& samples = finalUpdate->samples;
        // Searched from the back, since the phrase may end in samples of the silence that closed
        // it. Those are exactly zero, and the spoken ones never are.
        const auto lastSpoken = std::find_if(samples.rbegin(), samples.rend(), [](float v) { return v != 0; });
        QVERIFY(lastSpoken != samples.rend());
        // The newest tenth of a second begins at sample 190400 with a level of about 0.298. A last
        // sample above that shows that the newest end of the sound was kept.
        QVERIFY2(std::abs(*lastSpoken) > levelAt(total - 1600), qPrintable(QString::number(*lastSpoken)));
        // Nothing of the skipped first 4 s reached it.
        const float quietest = std::abs(*std::min_element(samples.begin(), samples.end(), [](float a, float b) {
            // Silent samples count as 1.0, louder than the 0.3 reached by the sound, so the
            // closing zeros cannot be taken for the quietest spoken sample.
            return (a == 0 ? 1.0f : std::abs(a)) < (b == 0 ? 1.0f : std::abs(b));
        }));
        // Sample 64000 is the end of the skipped 4 s. A quieter sample than its level would come
        // from the part that should be gone. The small margin allows for rounding.
        QVERIFY2(quietest >= levelAt(4 * 16000) - 1e-4f, qPrintable(QString::number(quietest)));
        h.stop();
    }

    // The recognizer counts as behind from its own bound, below the skip bound: a backlog between the
    // two pauses drafts without skipping audio; a backlog below both is decoded as drafts.
    void draftsPauseFromTheBehindBound_data()
    {
        QTest::addColumn<double>("backlog");
        QTest::addColumn<bool>("behind");
        QTest::addColumn<bool>("drafts");
        QTest::addColumn<bool>("skipped");
        QTest::newRow("below both") << 1.0 << false << true << false;
        // Four seconds lies between the limits of 2 s and 8 s set below. Drafts are given up first
        // because they are repeated work, while audio that is skipped is lost for good.
        QTest::newRow("between the bounds") << 4.0 << true << false << false;
        QTest::newRow("beyond the skip bound") << 10.0 << true << false << true;
    }
    void draftsPauseFromTheBehindBound()
    {
        QFETCH(double, backlog);
        Harness h;
        h.vm->setLagLimits({2.0, 8.0});
        h.start();
        // Decodes made before the backlog are set aside, so the check below counts what this pass
        // did and nothing earlier.
        const std::size_t drafted = h.recording->decoded.size();
        h.recording->play(backlog, 0.2f);
        ConsoleCapture console;
        QCoro::waitFor(h.vm->runPollingPass(h.vm->chunkSeconds(h.vm->transcriptionMode())));
        QTEST(h.vm->isRecognizerBehind(), "behind");
        // Shares its column with the flag: as soon as the recognizer counts as behind, the user is
        // told that drafts are paused, even when no audio is lost.
        QTEST(h.vm->statusMessage().contains(QStringLiteral("drafts paused")), "behind");
        QTEST(h.recording->decoded.size() > drafted, "drafts");
        const auto lines = console.lines();
        QTEST(std::any_of(lines.begin(), lines.end(),
                          [](const std::string& line) { return line.find("skipped") != std::string::npos; }),
              "skipped");
        h.stop();
    }

    // A recognizer at half real-time speed: only finished phrases are decoded, the oldest backlog
    // is skipped, and captions catch up soon after the sound ends.
    void aSlowRecognizerKeepsCaptionLagBounded()
    {
        Harness h;
        // The number of decodes still running. It goes up when one begins and down when it
        // returns, so zero means that the recognizer is idle.
        int decoding = 0;
        h.recording->transcribe = [&h, &decoding](const Update& update) -> QCoro::Task<std::string> {
            ++decoding;
            auto clock = h.clock;
            // Twice the length of the audio: a phrase of 40000 samples is 2.5 s long and takes 5 s
            // to decode.
            auto working = clock->sleep(2.0 * static_cast<double>(update.samples.size()) / 16000);
            co_await working;
            --decoding;
            co_return std::string("slow words");
        };
        ConsoleCapture console;
        h.start();
        bool sawBehind = false;
        for (int i = 0; i < 20; ++i) {
            h.play(2.5, 0.2);
            // Looked at after the speech and again after the pause, because the status changes
            // from pass to pass and a single look at the end could miss the warning.
            sawBehind = sawBehind || h.vm->statusMessage().contains(QStringLiteral("behind real time"));
            h.play(0.7, 0);
            sawBehind = sawBehind || h.vm->statusMessage().contains(QStringLiteral("behind real time"));
        }
        QVERIFY(sawBehind);
        const double soundEnded = h.clock->now();
        // Caught up means both that no decode is running and that no captured audio is waiting.
        // Either alone can be true for a moment between two phrases.
        QVERIFY(h.clock->advanceUntil([&] { return decoding == 0 && h.recording->buffer.empty(); }, 90));
        // One more second of passes, to show that the idle state lasts and that no held-back
        // phrase starts another decode.
        h.clock->advance(1.0);
        QVERIFY(decoding == 0);
        // Measured in virtual time and including the extra second. Twenty rounds bring 64 s of
        // sound, 50 s of it speech, and the delay after its end must not grow with that length.
        QVERIFY2(h.clock->now() - soundEnded < 40, qPrintable(QString::number(h.clock->now() - soundEnded)));
        QVERIFY(!h.vm->transcriptions().empty());
        const auto lines = console.lines();
        QVERIFY(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
            return line.starts_with("[Transcription] Recognizer behind real time: skipped");
        }));
        h.stop();
    }
};

// Creates an application object without a graphical interface, so the tests have the event loop
// that timers and coroutines need and can run on a machine without a display.
QTEST_GUILESS_MAIN(AppViewModelTest)
#include "AppViewModelTest.moc"
