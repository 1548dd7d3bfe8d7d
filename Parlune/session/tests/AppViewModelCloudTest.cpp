// The cloud routes of a recording over fake clients on a virtual clock, through the session: connects,
// feeding and the one failure per route, captions from server items, the hybrid engine's refinement
// queue, the realtime translation captions, and what the stop sends and waits for. The routes' own
// rules on their own: CloudRouteTest.

#include <QSignalSpy>
#include <QTest>

#include <map>

#include <QCoroTimer>

#include "Parlune/captions/OverlayViewModel.h"
#include "Parlune/session/AppViewModel.h"
#include "Parlune/session/routes/CloudRealtimeTranslationRoute.h"
#include "Parlune/session/routes/CloudTranscriptionRoute.h"
#include "Parlune/settings/AppSettings.h"
#include "Parlune/settings/KeychainCredential.h"
#include "Parlune/settings/PreferenceDomain.h"
#include "Parlune/speech/CloudEndpoint.h"
#include "Parlune/speech/OpenAIRealtimeTranslationManager.h"
#include "Parlune/speech/OpenAITranscriptionManager.h"
#include "Parlune/speech/OnDeviceTranslationManager.h"
#include "Parlune/testing/CloudFakes.h"
#include "Parlune/testing/ConsoleCapture.h"
#include "Parlune/testing/SessionFakes.h"
#include "Parlune/testing/SessionHarness.h"
#include "core/AtomicFile.h"
#include "platform/keychain/FakeKeychain.h"

using namespace parlune;
using namespace parlune::testing;
using parlune::session::AppViewModel;
using parlune::session::CloudRealtimeTranslationRoute;
using parlune::session::CloudTranscriptionRoute;

namespace {

// One session with both cloud routes over fakes; `configure` adjusts settings before construction.
struct Harness : SessionHarness {
    std::shared_ptr<keychain::FakeKeychain> keychain = std::make_shared<keychain::FakeKeychain>();
    // Both clients write to this one log, so a test can check the order of calls such as "send
    // 4000" before "finish 2.5".
    std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
    std::shared_ptr<FakeTranscriptionClient> transcription = std::make_shared<FakeTranscriptionClient>(log);
    std::shared_ptr<FakeRealtimeClient> realtime = std::make_shared<FakeRealtimeClient>(log);
    std::shared_ptr<FakeRefinement> refinement = std::make_shared<FakeRefinement>();
    std::vector<QString> statuses; // every status the session showed, in order

    // The order matters: the defaults come first, then `configure`, which may replace any of them,
    // and build() last, because the session is made from what the dependencies hold by then.
    explicit Harness(const std::function<void(Harness&)>& configure = {}) : SessionHarness("cloud-session")
    {
        auto credential = std::make_shared<KeychainCredential>(keychain, [](const char*) { return std::nullopt; });
        keychain->saveString("sk-test", KeychainCredential::apiKeyAccount);
        settings = std::make_unique<AppSettings>(defaults, false, std::nullopt, credential);
        settings->setTranscriptionEngine(TranscriptionEngine::cloudLive);
        settings->setTranslationMethod(TranslationMethod::off);
        dependencies.settings = settings.get();
        dependencies.preparation = {}; // no local models
        requestGrants = true;
        dependencies.meetingIntelligence = std::make_shared<FakeMeetingNotes>();
        dependencies.setupMetrics = std::make_shared<FakeSetupMetrics>();
        dependencies.openAITranscriptionManager = transcription;
        dependencies.openAIRefinementManager = refinement;
        dependencies.openAIRealtimeTranslationManager = realtime;
        if (configure)
            configure(*this);
        build();
        // Connected after build(), so the list starts with the first status change after
        // construction. The lambda writes to a member of this harness, which is why the destructor
        // drops the session itself.
        QObject::connect(vm.get(), &AppViewModel::statusMessageChanged,
                         [this] { statuses.push_back(vm->statusMessage()); });
    }

    // Ends what the test left running, so no task outlives the harness: the recording, the
    // refinement still asked for and the closing timers still asleep on the clock.
    ~Harness()
    {
        refinement->state->closed = true;
        // The session may already be gone, since a test can reset it, and a stop may already be
        // running. Neither case asks for another stop.
        if (vm && vm->isRecording() && !vm->isStoppingRecording())
            vm->stopRecording();
        runUntil([this] { return !vm || !vm->isStoppingRecording(); });
        // Twice the delay puts every closing timer that is still asleep past its time, and the
        // short real wait after it lets the woken tasks finish.
        clock->advance(2 * CloudRealtimeTranslationRoute::finalizeDelaySeconds);
        QTest::qWait(5);
        // The session belongs to the base class, whose members are destroyed after this class's
        // own. Left to that order, a late status signal would write to a list that no longer
        // exists.
        vm.reset(); // its signals reach this harness's members
    }

    // Mode and method are set together, and the languages are written straight to the defaults as
    // stored values. The tests call this from `configure`, so the session is built with these
    // choices in place.
    void useRealtimeTranslation(const std::string& source, const std::string& target)
    {
        settings->setTranscriptionMode(TranscriptionMode::realtimeTranslation);
        settings->setTranslationMethod(TranslationMethod::openAIRealtime);
        defaults->set(keys::sourceLanguage, source);
        defaults->set(keys::targetLanguage, target);
    }
    // The routes exist during a recording and are null after its stop, so these two accessors are
    // for use between start() and stop().
    CloudTranscriptionRoute& live() const { return *vm->cloudTranscriptionRoute(); }
    CloudRealtimeTranslationRoute& translation() const { return *vm->cloudRealtimeTranslationRoute(); }

