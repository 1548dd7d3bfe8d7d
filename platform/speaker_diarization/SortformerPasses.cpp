/*
 * Runs the passes of a speaker-activity network over raw float rows: a striding convolution front,
 * conformer blocks, transformer layers and a sigmoid head. activities chains the later ones:
 * encode works in place on a copy of the embeddings, a linear layer changes the width, transform
 * works in place on that, and speakerHead turns the rows into values per frame and speaker.
 * Row-wise work is cut into stages that may run as pool jobs, with the attention over all frames
 * between them as a barrier. Intermediate rows live in one Workspace per calling thread, which the
 * passes reuse in turn. Products go through 8-bit packed weights when the PackedTable built by
 * packProducts holds them, and through float32 sgemm otherwise.
 */
#include "platform/speaker_diarization/SortformerPasses.h"

#include "tensor/kernels/FastMath.h"
#include "tensor/RowMath.h"
#include "tensor/kernels/Kernels.h"
#include "tensor/kernels/TargetClones.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace parlune::diarization::passes {

namespace {

namespace kernels = tensor::kernels;
namespace rowmath = tensor::rowmath;

// Added inside the layer norms alone; the batch norm brings its own epsilon, read in
// foldBatchNorm.
constexpr float kNormEps = 1e-5f;

// Buffers of one pass, grown to the largest pass the calling thread ran and kept. Rows [T, width]
// unless noted; the attention's heads are laid out for blockProduct (see headLayouts).
struct Workspace {
    // Shared by the conformer and the transformer: layerBuffers takes its queries from qu and its
    // feed-forward rows from h, and speakerHead borrows a and h. Nothing in these vectors may be
    // expected to survive from one pass to the next.
    std::vector<float> a, h, t, qu, qv, o, g, keys, values, positions, projected, taps, offsets;
    std::vector<float> front, frontNext, frontRows; // the striding front's stages [time][frequency][channel]
    // Kept apart from the buffers above because encode and transform update these rows in place
    // while using the others as scratch.
    std::vector<float> encoded, hidden;             // a pass's frames through the encoder and the transformer
};

// Taken on the thread that calls a pass, outside the stage bodies. The bodies capture plain
// pointers into it, so pool threads fill the caller's buffers; calling this inside a body would
// yield a different, unrelated workspace on a pool thread.
Workspace& workspace()
{
    thread_local Workspace w;
    return w;
}

// Grows but does not shrink, and leaves old contents in place, so callers must write or zero what
// they read. Growth can move the storage: a pointer taken earlier from the same vector is then
// dead, which is why a pass asks for its full size before handing pointers out.
float* sized(std::vector<float>& buffer, std::int64_t n)
{
    if (buffer.size() < static_cast<std::size_t>(n))
        buffer.resize(static_cast<std::size_t>(n));
    return buffer.data();
}

// The gate through which the float32 paths reach a weight. It throws instead of returning a
// pointer to the wrong type or to no data, so a product that misses the packed table after its
// weight was released fails loudly.
const float* floats(const Array& a)
{
    if (a.dtype() != tensor::DType::float32)
        throw std::logic_error("the speaker network's weights are held in float32");
    if (a.size() == 0)
        throw std::logic_error("the speaker network's float32 weights were let go for its 8-bit products");
    return a.data<float>();
}

// The bias of a layer with `n` outputs, or null when it has none.
const float* biasOf(const Array& bias, std::int64_t n)
{
    // Any other size counts as "no bias", without an error. The caller must therefore pass the
    // layer's true output count, such as 2 · d for the pointwise convolution ahead of the GLU.
    return bias.size() == n ? floats(bias) : nullptr;
}

// The group size of 64 is the one roundGroups is written for; changing it sends packedProduct down
// its other branch, where the kernel takes the float rows itself.
constexpr tensor::kernels::QuantSpec kPackedSpec{8, 64};

// Sixteen floats read and written in place, at any alignment.
using v16 = float __attribute__((vector_size(64), aligned(4), may_alias));

// Touches 16 floats (64 bytes) from p on, so the caller needs that many in bounds. This is why the
// layouts below are padded to multiples of 16.
#define PARLUNE_LOAD16(p) (*reinterpret_cast<const v16*>(p))
#define PARLUNE_STORE16(p, v) (*reinterpret_cast<v16*>(p) = (v))

using i16 = std::int32_t __attribute__((vector_size(64)));
using c16 = std::int8_t __attribute__((vector_size(16)));

// Groups of 64 values rounded as the 8-bit products round their rows: levels in [−127, 127] of step
// max|x| / 127, ties to even, with each group's step and Σ levels · step. Written on whole vectors (the
// library's own rounding leaves the largest magnitude to a scalar loop).
PARLUNE_TARGET_CLONES("default", "arch=x86-64-v3", "arch=x86-64-v4")
void roundGroups(const float* x, std::int64_t groups, std::int8_t* levels, float* steps, float* sums)
{
    // Four vectors of 16 lanes make up one group of 64.
    constexpr int kLanes = 16, kVectors = 64 / kLanes;
    const v16 zero{}, high = zero + 127.0f, low = zero - 127.0f, magic = zero + 12582912.0f;
    for (std::int64_t g = 0; g < groups; ++g) {
        const float* v = x + g * 64;
        v16 largest{};
        for (int i = 0; i < kVectors; ++i) {
            const v16 a = PARLUNE_LOAD16(v + i * kLanes);
            // Lane-wise absolute value: the comparison selects per lane, so no branch is taken.
            const v16 magnitude = a < zero ? -a : a;
            largest = largest > magnitude ? largest : magnitude;
        }
        float top = 0.0f;
        for (int l = 0; l < kLanes; ++l)
            top = std::max(top, largest[l]);
        // Example: a largest magnitude of 63.5 gives step 0.5 and inverse 2, so 1.25 becomes 2.5,
        // rounds to level 2 and stands for 1.0. A group of zeros gets inverse 0, which avoids the
        // division by zero and leaves levels, step and sum at 0.
        const float step = top / 127.0f, inverse = top > 0.0f ? 127.0f / top : 0.0f;
        i16 total{};
        for (int i = 0; i < kVectors; ++i) {
            v16 t = PARLUNE_LOAD16(v + i * kLanes) * inverse;
            // Clamping comes before the conversions, so that a product landing slightly outside
            // the range still fits the signed byte it is narrowed to.
            t = t > high ? high : t;
            t = t < low ? low : t;
            // Adding and taking away 1.5 · 2^23 rounds to nearest, ties to even.
            t = (t + magic) - magic;
            // The conversion truncates, which loses nothing here because t already holds whole
            // numbers.
            const i16 q = __builtin_convertvector(t, i16);
            // Summed in 32-bit lanes, since bytes would overflow: a lane gathers up to 4 · 127 =
            // 508 and the whole group up to 64 · 127 = 8128.
            total += q;
            const c16 bytes = __builtin_convertvector(q, c16);
            std::memcpy(levels + g * 64 + i * kLanes, &bytes, sizeof bytes);
        }
        int sum = 0;
        for (int l = 0; l < kLanes; ++l)
            sum += total[l];
        steps[g] = step;
        // Taken from the rounded levels, not from x, so that it agrees exactly with the levels and
        // step stored beside it.
        sums[g] = step * static_cast<float>(sum);
    }
}

// y[M, N] = x[M, K] · dequant(W)ᵀ (+ bias) over rows rounded on the calling thread.
void packedProduct(const float* x, std::int64_t M, const kernels::PackedWeights& w, float* y, const float* bias)
{
    // roundGroups knows groups of 64 and no others, so weights packed with another size hand the
    // float rows straight to the kernel.
    if (w.q.groupSize != 64) {
        kernels::packedMatmul(x, M, w, y, bias);
        return;
    }
    // One set of rounded rows per thread, reused between calls. Blocks of a stage run this at the
    // same time on different pool threads and must not share it.
    thread_local kernels::QuantizedRows rows;
    // K has to be a multiple of 64. With K = 512 a row has 8 groups, each with its own step and
    // sum.
    const std::int64_t K = w.K, groups = K / 64;
    rows.M = M;
    rows.K = K;
    rows.groupSize = 64;
    rows.levels.resize(static_cast<std::size_t>(M * K));
    rows.steps.resize(static_cast<std::size_t>(M * groups));
    rows.sums.resize(static_cast<std::size_t>(M * groups));
    // Rows lie back to back and hold whole groups, so M rows can be rounded as one run of M ·
    // groups groups.
    roundGroups(x, M * groups, rows.levels.data(), rows.steps.data(), rows.sums.data());
    kernels::packedMatmul(rows, w, y, bias);
}

// Looks a weight up by the address of its Array, not by its contents. The table therefore serves
// the very model object it was built from, with its arrays still in place; a copy of the model
// would find nothing and fall back to float32.
const kernels::PackedWeights* packedFor(const Array& w, const PackedTable* packed)
{
    if (!packed)
        return nullptr;
    const auto found = packed->weights.find(&w);
    return found == packed->weights.end() ? nullptr : &found->second;
}

// Rows per task of a stage: a multiple of the 8-bit products' row tile, small enough that a chunk's
// few hundred frames give every core several tasks.
constexpr std::int64_t kStageRows = 16;

// Runs fn(r0, r1) over all T rows. With 8-bit products the rows go out in blocks, one pool job for the
// whole stage, and each block's products run on its own thread; float32 products run once over all rows
// on the calling thread, each sgemm spread over OpenBLAS's threads.
template <class F>
void stage(std::int64_t T, const PackedTable* packed, F&& fn)
{
    // In the float32 case fn gets all rows at once, even when T is 0. Otherwise T = 40 gives (40 +
    // 15) / 16 = 3 blocks: [0, 16), [16, 32) and [32, 40). Blocks run in no fixed order, so fn may
    // write its own rows and read others only if no block of the same stage writes them.
    if (!packed || packed->weights.empty()) {
        fn(std::int64_t{0}, T);
        return;
    }
    const std::int64_t blocks = (T + kStageRows - 1) / kStageRows;
    kernels::parallelFor(0, blocks, 1, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t b = begin; b < end; ++b)
            fn(b * kStageRows, std::min(T, (b + 1) * kStageRows));
    });
}

