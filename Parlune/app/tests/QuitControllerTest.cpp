// The quit decision over a scripted session, prompt and virtual clock, the QML alert answered
// through its keys and buttons, and SIGTERM reaching the controller through the event loop.
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTimer>
#include <QtTest>

#include <qcoro/qcorotimer.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>

#include <unistd.h>

#include "Parlune/app/AppViewModelQuitSession.h"
#include "Parlune/app/QmlQuitPrompt.h"
#include "Parlune/app/QuitController.h"
#include "Parlune/app/QuitSignals.h"
#include "Parlune/testing/ConsoleCapture.h"
#include "Parlune/testing/QmlHarness.h"
#include "Parlune/testing/SessionHarness.h"
#include "ParluneQmlPlugins.h"

using namespace parlune::app;
using namespace std::chrono_literals;

namespace {

struct FakeSession final : QuitSession {
    bool starting = false;
    bool recording = false;
    bool stopping = false;
    int pending = 0;
    int stops = 0;
    int savesBeforeQuit = 0;
    std::function<void()> onStop; // what the stop does at once

    bool isStartingRecording() const override { return starting; }
    bool isRecording() const override { return recording; }
    bool isStoppingRecording() const override { return stopping; }
    void stopRecording() override
    {
        ++stops;
        if (onStop)
            onStop();
    }
    void saveBeforeQuit() override { ++savesBeforeQuit; }
    std::optional<QString> saveUnsavedTranscripts() override { return std::nullopt; }
    int pendingAutomaticNotesCount() const override { return pending; }
};

struct ScriptedPrompt final : QuitPrompt {
    QList<QuitAlertContent> shown;
    bool answer = false;          // what the user chooses
    std::function<void()> while_; // runs while the alert is on screen
    bool confirmQuit(const QuitAlertContent& alert) override
    {
        shown.append(alert);
        if (while_)
            while_();
        return answer;
    }
};

// Virtual time: each sleep advances it by the step and runs the script for that moment; the
// coroutine resumes from the event loop, as after a real timer.
struct VirtualClock {
    std::chrono::steady_clock::time_point now{};
    int sleeps = 0;
    std::function<void(int sleeps)> onSleep;

    QuitController::Clock clock()
    {
        return {[this] { return now; },
                [this](std::chrono::milliseconds step) -> QCoro::Task<> {
                    now += step;
                    ++sleeps;
                    if (onSleep)
                        onSleep(sleeps);
                    QTimer timer;
                    timer.setSingleShot(true);
                    timer.start(0);
                    co_await timer;
                }};
    }
};

// The quit's clock over the session's virtual one, so both wait on the same time.
QCoro::Task<> sessionSleep(std::shared_ptr<parlune::testing::VirtualClock> clock, std::chrono::milliseconds step)
{
    auto sleeping = clock->sleep(std::chrono::duration<double>(step).count());
    co_await sleeping;
}

QuitController::Clock sessionClock(std::shared_ptr<parlune::testing::VirtualClock> clock)
{
    return {[clock] {
                return std::chrono::steady_clock::time_point(
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(clock->now())));
            },
            [clock](std::chrono::milliseconds step) { return sessionSleep(clock, step); }};
}

// A quit controller over the fake session and prompt, on the virtual clock.
struct ScriptedQuit {
    FakeSession session;
    ScriptedPrompt prompt;
    VirtualClock clock;
    QuitController controller;
    QSignalSpy replies{&controller, &QuitController::terminationReplied};
    QSignalSpy terminate{&controller, &QuitController::terminate};

    explicit ScriptedQuit(QuitController::Options options = {}) : controller(prompt, onClock(clock, std::move(options)))
    {
        controller.setSession(&session);
    }
    static QuitController::Options onClock(VirtualClock& clock, QuitController::Options options)
    {
        options.clock = clock.clock();
        return options;
    }
};

// A quit controller over a real session's view model, on the session's clock.
struct QuitOverSession {
    AppViewModelQuitSession session;
    ScriptedPrompt prompt;
    QuitController controller;
    QSignalSpy replies{&controller, &QuitController::terminationReplied};

    explicit QuitOverSession(parlune::testing::SessionHarness& h)
        : session(*h.vm), controller(prompt, QuitController::Options{.clock = sessionClock(h.clock)})
    {
        controller.setSession(&session);
    }
};

std::string contentOf(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

} // namespace

Q_DECLARE_METATYPE(parlune::app::QuitReply)

