// A recording end to end over real components: a private PulseAudio server whose null sink is the
// default output, espeak-ng speech played into it, the real capture, segmenter and speech runtime on
// a tiny generated model. The tiny model's words are arbitrary; what matters is that captions appear,
// turn final, and the stop saves the transcript once. And a recording whose sound server crashes
// and comes back on the same socket: what is played afterwards is captioned and saved.

#include <QTest>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>

#include "Parlune/app/ProductionServices.h"
#include "Parlune/speech/LocalSpeechRuntime.h"
#include "Parlune/capture/SystemAudioCaptureManager.h"
#include "Parlune/session/AppViewModel.h"
#include "Parlune/settings/AppSettings.h"
#include "Parlune/settings/PreferenceDomain.h"
#include "Parlune/testing/ScriptedRecords.h"
#include "Parlune/testing/SpeakingSoundServer.h"
#include "Parlune/testing/TemporaryFolder.h"
#include "tools/make-test-model/TestModelWriter.h"

using namespace parlune;
using namespace parlune::testing;
using parlune::session::AppViewModel;
namespace fs = std::filesystem;

namespace {

// `seconds` of a sine at `hertz` (half scale) as a 16-bit mono WAV file at 16 kHz.
void writeTone(const fs::path& file, double hertz, double seconds)
{
    // The fraction of a frame is dropped. One second gives 16000 frames, so 32000 bytes of samples
    // and a RIFF size of 32036.
    const auto frames = static_cast<std::uint32_t>(seconds * 16000);
    std::ofstream out(file, std::ios::binary);
    // Writes the lowest `bytes` bytes of a value, least significant first, as WAV requires
    // whatever the host's byte order. 16000 is 0x3E80, so four bytes of it come out as 80 3E 00
    // 00.
    auto word = [&](std::uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i)
            out.put(static_cast<char>((value >> (8 * i)) & 0xff));
    };
    out << "RIFF";
    // The RIFF size counts what follows this field: 4 bytes of "WAVE", 24 of the format chunk and
    // 8 of the data chunk's header make 36, then two bytes per frame.
    word(36 + frames * 2, 4);
    out << "WAVEfmt ";
    // A 16-byte format chunk: PCM, one channel, 16000 frames a second, 32000 bytes a second, 2
    // bytes per frame, 16 bits per sample. These must agree with each other and with the sizes
    // computed from `frames`, so a change of rate or width touches them all.
    word(16, 4), word(1, 2), word(1, 2), word(16000, 4), word(32000, 4), word(2, 2), word(16, 2);
    out << "data";
    word(frames * 2, 4);
    // The sample goes through a signed 16-bit value first, so that negative halves of the wave
    // keep their two's complement bits.
    for (std::uint32_t i = 0; i < frames; ++i)
        word(static_cast<std::uint16_t>(static_cast<std::int16_t>(16000 * std::sin(2 * M_PI * hertz * i / 16000))), 2);
}

// A recognizer that hears only pitch: the phrase's tone to the nearest 100 Hz, from the sign changes
// between its first and last audible samples.
std::string pitchOf(const std::vector<float>& samples)
{
    std::optional<std::size_t> first;
    std::size_t last = 0;
    std::int64_t changes = 0;
    int sign = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // Quiet samples leave `sign` as it was. Noise in the silence around the tone therefore
        // adds no changes, and a sample close to a zero crossing does not hide or double the
        // crossing.
        if (std::fabs(samples[i]) < 0.02F)
            continue;
        if (!first)
            first = i;
        last = i;
        const int now = samples[i] > 0 ? 1 : -1;
        // A `sign` of 0 means that nothing audible has come yet, so the first audible sample is
        // not counted as a change.
        if (sign != 0 && now != sign)
            ++changes;
        sign = now;
    }
    // Silence, or a single audible sample, has no length to divide by and yields an empty text.
    if (!first || last == *first)
        return {};
    // A sine changes sign twice per cycle. About 1000 changes across 16000 samples are 500 cycles
    // in one second, so 500 Hz.
    const double hertz = static_cast<double>(changes) / 2 / (static_cast<double>(last - *first) / 16000);
    // Rounding to the hundred absorbs the partial cycles at both ends and small resampling errors:
    // 497 Hz becomes 500, which lets the test compare exact texts.
    return "tone of " + std::to_string(static_cast<int>(std::lround(hertz / 100) * 100)) + " Hz";
}

} // namespace

// Runs each test against a freshly started sound server, since Qt Test calls init and cleanup
// around every test function. The first test takes speech through a generated model and can only
// check that captions exist and are final. The second swaps the recognizer for the pitch detector,
// so each caption tells which sound it came from, before or after the crash.
class SessionEndToEndTest : public QObject {
    Q_OBJECT

