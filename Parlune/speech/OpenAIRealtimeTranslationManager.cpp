/*
 * Runs one translation session at a time over a web socket: connecting opens the socket, waits for
 * the upgrade and sends the configuration, after which audio goes out as JSON events and incoming
 * events are routed to the owner's callbacks. Connecting, disconnecting and a close confirmed by
 * the service each advance a generation counter. The coroutines compare it after waiting, to learn
 * whether the session they began with is still the current one. The opening and closing flags
 * decide whether audio is accepted and whether a lost socket is reported.
 */
#include "Parlune/speech/OpenAIRealtimeTranslationManager.h"

#include <QDeadlineTimer>
#include <QJsonObject>
#include <QNetworkRequest>
#include <QWebSocket>

#include <algorithm>
#include <chrono>

#include <qcoro/qcorotimer.h>

#include "Parlune/speech/CloudAudioEncoding.h"
#include "Parlune/speech/CloudSocketSupport.h"

namespace parlune::speech {

namespace {

using Kind = OpenAIRealtimeTranslationErrorKind;

// There is no default case, so a compiler that checks enum switches can point out a new kind
// without a text. The final return covers values outside the enumerators.
const char* messageFor(Kind kind)
{
    switch (kind) {
    case Kind::missingAPIKey: return "OpenAI API key is missing";
    case Kind::unusableAPIKey: return "OpenAI API key contains characters that cannot be sent";
    case Kind::invalidURL: return "OpenAI Realtime translation URL is invalid";
    case Kind::notConnected: return "OpenAI Realtime translation is not connected";
    case Kind::encodingFailed: return "Could not encode OpenAI Realtime event";
    }
    return "OpenAI Realtime translation error";
}

} // namespace

OpenAIRealtimeTranslationError::OpenAIRealtimeTranslationError(Kind kind) : TypedError(kind, messageFor(kind)) {}

OpenAIRealtimeTranslationManager::OpenAIRealtimeTranslationManager(CloudEndpoint endpoint, QObject* parent)
    : QObject(parent), m_endpoint(std::move(endpoint))
{
}

OpenAIRealtimeTranslationManager::~OpenAIRealtimeTranslationManager()
{
    releaseSocket(m_socket, this, QWebSocketProtocol::CloseCodeGoingAway);
}

QCoro::Task<> OpenAIRealtimeTranslationManager::connect(QString apiKey, QString model, QString targetLanguage,
                                                        QString safetyIdentifier)
{
    // Ends any earlier session first, which also stops an earlier connect that is still waiting.
    // If that one holds generation 2, this call moves the counter to 3 and then to 4, and the
    // earlier one throws notConnected.
    disconnect();
    if (apiKey.trimmed().isEmpty())
        throw OpenAIRealtimeTranslationError(Kind::missingAPIKey);
    if (!isUsableAPIKey(apiKey))
        throw OpenAIRealtimeTranslationError(Kind::unusableAPIKey);
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("model"), model);
    const QUrl url = m_endpoint.webSocketUrl(QStringLiteral("/v1/realtime/translations"), query);
    if (!url.isValid())
        throw OpenAIRealtimeTranslationError(Kind::invalidURL);

    const QNetworkRequest request = authorizedRequest(url, apiKey, safetyIdentifier);
    const std::uint64_t generation = ++m_generation;
    // Set before the handshake, so isConnected() is already true while the socket opens;
    // m_isOpening is what holds back audio until then.
    m_isConnected = true;
    m_isClosing = false;
    m_isOpening = true;
    m_openFailed = false;
    auto onMessage = [this](const QByteArray& body) { handleMessage(body); };
    auto onLost = [this](QWebSocket* lost) { socketLost(lost); };
    QWebSocket* socket = makeSocket(this, onMessage, onLost);
    m_socket = socket;
    socket->open(request);

    // The service takes events only after the upgrade; wait for it, bounded like any request.
    auto keepWaiting = [this, generation] { return generation == m_generation && !m_openFailed; };
    auto handshake = waitForHandshake(socket, keepWaiting, handshakeTimeout);
    co_await handshake;
    // This must come before any member is touched: after a change of generation, the flags and
    // m_socket may belong to a newer connect.
    if (generation != m_generation)
        throw OpenAIRealtimeTranslationError(Kind::notConnected);
    m_isOpening = false;
    if (m_openFailed || socket->state() != QAbstractSocket::ConnectedState) {
        // The text is read before disconnect() releases the socket it comes from.
        const QString failure = socketFailureText(*socket);
        disconnect();
        throw CloudConnectionError(failure.toStdString());
    }
    const QJsonObject update{
        {"type", "session.update"},
        {"session",
         QJsonObject{{"audio", QJsonObject{{"input", QJsonObject{{"transcription",
                                                                  QJsonObject{{"model", "gpt-realtime-whisper"}}},
                                                                 {"noise_reduction", QJsonValue::Null}}},
                                           {"output", QJsonObject{{"language", targetLanguage}}}}}}},
    };
    try {
        sendEvent(update);
    } catch (...) {
        // No authenticated socket outlives a failed start.
        disconnect();
        throw;
    }
}

void OpenAIRealtimeTranslationManager::sendAudio(std::span<const float> samples, int sampleRate)
{
    if (!m_isConnected || m_isClosing || !m_socket || m_isOpening)
        throw OpenAIRealtimeTranslationError(Kind::notConnected);
    const QString audio = encodePCM16Base64(samples, sampleRate);
    // Samples that encode to nothing send no event.
    if (audio.isEmpty())
        return;
    sendEvent(QJsonObject{{"type", "session.input_audio_buffer.append"}, {"audio", audio}});
}