    // The start reads the key on the keychain thread, so it runs on real time.
    void start()
    {
        // A failed check in here returns from this helper and not from the test that called it, as
        // Qt's check macros do. The test then runs on, already marked as failed.
        vm->toggleRecording();
        QTRY_VERIFY_WITH_TIMEOUT(!vm->isStartingRecording(), 5000);
        QVERIFY(vm->isRecording());
    }
    // Moves virtual time on while real time passes too, for the keychain thread and the fakes.
    bool runUntil(const std::function<bool()>& done, int steps = 4000)
    {
        // Each step is 0.05 s of virtual time and at least about a millisecond of real time, so
        // the default limit is 200 virtual seconds. The result says whether the condition came
        // true; the caller has to check it.
        for (int i = 0; i < steps && !done(); ++i) {
            clock->advance(0.05);
            QTest::qWait(1);
        }
        return done();
    }
    void stop()
    {
        // The stop waits on virtual time, so it ends only while something advances the clock.
        // runUntil does that.
        vm->stopRecording();
        QVERIFY(runUntil([this] { return !vm->isStoppingRecording(); }));
    }
    // Lets the callbacks' posted tasks run.
    static void deliver()
    {
        // One posted task may post another, so a single round of events could leave the second one
        // waiting.
        for (int i = 0; i < 4; ++i)
            QCoreApplication::processEvents();
    }
    captions::TranscriptionItemPtr only() const
    {
        // Null for no caption and for more than one. Tests that wait for a caption to appear check
        // the pointer before they use it.
        if (vm->transcriptions().size() != 1)
            return nullptr;
        return vm->transcriptions().front();
    }
    void delta(const QString& item, const QString& text)
    {
        // Calls the slot the route has installed in the client, as an arriving server event would.
        // The slot is empty outside a recording, so start() has to come first.
        transcription->onTranscriptDelta(item, text);
        deliver();
    }
    void completed(const QString& item, const QString& text, std::optional<QString> language = std::nullopt)
    {
        transcription->onTranscriptCompleted(item, text, language);
        deliver();
    }
    void turnAudio(const QString& item, std::size_t samples)
    {
        // The samples all have the same value; the tests look at their number, which decides
        // whether a turn is refined and tells one turn from another.
        transcription->onTurnAudioReady(item, std::vector<float>(samples, 0.1f));
        deliver();
    }
};

} // namespace

// Each test builds its own harness, and with it a new keychain, client log and session, so rows
// and tests don't depend on each other's order. Qt runs a test once for every row of the slot with
// the same name and the `_data` suffix.
class AppViewModelCloudTest : public QObject {
    Q_OBJECT

private slots:
    void connectsWithTheStoredChoices_data()
    {
        QTest::addColumn<TranscriptionEngine>("engine");
        QTest::addColumn<QString>("spoken");
        // The automatic choice is expected as an empty list, not as a list holding "auto".
        QTest::addColumn<QStringList>("languages");
        QTest::addColumn<QString>("connected");
        QTest::newRow("live, automatic language")
            << TranscriptionEngine::cloudLive << "auto" << QStringList{} << "OpenAI Live connected";
        QTest::newRow("hybrid, German") << TranscriptionEngine::cloudHybrid << "de" << QStringList{"de"}
                                        << "OpenAI Live + refinement connected";
    }
    void connectsWithTheStoredChoices()
    {
        QFETCH(TranscriptionEngine, engine);
        QFETCH(QString, spoken);
        QFETCH(QString, connected);
        Harness h([&](Harness& s) {
            s.settings->setTranscriptionEngine(engine);
            s.settings->setOpenAITranscriptionDelay(OpenAITranscriptionDelay::high);
            s.defaults->set(keys::sourceLanguage, spoken.toStdString());
        });
        h.start();
        QCOMPARE(h.transcription->connects.size(), std::size_t(1));
        const auto& connect = h.transcription->connects[0];
        QCOMPARE(connect.apiKey, QStringLiteral("sk-test"));
        QTEST(connect.languages, "languages");
        QCOMPARE(connect.delay, QStringLiteral("high"));
        QCOMPARE(connect.safetyIdentifier, h.settings->openAIRealtimeSafetyIdentifier());
        // Turn audio is needed for refinement alone, so the live engine must not ask the client to
        // collect it.
        QCOMPARE(connect.collectTurnAudio, engine == TranscriptionEngine::cloudHybrid);
        // This text is shown in passing and the plain recording status has replaced it by the time
        // start() returns, so it is looked up in the collected statuses.
        QVERIFY(std::find(h.statuses.begin(), h.statuses.end(), connected) != h.statuses.end());
        QCOMPARE(h.vm->statusMessage(), AppViewModel::recordingStatus);
        // A recording connects one cloud service. The other client must stay untouched, here and
        // in the realtime test below.
        QVERIFY(h.realtime->connects.empty());
    }

    void realtimeConnectsWithModelAndTarget()
    {
        // The model and the target language have to reach the client as they were set. The spoken
        // language is set too, but it is not among the values compared here.
        Harness h([](Harness& s) {
            s.useRealtimeTranslation("es", "de");
            s.settings->setOpenAIRealtimeModel("gpt-realtime-test");
        });
        h.start();
        QCOMPARE(h.realtime->connects.size(), std::size_t(1));
        QCOMPARE(h.realtime->connects[0].apiKey, QStringLiteral("sk-test"));
        QCOMPARE(h.realtime->connects[0].model, QStringLiteral("gpt-realtime-test"));
        QCOMPARE(h.realtime->connects[0].targetLanguage, QStringLiteral("de"));
        QVERIFY(std::find(h.statuses.begin(), h.statuses.end(), "OpenAI Realtime connected") != h.statuses.end());
        QVERIFY(h.transcription->connects.empty());
    }

