// A cloud recording end to end: the session, the real cloud clients and loopback servers written
// here playing the service (a WebSocket server for the realtime sessions, a small HTTP server for
// turn refinement). Capture is a buffer the test fills; time is the real clock.

#include <QJsonArray>
#include <QTest>

#include <numeric>

#include "Parlune/session/AppViewModel.h"
#include "Parlune/settings/AppSettings.h"
#include "Parlune/settings/KeychainCredential.h"
#include "Parlune/settings/PreferenceDomain.h"
#include "Parlune/speech/OpenAIRealtimeTranslationManager.h"
#include "Parlune/speech/OpenAITranscriptionManager.h"
#include "Parlune/speech/OpenAITranscriptionRefinementManager.h"
#include "Parlune/speech/tests/LoopbackHTTPServer.h"
#include "Parlune/speech/tests/LoopbackRealtimeServer.h"
#include "Parlune/testing/SessionFakes.h"
#include "Parlune/testing/TemporaryFolder.h"
#include "platform/keychain/FakeKeychain.h"

using namespace parlune;
using parlune::session::AppViewModel;
using parlune::speech::CloudEndpoint;
using parlune::speech::test::header;
using parlune::speech::test::LoopbackHTTPServer;
using parlune::speech::test::LoopbackRealtimeServer;

namespace {

struct Session {
    testing::TemporaryFolder folder{"cloud-end-to-end"};
    std::shared_ptr<InMemoryPreferences> defaults = std::make_shared<InMemoryPreferences>();
    std::shared_ptr<keychain::FakeKeychain> keychain = std::make_shared<keychain::FakeKeychain>();
    std::unique_ptr<AppSettings> settings;
    std::shared_ptr<testing::FakeRecording> recording = testing::makeFakeRecording();
    AppViewModel::Dependencies dependencies;
    std::unique_ptr<AppViewModel> vm;

    Session()
    {
        keychain->saveString("sk-end-to-end", KeychainCredential::apiKeyAccount);
        auto credential = std::make_shared<KeychainCredential>(keychain, [](const char*) { return std::nullopt; });
        settings = std::make_unique<AppSettings>(defaults, false, std::nullopt, credential);
        dependencies.settings = settings.get();
        dependencies.recording = recording->services(recording);
        dependencies.permission = testing::fakeCaptureAccess();
        dependencies.transcriptsDirectoryOverride = folder.path();
    }
    void create() { vm = std::make_unique<AppViewModel>(dependencies); }
    void start()
    {
        vm->toggleRecording();
        QTRY_VERIFY_WITH_TIMEOUT(!vm->isStartingRecording(), 10000);
        QVERIFY2(vm->isRecording(), qPrintable(vm->statusMessage()));
    }
    void stop()
    {
        vm->stopRecording();
        QTRY_VERIFY_WITH_TIMEOUT(!vm->isStoppingRecording(), 30000);
    }
};

// Bytes of PCM16 audio the server was sent in the append events of `type`.
qsizetype audioBytes(const QList<QJsonObject>& events)
{
    qsizetype bytes = 0;
    for (const QJsonObject& event : events)
        bytes += QByteArray::fromBase64(event.value("audio").toString().toLatin1()).size();
    return bytes;
}

} // namespace

