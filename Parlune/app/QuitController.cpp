/*
 * Decides a quit by one of two routes. With no recording activity the answer comes at once, after
 * unsaved transcripts are retried and pending notes are asked about. Otherwise a coroutine waits
 * out the start, stops the recording, waits out the stop, and then asks the same two questions
 * before emitting the delayed answer. Two flags keep overlapping requests from starting a second
 * round. Alerts and waits let other code run, so the controller's own lifetime is tested again
 * after them.
 */
#include "Parlune/app/QuitController.h"

#include <QTimer>

#include <qcoro/qcorotimer.h>

#include "core/Console.h"

namespace parlune::app {

namespace {

QCoro::Task<> preciseSleep(std::chrono::milliseconds duration)
{
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    timer.setSingleShot(true);
    timer.start(duration);
    co_await timer;
}

} // namespace

QuitController::Clock QuitController::Clock::system()
{
    return {[] { return std::chrono::steady_clock::now(); }, preciseSleep};
}

QuitAlertContent pendingNotesAlert(int pendingNotes)
{
    const QString meetings =
        pendingNotes == 1 ? QStringLiteral("1 meeting") : QString::number(pendingNotes) + QStringLiteral(" meetings");
    return {QStringLiteral("Meeting notes are still being prepared"),
            QStringLiteral("Notes for ") + meetings +
                QStringLiteral(" are still running or queued. Parlune must remain open to finish them. Quit Now "
                               "stops unfinished notes; they will not resume automatically when you reopen the app."),
            QStringLiteral("Keep Running"), QStringLiteral("Quit Now")};
}

QuitAlertContent unsavedTranscriptAlert(const QString& error)
{
    return {QStringLiteral("A transcript could not be saved"),
            QStringLiteral("Failed to save transcript: ") + error +
                QStringLiteral(" Quit Now discards it. Keep Running keeps it: once its folder can be written, "
                               "save it with Export Markdown in History, or quit again."),
            QStringLiteral("Keep Running"), QStringLiteral("Quit Now")};
}

QuitController::QuitController(QuitPrompt& prompt, QObject* parent) : QuitController(prompt, Options{}, parent) {}

QuitController::QuitController(QuitPrompt& prompt, Options options, QObject* parent)
    : QObject(parent), m_prompt(prompt), m_options(std::move(options))
{
    // Turns a delayed yes into terminate(), so a listener to that one signal learns of both
    // immediate and delayed quits.
    connect(this, &QuitController::terminationReplied, this, [this](bool quit) {
        if (quit)
            emit terminate();
    });
}

QuitReply QuitController::shouldTerminate()
{
    // Tested before the alert flag: a request made during the finish, even while one of its alerts
    // is open, shares the answer already on its way. An alert open without a finish refuses the
    // new request instead.
    if (m_isFinishingRecording)
        return QuitReply::later;
    if (m_isPresentingQuitAlert)
        return QuitReply::cancel;
    if (!m_session)
        return QuitReply::now;
    if (!m_session->isStartingRecording() && !m_session->isRecording() && !m_session->isStoppingRecording()) {
        // The prompt may run an event loop in which this controller is destroyed, so the guard is
        // tested before another member is used.
        QPointer<QuitController> self(this);
        if (!confirmQuitWithUnsavedTranscripts() || !self)
            return QuitReply::cancel;
        return confirmQuitWithPendingNotes() ? QuitReply::now : QuitReply::cancel;
    }
    // The coroutine runs inside this call until it first suspends. If the stop ends immediately it
    // can finish before `later` is returned, and a flag set afterwards would then stay true and
    // block later quits.
    m_isFinishingRecording = true;
    finishRecordingBeforeQuit(m_session);
    return QuitReply::later;
}

QuitReply QuitController::requestQuit()
{
    const QuitReply reply = shouldTerminate();
    if (reply == QuitReply::now)
        emit terminate();
    return reply;
}

bool QuitController::confirmQuitWithPendingNotes()
{
    const int pending = m_session ? m_session->pendingAutomaticNotesCount() : 0;
    if (pending <= 0)
        return true;
    return ask(pendingNotesAlert(pending));
}

bool QuitController::confirmQuitWithUnsavedTranscripts()
{
    std::optional<QString> error;
    // A save that throws counts as a transcript still unsaved, with the exception's text shown to
    // the user, so a failure leads to the question and not to a silent quit.
    try {
        error = m_session ? m_session->saveUnsavedTranscripts() : std::nullopt;
    } catch (const std::exception& e) {
        error = QString::fromUtf8(e.what());
    }
    if (!error)
        return true;
    console::write(std::string(console::kQuit) + "A transcript is still not saved: " + error->toStdString());
    return ask(unsavedTranscriptAlert(*error));
}

bool QuitController::ask(const QuitAlertContent& alert)
{
    m_isPresentingQuitAlert = true;
    // The answer is kept in a local so it can still be returned if the controller goes away during
    // the alert; only the flag needs a living object.
    QPointer<QuitController> self(this);
    bool quitNow = false;
    try {
        quitNow = m_prompt.confirmQuit(alert);
    } catch (const std::exception& e) {
        // An alert that cannot be shown keeps the application (and its notes) running.
        console::write(std::string(console::kQuit) + "The quit alert could not be shown: " + e.what());
    }
    if (self)
        m_isPresentingQuitAlert = false;
    return quitNow;
}

QCoro::Task<> QuitController::finishRecordingBeforeQuit(QuitSession* session)
{
    QPointer<QuitController> self(this);
    const Options options = m_options; // the waits below must not read a controller that went away

    // Sleeps one step; an interrupted sleep only repeats the test.
    auto pause = [&options]() -> QCoro::Task<> {
        try {
            auto slept = options.clock.sleep(options.step); // named: see the GCC 12 note in HACKING.md
            co_await slept;
        } catch (...) {
        }
    };
    bool boundPassed = false;
    // Returns false only when the controller is gone. Both a finished wait and an expired one
    // return true, and boundPassed tells them apart. With the default 100 ms step and 30,000 ms
    // bound, the state is tested roughly 300 times before the wait is given up.
    auto waitWhile = [&](auto busy, std::chrono::milliseconds bound, const char* what) -> QCoro::Task<bool> {
        const auto deadline = options.clock.now() + bound;
        while (busy()) {
            if (options.clock.now() >= deadline) {
                console::write(std::string(console::kQuit) + what + " did not end within " +
                               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(bound).count()) +
                               " s; quitting without waiting for it.");
                boundPassed = true;
                co_return true;
            }
            co_await pause();
            if (!self)
                co_return false;
        }
        co_return true;
    };