    // The real clients refuse a missing or unsendable key before anything leaves the machine.
    void keyRefusedBeforeConnecting_data()
    {
        QTest::addColumn<bool>("realtimeRoute");
        QTest::addColumn<QString>("key");
        // The locked row differs from the missing-key rows in its message: the user is told to
        // unlock the keyring, not to enter a key.
        QTest::addColumn<bool>("locked"); // the keychain holds the key and is locked
        QTest::addColumn<QString>("status");
        QTest::newRow("transcription, no key")
            << false << "" << false << "OpenAI transcription unavailable: OpenAI API key is missing";
        QTest::newRow("realtime, no key")
            << true << "" << false << "OpenAI Realtime unavailable: OpenAI API key is missing";
        // A carriage return inside a key can't go into a request header, so the key is refused for
        // its characters and not for being absent.
        QTest::newRow("realtime, control character")
            << true << "sk-a\rb" << false
            << "OpenAI Realtime unavailable: OpenAI API key contains characters that cannot be sent";
        // A stored key the keyring does not hand out is not a missing key.
        QTest::newRow("transcription, keyring locked")
            << false << "sk-stored" << true
            << "OpenAI transcription unavailable: The keyring is locked, so the OpenAI API key stored there cannot "
               "be read: unlock it, then try again";
    }
    void keyRefusedBeforeConnecting()
    {
        QFETCH(bool, realtimeRoute);
        QFETCH(QString, key);
        QFETCH(bool, locked);
        Harness h([&](Harness& s) {
            // The harness has already stored its own key before `configure` runs. Without this the
            // rows for a missing key would find one.
            s.keychain->deleteItem(KeychainCredential::apiKeyAccount);
            if (!key.isEmpty())
                s.keychain->saveString(key.toStdString(), KeychainCredential::apiKeyAccount);
            // Locked after the key was saved, so that the locked row has a stored key to hold
            // back.
            s.keychain->setLocked(locked);
            // Endpoints nothing listens on: the key check comes first.
            s.dependencies.openAITranscriptionManager =
                std::make_shared<speech::OpenAITranscriptionManager>(speech::CloudEndpoint::loopbackForTesting(9));
            s.dependencies.openAIRealtimeTranslationManager =
                std::make_shared<speech::OpenAIRealtimeTranslationManager>(
                    speech::CloudEndpoint::loopbackForTesting(9));
            if (realtimeRoute)
                s.useRealtimeTranslation("es", "en");
        });
        // Toggled directly, because start() insists on a running recording and these starts have
        // to fail.
        h.vm->toggleRecording();
        QTRY_VERIFY_WITH_TIMEOUT(!h.vm->isStartingRecording(), 5000);
        QVERIFY(!h.vm->isRecording());
        QTEST(h.vm->statusMessage(), "status");
        // The refusal has to come before the audio capture: a start that fails on its key must not
        // have opened the microphone.
        QVERIFY(h.recording->startCount == 0);
    }

    void feedStatusAndDroppedLine_data()
    {
        QTest::addColumn<bool>("realtimeRoute");
        QTest::addColumn<QString>("event"); // what set the status before the send
        QTest::addColumn<double>("dropped");
        QTest::addColumn<QString>("after");
        QTest::addColumn<QString>("line");
        const QString translating = "Recording... (OpenAI translating)";
        QTest::newRow("live, over a caption status") << false << "delta" << 0.0 << "Recording... (OpenAI)"
                                                     << "";
        // The dropped time is printed with one decimal, and 1.25 lies exactly between two values.
        // It is rounded to the even digit, which gives "1.2s".
        QTest::newRow("live, caught up") << false << "start" << 1.25 << "Recording... (OpenAI caught up)"
                                         << "[OpenAITranscription] Dropped 1.2s stale audio from 4.0s backlog";
        // The two routes differ here: a successful send replaces the live route's caption status,
        // while the realtime route keeps its translating status unless audio was dropped.
        QTest::newRow("realtime keeps its caption status") << true << "delta" << 0.0 << translating << "";
        QTest::newRow("realtime after the start") << true << "start" << 0.0 << "Recording... (OpenAI)"
                                                  << "";
        QTest::newRow("realtime after connecting") << true << "connect" << 0.0 << "Recording... (OpenAI)"
                                                   << "";
        QTest::newRow("realtime, caught up") << true << "delta" << 2.0 << "Recording... (OpenAI caught up)"
                                             << "[OpenAIRealtime] Dropped 2.0s stale audio from 4.0s backlog";
    }
    void feedStatusAndDroppedLine()
    {
        QFETCH(bool, realtimeRoute);
        QFETCH(QString, event);
        QFETCH(double, dropped);
        QFETCH(QString, line);
        Harness h([&](Harness& s) {
            if (realtimeRoute)
                s.useRealtimeTranslation("es", "en");
        });
        h.start();
        session::SessionRoute& route = realtimeRoute ? static_cast<session::SessionRoute&>(h.translation())
                                                     : static_cast<session::SessionRoute&>(h.live());
        // The event "start" has no branch, because h.start() has already left the session in that
        // state.
        if (event == "delta" && realtimeRoute) {
            h.realtime->onOutputTranscriptDelta("Hi");
            Harness::deliver();
        } else if (event == "delta") {
            h.delta("item", "hi");
        } else if (event == "connect") {
            // Starting the route once more brings back the connected status, which h.start() had
            // already replaced. The row then checks that the next send moves on from it.
            auto connecting = route.start();
            QTRY_COMPARE_WITH_TIMEOUT(h.vm->statusMessage(), QStringLiteral("OpenAI Realtime connected"), 5000);
        }
        // Captured from here on, so lines printed during the start can't satisfy or spoil the
        // check.
        ConsoleCapture console;
        // The route is fed by hand with one second of audio, a 4.0 s backlog and the row's dropped
        // time. The status is read without waiting, so with the fake client the send has to be
        // through when feed returns.
        auto feeding = route.feed(std::vector<float>(16000, 0.1f), 4.0, dropped);
        QTEST(h.vm->statusMessage(), "after");
        const auto& sent = realtimeRoute ? h.realtime->sent : h.transcription->sent;
        QCOMPARE(sent, std::vector<std::size_t>{16000});
        if (line.isEmpty())
            QVERIFY(console.text().find("Dropped") == std::string::npos);
        else
            QVERIFY2(console.text().find(line.toStdString()) != std::string::npos, console.text().c_str());
    }

