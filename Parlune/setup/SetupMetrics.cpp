/*
 * Reports setup steps as small JSON POSTs that carry a schema number and an event name, and sends
 * them only once the user has agreed. record() first applies the rule for the event, a lasting
 * mark for milestones or a daily count for repeatable actions, both kept in the preferences. It
 * then queues a numbered entry, and a zero timer hands that entry to the transport, which opens
 * one socket per request. The entry owns the running send until its callback erases it, so turning
 * sharing off can cancel whatever is queued or under way.
 */
#include "Parlune/setup/SetupMetrics.h"

#include <QAuthenticator>
#include <QNetworkProxy>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>

#include <array>
#include <utility>

#include "Parlune/settings/AppSettings.h"
#include "Parlune/settings/PreferenceDomain.h"

namespace parlune::setup {

namespace {

struct EventInfo {
    SetupMetricsEvent event;
    std::string_view name;
    bool onceOnly;
};

// info() indexes this table by enumerator value, so the rows must stand in the order of the enum.
// The names are also part of the preference keys; changing one would forget its stored mark or
// count.
constexpr std::array<EventInfo, 11> events{{
    {SetupMetricsEvent::guideOpened, "guide_opened", true},
    {SetupMetricsEvent::modelsStarted, "models_started", false},
    {SetupMetricsEvent::modelsReady, "models_ready", true},
    {SetupMetricsEvent::modelsFailed, "models_failed", false},
    {SetupMetricsEvent::permissionRequested, "permission_requested", false},
    {SetupMetricsEvent::permissionReady, "permission_ready", true},
    {SetupMetricsEvent::permissionNotGranted, "permission_not_granted", false},
    {SetupMetricsEvent::recordingAttempted, "recording_attempted", false},
    {SetupMetricsEvent::recordingStarted, "recording_started", true},
    {SetupMetricsEvent::recordingFailed, "recording_failed", false},
    {SetupMetricsEvent::firstCaption, "first_caption", true},
}};

const EventInfo& info(SetupMetricsEvent event)
{
    return events[static_cast<std::size_t>(event)];
}

constexpr int timeoutMilliseconds = 8000;
constexpr int dailyLimit = 10;
// Days are whole days since the epoch, so the daily count starts again at midnight UTC.
constexpr std::int64_t secondsPerDay = 86400;

// One POST over a socket of its own, HTTP/1.1 with "Connection: close": the request carries exactly
// the headers it was given (Qt's HTTP stack would add the user's locale as Accept-Language), no
// cookie is kept, nothing is cached and no redirect or challenge is ever followed.
class SocketSend final : public SetupMetricsTransport::Send {
public:
    // Starts connecting at once. The callback runs at most once, and not at all after cancel() or
    // destruction.
    SocketSend(const QNetworkRequest& request, const QByteArray& body, std::function<void(bool)> done)
        : m_done(std::move(done))
    {
        const QUrl url = request.url();
        const bool tls = url.scheme() == QLatin1String("https");
        if (tls)
            m_socket = std::make_unique<QSslSocket>();
        else
            m_socket = std::make_unique<QTcpSocket>();
        // Built now and copied into the lambdas, because the request and body are references that
        // may be gone by the time the connection is up.
        const QByteArray message = requestMessage(request, body);
        QAbstractSocket* socket = m_socket.get();
        // A TLS socket reports connected before its handshake. Waiting for encrypted means that
        // nothing is written when the handshake fails.
        if (auto* secure = qobject_cast<QSslSocket*>(socket))
            QObject::connect(secure, &QSslSocket::encrypted, socket, [socket, message] { socket->write(message); });
        else
            QObject::connect(socket, &QAbstractSocket::connected, socket,
                             [socket, message] { socket->write(message); });
        QObject::connect(socket, &QAbstractSocket::readyRead, socket, [this] { readAnswer(); });
        // A connection that closes before a full status line has arrived counts as a failure;
        // after a verdict these signals are already disconnected.
        QObject::connect(socket, &QAbstractSocket::disconnected, socket, [this] { finish(false); });
        QObject::connect(socket, &QAbstractSocket::errorOccurred, socket, [this] { finish(false); });
        // No credential for a proxy: the challenge stays unanswered and the send fails.
        QObject::connect(socket, &QAbstractSocket::proxyAuthenticationRequired, socket,
                         [](const QNetworkProxy&, QAuthenticator*) {});
        m_timer.setSingleShot(true);
        QObject::connect(&m_timer, &QTimer::timeout, socket, [this] { finish(false); });
        // Started once and not restarted by incoming data, so it limits the whole exchange from
        // connecting to the status line.
        m_timer.start(request.transferTimeout() > 0 ? request.transferTimeout() : timeoutMilliseconds);
        const QString host = url.host(QUrl::FullyEncoded);
        if (auto* secure = qobject_cast<QSslSocket*>(socket))
            secure->connectToHostEncrypted(host, static_cast<quint16>(url.port(443)));
        else
            socket->connectToHost(host, static_cast<quint16>(url.port(80)));
    }
    ~SocketSend() override
    {
        // Destroying a send is a silent cancel: the callback is dropped, not called with false.
        cancel();
        if (m_socket)
            m_socket.release()->deleteLater(); // it may be inside one of its own signals
    }

