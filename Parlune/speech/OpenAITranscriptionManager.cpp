/*
 * Runs one realtime transcription session over a WebSocket: connect opens the socket and sends the
 * configuration, sendAudio streams base64 chunks, and finish commits the audio and closes after a
 * grace period. Server events come back through handleMessage, which turns them into the owner's
 * callbacks. In refine mode the input samples are also kept, and deliverTurnAudio cuts them at the
 * end of a turn. A generation counter, raised by connect and disconnect, tells a coroutine
 * resuming from a wait whether the session is still its own. The opening, closing and connected
 * flags decide whether audio is accepted and a lost socket reported.
 */
#include "Parlune/speech/OpenAITranscriptionManager.h"

#include <QJsonArray>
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

const QString transcriptionModel = QStringLiteral("gpt-live-transcribe");

using Kind = OpenAITranscriptionErrorKind;

QJsonObject sessionUpdate(const QStringList& languages, const QString& delay)
{
    QJsonObject transcription{{"model", transcriptionModel}, {"delay", delay}};
    // With no language given the key is left out altogether instead of being sent as an empty
    // array.
    if (!languages.isEmpty())
        transcription.insert("languages", QJsonArray::fromStringList(languages));
    // The declared rate must be the one sendAudio encodes to, or the server would misread the
    // audio's speed. Its voice detection produces the speech_stopped events that cut turns in
    // refine mode.
    const QJsonObject input{
        {"format", QJsonObject{{"type", "audio/pcm"}, {"rate", OpenAITranscriptionManager::apiSampleRate}}},
        {"transcription", transcription},
        {"turn_detection",
         QJsonObject{
             {"type", "server_vad"}, {"threshold", 0.5}, {"prefix_padding_ms", 300}, {"silence_duration_ms", 500}}},
    };
    return QJsonObject{
        {"type", "session.update"},
        {"session", QJsonObject{{"type", "transcription"}, {"audio", QJsonObject{{"input", input}}}}},
    };
}

// Looks at the first entry only. A list that is missing, empty or oddly shaped gives no language,
// so the transcript that came with it is still delivered.
std::optional<QString> firstLanguageCode(const QJsonObject& event)
{
    const QJsonValue languages = event.value(QLatin1String("languages"));
    if (!languages.isArray())
        return std::nullopt;
    const QJsonArray array = languages.toArray();
    if (array.isEmpty() || !array.first().isObject())
        return std::nullopt;
    return textMember(array.first().toObject(), QStringLiteral("code"));
}

} // namespace

OpenAITranscriptionManager::OpenAITranscriptionManager(CloudEndpoint endpoint, QObject* parent)
    : QObject(parent), m_endpoint(std::move(endpoint))
{
}

OpenAITranscriptionManager::~OpenAITranscriptionManager()
{
    releaseSocket(m_socket, this, QWebSocketProtocol::CloseCodeGoingAway);
}

QCoro::Task<> OpenAITranscriptionManager::connect(QString apiKey, QStringList languages, QString delay,
                                                  QString safetyIdentifier, bool collectTurnAudio)
{
    // Runs before the checks, so that a refused key or language leaves the client idle even when a
    // session was open.
    disconnect();
    checkTranscriptionRequest(apiKey, languages);
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("model"), transcriptionModel);
    const QUrl url = m_endpoint.webSocketUrl(QStringLiteral("/v1/realtime"), query);
    if (!url.isValid())
        throw OpenAITranscriptionError(Kind::invalidURL);
    // Has to follow disconnect(), which turned collection off. Sample positions restart at 0 here
    // because the server's end times are converted to samples counted from the start of the
    // session.
    resetTurnAudio(collectTurnAudio);

    const QNetworkRequest request = authorizedRequest(url, apiKey, safetyIdentifier);
    // If the counter was 4, disconnect() made it 5 and this session is 6. A disconnect during the
    // handshake makes it 7, and the comparison after the wait then fails.
    const std::uint64_t generation = ++m_generation;
    m_isClosing = false;
    // Already true while the handshake runs, so isConnected() alone does not mean that audio is
    // accepted: sendAudio also tests m_isOpening.
    m_isConnected = true;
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
    // Must come before any use of the socket or the flags: once the generation has moved on, they
    // belong to another session or to none, so this path cleans up nothing.
    if (generation != m_generation)
        throw OpenAITranscriptionError(Kind::notConnected); // disconnected or reconnected meanwhile
    m_isOpening = false;
    // A failure shows either as m_openFailed, set by socketLost, or as a socket still not
    // connected when the wait ends. The error text is read before disconnect() gives the socket
    // up.
    if (m_openFailed || socket->state() != QAbstractSocket::ConnectedState) {
        const QString failure = socketFailureText(*socket);
        disconnect();
        throw CloudConnectionError(failure.toStdString());
    }
    try {
        sendEvent(sessionUpdate(languages, delay));
    } catch (...) {
        disconnect();
        throw;
    }
}

