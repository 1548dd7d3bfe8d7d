#pragma once

// Compute kernels under the array layer: the quantised weight formats (pack, quantise, dequantise),
// fused quantised matrix products, float32 sgemm over OpenBLAS and the one thread pool every kernel
// runs on.
//
// Affine format: a weight W [N, K] is stored as `wq` uint32 [N, K*bits/32], with one scale and one
// bias per group of `groupSize` consecutive elements along K ([N, K/groupSize], float32, bfloat16 or
// float16). Element value w = scale * q + bias with q unsigned in [0, 2^bits - 1]. Values are packed
// least significant first; for 3, 5 and 6 bits the row is one little-endian bit stream, element i
// occupying stream bits [i*bits, (i+1)*bits).
//
// Block floating-point formats: the same packed words hold small floats instead of levels, with one
// uint8 scale per group and no biases (`biases` is ignored and may be null, the ScaleType too):
//   mxfp4  E2M1 values (4 bits, least significant first), an E8M0 scale 2^(s - 127) per 32;
//   nvfp4  E2M1 values, an E4M3 scale per 16;
//   mxfp8  E4M3 values (one per byte), an E8M0 scale per 32.
// Element value w = scale * value.
//
// Every function may be called from several threads at once; the pool runs one job at a time and a
// call made from inside a pool task runs on that thread alone.

#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace parlune::tensor::kernels {

enum class QuantMode : uint8_t { affine, mxfp4, nvfp4, mxfp8 };

struct QuantSpec {
    int bits;      // affine: 2, 3, 4, 5, 6 or 8; mxfp4 and nvfp4: 4; mxfp8: 8
    int groupSize; // affine: 32, 64 or 128; mxfp4 and mxfp8: 32; nvfp4: 16
    QuantMode mode = QuantMode::affine;
};

inline bool isFloatMode(QuantMode m)
{
    return m != QuantMode::affine;
}

enum class ScaleType { f32, bf16, f16 };

// Throws parlune::Error when `q` is not a supported mode or K is not a whole number of groups.
void checkQuantSpec(QuantSpec q, int64_t K);

// Number of uint32 words holding one packed row of K elements.
inline int64_t packedRowWords(int64_t K, QuantSpec q)
{
    return K * q.bits / 32;
}

// y[M, N] = x[M, K] * dequant(W)[N, K]^T (+ bias[N] on every row).
void quantizedMatmul(const float* x, int64_t M, int64_t K, const uint32_t* w, const void* scales, const void* biases,
                     ScaleType st, int64_t N, QuantSpec q, float* y, const float* bias = nullptr);

// out[count, K] = dequantised rows `rows[i]` of W. The caller checks the row indices against N.
void quantizedGatherRows(const uint32_t* w, const void* scales, const void* biases, ScaleType st, int64_t K,
                         QuantSpec q, const int64_t* rows, int64_t count, float* out);

// Quantises W [N, K] into the affine format with float32 scales and biases, choosing them as the
// reference array library does, so fixtures made here are faithful: per group the scale spans
// (max - min) / (2^bits - 1), is anchored on the end of larger magnitude (negative when that is the
// maximum) and nudged so that this end, and with it zero, falls exactly on a level; levels are
// rounded half to even and clipped, so the far end can be up to one step off.
void quantize(const float* w, int64_t N, int64_t K, QuantSpec q, uint32_t* wq, float* scales, float* biases);

// out[N, K] = dequant(W).
void dequantize(const uint32_t* wq, const void* scales, const void* biases, ScaleType st, int64_t N, int64_t K,
                QuantSpec q, float* out);

// Quantises W [N, K] into a block floating-point format (q.mode not affine), one uint8 scale per
// group, as the reference array library does: the scale is the group's largest magnitude over the
// largest value of the element format (6 or 448), rounded to E4M3 (nvfp4) or to the nearest power of
// two (E8M0); the elements are rounded to nearest, ties to even, saturating at the format's largest.
void quantizeFloat(const float* w, int64_t N, int64_t K, QuantSpec q, uint32_t* wq, uint8_t* scales);

// The small float formats (finite E4M3 without infinities: 0x7f and 0xff are NaN; E8M0 255 is
// infinity, as the reference library reads it).
float e2m1ToFloat(uint8_t code);
float e4m3ToFloat(uint8_t code);
float e8m0ToFloat(uint8_t code);
// Round to nearest, ties to even, saturating at ±6 and ±448; NaN gives a NaN code.
uint8_t floatToE2M1(float f);
uint8_t floatToE4M3(float f);
// The scale of group g of a block floating-point matrix.
float floatModeScale(QuantMode mode, uint8_t code);

