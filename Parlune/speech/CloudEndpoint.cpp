/*
 * Builds socket and HTTP URLs from one fixed choice of security, host and port, and checks texts
 * before they enter a request. The security flag alone picks the scheme, so both kinds of URL
 * agree.
 */
#include "Parlune/speech/CloudEndpoint.h"

namespace parlune::speech {

CloudEndpoint CloudEndpoint::production()
{
    // Port -1 leaves the port out of the URL, so the scheme's default applies.
    return CloudEndpoint(true, QString::fromLatin1(cloudAPIHost), -1);
}

CloudEndpoint CloudEndpoint::loopbackForTesting(quint16 port)
{
    return CloudEndpoint(false, QStringLiteral("127.0.0.1"), port);
}

QUrl CloudEndpoint::webSocketUrl(const QString& path, const QUrlQuery& query) const
{
    QUrl url;
    url.setScheme(m_secure ? QStringLiteral("wss") : QStringLiteral("ws"));
    url.setHost(m_host);
    url.setPort(m_port);
    url.setPath(path);
    url.setQuery(query);
    return url;
}

QUrl CloudEndpoint::httpUrl(const QString& path) const
{
    QUrl url;
    url.setScheme(m_secure ? QStringLiteral("https") : QStringLiteral("http"));
    url.setHost(m_host);
    url.setPort(m_port);
    url.setPath(path);
    return url;
}

bool isUsableAPIKey(const QString& key)
{
    for (QChar c : key) {
        if (c.unicode() < 0x20 || c.unicode() > 0x7e)
            return false;
    }
    return true;
}

bool isLanguageIdentifier(const QString& identifier)
{
    // Needed because the loop below would accept an empty text.
    if (identifier.isEmpty())
        return false;
    for (QChar c : identifier) {
        const char16_t u = c.unicode();
        const bool ok = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '-';
        if (!ok)
            return false;
    }
    return true;
}

} // namespace parlune::speech
