// Prefill and generation speed of the two decoders at their real 4B dimensions, with random 4- or 8-bit
// weights made in memory (the first argument, `bits`, of every benchmark) and on a chosen number of
// threads (`threads`). Generation is weight-bandwidth-bound, so it is also reported against the bound
// measured in the same run: read bandwidth ÷ weight bytes read per token.

#include "bench/common/RandomWeights.h"
#include "bench/common/Runs.h"
#include "bench/common/StreamRead.h"
#include "platform/language_model_runtime/DecoderOps.h"
#include "platform/language_model_runtime/Generation.h"
#include "platform/language_model_runtime/ModelFactory.h"
#include "platform/language_model_runtime/RowBatch.h"
#include "tensor/Quantized.h"
#include "tensor/Safetensors.h"
#include "tensor/kernels/Kernels.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace parlune::language_model;

using parlune::bench::qwen35_4b;
using parlune::bench::randomWeights;
using parlune::bench::translategemma_4b;

struct Loaded {
    std::unique_ptr<LanguageModel> model;
    double bytesPerToken = 0;
    double baselineMiB = 0;  // resident before the model was made
    double residentMiB = 0;  // what the model added to the resident memory
    double loadPeakMiB = 0;  // the peak above the baseline while it was made (random weights included)
    double multiplyAdds = 0; // of the matrix products, per token
};

// Resident memory and its peak (which clearPeak() resets to the current value), from /proc.
double statusMiB(const char* field)
{
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (!f)
        return 0;
    char line[256];
    double kib = 0;
    const std::size_t n = std::strlen(field);
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, field, n) == 0 && line[n] == ':')
            kib = std::atof(line + n + 1);
    std::fclose(f);
    return kib / 1024.0;
}

void clearPeak()
{
    if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", f);
        std::fclose(f);
    }
}

// The model's configuration with every quantised weight (the token embedding included) at `bits`.
ModelConfig configOf(const std::string& name, int bits)
{
    ModelConfig config = name == "qwen3_5_4b" ? qwen35_4b() : translategemma_4b();
    config.quantization->bits = bits;
    return config;
}

int allCores()
{
    return int(std::max(1u, std::thread::hardware_concurrency()));
}

// One model in memory at a time (each is about 2.5 GB at 4 bits), with the quantised arrays released
// once packed (as the application loads it) or kept beside the packed copy (as before, packed:0).
Loaded& model(const std::string& name, int bits, QuantizedSource source)
{
    static std::string current;
    static int currentBits = 0;
    static QuantizedSource currentSource = QuantizedSource::release;
    static Loaded loaded;
    if (current != name || currentBits != bits || currentSource != source) {
        loaded = {};
        const double baseline = statusMiB("VmRSS");
        clearPeak();
        const ModelConfig config = configOf(name, bits);
        loaded.model = createModel(config, randomWeights(config), "", source);
        loaded.bytesPerToken = double(loaded.model->weightBytesPerToken());
        loaded.baselineMiB = baseline;
        loaded.residentMiB = statusMiB("VmRSS") - baseline;
        loaded.loadPeakMiB = statusMiB("VmHWM") - baseline;
        for (const auto& [path, module] : loaded.model->weights().modules())
            if (const auto* l = dynamic_cast<const parlune::tensor::Linear*>(module))
                loaded.multiplyAdds += double(l->inputDims()) * double(l->outputDims());
        clearPeak();
        current = name;
        currentBits = bits;
        currentSource = source;
    }
    return loaded;
}

// The memory figures of the model in use: peak_memory_mib is the process's peak since the model was
// made, above what was resident before it (buffers of the benchmark itself included).
void reportMemory(benchmark::State& state, const Loaded& m)
{
    state.counters["model_memory_mib"] = m.residentMiB;
    state.counters["load_peak_mib"] = m.loadPeakMiB;
    state.counters["peak_memory_mib"] = statusMiB("VmHWM") - m.baselineMiB;
}