// One row of x laid out once for several one-row products with 4- or 8-bit weights over ranges of
// weight rows, as token generation runs all the products of a layer in one pool dispatch.
struct PreparedRow {
    std::vector<float> lanes;     // x in the order the packed words are read (scaled to match, or on VNNI as
                                  // fixed-point byte limbs per block with the blocks' scales), zero-padded,
    size_t offset = 0;            // from lanes[offset], where vector loads are aligned
    std::vector<float> groupSums; // Σ x over each group, for the biases
    int64_t K = 0;
    QuantSpec q{};
    int isa = 0; // the instruction set it was laid out for (the product uses the same)
};

// True when this CPU has the one-row path for `q` at length K (affine 4 or 8 bits, K whole groups).
bool preparedRowSupported(QuantSpec q, int64_t K);
// Throws parlune::Error when preparedRowSupported(q, K) is false.
void prepareRow(const float* x, int64_t K, QuantSpec q, PreparedRow& out);
// y[n] = x . dequant(W)[n] for n in [n0, n1), on the calling thread (y indexed by n, not n - n0).
void preparedRowProduct(const PreparedRow& x, const uint32_t* w, const void* scales, const void* biases, ScaleType st,
                        int64_t n0, int64_t n1, float* y);

// --- products with many rows of x over 8-bit integers ---------------------------------------------

// An affine 4- or 8-bit matrix [N, K] repacked once for products with many rows of x: panels of 16
// weight rows, each panel a run of 64-byte vectors holding 4 consecutive levels of each of its 16
// rows (4 bits: two such runs per vector, the second in the high nibbles), then the panels' scales
// and the panels' biases, each panel's [groups][16] in the type the source held them in. Rows past N
// are zero. The layout does not depend on the instruction set.
struct PackedWeights {
    int64_t N = 0, K = 0;
    QuantSpec q{};
    ScaleType scaleType = ScaleType::f32;
    std::shared_ptr<uint8_t[]> storage; // 64-byte aligned: levels of every panel, then scales, biases
    const uint8_t* levels = nullptr;
    const void* scales = nullptr;
    const void* biases = nullptr;

    int64_t panels() const { return (N + 15) / 16; }
    int64_t panelBytes() const { return K * 2 * q.bits; }
    int64_t groups() const { return K / q.groupSize; }
    int scaleBytes() const { return scaleType == ScaleType::f32 ? 4 : 2; }
    // The scales (or biases) of one panel: [groups][16] elements of scaleBytes().
    const void* panelScales(int64_t panel) const
    {
        return static_cast<const uint8_t*>(scales) + panel * groups() * 16 * scaleBytes();
    }
    const void* panelBiases(int64_t panel) const
    {
        return static_cast<const uint8_t*>(biases) + panel * groups() * 16 * scaleBytes();
    }
    size_t bytes() const { return size_t(panels()) * size_t(panelBytes() + groups() * 16 * 2 * scaleBytes()); }
};

// True for affine 4- or 8-bit weights whose rows are whole groups.
bool packedProductSupported(QuantSpec q, int64_t K);
// Throws parlune::Error when packedProductSupported(q, K) is false.
PackedWeights packWeights(const uint32_t* w, const void* scales, const void* biases, ScaleType st, int64_t N, int64_t K,
                          QuantSpec q);
