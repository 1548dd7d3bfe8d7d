/*
 * Checks the live transcription client over a loopback WebSocket: its handshake, the events it
 * accepts or drops, and how it cuts buffered microphone audio into turns. A Session records the
 * callbacks but connects only when a test calls open, so refusals and the unconnected state can be
 * tested as well. Server events go through serve or are followed by flush, which makes later
 * checks independent of network timing. Audio is sent at 16 kHz, so one millisecond of the
 * server's timeline equals 16 samples in the turn buffer.
 */
#include <QElapsedTimer>
#include <QJsonArray>
#include <QTest>
#include <QUrlQuery>

#include <qcoro/qcorotask.h>

#include "CloudTestSuites.h"
#include "LoopbackRealtimeServer.h"
#include "Parlune/speech/OpenAITranscriptionManager.h"

using namespace parlune::speech;
using parlune::speech::test::LoopbackRealtimeServer;

namespace {

// One call of onTranscriptCompleted. An absent language means the server named none the client
// could read, which differs from an empty string.
struct Completed {
    QString itemID;
    QString transcript;
    std::optional<QString> language;
};

// A client pointed at a loopback server, with every callback recorded.
struct Session {
    // Declared before client because the client's initializer needs the port; it is also destroyed
    // after it.
    LoopbackRealtimeServer server;
    OpenAITranscriptionManager client{CloudEndpoint::loopbackForTesting(server.port())};
    QList<QPair<QString, QString>> deltas;
    QList<Completed> completed;
    QList<QPair<QString, std::vector<float>>> turns;
    QStringList errors;
    int speechStarts = 0;

    // Only installs the recorders. Connecting is left to open, since some tests need a client that
    // has never connected or whose connect is refused.
    Session()
    {
        client.onTranscriptDelta = [this](const QString& id, const QString& delta) { deltas.append({id, delta}); };
        client.onTranscriptCompleted = [this](const QString& id, const QString& text,
                                              const std::optional<QString>& language) {
            completed.append({id, text, language});
        };
        client.onTurnAudioReady = [this](const QString& id, const std::vector<float>& samples) {
            turns.append({id, samples});
        };
        client.onSpeechStarted = [this] { ++speechStarts; };
        client.onConnectionError = [this](const QString& message) { errors.append(message); };
    }

    // collect turns on the buffering of sent audio for onTurnAudioReady; tests that look at turns
    // pass true. The other arguments have defaults that the handshake test replaces.
    void open(bool collect = false, QStringList languages = {}, QString safety = QStringLiteral("user-7"))
    {
        parlune::speech::test::await(
            client.connect(QStringLiteral("sk-test"), languages, QStringLiteral("low"), safety, collect));
    }

