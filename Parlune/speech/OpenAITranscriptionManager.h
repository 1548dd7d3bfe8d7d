#pragma once

// Client of the cloud service's realtime transcription session: one WebSocket per recording,
// configured for transcription with the server's voice-activity detection, fed 24 kHz PCM16, and
// turned into callbacks. In refine mode it also keeps the input audio of every finished turn.
//
// Lives on the main thread: the socket, the callbacks and every call run on its event loop. The
// owner keeps the client for as long as any of its tasks runs. The session's operations are virtual so
// tests can stand in for the service without a socket.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <optional>
#include <deque>
#include <span>
#include <vector>

#include <qcoro/qcorotask.h>

#include "Parlune/speech/CloudEndpoint.h"
#include "Parlune/speech/OpenAITranscriptionError.h"

class QWebSocket;

namespace parlune::speech {

class OpenAITranscriptionManager : public QObject {
    Q_OBJECT

public:
    std::function<void(const QString& itemID, const QString& delta)> onTranscriptDelta;
    std::function<void(const QString& itemID, const QString& transcript, const std::optional<QString>& language)>
        onTranscriptCompleted;
    std::function<void(const QString& itemID, const std::vector<float>& samples)> onTurnAudioReady;
    std::function<void()> onSpeechStarted;
    std::function<void(const QString& message)> onConnectionError;

    static constexpr int apiSampleRate = 24000;
    // Turn audio kept while no turn is cut: beyond this many seconds the oldest audio is dropped.
    static constexpr int maxTurnAudioSeconds = 300;
    // A turn's end beyond this (about 31 years) or before 0 makes its event malformed, dropped.
    static constexpr double maxAudioEndMilliseconds = 1e12;
    // Items whose turn audio was handed out, so that a turn's second event hands out nothing.
    static constexpr std::size_t rememberedTurnIDLimit = 64;

    explicit OpenAITranscriptionManager(CloudEndpoint endpoint = CloudEndpoint::production(),
                                        QObject* parent = nullptr);
    ~OpenAITranscriptionManager() override;

    // Opens the session and sends its configuration; returns once the configuration is on the
    // socket. `languages` is empty (automatic) or holds one identifier; `delay` is the delay name.
    // Throws OpenAITranscriptionError (missingAPIKey, unusableAPIKey, invalidLanguage, invalidURL)
    // or CloudConnectionError when the socket does not open or takes no configuration; in every
    // failure the client is left idle.
    virtual QCoro::Task<> connect(QString apiKey, QStringList languages, QString delay, QString safetyIdentifier,
                                  bool collectTurnAudio);

    // Streams one chunk. Throws `notConnected` while idle or finishing, CloudConnectionError when
    // the socket refuses it. An empty chunk sends nothing.
    virtual void sendAudio(std::span<const float> samples, int sampleRate);

    // Commits the buffered audio, lets the last events arrive for `graceSeconds`, then disconnects.
    // Never throws; on an idle client it disconnects at once.
    virtual QCoro::Task<> finish(double graceSeconds);

    // Closes the socket with 1001 (going away) and drops the turn audio.
    virtual void disconnect();

    void resetTurnAudio(bool collect);

    virtual bool isConnected() const { return m_isConnected; }
    bool isClosing() const { return m_isClosing; }
    std::size_t bufferedTurnSamples() const { return m_turnAudioSamples.size(); }
    std::int64_t turnAudioStartSample() const { return m_turnAudioStartSample; }
    std::size_t rememberedTurnIDs() const { return m_deliveredTurnIDs.size(); }

private:
    void handleMessage(const QByteArray& body);
    void socketLost(QWebSocket* socket);
    void sendEvent(const QJsonObject& event);
    void appendTurnAudio(std::span<const float> samples, int sampleRate);
    void deliverTurnAudio(const QString& itemID, std::optional<double> endMilliseconds);

    CloudEndpoint m_endpoint;
    QPointer<QWebSocket> m_socket;
    std::uint64_t m_generation = 0;
    bool m_isOpening = false;
    bool m_openFailed = false; // the socket failed while its handshake was under way
    std::vector<float> m_turnAudioSamples;
    std::int64_t m_turnAudioStartSample = 0;
    std::int64_t m_totalInputSamples = 0;
    std::deque<QString> m_deliveredTurnIDs; // the latest, oldest first
    int m_inputSampleRate = 16000;
    bool m_collectsTurnAudio = false;
    bool m_isClosing = false;
    bool m_isConnected = false;
};

} // namespace parlune::speech
