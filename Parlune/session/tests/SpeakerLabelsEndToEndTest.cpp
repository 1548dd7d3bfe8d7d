// A recording with speaker labels on, end to end over real components: a private PulseAudio server
// whose null sink is the default output, espeak-ng speech played into it, the real capture, segmenter
// and speech runtime with a tiny generated speech model and a tiny speaker model loaded by the
// production loader. The speaker model's head leans to its second speaker, so every caption the
// speech produces is labelled "Speaker 2", live and in the saved transcript.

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
#include "core/AtomicFile.h"
#include "tools/make-test-diarizer/TestDiarizerWriter.h"
#include "tools/make-test-model/TestModelWriter.h"

using namespace parlune;
using namespace parlune::testing;
using parlune::session::AppViewModel;
namespace fs = std::filesystem;

class SpeakerLabelsEndToEndTest : public QObject {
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

    void captionsOfARecordingWithSpeakerLabelsNameTheSpeaker()
    {
        TemporaryFolder folder("speaker-labels-e2e");
        const auto speech =
            m_server.speak("Good morning everyone. The quarterly numbers look good, and we ship on Friday.");
        QVERIFY(speech);
        models::CachedModelDirectories models{folder.path() / "speech-model", folder.path() / "speaker-model", {}};
        asr::testmodel::WriteOptions speechWeights;
        speechWeights.seed = 11; // a seed whose tiny model emits tokens on speech-like input
        asr::testmodel::writeModel(*models.speech, asr::testmodel::tinyConfig(), speechWeights);
        diarization::testmodel::WriteOptions speakerWeights;
        speakerWeights.seed = 21;
        speakerWeights.speakerBias = {-6.0f, 6.0f, -6.0f, -6.0f};
        diarization::testmodel::writeModel(*models.speakers, diarization::testmodel::tinyConfig(), speakerWeights);

        auto captureManager = m_server.capture(folder.path());
        auto runtime = std::make_shared<speech::LocalSpeechRuntime>();

        AppSettings settings(std::make_shared<InMemoryPreferences>(), false);
        settings.setSpeakerDiarizationEnabled(true);
        AppViewModel::Dependencies dependencies;
        dependencies.settings = &settings;
        dependencies.recording = app::productionRecordingServices(captureManager, runtime, nullptr);
        dependencies.preparation = modelsInPlace(runtime, models);
        bool askedForSpeakers = false;
        dependencies.preparation.downloadLocalModelDirectories =
            [found = dependencies.preparation.downloadLocalModelDirectories, &askedForSpeakers](
                models::ModelRequirements requirements, models::ModelPreparationServices::ProgressHandler progress,
                CancellationToken cancellation) {
                askedForSpeakers = requirements.speakers;
                return found(requirements, std::move(progress), cancellation);
            };
        const fs::path transcripts = folder.path() / "Transcripts";
        fs::create_directories(transcripts);
        dependencies.transcriptsDirectoryOverride = transcripts;
        AppViewModel viewModel(std::move(dependencies));

        startRecording(viewModel);
        if (QTest::currentTestFailed())
            return;
        // Speaker labels on: the preparation fetched and loaded the speaker model beside the speech model.
        QVERIFY(askedForSpeakers);
        QVERIFY(runtime->speakersEnabled());

        auto labelled = [&] {
            const auto& items = viewModel.transcriptions();
            return std::any_of(items.begin(), items.end(), [](const auto& item) {
                return item->speakerLabel() == std::optional<QString>(QStringLiteral("Speaker 2"));
            });
        };
        // Labels arrive while recording, once the speaker model has seen a chunk under a caption.
        int played = -1;
        const bool appeared = m_server.playUntil(*speech, labelled, 60000, played);
        QCOMPARE(played, 0);
        QVERIFY2(appeared, qPrintable(viewModel.statusMessage()));

        stopRecording(viewModel);
        if (QTest::currentTestFailed())
            return;
        QVERIFY(!viewModel.transcriptions().empty());
        for (const auto& item : viewModel.transcriptions())
            QCOMPARE(item->speakerLabel(), std::optional<QString>(QStringLiteral("Speaker 2")));
        const std::vector<fs::path> saved = filesIn(transcripts);
        QCOMPARE(saved.size(), std::size_t(1));
        QVERIFY(readFile(saved[0]).find("Speaker 2") != std::string::npos);
    }
};

QTEST_GUILESS_MAIN(SpeakerLabelsEndToEndTest)
#include "SpeakerLabelsEndToEndTest.moc"
