/*
 * Implements neural-network layers on the CPU: norms, attention, rotary embedding, linear,
 * embedding, convolution and LSTM. The free functions widen their inputs to float32, compute row
 * by row or through sgemm, and cast the result back to a floating type. The layer classes create
 * placeholder parameters, register them by name in their constructors, and pass the current arrays
 * to those functions in forward. The quantized layers reuse the Linear and Embedding bases but
 * replace the float matrix with packed weights, scales and biases. Their packAlone moves the
 * weights into a kernel-specific form and empties the three arrays, after which lookups and
 * products must go through that form.
 */
#include "tensor/Layers.h"

#include "tensor/ArrayInternal.h"
#include "tensor/kernels/FastMath.h"
#include "tensor/kernels/Kernels.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace parlune::tensor {

using namespace detail;

namespace {

// Picks the dtype a layer returns: the promotion of input and weight types when that is floating,
// otherwise float32, so an integer promotion never truncates a computed result.
DType outputType(DType x, DType w)
{
    const DType t = promoteTypes(x, w);
    return isFloating(t) ? t : DType::float32;
}

// Adds the same n offsets to each of the rows in y, in place. A null bias means the layer has none
// and leaves y as it is; a given one must hold n values, since the loop reads exactly that many
// per row.
void addBiasRows(float* y, std::int64_t rows, std::int64_t n, const Array* bias)
{
    if (!bias)
        return;
    const Array b = toFloat32(*bias);
    const float* pb = b.data<float>();
    for (std::int64_t r = 0; r < rows; ++r) {
        float* row = y + r * n;
        for (std::int64_t i = 0; i < n; ++i)
            row[i] += pb[i];
    }
}

} // namespace

// ---- norms ----------------------------------------------------------------------------------------

Array layerNorm(const Array& x, const Array* weight, const Array* bias, float eps)
{
    if (x.ndim() < 1)
        throw TensorError("layerNorm needs at least one dimension");
    const std::int64_t n = x.dim(-1);
    if ((weight && weight->size() != n) || (bias && bias->size() != n))
        throw TensorError("layerNorm: scale or offset does not have " + std::to_string(n) + " values");
    // The loop below normalizes in place, so it works on its own float32 copy and leaves x
    // unchanged.
    Array out = toFloat32(x).copy();
    float* p = out.mutableData<float>();
    const Array w = weight ? toFloat32(*weight) : Array();
    const Array b = bias ? toFloat32(*bias) : Array();
    const float* pw = weight ? w.data<float>() : nullptr;
    const float* pb = bias ? b.data<float>() : nullptr;
    // An empty last axis gives zero rows, which avoids dividing by n here and inside the loop.
    const std::int64_t rows = n ? x.size() / n : 0;
    for (std::int64_t r = 0; r < rows; ++r) {
        float* row = p + r * n;
        // For the row [1, 3] the mean is 2, the squared deviations sum to 2 and the variance is 2
        // / 2 = 1, so with a tiny eps the row becomes about [-1, 1] before scale and offset. The
        // variance divides by n, not n - 1. A positive eps inside the root keeps a constant row
        // finite: it comes out as zeros instead of 0 / 0.
        const float m = vectorSum(row, n) / static_cast<float>(n);
        const float v = vectorSumSquares(row, m, n);
        const float inv = 1.0f / std::sqrt(v / static_cast<float>(n) + eps);
        for (std::int64_t i = 0; i < n; ++i) {
            float y = (row[i] - m) * inv;
            if (pw)
                y *= pw[i];
            if (pb)
                y += pb[i];
            row[i] = y;
        }
    }
    return isFloating(x.dtype()) ? out.astype(x.dtype()) : out;
}

// Divides each row by its root mean square without subtracting the mean, which is why the sum of
// squares is taken around 0. The row [3, 4] has a mean square of 12.5 and a root of about 3.54,
// giving about [0.85, 1.13] before the scale is applied.
Array rmsNorm(const Array& x, const Array* weight, float eps)
{
    if (x.ndim() < 1)
        throw TensorError("rmsNorm needs at least one dimension");
    const std::int64_t n = x.dim(-1);
    if (weight && weight->size() != n)
        throw TensorError("rmsNorm: scale does not have " + std::to_string(n) + " values");
    Array out = toFloat32(x).copy();
    float* p = out.mutableData<float>();
    const Array w = weight ? toFloat32(*weight) : Array();
    const float* pw = weight ? w.data<float>() : nullptr;
    const std::int64_t rows = n ? x.size() / n : 0;
    for (std::int64_t r = 0; r < rows; ++r) {
        float* row = p + r * n;
        const float inv = 1.0f / std::sqrt(vectorSumSquares(row, 0.0f, n) / static_cast<float>(n) + eps);
        for (std::int64_t i = 0; i < n; ++i)
            row[i] = row[i] * inv * (pw ? pw[i] : 1.0f);
    }
    return isFloating(x.dtype()) ? out.astype(x.dtype()) : out;
}

// ---- attention ------------------------------------------------------------------------------------

