/*
 * Drives the realtime translation client against a WebSocket server on the loopback interface and
 * checks what each side sees. A Session starts the server, connects the client and records its
 * callbacks; tests then push server events through serve, which waits until the client has handled
 * them. The close tests measure elapsed time, because the client's wait for the server's reply is
 * the behaviour under test.
 */
#include <QElapsedTimer>
#include <QTest>
#include <QTimer>
#include <QUrlQuery>

#include "CloudTestSuites.h"
#include "LoopbackRealtimeServer.h"
#include "Parlune/speech/OpenAIRealtimeTranslationManager.h"

using namespace parlune::speech;
using parlune::speech::test::await;
using parlune::speech::test::LoopbackRealtimeServer;

namespace {

// The anonymous namespace keeps this type apart from a Session defined in another test file of the
// same program.
struct Session {
    // Must stay declared before client, whose initializer reads the port. Destruction runs in
    // reverse, so the client goes first.
    LoopbackRealtimeServer server;
    OpenAIRealtimeTranslationManager client{CloudEndpoint::loopbackForTesting(server.port())};
    QStringList output;
    QStringList input;
    QStringList errors;
    int completions = 0;

    // Callbacks are installed before connecting, so a report made during the handshake is recorded
    // too. The constructor returns with the connection open.
    Session()
    {
        client.onOutputTranscriptDelta = [this](const QString& d) { output.append(d); };
        client.onInputTranscriptDelta = [this](const QString& d) { input.append(d); };
        client.onOutputTranscriptCompleted = [this] { ++completions; };
        client.onConnectionError = [this](const QString& m) { errors.append(m); };
        await(client.connect("sk-test", "gpt-realtime-translate", "en", "user-7"));
    }
    void serve(const QJsonObject& event)
    {
        server.send(event);
        // The "#" delta is a marker: messages arrive in order, so once it shows up in input, the
        // event before it has been handled. It is removed again, leaving only what the test sent.
        server.send({{"type", "session.input_transcript.delta"}, {"delta", "#"}});
        QTRY_VERIFY(!input.isEmpty() && input.last() == QStringLiteral("#"));
        input.removeLast();
    }
};

} // namespace

class OpenAIRealtimeTranslationManagerTest : public QObject {
    Q_OBJECT

private slots:
    void configurationAndHandshake()
    {
        Session s;
        QTRY_COMPARE(s.server.events.size(), 1);
        QCOMPARE(s.server.request.url().path(), QStringLiteral("/v1/realtime/translations"));
        QCOMPARE(QUrlQuery(s.server.request.url()).queryItemValue("model"), QStringLiteral("gpt-realtime-translate"));
        QCOMPARE(s.server.request.rawHeader("Authorization"), QByteArray("Bearer sk-test"));
        // The comparison is exact, so noise_reduction has to be present as an explicit null;
        // leaving the key out would fail.
        const QJsonObject expected{
            {"type", "session.update"},
            {"session",
             QJsonObject{{"audio", QJsonObject{{"input", QJsonObject{{"transcription",
                                                                      QJsonObject{{"model", "gpt-realtime-whisper"}}},
                                                                     {"noise_reduction", QJsonValue::Null}}},
                                               {"output", QJsonObject{{"language", "en"}}}}}}},
        };
        QCOMPARE(s.server.events.first(), expected);
    }

    void aServerThatIsNotThereFailsTheConnect()
    {
        const quint16 port = parlune::speech::test::unusedLoopbackPort();
        QVERIFY(port != 0);
        OpenAIRealtimeTranslationManager client{CloudEndpoint::loopbackForTesting(port)};
        QStringList errors;
        client.onConnectionError = [&](const QString& message) { errors.append(message); };
        QVERIFY_THROWS_EXCEPTION(CloudConnectionError,
                                 await(client.connect("sk-test", "gpt-realtime-translate", "en", "user-7")));
        QVERIFY(!client.isConnected());
        // Runs the event loop a little longer, so a queued error callback would show. The failure
        // belongs to the exception alone.
        QTest::qWait(50);
        QVERIFY(errors.isEmpty());
    }

    void eventsReachTheCallbacks()
    {
        Session s;
        s.serve({{"type", "session.output_transcript.delta"}, {"delta", "Hello"}});
        // Empty deltas, audio deltas, broken JSON and a numeric delta are dropped silently. Both
        // the done and the completed event count as a completion, hence 2 below.
        s.serve({{"type", "session.output_transcript.delta"}, {"delta", ""}});
        s.serve({{"type", "session.input_transcript.delta"}, {"delta", "Bonjour"}});
        s.serve({{"type", "session.output_audio.delta"}, {"delta", "AAAA"}});
        s.serve({{"type", "session.output_transcript.done"}});
        s.serve({{"type", "session.output_transcript.completed"}});
        s.server.sendText(QStringLiteral("{broken"));
        s.serve({{"type", "session.output_transcript.delta"}, {"delta", 5}});
        QCOMPARE(s.output, QStringList{"Hello"});
        QCOMPARE(s.input, QStringList{"Bonjour"});
        QCOMPARE(s.completions, 2);
        QVERIFY(s.errors.isEmpty());
    }

    void aClosedReplyEndsTheCloseWithNormalClosure()
    {
        Session s;
        s.server.onEvent = [&](const QJsonObject& event) {
            if (event.value("type").toString() == "session.close") {
                s.server.send({{"type", "error"}, {"error", QJsonObject{{"message", "while closing"}}}});
                // The delay proves that close waits for session.closed and isn't ended by the
                // error sent before it. With a 4 s limit, finishing between 450 ms and 3 s means
                // the reply ended the wait.
                QTimer::singleShot(500, &s.server, [&] { s.server.send({{"type", "session.closed"}}); });
            }
        };
        s.client.sendAudio({}, 16000);
        QElapsedTimer clock;
        clock.start();
        auto closing = s.client.close(4.0);
        // Checked before the event loop runs again: the closing state is set within the call to
        // close, and from then on even empty audio is refused.
        QVERIFY(s.client.isClosing());
        QVERIFY_THROWS_EXCEPTION(OpenAIRealtimeTranslationError, s.client.sendAudio({}, 16000));
        await(closing);
        QVERIFY(clock.elapsed() >= 450 && clock.elapsed() < 3000);
        QTRY_COMPARE(s.server.closes, 1);
        QCOMPARE(s.server.closeCode, std::optional<int>(1000));
        // An error the server sends during the close still reaches the callback, and the close
        // adds no report of its own.
        QCOMPARE(s.errors, QStringList{"while closing"});
        QVERIFY(!s.client.isConnected());
    }

    void aSilentServerCostsTheTimeout()
    {
        Session s;
        QElapsedTimer clock;
        clock.start();
        await(s.client.close(4.0));
        QVERIFY(clock.elapsed() >= 3900);
        // Without a session.closed reply the client waits out its limit and closes with 1001,
        // where an answered close gives 1000.
        QTRY_COMPARE(s.server.closeCode, std::optional<int>(1001));
        QCOMPARE(s.server.eventsOfType("session.close").size(), 1);

        // A second close finds nothing open and returns without waiting or failing.
        clock.restart();
        await(s.client.close(4.0));
        QVERIFY(clock.elapsed() < 1000);
    }
};

// Internal linkage lets each test file define its own object of this name.
static parlune::speech::test::RegisterSuite<OpenAIRealtimeTranslationManagerTest> registered;

#include "OpenAIRealtimeTranslationManagerTest.moc"
