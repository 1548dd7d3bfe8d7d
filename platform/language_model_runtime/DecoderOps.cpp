#include "platform/language_model_runtime/DecoderOps.h"

#include "platform/language_model_runtime/RowBatch.h"
#include "tensor/kernels/Attention.h"
#include "tensor/kernels/HugePages.h"
#include "tensor/kernels/Kernels.h"
#include "tensor/kernels/RowNorm.h"
#include "tensor/kernels/Team.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>

namespace parlune::language_model::detail {

// Rows of a prompt are shared among the threads from this many values on; a token's few rows stay on
// the calling thread, where a parallel step would cost more than it saves.
constexpr std::int64_t kParallelValues = std::int64_t(1) << 16;

namespace {

std::atomic<bool> bf16AttentionOn{false};

std::vector<float> toVector(const Array& a)
{
    if (a.dtype() == tensor::DType::float32) {
        const float* p = a.data<float>();
        return std::vector<float>(p, p + a.size());
    }
    return a.toFloats();
}

// One input of several products of many rows, rounded to 8-bit levels once per group size for all
// the packed products that read it. Its buffers are kept per thread from one input to the next (a
// prompt's inputs are megabytes, fresh pages for each would be faulted in and zeroed).
class PackedInput {
public:
    PackedInput(const float* x, std::int64_t rows, std::int64_t dims) : m_x(x), m_rows(rows), m_dims(dims) {}
    ~PackedInput()
    {
        for (auto& r : m_rounded)
            spare().push_back(std::move(r));
    }
    PackedInput(const PackedInput&) = delete;
    PackedInput& operator=(const PackedInput&) = delete;

    std::int64_t rows() const { return m_rows; }

    // Runs make(begin, end), which writes rows [begin, end) of x, and rounds those rows to groups
    // of groupSize in the same parallel step, while they are still in the thread's cache: one pass
    // over the rows and one step fewer than making them and rounding them after.
    template <class Make>
    void makeRounded(int groupSize, Make&& make)
    {
        tensor::kernels::QuantizedRows& out = take();
        tensor::kernels::sizeRows(m_rows, m_dims, groupSize, out);
        Team::parallelFor(m_rows, [&](std::int64_t begin, std::int64_t end) {
            make(begin, end);
            tensor::kernels::quantizeRowRange(m_x, begin, end, out);
        });
    }

    const tensor::kernels::QuantizedRows& rounded(int groupSize)
    {
        for (const auto& r : m_rounded)
            if (r->groupSize == groupSize)
                return *r;
        tensor::kernels::QuantizedRows& r = take();
        tensor::kernels::quantizeRows(m_x, m_rows, m_dims, groupSize, r);
        return r;
    }

private:
    tensor::kernels::QuantizedRows& take()
    {
        std::vector<std::unique_ptr<tensor::kernels::QuantizedRows>>& pool = spare();
        if (pool.empty())
            pool.push_back(std::make_unique<tensor::kernels::QuantizedRows>());
        m_rounded.push_back(std::move(pool.back()));
        pool.pop_back();
        return *m_rounded.back();
    }

    static std::vector<std::unique_ptr<tensor::kernels::QuantizedRows>>& spare()
    {
        thread_local std::vector<std::unique_ptr<tensor::kernels::QuantizedRows>> pool;
        return pool;
    }

