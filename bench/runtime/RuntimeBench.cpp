// A phrase of `seconds` decoded through LocalSpeechRuntime::transcribe as the phrase segmenter reports
// it (a draft every 5120 samples, then the final), against the same phrase sent as one final update.
// Incremental decoding should keep the ratio of the two small: no sample is fed to the recognizer
// twice, though each step still recomputes the features of the whole phrase buffer.
//
//   bench_speech_runtime            (tiny seeded model, written to a temporary folder)

#include "Parlune/speech/LocalSpeechRuntime.h"
#include "Parlune/testing/TaskWaiting.h"

#include <QCoreApplication>
#include "bench/common/Runs.h"
#include "tools/make-test-model/TestModelWriter.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>

using namespace parlune;
using namespace parlune::speech;
namespace fs = std::filesystem;

namespace {

LocalSpeechRuntime& runtime()
{
    static LocalSpeechRuntime* instance = [] {
        const fs::path folder = fs::temp_directory_path() / "parlune-bench-runtime-tiny";
        if (!fs::exists(folder / "config.json"))
            asr::testmodel::writeModel(folder, asr::testmodel::tinyConfig(), {});
        auto* r = new LocalSpeechRuntime();
        parlune::testing::wait(r->prepare(false, models::CachedModelDirectories{folder, {}, {}}));
        parlune::testing::wait(r->beginRecording(NemotronTranscriptionQuality::fast, {}));
        return r;
    }();
    return *instance;
}

std::vector<float> noise(std::size_t n)
{
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> d(-0.3f, 0.3f);
    std::vector<float> v(n);
    for (auto& x : v)
        x = d(rng);
    return v;
}

LocalSpeechSegmenter::Update update(QUuid id, const std::vector<float>& audio, std::size_t n, bool isFinal)
{
    LocalSpeechSegmenter::Update u;
    u.id = id;
    u.samples.assign(audio.begin(), audio.begin() + static_cast<std::ptrdiff_t>(n));
    u.endSample = static_cast<std::int64_t>(n);
    u.isFinal = isFinal;
    return u;
}

void PhraseDraftByDraft(benchmark::State& state)
{
    const auto audio = noise(static_cast<std::size_t>(state.range(0)) * 16000);
    for (auto _ : state) {
        const QUuid id = QUuid::createUuid();
        for (std::size_t n = 5120; n < audio.size(); n += 5120)
            benchmark::DoNotOptimize(parlune::testing::wait(runtime().transcribe(update(id, audio, n, false), "en")));
        benchmark::DoNotOptimize(
            parlune::testing::wait(runtime().transcribe(update(id, audio, audio.size(), true), "en")));
    }
    state.counters["audio_s"] = static_cast<double>(state.range(0));
}

void PhraseFinalOnly(benchmark::State& state)
{
    const auto audio = noise(static_cast<std::size_t>(state.range(0)) * 16000);
    for (auto _ : state)
        benchmark::DoNotOptimize(
            parlune::testing::wait(runtime().transcribe(update(QUuid::createUuid(), audio, audio.size(), true), "en")));
    state.counters["audio_s"] = static_cast<double>(state.range(0));
}

} // namespace

BENCHMARK(PhraseDraftByDraft)->Arg(4)->Arg(12)->Unit(benchmark::kMillisecond);
BENCHMARK(PhraseFinalOnly)->Arg(4)->Arg(12)->Unit(benchmark::kMillisecond);
// The runtime's tasks resume through this thread's event loop.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    return parlune::bench::runBenchmarks(argc, argv);
}
