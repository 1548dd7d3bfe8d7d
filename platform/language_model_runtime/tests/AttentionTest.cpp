// Cached attention against a direct float64 computation, over caches long enough that one token's
// positions are shared out in blocks, with and without a sliding window and a wrapping ring, each
// query on its own and in blocks of queries.

#include "platform/language_model_runtime/DecoderOps.h"

#include "tensor/Array.h"
#include "tensor/kernels/Kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace parlune::language_model::detail {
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
        {3, 8, 1 << 20, 5}, // 15 items in two rounds of fifths: no multiple of 8 is within 6 blocks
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

// Prompt-sized chunks are copied into the cache on all threads and its storage is not zeroed: every
// position still held reads back as appended, through growth past the huge-page size (the old rows
// moved), a ring shorter than one chunk, and a bfloat16 cache.
TEST(Attention, CacheHoldsEveryAppendedChunkWhole)
{
    struct Case {
        std::int64_t capacity;
        bool bf16;
        std::vector<std::int64_t> chunks;
    };
    const std::int64_t width = 1024;
    const Case cases[] = {
        {0, false, {600, 1, 900, 300}}, // grows from 2.4 to 7.2 MB
        {700, false, {1000, 500, 1}},   // the first chunk alone overfills the ring
        {0, true, {300, 1200, 17}},
        {512, true, {513, 511}},
    };
    for (const Case& c : cases) {
        KVCache cache;
        cache.width = width;
        cache.capacity = c.capacity;
        cache.bf16 = c.bf16;
        std::int64_t total = 0;
        for (std::int64_t n : c.chunks)
            total += n;
        // Values that bfloat16 holds exactly, distinct per position and feature.
        const auto valueAt = [](std::int64_t p, std::int64_t i, int kind) {
            return float((p * 7 + i * 3 + kind) % 251) - 125.0f;
        };
        std::vector<float> keys(size_t(total * width)), values(keys.size());
        for (std::int64_t p = 0; p < total; ++p)
            for (std::int64_t i = 0; i < width; ++i) {
                keys[size_t(p * width + i)] = valueAt(p, i, 0);
                values[size_t(p * width + i)] = valueAt(p, i, 1);
            }
        std::int64_t at = 0;
        for (std::int64_t n : c.chunks) {
            cache.append(keys.data() + at * width, values.data() + at * width, n);
            at += n;
            ASSERT_EQ(cache.length, at);
            const std::int64_t first = c.capacity ? std::max<std::int64_t>(0, at - c.capacity) : 0;
            for (std::int64_t p = first; p < at; ++p)
                for (std::int64_t i = 0; i < width; i += 13) {
                    const float k = c.bf16 ? tensor::bf16ToFloat(cache.key16(p)[i]) : cache.key(p)[i];
                    const float v = c.bf16 ? tensor::bf16ToFloat(cache.value16(p)[i]) : cache.value(p)[i];
                    ASSERT_EQ(k, valueAt(p, i, 0)) << "capacity " << c.capacity << " position " << p << " after " << at;
                    ASSERT_EQ(v, valueAt(p, i, 1)) << "capacity " << c.capacity << " position " << p << " after " << at;
                }
        }
    }
}

TEST(Attention, MatchesDirectSoftmaxOverTheVisiblePositions)
{
    namespace kn = tensor::kernels;
    // Head widths of three AVX-512 rows (a pair and one over), and of two runs of 64 that the blocked
    // form's weighted sums keep in registers.
    const int qHeads = 4, kvHeads = 2;
    const auto& cases = attentionCases();
    const kn::Isa original = kn::activeIsa();
    for (const int D : {48, 128})
        for (kn::Isa isa : {kn::Isa::scalar, kn::Isa::avx2, kn::Isa::avx512})
            for (AttentionForm form : {AttentionForm::perQuery, AttentionForm::blocked}) {
                kn::setIsa(isa);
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
                    KVCache cache;
                    cache.width = width;
                    cache.capacity = c.capacity;
                    cache.append(keys.data(), values.data(), c.cached);
                    std::vector<float> out(q.size());
                    const float scale = 0.25f;
                    attend(q.data(), keys.data() + c.cached * width, values.data() + c.cached * width, c.tokens, qHeads,
                           kvHeads, D, cache, c.window, scale, out.data(), form);
                    EXPECT_EQ(cache.length, total);
                    for (std::int64_t t = 0; t < c.tokens; ++t)
                        for (int h = 0; h < qHeads; ++h) {
                            const std::vector<double> want =
                                directAttention(q, keys, values, c, t, h, qHeads, kvHeads, D, scale);
                            for (int i = 0; i < D; ++i) {
                                ASSERT_NEAR(out[size_t((t * qHeads + h) * D + i)], want[size_t(i)], 1e-5)
                                    << (form == AttentionForm::blocked ? "blocked" : "per query") << " width " << D
                                    << " window " << c.window << " cached " << c.cached << " token " << t << " head "
                                    << h;
                            }
                        }
                }
            }
    kn::setIsa(original);
}

