// A recording end to end over real components: a private PulseAudio server whose null sink is the
// default output, espeak-ng speech played into it, the real capture, segmenter and speech runtime on
// a tiny generated model. The tiny model's words are arbitrary; what matters is that captions appear,
// turn final, and the stop saves the transcript once.

#include <QTest>

#include <filesystem>

#include "Parlune/app/ProductionServices.h"
#include "Parlune/speech/LocalSpeechRuntime.h"
#include "Parlune/capture/SystemAudioCaptureManager.h"
#include "Parlune/session/AppViewModel.h"
#include "Parlune/settings/AppSettings.h"
#include "Parlune/settings/PreferenceDomain.h"
#include "Parlune/testing/SpeakingSoundServer.h"
#include "Parlune/testing/TemporaryFolder.h"
#include "tools/make-test-model/TestModelWriter.h"

using namespace parlune;
using namespace parlune::testing;
using parlune::session::AppViewModel;
namespace fs = std::filesystem;

class SessionEndToEndTest : public QObject {
    Q_OBJECT

    SpeakingSoundServer m_server;

private slots:
    void init()
    {
        if (auto missing = SpeakingSoundServer::missingTools())
            QSKIP(missing->c_str());
        std::string error;
        QVERIFY2(m_server.start(error), error.c_str());
    }
    void cleanup() { m_server.stop(); }

    void speechPlayedByTheComputerBecomesSavedCaptions()
    {
        TemporaryFolder folder("session-e2e");
        const auto speech =
            m_server.speak("Good morning everyone. The quarterly numbers look good, and we ship on Friday.");
        QVERIFY(speech);
        const fs::path model = folder.path() / "speech-model";
        asr::testmodel::WriteOptions weights;
        weights.seed = 11; // a seed whose tiny model emits tokens on speech-like input
        asr::testmodel::writeModel(model, asr::testmodel::tinyConfig(), weights);

        auto captureManager = m_server.capture(folder.path());
        auto runtime = std::make_shared<speech::LocalSpeechRuntime>();

        AppSettings settings(std::make_shared<InMemoryPreferences>(), false);
        AppViewModel::Dependencies dependencies;
        dependencies.settings = &settings;
        dependencies.recording = app::productionRecordingServices(captureManager, runtime, nullptr);
        dependencies.preparation = modelsInPlace(runtime, {model, {}, {}});
        const fs::path transcripts = folder.path() / "Transcripts";
        fs::create_directories(transcripts);
        dependencies.transcriptsDirectoryOverride = transcripts;
        AppViewModel viewModel(std::move(dependencies));

        startRecording(viewModel);
        if (QTest::currentTestFailed())
            return;
        QVERIFY(viewModel.localModelSpeechReady());

        // The speech plays on its own thread while the event loop runs the session.
        int played = -1;
        const bool appeared = m_server.playUntil(
            *speech, [&] { return !viewModel.transcriptions().empty(); }, 30000, played);
        QCOMPARE(played, 0);
        QVERIFY2(appeared, qPrintable(viewModel.statusMessage()));
        // After the speech the sink plays silence, which closes the phrase.
        QVERIFY2(QTest::qWaitFor([&] { return hasFinalCaption(viewModel); }, 30000),
                 qPrintable(viewModel.statusMessage()));
        QVERIFY(!viewModel.currentSubtitle().isEmpty());

        stopRecording(viewModel);
        if (QTest::currentTestFailed())
            return;
        for (const auto& item : viewModel.transcriptions())
            QVERIFY(item->isFinal());
        const std::vector<fs::path> saved = filesIn(transcripts);
        QCOMPARE(saved.size(), std::size_t(1));
        QCOMPARE(viewModel.statusMessage(),
                 QString::fromStdString("Transcript saved to " + saved[0].filename().string()));
        QCOMPARE(viewModel.sessionTranscriptURL(), std::optional<fs::path>(saved[0]));
    }
};

QTEST_GUILESS_MAIN(SessionEndToEndTest)
#include "SessionEndToEndTest.moc"
