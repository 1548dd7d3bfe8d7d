// Throughput of the tensor kernels: the machine's memory-read bandwidth, fused quantised products
// and float32 sgemm of the same shapes, at one thread and at all cores.
//
//   bench_tensor [--benchmark_format=json] [--benchmark_filter=...]
//
// bytes_per_second counts the weight bytes read (packed words plus bfloat16 scales and biases, or
// float32 weights for sgemm); items_per_second counts floating-point operations (2 per multiply-add).
// QuantizedLinear and Sgemm reuse one weight matrix, which may stay in a large last-level cache;
// MemoryBoundLinear cycles through 512 MiB of copies so that M = 1 is measured against memory, once
// on 4 KiB pages and once on transparent huge pages (huge_pages:1), which shows what the page size
// alone costs a product that streams its weights.

#include "bench/common/StreamRead.h"
#include "tensor/kernels/Kernels.h"

#include <benchmark/benchmark.h>

#include <emmintrin.h>
#include <immintrin.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <new>
#include <random>
#include <thread>
#include <tuple>
#include <vector>

namespace k = parlune::tensor::kernels;

namespace {

constexpr int kGroup = 64;
constexpr double kMinTime = 0.05;

int allCores()
{
    return std::max(1, int(std::thread::hardware_concurrency()));
}

std::vector<float> randomValues(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<float> dist(0.0f, 0.02f);
    std::vector<float> v(n);
    for (auto& x : v)
        x = dist(rng);
    return v;
}

struct QuantizedWeights {
    std::vector<uint32_t> w;
    std::vector<uint16_t> scales, biases; // bfloat16, as the model files store them
    size_t bytes() const { return w.size() * 4 + scales.size() * 2 + biases.size() * 2; }
};

const std::vector<float>& floatWeights(int64_t N, int64_t K)
{
    static std::map<std::pair<int64_t, int64_t>, std::vector<float>> cache;
    auto& v = cache[{N, K}];
    if (v.empty())
        v = randomValues(size_t(N * K), uint32_t(N * 31 + K));
    return v;
}

const QuantizedWeights& quantizedWeights(int bits, int64_t N, int64_t K)
{
    static std::map<std::tuple<int, int64_t, int64_t>, QuantizedWeights> cache;
    auto& q = cache[{bits, N, K}];
    if (q.w.empty()) {
        const k::QuantSpec quantSpec{bits, kGroup};
        const size_t groups = size_t(N * K / kGroup);
        std::vector<float> s(groups), b(groups);
        q.w.resize(size_t(k::packedRowWords(K, quantSpec) * N));
        k::quantize(floatWeights(N, K).data(), N, K, quantSpec, q.w.data(), s.data(), b.data());
        q.scales.resize(groups);
        q.biases.resize(groups);
        for (size_t i = 0; i < groups; ++i) {
            q.scales[i] = k::floatToBf16(s[i]);
            q.biases[i] = k::floatToBf16(b[i]);
        }
    }
    return q;
}

// A streaming read of a buffer far larger than the last-level cache, split over the pool.
void ReadBandwidth(benchmark::State& state)
{
    const int threads = int(state.range(0));
    k::setThreadCount(threads);
    const size_t bytes = size_t(2) << 30;
    // Kept for the whole run: allocating and faulting in 2 GiB costs more than the measurement.
    static __m128i* buffer = nullptr;
    if (!buffer) {
        buffer = static_cast<__m128i*>(std::aligned_alloc(64, bytes));
        k::parallelFor(0, int64_t(bytes / 16), 1 << 16, [&](int64_t b, int64_t e) {
            for (int64_t i = b; i < e; ++i)
                buffer[i] = _mm_set1_epi64x(i);
        });
    }
    const int64_t lines = int64_t(bytes / 64); // four vectors each
    for (auto _ : state) {
        std::vector<int64_t> sums(size_t(threads) * 64, 0);
        std::atomic<int> slot{0};
        k::parallelFor(0, lines, lines / (threads * 4), [&](int64_t b, int64_t e) {
            const __m128i s = parlune::bench::sumLines(buffer, b, e);
            alignas(16) int64_t lanes[2];
            _mm_store_si128(reinterpret_cast<__m128i*>(lanes), s);
            sums[size_t(slot.fetch_add(1) % (threads * 64))] += lanes[0] + lanes[1];
        });
        benchmark::DoNotOptimize(sums.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

// Times `run`, a product of M·N·K multiply-adds writing `y` that reads `weightBytes` of weights.
template <class Run>
void timeProduct(benchmark::State& state, const Run& run, std::vector<float>& y, size_t weightBytes,
                 int64_t multiplyAdds)
{
    run(); // first-call costs (scratch buffers, OpenBLAS buffers, waking workers) stay out of the figures
    for (auto _ : state) {
        run();
        benchmark::DoNotOptimize(y.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(weightBytes));
    state.SetItemsProcessed(int64_t(state.iterations()) * 2 * multiplyAdds);
}

void QuantizedLinear(benchmark::State& state)
{
    const int bits = int(state.range(0));
    const int64_t M = state.range(1), N = state.range(2), K = state.range(3);
    k::setThreadCount(int(state.range(4)));
    const QuantizedWeights& q = quantizedWeights(bits, N, K);
    const auto x = randomValues(size_t(M * K), 5);
    std::vector<float> y(size_t(M * N));
    const auto run = [&] {
        k::quantizedMatmul(x.data(), M, K, q.w.data(), q.scales.data(), q.biases.data(), k::ScaleType::bf16, N,
                           k::QuantSpec{bits, kGroup}, y.data());
    };
    timeProduct(state, run, y, q.bytes(), M * N * K);
}

// The instruction set of argument `arg` (1 AVX2, 2 AVX-512) for the benchmark's lifetime, the one
// before restored after it; one the processor lacks skips the benchmark (`skipped()`).
class IsaScope {
public:
    IsaScope(benchmark::State& state, int arg) : m_saved(k::activeIsa())
    {
        const k::Isa isa = k::Isa(state.range(arg));
        m_skipped = int(isa) > int(k::bestIsa());
        if (m_skipped)
            state.SkipWithError("instruction set not supported here");
        else
            k::setIsa(isa);
    }
    ~IsaScope() { k::setIsa(m_saved); }
    IsaScope(const IsaScope&) = delete;
    IsaScope& operator=(const IsaScope&) = delete;
    bool skipped() const { return m_skipped; }

private:
    k::Isa m_saved;
    bool m_skipped = false;
};

// Products of many rows (prompt chunks, recognizer steps) on the two paths side by side: path 0 is
// quantizedMatmul as it stands, path 1 packedMatmul over weights packed once beforehand (8-bit x);
// isa 1 is AVX2, 2 AVX-512 (VNNI for the packed path where the CPU has it).
void ManyRowsLinear(benchmark::State& state)
{
    const IsaScope isa(state, 6);
    if (isa.skipped())
        return;
    const int bits = int(state.range(0));
    const int64_t M = state.range(1), N = state.range(2), K = state.range(3);
    k::setThreadCount(int(state.range(4)));
    const bool packedPath = state.range(5) != 0;
    const QuantizedWeights& q = quantizedWeights(bits, N, K);
    const auto x = randomValues(size_t(M * K), 5);
    std::vector<float> y(size_t(M * N));
    if (!packedPath) {
        const auto run = [&] {
            k::quantizedMatmul(x.data(), M, K, q.w.data(), q.scales.data(), q.biases.data(), k::ScaleType::bf16, N,
                               k::QuantSpec{bits, kGroup}, y.data());
        };
        timeProduct(state, run, y, q.bytes(), M * N * K);
        return;
    }
    const k::PackedWeights packed = k::packWeights(q.w.data(), q.scales.data(), q.biases.data(), k::ScaleType::bf16, N,
                                                   K, k::QuantSpec{bits, kGroup});
    const auto run = [&] { k::packedMatmul(x.data(), M, packed, y.data()); };
    timeProduct(state, run, y, q.bytes(), M * N * K);
}

// Repacking a matrix for the products of many rows, as a language model's load does for every
// quantised matrix; bytes_per_second counts the packed weights read.
void PackWeights(benchmark::State& state)
{
    const int bits = int(state.range(0));
    const int64_t N = state.range(1), K = state.range(2);
    k::setThreadCount(allCores());
    const QuantizedWeights& q = quantizedWeights(bits, N, K);
    for (auto _ : state) {
        const k::PackedWeights packed = k::packWeights(q.w.data(), q.scales.data(), q.biases.data(), k::ScaleType::bf16,
                                                       N, K, k::QuantSpec{bits, kGroup});
        benchmark::DoNotOptimize(packed.levels);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(q.bytes()));
}

// The block floating-point formats beside the affine rows: mode 0 mxfp4, 1 nvfp4, 2 mxfp8.
const k::QuantSpec kFloatModes[] = {
    {4, 32, k::QuantMode::mxfp4}, {4, 16, k::QuantMode::nvfp4}, {8, 32, k::QuantMode::mxfp8}};

struct FloatQuantizedWeights {
    std::vector<uint32_t> w;
    std::vector<uint8_t> scales;
    size_t bytes() const { return w.size() * 4 + scales.size(); }
};

const FloatQuantizedWeights& floatQuantizedWeights(int mode, int64_t N, int64_t K)
{
    static std::map<std::tuple<int, int64_t, int64_t>, FloatQuantizedWeights> cache;
    auto& q = cache[{mode, N, K}];
    if (q.w.empty()) {
        const k::QuantSpec format = kFloatModes[mode];
        q.w.resize(size_t(k::packedRowWords(K, format) * N));
        q.scales.resize(size_t(N * K / format.groupSize));
        k::quantizeFloat(floatWeights(N, K).data(), N, K, format, q.w.data(), q.scales.data());
    }
    return q;
}

void BlockFloatLinear(benchmark::State& state)
{
    const int mode = int(state.range(0));
    const int64_t M = state.range(1), N = state.range(2), K = state.range(3);
    k::setThreadCount(int(state.range(4)));
    const FloatQuantizedWeights& q = floatQuantizedWeights(mode, N, K);
    const auto x = randomValues(size_t(M * K), 5);
    std::vector<float> y(size_t(M * N));
    const auto run = [&] {
        k::quantizedMatmul(x.data(), M, K, q.w.data(), q.scales.data(), nullptr, k::ScaleType::f32, N,
                           kFloatModes[mode], y.data());
    };
    timeProduct(state, run, y, q.bytes(), M * N * K);
}

// Anonymous memory on 4 KiB pages or, where the kernel grants them, transparent huge pages; the
// choice is made explicitly so that the system-wide setting does not decide the comparison.
class PagedBuffer {
public:
    PagedBuffer(size_t bytes, bool hugePages) : m_bytes((bytes + kHuge - 1) / kHuge * kHuge)
    {
        m_data = ::mmap(nullptr, m_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m_data == MAP_FAILED)
            throw std::bad_alloc();
        ::madvise(m_data, m_bytes, hugePages ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
    }
    ~PagedBuffer() { ::munmap(m_data, m_bytes); }
    PagedBuffer(const PagedBuffer&) = delete;
    PagedBuffer& operator=(const PagedBuffer&) = delete;
    template <class T>
    T* at(size_t byteOffset) const
    {
        return reinterpret_cast<T*>(static_cast<char*>(m_data) + byteOffset);
    }

private:
    static constexpr size_t kHuge = size_t(2) << 20;
    size_t m_bytes;
    void* m_data;
};

// QuantizedLinear at M = 1 with the weights coming from memory rather than cache: the call cycles
// through copies of the weights that together exceed the last-level cache, as a model's layers do.
void MemoryBoundLinear(benchmark::State& state)
{
    const int bits = int(state.range(0));
    const int64_t M = state.range(1), N = state.range(2), K = state.range(3);
    k::setThreadCount(int(state.range(4)));
    const bool hugePages = state.range(5) != 0;
    const QuantizedWeights& q = quantizedWeights(bits, N, K);
    const size_t words = q.w.size(), groups = q.scales.size();
    const size_t copies = std::max<size_t>(2, (size_t(512) << 20) / q.bytes());
    // Each copy lies in one piece (words, then scales, then biases), as in a weight file.
    const size_t copyBytes = (words * 4 + groups * 4 + 63) / 64 * 64;
    PagedBuffer buffer(copyBytes * copies, hugePages);
    for (size_t c = 0; c < copies; ++c) {
        std::copy(q.w.begin(), q.w.end(), buffer.at<uint32_t>(c * copyBytes));
        std::copy(q.scales.begin(), q.scales.end(), buffer.at<uint16_t>(c * copyBytes + words * 4));
        std::copy(q.biases.begin(), q.biases.end(), buffer.at<uint16_t>(c * copyBytes + words * 4 + groups * 2));
    }
    const auto x = randomValues(size_t(M * K), 5);
    std::vector<float> y(size_t(M * N));
    size_t c = 0;
    for (auto _ : state) {
        const size_t base = c * copyBytes;
        k::quantizedMatmul(x.data(), M, K, buffer.at<uint32_t>(base), buffer.at<uint16_t>(base + words * 4),
                           buffer.at<uint16_t>(base + words * 4 + groups * 2), k::ScaleType::bf16, N,
                           k::QuantSpec{bits, kGroup}, y.data());
        benchmark::DoNotOptimize(y.data());
        benchmark::ClobberMemory();
        c = (c + 1) % copies;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(q.bytes()));
    state.SetItemsProcessed(int64_t(state.iterations()) * 2 * M * N * K);
}

// Products of one to three rows (generation, short prompts) from memory, over the source layout
// (packed 0: quantizedMatmul over copies on huge pages, as MemoryBoundLinear) or over packed copies
// (1: packedRowsMatmul, x kept to float32 precision), which a language model holds in their place;
// the packed path on the isa given (1 AVX2, 2 AVX-512), so that an AVX2-only CPU's tile is measured
// here too.
void FewRowsLinear(benchmark::State& state)
{
    const IsaScope isa(state, 6);
    if (isa.skipped())
        return;
    const int bits = int(state.range(0));
    const int64_t M = state.range(1), N = state.range(2), K = state.range(3);
    k::setThreadCount(int(state.range(4)));
    const bool packedPath = state.range(5) != 0;
    const QuantizedWeights& q = quantizedWeights(bits, N, K);
    const size_t copies = std::max<size_t>(2, (size_t(512) << 20) / q.bytes());
    const auto x = randomValues(size_t(M * K), 5);
    std::vector<float> y(size_t(M * N));
    size_t c = 0;
    if (packedPath) {
        std::vector<k::PackedWeights> packed;
        for (size_t i = 0; i < copies; ++i)
            packed.push_back(k::packWeights(q.w.data(), q.scales.data(), q.biases.data(), k::ScaleType::bf16, N, K,
                                            k::QuantSpec{bits, kGroup}));
        for (auto _ : state) {
            k::packedRowsMatmul(x.data(), M, packed[c], y.data());
            benchmark::DoNotOptimize(y.data());
            benchmark::ClobberMemory();
            c = (c + 1) % copies;
        }
    } else {
        const size_t words = q.w.size(), groups = q.scales.size();
        const size_t copyBytes = (words * 4 + groups * 4 + 63) / 64 * 64;
        PagedBuffer buffer(copyBytes * copies, true);
        for (size_t i = 0; i < copies; ++i) {
            std::copy(q.w.begin(), q.w.end(), buffer.at<uint32_t>(i * copyBytes));
            std::copy(q.scales.begin(), q.scales.end(), buffer.at<uint16_t>(i * copyBytes + words * 4));
            std::copy(q.biases.begin(), q.biases.end(), buffer.at<uint16_t>(i * copyBytes + words * 4 + groups * 2));
        }
        for (auto _ : state) {
            const size_t base = c * copyBytes;
            k::quantizedMatmul(x.data(), M, K, buffer.at<uint32_t>(base), buffer.at<uint16_t>(base + words * 4),
                               buffer.at<uint16_t>(base + words * 4 + groups * 2), k::ScaleType::bf16, N,
                               k::QuantSpec{bits, kGroup}, y.data());
            benchmark::DoNotOptimize(y.data());
            benchmark::ClobberMemory();
            c = (c + 1) % copies;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(q.bytes()));
    state.SetItemsProcessed(int64_t(state.iterations()) * 2 * M * N * K);
}

// QuantizedLinear on one instruction set (isa: 1 AVX2, 2 AVX-512, whose 4-bit one-row product uses
// VNNI where the CPU has it), so that the 256-bit path an AVX2-only CPU runs is measured on this
// machine too.
void IsaLinear(benchmark::State& state)
{
    const IsaScope isa(state, 5);
    if (!isa.skipped())
        QuantizedLinear(state);
}

// The 4-bit products of language-model generation (groups of 64, bfloat16 scales and biases) at the
// models' shapes, with random packed weights on huge pages cycling through at least 512 MiB.
void GenerationLinear(benchmark::State& state)
{
    const int64_t N = state.range(0), K = state.range(1);
    k::setThreadCount(allCores());
    const k::QuantSpec format{4, 64};
    const size_t words = size_t(k::packedRowWords(K, format) * N), groups = size_t(N * K / 64);
    const size_t bytes = words * 4 + groups * 4;
    const size_t copyBytes = (bytes + 63) / 64 * 64;
    const size_t copies = std::max<size_t>(1, (size_t(512) << 20) / bytes);
    PagedBuffer buffer(copyBytes * copies, true);
    uint64_t seed = 0x9e3779b97f4a7c15ull;
    for (size_t c = 0; c < copies; ++c) {
        uint32_t* w = buffer.at<uint32_t>(c * copyBytes);
        for (size_t i = 0; i < words; ++i) {
            seed = seed * 6364136223846793005ull + 1442695040888963407ull;
            w[i] = uint32_t(seed >> 32);
        }
        uint16_t* sb = buffer.at<uint16_t>(c * copyBytes + words * 4);
        for (size_t i = 0; i < 2 * groups; ++i) {
            seed = seed * 6364136223846793005ull + 1442695040888963407ull;
            sb[i] = k::floatToBf16((float(seed >> 40) / float(1 << 24) - 0.5f) * 0.01f);
        }
    }
    const auto x = randomValues(size_t(K), 5);
    std::vector<float> y(static_cast<size_t>(N));
    size_t c = 0;
    for (auto _ : state) {
        const size_t base = c * copyBytes;
        const uint32_t* w = buffer.at<uint32_t>(base);
        const uint16_t* scales = buffer.at<uint16_t>(base + words * 4);
        const uint16_t* biases = scales + groups;
        k::quantizedMatmul(x.data(), 1, K, w, scales, biases, k::ScaleType::bf16, N, format, y.data());
        benchmark::DoNotOptimize(y.data());
        benchmark::ClobberMemory();
        c = (c + 1) % copies;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(words * 4 + groups * 4));
    state.SetItemsProcessed(int64_t(state.iterations()) * 2 * N * K);
}

// What the pool costs a job of `tasks` empty tasks on all cores: back to back (idle_us 0, workers
// still spinning), after an idle gap (1 ms, as between products of a recognizer step, or 20 ms, past
// the workers' spin, so that they sleep and must be woken), or right after a small sgemm (after_sgemm 1), as the recognizer interleaves hundreds of small
// products with small float products in every step. Only the job itself is timed.
void PoolDispatch(benchmark::State& state)
{
    const int64_t tasks = state.range(0), idleMicros = state.range(1);
    const bool afterSgemm = state.range(2) != 0;
    k::setThreadCount(allCores());
    std::vector<float> a(16, 1.0f), c(16);
    for (auto _ : state) {
        if (idleMicros)
            std::this_thread::sleep_for(std::chrono::microseconds(idleMicros));
        if (afterSgemm)
            k::sgemm(false, true, 4, 4, 4, 1.0f, a.data(), 4, a.data(), 4, 0.0f, c.data(), 4);
        const auto start = std::chrono::steady_clock::now();
        k::pool().run(
            tasks, [](void*, int64_t) {}, nullptr);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

void Sgemm(benchmark::State& state)
{
    const int64_t M = state.range(1), N = state.range(2), K = state.range(3);
    k::setThreadCount(int(state.range(4)));
    const auto& w = floatWeights(N, K);
    const auto x = randomValues(size_t(M * K), 5);
    std::vector<float> y(size_t(M * N));
    k::sgemm(false, true, M, N, K, 1.0f, x.data(), K, w.data(), K, 0.0f, y.data(), N);
    for (auto _ : state) {
        k::sgemm(false, true, M, N, K, 1.0f, x.data(), K, w.data(), K, 0.0f, y.data(), N);
        benchmark::DoNotOptimize(y.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * N * K * 4);
    state.SetItemsProcessed(int64_t(state.iterations()) * 2 * M * N * K);
}

// The machine's peak of 8-bit integer multiply-adds in the instruction forms the packed products use:
// isa 2 AVX-512 VNNI (vpdpbusd, 64 per instruction), isa 1 AVX2 (two vpmaddubsw summed in 16 bits and
// widened by vpmaddwd, 64 per four instructions). Independent sums keep the units busy;
// gmac_per_second is the figure the products of many rows are measured against.
constexpr int64_t kPeakSteps = 1 << 20;

__attribute__((target("avx512f,avx512bw,avx512vnni"))) int32_t vnniPeak(const int8_t* operands)
{
    const __m512i a = _mm512_loadu_si512(operands), b = _mm512_loadu_si512(operands + 64);
    // Sixteen named accumulators, each step written out in assembly: the compiler can neither spill them
    // nor fold the steps, so every step is 16 register-to-register vpdpbusd.
    __m512i c0 = _mm512_setzero_si512(), c1 = c0, c2 = c0, c3 = c0, c4 = c0, c5 = c0, c6 = c0, c7 = c0;
    __m512i c8 = c0, c9 = c0, c10 = c0, c11 = c0, c12 = c0, c13 = c0, c14 = c0, c15 = c0;
    // An asm statement takes at most 30 operands, each accumulator counting twice: two per step.
    for (int64_t i = 0; i < kPeakSteps; ++i) {
        asm volatile("vpdpbusd %[b], %[a], %[c0]\n\t"
                     "vpdpbusd %[b], %[a], %[c1]\n\t"
                     "vpdpbusd %[b], %[a], %[c2]\n\t"
                     "vpdpbusd %[b], %[a], %[c3]\n\t"
                     "vpdpbusd %[b], %[a], %[c4]\n\t"
                     "vpdpbusd %[b], %[a], %[c5]\n\t"
                     "vpdpbusd %[b], %[a], %[c6]\n\t"
                     "vpdpbusd %[b], %[a], %[c7]"
                     : [c0] "+v"(c0), [c1] "+v"(c1), [c2] "+v"(c2), [c3] "+v"(c3), [c4] "+v"(c4), [c5] "+v"(c5),
                       [c6] "+v"(c6), [c7] "+v"(c7)
                     : [a] "v"(a), [b] "v"(b));
        asm volatile("vpdpbusd %[b], %[a], %[c0]\n\t"
                     "vpdpbusd %[b], %[a], %[c1]\n\t"
                     "vpdpbusd %[b], %[a], %[c2]\n\t"
                     "vpdpbusd %[b], %[a], %[c3]\n\t"
                     "vpdpbusd %[b], %[a], %[c4]\n\t"
                     "vpdpbusd %[b], %[a], %[c5]\n\t"
                     "vpdpbusd %[b], %[a], %[c6]\n\t"
                     "vpdpbusd %[b], %[a], %[c7]"
                     : [c0] "+v"(c8), [c1] "+v"(c9), [c2] "+v"(c10), [c3] "+v"(c11), [c4] "+v"(c12), [c5] "+v"(c13),
                       [c6] "+v"(c14), [c7] "+v"(c15)
                     : [a] "v"(a), [b] "v"(b));
    }
    const __m512i acc[16] = {c0, c1, c2, c3, c4, c5, c6, c7, c8, c9, c10, c11, c12, c13, c14, c15};
    __m512i sum = acc[0];
    for (int j = 1; j < 16; ++j)
        sum = _mm512_add_epi32(sum, acc[j]);
    alignas(64) int32_t lanes[16];
    _mm512_store_si512(lanes, sum);
    return lanes[0];
}

__attribute__((target("avx2"), always_inline)) inline void avx2PeakStep(__m256i x, __m256i b, __m256i ones, __m256i& c)
{
    const __m256i p = _mm256_add_epi16(_mm256_maddubs_epi16(x, b), _mm256_maddubs_epi16(b, x));
    c = _mm256_add_epi32(c, _mm256_madd_epi16(p, ones));
}

__attribute__((target("avx2"))) int32_t avx2Peak(const int8_t* operands)
{
    __m256i a[4];
    for (int j = 0; j < 4; ++j)
        a[j] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(operands + 8 * j));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(operands + 64));
    const __m256i ones = _mm256_set1_epi16(1);
    // Named accumulators held in registers by the asm below (an array of them was kept on the stack).
    __m256i c0 = _mm256_setzero_si256(), c1 = c0, c2 = c0, c3 = c0;
    for (int64_t i = 0; i < kPeakSteps; ++i) {
        // Operands the compiler must take as new each step, so that no product is hoisted or shared.
        asm volatile("" : "+x"(a[0]), "+x"(a[1]), "+x"(a[2]), "+x"(a[3]));
        avx2PeakStep(a[0], b, ones, c0);
        avx2PeakStep(a[1], b, ones, c1);
        avx2PeakStep(a[2], b, ones, c2);
        avx2PeakStep(a[3], b, ones, c3);
        asm volatile("" : "+x"(c0), "+x"(c1), "+x"(c2), "+x"(c3));
    }
    const __m256i acc[4] = {c0, c1, c2, c3};
    __m256i sum = acc[0];
    for (int j = 1; j < 4; ++j)
        sum = _mm256_add_epi32(sum, acc[j]);
    alignas(32) int32_t lanes[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), sum);
    return lanes[0];
}

void Int8Peak(benchmark::State& state)
{
    const bool vnni = state.range(0) == 2;
    if (vnni ? !__builtin_cpu_supports("avx512vnni") : !__builtin_cpu_supports("avx2")) {
        state.SkipWithError("instruction set not supported here");
        return;
    }
    const int threads = int(state.range(1));
    k::setThreadCount(threads);
    alignas(64) int8_t operands[128];
    for (int i = 0; i < 128; ++i)
        operands[i] = int8_t(i % 7 + 1); // small: the byte sums of the AVX2 form stay below saturation
    struct Context {
        const int8_t* operands;
        bool vnni;
        std::atomic<int32_t> sink{0};
    } context{operands, vnni};
    for (auto _ : state)
        k::pool().run(
            threads,
            [](void* c, int64_t) {
                auto* ctx = static_cast<Context*>(c);
                ctx->sink += ctx->vnni ? vnniPeak(ctx->operands) : avx2Peak(ctx->operands);
            },
            &context);
    benchmark::DoNotOptimize(context.sink.load());
    // Per step: 16 vpdpbusd of 64 multiply-adds, or 4 pairs of vpmaddubsw of 32 each.
    const double perStep = vnni ? 16.0 * 64 : 4.0 * 64;
    state.counters["gmac_per_second"] = benchmark::Counter(
        double(state.iterations()) * threads * double(kPeakSteps) * perStep / 1e9, benchmark::Counter::kIsRate);
}

const std::pair<int64_t, int64_t> kShapes[] = {{1024, 4096}, {4096, 1024}, {2560, 9216}};
const int64_t kRows[] = {1, 4, 14, 64};

void productArgs(benchmark::internal::Benchmark* b, std::initializer_list<int64_t> bitsList)
{
    b->ArgNames({"bits", "M", "N", "K", "threads"});
    for (int64_t bits : bitsList)
        for (auto [N, K] : kShapes)
            for (int64_t M : kRows)
                for (int64_t threads : {int64_t(1), int64_t(allCores())})
                    b->Args({bits, M, N, K, threads});
}

BENCHMARK(ReadBandwidth)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(allCores())
    ->MinTime(kMinTime * 4)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(QuantizedLinear)->Apply([](auto* b) {
                              productArgs(b, {4, 8});
                          }) -> MinTime(kMinTime) -> UseRealTime() -> Unit(benchmark::kMicrosecond);
BENCHMARK(ManyRowsLinear)
    ->Apply([](auto* b) {
        b->ArgNames({"bits", "M", "N", "K", "threads", "packed", "isa"});
        for (auto [N, K] : {std::pair<int64_t, int64_t>{2560, 9216}, {9216, 2560}, {1024, 4096}})
            for (int64_t M : {4, 8, 14, 16, 64, 128, 512})
                for (int64_t bits : {4, 8})
                    for (int64_t packed : {0, 1})
                        b->Args({bits, M, N, K, int64_t(allCores()), packed, 2});
        // The integer kernels alone on one thread: a figure a loaded machine disturbs least.
        for (auto [N, K] : {std::pair<int64_t, int64_t>{2560, 9216}, {9216, 2560}})
            for (int64_t M : {128, 512})
                for (int64_t bits : {4, 8})
                    b->Args({bits, M, N, K, 1, 1, 2});
        for (int64_t M : {4, 16, 128})
            for (int64_t bits : {4, 8})
                for (int64_t packed : {0, 1})
                    b->Args({bits, M, 2560, 9216, int64_t(allCores()), packed, 1});
    }) -> MinTime(kMinTime) -> UseRealTime() -> Unit(benchmark::kMicrosecond);
BENCHMARK(Int8Peak)
    ->ArgNames({"isa", "threads"})
    ->ArgsProduct({{1, 2}, {1, allCores()}})
    ->MinTime(kMinTime * 4)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(PackWeights)
    ->ArgNames({"bits", "N", "K"})
    ->Args({4, 2560, 9216})
    ->Args({8, 2560, 9216})
    ->MinTime(kMinTime)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BlockFloatLinear)
    ->Apply([](auto* b) {
        productArgs(b, {0, 1, 2});
        b->ArgNames({"mode", "M", "N", "K", "threads"});
    }) -> MinTime(kMinTime) -> UseRealTime() -> Unit(benchmark::kMicrosecond);
BENCHMARK(MemoryBoundLinear)
    ->Apply([](auto* b) {
        b->ArgNames({"bits", "M", "N", "K", "threads", "huge_pages"});
        for (int64_t bits : {4, 8})
            for (auto [N, K] : kShapes)
                for (int64_t huge : {0, 1})
                    b->Args({bits, 1, N, K, int64_t(allCores()), huge});
    }) -> MinTime(kMinTime * 2) -> UseRealTime() -> Unit(benchmark::kMicrosecond);
BENCHMARK(FewRowsLinear)
    ->Apply([](auto* b) {
        b->ArgNames({"bits", "M", "N", "K", "threads", "packed", "isa"});
        for (int64_t bits : {4, 8})
            for (auto [N, K] : {std::pair<int64_t, int64_t>{2560, 9216}, {9216, 2560}})
                for (int64_t M : {1, 3})
                    for (int64_t threads : {int64_t(1), int64_t(allCores())}) {
                        b->Args({bits, M, N, K, threads, 0, 2});
                        b->Args({bits, M, N, K, threads, 1, 2});
                        b->Args({bits, M, N, K, threads, 1, 1});
                    }
    }) -> MinTime(kMinTime * 2) -> UseRealTime() -> Unit(benchmark::kMicrosecond);
BENCHMARK(IsaLinear)
    ->Apply([](auto* b) {
        b->ArgNames({"bits", "M", "N", "K", "threads", "isa"});
        for (int64_t bits : {4, 8})
            for (int64_t M : {1, 4, 14})
                for (int64_t isa : {1, 2})
                    for (int64_t threads : {int64_t(1), int64_t(allCores())})
                        b->Args({bits, M, 2560, 9216, threads, isa});
    }) -> MinTime(kMinTime) -> UseRealTime() -> Unit(benchmark::kMicrosecond);
BENCHMARK(GenerationLinear)
    ->Apply([](auto* b) {
        b->ArgNames({"N", "K"});
        for (auto [N, K] : {std::pair<int64_t, int64_t>{2560, 9216}, {9216, 2560}, {248320, 2560}})
            b->Args({N, K});
    }) -> MinTime(kMinTime * 2) -> UseRealTime() -> Unit(benchmark::kMicrosecond);
BENCHMARK(PoolDispatch)
    ->Apply([](auto* b) {
        b->ArgNames({"tasks", "idle_us", "after_sgemm"});
        for (int64_t tasks : {int64_t(allCores()), int64_t(allCores()) * 4}) {
            b->Args({tasks, 0, 0});
            b->Args({tasks, 1000, 0});
            b->Args({tasks, 20000, 0});
            b->Args({tasks, 0, 1});
        }
    }) -> MinTime(kMinTime) -> UseManualTime() -> Unit(benchmark::kMicrosecond);
BENCHMARK(Sgemm)->Apply([](auto* b) { productArgs(b, {32}); }) -> MinTime(kMinTime) -> UseRealTime()
    -> Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