    void cancel() override
    {
        m_done = nullptr;
        m_timer.stop();
        if (m_socket) {
            // With no arguments this is QObject's disconnect, which drops the signal connections;
            // abort() closes the network connection. In the other order, signals from abort()
            // would still reach finish().
            m_socket->disconnect();
            m_socket->abort();
        }
    }

private:
    static QByteArray requestMessage(const QNetworkRequest& request, const QByteArray& body)
    {
        const QUrl url = request.url();
        QByteArray target = url.path(QUrl::FullyEncoded).toLatin1();
        if (target.isEmpty())
            target = "/";
        if (url.hasQuery())
            target += "?" + url.query(QUrl::FullyEncoded).toLatin1();
        QByteArray host = url.host(QUrl::FullyEncoded).toLatin1();
        // port() is -1 when the URL names none, and Host then goes without one. An explicit 8443
        // gives "host:8443".
        if (url.port() != -1)
            host += ":" + QByteArray::number(url.port());
        QByteArray message = "POST " + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
        for (const QByteArray& name : request.rawHeaderList())
            message += name + ": " + request.rawHeader(name) + "\r\n";
        message += "Content-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        return message;
    }

    // The verdict is the status line's code: 2xx only.
    void readAnswer()
    {
        // The status line may arrive in pieces, so bytes are collected until the first CRLF. What
        // follows it is not looked at.
        m_answer += m_socket->readAll();
        const qsizetype lineEnd = m_answer.indexOf("\r\n");
        if (lineEnd < 0) {
            // Stops a peer that sends no line end from growing the buffer until the timeout.
            if (m_answer.size() > 8192)
                finish(false);
            return;
        }
        const QList<QByteArray> parts = m_answer.left(lineEnd).split(' ');
        bool number = false;
        // "HTTP/1.1 204 No Content" splits into a second part of 204 and is accepted. "HTTP/1.1
        // 302 Found" is a failure, as is an answer that does not begin with "HTTP/1.".
        const int status = parts.size() >= 2 && parts[0].startsWith("HTTP/1.") ? parts[1].toInt(&number) : 0;
        finish(number && status >= 200 && status <= 299);
    }

    void finish(bool accepted)
    {
        // Taking the callback out makes the first outcome the final one. An error is often
        // followed by a disconnect, and that second call finds nothing to do.
        auto done = std::exchange(m_done, nullptr);
        if (!done)
            return;
        m_timer.stop();
        // The socket is closed later, outside its own signal.
        m_socket->disconnect();
        QAbstractSocket* socket = m_socket.release();
        socket->abort();
        socket->deleteLater();
        // Comes last because the callback may destroy this object; no member is used after it.
        done(accepted);
    }

