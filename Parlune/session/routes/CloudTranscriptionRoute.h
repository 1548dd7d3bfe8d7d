#pragma once

// Live transcription over the cloud service as a route of the recording session, on the main
// thread: the client's transcript deltas and completions become captions keyed by the server's item
// identifiers and, with the hybrid engine, every finished turn of 0.35 s or more goes to the
// refinement client, whose text takes the live one's place. The route has one failure flag per
// recording: its first send or connection error shows one text, then it sends nothing more and
// stays silent. One route per recording; it holds the client's callbacks from its construction to
// its end, so a client serves one route at a time.

#include <QObject>
#include <QString>
#include <QUuid>

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "Parlune/captions/TranscriptionItem.h"
#include "Parlune/session/SessionServices.h"
#include "Parlune/speech/OpenAITranscriptionRefinementManager.h"

namespace parlune::speech {
class OpenAITranscriptionManager;
}

namespace parlune::session {

class RouteHost;

class CloudTranscriptionRoute final : public SessionRoute {
public:
    struct RefinementJob {
        QString serverItemID;
        std::vector<float> samples; // 16 kHz mono, the turn as the client cut it
    };
    // Turns shorter than 0.35 s are not worth a second request.
    static constexpr std::size_t minimumRefinementSamples = 5600;
    static constexpr double finishGraceSeconds = 2.5;
    static constexpr double refinementWaitSeconds = 10.0;
    static constexpr double refinementWaitStep = 0.1;

    CloudTranscriptionRoute(RouteHost& host, std::shared_ptr<speech::OpenAITranscriptionManager> client,
                            std::shared_ptr<speech::OpenAITranscriptionRefinementManager> refinement);
    ~CloudTranscriptionRoute() override;

    // Connects with the stored key, languages, delay and identifier; throws the client's errors.
    QCoro::Task<> start() override;
    QCoro::Task<> feed(std::vector<float> samples, double backlogSeconds, double droppedSeconds) override;
    // The last audio, the final commit and its grace period, then the refinements (bounded).
    QCoro::Task<> finish(std::vector<float> lastSamples) override;
    void cancel() override;

    // What the client reports, on the main thread.
    void handleTranscriptionDelta(const QString& serverItemID, const QString& delta);
    QCoro::Task<> handleTranscriptionCompleted(QString serverItemID, QString transcript,
                                               std::optional<QString> languageCode);
    void handleTurnAudioReady(const QString& serverItemID, std::vector<float> samples);
    void handleSpeechStarted();
    void handleConnectionError(const QString& message);

    // Waits on the session clock until no refinement runs or waits; past the timeout the rest is
    // cancelled and every caption made final.
    QCoro::Task<> waitForRefinementJobs(double timeoutSeconds);
    void cancelOpenAIRefinements();

    const std::map<QString, QUuid>& itemIDs() const { return m_itemIDs; }
    const std::map<QString, speech::OpenAITranscriptionResult>& pendingResults() const { return m_pendingResults; }
    const std::deque<RefinementJob>& pendingJobs() const { return m_pendingJobs; }
    const std::set<QString>& expectedItemIDs() const { return m_expectedItemIDs; }
    bool isRefining() const { return m_refinementTask != nullptr; }
    bool connectionFailed() const { return m_connectionFailed; }

private:
    void installCallbacks();
    captions::TranscriptionItemPtr existingItem(const QString& serverItemID) const;
    captions::TranscriptionItemPtr openAITranscriptionItem(const QString& serverItemID);
    QCoro::Task<> finalizeOpenAITranscriptionItem(captions::TranscriptionItemPtr caption);
    QCoro::Task<> translateOpenAIItem(captions::TranscriptionItemPtr caption);
    QCoro::Task<> applyOpenAIRefinement(speech::OpenAITranscriptionResult result, QString serverItemID);
    void handleOpenAIRefinementFailure(const QString& serverItemID, const std::string& description);
    void startNextOpenAIRefinement();
    QCoro::Task<> runRefinement(RefinementJob job, std::shared_ptr<bool> cancelled);
    void showFinalCaption(const captions::TranscriptionItemPtr& caption, const QString& status);
    void reportFailure(const QString& text);

    RouteHost& m_host;
    std::shared_ptr<speech::OpenAITranscriptionManager> m_client;
    std::shared_ptr<speech::OpenAITranscriptionRefinementManager> m_refinement;
    std::map<QString, QUuid> m_itemIDs;
    std::map<QString, speech::OpenAITranscriptionResult> m_pendingResults;
    std::deque<RefinementJob> m_pendingJobs;
    std::set<QString> m_expectedItemIDs;
    // The running refinement's cancellation flag; null while the worker is idle.
    std::shared_ptr<bool> m_refinementTask;
    bool m_connectionFailed = false;
    // Posted callbacks and tasks re-check it after each await: null once the route is gone.
    QObject m_lifetime;
};

} // namespace parlune::session
