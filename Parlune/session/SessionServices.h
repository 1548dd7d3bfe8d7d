#pragma once

// What the recording session reaches outside itself besides its operation records: the clock it
// waits on, the meeting-notes model, the setup-event reporter, the floating caption panel and the
// routes other than the local recognizer. Each is a small interface; the production defaults live
// in SessionServices.cpp and tests hand in fakes (Parlune/testing/SessionFakes.h).

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "Parlune/transcripts/TranscriptDocument.h"

namespace parlune {
class AppSettings;
}

namespace parlune::captions {
class OverlayViewModel;
}

namespace parlune::session {

// Monotonic time and sleeps. Every wait of the session goes through it, so tests run the polling
// loop and the stop's bounds on a virtual clock.
class SessionClock {
public:
    virtual ~SessionClock() = default;
    // Seconds on a monotonic clock; only differences mean anything.
    virtual double now() const = 0;
    // Resumes on the calling (main) thread after at least `seconds`, or soon after `owner` (when
    // given) is destroyed, so that the tasks of a destroyed object end instead of waiting on.
    virtual QCoro::Task<> sleep(double seconds, const QObject* owner = nullptr) = 0;
};

// The steady clock and a precise single-shot QTimer.
std::shared_ptr<SessionClock> systemClock();

// The meeting-notes side of a recording: a new notes session per recording, the recognition
// vocabulary for the next local recording, and notes for a finished conversation.
class MeetingNotesService {
public:
    virtual ~MeetingNotesService() = default;
    using Completion = std::function<void(const transcripts::TranscriptNotes& notes)>;

    virtual void startNewSession() = 0;
    // The user's phrases first, then phrases from saved context; empty when the option is off.
    virtual QCoro::Task<std::vector<std::string>> vocabularyForNextRecording(std::string extraText) = 0;
    // Automatic requests queue first in, first out; `completion` runs on the main thread with the
    // notes when a job produced them, and never otherwise.
    virtual void generateNotes(const transcripts::MeetingTranscriptSnapshot& snapshot, bool automatic,
                               Completion completion) = 0;
    virtual int automaticQueueCount() const = 0;
    virtual bool isPreparingAutomaticNotes() const = 0;
    // The notes window's error banner.
    virtual void setErrorMessage(const std::optional<QString>& message) = 0;
    // Saved conversations: notes for a transcript read back from its file; `completion` as above.
    virtual void generateSavedConversationNotes(const transcripts::MeetingTranscriptSnapshot& snapshot,
                                                Completion completion) = 0;
    // The notes shown for the current session, if any.
    virtual std::optional<transcripts::TranscriptNotes> currentNotes() const = 0;
    // An indexing run or a notes job is in progress.
    virtual bool isBusy() const = 0;
};

// Until the notes engine is part of the application there is nothing to prepare: no vocabulary,
// no notes, nothing pending, so quitting never waits for notes.
std::shared_ptr<MeetingNotesService> noMeetingNotes();

// The opt-in setup-event reporter; `record` never fails and decides itself whether anything is sent.
class SetupMetricsRecorder {
public:
    virtual ~SetupMetricsRecorder() = default;
    virtual void record(const std::string& event) = 0;
    // Whether the user agreed to reporting.
    virtual bool enabled() const { return false; }
};

// Reporting is opt-in and nothing here sends events yet: every event is dropped.
std::shared_ptr<SetupMetricsRecorder> noSetupMetrics();

// The floating caption panel over the overlay model.
class OverlayWindow {
public:
    virtual ~OverlayWindow() = default;
    // Shows the panel in front of other windows; shows it again after close().
    virtual void showWindow() = 0;
    virtual void close() = 0;
};

// Builds the panel on first use; a null factory (or a null result) means no panel, as in tests
// and headless runs.
using OverlayWindowFactory =
    std::function<std::unique_ptr<OverlayWindow>(captions::OverlayViewModel& overlay, AppSettings& settings)>;

// A speech route other than the local recognizer (cloud transcription, cloud realtime translation,
// on-device speech). Each recording builds its own at its start; the session starts it, feeds it
// every polling pass and finishes it at stop, then drops it. Errors thrown carry the text shown
// after the session's prefix.
class SessionRoute {
public:
    virtual ~SessionRoute() = default;
    virtual QCoro::Task<> start() = 0;
    virtual QCoro::Task<> feed(std::vector<float> samples, double backlogSeconds, double droppedSeconds) = 0;
    // The last audio, then the route's own end within its own time limits.
    virtual QCoro::Task<> finish(std::vector<float> lastSamples) = 0;
    // Ends at once, sending nothing more.
    virtual void cancel() = 0;
};

class RouteHost;

// Builds one recording's route over the session it serves.
using RouteFactory = std::function<std::shared_ptr<SessionRoute>(RouteHost& host)>;

// The routes the session may build; a missing one makes a start on it fail with a plain message.
struct SessionRoutes {
    RouteFactory cloudTranscription;
    RouteFactory cloudRealtimeTranslation;
    RouteFactory onDeviceSpeech;
};

} // namespace parlune::session
