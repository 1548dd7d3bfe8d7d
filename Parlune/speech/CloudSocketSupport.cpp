/*
 * Carries a realtime socket from creation to disposal and converts JSON events on the way in and
 * out. An owner makes the socket, opens it with an authorized request, waits for the handshake,
 * exchanges messages and finally releases it. Failures to send are thrown, while a lost connection
 * is reported through the callback given at creation.
 */
#include "Parlune/speech/CloudSocketSupport.h"

#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QPointer>
#include <QStringDecoder>
#include <QTimer>
#include <QWebSocket>

#include <qcoro/qcorotimer.h>

#include "Parlune/speech/CloudEndpoint.h"

namespace parlune::speech {

std::optional<QJsonObject> parseServerEvent(const QByteArray& body)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    QJsonObject object = document.object();
    if (!object.value(QLatin1String("type")).isString())
        return std::nullopt;
    return object;
}

std::optional<QString> textMember(const QJsonObject& object, const QString& key)
{
    // A missing key yields an undefined value, which fails the same test as a value of another
    // type.
    const QJsonValue value = object.value(key);
    if (!value.isString())
        return std::nullopt;
    return value.toString();
}

QString serverErrorMessage(const QJsonObject& event, const QString& fallback)
{
    const QJsonValue error = event.value(QLatin1String("error"));
    if (error.isObject()) {
        if (auto message = textMember(error.toObject(), QStringLiteral("message")))
            return *message;
    }
    if (auto message = textMember(event, QStringLiteral("message")))
        return *message;
    return fallback;
}

std::optional<QString> compactJSONText(const QJsonObject& event)
{
    const QByteArray bytes = QJsonDocument(event).toJson(QJsonDocument::Compact);
    QStringDecoder decoder(QStringDecoder::Utf8);
    QString text = decoder(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

void sendJSONText(QWebSocket& socket, const QString& text)
{
    // The state is checked first, and a send that accepts no bytes also counts as a failure.
    if (socket.state() != QAbstractSocket::ConnectedState || socket.sendTextMessage(text) <= 0)
        throw CloudConnectionError(socketFailureText(socket).toStdString());
}

QNetworkRequest authorizedRequest(const QUrl& url, const QString& apiKey, const QString& safetyIdentifier)
{
    QNetworkRequest request(url);
    request.setRawHeader("Authorization", "Bearer " + apiKey.toLatin1());
    if (!safetyIdentifier.isEmpty())
        request.setRawHeader("OpenAI-Safety-Identifier", safetyIdentifier.toUtf8());
    return request;
}

QWebSocket* makeSocket(QObject* owner, std::function<void(const QByteArray&)> onMessage,
                       std::function<void(QWebSocket*)> onLost)
{
    auto* socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, owner);
    socket->setMaxAllowedIncomingMessageSize(maxServerMessageBytes);
    // Text is turned back into UTF-8 bytes so that both message kinds reach one handler.
    QObject::connect(socket, &QWebSocket::textMessageReceived, owner,
                     [onMessage](const QString& text) { onMessage(text.toUtf8()); });
    QObject::connect(socket, &QWebSocket::binaryMessageReceived, owner, onMessage);
    QObject::connect(socket, &QWebSocket::disconnected, owner, [onLost, socket] { onLost(socket); });
    // One failure can raise both an error and a disconnection, so onLost must cope with a second
    // call for the same socket.
    QObject::connect(socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), owner,
                     [onLost, socket](QAbstractSocket::SocketError) { onLost(socket); });
    return socket;
}

QCoro::Task<> waitForHandshake(QWebSocket* socket, std::function<bool()> keepWaiting, std::chrono::milliseconds timeout)
{
    // The socket may be deleted during a pause; the guarded pointer then becomes null and ends the
    // wait. The function returns normally in every case, so the caller must check the state
    // afterwards.
    const QPointer<QWebSocket> watched(socket);
    const QDeadlineTimer deadline(timeout);
    while (keepWaiting() && watched && watched->state() != QAbstractSocket::ConnectedState && !deadline.hasExpired()) {
        auto pause = QCoro::sleepFor(handshakePoll);
        co_await pause;
    }
}

void releaseSocket(QWebSocket* socket, QObject* listener, QWebSocketProtocol::CloseCode code)
{
    if (!socket)
        return;
    // Comes before closing or aborting, so that the disconnection caused here is not reported as a
    // loss. It works only if the listener is the owner given to makeSocket.
    QObject::disconnect(socket, nullptr, listener, nullptr);
    if (socket->state() == QAbstractSocket::ConnectedState) {
        // Deleting at once could drop the close frame still queued on the connection.
        QObject::connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
        // Deletes the socket after five seconds if the other side never completes the close. With
        // the socket as context, the timer does nothing once it is gone.
        QTimer::singleShot(5000, socket, &QObject::deleteLater);
        socket->close(code);
    } else {
        socket->abort();
        socket->deleteLater();
    }
}

QString socketFailureText(const QWebSocket& socket)
{
    if (!socket.closeReason().isEmpty())
        return socket.closeReason();
    // This value is also what a socket reports before any error has occurred, so its text would
    // explain nothing.
    if (socket.error() != QAbstractSocket::UnknownSocketError)
        return socket.errorString();
    return QStringLiteral("The connection to the service was closed");
}

} // namespace parlune::speech