// Read bandwidth of all threads over a buffer far larger than the caches. The loop is the same
// explicit vector read as bench_tensor's ReadBandwidth, so the bound is not set by a slower reading
// loop than the machine allows. On a shared host the bandwidth left to us moves from second to
// second, so a benchmark takes passes between its iterations, over the same span of time as the
// tokens it measures. The bound is that of the best pass (what the machine can give); the fraction
// of the mean pass is reported beside it.
class ReadBandwidth {
public:
    ReadBandwidth() : m_buffer(static_cast<__m128i*>(std::aligned_alloc(64, kBytes)))
    {
        const std::int64_t vectors = std::int64_t(kBytes / 16);
        parlune::tensor::kernels::parallelFor(0, vectors, 1 << 16, [&](std::int64_t b, std::int64_t e) {
            for (std::int64_t i = b; i < e; ++i)
                m_buffer[i] = _mm_set1_epi64x(i);
        });
    }
    ~ReadBandwidth() { std::free(m_buffer); }
    ReadBandwidth(const ReadBandwidth&) = delete;
    ReadBandwidth& operator=(const ReadBandwidth&) = delete;

    // `passes` timed passes after one untimed one: the first pass after other work is slower.
    void measure(int passes)
    {
        const std::int64_t lines = std::int64_t(kBytes / 64);
        const int threads = parlune::tensor::kernels::threadCount();
        for (int pass = -1; pass < passes; ++pass) {
            const auto t0 = std::chrono::steady_clock::now();
            parlune::tensor::kernels::parallelFor(0, lines, lines / (threads * 4), [&](std::int64_t b, std::int64_t e) {
                const __m128i sum = parlune::bench::sumLines(m_buffer, b, e);
                benchmark::DoNotOptimize(sum);
            });
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            if (pass < 0)
                continue;
            m_seconds += seconds;
            m_passes += 1;
            m_best = std::max(m_best, double(kBytes) / seconds);
        }
    }
    double mean() const { return double(kBytes) * double(m_passes) / m_seconds; }
    double best() const { return m_best; }

private:
    static constexpr std::size_t kBytes = std::size_t(1) << 30;
    __m128i* m_buffer;
    double m_seconds = 0, m_best = 0;
    int m_passes = 0;
};

constexpr int kPassesBetweenIterations = 3;

// Tokens per second against the bound of the best pass, and of the mean one, for `bytesPerToken`
// read from memory per token (the weights and, after a longer prompt, the cached keys and values).
void reportBound(benchmark::State& state, double tokensPerSecond, double bytesPerToken, const ReadBandwidth& bandwidth)
{
    const double bound = bandwidth.best() / bytesPerToken, meanBound = bandwidth.mean() / bytesPerToken;
    state.counters["tokens_per_second"] = tokensPerSecond;
    state.counters["bandwidth_fraction"] = tokensPerSecond / bound;
    state.counters["bound_tokens_per_second"] = bound;
    state.counters["read_bandwidth_gb_s"] = bandwidth.best() / 1e9;
    state.counters["read_bandwidth_mean_gb_s"] = bandwidth.mean() / 1e9;
    state.counters["bandwidth_fraction_of_mean"] = tokensPerSecond / meanBound;
}

// Bytes of cached keys and values the attention layers read per token, on average over `tokens`
// tokens generated after a prompt of `prompt` (a float32 cache; a sliding layer sees its window).
double cacheBytesPerToken(const ModelConfig& c, std::int64_t prompt, int tokens)
{
    const double row = double(c.keyValueHeads) * double(c.headDim) * 2 * sizeof(float);
    double positions = 0;
    for (int i = 0; i < tokens; ++i)
        for (const LayerKind kind : c.layerKinds) {
            const std::int64_t seen = prompt + i + 1;
            if (kind == LayerKind::fullAttention)
                positions += double(seen);
            else if (kind == LayerKind::slidingAttention)
                positions += double(std::min<std::int64_t>(seen, c.slidingWindow));
        }
    return positions * row / tokens;
}

