#include "tensor/kernels/Kernels.h"
#include "tensor/kernels/KernelsDetail.h"

#include "core/Error.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <cblas.h>

namespace parlune::tensor::kernels {

using detail::QuantView;

// --- half precision ---------------------------------------------------------------------------

float halfToFloat(uint16_t h)
{
    const uint32_t sign = uint32_t(h & 0x8000u) << 16;
    const uint32_t exponent = (h >> 10) & 0x1fu;
    uint32_t mantissa = h & 0x3ffu;
    uint32_t bits;
    if (exponent == 0x1f) {
        bits = sign | 0x7f800000u | (mantissa << 13);
    } else if (exponent != 0) {
        bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
    } else if (mantissa == 0) {
        bits = sign;
    } else {
        // Subnormal: normalise the mantissa.
        int e = -1;
        do {
            ++e;
            mantissa <<= 1;
        } while ((mantissa & 0x400u) == 0);
        bits = sign | uint32_t(112 - e) << 23 | ((mantissa & 0x3ffu) << 13);
    }
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

uint16_t floatToHalf(float f)
{
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    const uint16_t sign = uint16_t((bits >> 16) & 0x8000u);
    const uint32_t magnitude = bits & 0x7fffffffu;
    if (magnitude > 0x7f800000u)
        return uint16_t(sign | 0x7e00u | ((magnitude >> 13) & 0x3ffu));
    if (magnitude >= 0x477ff000u)
        return uint16_t(sign | 0x7c00u); // rounds to or above 65520: infinity
    if (magnitude < 0x38800000u) {
        // Result is subnormal or zero: scale into half's subnormal range, rounding to even.
        if (magnitude < 0x33000000u)
            return sign; // below half the smallest subnormal
        const uint32_t e = magnitude >> 23;
        const uint32_t m = (magnitude & 0x7fffffu) | 0x800000u;
        const uint32_t shift = 126 - e; // 14 .. 24
        uint32_t value = m >> shift;
        const uint32_t rest = m & ((1u << shift) - 1u), half = 1u << (shift - 1);
        if (rest > half || (rest == half && (value & 1u)))
            ++value;
        return uint16_t(sign | value);
    }
    uint32_t value = magnitude - 0x38000000u; // rebias the exponent
    value += 0xfffu + ((value >> 13) & 1u);
    return uint16_t(sign | (value >> 13));
}

// --- instruction-set choice -------------------------------------------------------------------

namespace {

Isa detectIsa()
{
#if defined(__x86_64__)
    __builtin_cpu_init();
    const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    if (avx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw"))
        return Isa::avx512;
    if (avx2)
        return Isa::avx2;
#endif
    return Isa::scalar;
}

std::atomic<int>& activeIsaSlot()
{
    static std::atomic<int> slot{int(bestIsa())};
    return slot;
}

const detail::IsaKernels& kernelsFor(Isa isa)
{
    switch (isa) {
    case Isa::avx512: return detail::avx512Kernels();
    case Isa::avx2: return detail::avx2Kernels();
    case Isa::scalar: break;
    }
    return detail::scalarKernels();
}

const detail::IsaKernels& currentKernels()
{
    return kernelsFor(Isa(activeIsaSlot().load(std::memory_order_relaxed)));
}

} // namespace

Isa bestIsa()
{
    static const Isa best = detectIsa();
    return best;
}

Isa activeIsa()
{
    return Isa(activeIsaSlot().load());
}

void setIsa(Isa isa)
{
    activeIsaSlot().store(std::min(int(isa), int(bestIsa())));
}

// --- portable kernels ---------------------------------------------------------------------------

namespace detail {
namespace {

void scalarDecodeRows(const QuantView& v, int64_t n0, int64_t n1, int64_t k0, int64_t k1, float* out, int64_t ldo)
{
    const int G = v.q.groupSize;
    for (int64_t n = n0; n < n1; ++n) {
        const uint32_t* row = v.w + n * v.rowWords();
        float* o = out + (n - n0) * ldo;
        for (int64_t k = k0; k < k1; k += G) {
            const int64_t g = n * v.groupsPerRow() + k / G;
            const float s = loadScalar(v.scales, v.st, g), b = loadScalar(v.biases, v.st, g);
            for (int64_t i = k; i < k + G; ++i)
                o[i - k0] = float(unpackElement(row, i, v.q.bits)) * s + b;
        }
    }
}

void scalarPrepareX(const QuantView& v, const float* x, int64_t M, float* xp)
{
    std::copy(x, x + M * v.K, xp);
}

void scalarMatmulRows(const QuantView& v, const float* xp, int64_t M, int64_t n0, int64_t n1, float* y, int64_t ldy,
                      const float* bias)
{
    std::vector<float> row(size_t(std::min<int64_t>(v.K, kDecodeBlock)));
    for (int64_t n = n0; n < n1; ++n) {
        for (int64_t m = 0; m < M; ++m)
            y[m * ldy + n] = bias ? bias[n] : 0.0f;
        for (int64_t k0 = 0; k0 < v.K; k0 += kDecodeBlock) {
            const int64_t k1 = std::min(v.K, k0 + kDecodeBlock);
            scalarDecodeRows(v, n, n + 1, k0, k1, row.data(), 0);
            for (int64_t m = 0; m < M; ++m) {
                const float* xr = xp + m * v.K + k0;
                float sum = 0.0f;
                for (int64_t i = 0; i < k1 - k0; ++i)
                    sum += xr[i] * row[size_t(i)];
                y[m * ldy + n] += sum;
            }
        }
    }
}

void scalarFusedMatmulRows(const QuantView& v, const float* xp, const float*, int64_t M, int64_t n0, int64_t n1,
                           float* y, int64_t ldy, const float* bias)
{
    scalarMatmulRows(v, xp, M, n0, n1, y, ldy, bias);
}

} // namespace

const IsaKernels& scalarKernels()
{
    static const IsaKernels table{&scalarDecodeRows, &scalarPrepareX, &scalarMatmulRows, &scalarFusedMatmulRows};
    return table;
}

} // namespace detail

// --- public operations --------------------------------------------------------------------------

void checkQuantSpec(QuantSpec q, int64_t K)
{
    if (isFloatMode(q.mode)) {
        detail::checkFloatModeSpec(q, K);
        return;
    }
    if (q.bits != 2 && q.bits != 3 && q.bits != 4 && q.bits != 5 && q.bits != 6 && q.bits != 8)
        throw Error("Unsupported quantisation: " + std::to_string(q.bits) +
                    " bits (affine quantisation supports 2, 3, 4, 5, 6 and 8 bits).");
    if (q.groupSize != 32 && q.groupSize != 64 && q.groupSize != 128)
        throw Error("Unsupported quantisation: group size " + std::to_string(q.groupSize) +
                    " (affine quantisation supports groups of 32, 64 and 128).");
    if (K <= 0 || K % q.groupSize != 0)
        throw Error("Cannot quantise rows of " + std::to_string(K) + " elements in groups of " +
                    std::to_string(q.groupSize) + ": the row length must be a positive multiple of the group size.");
}

namespace {

// Products with at least this many rows of x dequantise panels of W and call sgemm. Measured on an
// AVX-512 machine, our decoded-tile product beat OpenBLAS up to M = 256 (its x blocks still fit in L2);
// with 256-bit vectors the crossover comes earlier.
int64_t sgemmRows(Isa isa)
{
    switch (isa) {
    case Isa::avx512: return 256;
    case Isa::avx2: return 64;
    case Isa::scalar: break;
    }
    return 8;
}
// Rows per parallel unit in the fused product: a multiple of every instruction set's tile.
constexpr int64_t kRowUnit = 8;

// Units of work each thread's share of a one- or few-row product is cut into.
constexpr int64_t kSharesPerThread = 16;

// Products with at most this many rows of x multiply packed levels directly; beyond it a decoded
// tile of W is reused for every row of x.
constexpr int64_t kDirectRows = 4;

std::vector<float>& scratch(int which)
{
    thread_local std::vector<float> buffers[3];
    return buffers[which];
}

// `count` floats starting on a 64-byte boundary inside v (resized to hold them). The products load
// x in whole vectors, many per weight vector: loads that straddle two cache lines, as from a
// buffer malloc aligned only to 16 bytes, cost the few-rows product a third of its speed.
float* alignedFloats(std::vector<float>& v, size_t count)
{
    v.resize(count + 15);
    const auto address = reinterpret_cast<uintptr_t>(v.data());
    return v.data() + (64 - address % 64) % 64 / sizeof(float);
}

// One row of x laid out by this thread for the call numbered `call`.
struct RowLanes {
    uint64_t call = 0;
    std::vector<float> xp, xsum;
    float* lanes = nullptr; // the layout inside xp
};

RowLanes& threadRowLanes()
{
    thread_local RowLanes lanes;
    return lanes;
}

void checkDims(int64_t a, int64_t b, const char* what)
{
    if (a < 0 || b < 0)
        throw Error(std::string("Negative dimension in ") + what + ".");
}

const detail::FloatQuantKernels& floatKernels()
{
    return activeIsa() == Isa::scalar ? detail::scalarFloatKernels() : detail::avx2FloatKernels();
}

// Block floating-point products with at least this many rows of x dequantise panels of W and call
// sgemm; fewer rows decode each group once for all of them and multiply it in directly. Measured on
// one core with AVX2 (2560 × 9216): the direct product wins at 4 rows, the panels at 14.
constexpr int64_t kFloatSgemmRows = 8;

// y[M, N] = x · Wᵀ (+ bias) over panels of W that decode(n0, n1, out) writes as float32 rows.
template <class Decode>
void panelProduct(const float* x, int64_t M, int64_t K, int64_t N, float* y, const float* bias, Decode&& decode)
{
    // Compute-bound: dequantise a panel of rows that stays in cache and let sgemm do the work.
    const int64_t panelRows = std::clamp<int64_t>((int64_t(16) << 20) / (K * 4), 256, 8192) / kRowUnit * kRowUnit;
    std::vector<float>& panel = scratch(1);
    panel.resize(size_t(std::min(panelRows, N) * K));
    for (int64_t n0 = 0; n0 < N; n0 += panelRows) {
        const int64_t rows = std::min(panelRows, N - n0);
        parallelFor(0, rows, 16, [&](int64_t b, int64_t e) { decode(n0 + b, n0 + e, panel.data() + b * K); });
        sgemm(false, true, M, rows, K, 1.0f, x, K, panel.data(), K, 0.0f, y + n0, N);
    }
    if (bias)
        for (int64_t m = 0; m < M; ++m)
            for (int64_t n = 0; n < N; ++n)
                y[m * N + n] += bias[n];
}

void floatQuantizedMatmul(const float* x, int64_t M, int64_t K, const uint32_t* w, const void* scales, int64_t N,
                          QuantSpec q, float* y, const float* bias)
{
    const detail::FloatQuantView v{w, static_cast<const uint8_t*>(scales), K, q};
    const detail::FloatQuantKernels& k = floatKernels();
    if (M >= kFloatSgemmRows) {
        panelProduct(x, M, K, N, y, bias, [&](int64_t n0, int64_t n1, float* out) { k.decodeRows(v, n0, n1, out, K); });
        return;
    }
    const int64_t units = (N + kRowUnit - 1) / kRowUnit;
    const int64_t grain = std::max<int64_t>(1, (int64_t(1) << 17) / (kRowUnit * K * M));
    parallelFor(0, units, grain, [&](int64_t b, int64_t e) {
        k.rowsProduct(v, x, M, b * kRowUnit, std::min(N, e * kRowUnit), y, N, bias);
    });
}

} // namespace

bool preparedRowSupported(QuantSpec q, int64_t K)
{
    if (isFloatMode(q.mode) || (q.bits != 4 && q.bits != 8))
        return false;
    if (q.groupSize != 32 && q.groupSize != 64 && q.groupSize != 128)
        return false;
    if (K <= 0 || K % q.groupSize != 0)
        return false;
    return currentKernels().fewRows >= 1;
}

void prepareRow(const float* x, int64_t K, QuantSpec q, PreparedRow& out)
{
    if (!preparedRowSupported(q, K))
        throw Error("No one-row product for " + std::to_string(q.bits) + "-bit weights in groups of " +
                    std::to_string(q.groupSize) + " at length " + std::to_string(K) + " on this CPU.");
    out.isa = int(activeIsa());
    const detail::IsaKernels& k = kernelsFor(Isa(out.isa));
    out.K = K;
    out.q = q;
    out.offset = size_t(alignedFloats(out.lanes, size_t(k.wordLaneLength(q.bits, K))) - out.lanes.data());
    out.groupSums.resize(size_t(K / q.groupSize));
    k.prepareRowLanes(q.bits, q.groupSize, x, K, out.lanes.data() + out.offset, out.groupSums.data());
}

void preparedRowProduct(const PreparedRow& x, const uint32_t* w, const void* scales, const void* biases, ScaleType st,
                        int64_t n0, int64_t n1, float* y)
{
    if (n1 <= n0)
        return;
    const QuantView v{w, scales, biases, st, x.K, x.q};
    kernelsFor(Isa(x.isa)).rowProduct(v, x.lanes.data() + x.offset, x.groupSums.data(), n0, n1, y, nullptr);
}

void quantizedMatmul(const float* x, int64_t M, int64_t K, const uint32_t* w, const void* scales, const void* biases,
                     ScaleType st, int64_t N, QuantSpec q, float* y, const float* bias)
{
    checkQuantSpec(q, K);
    checkDims(M, N, "a quantised matrix product");
    if (M == 0 || N == 0)
        return;
    if (isFloatMode(q.mode)) {
        floatQuantizedMatmul(x, M, K, w, scales, N, q, y, bias);
        return;
    }
    const QuantView v{w, scales, biases, st, K, q};
    const detail::IsaKernels& k = currentKernels();

    if (M >= sgemmRows(activeIsa())) {
        panelProduct(x, M, K, N, y, bias,
                     [&](int64_t n0, int64_t n1, float* out) { k.decodeRows(v, n0, n1, 0, K, out, K); });
        return;
    }

    if ((q.bits == 4 || q.bits == 8) && M == 1 && k.fewRows >= 1) {
        // One row of x against 4- or 8-bit weights, bound by streaming W from memory. Each thread lays
        // x out for itself on its first task: one thread writing a shared copy would first have to take
        // back every line the other cores read last time, which costs more than the layout itself.
        static std::atomic<uint64_t> calls{0};
        const uint64_t call = calls.fetch_add(1, std::memory_order_relaxed) + 1;
        const int64_t length = k.wordLaneLength(q.bits, K), groups = K / q.groupSize;
        // Each thread keeps the same rows from call to call (in its own caches when they fit, and
        // on the same memory stream when they do not), in units of at least ~32k multiply-adds and of
        // whole row tiles, small enough that the threads finishing first can even out the tail.
        const int64_t units = std::min<int64_t>(N * K >> 15, int64_t(threadCount()) * kSharesPerThread);
        parallelForShares(0, N, kRowUnit / 2, units, [&](int64_t b, int64_t e) {
            RowLanes& lanes = threadRowLanes();
            if (lanes.call != call) {
                lanes.lanes = alignedFloats(lanes.xp, size_t(length));
                lanes.xsum.resize(size_t(groups));
                k.prepareRowLanes(q.bits, q.groupSize, x, K, lanes.lanes, lanes.xsum.data());
                lanes.call = call;
            }
            k.rowProduct(v, lanes.lanes, lanes.xsum.data(), b, e, y, bias);
        });
        return;
    }

    if ((q.bits == 4 || q.bits == 8) && M <= k.fewRows) {
        // Few rows of x against 4- or 8-bit weights: each task reads a contiguous run of whole rows in
        // full vectors.
        const int64_t length = k.wordLaneLength(q.bits, K);
        float* xp = alignedFloats(scratch(0), size_t(M * length));
        k.prepareWordLanes(q.bits, q.groupSize, x, M, K, xp, nullptr);
        // As at one row: every thread keeps its rows from call to call.
        const int64_t units = std::min<int64_t>(N * K * M >> 15, int64_t(threadCount()) * kSharesPerThread);
        parallelForShares(0, N, kRowUnit, units,
                          [&](int64_t b, int64_t e) { k.fewRowsProduct(v, xp, M, b, e, y, N, bias); });
        return;
    }

    const float* xp = x;
    if (q.bits == 4) {
        float* buffer = alignedFloats(scratch(0), size_t(M * K));
        k.prepareX(v, x, M, buffer);
        xp = buffer;
    }
    // Few rows of x: multiply the packed levels directly; more rows: decode once, reuse for every row.
    const bool direct = M <= kDirectRows;
    std::vector<float>& xsum = scratch(2);
    if (direct) {
        const int64_t groups = K / q.groupSize;
        xsum.resize(size_t(M * groups));
        for (int64_t m = 0; m < M; ++m)
            for (int64_t g = 0; g < groups; ++g) {
                float sum = 0.0f;
                for (int64_t i = 0; i < q.groupSize; ++i)
                    sum += x[m * K + g * q.groupSize + i];
                xsum[size_t(m * groups + g)] = sum;
            }
    }
    const int64_t units = (N + kRowUnit - 1) / kRowUnit;
    // Aim for at least ~128k multiply-adds per task so dispatch stays a small part of the work.
    const int64_t grain = std::max<int64_t>(1, (int64_t(1) << 17) / (kRowUnit * K * M));
    parallelFor(0, units, grain, [&](int64_t b, int64_t e) {
        if (direct)
            k.fusedMatmulRows(v, xp, xsum.data(), M, b * kRowUnit, std::min(N, e * kRowUnit), y, N, bias);
        else
            k.matmulRows(v, xp, M, b * kRowUnit, std::min(N, e * kRowUnit), y, N, bias);
    });
}

void quantizedGatherRows(const uint32_t* w, const void* scales, const void* biases, ScaleType st, int64_t K,
                         QuantSpec q, const int64_t* rows, int64_t count, float* out)
{
    checkQuantSpec(q, K);
    checkDims(count, 0, "a quantised row lookup");
    for (int64_t i = 0; i < count; ++i)
        if (rows[i] < 0)
            throw Error("Negative row index " + std::to_string(rows[i]) + " in a quantised row lookup.");
    if (isFloatMode(q.mode)) {
        const detail::FloatQuantView v{w, static_cast<const uint8_t*>(scales), K, q};
        const detail::FloatQuantKernels& k = floatKernels();
        parallelFor(0, count, std::max<int64_t>(1, 65536 / K), [&](int64_t b, int64_t e) {
            for (int64_t i = b; i < e; ++i)
                k.decodeRows(v, rows[i], rows[i] + 1, out + i * K, K);
        });
        return;
    }
    const QuantView v{w, scales, biases, st, K, q};
    const detail::IsaKernels& k = currentKernels();
    parallelFor(0, count, std::max<int64_t>(1, 65536 / K), [&](int64_t b, int64_t e) {
        for (int64_t i = b; i < e; ++i)
            k.decodeRows(v, rows[i], rows[i] + 1, 0, K, out + i * K, K);
    });
}

void dequantize(const uint32_t* wq, const void* scales, const void* biases, ScaleType st, int64_t N, int64_t K,
                QuantSpec q, float* out)
{
    checkQuantSpec(q, K);
    checkDims(N, 0, "dequantisation");
    if (isFloatMode(q.mode)) {
        const detail::FloatQuantView v{wq, static_cast<const uint8_t*>(scales), K, q};
        const detail::FloatQuantKernels& k = floatKernels();
        parallelFor(0, N, std::max<int64_t>(1, 65536 / K),
                    [&](int64_t b, int64_t e) { k.decodeRows(v, b, e, out + b * K, K); });
        return;
    }
    const QuantView v{wq, scales, biases, st, K, q};
    const detail::IsaKernels& k = currentKernels();
    parallelFor(0, N, std::max<int64_t>(1, 65536 / K),
                [&](int64_t b, int64_t e) { k.decodeRows(v, b, e, 0, K, out + b * K, K); });
}

void quantize(const float* w, int64_t N, int64_t K, QuantSpec q, uint32_t* wq, float* scales, float* biases)
{
    if (isFloatMode(q.mode))
        throw Error("Block floating-point weights have uint8 scales and no biases: quantise them with quantizeFloat.");
    checkQuantSpec(q, K);
    checkDims(N, 0, "quantisation");
    const float levels = float((1u << q.bits) - 1u);
    detail::quantizeGroups(w, N, K, q, wq, [&](int64_t index, const float* v) {
        float lo = v[0], hi = v[0];
        for (int i = 1; i < q.groupSize; ++i) {
            lo = std::min(lo, v[i]);
            hi = std::max(hi, v[i]);
        }
        // Anchor the scale on the end of larger magnitude and make that end land exactly on a
        // level, so that zero stays representable; scales may come out negative.
        const bool lowEdge = std::fabs(lo) > std::fabs(hi);
        float scale = std::max((hi - lo) / levels, 1e-7f);
        if (!lowEdge)
            scale = -scale;
        const float edge = lowEdge ? lo : hi;
        const float q0 = std::rint(edge / scale);
        float bias = 0.0f;
        if (q0 != 0.0f) {
            scale = edge / q0;
            bias = edge;
        }
        scales[index] = scale;
        biases[index] = bias;
        return [scale, bias, levels](float value) {
            return uint32_t(std::clamp(std::rint((value - bias) / scale), 0.0f, levels));
        };
    });
}

void sgemm(bool transA, bool transB, int64_t M, int64_t N, int64_t K, float alpha, const float* A, int64_t lda,
           const float* B, int64_t ldb, float beta, float* C, int64_t ldc)
{
    if (M <= 0 || N <= 0)
        return;
    // Our workers would otherwise spin beside OpenBLAS's own threads for a while. OpenBLAS runs
    // products of at most 65536 * 4 multiply-adds on the calling thread alone (SMP_THRESHOLD_MIN times
    // GEMM_MULTITHREAD_THRESHOLD): those leave the workers spinning, so that the quantised products
    // around them, as in attention, find them awake instead of paying a wake-up each.
    constexpr double kOpenBlasSingleThreadWork = 65536.0 * 4;
    if (!ThreadPool::insideTask() && double(M) * double(N) * double(K) > kOpenBlasSingleThreadWork)
        pool().park();
    cblas_sgemm(CblasRowMajor, transA ? CblasTrans : CblasNoTrans, transB ? CblasTrans : CblasNoTrans, int(M), int(N),
                int(K), alpha, A, int(lda), B, int(ldb), beta, C, int(ldc));
}

} // namespace parlune::tensor::kernels