    // Sends an event from the server, then one it can be sure the client handled after it.
    void serve(const QJsonObject& event)
    {
        server.send(event);
        flush();
    }
    // Messages arrive in order, so once this marker is seen everything sent before it was handled.
    void flush()
    {
        server.send(QJsonObject{
            {"type", "conversation.item.input_audio_transcription.delta"}, {"item_id", "flush"}, {"delta", "."}});
        QTRY_VERIFY(!deltas.isEmpty() && deltas.last().first == QStringLiteral("flush"));
        // Takes the marker out again so that tests can compare deltas exactly.
        deltas.removeLast();
    }
};

// Makes samples that tell where they came from: sample i is (offset + i) / 65536. Division by a
// power of two is exact in float for these counts, so turns can be compared with ==. ramp(24000,
// 24000) therefore equals the second half of ramp(48000), and a cut that is one sample off fails.
std::vector<float> ramp(int count, int offset = 0)
{
    std::vector<float> samples(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
        samples[static_cast<std::size_t>(i)] = static_cast<float>(offset + i) / 65536.0f;
    return samples;
}

} // namespace

class OpenAITranscriptionManagerTest : public QObject {
    Q_OBJECT

private slots:
    void configurationAndHandshake_data()
    {
        QTest::addColumn<QStringList>("languages");
        QTest::addColumn<QString>("safety");
        // The two rows cover both optional parts: with no language the languages key is left out
        // of the configuration, and with no safety identifier the header is left out of the
        // request.
        QTest::newRow("automatic language, safety identifier") << QStringList{} << QStringLiteral("user-7");
        QTest::newRow("French, no safety identifier") << QStringList{QStringLiteral("fr")} << QString();
    }
    void configurationAndHandshake()
    {
        QFETCH(QStringList, languages);
        QFETCH(QString, safety);
        Session s;
        s.open(false, languages, safety);
        // The configuration is sent once the socket is open and reaches the server through the
        // event loop, so it has to be waited for. Nothing else may arrive before it.
        QTRY_COMPARE(s.server.events.size(), 1);
        QCOMPARE(s.server.request.url().path(), QStringLiteral("/v1/realtime"));
        QCOMPARE(QUrlQuery(s.server.request.url()).queryItemValue("model"), QStringLiteral("gpt-live-transcribe"));
        QCOMPARE(s.server.request.rawHeader("Authorization"), QByteArray("Bearer sk-test"));
        QCOMPARE(s.server.request.hasRawHeader("OpenAI-Safety-Identifier"), !safety.isEmpty());
        if (!safety.isEmpty())
            QCOMPARE(s.server.request.rawHeader("OpenAI-Safety-Identifier"), safety.toUtf8());

        QJsonObject transcription{{"model", "gpt-live-transcribe"}, {"delay", "low"}};
        if (!languages.isEmpty())
            transcription.insert("languages", QJsonArray::fromStringList(languages));
        const QJsonObject expected{
            {"type", "session.update"},
            {"session",
             QJsonObject{
                 {"type", "transcription"},
                 {"audio", QJsonObject{{"input",
                                        QJsonObject{
                                            {"format", QJsonObject{{"type", "audio/pcm"}, {"rate", 24000}}},
                                            {"transcription", transcription},
                                            {"turn_detection", QJsonObject{{"type", "server_vad"},
                                                                           {"threshold", 0.5},
                                                                           {"prefix_padding_ms", 300},
                                                                           {"silence_duration_ms", 500}}},
                                        }}}},
             }},
        };
        // Compares the whole object, so an extra or missing key fails as surely as a wrong value.
        QCOMPARE(s.server.events.first(), expected);
        QVERIFY(s.client.isConnected());
    }

    // Each row is an argument that connect has to refuse by itself. The error kind is carried as
    // int and converted back at the comparison.
    void refusedBeforeAnyConnection_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QStringList>("languages");
        QTest::addColumn<int>("kind");
        QTest::newRow("blank key") << QStringLiteral(" \n\t ") << QStringList{}
                                   << int(OpenAITranscriptionErrorKind::missingAPIKey);
        // A line break would end the Authorization header line and start another, so such a key
        // gets its own error kind rather than counting as missing.
        QTest::newRow("key with a line break") << QStringLiteral("sk-1\r\nX-Other: 1") << QStringList{}
                                               << int(OpenAITranscriptionErrorKind::unusableAPIKey);
        // The quotes in this code would close the JSON string it is placed in if it were inserted
        // as plain text.
        QTest::newRow("language with JSON in it") << QStringLiteral("sk-1") << QStringList{QStringLiteral("fr\",\"x")}
                                                  << int(OpenAITranscriptionErrorKind::invalidLanguage);
    }
    void refusedBeforeAnyConnection()
    {
        QFETCH(QString, key);
        QFETCH(QStringList, languages);
        QFETCH(int, kind);
        Session s;
        try {
            parlune::speech::test::await(s.client.connect(key, languages, QStringLiteral("low"), QString(), false));
            QFAIL("connect succeeded");
        } catch (const OpenAITranscriptionError& error) {
            QCOMPARE(int(error.kind()), kind);
            // The message may be shown or logged, so it must not repeat the key.
            QVERIFY(!QString::fromUtf8(error.what()).contains(QStringLiteral("sk-1")));
        }
        QVERIFY(!s.client.isConnected());
        // Gives a connection attempt time to reach the server; without running the event loop the
        // count would be 0 in any case.
        QTest::qWait(50);
        QCOMPARE(s.server.connections, 0);
    }

