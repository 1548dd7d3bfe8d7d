// Streaming recognition speed on a model of the published dimensions with random 8-bit weights:
// a session is fed 10 s of audio in chunk_ms pieces, and `rtf` is the processing time divided by
// the audio's duration, `peak_memory_mib` the most the process held meanwhile. The model folders are
// written once into a temporary folder (or the folders named by PARLUNE_BENCH_ASR_MODEL and
// PARLUNE_BENCH_ASR_SPEECH_MODEL) and reused by later runs.
//
//   bench_recognizer --benchmark_filter=StreamingRTF             (every chunk length and thread count)
//   bench_recognizer --benchmark_filter='StreamingRTF/chunk_ms:320/threads:2/'
//   bench_recognizer --benchmark_filter='StreamingRTFSpeechRate/chunk_ms:320/threads:2/'

#include "streaming_recognizer/NemotronASRModel.h"
#include "streaming_recognizer/GreedyDecoder.h"
#include "streaming_recognizer/StreamSession.h"
#include "streaming_recognizer/LogMelFrontEnd.h"
#include "streaming_recognizer/WholeFileTranscription.h"
#include "tools/make-test-model/TestModelWriter.h"

#include "bench/common/ProcessMemory.h"
#include "bench/common/Runs.h"
#include "bench/common/StreamRead.h"
#include "tensor/kernels/DenseRows.h"
#include "tensor/kernels/Kernels.h"

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <algorithm>
#include <random>
#include <thread>
#include <vector>

using namespace parlune::asr;
namespace fs = std::filesystem;

