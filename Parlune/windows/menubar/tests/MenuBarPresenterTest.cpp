// The menu-bar window's presenter: the transcript panel's title, count and newest rows, the record
// button, the level meter's fill and the audio diagnostic row, over the session on fakes.

#include <QSignalSpy>
#include <QTest>

#include <cmath>
#include <limits>

#include "Parlune/windows/menubar/MenuBarPresenter.h"
#include "Parlune/captions/TranscriptionItem.h"
#include "Parlune/context/ContextLibrary.h"
#include "Parlune/intelligence/MeetingIntelligenceViewModel.h"
#include "Parlune/settings/AppSettings.h"
#include "Parlune/settings/PreferenceDomain.h"
#include "Parlune/testing/ScriptedRecords.h"
#include "Parlune/testing/SessionFakes.h"
#include "Parlune/testing/TemporaryFolder.h"

using namespace parlune;
using namespace parlune::testing;
using parlune::session::AppViewModel;
using parlune::windows::menubar::MenuBarPresenter;

namespace {

// Member order carries the lifetimes: vm keeps a raw pointer to settings and callbacks into this
// object, and the presenter is given a raw pointer to vm. Destruction runs in reverse, so the
// presenter goes first, then vm, then the fakes beneath it.
struct Harness {
    TemporaryFolder folder{"menubar"};
    std::shared_ptr<InMemoryPreferences> defaults = std::make_shared<InMemoryPreferences>();
    std::unique_ptr<AppSettings> settings = std::make_unique<AppSettings>(defaults, false);
    std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
    std::shared_ptr<FakeRecording> recording = makeFakeRecording();
    float level = 0;
    std::int64_t heldSamples = 0;
    bool granted = true;
    std::unique_ptr<AppViewModel> vm;
    MenuBarPresenter presenter;

    Harness()
    {
        AppViewModel::Dependencies d;
        d.settings = settings.get();
        d.clock = clock;
        d.recording = recording->services(recording);
        // The callbacks read the fields at each call, so a test changes the level, the held sample
        // count or the access grant by plain assignment. They capture this, which ties them to a
        // harness that stays where it was built.
        d.recording.audioLevel = [this] { return level; };
        d.recording.diagnosticSampleCount = [this] { return heldSamples; };
        d.preparation = readyModelPreparation(folder.path());
        d.transcriptsDirectoryOverride = folder.path();
        d.permission = fakeCaptureAccess([this] { return granted; });
        vm = std::make_unique<AppViewModel>(d);
        presenter.setAppViewModel(vm.get());
    }
    // Toggling only begins the start, so the clock is moved until the session has left its
    // starting state, for at most 5 units of virtual time. A failed QVERIFY in a helper returns
    // from the helper alone and the calling test goes on.
    void start()
    {
        vm->toggleRecording();
        QVERIFY(clock->advanceUntil([&] { return !vm->isStartingRecording(); }, 5));
        QVERIFY(vm->isRecording());
    }
    // Stopping gets a far longer allowance than starting, 120 against 5; it is spent on the
    // virtual clock and not in waiting.
    void stop()
    {
        vm->stopRecording();
        QVERIFY(clock->advanceUntil([&] { return !vm->isStoppingRecording(); }, 120));
    }
    // Plays one phrase of 2.5 seconds: about 1 second of sound at 0.2, then about 1.5 seconds of
    // silence. The panel test relies on each call giving exactly one caption, so the silent tail
    // matters as much as the sound. Each slice is played before the clock passes over it, keeping
    // audio and time in step.
    void speakPhrase()
    {
        // Adding 0.05 again and again gathers rounding error. Without the 1e-9 of slack, a sum
        // that lands just under 2.5 would play a 51st slice.
        for (double t = 0; t < 2.5 - 1e-9; t += 0.05) {
            recording->play(0.05, t < 1.0 ? 0.2f : 0.0f);
            clock->advance(0.05);
        }
    }
};

} // namespace