std::vector<std::int32_t> promptOf(std::size_t n)
{
    std::vector<std::int32_t> ids(n);
    std::mt19937 random(3);
    for (auto& id : ids)
        id = std::int32_t(random() % 200000) + 1000;
    return ids;
}

constexpr int kGeneratedTokens = 32;

// The prompt steps the application feeds a long prompt in (a meeting's transcript parts).
constexpr std::size_t kPrefillStep = 512;

// The prompt fed to `state` in steps of kPrefillStep tokens, as generation feeds it; the last step's
// logits. Its caches then grow as they do in generation: fed whole, a cache is made to the prompt's
// length and the first answer token copies it into storage twice the size.
std::vector<float> feedPrompt(const LanguageModel& model, const std::vector<std::int32_t>& prompt, ModelState& state)
{
    std::vector<float> logits;
    for (std::size_t at = 0; at < prompt.size(); at += kPrefillStep) {
        const std::size_t n = std::min(kPrefillStep, prompt.size() - at);
        logits = model.forward(std::span<const std::int32_t>(prompt.data() + at, n), state);
    }
    return logits;
}

// The same from a new state.
std::vector<float> feedPrompt(const LanguageModel& model, const std::vector<std::int32_t>& prompt)
{
    auto s = model.newState();
    return feedPrompt(model, prompt, *s);
}