Array scaledDotProductAttention(const Array& q, const Array& k, const Array& v, float scale,
                                const std::optional<Array>& mask)
{
    if (q.ndim() != 4 || k.ndim() != 4 || v.ndim() != 4)
        throw TensorError("attention needs [batch, heads, time, dims] queries, keys and values");
    const std::int64_t B = q.dim(0), Hq = q.dim(1), T = q.dim(2), D = q.dim(3);
    const std::int64_t Hkv = k.dim(1), Tk = k.dim(2), Dv = v.dim(3);
    // Keys and values must agree on heads and time, and keys must share the query width, because
    // the pointer arithmetic below relies on these sizes. The test for zero key heads comes before
    // the remainder, which would otherwise divide by zero.
    if (k.dim(0) != B || v.dim(0) != B || k.dim(3) != D || v.dim(1) != Hkv || v.dim(2) != Tk || Hkv == 0 ||
        Hq % Hkv != 0)
        throw TensorError("attention: queries " + shapeString(q.shape()) + ", keys " + shapeString(k.shape()) +
                          " and values " + shapeString(v.shape()) + " do not fit");
    const Shape scoreShape{B, Hq, T, Tk};
    Array m;
    std::vector<std::int64_t> ms;
    const bool hasMask = mask.has_value();
    const bool boolMask = hasMask && mask->dtype() == DType::boolean;
    if (hasMask) {
        // Broadcasting may expand the mask but must not enlarge the scores, so the combined shape
        // has to equal the score shape exactly. A mask with an extra leading axis of size 2 is
        // rejected here.
        if (broadcastShapes(mask->shape(), scoreShape) != scoreShape)
            throw TensorError("attention: mask " + shapeString(mask->shape()) + " does not broadcast to " +
                              shapeString(scoreShape));
        m = boolMask ? *mask : toFloat32(*mask);
        // Strides for the mask as seen through the score shape let one indexing formula serve
        // masks of different shapes without expanding them in memory.
        ms = broadcastStrides(mask->shape(), scoreShape);
    }
    const Array qf = toFloat32(q), kf = toFloat32(k), vf = toFloat32(v);
    Array out = Array::empty({B, Hq, T, Dv}, DType::float32);
    // One score matrix is reused for each batch and head. The products that fill it pass a beta of
    // 0, so values from the previous head do not leak in.
    std::vector<float> scores(static_cast<std::size_t>(T * Tk));
    const std::int64_t group = Hq / Hkv;
    const float negInf = -std::numeric_limits<float>::infinity();
    for (std::int64_t b = 0; b < B; ++b)
        for (std::int64_t h = 0; h < Hq; ++h) {
            // Several query heads can share one key/value head. With 8 query heads and 2 key/value
            // heads the group is 4, so query heads 0 to 3 read head 0 and heads 4 to 7 read head
            // 1.
            const std::int64_t kvh = h / group;
            const float* pq = qf.data<float>() + (b * Hq + h) * T * D;
            const float* pk = kf.data<float>() + (b * Hkv + kvh) * Tk * D;
            const float* pv = vf.data<float>() + (b * Hkv + kvh) * Tk * Dv;
            float* po = out.mutableData<float>() + (b * Hq + h) * T * Dv;
            // With no keys there is nothing to attend to, and the output was allocated
            // uninitialized, so it has to be zeroed before moving on.
            if (T * Tk == 0) {
                std::fill(po, po + T * Dv, 0.0f);
                continue;
            }
            // Computes scale · Q · Kᵀ as a [T, Tk] matrix, one row of scores per query position.
            kernels::sgemm(false, true, T, Tk, D, scale, pq, D, pk, D, 0.0f, scores.data(), Tk);
            if (hasMask) {
                // The batch and head part of the mask offset is fixed for this score matrix; only
                // the last two strides vary in the loops below.
                const std::int64_t base = b * ms[0] + h * ms[1];
                for (std::int64_t i = 0; i < T; ++i) {
                    float* row = scores.data() + i * Tk;
                    const std::int64_t rb = base + i * ms[2];
                    // A boolean mask keeps positions that are true and sets the others to minus
                    // infinity, which turns into weight 0 after the softmax. A mask of another
                    // type is added to the scores, so there 0 means no change.
                    if (boolMask) {
                        const auto* pm = static_cast<const std::uint8_t*>(m.rawData());
                        for (std::int64_t j = 0; j < Tk; ++j)
                            if (!pm[rb + j * ms[3]])
                                row[j] = negInf;
                    } else {
                        const float* pm = m.data<float>();
                        for (std::int64_t j = 0; j < Tk; ++j)
                            row[j] += pm[rb + j * ms[3]];
                    }
                }
            }
            for (std::int64_t i = 0; i < T; ++i) {
                float* row = scores.data() + i * Tk;
                // The softmax subtracts the row maximum before the exponential, which leaves the
                // result unchanged but stops overflow. Scores of [1000, 999] become exponentials
                // of about 1 and 0.368, then weights of about 0.731 and 0.269.
                const float mx = vectorMax(row, Tk);
                // A maximum of minus infinity means that the whole row is masked. Shifting by it
                // would produce NaN, so the weights become zero and this query position outputs
                // zeros.
                if (mx == negInf) {
                    std::fill(row, row + Tk, 0.0f);
                    continue;
                }
                vectorExpShifted(row, mx, Tk);
                const float inv = 1.0f / vectorSum(row, Tk);
                for (std::int64_t j = 0; j < Tk; ++j)
                    row[j] *= inv;
            }
            // Mixes the value rows with the softmax weights, writing straight into this head's [T,
            // Dv] slice of the output.
            kernels::sgemm(false, false, T, Dv, Tk, 1.0f, scores.data(), Tk, pv, Dv, 0.0f, po, Dv);
        }
    return isFloating(q.dtype()) ? out.astype(q.dtype()) : out;
}

// ---- rotary embedding -----------------------------------------------------------------------------

