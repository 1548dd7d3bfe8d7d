// Decodes each speech set as a recording would feed it (a tenth of a second at a time, half a second
// of silence on either side) on one core, and reports the real-time factor (decoding time over audio
// time) and the word error rate of the final results.

#include <benchmark/benchmark.h>

#include <sched.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include "platform/on_device_speech/OnDeviceSpeechPCMConverter.h"
#include "platform/on_device_speech/PocketsphinxEngine.h"
#include "platform/on_device_speech/testing/SpeechCorpus.h"

using namespace parlune::on_device_speech;
using namespace parlune::on_device_speech::testing;

namespace {

const SpeechSet& speechSet(int which)
{
    static const SpeechSet sets[] = {
        testdataSet("librivox"),
        testdataSet("cards"),
        espeakSet(std::filesystem::temp_directory_path() / "parlune-bench-espeak"),
    };
    return sets[which];
}

void BM_Recognise(benchmark::State& state)
{
    const SpeechSet& set = speechSet(static_cast<int>(state.range(0)));
    state.SetLabel(set.name);
    if (set.utterances.empty() || PocketsphinxEngine().assetStatus("en-US") != AssetInventoryStatus::installed) {
        state.SkipWithError("speech set or model not installed");
        return;
    }
    const OnDeviceSpeechPCMConverter converter(AudioFormat{16000, 1, SampleType::int16});
    double decodeSeconds = 0;
    double audioSeconds = 0;
    WordErrors errors;
    for (auto _ : state) {
        // A fresh decoder each pass, as after a start of the application: its cepstral mean
        // adapts over the utterances of a recording, so later passes would otherwise hear better.
        PocketsphinxEngine engine;
        engine.open("en-US").reset(); // the model loads outside the timing
        errors = {};
        for (const auto& utterance : set.utterances) {
            std::vector<float> audio(8000, 0.0f);
            audio.insert(audio.end(), utterance.samples.begin(), utterance.samples.end());
            audio.insert(audio.end(), 8000, 0.0f);
            std::string text;
            const ResultSink sink = [&](OnDeviceSpeechResult result) {
                if (result.isFinal && !result.text.empty())
                    text += (text.empty() ? "" : " ") + result.text;
            };
            const auto begin = std::chrono::steady_clock::now();
            auto session = engine.open("en-US");
            for (std::size_t at = 0; at < audio.size(); at += 1600) {
                const std::size_t count = std::min<std::size_t>(1600, audio.size() - at);
                for (const auto& buffer : converter.makeAnalyzerBuffers({audio.data() + at, count}))
                    session->process(buffer, sink);
            }
            session->finish(sink);
            session.reset();
            decodeSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
            audioSeconds += static_cast<double>(audio.size()) / 16000.0;
            errors += wordErrors(utterance.words, text);
        }
    }
    state.counters["rtf"] = decodeSeconds / audioSeconds;
    state.counters["wer"] = errors.rate();
    state.counters["words"] = errors.words;
    state.counters["audio_s"] = set.seconds();
}

} // namespace

BENCHMARK(BM_Recognise)->DenseRange(0, 2)->Unit(benchmark::kSecond)->Iterations(2);

int main(int argc, char** argv)
{
    // The decoder is single-threaded; keep it on one core so the figure is per core.
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(0, &one);
    sched_setaffinity(0, sizeof(one), &one);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
