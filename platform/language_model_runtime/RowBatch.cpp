#include "platform/language_model_runtime/RowBatch.h"

#include "platform/language_model_runtime/DecoderOps.h"
#include "tensor/kernels/Team.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace parlune::language_model::detail {

namespace kn = tensor::kernels;
using tensor::Array;

namespace {

constexpr std::int64_t kUnitBytes = 48 << 10;

std::int64_t scaleBytes(kn::ScaleType t)
{
    return t == kn::ScaleType::f32 ? 4 : 2;
}

void copyOut(const Array& result, float* y)
{
    if (result.dtype() == tensor::DType::float32) {
        std::memcpy(y, result.data<float>(), sizeof(float) * std::size_t(result.size()));
        return;
    }
    const std::vector<float> v = result.toFloats();
    std::copy(v.begin(), v.end(), y);
}

Array rowView(const float* x, std::int64_t n)
{
    return Array::view(std::shared_ptr<const void>(), x, {1, n}, tensor::DType::float32);
}

} // namespace

std::int64_t RowBatch::Matrix::weightRowBytes() const
{
    if (bits == 0)
        return inputs * (denseType == kn::DenseWeightType::bfloat16 ? 2 : 4);
    return inputs * bits / 8;
}

std::int64_t RowBatch::Matrix::scaleRowBytes() const
{
    return bits == 0 ? 0 : (inputs / groupSize) * scaleBytes(scaleType);
}

bool RowBatch::quantizedMatrix(const Array& weight, const Array& scales, const Array& biases,
                               const tensor::QuantizationSettings& s, std::int64_t K, Matrix& m)
{
    if ((s.bits != 4 && s.bits != 8) || (!s.mode.empty() && s.mode != "affine") ||
        !kn::preparedRowSupported(kn::QuantSpec{s.bits, s.groupSize}, K))
        return false;
    kn::ScaleType type;
    switch (scales.dtype()) {
    case tensor::DType::float32: type = kn::ScaleType::f32; break;
    case tensor::DType::bfloat16: type = kn::ScaleType::bf16; break;
    case tensor::DType::float16: type = kn::ScaleType::f16; break;
    default: return false;
    }
    if (biases.dtype() != scales.dtype() || weight.dtype() != tensor::DType::uint32 || weight.ndim() != 2 ||
        weight.dim(1) * 32 != K * s.bits)
        return false;
    const std::int64_t N = weight.dim(0);
    if (scales.size() != N * (K / s.groupSize) || biases.size() != scales.size())
        return false;
    m = Matrix{};
    m.weight = weight.rawData();
    m.scales = scales.rawData();
    m.biases = biases.rawData();
    m.scaleType = type;
    m.bits = s.bits;
    m.groupSize = s.groupSize;
    m.rows = N;
    m.inputs = K;
    return true;
}

bool RowBatch::matrixOf(const tensor::Linear& layer, Matrix& m, std::vector<std::vector<float>>* biasStore)
{
    const std::int64_t K = layer.inputDims(), N = layer.outputDims();
    if (const auto* q = dynamic_cast<const tensor::QuantizedLinear*>(&layer)) {
        if (const auto packed = q->packedAlone()) {
            if (!packedMatrix(*packed, N, K, m))
                return false;
        } else if (!quantizedMatrix(q->weight, q->scales, q->biases, q->settings(), K, m)) {
            return false;
        }
    } else {
        const Array& w = layer.weight;
        if (w.ndim() != 2 || w.dim(0) != N || w.dim(1) != K)
            return false;
        if (w.dtype() != tensor::DType::float32 && w.dtype() != tensor::DType::bfloat16)
            return false;
        m = Matrix{};
        m.weight = w.rawData();
        m.denseType =
            w.dtype() == tensor::DType::bfloat16 ? kn::DenseWeightType::bfloat16 : kn::DenseWeightType::float32;
        m.rows = N;
        m.inputs = K;
    }
    if (layer.hasBias()) {
        if (layer.bias.size() != N)
            return false;
        if (layer.bias.dtype() == tensor::DType::float32) {
            m.bias = layer.bias.data<float>();
        } else {
            if (!biasStore)
                return false;
            biasStore->push_back(layer.bias.toFloats());
            m.bias = biasStore->back().data();
        }
    }
    return true;
}

