/*
 * Signals from the sockets fill the public fields, so nothing is recorded until the test runs the
 * event loop. A new connection replaces the client and its request, while the events and both
 * counters go on adding up, which lets a test follow a reconnect. Sending goes to the newest
 * client and needs a connection first.
 */
#pragma once

// A WebSocket server on 127.0.0.1 playing the cloud service's side of a realtime session: it
// records what the client sends and how it closed, and sends whatever the test tells it to.

#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QNetworkRequest>
#include <QObject>
#include <QPointer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <functional>
#include <optional>

namespace parlune::speech::test {

class LoopbackRealtimeServer : public QObject {
    Q_OBJECT

public:
    LoopbackRealtimeServer() : m_server(QStringLiteral("loopback"), QWebSocketServer::NonSecureMode)
    {
        m_server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&m_server, &QWebSocketServer::newConnection, this, [this] {
            QWebSocket* socket = m_server.nextPendingConnection();
            // The server does not take ownership of the sockets it hands out, so the parent is
            // what frees this one.
            socket->setParent(this);
            client = socket;
            request = socket->request();
            ++connections;
            QObject::connect(socket, &QWebSocket::textMessageReceived, this, [this](const QString& text) {
                // Text that is not a JSON object turns into an empty object and is still recorded
                // as an event.
                const QJsonObject event = QJsonDocument::fromJson(text.toUtf8()).object();
                // Appended before the callback, so onEvent already finds the event in the list and
                // may answer it at once.
                events.append(event);
                if (onEvent)
                    onEvent(event);
            });
            QObject::connect(socket, &QWebSocket::disconnected, this, [this, socket] {
                closeCode = static_cast<int>(socket->closeCode());
                ++closes;
            });
        });
    }

    quint16 port() const { return m_server.serverPort(); }

    void send(const QJsonObject& event) { sendText(QString::fromUtf8(QJsonDocument(event).toJson())); }
    void sendText(const QString& text) { client->sendTextMessage(text); }
    void sendBinary(const QByteArray& data) { client->sendBinaryMessage(data); }

    QList<QJsonObject> eventsOfType(const QString& type) const
    {
        QList<QJsonObject> found;
        for (const QJsonObject& event : events) {
            if (event.value(QLatin1String("type")).toString() == type)
                found.append(event);
        }
        return found;
    }

    QList<QJsonObject> events;
    std::function<void(const QJsonObject&)> onEvent;
    QNetworkRequest request;
    // Null until the first connection, and again once the socket object is destroyed.
    QPointer<QWebSocket> client;
    // Empty until a client disconnects, then the code of the latest disconnect.
    std::optional<int> closeCode;
    int connections = 0;
    int closes = 0;

private:
    QWebSocketServer m_server;
};

} // namespace parlune::speech::test
