#pragma once

// Pieces the two realtime socket clients share.

#include <QByteArray>
#include <QNetworkRequest>
#include <QJsonObject>
#include <QString>
#include <QWebSocketProtocol>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <optional>

class QWebSocket;

namespace parlune::speech {

// How often a wait on the socket looks again. The waits poll rather than await a signal: QCoro's
// signal awaiter is resumed through a queued call, and a second emission queued before the first is
// delivered would reach an awaiter that is already gone.
inline constexpr std::chrono::milliseconds handshakePoll{5};

// How long an opening handshake may take, as long as any request.
inline constexpr std::chrono::seconds handshakeTimeout{60};

// Largest server message read; a larger one ends the session as a failure of the socket.
inline constexpr qint64 maxServerMessageBytes = 16 * 1024 * 1024;

// The body of a server message when it is a JSON object with a text `type`, else none.
std::optional<QJsonObject> parseServerEvent(const QByteArray& body);

// The text `error`.`message`, else the top-level text `message`, else `fallback`.
QString serverErrorMessage(const QJsonObject& event, const QString& fallback);

// A text member, or none when it is missing or not a text.
std::optional<QString> textMember(const QJsonObject& object, const QString& key);

// Serialises `event` compactly and sends it as one text message. Throws `encodingFailed` (built by
// the caller's error type) when the bytes are not UTF-8, and CloudConnectionError when the socket
// cannot take the message.
template <typename EncodingFailed>
void sendJSONEvent(QWebSocket& socket, const QJsonObject& event, EncodingFailed encodingFailed);
void sendJSONText(QWebSocket& socket, const QString& text);
std::optional<QString> compactJSONText(const QJsonObject& event);

template <typename EncodingFailed>
void sendJSONEvent(QWebSocket& socket, const QJsonObject& event, EncodingFailed encodingFailed)
{
    const std::optional<QString> text = compactJSONText(event);
    if (!text)
        throw encodingFailed();
    sendJSONText(socket, *text);
}

// A request to `url` carrying the key in the Authorization header only, and the safety identifier when
// there is one.
QNetworkRequest authorizedRequest(const QUrl& url, const QString& apiKey, const QString& safetyIdentifier);

// A socket owned by `owner`, not yet opened, that reads server messages of at most
// `maxServerMessageBytes`. Text and binary messages go to `onMessage`; its disconnection and its errors
// go to `onLost`, each with the socket.
QWebSocket* makeSocket(QObject* owner, std::function<void(const QByteArray&)> onMessage,
                       std::function<void(QWebSocket*)> onLost);

// Waits until `socket` has finished its opening handshake, at most `timeout`, looking every
// `handshakePoll` while `keepWaiting` says so. `keepWaiting` is asked first each time, so it can
// tell a socket that is being replaced or released before the socket is looked at again.
QCoro::Task<> waitForHandshake(QWebSocket* socket, std::function<bool()> keepWaiting,
                               std::chrono::milliseconds timeout);

// Stops listening to `socket`, closes it with `code` (or aborts a handshake still under way) and
// deletes it once the close handshake is over.
void releaseSocket(QWebSocket* socket, QObject* listener, QWebSocketProtocol::CloseCode code);

// The text for a socket that failed or was closed by the other side.
QString socketFailureText(const QWebSocket& socket);

} // namespace parlune::speech