Array rope(const Array& x, int dims, bool traditional, float base, float scale, std::int64_t offset)
{
    if (x.ndim() < 2)
        throw TensorError("rope needs [..., time, features]");
    const std::int64_t T = x.dim(-2), D = x.dim(-1);
    // Features rotate in pairs, so the count must be even and fit in the row. Features from dims
    // up to D are copied through unrotated.
    if (dims <= 0 || dims % 2 != 0 || dims > D)
        throw TensorError("rope: " + std::to_string(dims) + " rotated features do not fit " + std::to_string(D));
    const int half = dims / 2;
    // The tables hold one cosine and one sine per position and pair, laid out [T, half], and are
    // shared by all leading dimensions.
    std::vector<float> cosT(static_cast<std::size_t>(T * half)), sinT(static_cast<std::size_t>(T * half));
    for (int i = 0; i < half; ++i) {
        // Pair i turns at base^(-2i / dims) radians per position. With dims = 4 and base = 10000,
        // pair 0 uses 1 and pair 1 uses 0.01. Angles are computed in double so that large offsets
        // lose less precision before the cast to float.
        const double invFreq = std::exp(-(2.0 * i / dims) * std::log(static_cast<double>(base)));
        for (std::int64_t t = 0; t < T; ++t) {
            // The offset shifts the first position, so a sequence fed in pieces gets the same
            // angles as one fed whole, provided the caller passes the number of steps already
            // processed.
            const double angle = static_cast<double>(offset + t) * scale * invFreq;
            cosT[static_cast<std::size_t>(t * half + i)] = static_cast<float>(std::cos(angle));
            sinT[static_cast<std::size_t>(t * half + i)] = static_cast<float>(std::sin(angle));
        }
    }
    Array out = toFloat32(x).copy();
    float* p = out.mutableData<float>();
    const std::int64_t rows = (T && D) ? x.size() / D : 0;
    for (std::int64_t r = 0; r < rows; ++r) {
        float* row = p + r * D;
        // Rows are stored with time as the innermost of the leading axes, so the remainder by T
        // recovers the position. With T = 4, row 6 is time 2 of the second sequence.
        const std::int64_t t = r % T;
        const float* c = cosT.data() + t * half;
        const float* s = sinT.data() + t * half;
        for (int i = 0; i < half; ++i) {
            // Chooses which features form a pair. With dims = 4 the traditional layout rotates (0,
            // 1) and (2, 3), the other rotates (0, 2) and (1, 3). The two are not interchangeable
            // for a given set of weights.
            float& a = traditional ? row[2 * i] : row[i];
            float& b = traditional ? row[2 * i + 1] : row[i + half];
            // Both values are read before either is written, because the second formula still
            // needs the unrotated first value.
            const float x0 = a, x1 = b;
            a = x0 * c[i] - x1 * s[i];
            b = x0 * s[i] + x1 * c[i];
        }
    }
    return isFloating(x.dtype()) ? out.astype(x.dtype()) : out;
}

RoPE::RoPE(int dims, bool traditional, float base, float scale)
    : m_dims(dims), m_traditional(traditional), m_base(base), m_scale(scale)
{
}

Array RoPE::forward(const Array& x, std::int64_t offset) const
{
    return rope(x, m_dims, m_traditional, m_base, m_scale, offset);
}

// ---- Linear ---------------------------------------------------------------------------------------

Linear::Linear(std::int64_t inputDims, std::int64_t outputDims, bool hasBias)
    : Linear(NoRegistration{}, inputDims, outputDims, hasBias)
{
    weight = Array::zeros({outputDims, inputDims});
    registerParameter("weight", weight);
    if (hasBias) {
        bias = Array::zeros({outputDims});
        registerParameter("bias", bias);
    }
}

// Sets the sizes only. QuantizedLinear delegates here so that no float matrix is allocated and
// \"weight\" is registered once, with its packed shape.
Linear::Linear(NoRegistration, std::int64_t inputDims, std::int64_t outputDims, bool hasBias)
    : m_in(inputDims), m_out(outputDims), m_hasBias(hasBias)
{
}

// Returns the weight as float32 for sgemm. A float32 weight is returned directly; another type is
// converted once and cached. The cache counts as current while its remembered source has the same
// storage, address, shape and dtype as the weight, so assigning a different array leads to a new
// conversion on the next call.
Array Linear::floatWeight() const
{
    if (weight.dtype() == DType::float32)
        return weight;
    // forward is const but may refresh the cached pair, so the lock keeps concurrent calls from
    // seeing a converted weight that does not match its source.
    std::lock_guard lock(m_cacheMutex);
    if (!(m_floatWeightSource.sharesStorage(weight) && m_floatWeightSource.rawData() == weight.rawData() &&
          m_floatWeightSource.shape() == weight.shape() && m_floatWeightSource.dtype() == weight.dtype())) {
        m_floatWeight = weight.astype(DType::float32);
        m_floatWeightSource = weight;
    }
    return m_floatWeight;
}

Array Linear::forward(const Array& x) const
{
    if (weight.ndim() != 2 || !isFloating(weight.dtype()))
        throw TensorError("linear layer weight must be a floating matrix, not " + shapeString(weight.shape()));
    // Sizes come from the current weight, not from the constructor arguments, so they follow
    // whatever array has been assigned. The weight is stored [outputs, inputs].
    const std::int64_t K = weight.dim(1), N = weight.dim(0);
    if (x.ndim() < 1 || x.dim(-1) != K)
        throw TensorError("linear layer with " + std::to_string(K) + " inputs got " + shapeString(x.shape()));
    const Array xf = toFloat32(x);
    const Array w = floatWeight();
    // All leading dimensions are flattened into M rows: an input of [2, 5, K] becomes one product
    // with M = 10.
    const std::int64_t M = K ? x.size() / K : 0;
    Shape shape = x.shape();
    shape.back() = N;
    Array y = Array::zeros(shape, DType::float32);
    float* py = y.mutableData<float>();
    // The weight is passed as transposed because its rows are outputs, giving y = x · wᵀ.
    if (M && N && K)
        kernels::sgemm(false, true, M, N, K, 1.0f, xf.data<float>(), K, w.data<float>(), K, 0.0f, py, N);
    addBiasRows(py, M, N, m_hasBias ? &bias : nullptr);
    return y.astype(outputType(x.dtype(), weight.dtype()));
}

// Builds the quantized counterpart. With convertWeights the current weight is quantized; without
// it the result holds only zero placeholders of the right shapes, to be filled by the caller.
std::shared_ptr<Module> Linear::toQuantized(const QuantizationSettings& settings, bool convertWeights) const
{
    if (convertWeights)
        return QuantizedLinear::fromLinear(*this, settings);
    auto q = std::make_shared<QuantizedLinear>(m_in, m_out, m_hasBias, settings);
    // Placeholder scales and biases take on the weight's floating dtype. Float modes are left out
    // because their scales are uint8 codes and they have no biases.
    if (isFloating(weight.dtype()) && !isFloatMode(settings)) {
        q->scales = Array::zeros(q->scales.shape(), weight.dtype());
        q->biases = Array::zeros(q->biases.shape(), weight.dtype());
    }
    return q;
}