// y[M, N] = x[M, K] · Wᵀ (+ bias) for W [N, K] (a kernel-1 convolution's [N, 1, K] too).
void product(const float* x, std::int64_t M, const Array& w, const float* bias, float* y, const PackedTable* packed)
{
    if (M <= 0)
        return;
    // The packed form is tried before anything is read from w, whose float32 data may have been
    // released. A weight missing from the table is still multiplied below, so a table may cover
    // part of the model.
    if (const kernels::PackedWeights* p = packedFor(w, packed)) {
        packedProduct(x, M, *p, y, bias);
        return;
    }
    // Dividing the size by the first dimension folds a kernel axis of length 1 into K, so linear
    // layers and kernel-1 convolutions share this path.
    const std::int64_t N = w.dim(0), K = w.size() / N;
    // The final factor of 0 on y makes this overwrite y, so stale workspace contents do not
    // matter.
    kernels::sgemm(false, true, M, N, K, 1.0f, x, K, floats(w), K, 0.0f, y, N);
    if (bias)
        for (std::int64_t r = 0; r < M; ++r)
            rowmath::addScaled(y + r * N, bias, 1.0f, N);
}

// y [M, 3n] = x · [Wq; Wk; Wv]ᵀ, the three products of one input: one product over the stacked 8-bit
// weights when they were packed so, else one sgemm each. No bias.
void stackedProduct(const float* x, std::int64_t M, const Array& wq, const Array& wk, const Array& wv, float* y,
                    const PackedTable* packed)
{
    // The query weight's address stands for all three weights, matching the key under which
    // packProducts stores the stack.
    if (packed)
        if (const auto found = packed->stacked.find(&wq); found != packed->stacked.end()) {
            packedProduct(x, M, found->second, y, nullptr);
            return;
        }
    // Shape is read from wq alone, so the key and value weights must have the same one.
    const std::int64_t n = wq.dim(0), K = wq.size() / n;
    // Each product writes its n columns into rows of stride 3n. With n = 192 the query fills
    // columns 0 to 191, the key 192 to 383 and the value 384 to 575, the same layout the stacked
    // product yields.
    const Array* weights[] = {&wq, &wk, &wv};
    for (int i = 0; i < 3; ++i)
        kernels::sgemm(false, true, M, n, K, 1.0f, x, K, floats(*weights[i]), K, 0.0f, y + i * n, 3 * n);
}

// x[M, N] += alpha · (in[M, K] · Wᵀ + bias); `scratch` holds M · N floats.
void residual(const float* in, std::int64_t M, const Array& w, const Array& bias, float* x, float alpha,
              const PackedTable* packed, float* scratch)
{
    // The packed product overwrites its output, so it goes to scratch first and is then added to x
    // with the factor alpha. Scratch must not overlap x or the input.
    if (const kernels::PackedWeights* p = packedFor(w, packed)) {
        // N comes from the packed weights because w itself may no longer hold data.
        const std::int64_t N = p->N;
        packedProduct(in, M, *p, scratch, biasOf(bias, N));
        for (std::int64_t r = 0; r < M; ++r)
            rowmath::addScaled(x + r * N, scratch + r * N, alpha, N);
        return;
    }
    const std::int64_t N = w.dim(0), K = w.size() / N;
    const float* b = biasOf(bias, N);
    // With a factor of 1 on x, sgemm accumulates straight into it and scratch stays unused. The
    // bias is not part of that product, so it is added after it with the same alpha.
    kernels::sgemm(false, true, M, N, K, alpha, in, K, floats(w), K, 1.0f, x, N);
    if (b)
        for (std::int64_t r = 0; r < M; ++r)
            rowmath::addScaled(x + r * N, b, alpha, N);
}

// outStage and restStage pass the same pointer as input and output, so the kernel behind this has
// to work in place.
void norm(const tensor::LayerNorm& norm, const float* in, float* out, std::int64_t rows, std::int64_t n)
{
    rowmath::layerNorm(in, rows, n, floats(norm.weight), biasOf(norm.bias, n), kNormEps, out);
}

// The largest value and the sum are taken over sixteen lanes: a loop reducing floats one at a time is
// left scalar by the compiler (its order of additions is fixed), and so would be the exponentials.
PARLUNE_TARGET_CLONES("default", "arch=x86-64-v3", "arch=x86-64-v4") void softmax(float* x, std::int64_t n, float scale)
{
    constexpr std::int64_t kLanes = 16;
    // With n = 40, the first 32 values go through whole vectors and the last 8 through the scalar
    // loops.
    const std::int64_t whole = n / kLanes * kLanes;
    const float lowest = -std::numeric_limits<float>::infinity();
    v16 top = v16{} + lowest;
    for (std::int64_t i = 0; i < whole; i += kLanes) {
        const v16 v = PARLUNE_LOAD16(x + i);
        top = top > v ? top : v;
    }
    float largest = lowest;
    for (std::int64_t l = 0; l < kLanes; ++l)
        largest = std::max(largest, top[l]);
    for (std::int64_t i = whole; i < n; ++i)
        largest = std::max(largest, x[i]);
    // Subtracting the scaled maximum keeps every exponent at or below about 0, so the exponentials
    // cannot overflow and the sum stays near 1 or above. Example: [2, 0] with scale 0.5 gives m =
    // 1, exponentials 1 and 0.368, and results of about 0.73 and 0.27. Taking the maximum before
    // scaling is right only for a positive scale.
    const float m = largest * scale; // scale > 0
    for (std::int64_t i = 0; i < n; ++i)
        x[i] = tensor::fastmath::exp(x[i] * scale - m);
    v16 total{};
    for (std::int64_t i = 0; i < whole; i += kLanes)
        total += PARLUNE_LOAD16(x + i);
    float sum = 0.0f;
    for (std::int64_t l = 0; l < kLanes; ++l)
        sum += total[l];
    for (std::int64_t i = whole; i < n; ++i)
        sum += x[i];
    const float inv = 1.0f / sum;
    for (std::int64_t i = 0; i < n; ++i)
        x[i] *= inv;
}

// Callers leave the bias out of the preceding product and add it here, so the row is walked once
// for both steps. A null bias counts as zero.
PARLUNE_TARGET_CLONES("default", "arch=x86-64-v3", "arch=x86-64-v4")
void siluWithBias(float* x, const float* bias, std::int64_t n)
{
    for (std::int64_t i = 0; i < n; ++i)
        x[i] = tensor::fastmath::silu(x[i] + (bias ? bias[i] : 0.0f));
}