class QuitControllerTest : public QObject {
    Q_OBJECT

private slots:
    void alertTexts_data()
    {
        QTest::addColumn<int>("pending");
        QTest::addColumn<QString>("informative");
        const QString rest = QStringLiteral(
            " are still running or queued. Parlune must remain open to finish them. Quit Now stops unfinished "
            "notes; they will not resume automatically when you reopen the app.");
        QTest::newRow("one") << 1 << QStringLiteral("Notes for 1 meeting") + rest;
        QTest::newRow("three") << 3 << QStringLiteral("Notes for 3 meetings") + rest;
        QTest::newRow("twelve") << 12 << QStringLiteral("Notes for 12 meetings") + rest;
    }

    void alertTexts()
    {
        QFETCH(int, pending);
        QFETCH(QString, informative);
        const QuitAlertContent alert = pendingNotesAlert(pending);
        QCOMPARE(alert.messageText, QStringLiteral("Meeting notes are still being prepared"));
        QCOMPARE(alert.informativeText, informative);
        QCOMPARE(alert.keepRunningButton, QStringLiteral("Keep Running"));
        QCOMPARE(alert.quitNowButton, QStringLiteral("Quit Now"));
    }

    // While idle the answer is immediate: now without notes pending or without a session, else
    // what the user answers the alert.
    void idleDecisions_data()
    {
        QTest::addColumn<bool>("hasSession");
        QTest::addColumn<int>("pending");
        QTest::addColumn<bool>("userQuits");
        QTest::addColumn<QuitReply>("reply");
        QTest::addColumn<int>("alerts");
        QTest::newRow("no notes") << true << 0 << false << QuitReply::now << 0;
        QTest::newRow("no session") << false << 3 << false << QuitReply::now << 0;
        QTest::newRow("notes, keep running") << true << 3 << false << QuitReply::cancel << 1;
        QTest::newRow("notes, quit now") << true << 1 << true << QuitReply::now << 1;
    }

    void idleDecisions()
    {
        QFETCH(bool, hasSession);
        QFETCH(int, pending);
        QFETCH(bool, userQuits);
        QFETCH(QuitReply, reply);
        QFETCH(int, alerts);
        ScriptedQuit q;
        q.session.pending = pending;
        q.prompt.answer = userQuits;
        if (!hasSession)
            q.controller.setSession(nullptr);

        QCOMPARE(q.controller.requestQuit(), reply);
        QCOMPARE(q.prompt.shown.size(), alerts);
        QCOMPARE(q.terminate.size(), reply == QuitReply::now ? 1 : 0);
        QVERIFY(!q.controller.isPresentingQuitAlert());
        QCOMPARE(q.session.stops, 0);
    }

    // Two queued and one being prepared count as three; a second quit while the alert is up is
    // cancelled and shows no second alert.
    void aSecondQuitDuringTheAlertIsCancelled()
    {
        ScriptedQuit q;
        q.session.pending = 3;
        std::optional<QuitReply> second;
        q.prompt.while_ = [&] { second = q.controller.shouldTerminate(); };

        QCOMPARE(q.controller.shouldTerminate(), QuitReply::cancel);
        QVERIFY(q.prompt.shown.front().informativeText.startsWith(
            QStringLiteral("Notes for 3 meetings are still running or queued.")));
        QVERIFY(second == QuitReply::cancel);
        QCOMPARE(q.prompt.shown.size(), 1);
    }

    // Quitting while recording: later; the stop is asked for once, the reply waits for the stop
    // to end (and counts the notes it queued), a second quit meanwhile is later and starts nothing.
    void aRecordingIsStoppedBeforeTheReply_data()
    {
        QTest::addColumn<bool>("userQuits");
        QTest::newRow("quit now") << true;
        QTest::newRow("keep running") << false;
    }

    void aRecordingIsStoppedBeforeTheReply()
    {
        QFETCH(bool, userQuits);
        ScriptedQuit q;
        FakeSession& session = q.session;
        session.recording = true;
        session.onStop = [&] {
            session.recording = false;
            session.stopping = true;
        };
        q.prompt.answer = userQuits;
        q.clock.onSleep = [&](int sleeps) {
            if (sleeps == 5) { // the stop saves and queues the notes of this recording
                session.stopping = false;
                session.pending = 1;
            }
        };

        QCOMPARE(q.controller.requestQuit(), QuitReply::later);
        QCOMPARE(session.stops, 1);
        QCOMPARE(q.controller.requestQuit(), QuitReply::later);
        QVERIFY(q.replies.wait(2000));
        QCOMPARE(q.replies.size(), 1);
        QCOMPARE(q.replies.front().front().toBool(), userQuits);
        QCOMPARE(q.terminate.size(), userQuits ? 1 : 0);
        QCOMPARE(session.stops, 1);
        QCOMPARE(q.clock.sleeps, 5);
        QCOMPARE(q.prompt.shown.size(), 1); // the notes the stop just queued
        QVERIFY(!q.controller.isFinishingRecording());
        // The next quit starts afresh.
        session.pending = 0;
        QCOMPARE(q.controller.requestQuit(), QuitReply::now);
    }