// Zero placeholders of packed rows with their per-group scales and biases (uint8 scale codes and no
// biases in the float modes); `what` names the packed dimension in the error for a width that is not
// a whole number of groups.
static void makePackedPlaceholders(std::int64_t rows, std::int64_t columns, const QuantizationSettings& settings,
                                   const char* what, Array& weight, Array& scales, Array& biases)
{
    validateQuantization(settings);
    if (columns % settings.groupSize != 0)
        throw QuantizationError(std::to_string(columns) + " " + what + " are not a whole number of groups of " +
                                std::to_string(settings.groupSize));
    // Packed values fill 32-bit words, so 512 columns at 4 bits take 64 words per row. With a
    // group size of 64 the same row has 8 scales.
    weight = Array::zeros({rows, columns * settings.bits / 32}, DType::uint32);
    if (isFloatMode(settings)) {
        scales = Array::zeros({rows, columns / settings.groupSize}, DType::uint8);
        biases = Array();
        return;
    }
    scales = Array::zeros({rows, columns / settings.groupSize});
    biases = Array::zeros({rows, columns / settings.groupSize});
}

QuantizedLinear::QuantizedLinear(std::int64_t inputDims, std::int64_t outputDims, bool hasBias,
                                 QuantizationSettings settings)
    : Linear(NoRegistration{}, inputDims, outputDims, hasBias), m_settings(std::move(settings))
{
    makePackedPlaceholders(outputDims, inputDims, m_settings, "inputs", weight, scales, biases);
    registerParameter("weight", weight);
    registerParameter("scales", scales);
    // Float modes leave biases empty, so the name is not registered for them. These per-group
    // biases are separate from the layer's own additive bias below.
    if (!isFloatMode(m_settings))
        registerParameter("biases", biases);
    if (hasBias) {
        bias = Array::zeros({outputDims});
        registerParameter("bias", bias);
    }
}

// Builds a layer of the same sizes, which also validates the settings, then replaces its
// placeholders with the quantized weight. The additive bias is carried over unquantized.
std::shared_ptr<QuantizedLinear> QuantizedLinear::fromLinear(const Linear& linear, const QuantizationSettings& settings)
{
    auto q = std::make_shared<QuantizedLinear>(linear.inputDims(), linear.outputDims(), linear.hasBias(), settings);
    QuantizedWeights w = quantize(linear.weight, settings);
    q->weight = w.weight;
    q->scales = w.scales;
    q->biases = w.biases;
    if (linear.hasBias())
        q->bias = linear.bias;
    return q;
}

bool QuantizedLinear::packable() const
{
    return !isFloatMode(m_settings) && kernels::packedProductSupported(kernelQuantSpec(m_settings), inputDims());
}

// Moves the weights into the packed form and drops the three arrays so they are not held twice. On
// failure it returns false before touching them, and the layer goes on working from the arrays.
bool QuantizedLinear::packAlone()
{
    if (!m_packed.prepareAlone(weight, scales, biases, m_settings))
        return false;
    weight = Array();
    scales = Array();
    biases = Array();
    return true;
}

Array QuantizedLinear::forward(const Array& x) const
{
    // The packed form answers first, and an empty result falls back to the general quantized
    // product. After packAlone the arrays passed here are empty, so the packed form has to supply
    // the result.
    std::optional<Array> packed = m_packed.matmul(x, weight, scales, biases, m_settings);
    Array y = packed ? std::move(*packed) : quantizedMatmul(x, weight, scales, biases, m_settings);
    if (!m_hasBias)
        return y;
    // The bias is added in float32, and the product's own dtype is restored afterwards.
    const DType type = y.dtype();
    Array yf = toFloat32(y);
    float* p = yf.mutableData<float>();
    // The maximum with 1 avoids a division by zero when the last axis is empty.
    addBiasRows(p, yf.size() / std::max<std::int64_t>(yf.dim(-1), 1), yf.dim(-1), &bias);
    return yf.astype(type);
}

// ---- Embedding ------------------------------------------------------------------------------------

Embedding::Embedding(std::int64_t count, std::int64_t dims) : Embedding(NoRegistration{}, count, dims)
{
    weight = Array::zeros({count, dims});
    registerParameter("weight", weight);
}

Embedding::Embedding(NoRegistration, std::int64_t count, std::int64_t dims) : m_count(count), m_dims(dims) {}

// Looks rows up along axis 0, so the result has the shape of the indices followed by the feature
// axis.
Array Embedding::forward(const Array& indices) const
{
    return take(weight, indices, 0);
}

// Uses the table as an output projection: multiplying by its transpose yields one score per table
// row.
Array Embedding::asLinear(const Array& x) const
{
    return matmul(x, weight, false, true);
}

// Follows the same two paths as Linear::toQuantized: quantize the current table, or return zero
// placeholders whose scales and biases match its dtype.
std::shared_ptr<Module> Embedding::toQuantized(const QuantizationSettings& settings, bool convertWeights) const
{
    if (convertWeights)
        return QuantizedEmbedding::fromEmbedding(*this, settings);
    auto q = std::make_shared<QuantizedEmbedding>(m_count, m_dims, settings);
    if (isFloating(weight.dtype()) && !isFloatMode(settings)) {
        q->scales = Array::zeros(q->scales.shape(), weight.dtype());
        q->biases = Array::zeros(q->biases.shape(), weight.dtype());
    }
    return q;
}

QuantizedEmbedding::QuantizedEmbedding(std::int64_t count, std::int64_t dims, QuantizationSettings settings)
    : Embedding(NoRegistration{}, count, dims), m_settings(std::move(settings))
{
    // Each embedding row is packed separately, so the feature count, not the number of entries,
    // must be a whole number of groups.
    makePackedPlaceholders(count, dims, m_settings, "embedding features", weight, scales, biases);
    registerParameter("weight", weight);
    registerParameter("scales", scales);
    if (!isFloatMode(m_settings))
        registerParameter("biases", biases);
}