// Input and output may be the same row, as most callers use it; with a null bias this is a plain
// ReLU.
PARLUNE_TARGET_CLONES("default", "arch=x86-64-v3", "arch=x86-64-v4")
void reluWithBias(const float* in, const float* bias, float* out, std::int64_t n)
{
    for (std::int64_t i = 0; i < n; ++i)
        out[i] = std::max(in[i] + (bias ? bias[i] : 0.0f), 0.0f);
}

// out = (a + ba) · sigmoid(b + bb) for h = [a | b].
PARLUNE_TARGET_CLONES("default", "arch=x86-64-v3", "arch=x86-64-v4")
void gluWithBias(const float* h, const float* bias, float* out, std::int64_t n)
{
    // Both h and bias hold 2n values, the first n for the signal and the next n for the gate. A
    // signal of 2 with a gate of 0 gives 2 · 0.5 = 1.
    for (std::int64_t i = 0; i < n; ++i) {
        const float a = h[i] + (bias ? bias[i] : 0.0f), b = h[n + i] + (bias ? bias[n + i] : 0.0f);
        out[i] = a * tensor::fastmath::sigmoid(b);
    }
}

// C[M, N] = A[M, K] · B[K, N], row-major with leading dimensions, N a multiple of 16: four rows of C
// by 32 columns in registers at a time, each step one row of B against four broadcast values of A.
PARLUNE_TARGET_CLONES("arch=x86-64-v4", "arch=x86-64-v3", "default")
void blockProduct(const float* A, std::int64_t lda, const float* B, std::int64_t ldb, float* C, std::int64_t ldc,
                  std::int64_t M, std::int64_t N, std::int64_t K)
{
    // C is overwritten, not added to, and must not overlap A or B. Example for M = 30 and N = 48:
    // 28 rows go in fours, each four with one pass of 32 columns and one of 16, and the last 2
    // rows go singly in three passes of 16.
    std::int64_t i = 0;
    for (; i + 4 <= M; i += 4) {
        const float *a0 = A + i * lda, *a1 = a0 + lda, *a2 = a1 + lda, *a3 = a2 + lda;
        std::int64_t j = 0;
        for (; j + 32 <= N; j += 32) {
            // Eight accumulators hold a 4 by 32 tile of C through the whole loop over k, so C is
            // written once per tile instead of once per step.
            v16 c00{}, c01{}, c10{}, c11{}, c20{}, c21{}, c30{}, c31{};
            for (std::int64_t k = 0; k < K; ++k) {
                const v16 b0 = PARLUNE_LOAD16(B + k * ldb + j), b1 = PARLUNE_LOAD16(B + k * ldb + j + 16);
                c00 += a0[k] * b0;
                c01 += a0[k] * b1;
                c10 += a1[k] * b0;
                c11 += a1[k] * b1;
                c20 += a2[k] * b0;
                c21 += a2[k] * b1;
                c30 += a3[k] * b0;
                c31 += a3[k] * b1;
            }
            float* c = C + i * ldc + j;
            PARLUNE_STORE16(c, c00);
            PARLUNE_STORE16(c + 16, c01);
            PARLUNE_STORE16(c + ldc, c10);
            PARLUNE_STORE16(c + ldc + 16, c11);
            PARLUNE_STORE16(c + 2 * ldc, c20);
            PARLUNE_STORE16(c + 2 * ldc + 16, c21);
            PARLUNE_STORE16(c + 3 * ldc, c30);
            PARLUNE_STORE16(c + 3 * ldc + 16, c31);
        }
        // Since N is a multiple of 16, this runs at most once per four rows.
        for (; j < N; j += 16) {
            v16 c0{}, c1{}, c2{}, c3{};
            for (std::int64_t k = 0; k < K; ++k) {
                const v16 b = PARLUNE_LOAD16(B + k * ldb + j);
                c0 += a0[k] * b;
                c1 += a1[k] * b;
                c2 += a2[k] * b;
                c3 += a3[k] * b;
            }
            float* c = C + i * ldc + j;
            PARLUNE_STORE16(c, c0);
            PARLUNE_STORE16(c + ldc, c1);
            PARLUNE_STORE16(c + 2 * ldc, c2);
            PARLUNE_STORE16(c + 3 * ldc, c3);
        }
    }
    // Up to three rows are left over when M is not a multiple of four.
    for (; i < M; ++i)
        for (std::int64_t j = 0; j < N; j += 16) {
            v16 c{};
            for (std::int64_t k = 0; k < K; ++k)
                c += A[i * lda + k] * PARLUNE_LOAD16(B + k * ldb + j);
            PARLUNE_STORE16(C + i * ldc + j, c);
        }
}

// Smallest multiple of 16 not below n: 33 gives 48, 32 stays 32 and 0 stays 0.
std::int64_t roundUp16(std::int64_t n)
{
    return (n + 15) / 16 * 16;
}

// The attention's heads as blockProduct reads them, for T frames, H heads of D values:
//   keys       [H][D][Tw]  transposed, Tw = round16(T)
//   values     [H][T][Dw]  Dw = round16(D)
//   positions  [H][D][Pw]  transposed relative positions, Pw = round16(2T − 1) + 16, so that the band
//                          of columns a block of queries reads stays inside its row
// Padding is zero.
struct HeadShape {
    // The extra 16 in Pw matters. For T = 100 the positions take 199 columns, rounded up to 208.
    // The first block of 32 queries starts at column 100 − 32 = 68 and reads roundUp16(131) = 144
    // columns, ending at 212: past 208, but inside Pw = 224.
    std::int64_t T, H, D;
    std::int64_t Tw() const { return roundUp16(T); }
    std::int64_t Dw() const { return roundUp16(D); }
    std::int64_t Pw() const { return roundUp16(2 * T - 1) + 16; }
};

// Sizes the key and value layouts and zeroes their padding (rows write the rest).
void prepareHeads(Workspace& w, const HeadShape& s, float*& keys, float*& values)
{
    // The buffers keep values from earlier, perhaps longer passes, so the padding must be cleared
    // whenever the shape is set up. storeHeads leaves it alone, which is why one call serves all
    // layers of a pass.
    const std::int64_t Tw = s.Tw(), Dw = s.Dw();
    keys = sized(w.keys, s.H * s.D * Tw);
    values = sized(w.values, s.H * s.T * Dw);
    for (std::int64_t e = 0; e < s.H * s.D; ++e)
        std::fill(keys + e * Tw + s.T, keys + (e + 1) * Tw, 0.0f);
    if (Dw > s.D)
        for (std::int64_t j = 0; j < s.H * s.T; ++j)
            std::fill(values + j * Dw + s.D, values + (j + 1) * Dw, 0.0f);
}

// Frame j's key and value rows (+ biases) into the head layouts.
void storeHeads(const HeadShape& s, std::int64_t j, const float* k, const float* bk, const float* v, const float* bv,
                float* keys, float* values)
{
    // Keys are stored transposed, frame j being a column, because blockProduct wants its
    // right-hand side as [D][Tw]. For h = 1, e = 3, D = 64 and j = 5, c is 67: the key goes to 67
    // · Tw + 5 and the value to (T + 5) · Dw + 3. Frames touch separate elements, so row blocks
    // can store theirs concurrently.
    const std::int64_t Tw = s.Tw(), Dw = s.Dw();
    for (std::int64_t h = 0; h < s.H; ++h)
        for (std::int64_t e = 0; e < s.D; ++e) {
            const std::int64_t c = h * s.D + e;
            keys[c * Tw + j] = k[c] + (bk ? bk[c] : 0.0f);
            values[(h * s.T + j) * Dw + e] = v[c] + (bv ? bv[c] : 0.0f);
        }
}

// p [2T − 1, H·D] into the positions layout `out`.
void positionLayout(const float* p, const HeadShape& s, float* out)
{
    // Transposes so that the rows of head h start at h · D · Pw, where attention looks for them.
    // The whole padded row is written, so out needs no clearing beforehand.
    const std::int64_t P = 2 * s.T - 1, Pw = s.Pw(), d = s.H * s.D;
    for (std::int64_t c = 0; c < d; ++c) {
        float* row = out + c * Pw;
        for (std::int64_t j = 0; j < P; ++j)
            row[j] = p[j * d + c];
        std::fill(row + P, row + Pw, 0.0f);
    }
}