QCoro::Task<> OpenAIRealtimeTranslationManager::close(double timeoutSeconds)
{
    // With no open session there is nobody to ask, so this ends at once. A connect still in its
    // handshake then finds the generation changed and throws.
    if (!m_isConnected || !m_socket || m_isOpening) {
        disconnect();
        co_return;
    }
    // From here sendAudio() refuses samples and a lost socket is no longer reported as an error.
    m_isClosing = true;
    try {
        sendEvent(QJsonObject{{"type", "session.close"}});
    } catch (...) {
        disconnect();
        co_return;
    }
    const std::uint64_t generation = m_generation;
    // Negative timeouts count as zero and fractions of a millisecond are dropped: 1.5 becomes 1500
    // ms. With zero the loop below never runs and the session is disconnected right after the
    // request.
    const auto timeout = std::chrono::milliseconds(static_cast<std::int64_t>(std::max(0.0, timeoutSeconds) * 1000.0));
    // Checked against a precise deadline: a coarse timer may fire a few percent before the timeout.
    m_closeOutcome.reset();
    const QDeadlineTimer deadline(timeout, Qt::PreciseTimer);
    while (!m_closeOutcome && !deadline.hasExpired()) {
        // Sleeps in short steps so that an outcome set by another method is noticed soon. Rounding
        // up turns a remainder of 0.4 ms into 1 ms, where rounding down would give zero-length
        // sleeps until the deadline.
        auto pause = QCoro::sleepFor(std::min<std::chrono::milliseconds>(
            handshakePoll, std::chrono::ceil<std::chrono::milliseconds>(deadline.remainingTimeAsDuration())));
        co_await pause;
    }
    const bool result = m_closeOutcome.value_or(false);
    // The generation check spares a session started during the wait, and avoids a second
    // disconnect when one already ended this session.
    if (!result && generation == m_generation)
        disconnect(); // the timer came first: 1001
}

void OpenAIRealtimeTranslationManager::disconnect()
{
    // The member is cleared before the socket is released, so a loss reported during the release
    // no longer matches m_socket and is ignored.
    QWebSocket* socket = m_socket;
    m_socket = nullptr;
    ++m_generation;
    const bool wasClosing = m_isClosing;
    m_isConnected = false;
    m_isClosing = false;
    releaseSocket(socket, this, QWebSocketProtocol::CloseCodeGoingAway);
    m_isOpening = false;
    // Ends the wait in close() at its next check; without a pending close the last outcome is
    // kept.
    if (wasClosing)
        m_closeOutcome = false;
}

void OpenAIRealtimeTranslationManager::sendEvent(const QJsonObject& event)
{
    if (!m_socket)
        throw OpenAIRealtimeTranslationError(Kind::notConnected);
    sendJSONEvent(*m_socket, event, [] { return OpenAIRealtimeTranslationError(Kind::encodingFailed); });
}

void OpenAIRealtimeTranslationManager::handleMessage(const QByteArray& body)
{
    if (!m_isConnected)
        return;
    const std::optional<QJsonObject> parsed = parseServerEvent(body);
    if (!parsed)
        return;
    const QJsonObject& event = *parsed;
    const QString type = event.value(QLatin1String("type")).toString();
    if (type == QLatin1String("session.output_transcript.delta")) {
        const auto delta = textMember(event, QStringLiteral("delta"));
        if (delta && !delta->isEmpty() && onOutputTranscriptDelta)
            onOutputTranscriptDelta(*delta);
    } else if (type == QLatin1String("session.input_transcript.delta")) {
        const auto delta = textMember(event, QStringLiteral("delta"));
        if (delta && !delta->isEmpty() && onInputTranscriptDelta)
            onInputTranscriptDelta(*delta);
    } else if (type == QLatin1String("session.output_transcript.done") ||
               type == QLatin1String("session.output_transcript.completed")) {
        if (onOutputTranscriptCompleted)
            onOutputTranscriptCompleted();
    } else if (type == QLatin1String("session.closed")) {
        // Mirrors disconnect() but with the normal close code and a successful outcome. It also
        // applies when the service ends the session without being asked.
        QWebSocket* socket = m_socket;
        m_socket = nullptr;
        ++m_generation;
        m_isConnected = false;
        m_isClosing = false;
        releaseSocket(socket, this, QWebSocketProtocol::CloseCodeNormal);
        m_closeOutcome = true;
    } else if (type == QLatin1String("session.error") || type == QLatin1String("error")) {
        // Only passes the message on; the socket and the flags stay as they are.
        if (onConnectionError)
            onConnectionError(serverErrorMessage(event, QStringLiteral("OpenAI Realtime translation error")));
    }
}

void OpenAIRealtimeTranslationManager::socketLost(QWebSocket* socket)
{
    // A late signal from a socket that has since been replaced or released must not affect the
    // current session.
    if (socket != m_socket)
        return;
    // Recorded only: it ends the handshake wait, and connect() reports the failure by throwing
    // instead of through the callback.
    if (m_isOpening) {
        m_openFailed = true;
        return;
    }
    if (!m_isConnected || m_isClosing)
        return;
    // Cleared before the callback, so the owner already sees the session as disconnected there,
    // and a repeated signal for this socket reports nothing.
    m_isConnected = false;
    if (onConnectionError)
        onConnectionError(socketFailureText(*socket));
}

} // namespace parlune::speech