    void aServerThatIsNotThereFailsTheConnect()
    {
        const quint16 port = parlune::speech::test::unusedLoopbackPort();
        QVERIFY(port != 0);
        OpenAITranscriptionManager client{CloudEndpoint::loopbackForTesting(port)};
        QStringList errors;
        client.onConnectionError = [&](const QString& message) { errors.append(message); };
        try {
            parlune::speech::test::await(
                client.connect(QStringLiteral("sk-test"), {}, QStringLiteral("low"), QString(), false));
            QFAIL("connect succeeded");
        } catch (const CloudConnectionError&) {
        }
        QVERIFY(!client.isConnected());
        // Keeps the event loop running so a late callback would be caught.
        QTest::qWait(50);
        QVERIFY(errors.isEmpty()); // the failed connect is its caller's error, not a report
    }

    void serverEventsReachTheCallbacks()
    {
        Session s;
        s.open();
        s.serve({{"type", "conversation.item.input_audio_transcription.delta"}, {"item_id", "A"}, {"delta", "Hel"}});
        // An empty delta carries no text and causes no callback, so two deltas are expected for A,
        // not three.
        s.serve({{"type", "conversation.item.input_audio_transcription.delta"}, {"item_id", "A"}, {"delta", ""}});
        // The same JSON in a binary frame is read like a text frame. It needs no marker of its
        // own, because the next serve waits for everything sent before.
        s.server.sendBinary(QJsonDocument(QJsonObject{{"type", "conversation.item.input_audio_transcription.delta"},
                                                      {"item_id", "A"},
                                                      {"delta", "lo"}})
                                .toJson());
        // Of several languages the first is reported, here "en". Item B lists a plain string
        // instead of an object with a code: its language is absent, but its completion is still
        // delivered, even with an empty transcript.
        s.serve({{"type", "conversation.item.input_audio_transcription.completed"},
                 {"item_id", "A"},
                 {"transcript", "Hello"},
                 {"languages", QJsonArray{QJsonObject{{"code", "en"}}, QJsonObject{{"code", "de"}}}}});
        s.serve({{"type", "conversation.item.input_audio_transcription.completed"},
                 {"item_id", "B"},
                 {"transcript", ""},
                 {"languages", QJsonArray{"en"}}});
        QCOMPARE(s.deltas, (QList<QPair<QString, QString>>{{"A", "Hel"}, {"A", "lo"}}));
        QCOMPARE(s.completed.size(), 2);
        QCOMPARE(s.completed[0].transcript, QStringLiteral("Hello"));
        QCOMPARE(s.completed[0].language, std::optional<QString>(QStringLiteral("en")));
        QCOMPARE(s.completed[1].transcript, QString());
        QCOMPARE(s.completed[1].language, std::nullopt);
        s.serve({{"type", "input_audio_buffer.speech_started"}});
        QCOMPARE(s.speechStarts, 1);
        QVERIFY(s.errors.isEmpty());
    }

