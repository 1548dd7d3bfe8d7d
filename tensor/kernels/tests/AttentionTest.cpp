// Attention against a direct float64 computation on every instruction set this CPU has, over caches
// long enough that one token's positions are shared out in blocks, with and without a sliding window
// and a wrapping ring, each query on its own and in blocks of queries.

#include "tensor/kernels/Attention.h"

#include "IsaTesting.h"
#include "tensor/kernels/Kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <type_traits>
#include <vector>

namespace parlune::tensor::kernels {
namespace {

// The cut of one token's positions decides how long the step's busiest thread works; the table
// holds the counts where a plain "two items per thread" or "a multiple of the threads" goes wrong.
TEST(Attention, BlocksShareOutEvenlyOverTheThreads)
{
    struct Case {
        std::int64_t heads;
        int threads;
        std::int64_t longest, blocks;
    };
    const Case cases[] = {
        {4, 8, 4096, 4}, // 16 items, two each
        {4, 8, 48, 2},   // at most 3 blocks of 16: 12 items would take two rounds of thirds
        {4, 7, 4096, 3}, // 12 items in two rounds of thirds beat 16 in three rounds of quarters
        {4, 3, 4096, 2}, // 8 items in three rounds of halves beat 4 in two whole rounds
        {4, 5, 4096, 3}, // all cuts take one head's time; the finest is kept
        {4, 8, 20, 1},   // too few positions to cut
        {16, 8, 4096, 1},   {1, 1, 4096, 2},
        {3, 8, 1 << 20, 5},                   // 15 items in two rounds of fifths: no multiple of 8 is within 6 blocks
        {1, 8, 512, 8},                       // 16 blocks end as soon, but of 32 positions each
        {1, 8, 1024, 8},    {1, 8, 2048, 16}, // the finer cut once its blocks hold 128 positions
        {1, 4, 512, 4},
    };
    for (const Case& c : cases)
        EXPECT_EQ(attentionBlocks(c.heads, c.threads, c.longest), c.blocks)
            << c.heads << " heads on " << c.threads << " threads over " << c.longest << " positions";
}

struct AttentionCase {
    int window;
    std::int64_t capacity, cached, tokens;
};

const std::vector<AttentionCase>& attentionCases()
{
    static const std::vector<AttentionCase> cases = {
        {0, 0, 700, 1},     // one token over a long cache: blocks of positions merged
        {0, 0, 500, 3},     // a few tokens, each seeing one more position than the last
        {256, 256, 900, 1}, // sliding window over a ring that has wrapped
        {256, 256, 300, 2},
        {0, 0, 5, 7}, // short prompt step: one block
        // Prompt chunks: blocks of queries with a ragged last one, after a cache or from nothing,
        // a window shorter than the chunk over a ring that wraps inside it.
        {0, 0, 0, 45},
        {0, 0, 37, 70},
        {24, 24, 50, 61},
        {40, 64, 130, 33},
    };
    return cases;
}

// Softmax attention of query row (t, h) in float64 over the visible positions of keys and values
// [position][kvHeads·D], the query at position cached + t.
std::vector<double> directAttention(const std::vector<float>& q, const std::vector<float>& keys,
                                    const std::vector<float>& values, const AttentionCase& c, std::int64_t t, int h,
                                    int qHeads, int kvHeads, int D, float scale)
{
    const std::int64_t width = std::int64_t(kvHeads) * D;
    const std::int64_t p = c.cached + t, first = c.window ? std::max<std::int64_t>(0, p - c.window + 1) : 0;
    const int kvh = h / (qHeads / kvHeads);
    std::vector<double> s;
    double best = -INFINITY, sum = 0;
    for (std::int64_t j = first; j <= p; ++j) {
        double dotv = 0;
        for (int i = 0; i < D; ++i)
            dotv += double(q[size_t((t * qHeads + h) * D + i)]) * keys[size_t(j * width + kvh * D + i)];
        s.push_back(dotv * scale);
        best = std::max(best, s.back());
    }
    for (double& x : s)
        sum += x = std::exp(x - best);
    std::vector<double> out(size_t(D), 0.0);
    for (int i = 0; i < D; ++i)
        for (std::int64_t j = first; j <= p; ++j)
            out[size_t(i)] += s[size_t(j - first)] / sum * values[size_t(j * width + kvh * D + i)];
    return out;
}

// The first `cached` positions of keys and values [position][width] as a cache holds them: rows in
// order, or a ring of `capacity` rows holding the last of them (position p at row p % capacity).
template <class T>
std::vector<T> cacheRows(const std::vector<T>& rows, std::int64_t width, std::int64_t cached, std::int64_t capacity)
{
    if (!capacity)
        return std::vector<T>(rows.begin(), rows.begin() + cached * width);
    std::vector<T> ring(size_t(capacity * width));
    for (std::int64_t p = std::max<std::int64_t>(0, cached - capacity); p < cached; ++p)
        std::copy_n(rows.begin() + p * width, width, ring.begin() + (p % capacity) * width);
    return ring;
}

// Attention of the chunk after c.cached positions, in float32 or over rows already in bfloat16.
template <class T>
std::vector<float> attendChunk(const std::vector<T>& q, const std::vector<T>& keys, const std::vector<T>& values,
                               const AttentionCase& c, int qHeads, int kvHeads, int D, float scale, bool blocked)
{
    const std::int64_t width = std::int64_t(kvHeads) * D;
    const std::vector<T> cacheKeys = cacheRows(keys, width, c.cached, c.capacity);
    const std::vector<T> cacheValues = cacheRows(values, width, c.cached, c.capacity);
    AttentionStep step;
    step.q = q.data();
    step.k = keys.data() + c.cached * width;
    step.v = values.data() + c.cached * width;
    step.cacheKeys = cacheKeys.data();
    step.cacheValues = cacheValues.data();
    step.capacity = c.capacity;
    step.start = c.cached;
    step.tokens = c.tokens;
    step.qHeads = qHeads;
    step.kvHeads = kvHeads;
    step.headDim = D;
    step.window = c.window;
    step.scale = scale;
    step.bf16 = std::is_same_v<T, std::uint16_t>;
    std::vector<float> out(q.size());
    attendRows(step, blocked, out.data());
    return out;
}

TEST(Attention, MatchesDirectSoftmaxOverTheVisiblePositions)
{
    // Head widths of three AVX-512 rows (a pair and one over), and of two runs of 64 that the blocked
    // form's weighted sums keep in registers. Groups of 1 to 8 query heads a key head: the per-query
    // form over whole rows scores a group's heads in runs of 4, 3, 2 or 1.
    struct Heads {
        int qHeads, kvHeads;
    };
    const Heads shapes[] = {{4, 2}, {2, 2}, {3, 1}, {8, 2}, {8, 1}};
    const auto& cases = attentionCases();
    const tests::IsaGuard guard;
    for (const auto [qHeads, kvHeads] : shapes)
        for (const int D : {48, 128})
            for (Isa isa : tests::availableIsas())
                for (const bool blocked : {false, true}) {
                    setIsa(isa);
                    const std::int64_t width = kvHeads * D;
                    for (const AttentionCase& c : cases) {
                        std::mt19937 random(5);
                        std::normal_distribution<float> d(0.0f, 1.0f);
                        const std::int64_t total = c.cached + c.tokens;
                        std::vector<float> keys(size_t(total * width)), values(keys.size()),
                            q(size_t(c.tokens * qHeads * D));
                        for (float& x : keys)
                            x = d(random);
                        for (float& x : values)
                            x = d(random);
                        for (float& x : q)
                            x = d(random);
                        const float scale = 0.25f;
                        const std::vector<float> out =
                            attendChunk(q, keys, values, c, qHeads, kvHeads, D, scale, blocked);
                        for (std::int64_t t = 0; t < c.tokens; ++t)
                            for (int h = 0; h < qHeads; ++h) {
                                const std::vector<double> want =
                                    directAttention(q, keys, values, c, t, h, qHeads, kvHeads, D, scale);
                                for (int i = 0; i < D; ++i) {
                                    ASSERT_NEAR(out[size_t((t * qHeads + h) * D + i)], want[size_t(i)], 1e-5)
                                        << (blocked ? "blocked" : "per query") << " isa " << int(isa) << " heads "
                                        << qHeads << "/" << kvHeads << " width " << D << " window " << c.window
                                        << " cached " << c.cached << " token " << t << " head " << h;
                                }
                            }
                    }
                }
}

// bfloat16 rows: the output is that of the queries, keys and values rounded to bfloat16 (within
// float32 sums), whether a position came in the chunk or before it, with the BF16 instructions and
// without; and it stays within 0.02 of the float32 rows' output at these magnitudes (unit normal
// rows, head width 48, scale 1/4).
TEST(Attention, Bf16CacheAttendsOverRoundedRowsNearTheFloatCache)
{
    const int qHeads = 4, kvHeads = 2, D = 48; // a pair of BF16 dot instructions' 32 values, and 16 over
    const std::int64_t width = kvHeads * D;
    const float scale = 0.25f;
    const auto rounded = [](std::vector<float> x) {
        for (float& v : x)
            v = bf16ToFloat(floatToBf16(v));
        return x;
    };
    const auto toBf16 = [](const std::vector<float>& x) {
        std::vector<std::uint16_t> y(x.size());
        roundToBf16(x.data(), y.data(), std::int64_t(x.size()));
        return y;
    };
    const tests::IsaGuard guard;
    for (Isa isa : tests::availableIsas())
        for (const bool blocked : {false, true}) {
            setIsa(isa);
            for (const AttentionCase& c : attentionCases()) {
                std::mt19937 random(11);
                std::normal_distribution<float> d(0.0f, 1.0f);
                const std::int64_t total = c.cached + c.tokens;
                std::vector<float> keys(size_t(total * width)), values(keys.size()), q(size_t(c.tokens * qHeads * D));
                for (auto* a : {&keys, &values, &q})
                    for (float& x : *a)
                        x = d(random);
                const std::vector<float> half =
                    attendChunk(toBf16(q), toBf16(keys), toBf16(values), c, qHeads, kvHeads, D, scale, blocked);
                const std::vector<float> full = attendChunk(q, keys, values, c, qHeads, kvHeads, D, scale, blocked);
                const std::vector<float> q16 = rounded(q), keys16 = rounded(keys), values16 = rounded(values);
                double largest = 0;
                for (std::int64_t t = 0; t < c.tokens; ++t)
                    for (int h = 0; h < qHeads; ++h) {
                        const std::vector<double> want =
                            directAttention(q16, keys16, values16, c, t, h, qHeads, kvHeads, D, scale);
                        for (int i = 0; i < D; ++i) {
                            const std::size_t at = size_t((t * qHeads + h) * D + i);
                            ASSERT_NEAR(half[at], want[size_t(i)], 1e-5)
                                << (bf16DotsAvailable() ? "BF16 " : "portable ") << (blocked ? "blocked" : "per query")
                                << " isa " << int(isa) << " window " << c.window << " cached " << c.cached << " token "
                                << t << " head " << h;
                            largest = std::max(largest, double(std::abs(half[at] - full[at])));
                        }
                    }
                EXPECT_LT(largest, 0.02) << "window " << c.window << " cached " << c.cached;
            }
        }
}

} // namespace
} // namespace parlune::tensor::kernels