    // A start in progress is waited for in 0.1 s steps; a start that succeeded is then stopped, one
    // that failed goes straight to the notes check.
    void aStartInProgressIsWaitedFor_data()
    {
        QTest::addColumn<bool>("startSucceeds");
        QTest::newRow("start succeeds") << true;
        QTest::newRow("start fails") << false;
    }

    void aStartInProgressIsWaitedFor()
    {
        QFETCH(bool, startSucceeds);
        ScriptedQuit q;
        FakeSession& session = q.session;
        session.starting = true;
        session.onStop = [&] { session.recording = false; };
        int stopsWhileStarting = 0;
        q.clock.onSleep = [&](int sleeps) {
            if (session.starting && session.stops > 0)
                ++stopsWhileStarting;
            if (sleeps == 3) {
                session.starting = false;
                session.recording = startSucceeds;
            }
        };

        QCOMPARE(q.controller.shouldTerminate(), QuitReply::later);
        QVERIFY(q.replies.wait(2000));
        QVERIFY(q.replies.front().front().toBool());
        QCOMPARE(session.stops, startSucceeds ? 1 : 0);
        QCOMPARE(stopsWhileStarting, 0);
        QVERIFY(q.clock.now.time_since_epoch() == 300ms);
    }

    // A stop that never ends holds the quit for its bound on the monotonic clock, then the quit
    // goes on and says so on the console.
    void aHungStopEndsOnItsBound()
    {
        ScriptedQuit q(QuitController::Options{.stopWaitBound = 2s});
        FakeSession& session = q.session;
        session.recording = true;
        session.onStop = [&] {
            session.recording = false;
            session.stopping = true; // and never false again
        };
        parlune::testing::ConsoleCapture console;

        QCOMPARE(q.controller.shouldTerminate(), QuitReply::later);
        QVERIFY(q.replies.wait(5000));
        QVERIFY(q.replies.front().front().toBool());
        QVERIFY(q.clock.now.time_since_epoch() == 2s);
        QCOMPARE(q.clock.sleeps, 20);
        const auto lines = console.lines();
        QCOMPARE(lines.size(), size_t(1));
        QVERIFY2(lines.front().starts_with("[Quit] The recording stop did not end within 2 s"), lines.front().c_str());
        QCOMPARE(session.savesBeforeQuit, 1);
    }

    // A real session whose route flush takes longer than the quit waits: the captions it holds are
    // saved before the quit goes on, and the stop's own late save replaces that file in place.
    void aQuitDuringASlowStopSavesTheCaptions()
    {
        using Update = parlune::speech::LocalSpeechSegmenter::Update;
        parlune::testing::SessionHarness h("quit");
        h.build();
        h.vm->setStopLimits({10, 50, 10}); // the flush's own bound is beyond the quit's
        h.start();
        QVERIFY(h.speakPhrase());
        h.recording->transcribe = [clock = h.clock](const Update&) -> QCoro::Task<std::string> {
            auto working = clock->sleep(45);
            co_await working;
            co_return std::string("late words");
        };
        h.recording->play(0.5, 0.2); // an open phrase whose final decode outlasts the quit
        h.clock->advance(0.3);

        QuitOverSession q(h);
        parlune::testing::ConsoleCapture console;

        const double quitAt = h.clock->now();
        QCOMPARE(q.controller.shouldTerminate(), QuitReply::later);
        QVERIFY(h.clock->advanceUntil([&] { return !q.replies.isEmpty(); }, 40));
        QVERIFY(q.replies.front().front().toBool());
        QVERIFY(h.clock->now() - quitAt < 31);
        QVERIFY(h.vm->isStoppingRecording());
        auto files = h.savedFiles();
        QCOMPARE(files.size(), std::size_t(1));
        const std::string early = contentOf(files.front());
        QVERIFY2(early.find("phrase") != std::string::npos, early.c_str());

        // Should the application still run when the stop ends, its save takes the same file.
        QVERIFY(h.clock->advanceUntil([&] { return !h.vm->isStoppingRecording(); }, 60));
        files = h.savedFiles();
        QCOMPARE(files.size(), std::size_t(1));
        QVERIFY(contentOf(files.front()).find("phrase") != std::string::npos);
    }

