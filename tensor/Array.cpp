/*
 * Implements element types, storage ownership and creation for the tensor library's Array.
 * Factories allocate storage through one helper and fill it with the conversion routines
 * storeFloats and storeInts; reading back uses their load counterparts. Copying or reshaping an
 * Array shares its storage, and makeUnique() separates it before the mutable accessors hand out a
 * pointer. Code here that writes straight to m_data does so only on arrays it has just allocated,
 * which nobody else can hold yet.
 */
#include "tensor/Array.h"

#include "tensor/ArrayInternal.h"
#include "tensor/kernels/Kernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>

namespace parlune::tensor {

using namespace detail;

// ---- types ----------------------------------------------------------------------------------------

std::size_t itemSize(DType type)
{
    switch (type) {
    case DType::float32:
    case DType::uint32:
    case DType::int32: return 4;
    case DType::bfloat16:
    case DType::float16: return 2;
    case DType::uint8:
    case DType::boolean: return 1;
    }
    // Reached only by a value outside the enumeration. With no default case, compilers can warn
    // when a new type is not handled above.
    return 1;
}

bool isFloating(DType type)
{
    return type == DType::float32 || type == DType::bfloat16 || type == DType::float16;
}

bool isInteger(DType type)
{
    return type == DType::uint32 || type == DType::int32 || type == DType::uint8;
}

std::string_view dtypeName(DType type)
{
    switch (type) {
    case DType::float32: return "float32";
    case DType::bfloat16: return "bfloat16";
    case DType::float16: return "float16";
    case DType::uint32: return "uint32";
    case DType::int32: return "int32";
    case DType::uint8: return "uint8";
    case DType::boolean: return "bool";
    }
    return "?";
}

// The order of the tests carries the rule: floating beats integer, then boolean yields to the
// other type, then uint8 does. So bfloat16 with int32 stays bfloat16 and is not widened to
// float32, and uint8 with int32 gives int32. Only the int32 and uint32 pair reaches the last line.
DType promoteTypes(DType a, DType b)
{
    if (a == b)
        return a;
    const bool fa = isFloating(a), fb = isFloating(b);
    if (fa && fb)
        return DType::float32; // float32 with anything, or bfloat16 with float16
    if (fa)
        return a;
    if (fb)
        return b;
    if (a == DType::boolean)
        return b;
    if (b == DType::boolean)
        return a;
    if (a == DType::uint8)
        return b;
    if (b == DType::uint8)
        return a;
    return DType::int32; // int32 with uint32
}

// An empty shape gives 1, the size of a scalar; a single zero dimension makes the whole size 0.
std::int64_t shapeSize(const Shape& shape)
{
    std::int64_t n = 1;
    for (auto d : shape)
        n *= d;
    return n;
}

std::string shapeString(const Shape& shape)
{
    std::ostringstream s;
    s << '[';
    for (std::size_t i = 0; i < shape.size(); ++i)
        s << (i ? ", " : "") << shape[i];
    s << ']';
    return s.str();
}

float bf16ToFloat(std::uint16_t v)
{
    return kernels::bf16ToFloat(v);
}
std::uint16_t floatToBf16(float v)
{
    return kernels::floatToBf16(v);
}
float f16ToFloat(std::uint16_t v)
{
    return kernels::halfToFloat(v);
}
std::uint16_t floatToF16(float v)
{
    return kernels::floatToHalf(v);
}

// ---- Array ----------------------------------------------------------------------------------------

namespace detail {

// Zero is a legal dimension and gives an array without elements; only negative ones are refused.
// The -1 placeholder of reshape() never comes through here.
void checkShape(const Shape& shape)
{
    for (auto d : shape)
        if (d < 0)
            throw TensorError("negative dimension in shape " + shapeString(shape));
}

} // namespace detail

Array::Array() : m_data(allocateStorage(0, true)), m_shape{0}, m_size(0) {}

// nbytes() is computed from m_size and m_dtype, so both must be set before the allocation, and the
// size must be taken before the shape is moved away.
Array Array::allocated(Shape shape, DType type, bool zeroed)
{
    checkShape(shape);
    Array a;
    a.m_size = shapeSize(shape);
    a.m_shape = std::move(shape);
    a.m_dtype = type;
    a.m_data = allocateStorage(a.nbytes(), zeroed);
    return a;
}

Array Array::empty(Shape shape, DType type)
{
    return allocated(std::move(shape), type, false);
}

Array Array::zeros(Shape shape, DType type)
{
    return allocated(std::move(shape), type, true);
}

Array Array::ones(Shape shape, DType type)
{
    return full(std::move(shape), 1.0, type);
}

Array Array::full(Shape shape, double value, DType type)
{
    Array a = empty(std::move(shape), type);
    // The code below encodes the first element unconditionally, so an array without one has to
    // leave here.
    if (a.m_size == 0)
        return a;
    const float f = static_cast<float>(value);
    if (isFloating(type) || type == DType::boolean) {
        std::vector<float> one(1, f);
        storeFloats(one.data(), 1, type, a.m_data.get());
    } else {
        // Integers do not pass through float, which is exact only up to 2^24: 16777217 would be
        // stored as 16777216.
        std::int64_t v = static_cast<std::int64_t>(value);
        storeInts(&v, 1, type, a.m_data.get());
    }
    const std::size_t is = itemSize(type);
    std::byte* p = a.m_data.get();
    // The value is converted once, into element 0, and its bytes are then repeated; this works for
    // each element type whatever its width.
    for (std::int64_t i = 1; i < a.m_size; ++i)
        std::memcpy(p + i * static_cast<std::int64_t>(is), p, is);
    return a;
}

Array Array::scalar(double value, DType type)
{
    return full({}, value, type);
}

Array Array::fromFloats(const std::vector<float>& values, Shape shape, DType type)
{
    Array a = empty(std::move(shape), type);
    // The count must match exactly, with no broadcasting or padding. A scalar shape {} needs one
    // value, a shape with a zero dimension none.
    if (static_cast<std::int64_t>(values.size()) != a.m_size)
        throw TensorError("fromFloats: " + std::to_string(values.size()) + " values for shape " +
                          shapeString(a.m_shape));
    storeFloats(values.data(), a.m_size, type, a.m_data.get());
    return a;
}

Array Array::fromInts(const std::vector<std::int32_t>& values, Shape shape, DType type)
{
    Array a = empty(std::move(shape), type);
    if (static_cast<std::int64_t>(values.size()) != a.m_size)
        throw TensorError("fromInts: " + std::to_string(values.size()) + " values for shape " + shapeString(a.m_shape));
    // storeInts reads 64-bit input, so the values are widened first; this also keeps them exact,
    // as they never become floats.
    std::vector<std::int64_t> wide(values.begin(), values.end());
    storeInts(wide.data(), a.m_size, type, a.m_data.get());
    return a;
}

Array Array::fromBytes(const void* data, std::size_t bytes, Shape shape, DType type)
{
    Array a = empty(std::move(shape), type);
    if (bytes != a.nbytes())
        throw TensorError("fromBytes: " + std::to_string(bytes) + " bytes for " + std::string(dtypeName(type)) +
                          " shape " + shapeString(a.m_shape));
    // memcpy must not be given a null pointer even for zero bytes, and callers may pass null for
    // an empty array.
    if (bytes)
        std::memcpy(a.m_data.get(), data, bytes);
    return a;
}

// No length is passed, so the caller guarantees that shapeSize(shape) elements of this type can be
// read at `data`. `data` may point anywhere inside what `owner` keeps alive, such as one tensor in
// a mapped file.
Array Array::view(std::shared_ptr<const void> owner, const void* data, Shape shape, DType type)
{
    checkShape(shape);
    Array a;
    a.m_size = shapeSize(shape);
    a.m_shape = std::move(shape);
    a.m_dtype = type;
    // The aliasing constructor keeps `owner` alive; writers copy first because the view is read-only.
    a.m_data = std::shared_ptr<std::byte>(std::const_pointer_cast<void>(owner),
                                          static_cast<std::byte*>(const_cast<void*>(data)));
    a.m_readOnly = true;
    return a;
}

std::int64_t Array::dim(int axis) const
{
    return m_shape[static_cast<std::size_t>(normalizeAxis(axis, ndim(), "dim"))];
}

// Compares owners, not addresses: two views at different offsets of one mapped file count as
// sharing, although their data pointers differ.
bool Array::sharesStorage(const Array& other) const
{
    return !m_data.owner_before(other.m_data) && !other.m_data.owner_before(m_data);
}

// `ok` is the caller's verdict on the C++ type, the size a second condition; either failing
// throws, so a wrong type never reaches the pointer cast.
void Array::checkAccess(std::size_t size, bool ok) const
{
    if (!ok || size != itemSize(m_dtype))
        throw TensorError("typed access does not match element type " + std::string(dtypeName(m_dtype)));
}

// The copy-on-write step. Storage is kept only if this array is its sole holder and it is not a
// view; a view is copied even when nobody else holds it, since its memory may not be writable.
// After b = a.reshape(...), writing to b finds a use count of 2 and copies, so a keeps its values.
// Pointers taken from this array earlier do not follow it to the new storage.
void Array::makeUnique()
{
    if (!m_readOnly && m_data.use_count() == 1)
        return;
    auto fresh = allocateStorage(nbytes(), false);
    if (nbytes())
        std::memcpy(fresh.get(), m_data.get(), nbytes());
    m_data = std::move(fresh);
    m_readOnly = false;
}

// Makes the storage unique like mutableData(), but without a type check: the caller has to write
// elements in the layout of dtype().
void* Array::mutableRawData()
{
    makeUnique();
    return m_data.get();
}

std::vector<float> Array::toFloats() const
{
    std::vector<float> v(static_cast<std::size_t>(m_size));
    loadFloats(m_data.get(), m_dtype, m_size, v.data());
    return v;
}

// Values are read as 64-bit and then narrowed, so a uint32 above 2147483647 does not keep its
// value.
std::vector<std::int32_t> Array::toInts() const
{
    std::vector<std::int64_t> w(static_cast<std::size_t>(m_size));
    loadInts(m_data.get(), m_dtype, m_size, w.data());
    return {w.begin(), w.end()};
}

float Array::item() const
{
    // What counts is the number of elements, not the rank: [] and [1, 1] are both accepted, while
    // [0] throws.
    if (m_size != 1)
        throw TensorError("item: array of shape " + shapeString(m_shape) + " has no single value");
    float f;
    loadFloats(m_data.get(), m_dtype, 1, &f);
    return f;
}

Array Array::astype(DType type) const
{
    // Shares storage instead of copying, which is harmless because a later write through either
    // array separates them first.
    if (type == m_dtype)
        return *this;
    Array out = empty(m_shape, type);
    if (m_size == 0)
        return out;
    // If either side is floating, the values travel as float32. When one side already is float32 a
    // single conversion is enough; other pairs, such as bfloat16 to float16 or int32 to bfloat16,
    // need the temporary buffer.
    if (isFloating(m_dtype) || isFloating(type)) {
        if (m_dtype == DType::float32) {
            storeFloats(static_cast<const float*>(rawData()), m_size, type, out.m_data.get());
        } else if (type == DType::float32) {
            loadFloats(rawData(), m_dtype, m_size, reinterpret_cast<float*>(out.m_data.get()));
        } else {
            std::vector<float> tmp(static_cast<std::size_t>(m_size));
            loadFloats(rawData(), m_dtype, m_size, tmp.data());
            storeFloats(tmp.data(), m_size, type, out.m_data.get());
        }
    } else {
        // Integer and boolean pairs go through 64-bit integers, so large int32 values are not
        // rounded as they would be in float32.
        std::vector<std::int64_t> tmp(static_cast<std::size_t>(m_size));
        loadInts(rawData(), m_dtype, m_size, tmp.data());
        storeInts(tmp.data(), m_size, type, out.m_data.get());
    }
    return out;
}

Array Array::reshape(Shape shape) const
{
    int infer = -1;
    std::int64_t known = 1;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == -1) {
            if (infer >= 0)
                throw TensorError("reshape: more than one -1 in " + shapeString(shape));
            infer = static_cast<int>(i);
        } else if (shape[i] < 0) {
            throw TensorError("reshape: negative dimension in " + shapeString(shape));
        } else {
            known *= shape[i];
        }
    }
    if (infer >= 0) {
        // With a known product of 0 any value would fit the -1, so the request is refused, which
        // also keeps the remainder from dividing by zero.
        if (known == 0 || m_size % known != 0)
            throw TensorError("reshape: cannot reshape " + shapeString(m_shape) + " to " + shapeString(shape));
        // For 6 elements and {2, -1}, known is 2 and the open dimension becomes 6 / 2 = 3. Setting
        // known to m_size then lets the check below pass.
        shape[static_cast<std::size_t>(infer)] = m_size / known;
        known = m_size;
    }
    if (known != m_size)
        throw TensorError("reshape: cannot reshape " + shapeString(m_shape) + " to " + shapeString(shape));
    // The copy takes over the storage pointer and the read-only flag, so a reshaped view is still
    // copied before it is written.
    Array a = *this;
    a.m_shape = std::move(shape);
    return a;
}