    const float* m_x;
    std::int64_t m_rows, m_dims;
    std::vector<std::unique_ptr<tensor::kernels::QuantizedRows>> m_rounded;
};

// y [rows, out] = x · Wᵀ over the layer's packed copy, straight into y, when the layer has a packed
// product for this many rows; false otherwise.
bool packedProject(const tensor::Linear& layer, PackedInput& in, std::vector<float>& y)
{
    const auto* q = dynamic_cast<const tensor::QuantizedLinear*>(&layer);
    if (!q)
        return false;
    const std::shared_ptr<const tensor::kernels::PackedWeights> packed = q->packedProduct(in.rows());
    if (!packed)
        return false;
    std::vector<float> bias;
    if (layer.hasBias())
        bias = layer.bias.toFloats();
    resizeRows(y, static_cast<std::size_t>(in.rows() * packed->N));
    tensor::kernels::packedMatmul(in.rounded(packed->q.groupSize), *packed, y.data(),
                                  bias.empty() ? nullptr : bias.data());
    return true;
}

// The group size that the layer's packed product for this many rows rounds its input to; 0 without one.
int packedGroupSize(const tensor::Linear& layer, std::int64_t rows)
{
    const auto* q = dynamic_cast<const tensor::QuantizedLinear*>(&layer);
    const std::shared_ptr<const tensor::kernels::PackedWeights> packed = q ? q->packedProduct(rows) : nullptr;
    return packed ? packed->q.groupSize : 0;
}

// residual += y over rows of `width`, on all threads for a prompt's rows.
void addRows(float* residual, const float* y, std::int64_t rows, std::int64_t width)
{
    auto add = [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t i = begin * width; i < end * width; ++i)
            residual[i] += y[i];
    };
    if (rows > 1 && rows * width >= kParallelValues)
        Team::parallelFor(rows, add);
    else
        add(0, rows);
}

// Every layer's product as one pool job over all their panels (packedMatmuls), when every layer has a
// packed product for this many rows in one group size; false, with nothing written, otherwise.
bool packedProjectEach(std::initializer_list<std::pair<const tensor::Linear*, std::vector<float>*>> outputs,
                       PackedInput& in)
{
    if (outputs.size() < 2)
        return false;
    std::vector<std::shared_ptr<const tensor::kernels::PackedWeights>> packed;
    std::vector<std::vector<float>> biases;
    for (const auto& [layer, y] : outputs) {
        const auto* q = dynamic_cast<const tensor::QuantizedLinear*>(layer);
        if (!q)
            return false;
        packed.push_back(q->packedProduct(in.rows()));
        if (!packed.back() || packed.back()->q.groupSize != packed.front()->q.groupSize)
            return false;
        biases.push_back(layer->hasBias() ? layer->bias.toFloats() : std::vector<float>());
    }
    std::vector<tensor::kernels::PackedProduct> products;
    std::size_t i = 0;
    for (const auto& [layer, y] : outputs) {
        resizeRows(*y, static_cast<std::size_t>(in.rows() * packed[i]->N));
        products.push_back({packed[i].get(), y->data(), biases[i].empty() ? nullptr : biases[i].data()});
        ++i;
    }
    tensor::kernels::packedMatmuls(in.rounded(packed.front()->q.groupSize), products.data(), int(products.size()));
    return true;
}

void projectRows(const tensor::Linear& layer, const std::vector<float>& x, std::int64_t rows, PackedInput& in,
                 std::vector<float>& y)
{
    if (packedProject(layer, in, y))
        return;
    const Array a =
        Array::view(std::shared_ptr<const void>(), x.data(), {rows, layer.inputDims()}, tensor::DType::float32);
    y = toVector(layer.forward(a));
}

} // namespace

void projectInto(const tensor::Linear& layer, const std::vector<float>& x, std::int64_t rows, std::vector<float>& y,
                 const Team::Prefetch* next)
{
    if (rows == 1) {
        y.resize(static_cast<std::size_t>(layer.outputDims()));
        RowBatch batch;
        batch.add(layer, x.data(), y.data());
        batch.run(next);
        return;
    }
    PackedInput in(x.data(), rows, layer.inputDims());
    projectRows(layer, x, rows, in, y);
}

std::vector<float> project(const tensor::Linear& layer, const std::vector<float>& x, std::int64_t rows,
                           const Team::Prefetch* next)
{
    std::vector<float> y;
    projectInto(layer, x, rows, y, next);
    return y;
}

void projectAdd(const tensor::Linear& layer, const std::vector<float>& x, std::int64_t rows, float* residual,
                std::vector<float>& product, const Team::Prefetch* next)
{
    if (rows == 1) {
        RowBatch batch;
        batch.addTo(layer, x.data(), residual);
        batch.run(next);
        return;
    }
    projectInto(layer, x, rows, product);
    addRows(residual, product.data(), rows, layer.outputDims());
}