std::shared_ptr<QuantizedEmbedding> QuantizedEmbedding::fromEmbedding(const Embedding& embedding,
                                                                      const QuantizationSettings& settings)
{
    auto q = std::make_shared<QuantizedEmbedding>(embedding.count(), embedding.dims(), settings);
    QuantizedWeights w = quantize(embedding.weight, settings);
    q->weight = w.weight;
    q->scales = w.scales;
    q->biases = w.biases;
    return q;
}

bool QuantizedEmbedding::packable() const
{
    return !isFloatMode(m_settings) && kernels::packedProductSupported(kernelQuantSpec(m_settings), m_dims);
}

bool QuantizedEmbedding::packAlone()
{
    // The dtype is read before the scales are emptied and kept in m_scaleType, because afterwards
    // the arrays no longer tell which type forward should return.
    const DType type = scales.dtype();
    if (!packable() || !m_packed.prepareAlone(weight, scales, biases, m_settings))
        return false;
    m_scaleType = type;
    weight = Array();
    scales = Array();
    biases = Array();
    return true;
}

Array QuantizedEmbedding::forward(const Array& indices) const
{
    Array rows = floatRows(indices);
    // Float-mode scales are uint8 codes: their rows stay float32.
    return isFloatMode(m_settings) ? rows : rows.astype(scaleType());
}

// Returns the looked-up rows. When the packed form stands in for the arrays, the indices are
// turned into row numbers against its N and the rows are unpacked as float32, so indices of [2, 5]
// with 64 features give [2, 5, 64]. Otherwise the lookup reads the quantized arrays.
Array QuantizedEmbedding::floatRows(const Array& indices) const
{
    if (const auto packed = m_packed.standIn()) {
        const std::vector<std::int64_t> rows = lookupRows(indices, packed->N);
        Shape shape = indices.shape();
        shape.push_back(m_dims);
        Array out = Array::empty(shape, DType::float32);
        // An empty lookup skips the kernel call but still returns an array of the right shape.
        if (out.size())
            kernels::packedGatherRows(*packed, rows.data(), std::int64_t(rows.size()), out.mutableData<float>());
        return out;
    }
    return quantizedTake(weight, scales, biases, indices, m_settings);
}

// Projects onto the table's rows as Embedding::asLinear does. It has to ask the packed form first,
// since packAlone leaves the arrays for the second path empty.
Array QuantizedEmbedding::asLinear(const Array& x) const
{
    if (m_packed.standIn())
        return *m_packed.matmul(x, weight, scales, biases, m_settings);
    return quantizedMatmul(x, weight, scales, biases, m_settings);
}

// ---- convolutions ---------------------------------------------------------------------------------

namespace {

// Sizes shared by the convolution paths. Index 0 is height and index 1 is width; the defaults
// describe a height of one, so conv1d fills in index 1 only. Cg and Og are input and output
// channels per group.
struct ConvGeometry {
    std::int64_t N = 0, Cin = 0, Cout = 0, groups = 1, Cg = 0, Og = 0;
    std::int64_t in[2] = {1, 1}, out[2] = {1, 1}, k[2] = {1, 1};
    int stride[2] = {1, 1}, pad[2] = {0, 0}, dil[2] = {1, 1};
};

// Runs over every output position of y [N, OH, OW, yChannels] in parallel rows and calls
// tap(output, input, i·KW + j) for each kernel tap (i, j) that falls inside x [N, H, W, xChannels].
template <class Tap>
void forEachTap(const ConvGeometry& g, const float* x, std::int64_t xChannels, float* y, std::int64_t yChannels,
                Tap&& tap)
{
    const std::int64_t H = g.in[0], W = g.in[1], OH = g.out[0], OW = g.out[1], KH = g.k[0], KW = g.k[1];
    // One work item is one output row of one image. Different items write different parts of y, so
    // no locking is needed as long as the tap writes only through the output pointer it receives.
    kernels::parallelFor(0, g.N * OH, 1, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t r = begin; r < end; ++r) {
            const std::int64_t n = r / OH, oh = r % OH;
            for (std::int64_t ow = 0; ow < OW; ++ow) {
                float* o = y + ((n * OH + oh) * OW + ow) * yChannels;
                for (std::int64_t i = 0; i < KH; ++i) {
                    // Maps an output row and kernel row back to an input row. With stride 2,
                    // padding 1 and dilation 1, output row 0 and kernel row 0 give -1, which lies
                    // in the padding. Such taps are skipped, which equals reading zeros there.
                    const std::int64_t ih = oh * g.stride[0] + i * g.dil[0] - g.pad[0];
                    if (ih < 0 || ih >= H)
                        continue;
                    for (std::int64_t j = 0; j < KW; ++j) {
                        const std::int64_t iw = ow * g.stride[1] + j * g.dil[1] - g.pad[1];
                        if (iw < 0 || iw >= W)
                            continue;
                        tap(o, x + ((n * H + ih) * W + iw) * xChannels, i * KW + j);
                    }
                }
            }
        }
    });
}

