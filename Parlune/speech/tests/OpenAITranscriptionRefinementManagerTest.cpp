/*
 * Tests the client that uploads one recorded turn over HTTP and reads back its transcript, with a
 * loopback server giving prepared answers. Each test sets the server's status, body or raw reply
 * before calling transcribe, then checks the recorded request or the kind of error thrown.
 * Failures fall into groups that callers can tell apart: refused arguments and server errors,
 * undecodable answers, and a broken transport.
 */
#include <QElapsedTimer>
#include <QTest>

#include "CloudTestSuites.h"
#include "LoopbackHTTPServer.h"
#include "Parlune/speech/CloudAudioEncoding.h"
#include "Parlune/speech/OpenAITranscriptionRefinementManager.h"

using namespace parlune::speech;

using parlune::speech::test::header;
using parlune::speech::test::LoopbackHTTPServer;

class OpenAITranscriptionRefinementManagerTest : public QObject {
    Q_OBJECT

private slots:
    // Checks the request byte by byte, then sends a second one without the optional values to see
    // what is left out.
    void requestIsAMultipartWAVUpload()
    {
        LoopbackHTTPServer server;
        server.replyBody = R"({"text":"  bonjour \n","languages":[{"code":"fr"}]})";
        OpenAITranscriptionRefinementManager client{CloudEndpoint::loopbackForTesting(server.port())};
        const std::vector<float> turn(1600, 0.5f);
        const auto result =
            parlune::speech::test::await(client.transcribe(turn, 16000, "sk-test", "gpt-transcribe", {"fr"}, "user-7"));
        // The spaces and the line break around the server's text are trimmed.
        QCOMPARE(result.text, QStringLiteral("bonjour"));
        QCOMPARE(result.language, std::optional<QString>(QStringLiteral("fr")));

        QCOMPARE(server.heads.size(), 1);
        const QByteArray head = server.heads.first();
        QVERIFY(head.startsWith("POST /v1/audio/transcriptions HTTP/1.1"));
        QCOMPARE(header(head, "Authorization"), QByteArray("Bearer sk-test"));
        QCOMPARE(header(head, "OpenAI-Safety-Identifier"), QByteArray("user-7"));
        const QByteArray contentType = header(head, "Content-Type");
        QVERIFY(contentType.startsWith("multipart/form-data; boundary=Parlune-"));
        const QByteArray boundary = contentType.mid(contentType.indexOf('=') + 1);
        // "Parlune-" has 8 characters and a UUID without braces has 36: 32 hex digits and 4
        // hyphens. The next check requires the digits to be upper case.
        QCOMPARE(boundary.size(), 8 + 36);
        QCOMPARE(boundary.mid(8), boundary.mid(8).toUpper());

        // Part order, line breaks and the closing boundary are all compared. The boundary is
        // random, so it is taken from the header; the body must use the same one or the server
        // couldn't split the parts. The audio part is built here with makeWAVData, so what is
        // tested is its framing, not the WAV format.
        const QByteArray expected =
            "--" + boundary + "\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\n" + "gpt-transcribe\r\n--" +
            boundary + "\r\nContent-Disposition: form-data; name=\"languages[]\"\r\n\r\nfr\r\n--" + boundary +
            "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"turn.wav\"\r\n" +
            "Content-Type: audio/wav\r\n\r\n" + makeWAVData(turn, 16000) + "\r\n--" + boundary + "--\r\n";
        QCOMPARE(server.bodies.first(), expected);

        parlune::speech::test::await(client.transcribe(turn, 16000, "sk-test", "gpt-transcribe", {}, ""));
        // Each request makes a new boundary. With no languages and no safety identifier, the form
        // field and the header are missing altogether rather than sent empty.
        QVERIFY(header(server.heads[1], "Content-Type") != contentType);
        QVERIFY(!server.bodies[1].contains("languages[]"));
        QVERIFY(!server.heads[1].contains("OpenAI-Safety-Identifier"));
    }

