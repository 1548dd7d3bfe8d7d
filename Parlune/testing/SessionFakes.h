#pragma once

// Fakes of what the recording session reaches: a virtual clock, capture and local speech operations
// that record their calls, the meeting-notes model, the setup-event reporter, the overlay panel, a
// speech route and the local model download; and the captions and segmenter updates as tests compare
// and feed them. Main thread only.

#include <QObject>
#include <QTimer>
#include <QPointer>
#include <QStringList>
#include <QUuid>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Parlune/session/RecordingServices.h"
#include "Parlune/capture/CaptureAccess.h"
#include "Parlune/models/ModelPreparationServices.h"
#include "Parlune/session/SessionServices.h"

namespace parlune::testing {

// A screen-recording permission whose preflight answers `granted`, whose request answers `request`
// and whose settings page is `openSettings` (empty: none, as on Linux); it never watches the
// application's activation.
std::shared_ptr<capture::CaptureAccess> fakeCaptureAccess(
    std::function<bool()> granted = [] { return true; }, std::function<bool()> request = [] { return true; },
    std::function<void()> openSettings = [] {});

// "text", or "text*" for a final caption, for each caption in order.
template <class Captions>
QStringList captionTexts(const Captions& captions)
{
    QStringList texts;
    for (const auto& item : captions)
        texts << item->originalText() + (item->isFinal() ? "*" : "");
    return texts;
}

// A segmenter update for the phrase from `start` to `end` seconds, its samples all at 0.1.
inline speech::LocalSpeechSegmenter::Update phrase(QUuid id, double start, double end, bool isFinal)
{
    speech::LocalSpeechSegmenter::Update update;
    update.id = id;
    update.startSample = static_cast<std::int64_t>(start * 16000);
    update.endSample = static_cast<std::int64_t>(end * 16000);
    update.samples.assign(static_cast<std::size_t>(update.endSample - update.startSample), 0.1f);
    update.isFinal = isFinal;
    return update;
}

// Time moves only when a test advances it; sleepers wake as it passes their deadline.
class VirtualClock final : public QObject, public session::SessionClock {
    Q_OBJECT
public:
    double now() const override { return m_now; }
    QCoro::Task<> sleep(double seconds, const QObject* owner = nullptr) override;
    // Moves time forward in steps of at most `step`, running the event loop after each step.
    void advance(double seconds, double step = 0.05);
    // Runs the event loop until `done` holds, advancing time by `step` each round; false when
    // `limit` seconds of virtual time passed first.
    bool advanceUntil(const std::function<bool()>& done, double limit, double step = 0.05);
    // Advances time until `task` ends; false when it has not ended (or it threw) within `limit` seconds.
    bool advanceThrough(QCoro::Task<> task, double limit = 30);

signals:
    void advanced();

private:
    double m_now = 1000;
};

// Capture and the local speech operations over a buffer the test fills.
struct FakeRecording {
    std::vector<float> buffer;
    bool silent = false;
    std::exception_ptr startError;
    int startCount = 0;
    int stopCount = 0;
    int resetCount = 0;
    std::vector<std::string> lastVocabulary;
    std::optional<NemotronTranscriptionQuality> lastQuality;
    struct FreshCall {
        double minimum, target, maximum;
    };
    std::vector<FreshCall> freshCalls;
    // Every transcribe call, in order.
    std::vector<speech::LocalSpeechSegmenter::Update> decoded;
    // The text of a decode; by default "phrase <n> <seconds>" from the phrase's length.
    std::function<QCoro::Task<std::string>(const speech::LocalSpeechSegmenter::Update&)> transcribe;
    std::vector<std::vector<float>> diarized;
    std::vector<bool> diarizeFinish;
    std::function<std::vector<SpeakerInterval>()> diarize;

    // Appends `seconds` of audio at `level` (0 is silence) to the capture buffer.
    void play(double seconds, float level);
    session::RecordingServices services(std::shared_ptr<FakeRecording> self);
};

std::shared_ptr<FakeRecording> makeFakeRecording();

class FakeMeetingNotes final : public session::MeetingNotesService {
public:
    int newSessions = 0;
    std::vector<std::string> vocabulary;
    struct Request {
        transcripts::MeetingTranscriptSnapshot snapshot;
        bool automatic;
        Completion completion;
    };
    std::vector<Request> requests;
    std::optional<QString> errorMessage;
    int queued = 0;
    bool preparing = false;

    void startNewSession() override { ++newSessions; }
    QCoro::Task<std::vector<std::string>> vocabularyForNextRecording(std::string) override;
    void generateNotes(const transcripts::MeetingTranscriptSnapshot& snapshot, bool automatic,
                       Completion completion) override;
    int automaticQueueCount() const override { return queued; }
    bool isPreparingAutomaticNotes() const override { return preparing; }
    void setErrorMessage(const std::optional<QString>& message) override { errorMessage = message; }

    // Saved conversations.
    struct SavedRequest {
        transcripts::MeetingTranscriptSnapshot snapshot;
        Completion completion;
    };
    std::vector<SavedRequest> savedRequests;
    std::optional<transcripts::TranscriptNotes> notes;
    bool busy = false;
    void generateSavedConversationNotes(const transcripts::MeetingTranscriptSnapshot& snapshot,
                                        Completion completion) override
    {
        savedRequests.push_back({snapshot, std::move(completion)});
    }
    std::optional<transcripts::TranscriptNotes> currentNotes() const override { return notes; }
    bool isBusy() const override { return busy; }
};

class FakeSetupMetrics final : public session::SetupMetricsRecorder {
public:
    std::vector<std::string> events;
    bool reporting = true;
    void record(const std::string& event) override { events.push_back(event); }
    bool enabled() const override { return reporting; }
};

struct OverlayWindowLog {
    int created = 0;
    int shown = 0;
    int closed = 0;
};

// A factory whose panels count what is done to them.
session::OverlayWindowFactory countingOverlayWindows(std::shared_ptr<OverlayWindowLog> log);

// A route whose start may fail and whose finish may never end.
class FakeRoute final : public session::SessionRoute {
public:
    std::optional<std::string> startError;
    std::function<void()> onStart; // runs inside start, before its outcome
    bool finishHangs = false;
    int starts = 0;
    int cancels = 0;
    int finishes = 0;
    std::vector<std::vector<float>> fed;

    QCoro::Task<> start() override;
    QCoro::Task<> feed(std::vector<float> samples, double backlogSeconds, double droppedSeconds) override;
    QCoro::Task<> finish(std::vector<float> lastSamples) override;
    void cancel() override { ++cancels; }
    // Lets a hanging finish end (on the next event loop pass).
    void release();

private:
    std::unique_ptr<QTimer> m_release = std::make_unique<QTimer>();
};

// A route factory that hands every recording the same route, so a test can watch it across them.
session::RouteFactory everyRecording(std::shared_ptr<session::SessionRoute> route);

// Local models that are not on disk yet. The size lookup answers the required models listed in
// `missing`; a download hands its progress handler to `progress`, takes `seconds` on the clock and
// leaves every model complete (`missing` empty).
struct FakeModelDownload {
    std::vector<models::ModelCache::Model> missing;
    models::ModelPreparationServices::ProgressHandler progress;
    double seconds = 5;

    // Replaces the look-ups and the download of `preparation`; its loads stay.
    static void install(std::shared_ptr<FakeModelDownload> self, models::ModelPreparationServices& preparation,
                        std::shared_ptr<VirtualClock> clock, std::filesystem::path folder);
};

} // namespace parlune::testing