// Convolution over x [N, H, W, Cin] (1-D convolutions use H = 1) with w [Cout, kH, kW, Cg], float32.
Array convolve(const Array& xf, const Array& wf, const ConvGeometry& g)
{
    // The zero fill matters to the paths below that accumulate into y with +=.
    Array y = Array::zeros({g.N, g.out[0], g.out[1], g.Cout}, DType::float32);
    if (y.size() == 0)
        return y;
    const float* x = xf.data<float>();
    const float* w = wf.data<float>();
    float* py = y.mutableData<float>();
    const std::int64_t H = g.in[0], W = g.in[1], OH = g.out[0], OW = g.out[1], KH = g.k[0], KW = g.k[1];
    const std::int64_t taps = KH * KW;

    // One input and one output channel per group means that channel c of the output depends on
    // channel c of the input alone. A plain single-channel convolution meets this test as well.
    if (g.Cg == 1 && g.Og == 1) {
        // Depth-wise: weights regrouped as [tap, channel] so the inner loop runs over channels.
        const std::int64_t C = g.Cout;
        std::vector<float> wt(static_cast<std::size_t>(taps * C));
        for (std::int64_t c = 0; c < C; ++c)
            for (std::int64_t t = 0; t < taps; ++t)
                wt[static_cast<std::size_t>(t * C + c)] = w[c * taps + t];
        forEachTap(g, x, C, py, C, [&](float* o, const float* xi, std::int64_t tap) {
            const float* wi = wt.data() + tap * C;
            for (std::int64_t c = 0; c < C; ++c)
                o[c] += xi[c] * wi[c];
        });
        return y;
    }

    // With a 1 × 1 kernel, unit strides and no padding, the output positions match the input
    // positions one to one, so x can be fed to the product without gathering. Dilation has no
    // effect on a single tap and is not tested.
    if (taps == 1 && g.groups == 1 && g.stride[0] == 1 && g.stride[1] == 1 && g.pad[0] == 0 && g.pad[1] == 0) {
        // Point-wise: one matrix product over every position.
        kernels::sgemm(false, true, g.N * H * W, g.Cout, g.Cin, 1.0f, x, g.Cin, w, g.Cin, 0.0f, py, g.Cout);
        return y;
    }

    // A 3 × 3 kernel over 3 channels has 27 inputs per output and goes this way; over 4 channels
    // it has 36 and takes the general path.
    if (g.groups == 1 && taps * g.Cin <= 32) {
        // Few inputs per output (a first layer over one channel): a matrix product this thin wastes
        // the BLAS kernel, so accumulate directly with the weights as [tap·in, out].
        const std::int64_t C = g.Cin, O = g.Cout;
        std::vector<float> wt(static_cast<std::size_t>(taps * C * O));
        for (std::int64_t o = 0; o < O; ++o)
            for (std::int64_t r = 0; r < taps * C; ++r)
                wt[static_cast<std::size_t>(r * O + o)] = w[o * taps * C + r];
        forEachTap(g, x, C, py, O, [&](float* o, const float* xi, std::int64_t tap) {
            for (std::int64_t c = 0; c < C; ++c) {
                const float xv = xi[c];
                const float* wr = wt.data() + (tap * C + c) * O;
                for (std::int64_t k = 0; k < O; ++k)
                    o[k] += xv * wr[k];
            }
        });
        return y;
    }

    // General case: gather the receptive fields of one image and group, then one matrix product.
    const std::int64_t rowLen = taps * g.Cg;
    // Holds one row per output position, each with the full receptive field in the same order as a
    // weight row. It is allocated once and reused for every image and group.
    std::vector<float> cols(static_cast<std::size_t>(OH * OW * rowLen));
    for (std::int64_t n = 0; n < g.N; ++n)
        for (std::int64_t gr = 0; gr < g.groups; ++gr) {
            // Taps outside the input are skipped below, so their slots must be zero again for each
            // group; otherwise values from the previous one would act as padding.
            std::fill(cols.begin(), cols.end(), 0.0f);
            for (std::int64_t oh = 0; oh < OH; ++oh)
                for (std::int64_t ow = 0; ow < OW; ++ow) {
                    float* c = cols.data() + (oh * OW + ow) * rowLen;
                    for (std::int64_t i = 0; i < KH; ++i) {
                        const std::int64_t ih = oh * g.stride[0] + i * g.dil[0] - g.pad[0];
                        if (ih < 0 || ih >= H)
                            continue;
                        for (std::int64_t j = 0; j < KW; ++j) {
                            const std::int64_t iw = ow * g.stride[1] + j * g.dil[1] - g.pad[1];
                            if (iw < 0 || iw >= W)
                                continue;
                            // Copies only this group's Cg adjacent channels, starting at gr · Cg
                            // within the input pixel.
                            std::memcpy(c + (i * KW + j) * g.Cg, x + ((n * H + ih) * W + iw) * g.Cin + gr * g.Cg,
                                        static_cast<std::size_t>(g.Cg) * sizeof(float));
                        }
                    }
                }
            // Each group uses its own Og rows of the weight and writes its own Og columns of the
            // output. The output stride of Cout steps over the other groups' channels: with 2
            // groups and Cout = 8, group 1 fills channels 4 to 7 of each position.
            kernels::sgemm(false, true, OH * OW, g.Og, rowLen, 1.0f, cols.data(), rowLen, w + gr * g.Og * rowLen,
                           rowLen, 0.0f, py + n * OH * OW * g.Cout + gr * g.Og, g.Cout);
        }
    return y;
}

// Counts the kernel placements that fit along one axis. For input 10, kernel 3, stride 2, padding
// 1 and dilation 1, the span is 3 and the padded length 12, giving (12 - 3) / 2 + 1 = 5. A kernel
// wider than the padded input gives 0, which makes convolve return an empty result.
std::int64_t outLength(std::int64_t in, std::int64_t k, int stride, int pad, int dil)
{
    const std::int64_t span = static_cast<std::int64_t>(dil) * (k - 1) + 1;
    const std::int64_t padded = in + 2 * pad;
    return padded < span ? 0 : (padded - span) / stride + 1;
}

// Checks that the weight fits the input and the grouping. For 64 input channels in 4 groups, the
// weight's last axis must be 16 and its first axis a multiple of 4. The group count is tested
// first because the remainders divide by it.
void checkConvArgs(const Array& x, const Array& w, int groups, std::int64_t Cin, const char* what)
{
    if (!isFloating(w.dtype()))
        throw TensorError(std::string(what) + ": weight must be floating");
    if (groups < 1 || Cin % groups != 0 || w.dim(0) % groups != 0 || w.dim(-1) * groups != Cin)
        throw TensorError(std::string(what) + ": input " + shapeString(x.shape()) + " does not fit weight " +
                          shapeString(w.shape()) + " with " + std::to_string(groups) + " groups");
}

} // namespace

