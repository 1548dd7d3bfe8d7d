// The setup-event reporter over a fake transport, clock and preference store (consent, once-only
// events, the daily cap, cancellation), and its HTTP transport against a loopback server.

#include <QSignalSpy>
#include <QTest>

#include "Parlune/settings/PreferenceDomain.h"
#include "Parlune/setup/SetupMetrics.h"
#include "Parlune/setup/tests/SetupMetricsFakes.h"
#include "Parlune/speech/tests/LoopbackHTTPServer.h"

using namespace parlune;
using namespace parlune::setup;
using namespace parlune::setup::test;
using namespace std::chrono;

namespace {

// An HTTP/1.1 server on 127.0.0.1 that answers every request with the head the test set, keeping
// the request lines, headers and bodies.
// The reporter's endpoint on a loopback server that answers 204 unless a test sets another reply.
struct LoopbackServer : speech::test::LoopbackHTTPServer {
    // A reply head is the status line plus optional header lines joined by "\r\n", with no
    // trailing line break, as in the other heads set in this file.
    LoopbackServer() { replyHead = "HTTP/1.1 204 No Content"; }
    // The path is substituted last, so a '%' inside it is not taken for a placeholder. A query may
    // be part of it: "/api/setup-events?x=1" parses into a URL that differs from the default one
    // only by its query.
    QUrl url(const QString& path = QStringLiteral("/api/setup-events")) const
    {
        return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port()).arg(path));
    }
};

// Lower-cases the names because HTTP header names are case-insensitive: "User-Agent:
// Parlune-Setup/1\r" becomes "user-agent". The loop starts at 1 to skip the request line. A line
// without a colon yields an empty name, which the allow-list in
// noCookieCredentialOrIdentifierIsSent would reject.
QList<QByteArray> headerNames(const QByteArray& head)
{
    QList<QByteArray> names;
    const QList<QByteArray> lines = head.split('\n');
    for (qsizetype i = 1; i < lines.size(); ++i)
        names.append(lines[i].left(lines[i].indexOf(':')).trimmed().toLower());
    return names;
}

// Sends through the HTTP transport and waits for its verdict.
std::optional<bool> sendThrough(SetupMetricsNetworkTransport& transport, const QUrl& url)
{
    // Stays empty until the transport reports, so a timeout after 10 s compares unequal to both
    // optional(true) and optional(false). A test expecting a refusal therefore cannot pass merely
    // because no verdict came.
    std::optional<bool> accepted;
    // The request is built for `url` whatever endpoint the transport was given, which lets tests
    // pair a transport with a foreign URL. The handle is held in a local so that it outlives the
    // wait below.
    auto send = transport.send(setupEventRequest(url), setupEventBody(SetupMetricsEvent::firstCaption),
                               [&accepted](bool result) { accepted = result; });
    (void)QTest::qWaitFor([&accepted] { return accepted.has_value(); }, 10000);
    return accepted;
}

} // namespace

// Each private slot is one test run by Qt Test, and a slot ending in _data supplies the rows for
// the slot of the same name. Tests build their own reporter, store and server, so none depends on
// another's state or on the order of running. With a Reporter, record() only queues a send;
// processing events, as recordAndRun does, hands it to the fake transport.
class SetupMetricsTest : public QObject {
    Q_OBJECT

private slots:
    void bodiesAreTheCompactWireText()
    {
        QCOMPARE(setupEventBody(SetupMetricsEvent::firstCaption),
                 QByteArray(R"({"schema":1,"event":"first_caption"})"));
        // The text around the name takes 23 bytes, so "first_caption" (13) gives 36 and
        // "permission_not_granted" (22) gives 45. A stray space or line break in the JSON would
        // change these sizes.
        QCOMPARE(setupEventBody(SetupMetricsEvent::firstCaption).size(), 36);
        QCOMPARE(setupEventBody(SetupMetricsEvent::permissionNotGranted).size(), 45);
        QCOMPARE(eventNamed("models_failed"), std::optional(SetupMetricsEvent::modelsFailed));
        // "models" is a prefix of several wire names; only a full match names an event.
        QVERIFY(!eventNamed("models"));
    }