void projectGated(const tensor::Linear& layer, std::vector<float>& y, const std::vector<float>& u, std::int64_t rows,
                  GatedActivation activation, std::vector<float>& product, float* residual)
{
    const std::int64_t width = layer.inputDims();
    auto gate = [&](std::int64_t begin, std::int64_t end) {
        activation(y.data() + begin * width, u.data() + begin * width, (end - begin) * width);
    };
    PackedInput in(y.data(), rows, width);
    if (const int groupSize = packedGroupSize(layer, rows))
        in.makeRounded(groupSize, gate);
    else
        Team::parallelFor(rows, gate);
    projectRows(layer, y, rows, in, product);
    if (residual)
        addRows(residual, product.data(), rows, layer.outputDims());
}

void projectEach(std::initializer_list<std::pair<const tensor::Linear*, std::vector<float>*>> outputs,
                 std::vector<float>& x, std::int64_t rows, const Team::Prefetch* next, const InputNorm* norm)
{
    const std::int64_t dims = outputs.begin()->first->inputDims();
    if (norm)
        resizeRows(x, static_cast<std::size_t>(rows * dims));
    if (rows != 1) {
        PackedInput in(x.data(), rows, dims);
        if (norm) {
            // Rounded in the making step only when every layer's packed product takes one group size.
            int groupSize = packedGroupSize(*outputs.begin()->first, rows);
            for (const auto& output : outputs)
                if (packedGroupSize(*output.first, rows) != groupSize)
                    groupSize = 0;
            if (groupSize > 0)
                in.makeRounded(groupSize, [&](std::int64_t begin, std::int64_t end) {
                    tensor::kernels::makeInputRows(*norm, x.data(), begin, end, dims);
                });
            else
                makeInput(*norm, x.data(), rows, dims);
        }
        if (packedProjectEach(outputs, in))
            return;
        for (const auto& [layer, y] : outputs)
            projectRows(*layer, x, rows, in, *y);
        return;
    }
    RowBatch batch;
    if (norm)
        batch.normalizedInput(x.data(), norm->source, norm->weight, norm->eps, std::int64_t(x.size()), norm->addend,
                              norm->addendWeight, norm->updated);
    for (const auto& [layer, y] : outputs) {
        y->resize(static_cast<std::size_t>(layer->outputDims()));
        batch.add(*layer, x.data(), y->data());
    }
    batch.run(next);
}

void makeInput(const InputNorm& norm, float* x, std::int64_t rows, std::int64_t dims)
{
    auto make = [&](std::int64_t begin, std::int64_t end) {
        tensor::kernels::makeInputRows(norm, x, begin, end, dims);
    };
    if (rows > 1 && rows * dims >= kParallelValues)
        Team::parallelFor(rows, make);
    else
        make(0, rows);
}

std::vector<float> embed(const tensor::Embedding& layer, const std::vector<std::int32_t>& ids)
{
    const Array idx = Array::fromInts(ids, {static_cast<std::int64_t>(ids.size())});
    if (const auto* q = dynamic_cast<const tensor::QuantizedEmbedding*>(&layer))
        return toVector(q->floatRows(idx));
    return toVector(layer.forward(idx));
}

std::vector<float> embeddingAsLinear(const tensor::Embedding& layer, const std::vector<float>& x, std::int64_t rows)
{
    if (rows == 1) {
        std::vector<float> y(static_cast<std::size_t>(layer.count()));
        RowBatch batch;
        batch.addEmbedding(layer, x.data(), y.data());
        batch.run();
        return y;
    }
    const Array in = Array::view(std::shared_ptr<const void>(), x.data(), {rows, layer.dims()}, tensor::DType::float32);
    return toVector(layer.asLinear(in));
}

std::vector<float> normWeights(const Array& weight, bool addOne)
{
    std::vector<float> w = weight.toFloats();
    if (addOne)
        for (float& v : w)
            v += 1.0f;
    return w;
}

