// System-audio capture end to end against a private PulseAudio server: speech played into the
// default sink comes back through the manager, and the diagnostic file holds what was captured.
#include <QCoroTask>
#include <QtTest>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "Parlune/capture/SystemAudioCaptureManager.h"
#include "Parlune/testing/SpeakingSoundServer.h"
#include "Parlune/testing/TaskWaiting.h"

using namespace parlune::capture;
using parlune::testing::SpeakingSoundServer;
namespace fs = std::filesystem;

namespace {

struct Sound {
    std::vector<float> samples; // first channel
    int rate = 0;
};

Sound readSound(const fs::path& path)
{
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file)
        return {};
    std::vector<float> frames(static_cast<std::size_t>(info.frames * info.channels));
    sf_readf_float(file, frames.data(), info.frames);
    sf_close(file);
    Sound sound;
    sound.rate = info.samplerate;
    for (sf_count_t i = 0; i < info.frames; ++i)
        sound.samples.push_back(frames[static_cast<std::size_t>(i * info.channels)]);
    return sound;
}

double energy(const std::vector<float>& samples)
{
    double sum = 0;
    for (float v : samples)
        sum += double(v) * v;
    return sum;
}

// Speech from espeak-ng when it is installed, else a warbling tone of similar length.
fs::path writeSpeech(const SpeakingSoundServer& server)
{
    if (auto spoken = server.speak("The quarterly numbers look good, and we ship on Friday."))
        return *spoken;
    const fs::path path = server.root() / "speech.wav";
    qWarning("espeak-ng is not available; playing a tone instead of speech");
    SF_INFO info{};
    info.samplerate = 22050;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    std::vector<float> tone(22050 * 2);
    for (std::size_t i = 0; i < tone.size(); ++i)
        tone[i] = 0.3f * float(std::sin(2 * M_PI * (300 + 100 * std::sin(double(i) / 4000)) * double(i) / 22050));
    sf_writef_float(file, tone.data(), sf_count_t(tone.size()));
    sf_close(file);
    return path;
}

} // namespace

class CaptureIntegrationTest : public QObject {
    Q_OBJECT

    SpeakingSoundServer m_server;

private slots:
    void init()
    {
        if (auto missing = SpeakingSoundServer::missingTools(false))
            QSKIP(missing->c_str());
        std::string error;
        QVERIFY2(m_server.start(error), error.c_str());
    }
    void cleanup() { m_server.stop(); }

    void capturesPlayedSpeechAndSavesIt()
    {
        const fs::path speechFile = writeSpeech(m_server);
        const Sound speech = readSound(speechFile);
        QVERIFY(speech.rate > 0 && !speech.samples.empty());
        const double speechSeconds = double(speech.samples.size()) / speech.rate;

        const auto capture = m_server.capture(m_server.root() / "Documents");
        SystemAudioCaptureManager& manager = *capture;

        // The level is each batch's RMS: it rises while the speech plays and can never pass its peak.
        float loudest = 0;
        QObject::connect(&manager, &SystemAudioCaptureManager::audioLevelChanged, &manager,
                         [&] { loudest = std::max(loudest, manager.audioLevel()); });
        float peak = 0;
        for (float v : speech.samples)
            peak = std::max(peak, std::abs(v));

        QCoro::waitFor(manager.startCapture());
        QVERIFY(manager.isCapturing());
        QCOMPARE(manager.audioLevel(), 0.0f);
        QCOMPARE(m_server.server().play(speechFile), 0);
        QTest::qWait(300);
        std::vector<float> drained = manager.drainAudio();
        QVERIFY(manager.hasReceivedAudio());
        QVERIFY2(loudest > 0.01f && loudest <= peak,
                 qPrintable(QStringLiteral("level %1, peak %2").arg(loudest).arg(peak)));
        QCoro::waitFor(manager.stopCapture());
        QVERIFY(!manager.isCapturing());
        const std::vector<float> rest = manager.drainAudio(); // the ring survives the stop
        drained.insert(drained.end(), rest.begin(), rest.end());

        // All of the speech arrived, plus at most the idle time around it.
        const double capturedSeconds = double(drained.size()) / 16000.0;
        QVERIFY2(capturedSeconds >= speechSeconds * 0.95,
                 qPrintable(QStringLiteral("captured %1 s of %2 s").arg(capturedSeconds).arg(speechSeconds)));
        // At unity volume the sink passes the level through: the captured energy matches the file's,
        // scaled from its rate to 16 kHz.
        const double expected = energy(speech.samples) * 16000.0 / speech.rate;
        const double ratio = energy(drained) / expected;
        QVERIFY2(ratio > 0.7 && ratio < 1.3, qPrintable(QStringLiteral("energy ratio %1").arg(ratio)));

        const AudioDiagnosticFile saved = QCoro::waitFor(manager.saveRecentSystemAudio());
        QCOMPARE(saved.duration, capturedSeconds);
        const Sound back = readSound(saved.url.toLocalFile().toStdString());
        QCOMPARE(back.rate, 16000);
        QVERIFY(back.samples == drained);
    }

    void aLostServerEndsTheCaptureWithAnError()
    {
        const auto capture = m_server.capture(m_server.root() / "Documents");
        SystemAudioCaptureManager& manager = *capture;
        QCoro::waitFor(manager.startCapture());
        QVERIFY(manager.isCapturing());
        m_server.stop();
        QTRY_VERIFY(!manager.isCapturing());
        QVERIFY(manager.errorMessage().contains(QStringLiteral("sound server")));

        // With no server, a new start fails and says why.
        const auto error = parlune::testing::errorOf<parlune::Error>(manager.startCapture());
        QVERIFY(error);
        QVERIFY2(QString(error->what()).contains(QStringLiteral("sound server")), error->what());
        QVERIFY(!manager.isCapturing());
    }
};

QTEST_GUILESS_MAIN(CaptureIntegrationTest)
#include "CaptureIntegrationTest.moc"
