// A recording end to end over real components: a private PulseAudio server whose null sink is the
// default output, espeak-ng speech played into it, the real capture, segmenter and speech runtime on
// a tiny generated model. The tiny model's words are arbitrary; what matters is that captions appear,
// turn final, and the stop saves the transcript once.

#include <QTest>

#include <filesystem>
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

// The download finds the model complete in place, as it does for a model already on disk.
QCoro::Task<models::MLXCachedModelDirectories> foundAt(fs::path speech)
{
    co_return models::MLXCachedModelDirectories{speech, {}, {}};
}

} // namespace

class SessionEndToEndTest : public QObject {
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

    void speechPlayedByTheComputerBecomesSavedCaptions()
    {
        parlune::testing::TemporaryFolder folder("session-e2e");
        const fs::path speech = m_server.root() / "speech.wav";
        const std::string say = "espeak-ng -w '" + speech.string() +
                                "' 'Good morning everyone. The quarterly numbers look good, and we ship on Friday.'";
        QCOMPARE(std::system(say.c_str()), 0);
        const fs::path model = folder.path() / "speech-model";
        asr::testmodel::WriteOptions weights;
        weights.seed = 11; // a seed whose tiny model emits tokens on speech-like input
        asr::testmodel::writeModel(model, asr::testmodel::tinyConfig(), weights);

        audio_capture::PulseAudioOptions pulse;
        pulse.serverAddress = m_server.serverAddress();
        capture::ScreenAudioCaptureManager::Options captureOptions;
        captureOptions.documentsDirectory = [&folder] { return folder.path(); };
        auto captureManager = std::make_shared<capture::ScreenAudioCaptureManager>(
            audio_capture::makePulseAudioCapture(pulse), captureOptions);
        auto runtime = std::make_shared<capture::MLXSpeechRuntime>();

        AppSettings settings(std::make_shared<InMemoryUserDefaults>(), false);
        AppViewModel::Dependencies dependencies;
        dependencies.settings = &settings;
        dependencies.recording = app::productionRecordingServices(captureManager, runtime, nullptr);
        dependencies.preparation.downloadMLXDirectories = [model](models::MLXModelRequirements,
                                                                  models::ModelPreparationServices::ProgressHandler,
                                                                  CancellationToken) { return foundAt(model); };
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
        QVERIFY(viewModel.mlxSpeechReady());

        // The speech plays on its own thread while the event loop runs the session.
        int played = -1;
        std::thread player([&] { played = m_server.play(speech); });
        auto anyFinal = [&] {
            const auto& items = viewModel.transcriptions();
            return std::any_of(items.begin(), items.end(), [](const auto& item) { return item->isFinal(); });
        };
        const bool appeared = QTest::qWaitFor([&] { return !viewModel.transcriptions().empty(); }, 30000);
        player.join();
        QCOMPARE(played, 0);
        QVERIFY2(appeared, qPrintable(viewModel.statusMessage()));
        // After the speech the sink plays silence, which closes the phrase.
        QVERIFY2(QTest::qWaitFor(anyFinal, 30000), qPrintable(viewModel.statusMessage()));
        QVERIFY(!viewModel.currentSubtitle().isEmpty());

        viewModel.stopRecording();
        QVERIFY(QTest::qWaitFor([&] { return !viewModel.isRecording(); }, 60000));
        for (const auto& item : viewModel.transcriptions())
            QVERIFY(item->isFinal());
        std::vector<fs::path> saved;
        for (const auto& entry : fs::directory_iterator(transcripts))
            saved.push_back(entry.path());
        QCOMPARE(saved.size(), std::size_t(1));
        QCOMPARE(viewModel.statusMessage(),
                 QString::fromStdString("Transcript saved to " + saved[0].filename().string()));
        QCOMPARE(viewModel.sessionTranscriptURL(), std::optional<fs::path>(saved[0]));
    }
};

QTEST_GUILESS_MAIN(SessionEndToEndTest)
#include "SessionEndToEndTest.moc"
