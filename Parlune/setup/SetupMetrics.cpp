#include "Parlune/setup/SetupMetrics.h"

#include <QAuthenticator>
#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QPointer>
#include <QTimer>

#include <array>

#include "Parlune/settings/AppSettings.h"
#include "Parlune/settings/PreferenceDomain.h"

namespace parlune::setup {

namespace {

struct EventInfo {
    SetupMetricsEvent event;
    std::string_view name;
    bool onceOnly;
};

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
constexpr std::int64_t secondsPerDay = 86400;

// Accepts nothing and hands out nothing, so no cookie is ever stored or sent.
class NoCookies final : public QNetworkCookieJar {
public:
    using QNetworkCookieJar::QNetworkCookieJar;
    QList<QNetworkCookie> cookiesForUrl(const QUrl&) const override { return {}; }
    bool setCookiesFromUrl(const QList<QNetworkCookie>&, const QUrl&) override { return false; }
};

class NetworkSend final : public SetupMetricsTransport::Send {
public:
    explicit NetworkSend(QNetworkReply* reply) : m_reply(reply) {}
    ~NetworkSend() override { cancel(); }
    void cancel() override
    {
        if (m_reply) {
            QNetworkReply* reply = m_reply;
            m_reply = nullptr;
            reply->disconnect();
            reply->abort();
            reply->deleteLater();
        }
    }

private:
    QPointer<QNetworkReply> m_reply;
};

// A send that failed before it started (a URL other than the endpoint).
class RefusedSend final : public SetupMetricsTransport::Send {
public:
    explicit RefusedSend(std::function<void(bool)> done)
    {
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
    static const QUrl endpoint(QStringLiteral("https://setup.parlune.app/api/setup-events"));
    return endpoint;
}

QByteArray setupEventBody(SetupMetricsEvent event)
{
    const std::string_view name = wireName(event);
    return QByteArray(R"({"schema":1,"event":")") + QByteArray(name.data(), static_cast<qsizetype>(name.size())) +
           QByteArray(R"("})");
}

QNetworkRequest setupEventRequest(const QUrl& endpoint)
{
    QNetworkRequest request(endpoint);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    request.setRawHeader("User-Agent", "Parlune-Setup/1");
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::AuthenticationReuseAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setTransferTimeout(timeoutMilliseconds);
    return request;
}

SetupMetricsNetworkTransport::SetupMetricsNetworkTransport(QUrl endpoint)
    : m_endpoint(std::move(endpoint)), m_network(std::make_unique<QNetworkAccessManager>())
{
    m_network->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    m_network->setCookieJar(new NoCookies(m_network.get()));
    m_network->setCache(nullptr);
    m_network->setTransferTimeout(timeoutMilliseconds);
    // No credential is ever supplied: a challenge left unanswered fails the request.
    QObject::connect(m_network.get(), &QNetworkAccessManager::authenticationRequired, m_network.get(),
                     [](QNetworkReply*, QAuthenticator*) {});
    QObject::connect(m_network.get(), &QNetworkAccessManager::proxyAuthenticationRequired, m_network.get(),
                     [](const QNetworkProxy&, QAuthenticator*) {});
}

SetupMetricsNetworkTransport::~SetupMetricsNetworkTransport() = default;

std::unique_ptr<SetupMetricsTransport::Send> SetupMetricsNetworkTransport::send(const QNetworkRequest& request,
                                                                                const QByteArray& body,
                                                                                std::function<void(bool)> done)
{
    if (request.url() != m_endpoint)
        return std::make_unique<RefusedSend>(std::move(done));
    QNetworkReply* reply = m_network->post(request, body);
    QObject::connect(reply, &QNetworkReply::finished, reply, [reply, endpoint = m_endpoint, done = std::move(done)] {
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const bool accepted =
            reply->error() == QNetworkReply::NoError && reply->url() == endpoint && status >= 200 && status <= 299;
        reply->deleteLater();
        done(accepted);
    });
    return std::make_unique<NetworkSend>(reply);
}

SetupMetrics::SetupMetrics(std::shared_ptr<PreferenceDomain> defaults, Options options)
    : m_defaults(std::move(defaults)), m_transport(std::move(options.transport)), m_now(std::move(options.now)),
      m_endpoint(std::move(options.endpoint))
{
    if (!m_transport)
        m_transport = std::make_shared<SetupMetricsNetworkTransport>(m_endpoint);
    if (!m_now)
        m_now = [] { return std::chrono::system_clock::now(); };
    if (const std::optional<bool> consent = m_defaults->boolValue(keys::setupMetricsConsent)) {
        m_enabled = *consent;
        m_hasChosen = true;
    }
}

SetupMetrics::~SetupMetrics() = default;

void SetupMetrics::setEnabled(bool enabled)
{
    const bool enabledChanges = m_enabled != enabled;
    const bool choiceChanges = !m_hasChosen;
    m_enabled = enabled;
    m_hasChosen = true;
    m_defaults->set(keys::setupMetricsConsent, enabled);
    if (!enabled) {
        std::map<std::int64_t, Pending> cancelled;
        cancelled.swap(m_pending);
        for (auto& [number, pending] : cancelled) {
            if (pending.send)
                pending.send->cancel();
        }
    }
    if (enabledChanges)
        emit enabledChanged();
    if (choiceChanges)
        emit hasChosenChanged();
}

void SetupMetrics::record(const std::string& event)
{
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
    if (!m_enabled)
        return;
    if (!isOnceOnly(event) && !allowsActionToday(event))
        return;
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
    found->second.send = m_transport->send(setupEventRequest(m_endpoint), setupEventBody(event), [this, number](bool) {
        // The outcome is dropped: no retry. Erased once the
        // transport has returned from this callback.
        QTimer::singleShot(0, this, [this, number] { m_pending.erase(number); });
    });
}

bool SetupMetrics::allowsActionToday(SetupMetricsEvent event)
{
    const std::string key = std::string(keys::setupMetricsActionPrefix) + std::string(wireName(event));
    const std::int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(m_now().time_since_epoch()).count();
    const std::int64_t today = seconds / secondsPerDay;
    std::int64_t previous = 0;
    if (const std::optional<nlohmann::json> entry = m_defaults->object(key); entry && entry->is_object()) {
        const auto day = entry->find("day");
        const auto count = entry->find("count");
        if (day != entry->end() && day->is_number_integer() && day->get<std::int64_t>() == today &&
            count != entry->end() && count->is_number_integer())
            previous = std::max<std::int64_t>(0, count->get<std::int64_t>());
    }
    if (previous >= dailyLimit)
        return false;
    m_defaults->set(key, nlohmann::json{{"day", today}, {"count", previous + 1}});
    return true;
}

} // namespace parlune::setup