// Weights of range(0) bits, a prompt of range(1) tokens (in steps of 512, as generation feeds it) on
// range(3) threads; range(2) 1 runs the products of many rows in 8-bit integers over packed weights
// (the model as the application loads it), 0 in float over the loaded arrays, kept for it, as
// before, so that the two are compared side by side in one run. product_gmac_per_second counts the
// multiply-adds of the matrix products (one per weight and token).
void Prefill(benchmark::State& state, const std::string& name)
{
    Loaded& m =
        model(name, int(state.range(0)), state.range(2) != 0 ? QuantizedSource::release : QuantizedSource::keep);
    const auto prompt = promptOf(std::size_t(state.range(1)));
    parlune::tensor::kernels::setThreadCount(int(state.range(3)));
    parlune::tensor::kernels::setPackedProducts(state.range(2) != 0);
    {
        // One step untimed: the first after a load touches the packed weights' pages for the first time.
        const std::vector<std::int32_t> first(prompt.begin(),
                                              prompt.begin() + std::ptrdiff_t(std::min(kPrefillStep, prompt.size())));
        benchmark::DoNotOptimize(feedPrompt(*m.model, first).data());
    }
    for (auto _ : state) {
        auto logits = feedPrompt(*m.model, prompt);
        benchmark::DoNotOptimize(logits.data());
    }
    parlune::tensor::kernels::setPackedProducts(true);
    state.counters["tokens_per_second"] =
        benchmark::Counter(double(prompt.size()) * double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["product_gmac_per_second"] = benchmark::Counter(
        double(prompt.size()) * double(state.iterations()) * m.multiplyAdds / 1e9, benchmark::Counter::kIsRate);
    reportMemory(state, m);
}

// What the 8-bit products change in the logits of a 128-token prompt, every position, against the
// float products: the largest difference over the largest logit, and the root-mean-square
// difference over that of the logits (weights of range(0) bits).
void PrefillError(benchmark::State& state, const std::string& name)
{
    Loaded& m = model(name, int(state.range(0)), QuantizedSource::keep);
    parlune::tensor::kernels::setThreadCount(allCores());
    const auto prompt = promptOf(128);
    const auto logitsWith = [&](bool packed) {
        parlune::tensor::kernels::setPackedProducts(packed);
        auto s = m.model->newState();
        return m.model->forward(prompt, *s, true);
    };
    double largest = 0, largestDifference = 0, squares = 0, differenceSquares = 0;
    for (auto _ : state) {
        const auto exact = logitsWith(false), packed = logitsWith(true);
        for (std::size_t i = 0; i < exact.size(); ++i) {
            const double d = double(packed[i]) - double(exact[i]);
            largest = std::max(largest, std::abs(double(exact[i])));
            largestDifference = std::max(largestDifference, std::abs(d));
            squares += double(exact[i]) * double(exact[i]);
            differenceSquares += d * d;
        }
    }
    parlune::tensor::kernels::setPackedProducts(true);
    state.counters["max_error_of_max_logit"] = largestDifference / largest;
    state.counters["rms_error_of_rms_logit"] = std::sqrt(differenceSquares / squares);
}

// Weights of range(0) bits on range(2) threads (the read bandwidth is measured on as many), after a
// prompt of range(3) tokens; range(1) 1: the one-row products over the packed copy alone (as the
// application loads the model), 0: over the loaded arrays, kept beside it (as before). The bound
// counts the weights and the cached keys and values a token reads (cache_mb_per_token: after 16
// tokens 2 to 9 MB, after 512 Gemma 3's 34 layers read some 150 MB); ms_per_token is the
// mean time of a token.
void Generate(benchmark::State& state, const std::string& name)
{
    Loaded& m =
        model(name, int(state.range(0)), state.range(1) != 0 ? QuantizedSource::release : QuantizedSource::keep);
    parlune::tensor::kernels::setThreadCount(int(state.range(2)));
    ReadBandwidth bandwidth;
    const auto prompt = promptOf(std::size_t(state.range(3)));
    const int tokens = kGeneratedTokens;
    double seconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto s = m.model->newState();
        auto logits = feedPrompt(*m.model, prompt, *s);
        bandwidth.measure(kPassesBetweenIterations);
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < tokens; ++i) {
            const std::int32_t next = parlune::language_model::greedyToken(logits);
            const std::int32_t one[1] = {next};
            logits = m.model->forward(one, *s);
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    bandwidth.measure(kPassesBetweenIterations);
    const double cacheBytes = cacheBytesPerToken(m.model->config(), state.range(3), tokens);
    const double generated = double(tokens) * double(state.iterations());
    reportBound(state, generated / seconds, m.bytesPerToken + cacheBytes, bandwidth);
    state.counters["ms_per_token"] = 1e3 * seconds / generated;
    state.counters["weight_mb_per_token"] = m.bytesPerToken / 1e6;
    state.counters["cache_mb_per_token"] = cacheBytes / 1e6;
    reportMemory(state, m);
}

// Generation over the kept arrays (as before) and over the packed copy alone, the two models in
// memory at once and their tokens timed in turns (the order changing from one iteration to the
// next), so that both meet the same load of a shared machine: packed_over_source is the ratio of
// their speeds.
void GenerateInTurns(benchmark::State& state, const std::string& name)
{
    Loaded& kept = model(name, int(state.range(0)), QuantizedSource::keep);
    parlune::tensor::kernels::setThreadCount(allCores());
    const ModelConfig config = configOf(name, int(state.range(0)));
    const std::unique_ptr<LanguageModel> packed =
        createModel(config, randomWeights(config), "", QuantizedSource::release);
    const auto prompt = promptOf(16);
    double seconds[2] = {0, 0};
    int turn = 0;
    for (auto _ : state) {
        for (int k = 0; k < 2; ++k) {
            const int which = (turn + k) % 2;
            LanguageModel& m = which == 0 ? *kept.model : *packed;
            state.PauseTiming();
            auto s = m.newState();
            auto logits = m.forward(prompt, *s);
            state.ResumeTiming();
            const auto t0 = std::chrono::steady_clock::now();
            for (int i = 0; i < kGeneratedTokens; ++i) {
                const std::int32_t one[1] = {parlune::language_model::greedyToken(logits)};
                logits = m.forward(one, *s);
            }
            seconds[which] += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        }
        ++turn;
    }
    const double tokens = double(kGeneratedTokens) * double(state.iterations());
    state.counters["source_tokens_per_second"] = tokens / seconds[0];
    state.counters["packed_tokens_per_second"] = tokens / seconds[1];
    state.counters["packed_over_source"] = seconds[0] / seconds[1];
}

// Every one-row product of a token (all projections and the output layer) in a single dispatch,
// with nothing between them, on range(1) threads: how close to the bandwidth bound the products
// alone come, the ceiling of Generate on as many threads.
void StreamWeights(benchmark::State& state, const std::string& name)
{
    Loaded& m = model(name, int(state.range(0)), QuantizedSource::release);
    parlune::tensor::kernels::setThreadCount(int(state.range(1)));
    ReadBandwidth bandwidth;
    std::map<std::int64_t, std::vector<float>> inputs;
    std::vector<std::vector<float>> outputs;
    std::vector<std::pair<const parlune::tensor::Linear*, std::size_t>> linears;
    const parlune::tensor::Embedding* head = nullptr;
    for (const auto& [path, module] : m.model->weights().modules()) {
        if (const auto* l = dynamic_cast<const parlune::tensor::Linear*>(module)) {
            inputs[l->inputDims()].assign(std::size_t(l->inputDims()), 0.01f);
            outputs.emplace_back(std::size_t(l->outputDims()));
            linears.emplace_back(l, outputs.size() - 1);
        } else if (const auto* e = dynamic_cast<const parlune::tensor::Embedding*>(module)) {
            head = e;
        }
    }
    std::vector<float> headInput(std::size_t(m.model->config().hiddenSize), 0.01f), logits;
    if (head)
        logits.resize(std::size_t(head->count()));
    double seconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        bandwidth.measure(1);
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        parlune::language_model::detail::RowBatch batch;
        for (const auto& [layer, out] : linears)
            batch.add(*layer, inputs[layer->inputDims()].data(), outputs[out].data());
        if (head)
            batch.addEmbedding(*head, headInput.data(), logits.data());
        batch.run();
        benchmark::DoNotOptimize(logits.data());
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    reportBound(state, double(state.iterations()) / seconds, m.bytesPerToken, bandwidth);
    state.counters["weight_mb_per_token"] = m.bytesPerToken / 1e6;
}

// Causal attention of a prompt chunk of range(0) tokens at the 4B models' full-attention shape (16
// query heads over 4 key heads of 256), each query alone (range(1) 0) or in blocks of queries (1),
// over a float32 cache (range(2) 0) or a bfloat16 one with BF16 dot products (1; skipped where the
// processor has none).
void PromptAttention(benchmark::State& state)
{
    const bool bf16 = state.range(2) != 0;
    if (bf16 && !parlune::language_model::detail::bf16AttentionAvailable()) {
        state.SkipWithError("no BF16 dot products on this processor");
        return;
    }
    using parlune::language_model::detail::AttentionForm;
    const std::int64_t T = state.range(0);
    const int qHeads = 16, kvHeads = 4, D = 256;
    std::mt19937 random(7);
    std::normal_distribution<float> d(0.0f, 1.0f);
    std::vector<float> q(std::size_t(T * qHeads * D)), k(std::size_t(T * kvHeads * D)), v(k.size()), out(q.size());
    for (auto* a : {&q, &k, &v})
        for (float& x : *a)
            x = d(random);
    const AttentionForm form = state.range(1) ? AttentionForm::blocked : AttentionForm::perQuery;
    parlune::tensor::kernels::setThreadCount(allCores());
    for (auto _ : state) {
        parlune::language_model::detail::KVCache cache;
        cache.width = std::int64_t(kvHeads) * D;
        cache.bf16 = bf16;
        parlune::language_model::detail::attend(q.data(), k.data(), v.data(), T, qHeads, kvHeads, D, cache, 0, 0.0625f,
                                                out.data(), form);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["tokens_per_second"] =
        benchmark::Counter(double(T) * double(state.iterations()), benchmark::Counter::kIsRate);
}

// One token's attention over caches of range(0) positions at the 4B models' full-attention shape,
// range(1) query heads over 4 key heads of 256 (8: Gemma 3, 16: Qwen 3.5), on range(2) threads, as
// a token runs it: one cache a layer, every layer in turn inside one team. Between tokens a read
// pass larger than the last-level cache stands for the weights a token reads between one layer's
// attention and the next token's, so that the cached rows come from memory as they do in
// generation; that pass is timed too (read_bandwidth_gb_s, the best of them). us_per_layer is the
// time of one layer's attention, cache_gb_s the rate its keys and values are read at, read_fraction
// that rate over the best read pass.
void TokenAttention(benchmark::State& state)
{
    using parlune::language_model::detail::KVCache;
    const std::int64_t positions = state.range(0);
    const int qHeads = int(state.range(1)), kvHeads = 4, D = 256, layers = 32;
    parlune::tensor::kernels::setThreadCount(int(state.range(2)));
    std::mt19937 random(11);
    std::normal_distribution<float> d(0.0f, 1.0f);
    std::vector<float> rows(std::size_t(positions * kvHeads * D)), q(std::size_t(qHeads * D)),
        k(std::size_t(kvHeads * D)), v(k.size()), out(q.size());
    for (auto* a : {&rows, &q, &k, &v})
        for (float& x : *a)
            x = d(random);
    std::vector<KVCache> caches(layers);
    for (KVCache& cache : caches) {
        cache.width = std::int64_t(kvHeads) * D;
        cache.append(rows.data(), rows.data(), positions);
        // The first token's row grows the cache: once, untimed.
        cache.append(k.data(), v.data(), 1);
        cache.length = positions;
    }
    ReadBandwidth evict;
    double seconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        evict.measure(1);
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        parlune::language_model::detail::Team::run([&] {
            for (KVCache& cache : caches) {
                parlune::language_model::detail::attend(q.data(), k.data(), v.data(), 1, qHeads, kvHeads, D, cache, 0,
                                                        0.0625f, out.data());
                benchmark::DoNotOptimize(out.data());
                cache.length = positions; // the next token overwrites this one's row
            }
        });
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    const double calls = double(layers) * double(state.iterations());
    state.counters["us_per_layer"] = 1e6 * seconds / calls;
    const double bytesPerSecond = calls * double(positions + 1) * kvHeads * D * 2 * sizeof(float) / seconds;
    state.counters["cache_gb_s"] = bytesPerSecond / 1e9;
    state.counters["read_bandwidth_gb_s"] = evict.best() / 1e9;
    state.counters["read_fraction"] = bytesPerSecond / evict.best();
}

} // namespace

// Benchmarks are named "Prefill/model:qwen3_5_4b/bits:4/tokens:128/packed:1/threads:8" and so on;
// each model's runs at one bit width come together so that its weights are made once. A side by side
// with another runtime filters one case, e.g. --benchmark_filter='Prefill/model:qwen3_5_4b/bits:8/'.
// The model's random weights written once as a safetensors file, as a converted model folder holds
// them (in PARLUNE_BENCH_LM_FOLDER, else the temporary folder), one tensor at a time so that the
// writer never holds a second image of them.
std::filesystem::path weightsFile(const std::string& name, int bits)
{
    const char* env = std::getenv("PARLUNE_BENCH_LM_FOLDER");
    const std::filesystem::path folder =
        env && *env ? std::filesystem::path(env) : std::filesystem::temp_directory_path();
    const std::filesystem::path file =
        folder / ("parlune-bench-" + name + "-" + std::to_string(bits) + "bit.safetensors");
    if (std::filesystem::exists(file))
        return file;
    std::fprintf(stderr, "writing %s …\n", file.c_str());
    const parlune::tensor::ArrayMap weights = randomWeights(configOf(name, bits));
    nlohmann::json header = nlohmann::json::object();
    std::uint64_t offset = 0;
    const char* names[] = {"F32", "BF16", "F16", "U32", "I32", "U8", "BOOL"};
    const parlune::tensor::DType types[] = {parlune::tensor::DType::float32, parlune::tensor::DType::bfloat16,
                                            parlune::tensor::DType::float16, parlune::tensor::DType::uint32,
                                            parlune::tensor::DType::int32,   parlune::tensor::DType::uint8,
                                            parlune::tensor::DType::boolean};
    for (const auto& [key, a] : weights) {
        const auto type = std::find(std::begin(types), std::end(types), a.dtype()) - std::begin(types);
        header[key] = {{"dtype", names[type]}, {"shape", a.shape()}, {"data_offsets", {offset, offset + a.nbytes()}}};
        offset += a.nbytes();
    }
    std::string json = header.dump();
    json.append((8 - json.size() % 8) % 8, ' ');
    const std::filesystem::path partial = file.string() + ".partial";
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        const std::uint64_t length = json.size();
        for (int i = 0; i < 8; ++i)
            out.put(char((length >> (8 * i)) & 0xff));
        out << json;
        for (const auto& [key, a] : weights)
            out.write(static_cast<const char*>(a.rawData()), std::streamsize(a.nbytes()));
        if (!out)
            throw std::runtime_error("cannot write " + partial.string());
    }
    std::filesystem::rename(partial, file);
    return file;
}