    std::function<void(bool)> m_done;
    std::unique_ptr<QAbstractSocket> m_socket;
    QTimer m_timer;
    QByteArray m_answer;
};

// A send that failed before it started (a URL other than the endpoint).
class RefusedSend final : public SetupMetricsTransport::Send {
public:
    explicit RefusedSend(std::function<void(bool)> done)
    {
        // Deferred so that the callback cannot run before send() has returned its handle. Tied to
        // m_context, it is dropped if this object goes first.
        QTimer::singleShot(0, &m_context, [done = std::move(done)] { done(false); });
    }
    void cancel() override { m_context.disconnect(); }

private:
    QObject m_context;
};

} // namespace

std::string_view wireName(SetupMetricsEvent event)
{
    return info(event).name;
}

std::optional<SetupMetricsEvent> eventNamed(std::string_view name)
{
    // The match is exact and case-sensitive, and an unknown name gives nullopt.
    for (const EventInfo& entry : events) {
        if (entry.name == name)
            return entry.event;
    }
    return std::nullopt;
}

bool isOnceOnly(SetupMetricsEvent event)
{
    return info(event).onceOnly;
}

const QUrl& setupEventEndpoint()
{
    static const QUrl endpoint(QString::fromUtf8(PARLUNE_SETUP_EVENTS_ENDPOINT));
    return endpoint;
}

QUrl setupPrivacyDetailsURL(const QUrl& endpoint)
{
    if (endpoint.isEmpty())
        return {};
    // Scheme, host and port stay as they are, so the page is on the server that receives the
    // events. Without an endpoint the result is an empty URL.
    QUrl page = endpoint.adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment);
    page.setPath(QStringLiteral("/privacy"));
    page.setFragment(QStringLiteral("privacy-details"));
    return page;
}

QByteArray setupEventBody(SetupMetricsEvent event)
{
    const std::string_view name = wireName(event);
    // The names are lower-case letters and underscores, so they need no JSON escaping:
    // {"schema":1,"event":"models_ready"}.
    return QByteArray(R"({"schema":1,"event":")") + QByteArray(name.data(), static_cast<qsizetype>(name.size())) +
           QByteArray(R"("})");
}

QNetworkRequest setupEventRequest(const QUrl& endpoint)
{
    QNetworkRequest request(endpoint);
    // Qt lists this header among the raw ones too, which is where SocketSend picks up what it
    // writes.
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    request.setRawHeader("User-Agent", "Parlune-Setup/1");
    request.setTransferTimeout(timeoutMilliseconds);
    return request;
}

SetupMetricsNetworkTransport::SetupMetricsNetworkTransport(QUrl endpoint) : m_endpoint(std::move(endpoint)) {}

SetupMetricsNetworkTransport::~SetupMetricsNetworkTransport() = default;

std::unique_ptr<SetupMetricsTransport::Send> SetupMetricsNetworkTransport::send(const QNetworkRequest& request,
                                                                                const QByteArray& body,
                                                                                std::function<void(bool)> done)
{
    const QString scheme = m_endpoint.scheme();
    // Only a request for exactly the configured endpoint goes out. Others still get an answer, a
    // later call of the callback with false.
    if (m_endpoint.isEmpty() || request.url() != m_endpoint ||
        (scheme != QLatin1String("https") && scheme != QLatin1String("http")))
        return std::make_unique<RefusedSend>(std::move(done));
    return std::make_unique<SocketSend>(request, body, std::move(done));
}

SetupMetrics::SetupMetrics(std::shared_ptr<PreferenceDomain> defaults, Options options)
    : m_defaults(std::move(defaults)), m_transport(std::move(options.transport)), m_now(std::move(options.now)),
      m_endpoint(std::move(options.endpoint))
{
    if (!m_transport)
        m_transport = std::make_shared<SetupMetricsNetworkTransport>(m_endpoint);
    if (!m_now)
        m_now = [] { return std::chrono::system_clock::now(); };
    // No stored Boolean means the user has not been asked yet; a stored false is a choice as much
    // as true.
    if (const std::optional<bool> consent = m_defaults->boolValue(keys::setupMetricsConsent)) {
        m_enabled = *consent;
        m_hasChosen = true;
    }
}

SetupMetrics::~SetupMetrics() = default;