class MenuBarPresenterTest : public QObject {
    Q_OBJECT

private slots:
    // The rows fix the order of the decision: the mode first, then the method in translation mode,
    // and the engine only in the other modes. Column names and types must match the QFETCH lines
    // of the test below.
    void panelTitleFollowsModeMethodAndEngine_data()
    {
        QTest::addColumn<TranscriptionMode>("mode");
        QTest::addColumn<TranslationMethod>("method");
        QTest::addColumn<TranscriptionEngine>("engine");
        QTest::addColumn<QString>("title");
        using M = TranscriptionMode;
        using T = TranslationMethod;
        using E = TranscriptionEngine;
        QTest::newRow("realtime") << M::realtimeTranslation << T::openAIRealtime << E::localModel << "OpenAI Realtime";
        // The hybrid engine would give "OpenAI Refined Transcript" in live mode; here the
        // translation mode overrides it.
        QTest::newRow("translated, any engine")
            << M::realtimeTranslation << T::onDevice << E::cloudHybrid << "Translated Transcript";
        QTest::newRow("translation off in translate mode")
            << M::realtimeTranslation << T::off << E::onDevice << "Translated Transcript";
        // The method only names the panel in translation mode.
        QTest::newRow("live local") << M::live << T::openAIRealtime << E::localModel << "Live Transcript";
        // Accurate mode has no title of its own, so the engine names the panel just as it does in
        // live mode.
        QTest::newRow("on-device") << M::accurate << T::off << E::onDevice << "On-device Transcript";
        QTest::newRow("cloud live") << M::live << T::off << E::cloudLive << "OpenAI Live Transcript";
        QTest::newRow("cloud refined") << M::live << T::localModel << E::cloudHybrid << "OpenAI Refined Transcript";
    }
    void panelTitleFollowsModeMethodAndEngine()
    {
        QFETCH(TranscriptionMode, mode);
        QFETCH(TranslationMethod, method);
        QFETCH(TranscriptionEngine, engine);
        QFETCH(QString, title);
        QCOMPARE(windows::menubar::transcriptPanelTitle(mode, method, engine), title);
    }

    // The widths follow level / 0.1 * 200, held between 0 and 200: 0.03 gives 60, while 0.2 would
    // give 400 and is cut to 200. For the colour, 0.05 is already yellow, and red begins only
    // above 0.08.
    void levelMeterColourAndWidth_data()
    {
        QTest::addColumn<float>("level");
        QTest::addColumn<QString>("colour");
        QTest::addColumn<double>("width"); // of a 200-point track
        QTest::newRow("negative") << -1.0F << "green" << 0.0;
        // NaN fails every comparison, so an ordinary clamp can let it through to the width. It has
        // to be drawn like silence.
        QTest::newRow("not a number") << std::numeric_limits<float>::quiet_NaN() << "green" << 0.0;
        QTest::newRow("silence") << 0.0F << "green" << 0.0;
        QTest::newRow("quiet") << 0.03F << "green" << 60.0;
        QTest::newRow("half") << 0.05F << "yellow" << 100.0;
        QTest::newRow("0.08 is not above it") << 0.08F << "yellow" << 160.0;
        QTest::newRow("loud") << 0.09F << "red" << 180.0;
        QTest::newRow("saturated") << 0.2F << "red" << 200.0;
    }
    void levelMeterColourAndWidth()
    {
        QFETCH(float, level);
        QFETCH(QString, colour);
        QFETCH(double, width);
        QCOMPARE(windows::menubar::audioLevelColor(level), colour);
        // The float levels are not exact decimals, so the width is compared with a tolerance. A
        // NaN width fails here too, because no comparison with NaN is true.
        QVERIFY2(std::abs(windows::menubar::audioLevelFillWidth(level, 200) - width) < 1e-3,
                 qPrintable(QString::number(windows::menubar::audioLevelFillWidth(level, 200))));
    }

    // Idle, recording with captions, stopped: the empty text, the count of every caption and the
    // newest five rows newest first; the record button and the meter follow the session.
    void panelAndRecordButtonFollowTheSession()
    {
        Harness h;
        QCOMPARE(h.presenter.emptyTranscriptText(), QStringLiteral("No transcriptions yet"));
        // With no captions the count is an empty string, not "0 segments".
        QCOMPARE(h.presenter.segmentCountText(), QString());
        QCOMPARE(h.presenter.recordTitle(), QStringLiteral("Start Recording"));
        QCOMPARE(h.presenter.recordLook(), MenuBarPresenter::RecordLook::Idle);
        QVERIFY(h.presenter.recordEnabled());
        QVERIFY(!h.presenter.showsAudioLevel());

        h.start();
        QCOMPARE(h.presenter.emptyTranscriptText(), QStringLiteral("Listening..."));
        QCOMPARE(h.presenter.recordTitle(), QStringLiteral("Stop Recording"));
        QCOMPARE(h.presenter.recordLook(), MenuBarPresenter::RecordLook::Recording);
        QVERIFY(h.presenter.showsAudioLevel());
        h.level = 0.07F;
        h.presenter.sample();
        QCOMPARE(h.presenter.audioLevel(), 0.07F);

        h.speakPhrase();
        // The caption may come some time after the phrase has been played, so the clock runs on
        // for up to 10 more.
        QVERIFY(h.clock->advanceUntil([&] { return h.vm->transcriptions().size() == 1; }, 10));
        QCOMPARE(h.presenter.segmentCountText(), QStringLiteral("1 segment"));
        QCOMPARE(h.presenter.recentTranscriptions().size(), 1);
        // Six more phrases, i from 1 to 6, bring the total to seven, two more than the panel
        // shows.
        for (int i = 1; i < 7; ++i)
            h.speakPhrase();
        QVERIFY(h.clock->advanceUntil([&] { return h.vm->transcriptions().size() == 7; }, 20));
        QCOMPARE(h.presenter.segmentCountText(), QStringLiteral("7 segments"));
        const QList<QObject*> rows = h.presenter.recentTranscriptions();
        QCOMPARE(rows.size(), 5);
        // Row i must be caption 6 - i: row 0 is caption 6, the newest, and row 4 is caption 2, so
        // captions 0 and 1 drop out. Pointers are compared, so the rows have to be the session's
        // own caption objects and not copies.
        for (int i = 0; i < 5; ++i)
            QCOMPARE(rows[i], h.vm->transcriptions()[static_cast<std::size_t>(6 - i)].get());

        // The session is stopped directly, not through the harness's stop(), which would run the
        // clock until the stop is over. The busy look can only be seen before the clock moves.
        h.vm->stopRecording();
        QCOMPARE(h.presenter.recordTitle(), QStringLiteral("Stopping..."));
        QCOMPARE(h.presenter.recordLook(), MenuBarPresenter::RecordLook::Busy);
        QVERIFY(!h.presenter.recordEnabled());
        QVERIFY(!h.presenter.saveDiagnosticEnabled());
        QVERIFY(h.clock->advanceUntil([&] { return !h.vm->isStoppingRecording(); }, 120));
        QVERIFY(!h.presenter.showsAudioLevel());
    }