Array conv1d(const Array& x, const Array& w, const Array* bias, int stride, int padding, int dilation, int groups)
{
    if (x.ndim() != 3 || w.ndim() != 3)
        throw TensorError("conv1d needs input [N, L, C] and weight [out, kernel, in/groups]");
    if (stride < 1 || dilation < 1 || padding < 0)
        throw TensorError("conv1d: invalid stride, padding or dilation");
    checkConvArgs(x, w, groups, x.dim(2), "conv1d");
    // Runs as a 2-D convolution of height one: the index 0 entries keep their defaults, and the
    // memory layout of [N, L, C] is the same as that of [N, 1, L, C].
    ConvGeometry g;
    g.N = x.dim(0);
    g.Cin = x.dim(2);
    g.Cout = w.dim(0);
    g.groups = groups;
    g.Cg = g.Cin / groups;
    g.Og = g.Cout / groups;
    g.in[1] = x.dim(1);
    g.k[1] = w.dim(1);
    g.stride[1] = stride;
    g.pad[1] = padding;
    g.dil[1] = dilation;
    g.out[1] = outLength(g.in[1], g.k[1], stride, padding, dilation);
    Array y = convolve(toFloat32(x), toFloat32(w), g);
    addBiasRows(y.mutableData<float>(), y.size() / std::max<std::int64_t>(g.Cout, 1), g.Cout, bias);
    // convolve returns [N, 1, L, C], so the height axis is dropped before the cast.
    return y.reshape({g.N, g.out[1], g.Cout}).astype(outputType(x.dtype(), w.dtype()));
}

Array conv2d(const Array& x, const Array& w, const Array* bias, std::array<int, 2> stride, std::array<int, 2> padding,
             std::array<int, 2> dilation, int groups)
{
    if (x.ndim() != 4 || w.ndim() != 4)
        throw TensorError("conv2d needs input [N, H, W, C] and weight [out, kH, kW, in/groups]");
    for (int a = 0; a < 2; ++a)
        if (stride[a] < 1 || dilation[a] < 1 || padding[a] < 0)
            throw TensorError("conv2d: invalid stride, padding or dilation");
    checkConvArgs(x, w, groups, x.dim(3), "conv2d");
    ConvGeometry g;
    g.N = x.dim(0);
    g.Cin = x.dim(3);
    g.Cout = w.dim(0);
    g.groups = groups;
    g.Cg = g.Cin / groups;
    g.Og = g.Cout / groups;
    // Spatial axis a sits at dimension 1 + a in both arrays, after the batch in x and after the
    // output channels in w.
    for (int a = 0; a < 2; ++a) {
        g.in[a] = x.dim(1 + a);
        g.k[a] = w.dim(1 + a);
        g.stride[a] = stride[a];
        g.pad[a] = padding[a];
        g.dil[a] = dilation[a];
        g.out[a] = outLength(g.in[a], g.k[a], stride[a], padding[a], dilation[a]);
    }
    Array y = convolve(toFloat32(x), toFloat32(w), g);
    addBiasRows(y.mutableData<float>(), y.size() / std::max<std::int64_t>(g.Cout, 1), g.Cout, bias);
    return y.astype(outputType(x.dtype(), w.dtype()));
}

Conv1d::Conv1d(std::int64_t inChannels, std::int64_t outChannels, int kernelSize, int stride, int padding, int dilation,
               int groups, bool hasBias)
    : m_in(inChannels), m_out(outChannels), m_kernel(kernelSize), m_stride(stride), m_padding(padding),
      m_dilation(dilation), m_groups(groups), m_hasBias(hasBias)
{
    // Checked before the weight is created, because its last axis is inChannels / groups and must
    // divide evenly.
    if (groups < 1 || inChannels % groups != 0 || outChannels % groups != 0)
        throw TensorError("conv1d: channels " + std::to_string(inChannels) + " → " + std::to_string(outChannels) +
                          " do not divide into " + std::to_string(groups) + " groups");
    weight = Array::zeros({outChannels, kernelSize, inChannels / groups});
    registerParameter("weight", weight);
    if (hasBias) {
        bias = Array::zeros({outChannels});
        registerParameter("bias", bias);
    }
}

Array Conv1d::forward(const Array& x) const
{
    return conv1d(x, weight, m_hasBias ? &bias : nullptr, m_stride, m_padding, m_dilation, m_groups);
}

Conv2d::Conv2d(std::int64_t inChannels, std::int64_t outChannels, std::array<int, 2> kernelSize,
               std::array<int, 2> stride, std::array<int, 2> padding, std::array<int, 2> dilation, int groups,
               bool hasBias)
    : m_in(inChannels), m_out(outChannels), m_kernel(kernelSize), m_stride(stride), m_padding(padding),
      m_dilation(dilation), m_groups(groups), m_hasBias(hasBias)
{
    if (groups < 1 || inChannels % groups != 0 || outChannels % groups != 0)
        throw TensorError("conv2d: channels " + std::to_string(inChannels) + " → " + std::to_string(outChannels) +
                          " do not divide into " + std::to_string(groups) + " groups");
    weight = Array::zeros({outChannels, kernelSize[0], kernelSize[1], inChannels / groups});
    registerParameter("weight", weight);
    if (hasBias) {
        bias = Array::zeros({outChannels});
        registerParameter("bias", bias);
    }
}

Array Conv2d::forward(const Array& x) const
{
    return conv2d(x, weight, m_hasBias ? &bias : nullptr, m_stride, m_padding, m_dilation, m_groups);
}

// ---- LSTM -----------------------------------------------------------------------------------------

LSTM::LSTM(std::int64_t inputSize, std::int64_t hiddenSize, bool hasBias)
    : m_input(inputSize), m_hidden(hiddenSize), m_hasBias(hasBias)
{
    Wx = Array::zeros({4 * hiddenSize, inputSize});
    Wh = Array::zeros({4 * hiddenSize, hiddenSize});
    registerParameter("Wx", Wx);
    registerParameter("Wh", Wh);
    if (hasBias) {
        bias = Array::zeros({4 * hiddenSize});
        registerParameter("bias", bias);
    }
}