void OpenAITranscriptionManager::sendAudio(std::span<const float> samples, int sampleRate)
{
    // m_socket is a QPointer and becomes null by itself when the socket is destroyed, so it is
    // tested besides the flags.
    if (!m_isConnected || m_isClosing || !m_socket || m_isOpening)
        throw OpenAITranscriptionError(Kind::notConnected);
    if (samples.empty())
        return;
    // Stored at the caller's rate before encoding, so a finished turn is handed out as the
    // original samples, not the 24 kHz version.
    if (m_collectsTurnAudio)
        appendTurnAudio(samples, sampleRate);
    const QString audio = encodePCM16Base64(samples, sampleRate);
    if (audio.isEmpty())
        return;
    sendEvent(QJsonObject{{"type", "input_audio_buffer.append"}, {"audio", audio}});
}

QCoro::Task<> OpenAITranscriptionManager::finish(double graceSeconds)
{
    if (!m_isConnected || !m_socket || m_isOpening) {
        disconnect();
        co_return;
    }
    // From here sendAudio refuses chunks, and errors or a lost socket go unreported. m_isConnected
    // stays true, so handleMessage still passes on transcripts that arrive during the grace
    // period.
    m_isClosing = true;
    try {
        sendEvent(QJsonObject{{"type", "input_audio_buffer.commit"}});
    } catch (...) {
    }
    const std::uint64_t generation = m_generation;
    // A negative grace counts as 0; 1.5 seconds becomes 1500 ms.
    const auto grace = std::chrono::milliseconds(static_cast<std::int64_t>(std::max(0.0, graceSeconds) * 1000.0));
    auto sleep = QCoro::sleepFor(grace);
    co_await sleep;
    // A connect during the grace period owns the client now; leave its session alone.
    if (generation == m_generation)
        disconnect();
}

void OpenAITranscriptionManager::disconnect()
{
    // m_socket is cleared before the release, so a loss signalled while the socket closes fails
    // the identity test in socketLost and is not reported.
    QWebSocket* socket = m_socket;
    m_socket = nullptr;
    ++m_generation;
    m_isClosing = false;
    m_isConnected = false;
    releaseSocket(socket, this, QWebSocketProtocol::CloseCodeGoingAway);
    resetTurnAudio(false);
    m_isOpening = false;
}

void OpenAITranscriptionManager::resetTurnAudio(bool collect)
{
    m_collectsTurnAudio = collect;
    m_turnAudioSamples.clear();
    m_turnAudioStartSample = 0;
    m_totalInputSamples = 0;
    m_deliveredTurnIDs.clear();
}

void OpenAITranscriptionManager::sendEvent(const QJsonObject& event)
{
    if (!m_socket)
        throw OpenAITranscriptionError(Kind::notConnected);
    sendJSONEvent(*m_socket, event, [] { return OpenAITranscriptionError(Kind::encodingFailed); });
}

void OpenAITranscriptionManager::appendTurnAudio(std::span<const float> samples, int sampleRate)
{
    m_inputSampleRate = sampleRate;
    m_turnAudioSamples.insert(m_turnAudioSamples.end(), samples.begin(), samples.end());
    // While collecting, m_turnAudioStartSample plus the buffer size equals m_totalInputSamples;
    // whatever removes samples from the front must advance the start by the same number. Positions
    // are converted with the latest sample rate, so a session has to keep one rate.
    m_totalInputSamples += static_cast<std::int64_t>(samples.size());
    // Without turn cuts (a server that sends no stop or completed events) the buffer would grow
    // for the whole recording; drop the oldest quarter at a time to keep the cost amortised.
    const auto limit = static_cast<std::size_t>(std::max(1, sampleRate)) * maxTurnAudioSeconds;
    if (m_turnAudioSamples.size() > limit) {
        // At 16000 Hz the limit is 4,800,000 samples. A buffer of 4,800,160 loses 1,200,160 and
        // keeps 3,600,000, so the next costly erase is 75 seconds of audio away.
        const std::size_t drop = m_turnAudioSamples.size() - limit * 3 / 4;
        m_turnAudioSamples.erase(m_turnAudioSamples.begin(),
                                 m_turnAudioSamples.begin() + static_cast<std::ptrdiff_t>(drop));
        m_turnAudioStartSample += static_cast<std::int64_t>(drop);
    }
}