    void consentIsStoredAndReadBack_data()
    {
        QTest::addColumn<QByteArray>("stored");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<bool>("hasChosen");
        // "No answer" and "declined" both leave reporting off; hasChosen is what tells them apart.
        QTest::newRow("no answer") << QByteArray("{}") << false << false;
        QTest::newRow("agreed") << QByteArray(R"({"setupMetricsConsentV1":true})") << true << true;
        QTest::newRow("declined") << QByteArray(R"({"setupMetricsConsentV1":false})") << false << true;
        // A stored number 1 is not converted to true: it counts as no answer, so consent has to be
        // a real JSON boolean.
        QTest::newRow("not a boolean") << QByteArray(R"({"setupMetricsConsentV1":1})") << false << false;
    }
    void consentIsStoredAndReadBack()
    {
        QFETCH(QByteArray, stored);
        QFETCH(bool, enabled);
        QFETCH(bool, hasChosen);
        Reporter reporter(nlohmann::json::parse(stored.toStdString()));
        QCOMPARE(reporter.metrics->enabled(), enabled);
        QCOMPARE(reporter.metrics->hasChosen(), hasChosen);
    }

    void answeringNotifiesOnlyOnChangeAndPersists()
    {
        Reporter reporter;
        QSignalSpy enabledChanged(reporter.metrics.get(), &SetupMetrics::enabledChanged);
        QSignalSpy chosenChanged(reporter.metrics.get(), &SetupMetrics::hasChosenChanged);
        // Reporting is off to begin with, so declining leaves `enabled` unchanged and only
        // hasChosen flips from false to true.
        reporter.metrics->setEnabled(false);
        QCOMPARE(enabledChanged.size(), 0);
        QCOMPARE(chosenChanged.size(), 1);
        reporter.metrics->setEnabled(true);
        // Repeating the same answer must stay silent, which is why enabledChanged remains at 1.
        reporter.metrics->setEnabled(true);
        QCOMPARE(enabledChanged.size(), 1);
        QCOMPARE(chosenChanged.size(), 1);
        reporter.metrics->setEnabled(false);
        QCOMPARE(reporter.defaults->boolValue("setupMetricsConsentV1"), std::optional(false));
        // A second reporter over the same store stands for the next launch: it must take its state
        // from the stored answer alone. The empty function in the options selects the system
        // clock.
        SetupMetrics again(reporter.defaults, {reporter.transport, {}, testEndpoint()});
        QVERIFY(!again.enabled());
        QVERIFY(again.hasChosen());
        QVERIFY(reporter.transport->sent.empty()); // answering sends nothing by itself
    }

    void onceOnlyEventsAreSentOnceEverAndNeverAfterOccurringWhileOff()
    {
        Reporter reporter;
        reporter.recordAndRun(SetupMetricsEvent::modelsReady); // off: marked, not sent
        reporter.metrics->setEnabled(true);
        reporter.recordAndRun(SetupMetricsEvent::modelsReady);
        // Both calls are made before events are processed, and the fake transport does not finish
        // a send by itself. The second one is therefore dropped without waiting for the first to
        // be delivered or accepted.
        reporter.recordAndRun(SetupMetricsEvent::firstCaption, 2);
        QCOMPARE(reporter.transport->bodies(), QList<QByteArray>{body("first_caption")});
        QCOMPARE(reporter.defaults->boolValue("setupMetricsV1.observed.models_ready"), std::optional(true));
        const QNetworkRequest& request = reporter.transport->sent[0]->request;
        QCOMPARE(request.url(), testEndpoint());
        QCOMPARE(request.rawHeader("User-Agent"), QByteArray("Parlune-Setup/1"));
        QCOMPARE(request.header(QNetworkRequest::ContentTypeHeader).toString(), QString("application/json"));
    }