// Runs the sequence through the LSTM and returns the hidden and cell states of all steps, not just
// the last. It accepts [time, features] or [batch, time, features]; the former is handled as a
// batch of one and gets its result back without a batch axis. Missing initial states start as
// zeros.
LSTM::Result LSTM::forward(const Array& x, const std::optional<Array>& hidden, const std::optional<Array>& cell) const
{
    const std::int64_t H = Wh.dim(1), I = Wx.dim(1);
    if ((x.ndim() != 2 && x.ndim() != 3) || x.dim(-1) != I)
        throw TensorError("LSTM with " + std::to_string(I) + " inputs got " + shapeString(x.shape()));
    const bool batched = x.ndim() == 3;
    const std::int64_t B = batched ? x.dim(0) : 1, T = x.dim(-2);
    // A given state is checked by its number of values, not its shape, so [1, B, H] is accepted as
    // well as [B, H].
    auto checkState = [&](const std::optional<Array>& s, const char* what) {
        if (s && s->size() != B * H)
            throw TensorError(std::string("LSTM ") + what + " state " + shapeString(s->shape()) + " does not hold " +
                              std::to_string(B) + "×" + std::to_string(H) + " values");
    };
    checkState(hidden, "hidden");
    checkState(cell, "cell");

    // Input projections of every step at once: [B·T, 4H].
    const Array xf = toFloat32(x);
    const Array wx = toFloat32(Wx), wh = toFloat32(Wh);
    // The input part of the gates does not depend on earlier steps, so a single product covers the
    // whole sequence, bias included. Only the recurrent part has to run step by step.
    std::vector<float> xw(static_cast<std::size_t>(B * T * 4 * H), 0.0f);
    if (B * T > 0 && I > 0)
        kernels::sgemm(false, true, B * T, 4 * H, I, 1.0f, xf.data<float>(), I, wx.data<float>(), I, 0.0f, xw.data(),
                       4 * H);
    addBiasRows(xw.data(), B * T, 4 * H, m_hasBias ? &bias : nullptr);

    std::vector<float> h(static_cast<std::size_t>(B * H), 0.0f), c(static_cast<std::size_t>(B * H), 0.0f);
    if (hidden)
        h = toFloat32(*hidden).toFloats();
    if (cell)
        c = toFloat32(*cell).toFloats();
    // Without an initial hidden state the first recurrent product would only add zeros, so it is
    // skipped; the flag is set after the first step.
    bool haveHidden = hidden.has_value();
    Shape outShape = batched ? Shape{B, T, H} : Shape{T, H};
    Array hs = Array::empty(outShape, DType::float32), cs = Array::empty(outShape, DType::float32);
    float* ph = hs.mutableData<float>();
    float* pc = cs.mutableData<float>();
    std::vector<float> gates(static_cast<std::size_t>(B * 4 * H));
    auto sig = [](float v) { return fastmath::sigmoid(v); };
    for (std::int64_t t = 0; t < T; ++t) {
        // Collects step t of each sequence into one contiguous [B, 4H] block. The projections are
        // stored batch first, so these rows lie T rows apart.
        for (std::int64_t b = 0; b < B; ++b)
            std::memcpy(gates.data() + b * 4 * H, xw.data() + (b * T + t) * 4 * H,
                        static_cast<std::size_t>(4 * H) * sizeof(float));
        // The beta of 1 adds h · Whᵀ to the input projection already in gates instead of replacing
        // it.
        if (haveHidden && H)
            kernels::sgemm(false, true, B, 4 * H, H, 1.0f, h.data(), H, wh.data<float>(), H, 1.0f, gates.data(), 4 * H);
        for (std::int64_t b = 0; b < B; ++b) {
            const float* gi = gates.data() + b * 4 * H;
            float* hb = h.data() + b * H;
            float* cb = c.data() + b * H;
            for (std::int64_t j = 0; j < H; ++j) {
                // Each gate row holds four blocks of H values in the order input, forget,
                // candidate, output. With H = 2 and j = 1 they are read from indices 1, 3, 5 and
                // 7. Weights stored in another gate order must be rearranged before use.
                const float i = sig(gi[j]), f = sig(gi[H + j]), g = std::tanh(gi[2 * H + j]), o = sig(gi[3 * H + j]);
                // The cell is updated first because the new hidden value is computed from the new
                // cell. Overwriting h here is fine, since the gates of this step were computed
                // before the loop.
                cb[j] = f * cb[j] + i * g;
                hb[j] = o * std::tanh(cb[j]);
            }
            // h and c carry only the latest step, so each one is copied to its batch-first place
            // in the output before the next step overwrites it.
            std::memcpy(ph + (b * T + t) * H, hb, static_cast<std::size_t>(H) * sizeof(float));
            std::memcpy(pc + (b * T + t) * H, cb, static_cast<std::size_t>(H) * sizeof(float));
        }
        haveHidden = true;
    }
    const DType type = outputType(x.dtype(), Wx.dtype());
    return {hs.astype(type), cs.astype(type)};
}

// ---- norm layers ----------------------------------------------------------------------------------

LayerNorm::LayerNorm(std::int64_t dims, float eps, bool affine, bool hasBias)
    : m_eps(eps), m_affine(affine), m_hasBias(affine && hasBias)
{
    // Scale 1 and offset 0 leave the normalized values unchanged until other parameters are
    // assigned. An offset exists only together with a scale, so hasBias is ignored when affine is
    // false.
    if (affine) {
        weight = Array::ones({dims});
        registerParameter("weight", weight);
        if (hasBias) {
            bias = Array::zeros({dims});
            registerParameter("bias", bias);
        }
    }
}

Array LayerNorm::forward(const Array& x) const
{
    // Null pointers tell layerNorm to skip the scale or offset that this layer was built without.
    return layerNorm(x, m_affine ? &weight : nullptr, m_hasBias ? &bias : nullptr, m_eps);
}

RMSNorm::RMSNorm(std::int64_t dims, float eps) : m_eps(eps)
{
    weight = Array::ones({dims});
    registerParameter("weight", weight);
}

Array RMSNorm::forward(const Array& x) const
{
    return rmsNorm(x, &weight, m_eps);
}

} // namespace parlune::tensor