    // A transcript whose save failed is not dropped by a quit: the quit saves it again, and while
    // that still fails it asks; keeping the application running keeps the captions, and once the
    // folder can be written the next quit saves them and quits without asking.
    void aQuitSavesAnUnsavedTranscriptOrAsks_data()
    {
        QTest::addColumn<bool>("duringRecording");
        QTest::newRow("idle after a failed save") << false;
        QTest::newRow("the stop's save fails") << true;
    }
    void aQuitSavesAnUnsavedTranscriptOrAsks()
    {
        QFETCH(bool, duringRecording);
        parlune::testing::SessionHarness h("quit");
        const std::filesystem::path transcripts = h.folder.path() / "Transcripts";
        std::ofstream(transcripts) << "a file where the folder should be";
        h.dependencies.transcriptsDirectoryOverride = transcripts;
        h.build();
        h.start();
        QVERIFY(h.speakPhrase());
        if (!duringRecording)
            h.stop();

        QuitOverSession q(h);
        const QList<QuitAlertContent>& shown = q.prompt.shown;
        if (duringRecording) {
            QCOMPARE(q.controller.shouldTerminate(), QuitReply::later);
            QVERIFY(h.clock->advanceUntil([&] { return !q.replies.isEmpty(); }, 40));
            QCOMPARE(q.replies.front().front().toBool(), false); // "Keep Running"
        } else {
            QCOMPARE(q.controller.shouldTerminate(), QuitReply::cancel);
        }
        QCOMPARE(shown.size(), 1);
        QCOMPARE(shown[0].messageText, QStringLiteral("A transcript could not be saved"));
        QVERIFY2(shown[0].informativeText.startsWith(QStringLiteral("Failed to save transcript: ")),
                 qPrintable(shown[0].informativeText));
        QVERIFY(h.vm->hasUnsavedTranscripts());
        QVERIFY(!h.vm->transcriptions().empty());

        std::filesystem::remove(transcripts);
        std::filesystem::create_directory(transcripts);
        QCOMPARE(q.controller.shouldTerminate(), QuitReply::now);
        QCOMPARE(shown.size(), 1);
        QVERIFY(!h.vm->hasUnsavedTranscripts());
        std::vector<std::filesystem::path> files;
        for (const auto& entry : std::filesystem::directory_iterator(transcripts))
            files.push_back(entry.path());
        QCOMPARE(files.size(), std::size_t(1));
        QVERIFY(contentOf(files.front()).find("phrase") != std::string::npos);
    }

    // The dialog the application shows: its texts, Return keeps running (the default button), the
    // "Quit Now" button quits, closing it keeps running.
    void qmlAlertAnswers_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<bool>("quits");
        QTest::newRow("Return") << QStringLiteral("return") << false;
        QTest::newRow("Escape") << QStringLiteral("escape") << false;
        QTest::newRow("Quit Now") << QStringLiteral("quitNowButton") << true;
        QTest::newRow("Keep Running") << QStringLiteral("keepRunningButton") << false;
        QTest::newRow("closed") << QStringLiteral("close") << false;
    }

    void qmlAlertAnswers()
    {
        QFETCH(QString, action);
        QFETCH(bool, quits);
        parlune::testing::QmlHarness harness;
        QmlQuitPrompt prompt(harness.engine());
        QString shownText;
        QTimer::singleShot(0, [&] {
            QQuickWindow* alert = nullptr;
            for (QWindow* window : QGuiApplication::topLevelWindows())
                if (window->isVisible())
                    alert = qobject_cast<QQuickWindow*>(window);
            QVERIFY(alert);
            QVERIFY(QTest::qWaitForWindowExposed(alert));
            if (auto* informative = alert->findChild<QQuickItem*>(QStringLiteral("informativeText")))
                shownText = informative->property("text").toString();
            if (action == QLatin1String("return"))
                QTest::keyClick(alert, Qt::Key_Return);
            else if (action == QLatin1String("escape"))
                QTest::keyClick(alert, Qt::Key_Escape);
            else if (action == QLatin1String("close"))
                alert->close();
            else {
                auto* button = alert->findChild<QQuickItem*>(action);
                QVERIFY(button);
                QMetaObject::invokeMethod(button, "clicked");
            }
        });
        QCOMPARE(prompt.confirmQuit(pendingNotesAlert(2)), quits);
        QCOMPARE(shownText, pendingNotesAlert(2).informativeText);
        QVERIFY2(harness.warnings().isEmpty(), qPrintable(harness.warnings().join(QLatin1Char('\n'))));
    }

    // SIGTERM sent to this process reaches the quit controller once, on the event loop.
    void sigtermAsksTheQuitControllerOnce()
    {
        ScriptedQuit q;
        QuitSignals signals_;
        int asked = 0;
        connect(&signals_, &QuitSignals::quitRequested, &q.controller, [&](int signalNumber) {
            QCOMPARE(signalNumber, SIGTERM);
            ++asked;
            q.controller.requestQuit();
        });

        QCOMPARE(::kill(::getpid(), SIGTERM), 0);
        QTRY_COMPARE(q.terminate.size(), 1);
        QTest::qWait(50);
        QCOMPARE(asked, 1);
        QCOMPARE(q.terminate.size(), 1);
    }
};

QTEST_MAIN(QuitControllerTest)
#include "QuitControllerTest.moc"