    void repeatableEventsAreCappedAtTenPerUtcDay()
    {
        Reporter reporter(nlohmann::json{{"setupMetricsConsentV1", true}});
        // Hours 0 and 23 of day 20000 lie in the same UTC day, so both batches share one counter.
        // The reporter's clock reads `now` at every call, so assigning it takes effect with the
        // next record.
        reporter.now = atDay(testDay, 0);
        reporter.recordAndRun(SetupMetricsEvent::modelsStarted, 6);
        reporter.now = atDay(testDay, 23);
        reporter.recordAndRun(SetupMetricsEvent::modelsStarted, 6);
        QCOMPARE(reporter.transport->sent.size(), 10u);
        // Of 12 attempts the first batch uses 6 and the second the remaining 4. The last two are
        // refused without being counted, so the stored count stops at 10.
        const nlohmann::json capped{{"day", testDay}, {"count", 10}};
        QCOMPARE(reporter.defaults->object("setupMetricsV1.action.models_started"), std::optional(capped));

        // Midnight UTC starts a new allowance. The entry under the same key is replaced by the new
        // day with a count of 1, so old days do not pile up in the store.
        reporter.now = atDay(testDay + 1, 0);
        reporter.recordAndRun(SetupMetricsEvent::modelsStarted);
        QCOMPARE(reporter.transport->sent.size(), 11u);
        const nlohmann::json nextDay{{"day", testDay + 1}, {"count", 1}};
        QCOMPARE(reporter.defaults->object("setupMetricsV1.action.models_started"), std::optional(nextDay));
    }

    void storedCountersThatAreOddCountFromZero_data()
    {
        QTest::addColumn<QByteArray>("entry");
        // The day in these rows must equal testDay (20000) for them to test the count. Taken at
        // face value, -5 would become -4 and allow 15 sends that day instead of 10.
        QTest::newRow("negative count today") << QByteArray(R"({"day":20000,"count":-5})");
        // A full counter blocks only its own day: 19999 differs from today's 20000, so its 10 is
        // disregarded.
        QTest::newRow("full count yesterday") << QByteArray(R"({"day":19999,"count":10})");
        // Converting the string to a number would make this a full counter for today and block the
        // send.
        QTest::newRow("day not an integer") << QByteArray(R"({"day":"20000","count":10})");
        // Truncating 9.5 to 9 would store 10 after this send; the expected count is 1 because a
        // non-integer is discarded.
        QTest::newRow("count not an integer") << QByteArray(R"({"day":20000,"count":9.5})");
        QTest::newRow("not a dictionary") << QByteArray(R"(7)");
    }
    void storedCountersThatAreOddCountFromZero()
    {
        QFETCH(QByteArray, entry);
        Reporter reporter(
            nlohmann::json{{"setupMetricsConsentV1", true},
                           {"setupMetricsV1.action.recording_failed", nlohmann::json::parse(entry.toStdString())}});
        // Whatever the row held, the event must go out and the entry must be rewritten in good
        // form as day 20000, count 1.
        reporter.recordAndRun(SetupMetricsEvent::recordingFailed);
        QCOMPARE(reporter.transport->sent.size(), 1u);
        const nlohmann::json counted{{"day", testDay}, {"count", 1}};
        QCOMPARE(reporter.defaults->object("setupMetricsV1.action.recording_failed"), std::optional(counted));
    }

    void repeatableEventsWhileOffLeaveTheStoreAlone()
    {
        Reporter reporter(nlohmann::json{{"setupMetricsConsentV1", false}});
        // The whole store is compared, so a counter, a marker or any other new key would fail the
        // test. Repeatable events differ here from once-only ones, which are marked even while
        // reporting is off.
        const nlohmann::json before = reporter.defaults->dictionaryRepresentation();
        reporter.recordAndRun(SetupMetricsEvent::recordingAttempted, 3);
        reporter.metrics->record("no_such_event");
        QVERIFY(reporter.defaults->dictionaryRepresentation() == before);
        QVERIFY(reporter.transport->sent.empty());
    }

    void turningReportingOffCancelsEverySendInFlightOrQueued()
    {
        Reporter reporter(nlohmann::json{{"setupMetricsConsentV1", true}});
        reporter.recordAndRun(SetupMetricsEvent::modelsStarted, 3);
        // Calling record() without processing events keeps this one in the queue: three in flight
        // plus one queued makes 4 pending.
        reporter.metrics->record(SetupMetricsEvent::modelsFailed); // queued, not yet handed over
        QCOMPARE(reporter.metrics->pendingCount(), 4u);
        reporter.metrics->setEnabled(false);
        QCOMPARE(reporter.metrics->pendingCount(), 0u);
        // Gives the queued hand-over its chance to run after the cancellation. It must not reach
        // the transport, so the number sent stays at 3.
        QCoreApplication::processEvents();
        QCOMPARE(reporter.transport->sent.size(), 3u);
        for (const auto& sent : reporter.transport->sent)
            QVERIFY(sent->cancelled);
    }

