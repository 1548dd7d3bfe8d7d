#pragma once

// Building blocks shared by the decoders: norms, rotary embeddings, cached attention and the
// projections over tensor/ layers, built on tensor/kernels. Activations are float32 rows
// [tokens, features].

#include "tensor/kernels/Gates.h"
#include "tensor/kernels/RowNorm.h"
#include "tensor/kernels/Team.h"
#include "tensor/Array.h"
#include "tensor/Layers.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace parlune::language_model::detail {

using tensor::Array;
using tensor::kernels::Team;

// Resizes a prompt's row buffer to n values. A buffer that has to grow by megabytes gets its new block
// advised for transparent huge pages before it is zeroed: a forward pass's buffers (some 90 MB at
// 512 tokens of a 4B model) are new pages on the calling thread, which cleared them 4 KiB at a time.
void resizeRows(std::vector<float>& v, std::size_t n);

// Runs a (possibly quantised) linear layer over rows x [T, in] and returns [T, out]. For one row,
// `next` describes what the step after it reads (Team::parallel).
std::vector<float> project(const tensor::Linear& layer, const std::vector<float>& x, std::int64_t rows,
                           const Team::Prefetch* next = nullptr);
// The same into y, resized to [T, out]. A prompt's rows are megabytes: a buffer the caller keeps from
// one layer to the next is faulted in and zeroed once, where a fresh one costs that serial pass at
// every layer (30 % of the samples of a 512-token prompt on 8 threads, measured).
void projectInto(const tensor::Linear& layer, const std::vector<float>& x, std::int64_t rows, std::vector<float>& y,
                 const Team::Prefetch* next = nullptr);
// residual [T, out] += x [T, in] · Wᵀ; for several rows the product is made in `product` first.
void projectAdd(const tensor::Linear& layer, const std::vector<float>& x, std::int64_t rows, float* residual,
                std::vector<float>& product, const Team::Prefetch* next = nullptr);

// An input made as rmsNorm(source)·weight over rows of the layer's input width (with an addend, of
// source + rmsNorm(addend)·addendWeight, also written to `updated`): for one row the threads of the
// products' step make it themselves (RowBatch::normalizedInput).
using tensor::kernels::InputNorm;
// y ← act(y)·u over n values: the gates of the two families' MLPs.
using GatedActivation = void (*)(float* y, const float* u, std::int64_t n);

// Makes rows of x from `norm` (on all threads for a prompt's rows).
void makeInput(const InputNorm& norm, float* x, std::int64_t rows, std::int64_t dims);

// Several layers over the same rows x [T, in], each output sized by its layer. For one row the
// products share one parallel step. With `norm`, x is first made from it (x is resized; for one
// row it may be left unwritten); for several rows, the step that makes x also rounds it for the
// packed products.
void projectEach(std::initializer_list<std::pair<const tensor::Linear*, std::vector<float>*>> outputs,
                 std::vector<float>& x, std::int64_t rows, const Team::Prefetch* next = nullptr,
                 const InputNorm* norm = nullptr);
// y ← act(y)·u over rows y, u [T, in] (T > 1), then y · Wᵀ into `product` [T, out], added to
// `residual` when there is one. The step that gates the rows also rounds them for a packed product.
void projectGated(const tensor::Linear& layer, std::vector<float>& y, const std::vector<float>& u, std::int64_t rows,
                  GatedActivation activation, std::vector<float>& product, float* residual);
// Rows of the embedding matrix at `ids` as float32 [T, dims].
std::vector<float> embed(const tensor::Embedding& layer, const std::vector<std::int32_t>& ids);
// x [T, dims] · Eᵀ for the embedding used as the output layer.
std::vector<float> embeddingAsLinear(const tensor::Embedding& layer, const std::vector<float>& x, std::int64_t rows);

// Norm weights as float32, with one added for zero-centred weights.
std::vector<float> normWeights(const Array& weight, bool addOne);
// y = x·rsqrt(mean(x²)+eps)·w over rows of `dim`; x and y may be the same buffer.
void rmsNorm(const float* x, float* y, std::int64_t rows, std::int64_t dim, const float* w, float eps);

// Rotates the first rotaryDims features of each head (pairs i and i + rotaryDims/2) of
// x [T, heads, headDim] for positions start, start+1, …; angle = position · base^(−2i/rotaryDims) / scale.
void applyRope(float* x, std::int64_t tokens, int heads, int headDim, int rotaryDims, std::int64_t start, float base,
               float scale);
// rmsNorm of every head of q [T, qHeads, headDim] and k [T, kvHeads, headDim] with the weights wQ and
// wK, then applyRope on both: for a prompt chunk one parallel step over its tokens in place of four.
void normAndRotate(float* q, float* k, std::int64_t tokens, int qHeads, int kvHeads, int headDim, const float* wQ,
                   const float* wK, float eps, int rotaryDims, std::int64_t start, float base, float scale);

// Storage for a cache's rows. From 4 MiB on it is anonymous memory on 2 MiB boundaries advised for
// transparent huge pages, and new elements are left uninitialised (a cache writes each row before it
// reads it): a 512-token prompt of a 4B model gives its caches some 250 MB, which as zeroed 4 KiB
// pages the calling thread faulted in and cleared while the other threads waited.
void* allocateCacheBytes(std::size_t bytes);
void releaseCacheBytes(void* p, std::size_t bytes) noexcept;
// The block p of `bytes` (from allocateCacheBytes, or null with `bytes` 0) made `grown` bytes long,
// its bytes as they were: a block of huge pages keeps its pages, which move to a longer mapping (the
// kernel moves their page tables, nothing is copied), where a copy into new storage faulted in the
// new pages and copied every row held on one thread while the others waited. Throws std::bad_alloc;
// p then stays as it was.
void* growCacheBytes(void* p, std::size_t bytes, std::size_t grown);