    // The outcome column serves three kinds of result: a transcript, the text of a server error,
    // or the word "decoding" for an answer that can't be read.
    void repliesAndTheirErrors_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("outcome"); // text, or the error's message
        QTest::newRow("401 with a message") << 401 << QByteArray(R"({"error":{"message":"Incorrect API key"}})")
                                            << QStringLiteral("OpenAI transcription error 401: Incorrect API key");
        QTest::newRow("500 not JSON") << 500 << QByteArray("<html>oops</html>")
                                      << QStringLiteral(
                                             "OpenAI transcription error 500: OpenAI transcription request failed");
        // Only a message inside the error object is used. One at the top level is ignored and the
        // fixed text appears instead.
        QTest::newRow("400 top-level message")
            << 400 << QByteArray(R"({"message":"bad"})")
            << QStringLiteral("OpenAI transcription error 400: OpenAI transcription request failed");
        QTest::newRow("200 padded, empty languages")
            << 200 << QByteArray(R"({"text":"  word  ","languages":[]})") << QStringLiteral("word");
        QTest::newRow("200 without text") << 200 << QByteArray(R"({"languages":[]})") << QStringLiteral("decoding");
        // A language entry without a code makes the whole answer undecodable, although its text is
        // present.
        QTest::newRow("200 language without code")
            << 200 << QByteArray(R"({"text":"a","languages":[{}]})") << QStringLiteral("decoding");
    }
    void repliesAndTheirErrors()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, outcome);
        LoopbackHTTPServer server;
        server.status = status;
        server.replyBody = body;
        OpenAITranscriptionRefinementManager client{CloudEndpoint::loopbackForTesting(server.port())};
        // Each branch compares against the same outcome, so a row also fails when it ends in the
        // wrong way: a transcript returned where an error is expected doesn't match the error's
        // text.
        try {
            const auto result = parlune::speech::test::await(
                client.transcribe(std::vector<float>(160, 0.1f), 16000, "sk-test", "gpt-transcribe", {}, ""));
            QCOMPARE(result.text, outcome);
            // The rows that succeed name no language, and an empty list must give an absent value.
            QCOMPARE(result.language, std::nullopt);
        } catch (const OpenAITranscriptionError& error) {
            QCOMPARE(QString::fromUtf8(error.what()), outcome);
            QCOMPARE(error.statusCode(), status);
        } catch (const TranscriptionDecodingError&) {
            QCOMPARE(QStringLiteral("decoding"), outcome);
        }
    }

    void answersBeyondTheBoundAreRefused_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        // The filler alone is one byte over the limit, and the JSON around it adds a little more.
        // Both bodies are valid JSON, so size is the only reason to refuse them.
        const qsizetype beyond = OpenAITranscriptionRefinementManager::maxResponseBytes + 1;
        QTest::newRow("200 text") << 200 << (R"({"text":")" + QByteArray(beyond, 'a') + R"("})");
        QTest::newRow("500 message") << 500 << (R"({"error":{"message":")" + QByteArray(beyond, 'a') + R"("}})");
    }
    void answersBeyondTheBoundAreRefused()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        LoopbackHTTPServer server;
        server.status = status;
        server.replyBody = body;
        OpenAITranscriptionRefinementManager client{CloudEndpoint::loopbackForTesting(server.port())};
        try {
            parlune::speech::test::await(
                client.transcribe(std::vector<float>(160, 0.1f), 16000, "sk-test", "gpt-transcribe", {}, ""));
            QFAIL("an answer beyond the bound was taken");
        } catch (const OpenAITranscriptionError& error) {
            // The limit comes before the status: the oversized 500 answer is an invalid response
            // too, not a server error with a huge message.
            QCOMPARE(error.kind(), OpenAITranscriptionErrorKind::invalidResponse);
        }
    }

    // A connection closed before the answer's end fails the call at once as a transport failure,
    // never after the transfer time-out as an undecodable answer.
    void anAnswerCutShortFailsAtOnce_data()
    {
        QTest::addColumn<QByteArray>("reply");
        const QByteArray head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
        // The chunk size is hexadecimal, so 20 announces 32 bytes, of which 12 arrive.
        QTest::newRow("chunked, cut inside a chunk")
            << (head + "Transfer-Encoding: chunked\r\n\r\n20\r\n{\"text\":\"hel");
        // Here the 9 announced bytes are complete, but the zero-size chunk that ends a chunked
        // body never comes. The cut falls where no chunk is visibly broken.
        QTest::newRow("chunked, cut between chunks")
            << (head + "Transfer-Encoding: chunked\r\n\r\n9\r\n{\"text\":\"\r\n");
        // The header promises 100 bytes and 12 follow.
        QTest::newRow("shorter than its length") << (head + "Content-Length: 100\r\n\r\n{\"text\":\"hel");
    }
    void anAnswerCutShortFailsAtOnce()
    {
        QFETCH(QByteArray, reply);
        LoopbackHTTPServer server;
        server.rawReply = reply;
        OpenAITranscriptionRefinementManager client{CloudEndpoint::loopbackForTesting(server.port())};
        QElapsedTimer clock;
        clock.start();
        try {
            parlune::speech::test::await(
                client.transcribe(std::vector<float>(160, 0.1f), 16000, "sk-test", "gpt-transcribe", {}, ""));
            QFAIL("a cut answer was taken");
        } catch (const CloudConnectionError& error) {
            // The transport failure has to bring a message, since the caller has nothing else to
            // show.
            QVERIFY2(!QByteArray(error.what()).isEmpty(), "no transport message");
        } catch (const std::exception& error) {
            QFAIL(qPrintable(QStringLiteral("not a transport failure: ") + QString::fromUtf8(error.what())));
        }
        QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed()) + " ms"));
    }

    // Each row spoils a single argument and keeps the others usable, so the expected kind can only
    // come from that one.
    void refusedWithoutARequest_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QStringList>("languages");
        QTest::addColumn<int>("samples");
        QTest::addColumn<int>("kind");
        QTest::newRow("blank key") << QStringLiteral("\n ") << QStringList{} << 10
                                   << int(OpenAITranscriptionErrorKind::missingAPIKey);
        QTest::newRow("control character in key")
            << QStringLiteral("sk\x01") << QStringList{} << 10 << int(OpenAITranscriptionErrorKind::unusableAPIKey);
        // A line break followed by dashes could be read as a boundary within the form data, so the
        // language is refused rather than written into the body.
        QTest::newRow("language breaking the body") << QStringLiteral("sk") << QStringList{"fr\r\n--x"} << 10
                                                    << int(OpenAITranscriptionErrorKind::invalidLanguage);
        // A length of zero is what counts as empty; the other rows pass 10 samples to get past
        // this check.
        QTest::newRow("no samples") << QStringLiteral("sk") << QStringList{} << 0
                                    << int(OpenAITranscriptionErrorKind::emptyAudio);
    }
    void refusedWithoutARequest()
    {
        QFETCH(QString, key);
        QFETCH(QStringList, languages);
        QFETCH(int, samples);
        QFETCH(int, kind);
        LoopbackHTTPServer server;
        OpenAITranscriptionRefinementManager client{CloudEndpoint::loopbackForTesting(server.port())};
        try {
            parlune::speech::test::await(client.transcribe(std::vector<float>(static_cast<std::size_t>(samples)), 16000,
                                                           key, "gpt-transcribe", languages, ""));
            QFAIL("transcribe succeeded");
        } catch (const OpenAITranscriptionError& error) {
            QCOMPARE(int(error.kind()), kind);
        }
        // Lets the event loop run so that a request sent by mistake would reach the server and be
        // recorded.
        QTest::qWait(20);
        QVERIFY(server.heads.isEmpty());
    }
};

// Static for the same reason as in the other suites: the name is reused from file to file.
static parlune::speech::test::RegisterSuite<OpenAITranscriptionRefinementManagerTest> registered;

#include "OpenAITranscriptionRefinementManagerTest.moc"
