#pragma once

// Pieces the two realtime socket clients share.

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QWebSocketProtocol>

#include <chrono>
#include <optional>

class QWebSocket;

namespace parlune::speech {

// How often a wait on the socket looks again. The waits poll rather than await a signal: QCoro's
// signal awaiter is resumed through a queued call, and a second emission queued before the first is
// delivered would reach an awaiter that is already gone.
inline constexpr std::chrono::milliseconds handshakePoll{5};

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

// Stops listening to `socket`, closes it with `code` (or aborts a handshake still under way) and
// deletes it once the close handshake is over.
void releaseSocket(QWebSocket* socket, QObject* listener, QWebSocketProtocol::CloseCode code);

// The text for a socket that failed or was closed by the other side.
QString socketFailureText(const QWebSocket& socket);

} // namespace parlune::speech
