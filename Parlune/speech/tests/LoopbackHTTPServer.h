#pragma once

// A one-reply-per-request HTTP server on 127.0.0.1 playing an HTTP endpoint: it keeps the head and
// body of every request and answers each with the status (or the whole reply head) and body the test set,
// or with the raw bytes the test set.

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QTcpServer>
#include <QTcpSocket>

namespace parlune::speech::test {

class LoopbackHTTPServer : public QObject {
public:
    int status = 200;
    QByteArray replyHead; // status line and headers; empty: `status` with a JSON content type
    QByteArray replyBody;
    QByteArray rawReply;      // when set, the whole reply as it stands (a body cut short, say), then a close
    QList<QByteArray> heads;  // request line and headers of each request
    QList<QByteArray> bodies; // body of each request

    LoopbackHTTPServer()
    {
        m_server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&m_server, &QTcpServer::newConnection, this, [this] {
            QTcpSocket* socket = m_server.nextPendingConnection();
            QObject::connect(socket, &QTcpSocket::readyRead, this, [this, socket] { read(socket); });
        });
    }
    quint16 port() const { return m_server.serverPort(); }

private:
    void read(QTcpSocket* socket)
    {
        QByteArray& buffer = m_buffers[socket];
        buffer += socket->readAll();
        const qsizetype end = buffer.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        const QByteArray head = buffer.left(end);
        qsizetype length = 0;
        for (const QByteArray& line : head.split('\n')) {
            if (line.toLower().startsWith("content-length:"))
                length = line.mid(15).trimmed().toLongLong();
        }
        if (buffer.size() < end + 4 + length)
            return;
        heads.append(head);
        bodies.append(buffer.mid(end + 4, length));
        buffer.clear();
        if (!rawReply.isEmpty()) {
            socket->write(rawReply);
            socket->disconnectFromHost();
            return;
        }
        const QByteArray replyStart =
            replyHead.isEmpty() ? "HTTP/1.1 " + QByteArray::number(status) + " X\r\nContent-Type: application/json"
                                : replyHead;
        socket->write(replyStart + "\r\nContent-Length: " + QByteArray::number(replyBody.size()) +
                      "\r\nConnection: close\r\n\r\n" + replyBody);
        socket->disconnectFromHost();
    }

    QTcpServer m_server;
    QHash<QTcpSocket*, QByteArray> m_buffers;
};

inline QByteArray header(const QByteArray& head, const QByteArray& name)
{
    for (const QByteArray& line : head.split('\n')) {
        if (line.toLower().startsWith(name.toLower() + ":"))
            return line.mid(name.size() + 1).trimmed();
    }
    return {};
}

} // namespace parlune::speech::test