    // The first failure shows one text; the route then sends nothing and later errors say nothing.
    void firstFailureSilencesTheRoute_data()
    {
        QTest::addColumn<bool>("realtimeRoute");
        // A route can fail in two ways, by a send that throws and by an error the connection
        // reports. Both have to lead to the same text.
        QTest::addColumn<bool>("bySend");
        QTest::addColumn<QString>("status");
        QTest::newRow("live, send") << false << true << "OpenAI transcription error: socket gone";
        QTest::newRow("live, connection") << false << false << "OpenAI transcription error: socket gone";
        QTest::newRow("realtime, send") << true << true << "OpenAI Realtime error: socket gone";
        QTest::newRow("realtime, connection") << true << false << "OpenAI Realtime error: socket gone";
    }
    void firstFailureSilencesTheRoute()
    {
        QFETCH(bool, realtimeRoute);
        QFETCH(bool, bySend);
        Harness h([&](Harness& s) {
            if (realtimeRoute)
                s.useRealtimeTranslation("es", "en");
        });
        h.start();
        auto reportError = [&](const QString& message) {
            if (realtimeRoute)
                h.realtime->onConnectionError(message);
            else
                h.transcription->onConnectionError(message);
            Harness::deliver();
        };
        if (bySend) {
            (realtimeRoute ? h.realtime->sendError : h.transcription->sendError) = "socket gone";
            // Two seconds of audio with 1.5 s on the clock let a polling pass take a chunk and run
            // into the send error.
            h.recording->play(2.0, 0.2f);
            h.clock->advance(1.5);
        } else {
            reportError("socket gone");
        }
        QTEST(h.vm->statusMessage(), "status");
        (realtimeRoute ? h.realtime->sendError : h.transcription->sendError).reset();
        // The client accepts audio again by now, so an empty `sent` afterwards shows that the
        // route itself has stopped sending.
        h.recording->play(4.0, 0.2f);
        h.clock->advance(3.0);
        // A different message, so that a status overwritten by the second error would be noticed.
        reportError("Rate limit reached");
        QTEST(h.vm->statusMessage(), "status");
        QVERIFY((realtimeRoute ? h.realtime->sent : h.transcription->sent).empty());
        h.stop();
        // The next recording starts with the route working again.
        h.start();
        // The failure belongs to one recording. A new one gets a new route, and the same kind of
        // audio must reach the client again.
        h.recording->play(2.0, 0.2f);
        h.clock->advance(1.5);
        QVERIFY(!(realtimeRoute ? h.realtime->sent : h.transcription->sent).empty());
    }

    // A delta carries no language, so the caption and the session both take the stored spoken
    // language as their label.
    void spokenLanguageLabelsLiveCaptions()
    {
        Harness h([](Harness& s) { s.defaults->set(keys::sourceLanguage, std::string("fr")); });
        h.start();
        h.delta("item", "Bonjour");
        QCOMPARE(h.only()->languageDetected(), QStringLiteral("fr"));
        QCOMPARE(h.vm->detectedLanguage(), QStringLiteral("fr"));
    }

