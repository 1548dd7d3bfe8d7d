#include "Parlune/session/SessionServices.h"

#include <QTimer>

#include <chrono>
#include <cmath>

#include <QCoroTimer>

namespace parlune::session {

namespace {

class SystemClock final : public SessionClock {
public:
    double now() const override
    {
        using namespace std::chrono;
        return duration<double>(steady_clock::now().time_since_epoch()).count();
    }

    QCoro::Task<> sleep(double seconds, const QObject* owner) override
    {
        QTimer timer;
        timer.setSingleShot(true);
        timer.setTimerType(Qt::PreciseTimer);
        // Rounding up keeps a wait from ending early: 0.0125 s becomes 13 ms, not 12. A negative
        // wait becomes 0.
        timer.start(std::chrono::milliseconds(static_cast<long long>(std::ceil(std::max(0.0, seconds) * 1000))));
        // Restarting with 0 ends the wait on a coming turn of the event loop. The timer is the
        // connection's context, so the connection goes with it and the captured reference cannot
        // outlive it.
        if (owner)
            QObject::connect(owner, &QObject::destroyed, &timer, [&timer] { timer.start(0); });
        co_await timer;
    }
};

class NoMeetingNotes final : public MeetingNotesService {
public:
    void startNewSession() override {}
    QCoro::Task<std::vector<std::string>> vocabularyForNextRecording(std::string) override { co_return {}; }
    // The completion is dropped uncalled, as the interface asks when no notes were produced.
    void generateNotes(const transcripts::MeetingTranscriptSnapshot&, bool, Completion) override {}
    int automaticQueueCount() const override { return 0; }
    bool isPreparingAutomaticNotes() const override { return false; }
    void setErrorMessage(const std::optional<QString>&) override {}
    void generateSavedConversationNotes(const transcripts::MeetingTranscriptSnapshot&, Completion) override {}
    std::optional<transcripts::TranscriptNotes> currentNotes() const override { return std::nullopt; }
    bool isBusy() const override { return false; }
};

class NoSetupMetrics final : public SetupMetricsRecorder {
public:
    void record(const std::string&) override {}
};

} // namespace

std::shared_ptr<SessionClock> systemClock()
{
    return std::make_shared<SystemClock>();
}

std::shared_ptr<MeetingNotesService> noMeetingNotes()
{
    return std::make_shared<NoMeetingNotes>();
}

std::shared_ptr<SetupMetricsRecorder> noSetupMetrics()
{
    return std::make_shared<NoSetupMetrics>();
}

} // namespace parlune::session
