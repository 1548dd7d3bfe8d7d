#pragma once

// Client of the cloud service's realtime speech-translation session: streams 24 kHz PCM16 and
// reports the source transcript and its translation as text. Main thread only; the owner keeps the
// client for as long as any of its tasks runs. The session's operations are virtual so tests can
// stand in for the service without a socket.

#include <QObject>
#include <QPointer>
#include <QString>

#include <cstdint>
#include <optional>
#include <functional>
#include <span>

#include <qcoro/qcorotask.h>

#include "Parlune/speech/CloudEndpoint.h"

class QWebSocket;

namespace parlune::speech {

enum class OpenAIRealtimeTranslationErrorKind {
    missingAPIKey,
    unusableAPIKey,
    invalidURL,
    notConnected,
    encodingFailed
};

class OpenAIRealtimeTranslationError : public TypedError<OpenAIRealtimeTranslationErrorKind> {
public:
    explicit OpenAIRealtimeTranslationError(OpenAIRealtimeTranslationErrorKind kind);
};

class OpenAIRealtimeTranslationManager : public QObject {
    Q_OBJECT

public:
    std::function<void(const QString& delta)> onOutputTranscriptDelta;
    std::function<void(const QString& delta)> onInputTranscriptDelta;
    std::function<void()> onOutputTranscriptCompleted;
    std::function<void(const QString& message)> onConnectionError;

    static constexpr int apiSampleRate = 24000;

    explicit OpenAIRealtimeTranslationManager(CloudEndpoint endpoint = CloudEndpoint::production(),
                                              QObject* parent = nullptr);
    ~OpenAIRealtimeTranslationManager() override;

    // Opens the session and sends its configuration. A socket that does not open or takes no
    // configuration is disconnected before the error is thrown.
    virtual QCoro::Task<> connect(QString apiKey, QString model, QString targetLanguage, QString safetyIdentifier);
    virtual void sendAudio(std::span<const float> samples, int sampleRate);
    // Asks the service to close and waits for its "session.closed" at most `timeoutSeconds`.
    virtual QCoro::Task<> close(double timeoutSeconds);
    virtual void disconnect();

    virtual bool isConnected() const { return m_isConnected; }
    bool isClosing() const { return m_isClosing; }

private:
    void handleMessage(const QByteArray& body);
    void socketLost(QWebSocket* socket);
    void sendEvent(const QJsonObject& event);

    CloudEndpoint m_endpoint;
    QPointer<QWebSocket> m_socket;
    std::uint64_t m_generation = 0;
    bool m_isOpening = false;
    bool m_openFailed = false;
    bool m_isConnected = false;
    bool m_isClosing = false;
    std::optional<bool> m_closeOutcome; // how the last close ended: true when the service closed
};

} // namespace parlune::speech