    // With on-device translation a finished caption is translated from the stored language, or
    // from the language detected in ten characters or more.
    void finishedCaptionIsTranslatedOnDevice_data()
    {
        QTest::addColumn<QString>("spoken");
        QTest::addColumn<QString>("transcript");
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("translation");
        QTest::newRow("stored language") << "es"
                                         << "Hola"
                                         << "es"
                                         << "[es>de] Hola";
        // "Bonjour à tous" has 14 characters and passes the limit of ten. "Très bien" in the next
        // row has 9 and is not translated; its caption keeps the label "OpenAI".
        QTest::newRow("detected") << "auto"
                                  << "Bonjour à tous"
                                  << "fr"
                                  << "[fr>de] Bonjour à tous";
        QTest::newRow("too short to detect") << "auto"
                                             << "Très bien"
                                             << "OpenAI"
                                             << "";
    }
    void finishedCaptionIsTranslatedOnDevice()
    {
        QFETCH(QString, spoken);
        QFETCH(QString, transcript);
        speech::OnDeviceTranslationServices services;
        services.supportsDirectTranslation = [] { return true; };
        // Any language pair counts as installed, so no row depends on a download or preparation.
        services.availability = [](const QString&, const QString&) -> QCoro::Task<speech::TranslationAvailability> {
            co_return speech::TranslationAvailability::installed;
        };
        services.makeSession = [](const QString& source,
                                  const QString& target) -> QCoro::Task<speech::OnDeviceTranslationServices::Session> {
            speech::OnDeviceTranslationServices::Session session;
            session.id = QUuid::createUuid();
            // The fake puts its language pair in front of the text, so the expected string shows
            // which source language was used as well as that a translation ran.
            session.translate = [source, target](const QString& text,
                                                 const CancellationToken&) -> QCoro::Task<QString> {
                co_return "[" + source + ">" + target + "] " + text;
            };
            co_return session;
        };
        services.prepareTranslation = [](const std::optional<QString>&, const QString&,
                                         const CancellationToken&) -> QCoro::Task<> { co_return; };
        // Detection answers "fr" for any text. The short row therefore passes only if the text's
        // length is checked before this answer is used.
        services.detectLanguage = [](const QString&) { return std::optional<QString>("fr"); };
        Harness h([&](Harness& s) {
            s.settings->setTranslationMethod(TranslationMethod::onDevice);
            s.defaults->set(keys::sourceLanguage, spoken.toStdString());
            s.defaults->set(keys::targetLanguage, std::string("de"));
            s.dependencies.translationManager = std::make_shared<speech::OnDeviceTranslationManager>(services);
        });
        h.start();
        // No delta came before, so the completion has to create the caption by itself.
        h.completed("item", transcript);
        // The label and the translation are read as soon as the caption is final, so both have to
        // be in place by that moment.
        QTRY_VERIFY_WITH_TIMEOUT(h.only() && h.only()->isFinal(), 5000);
        QTEST(h.only()->languageDetected(), "language");
        QTEST(h.only()->translatedText(), "translation");
    }

    // Outside a recording no route listens to the client: before the first and after a stop.
    void deltasOutsideARecordingAreIgnored()
    {
        Harness h;
        // An empty slot is the sign that no route is attached. It is checked before the first
        // recording and again after the stop, when the caption already made must still be there.
        QVERIFY(!h.transcription->onTranscriptDelta);
        h.start();
        h.delta("item", "said");
        h.stop();
        QVERIFY(!h.transcription->onTranscriptDelta);
        QVERIFY(!h.transcription->onTranscriptCompleted);
        QCOMPARE(h.vm->transcriptions().size(), std::size_t(1));
    }

    void shortTurnsAreNotRefined()
    {
        Harness h([](Harness& s) { s.settings->setTranscriptionEngine(TranscriptionEngine::cloudHybrid); });
        h.start();
        h.delta("item", "Yes");
        // One sample below the smallest turn that is refined: 5600 samples are 0.35 s at 16000 per
        // second.
        h.turnAudio("item", 5599);
        Harness::deliver();
        // With no refinement to wait for, the end of the turn makes the caption final before the
        // server's completion arrives.
        QVERIFY(h.only()->isFinal());
        QVERIFY(h.live().pendingJobs().empty());
        QVERIFY(!h.vm->isCaptionCorrectionProcessing());
        // The completion still corrects the text of a caption that is already final, here by
        // adding the full stop.
        h.completed("item", "Yes.");
        QVERIFY(h.only()->isFinal());
        QCOMPARE(h.only()->originalText(), QStringLiteral("Yes."));
        QVERIFY(h.refinement->state->calls.empty());
    }

    void refinedTurnReplacesTheLiveText()
    {
        Harness h([](Harness& s) {
            s.settings->setTranscriptionEngine(TranscriptionEngine::cloudHybrid);
            s.defaults->set(keys::sourceLanguage, std::string("en"));
        });
        h.start();
        h.delta("item", "wreck a nice beach");
        // Exactly the smallest length that is refined. The item is expected and the processing
        // indicator is on as soon as the turn's audio is in.
        h.turnAudio("item", 5600);
        QVERIFY(h.live().expectedItemIDs().contains("item"));
        QVERIFY(h.vm->isCaptionCorrectionProcessing());
        h.completed("item", "wreck a nice beach");
        // The live transcript is complete, but the caption stays open because its refinement is
        // still to come.
        QVERIFY(!h.only()->isFinal());
        QCOMPARE(h.vm->statusMessage(), QStringLiteral("Recording... (OpenAI refining)"));

        QTRY_COMPARE_WITH_TIMEOUT(h.refinement->state->calls.size(), std::size_t(1), 5000);
        const auto& call = h.refinement->state->calls[0];
        QCOMPARE(call.samples, std::size_t(5600));
        QCOMPARE(call.apiKey, QStringLiteral("sk-test"));
        QCOMPARE(call.model, QStringLiteral("gpt-transcribe"));
        QCOMPARE(call.languages, QStringList{"en"});
        // Results are keyed by the number of the call. The fake's first call stays unanswered
        // until entry 0 exists, so the test decides when the refinement arrives.
        h.refinement->state->results[0] = {"recognize speech", QStringLiteral("en")};
        QTRY_VERIFY_WITH_TIMEOUT(h.only()->isFinal(), 5000);
        QCOMPARE(h.only()->originalText(), QStringLiteral("recognize speech"));
        QCOMPARE(h.vm->statusMessage(), QStringLiteral("Recording... (OpenAI refined)"));
        QCOMPARE(h.vm->currentSubtitle(), QStringLiteral("recognize speech"));
        // Polled separately, because the indicator may go off a little after the caption has its
        // refined text.
        QTRY_VERIFY_WITH_TIMEOUT(!h.vm->isCaptionCorrectionProcessing(), 5000);
        QVERIFY(h.live().expectedItemIDs().empty());
    }