    void malformedAndOversizedMessagesAreDropped()
    {
        Session s;
        s.open(true);
        // None of these messages may reach a callback or end the connection. They cover broken
        // JSON, an array at the top level, a type that isn't a string, very deep nesting and a
        // text of more than 4 MiB.
        s.server.sendText(QStringLiteral("{not json"));
        s.server.sendText(QStringLiteral("[1,2,3]"));
        s.server.sendText(QStringLiteral("{\"type\":7}"));
        s.server.sendText(QString(100000, QLatin1Char('[')));
        s.server.sendText(QStringLiteral("{\"type\":\"error\",\"message\":\"") + QString(4 << 20, QLatin1Char('x')));
        s.server.sendBinary(QByteArray("\xff\xfe{\"type\":\"error\"}", 17));
        // These parse as JSON objects but lack a field their event needs, or have it with the
        // wrong type. The last event is valid and shows that the client still works after all the
        // dropped ones.
        s.serve({{"type", "conversation.item.input_audio_transcription.delta"}, {"delta", "no item"}});
        s.serve({{"type", "conversation.item.input_audio_transcription.completed"}, {"item_id", "A"}});
        s.serve({{"type", "input_audio_buffer.speech_stopped"}, {"item_id", 3}});
        s.serve({{"type", "conversation.item.input_audio_transcription.delta"}, {"item_id", "A"}, {"delta", "ok"}});
        QCOMPARE(s.deltas.size(), 1);
        QVERIFY(s.completed.isEmpty());
        QVERIFY(s.errors.isEmpty());
        QVERIFY(s.client.isConnected());
    }

    void serverErrorsAreReportedOnlyWhileConnected()
    {
        Session s;
        s.open();
        // The message is taken from the nested error object, then from the top level, and if
        // neither has one a fixed text is used, as the third event shows.
        s.serve({{"type", "error"}, {"error", QJsonObject{{"message", "Rate limited"}}}});
        s.serve({{"type", "session.error"}, {"message", "Top level"}});
        s.serve({{"type", "error"}, {"error", QJsonObject{{"code", 1}}}});
        QCOMPARE(s.errors, (QStringList{"Rate limited", "Top level", "OpenAI Realtime transcription error"}));

        // finish waits up to 0.3 s for remaining results, so the late error arrives while the
        // socket is still open. It isn't reported, because the client is already closing.
        auto finishing = s.client.finish(0.3);
        s.server.send({{"type", "error"}, {"error", QJsonObject{{"message", "late"}}}});
        parlune::speech::test::await(finishing);
        QCOMPARE(s.errors.size(), 3);
    }

    void turnsAreCutAtTheServersEndTimeAndDeliveredOnce()
    {
        Session s;
        s.open(true);
        // Three chunks of 16000 samples give 3 s of audio, numbered without a break from 0 to
        // 47999.
        for (int chunk = 0; chunk < 3; ++chunk)
            s.client.sendAudio(ramp(16000, chunk * 16000), 16000);
        QTRY_COMPARE(s.server.eventsOfType("input_audio_buffer.append").size(), 3);

        // 1500 ms at 16 samples each is sample 24000. Item A gets samples 0 to 23999; the other
        // 24000 stay buffered, and the start position moves up to 24000.
        s.serve({{"type", "input_audio_buffer.speech_stopped"}, {"item_id", "A"}, {"audio_end_ms", 1500}});
        QCOMPARE(s.turns.size(), 1);
        QCOMPARE(s.turns[0].first, QStringLiteral("A"));
        QVERIFY(s.turns[0].second == ramp(24000));
        QCOMPARE(s.client.bufferedTurnSamples(), std::size_t{24000});
        QCOMPARE(s.client.turnAudioStartSample(), 24000);

        // A has had its audio, so neither its completion nor a repeated stop may take more. If the
        // stop at 3000 ms were honoured, A would swallow the 24000 samples that belong to the next
        // turn.
        s.serve({{"type", "conversation.item.input_audio_transcription.completed"},
                 {"item_id", "A"},
                 {"transcript", "first"}});
        s.serve({{"type", "input_audio_buffer.speech_stopped"}, {"item_id", "A"}, {"audio_end_ms", 3000}});
        QCOMPARE(s.turns.size(), 1);
        QCOMPARE(s.completed.size(), 1);

        // An end before what is left hands out nothing, yet the item counts as delivered.
        s.serve({{"type", "input_audio_buffer.speech_stopped"}, {"item_id", "C"}, {"audio_end_ms", 500}});
        s.serve(
            {{"type", "conversation.item.input_audio_transcription.completed"}, {"item_id", "C"}, {"transcript", "x"}});
        QCOMPARE(s.turns.size(), 1);

        // B completes without a stop event, so there is no end time to cut at and it receives all
        // that is left, samples 24000 to 47999.
        s.serve({{"type", "conversation.item.input_audio_transcription.completed"},
                 {"item_id", "B"},
                 {"transcript", "second"}});
        QCOMPARE(s.turns.size(), 2);
        QVERIFY(s.turns[1].second == ramp(24000, 24000));
        QCOMPARE(s.client.bufferedTurnSamples(), std::size_t{0});
    }