// A multiple of four, so full blocks stay on blockProduct's four-row path, and it bounds the score
// scratch of each thread to 32 rows.
constexpr std::int64_t kQueryBlock = 32;

// o [T, H·D] = softmax(scale · (q_h · k_hᵀ + shifted(r_h · p_hᵀ))) · v_h for every head h, in one job
// over heads and blocks of queries. With positions, query i's score against key j adds the position
// row's column T − 1 − i + j (distance i − j); a block of n queries from i0 reads the band of columns
// from T − i0 − n, T + n − 1 wide, alone.
void attention(const float* q, const float* r, const float* keys, const float* values, const float* positions,
               const HeadShape& shape, float scale, float* o)
{
    const std::int64_t T = shape.T, H = shape.H, D = shape.D, d = H * D;
    const std::int64_t Tw = shape.Tw(), Dw = shape.Dw(), Pw = shape.Pw();
    const std::int64_t blocks = (T + kQueryBlock - 1) / kQueryBlock;
    // Each task owns one head's columns for one block of queries in o, so tasks need no locking.
    // With T = 100 there are 4 blocks per head, the last holding 4 queries.
    kernels::parallelFor(0, H * blocks, 1, [&](std::int64_t begin, std::int64_t end) {
        // Scratch belongs to the running thread and is sized for a full block, so the tasks that
        // follow on that thread can reuse it.
        thread_local std::vector<float> scoreRows, positionRows, outRows;
        float* s = sized(scoreRows, kQueryBlock * Tw);
        float* b = positions ? sized(positionRows, kQueryBlock * roundUp16(T + kQueryBlock - 1)) : nullptr;
        float* out = sized(outRows, kQueryBlock * Dw);
        for (std::int64_t task = begin; task < end; ++task) {
            // With 4 blocks per head, task 13 is head 3 and block 1, so its queries start at 32.
            const std::int64_t h = task / blocks, i0 = task % blocks * kQueryBlock;
            const std::int64_t n = std::min(kQueryBlock, T - i0);
            // Stepping by d from column h · D reads just this head's D values out of full-width
            // query rows. The product covers Tw columns, padding included, since its width must be
            // a multiple of 16.
            blockProduct(q + i0 * d + h * D, d, keys + h * D * Tw, Tw, s, Tw, n, Tw, D);
            // Example: T = 100, i0 = 32 and n = 32 read from position column 36 on, 131 useful
            // columns rounded up to 144.
            const std::int64_t band = roundUp16(T + n - 1);
            if (positions)
                blockProduct(r + i0 * d + h * D, d, positions + h * D * Pw + (T - i0 - n), Pw, b, band, n, band, D);
            for (std::int64_t i = 0; i < n; ++i) {
                float* row = s + i * Tw;
                if (positions) {
                    // Query i0 + i needs position column T − 1 − (i0 + i) + j, and the band begins
                    // at T − i0 − n, which leaves an offset of n − 1 − i. In the example above, i
                    // = 0 starts at 31, that is column 67 = 100 − 1 − 32. Moving the start by one
                    // per row does the relative shift without rearranging the matrix.
                    const float* shifted = b + i * band + (n - 1 - i);
                    for (std::int64_t j = 0; j < T; ++j)
                        row[j] += shifted[j];
                }
                // Normalizes over the T real keys; the padding columns must stay out, as their
                // zero scores would otherwise take a share of the weight.
                softmax(row, T, scale);
            }
            // The inner length is T, so the padded score columns are not read, and the copy below
            // drops the padding of the values.
            blockProduct(s, Tw, values + h * T * Dw, Dw, out, Dw, n, Dw, T);
            for (std::int64_t i = 0; i < n; ++i)
                std::copy(out + i * Dw, out + i * Dw + D, o + (i0 + i) * d + h * D);
        }
    });
}

// ---- conformer block: three row stages around the attention ----------------------------------------
//
//   in      x += ½·FF1(LN(x)); the attention's queries (with either position bias), keys and values
//   (attention over all frames)
//   middle  x += out(attention); g = GLU(pointwise1(LN(x)))
//   out     x += pointwise2(SiLU(BN(depthwise(g)))); x += ½·FF2(LN(x)); x = LN(x)
//
// The out stage reads g of the four frames on either side, so it waits for the whole middle stage; it
// and the next block's in stage run as one.

struct BlockBuffers {
    // Plain pointers into the calling thread's Workspace, good as long as those vectors do not
    // grow. blockPositions and foldBatchNorm run while this is in use, and they size other
    // vectors: projected, positions, taps and offsets.
    HeadShape shape;
    // qu and qv are the queries with the two position biases added, o the attention output and g
    // the GLU output. a holds normalized or convolved rows and t is scratch for residual; both are
    // overwritten several times within a stage.
    float *qu, *qv, *keys, *values, *o, *g, *a, *t;
    float* h; // [T, hw]: a row block's products start at its first row, whatever their width
    std::int64_t hw;
};

BlockBuffers blockBuffers(Workspace& w, std::int64_t T, std::int64_t H, std::int64_t D, std::int64_t widest)
{
    const std::int64_t d = H * D;
    BlockBuffers b{};
    b.shape = {T, H, D};
    b.qu = sized(w.qu, T * d);
    b.qv = sized(w.qv, T * d);
    b.o = sized(w.o, T * d);
    b.g = sized(w.g, T * d);
    b.a = sized(w.a, T * d);
    // widest must cover the largest row any step writes to h, including the 3 · d of the stacked
    // query, key and value product.
    b.h = sized(w.h, T * widest);
    b.hw = widest;
    b.t = sized(w.t, T * d);
    prepareHeads(w, b.shape, b.keys, b.values);
    return b;
}

// Adds half a feed-forward step to rows [r0, r1) of x. The normalized copy goes to a, so x keeps
// the unnormalized rows that the residual is added to. It overwrites a, h and t for these rows, so
// callers must be finished with them.
void halfFeedForward(const tensor::LayerNorm& ln, const asr::NemotronASRFeedForward& ff, float* x, std::int64_t r0,
                     std::int64_t r1, std::int64_t d, const BlockBuffers& b, const PackedTable* packed)
{
    const std::int64_t M = r1 - r0, inner = ff.linear1->outputDims();
    float *a = b.a + r0 * d, *h = b.h + r0 * b.hw;
    norm(ln, x + r0 * d, a, M, d);
    product(a, M, ff.linear1->weight, nullptr, h, packed);
    const float* b1 = biasOf(ff.linear1->bias, inner);
    for (std::int64_t r = 0; r < M; ++r)
        siluWithBias(h + r * inner, b1, inner);
    residual(h, M, ff.linear2->weight, ff.linear2->bias, x + r0 * d, 0.5f, packed, b.t + r0 * d);
}

// Needs nothing but its own rows of x, and leaves them ready for middleStage while filling the
// queries, keys and values. Attention may start only when this has run for all frames, as each
// query looks at every key.
void inStage(const SortformerConformerBlock& block, float* x, std::int64_t r0, std::int64_t r1, const BlockBuffers& b,
             const PackedTable* packed)
{
    const auto& att = *block.self_attn;
    const std::int64_t M = r1 - r0, d = att.nHead * att.headDim;
    halfFeedForward(*block.norm_feed_forward1, *block.feed_forward1, x, r0, r1, d, b, packed);
    float *a = b.a + r0 * d, *y = b.h + r0 * b.hw;
    norm(*block.norm_self_att, x + r0 * d, a, M, d);
    stackedProduct(a, M, att.linear_q->weight, att.linear_k->weight, att.linear_v->weight, y, packed);
    const float *bq = biasOf(att.linear_q->bias, d), *bk = biasOf(att.linear_k->bias, d),
                *bv = biasOf(att.linear_v->bias, d);
    // The query plus u is scored against the keys and the query plus pv against the relative
    // positions, so attention needs two versions of each query row.
    const float *u = floats(att.posBiasU), *pv = floats(att.posBiasV);
    for (std::int64_t r = 0; r < M; ++r) {
        const float* yr = y + r * 3 * d;
        float *rowU = b.qu + (r0 + r) * d, *rowV = b.qv + (r0 + r) * d;
        for (std::int64_t i = 0; i < d; ++i) {
            const float q = yr[i] + (bq ? bq[i] : 0.0f);
            rowU[i] = q + u[i];
            rowV[i] = q + pv[i];
        }
        storeHeads(b.shape, r0 + r, yr + d, bk, yr + 2 * d, bv, b.keys, b.values);
    }
}

