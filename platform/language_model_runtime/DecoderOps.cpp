#include "platform/language_model_runtime/DecoderOps.h"

#include "platform/language_model_runtime/RowBatch.h"
#include "tensor/kernels/Team.h"
#include "tensor/FastMath.h"
#include "tensor/RowMath.h"
#include "tensor/kernels/Kernels.h"
#include "tensor/kernels/HugePages.h"
#include "tensor/kernels/TargetClones.h"

#include <immintrin.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <type_traits>

// Element loops over a prompt's activations and attention scores, vectorised for each instruction set.
#define PARLUNE_GATE_CLONES PARLUNE_TARGET_CLONES("default", "arch=x86-64-v3", "arch=x86-64-v4")

namespace parlune::language_model::detail {

// Rows of a prompt are shared among the threads from this many values on; a token's few rows stay on
// the calling thread, where a parallel step would cost more than it saves.
constexpr std::int64_t kParallelValues = std::int64_t(1) << 16;

// s ← e^(s − shift) over the scores of a block of positions (within 2 ulp of the C library's exp).
PARLUNE_GATE_CLONES void expShifted(float* s, float shift, std::int64_t n)
{
    for (std::int64_t i = 0; i < n; ++i)
        s[i] = tensor::fastmath::exp(s[i] - shift);
}

namespace {

float dotScalar(const float* a, const float* b, int n)
{
    float s = 0;
    for (int i = 0; i < n; ++i)
        s += a[i] * b[i];
    return s;
}

// n a multiple of 8. Two chains of eight lanes: at a head width of 256, 1.5 times as fast as
// tensor::rowmath::dot's sixteen partial sums (the weighted sum of values, addScaled, is as fast
// as a hand-written loop and is used as it stands).
__attribute__((target("avx2,fma"))) float dotAvx2(const float* a, const float* b, int n)
{
    __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps();
    int i = 0;
    for (; i + 16 <= n; i += 16) {
        s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), s0);
        s1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8), s1);
    }
    if (i < n)
        s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), s0);
    s0 = _mm256_add_ps(s0, s1);
    __m128 h = _mm_add_ps(_mm256_castps256_ps128(s0), _mm256_extractf128_ps(s0, 1));
    h = _mm_add_ps(h, _mm_movehl_ps(h, h));
    h = _mm_add_ss(h, _mm_shuffle_ps(h, h, 1));
    return _mm_cvtss_f32(h);
}

// n a multiple of 16: the same two chains at sixteen lanes. GCC 12's 512-bit reduction intrinsics
// start from an undefined vector and warn about it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
__attribute__((target("avx512f"))) float dotAvx512(const float* a, const float* b, int n)
{
    __m512 s0 = _mm512_setzero_ps(), s1 = _mm512_setzero_ps();
    int i = 0;
    for (; i + 32 <= n; i += 32) {
        s0 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i), s0);
        s1 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i + 16), _mm512_loadu_ps(b + i + 16), s1);
    }
    if (i < n)
        s0 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i), s0);
    return _mm512_reduce_add_ps(_mm512_add_ps(s0, s1));
}
#pragma GCC diagnostic pop

// The widest dot product the active instruction set has for rows of headDim.
float (*dotFor(int headDim))(const float*, const float*, int)
{
    const tensor::kernels::Isa isa = tensor::kernels::activeIsa();
    if (isa == tensor::kernels::Isa::avx512 && headDim % 16 == 0)
        return dotAvx512;
    if (isa != tensor::kernels::Isa::scalar && headDim % 8 == 0)
        return dotAvx2;
    return dotScalar;
}

// bfloat16 rows of a cache kept in 16 bits: rounding, dot products and weighted sums. The AVX-512
// forms take 32 pairs per BF16 dot instruction (products exact, float32 sums); the portable ones
// widen each value and serve machines without those instructions.
void toBf16Scalar(const float* x, std::uint16_t* y, std::int64_t n)
{
    for (std::int64_t i = 0; i < n; ++i)
        y[i] = tensor::floatToBf16(x[i]);
}

float dotBf16Scalar(const std::uint16_t* a, const std::uint16_t* b, int n)
{
    float s = 0;
    for (int i = 0; i < n; ++i)
        s += tensor::bf16ToFloat(a[i]) * tensor::bf16ToFloat(b[i]);
    return s;
}

