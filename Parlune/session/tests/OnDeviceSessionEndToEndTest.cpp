// An on-device recording end to end: a private PulseAudio server whose null sink is the default
// output, speech played into it (a recording of pocketsphinx-testdata, an espeak-ng sentence), the
// real capture, the on-device route and the pocketsphinx recognizer. The captions must turn final,
// hold most of the spoken words and be saved once at the stop.

#include <QElapsedTimer>
#include <QTest>

#include <filesystem>

#include "Parlune/app/ProductionServices.h"
#include "Parlune/speech/LocalSpeechRuntime.h"
#include "Parlune/capture/SystemAudioCaptureManager.h"
#include "Parlune/session/AppViewModel.h"
#include "Parlune/settings/AppSettings.h"
#include "Parlune/settings/PreferenceDomain.h"
#include "Parlune/speech/OnDeviceSpeechServices.h"
#include "Parlune/testing/SpeakingSoundServer.h"
#include "Parlune/testing/TemporaryFolder.h"
#include "platform/on_device_speech/PocketsphinxEngine.h"
#include "platform/on_device_speech/testing/CountingSpeechEngine.h"
#include "platform/on_device_speech/testing/SpeechCorpus.h"

using namespace parlune;
using namespace parlune::testing;
using parlune::session::AppViewModel;
namespace fs = std::filesystem;

namespace {

const fs::path librivox = "/usr/share/pocketsphinx/test/data/librivox";

} // namespace

class OnDeviceSessionEndToEndTest : public QObject {
    Q_OBJECT

    SpeakingSoundServer m_server;

private slots:
    void init()
    {
        if (auto missing = SpeakingSoundServer::missingTools())
            QSKIP(missing->c_str());
        if (!on_device_speech::PocketsphinxEngine::hasInstalledModel())
            QSKIP("pocketsphinx-en-us is not installed");
        std::string error;
        QVERIFY2(m_server.start(error), error.c_str());
    }
    void cleanup() { m_server.stop(); }