// Runs after the attention has filled o for these rows. The output projection goes into x first,
// because the convolution's norm has to see the updated x.
void middleStage(const SortformerConformerBlock& block, float* x, std::int64_t r0, std::int64_t r1,
                 const BlockBuffers& b, const PackedTable* packed)
{
    const auto& att = *block.self_attn;
    const SortformerConvolution& conv = *block.conv;
    const std::int64_t M = r1 - r0, d = att.nHead * att.headDim;
    residual(b.o + r0 * d, M, att.linear_out->weight, att.linear_out->bias, x + r0 * d, 1.0f, packed, b.t + r0 * d);
    float *a = b.a + r0 * d, *h = b.h + r0 * b.hw;
    norm(*block.norm_conv, x + r0 * d, a, M, d);
    product(a, M, conv.pointwise_conv1->weight, nullptr, h, packed);
    // The bias covers both halves of the 2 · d outputs; gluWithBias brings them down to d values
    // in g.
    const float* b1 = biasOf(conv.pointwise_conv1->bias, 2 * d);
    for (std::int64_t r = 0; r < M; ++r)
        gluWithBias(h + r * 2 * d, b1, b.g + (r0 + r) * d, d);
}

// The depthwise taps with batch norm folded in: taps[j][c] = weight[c][j] · scale[c], offsets[c] =
// bias[c] · scale[c] + shift[c].
void foldBatchNorm(const SortformerConvolution& conv, std::int64_t d, Workspace& w, float*& taps, float*& offsets)
{
    // Uses the stored running mean and variance, so normalization is a fixed scale and shift per
    // channel and can merge with the convolution. The taps are turned to [K][d] so that a tap
    // applies to all channels of a frame in one vector loop.
    const tensor::Conv1d& depthwise = *conv.depthwise_conv;
    const std::int64_t K = depthwise.weight.dim(1);
    taps = sized(w.taps, K * d);
    offsets = sized(w.offsets, d);
    const BatchNorm& bn = *conv.batch_norm;
    const float *dw = floats(depthwise.weight), *dwBias = biasOf(depthwise.bias, d);
    const float *gamma = floats(bn.weight), *beta = floats(bn.bias), *mean = floats(bn.running_mean),
                *var = floats(bn.running_var);
    for (std::int64_t c = 0; c < d; ++c) {
        // Example: gamma 2 and var + eps = 4 give scale 1. With bias 0.25, beta 1 and mean 0.5 the
        // offset is then 0.25 + 1 − 0.5 = 0.75.
        const float scale = gamma[c] / std::sqrt(var[c] + bn.eps());
        for (std::int64_t j = 0; j < K; ++j)
            taps[j * d + c] = dw[c * K + j] * scale;
        offsets[c] = (dwBias ? dwBias[c] : 0.0f) * scale + beta[c] - mean[c] * scale;
    }
}

// Reads rows of g that belong to neighbouring blocks, while x, a, h and t are used at its own rows
// only. Nothing here or in inStage writes g, which is what lets the next block's inStage follow in
// the same job.
void outStage(const SortformerConformerBlock& block, float* x, std::int64_t r0, std::int64_t r1, const BlockBuffers& b,
              const float* taps, const float* offsets, const PackedTable* packed)
{
    const SortformerConvolution& conv = *block.conv;
    const std::int64_t M = r1 - r0, d = block.norm_out->weight.size(), T = b.shape.T;
    const std::int64_t K = conv.depthwise_conv->weight.dim(1), pad = (K - 1) / 2;
    float* a = b.a + r0 * d;
    // Starts each frame from the folded offsets and adds the taps one by one. Frames outside [0,
    // T) are skipped, which equals padding with zeros: with K = 9 and pad = 4, frame 1 drops taps
    // 0 to 2 and begins with tap 3 on frame 0.
    for (std::int64_t r = r0; r < r1; ++r) {
        float* y = b.a + r * d;
        std::copy(offsets, offsets + d, y);
        for (std::int64_t j = 0; j < K; ++j) {
            const std::int64_t t = r + j - pad;
            if (t >= 0 && t < T)
                rowmath::multiplyAdd(y, taps + j * d, b.g + t * d, d);
        }
        rowmath::silu(y, d);
    }
    // a must be consumed here, since the feed-forward step that follows overwrites it.
    residual(a, M, conv.pointwise_conv2->weight, conv.pointwise_conv2->bias, x + r0 * d, 1.0f, packed, b.t + r0 * d);
    halfFeedForward(*block.norm_feed_forward2, *block.feed_forward2, x, r0, r1, d, b, packed);
    norm(*block.norm_out, x + r0 * d, x + r0 * d, M, d);
}

std::int64_t widestInner(const SortformerConformerBlock& block)
{
    const std::int64_t d = block.norm_out->weight.size();
    // 3 · d is the stacked query, key and value row; the 2 · d of the pointwise convolution fits
    // inside it.
    return std::max({block.feed_forward1->linear1->outputDims(), block.feed_forward2->linear1->outputDims(), 3 * d});
}

// `positions` in the positions layout for this block, or null to take them from pe [2T − 1, d].
const float* blockPositions(const SortformerConformerBlock& block, const HeadShape& shape, const float* pe,
                            const float* positions, Workspace& w, const PackedTable* packed)
{
    // Positions handed in are used as they are, so they must come from projectPositions for the
    // same T and this very block. pe is not read in that case and may be null.
    if (positions)
        return positions;
    const std::int64_t P = 2 * shape.T - 1, d = shape.H * shape.D;
    // The projection is written out in full before positionLayout transposes it, because a layout
    // row gathers one channel from all 2T − 1 positions.
    float* projected = sized(w.projected, P * d);
    stage(P, packed, [&](std::int64_t r0, std::int64_t r1) {
        product(pe + r0 * d, r1 - r0, block.self_attn->linear_pos->weight, nullptr, projected + r0 * d, packed);
    });
    float* out = sized(w.positions, d * shape.Pw());
    positionLayout(projected, shape, out);
    return out;
}

void attend(const SortformerConformerBlock& block, const BlockBuffers& b, const float* positions)
{
    attention(b.qu, b.qv, b.keys, b.values, positions, b.shape, block.self_attn->scale, b.o);
}

} // namespace

// One block on its own, updating x in place. The stages are separate here, as there is no
// following block whose in stage could join the last one.
void conformerBlock(const SortformerConformerBlock& block, float* x, std::int64_t T, const float* pe,
                    const PackedTable* packed, const float* projectedPositions)
{
    Workspace& w = workspace();
    const auto& att = *block.self_attn;
    const BlockBuffers b = blockBuffers(w, T, att.nHead, att.headDim, widestInner(block));
    const float* positions = blockPositions(block, b.shape, pe, projectedPositions, w, packed);
    float *taps = nullptr, *offsets = nullptr;
    foldBatchNorm(*block.conv, att.nHead * att.headDim, w, taps, offsets);
    stage(T, packed, [&](std::int64_t r0, std::int64_t r1) { inStage(block, x, r0, r1, b, packed); });
    attend(block, b, positions);
    stage(T, packed, [&](std::int64_t r0, std::int64_t r1) { middleStage(block, x, r0, r1, b, packed); });
    stage(T, packed, [&](std::int64_t r0, std::int64_t r1) { outStage(block, x, r0, r1, b, taps, offsets, packed); });
}

