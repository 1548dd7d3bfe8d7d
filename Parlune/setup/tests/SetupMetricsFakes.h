#pragma once

// Test doubles of the setup-event reporter: a transport that keeps every request in flight, and a
// reporter over it with a fixed clock and an in-memory preference store.

#include <QCoreApplication>

#include <chrono>
#include <memory>
#include <string_view>
#include <vector>

#include "Parlune/settings/PreferenceDomain.h"
#include "Parlune/setup/SetupMetrics.h"

namespace parlune::setup::test {

// Keeps every request; each send stays in flight until the test finishes or the reporter cancels it.
class FakeTransport final : public SetupMetricsTransport {
public:
    struct Sent {
        QNetworkRequest request;
        QByteArray body;
        std::function<void(bool)> done;
        bool cancelled = false;
    };
    std::vector<std::shared_ptr<Sent>> sent;

    std::unique_ptr<Send> send(const QNetworkRequest& request, const QByteArray& body,
                               std::function<void(bool)> done) override
    {
        auto entry = std::make_shared<Sent>(Sent{request, body, std::move(done)});
        sent.push_back(entry);
        return std::make_unique<FakeSend>(entry);
    }

    QList<QByteArray> bodies() const
    {
        QList<QByteArray> all;
        for (const auto& entry : sent)
            all.append(entry->body);
        return all;
    }

private:
    class FakeSend final : public Send {
    public:
        explicit FakeSend(std::shared_ptr<Sent> entry) : m_entry(std::move(entry)) {}
        void cancel() override { m_entry->cancelled = true; }

    private:
        std::shared_ptr<Sent> m_entry;
    };
};

inline constexpr std::int64_t testDay = 20000; // a UTC day number
inline std::chrono::system_clock::time_point atDay(std::int64_t number, int hour = 12)
{
    return std::chrono::system_clock::time_point(std::chrono::seconds(number * 86400 + hour * 3600));
}

// An endpoint as a build that sends events has one (the fake transport never reaches it).
inline const QUrl& testEndpoint()
{
    static const QUrl endpoint(QStringLiteral("https://setup.example.test/api/setup-events"));
    return endpoint;
}

struct Reporter {
    std::shared_ptr<InMemoryPreferences> defaults;
    std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
    std::chrono::system_clock::time_point now = atDay(testDay);
    std::unique_ptr<SetupMetrics> metrics;

    explicit Reporter(const nlohmann::json& stored = nlohmann::json::object(), QUrl endpoint = testEndpoint())
        : defaults(std::make_shared<InMemoryPreferences>(stored))
    {
        metrics = std::make_unique<SetupMetrics>(
            defaults, SetupMetrics::Options{transport, [this] { return now; }, std::move(endpoint)});
    }
    void recordAndRun(SetupMetricsEvent event, int times = 1)
    {
        for (int i = 0; i < times; ++i)
            metrics->record(event);
        QCoreApplication::processEvents();
    }
};

inline QByteArray body(std::string_view name)
{
    return QByteArray(R"({"schema":1,"event":")") + QByteArray(name.data(), qsizetype(name.size())) + R"("})";
}

} // namespace parlune::setup::test