    // The recorded reading decodes here as it does directly (0.21), so its bound catches lost or
    // garbled audio. Synthetic speech suffers from the sound server's resampling: 0.82 to 0.85 here
    // against 0.73 directly, so its bound only catches captions that lost the speech altogether.
    void speechBecomesSavedFinalCaptions_data()
    {
        QTest::addColumn<QString>("recording");
        QTest::addColumn<QString>("words");
        QTest::addColumn<double>("maximumWordErrorRate");
        // How the transcript begins: the opening words, heard as the recognizer hears them.
        QTest::addColumn<QString>("firstWords");
        QTest::newRow("recorded reading") << "sense_and_sensibility_01_austen_64kb-0920.wav"
                                          << "had he married a more a amiable woman he might have been made still "
                                             "more respectable than he was"
                                          << 0.45 << "had he married";
        QTest::newRow("espeak-ng sentences")
            << ""
            << "the weather will be warm and sunny tomorrow. please send me the report before the meeting. we need to "
               "buy milk bread and eggs. the children played in the park after school. can you call me back later "
               "this evening"
            << 0.92 << ""; // synthetic speech is misheard from its first word on
    }
    void speechBecomesSavedFinalCaptions()
    {
        QFETCH(QString, recording);
        QFETCH(QString, words);
        QFETCH(double, maximumWordErrorRate);
        QFETCH(QString, firstWords);
        const std::string sentence = words.toStdString();
        TemporaryFolder folder("ondevice-e2e");
        fs::path speech;
        if (recording.isEmpty()) {
            const auto spoken = m_server.speak(sentence, "-v en-us -s 150");
            QVERIFY(spoken);
            speech = *spoken;
        } else {
            speech = librivox / recording.toStdString();
            if (!fs::exists(speech))
                QSKIP("pocketsphinx-testdata is not installed");
        }

        auto captureManager = m_server.capture(folder.path());
        auto decoded = std::make_shared<on_device_speech::testing::DecodedFrames>();
        // The words are measured, not the lag: on a loaded machine the recognizer may fall behind
        // real time, and the recording's usual bound would skip some of the speech.
        speech::OnDeviceSpeechRuntime::Options unbounded;
        unbounded.maximumBacklogSeconds = 600;
        auto recognizer = std::make_shared<speech::OnDeviceSpeechRuntime>(
            std::make_shared<on_device_speech::testing::CountingSpeechEngine>(
                std::make_shared<on_device_speech::PocketsphinxEngine>(), decoded),
            unbounded);

        auto defaults = std::make_shared<InMemoryPreferences>();
        defaults->set(keys::sourceLanguage, "en-US");
        AppSettings settings(defaults, true, false);
        QCOMPARE(settings.transcriptionEngine(), TranscriptionEngine::onDevice); // a new user's engine
        settings.setTranslationMethod(TranslationMethod::off);
        AppViewModel::Dependencies dependencies;
        dependencies.settings = &settings;
        dependencies.recording =
            app::productionRecordingServices(captureManager, std::make_shared<speech::LocalSpeechRuntime>(), nullptr);
        // The frames the capture gave the session, from its first.
        std::int64_t captured = 0;
        dependencies.recording.drainAudio = [drain = dependencies.recording.drainAudio, &captured] {
            std::vector<float> samples = drain();
            captured += static_cast<std::int64_t>(samples.size());
            return samples;
        };
        // The frames the session handed to the recognizer.
        std::int64_t handedOver = 0;
        auto services = speech::OnDeviceSpeechServices::live(recognizer);
        services.appendAudio = [append = services.appendAudio, &handedOver](std::vector<float> samples) {
            handedOver += static_cast<std::int64_t>(samples.size());
            return append(std::move(samples));
        };
        dependencies.onDeviceSpeech = std::move(services);
        const fs::path transcripts = folder.path() / "Transcripts";
        fs::create_directories(transcripts);
        dependencies.transcriptsDirectoryOverride = transcripts;
        AppViewModel viewModel(std::move(dependencies));

        // The start loads the recognizer's model: many seconds on a busy machine. Sound played before
        // the capture runs is not recorded; from its first frame on, nothing may be lost.
        QElapsedTimer starting;
        starting.start();
        startRecording(viewModel, 120000);
        qInfo("the start took %lld ms", static_cast<long long>(starting.elapsed()));
        if (QTest::currentTestFailed())
            return;
        QVERIFY(viewModel.isOnDeviceSpeechReady());

        // The speech starts as soon as the recording has: its first words must be in the first caption.
        // A busy machine decodes slower than the sound plays, so the waits follow the recognizer's
        // progress through the audio; their bounds only catch a recording that stopped moving.
        const auto decodedTo = [&](std::int64_t frames) {
            return QTest::qWaitFor([&] { return decoded->count() >= frames || !viewModel.isRecording(); }, 150000) &&
                   decoded->count() >= frames;
        };
        QCOMPARE(m_server.playToEnd(speech), 0);
        // Three seconds of the silence after the speech, once decoded, end the utterance: its caption
        // turns final while recording.
        const std::int64_t pastTheSpeech = handedOver + 3 * 16000;
        QVERIFY2(QTest::qWaitFor([&] { return handedOver >= pastTheSpeech || !viewModel.isRecording(); }, 30000),
                 qPrintable(viewModel.statusMessage()));
        QVERIFY2(decodedTo(pastTheSpeech), qPrintable(viewModel.statusMessage()));
        QVERIFY2(QTest::qWaitFor([&] { return hasFinalCaption(viewModel); }, 30000),
                 qPrintable(viewModel.statusMessage()));
        QVERIFY(viewModel.isRecording());

        // The stop comes once the recognizer has caught up, as it does after a pause in a recording.
        QVERIFY2(decodedTo(handedOver), qPrintable(viewModel.statusMessage()));
        stopRecording(viewModel);
        if (QTest::currentTestFailed())
            return;
        QVERIFY2(!viewModel.onDeviceSpeechError(), qPrintable(viewModel.onDeviceSpeechError().value_or(QString())));
        std::string heard;
        for (const auto& item : viewModel.transcriptions()) {
            QVERIFY(item->isFinal());
            heard += item->originalText().toStdString() + " ";
        }
        const auto errors = on_device_speech::testing::wordErrors(sentence, heard);
        qInfo("heard \"%s\": word error rate %.2f", heard.c_str(), errors.rate());
        QVERIFY2(errors.rate() <= maximumWordErrorRate, heard.c_str());
        // Every frame captured, the first ones included, reached the recognizer.
        QVERIFY(captured > 0);
        QCOMPARE(handedOver, captured);
        if (!firstWords.isEmpty())
            QVERIFY2(QString::fromStdString(heard).startsWith(firstWords + QLatin1Char(' ')), heard.c_str());

        const std::vector<fs::path> saved = filesIn(transcripts);
        QCOMPARE(saved.size(), std::size_t(1));
        QCOMPARE(viewModel.statusMessage(),
                 QString::fromStdString("Transcript saved to " + saved[0].filename().string()));
    }
};

QTEST_GUILESS_MAIN(OnDeviceSessionEndToEndTest)
#include "OnDeviceSessionEndToEndTest.moc"