    // The row shows during a recording, even before audio is held, and afterwards exactly while
    // audio is held; saving needs held audio.
    void diagnosticRowFollowsHeldAudio()
    {
        Harness h;
        QVERIFY(!h.presenter.showsDiagnosticRow());
        // The spy is attached before the start, so a change announced while the recording starts
        // is counted.
        QSignalSpy rowChanges(&h.presenter, &MenuBarPresenter::diagnosticChanged);
        h.start();
        QVERIFY(h.presenter.showsDiagnosticRow());
        QVERIFY(!rowChanges.isEmpty()); // the window learns of it without held audio
        QVERIFY(!h.presenter.saveDiagnosticEnabled());
        // 32000 samples must read as 2.0 seconds, which is a rate of 16000 samples a second.
        h.heldSamples = 32000;
        h.presenter.sample();
        QCOMPARE(h.presenter.bufferedDiagnosticSeconds(), 2.0);
        QVERIFY(h.presenter.saveDiagnosticEnabled());
        QCOMPARE(h.presenter.saveDiagnosticTitle(), QStringLiteral("Save Last 60s Audio"));
        // The fake still reports 32000 samples after the stop, so the row stays although nothing
        // is being recorded.
        h.stop();
        QVERIFY(h.presenter.showsDiagnosticRow());
        // The row goes away once the count is zero and has been sampled again.
        h.heldSamples = 0;
        h.presenter.sample();
        QVERIFY(!h.presenter.showsDiagnosticRow());
        QCOMPARE(h.presenter.diagnosticCaption(),
                 QStringLiteral("Saved only when pressed; contains up to the previous 60 seconds of meeting audio."));
    }

    void showingTheWindowRefreshesAccessAndCountsEnabledContexts()
    {
        Harness h;
        TemporaryFolder library("menubar-contexts");
        std::vector<context::ContextMemory> memories(3);
        for (std::size_t i = 0; i < memories.size(); ++i) {
            memories[i].id = context::Uuid::random();
            memories[i].name = "folder " + std::to_string(i);
            memories[i].folderPath = (library.path() / memories[i].name).string();
        }
        // One of the three is switched off, so the expected count is 2.
        memories[1].isEnabled = false;
        {
            // The writer lives in its own block and is gone before a second store opens the same
            // folder. Each get() waits for its step, so the save has finished before anything
            // reads it.
            context::ContextMemoryStore writer(library.path());
            writer.load().get();
            writer.save(memories).get();
        }
        // A fresh store on the folder makes the count come from what was saved, not from the
        // writer's memory.
        auto store = std::make_shared<context::ContextMemoryStore>(library.path());
        intelligence::MeetingIntelligenceViewModel notes(std::make_shared<InMemoryPreferences>(), store);
        h.presenter.setMeetingIntelligence(&notes);
        QCOMPARE(h.presenter.enabledContextCount(), 0); // not loaded before the window shows

        h.granted = false; // access withdrawn while the window was closed
        // The session still holds its earlier answer; changing the flag does nothing until access
        // is asked for again.
        QVERIFY(h.vm->captureAccess().isGranted());
        h.presenter.windowShown();
        // Access must be up to date when windowShown() returns, so it is checked at once. The
        // contexts load asynchronously, so their count is polled while the event loop runs.
        QVERIFY(!h.vm->captureAccess().isGranted());
        QTRY_COMPARE(h.presenter.enabledContextCount(), 2);
    }
};

// Runs the tests under a core application without a GUI, which still supplies the event loop that
// the QTRY macros need.
QTEST_GUILESS_MAIN(MenuBarPresenterTest)
#include "MenuBarPresenterTest.moc"