bool RowBatch::packedMatrix(const kn::PackedWeights& packed, std::int64_t N, std::int64_t K, Matrix& m)
{
    // The layer keeps the copy alive as long as the layer itself.
    m = Matrix{};
    m.packed = &packed;
    m.weight = packed.levels;
    m.scales = packed.scales;
    m.biases = packed.biases;
    m.scaleType = packed.scaleType;
    m.bits = packed.q.bits;
    m.groupSize = packed.q.groupSize;
    m.rows = packed.N;
    m.inputs = packed.K;
    return m.rows == N && m.inputs == K;
}

bool RowBatch::matrixOf(const tensor::Embedding& layer, Matrix& m)
{
    if (const auto* q = dynamic_cast<const tensor::QuantizedEmbedding*>(&layer)) {
        if (const auto packed = q->packedAlone())
            return packedMatrix(*packed, layer.count(), layer.dims(), m);
        return quantizedMatrix(q->weight, q->scales, q->biases, q->settings(), layer.dims(), m);
    }
    const Array& w = layer.weight;
    if (w.ndim() != 2 || w.dim(0) != layer.count() || w.dim(1) != layer.dims())
        return false;
    if (w.dtype() != tensor::DType::float32 && w.dtype() != tensor::DType::bfloat16)
        return false;
    m = Matrix{};
    m.weight = w.rawData();
    m.denseType = w.dtype() == tensor::DType::bfloat16 ? kn::DenseWeightType::bfloat16 : kn::DenseWeightType::float32;
    m.rows = layer.count();
    m.inputs = layer.dims();
    return true;
}

void RowBatch::add(const tensor::Linear& layer, const float* x, float* y)
{
    Product p;
    if (matrixOf(layer, p.first, &m_biasCopies)) {
        p.x = x;
        p.y = y;
        m_products.push_back(p);
    } else {
        m_fallbacks.push_back(Fallback{&layer, nullptr, nullptr, nullptr, x, y});
    }
}

void RowBatch::addTo(const tensor::Linear& layer, const float* x, float* y)
{
    Product p;
    if (matrixOf(layer, p.first, &m_biasCopies)) {
        p.x = x;
        p.y = y;
        p.accumulate = true;
        m_products.push_back(p);
    } else {
        m_fallbacks.push_back(Fallback{&layer, nullptr, nullptr, nullptr, x, y, true});
    }
}

void RowBatch::normalizedInput(float* x, const float* source, const float* weight, float eps, std::int64_t dims,
                               const float* addend, const float* addendWeight, float* updated)
{
    m_norm = Norm{x, source, weight, eps, dims, addend, addendWeight, updated};
}

void RowBatch::Norm::make(float* out, float* residual) const
{
    makeInput(InputNorm{source, weight, eps, addend, addendWeight, residual}, out, 1, dims);
}

void RowBatch::addEmbedding(const tensor::Embedding& layer, const float* x, float* y)
{
    Product p;
    if (matrixOf(layer, p.first)) {
        p.x = x;
        p.y = y;
        m_products.push_back(p);
    } else {
        m_fallbacks.push_back(Fallback{nullptr, nullptr, &layer, nullptr, x, y});
    }
}

void RowBatch::addGated(const tensor::Linear& gate, const tensor::Linear& up, Gate activation, const float* x, float* y)
{
    Product p;
    if (matrixOf(gate, p.first, &m_biasCopies) && matrixOf(up, p.second, &m_biasCopies) &&
        p.first.rows == p.second.rows) {
        p.gated = true;
        p.activation = activation;
        p.x = x;
        p.y = y;
        m_products.push_back(p);
    } else {
        m_fallbacks.push_back(Fallback{&gate, &up, nullptr, activation, x, y});
    }
}

void RowBatch::append(Team::Prefetch& out, const Matrix& a, const Matrix* b)
{
    Team::Prefetch::Entry e;
    e.rows = a.rows;
    for (const Matrix* m : {&a, b}) {
        if (!m)
            continue;
        // The packed layout holds each panel's levels, scales and biases as runs of 16 rows of the
        // same bytes per row, so it is read row by row alike.
        e.stream[e.streams++] = {m->weight, m->weightRowBytes()};
        if (m->bits == 0)
            continue;
        e.stream[e.streams++] = {m->scales, m->scaleRowBytes()};
        e.stream[e.streams++] = {m->biases, m->scaleRowBytes()};
    }
    if (out.entries == 0)
        out.key = a.weight;
    out.add(e);
}

void RowBatch::describe(Team::Prefetch& out, const tensor::Linear& layer)
{
    Matrix m;
    if (matrixOf(layer, m, nullptr))
        append(out, m, nullptr);
}