void encode(const SortformerEncoder& encoder, float* x, std::int64_t T, const PackedTable* packed,
            const std::vector<std::vector<float>>* projectedPositions)
{
    if (encoder.layers.empty() || T <= 0)
        return;
    Workspace& w = workspace();
    const std::int64_t d = encoder.pos_enc->dModel();
    const float scale = encoder.pos_enc->scaleInput();
    const auto& first = *encoder.layers.front();
    // The buffers are set up once for all blocks, so they take the widest row of any block. Head
    // count and head size come from the first block, and the others must share them.
    std::int64_t widest = 0;
    for (const auto& block : encoder.layers)
        widest = std::max(widest, widestInner(*block));
    const BlockBuffers b = blockBuffers(w, T, first.self_attn->nHead, first.self_attn->headDim, widest);
    // Left empty when projected positions are supplied; floats would throw on it, hence the
    // matching condition in the loop below.
    const Array pe = projectedPositions ? Array() : encoder.pos_enc->embedding(T, tensor::DType::float32);
    stage(T, packed, [&](std::int64_t r0, std::int64_t r1) {
        // Scaling happens in the first stage, just before inStage reads the same rows, which
        // spares a separate job.
        if (scale != 1.0f)
            for (std::int64_t i = r0 * d; i < r1 * d; ++i)
                x[i] *= scale;
        inStage(first, x, r0, r1, b, packed);
    });
    // At the top of each round the queries, keys and values of this block are already in place,
    // from the stage above or from the end of the previous round.
    for (std::size_t i = 0; i < encoder.layers.size(); ++i) {
        const SortformerConformerBlock& block = *encoder.layers[i];
        const SortformerConformerBlock* next = i + 1 < encoder.layers.size() ? encoder.layers[i + 1].get() : nullptr;
        const float* positions =
            blockPositions(block, b.shape, projectedPositions ? nullptr : floats(pe),
                           projectedPositions ? (*projectedPositions)[i].data() : nullptr, w, packed);
        attend(block, b, positions);
        stage(T, packed, [&](std::int64_t r0, std::int64_t r1) { middleStage(block, x, r0, r1, b, packed); });
        float *taps = nullptr, *offsets = nullptr;
        // All blocks share the taps and offsets buffers, so they are refilled here, after the
        // previous block's out stage has returned.
        foldBatchNorm(*block.conv, d, w, taps, offsets);
        // The next in stage needs only rows of x that outStage has just finished, so both run in
        // one job. For 10 blocks this makes 1 + 20 row stages instead of 30.
        stage(T, packed, [&](std::int64_t r0, std::int64_t r1) {
            outStage(block, x, r0, r1, b, taps, offsets, packed);
            if (next)
                inStage(*next, x, r0, r1, b, packed);
        });
    }
}

// Does the position work of blockPositions ahead of time, one layout per block in layer order. The
// result depends on T as well as on the weights, so it fits passes of exactly T frames.
std::vector<std::vector<float>> projectPositions(const SortformerEncoder& encoder, std::int64_t T,
                                                 const PackedTable* packed)
{
    const std::int64_t d = encoder.pos_enc->dModel(), P = 2 * T - 1;
    const Array pe = encoder.pos_enc->embedding(T, tensor::DType::float32);
    std::vector<std::vector<float>> out;
    // Reused by all layers, so each layer's layout has to be copied out before the next projection
    // overwrites it.
    std::vector<float> projected(static_cast<std::size_t>(P * d));
    for (const auto& block : encoder.layers) {
        const HeadShape shape{T, block->self_attn->nHead, block->self_attn->headDim};
        stage(P, packed, [&](std::int64_t r0, std::int64_t r1) {
            product(floats(pe) + r0 * d, r1 - r0, block->self_attn->linear_pos->weight, nullptr,
                    projected.data() + r0 * d, packed);
        });
        out.emplace_back(static_cast<std::size_t>(d * shape.Pw()));
        positionLayout(projected.data(), shape, out.back().data());
    }
    return out;
}

// ---- transformer layer: a row stage for the projections, the attention, a row stage for the rest ----

namespace {

// Borrows the same workspace vectors as BlockBuffers, so the two cannot be in use at once on a
// thread; activities finishes encode before it starts transform.
struct LayerBuffers {
    HeadShape shape;
    float *q, *keys, *values, *o, *t;
    float* f; // [T, fw], as BlockBuffers::h
    std::int64_t fw;
};

LayerBuffers layerBuffers(Workspace& w, std::int64_t T, const TransformerLayer& layer, std::int64_t widest)
{
    const TransformerAttention& att = *layer.first_sub_layer;
    const std::int64_t H = att.heads(), d = att.query_net->outputDims();
    LayerBuffers b{};
    // The head size is the query width divided by the head count, which must divide evenly: 192
    // over 8 heads gives 24.
    b.shape = {T, H, d / H};
    b.q = sized(w.qu, T * d);
    b.o = sized(w.o, T * d);
    b.f = sized(w.h, T * widest);
    b.fw = widest;
    b.t = sized(w.t, T * d);
    prepareHeads(w, b.shape, b.keys, b.values);
    return b;
}

// Projects x without normalizing it first, as these layers normalize after each residual. x is
// only read here, and restStage later adds the attention output to the same rows.
void projectionStage(const TransformerLayer& layer, const float* x, std::int64_t r0, std::int64_t r1,
                     const LayerBuffers& b, const PackedTable* packed)
{
    const TransformerAttention& att = *layer.first_sub_layer;
    const std::int64_t M = r1 - r0, d = att.query_net->outputDims();
    float* y = b.f + r0 * b.fw;
    stackedProduct(x + r0 * d, M, att.query_net->weight, att.key_net->weight, att.value_net->weight, y, packed);
    const float *bq = biasOf(att.query_net->bias, d), *bk = biasOf(att.key_net->bias, d),
                *bv = biasOf(att.value_net->bias, d);
    for (std::int64_t r = 0; r < M; ++r) {
        const float* yr = y + r * 3 * d;
        float* q = b.q + (r0 + r) * d;
        for (std::int64_t i = 0; i < d; ++i)
            q[i] = yr[i] + (bq ? bq[i] : 0.0f);
        storeHeads(b.shape, r0 + r, yr + d, bk, yr + 2 * d, bv, b.keys, b.values);
    }
}

// Computes x = LN(x + attention), then x = LN(x + FF(x)), in place. The order matters: the
// feed-forward step must read the rows after the first norm.
void restStage(const TransformerLayer& layer, float* x, std::int64_t r0, std::int64_t r1, const LayerBuffers& b,
               const PackedTable* packed)
{
    const TransformerAttention& att = *layer.first_sub_layer;
    const TransformerFeedForward& ff = *layer.second_sub_layer;
    const std::int64_t M = r1 - r0, d = att.query_net->outputDims(), inner = ff.dense_in->outputDims();
    float* xr = x + r0 * d;
    residual(b.o + r0 * d, M, att.out_projection->weight, att.out_projection->bias, xr, 1.0f, packed, b.t + r0 * d);
    norm(*layer.layer_norm_1, xr, xr, M, d);
    float* f = b.f + r0 * b.fw;
    product(xr, M, ff.dense_in->weight, nullptr, f, packed);
    const float* bin = biasOf(ff.dense_in->bias, inner);
    for (std::int64_t r = 0; r < M; ++r)
        reluWithBias(f + r * inner, bin, f + r * inner, inner);
    residual(f, M, ff.dense_out->weight, ff.dense_out->bias, xr, 1.0f, packed, b.t + r0 * d);
    norm(*layer.layer_norm_2, xr, xr, M, d);
}

// Room for the feed-forward row or the stacked query, key and value row, whichever is wider.
std::int64_t widestInner(const TransformerLayer& layer)
{
    return std::max(layer.second_sub_layer->dense_in->outputDims(), 3 * layer.first_sub_layer->query_net->outputDims());
}

// Passing null positions turns off the relative term, and a single query row per frame is enough.
// For D = 64 the scale is 0.125.
void attend(const LayerBuffers& b)
{
    // Queries and keys each scaled by D^(−1/4) in the checkpoint's definition: scores / √D.
    attention(b.q, nullptr, b.keys, b.values, nullptr, b.shape, 1.0f / std::sqrt(static_cast<float>(b.shape.D)), b.o);
}

} // namespace

void transformerLayer(const TransformerLayer& layer, float* x, std::int64_t T, const PackedTable* packed)
{
    const LayerBuffers b = layerBuffers(workspace(), T, layer, widestInner(layer));
    stage(T, packed, [&](std::int64_t r0, std::int64_t r1) { projectionStage(layer, x, r0, r1, b, packed); });
    attend(b);
    stage(T, packed, [&](std::int64_t r0, std::int64_t r1) { restStage(layer, x, r0, r1, b, packed); });
}