    // The first two values don't fit a 64-bit integer, and converting such a double is undefined
    // in C++, so the range has to be checked before the conversion. The other two would convert
    // but lie outside the accepted range.
    void endTimesNoRecordingReachesAreMalformed_data()
    {
        QTest::addColumn<double>("endMilliseconds");
        QTest::newRow("1e300") << 1e300;
        QTest::newRow("-1.5e20") << -1.5e20;
        QTest::newRow("beyond the bound") << OpenAITranscriptionManager::maxAudioEndMilliseconds * 2;
        QTest::newRow("negative") << -1.0;
    }
    void endTimesNoRecordingReachesAreMalformed()
    {
        QFETCH(double, endMilliseconds);
        Session s;
        s.open(true);
        s.client.sendAudio(ramp(16000), 16000);
        QTRY_COMPARE(s.server.eventsOfType("input_audio_buffer.append").size(), 1);
        s.serve({{"type", "input_audio_buffer.speech_stopped"}, {"item_id", "A"}, {"audio_end_ms", endMilliseconds}});
        // A refused end time leaves the buffer untouched: no turn, and all 16000 samples are still
        // there.
        QVERIFY(s.turns.isEmpty());
        QCOMPARE(s.client.bufferedTurnSamples(), std::size_t{16000});
        // The dropped event did not count the turn as handed out: its completion hands it out whole.
        s.serve(
            {{"type", "conversation.item.input_audio_transcription.completed"}, {"item_id", "A"}, {"transcript", "a"}});
        QCOMPARE(s.turns.size(), 1);
        QVERIFY(s.turns[0].second == ramp(16000));
    }

    // Remembering delivered items prevents double delivery, but the list must not grow with the
    // length of a session. This checks both the limit and that the newest ids are the ones kept.
    void handedOutItemsAreRememberedWithinABound()
    {
        Session s;
        s.open(true);
        // A server inventing new ids for the whole session.
        for (int i = 0; i < 1000; ++i)
            s.server.send({{"type", "input_audio_buffer.speech_stopped"},
                           {"item_id", QStringLiteral("item-%1").arg(i)},
                           {"audio_end_ms", 0}});
        // The loop only queues messages; the count is meaningful once the last of them has been
        // handled. No audio was sent, so these stops record ids without delivering anything.
        s.flush();
        QCOMPARE(s.client.rememberedTurnIDs(), OpenAITranscriptionManager::rememberedTurnIDLimit);
        // The latest are still handed out once.
        s.client.sendAudio(ramp(1600), 16000);
        QTRY_COMPARE(s.server.eventsOfType("input_audio_buffer.append").size(), 1);
        // If item-999 had been forgotten, this completion would hand out the 1600 buffered samples
        // as a turn.
        s.serve({{"type", "conversation.item.input_audio_transcription.completed"},
                 {"item_id", "item-999"},
                 {"transcript", "x"}});
        QVERIFY(s.turns.isEmpty());
    }

