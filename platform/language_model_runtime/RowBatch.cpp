#include "platform/language_model_runtime/RowBatch.h"

#include "platform/language_model_runtime/Team.h"


#include <algorithm>
#include <cstring>

namespace parlune::language_model::detail {

namespace kn = tensor::kernels;
using tensor::Array;

namespace {

constexpr std::int64_t kUnitBytes = 32 << 10;

std::int64_t scaleBytes(kn::ScaleType t) { return t == kn::ScaleType::f32 ? 4 : 2; }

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
    if (bits == 0) return inputs * (denseType == kn::DenseWeightType::bfloat16 ? 2 : 4);
    return inputs * bits / 8;
}

std::int64_t RowBatch::Matrix::scaleRowBytes() const { return bits == 0 ? 0 : (inputs / groupSize) * scaleBytes(scaleType); }

bool RowBatch::quantizedMatrix(const Array& weight, const Array& scales, const Array& biases, const tensor::QuantizationSettings& s,
                               std::int64_t K, Matrix& m)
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
    if (scales.size() != N * (K / s.groupSize) || biases.size() != scales.size()) return false;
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
        if (!quantizedMatrix(q->weight, q->scales, q->biases, q->settings(), K, m)) return false;
    } else {
        const Array& w = layer.weight;
        if (w.ndim() != 2 || w.dim(0) != N || w.dim(1) != K) return false;
        if (w.dtype() != tensor::DType::float32 && w.dtype() != tensor::DType::bfloat16) return false;
        m = Matrix{};
        m.weight = w.rawData();
        m.denseType = w.dtype() == tensor::DType::bfloat16 ? kn::DenseWeightType::bfloat16 : kn::DenseWeightType::float32;
        m.rows = N;
        m.inputs = K;
    }
    if (layer.hasBias()) {
        if (layer.bias.size() != N) return false;
        if (layer.bias.dtype() == tensor::DType::float32) {
            m.bias = layer.bias.data<float>();
        } else {
            if (!biasStore) return false;
            biasStore->push_back(layer.bias.toFloats());
            m.bias = biasStore->back().data();
        }
    }
    return true;
}