    // A refinement for an item with no caption yet waits for the item's completion.
    void refinementBeforeTheItemIsAppliedAtCompletion()
    {
        Harness h([](Harness& s) { s.settings->setTranscriptionEngine(TranscriptionEngine::cloudHybrid); });
        h.start();
        // There was no delta, so no caption exists for this item when its refinement comes back.
        // The result has to be kept under the item's identifier.
        h.turnAudio("item", 8000);
        h.refinement->state->results[0] = {"refined words", std::nullopt};
        QTRY_VERIFY_WITH_TIMEOUT(h.live().pendingResults().contains("item"), 5000);
        QVERIFY(h.vm->transcriptions().empty());
        // The refined words win over the live ones in the new caption. The refinement named no
        // language, so the label comes from the completion.
        h.completed("item", "live words", QStringLiteral("de"));
        QTRY_VERIFY_WITH_TIMEOUT(h.only() && h.only()->isFinal(), 5000);
        QCOMPARE(h.only()->originalText(), QStringLiteral("refined words"));
        QCOMPARE(h.only()->languageDetected(), QStringLiteral("de"));
        // The kept result is used up by the completion and must not stay behind for the item.
        QVERIFY(h.live().pendingResults().empty());
    }

    // A refinement that lands before the completion is applied at once; the completion then
    // writes the live transcript and finalises the caption again.
    void refinementBeforeCompletionIsOverwrittenByIt()
    {
        Harness h([](Harness& s) { s.settings->setTranscriptionEngine(TranscriptionEngine::cloudHybrid); });
        h.start();
        // The order under test is delta, turn audio, refinement, completion. The usual order has
        // the completion before the refinement.
        h.delta("item", "draft");
        h.turnAudio("item", 8000);
        h.refinement->state->results[0] = {"refined", std::nullopt};
        QTRY_COMPARE_WITH_TIMEOUT(h.only()->originalText(), QStringLiteral("refined"), 5000);
        QVERIFY(h.only()->isFinal());
        // The text written last stays, so the live transcript replaces the refined one. The
        // caption is final before and after.
        h.completed("item", "live transcript");
        QCOMPARE(h.only()->originalText(), QStringLiteral("live transcript"));
        QVERIFY(h.only()->isFinal());
    }

    // A refinement with no words keeps the live words, on screen and in the saved file.
    void blankRefinementKeepsTheLiveText_data()
    {
        QTest::addColumn<QString>("refined");
        QTest::newRow("empty") << QString();
        // Whitespace of several kinds counts as no words, the same as an empty result.
        QTest::newRow("blank") << QStringLiteral("  \n\t ");
    }
    void blankRefinementKeepsTheLiveText()
    {
        QFETCH(QString, refined);
        Harness h([](Harness& s) { s.settings->setTranscriptionEngine(TranscriptionEngine::cloudHybrid); });
        h.start();
        h.delta("item", "live words");
        h.turnAudio("item", 8000);
        h.completed("item", "live words");
        // The call has to be under way before its blank answer is set, so the caption already
        // holds the live words that must survive.
        QTRY_COMPARE_WITH_TIMEOUT(h.refinement->state->calls.size(), std::size_t(1), 5000);
        h.refinement->state->results[0] = {refined, std::nullopt};
        QTRY_VERIFY_WITH_TIMEOUT(h.only()->isFinal(), 5000);
        QCOMPARE(h.only()->originalText(), QStringLiteral("live words"));
        // The transcript is read from disk after the stop. There must be one file, and it has to
        // contain the live words rather than a blank caption.
        h.stop();
        const auto files = h.savedFiles();
        QCOMPARE(files.size(), std::size_t(1));
        QVERIFY(readFile(files[0]).find("live words") != std::string::npos);
    }

    void failedRefinementKeepsTheLiveText()
    {
        Harness h([](Harness& s) { s.settings->setTranscriptionEngine(TranscriptionEngine::cloudHybrid); });
        h.start();
        h.delta("item", "live text");
        h.turnAudio("item", 8000);
        h.completed("item", "live text");
        // Remembered before the failure, because a failed refinement is written to the console and
        // must leave the status line as it was.
        const QString status = h.vm->statusMessage();
        ConsoleCapture console;
        // Failures use the same numbering as results: entry 0 ends the first call with this error.
        h.refinement->state->failures[0] = "HTTP 500";
        QTRY_VERIFY_WITH_TIMEOUT(h.only()->isFinal(), 5000);
        QCOMPARE(h.only()->originalText(), QStringLiteral("live text"));
        QCOMPARE(h.vm->statusMessage(), status);
        QVERIFY(console.text().find("[OpenAITranscription] Refinement failed: HTTP 500") != std::string::npos);
        // A failure has to end the processing indicator as a result would, or it would stay on for
        // the rest of the recording.
        QTRY_VERIFY_WITH_TIMEOUT(!h.vm->isCaptionCorrectionProcessing(), 5000);
    }