// y[M, N] = x[M, K] * dequant(W)^T (+ bias[N]) with each group of each row of x rounded to 8-bit
// levels of its largest magnitude / 127, summed exactly in integers against the weight levels.
void packedMatmul(const float* x, int64_t M, const PackedWeights& w, float* y, const float* bias = nullptr);
// Rows of x rounded to 8-bit levels per group as packedMatmul rounds them, for several products over
// the same rows (the projections that read one input).
struct QuantizedRows {
    int64_t M = 0, K = 0;
    int groupSize = 0;
    std::vector<int8_t> levels;     // [M, K]
    std::vector<float> steps, sums; // [M, K / groupSize]: each group's step, and Σ levels · step
};
// Throws parlune::Error when K is not a whole number of groups.
void quantizeRows(const float* x, int64_t M, int64_t K, int groupSize, QuantizedRows& out);
// The two halves of quantizeRows, for a parallel step that makes its rows and rounds each range of
// them as it goes: sizeRows gives out room for rows [M, K] (throwing as quantizeRows does), and
// quantizeRowRange rounds rows [begin, end) of x [M, K] into their place in out, on the calling thread.
void sizeRows(int64_t M, int64_t K, int groupSize, QuantizedRows& out);
void quantizeRowRange(const float* x, int64_t begin, int64_t end, QuantizedRows& out);
// packedMatmul over rows already rounded; throws parlune::Error when their length or groups differ
// from the weights'.
void packedMatmul(const QuantizedRows& x, const PackedWeights& w, float* y, const float* bias = nullptr);
// Several products over the same rows (a layer's projections that read one input) as one pool job
// over all their panels, each product as packedMatmul computes it; throws parlune::Error when the
// rows do not fit one of the matrices.
struct PackedProduct {
    const PackedWeights* w = nullptr;
    float* y = nullptr;
    const float* bias = nullptr;
};
void packedMatmuls(const QuantizedRows& x, const PackedProduct* products, int count);
// Rows of x laid out for products over PackedWeights that keep x to float32 precision (token
// generation, and rows too few for packedMatmul): each group of a row as fixed point of step
// max|x| / 8355000 in three signed byte limbs, v = l2 · 2^16 + l1 · 2^8 + l0, which leaves each
// element at most 2^-24 of its group's largest magnitude off, and Σ x per group for the biases.
struct PackedRowInput {
    int64_t M = 0, K = 0;
    int groupSize = 0;
    std::vector<int8_t> limbs;      // [M][3][K]: limb j of row m from (3m + j) · K
    std::vector<float> steps, sums; // [M, K / groupSize]
    // [M][2][K] where the kernels in use multiply 16-bit words (AVX-512 without VNNI): the lower two
    // limbs joined, l0 + 256 · l1 + 128, then l2; empty elsewhere.
    std::vector<int16_t> words;
};
// Throws parlune::Error when K is not a whole number of groups.
void preparePackedRows(const float* x, int64_t M, int64_t K, int groupSize, PackedRowInput& out);
// y[m * ldy + n] = x[m] . dequant(W)[n] for every row m of x and the rows n < N of panels
// [panel0, panel1), on the calling thread (y indexed by n). The input's length and groups must be
// the weights'.
void packedRowProduct(const PackedRowInput& x, const PackedWeights& w, int64_t panel0, int64_t panel1, float* y,
                      int64_t ldy);
// packedRowProduct of the first row of x over two matrices of one shape (a gated layer's gate and
// up) at once, into ya and yb: the same sums, read in one pass over both.
void packedRowProductPair(const PackedRowInput& x, const PackedWeights& a, const PackedWeights& b, int64_t panel0,
                          int64_t panel1, float* ya, float* yb);
// Rows rows[0, count) of dequant(W) from the packed layout into out [count, K], each value
// level · scale + bias as quantizedGatherRows makes it from the source layout (a token embedding
// whose packed copy holds it alone). Throws parlune::Error for a row outside [0, N).
void packedGatherRows(const PackedWeights& w, const int64_t* rows, int64_t count, float* out);
// y[M, N] = x[M, K] * dequant(W)^T (+ bias[N]) over the packed weights with x as exact as in the
// float products, on the pool; throws parlune::Error when the length or groups differ.
void packedRowsMatmul(const float* x, int64_t M, const PackedWeights& w, float* y, const float* bias = nullptr);
// Rows of x from which packedMatmul is the faster product for `bits`-bit weights on the active
// instruction set; no number of rows while packed products are switched off.
int64_t packedProductRows(int bits);
// Switches the choice of packed products on or off (on at start; benchmarks compare both paths).
void setPackedProducts(bool on);
// Off: the packed products run as on an AVX-512 CPU without VNNI (on at start; tests compare paths).
void setVnni(bool on);

// Row-major C[M, N] = alpha * op(A)[M, K] * op(B)[K, N] + beta * C (OpenBLAS cblas_sgemm).
void sgemm(bool transA, bool transB, int64_t M, int64_t N, int64_t K, float alpha, const float* A, int64_t lda,
           const float* B, int64_t ldb, float beta, float* C, int64_t ldc);

// --- half-precision conversions ---------------------------------------------------------------

