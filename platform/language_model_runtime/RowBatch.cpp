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

std::int64_t RowBatch::Matrix::rowBytes() const
{
    return inputs / 2 + 2 * (inputs / groupSize) * scaleBytes(scaleType);
}

bool RowBatch::describeMatrix(const Array& weight, const Array& scales, const Array& biases, const tensor::QuantizationSettings& s,
                        bool hasBias, std::int64_t K, Matrix& m)
{
    if (hasBias || s.bits != 4 || (!s.mode.empty() && s.mode != "affine") || !kn::preparedRowSupported(kn::QuantSpec{4, s.groupSize}, K)) return false;
    kn::ScaleType type;
    switch (scales.dtype()) {
    case tensor::DType::float32: type = kn::ScaleType::f32; break;
    case tensor::DType::bfloat16: type = kn::ScaleType::bf16; break;
    case tensor::DType::float16: type = kn::ScaleType::f16; break;
    default: return false;
    }
    if (biases.dtype() != scales.dtype() || weight.dtype() != tensor::DType::uint32 || weight.ndim() != 2 || weight.dim(1) * 8 != K)
        return false;
    const std::int64_t N = weight.dim(0);
    if (scales.size() != N * (K / s.groupSize) || biases.size() != scales.size()) return false;
    m = Matrix{weight.data<std::uint32_t>(), scales.rawData(), biases.rawData(), type, s.groupSize, N, K};
    return true;
}

void RowBatch::add(const tensor::Linear& layer, const float* x, float* y)
{
    Product p;
    const auto* q = dynamic_cast<const tensor::QuantizedLinear*>(&layer);
    if (q && describeMatrix(q->weight, q->scales, q->biases, q->settings(), q->hasBias(), layer.inputDims(), p.first)) {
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
    const auto* q = dynamic_cast<const tensor::QuantizedEmbedding*>(&layer);
    if (q && describeMatrix(q->weight, q->scales, q->biases, q->settings(), false, layer.dims(), p.first)) {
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
    const auto* g = dynamic_cast<const tensor::QuantizedLinear*>(&gate);
    const auto* u = dynamic_cast<const tensor::QuantizedLinear*>(&up);
    if (g && u && describeMatrix(g->weight, g->scales, g->biases, g->settings(), g->hasBias(), gate.inputDims(), p.first) &&
        describeMatrix(u->weight, u->scales, u->biases, u->settings(), u->hasBias(), up.inputDims(), p.second) &&
        p.first.rows == p.second.rows && p.first.groupSize == p.second.groupSize) {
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
        const std::int64_t groups = (m->inputs / m->groupSize) * scaleBytes(m->scaleType);
        e.stream[e.streams++] = {m->weight, m->inputs / 2};
        e.stream[e.streams++] = {m->scales, groups};
        e.stream[e.streams++] = {m->biases, groups};
    }
    if (out.entries == 0) out.key = a.weight;
    out.add(e);
}

void RowBatch::describe(Team::Prefetch& out, const tensor::Linear& layer)
{
    Matrix m;
    const auto* q = dynamic_cast<const tensor::QuantizedLinear*>(&layer);
    if (q && describeMatrix(q->weight, q->scales, q->biases, q->settings(), q->hasBias(), layer.inputDims(), m)) append(out, m, nullptr);
}

void RowBatch::describeGated(Team::Prefetch& out, const tensor::Linear& gate, const tensor::Linear& up)
{
    Matrix a, b;
    const auto* g = dynamic_cast<const tensor::QuantizedLinear*>(&gate);
    const auto* u = dynamic_cast<const tensor::QuantizedLinear*>(&up);
    if (g && u && describeMatrix(g->weight, g->scales, g->biases, g->settings(), g->hasBias(), gate.inputDims(), a) &&
        describeMatrix(u->weight, u->scales, u->biases, u->settings(), u->hasBias(), up.inputDims(), b) && a.rows == b.rows)
        append(out, a, &b);
}

void RowBatch::describeEmbedding(Team::Prefetch& out, const tensor::Embedding& layer)
{
    Matrix m;
    const auto* q = dynamic_cast<const tensor::QuantizedEmbedding*>(&layer);
    if (q && describeMatrix(q->weight, q->scales, q->biases, q->settings(), false, layer.dims(), m)) append(out, m, nullptr);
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
    if (m_products.empty()) return;

    // Each distinct input row is laid out once, whatever number of products read it.
    thread_local std::vector<kn::PreparedRow> rows;
    thread_local std::vector<Task> tasks;
    std::size_t rowCount = 0;
    for (Product& p : m_products) {
        int found = -1;
        for (std::size_t i = 0; i < m_products.size() && &m_products[i] != &p; ++i)
            if (m_products[i].x == p.x && m_products[i].first.inputs == p.first.inputs &&
                m_products[i].first.groupSize == p.first.groupSize) {
                found = m_products[i].row;
                break;
            }
        if (found < 0) {
            if (rows.size() <= rowCount) rows.emplace_back();
            kn::prepareRow(p.x, p.first.inputs, kn::QuantSpec{4, p.first.groupSize}, rows[rowCount]);
            found = int(rowCount++);
        }
        p.row = found;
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
        for (std::int64_t index = first; index < last; ++index) {
            const Task& t = (*ctx.tasks)[size_t(index)];
            const Product& p = (*ctx.products)[size_t(t.product)];
            const kn::PreparedRow& row = (*ctx.rows)[size_t(p.row)];
            const Matrix& a = p.first;
            kn::preparedRowProduct(row, a.weight, a.scales, a.biases, a.scaleType, t.begin, t.end, p.y);
            if (!p.gated) continue;
            up.resize(size_t(t.end - t.begin));
            const Matrix& b = p.second;
            kn::preparedRowProduct(row, b.weight, b.scales, b.biases, b.scaleType, t.begin, t.end, up.data() - t.begin);
            for (std::int64_t n = t.begin; n < t.end; ++n) p.y[n] = p.activation(p.y[n]) * up[size_t(n - t.begin)];
        }
    };
    Team::parallel(std::int64_t(tasks.size()), work, &context, m_products.front().first.weight, next);
    m_products.clear();
}

} // namespace parlune::language_model::detail