    void turnAudioIsBoundedWithoutCuts()
    {
        Session s;
        s.open(true);
        // One second more than the buffer may hold, so at least the oldest second has to be
        // dropped.
        const int seconds = OpenAITranscriptionManager::maxTurnAudioSeconds + 1;
        const std::vector<float> second(16000, 0.1f);
        for (int i = 0; i < seconds; ++i)
            s.client.sendAudio(second, 16000);
        // Read straight after the loop, with no event loop in between: sendAudio buffers and trims
        // within the call.
        QVERIFY(s.client.bufferedTurnSamples() <= std::size_t{16000} * OpenAITranscriptionManager::maxTurnAudioSeconds);
        // Dropping old samples must advance the start position by the same number. Start plus
        // length therefore still equals all the samples ever sent, which is what keeps the
        // server's end times usable.
        QCOMPARE(s.client.turnAudioStartSample() + static_cast<std::int64_t>(s.client.bufferedTurnSamples()),
                 std::int64_t{16000} * seconds);
        // The kept tail is still cut by the input's timeline.
        s.serve(
            {{"type", "input_audio_buffer.speech_stopped"}, {"item_id", "A"}, {"audio_end_ms", (seconds - 1) * 1000}});
        QCOMPARE(s.turns.size(), 1);
        QCOMPARE(s.client.bufferedTurnSamples(), std::size_t{16000});
    }

    void sendingDependsOnTheState()
    {
        Session s;
        QVERIFY_THROWS_EXCEPTION(OpenAITranscriptionError, s.client.sendAudio(ramp(10), 16000));
        s.open();
        // Empty audio is accepted while connected but sends no message, so a single append is
        // counted below.
        s.client.sendAudio({}, 16000);
        s.client.sendAudio(ramp(160), 16000);
        QTRY_COMPARE(s.server.eventsOfType("input_audio_buffer.append").size(), 1);
        // 160 samples at 16 kHz last 10 ms. At the 24 kHz rate of the session that is 240 samples
        // of two bytes each, or 480 bytes.
        QCOMPARE(QByteArray::fromBase64(s.server.events.last().value("audio").toString().toLatin1()).size(), 480);

        QElapsedTimer clock;
        clock.start();
        auto finishing = s.client.finish(0.5);
        // The state changes within the call to finish, before the event loop runs. From here even
        // empty audio, accepted a moment ago, throws.
        QVERIFY(s.client.isClosing());
        QVERIFY_THROWS_EXCEPTION(OpenAITranscriptionError, s.client.sendAudio({}, 16000));
        parlune::speech::test::await(finishing);
        // The server never answers the commit, so finish uses up its 0.5 s and then closes with
        // 1001.
        QVERIFY(clock.elapsed() >= 450);
        QCOMPARE(s.server.eventsOfType("input_audio_buffer.commit").size(), 1);
        QTRY_COMPARE(s.server.closeCode, std::optional<int>(1001));
        QVERIFY(!s.client.isConnected());

        // With the connection already gone, another finish has nothing to wait for and returns
        // long before its limit.
        clock.restart();
        parlune::speech::test::await(s.client.finish(2.5));
        QVERIFY(clock.elapsed() < 1000);
    }

    // A close the client didn't ask for is reported with the server's reason, even when the close
    // code is the normal one.
    void aServerCloseIsReportedOnce()
    {
        Session s;
        s.open();
        s.server.client->close(QWebSocketProtocol::CloseCodeNormal, QStringLiteral("server going down"));
        QTRY_COMPARE(s.errors.size(), 1);
        // Leaves time for a second report of the same close, such as one from another socket
        // signal.
        QTest::qWait(50);
        QCOMPARE(s.errors, QStringList{QStringLiteral("server going down")});
        QVERIFY(!s.client.isConnected());
        QVERIFY_THROWS_EXCEPTION(OpenAITranscriptionError, s.client.sendAudio(ramp(10), 16000));
        // Disconnecting after the server has closed is allowed and must not report again.
        s.client.disconnect();
        QCOMPARE(s.errors.size(), 1);
    }
};

// Static, so the object of the same name in another test file doesn't clash at link time.
static parlune::speech::test::RegisterSuite<OpenAITranscriptionManagerTest> registered;

#include "OpenAITranscriptionManagerTest.moc"