namespace {

// Rows [begin, end) of rmsNorm, on the calling thread.
void normRows(const float* x, float* y, std::int64_t begin, std::int64_t end, std::int64_t dim, const float* w,
              float eps)
{
    tensor::kernels::rmsNormRows(x + begin * dim, y + begin * dim, end - begin, dim, w, eps);
}

// The angles of a run of positions, [position − start][rotaryDims / 2].
struct RopeTable {
    std::int64_t start = -1, tokens = 0;
    float base = 0, scale = 0;
    int rotaryDims = 0;
    std::vector<float> cosv, sinv;
};

// The angles are the same in every layer of a kind and for queries and keys: the last two tables
// made on this thread are kept (a token's, or a whole prompt chunk's). A new one is filled on all
// threads when `parallel`.
const RopeTable& ropeTable(std::int64_t tokens, int rotaryDims, std::int64_t start, float base, float scale,
                           bool parallel)
{
    thread_local RopeTable tables[2];
    thread_local int nextTable = 0;
    for (const RopeTable& c : tables)
        if (c.start == start && c.tokens == tokens && c.base == base && c.scale == scale && c.rotaryDims == rotaryDims)
            return c;
    const int half = rotaryDims / 2;
    RopeTable& table = tables[nextTable];
    nextTable = 1 - nextTable;
    table.start = start;
    table.tokens = tokens;
    table.base = base;
    table.scale = scale;
    table.rotaryDims = rotaryDims;
    table.cosv.resize(static_cast<std::size_t>(tokens * half));
    table.sinv.resize(static_cast<std::size_t>(tokens * half));
    std::vector<float> inv(static_cast<std::size_t>(half));
    for (int i = 0; i < half; ++i)
        inv[size_t(i)] = static_cast<float>(std::pow(double(base), -2.0 * i / rotaryDims) / scale);
    auto fill = [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t t = begin; t < end; ++t)
            for (int i = 0; i < half; ++i) {
                const double angle = double(start + t) * double(inv[size_t(i)]);
                table.cosv[size_t(t * half + i)] = static_cast<float>(std::cos(angle));
                table.sinv[size_t(t * half + i)] = static_cast<float>(std::sin(angle));
            }
    };
    if (parallel)
        Team::parallelFor(tokens, fill);
    else
        fill(0, tokens);
    return table;
}

// Tokens [begin, end) of applyRope, on the calling thread.
void rotateTokens(float* x, const RopeTable& table, std::int64_t begin, std::int64_t end, int heads, int headDim)
{
    const int half = table.rotaryDims / 2;
    for (std::int64_t t = begin; t < end; ++t) {
        const float* cosv = table.cosv.data() + t * half;
        const float* sinv = table.sinv.data() + t * half;
        for (int h = 0; h < heads; ++h) {
            float* v = x + (t * heads + h) * headDim;
            for (int i = 0; i < half; ++i) {
                const float a = v[i], b = v[i + half];
                v[i] = a * cosv[i] - b * sinv[i];
                v[i + half] = b * cosv[i] + a * sinv[i];
            }
        }
    }
}

} // namespace

void rmsNorm(const float* x, float* y, std::int64_t rows, std::int64_t dim, const float* w, float eps)
{
    if (rows > 1 && rows * dim >= kParallelValues)
        Team::parallelFor(rows, [&](std::int64_t begin, std::int64_t end) { normRows(x, y, begin, end, dim, w, eps); });
    else
        normRows(x, y, 0, rows, dim, w, eps);
}

void applyRope(float* x, std::int64_t tokens, int heads, int headDim, int rotaryDims, std::int64_t start, float base,
               float scale)
{
    if (rotaryDims / 2 == 0 || tokens <= 0)
        return;
    const bool parallel = tokens > 1 && tokens * heads * (rotaryDims / 2) >= kParallelValues;
    const RopeTable& table = ropeTable(tokens, rotaryDims, start, base, scale, parallel);
    if (parallel)
        Team::parallelFor(
            tokens, [&](std::int64_t begin, std::int64_t end) { rotateTokens(x, table, begin, end, heads, headDim); });
    else
        rotateTokens(x, table, 0, tokens, heads, headDim);
}

