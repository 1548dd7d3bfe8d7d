/*
 * Multiplies float32 rows by a layer's weights and adds the bias, picking the kernel from the
 * weight format and the number of rows. Construction fixes the format: dense float32 or bfloat16,
 * or quantised, with a repacked copy where the CPU kernels support it. A product then runs whole
 * through operator(), or in two phases: x is prepared once, then disjoint column ranges are
 * computed from it, possibly on several threads. Both phases branch on the same row count and
 * format, so a prepared input must be used with the product that made it, or with one that
 * preparesAlike() accepts.
 */
#include "streaming_recognizer/detail/RowProduct.h"

#include "tensor/kernels/PackedFewRows.h"

#include "core/Error.h"

#include <algorithm>

namespace parlune::asr::detail {

using tensor::Array;
using tensor::DType;
namespace kernels = tensor::kernels;

// Rows of a streaming step for which the repacked weights' integer kernels are the faster product.
// One row takes them too (a decoding step's, and rowRange()'s, which must give what operator() gives
// for it, bit for bit): per byte of 8-bit weights they take a third of the float kernel's
// instructions.
constexpr int64_t kPackedRowsLimit = 32;

std::vector<float> floatsOf(const Array& a)
{
    return a.size() > 0 ? a.toFloats() : std::vector<float>{};
}

RowProduct::RowProduct(const tensor::Linear& layer)
{
    m_bias = layer.hasBias() ? floatsOf(layer.bias) : std::vector<float>{};
    if (const auto* q = dynamic_cast<const tensor::QuantizedLinear*>(&layer)) {
        m_quantized = true;
        m_spec = tensor::kernelQuantSpec(q->settings());
        m_weight = q->weight;
        m_scales = q->scales;
        if (!kernels::isFloatMode(m_spec.mode)) { // the float modes have uint8 scale codes and no biases
            m_scaleType = tensor::kernelScaleType(q->scales.dtype());
            // One m_scaleType describes both raw pointers handed to the kernels, so the biases
            // must have the scales' dtype.
            m_biases = q->biases.dtype() == q->scales.dtype() ? q->biases : q->biases.astype(q->scales.dtype());
        }
        kernels::checkQuantSpec(m_spec, layer.inputDims());
        // The sizes come from the layer because a quantised weight is stored as packed 32-bit
        // words, whose shape does not give K directly.
        m_K = layer.inputDims();
        m_N = layer.outputDims();
        // m_weight is kept beside the repacked copy: steps of more than kPackedRowsLimit rows
        // still read it. Copies of this object share the one immutable repacked block.
        if (kernels::packedProductSupported(m_spec, m_K) && m_N > 0)
            m_packed = std::make_shared<const kernels::PackedWeights>(kernels::packWeights(
                m_weight.data<uint32_t>(), m_scales.rawData(), m_biases.rawData(), m_scaleType, m_N, m_K, m_spec));
    } else {
        if (layer.weight.ndim() != 2)
            throw Error("a linear layer's weight must be a matrix");
        setDense(layer.weight, layer.weight.dim(0), layer.weight.dim(1));
    }
}

RowProduct::RowProduct(const tensor::Conv1d& layer)
{
    if (layer.weight.ndim() != 3 || layer.weight.dim(1) != 1)
        throw Error("a pointwise convolution needs a kernel of 1");
    m_bias = floatsOf(layer.bias);
    setDense(layer.weight, layer.weight.dim(0), layer.weight.dim(2));
}

RowProduct::RowProduct(const Array& weight, int64_t N, int64_t K, const Array& bias)
{
    // Only the total is checked, so a weight of shape [8, 1, 1, 4] passes as N = 8, K = 4.
    if (weight.size() != N * K || (bias.size() != 0 && bias.size() != N))
        throw Error("a weight of " + std::to_string(weight.size()) + " values cannot be " + std::to_string(N) +
                    " rows of " + std::to_string(K));
    m_bias = floatsOf(bias);
    setDense(weight, N, K);
}

void RowProduct::setDense(const Array& weight, int64_t N, int64_t K)
{
    m_K = K;
    m_N = N;
    if (weight.dtype() == DType::bfloat16) {
        m_weight = weight;
        m_denseType = kernels::DenseWeightType::bfloat16;
    } else {
        m_weight = weight.dtype() == DType::float32 ? weight : weight.astype(DType::float32);
        m_denseType = kernels::DenseWeightType::float32;
    }
}

void RowProduct::operator()(const float* x, int64_t M, float* y) const
{
    // A default-constructed product has m_N = 0 and returns here, leaving y untouched.
    if (M <= 0 || m_N <= 0)
        return;
    if (rowsRangesSupported(M)) {
        // In pieces of whole tiles of the repacked weights (two panels), at least about 64 K
        // multiply-adds each.
        constexpr int64_t kColumns = 32;
        thread_local PreparedRows preparedRows;
        // A lambda does not capture a thread_local: naming preparedRows inside it would give each
        // pool thread its own, unprepared object. The reference binds to the caller's.
        PreparedRows& rows = preparedRows; // the tasks read the calling thread's
        prepareRows(x, M, rows);
        const int64_t units = (m_N + kColumns - 1) / kColumns;
        // With K = 128 and M = 4 a unit costs 32 * 128 * 4 = 16384 multiply-adds, so the grain is
        // 4 units, or 128 columns. For N = 40 there are 2 units; the second asks for columns 32 to
        // 64 and rowsRange() cuts it to 40.
        forPieces(units, std::max<int64_t>(1, (int64_t{1} << 16) / (kColumns * m_K * M)),
                  [&](int64_t u0, int64_t u1) { rowsRange(rows, u0 * kColumns, u1 * kColumns, y); });
        return;
    }
    const float* bias = m_bias.empty() ? nullptr : m_bias.data();
    if (packedRows(M))
        kernels::packedRowsMatmul(x, M, *m_packed, y, bias);
    else if (m_quantized)
        kernels::quantizedMatmul(x, M, m_K, m_weight.data<uint32_t>(), m_scales.rawData(), m_biases.rawData(),
                                 m_scaleType, m_N, m_spec, y, bias);
    else
        kernels::denseRowProduct(x, M, m_K, m_weight.rawData(), m_denseType, m_N, bias, y);
}

bool RowProduct::packedRows(int64_t M) const
{
    return m_packed && M >= 1 && M <= kPackedRowsLimit;
}

bool RowProduct::rangesSupported() const
{
    return m_N > 0 && (!m_quantized || m_packed || kernels::preparedRowSupported(m_spec, m_K));
}

void RowProduct::prepare(const float* x, PreparedRow& row) const
{
    // Dense weights need no more than this pointer, as rowRange() reads x itself.
    row.x = x;
    if (m_packed)
        kernels::preparePackedRows(x, 1, m_K, m_spec.groupSize, row.packed);
    else if (m_quantized)
        kernels::prepareRow(x, m_K, m_spec, row.lanes);
}

void RowProduct::rowRange(const PreparedRow& row, int64_t n0, int64_t n1, float* y) const
{
    // Callers may round the end up to a whole tile, past the last output.
    n1 = std::min(n1, m_N);
    if (n1 <= n0)
        return;
    const float* bias = m_bias.empty() ? nullptr : m_bias.data();
    if (m_packed) {
        packedRange(row.packed, 1, n0, n1, y);
        return;
    }
    if (!m_quantized) {
        kernels::denseRowProductRange(row.x, 1, m_K, m_weight.rawData(), m_denseType, m_N, bias, y, false, n0, n1);
        return;
    }
    kernels::preparedRowProduct(row.lanes, m_weight.data<uint32_t>(), m_scales.rawData(), m_biases.rawData(),
                                m_scaleType, n0, n1, y);
    // The one-row kernel ends each row with this same addition.
    if (bias)
        for (int64_t n = n0; n < n1; ++n)
            y[n] += bias[n];
}

bool RowProduct::rowsRangesSupported(int64_t M) const
{
    if (M <= 0 || m_N <= 0)
        return false;
    if (packedRows(M))
        return true;
    // Several rows of quantised weights can be split only through the repacked copy, so 33 rows
    // are refused here, while dense weights take any M.
    return M == 1 ? rangesSupported() : !m_quantized;
}

bool RowProduct::preparesAlike(const RowProduct& other) const
{
    // m_N is not compared, since preparation depends on x and K alone: products with different
    // output counts can share rows.
    if (m_K != other.m_K || m_quantized != other.m_quantized || !m_packed != !other.m_packed)
        return false;
    // The repacked weights' rows depend on the groups alone, the other quantised ones' on the kind.
    const kernels::QuantSpec &a = m_spec, &b = other.m_spec;
    return !m_quantized || (a.groupSize == b.groupSize && (m_packed || (a.bits == b.bits && a.mode == b.mode)));
}

void RowProduct::prepareRows(const float* x, int64_t M, PreparedRows& rows) const
{
    rows.x = x;
    rows.M = M;
    if (packedRows(M))
        kernels::preparePackedRows(x, M, m_K, m_spec.groupSize, rows.packed);
    else if (m_quantized && M == 1)
        prepare(x, rows.one);
}

void RowProduct::rowsRange(const PreparedRows& rows, int64_t n0, int64_t n1, float* y) const
{
    n1 = std::min(n1, m_N);
    if (n1 <= n0)
        return;
    // The M recorded by prepareRows() selects the branch, so the buffer read is the one it filled.
    // A quantised product without packed rows gets here with M = 1 only.
    const int64_t M = rows.M;
    const float* bias = m_bias.empty() ? nullptr : m_bias.data();
    if (packedRows(M)) {
        packedRange(rows.packed, M, n0, n1, y);
    } else if (m_quantized) {
        rowRange(rows.one, n0, n1, y);
    } else {
        kernels::denseRowProductRange(rows.x, M, m_K, m_weight.rawData(), m_denseType, m_N, bias, y, false, n0, n1);
    }
}

// n0 must be a multiple of 16, and n1 one too or m_N. For N = 40, columns 32 to 40 are panel 2
// alone: 32 / 16 = 2 and (40 + 15) / 16 = 3. Starting at 8 would recompute panel 0 from column 0
// and lose the bias already added to columns 0 to 7.
void RowProduct::packedRange(const kernels::PackedRowInput& x, int64_t M, int64_t n0, int64_t n1, float* y) const
{
    // Whole panels of 16 rows; packedRowsMatmul adds the bias after them in the same way. A step's
    // frames share one pass over the weights, which stream from memory.
    kernels::packedFewRowsProduct(x, *m_packed, n0 / 16, (n1 + 15) / 16, y, m_N);
    if (m_bias.empty())
        return;
    const float* __restrict bias = m_bias.data();
    for (int64_t m = 0; m < M; ++m) {
        float* __restrict row = y + m * m_N;
        for (int64_t n = n0; n < n1; ++n)
            row[n] += bias[n];
    }
}

// For K = 512, 4 bits and groups of 64, the codes take 256 bytes. A float mode adds one scale byte
// per group, giving 264; otherwise each group has a scale and a bias, giving 256 + 2 * 8 * 4 = 320
// with f32 scales.
int64_t RowProduct::rowBytes() const
{
    if (m_quantized && kernels::isFloatMode(m_spec.mode))
        return m_K * m_spec.bits / 8 + m_K / m_spec.groupSize;
    if (m_quantized)
        return m_K * m_spec.bits / 8 + 2 * (m_K / m_spec.groupSize) * (m_scaleType == kernels::ScaleType::f32 ? 4 : 2);
    return m_K * (m_denseType == kernels::DenseWeightType::bfloat16 ? 2 : 4);
}

} // namespace parlune::asr::detail