void addScaledBf16Scalar(float* y, const std::uint16_t* x, float e, int n)
{
    for (int i = 0; i < n; ++i)
        y[i] += e * tensor::bf16ToFloat(x[i]);
}

#define PARLUNE_BF16_TARGET __attribute__((target("avx512f,avx512bw,avx512vl,avx512bf16")))

// Round to nearest even, as floatToBf16 (inputs below the normal range become zero).
PARLUNE_BF16_TARGET void toBf16Avx512(const float* x, std::uint16_t* y, std::int64_t n)
{
    std::int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m256bh h = _mm512_cvtneps_pbh(_mm512_loadu_ps(x + i));
        std::memcpy(y + i, &h, sizeof h);
    }
    toBf16Scalar(x + i, y + i, n - i);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
PARLUNE_BF16_TARGET float dotBf16Avx512(const std::uint16_t* a, const std::uint16_t* b, int n)
{
    __m512 s0 = _mm512_setzero_ps(), s1 = _mm512_setzero_ps();
    int i = 0;
    for (; i + 64 <= n; i += 64) {
        s0 = _mm512_dpbf16_ps(s0, (__m512bh)_mm512_loadu_si512(a + i), (__m512bh)_mm512_loadu_si512(b + i));
        s1 = _mm512_dpbf16_ps(s1, (__m512bh)_mm512_loadu_si512(a + i + 32), (__m512bh)_mm512_loadu_si512(b + i + 32));
    }
    for (; i < n; i += 32) {
        const __mmask32 m = n - i >= 32 ? ~__mmask32(0) : (__mmask32(1) << (n - i)) - 1;
        s0 = _mm512_dpbf16_ps(s0, (__m512bh)_mm512_maskz_loadu_epi16(m, a + i),
                              (__m512bh)_mm512_maskz_loadu_epi16(m, b + i));
    }
    return _mm512_reduce_add_ps(_mm512_add_ps(s0, s1));
}

PARLUNE_BF16_TARGET void addScaledBf16Avx512(float* y, const std::uint16_t* x, float e, int n)
{
    const __m512 w = _mm512_set1_ps(e);
    for (int i = 0; i < n; i += 16) {
        const __mmask16 m = n - i >= 16 ? __mmask16(0xffff) : __mmask16((1u << (n - i)) - 1);
        const __m512 v =
            _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(_mm256_maskz_loadu_epi16(m, x + i)), 16));
        _mm512_mask_storeu_ps(y + i, m, _mm512_fmadd_ps(v, w, _mm512_maskz_loadu_ps(m, y + i)));
    }
}
#pragma GCC diagnostic pop

#undef PARLUNE_BF16_TARGET

struct Bf16Kernels {
    void (*round)(const float*, std::uint16_t*, std::int64_t);
    float (*dot)(const std::uint16_t*, const std::uint16_t*, int);
    void (*addScaled)(float*, const std::uint16_t*, float, int);
};

Bf16Kernels bf16Kernels()
{
    if (bf16AttentionAvailable())
        return {toBf16Avx512, dotBf16Avx512, addScaledBf16Avx512};
    return {toBf16Scalar, dotBf16Scalar, addScaledBf16Scalar};
}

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

void normRows(const float* x, float* y, std::int64_t begin, std::int64_t end, std::int64_t dim, const float* w,
              float eps);