// A cache's rows as a growable array of T (float or bfloat16 bits) in that storage: grow() keeps the
// elements held and leaves new ones uninitialised. A copy is made of the first `used` elements
// alone, with the same room: copying the room would fault in pages nothing has written.
template <class T>
class CacheRows {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    CacheRows() = default;
    CacheRows(const CacheRows& other, std::size_t used)
    {
        grow(other.m_size);
        if (const std::size_t n = std::min(used, m_size))
            std::memcpy(m_data, other.m_data, n * sizeof(T));
    }
    CacheRows(CacheRows&& other) noexcept
        : m_data(std::exchange(other.m_data, nullptr)), m_size(std::exchange(other.m_size, 0))
    {
    }
    CacheRows& operator=(CacheRows other) noexcept
    {
        std::swap(m_data, other.m_data);
        std::swap(m_size, other.m_size);
        return *this;
    }
    ~CacheRows()
    {
        if (m_data)
            releaseCacheBytes(m_data, m_size * sizeof(T));
    }

    T* data() { return m_data; }
    const T* data() const { return m_data; }
    std::size_t size() const { return m_size; }
    // Makes room for n elements; no fewer than are held.
    void grow(std::size_t n)
    {
        if (n <= m_size)
            return;
        m_data = static_cast<T*>(growCacheBytes(m_data, m_size * sizeof(T), n * sizeof(T)));
        m_size = n;
    }

private:
    T* m_data = nullptr;
    std::size_t m_size = 0;
};

// Keys and values of one attention layer, [position][kvHeads·headDim]. With a capacity the cache is a
// ring keeping the last `capacity` positions (enough for a sliding window of that size).
//
// With `bf16` set before the first append, the cache holds them as bfloat16 (keys16, values16, the
// float32 vectors stay empty): attention then reads half the bytes, rounds the queries and the
// chunk's own keys and values to bfloat16 as well and takes its dot products in BF16, with the
// processor's BF16 instructions where it has them (bf16AttentionAvailable). Scores, softmax and the
// weighted sums stay float32.
//
// A growth makes room for twice the positions it needs (within a ring's capacity): the room a prompt
// leaves takes its answer's first tokens, which otherwise began by growing every layer's cache (a
// 512-token prompt's first answer token copied 136 MB of Gemma 3's rows and faulted in their new
// pages). Room not yet written to is address space only; a copy copies the rows held, not the room.
struct KVCache {
    std::int64_t capacity = 0; // 0 = unbounded
    std::int64_t width = 0;
    std::int64_t length = 0; // positions appended so far
    bool bf16 = false;
    CacheRows<float> keys, values;
    CacheRows<std::uint16_t> keys16, values16;

    KVCache() = default;
    KVCache(const KVCache& other);
    KVCache& operator=(const KVCache& other) { return *this = KVCache(other); }
    KVCache(KVCache&&) noexcept = default;
    KVCache& operator=(KVCache&&) noexcept = default;

    const float* key(std::int64_t position) const { return keys.data() + slot(position) * width; }
    const float* value(std::int64_t position) const { return values.data() + slot(position) * width; }
    const std::uint16_t* key16(std::int64_t position) const { return keys16.data() + slot(position) * width; }
    const std::uint16_t* value16(std::int64_t position) const { return values16.data() + slot(position) * width; }
    std::int64_t slot(std::int64_t position) const { return capacity ? position % capacity : position; }
    // Rows the cache holds once it has taken `positions` positions.
    std::int64_t rowsHeld(std::int64_t positions) const { return capacity ? std::min(positions, capacity) : positions; }
    void append(const float* k, const float* v, std::int64_t tokens);
};

// True when the active instruction set is AVX-512 and the processor has its BF16 dot products.
bool bf16AttentionAvailable();
// Whether the decoders' new sequences keep bfloat16 caches: off by default (the float32 cache keeps
// a decoder's logits within float32 rounding of the reference), and never where BF16 dot products
// are not available.
void setBf16Attention(bool on);
bool bf16Attention();

// How attend() goes through the positions: each query on its own (a token, or a few), or blocks of
// queries against blocks of positions, which reads each cached row once per block of queries
// instead of once per query (a prompt chunk). `automatic` takes blocks from kBlockedQueries tokens on.
enum class AttentionForm { automatic, perQuery, blocked };
inline constexpr std::int64_t kBlockedQueries = 16;

// Causal attention of q [T, qHeads, D] at positions cache.length … over the cached keys and the new
// k, v [T, kvHeads, D]; a window W lets a query at p see keys p−W < j ≤ p (0 = no window).
// Writes out [T, qHeads, D] and then appends k and v to the cache.
void attend(const float* q, const float* k, const float* v, std::int64_t tokens, int qHeads, int kvHeads, int headDim,
            KVCache& cache, int window, float scale, float* out, AttentionForm form = AttentionForm::automatic);

using tensor::kernels::geluTanhGate;
using tensor::kernels::sigmoidGate;
using tensor::kernels::siluGate;
float sigmoidf(float x);
float softplusf(float x);

} // namespace parlune::language_model::detail
