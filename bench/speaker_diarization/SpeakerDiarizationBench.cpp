// The speaker model at the published dimensions with random float16 weights. The folder is written
// once into a temporary folder (or the folder named by PARLUNE_BENCH_DIARIZER_MODEL) and reused.
//
//   Load          the folder through the real loader, weights repacked for the 8-bit products
//                 (seconds; peak_rss_mib after it)
//   (every 8-bit case runs before the float32 ones, whose model holds every weight in float32, so
//   the peak_rss_mib of the 8-bit cases is that of the 8-bit model alone)
//   Chunk/T/P     one 2.56 s chunk fed to a stream whose speaker cache and FIFO are full (188 + 188
//                 frames, so every chunk runs the network over 408 frames), on T threads, with float32
//                 products (P = 0) or 8-bit ones (P = 1); `rtf` is the time per chunk over 2.56 s,
//                 peak_rss_mib the process's peak so far
//   Encoder/T/P, Transformer/T/P   the conformer blocks and the transformer layers alone over 380 frames
//   PreEncode/T   the striding front over one chunk's feature frames with their context (288 frames)
//
//   flock /tmp/bench.lock build/dev/bench/speaker_diarization/bench_speaker_diarization
//
// On a shared machine add --benchmark_repetitions=5: the 8-bit chunks then report their fastest
// repetition too (_min).

#include "bench/common/ProcessMemory.h"
#include "platform/speaker_diarization/SortformerPasses.h"
#include "platform/speaker_diarization/SortformerSpeakerModel.h"
#include "tools/make-test-diarizer/TestDiarizerWriter.h"

#include "tensor/kernels/Kernels.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

using namespace parlune::diarization;
namespace fs = std::filesystem;
using parlune::bench::resetPeakResident;
using parlune::bench::statusMiB;