// Always gives writable storage of its own, even for a view, because it starts from a fresh array
// and moves only the bytes.
Array Array::copy() const
{
    Array a = empty(m_shape, m_dtype);
    if (nbytes())
        std::memcpy(a.m_data.get(), m_data.get(), nbytes());
    return a;
}

// ---- creation -------------------------------------------------------------------------------------

Array arange(double start, double stop, double step, DType type)
{
    if (step == 0)
        throw TensorError("arange: step must not be zero");
    // Rounding up keeps the last value short of stop: 0 to 5 by 2 gives ceil(2.5) = 3 values, 0,
    // 2, 4. Negative steps work as well, 5 to 0 by -2 giving 5, 3, 1. A step pointing away from
    // stop makes n negative, which the next line turns into an empty array.
    const double n = std::ceil((stop - start) / step);
    const auto count = static_cast<std::int64_t>(std::max(0.0, n));
    if (isFloating(type)) {
        std::vector<float> v(static_cast<std::size_t>(count));
        // Each value is computed from its index rather than by repeated adding, so rounding errors
        // do not build up over long ranges.
        for (std::int64_t i = 0; i < count; ++i)
            v[static_cast<std::size_t>(i)] = static_cast<float>(start + step * static_cast<double>(i));
        return Array::fromFloats(v, {count}, type);
    }
    std::vector<std::int64_t> v(static_cast<std::size_t>(count));
    // The cast cuts towards zero, so a fractional step repeats integers: 0 to 2 by 0.5 gives 0, 0,
    // 1, 1.
    for (std::int64_t i = 0; i < count; ++i)
        v[static_cast<std::size_t>(i)] = static_cast<std::int64_t>(start + step * static_cast<double>(i));
    Array out = Array::empty({count}, type);
    storeInts(v.data(), count, type, out.mutableRawData());
    return out;
}

Array arange(std::int64_t stop, DType type)
{
    // The stop value passes through double, which is exact up to 2^53; zero or a negative stop
    // gives an empty array.
    return arange(0.0, static_cast<double>(stop), 1.0, type);
}
Array zerosLike(const Array& a)
{
    return Array::zeros(a.shape(), a.dtype());
}
Array onesLike(const Array& a)
{
    return Array::ones(a.shape(), a.dtype());
}

} // namespace parlune::tensor