    void refinementsRunOneAtATimeInOrder()
    {
        Harness h([](Harness& s) { s.settings->setTranscriptionEngine(TranscriptionEngine::cloudHybrid); });
        h.start();
        h.turnAudio("a", 6000);
        h.turnAudio("b", 7000);
        QTRY_COMPARE_WITH_TIMEOUT(h.refinement->state->calls.size(), std::size_t(1), 5000);
        // Real time for a second call to show up if the queue let two run together. The count has
        // to be still one after it.
        QTest::qWait(20);
        QCOMPARE(h.refinement->state->calls.size(), std::size_t(1));
        // The first job has left the queue for its running call, so the one still pending is the
        // second.
        QCOMPARE(h.live().pendingJobs().size(), std::size_t(1));
        h.refinement->state->results[0] = {"first", std::nullopt};
        QTRY_COMPARE_WITH_TIMEOUT(h.refinement->state->calls.size(), std::size_t(2), 5000);
        // The length identifies the turn: 7000 samples are those of "b", which ran once "a" had
        // its answer.
        QCOMPARE(h.refinement->state->calls[1].samples, std::size_t(7000));
    }

    // The stop waits 10 s for refinements; past that everything is final and late results change nothing.
    void stopGivesUpOnRefinementsAfterTenSeconds()
    {
        Harness h([](Harness& s) { s.settings->setTranscriptionEngine(TranscriptionEngine::cloudHybrid); });
        h.start();
        // Item "a" gets a caption and a refinement that is never answered in time. Item "b" waits
        // behind it in the queue and has no caption, so only() still returns that of "a".
        h.delta("a", "one");
        h.turnAudio("a", 6000);
        h.completed("a", "one");
        h.turnAudio("b", 6000);
        QTRY_COMPARE_WITH_TIMEOUT(h.refinement->state->calls.size(), std::size_t(1), 5000);
        // Read from the virtual clock, so the ten seconds pass quickly in real time. runUntil
        // moves in steps of 0.05 s, which keeps the overshoot well inside the one second allowed.
        const double stopped = h.clock->now();
        h.stop();
        QVERIFY(h.clock->now() - stopped >= CloudTranscriptionRoute::refinementWaitSeconds);
        QVERIFY(h.clock->now() - stopped < CloudTranscriptionRoute::refinementWaitSeconds + 1);
        QVERIFY(h.only()->isFinal());
        QCOMPARE(h.only()->originalText(), QStringLiteral("one"));
        QVERIFY(!h.vm->cloudTranscriptionRoute()); // gone with its queue
        QVERIFY(!h.vm->isCaptionCorrectionProcessing());
        // The first call finally gets its answer, after the route has gone. The text must not
        // change, and the job of "b" must not be sent either.
        h.refinement->state->results[0] = {"too late", std::nullopt};
        QTest::qWait(30);
        QCOMPARE(h.only()->originalText(), QStringLiteral("one"));
        QCOMPARE(h.refinement->state->calls.size(), std::size_t(1));
    }

    void stopSendsTheLastAudioThenCommitsAndWaitsForRefinements()
    {
        Harness h([](Harness& s) { s.settings->setTranscriptionEngine(TranscriptionEngine::cloudHybrid); });
        h.start();
        h.delta("a", "one");
        h.turnAudio("a", 6000);
        QTRY_COMPARE_WITH_TIMEOUT(h.refinement->state->calls.size(), std::size_t(1), 5000);
        // At 16000 samples per second, 0.25 s is the 4000 samples expected in the log below.
        h.recording->play(0.25, 0.2f); // less than a chunk: only the stop takes it
        // Emptied here, so the first two entries are the stop's own calls and show their order.
        h.log->clear();
        h.vm->stopRecording();
        QVERIFY(h.runUntil([&] { return std::find(h.log->begin(), h.log->end(), "finish 2.5") != h.log->end(); }));
        // The refinement is still unanswered, so the stop has committed the audio and must now be
        // waiting for it.
        QVERIFY(h.vm->isStoppingRecording());
        h.refinement->state->results[0] = {"refined one", std::nullopt};
        QTRY_COMPARE_WITH_TIMEOUT(h.only()->originalText(), QStringLiteral("refined one"), 5000);
        // A stop is already under way. This call is here to run the clock until it ends, and it
        // must not add anything in front of the two logged calls.
        h.stop();
        QCOMPARE((std::vector<std::string>(h.log->begin(), h.log->begin() + 2)),
                 (std::vector<std::string>{"send 4000", "finish 2.5"}));
        // The transcript saved at the end holds the refined text.
        QVERIFY(h.vm->sessionSavedMarkdown());
        // The refinement arrived during the stop, so the transcript has to be written after the
        // wait and not before it.
        QVERIFY(h.vm->sessionSavedMarkdown()->find("refined one") != std::string::npos);
    }

