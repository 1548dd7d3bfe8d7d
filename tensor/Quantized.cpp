/*
 * Packs floating matrices into few-bit codes with a scale, and in affine mode a bias, per group,
 * and unpacks, multiplies and looks up rows in that form. The free functions check settings and
 * layout first, then hand raw pointers to a kernel that works in float32, and cast the result
 * where a type is called for. PackedWeightCache keeps a second, repacked copy for products of many
 * rows. It is built from the source arrays and rebuilt when other arrays are passed, until
 * prepareAlone makes it serve in their place. A mutex guards the cached state but is released
 * while the packing runs.
 */
#include "tensor/Quantized.h"

#include "tensor/ArrayInternal.h"
#include "tensor/kernels/Kernels.h"

#include <algorithm>
#include <limits>

namespace parlune::tensor {

using namespace detail;

namespace {

struct FloatMode {
    const char* name;
    kernels::QuantMode mode;
    int bits, groupSize;
};
// Each of these modes fixes its bits and group size, so settings must equal the row exactly.
constexpr FloatMode kFloatModes[] = {{"mxfp4", kernels::QuantMode::mxfp4, 4, 32},
                                     {"nvfp4", kernels::QuantMode::nvfp4, 4, 16},
                                     {"mxfp8", kernels::QuantMode::mxfp8, 8, 32}};

// Null means affine or an unknown name alike; validateQuantization tells the two apart.
const FloatMode* floatMode(const std::string& mode)
{
    for (const FloatMode& m : kFloatModes)
        if (mode == m.name)
            return &m;
    return nullptr;
}

} // namespace

bool isFloatMode(const QuantizationSettings& s)
{
    return floatMode(s.mode) != nullptr;
}

void validateQuantization(const QuantizationSettings& s)
{
    // The float modes return before the affine checks, which would reject nvfp4's groups of 16.
    if (const FloatMode* m = floatMode(s.mode)) {
        if (s.bits != m->bits || s.groupSize != m->groupSize)
            throw QuantizationError("quantization mode " + s.mode + " takes " + std::to_string(m->bits) +
                                    " bits in groups of " + std::to_string(m->groupSize) + ", not " +
                                    std::to_string(s.bits) + " bits in groups of " + std::to_string(s.groupSize));
        return;
    }
    // An empty mode counts as affine.
    if (!s.mode.empty() && s.mode != "affine")
        throw QuantizationError("unsupported quantization mode \"" + s.mode +
                                "\" (affine, mxfp4, nvfp4 or mxfp8 are supported)");
    const int bits[] = {2, 3, 4, 5, 6, 8};
    if (std::find(std::begin(bits), std::end(bits), s.bits) == std::end(bits))
        throw QuantizationError("unsupported quantization bits " + std::to_string(s.bits) + " (2, 3, 4, 5, 6 or 8)");
    if (s.groupSize != 32 && s.groupSize != 64 && s.groupSize != 128)
        throw QuantizationError("unsupported quantization group size " + std::to_string(s.groupSize) +
                                " (32, 64 or 128)");
}

kernels::QuantSpec kernelQuantSpec(const QuantizationSettings& s)
{
    // Validation comes first because an unknown mode also gives a null entry below and would
    // otherwise pass as affine.
    validateQuantization(s);
    const FloatMode* m = floatMode(s.mode);
    return {s.bits, s.groupSize, m ? m->mode : kernels::QuantMode::affine};
}

kernels::ScaleType kernelScaleType(DType t)
{
    switch (t) {
    case DType::float32: return kernels::ScaleType::f32;
    case DType::bfloat16: return kernels::ScaleType::bf16;
    case DType::float16: return kernels::ScaleType::f16;
    default: throw QuantizationError("quantization scales must be floating, not " + std::string(dtypeName(t)));
    }
}

namespace {

kernels::QuantSpec quantSpec(const QuantizationSettings& s)
{
    return kernelQuantSpec(s);
}

// The kernels' scale type, and biases they can read, for checked weights.
kernels::ScaleType scaleTypeOf(const Array& scales, const QuantizationSettings& s)
{
    // Float modes carry uint8 codes, for which kernelScaleType would throw, so f32 is returned
    // without looking at the array.
    return isFloatMode(s) ? kernels::ScaleType::f32 : kernelScaleType(scales.dtype());
}

// The size is the logical one: cols counts unpacked values, not uint32 words.
struct Packed {
    std::int64_t rows;
    std::int64_t cols;
    Array biases; // in the scales' type
};

// Checks the packed layout and returns the logical [rows, cols] of the weight.
Packed checkPacked(const Array& w, const Array& scales, const Array& biases, const QuantizationSettings& s)
{
    validateQuantization(s);
    if (w.dtype() != DType::uint32 || w.ndim() != 2)
        throw QuantizationError("packed weight must be a 2-D uint32 array, not " + std::string(dtypeName(w.dtype())) +
                                " " + shapeString(w.shape()));
    const std::int64_t rows = w.dim(0);
    // 128 words at 4 bits hold 128·32/4 = 1024 columns, which in groups of 64 need 16 scales per
    // row. The validation above has ruled out zero bits and a zero group size.
    const std::int64_t cols = w.dim(1) * 32 / s.bits;
    const Shape groups{rows, cols / s.groupSize};
    if (isFloatMode(s)) {
        if (cols % s.groupSize != 0 || scales.shape() != groups)
            throw QuantizationError("quantized weight " + shapeString(w.shape()) + " does not fit scales " +
                                    shapeString(scales.shape()) + " in mode " + s.mode);
        if (scales.dtype() != DType::uint8)
            throw QuantizationError("scales of mode " + s.mode + " must be uint8 codes, not " +
                                    std::string(dtypeName(scales.dtype())));
        if (biases.size() != 0)
            throw QuantizationError("mode " + s.mode + " has no biases");
        return {rows, cols, biases};
    }
    // The first test catches rows whose bits do not divide evenly: 10 words at 3 bits are 320
    // bits, or 106 values with 2 bits left over. The float modes need no such test, as 4 and 8
    // divide 32.
    if ((w.dim(1) * 32) % s.bits != 0 || cols % s.groupSize != 0 || scales.shape() != groups ||
        biases.shape() != groups)
        throw QuantizationError("quantized weight " + shapeString(w.shape()) + " does not fit scales " +
                                shapeString(scales.shape()) + " and biases " + shapeString(biases.shape()) + " at " +
                                std::to_string(s.bits) + " bits, group size " + std::to_string(s.groupSize));
    // Called only for its throw on scales that are not floating.
    kernelScaleType(scales.dtype());
    // The kernels take one type for scales and biases together, so the biases follow the scales.
    // The returned struct must outlive the raw pointers taken from its biases.
    return {rows, cols, biases.dtype() == scales.dtype() ? biases : biases.astype(scales.dtype())};
}

} // namespace

QuantizedWeights quantize(const Array& w, const QuantizationSettings& s)
{
    // Validates the settings, so the group size is not zero when it divides the columns below.
    const auto q = quantSpec(s);
    if (w.ndim() != 2 || !isFloating(w.dtype()))
        throw QuantizationError("quantize needs a 2-D floating matrix, not " + std::string(dtypeName(w.dtype())) + " " +
                                shapeString(w.shape()));
    const std::int64_t rows = w.dim(0), cols = w.dim(1);
    if (cols % s.groupSize != 0)
        throw QuantizationError("quantize: " + std::to_string(cols) + " columns are not a whole number of groups of " +
                                std::to_string(s.groupSize));
    const Array f = toFloat32(w);
    if (isFloatMode(s)) {
        QuantizedWeights out{Array::empty({rows, kernels::packedRowWords(cols, q)}, DType::uint32),
                             Array::empty({rows, cols / s.groupSize}, DType::uint8), Array()};
        // A matrix without elements skips the kernel and still yields arrays of the right shapes.
        if (w.size())
            kernels::quantizeFloat(f.data<float>(), rows, cols, q, out.weight.mutableData<std::uint32_t>(),
                                   out.scales.mutableData<std::uint8_t>());
        return out;
    }
    QuantizedWeights out{Array::empty({rows, kernels::packedRowWords(cols, q)}, DType::uint32),
                         Array::empty({rows, cols / s.groupSize}, DType::float32),
                         Array::empty({rows, cols / s.groupSize}, DType::float32)};
    if (w.size())
        kernels::quantize(f.data<float>(), rows, cols, q, out.weight.mutableData<std::uint32_t>(),
                          out.scales.mutableData<float>(), out.biases.mutableData<float>());
    // The kernel writes float32; scales and biases then take the type of w, which later helps
    // decide the result type of products. A float16 matrix thus gets float16 scales.
    out.scales = out.scales.astype(w.dtype());
    out.biases = out.biases.astype(w.dtype());
    return out;
}

Array dequantize(const Array& weight, const Array& scales, const Array& biases, const QuantizationSettings& s)
{
    const Packed p = checkPacked(weight, scales, biases, s);
    // The result is float32 whatever the type of the scales.
    Array out = Array::empty({p.rows, p.cols}, DType::float32);
    if (out.size())
        kernels::dequantize(weight.data<std::uint32_t>(), scales.rawData(), p.biases.rawData(), scaleTypeOf(scales, s),
                            p.rows, p.cols, quantSpec(s), out.mutableData<float>());
    return out;
}

Array quantizedMatmul(const Array& x, const Array& weight, const Array& scales, const Array& biases,
                      const QuantizationSettings& s)
{
    const Packed p = checkPacked(weight, scales, biases, s);
    if (x.ndim() < 1 || x.dim(-1) != p.cols)
        throw QuantizationError("quantized product: input " + shapeString(x.shape()) + " does not have " +
                                std::to_string(p.cols) + " features");
    const Array xf = toFloat32(x);
    // All leading axes are flattened into rows: an input [2, 5, 1024] is multiplied as M = 10
    // rows. The max avoids a division by zero columns.
    const std::int64_t M = x.size() / std::max<std::int64_t>(p.cols, 1);
    Shape shape = x.shape();
    shape.back() = p.rows;
    Array y = Array::empty(shape, DType::float32);
    if (y.size())
        kernels::quantizedMatmul(xf.data<float>(), M, p.cols, weight.data<std::uint32_t>(), scales.rawData(),
                                 p.biases.rawData(), scaleTypeOf(scales, s), p.rows, quantSpec(s),
                                 y.mutableData<float>());
    if (isFloatMode(s)) // uint8 scale codes: the result takes the input's type
        return isFloating(x.dtype()) ? y.astype(x.dtype()) : y;
    // An integer input has no floating type to promote, so the result takes the scales' type.
    const DType type = isFloating(x.dtype()) ? promoteTypes(x.dtype(), scales.dtype()) : scales.dtype();
    return y.astype(type);
}

namespace {

// Rows from which a packed copy without its source multiplies in 8 bits: from a few rows on that is
// faster than the exact products over the packed layout on every instruction set that has them,
// also where the source layout's float products were faster still.
std::int64_t aloneProductRows(int bits)
{
    const std::int64_t rows = kernels::packedProductRows(bits);
    // The int64 maximum is passed on unchanged, so that no real row count reaches it. Other limits
    // are cut to at most 4: 16 becomes 4, while 2 stays 2.
    return rows == std::numeric_limits<std::int64_t>::max() ? rows : std::min<std::int64_t>(rows, 4);
}

} // namespace

std::shared_ptr<const kernels::PackedWeights> PackedWeightCache::packed(const Array& weight, const Array& scales,
                                                                        const Array& biases,
                                                                        const QuantizationSettings& s) const
{
    // Once the copy stands alone the array arguments are ignored, as the caller may have emptied
    // them.
    if (auto alone = standIn())
        return alone;
    // Identity is compared, not contents: values written in place into the same storage do not
    // cause a repack. The cached sources hold on to their storage, so a new array cannot turn up
    // at the same address and be taken for the old one.
    const auto same = [](const Array& a, const Array& b) {
        return a.sharesStorage(b) && a.rawData() == b.rawData() && a.shape() == b.shape() && a.dtype() == b.dtype();
    };
    // The order matters: bits are tested before they divide, and quantSpec, which throws on
    // invalid settings, runs last.
    if (weight.ndim() != 2 || s.bits <= 0 || isFloatMode(s) ||
        !kernels::packedProductSupported(quantSpec(s), weight.dim(1) * 32 / s.bits))
        return nullptr;
    // Reads the guarded members, so m_mutex must be held by the caller.
    const auto current = [&] {
        return m_alone ||
               (m_packed && same(m_sources[0], weight) && same(m_sources[1], scales) && same(m_sources[2], biases));
    };
    {
        std::lock_guard lock(m_mutex);
        if (current())
            return m_packed;
    }
    // Checked before the old copy is dropped, so a layout that does not fit throws and leaves the
    // cache as it was.
    const Packed p = checkPacked(weight, scales, biases, s);
    {
        std::lock_guard lock(m_mutex);
        // Another caller may have finished the same copy between the two locks.
        if (current())
            return m_packed;
        m_packed.reset(); // the old copy goes before the new one is made
    }
    // Packed without the lock: packing runs on the pool, where a job may be waiting for this lock
    // while its caller holds the pool. Callers racing here each pack; the first copy stays.
    auto made = std::make_shared<const kernels::PackedWeights>(
        kernels::packWeights(weight.data<std::uint32_t>(), scales.rawData(), p.biases.rawData(), scaleTypeOf(scales, s),
                             p.rows, p.cols, quantSpec(s)));
    std::lock_guard lock(m_mutex);
    // A caller that lost the race drops its own copy and returns the one already stored.
    if (current())
        return m_packed;
    m_packed = std::move(made);
    // The sources are recorded under the same lock as the copy, so current() never pairs a copy
    // with other arrays.
    m_sources[0] = weight;
    m_sources[1] = scales;
    m_sources[2] = biases;
    return m_packed;
}

std::shared_ptr<const kernels::PackedWeights> PackedWeightCache::productFor(std::int64_t rows, const Array& weight,
                                                                            const Array& scales, const Array& biases,
                                                                            const QuantizationSettings& s) const
{
    // Null here does not mean that there is no copy, only that the rows are too few for the 8-bit
    // product; matmul then uses the row product on the same copy.
    if (auto alone = standIn())
        return rows >= aloneProductRows(s.bits) ? alone : nullptr;
    if (weight.ndim() != 2 || s.bits <= 0 || isFloatMode(s))
        return nullptr;
    const std::int64_t cols = weight.dim(1) * 32 / s.bits;
    // Too few rows return before packed() is reached, so a short product never causes packing.
    if (cols == 0 || !kernels::packedProductSupported(quantSpec(s), cols) || rows < kernels::packedProductRows(s.bits))
        return nullptr;
    {
        std::lock_guard lock(m_mutex);
        // prepare and prepareAlone set this flag; until then a product does not spend the memory
        // for a copy on its own.
        if (!m_wanted)
            return nullptr;
    }
    return packed(weight, scales, biases, s);
}

std::optional<Array> PackedWeightCache::matmul(const Array& x, const Array& weight, const Array& scales,
                                               const Array& biases, const QuantizationSettings& s) const
{
    // With the sources gone there is no other route, so this branch gives a result or throws and
    // never returns nullopt.
    if (const auto p = standIn()) {
        if (x.ndim() < 1 || x.dim(-1) != p->K)
            throw QuantizationError("quantized product: input " + shapeString(x.shape()) + " does not have " +
                                    std::to_string(p->K) + " features");
        const std::int64_t M = x.size() / std::max<std::int64_t>(p->K, 1);
        const Array xf = toFloat32(x);
        Shape shape = x.shape();
        shape.back() = p->N;
        Array y = Array::empty(shape, DType::float32);
        // With a limit of 4, three rows take packedRowsMatmul and four take packedMatmul.
        if (y.size() && M >= aloneProductRows(s.bits))
            kernels::packedMatmul(xf.data<float>(), M, *p, y.mutableData<float>());
        else if (y.size())
            kernels::packedRowsMatmul(xf.data<float>(), M, *p, y.mutableData<float>());
        // The scales argument may be empty by now, hence the stored type. It was written under the
        // same lock as m_alone, so it is set once standIn() has returned a copy.
        const DType type = isFloating(x.dtype()) ? promoteTypes(x.dtype(), m_scaleType) : m_scaleType;
        return y.astype(type);
    }
    // Nullopt means that no product was made and the caller must take another route. A wrong input
    // width ends here quietly too, whereas quantizedMatmul throws for it.
    if (weight.ndim() != 2 || x.ndim() < 1 || s.bits <= 0 || isFloatMode(s))
        return std::nullopt;
    const std::int64_t cols = weight.dim(1) * 32 / s.bits;
    if (x.dim(-1) != cols || cols == 0)
        return std::nullopt;
    const auto p = productFor(x.size() / cols, weight, scales, biases, s);
    if (!p)
        return std::nullopt;
    const std::int64_t M = x.size() / cols;
    const Array xf = toFloat32(x);
    Shape shape = x.shape();
    shape.back() = p->N;
    Array y = Array::empty(shape, DType::float32);
    if (y.size())
        kernels::packedMatmul(xf.data<float>(), M, *p, y.mutableData<float>());
    // The same type rule as in quantizedMatmul, so the route taken does not change the result's
    // type.
    const DType type = isFloating(x.dtype()) ? promoteTypes(x.dtype(), scales.dtype()) : scales.dtype();
    return y.astype(type);
}

void PackedWeightCache::prepare(const Array& weight, const Array& scales, const Array& biases,
                                const QuantizationSettings& s) const
{
    // The flag is set only when a copy exists, so formats without a packed product stay on the
    // ordinary route.
    if (packed(weight, scales, biases, s)) {
        std::lock_guard lock(m_mutex);
        m_wanted = true;
    }
}

// After true the caller may empty its own arrays, since every later call is answered from the
// copy. After false nothing has been switched over and the arrays are still needed.
bool PackedWeightCache::prepareAlone(const Array& weight, const Array& scales, const Array& biases,
                                     const QuantizationSettings& s)
{
    if (!packed(weight, scales, biases, s))
        return false;
    std::lock_guard lock(m_mutex);
    m_wanted = true;
    m_alone = true;
    // Release order lets a reader that loads this pointer with acquire order, without the mutex,
    // see the finished copy. The pointer stays good because packed() no longer replaces the copy
    // once m_alone is set.
    m_standIn.store(m_packed.get(), std::memory_order_release);
    m_scaleType = scales.dtype();
    // These references would otherwise keep the source storage alive after the caller lets its
    // arrays go.
    for (Array& source : m_sources)
        source = Array();
    return true;
}

std::shared_ptr<const kernels::PackedWeights> PackedWeightCache::standIn() const
{
    std::lock_guard lock(m_mutex);
    // The shared pointer is copied under the lock, so the caller's copy lives on whatever happens
    // to the cache.
    return m_alone ? m_packed : nullptr;
}

std::size_t PackedWeightCache::bytes() const
{
    std::lock_guard lock(m_mutex);
    // Counts the packed copy alone, not the source arrays it was made from.
    return m_packed ? m_packed->bytes() : 0;
}

std::vector<std::int64_t> lookupRows(const Array& indices, std::int64_t count)
{
    if (!isInteger(indices.dtype()))
        throw QuantizationError("quantized lookup: indices must be integers, not " +
                                std::string(dtypeName(indices.dtype())));
    std::vector<std::int64_t> rows(static_cast<std::size_t>(indices.size()));
    loadInts(indices.rawData(), indices.dtype(), indices.size(), rows.data());
    for (auto& r : rows) {
        // Negative int32 indices count from the end: with 100 rows, -1 becomes 99, while -101
        // becomes -1 and is rejected below. Negative values of other types are rejected as they
        // are.
        if (r < 0 && indices.dtype() == DType::int32)
            r += count;
        if (r < 0 || r >= count)
            throw QuantizationError("quantized lookup: index " + std::to_string(r) + " out of range for " +
                                    std::to_string(count) + " rows");
    }
    return rows;
}

Array quantizedTake(const Array& weight, const Array& scales, const Array& biases, const Array& indices,
                    const QuantizationSettings& s)
{
    const Packed p = checkPacked(weight, scales, biases, s);
    // The kernel receives bare row numbers, so the range is checked here, before any row is read.
    const std::vector<std::int64_t> rows = lookupRows(indices, p.rows);
    Shape shape = indices.shape();
    // Indices [2, 3] into rows of 64 columns give [2, 3, 64], in float32; rounding to another type
    // is left to the caller.
    shape.push_back(p.cols);
    Array out = Array::empty(shape, DType::float32);
    if (out.size())
        kernels::quantizedGatherRows(weight.data<std::uint32_t>(), scales.rawData(), p.biases.rawData(),
                                     scaleTypeOf(scales, s), p.cols, quantSpec(s), rows.data(),
                                     static_cast<std::int64_t>(rows.size()), out.mutableData<float>());
    return out;
}

} // namespace parlune::tensor