void RowBatch::describeGated(Team::Prefetch& out, const tensor::Linear& gate, const tensor::Linear& up)
{
    Matrix a, b;
    if (matrixOf(gate, a, nullptr) && matrixOf(up, b, nullptr) && a.rows == b.rows)
        append(out, a, &b);
}

void RowBatch::describeEmbedding(Team::Prefetch& out, const tensor::Embedding& layer)
{
    Matrix m;
    if (matrixOf(layer, m))
        append(out, m, nullptr);
}

void RowBatch::runFallbacks()
{
    if (m_fallbacks.empty())
        return;
    // The general path reads its input from memory.
    if (m_norm.x)
        m_norm.make(m_norm.x, m_norm.updated);
    for (const Fallback& f : m_fallbacks) {
        if (f.embedding) {
            copyOut(f.embedding->asLinear(rowView(f.x, f.embedding->dims())), f.y);
        } else if (f.up) {
            const Array in = rowView(f.x, f.layer->inputDims());
            copyOut(f.layer->forward(in), f.y);
            const std::vector<float> u = f.up->forward(in).toFloats();
            f.activation(f.y, u.data(), std::int64_t(u.size()));
        } else if (f.accumulate) {
            const std::vector<float> r = f.layer->forward(rowView(f.x, f.layer->inputDims())).toFloats();
            for (std::size_t i = 0; i < r.size(); ++i)
                f.y[i] += r[i];
        } else {
            copyOut(f.layer->forward(rowView(f.x, f.layer->inputDims())), f.y);
        }
    }
    m_fallbacks.clear();
}

