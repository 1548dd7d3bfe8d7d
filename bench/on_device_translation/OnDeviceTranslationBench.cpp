/*
 * Times translating one English caption into Spanish with a command run per caption, with a
 * pipeline's first caption, and with a pipeline already running. Each case checks the
 * installation, then translates through a session of an engine whose `warm` option picks the mode.
 */
#include <benchmark/benchmark.h>

#include <filesystem>

#include "platform/on_device_translation/ApertiumTranslation.h"
#include "platform/on_device_translation/Subprocess.h"

using namespace parlune::on_device_translation;

namespace {

const LanguagePair kPair{"en", "es"};
const char* const kCaption = "I think we should move the meeting to Thursday afternoon, if everyone agrees.";

bool installed(benchmark::State& state)
{
    if (!findExecutable("apertium").empty() && std::filesystem::exists("/usr/share/apertium/modes/eng-spa.mode"))
        return true;
    // SkipWithError marks the run as skipped but does not leave the benchmark function, so callers
    // must return on false.
    state.SkipWithError("apertium-eng-spa is not installed");
    return false;
}

ApertiumEngine engine(bool warm)
{
    ApertiumOptions options;
    options.warm = warm;
    return ApertiumEngine(options);
}

// Every caption runs the apertium command afresh.
void BM_CaptionColdCommand(benchmark::State& state)
{
    if (!installed(state))
        return;
    auto cold = engine(false);
    auto session = cold.makeSession(kPair);
    for (auto _ : state)
        benchmark::DoNotOptimize(session->translate(kCaption, {}));
}

// The first caption of a pair: the pipeline starts, then translates.
void BM_CaptionWarmFirst(benchmark::State& state)
{
    if (!installed(state))
        return;
    auto warm = engine(true);
    for (auto _ : state) {
        // Made inside the loop, so each iteration also times the session's creation and
        // destruction.
        auto session = warm.makeSession(kPair);
        benchmark::DoNotOptimize(session->translate(kCaption, {}));
    }
}

// Later captions on the running pipeline.
void BM_CaptionWarm(benchmark::State& state)
{
    if (!installed(state))
        return;
    auto warm = engine(true);
    auto session = warm.makeSession(kPair);
    // Untimed: it absorbs the pipeline's start, which would otherwise fall into the first
    // iteration.
    session->translate(kCaption, {});
    for (auto _ : state)
        benchmark::DoNotOptimize(session->translate(kCaption, {}));
}

} // namespace

// Wall-clock time, because this process's CPU time leaves out work done in child processes.
BENCHMARK(BM_CaptionColdCommand)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_CaptionWarmFirst)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_CaptionWarm)->Unit(benchmark::kMillisecond)->Iterations(50)->UseRealTime();
BENCHMARK_MAIN();