    SpeakingSoundServer m_server;

private slots:
    void init()
    {
        // Missing tools skip the test function, while a server that does not start fails it; in
        // both cases its body is not run.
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
        // Only the speech model's folder is filled in; the speaker and translation folders stay
        // empty.
        dependencies.preparation = modelsInPlace(runtime, {model, {}, {}});
        // The folder is new and empty, so finding exactly one file in it at the end shows that the
        // stop saved once.
        const fs::path transcripts = folder.path() / "Transcripts";
        fs::create_directories(transcripts);
        dependencies.transcriptsDirectoryOverride = transcripts;
        AppViewModel viewModel(std::move(dependencies));

        startRecording(viewModel);
        // A failed check inside a helper returns only from that helper, so the test has to look at
        // the result itself before going on.
        if (QTest::currentTestFailed())
            return;
        QVERIFY(viewModel.localModelSpeechReady());

        // The speech plays on its own thread while the event loop runs the session.
        int played = -1;
        // `played` starts at -1, so the comparison with 0 below cannot pass unless playUntil has
        // stored a result.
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

    void speechAfterTheSoundServerCameBackIsSaved()
    {
        TemporaryFolder folder("session-reconnect");
        const fs::path before = folder.path() / "before.wav";
        const fs::path after = folder.path() / "after.wav";
        // The two pitches lie far apart compared with the 100 Hz rounding, so neither tone can be
        // taken for the other.
        writeTone(before, 500, 1.0);
        writeTone(after, 1000, 1.0);

        auto captureManager = m_server.capture(folder.path());
        AppSettings settings(std::make_shared<InMemoryPreferences>(), false);
        settings.setSpeakerDiarizationEnabled(false);
        AppViewModel::Dependencies dependencies;
        dependencies.settings = &settings;
        dependencies.recording =
            app::productionRecordingServices(captureManager, std::make_shared<speech::LocalSpeechRuntime>(), nullptr);
        // With this reset doing nothing and the transcription replaced below, captions come from
        // pitchOf and the test writes no speech model.
        dependencies.recording.resetSpeechSession = [](NemotronTranscriptionQuality,
                                                       std::vector<std::string>) -> QCoro::Task<> { co_return; };
        // The lambda captures nothing and takes its update by value, so the coroutine holds its
        // own samples for as long as it runs.
        dependencies.recording.transcribe = [](speech::LocalSpeechSegmenter::Update update, std::string,
                                               CancellationToken) -> QCoro::Task<std::string> {
            co_return pitchOf(update.samples);
        };
        dependencies.preparation = readyModelPreparation(folder.path());
        const fs::path transcripts = folder.path() / "Transcripts";
        fs::create_directories(transcripts);
        dependencies.transcriptsDirectoryOverride = transcripts;
        AppViewModel viewModel(std::move(dependencies));
        viewModel.setReconnectLimits({0.25, 1, 30});

        // Looks for a final caption with exactly this text; captions that may still change do not
        // count.
        auto heard = [&](const std::string& text) {
            for (const auto& item : viewModel.transcriptions())
                if (item->isFinal() && item->originalText().toStdString() == text)
                    return true;
            return false;
        };
        startRecording(viewModel);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(m_server.playToEnd(before), 0);
        // The first caption must be final before the crash, so that losing the server cannot cut
        // its phrase short.
        QVERIFY2(QTest::qWaitFor([&] { return heard("tone of 500 Hz"); }, 20000),
                 qPrintable(viewModel.statusMessage()));

        m_server.crash();
        // The session must have noticed the loss before the server is restarted, or the test could
        // pass without any reconnection.
        QVERIFY2(QTest::qWaitFor([&] { return viewModel.statusMessage() == AppViewModel::reconnectingStatus; }, 10000),
                 qPrintable(viewModel.statusMessage()));
        QTest::qWait(1500); // a few failed tries while the server is away
        QVERIFY(viewModel.isRecording());
        std::string error;
        QVERIFY2(m_server.restart(error), error.c_str());
        // The second tone waits for the recording status, because sound played before the capture
        // is back would not be recorded.
        QVERIFY2(QTest::qWaitFor([&] { return viewModel.statusMessage() == AppViewModel::recordingStatus; }, 10000),
                 qPrintable(viewModel.statusMessage()));

        QCOMPARE(m_server.playToEnd(after), 0);
        QVERIFY2(QTest::qWaitFor([&] { return heard("tone of 1000 Hz"); }, 20000),
                 qPrintable(viewModel.statusMessage()));
        stopRecording(viewModel);
        if (QTest::currentTestFailed())
            return;
        // A single file holding both tones shows that the reconnection continued the same
        // transcript and neither split it nor dropped its first part.
        const std::vector<fs::path> saved = filesIn(transcripts);
        QCOMPARE(saved.size(), std::size_t(1));
        std::ifstream in(saved[0]);
        const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        QVERIFY2(text.find("tone of 500 Hz") != std::string::npos, text.c_str());
        QVERIFY2(text.find("tone of 1000 Hz") != std::string::npos, text.c_str());
    }
};

QTEST_GUILESS_MAIN(SessionEndToEndTest)
#include "SessionEndToEndTest.moc"