// A bfloat16 cache: the output is that of the queries, keys and values rounded to bfloat16 (within
// float32 sums), whether a position came in the chunk or before it, with the BF16 instructions and
// without; and it stays within 0.02 of the float32 cache's output at these magnitudes (unit normal
// rows, head width 48, scale 1/4).
TEST(Attention, Bf16CacheAttendsOverRoundedRowsNearTheFloatCache)
{
    namespace kn = tensor::kernels;
    const int qHeads = 4, kvHeads = 2, D = 48; // a pair of BF16 dot instructions' 32 values, and 16 over
    const std::int64_t width = kvHeads * D;
    const float scale = 0.25f;
    const auto rounded = [](std::vector<float> x) {
        for (float& v : x)
            v = tensor::bf16ToFloat(tensor::floatToBf16(v));
        return x;
    };
    const kn::Isa original = kn::activeIsa();
    for (kn::Isa isa : {kn::Isa::avx2, kn::Isa::avx512})
        for (AttentionForm form : {AttentionForm::perQuery, AttentionForm::blocked}) {
            kn::setIsa(isa);
            for (const AttentionCase& c : attentionCases()) {
                std::mt19937 random(11);
                std::normal_distribution<float> d(0.0f, 1.0f);
                const std::int64_t total = c.cached + c.tokens;
                std::vector<float> keys(size_t(total * width)), values(keys.size()), q(size_t(c.tokens * qHeads * D));
                for (auto* a : {&keys, &values, &q})
                    for (float& x : *a)
                        x = d(random);
                const auto attendWith = [&](bool bf16) {
                    KVCache cache;
                    cache.width = width;
                    cache.capacity = c.capacity;
                    cache.bf16 = bf16;
                    cache.append(keys.data(), values.data(), c.cached);
                    std::vector<float> out(q.size());
                    attend(q.data(), keys.data() + c.cached * width, values.data() + c.cached * width, c.tokens, qHeads,
                           kvHeads, D, cache, c.window, scale, out.data(), form);
                    EXPECT_EQ(cache.length, total);
                    return out;
                };
                const std::vector<float> half = attendWith(true), full = attendWith(false);
                const std::vector<float> q16 = rounded(q), keys16 = rounded(keys), values16 = rounded(values);
                double largest = 0;
                for (std::int64_t t = 0; t < c.tokens; ++t)
                    for (int h = 0; h < qHeads; ++h) {
                        const std::vector<double> want =
                            directAttention(q16, keys16, values16, c, t, h, qHeads, kvHeads, D, scale);
                        for (int i = 0; i < D; ++i) {
                            const std::size_t at = size_t((t * qHeads + h) * D + i);
                            ASSERT_NEAR(half[at], want[size_t(i)], 1e-5)
                                << (isa == kn::Isa::avx512 ? "AVX-512 " : "portable ")
                                << (form == AttentionForm::blocked ? "blocked" : "per query") << " window " << c.window
                                << " cached " << c.cached << " token " << t << " head " << h;
                            largest = std::max(largest, double(std::abs(half[at] - full[at])));
                        }
                    }
                EXPECT_LT(largest, 0.02) << "window " << c.window << " cached " << c.cached;
            }
        }
    kn::setIsa(original);
}

} // namespace
} // namespace parlune::language_model::detail