void RowBatch::run(const Team::Prefetch* next)
{
    runFallbacks();
    if (m_products.empty()) {
        m_biasCopies.clear();
        m_norm = {};
        return;
    }

    // Each distinct input row is laid out once for each format that reads it, by every thread that
    // runs a unit reading it, into memory of its own: a single shared copy laid out by the calling
    // thread would be serial work between steps, and every other core would then fetch its lines
    // from that thread's cache.
    thread_local std::vector<Task> tasks;
    m_rows.clear();
    auto prepared = [&](const float* x, const Matrix& m) {
        // The packed layout's input depends only on the group size.
        const kn::QuantSpec q{m.packed ? 0 : m.bits, m.groupSize};
        const bool packed = m.packed != nullptr;
        for (std::size_t i = 0; i < m_rows.size(); ++i)
            if (m_rows[i].K == m.inputs && m_rows[i].q.bits == q.bits && m_rows[i].q.groupSize == q.groupSize &&
                m_rows[i].packed == packed && m_rows[i].x == x)
                return int(i);
        m_rows.push_back(RowSpec{x, m.inputs, q, packed});
        return int(m_rows.size() - 1);
    };
    for (Product& p : m_products) {
        if (p.first.bits)
            p.row = prepared(p.x, p.first);
        if (p.gated && p.second.bits)
            p.secondRow = prepared(p.x, p.second);
    }

    // Units of about 48 KiB of each matrix in whole tiles of four rows: small enough that the last
    // unit of a step ends soon after the others, long enough that each is one sequential read (a
    // gated unit reads that much of both matrices). Generation measured 2–3 % faster than at 32 KiB
    // and the same as at 64 KiB; 16 KiB was slower.
    tasks.clear();
    for (std::size_t i = 0; i < m_products.size(); ++i) {
        const Product& p = m_products[i];
        // The packed layout in pairs of whole panels, which its one-row kernel takes together.
        const std::int64_t tile = p.first.packed ? 32 : 4;
        const std::int64_t per =
            std::max<std::int64_t>(tile, (kUnitBytes / p.first.rowBytes() + tile / 2) / tile * tile);
        for (std::int64_t r = 0; r < p.first.rows; r += per)
            tasks.push_back(Task{int(i), r, std::min(p.first.rows, r + per)});
    }

    static std::atomic<std::uint64_t> batches{0};
    struct Context {
        const std::vector<Product>* products;
        const std::vector<RowSpec>* rows;
        const std::vector<Task>* tasks;
        const Norm* norm;
        std::uint64_t batch;
    } context{&m_products, &m_rows, &tasks, &m_norm, batches.fetch_add(1, std::memory_order_relaxed) + 1};
    auto work = [](void* c, std::int64_t first, std::int64_t last) {
        const auto& ctx = *static_cast<Context*>(c);
        // This thread's copies of the batch's inputs, made on first use.
        struct Local {
            std::uint64_t batch = 0;
            std::vector<kn::PreparedRow> rows;
            std::vector<kn::PackedRowInput> packedRows;
            std::vector<char> ready;
            std::vector<float> normed, residual, up, sum;
            bool normReady = false;
        };
        thread_local Local local;
        if (local.batch != ctx.batch) {
            local.batch = ctx.batch;
            local.ready.assign(ctx.rows->size(), 0);
            if (local.rows.size() < ctx.rows->size()) {
                local.rows.resize(ctx.rows->size());
                local.packedRows.resize(ctx.rows->size());
            }
            local.normReady = false;
        }
        auto input = [&](const float* x) {
            const Norm& n = *ctx.norm;
            if (!n.x || x != n.x)
                return x;
            if (!local.normReady) {
                local.normed.resize(std::size_t(n.dims));
                local.residual.resize(std::size_t(n.dims));
                n.make(local.normed.data(), local.residual.data());
                local.normReady = true;
            }
            return static_cast<const float*>(local.normed.data());
        };
        auto prepare = [&](int r) {
            if (!local.ready[size_t(r)]) {
                const RowSpec& wanted = (*ctx.rows)[size_t(r)];
                if (wanted.packed)
                    kn::preparePackedRows(input(wanted.x), 1, wanted.K, wanted.q.groupSize,
                                          local.packedRows[size_t(r)]);
                else
                    kn::prepareRow(input(wanted.x), wanted.K, wanted.q, local.rows[size_t(r)]);
                local.ready[size_t(r)] = 1;
            }
        };
        auto row = [&](int r) -> const kn::PreparedRow& {
            prepare(r);
            return local.rows[size_t(r)];
        };
        auto packedRow = [&](int r) -> const kn::PackedRowInput& {
            prepare(r);
            return local.packedRows[size_t(r)];
        };
        // y[begin, end) (indexed from y[0] at row 0) of one matrix.
        auto product = [&](const Matrix& m, int r, const float* x, std::int64_t begin, std::int64_t end, float* y) {
            if (m.packed) {
                kn::packedRowProduct(packedRow(r), *m.packed, begin / 16, (end + 15) / 16, y, 0);
                if (m.bias)
                    for (std::int64_t n = begin; n < end; ++n)
                        y[n] += m.bias[n];
            } else if (m.bits) {
                kn::preparedRowProduct(row(r), static_cast<const std::uint32_t*>(m.weight), m.scales, m.biases,
                                       m.scaleType, begin, end, y);
                if (m.bias)
                    for (std::int64_t n = begin; n < end; ++n)
                        y[n] += m.bias[n];
            } else {
                kn::denseRowProductRange(input(x), 1, m.inputs, m.weight, m.denseType, m.rows, m.bias, y, false, begin,
                                         end);
            }
        };
        for (std::int64_t index = first; index < last; ++index) {
            if (index == 0 && ctx.norm->updated) {
                input(ctx.norm->x);
                std::copy(local.residual.begin(), local.residual.end(), ctx.norm->updated);
            }
            const Task& t = (*ctx.tasks)[size_t(index)];
            const Product& p = (*ctx.products)[size_t(t.product)];
            if (p.accumulate) {
                local.sum.resize(size_t(t.end - t.begin));
                product(p.first, p.row, p.x, t.begin, t.end, local.sum.data() - t.begin);
                for (std::int64_t n = t.begin; n < t.end; ++n)
                    p.y[n] += local.sum[size_t(n - t.begin)];
                continue;
            }
            local.up.resize(size_t(t.end - t.begin));
            if (p.gated && p.first.packed && p.second.packed && p.row == p.secondRow && !p.first.bias &&
                !p.second.bias) {
                // Both matrices in one pass, each read on from where its last tile ended.
                kn::packedRowProductPair(packedRow(p.row), *p.first.packed, *p.second.packed, t.begin / 16,
                                         (t.end + 15) / 16, p.y, local.up.data() - t.begin);
                p.activation(p.y + t.begin, local.up.data(), t.end - t.begin);
                continue;
            }
            product(p.first, p.row, p.x, t.begin, t.end, p.y);
            if (!p.gated)
                continue;
            product(p.second, p.secondRow, p.x, t.begin, t.end, local.up.data() - t.begin);
            p.activation(p.y + t.begin, local.up.data(), t.end - t.begin);
        }
    };
    Team::parallel(std::int64_t(tasks.size()), work, &context, m_products.front().first.weight, next);
    m_products.clear();
    m_biasCopies.clear();
    m_norm = {};
}

} // namespace parlune::language_model::detail