// A model loaded as the application loads it: its weights file mapped, checked, packed and copied
// out of the mapping. `load_peak_mib` is the peak above what was resident before, `model_memory_mib`
// what the loaded model holds, `load_s` the time (from the page cache: the file was just written or
// read, so no disk's time is in it).
void LoadFromFile(benchmark::State& state, const std::string& name)
{
    const int bits = int(state.range(0));
    parlune::tensor::kernels::setThreadCount(allCores());
    const std::filesystem::path file = weightsFile(name, bits);
    const ModelConfig config = configOf(name, bits);
    double seconds = 0, peak = 0, resident = 0;
    for (auto _ : state) {
        const double baseline = statusMiB("VmRSS");
        clearPeak();
        const auto start = std::chrono::steady_clock::now();
        std::unique_ptr<LanguageModel> model = createModel(config, parlune::tensor::loadSafetensors(file));
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        peak = std::max(peak, statusMiB("VmHWM") - baseline);
        resident = statusMiB("VmRSS") - baseline;
        benchmark::DoNotOptimize(model);
    }
    state.counters["load_s"] = seconds / double(state.iterations());
    state.counters["load_peak_mib"] = peak;
    state.counters["model_memory_mib"] = resident;
    state.counters["peak_over_model"] = resident > 0 ? peak / resident : 0;
}