void normAndRotate(float* q, float* k, std::int64_t tokens, int qHeads, int kvHeads, int headDim, const float* wQ,
                   const float* wK, float eps, int rotaryDims, std::int64_t start, float base, float scale)
{
    if (tokens <= 0)
        return;
    const bool parallel = tokens > 1 && tokens * (qHeads + kvHeads) * headDim >= kParallelValues;
    const RopeTable* table =
        rotaryDims / 2 > 0 ? &ropeTable(tokens, rotaryDims, start, base, scale, parallel) : nullptr;
    auto run = [&](std::int64_t begin, std::int64_t end) {
        normRows(q, q, begin * qHeads, end * qHeads, headDim, wQ, eps);
        normRows(k, k, begin * kvHeads, end * kvHeads, headDim, wK, eps);
        if (table) {
            rotateTokens(q, *table, begin, end, qHeads, headDim);
            rotateTokens(k, *table, begin, end, kvHeads, headDim);
        }
    };
    if (parallel)
        Team::parallelFor(tokens, run);
    else
        run(0, tokens);
}

bool bf16AttentionAvailable()
{
    return tensor::kernels::bf16DotsAvailable();
}

void setBf16Attention(bool on)
{
    bf16AttentionOn.store(on, std::memory_order_relaxed);
}

bool bf16Attention()
{
    return bf16AttentionOn.load(std::memory_order_relaxed) && bf16AttentionAvailable();
}

namespace {

using tensor::kernels::kHugePage;
constexpr std::size_t kCacheHugeFrom = 2 * kHugePage;

} // namespace

void* allocateCacheBytes(std::size_t bytes)
{
    if (bytes < kCacheHugeFrom)
        return ::operator new(bytes);
    void* p = tensor::kernels::mapHugePages(tensor::kernels::roundToHugePages(bytes));
    if (!p)
        throw std::bad_alloc();
    return p;
}

void releaseCacheBytes(void* p, std::size_t bytes) noexcept
{
    if (bytes < kCacheHugeFrom)
        ::operator delete(p);
    else
        ::munmap(p, tensor::kernels::roundToHugePages(bytes));
}

void* growCacheBytes(void* p, std::size_t bytes, std::size_t grown)
{
    if (grown <= bytes)
        return p;
    if (p && bytes >= kCacheHugeFrom) {
        const std::size_t held = tensor::kernels::roundToHugePages(bytes);
        const std::size_t wanted = tensor::kernels::roundToHugePages(grown);
        if (wanted == held)
            return p;
        // The new place is reserved on 2 MiB boundaries, so that the pages moved there stay huge pages
        // (a place of the kernel's choosing may split them).
        void* target = tensor::kernels::mapHugePages(wanted);
        if (!target)
            throw std::bad_alloc();
        void* moved = ::mremap(p, held, wanted, MREMAP_MAYMOVE | MREMAP_FIXED, target);
        if (moved == MAP_FAILED) {
            ::munmap(target, wanted);
            throw std::bad_alloc();
        }
        return moved;
    }
    void* q = allocateCacheBytes(grown);
    if (bytes)
        std::memcpy(q, p, bytes);
    if (p)
        releaseCacheBytes(p, bytes);
    return q;
}

void resizeRows(std::vector<float>& v, std::size_t n)
{
    if (n > v.capacity() && n * sizeof(float) >= kCacheHugeFrom) {
        v.reserve(n);
        // The whole huge pages inside the block; the allocator's own pages at its ends stay as they are.
        const auto start = reinterpret_cast<std::uintptr_t>(v.data());
        const std::uintptr_t first = (start + kHugePage - 1) / kHugePage * kHugePage;
        const std::uintptr_t last = (start + n * sizeof(float)) / kHugePage * kHugePage;
        if (last > first)
            ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
    }
    v.resize(n);
}

namespace {

// A ring holds at most `capacity` rows and position p sits at row p until it is full, so it grows as
// an unbounded cache does, up to its capacity: a short sequence (a caption's translation) makes and
// copies rows for its own positions, where the whole window of a 4B model's sliding layers is some
// 240 MB.
template <class T>
void growRows(CacheRows<T>& keys, CacheRows<T>& values, std::int64_t capacity, std::int64_t width, std::int64_t held)
{
    const std::size_t need = static_cast<std::size_t>(held * width);
    if (std::min(keys.size(), values.size()) < need) {
        std::size_t grown = 2 * need;
        if (capacity)
            grown = std::min(grown, static_cast<std::size_t>(capacity * width));
        keys.grow(grown);
        values.grow(grown);
    }
}

} // namespace

