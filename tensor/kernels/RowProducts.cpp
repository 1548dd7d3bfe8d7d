#include "tensor/kernels/RowProducts.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace parlune::tensor::kernels {

namespace {

constexpr std::int64_t kUnitBytes = 48 << 10;

std::int64_t scaleBytes(ScaleType t)
{
    return t == ScaleType::f32 ? 4 : 2;
}

} // namespace

std::int64_t RowMatrix::weightRowBytes() const
{
    if (bits == 0)
        return inputs * (denseType == DenseWeightType::bfloat16 ? 2 : 4);
    return inputs * bits / 8;
}

std::int64_t RowMatrix::scaleRowBytes() const
{
    return bits == 0 ? 0 : (inputs / groupSize) * scaleBytes(scaleType);
}

void RowProducts::add(const RowMatrix& m, const float* x, float* y)
{
    Product p;
    p.first = m;
    p.x = x;
    p.y = y;
    m_products.push_back(p);
}

void RowProducts::addTo(const RowMatrix& m, const float* x, float* y)
{
    Product p;
    p.first = m;
    p.x = x;
    p.y = y;
    p.accumulate = true;
    m_products.push_back(p);
}

void RowProducts::addGated(const RowMatrix& gate, const RowMatrix& up, Gate activation, const float* x, float* y)
{
    Product p;
    p.first = gate;
    p.second = up;
    p.gated = true;
    p.activation = activation;
    p.x = x;
    p.y = y;
    m_products.push_back(p);
}

void RowProducts::normalizedInput(float* x, const InputNorm& norm, std::int64_t dims)
{
    m_norm = Norm{x, norm, dims};
}

void RowProducts::Norm::make(float* out, float* residual) const
{
    InputNorm n = input;
    n.updated = residual;
    makeInputRows(n, out, 0, 1, dims);
}

void RowProducts::describe(Team::Prefetch& out, const RowMatrix& a, const RowMatrix* b)
{
    Team::Prefetch::Entry e;
    e.rows = a.rows;
    for (const RowMatrix* m : {&a, b}) {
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

void RowProducts::run(const Team::Prefetch* next)
{
    if (m_products.empty()) {
        m_norm = {};
        return;
    }

    // Each distinct input row is laid out once for each format that reads it, by every thread that
    // runs a unit reading it, into memory of its own: a single shared copy laid out by the calling
    // thread would be serial work between steps, and every other core would then fetch its lines
    // from that thread's cache.
    thread_local std::vector<Span> spans;
    m_rows.clear();
    auto prepared = [&](const float* x, const RowMatrix& m) {
        // The packed layout's input depends only on the group size.
        const QuantSpec q{m.packed ? 0 : m.bits, m.groupSize};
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
    // A product's units are numbered on from the last one of the product before it, so that unit
    // i is found among a few spans rather than in a list of every unit, which the calling thread
    // would write out between steps (a few hundred units a step, on lines the weights have evicted).
    spans.clear();
    std::int64_t units = 0;
    for (const Product& p : m_products) {
        // The packed layout in pairs of whole panels, which its one-row kernel takes together.
        const std::int64_t tile = p.first.packed ? 32 : 4;
        const std::int64_t per =
            std::max<std::int64_t>(tile, (kUnitBytes / p.first.rowBytes() + tile / 2) / tile * tile);
        spans.push_back(Span{units, per});
        units += (p.first.rows + per - 1) / per;
    }

    static std::atomic<std::uint64_t> batches{0};
    struct Context {
        const std::vector<Product>* products;
        const std::vector<RowSpec>* rows;
        const std::vector<Span>* spans;
        const Norm* norm;
        std::uint64_t batch;
    } context{&m_products, &m_rows, &spans, &m_norm, batches.fetch_add(1, std::memory_order_relaxed) + 1};
    auto work = [](void* c, std::int64_t first, std::int64_t last) {
        const auto& ctx = *static_cast<Context*>(c);
        // This thread's copies of the batch's inputs, made on first use.
        struct Local {
            std::uint64_t batch = 0;
            std::vector<PreparedRow> rows;
            std::vector<PackedRowInput> packedRows;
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
                    preparePackedRows(input(wanted.x), 1, wanted.K, wanted.q.groupSize, local.packedRows[size_t(r)]);
                else
                    prepareRow(input(wanted.x), wanted.K, wanted.q, local.rows[size_t(r)]);
                local.ready[size_t(r)] = 1;
            }
        };
        auto row = [&](int r) -> const PreparedRow& {
            prepare(r);
            return local.rows[size_t(r)];
        };
        auto packedRow = [&](int r) -> const PackedRowInput& {
            prepare(r);
            return local.packedRows[size_t(r)];
        };
        // y[begin, end) (indexed from y[0] at row 0) of one matrix.
        auto product = [&](const RowMatrix& m, int r, const float* x, std::int64_t begin, std::int64_t end, float* y) {
            if (m.packed) {
                packedRowProduct(packedRow(r), *m.packed, begin / 16, (end + 15) / 16, y, 0);
                if (m.bias)
                    for (std::int64_t n = begin; n < end; ++n)
                        y[n] += m.bias[n];
            } else if (m.bits) {
                preparedRowProduct(row(r), static_cast<const std::uint32_t*>(m.weight), m.scales, m.biases, m.scaleType,
                                   begin, end, y);
                if (m.bias)
                    for (std::int64_t n = begin; n < end; ++n)
                        y[n] += m.bias[n];
            } else {
                denseRowProductRange(input(x), 1, m.inputs, m.weight, m.denseType, m.rows, m.bias, y, false, begin,
                                     end);
            }
        };
        for (std::int64_t index = first; index < last; ++index) {
            if (index == 0 && ctx.norm->input.updated) {
                input(ctx.norm->x);
                std::copy(local.residual.begin(), local.residual.end(), ctx.norm->input.updated);
            }
            const std::vector<Span>& all = *ctx.spans;
            const auto span = std::upper_bound(all.begin(), all.end(), index,
                                               [](std::int64_t i, const Span& s) { return i < s.firstUnit; }) -
                              1;
            const Product& p = (*ctx.products)[size_t(span - all.begin())];
            const Task t{span->rows * (index - span->firstUnit),
                         std::min(p.first.rows, span->rows * (index - span->firstUnit + 1))};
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
                packedRowProductPair(packedRow(p.row), *p.first.packed, *p.second.packed, t.begin / 16,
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
    Team::parallel(units, work, &context, m_products.front().first.weight, next);
    m_products.clear();
    m_norm = {};
}

} // namespace parlune::tensor::kernels