int main(int argc, char** argv)
{
    std::vector<std::int64_t> threadCounts = {1, 4, allCores()};
    threadCounts.erase(
        std::remove_if(threadCounts.begin(), threadCounts.end(), [](std::int64_t t) { return t > allCores(); }),
        threadCounts.end());
    threadCounts.erase(std::unique(threadCounts.begin(), threadCounts.end()), threadCounts.end());
    const std::int64_t all = allCores();
    // Prompts also on 2 threads, the fewest the application's notes and translation are timed on.
    std::vector<std::int64_t> prefillThreads = {1, 2, 4, all};
    prefillThreads.erase(
        std::remove_if(prefillThreads.begin(), prefillThreads.end(), [&](std::int64_t t) { return t > all; }),
        prefillThreads.end());
    prefillThreads.erase(std::unique(prefillThreads.begin(), prefillThreads.end()), prefillThreads.end());
    // Each model's runs come in two groups, first over the kept arrays, then as the application loads
    // it, so that it is made twice; the memory figures are those of the model in use.
    for (const std::int64_t bits : {4, 8})
        for (const std::string name : {"qwen3_5_4b", "translategemma_4b"}) {
            benchmark::RegisterBenchmark(("Prefill/model:" + name).c_str(), Prefill, name)
                ->ArgNames({"bits", "tokens", "packed", "threads"})
                ->Args({bits, 128, 0, all})
                ->Args({bits, 512, 0, all})
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime()
                ->Iterations(2);
            benchmark::RegisterBenchmark(("PrefillError/model:" + name).c_str(), PrefillError, name)
                ->ArgName("bits")
                ->Arg(bits)
                ->Unit(benchmark::kMillisecond)
                ->Iterations(1);
            benchmark::RegisterBenchmark(("Generate/model:" + name).c_str(), Generate, name)
                ->ArgNames({"bits", "packed", "threads", "prompt"})
                ->Args({bits, 0, all, 16})
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime()
                ->Iterations(5);
            benchmark::RegisterBenchmark(("GenerateInTurns/model:" + name).c_str(), GenerateInTurns, name)
                ->ArgName("bits")
                ->Arg(bits)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime()
                ->Iterations(8);
            auto* prefill = benchmark::RegisterBenchmark(("Prefill/model:" + name).c_str(), Prefill, name)
                                ->ArgNames({"bits", "tokens", "packed", "threads"});
            for (const std::int64_t tokens : {128, 512})
                for (const std::int64_t threads : prefillThreads)
                    prefill->Args({bits, tokens, 1, threads});
            prefill->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
            // A transcript part's length, whose later steps attend over a cache of thousands of positions.
            auto* prefillLong = benchmark::RegisterBenchmark(("Prefill/model:" + name).c_str(), Prefill, name)
                                    ->ArgNames({"bits", "tokens", "packed", "threads"});
            for (const std::int64_t threads : {std::int64_t(2), all})
                prefillLong->Args({bits, 6144, 1, threads});
            prefillLong->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
            auto* generate = benchmark::RegisterBenchmark(("Generate/model:" + name).c_str(), Generate, name)
                                 ->ArgNames({"bits", "packed", "threads", "prompt"});
            for (const std::int64_t threads : threadCounts)
                generate->Args({bits, 1, threads, 16});
            generate->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
            // After a long prompt each iteration makes it anew, so fewer of them.
            auto* generateLong = benchmark::RegisterBenchmark(("Generate/model:" + name).c_str(), Generate, name)
                                     ->ArgNames({"bits", "packed", "threads", "prompt"});
            for (const std::int64_t threads : threadCounts)
                generateLong->Args({bits, 1, threads, 512});
            generateLong->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
            // After a prompt of a notes part's length (its feed takes some 15 s on 8 threads), on all
            // threads alone.
            benchmark::RegisterBenchmark(("Generate/model:" + name).c_str(), Generate, name)
                ->ArgNames({"bits", "packed", "threads", "prompt"})
                ->Args({bits, 1, all, 6144})
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime()
                ->Iterations(2);
            auto* stream = benchmark::RegisterBenchmark(("StreamWeights/model:" + name).c_str(), StreamWeights, name)
                               ->ArgNames({"bits", "threads"});
            for (const std::int64_t threads : threadCounts)
                stream->Args({bits, threads});
            stream->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(60);
        }
    for (const std::string name : {"qwen3_5_4b", "translategemma_4b"})
        benchmark::RegisterBenchmark(("LoadFromFile/model:" + name).c_str(), LoadFromFile, name)
            ->ArgName("bits")
            ->Args({4})
            ->Args({8})
            ->Unit(benchmark::kSecond)
            ->UseRealTime()
            ->Iterations(2);
    auto* tokenAttention = benchmark::RegisterBenchmark("TokenAttention", TokenAttention)
                               ->ArgNames({"positions", "query_heads", "threads"});
    for (const std::int64_t positions : {16, 512, 2048, 8192})
        for (const std::int64_t heads : {8, 16})
            for (const std::int64_t threads : threadCounts)
                tokenAttention->Args({positions, heads, threads});
    tokenAttention->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(20);
    benchmark::RegisterBenchmark("PromptAttention", PromptAttention)
        ->ArgNames({"tokens", "blocked", "bf16"})
        ->ArgsProduct({{512, 2048}, {0, 1}, {0, 1}})
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    return parlune::bench::runBenchmarks(argc, argv);
}