void SetupMetrics::setEnabled(bool enabled)
{
    // Both are worked out before the members change, so a signal goes out only for a real change.
    // A first "no" while already off emits hasChosenChanged alone.
    const bool enabledChanges = m_enabled != enabled;
    const bool choiceChanges = !m_hasChosen;
    m_enabled = enabled;
    m_hasChosen = true;
    m_defaults->set(keys::setupMetricsConsent, enabled);
    if (!enabled) {
        std::map<std::int64_t, Pending> cancelled;
        // Emptying m_pending first means the loop walks a map that nothing else can change. Timers
        // already queued by record() then find no entry and do nothing.
        cancelled.swap(m_pending);
        for (auto& [number, pending] : cancelled) {
            if (pending.send)
                pending.send->cancel();
        }
    }
    // Emitted last, when the members, the stored answer and the pending sends agree, so a listener
    // that calls back sees the final state.
    if (enabledChanges)
        emit enabledChanged();
    if (choiceChanges)
        emit hasChosenChanged();
}

void SetupMetrics::record(const std::string& event)
{
    // A name that is not in the table is ignored without an error.
    if (const std::optional<SetupMetricsEvent> known = eventNamed(event))
        record(*known);
}

void SetupMetrics::record(SetupMetricsEvent event)
{
    const std::string name(wireName(event));
    if (isOnceOnly(event)) {
        // Marked even while reporting is off, so a milestone reached then is never sent later.
        const std::string key = std::string(keys::setupMetricsObservedPrefix) + name;
        if (m_defaults->boolValue(key).value_or(false))
            return;
        m_defaults->set(key, true);
    }
    // A build without an endpoint sends nothing, whatever the stored answer.
    if (!m_enabled || !canSend())
        return;
    // Must stay after the consent check, because it uses up one of the day's sends whenever it
    // says yes.
    if (!isOnceOnly(event) && !allowsActionToday(event))
        return;
    // The timer gets a number, not a pointer, so an entry cancelled in the meantime is simply not
    // found.
    const std::int64_t number = ++m_nextRequest;
    m_pending.emplace(number, Pending{});
    // The timer's context is this reporter: a send never outlives it, nor keeps it alive.
    QTimer::singleShot(0, this, [this, number, event] { run(number, event); });
}

void SetupMetrics::run(std::int64_t number, SetupMetricsEvent event)
{
    const auto found = m_pending.find(number);
    if (found == m_pending.end() || found->second.started)
        return; // cancelled before it ran
    found->second.started = true;
    // The transport may call back before send() returns. Erasing from a later timer keeps the
    // entry alive for this assignment and avoids destroying a send inside its own callback.
    found->second.send = m_transport->send(setupEventRequest(m_endpoint), setupEventBody(event), [this, number](bool) {
        // The outcome is dropped: no retry. Erased once the
        // transport has returned from this callback.
        QTimer::singleShot(0, this, [this, number] { m_pending.erase(number); });
    });
}

// Not a plain query: a true result has already been counted in the preferences, so call it once
// per event and only when a send will follow.
bool SetupMetrics::allowsActionToday(SetupMetricsEvent event)
{
    const std::string key = std::string(keys::setupMetricsActionPrefix) + std::string(wireName(event));
    const std::int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(m_now().time_since_epoch()).count();
    const std::int64_t today = seconds / secondsPerDay;
    // A missing or malformed entry, or one from another day, counts as no sends today, and a
    // negative count is raised to zero.
    std::int64_t previous = 0;
    if (const std::optional<nlohmann::json> entry = m_defaults->object(key); entry && entry->is_object()) {
        const auto day = entry->find("day");
        const auto count = entry->find("count");
        if (day != entry->end() && day->is_number_integer() && day->get<std::int64_t>() == today &&
            count != entry->end() && count->is_number_integer())
            previous = std::max<std::int64_t>(0, count->get<std::int64_t>());
    }
    // The tenth event finds 9, stores 10 and goes out; the eleventh finds 10 and is refused
    // without a write.
    if (previous >= dailyLimit)
        return false;
    m_defaults->set(key, nlohmann::json{{"day", today}, {"count", previous + 1}});
    return true;
}

} // namespace parlune::setup