void OpenAITranscriptionManager::deliverTurnAudio(const QString& itemID, std::optional<double> endMilliseconds)
{
    if (!m_collectsTurnAudio ||
        std::find(m_deliveredTurnIDs.begin(), m_deliveredTurnIDs.end(), itemID) != m_deliveredTurnIDs.end())
        return;
    // An end of 2500 ms at 16000 Hz is sample 40000. Without an end time the turn takes everything
    // received so far.
    const std::int64_t endSample = endMilliseconds
                                       ? static_cast<std::int64_t>(*endMilliseconds / 1000.0 * m_inputSampleRate)
                                       : m_totalInputSamples;
    // Clamped at both ends: with the buffer starting at sample 32000, an end at 40000 cuts 8000
    // samples, an end before 32000 cuts none, and an end past the buffer cuts all of it.
    const auto count =
        static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(m_turnAudioSamples.size()),
                                                        std::max<std::int64_t>(0, endSample - m_turnAudioStartSample)));
    std::vector<float> turn(m_turnAudioSamples.begin(),
                            m_turnAudioSamples.begin() + static_cast<std::ptrdiff_t>(count));
    m_turnAudioSamples.erase(m_turnAudioSamples.begin(),
                             m_turnAudioSamples.begin() + static_cast<std::ptrdiff_t>(count));
    m_turnAudioStartSample += static_cast<std::int64_t>(count);
    // A turn's second event follows its first closely: the latest ids are enough to deliver it once.
    m_deliveredTurnIDs.push_back(itemID);
    if (m_deliveredTurnIDs.size() > rememberedTurnIDLimit)
        m_deliveredTurnIDs.pop_front();
    // Buffer and ids are up to date before the callback runs, so it may call back into this
    // object. An empty cut is remembered but not handed out.
    if (!turn.empty() && onTurnAudioReady)
        onTurnAudioReady(itemID, turn);
}

void OpenAITranscriptionManager::handleMessage(const QByteArray& body)
{
    if (!m_isConnected)
        return;
    const std::optional<QJsonObject> parsed = parseServerEvent(body);
    if (!parsed)
        return;
    const QJsonObject& event = *parsed;
    const QString type = event.value(QLatin1String("type")).toString();
    if (type == QLatin1String("conversation.item.input_audio_transcription.delta")) {
        const auto itemID = textMember(event, QStringLiteral("item_id"));
        const auto delta = textMember(event, QStringLiteral("delta"));
        if (itemID && delta && !delta->isEmpty() && onTranscriptDelta)
            onTranscriptDelta(*itemID, *delta);
    } else if (type == QLatin1String("conversation.item.input_audio_transcription.completed")) {
        const auto itemID = textMember(event, QStringLiteral("item_id"));
        const auto transcript = textMember(event, QStringLiteral("transcript"));
        if (!itemID || !transcript)
            return;
        const std::optional<QString> language = firstLanguageCode(event);
        // Does nothing if speech_stopped has already cut this turn. Otherwise it is the fallback,
        // and it runs first so that the owner has the audio before the transcript callback.
        deliverTurnAudio(*itemID, std::nullopt);
        if (onTranscriptCompleted)
            onTranscriptCompleted(*itemID, *transcript, language);
    } else if (type == QLatin1String("input_audio_buffer.speech_started")) {
        if (onSpeechStarted)
            onSpeechStarted();
    } else if (type == QLatin1String("input_audio_buffer.speech_stopped")) {
        const auto itemID = textMember(event, QStringLiteral("item_id"));
        if (!itemID)
            return;
        const QJsonValue end = event.value(QLatin1String("audio_end_ms"));
        std::optional<double> endMilliseconds;
        // A missing or fractional end is not an error: endMilliseconds stays empty and the turn
        // takes all the audio received so far.
        if (end.isDouble() && end.toDouble() == std::floor(end.toDouble())) {
            // A time no recording reaches is a malformed event; a sample index of it would not fit.
            if (!(end.toDouble() >= 0 && end.toDouble() <= maxAudioEndMilliseconds))
                return;
            endMilliseconds = end.toDouble();
        }
        deliverTurnAudio(*itemID, endMilliseconds);
    } else if (type == QLatin1String("session.error") || type == QLatin1String("error")) {
        if (!m_isClosing && onConnectionError)
            onConnectionError(serverErrorMessage(event, QStringLiteral("OpenAI Realtime transcription error")));
    }
}

void OpenAITranscriptionManager::socketLost(QWebSocket* socket)
{
    // A socket that disconnect() or a newer connect() has given up may still signal; only the
    // current one counts.
    if (socket != m_socket)
        return;
    if (m_isOpening) {
        m_openFailed = true; // connect() sees the failed handshake and throws; no report
        return;
    }
    if (!m_isConnected || m_isClosing)
        return;
    // Makes a second loss signal silent and sendAudio refuse. The socket itself is kept until
    // disconnect() releases it.
    m_isConnected = false;
    if (onConnectionError)
        onConnectionError(socketFailureText(*socket));
}

} // namespace parlune::speech