    // A session that was cleared or replaced counts as no longer busy. The pointers are compared
    // before the session is called, because after clearing it may no longer exist.
    auto starting = [&] { return self && self->m_session == session && session->isStartingRecording(); };
    auto stopping = [&] { return self && self->m_session == session && session->isStoppingRecording(); };

    auto startWait = waitWhile(starting, options.startWaitBound, "The recording start");
    if (!co_await startWait)
        co_return;
    if (self->m_session == session && session->isRecording())
        session->stopRecording();
    // Forgets an overrun of the start, so that only an overrun of the stop triggers the early save
    // below.
    boundPassed = false;
    auto stopWait = waitWhile(stopping, options.stopWaitBound, "The recording stop");
    if (!co_await stopWait)
        co_return;
    if (boundPassed && self->m_session == session) {
        try {
            session->saveBeforeQuit();
        } catch (const std::exception& e) {
            console::write(std::string(console::kQuit) +
                           "The transcript could not be saved before quitting: " + e.what());
        }
    }

    // With the session changed, the transcript check is skipped and the notes question goes to
    // whichever session is set now.
    bool decision = self->m_session != session || confirmQuitWithUnsavedTranscripts();
    if (!self)
        co_return;
    if (decision)
        decision = confirmQuitWithPendingNotes();
    if (!self)
        co_return;
    // Cleared before the signal, so a receiver sees the finish as over and a quit requested after
    // "Keep Running" is decided afresh.
    m_isFinishingRecording = false;
    emit terminationReplied(decision);
}

} // namespace parlune::app
