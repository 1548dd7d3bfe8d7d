#pragma once

// The on-device recognizer as a route of the recording session: one recognition per recording,
// the captured audio appended at every polling pass, and a task on the main thread that turns the
// timed results into captions keyed by their time ranges. Results of an abandoned recognition are
// told apart by its identifier and dropped. Writes its captions through its RouteHost. One route
// per recording: the tasks hold it weakly, so one that ends after the route is dropped leaves it be.

#include <QObject>
#include <QString>
#include <QUuid>

#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "Parlune/session/SessionServices.h"
#include "Parlune/speech/OnDeviceSpeechServices.h"

namespace parlune::session {

class RouteHost;

// The task consuming one result stream: cancelled by a flag (and by ending its stream), awaited
// through `ended`.
class OnDeviceResultsTask final : public QObject {
    Q_OBJECT
public:
    bool cancelled = false;
    bool done = false;
    std::shared_ptr<speech::OnDeviceSpeechResultStream> stream;

signals:
    void ended();
};

class OnDeviceCaptionRoute final : public SessionRoute, public std::enable_shared_from_this<OnDeviceCaptionRoute> {
public:
    // Two ranges start together when their starts differ by less than this, in seconds.
    static constexpr double epsilon = 0.000001;

    // What a recording shows when it ends with its first failure.
    static QString statusPrefix();
    static QString endedUnexpectedly();
    // The status line while the recognizer is behind real time and the oldest audio is skipped.
    static QString behindStatus();
    // A recognizer that skipped audio has caught up once no more than this waits for it, in seconds.
    static constexpr double caughtUpSeconds = 2.0;

    OnDeviceCaptionRoute(RouteHost& host, speech::OnDeviceSpeechServices services);
    // Ends a results stream still open, so its consumer wakes and finishes instead of waiting forever.
    ~OnDeviceCaptionRoute() override;

    // A new recognition for the session's spoken language, its failure flag cleared; throws what the
    // recognizer's start threw.
    QCoro::Task<> start() override;
    // Appends the audio; a failure is the route's failure and stops the recording. Audio the
    // recognizer skipped to keep up puts the session in its behind-real-time state until it catches up.
    QCoro::Task<> feed(std::vector<float> samples, double backlogSeconds, double droppedSeconds) override;
    // The stop's flush: the last audio, the recognizer's end, every result delivered, then the
    // recognition is let go. A failure is kept in the session's on-device error.
    QCoro::Task<> finish(std::vector<float> lastSamples) override;
    // Abandons the recognition without waiting (see cancelSession).
    void cancel() override;
    // Abandons the recognition: its results are stale from now on, its task ends, the recognizer
    // is cancelled.
    QCoro::Task<> cancelSession();

    // Creates or updates the caption of one result.
    void handleResult(const speech::OnDeviceSpeechResult& result);
    // Reports the first failure of the recognition and stops a running recording.
    void handleError(const QString& message);
    // The recognition reported a failure; the next start clears it.
    bool sessionFailed() const { return m_sessionFailed; }

    const std::map<QUuid, std::pair<double, double>>& captionRanges() const { return m_captionRanges; }
    const std::optional<QUuid>& sessionID() const { return m_sessionID; }
    bool hasResultsTask() const { return m_resultsTask != nullptr; }

private:
    static QCoro::Task<> consumeResults(std::weak_ptr<OnDeviceCaptionRoute> route,
                                        std::shared_ptr<OnDeviceResultsTask> task, QUuid session);
    static QCoro::Task<> waitForEnd(std::shared_ptr<OnDeviceResultsTask> task);
    void reportBacklog(const speech::AppendedAudio& appended);

    RouteHost& m_host;
    speech::OnDeviceSpeechServices m_services;
    std::optional<QUuid> m_sessionID;
    std::shared_ptr<OnDeviceResultsTask> m_resultsTask;
    std::map<QUuid, std::pair<double, double>> m_captionRanges;
    bool m_sessionFailed = false;
};

} // namespace parlune::session