KVCache::KVCache(const KVCache& other)
    : capacity(other.capacity), width(other.width), length(other.length), bf16(other.bf16)
{
    const auto used = static_cast<std::size_t>(rowsHeld(length) * width);
    keys = CacheRows<float>(other.keys, used);
    values = CacheRows<float>(other.values, used);
    keys16 = CacheRows<std::uint16_t>(other.keys16, used);
    values16 = CacheRows<std::uint16_t>(other.values16, used);
}

void KVCache::append(const float* k, const float* v, std::int64_t tokens)
{
    if (bf16)
        growRows(keys16, values16, capacity, width, rowsHeld(length + tokens));
    else
        growRows(keys, values, capacity, width, rowsHeld(length + tokens));
    // Only the last `capacity` new rows can survive in a ring. A prompt chunk's rows (megabytes, most
    // of them pages touched for the first time) are copied on all threads.
    const std::int64_t first = capacity ? std::max<std::int64_t>(0, tokens - capacity) : 0;
    auto copy = [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t t = first + begin; t < first + end; ++t) {
            const std::int64_t s = slot(length + t);
            if (bf16) {
                tensor::kernels::roundToBf16(k + t * width, keys16.data() + s * width, width);
                tensor::kernels::roundToBf16(v + t * width, values16.data() + s * width, width);
            } else {
                std::memcpy(keys.data() + s * width, k + t * width, sizeof(float) * size_t(width));
                std::memcpy(values.data() + s * width, v + t * width, sizeof(float) * size_t(width));
            }
        }
    };
    const std::int64_t rows = tokens - first;
    if (rows > 1 && rows * width >= kParallelValues)
        Team::parallelFor(rows, copy);
    else
        copy(0, rows);
    length += tokens;
}

void attend(const float* q, const float* k, const float* v, std::int64_t tokens, int qHeads, int kvHeads, int headDim,
            KVCache& cache, int window, float scale, float* out, AttentionForm form)
{
    const bool blocked =
        form == AttentionForm::blocked || (form == AttentionForm::automatic && tokens >= kBlockedQueries);
    const std::int64_t width = std::int64_t(kvHeads) * headDim;
    tensor::kernels::AttentionStep step;
    step.capacity = cache.capacity;
    step.start = cache.length;
    step.tokens = tokens;
    step.qHeads = qHeads;
    step.kvHeads = kvHeads;
    step.headDim = headDim;
    step.window = window;
    step.scale = scale;
    if (cache.bf16) {
        // The chunk's rows rounded as the cache will hold them, so that a position scores the same
        // whether it came in this chunk or an earlier one.
        thread_local std::vector<std::uint16_t> q16, k16, v16;
        q16.resize(static_cast<std::size_t>(tokens * qHeads * headDim));
        k16.resize(static_cast<std::size_t>(tokens * width));
        v16.resize(k16.size());
        tensor::kernels::roundToBf16(q, q16.data(), std::int64_t(q16.size()));
        tensor::kernels::roundToBf16(k, k16.data(), std::int64_t(k16.size()));
        tensor::kernels::roundToBf16(v, v16.data(), std::int64_t(v16.size()));
        step.q = q16.data();
        step.k = k16.data();
        step.v = v16.data();
        step.cacheKeys = cache.keys16.data();
        step.cacheValues = cache.values16.data();
        step.bf16 = true;
    } else {
        step.q = q;
        step.k = k;
        step.v = v;
        step.cacheKeys = cache.keys.data();
        step.cacheValues = cache.values.data();
    }
    tensor::kernels::attendRows(step, blocked, out);
    cache.append(k, v, tokens);
}

float sigmoidf(float x)
{
    return 1.0f / (1.0f + std::exp(-x));
}
float softplusf(float x)
{
    return x > 20.0f ? x : std::log1p(std::exp(x));
}

} // namespace parlune::language_model::detail
