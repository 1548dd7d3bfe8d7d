#pragma once

// How the application quits. Whatever asks (the tray's Quit, the menu-bar window's "Quit Parlune",
// SIGINT/SIGTERM, the desktop session ending), one controller decides: a recording is finished first
// (a start in progress is waited for, then the recording is stopped and saved), and when automatic
// meeting notes are still queued or being prepared the user is asked before they are lost.

#include <QObject>
#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <optional>

namespace parlune::app {

// What the quit needs to know about the recording session and the notes queue.
class QuitSession {
public:
    virtual ~QuitSession() = default;
    virtual bool isStartingRecording() const = 0;
    virtual bool isRecording() const = 0;
    virtual bool isStoppingRecording() const = 0;
    virtual void stopRecording() = 0;
    // Saves what the recording holds now, when its stop did not end in time for the quit; the stop's
    // own save, should it still come, replaces that file in place.
    virtual void saveBeforeQuit() = 0;
    // Tries again to save every transcript whose save failed; the error of one still unsaved, none
    // when nothing is left unsaved.
    virtual std::optional<QString> saveUnsavedTranscripts() = 0;
    // Automatic notes requests queued, plus one while one is being prepared.
    virtual int pendingAutomaticNotesCount() const = 0;
};

// The warning shown when quitting would drop unfinished meeting notes.
struct QuitAlertContent {
    QString messageText;
    QString informativeText;
    QString keepRunningButton; // the default button, answered by Return
    QString quitNowButton;
    bool operator==(const QuitAlertContent&) const = default;
};

QuitAlertContent pendingNotesAlert(int pendingNotes);
// The warning shown when quitting would drop a transcript that could not be saved.
QuitAlertContent unsavedTranscriptAlert(const QString& error);

// Shows the alert modally and returns once the user answered: true for "Quit Now".
class QuitPrompt {
public:
    virtual ~QuitPrompt() = default;
    virtual bool confirmQuit(const QuitAlertContent& alert) = 0;
};

enum class QuitReply {
    cancel, // keep running
    now,    // quit at once
    later,  // the answer follows through terminationReplied()
};

class QuitController : public QObject {
    Q_OBJECT

public:
    struct Clock {
        std::function<std::chrono::steady_clock::time_point()> now;
        std::function<QCoro::Task<>(std::chrono::milliseconds)> sleep;
        // The monotonic clock and a precise timer on the event loop.
        static Clock system();
    };

    struct Options {
        Clock clock = Clock::system();
        std::chrono::milliseconds step{100};
        // A start or a stop that takes longer than this no longer holds the quit back. The stop's own
        // steps can take longer in all (a route flush alone may take 30 s), so when the stop is still
        // running at this bound the captions it holds are saved before the quit goes on.
        std::chrono::milliseconds startWaitBound{30'000};
        std::chrono::milliseconds stopWaitBound{30'000};
    };

    explicit QuitController(QuitPrompt& prompt, QObject* parent = nullptr);
    QuitController(QuitPrompt& prompt, Options options, QObject* parent = nullptr);

    // The session the quit finishes first; none (or a session that went away) quits at once. The
    // session must outlive the controller or be cleared first.
    void setSession(QuitSession* session) { m_session = session; }

    // The quit decision. `later` starts finishing the recording; its answer is terminationReplied().
    QuitReply shouldTerminate();
    // The decision, with terminate() emitted when the answer is now.
    QuitReply requestQuit();

    bool isFinishingRecording() const { return m_isFinishingRecording; }
    bool isPresentingQuitAlert() const { return m_isPresentingQuitAlert; }

    // True to quit now, false to keep running; asks through the prompt when notes are pending.
    bool confirmQuitWithPendingNotes();
    // True to quit now, false to keep running; saves what is unsaved again first and asks through the
    // prompt when a transcript still cannot be saved.
    bool confirmQuitWithUnsavedTranscripts();

signals:
    // The delayed answer of a `later` decision.
    void terminationReplied(bool terminate);
    // The application should quit: requestQuit() answered now, or a later answer was to quit.
    void terminate();

private:
    QCoro::Task<> finishRecordingBeforeQuit(QuitSession* session);
    // Shows one alert; true for "Quit Now". An alert that cannot be shown keeps the application running.
    bool ask(const QuitAlertContent& alert);

    QuitPrompt& m_prompt;
    Options m_options;
    QuitSession* m_session = nullptr;
    bool m_isFinishingRecording = false;
    bool m_isPresentingQuitAlert = false;
};

} // namespace parlune::app