// Rows [begin, end) of makeInput, on the calling thread.
void makeInputRows(const InputNorm& norm, float* x, std::int64_t begin, std::int64_t end, std::int64_t dims)
{
    if (!norm.addend) {
        normRows(norm.source, x, begin, end, dims, norm.weight, norm.eps);
        return;
    }
    // updated = source + rmsNorm(addend)·addendWeight, then the norm of it.
    normRows(norm.addend, norm.updated, begin, end, dims, norm.addendWeight, norm.eps);
    for (std::int64_t i = begin * dims; i < end * dims; ++i)
        norm.updated[i] = norm.source[i] + norm.updated[i];
    normRows(norm.updated, x, begin, end, dims, norm.weight, norm.eps);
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
                    makeInputRows(*norm, x.data(), begin, end, dims);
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
    auto make = [&](std::int64_t begin, std::int64_t end) { makeInputRows(norm, x, begin, end, dims); };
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

double sumOfSquaresScalar(const float* x, std::int64_t n)
{
    double ss = 0;
    for (std::int64_t i = 0; i < n; ++i)
        ss += double(x[i]) * x[i];
    return ss;
}

// The same sum in double precision, in four chains of four lanes: one token's norms are serial
// work between parallel steps, and a single chain of additions made them several microseconds each.
__attribute__((target("avx2,fma"))) double sumOfSquaresAvx2(const float* x, std::int64_t n)
{
    __m256d a0 = _mm256_setzero_pd(), a1 = a0, a2 = a0, a3 = a0;
    std::int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m256d v0 = _mm256_cvtps_pd(_mm_loadu_ps(x + i)), v1 = _mm256_cvtps_pd(_mm_loadu_ps(x + i + 4));
        const __m256d v2 = _mm256_cvtps_pd(_mm_loadu_ps(x + i + 8)), v3 = _mm256_cvtps_pd(_mm_loadu_ps(x + i + 12));
        a0 = _mm256_fmadd_pd(v0, v0, a0);
        a1 = _mm256_fmadd_pd(v1, v1, a1);
        a2 = _mm256_fmadd_pd(v2, v2, a2);
        a3 = _mm256_fmadd_pd(v3, v3, a3);
    }
    const __m256d a = _mm256_add_pd(_mm256_add_pd(a0, a1), _mm256_add_pd(a2, a3));
    alignas(32) double lanes[4];
    _mm256_store_pd(lanes, a);
    double ss = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
    for (; i < n; ++i)
        ss += double(x[i]) * x[i];
    return ss;
}

} // namespace