    void finishedSendsLeaveNothingPendingAndAreNotRetried()
    {
        Reporter reporter(nlohmann::json{{"setupMetricsConsentV1", true}});
        reporter.recordAndRun(SetupMetricsEvent::recordingFailed, 2);
        // A refused send is dropped just like an accepted one. The check below keeps the event
        // loop running until the entries are gone, so their removal need not happen inside done().
        reporter.transport->sent[0]->done(false);
        reporter.transport->sent[1]->done(true);
        QTRY_COMPARE(reporter.metrics->pendingCount(), 0u);
        QCOMPARE(reporter.transport->sent.size(), 2u);
    }

    void onlyA2xxFromTheExactEndpointCounts_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("204") << QByteArray("HTTP/1.1 204 No Content") << true;
        QTest::newRow("200") << QByteArray("HTTP/1.1 200 OK") << true;
        QTest::newRow("500") << QByteArray("HTTP/1.1 500 Server Error") << false;
        QTest::newRow("404") << QByteArray("HTTP/1.1 404 Not Found") << false;
        // This redirect points back at the endpoint itself, so following it would show up as a
        // second request on the same server.
        QTest::newRow("302 is not followed")
            << QByteArray("HTTP/1.1 302 Found\r\nLocation: /api/setup-events") << false;
        QTest::newRow("301 elsewhere is not followed")
            << QByteArray("HTTP/1.1 301 Moved\r\nLocation: /elsewhere") << false;
    }
    void onlyA2xxFromTheExactEndpointCounts()
    {
        QFETCH(QByteArray, reply);
        QFETCH(bool, accepted);
        LoopbackServer server;
        server.replyHead = reply;
        SetupMetricsNetworkTransport transport(server.url());
        QCOMPARE(sendThrough(transport, server.url()), std::optional(accepted));
        QTest::qWait(100); // time for a redirect to be followed, which must not happen
        // Exactly one request per row: neither a redirect nor an error status may lead to another.
        QCOMPARE(server.heads.size(), 1);
        QVERIFY(server.heads[0].startsWith("POST /api/setup-events HTTP/1.1"));
        QCOMPARE(server.bodies[0], QByteArray(R"({"schema":1,"event":"first_caption"})"));
    }

    void noCookieCredentialOrIdentifierIsSent()
    {
        LoopbackServer server;
        // The first answer plants a cookie and offers a Basic challenge. The second request goes
        // through the same transport, so a kept cookie would appear in its headers.
        server.replyHead = "HTTP/1.1 200 OK\r\nSet-Cookie: visitor=abc; Path=/\r\nWWW-Authenticate: Basic realm=\"x\"";
        SetupMetricsNetworkTransport transport(server.url());
        QCOMPARE(sendThrough(transport, server.url()), std::optional(true));
        server.replyHead = "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"x\"";
        QCOMPARE(sendThrough(transport, server.url()), std::optional(false));
        QCOMPARE(server.heads.size(), 2); // the challenge was not answered with a retry
        for (const QByteArray& head : server.heads) {
            const QList<QByteArray> names = headerNames(head);
            QVERIFY2(!names.contains("cookie"), head.constData());
            QVERIFY2(!names.contains("authorization"), head.constData());
            QCOMPARE(speech::test::header(head, "user-agent"), QByteArray("Parlune-Setup/1"));
            QCOMPARE(speech::test::header(head, "content-type"), QByteArray("application/json"));
            // Nothing names the user's locale or anything else about them.
            QVERIFY2(!names.contains("accept-language"), head.constData());
            // An allow-list rather than a list of banned names, so a header the network library
            // adds on its own also fails here.
            for (const QByteArray& name : names)
                QVERIFY2(QList<QByteArray>({"host", "content-type", "content-length", "user-agent", "connection"})
                             .contains(name),
                         name.constData());
        }
    }

    void aRequestForAnotherUrlIsNeverSent()
    {
        LoopbackServer server;
        SetupMetricsNetworkTransport transport(server.url());
        // The match covers the full URL: the extra query alone is enough for a refusal, even
        // though host, port and path are the endpoint's.
        QCOMPARE(sendThrough(transport, server.url("/api/setup-events?x=1")), std::optional(false));
        QCOMPARE(sendThrough(transport, server.url("/other")), std::optional(false));
        // Lets a connection that was opened despite the refusal reach the server before the check.
        QTest::qWait(50);
        QVERIFY(server.heads.isEmpty());
    }

    // A build without an endpoint: the reporter sends nothing even with consent, its transport refuses
    // every request, and the server that listens meanwhile receives nothing.
    void withoutAnEndpointNothingIsEverSent()
    {
        LoopbackServer server;
        auto defaults = std::make_shared<InMemoryPreferences>(nlohmann::json{{"setupMetricsConsentV1", true}});
        // The null transport and null clock select the HTTP transport and the system clock, so
        // only the empty endpoint holds events back.
        SetupMetrics metrics(defaults, {nullptr, nullptr, QUrl()});
        QVERIFY(!metrics.canSend());
        QVERIFY(metrics.enabled());
        metrics.record("permission_not_granted");
        metrics.record(SetupMetricsEvent::firstCaption);
        // Events are dropped when recorded; nothing is even queued for the transport to refuse.
        QCOMPARE(metrics.pendingCount(), 0u);
        SetupMetricsNetworkTransport transport{QUrl()};
        QCOMPARE(sendThrough(transport, server.url()), std::optional(false));
        // Here the request's URL equals the endpoint, both being empty, so a comparison of the two
        // is not enough: an empty endpoint has to be refused in its own right.
        QCOMPARE(sendThrough(transport, QUrl()), std::optional(false));
        QTest::qWait(200);
        QVERIFY(server.heads.isEmpty());
        QVERIFY(setupPrivacyDetailsURL(QUrl()).isEmpty());

        // The fake transport accepts any URL, so an empty `sent` shows that the reporter itself
        // holds the event back.
        Reporter faked(nlohmann::json{{"setupMetricsConsentV1", true}}, QUrl());
        faked.recordAndRun(SetupMetricsEvent::modelsStarted);
        QVERIFY(faked.transport->sent.empty());
        // Once-only milestones are still marked, so an endpoint added later never reports old ones.
        faked.recordAndRun(SetupMetricsEvent::firstCaption);
        QCOMPARE(faked.defaults->boolValue("setupMetricsV1.observed.first_caption"), std::optional(true));

        // The last check depends on the endpoint built into the application. With one configured
        // it cannot hold, so the test is skipped at this point, after the checks above have
        // already run.
        if (!setupEventEndpoint().isEmpty())
            QSKIP("this build was given a setup-event endpoint");
        QVERIFY(!SetupMetrics(defaults).canSend());
    }

    void thePrivacyPageIsAtTheEndpointsOrigin()
    {
        // Scheme, host and port 8443 are kept, while the endpoint's path and query are replaced by
        // the page's path and fragment.
        QCOMPARE(setupPrivacyDetailsURL(QUrl("https://setup.example.test:8443/api/setup-events?x=1")),
                 QUrl("https://setup.example.test:8443/privacy#privacy-details"));
    }

    void theReporterReachesTheServerThroughItsOwnTransport()
    {
        LoopbackServer server;
        auto defaults = std::make_shared<InMemoryPreferences>(nlohmann::json{{"setupMetricsConsentV1", true}});
        // With no transport given, the reporter creates the HTTP transport for this loopback
        // endpoint, so the event takes the full path from record() to the socket.
        SetupMetrics metrics(defaults, {nullptr, nullptr, server.url()});
        metrics.record("permission_not_granted");
        QTRY_COMPARE_WITH_TIMEOUT(server.bodies.size(), 1, 10000);
        QCOMPARE(server.bodies[0], QByteArray(R"({"schema":1,"event":"permission_not_granted"})"));
        // The body arrives at the server before the reply gets back, so the pending entry needs a
        // wait of its own.
        QTRY_COMPARE_WITH_TIMEOUT(metrics.pendingCount(), 0u, 10000);
    }
};

// Runs the tests under a QCoreApplication, which supplies the event loop that queued sends and
// sockets need without requiring a display.
QTEST_GUILESS_MAIN(SetupMetricsTest)
#include "SetupMetricsTest.moc"
