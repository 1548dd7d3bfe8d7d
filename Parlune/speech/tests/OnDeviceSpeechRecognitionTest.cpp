#include <QCoreApplication>
#include <QTemporaryDir>
#include <QTest>

#include <qcoro/qcorotask.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>

#include "Parlune/speech/OnDeviceSpeechRuntime.h"
#include "Parlune/testing/TaskWaiting.h"
#include "platform/on_device_speech/PocketsphinxEngine.h"
#include "platform/on_device_speech/testing/CountingSpeechEngine.h"
#include "platform/on_device_speech/testing/SpeechCorpus.h"

using namespace parlune::speech;
using namespace parlune::on_device_speech;
using namespace parlune::on_device_speech::testing;

namespace {

struct Transcript {
    std::vector<OnDeviceSpeechResult> results;
    std::string finalText;
};

// One recognition over an utterance, fed in appends of a tenth of a second as the session does, with
// half a second of silence on either side. The audio goes in faster than real time, so the stop
// comes once the decoder has caught up with it, as it does in a recording: the stop's bound is
// for a stuck recognizer, not for decoding a backlog on a busy machine.
QCoro::Task<Transcript> recognise(OnDeviceSpeechRuntime& runtime, DecodedFrames& decoded, const Utterance& utterance)
{
    std::vector<float> audio(8000, 0.0f);
    audio.insert(audio.end(), utterance.samples.begin(), utterance.samples.end());
    audio.insert(audio.end(), 8000, 0.0f);
    const std::int64_t before = decoded.count();
    auto stream = co_await runtime.start("en");
    for (std::size_t at = 0; at < audio.size(); at += 1600) {
        const auto end = std::min(audio.size(), at + 1600);
        co_await runtime.appendAudio(std::vector<float>(audio.begin() + static_cast<std::ptrdiff_t>(at),
                                                        audio.begin() + static_cast<std::ptrdiff_t>(end)));
    }
    if (!decoded.waitFor(before + static_cast<std::int64_t>(audio.size()), std::chrono::minutes(3)))
        throw std::runtime_error("the recognizer did not decode " + utterance.name);
    co_await runtime.finish();
    Transcript transcript;
    while (auto result = co_await stream.next()) {
        transcript.results.push_back(*result);
        if (result->isFinal && !result->text.empty())
            transcript.finalText += (transcript.finalText.empty() ? "" : " ") + result->text;
    }
    co_return transcript;
}

} // namespace

class OnDeviceSpeechRecognitionTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        if (PocketsphinxEngine().assetStatus("en-US") != AssetInventoryStatus::installed)
            QSKIP("the pocketsphinx-en-us model is not installed");
    }

    void statusOfTheInstalledModel()
    {
        OnDeviceSpeechRuntime runtime(std::make_shared<PocketsphinxEngine>());
        const auto support = QCoro::waitFor(runtime.status(" en "));
        QVERIFY(support.isAvailable);
        QCOMPARE(support.selectedLocaleID, std::optional<std::string>("en-US"));
        QVERIFY(support.assetStatus == OnDeviceSpeechAssetStatus::installed);
        QVERIFY(!support.message);

        OnDeviceSpeechRuntime missing(std::make_shared<PocketsphinxEngine>("/nonexistent/parlune-models"));
        const auto absent = QCoro::waitFor(missing.status("en"));
        QVERIFY(absent.assetStatus == OnDeviceSpeechAssetStatus::notInstalled);
        QVERIFY(absent.message && absent.message->find("pocketsphinx-en-us") != std::string::npos);
    }

    void decodesSpeechToItsWords_data()
    {
        QTest::addColumn<QString>("set");
        QTest::addColumn<double>("bound");
        // Bounds sit a little above the word error rates measured on these sets (0.310, 0.286 and 0.725;
        // bench/on_device_speech reports them). The model is trained on recorded speech and hears the
        // synthetic voice poorly, hence its loose bound.
        QTest::newRow("librivox") << "librivox" << 0.35;
        QTest::newRow("cards") << "cards" << 0.35;
        QTest::newRow("espeak-ng") << "espeak-ng" << 0.80;
    }

    void decodesSpeechToItsWords()
    {
        QFETCH(QString, set);
        QFETCH(double, bound);
        QTemporaryDir work;
        const SpeechSet speech =
            set == "espeak-ng" ? espeakSet(work.path().toStdString()) : testdataSet(set.toStdString());
        if (speech.utterances.empty())
            QSKIP("no speech for this set (package or espeak-ng missing)");
        auto decoded = std::make_shared<DecodedFrames>();
        // Whole utterances go in at once: no backlog bound may skip any of their audio.
        OnDeviceSpeechRuntime::Options unbounded;
        unbounded.maximumBacklogSeconds = 600;
        OnDeviceSpeechRuntime runtime(
            std::make_shared<CountingSpeechEngine>(std::make_shared<PocketsphinxEngine>(), decoded), unbounded);
        WordErrors errors;
        bool sawPartial = false;
        for (const auto& utterance : speech.utterances) {
            const Transcript transcript = parlune::testing::wait(recognise(runtime, *decoded, utterance));
            const double duration = static_cast<double>(utterance.samples.size() + 16000) / 16000.0;
            double lastFinalEnd = 0;
            for (const auto& result : transcript.results) {
                QVERIFY(result.startTime >= 0 && result.startTime <= result.endTime && result.endTime <= duration);
                sawPartial |= !result.isFinal;
                if (result.isFinal) {
                    QVERIFY(result.startTime >= lastFinalEnd - 0.011);
                    lastFinalEnd = result.endTime;
                }
            }
            QVERIFY2(!transcript.results.empty() && transcript.results.back().isFinal, utterance.name.c_str());
            const auto one = wordErrors(utterance.words, transcript.finalText);
            qInfo("%s: \"%s\" (%d/%d)", utterance.name.c_str(), transcript.finalText.c_str(), one.edits, one.words);
            errors += one;
        }
        QVERIFY(sawPartial);
        qInfo("%s: word error rate %.3f (%d edits, %d words)", qPrintable(set), errors.rate(), errors.edits,
              errors.words);
        QVERIFY2(errors.rate() <= bound, qPrintable(QString::number(errors.rate())));
        QVERIFY(QCoro::waitFor(runtime.phase()) == OnDeviceSpeechRuntime::Phase::idle);
    }
};

QTEST_GUILESS_MAIN(OnDeviceSpeechRecognitionTest)
#include "OnDeviceSpeechRecognitionTest.moc"
