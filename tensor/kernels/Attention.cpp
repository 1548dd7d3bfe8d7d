// Attention over float32 or bfloat16 rows: the portable forms and the choice among the instruction
// sets' kernels.

#include "tensor/kernels/Attention.h"

#include "tensor/kernels/AttentionDetail.h"
#include "tensor/kernels/FastMath.h"
#include "tensor/kernels/Kernels.h"
#include "tensor/kernels/TargetClones.h"
#include "tensor/kernels/Team.h"

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <vector>

namespace parlune::tensor::kernels {

namespace detail {

// Element loops over a step's scores and sums, vectorised for each instruction set.
PARLUNE_TARGET_CLONES("default", "arch=x86-64-v3")
void addScaledRow(float* y, const float* x, float s, std::int64_t n)
{
    for (std::int64_t i = 0; i < n; ++i)
        y[i] += s * x[i];
}

// s ← e^(s − shift) over the scores of a block of positions (within 2 ulp of the C library's exp).
PARLUNE_TARGET_CLONES("default", "arch=x86-64-v3", "arch=x86-64-v4")
void expShifted(float* s, float shift, std::int64_t n)
{
    for (std::int64_t i = 0; i < n; ++i)
        s[i] = fastmath::exp(s[i] - shift);
}

void positionsSeen(std::int64_t queries, std::int64_t firstPosition, int group, int window, std::int64_t j0,
                   std::int64_t j1, std::int64_t* from, std::int64_t* to)
{
    for (std::int64_t r = 0; r < queries; ++r) {
        const std::int64_t p = firstPosition + r / group;
        const std::int64_t first = window > 0 ? std::max<std::int64_t>(0, p - window + 1) : 0;
        const std::int64_t a = std::max(j0, first), b = std::min(j1, p + 1);
        from[r] = a;
        to[r] = std::max(a, b);
    }
}

// Each query row's weighted values over its sum, into its place in out: row r is query head
// kvh·group + r % group of token t0 + r / group.
void writeNormalised(const float* acc, const double* total, std::int64_t queries, std::int64_t t0, int group,
                     int qHeads, int kvh, int headDim, float* out)
{
    for (std::int64_t r = 0; r < queries; ++r) {
        const float norm = static_cast<float>(1.0 / total[r]);
        const float* o = acc + r * headDim;
        float* dst = out + ((t0 + r / group) * qHeads + kvh * group + r % group) * headDim;
        for (int i = 0; i < headDim; ++i)
            dst[i] = o[i] * norm;
    }
}

void toBf16Scalar(const float* x, std::uint16_t* y, std::int64_t n)
{
    for (std::int64_t i = 0; i < n; ++i)
        y[i] = floatToBf16(x[i]);
}

} // namespace detail

namespace {

using namespace detail;

float dotScalar(const float* a, const float* b, int n)
{
    float s = 0;
    for (int i = 0; i < n; ++i)
        s += a[i] * b[i];
    return s;
}

// The widest dot product the active instruction set has for rows of headDim.
float (*dotFor(int headDim))(const float*, const float*, int)
{
    switch (activeIsa()) {
    case Isa::avx512:
        if (headDim % avx512AttentionKernels().dotLanes == 0)
            return avx512AttentionKernels().dot;
        [[fallthrough]];
    case Isa::avx2:
        if (headDim % avx2AttentionKernels().dotLanes == 0)
            return avx2AttentionKernels().dot;
        [[fallthrough]];
    case Isa::scalar: break;
    }
    return dotScalar;
}

// bfloat16 rows of a cache kept in 16 bits: the AVX-512 forms take 32 pairs per BF16 dot
// instruction (products exact, float32 sums); the portable ones widen each value and serve machines
// without those instructions.
float dotBf16Scalar(const std::uint16_t* a, const std::uint16_t* b, int n)
{
    float s = 0;
    for (int i = 0; i < n; ++i)
        s += bf16ToFloat(a[i]) * bf16ToFloat(b[i]);
    return s;
}

void addScaledBf16Scalar(float* y, const std::uint16_t* x, float e, int n)
{
    for (int i = 0; i < n; ++i)
        y[i] += e * bf16ToFloat(x[i]);
}

Bf16Kernels bf16Kernels()
{
    if (bf16DotsAvailable())
        return avx512AttentionKernels().bf16;
    return {toBf16Scalar, dotBf16Scalar, addScaledBf16Scalar};
}

// The weighted values of a block of positions: row r of the block's queries adds e[r][j − j0]·v_j to
// its sums acc[r] for j in [lo[r], hi[r]).
template <class Rows>
void addValues(const Rows& rows, const float* e, const std::int64_t* lo, const std::int64_t* hi, std::int64_t queries,
               std::int64_t j0, int kvh, float* acc)
{
    for (std::int64_t r = 0; r < queries; ++r)
        for (std::int64_t j = lo[r]; j < hi[r]; ++j)
            rows.addScaled(acc + r * rows.headDim, rows.value(j, kvh), e[r * kPositionBlock + (j - j0)]);
}

// Attention of a prompt chunk in blocks: one item per (block of queries, key head) runs over the
// positions that block sees, a block of positions at a time, keeping for each query row its running
// maximum, sum and weighted values (rescaled when the maximum grows), and normalises at the end.
template <class Rows>
void attendBlocked(const Rows& rows, std::int64_t tokens, int qHeads, int kvHeads, int headDim, int window, float scale,
                   float* out)
{
    const std::int64_t start = rows.start;
    const int group = qHeads / kvHeads;
    const std::int64_t queryBlocks = (tokens + kQueryBlock - 1) / kQueryBlock;
    // Later blocks of queries see more positions: they go first, so that the short ones fill the end.
    Team::parallelFor(queryBlocks * kvHeads, [&](std::int64_t begin, std::int64_t end) {
        thread_local std::vector<float> acc, best, scores;
        thread_local std::vector<double> total;
        thread_local std::vector<std::int64_t> from, to;
        for (std::int64_t item = begin; item < end; ++item) {
            const std::int64_t block = queryBlocks - 1 - item / kvHeads;
            const int kvh = static_cast<int>(item % kvHeads);
            const std::int64_t t0 = block * kQueryBlock, t1 = std::min(tokens, t0 + kQueryBlock);
            const std::int64_t queries = (t1 - t0) * group;
            acc.assign(static_cast<std::size_t>(queries * headDim), 0.0f);
            best.assign(static_cast<std::size_t>(queries), -INFINITY);
            total.assign(static_cast<std::size_t>(queries), 0.0);
            scores.resize(static_cast<std::size_t>(queries * kPositionBlock));
            from.resize(static_cast<std::size_t>(queries));
            to.resize(static_cast<std::size_t>(queries));
            // Row r is query head kvh·group + r % group of token t0 + r / group.
            const auto queryRow = [&](std::int64_t r) {
                return rows.query((t0 + r / group) * qHeads + kvh * group + r % group);
            };
            const std::int64_t firstPosition = start + t0, lastPosition = start + t1 - 1;
            const std::int64_t lo = window > 0 ? std::max<std::int64_t>(0, firstPosition - window + 1) : 0;
            for (std::int64_t j0 = lo; j0 <= lastPosition; j0 += kPositionBlock) {
                const std::int64_t j1 = std::min(lastPosition + 1, j0 + kPositionBlock);
                positionsSeen(queries, firstPosition, group, window, j0, j1, from.data(), to.data());
                // Scores indexed from j0, then each row's softmax step over its own positions; the
                // weights are left zero outside them for the weighted sums.
                for (std::int64_t r = 0; r < queries; ++r) {
                    const std::int64_t a = from[size_t(r)], b = to[size_t(r)];
                    float* s = scores.data() + r * kPositionBlock;
                    if (a >= b) {
                        std::fill(s, s + kPositionBlock, 0.0f);
                        continue;
                    }
                    const auto* qr = queryRow(r);
                    for (std::int64_t j = a; j < b; ++j)
                        s[j - j0] = rows.dot(qr, rows.key(j, kvh)) * scale;
                    float blockBest = -INFINITY;
                    for (std::int64_t j = a; j < b; ++j)
                        blockBest = std::max(blockBest, s[j - j0]);
                    float* o = acc.data() + r * headDim;
                    const float top = std::max(best[size_t(r)], blockBest);
                    if (top > best[size_t(r)]) {
                        const float shrink = std::exp(best[size_t(r)] - top); // 0 before the first block
                        if (total[size_t(r)] > 0) {
                            for (int i = 0; i < headDim; ++i)
                                o[i] *= shrink;
                            total[size_t(r)] *= shrink;
                        }
                        best[size_t(r)] = top;
                    }
                    expShifted(s + (a - j0), top, b - a);
                    for (std::int64_t j = a; j < b; ++j)
                        total[size_t(r)] += s[j - j0];
                    std::fill(s, s + (a - j0), 0.0f);
                    std::fill(s + (b - j0), s + kPositionBlock, 0.0f);
                }
                addValues(rows, scores.data(), from.data(), to.data(), queries, j0, kvh, acc.data());
            }
            writeNormalised(acc.data(), total.data(), queries, t0, group, qHeads, kvh, headDim, out);
        }
    });
}

// A key head's row in the cache is a short stretch every few kilobytes, which the hardware prefetcher
// does not follow: a token's attention would wait on memory latency rather than bandwidth. Each loop
// over positions asks for the row a few positions ahead.
constexpr std::int64_t kRowsAhead = 4;

template <class T>
void fetchRow(const T* row, int headDim)
{
    const char* bytes = reinterpret_cast<const char*>(row);
    for (std::size_t offset = 0; offset < sizeof(T) * std::size_t(headDim); offset += 64)
        __builtin_prefetch(bytes + offset, 0, 3);
}

// Each query on its own (a token, or a few).
template <class Rows>
void attendEach(const Rows& rows, std::int64_t tokens, int qHeads, int kvHeads, int headDim, int window, float scale,
                float* out)
{
    const std::int64_t start = rows.start;
    const int group = qHeads / kvHeads;

    // One item per (token, key head, block of positions): the query heads sharing a key head read
    // each cached row once, and a single token's positions are cut into blocks of at least 16 so
    // that all threads share the cache (read from memory at each token, even when short). Each
    // block keeps its softmax partials (max, sum, weighted values), merged below when there is more
    // than one.
    const int threads = Team::size();
    const std::int64_t longest = window > 0 ? std::min<std::int64_t>(window, start + tokens) : start + tokens;
    const std::int64_t blocks = attentionBlocks(tokens * kvHeads, threads, longest);
    const std::int64_t items = tokens * kvHeads * blocks;
    std::vector<float> partMax, partSum, partOut;
    if (blocks > 1) {
        partMax.resize(static_cast<std::size_t>(items * group));
        partSum.resize(partMax.size());
        partOut.resize(partMax.size() * static_cast<std::size_t>(headDim));
    }
    Team::parallelFor(items, [&](std::int64_t begin, std::int64_t end) {
        thread_local std::vector<float> scores, best;
        thread_local std::vector<float*> o;
        thread_local std::vector<double> total;
        for (std::int64_t item = begin; item < end; ++item) {
            const std::int64_t t = item / (kvHeads * blocks);
            const int kvh = static_cast<int>(item / blocks % kvHeads);
            const std::int64_t block = item % blocks;
            const std::int64_t p = start + t;
            const std::int64_t first = window > 0 ? std::max<std::int64_t>(0, p - window + 1) : 0;
            const std::int64_t n = p - first + 1;
            const std::int64_t j0 = first + n * block / blocks, j1 = first + n * (block + 1) / blocks;
            const std::int64_t len = j1 - j0;
            const int h0 = kvh * group;
            scores.resize(static_cast<std::size_t>(len * group));
            for (std::int64_t j = j0; j < j1; ++j) {
                const auto* kr = rows.key(j, kvh);
                if (j + kRowsAhead < j1)
                    fetchRow(rows.key(j + kRowsAhead, kvh), headDim);
                for (int g = 0; g < group; ++g)
                    scores[size_t(g * len + (j - j0))] = rows.dot(rows.query(t * qHeads + h0 + g), kr) * scale;
            }
            o.resize(size_t(group));
            best.resize(size_t(group));
            total.resize(size_t(group));
            for (int g = 0; g < group; ++g) {
                float* sg = scores.data() + g * len;
                best[g] = -INFINITY;
                for (std::int64_t i = 0; i < len; ++i)
                    best[g] = std::max(best[g], sg[i]);
                total[g] = 0;
                expShifted(sg, best[g], len);
                for (std::int64_t i = 0; i < len; ++i)
                    total[g] += sg[i];
                // One block writes the normalised output; several keep unnormalised sums.
                if (blocks == 1) {
                    const float norm = static_cast<float>(1.0 / total[g]);
                    for (std::int64_t i = 0; i < len; ++i)
                        sg[i] *= norm;
                    o[g] = out + (t * qHeads + h0 + g) * headDim;
                } else {
                    const std::int64_t slot = item * group + g;
                    partMax[size_t(slot)] = best[g];
                    partSum[size_t(slot)] = static_cast<float>(total[g]);
                    o[g] = partOut.data() + slot * headDim;
                }
                std::fill(o[g], o[g] + headDim, 0.0f);
            }
            for (std::int64_t j = j0; j < j1; ++j) {
                const auto* vr = rows.value(j, kvh);
                if (j + kRowsAhead < j1)
                    fetchRow(rows.value(j + kRowsAhead, kvh), headDim);
                for (int g = 0; g < group; ++g)
                    rows.addScaled(o[g], vr, scores[size_t(g * len + (j - j0))]);
            }
        }
    });
    if (blocks > 1) {
        for (std::int64_t t = 0; t < tokens; ++t)
            for (int h = 0; h < qHeads; ++h) {
                const int kvh = h / group, g = h % group;
                auto slot = [&](std::int64_t b) { return ((t * kvHeads + kvh) * blocks + b) * group + g; };
                float best = -INFINITY;
                for (std::int64_t b = 0; b < blocks; ++b)
                    if (partSum[size_t(slot(b))] > 0)
                        best = std::max(best, partMax[size_t(slot(b))]);
                double total = 0;
                for (std::int64_t b = 0; b < blocks; ++b)
                    if (partSum[size_t(slot(b))] > 0)
                        total += double(partSum[size_t(slot(b))]) * std::exp(double(partMax[size_t(slot(b))] - best));
                float* o = out + (t * qHeads + h) * headDim;
                std::fill(o, o + headDim, 0.0f);
                for (std::int64_t b = 0; b < blocks; ++b)
                    if (partSum[size_t(slot(b))] > 0)
                        addScaledRow(o, partOut.data() + slot(b) * headDim,
                                     static_cast<float>(std::exp(double(partMax[size_t(slot(b))] - best)) / total),
                                     headDim);
            }
    }
}

// The blocked form over float32 rows as a whole where the instruction set has one.
template <class Rows>
void run(const Rows& rows, const AttentionStep& s, bool blocked, float* out)
{
    if constexpr (std::is_same_v<Rows, FloatRows>) {
        if (blocked && activeIsa() == Isa::avx512 && s.headDim % 64 == 0) {
            avx512AttentionKernels().blocked(rows, s.tokens, s.qHeads, s.kvHeads, s.headDim, s.window, s.scale, out);
            return;
        }
        if (!blocked && activeIsa() == Isa::avx512 && s.headDim % 64 == 0) {
            attendEachAvx512(rows, s.tokens, s.qHeads, s.kvHeads, s.headDim, s.window, s.scale, out);
            return;
        }
    }
    if (blocked)
        attendBlocked(rows, s.tokens, s.qHeads, s.kvHeads, s.headDim, s.window, s.scale, out);
    else
        attendEach(rows, s.tokens, s.qHeads, s.kvHeads, s.headDim, s.window, s.scale, out);
}

} // namespace

// The shortest blocks a finer cut among equally balanced ones may leave.
constexpr std::int64_t kFinerCutPositions = 128;

std::int64_t attentionBlocks(std::int64_t heads, int threads, std::int64_t longest)
{
    if (heads >= 2 * std::int64_t(threads))
        return 1;
    const std::int64_t most =
        std::clamp<std::int64_t>((2 * threads + heads - 1) / heads, 1, std::max<std::int64_t>(1, longest / 16));
    // A step lasts as long as its busiest thread: rounds(b) items of 1/b of a head each. With 4
    // key heads on 8 threads, 3 blocks (12 items) would leave half the threads waiting on the other
    // half's second item, where 2 blocks end together. Among equals the finer cut lets the others
    // take over from a thread that falls behind, but each block also starts its streams anew and
    // adds a partial to merge: it is kept only while its blocks stay long. One token on 8 threads
    // took 0.8 of the time in 8 blocks as in 16 over 512 positions, and 0.9 over 1024.
    const auto rounds = [&](std::int64_t b) { return (heads * b + threads - 1) / threads; };
    std::int64_t blocks = 1;
    for (std::int64_t b = 2; b <= most; ++b) {
        const std::int64_t now = rounds(b) * blocks, before = rounds(blocks) * b;
        if (now < before || (now == before && longest / b >= kFinerCutPositions))
            blocks = b;
    }
    return blocks;
}

bool bf16DotsAvailable()
{
    static const bool bf16 = __builtin_cpu_supports("avx512bf16");
    return bf16 && activeIsa() == Isa::avx512;
}

void roundToBf16(const float* x, std::uint16_t* y, std::int64_t n)
{
    bf16Kernels().round(x, y, n);
}

void attendRows(const AttentionStep& s, bool blocked, float* out)
{
    const std::int64_t width = std::int64_t(s.kvHeads) * s.headDim;
    if (s.bf16) {
        using Row = const std::uint16_t*;
        run(Bf16Rows{Row(s.q), Row(s.k), Row(s.v), Row(s.cacheKeys), Row(s.cacheValues), s.capacity, s.start, width,
                     s.headDim, bf16Kernels()},
            s, blocked, out);
    } else {
        using Row = const float*;
        run(FloatRows{Row(s.q), Row(s.k), Row(s.v), Row(s.cacheKeys), Row(s.cacheValues), s.capacity, s.start, width,
                      s.headDim, dotFor(s.headDim)},
            s, blocked, out);
    }
}

} // namespace parlune::tensor::kernels