namespace {

// Rows [begin, end) of rmsNorm, on the calling thread.
void normRows(const float* x, float* y, std::int64_t begin, std::int64_t end, std::int64_t dim, const float* w,
              float eps)
{
    const bool avx2 = tensor::kernels::activeIsa() != tensor::kernels::Isa::scalar;
    for (std::int64_t r = begin; r < end; ++r) {
        const float* xr = x + r * dim;
        float* yr = y + r * dim;
        const double ss = avx2 ? sumOfSquaresAvx2(xr, dim) : sumOfSquaresScalar(xr, dim);
        const float inv = 1.0f / std::sqrt(static_cast<float>(ss / double(dim)) + eps);
        for (std::int64_t i = 0; i < dim; ++i)
            yr[i] = xr[i] * inv * w[i];
    }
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
    static const bool bf16 = __builtin_cpu_supports("avx512bf16");
    return bf16 && tensor::kernels::activeIsa() == tensor::kernels::Isa::avx512;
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

template <class T>
void growRows(CacheRows<T>& keys, CacheRows<T>& values, std::int64_t capacity, std::int64_t width, std::int64_t rows)
{
    if (capacity == 0) {
        const std::size_t need = static_cast<std::size_t>(rows * width);
        if (keys.size() < need) {
            const std::size_t grown = std::max(need, keys.size() * 2);
            keys.resize(grown);
            values.resize(grown);
        }
    } else if (keys.empty()) {
        keys.resize(static_cast<std::size_t>(capacity * width));
        values.resize(static_cast<std::size_t>(capacity * width));
    }
}

} // namespace

void KVCache::append(const float* k, const float* v, std::int64_t tokens)
{
    if (bf16)
        growRows(keys16, values16, capacity, width, length + tokens);
    else
        growRows(keys, values, capacity, width, length + tokens);
    const auto round = bf16Kernels().round;
    // Only the last `capacity` new rows can survive in a ring. A prompt chunk's rows (megabytes, most
    // of them pages touched for the first time) are copied on all threads.
    const std::int64_t first = capacity ? std::max<std::int64_t>(0, tokens - capacity) : 0;
    auto copy = [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t t = first + begin; t < first + end; ++t) {
            const std::int64_t s = slot(length + t);
            if (bf16) {
                round(k + t * width, keys16.data() + s * width, width);
                round(v + t * width, values16.data() + s * width, width);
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

std::int64_t attentionBlocks(std::int64_t heads, int threads, std::int64_t longest)
{
    if (heads >= 2 * std::int64_t(threads))
        return 1;
    const std::int64_t most =
        std::clamp<std::int64_t>((2 * threads + heads - 1) / heads, 1, std::max<std::int64_t>(1, longest / 16));
    // A step lasts as long as its busiest thread: rounds(b) items of 1/b of a head each. With 4
    // key heads on 8 threads, 3 blocks (12 items) would leave half the threads waiting on the other
    // half's second item, where 2 blocks end together; among equals the finer cut is kept, as it
    // lets the others take over from a thread that falls behind.
    const auto rounds = [&](std::int64_t b) { return (heads * b + threads - 1) / threads; };
    std::int64_t blocks = 1;
    for (std::int64_t b = 2; b <= most; ++b)
        if (rounds(b) * blocks <= rounds(blocks) * b)
            blocks = b;
    return blocks;
}

namespace {

// The rows attention reads: query row t·qHeads + h, and the key and value rows of position j for a
// key head, from the cache before `start` and from the chunk's own k and v from there on.
struct FloatRows {
    const float *q, *k, *v;
    const KVCache* cache;
    std::int64_t start, width;
    int headDim;
    float (*dotFn)(const float*, const float*, int);

    const float* query(std::int64_t row) const { return q + row * headDim; }
    const float* key(std::int64_t j, int kvh) const
    {
        return (j < start ? cache->key(j) : k + (j - start) * width) + std::int64_t(kvh) * headDim;
    }
    const float* value(std::int64_t j, int kvh) const
    {
        return (j < start ? cache->value(j) : v + (j - start) * width) + std::int64_t(kvh) * headDim;
    }
    float dot(const float* a, const float* b) const { return dotFn(a, b, headDim); }
    void addScaled(float* y, const float* x, float e) const { tensor::rowmath::addScaled(y, x, e, headDim); }
};

// The same over a bfloat16 cache, the queries and the chunk's keys and values rounded alike.
struct Bf16Rows {
    const std::uint16_t *q, *k, *v;
    const KVCache* cache;
    std::int64_t start, width;
    int headDim;
    Bf16Kernels kernels;

    const std::uint16_t* query(std::int64_t row) const { return q + row * headDim; }
    const std::uint16_t* key(std::int64_t j, int kvh) const
    {
        return (j < start ? cache->key16(j) : k + (j - start) * width) + std::int64_t(kvh) * headDim;
    }
    const std::uint16_t* value(std::int64_t j, int kvh) const
    {
        return (j < start ? cache->value16(j) : v + (j - start) * width) + std::int64_t(kvh) * headDim;
    }
    float dot(const std::uint16_t* a, const std::uint16_t* b) const { return kernels.dot(a, b, headDim); }
    void addScaled(float* y, const std::uint16_t* x, float e) const { kernels.addScaled(y, x, e, headDim); }
};

// Queries of a block and positions of a block: the block's keys and values (16 KiB each at a head
// width of 256) stay in L1 while every query of the block goes over them.
constexpr std::int64_t kQueryBlock = 16;
constexpr std::int64_t kPositionBlock = 16;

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

// The same for N rows at a time over float32 rows with AVX-512, a head width a multiple of 64: the
// rows' sums of 64 dimensions stay in registers while the block's values go by, where a weighted sum
// of one row at a time loads and stores its sums for every position. The weights are zero outside
// each row's range, and adding 0·v leaves a sum as it was, so each sum takes the same fused
// multiply-adds in the same order as addScaled's.
template <int N>
__attribute__((target("avx512f"))) void addValueRowsAvx512(const FloatRows& rows, const float* e, std::int64_t first,
                                                           std::int64_t last, std::int64_t j0, int kvh, float* acc)
{
    const int D = rows.headDim;
    for (int d0 = 0; d0 < D; d0 += 64) {
        __m512 o[N][4];
        for (int r = 0; r < N; ++r)
            for (int c = 0; c < 4; ++c)
                o[r][c] = _mm512_loadu_ps(acc + r * D + d0 + 16 * c);
        for (std::int64_t j = first; j < last; ++j) {
            const float* v = rows.value(j, kvh) + d0;
            const __m512 v0 = _mm512_loadu_ps(v), v1 = _mm512_loadu_ps(v + 16), v2 = _mm512_loadu_ps(v + 32),
                         v3 = _mm512_loadu_ps(v + 48);
            for (int r = 0; r < N; ++r) {
                const __m512 w = _mm512_set1_ps(e[r * kPositionBlock + (j - j0)]);
                o[r][0] = _mm512_fmadd_ps(w, v0, o[r][0]);
                o[r][1] = _mm512_fmadd_ps(w, v1, o[r][1]);
                o[r][2] = _mm512_fmadd_ps(w, v2, o[r][2]);
                o[r][3] = _mm512_fmadd_ps(w, v3, o[r][3]);
            }
        }
        for (int r = 0; r < N; ++r)
            for (int c = 0; c < 4; ++c)
                _mm512_storeu_ps(acc + r * D + d0 + 16 * c, o[r][c]);
    }
}

// Calls f(std::integral_constant<int, N>, r0, first, last) for each run of N ≤ 4 rows from r0 of a
// block's queries that see a position of the block, [first, last) the positions any of them sees
// (row r sees [lo[r], hi[r])).
template <class F>
void forRowRuns(const std::int64_t* lo, const std::int64_t* hi, std::int64_t queries, F&& f)
{
    constexpr std::int64_t kRows = 4;
    for (std::int64_t r0 = 0; r0 < queries; r0 += kRows) {
        const std::int64_t n = std::min(kRows, queries - r0);
        std::int64_t first = INT64_MAX, last = INT64_MIN;
        for (std::int64_t r = r0; r < r0 + n; ++r)
            if (lo[r] < hi[r]) {
                first = std::min(first, lo[r]);
                last = std::max(last, hi[r]);
            }
        if (first >= last)
            continue;
        switch (n) {
        case 1: f(std::integral_constant<int, 1>{}, r0, first, last); break;
        case 2: f(std::integral_constant<int, 2>{}, r0, first, last); break;
        case 3: f(std::integral_constant<int, 3>{}, r0, first, last); break;
        default: f(std::integral_constant<int, 4>{}, r0, first, last); break;
        }
    }
}

void addValuesAvx512(const FloatRows& rows, const float* e, const std::int64_t* lo, const std::int64_t* hi,
                     std::int64_t queries, std::int64_t j0, int kvh, float* acc)
{
    forRowRuns(lo, hi, queries, [&](auto n, std::int64_t r0, std::int64_t first, std::int64_t last) {
        addValueRowsAvx512<decltype(n)::value>(rows, e + r0 * kPositionBlock, first, last, j0, kvh,
                                               acc + r0 * rows.headDim);
    });
}

// e^x over 16 lanes: tensor::fastmath::exp's steps in the same order and, as the runtime's loops are
// built, without fused multiply-adds (within 2 ulp of the C library's exp).
__attribute__((target("avx512f"))) inline __m512 expAvx512(__m512 x)
{
    const __m512 hi = _mm512_set1_ps(88.7228394f), lo = _mm512_set1_ps(-87.3365479f);
    // max takes its second operand for NaN, as the scalar form's comparisons do.
    const __m512 xc = _mm512_min_ps(_mm512_max_ps(x, lo), hi);
    const __m512 shifter = _mm512_set1_ps(12582912.0f);
    const __m512 n = _mm512_sub_ps(_mm512_add_ps(_mm512_mul_ps(xc, _mm512_set1_ps(1.44269504f)), shifter), shifter);
    const __m512 r = _mm512_sub_ps(_mm512_sub_ps(xc, _mm512_mul_ps(n, _mm512_set1_ps(0.693145752f))),
                                   _mm512_mul_ps(n, _mm512_set1_ps(1.42860677e-6f)));
    __m512 p = _mm512_set1_ps(1.0f / 5040.0f);
    for (const float c : {1.0f / 720.0f, 1.0f / 120.0f, 1.0f / 24.0f, 1.0f / 6.0f, 0.5f, 1.0f, 1.0f})
        p = _mm512_add_ps(_mm512_mul_ps(p, r), _mm512_set1_ps(c));
    const __m512i ni = _mm512_cvttps_epi32(n);
    const __m512i half = _mm512_srai_epi32(ni, 1);
    const __m512i bias = _mm512_set1_epi32(127);
    const __m512 s1 = _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_add_epi32(half, bias), 23));
    const __m512 s2 = _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_add_epi32(_mm512_sub_epi32(ni, half), bias), 23));
    __m512 y = _mm512_mul_ps(_mm512_mul_ps(p, s1), s2);
    y = _mm512_mask_mov_ps(y, _mm512_cmp_ps_mask(x, hi, _CMP_GT_OQ), _mm512_set1_ps(INFINITY));
    y = _mm512_mask_mov_ps(y, _mm512_cmp_ps_mask(x, lo, _CMP_LT_OQ), _mm512_setzero_ps());
    return _mm512_mask_mov_ps(y, _mm512_cmp_ps_mask(x, x, _CMP_UNORD_Q), x);
}

// A chunk's keys for the blocked form over a float32 cache, transposed once: tile (kvh, b) holds the
// keys of key head kvh at the positions base + 16b … base + 16b + 15 as headDim rows of 16, row d
// the 16 keys' dimension d (zeros past the last position), so that one load serves a query's
// dimension for a whole block of positions and its 16 scores come out as one vector.
struct KeyTiles {
    const float* data = nullptr;
    std::int64_t base = 0, blocks = 0;
    int headDim = 0;
    const float* tile(int kvh, std::int64_t b) const
    {
        return data + (std::int64_t(kvh) * blocks + b) * headDim * kPositionBlock;
    }
};

KeyTiles transposeKeys(const FloatRows& rows, int kvHeads, std::int64_t base, std::int64_t end)
{
    thread_local CacheRows<float> storage;
    const int D = rows.headDim;
    KeyTiles tiles;
    tiles.base = base;
    tiles.blocks = (end - base + kPositionBlock - 1) / kPositionBlock;
    tiles.headDim = D;
    const std::int64_t items = kvHeads * tiles.blocks;
    // 16 floats over, for the start of the tiles on a 64-byte line.
    const std::size_t need = static_cast<std::size_t>(items * D * kPositionBlock + 16);
    if (storage.size() < need)
        storage.resize(need);
    const auto at = reinterpret_cast<std::uintptr_t>(storage.data());
    float* data = storage.data() + (64 - at % 64) % 64 / sizeof(float);
    tiles.data = data;
    auto transpose = [&](std::int64_t begin, std::int64_t stop) {
        for (std::int64_t item = begin; item < stop; ++item) {
            const int kvh = static_cast<int>(item / tiles.blocks);
            const std::int64_t j0 = base + item % tiles.blocks * kPositionBlock;
            float* t = data + item * D * kPositionBlock;
            for (std::int64_t p = 0; p < kPositionBlock; ++p) {
                if (j0 + p < end) {
                    const float* k = rows.key(j0 + p, kvh);
                    for (int d = 0; d < D; ++d)
                        t[d * kPositionBlock + p] = k[d];
                } else {
                    for (int d = 0; d < D; ++d)
                        t[d * kPositionBlock + p] = 0.0f;
                }
            }
        }
    };
    if (items > 1 && items * D * kPositionBlock >= kParallelValues)
        Team::parallelFor(items, transpose);
    else
        transpose(0, items);
    return tiles;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// One block of positions for a panel of N ≤ 8 query rows (at q[r]) over a key tile: row r's 16
// scores in one vector (eight chains of fused multiply-adds, a broadcast dimension of each query
// against a dimension of 16 keys), then its softmax step in that vector: the block's maximum over
// its positions [from[r], to[r]), the rescaling of its sums acc[r] and total[r] when its maximum
// best[r] grows, and its weights e[r][j − j0], zero outside its positions.
template <int N>
__attribute__((target("avx512f"))) void
scorePanelAvx512(const float* const* q, const float* tile, int D, float scale, const std::int64_t* from,
                 const std::int64_t* to, std::int64_t j0, float* best, double* total, float* acc, float* e)
{
    __m512 s[N];
    for (int r = 0; r < N; ++r)
        s[r] = _mm512_setzero_ps();
    for (int d = 0; d < D; ++d) {
        const __m512 k = _mm512_load_ps(tile + d * kPositionBlock);
        for (int r = 0; r < N; ++r)
            s[r] = _mm512_fmadd_ps(_mm512_set1_ps(q[r][d]), k, s[r]);
    }
    const __m512 scaleV = _mm512_set1_ps(scale);
    for (int r = 0; r < N; ++r) {
        float* er = e + r * kPositionBlock;
        const std::int64_t a = from[r] - j0, b = to[r] - j0;
        if (a >= b) {
            _mm512_storeu_ps(er, _mm512_setzero_ps());
            continue;
        }
        const __mmask16 lanes = __mmask16(((1u << b) - 1) & ~((1u << a) - 1));
        const __m512 sr = _mm512_mul_ps(s[r], scaleV);
        const float blockBest = _mm512_mask_reduce_max_ps(lanes, sr);
        if (blockBest > best[r]) {
            const float shrink = std::exp(best[r] - blockBest); // 0 before the first block
            if (total[r] > 0) {
                float* o = acc + r * D;
                for (int i = 0; i < D; i += 16)
                    _mm512_storeu_ps(o + i, _mm512_mul_ps(_mm512_loadu_ps(o + i), _mm512_set1_ps(shrink)));
                total[r] *= shrink;
            }
            best[r] = blockBest;
        }
        const __m512 w = _mm512_maskz_mov_ps(lanes, expAvx512(_mm512_sub_ps(sr, _mm512_set1_ps(best[r]))));
        total[r] += double(_mm512_reduce_add_ps(w));
        _mm512_storeu_ps(er, w);
    }
}
#pragma GCC diagnostic pop

// Row r of a block of queries, at position firstPosition + r / group, sees the positions
// [from[r], to[r]) of the block [j0, j1): its own and those before it, within the window if there is one.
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

// The blocked form over float32 rows with AVX-512 and a head width of a multiple of 64: keys
// transposed once (KeyTiles), each block of positions scored and weighed a panel of eight query rows
// at a time (scorePanelAvx512), the weighted values summed four rows at a time in registers
// (addValuesAvx512). Blocks of positions lie on the tiles' grid from the first position any query
// of the chunk sees.
void attendBlockedAvx512(const FloatRows& rows, std::int64_t tokens, int qHeads, int kvHeads, int headDim, int window,
                         float scale, float* out)
{
    const std::int64_t start = rows.start;
    const int group = qHeads / kvHeads;
    const std::int64_t queryBlocks = (tokens + kQueryBlock - 1) / kQueryBlock;
    const std::int64_t base = window > 0 ? std::max<std::int64_t>(0, start - window + 1) : 0;
    const KeyTiles tiles = transposeKeys(rows, kvHeads, base, start + tokens);
    constexpr std::int64_t kPanel = 8;
    // Later blocks of queries see more positions: they go first, so that the short ones fill the end.
    Team::parallelFor(queryBlocks * kvHeads, [&](std::int64_t begin, std::int64_t end) {
        thread_local std::vector<float> acc, best, scores;
        thread_local std::vector<double> total;
        thread_local std::vector<std::int64_t> from, to;
        thread_local std::vector<const float*> queryRows;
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
            queryRows.resize(static_cast<std::size_t>(queries));
            // Row r is query head kvh·group + r % group of token t0 + r / group.
            for (std::int64_t r = 0; r < queries; ++r)
                queryRows[size_t(r)] = rows.query((t0 + r / group) * qHeads + kvh * group + r % group);
            const std::int64_t firstPosition = start + t0, lastPosition = start + t1 - 1;
            const std::int64_t lo = window > 0 ? std::max<std::int64_t>(0, firstPosition - window + 1) : 0;
            for (std::int64_t b = (lo - base) / kPositionBlock; base + b * kPositionBlock <= lastPosition; ++b) {
                const std::int64_t j0 = base + b * kPositionBlock;
                const std::int64_t j1 = std::min(lastPosition + 1, j0 + kPositionBlock);
                positionsSeen(queries, firstPosition, group, window, j0, j1, from.data(), to.data());
                const float* tile = tiles.tile(kvh, b);
                for (std::int64_t r0 = 0; r0 < queries; r0 += kPanel) {
                    const auto panel = [&](auto n) {
                        scorePanelAvx512<decltype(n)::value>(queryRows.data() + r0, tile, headDim, scale,
                                                             from.data() + r0, to.data() + r0, j0, best.data() + r0,
                                                             total.data() + r0, acc.data() + r0 * headDim,
                                                             scores.data() + r0 * kPositionBlock);
                    };
                    switch (std::min(kPanel, queries - r0)) {
                    case 1: panel(std::integral_constant<int, 1>{}); break;
                    case 2: panel(std::integral_constant<int, 2>{}); break;
                    case 3: panel(std::integral_constant<int, 3>{}); break;
                    case 4: panel(std::integral_constant<int, 4>{}); break;
                    case 5: panel(std::integral_constant<int, 5>{}); break;
                    case 6: panel(std::integral_constant<int, 6>{}); break;
                    case 7: panel(std::integral_constant<int, 7>{}); break;
                    default: panel(std::integral_constant<int, 8>{}); break;
                    }
                }
                addValuesAvx512(rows, scores.data(), from.data(), to.data(), queries, j0, kvh, acc.data());
            }
            writeNormalised(acc.data(), total.data(), queries, t0, group, qHeads, kvh, headDim, out);
        }
    });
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

// Each query on its own (a token, or a few): see attend().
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
                        tensor::rowmath::addScaled(
                            o, partOut.data() + slot(b) * headDim,
                            static_cast<float>(std::exp(double(partMax[size_t(slot(b))] - best)) / total), headDim);
            }
    }
}

} // namespace