inline float bf16ToFloat(uint16_t h)
{
    uint32_t bits = uint32_t(h) << 16;
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// Round to nearest, ties to even; NaN stays NaN.
inline uint16_t floatToBf16(float f)
{
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    if ((bits & 0x7fffffffu) > 0x7f800000u)
        return uint16_t((bits >> 16) | 0x0040u);
    bits += 0x7fffu + ((bits >> 16) & 1u);
    return uint16_t(bits >> 16);
}

float halfToFloat(uint16_t h);
// Round to nearest, ties to even; overflow gives infinity, NaN stays NaN.
uint16_t floatToHalf(float f);

// --- thread pool ------------------------------------------------------------------------------

// A persistent pool: the caller runs tasks too, workers spin briefly after a job (so back-to-back
// small jobs, as in token generation, are dispatched without a wake-up) and then block.
class ThreadPool {
public:
    using TaskFn = void (*)(void* context, int64_t task);

    explicit ThreadPool(int threads);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Threads taking part in a job, the calling thread included.
    int threadCount() const;
    // Waits for a running job; throws parlune::Error when called from inside a task.
    void setThreadCount(int threads);

    // Runs fn(context, t) for every t in [0, tasks) and returns when all are done. The first
    // exception a task throws is rethrown here. Called from inside a task, runs inline.
    void run(int64_t tasks, TaskFn fn, void* context);

    // Runs fn(context, u) for every unit u in [0, units), each thread of the job working through its
    // own contiguous share from the front and then taking units from the back of the others' shares.
    // A thread keeps its share from call to call (same units and thread count), so repeated products
    // over the same rows find their data in that core's caches, and a late thread only costs the
    // units it would have run. Called from inside a task, runs inline.
    void runShares(int64_t units, TaskFn fn, void* context);

    // Sends spinning workers to sleep at once (before handing the cores to another library).
    void park();

    // True on a thread that is executing a task of this pool (or dispatching one).
    static bool insideTask();

    struct State;

private:
    State* m_state;
};

ThreadPool& pool();

// Threads used by the pool and by OpenBLAS (both sized alike so they never oversubscribe; under the
// thread sanitizer OpenBLAS keeps to the calling thread).
void setThreadCount(int n);
int threadCount();

// Splits [begin, end) into chunks of at least `grain`, at most `perThread` a thread, and calls
// fn(chunkBegin, chunkEnd) on the pool. More chunks a thread cost more claims but let a thread that
// comes late to the job, or loses its core in it, hold up only a small one.
template <class F>
void parallelFor(int64_t begin, int64_t end, int64_t grain, F&& fn, int perThread = 4)
{
    if (end <= begin)
        return;
    if (grain < 1)
        grain = 1;
    const int64_t range = end - begin;
    const int threads = ThreadPool::insideTask() ? 1 : threadCount();
    int64_t chunks = range / grain;
    if (chunks > int64_t(threads) * perThread)
        chunks = int64_t(threads) * perThread;
    if (chunks <= 1 || threads <= 1) {
        fn(begin, end);
        return;
    }
    struct Context {
        std::remove_reference_t<F>* fn;
        int64_t begin, range, chunks;
    } context{&fn, begin, range, chunks};
    pool().run(
        chunks,
        [](void* c, int64_t t) {
            auto* ctx = static_cast<Context*>(c);
            const int64_t b = ctx->begin + ctx->range * t / ctx->chunks;
            const int64_t e = ctx->begin + ctx->range * (t + 1) / ctx->chunks;
            (*ctx->fn)(b, e);
        },
        &context);
}

// Like parallelFor, but [begin, end) is cut into `units` pieces of whole `block`s run with
// ThreadPool::runShares, so that each thread gets the same pieces on every call.
template <class F>
void parallelForShares(int64_t begin, int64_t end, int64_t block, int64_t units, F&& fn)
{
    if (end <= begin)
        return;
    if (block < 1)
        block = 1;
    const int64_t blocks = (end - begin + block - 1) / block;
    if (units > blocks)
        units = blocks;
    const int threads = ThreadPool::insideTask() ? 1 : threadCount();
    if (units <= 1 || threads <= 1) {
        fn(begin, end);
        return;
    }
    struct Context {
        std::remove_reference_t<F>* fn;
        int64_t begin, end, block, blocks, units;
    } context{&fn, begin, end, block, blocks, units};
    pool().runShares(
        units,
        [](void* c, int64_t u) {
            auto* ctx = static_cast<Context*>(c);
            const int64_t b = ctx->begin + ctx->blocks * u / ctx->units * ctx->block;
            const int64_t e = ctx->begin + ctx->blocks * (u + 1) / ctx->units * ctx->block;
            (*ctx->fn)(b, e < ctx->end ? e : ctx->end);
        },
        &context);
}

// --- instruction-set choice -------------------------------------------------------------------

enum class Isa { scalar, avx2, avx512 };

// The best set this CPU supports (AVX2 needs FMA and F16C; AVX-512 needs F and BW).
Isa bestIsa();
// The set the kernels use now; setIsa clamps to bestIsa() (tests and benchmarks compare paths).
Isa activeIsa();
void setIsa(Isa isa);
// The instruction set packedMatmul runs on now (AVX-512 needs VNNI for its own path, else takes AVX2's).
Isa packedProductIsa();

} // namespace parlune::tensor::kernels