void transform(const TransformerEncoder& encoder, float* x, std::int64_t T, const PackedTable* packed)
{
    if (encoder.layers.empty() || T <= 0)
        return;
    std::int64_t widest = 0;
    for (const auto& layer : encoder.layers)
        widest = std::max(widest, widestInner(*layer));
    // Shape comes from the first layer and row width from the widest, so all layers must agree on
    // model width and head count.
    const LayerBuffers b = layerBuffers(workspace(), T, *encoder.layers.front(), widest);
    stage(T, packed,
          [&](std::int64_t r0, std::int64_t r1) { projectionStage(*encoder.layers.front(), x, r0, r1, b, packed); });
    for (std::size_t i = 0; i < encoder.layers.size(); ++i) {
        const TransformerLayer* next = i + 1 < encoder.layers.size() ? encoder.layers[i + 1].get() : nullptr;
        attend(b);
        // Joins the end of one layer with the projections of the next, as encode does: n layers
        // take n + 1 row stages instead of 2n. The projections overwrite keys and values, which
        // restStage does not read.
        stage(T, packed, [&](std::int64_t r0, std::int64_t r1) {
            restStage(*encoder.layers[i], x, r0, r1, b, packed);
            if (next)
                projectionStage(*next, x, r0, r1, b, packed);
        });
    }
}

// Applies ReLU, a linear layer, ReLU, a second linear layer and a sigmoid per output. The sigmoids
// are independent, so the values of a frame need not sum to 1 and several can be high together.
// hidden stays unchanged because the first ReLU writes to a.
void speakerHead(const SortformerModules& head, const float* hidden, std::int64_t T, float* out,
                 const PackedTable* packed)
{
    Workspace& w = workspace();
    // The input width d also serves as the output width of the first layer, which therefore has to
    // be square.
    const std::int64_t d = head.first_hidden_to_hidden->inputDims(), S = head.single_hidden_to_spks->outputDims();
    float* a = sized(w.a, T * d);
    float* h = sized(w.h, T * d);
    const float* b1 = biasOf(head.first_hidden_to_hidden->bias, d);
    const float* b2 = biasOf(head.single_hidden_to_spks->bias, S);
    stage(T, packed, [&](std::int64_t r0, std::int64_t r1) {
        const std::int64_t M = r1 - r0;
        for (std::int64_t r = r0; r < r1; ++r)
            reluWithBias(hidden + r * d, nullptr, a + r * d, d);
        product(a + r0 * d, M, head.first_hidden_to_hidden->weight, nullptr, h + r0 * d, packed);
        for (std::int64_t r = r0; r < r1; ++r)
            reluWithBias(h + r * d, b1, h + r * d, d);
        product(h + r0 * d, M, head.single_hidden_to_spks->weight, b2, out + r0 * S, packed);
        for (std::int64_t i = r0 * S; i < r1 * S; ++i)
            out[i] = tensor::fastmath::sigmoid(out[i]);
    });
}

namespace {

// Output length of a 3-tap, stride-2 convolution padded by one on each side.
std::int64_t halved(std::int64_t n)
{
    // Examples: 8 gives 7 / 2 + 1 = 4, 7 also gives 4, and 1 gives 1. Zero is handled apart, as
    // the formula would turn it into 1.
    return n > 0 ? (n - 1) / 2 + 1 : 0;
}

// Runs fn(r0, r1) over [0, n) in one pool job, in blocks of `block` rows whatever the thread count (so
// that each product sees the same rows), or once on the calling thread with float32 products (their
// sgemm spreads over OpenBLAS's threads).
template <class F>
void rowJob(std::int64_t n, std::int64_t block, const PackedTable* packed, bool products, F&& fn)
{
    // A job without matrix products is split over the pool even in float32, because no sgemm
    // inside would spread it. With n = 10 and block = 4 the blocks are [0, 4), [4, 8) and [8, 10).
    if (products && (!packed || packed->weights.empty())) {
        fn(std::int64_t{0}, n);
        return;
    }
    const std::int64_t blocks = (n + block - 1) / block;
    kernels::parallelFor(0, blocks, 1, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t b = begin; b < end; ++b)
            fn(b * block, std::min(n, (b + 1) * block));
    });
}

// Taps of a [C, 3, 3, 1] convolution weight as [9][C].
void tapsOf(const Array& weight, std::int64_t C, float* taps)
{
    // Turned round so that one tap is a row of C values, ready for a vector loop over channels.
    // Tap k is dt · 3 + df, time offset first.
    const float* w = floats(weight);
    for (std::int64_t c = 0; c < C; ++c)
        for (std::int64_t k = 0; k < 9; ++k)
            taps[k * C + c] = w[c * 9 + k];
}

} // namespace

void preEncode(const SortformerSubsampling& front, const float* features, std::int64_t T, std::int64_t F, float* out,
               const PackedTable* packed)
{
    Workspace& w = workspace();
    const std::int64_t C = front.conv0->weight.dim(0);
    // One buffer serves the first stage and all depthwise stages, each of which has to keep the
    // channel count C.
    std::vector<float> taps(static_cast<std::size_t>(9 * C));
    std::int64_t t1 = halved(T), f1 = halved(F);
    float* x = sized(w.front, t1 * f1 * C);

    // The first stage: one input channel to C, ReLU.
    tapsOf(front.conv0->weight, C, taps.data());
    const float* b0 = biasOf(front.conv0->bias, C);
    rowJob(t1, 4, packed, false, [&](std::int64_t r0, std::int64_t r1) {
        for (std::int64_t t = r0; t < r1; ++t)
            for (std::int64_t f = 0; f < f1; ++f) {
                float* y = x + (t * f1 + f) * C;
                // Accumulation starts from the bias, or from zero, since the buffer still holds
                // values of an earlier pass.
                if (b0)
                    std::copy(b0, b0 + C, y);
                else
                    std::fill(y, y + C, 0.0f);
                for (std::int64_t dt = 0; dt < 3; ++dt)
                    for (std::int64_t df = 0; df < 3; ++df) {
                        // Output t is centred on input 2t, and indices outside the input are
                        // skipped, which stands for the zero padding. With T = 7, output 3 covers
                        // inputs 5 and 6 and drops 7; output 0 drops −1.
                        const std::int64_t ti = 2 * t + dt - 1, fi = 2 * f + df - 1;
                        if (ti >= 0 && ti < T && fi >= 0 && fi < F)
                            rowmath::addScaled(y, taps.data() + (dt * 3 + df) * C, features[ti * F + fi], C);
                    }
                reluWithBias(y, nullptr, y, C);
            }
    });

    // Each further stage: depthwise 3×3 stride 2, pointwise C → C, ReLU.
    for (std::size_t i = 0; i < front.depthwise_layers.size(); ++i) {
        const std::int64_t t2 = halved(t1), f2 = halved(f1);
        // x points into w.front, so the results go to two other vectors and growing those leaves x
        // valid.
        float* depth = sized(w.frontRows, t2 * f2 * C);
        float* y = sized(w.frontNext, t2 * f2 * C);
        tapsOf(front.depthwise_layers[i]->weight, C, taps.data());
        const float* bd = biasOf(front.depthwise_layers[i]->bias, C);
        const tensor::Conv2d& pointwise = *front.pointwise_layers[i];
        const float* bp = biasOf(pointwise.bias, C);
        rowJob(t2, 2, packed, true, [&](std::int64_t r0, std::int64_t r1) {
            for (std::int64_t t = r0; t < r1; ++t)
                for (std::int64_t f = 0; f < f2; ++f) {
                    float* d = depth + (t * f2 + f) * C;
                    if (bd)
                        std::copy(bd, bd + C, d);
                    else
                        std::fill(d, d + C, 0.0f);
                    for (std::int64_t dt = 0; dt < 3; ++dt)
                        for (std::int64_t df = 0; df < 3; ++df) {
                            const std::int64_t ti = 2 * t + dt - 1, fi = 2 * f + df - 1;
                            if (ti >= 0 && ti < t1 && fi >= 0 && fi < f1)
                                rowmath::multiplyAdd(d, taps.data() + (dt * 3 + df) * C, x + (ti * f1 + fi) * C, C);
                        }
                }
            // Each time step holds f2 frequency positions, and the pointwise convolution treats
            // each position as one row of C values. Time steps 2 to 3 with f2 = 32 are rows 64 to
            // 127.
            const std::int64_t first = r0 * f2, count = (r1 - r0) * f2;
            product(depth + first * C, count, pointwise.weight, bp, y + first * C, packed);
            for (std::int64_t r = first; r < first + count; ++r)
                reluWithBias(y + r * C, nullptr, y + r * C, C);
        });
        // Makes this stage's output the next one's input without copying. x must be read again
        // after the swap, or it would still point at the old input.
        std::swap(w.front, w.frontNext);
        x = w.front.data();
        t1 = t2;
        f1 = f2;
    }

    // Channel-major flattening of each time step, then the projection.
    const std::int64_t width = C * f1;
    // Reuses the depthwise buffer, which is free again once the last stage is done.
    float* flat = sized(w.frontRows, t1 * width);
    const tensor::Linear& projection = *front.out;
    rowJob(t1, 8, packed, true, [&](std::int64_t r0, std::int64_t r1) {
        // The stages keep channels innermost, while the projection expects all frequencies of
        // channel 0, then of channel 1, and so on. With f1 = 16, channel 2 at frequency 3 lands at
        // index 2 · 16 + 3 = 35.
        for (std::int64_t t = r0; t < r1; ++t)
            for (std::int64_t f = 0; f < f1; ++f)
                for (std::int64_t c = 0; c < C; ++c)
                    flat[t * width + c * f1 + f] = x[(t * f1 + f) * C + c];
        product(flat + r0 * width, r1 - r0, projection.weight, biasOf(projection.bias, projection.outputDims()),
                out + r0 * projection.outputDims(), packed);
    });
}

