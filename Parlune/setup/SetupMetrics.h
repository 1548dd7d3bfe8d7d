#pragma once

// The opt-in reporter of anonymous setup progress. With the user's consent each setup milestone is
// sent as one small POST whose body is nothing but the event's name; once-only milestones are sent
// at most once ever and repeatable ones at most ten times per UTC day. Consent, the once-only
// markers and the daily counters live in the application's preference store. Everything here runs
// on the main thread.

#include <QByteArray>
#include <QNetworkRequest>
#include <QObject>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Parlune/session/SessionServices.h"

namespace parlune {
class PreferenceDomain;
}

namespace parlune::setup {

enum class SetupMetricsEvent {
    guideOpened,
    modelsStarted,
    modelsReady,
    modelsFailed,
    permissionRequested,
    permissionReady,
    permissionNotGranted,
    recordingAttempted,
    recordingStarted,
    recordingFailed,
    firstCaption,
};

// The event's name on the wire and in its preference keys.
std::string_view wireName(SetupMetricsEvent event);
std::optional<SetupMetricsEvent> eventNamed(std::string_view wireName);
bool isOnceOnly(SetupMetricsEvent event);

// The endpoint every event goes to, set when the application is built (the PARLUNE_SETUP_EVENTS_ENDPOINT
// option); empty by default, and then nothing is ever sent. No other URL is used in production.
const QUrl& setupEventEndpoint();
// The page explaining what is shared: "/privacy#privacy-details" at the endpoint's origin; empty without one.
QUrl setupPrivacyDetailsURL(const QUrl& endpoint);
// {"schema":1,"event":"<wire name>"}, compact.
QByteArray setupEventBody(SetupMetricsEvent event);
// The POST for `event` to `endpoint`: JSON content type, the reporter's user agent and an 8 s bound;
// no other header (no locale, cookie or credential).
QNetworkRequest setupEventRequest(const QUrl& endpoint);

// Sends one prepared request. `done` runs once on the main thread with whether the event was
// accepted, unless the send was cancelled first.
class SetupMetricsTransport {
public:
    class Send {
    public:
        virtual ~Send() = default;
        // Abandons the transfer; `done` is not called afterwards.
        virtual void cancel() = 0;
    };

    virtual ~SetupMetricsTransport() = default;
    virtual std::unique_ptr<Send> send(const QNetworkRequest& request, const QByteArray& body,
                                       std::function<void(bool accepted)> done) = 0;
};

// The HTTP transport: one connection per event, sending the request's own headers and nothing else;
// follows no redirect, keeps no cookies and no cache, supplies no credential (to servers or proxies),
// verifies TLS as usual. Only a 2xx answer from exactly `endpoint` counts; a request for any other
// URL, or any request when `endpoint` is empty, fails without being sent.
class SetupMetricsNetworkTransport final : public SetupMetricsTransport {
public:
    // `endpoint` other than setupEventEndpoint() is for tests against a loopback server.
    explicit SetupMetricsNetworkTransport(QUrl endpoint = setupEventEndpoint());
    ~SetupMetricsNetworkTransport() override;

    std::unique_ptr<Send> send(const QNetworkRequest& request, const QByteArray& body,
                               std::function<void(bool accepted)> done) override;

private:
    QUrl m_endpoint;
};

struct SetupMetricsOptions {
    std::shared_ptr<SetupMetricsTransport> transport;           // null: the HTTP transport to the endpoint
    std::function<std::chrono::system_clock::time_point()> now; // null: the system clock
    QUrl endpoint = setupEventEndpoint();                       // tests only; empty: nothing is sent
};

class SetupMetrics final : public QObject, public session::SetupMetricsRecorder {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The application owns the setup-event reporter.")
    Q_PROPERTY(bool enabled READ enabled NOTIFY enabledChanged)
    Q_PROPERTY(bool hasChosen READ hasChosen NOTIFY hasChosenChanged)
    Q_PROPERTY(bool canSend READ canSend CONSTANT)

public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    using Options = SetupMetricsOptions;

    explicit SetupMetrics(std::shared_ptr<PreferenceDomain> defaults, Options options = {});
    ~SetupMetrics() override;

    bool enabled() const override { return m_enabled; }
    bool hasChosen() const { return m_hasChosen; }
    // Whether this build has an endpoint; without one no event is ever sent.
    bool canSend() const { return !m_endpoint.isEmpty(); }
    const QUrl& endpoint() const { return m_endpoint; }
    // Stores the answer; turning reporting off cancels every send in flight. Turning it on sends nothing.
    Q_INVOKABLE void setEnabled(bool enabled);

    // Fire and forget. Unknown names are ignored.
    void record(const std::string& event) override;
    void record(SetupMetricsEvent event);
    Q_INVOKABLE void recordEvent(const QString& wireName) { record(wireName.toStdString()); }

    // The daily cap of a repeatable event: whether it may be sent now, counting it when it may.
    bool allowsActionToday(SetupMetricsEvent event);

    // Sends queued or in flight.
    std::size_t pendingCount() const { return m_pending.size(); }

signals:
    void enabledChanged();
    void hasChosenChanged();

private:
    struct Pending {
        bool started = false;
        std::unique_ptr<SetupMetricsTransport::Send> send;
    };
    void run(std::int64_t number, SetupMetricsEvent event);

    std::shared_ptr<PreferenceDomain> m_defaults;
    std::shared_ptr<SetupMetricsTransport> m_transport;
    Clock m_now;
    QUrl m_endpoint;
    bool m_enabled = false;
    bool m_hasChosen = false;
    std::map<std::int64_t, Pending> m_pending;
    std::int64_t m_nextRequest = 0;
};

} // namespace parlune::setup
