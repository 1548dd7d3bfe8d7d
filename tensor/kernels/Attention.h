#pragma once

// Causal attention of a chunk of queries over the keys and values a cache holds and the chunk's own,
// on the kernels' thread pool (a Team step when one runs). Rows are [position][kvHeads·headDim] for
// keys and values and [token][qHeads·headDim] for queries, in float32 or in bfloat16.

#include <cstdint>

namespace parlune::tensor::kernels {

// One step of attention: queries q [T, qHeads, headDim] at positions start … start + T − 1 over
// the keys and values of positions before `start`, rows of a cache (position p at row p, or at
// p % capacity in a ring of `capacity` rows), and the chunk's own k and v [T, kvHeads, headDim]
// from `start` on. A window W lets a query at p see keys p−W < j ≤ p (0 = no window). With bf16 every
// row is bfloat16 (uint16_t), scores, softmax and weighted sums staying float32.
struct AttentionStep {
    const void* q = nullptr;
    const void* k = nullptr;
    const void* v = nullptr;
    const void* cacheKeys = nullptr;
    const void* cacheValues = nullptr;
    std::int64_t capacity = 0; // 0 = unbounded
    std::int64_t start = 0;
    std::int64_t tokens = 0;
    int qHeads = 0, kvHeads = 0, headDim = 0;
    int window = 0;
    float scale = 1;
    bool bf16 = false;
};

// Writes out [T, qHeads, headDim]. `blocked` goes through blocks of queries against blocks of
// positions, which reads each row once per block of queries (a prompt chunk); otherwise each query
// on its own (a token, or a few).
void attendRows(const AttentionStep& step, bool blocked, float* out);

// How many blocks of positions each of `heads` (token, key head) pairs of a per-query step is cut
// into, for `threads` threads over `longest` visible positions: enough for every thread to have
// work, blocks of at least 16 positions, and a count that shares out evenly over the threads (of
// cuts that share out equally well, the finer one while its blocks keep 128 positions).
std::int64_t attentionBlocks(std::int64_t heads, int threads, std::int64_t longest);

// True when the active instruction set is AVX-512 and the processor has its BF16 dot products.
bool bf16DotsAvailable();
// y = x rounded to bfloat16 as bfloat16 steps round their rows: with the BF16 instructions where
// bf16DotsAvailable() (inputs below the normal range become zero), else as floatToBf16.
void roundToBf16(const float* x, std::uint16_t* y, std::int64_t n);

} // namespace parlune::tensor::kernels
