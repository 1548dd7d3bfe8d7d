#pragma once

// Realtime translation over the cloud service as a route of the recording session, on the main
// thread: the service's source and translated transcripts become one caption at a time, closed by
// length and sentence end, a pause in the output, the end of an output transcript or the stop. The
// route has one failure flag per recording: its first send or connection error shows one text, then
// it sends nothing more and stays silent. One route per recording; it holds the client's callbacks
// from its construction to its end, so a client serves one route at a time.

#include <QObject>
#include <QString>
#include <QUuid>

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "Parlune/captions/TranscriptionItem.h"
#include "Parlune/session/SessionServices.h"

namespace parlune::speech {
class OpenAIRealtimeTranslationManager;
}

namespace parlune::session {

class RouteHost;

class CloudRealtimeTranslationRoute final : public SessionRoute {
public:
    static constexpr double closeTimeoutSeconds = 4.0;
    // An open caption closes this long after its last translated text.
    static constexpr double finalizeDelaySeconds = 1.4;
    // At this many characters a translation closes its caption whatever its ending; from
    // `sentenceCharacters` on, a sentence end closes it.
    static constexpr std::size_t maximumCharacters = 320;
    static constexpr std::size_t sentenceCharacters = 180;

    CloudRealtimeTranslationRoute(RouteHost& host, std::shared_ptr<speech::OpenAIRealtimeTranslationManager> client);
    ~CloudRealtimeTranslationRoute() override;

    QCoro::Task<> start() override;
    QCoro::Task<> feed(std::vector<float> samples, double backlogSeconds, double droppedSeconds) override;
    // Sends the audio still buffered, then asks the service to close (bounded).
    QCoro::Task<> finish(std::vector<float> lastSamples) override;
    void cancel() override;

    void handleRealtimeOutputDelta(const QString& delta);
    void handleRealtimeInputDelta(const QString& delta);
    void handleRealtimeConnectionError(const QString& message);
    // Closes the open caption: trimmed and final, or removed when it holds no text.
    void finalizeRealtimeTranslationItem();

    // The closing test of a translation text.
    static bool shouldFinalizeRealtimeTranslation(const QString& text);
    // "AUTO -> EN": the stored spoken and target languages, read now.
    QString realtimeTranslationLanguageLabel() const;

    const std::optional<QUuid>& currentItemID() const { return m_currentItemID; }
    const QString& inputBuffer() const { return m_inputBuffer; }
    bool hasFinalizeTimer() const { return m_finalizeTask != nullptr; }
    bool connectionFailed() const { return m_connectionFailed; }

private:
    void installCallbacks();
    captions::TranscriptionItemPtr currentRealtimeTranslationItem();
    void scheduleRealtimeTranslationFinalize();
    QCoro::Task<> runFinalizeTimer(std::shared_ptr<bool> cancelled);
    void cancelFinalizeTimer();
    void updateRealtimeFeedStatus(double droppedSeconds);

    RouteHost& m_host;
    std::shared_ptr<speech::OpenAIRealtimeTranslationManager> m_client;
    std::optional<QUuid> m_currentItemID;
    QString m_inputBuffer;
    // The pending closing timer's cancellation flag; null when none runs.
    std::shared_ptr<bool> m_finalizeTask;
    bool m_connectionFailed = false;
    // Posted callbacks and the closing timer re-check it after each await: null once the route is gone.
    QObject m_lifetime;
};

} // namespace parlune::session