// Expects T rows of model width and returns T rows of one value per speaker. The embeddings are
// copied first because encode overwrites its input.
std::vector<float> activities(const SortformerModel& model, const float* embeddings, std::int64_t T,
                              const PackedTable* packed, const std::vector<std::vector<float>>* projectedPositions)
{
    const std::int64_t d = model.config.encoder.dModel, hidden = model.config.transformer.hiddenSize;
    Workspace& w = workspace();
    float* x = sized(w.encoded, T * d);
    std::copy(embeddings, embeddings + T * d, x);
    encode(*model.encoder, x, T, packed, projectedPositions);
    float* hiddenRows = sized(w.hidden, T * hidden);
    const tensor::Linear& proj = *model.sortformer_modules->encoder_proj;
    stage(T, packed, [&](std::int64_t r0, std::int64_t r1) {
        product(x + r0 * d, r1 - r0, proj.weight, biasOf(proj.bias, hidden), hiddenRows + r0 * hidden, packed);
    });
    transform(*model.transformer_encoder, hiddenRows, T, packed);
    // speakerHead writes as many values per row as its last layer has outputs, so the configured
    // speaker count must equal that number.
    std::vector<float> out(static_cast<std::size_t>(T * model.config.cache.speakers));
    speakerHead(*model.sortformer_modules, hiddenRows, T, out.data(), packed);
    return out;
}

// Lists the weights the passes multiply by, then quantizes them one after another. The table is
// keyed by the addresses of the model's own arrays, even when take supplies the data, because
// product and stackedProduct look weights up by those addresses.
PackedTable packProducts(const SortformerModel& model, const WeightSource& take)
{
    std::vector<const Array*> weights{
        &model.sortformer_modules->encoder_proj->weight, &model.sortformer_modules->first_hidden_to_hidden->weight,
        &model.sortformer_modules->single_hidden_to_spks->weight, &model.encoder->pre_encode->out->weight};
    for (const auto& pointwise : model.encoder->pre_encode->pointwise_layers)
        weights.push_back(&pointwise->weight);
    std::vector<std::array<const Array*, 3>> stacks; // query, key and value weights of one input
    for (const auto& block : model.encoder->layers) {
        const auto& att = *block->self_attn;
        for (const auto* ff : {block->feed_forward1.get(), block->feed_forward2.get()})
            weights.insert(weights.end(), {&ff->linear1->weight, &ff->linear2->weight});
        stacks.push_back({&att.linear_q->weight, &att.linear_k->weight, &att.linear_v->weight});
        weights.insert(weights.end(), {&att.linear_out->weight, &att.linear_pos->weight,
                                       &block->conv->pointwise_conv1->weight, &block->conv->pointwise_conv2->weight});
    }
    for (const auto& layer : model.transformer_encoder->layers) {
        const auto& att = *layer->first_sub_layer;
        stacks.push_back({&att.query_net->weight, &att.key_net->weight, &att.value_net->weight});
        weights.insert(weights.end(), {&att.out_projection->weight, &layer->second_sub_layer->dense_in->weight,
                                       &layer->second_sub_layer->dense_out->weight});
    }
    std::vector<std::uint32_t> levels;
    std::vector<float> scales, offsets;
    auto pack = [&](const float* w, std::int64_t N, std::int64_t K) {
        levels.resize(static_cast<std::size_t>(N * kernels::packedRowWords(K, kPackedSpec)));
        // One scale and one offset per group of 64 weights: a 512 by 512 weight has 4096 of each.
        scales.resize(static_cast<std::size_t>(N * K / kPackedSpec.groupSize));
        offsets.resize(scales.size());
        kernels::quantize(w, N, K, kPackedSpec, levels.data(), scales.data(), offsets.data());
        return kernels::packWeights(levels.data(), scales.data(), offsets.data(), kernels::ScaleType::f32, N, K,
                                    kPackedSpec);
    };
    // One weight at a time in float32, so that a 16-bit model never holds all its weights widened.
    std::vector<float> widened;
    // Counts the floats already written to widened. It goes back to 0 for each entry, while the
    // three weights of a stack are appended one behind the other.
    std::int64_t used = 0;
    auto append = [&](const Array& source) {
        const Array w = take ? take(source) : source;
        const std::int64_t n = w.size();
        // Growing the vector keeps the values already appended, so the earlier weights of a stack
        // survive a move of the storage. The pointer is taken after the growth for the same
        // reason.
        float* out = sized(widened, used + n) + used;
        used += n;
        if (w.dtype() == tensor::DType::float32) {
            std::copy(floats(w), floats(w) + n, out);
            return;
        }
        // Whatever is not float32 is read as 16-bit data, as bfloat16 unless the type says
        // float16.
        const std::uint16_t* in = w.data<std::uint16_t>();
        const bool half = w.dtype() == tensor::DType::float16;
        kernels::parallelFor(0, n, std::int64_t{1} << 16, [&](std::int64_t begin, std::int64_t end) {
            for (std::int64_t i = begin; i < end; ++i)
                out[i] = half ? tensor::f16ToFloat(in[i]) : tensor::bf16ToFloat(in[i]);
        });
    };
    PackedTable table;
    for (const Array* w : weights) {
        const std::int64_t N = w->dim(0), K = w->size() / N;
        // A weight whose width the packed kernels do not support is left out of both the table and
        // its sources. Its products keep using sgemm, so its float32 data has to remain available.
        if (!kernels::packedProductSupported(kPackedSpec, K))
            continue;
        used = 0;
        append(*w);
        table.weights.emplace(w, pack(widened.data(), N, K));
        // Records which arrays now have a packed form.
        table.sources.push_back(w);
    }
    for (const auto& stack : stacks) {
        const std::int64_t N = stack[0]->dim(0), K = stack[0]->size() / N;
        if (!kernels::packedProductSupported(kPackedSpec, K))
            continue;
        used = 0;
        // Appending in the order query, key, value gives one weight of 3 · N rows, so the outputs
        // come out side by side in the order that storeHeads is fed from.
        for (const Array* w : stack)
            append(*w);
        // Filed under the query weight alone, but all three arrays are entered as sources, since
        // the stack replaces each of them.
        table.stacked.emplace(stack[0], pack(widened.data(), 3 * N, K));
        table.sources.insert(table.sources.end(), stack.begin(), stack.end());
    }
    return table;
}

} // namespace parlune::diarization::passes

#undef PARLUNE_LOAD16
#undef PARLUNE_STORE16