void attend(const float* q, const float* k, const float* v, std::int64_t tokens, int qHeads, int kvHeads, int headDim,
            KVCache& cache, int window, float scale, float* out, AttentionForm form)
{
    const bool blocked =
        form == AttentionForm::blocked || (form == AttentionForm::automatic && tokens >= kBlockedQueries);
    const std::int64_t width = std::int64_t(kvHeads) * headDim;
    const auto run = [&](const auto& rows) {
        if constexpr (std::is_same_v<std::decay_t<decltype(rows)>, FloatRows>) {
            if (blocked && tensor::kernels::activeIsa() == tensor::kernels::Isa::avx512 && headDim % 64 == 0) {
                attendBlockedAvx512(rows, tokens, qHeads, kvHeads, headDim, window, scale, out);
                return;
            }
        }
        if (blocked)
            attendBlocked(rows, tokens, qHeads, kvHeads, headDim, window, scale, out);
        else
            attendEach(rows, tokens, qHeads, kvHeads, headDim, window, scale, out);
    };
    if (cache.bf16) {
        // The chunk's rows rounded as the cache will hold them, so that a position scores the same
        // whether it came in this chunk or an earlier one.
        const Bf16Kernels kernels = bf16Kernels();
        thread_local std::vector<std::uint16_t> q16, k16, v16;
        q16.resize(static_cast<std::size_t>(tokens * qHeads * headDim));
        k16.resize(static_cast<std::size_t>(tokens * width));
        v16.resize(k16.size());
        kernels.round(q, q16.data(), std::int64_t(q16.size()));
        kernels.round(k, k16.data(), std::int64_t(k16.size()));
        kernels.round(v, v16.data(), std::int64_t(v16.size()));
        run(Bf16Rows{q16.data(), k16.data(), v16.data(), &cache, cache.length, width, headDim, kernels});
    } else {
        run(FloatRows{q, k, v, &cache, cache.length, width, headDim, dotFor(headDim)});
    }
    cache.append(k, v, tokens);
}

// The gates run over every row of the MLP's gate at each token: loops the compiler vectorises, in
// place of a call to the C library per element.

PARLUNE_GATE_CLONES void siluGate(float* y, const float* u, std::int64_t n)
{
    for (std::int64_t i = 0; i < n; ++i)
        y[i] = tensor::fastmath::silu(y[i]) * u[i];
}

PARLUNE_GATE_CLONES void sigmoidGate(float* y, const float* g, std::int64_t n)
{
    for (std::int64_t i = 0; i < n; ++i)
        y[i] *= tensor::fastmath::sigmoid(g[i]);
}

// 0.5·x·(1 + tanh(a)) = x·sigmoid(2a).
PARLUNE_GATE_CLONES void geluTanhGate(float* y, const float* u, std::int64_t n)
{
    constexpr float c = 2.0f * 0.7978845608028654f; // 2·√(2/π)
    for (std::int64_t i = 0; i < n; ++i) {
        const float x = y[i];
        y[i] = x * tensor::fastmath::sigmoid(c * (x + 0.044715f * x * x * x)) * u[i];
    }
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
