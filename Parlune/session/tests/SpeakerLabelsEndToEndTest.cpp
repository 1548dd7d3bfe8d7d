// A recording with speaker labels on, end to end over real components: a private PulseAudio server
// whose null sink is the default output, espeak-ng speech played into it, the real capture, segmenter
// and speech runtime with a tiny generated speech model and a tiny speaker model loaded by the
// production loader. The speaker model's head leans to its second speaker, so every caption the
// speech produces is labelled "Speaker 2", live and in the saved transcript.

#include <QTest>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "Parlune/app/ProductionServices.h"
#include "Parlune/capture/MLXSpeechRuntime.h"
#include "Parlune/capture/ScreenAudioCaptureManager.h"
#include "Parlune/session/AppViewModel.h"
#include "Parlune/settings/AppSettings.h"
#include "Parlune/settings/UserDefaults.h"
#include "Parlune/testing/TemporaryFolder.h"
#include "platform/audio_capture/SystemAudioCapture.h"
#include "platform/audio_capture/tests/PulseTestServer.h"
#include "tools/make-test-diarizer/TestDiarizerWriter.h"
#include "tools/make-test-model/TestModelWriter.h"

using namespace parlune;
using parlune::session::AppViewModel;
using parlune::testing::PulseTestServer;
namespace fs = std::filesystem;

namespace {

QCoro::Task<> prepareIn(std::shared_ptr<capture::MLXSpeechRuntime> runtime, bool speakers,
                        std::optional<models::MLXCachedModelDirectories> directories, CancellationToken cancellation)
{
    auto loading = runtime->prepare(speakers, std::move(directories), cancellation);
    co_await loading;
}

// The download finds both models complete in place, as it does for models already on disk.
QCoro::Task<models::MLXCachedModelDirectories> foundAt(models::MLXCachedModelDirectories directories)
{
    co_return directories;
}

std::string readText(const fs::path& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

class SpeakerLabelsEndToEndTest : public QObject {
    Q_OBJECT

    PulseTestServer m_server;

private slots:
    void init()
    {
        if (!PulseTestServer::binaryAvailable())
            QSKIP("pulseaudio is not installed");
        if (std::system("command -v espeak-ng >/dev/null 2>&1") != 0)
            QSKIP("espeak-ng is not installed");
        std::string error;
        QVERIFY2(m_server.start(error), error.c_str());
    }
    void cleanup() { m_server.stop(); }

    void captionsOfARecordingWithSpeakerLabelsNameTheSpeaker()
    {
        parlune::testing::TemporaryFolder folder("speaker-labels-e2e");
        const fs::path speech = m_server.root() / "speech.wav";
        const std::string say = "espeak-ng -w '" + speech.string() +
                                "' 'Good morning everyone. The quarterly numbers look good, and we ship on Friday.'";
        QCOMPARE(std::system(say.c_str()), 0);
        models::MLXCachedModelDirectories models{folder.path() / "speech-model", folder.path() / "speaker-model", {}};
        asr::testmodel::WriteOptions speechWeights;
        speechWeights.seed = 11; // a seed whose tiny model emits tokens on speech-like input
        asr::testmodel::writeModel(*models.speech, asr::testmodel::tinyConfig(), speechWeights);
        diarization::testmodel::WriteOptions speakerWeights;
        speakerWeights.seed = 21;
        speakerWeights.speakerBias = {-6.0f, 6.0f, -6.0f, -6.0f};
        diarization::testmodel::writeModel(*models.speakers, diarization::testmodel::tinyConfig(), speakerWeights);

        audio_capture::PulseAudioOptions pulse;
        pulse.serverAddress = m_server.serverAddress();
        capture::ScreenAudioCaptureManager::Options captureOptions;
        captureOptions.documentsDirectory = [&folder] { return folder.path(); };
        auto captureManager = std::make_shared<capture::ScreenAudioCaptureManager>(
            audio_capture::makePulseAudioCapture(pulse), captureOptions);
        auto runtime = std::make_shared<capture::MLXSpeechRuntime>();

        AppSettings settings(std::make_shared<InMemoryUserDefaults>(), false);
        settings.setSpeakerDiarizationEnabled(true);
        AppViewModel::Dependencies dependencies;
        dependencies.settings = &settings;
        dependencies.recording = app::productionRecordingServices(captureManager, runtime, nullptr);
        bool askedForSpeakers = false;
        dependencies.preparation.downloadMLXDirectories =
            [models, &askedForSpeakers](models::MLXModelRequirements requirements,
                                        models::ModelPreparationServices::ProgressHandler, CancellationToken) {
                askedForSpeakers = requirements.speakers;
                return foundAt(models);
            };
        dependencies.preparation.loadSpeech = [runtime](bool speakers,
                                                        std::optional<models::MLXCachedModelDirectories> directories,
                                                        CancellationToken cancellation) {
            return prepareIn(runtime, speakers, std::move(directories), cancellation);
        };
        const fs::path transcripts = folder.path() / "Transcripts";
        fs::create_directories(transcripts);
        dependencies.transcriptsDirectoryOverride = transcripts;
        AppViewModel viewModel(std::move(dependencies));

        viewModel.toggleRecording();
        QVERIFY2(QTest::qWaitFor([&] { return !viewModel.isStartingRecording(); }, 20000),
                 qPrintable(viewModel.statusMessage()));
        QVERIFY2(viewModel.isRecording(), qPrintable(viewModel.statusMessage()));
        // Speaker labels on: the preparation fetched and loaded the speaker model beside the speech model.
        QVERIFY(askedForSpeakers);
        QVERIFY(runtime->speakersEnabled());

        int played = -1;
        std::thread player([&] { played = m_server.play(speech); });
        auto labelled = [&] {
            const auto& items = viewModel.transcriptions();
            return std::any_of(items.begin(), items.end(), [](const auto& item) {
                return item->speakerLabel() == std::optional<QString>(QStringLiteral("Speaker 2"));
            });
        };
        // Labels arrive while recording, once the speaker model has seen a chunk under a caption.
        const bool appeared = QTest::qWaitFor(labelled, 60000);
        player.join();
        QCOMPARE(played, 0);
        QVERIFY2(appeared, qPrintable(viewModel.statusMessage()));

        viewModel.stopRecording();
        QVERIFY(QTest::qWaitFor([&] { return !viewModel.isRecording(); }, 60000));
        QVERIFY(!viewModel.transcriptions().empty());
        for (const auto& item : viewModel.transcriptions())
            QCOMPARE(item->speakerLabel(), std::optional<QString>(QStringLiteral("Speaker 2")));
        std::vector<fs::path> saved;
        for (const auto& entry : fs::directory_iterator(transcripts))
            saved.push_back(entry.path());
        QCOMPARE(saved.size(), std::size_t(1));
        QVERIFY(readText(saved[0]).find("Speaker 2") != std::string::npos);
    }
};

QTEST_GUILESS_MAIN(SpeakerLabelsEndToEndTest)
#include "SpeakerLabelsEndToEndTest.moc"