namespace {

constexpr std::int64_t kChunk = 40960;

double peakRssMiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

fs::path modelFolder()
{
    if (const char* env = std::getenv("PARLUNE_BENCH_DIARIZER_MODEL"); env && *env)
        return env;
    const fs::path folder = fs::temp_directory_path() / "parlune-bench-diarizer-f16";
    if (!fs::exists(folder / "config.json")) {
        std::fprintf(stderr, "writing the full-size speaker model to %s …\n", folder.c_str());
        const fs::path partial = folder.string() + ".partial";
        fs::remove_all(partial);
        testmodel::writeModel(partial, testmodel::fullSizeConfig(), testmodel::WriteOptions{});
        fs::rename(partial, folder);
    }
    return folder;
}

// The model loaded for 8-bit products (the default) or for float32 ones.
std::shared_ptr<SortformerModel> model(bool packed = true)
{
    static std::shared_ptr<SortformerModel> fast, exact;
    std::shared_ptr<SortformerModel>& m = packed ? fast : exact;
    if (!m)
        m = loadSortformerModel(modelFolder(), packed ? SortformerProducts::int8 : SortformerProducts::float32);
    return m;
}

std::vector<float> speechLikeAudio(std::size_t n)
{
    std::mt19937 rng(4);
    std::uniform_real_distribution<float> pick(0.0f, 1.0f);
    std::vector<float> v(n);
    for (std::size_t step = 0; step < n; step += 4000) {
        const float level = pick(rng) < 0.3f ? 0.0f : 0.4f * pick(rng), hertz = 100 + 3000 * pick(rng);
        for (std::size_t i = step; i < std::min(n, step + 4000); ++i)
            v[i] = level * std::sin(6.2831853f * hertz * static_cast<float>(i) / 16000.0f);
    }
    return v;
}

// The settings the speech runtime streams with: a speaker cache and a FIFO of 188 frames each, steps of
// 2.56 s.
SpeakerCacheSettings streamSettings()
{
    SpeakerCacheSettings settings = model()->config.cache;
    const StreamingParameters parameters;
    settings.cacheLength = parameters.speakerCacheCapacity;
    settings.fifoLength = parameters.fifoCapacity;
    settings.chunkLength = parameters.chunkFrames;
    return settings;
}

// A stream fed until its speaker cache is full and its FIFO as full as it gets (the next step runs
// behind the most frames), and the chunk that comes next.
struct Steady {
    std::shared_ptr<const SortformerStreamState> state;
    std::vector<float> next;
};

const Steady& steady()
{
    static const Steady s = [] {
        SortformerSpeakerModel speakers(model());
        const SpeakerCacheSettings settings = streamSettings();
        constexpr std::int64_t kMostChunks = 64;
        const std::vector<float> audio = speechLikeAudio(static_cast<std::size_t>((kMostChunks + 1) * kChunk));
        Steady out;
        out.state = std::make_shared<SortformerStreamState>();
        std::int64_t k = 0;
        for (; k < kMostChunks; ++k) {
            const auto& memory = out.state->memory;
            if (memory.cache.count() >= settings.cacheLength &&
                memory.fifo.count() + settings.chunkLength > settings.fifoLength)
                break;
            const std::vector<float> chunk(audio.begin() + k * kChunk, audio.begin() + (k + 1) * kChunk);
            out.state = speakers.step(chunk, *out.state, settings).state;
        }
        out.next.assign(audio.begin() + k * kChunk, audio.begin() + (k + 1) * kChunk);
        return out;
    }();
    return s;
}

void Load(benchmark::State& state)
{
    const fs::path folder = modelFolder();
    double peak = 0, resident = 0;
    for (auto _ : state) {
        const double baseline = statusMiB("VmRSS");
        resetPeakResident();
        const auto start = std::chrono::steady_clock::now();
        auto m = loadSortformerModel(folder);
        benchmark::DoNotOptimize(m);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        // Above what was resident before: the peak while loading, and what the loaded model holds.
        peak = std::max(peak, statusMiB("VmHWM") - baseline);
        resident = statusMiB("VmRSS") - baseline;
    }
    state.counters["load_peak_mib"] = peak;
    state.counters["model_memory_mib"] = resident;
    state.counters["peak_over_model"] = resident > 0 ? peak / resident : 0;
    state.counters["peak_rss_mib"] = peakRssMiB();
}

// The model with the products of the benchmark's second argument.
std::shared_ptr<SortformerModel> modelWith(const benchmark::State& state)
{
    return model(state.range(1) != 0);
}

void Chunk(benchmark::State& state)
{
    const Steady& s = steady();
    parlune::tensor::kernels::setThreadCount(static_cast<int>(state.range(0)));
    SortformerSpeakerModel speakers(modelWith(state));
    const SpeakerCacheSettings settings = streamSettings();
    std::int64_t frames = 0;
    for (auto _ : state) {
        const ChunkResult r = speakers.step(s.next, *s.state, settings);
        frames = r.state->memory.cache.count() + r.state->memory.fifo.count();
        benchmark::DoNotOptimize(r);
    }
    state.counters["rtf"] =
        benchmark::Counter(2.56, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["memory_frames"] = static_cast<double>(frames);
    state.counters["peak_rss_mib"] = peakRssMiB();
}

// Random frames [1, n, width], as the network's parts see them in a steady stream.
parlune::tensor::Array randomFrames(std::int64_t n, std::int64_t width)
{
    std::mt19937 rng(2);
    std::normal_distribution<float> d(0.0f, 1.0f);
    std::vector<float> v(static_cast<std::size_t>(n * width));
    for (float& x : v)
        x = d(rng);
    return parlune::tensor::Array::fromFloats(v, {1, n, width});
}

constexpr std::int64_t kSteadyFrames = 188 + 188 + 34; // cache, a full FIFO, a chunk with its context

void Encoder(benchmark::State& state)
{
    const auto m = modelWith(state);
    parlune::tensor::kernels::setThreadCount(static_cast<int>(state.range(0)));
    const std::vector<float> x = randomFrames(kSteadyFrames, m->config.encoder.dModel).toFloats();
    for (auto _ : state) {
        std::vector<float> rows = x;
        passes::encode(*m->encoder, rows.data(), kSteadyFrames, m->packedTable());
        benchmark::DoNotOptimize(rows);
    }
}

void Transformer(benchmark::State& state)
{
    const auto m = modelWith(state);
    parlune::tensor::kernels::setThreadCount(static_cast<int>(state.range(0)));
    const std::vector<float> x = randomFrames(kSteadyFrames, m->config.transformer.hiddenSize).toFloats();
    for (auto _ : state) {
        std::vector<float> rows = x;
        passes::transform(*m->transformer_encoder, rows.data(), kSteadyFrames, m->packedTable());
        benchmark::DoNotOptimize(rows);
    }
}

void PreEncode(benchmark::State& state)
{
    parlune::tensor::kernels::setThreadCount(static_cast<int>(state.range(0)));
    const auto features = randomFrames(288, model()->config.encoder.featIn);
    for (auto _ : state)
        benchmark::DoNotOptimize(model()->preEncode(features));
}

// The fastest repetition (with --benchmark_repetitions): on a shared machine the other loads only
// ever add time.
double fastest(const std::vector<double>& v)
{
    return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end());
}

int allThreads()
{
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

} // namespace

// One load in a fresh process, as at the application's start: a second one in the same process takes
// the first model's freed heap, whose pages calloc clears again for the new model's zero-filled
// parameters, so its figures would count those too.
BENCHMARK(Load)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
// Wall-clock time: the work runs on the pool's threads, not the benchmark's alone.
BENCHMARK(Chunk)
    ->Unit(benchmark::kMillisecond)
    ->ArgsProduct({{1, allThreads()}, {1}})
    ->MinTime(2.0)
    ->UseRealTime()
    ->ComputeStatistics("min", fastest);
BENCHMARK(Encoder)->Unit(benchmark::kMillisecond)->ArgsProduct({{1, allThreads()}, {1}})->UseRealTime();
BENCHMARK(Transformer)->Unit(benchmark::kMillisecond)->ArgsProduct({{1, allThreads()}, {1}})->UseRealTime();
BENCHMARK(PreEncode)->Unit(benchmark::kMillisecond)->Arg(1)->Arg(allThreads())->UseRealTime();
BENCHMARK(Chunk)->Unit(benchmark::kMillisecond)->ArgsProduct({{1, allThreads()}, {0}})->MinTime(2.0)->UseRealTime();
BENCHMARK(Encoder)->Unit(benchmark::kMillisecond)->ArgsProduct({{1, allThreads()}, {0}})->UseRealTime();
BENCHMARK(Transformer)->Unit(benchmark::kMillisecond)->ArgsProduct({{1, allThreads()}, {0}})->UseRealTime();

BENCHMARK_MAIN();