class CloudSessionEndToEndTest : public QObject {
    Q_OBJECT

private slots:
    // Live transcription with refinement: the service's turn becomes a caption, its audio is
    // re-transcribed over HTTP, the refined text replaces the live one and is saved at stop.
    void hybridTranscriptionTurnIsRefinedAndSaved()
    {
        LoopbackRealtimeServer socketServer;
        LoopbackHTTPServer httpServer;
        httpServer.replyBody = R"({"text":" Refined words. ","languages":[{"code":"en"}]})";
        socketServer.onEvent = [&socketServer](const QJsonObject& event) {
            // One turn, told once the first audio has arrived.
            if (event.value("type").toString() != "input_audio_buffer.append" ||
                socketServer.eventsOfType("input_audio_buffer.append").size() != 1)
                return;
            const QString item = "item_1";
            socketServer.send({{"type", "input_audio_buffer.speech_started"}, {"item_id", item}});
            socketServer.send(
                {{"type", "input_audio_buffer.speech_stopped"}, {"item_id", item}, {"audio_end_ms", 500}});
            socketServer.send(
                {{"type", "conversation.item.input_audio_transcription.delta"}, {"item_id", item}, {"delta", "live"}});
            socketServer.send({{"type", "conversation.item.input_audio_transcription.completed"},
                               {"item_id", item},
                               {"transcript", "live words"},
                               {"languages", QJsonArray{QJsonObject{{"code", "en"}}}}});
        };

        Session s;
        s.settings->setTranscriptionEngine(TranscriptionEngine::cloudHybrid);
        s.settings->setTranslationMethod(TranslationMethod::off);
        s.dependencies.openAITranscriptionManager = std::make_shared<speech::OpenAITranscriptionManager>(
            CloudEndpoint::loopbackForTesting(socketServer.port()));
        s.dependencies.openAIRefinementManager = std::make_shared<speech::OpenAITranscriptionRefinementManager>(
            CloudEndpoint::loopbackForTesting(httpServer.port()));
        s.create();
        s.start();
        QCOMPARE(socketServer.request.rawHeader("Authorization"), QByteArray("Bearer sk-end-to-end"));
        s.recording->play(1.0, 0.2f);

        QTRY_VERIFY_WITH_TIMEOUT(s.vm->transcriptions().size() == 1 && s.vm->transcriptions()[0]->isFinal(), 10000);
        const auto caption = s.vm->transcriptions()[0];
        QCOMPARE(caption->originalText(), QStringLiteral("Refined words."));
        QCOMPARE(caption->languageDetected(), QStringLiteral("en"));
        QCOMPARE(httpServer.heads.size(), 1);
        QCOMPARE(header(httpServer.heads[0], "Authorization"), QByteArray("Bearer sk-end-to-end"));
        // The turn cut at 500 ms of 16 kHz input, as a WAV file of 16-bit samples.
        QVERIFY(httpServer.bodies[0].contains("gpt-transcribe"));
        QVERIFY(httpServer.bodies[0].size() > 8000 * 2);

        s.stop();
        QCOMPARE(socketServer.eventsOfType("input_audio_buffer.commit").size(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(socketServer.closeCode, std::optional<int>(1001), 5000);
        QVERIFY(s.vm->sessionSavedMarkdown());
        QVERIFY(s.vm->sessionSavedMarkdown()->find("Refined words.") != std::string::npos);
    }

    // Realtime translation: the service's source and translated transcripts become a caption; audio
    // left in the buffer at stop is sent before the close, and the output that answers it lands.
    void realtimeTranslationCaptionsAndTheLastAudio()
    {
        LoopbackRealtimeServer server;
        server.onEvent = [&server](const QJsonObject& event) {
            const QString type = event.value("type").toString();
            if (type == "session.input_audio_buffer.append" &&
                server.eventsOfType("session.input_audio_buffer.append").size() == 1) {
                server.send({{"type", "session.input_transcript.delta"}, {"delta", "Hola mundo."}});
                server.send({{"type", "session.output_transcript.delta"}, {"delta", "Hello world."}});
            } else if (type == "session.close") {
                server.send({{"type", "session.output_transcript.delta"}, {"delta", " Bye."}});
                server.send({{"type", "session.closed"}});
            }
        };

        Session s;
        s.settings->setTranscriptionMode(TranscriptionMode::realtimeTranslation);
        s.settings->setTranslationMethod(TranslationMethod::openAIRealtime);
        s.defaults->set(keys::sourceLanguage, std::string("es"));
        s.defaults->set(keys::targetLanguage, std::string("en"));
        s.dependencies.openAIRealtimeTranslationManager = std::make_shared<speech::OpenAIRealtimeTranslationManager>(
            CloudEndpoint::loopbackForTesting(server.port()));
        s.create();
        s.start();
        s.recording->play(1.2, 0.2f);
        QTRY_VERIFY_WITH_TIMEOUT(!s.vm->transcriptions().empty(), 10000);
        QCOMPARE(s.vm->transcriptions()[0]->originalText(), QStringLiteral("Hola mundo."));
        QCOMPARE(s.vm->transcriptions()[0]->languageDetected(), QStringLiteral("ES -> EN"));

        s.recording->play(0.5, 0.2f); // under the 1 s chunk: only the stop sends it
        s.stop();
        const QList<QJsonObject> appends = server.eventsOfType("session.input_audio_buffer.append");
        QCOMPARE(appends.size(), 2);
        QCOMPARE(audioBytes({appends[1]}), qsizetype(12000 * 2)); // 0.5 s at 24 kHz
        QVERIFY(server.events.indexOf(appends[1]) < server.events.indexOf(server.eventsOfType("session.close")[0]));
        QTRY_COMPARE_WITH_TIMEOUT(server.closeCode, std::optional<int>(1000), 5000);

        // One caption, or two when the pause closed the first before the stop.
        QStringList translations;
        for (const auto& caption : s.vm->transcriptions()) {
            QVERIFY(caption->isFinal());
            translations.append(caption->translatedText());
        }
        QCOMPARE(translations.join(' ').simplified(), QStringLiteral("Hello world. Bye."));
        // Closing timers of the caption, cancelled by the stop, still sleep out their 1.4 s.
        QTest::qWait(1600);
    }
};

QTEST_GUILESS_MAIN(CloudSessionEndToEndTest)
#include "CloudSessionEndToEndTest.moc"