bool RowBatch::matrixOf(const tensor::Embedding& layer, Matrix& m)
{
    if (const auto* q = dynamic_cast<const tensor::QuantizedEmbedding*>(&layer))
        return quantizedMatrix(q->weight, q->scales, q->biases, q->settings(), layer.dims(), m);
    const Array& w = layer.weight;
    if (w.ndim() != 2 || w.dim(0) != layer.count() || w.dim(1) != layer.dims()) return false;
    if (w.dtype() != tensor::DType::float32 && w.dtype() != tensor::DType::bfloat16) return false;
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

void RowBatch::addGated(const tensor::Linear& gate, const tensor::Linear& up, float (*activation)(float), const float* x, float* y)
{
    Product p;
    if (matrixOf(gate, p.first, &m_biasCopies) && matrixOf(up, p.second, &m_biasCopies) && p.first.rows == p.second.rows) {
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
        if (!m) continue;
        e.stream[e.streams++] = {m->weight, m->weightRowBytes()};
        if (m->bits == 0) continue;
        e.stream[e.streams++] = {m->scales, m->scaleRowBytes()};
        e.stream[e.streams++] = {m->biases, m->scaleRowBytes()};
    }
    if (out.entries == 0) out.key = a.weight;
    out.add(e);
}

void RowBatch::describe(Team::Prefetch& out, const tensor::Linear& layer)
{
    Matrix m;
    if (matrixOf(layer, m, nullptr)) append(out, m, nullptr);
}

void RowBatch::describeGated(Team::Prefetch& out, const tensor::Linear& gate, const tensor::Linear& up)
{
    Matrix a, b;
    if (matrixOf(gate, a, nullptr) && matrixOf(up, b, nullptr) && a.rows == b.rows) append(out, a, &b);
}

void RowBatch::describeEmbedding(Team::Prefetch& out, const tensor::Embedding& layer)
{
    Matrix m;
    if (matrixOf(layer, m)) append(out, m, nullptr);
}

void RowBatch::runFallbacks()
{
    for (const Fallback& f : m_fallbacks) {
        if (f.embedding) {
            copyOut(f.embedding->asLinear(rowView(f.x, f.embedding->dims())), f.y);
        } else if (f.up) {
            const Array in = rowView(f.x, f.layer->inputDims());
            copyOut(f.layer->forward(in), f.y);
            const std::vector<float> u = f.up->forward(in).toFloats();
            for (std::size_t i = 0; i < u.size(); ++i) f.y[i] = f.activation(f.y[i]) * u[i];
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
        return;
    }

    // Each distinct input row is laid out once for each format that reads it.
    thread_local std::vector<kn::PreparedRow> rows;
    thread_local std::vector<Task> tasks;
    std::size_t rowCount = 0;
    auto prepared = [&](const float* x, const Matrix& m) {
        for (std::size_t i = 0; i < rowCount; ++i)
            if (rows[i].K == m.inputs && rows[i].q.bits == m.bits && rows[i].q.groupSize == m.groupSize && m_rowInputs[i] == x)
                return int(i);
        if (rows.size() <= rowCount) rows.emplace_back();
        if (m_rowInputs.size() <= rowCount) m_rowInputs.resize(rowCount + 1);
        kn::prepareRow(x, m.inputs, kn::QuantSpec{m.bits, m.groupSize}, rows[rowCount]);
        m_rowInputs[rowCount] = x;
        return int(rowCount++);
    };
    for (Product& p : m_products) {
        if (p.first.bits) p.row = prepared(p.x, p.first);
        if (p.gated && p.second.bits) p.secondRow = prepared(p.x, p.second);
    }

    // Units of about 32 KiB of each matrix in whole tiles of four rows: small enough that the last
    // unit of a step ends soon after the others, long enough that each is one sequential read (a
    // gated unit reads that much of both matrices).
    tasks.clear();
    for (std::size_t i = 0; i < m_products.size(); ++i) {
        const Product& p = m_products[i];
        const std::int64_t per = std::max<std::int64_t>(4, (kUnitBytes / p.first.rowBytes() + 2) / 4 * 4);
        for (std::int64_t r = 0; r < p.first.rows; r += per)
            tasks.push_back(Task{int(i), r, std::min(p.first.rows, r + per)});
    }

    struct Context {
        const std::vector<Product>* products;
        const std::vector<kn::PreparedRow>* rows;
        const std::vector<Task>* tasks;
    } context{&m_products, &rows, &tasks};
    auto work = [](void* c, std::int64_t first, std::int64_t last) {
        const auto& ctx = *static_cast<Context*>(c);
        thread_local std::vector<float> up;
        // y[begin, end) (indexed from y[0] at row 0) of one matrix.
        auto product = [&](const Matrix& m, int row, const float* x, std::int64_t begin, std::int64_t end, float* y) {
            if (m.bits) {
                kn::preparedRowProduct((*ctx.rows)[size_t(row)], static_cast<const std::uint32_t*>(m.weight), m.scales,
                                       m.biases, m.scaleType, begin, end, y);
                if (m.bias)
                    for (std::int64_t n = begin; n < end; ++n) y[n] += m.bias[n];
            } else {
                kn::denseRowProductRange(x, 1, m.inputs, m.weight, m.denseType, m.rows, m.bias, y, false, begin, end);
            }
        };
        for (std::int64_t index = first; index < last; ++index) {
            const Task& t = (*ctx.tasks)[size_t(index)];
            const Product& p = (*ctx.products)[size_t(t.product)];
            product(p.first, p.row, p.x, t.begin, t.end, p.y);
            if (!p.gated) continue;
            up.resize(size_t(t.end - t.begin));
            product(p.second, p.secondRow, p.x, t.begin, t.end, up.data() - t.begin);
            for (std::int64_t n = t.begin; n < t.end; ++n) p.y[n] = p.activation(p.y[n]) * up[size_t(n - t.begin)];
        }
    };
    Team::parallel(std::int64_t(tasks.size()), work, &context, m_products.front().first.weight, next);
    m_products.clear();
    m_biasCopies.clear();
}

} // namespace parlune::language_model::detail