    void realtimeCaptionClosesAfterAPauseInOutput()
    {
        Harness h([](Harness& s) { s.useRealtimeTranslation("auto", "de"); });
        h.start();
        h.realtime->onInputTranscriptDelta("Hola ");
        Harness::deliver();
        auto caption = h.only();
        QVERIFY(caption);
        // The trailing space is kept while the caption is open, because the next delta is joined
        // to it directly. Closing the caption trims it, as checked below.
        QCOMPARE(caption->originalText(), QStringLiteral("Hola "));
        QCOMPARE(h.vm->statusMessage(), QStringLiteral("Recording... (OpenAI hearing source)"));
        QCOMPARE(h.vm->currentSubtitle(), QStringLiteral("Hola "));
        QVERIFY(!h.translation().hasFinalizeTimer()); // input never starts the timer

        h.realtime->onOutputTranscriptDelta("Hello ");
        Harness::deliver();
        QCOMPARE(caption->translatedText(), QStringLiteral("Hello "));
        QCOMPARE(h.vm->statusMessage(), QStringLiteral("Recording... (OpenAI translating)"));
        // The subtitle shows the translation as soon as there is one, in place of the source
        // words.
        QCOMPARE(h.vm->currentSubtitle(), QStringLiteral("Hello "));
        QCOMPARE(caption->languageDetected(), QStringLiteral("FR -> DE")); // "auto" became French for this mode
        // The second delta comes 1.0 s after the first. After another 1.3 s the first is 2.3 s
        // old, but the pause is still under 1.4 s; a further 0.15 s makes it 1.45 s and closes the
        // caption.
        h.clock->advance(1.0);
        h.realtime->onOutputTranscriptDelta("world.");
        Harness::deliver();
        h.clock->advance(1.3);
        QVERIFY(!caption->isFinal()); // the second delta restarted the 1.4 s
        h.clock->advance(0.15);
        QVERIFY(caption->isFinal());
        QCOMPARE(caption->translatedText(), QStringLiteral("Hello world."));
        QCOMPARE(caption->originalText(), QStringLiteral("Hola"));
        // With no current item the next delta can't be added to the closed caption.
        QVERIFY(!h.translation().currentItemID());

        // The next input opens a new caption with that delta alone.
        h.realtime->onInputTranscriptDelta("Adiós");
        Harness::deliver();
        QCOMPARE(h.vm->transcriptions().size(), std::size_t(2));
        QCOMPARE(h.vm->transcriptions()[1]->originalText(), QStringLiteral("Adiós"));
        QCOMPARE(h.vm->transcriptions()[1]->languageDetected(), QStringLiteral("FR -> DE"));
    }

    void stopClosesTheOpenRealtimeCaption_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<int>("captions");
        // Source text without any translation is worth keeping. It is trimmed and made final by
        // the stop.
        QTest::newRow("input only stays, final") << "  solo entrada " << 1;
        QTest::newRow("nothing but spaces is removed") << "   " << 0;
    }
    void stopClosesTheOpenRealtimeCaption()
    {
        QFETCH(QString, input);
        QFETCH(int, captions);
        Harness h([](Harness& s) { s.useRealtimeTranslation("es", "en"); });
        h.start();
        h.realtime->onInputTranscriptDelta(input);
        Harness::deliver();
        h.stop();
        QCOMPARE(static_cast<int>(h.vm->transcriptions().size()), captions);
        // The overlay has its own list, so a removed caption must be gone from both.
        QCOMPARE(h.vm->overlayViewModel().items().size(), captions);
        if (captions) {
            QVERIFY(h.only()->isFinal());
            QCOMPARE(h.only()->originalText(), QStringLiteral("solo entrada"));
        }
        QVERIFY(!h.vm->cloudRealtimeTranslationRoute());
    }

    // The audio captured since the last pass is sent before the service is asked to close.
    void realtimeStopSendsBufferedAudioBeforeClosing()
    {
        Harness h([](Harness& s) { s.useRealtimeTranslation("es", "en"); });
        h.start();
        h.recording->play(0.5, 0.2f); // under the 1 s chunk: no pass takes it
        // Long enough for several polling passes. None may take the half second, which shows that
        // the stop sends it.
        h.clock->advance(2.0);
        QVERIFY(h.realtime->sent.empty());
        h.log->clear();
        h.stop();
        // The 0.5 s held back are 8000 samples, and they have to be sent before the request to
        // close, or the last words would not be translated.
        QCOMPARE((std::vector<std::string>(h.log->begin(), h.log->begin() + 2)),
                 (std::vector<std::string>{"send 8000", "close 4"}));
    }

    void failedRealtimeRouteIsOnlyDisconnectedAtStop()
    {
        Harness h([](Harness& s) { s.useRealtimeTranslation("es", "en"); });
        h.start();
        // The client stays in place but reports no connection. The stop then has nothing to send
        // the buffered half second to and no session to close.
        h.realtime->connected = false; // the socket was lost
        h.recording->play(0.5, 0.2f);
        h.log->clear();
        h.stop();
        QVERIFY(std::find(h.log->begin(), h.log->end(), "close 4") == h.log->end());
        QVERIFY(h.realtime->sent.empty());
        // Being first in the log means that neither a send nor a close was tried before the
        // disconnect.
        QCOMPARE(h.log->front(), std::string("disconnect"));
    }

    // Callbacks post their work; once the session object is gone, the work is dropped.
    void callbacksAfterTheSessionIsGoneDoNothing()
    {
        // Held by pointer, because the session is destroyed in the middle of the test while its
        // recording still runs.
        auto h = std::make_unique<Harness>();
        h->start();
        std::shared_ptr<FakeTranscriptionClient> client = h->transcription;
        // Called without the delta() helper, which would run the posted work at once. The work has
        // to be still waiting when the session goes.
        client->onTranscriptDelta("item", "pending");
        h->vm.reset();
        // Runs the event that was posted for the destroyed session. It has to notice that its
        // target is gone.
        Harness::deliver();
        QVERIFY(!client->onTranscriptDelta); // the route let go of the client's slots
    }
};

// The tests need an event loop but no display, so a core application without the GUI is enough.
QTEST_GUILESS_MAIN(AppViewModelCloudTest)
#include "AppViewModelCloudTest.moc"
