/*
 * Gathers matrix products over a single input row and runs them together. Adding a layer first
 * tries to describe its weights as a Matrix of raw pointers, which goes to m_products; a layer
 * whose types or shapes do not fit is queued in m_fallbacks and goes through its own forward
 * instead. Nothing is computed until run, which does the fallbacks, then the products, and then
 * drops the state of the batch. Layers, inputs and outputs are held by pointer, so they must stay
 * alive and in place until run returns.
 */
#include "platform/language_model_runtime/RowBatch.h"

#include <algorithm>
#include <cstring>

namespace parlune::language_model::detail {

namespace kn = tensor::kernels;
using tensor::Array;

namespace {

// Writes result.size() floats, so y must have room for all of them; results in other types are
// converted through a temporary.
void copyOut(const Array& result, float* y)
{
    if (result.dtype() == tensor::DType::float32) {
        std::memcpy(y, result.data<float>(), sizeof(float) * std::size_t(result.size()));
        return;
    }
    const std::vector<float> v = result.toFloats();
    std::copy(v.begin(), v.end(), y);
}

// The owner is empty, so nothing keeps x alive through the view: it must not outlast the caller's
// buffer.
Array rowView(const float* x, std::int64_t n)
{
    return Array::view(std::shared_ptr<const void>(), x, {1, n}, tensor::DType::float32);
}

} // namespace

// Describes separately stored quantised arrays without copying them. Every check comes before the
// first write, so m is untouched when this returns false.
bool RowBatch::quantizedMatrix(const Array& weight, const Array& scales, const Array& biases,
                               const tensor::QuantizationSettings& s, std::int64_t K, Matrix& m)
{
    // An empty mode counts as affine.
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
    // One scaleType describes both scales and biases, so their types must agree. Weights are
    // packed into 32-bit words: with K = 1024 and 4 bits, a row is 128 words.
    if (biases.dtype() != scales.dtype() || weight.dtype() != tensor::DType::uint32 || weight.ndim() != 2 ||
        weight.dim(1) * 32 != K * s.bits)
        return false;
    const std::int64_t N = weight.dim(0);
    // Each group of a row has one scale and one bias: K = 1024 with groups of 64 needs 16 per row.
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

// False sends the caller to its fallback, and m must then be ignored. A bias that is not float32
// needs a converted copy, which lives in biasStore; with a null biasStore such a layer is refused.
bool RowBatch::matrixOf(const tensor::Linear& layer, Matrix& m, std::vector<std::vector<float>>* biasStore)
{
    const std::int64_t K = layer.inputDims(), N = layer.outputDims();
    if (const auto* q = dynamic_cast<const tensor::QuantizedLinear*>(&layer)) {
        // When the repacked copy holds the weights alone, the description must come from it rather
        // than from the layer's arrays.
        if (const auto* packed = q->packedAloneView()) {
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
            // The pointer stays good as biasStore grows, since moving an inner vector keeps its
            // heap buffer.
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
    // Checked after filling, so unlike quantizedMatrix a mismatch leaves m overwritten.
    return m.rows == N && m.inputs == K;
}

// Treats the table as an output projection: one row per entry, so a product reads dims() floats
// and writes count() floats.
bool RowBatch::matrixOf(const tensor::Embedding& layer, Matrix& m)
{
    if (const auto* q = dynamic_cast<const tensor::QuantizedEmbedding*>(&layer)) {
        if (const auto* packed = q->packedAloneView())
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
    Matrix m;
    if (matrixOf(layer, m, &m_biasCopies))
        m_products.add(m, x, y);
    else
        m_fallbacks.push_back(Fallback{&layer, nullptr, nullptr, nullptr, x, y});
}

// Adds the product to what y already holds; the trailing true makes the fallback accumulate as
// well.
void RowBatch::addTo(const tensor::Linear& layer, const float* x, float* y)
{
    Matrix m;
    if (matrixOf(layer, m, &m_biasCopies))
        m_products.addTo(m, x, y);
    else
        m_fallbacks.push_back(Fallback{&layer, nullptr, nullptr, nullptr, x, y, true});
}

void RowBatch::addEmbedding(const tensor::Embedding& layer, const float* x, float* y)
{
    Matrix m;
    if (matrixOf(layer, m))
        m_products.add(m, x, y);
    else
        m_fallbacks.push_back(Fallback{nullptr, nullptr, &layer, nullptr, x, y});
}

// Both matrices must be describable and have equal row counts to run as one product; otherwise the
// pair falls back together.
void RowBatch::addGated(const tensor::Linear& gate, const tensor::Linear& up, Gate activation, const float* x, float* y)
{
    Matrix g, u;
    if (matrixOf(gate, g, &m_biasCopies) && matrixOf(up, u, &m_biasCopies) && g.rows == u.rows)
        m_products.addGated(g, u, activation, x, y);
    else
        m_fallbacks.push_back(Fallback{&gate, &up, nullptr, activation, x, y});
}

// Registers x as a row still to be made by normalising source. The norm is kept here too, because
// the fallbacks may need x before the products run.
void RowBatch::normalizedInput(float* x, const float* source, const float* weight, float eps, std::int64_t dims,
                               const float* addend, const float* addendWeight, float* updated)
{
    m_normX = x;
    m_norm = kn::InputNorm{source, weight, eps, addend, addendWeight, updated};
    m_normDims = dims;
    m_products.normalizedInput(x, m_norm, dims);
}

// Passes no bias store, so a layer with a bias other than float32 adds nothing to out, although
// add would still run it as a product.
void RowBatch::describe(Team::Prefetch& out, const tensor::Linear& layer)
{
    Matrix m;
    if (matrixOf(layer, m, nullptr))
        kn::RowProducts::describe(out, m);
}

void RowBatch::describeGated(Team::Prefetch& out, const tensor::Linear& gate, const tensor::Linear& up)
{
    Matrix a, b;
    if (matrixOf(gate, a, nullptr) && matrixOf(up, b, nullptr) && a.rows == b.rows)
        kn::RowProducts::describe(out, a, &b);
}

void RowBatch::describeEmbedding(Team::Prefetch& out, const tensor::Embedding& layer)
{
    Matrix m;
    if (matrixOf(layer, m))
        kn::RowProducts::describe(out, m);
}

void RowBatch::runFallbacks()
{
    // With no fallbacks the row is not made here, which leaves that to the products.
    if (m_fallbacks.empty())
        return;
    // The general path reads its input from memory.
    if (m_normX)
        tensor::kernels::makeInputRows(m_norm, m_normX, 0, 1, m_normDims);
    for (const Fallback& f : m_fallbacks) {
        if (f.embedding) {
            copyOut(f.embedding->asLinear(rowView(f.x, f.embedding->dims())), f.y);
        } else if (f.up) {
            const Array in = rowView(f.x, f.layer->inputDims());
            copyOut(f.layer->forward(in), f.y);
            // The gate's output is already in y; the activation combines it there with the up
            // projection.
            const std::vector<float> u = f.up->forward(in).toFloats();
            f.activation(f.y, u.data(), std::int64_t(u.size()));
        } else if (f.accumulate) {
            // The product goes to a temporary first, because copying it straight to y would lose
            // the values to be added to.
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
    m_products.run(next);
    // Only now can the copies go: the matrices just run point into them. Clearing the norm keeps
    // the next batch from making its input from this one's source.
    m_biasCopies.clear();
    m_normX = nullptr;
    m_norm = {};
}

} // namespace parlune::language_model::detail
