#pragma once

// Where the cloud clients connect, and the checks on what they put into requests.
// Production endpoints are TLS only; the one other form is a loopback address for tests, so no
// build can send the API key in the clear to a remote host.

#include <QString>
#include <QUrl>
#include <QUrlQuery>

#include <string>

#include "core/Error.h"

namespace parlune::speech {

class CloudEndpoint {
public:
    // wss:// and https:// to the service's API host.
    static CloudEndpoint production();
    // ws:// and http:// to 127.0.0.1 at `port`: for tests that play the service on loopback.
    static CloudEndpoint loopbackForTesting(quint16 port);

    QUrl webSocketUrl(const QString& path, const QUrlQuery& query) const;
    QUrl httpUrl(const QString& path) const;

private:
    CloudEndpoint(bool secure, QString host, int port) : m_secure(secure), m_host(std::move(host)), m_port(port) {}

    bool m_secure;
    QString m_host;
    int m_port;
};

inline constexpr const char* cloudAPIHost = "api.openai.com";

// A key that can go into the Authorization header as it stands: printable ASCII only, so no
// control character can end the header line and start another.
bool isUsableAPIKey(const QString& key);

// A language identifier as it may go into a request body: letters, digits and hyphens.
bool isLanguageIdentifier(const QString& identifier);

// A failure of the socket or of the HTTP transport; the message is the platform's description.
class CloudConnectionError : public Error {
public:
    using Error::Error;
};

} // namespace parlune::speech