namespace {

using parlune::bench::resetPeakResident;
using parlune::bench::statusMiB;

constexpr double kAudioSeconds = 10.0;

// How many tokens the random weights emit. `cap`: the per-frame cap of 10 at nearly every frame (one
// class wins every step). `speech`: the same weights with the blank's output bias raised so that
// most steps end in the blank and about 5 tokens a second come out of speechLikeAudio, near what
// speech gives; the joint still scores every frame, and each token adds a prediction and a scoring.
enum class Emission { cap, speech };

// The blank bias of the `speech` model: on speechLikeAudio 0.25 gave 75 tokens a second, 0.265 gave
// 7, 0.275 gave 5, 0.285 gave 2 and 0.3 none, so the rate moves steeply with it.
constexpr float kSpeechBlankBias = 0.275f;

fs::path modelFolder(Emission emission)
{
    const char* env =
        std::getenv(emission == Emission::cap ? "PARLUNE_BENCH_ASR_MODEL" : "PARLUNE_BENCH_ASR_SPEECH_MODEL");
    if (env && *env)
        return env;
    return fs::temp_directory_path() /
           (emission == Emission::cap ? "parlune-bench-asr-q8" : "parlune-bench-asr-q8-speech");
}

fs::path writtenModelFolder(Emission emission = Emission::cap)
{
    const fs::path folder = modelFolder(emission);
    if (!fs::exists(folder / "config.json")) {
        std::fprintf(stderr, "writing the full-size 8-bit model to %s …\n", folder.c_str());
        testmodel::WriteOptions options;
        options.floatType = parlune::tensor::DType::bfloat16;
        options.quantization = QuantizationSettings{64, 8, std::nullopt};
        if (emission == Emission::speech)
            options.blankBias = kSpeechBlankBias;
        const fs::path partial = folder.string() + ".partial";
        fs::remove_all(partial);
        testmodel::writeModel(partial, testmodel::fullSizeConfig(), options);
        fs::rename(partial, folder);
    }
    return folder;
}

// One loaded model at a time, so that a case's peak memory holds its own model alone.
std::shared_ptr<NemotronASRModel> benchModel(Emission emission = Emission::cap)
{
    static std::shared_ptr<NemotronASRModel> model;
    static Emission loaded = Emission::cap;
    if (!model || loaded != emission) {
        model.reset();
        model = NemotronASRModel::loadModel(writtenModelFolder(emission), parlune::tensor::DType::bfloat16);
        loaded = emission;
    }
    return model;
}

// The weight bytes a streaming step must read from memory at the least, from the loaded arrays
// (the streaming products' repacked copies are of the same size): the encoder's blocks, its front,
// the language prompt and the joint's encoder side once a chunk (the positions' product is made
// once a session), the joint's output layer at every scoring, and the recurrent layers and the
// joint's prediction side at every token (the first layer's input product is kept per token).
struct StepBytes {
    double chunk = 0, scoring = 0, token = 0;
};

StepBytes stepBytes(const NemotronASRModel& model)
{
    StepBytes b;
    const auto starts = [](const std::string& s, std::string_view p) { return s.rfind(p, 0) == 0; };
    for (const auto& [path, array] : model.parameters()) {
        const auto bytes = static_cast<double>(array.nbytes());
        if ((starts(path, "encoder.") && path.find(".linear_pos.") == std::string::npos) ||
            starts(path, "prompt_kernel.") || starts(path, "joint.enc."))
            b.chunk += bytes;
        else if (starts(path, "joint.joint_net."))
            b.scoring += bytes;
        else if ((starts(path, "decoder.prediction.dec_rnn.") && path.find(".0.Wx") == std::string::npos) ||
                 starts(path, "joint.pred."))
            b.token += bytes;
    }
    return b;
}

// The best of a few passes of the read loop over 512 MiB on the pool's threads, in bytes a second.
// Each thread fetches 2 KiB ahead of its loads, as the products do: one thread of this machine kind
// reads markedly faster so.
double readBandwidth()
{
    constexpr std::int64_t kBytes = std::int64_t(1) << 29, lines = kBytes / 64;
    auto* buffer = static_cast<__m128i*>(std::aligned_alloc(64, size_t(kBytes)));
    parlune::tensor::kernels::parallelFor(0, kBytes / 16, 1 << 16, [&](std::int64_t b, std::int64_t e) {
        for (std::int64_t i = b; i < e; ++i)
            buffer[i] = _mm_set1_epi64x(i);
    });
    const int threads = parlune::tensor::kernels::threadCount();
    double best = 0;
    for (int pass = 0; pass < 6; ++pass) {
        const auto t0 = std::chrono::steady_clock::now();
        parlune::tensor::kernels::parallelFor(0, lines, lines / (threads * 4), [&](std::int64_t b, std::int64_t e) {
            __m128i sum = _mm_setzero_si128();
            for (std::int64_t at = b; at < e; at += 32) {
                const std::int64_t last = std::min(e, at + 32);
                for (std::int64_t line = at; line < last; ++line)
                    _mm_prefetch(reinterpret_cast<const char*>(buffer + 4 * std::min(line + 32, e - 1)), _MM_HINT_T0);
                sum = _mm_add_epi64(sum, parlune::bench::sumLines(buffer, at, last));
            }
            benchmark::DoNotOptimize(sum);
        });
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (pass > 0) // the first pass after other work is slower
            best = std::max(best, double(kBytes) / seconds);
    }
    std::free(buffer);
    return best;
}

std::vector<float> speechLikeAudio(double seconds)
{
    std::mt19937 rng(42);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    std::vector<float> samples(static_cast<size_t>(seconds * 16000));
    for (size_t i = 0; i < samples.size(); ++i) {
        const float t = static_cast<float>(i) / 16000.0f;
        samples[i] = 0.3f * std::sin(2.0f * 3.14159265f * (180.0f + 60.0f * std::sin(3.0f * t)) * t) + noise(rng);
    }
    return samples;
}

double peakResidentMiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// The model folder loaded as the speech runtime loads it: `load_s`, the peak above what was resident
// before (`load_peak_mib`) and what the loaded model holds (`model_memory_mib`; the first session adds
// its repacked product weights to it).
void Load(benchmark::State& state)
{
    parlune::tensor::kernels::setThreadCount(static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
    const fs::path folder = writtenModelFolder();
    double seconds = 0, peak = 0, resident = 0;
    for (auto _ : state) {
        const double baseline = statusMiB("VmRSS");
        resetPeakResident();
        const auto start = std::chrono::steady_clock::now();
        auto model = NemotronASRModel::loadModel(folder, parlune::tensor::DType::bfloat16);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        peak = std::max(peak, statusMiB("VmHWM") - baseline);
        resident = statusMiB("VmRSS") - baseline;
        benchmark::DoNotOptimize(model);
    }
    state.counters["load_s"] = seconds / static_cast<double>(state.iterations());
    state.counters["load_peak_mib"] = peak;
    state.counters["model_memory_mib"] = resident;
}

struct Streaming {
    std::shared_ptr<NemotronASRModel> model;
    std::vector<float> audio; // kAudioSeconds of it
    size_t chunk = 0;         // samples a chunk
};

// A streaming run's model on `threads` threads, its audio and its chunk length. The first session
// over a model makes its one-time float32 copies of 16-bit weights; one over the first 2 s of the
// audio leaves them made before anything is timed.
Streaming preparedStreaming(int threads, int64_t chunkMs, Emission emission = Emission::cap)
{
    parlune::tensor::kernels::setThreadCount(threads);
    Streaming s{benchModel(emission), speechLikeAudio(kAudioSeconds), static_cast<size_t>(chunkMs * 16)};
    NemotronASRStreamSession warmUp(s.model, std::nullopt, chunkMs);
    warmUp.appendSamples(std::span<const float>(s.audio.data(), 16000 * 2));
    warmUp.finish();
    return s;
}

void streamingRun(benchmark::State& state, Emission emission)
{
    const auto chunkMs = static_cast<int64_t>(state.range(0));
    const int threads = static_cast<int>(state.range(1));
    const auto [model, audio, chunk] = preparedStreaming(threads, chunkMs, emission);

    double seconds = 0;
    double tokens = 0;
    int64_t runs = 0;
    // Heap memory a load left free goes back first, so that the peak is the same in whichever order
    // the cases and their models come.
    malloc_trim(0);
    const bool peakReset = resetPeakResident();
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        NemotronASRStreamSession session(model, std::nullopt, chunkMs);
        for (size_t at = 0; at < audio.size(); at += chunk)
            benchmark::DoNotOptimize(
                session.appendSamples(std::span<const float>(audio.data() + at, std::min(chunk, audio.size() - at))));
        benchmark::DoNotOptimize(session.finish());
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        tokens += static_cast<double>(session.allTokenIds().size());
        ++runs;
    }
    const double audioSeconds = static_cast<double>(runs) * kAudioSeconds;
    const double rtf = runs > 0 ? seconds / audioSeconds : 0;
    state.counters["rtf"] = rtf;
    // The most the process held while it streamed (the model, its streaming weights and the
    // session; -1 where the peak cannot be reset), and what it holds after.
    state.counters["peak_memory_mib"] = peakReset ? statusMiB("VmHWM") : -1;
    state.counters["resident_MiB"] = statusMiB("VmRSS");
    // Random weights emit far more tokens than speech does (up to the per-frame cap), and every token
    // costs a prediction and a joint evaluation; this shows how much of the time that is.
    const double frames = audioSeconds / encoderFrameSeconds(*model);
    state.counters["tokens_per_frame"] = runs > 0 ? tokens / frames : 0;
    state.counters["tokens_per_second"] = runs > 0 ? tokens / audioSeconds : 0;
    // The time the weights' bytes alone take at the read loop's best rate on as many threads,
    // measured after the runs: the floor of `rtf` (`floor_fraction` is how near the run came).
    const StepBytes bytes = stepBytes(*model);
    const double chunks = static_cast<double>(runs) * std::ceil(static_cast<double>(audio.size()) / double(chunk));
    const double bandwidth = readBandwidth();
    const double floorSeconds =
        (chunks * bytes.chunk + std::max(frames, tokens) * bytes.scoring + tokens * bytes.token) / bandwidth;
    state.counters["read_gb_s"] = bandwidth / 1e9;
    state.counters["chunk_mb"] = bytes.chunk / 1e6;
    state.counters["read_floor_rtf"] = runs > 0 ? floorSeconds / audioSeconds : 0;
    state.counters["floor_fraction"] = seconds > 0 ? floorSeconds / seconds : 0;
}

void StreamingRTF(benchmark::State& state)
{
    streamingRun(state, Emission::cap);
}

// The same at about the token rate of speech.
void StreamingRTFSpeechRate(benchmark::State& state)
{
    streamingRun(state, Emission::speech);
}

void streamingArgs(benchmark::internal::Benchmark* b)
{
    const int all = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    b->ArgNames({"chunk_ms", "threads"});
    // Two threads stand for the smallest machines the application runs on.
    std::vector<int> threadCounts;
    for (const int threads : {1, 2, 4, all})
        if (threads <= all && std::find(threadCounts.begin(), threadCounts.end(), threads) == threadCounts.end())
            threadCounts.push_back(threads);
    for (const int chunkMs : {320, 1120})
        for (const int threads : threadCounts)
            b->Args({chunkMs, threads});
    b->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
}

// Speech to the first draft caption at 320 ms chunks, the audio handed in at real time: each chunk
// goes to the session when its last sample would have been captured, and
// `first_draft_after_chunk_s` is the time from there to the first text the session gives back
// (`first_draft_audio_s` the audio handed in by then). `worst_lag_s` is the longest any chunk of the
// 10 s waited for its step to end, which stays near a step's time while the session keeps up.
void FirstDraft(benchmark::State& state)
{
    constexpr int64_t chunkMs = 320;
    const int threads = static_cast<int>(state.range(0));
    const auto [model, audio, chunk] = preparedStreaming(threads, chunkMs);
    double firstDraft = 0, firstAudio = 0, worstLag = 0;
    for (auto _ : state) {
        NemotronASRStreamSession session(model, std::nullopt, chunkMs);
        const auto start = std::chrono::steady_clock::now();
        bool drafted = false;
        for (size_t at = 0; at < audio.size(); at += chunk) {
            const size_t length = std::min(chunk, audio.size() - at);
            const auto captured = start + std::chrono::microseconds(static_cast<int64_t>((at + length) / 16 * 1000));
            std::this_thread::sleep_until(captured);
            const auto delta = session.appendSamples(std::span<const float>(audio.data() + at, length));
            const double lag = std::chrono::duration<double>(std::chrono::steady_clock::now() - captured).count();
            worstLag = std::max(worstLag, lag);
            if (!drafted && !delta.text.empty()) {
                drafted = true;
                firstDraft += lag;
                firstAudio += static_cast<double>(at + length) / 16000.0;
            }
        }
        benchmark::DoNotOptimize(session.finish());
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["threads"] = threads;
    state.counters["first_draft_after_chunk_s"] = firstDraft / n;
    state.counters["first_draft_audio_s"] = firstAudio / n;
    state.counters["worst_lag_s"] = worstLag;
}

// The encoder's share of a streaming step: one chunk of feature frames through the front and every
// block, with the attention caches full (the steady state of a session), on random features.
void EncoderChunk(benchmark::State& state)
{
    const auto chunkMs = static_cast<int64_t>(state.range(0));
    parlune::tensor::kernels::setThreadCount(static_cast<int>(state.range(1)));
    auto model = benchModel();
    const int64_t bands = model->preprocessConfig.features;
    const int64_t chunkFeatures = model->encoderConfig.subsamplingFactor * chunkFramesForMilliseconds(*model, chunkMs);
    const int64_t frames = 4096;
    std::mt19937 rng(5);
    std::normal_distribution<float> d(0.0f, 1.0f);
    std::vector<float> values(static_cast<size_t>(frames * bands));
    for (float& v : values)
        v = d(rng);
    const Array features = Array::fromFloats(values, {1, frames, bands}, model->computeDType);
    const auto chunk = chunkFramesForMilliseconds(*model, chunkMs);
    auto ignore = [](const Array&) {};
    auto fresh = [&] {
        auto s = std::make_unique<NemotronASRStreamEncoderState>(model->encoder->layers.size());
        // Fill the attention caches first: a session's first steps attend to fewer keys.
        encodeStreamChunksWithConsumer(*model, *s, features, std::nullopt, 8 * 80, chunk, false, ignore);
        return s;
    };
    auto encoderState = fresh();
    for (auto _ : state) {
        if (encoderState->consumed + chunkFeatures > frames) {
            state.PauseTiming();
            encoderState = fresh();
            state.ResumeTiming();
        }
        encodeStreamChunksWithConsumer(*model, *encoderState, features, std::nullopt,
                                       encoderState->consumed + chunkFeatures, chunk, false, ignore);
    }
}

// Greedy decoding of one 320 ms step (4 encoder frames) on the full-size model, in the float form
// a loaded model decodes with (form 0) and through the array networks (form 1). With random weights
// every frame emits the per-frame cap; `tokens` counts them.
void DecoderStep(benchmark::State& state)
{
    const bool arrays = state.range(0) != 0;
    parlune::tensor::kernels::setThreadCount(static_cast<int>(state.range(1)));
    auto model = benchModel();
    std::mt19937 rng(3);
    std::normal_distribution<float> d(0.0f, 1.0f);
    const int64_t T = 4, width = model->encoderConfig.dModel;
    std::vector<float> values(static_cast<size_t>(T * width));
    for (float& v : values)
        v = d(rng);
    const Array frames =
        model->applyLanguagePrompt(Array::fromFloats(values, {1, T, width}, model->computeDType), std::nullopt);
    const TransducerDecoding decoding = TransducerDecoding::fromModel(*model);
    double tokens = 0;
    for (auto _ : state) {
        NemotronASRStreamRNNTState rnnt(model->blankTokenID);
        if (arrays)
            decodeStreamStep(frames, rnnt, 0.08, decoding);
        else
            decodeStreamStep(frames, rnnt, 0.08, *model);
        tokens += static_cast<double>(rnnt.results.size());
    }
    state.counters["tokens"] = benchmark::Counter(tokens, benchmark::Counter::kAvgIterations);
}

// The whole-file pass (encoder over all frames, prompt, greedy decode) over `seconds` of audio on the
// bfloat16 model: form 0 computes the activations in bfloat16 (the features cast to the weights'
// type), form 1 in float32 over the same weights, as decodeWholeFeatures does. `pass_MiB` is the
// resident memory the pass adds at its peak.
void WholePass(benchmark::State& state)
{
    const bool wide = state.range(0) != 0;
    const double seconds = static_cast<double>(state.range(1));
    parlune::tensor::kernels::setThreadCount(static_cast<int>(state.range(2)));
    auto model = benchModel();
    const std::vector<float> audio = speechLikeAudio(seconds);
    const LogMelFeatures mel = computeLogMelFeatures(audio, model->preprocessConfig);
    const Array features = Array::fromFloats(mel.values, {1, mel.frames, mel.features});
    auto pass = [&] {
        if (wide)
            return decodeWholeFeatures(*model, features, std::nullopt);
        auto [encoded, lengths] =
            model->encoder->forward(features.astype(model->computeDType), std::nullopt, model->defaultAttContextSize);
        const Array prompted = model->applyLanguagePrompt(encoded, std::nullopt);
        NemotronASRStreamRNNTState rnnt(model->blankTokenID);
        decodeStreamStep(prompted, rnnt, encoderFrameSeconds(*model), *model);
        return makeAlignedResult(groupTokensIntoSentences(rnnt.results));
    };
    benchmark::DoNotOptimize(pass()); // one-time copies of the weights the pass reads
    double added = 0;
    bool measured = true;
    for (auto _ : state) {
        state.PauseTiming();
        measured = measured && resetPeakResident();
        const double before = statusMiB("VmRSS");
        state.ResumeTiming();
        benchmark::DoNotOptimize(pass());
        added = std::max(added, statusMiB("VmHWM") - before);
    }
    state.counters["pass_MiB"] = measured ? added : -1;
    state.counters["peak_MiB"] = peakResidentMiB();
}

// The pointwise convolutions' products of a streaming step: M rows (the frames of one chunk) through
// N×K weights, over enough distinct weights (24 blocks' worth) that they stream from memory as in a
// step. Form 0 is bfloat16 weights, 1 float32. `GFLOPs` is the multiply-add rate.
void DenseRows(benchmark::State& state)
{
    const int64_t M = state.range(0);
    const bool f32 = state.range(1) != 0;
    parlune::tensor::kernels::setThreadCount(static_cast<int>(state.range(2)));
    constexpr int64_t N = 2048, K = 1024, blocks = 24;
    std::mt19937 rng(9);
    std::normal_distribution<float> d(0.0f, 0.05f);
    std::vector<float> x(static_cast<size_t>(M * K)), y(static_cast<size_t>(M * N)), bias(static_cast<size_t>(N));
    for (float& v : x)
        v = d(rng);
    for (float& v : bias)
        v = d(rng);
    std::vector<Array> weights;
    for (int64_t b = 0; b < blocks; ++b) {
        std::vector<float> w(static_cast<size_t>(N * K));
        for (float& v : w)
            v = d(rng);
        weights.push_back(
            Array::fromFloats(w, {N, K}, f32 ? parlune::tensor::DType::float32 : parlune::tensor::DType::bfloat16));
    }
    const auto type =
        f32 ? parlune::tensor::kernels::DenseWeightType::float32 : parlune::tensor::kernels::DenseWeightType::bfloat16;
    for (auto _ : state)
        for (const Array& w : weights) {
            parlune::tensor::kernels::denseRowProduct(x.data(), M, K, w.rawData(), type, N, bias.data(), y.data());
            benchmark::DoNotOptimize(y.data());
        }
    state.counters["GFLOPs"] = benchmark::Counter(
        2.0 * double(M * N * K * blocks), benchmark::Counter::kIsIterationInvariantRate, benchmark::Counter::kIs1000);
}

} // namespace

BENCHMARK(Load)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(2);
BENCHMARK(StreamingRTF)->Apply(streamingArgs);
BENCHMARK(StreamingRTFSpeechRate)->Apply(streamingArgs);
BENCHMARK(FirstDraft)->Apply([](benchmark::internal::Benchmark* b) { parlune::bench::repeatOverThreads(b, 5); });
BENCHMARK(EncoderChunk)
    ->ArgNames({"chunk_ms", "threads"})
    ->ArgsProduct({{320, 1120}, {1, 2, static_cast<int>(std::max(1u, std::thread::hardware_concurrency()))}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(DecoderStep)
    ->ArgNames({"form", "threads"})
    ->ArgsProduct({{0, 1}, {1, 2, static_cast<int>(std::max(1u, std::thread::hardware_concurrency()))}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(WholePass)
    ->ArgNames({"form", "seconds", "threads"})
    ->ArgsProduct({{0, 1}, {10, 60}, {1, static_cast<int>(std::max(1u, std::thread::hardware_concurrency()))}})
    ->Unit(benchmark::kSecond)
    ->Iterations(2)
    ->UseRealTime();
BENCHMARK(DenseRows)
    ->ArgNames({"rows", "form", "threads"})
    ->ArgsProduct({{1, 4, 14}, {0, 1}, {1, static_cast<int>(std::max(1u, std::thread::hardware_concurrency()))}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
