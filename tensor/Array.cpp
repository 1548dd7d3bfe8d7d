#include "tensor/Array.h"

#include "tensor/ArrayInternal.h"
#include "tensor/kernels/Kernels.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <numeric>
#include <sstream>

namespace parlune::tensor {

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

// ---- conversions ----------------------------------------------------------------------------------

namespace detail {

void loadFloats(const void* src, DType type, std::int64_t n, float* out)
{
    switch (type) {
    case DType::float32: std::memcpy(out, src, static_cast<std::size_t>(n) * 4); return;
    case DType::bfloat16: {
        auto* s = static_cast<const std::uint16_t*>(src);
        for (std::int64_t i = 0; i < n; ++i)
            out[i] = kernels::bf16ToFloat(s[i]);
        return;
    }
    case DType::float16: {
        auto* s = static_cast<const std::uint16_t*>(src);
        for (std::int64_t i = 0; i < n; ++i)
            out[i] = kernels::halfToFloat(s[i]);
        return;
    }
    case DType::uint32: {
        auto* s = static_cast<const std::uint32_t*>(src);
        for (std::int64_t i = 0; i < n; ++i)
            out[i] = static_cast<float>(s[i]);
        return;
    }
    case DType::int32: {
        auto* s = static_cast<const std::int32_t*>(src);
        for (std::int64_t i = 0; i < n; ++i)
            out[i] = static_cast<float>(s[i]);
        return;
    }
    case DType::uint8:
    case DType::boolean: {
        auto* s = static_cast<const std::uint8_t*>(src);
        for (std::int64_t i = 0; i < n; ++i)
            out[i] = static_cast<float>(s[i]);
        return;
    }
    }
}

void storeFloats(const float* in, std::int64_t n, DType type, void* dst)
{
    switch (type) {
    case DType::float32: std::memcpy(dst, in, static_cast<std::size_t>(n) * 4); return;
    case DType::bfloat16: {
        auto* d = static_cast<std::uint16_t*>(dst);
        for (std::int64_t i = 0; i < n; ++i)
            d[i] = kernels::floatToBf16(in[i]);
        return;
    }
    case DType::float16: {
        auto* d = static_cast<std::uint16_t*>(dst);
        for (std::int64_t i = 0; i < n; ++i)
            d[i] = kernels::floatToHalf(in[i]);
        return;
    }
    case DType::uint32: {
        auto* d = static_cast<std::uint32_t*>(dst);
        for (std::int64_t i = 0; i < n; ++i)
            d[i] = std::isfinite(in[i]) && in[i] > 0 ? static_cast<std::uint32_t>(std::min(in[i], 4294967040.0f)) : 0u;
        return;
    }
    case DType::int32: {
        auto* d = static_cast<std::int32_t*>(dst);
        for (std::int64_t i = 0; i < n; ++i) {
            const float v = in[i];
            d[i] = std::isnan(v) ? 0 : static_cast<std::int32_t>(std::clamp(v, -2147483648.0f, 2147483520.0f));
        }
        return;
    }
    case DType::uint8: {
        auto* d = static_cast<std::uint8_t*>(dst);
        for (std::int64_t i = 0; i < n; ++i)
            d[i] = std::isnan(in[i])
                       ? 0
                       : static_cast<std::uint8_t>(static_cast<std::int64_t>(std::clamp(in[i], -1e9f, 1e9f)) & 0xff);
        return;
    }
    case DType::boolean: {
        auto* d = static_cast<std::uint8_t*>(dst);
        for (std::int64_t i = 0; i < n; ++i)
            d[i] = in[i] != 0.0f ? 1 : 0;
        return;
    }
    }
}

void loadInts(const void* src, DType type, std::int64_t n, std::int64_t* out)
{
    switch (type) {
    case DType::uint32: {
        auto* s = static_cast<const std::uint32_t*>(src);
        for (std::int64_t i = 0; i < n; ++i)
            out[i] = s[i];
        return;
    }
    case DType::int32: {
        auto* s = static_cast<const std::int32_t*>(src);
        for (std::int64_t i = 0; i < n; ++i)
            out[i] = s[i];
        return;
    }
    case DType::uint8:
    case DType::boolean: {
        auto* s = static_cast<const std::uint8_t*>(src);
        for (std::int64_t i = 0; i < n; ++i)
            out[i] = s[i];
        return;
    }
    default: {
        std::vector<float> f(static_cast<std::size_t>(n));
        loadFloats(src, type, n, f.data());
        for (std::int64_t i = 0; i < n; ++i)
            out[i] = std::isnan(f[i]) ? 0 : static_cast<std::int64_t>(std::clamp(f[i], -9.2e18f, 9.2e18f));
        return;
    }
    }
}

void storeInts(const std::int64_t* in, std::int64_t n, DType type, void* dst)
{
    switch (type) {
    case DType::uint32: {
        auto* d = static_cast<std::uint32_t*>(dst);
        for (std::int64_t i = 0; i < n; ++i)
            d[i] = static_cast<std::uint32_t>(in[i]);
        return;
    }
    case DType::int32: {
        auto* d = static_cast<std::int32_t*>(dst);
        for (std::int64_t i = 0; i < n; ++i)
            d[i] = static_cast<std::int32_t>(in[i]);
        return;
    }
    case DType::uint8: {
        auto* d = static_cast<std::uint8_t*>(dst);
        for (std::int64_t i = 0; i < n; ++i)
            d[i] = static_cast<std::uint8_t>(in[i]);
        return;
    }
    case DType::boolean: {
        auto* d = static_cast<std::uint8_t*>(dst);
        for (std::int64_t i = 0; i < n; ++i)
            d[i] = in[i] != 0 ? 1 : 0;
        return;
    }
    default: {
        std::vector<float> f(static_cast<std::size_t>(n));
        for (std::int64_t i = 0; i < n; ++i)
            f[i] = static_cast<float>(in[i]);
        storeFloats(f.data(), n, type, dst);
        return;
    }
    }
}

Array toFloat32(const Array& a)
{
    return a.dtype() == DType::float32 ? a : a.astype(DType::float32);
}

int normalizeAxis(int axis, int ndim, const char* op)
{
    const int a = axis < 0 ? axis + ndim : axis;
    if (a < 0 || a >= ndim)
        throw TensorError(std::string(op) + ": axis " + std::to_string(axis) + " out of range for " +
                          std::to_string(ndim) + " dimensions");
    return a;
}

std::int64_t product(const Shape& s, int from, int to)
{
    std::int64_t n = 1;
    for (int i = from; i < to; ++i)
        n *= s[static_cast<std::size_t>(i)];
    return n;
}

std::vector<std::int64_t> contiguousStrides(const Shape& s)
{
    std::vector<std::int64_t> st(s.size());
    std::int64_t acc = 1;
    for (std::size_t i = s.size(); i-- > 0;) {
        st[i] = acc;
        acc *= s[i];
    }
    return st;
}

// Copies `src` (element strides `strides`, in elements, zero for broadcast axes) into a dense
// row-major `dst` of `shape`.
template <typename T>
static void stridedCopyTyped(const T* src, const Shape& shape, const std::vector<std::int64_t>& strides, T* dst)
{
    const int nd = static_cast<int>(shape.size());
    if (nd == 0) {
        dst[0] = src[0];
        return;
    }
    const std::int64_t inner = shape[static_cast<std::size_t>(nd - 1)];
    const std::int64_t is = strides[static_cast<std::size_t>(nd - 1)];
    const std::int64_t outer = product(shape, 0, nd - 1);
    std::vector<std::int64_t> idx(static_cast<std::size_t>(std::max(nd - 1, 0)), 0);
    std::int64_t off = 0;
    for (std::int64_t o = 0; o < outer; ++o) {
        const T* s = src + off;
        if (is == 1)
            std::memcpy(dst, s, static_cast<std::size_t>(inner) * sizeof(T));
        else if (is == 0)
            std::fill(dst, dst + inner, s[0]);
        else
            for (std::int64_t i = 0; i < inner; ++i)
                dst[i] = s[i * is];
        dst += inner;
        for (int d = nd - 2; d >= 0; --d) {
            auto du = static_cast<std::size_t>(d);
            off += strides[du];
            if (++idx[du] < shape[du])
                break;
            off -= strides[du] * shape[du];
            idx[du] = 0;
        }
    }
}

// Drops size-1 axes and merges axes that are contiguous in every operand.
void collapse(Shape& shape, std::vector<std::vector<std::int64_t>*> strides)
{
    Shape s;
    std::vector<std::vector<std::int64_t>> st(strides.size());
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == 1)
            continue;
        bool merge = !s.empty();
        for (std::size_t k = 0; merge && k < strides.size(); ++k)
            merge = st[k].back() == (*strides[k])[i] * shape[i];
        if (merge) {
            s.back() *= shape[i];
            for (std::size_t k = 0; k < strides.size(); ++k)
                st[k].back() = (*strides[k])[i];
        } else {
            s.push_back(shape[i]);
            for (std::size_t k = 0; k < strides.size(); ++k)
                st[k].push_back((*strides[k])[i]);
        }
    }
    shape = s;
    for (std::size_t k = 0; k < strides.size(); ++k)
        *strides[k] = st[k];
}

Array stridedCopy(const Array& a, Shape shape, std::vector<std::int64_t> strides)
{
    Array out = Array::empty(shape, a.dtype());
    if (out.size() == 0)
        return out;
    collapse(shape, {&strides});
    void* d = out.mutableRawData();
    switch (itemSize(a.dtype())) {
    case 4:
        stridedCopyTyped(static_cast<const std::uint32_t*>(a.rawData()), shape, strides,
                         static_cast<std::uint32_t*>(d));
        break;
    case 2:
        stridedCopyTyped(static_cast<const std::uint16_t*>(a.rawData()), shape, strides,
                         static_cast<std::uint16_t*>(d));
        break;
    default:
        stridedCopyTyped(static_cast<const std::uint8_t*>(a.rawData()), shape, strides, static_cast<std::uint8_t*>(d));
        break;
    }
    return out;
}

std::vector<std::int64_t> broadcastStrides(const Shape& from, const Shape& to)
{
    std::vector<std::int64_t> st(to.size(), 0);
    auto cs = contiguousStrides(from);
    const std::size_t off = to.size() - from.size();
    for (std::size_t i = 0; i < from.size(); ++i)
        st[off + i] = from[i] == 1 ? 0 : cs[i];
    return st;
}

} // namespace detail

using namespace detail;

// ---- Array ----------------------------------------------------------------------------------------

static void checkShape(const Shape& shape)
{
    for (auto d : shape)
        if (d < 0)
            throw TensorError("negative dimension in shape " + shapeString(shape));
}

Array::Array() : m_data(allocateStorage(0, true)), m_shape{0}, m_size(0) {}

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
    if (a.m_size == 0)
        return a;
    const float f = static_cast<float>(value);
    if (isFloating(type) || type == DType::boolean) {
        std::vector<float> one(1, f);
        storeFloats(one.data(), 1, type, a.m_data.get());
    } else {
        std::int64_t v = static_cast<std::int64_t>(value);
        storeInts(&v, 1, type, a.m_data.get());
    }
    const std::size_t is = itemSize(type);
    std::byte* p = a.m_data.get();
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
    if (bytes)
        std::memcpy(a.m_data.get(), data, bytes);
    return a;
}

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

bool Array::sharesStorage(const Array& other) const
{
    return !m_data.owner_before(other.m_data) && !other.m_data.owner_before(m_data);
}

void Array::checkAccess(std::size_t size, bool ok) const
{
    if (!ok || size != itemSize(m_dtype))
        throw TensorError("typed access does not match element type " + std::string(dtypeName(m_dtype)));
}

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

std::vector<std::int32_t> Array::toInts() const
{
    std::vector<std::int64_t> w(static_cast<std::size_t>(m_size));
    loadInts(m_data.get(), m_dtype, m_size, w.data());
    return {w.begin(), w.end()};
}

float Array::item() const
{
    if (m_size != 1)
        throw TensorError("item: array of shape " + shapeString(m_shape) + " has no single value");
    float f;
    loadFloats(m_data.get(), m_dtype, 1, &f);
    return f;
}

Array Array::astype(DType type) const
{
    if (type == m_dtype)
        return *this;
    Array out = empty(m_shape, type);
    if (m_size == 0)
        return out;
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
        if (known == 0 || m_size % known != 0)
            throw TensorError("reshape: cannot reshape " + shapeString(m_shape) + " to " + shapeString(shape));
        shape[static_cast<std::size_t>(infer)] = m_size / known;
        known = m_size;
    }
    if (known != m_size)
        throw TensorError("reshape: cannot reshape " + shapeString(m_shape) + " to " + shapeString(shape));
    Array a = *this;
    a.m_shape = std::move(shape);
    return a;
}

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
    const double n = std::ceil((stop - start) / step);
    const auto count = static_cast<std::int64_t>(std::max(0.0, n));
    if (isFloating(type)) {
        std::vector<float> v(static_cast<std::size_t>(count));
        for (std::int64_t i = 0; i < count; ++i)
            v[static_cast<std::size_t>(i)] = static_cast<float>(start + step * static_cast<double>(i));
        return Array::fromFloats(v, {count}, type);
    }
    std::vector<std::int64_t> v(static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i)
        v[static_cast<std::size_t>(i)] = static_cast<std::int64_t>(start + step * static_cast<double>(i));
    Array out = Array::empty({count}, type);
    storeInts(v.data(), count, type, out.mutableRawData());
    return out;
}

Array arange(std::int64_t stop, DType type)
{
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

// ---- broadcasting element-wise kernels --------------------------------------------------------------

Shape broadcastShapes(const Shape& a, const Shape& b)
{
    const std::size_t n = std::max(a.size(), b.size());
    Shape out(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t da = i < n - a.size() ? 1 : a[i - (n - a.size())];
        const std::int64_t db = i < n - b.size() ? 1 : b[i - (n - b.size())];
        if (da != db && da != 1 && db != 1)
            throw TensorError("shapes " + shapeString(a) + " and " + shapeString(b) + " do not broadcast");
        out[i] = da == 1 ? db : da;
    }
    return out;
}

namespace {

enum class BinOp { add, sub, mul, div, max, min, eq, ne, lt, le, gt, ge, land, lor };

bool isComparison(BinOp op)
{
    return op >= BinOp::eq;
}

template <typename T, typename R, typename F>
void runBinary(const T* A, const T* B, R* out, Shape shape, std::vector<std::int64_t> sa, std::vector<std::int64_t> sb,
               F f)
{
    collapse(shape, {&sa, &sb});
    const int nd = static_cast<int>(shape.size());
    if (nd == 0) {
        out[0] = f(A[0], B[0]);
        return;
    }
    const std::int64_t inner = shape.back();
    const std::int64_t ia = sa.back(), ib = sb.back();
    const std::int64_t outer = product(shape, 0, nd - 1);
    std::vector<std::int64_t> idx(static_cast<std::size_t>(nd), 0);
    std::int64_t offA = 0, offB = 0;
    for (std::int64_t o = 0; o < outer; ++o) {
        const T* a = A + offA;
        const T* b = B + offB;
        if (ia == 1 && ib == 1)
            for (std::int64_t i = 0; i < inner; ++i)
                out[i] = f(a[i], b[i]);
        else if (ia == 0 && ib == 1) {
            const T x = a[0];
            for (std::int64_t i = 0; i < inner; ++i)
                out[i] = f(x, b[i]);
        } else if (ia == 1 && ib == 0) {
            const T y = b[0];
            for (std::int64_t i = 0; i < inner; ++i)
                out[i] = f(a[i], y);
        } else
            for (std::int64_t i = 0; i < inner; ++i)
                out[i] = f(a[i * ia], b[i * ib]);
        out += inner;
        for (int d = nd - 2; d >= 0; --d) {
            auto du = static_cast<std::size_t>(d);
            offA += sa[du];
            offB += sb[du];
            if (++idx[du] < shape[du])
                break;
            offA -= sa[du] * shape[du];
            offB -= sb[du] * shape[du];
            idx[du] = 0;
        }
    }
}

template <typename T, typename R>
void dispatchBinary(BinOp op, const T* a, const T* b, R* out, const Shape& shape, const std::vector<std::int64_t>& sa,
                    const std::vector<std::int64_t>& sb)
{
    if constexpr (std::is_same_v<R, std::uint8_t>) {
        switch (op) {
        case BinOp::eq: runBinary(a, b, out, shape, sa, sb, [](T x, T y) -> R { return x == y; }); return;
        case BinOp::ne: runBinary(a, b, out, shape, sa, sb, [](T x, T y) -> R { return x != y; }); return;
        case BinOp::lt: runBinary(a, b, out, shape, sa, sb, [](T x, T y) -> R { return x < y; }); return;
        case BinOp::le: runBinary(a, b, out, shape, sa, sb, [](T x, T y) -> R { return x <= y; }); return;
        case BinOp::gt: runBinary(a, b, out, shape, sa, sb, [](T x, T y) -> R { return x > y; }); return;
        case BinOp::ge: runBinary(a, b, out, shape, sa, sb, [](T x, T y) -> R { return x >= y; }); return;
        case BinOp::land:
            runBinary(a, b, out, shape, sa, sb, [](T x, T y) -> R { return x != T(0) && y != T(0); });
            return;
        case BinOp::lor:
            runBinary(a, b, out, shape, sa, sb, [](T x, T y) -> R { return x != T(0) || y != T(0); });
            return;
        default: break;
        }
    } else {
        switch (op) {
        case BinOp::add: runBinary(a, b, out, shape, sa, sb, [](T x, T y) -> R { return x + y; }); return;
        case BinOp::sub: runBinary(a, b, out, shape, sa, sb, [](T x, T y) -> R { return x - y; }); return;
        case BinOp::mul: runBinary(a, b, out, shape, sa, sb, [](T x, T y) -> R { return x * y; }); return;
        case BinOp::div:
            if constexpr (std::is_floating_point_v<T>)
                runBinary(a, b, out, shape, sa, sb, [](T x, T y) -> R { return x / y; });
            else
                runBinary(a, b, out, shape, sa, sb, [](T x, T y) -> R { return y == 0 ? 0 : x / y; });
            return;
        case BinOp::max:
            runBinary(a, b, out, shape, sa, sb, [](T x, T y) -> R { return (x > y || x != x) ? x : y; });
            return;
        case BinOp::min:
            runBinary(a, b, out, shape, sa, sb, [](T x, T y) -> R { return (x < y || x != x) ? x : y; });
            return;
        default: break;
        }
    }
}

Array binary(const Array& a, const Array& b, BinOp op)
{
    const Shape shape = broadcastShapes(a.shape(), b.shape());
    const DType common = promoteTypes(a.dtype(), b.dtype());
    const DType resultType = isComparison(op) ? DType::boolean : common;
    Array out = Array::empty(shape, resultType);
    if (out.size() == 0)
        return out;
    const auto sa = broadcastStrides(a.shape(), shape);
    const auto sb = broadcastStrides(b.shape(), shape);
    if (isFloating(common)) {
        const Array fa = toFloat32(a), fb = toFloat32(b);
        const float* pa = fa.data<float>();
        const float* pb = fb.data<float>();
        if (isComparison(op)) {
            dispatchBinary<float, std::uint8_t>(op, pa, pb, static_cast<std::uint8_t*>(out.mutableRawData()), shape, sa,
                                                sb);
        } else if (resultType == DType::float32) {
            dispatchBinary<float, float>(op, pa, pb, out.mutableData<float>(), shape, sa, sb);
        } else {
            Array tmp = Array::empty(shape, DType::float32);
            dispatchBinary<float, float>(op, pa, pb, tmp.mutableData<float>(), shape, sa, sb);
            return tmp.astype(resultType);
        }
        return out;
    }
    std::vector<std::int64_t> ia(static_cast<std::size_t>(a.size())), ib(static_cast<std::size_t>(b.size()));
    loadInts(a.rawData(), a.dtype(), a.size(), ia.data());
    loadInts(b.rawData(), b.dtype(), b.size(), ib.data());
    if (isComparison(op)) {
        dispatchBinary<std::int64_t, std::uint8_t>(op, ia.data(), ib.data(),
                                                   static_cast<std::uint8_t*>(out.mutableRawData()), shape, sa, sb);
    } else {
        std::vector<std::int64_t> r(static_cast<std::size_t>(out.size()));
        dispatchBinary<std::int64_t, std::int64_t>(op, ia.data(), ib.data(), r.data(), shape, sa, sb);
        storeInts(r.data(), out.size(), resultType, out.mutableRawData());
    }
    return out;
}

Array scalarFor(const Array& a, double s)
{
    if (isFloating(a.dtype()))
        return Array::scalar(s, a.dtype());
    if (s == std::floor(s) && std::abs(s) < 2147483648.0)
        return Array::scalar(s, DType::int32);
    return Array::scalar(s, DType::float32);
}

// Applies one of the vectorised loops of VectorMath.cpp.
Array unaryVector(const Array& a, void (*kernel)(const float*, float*, std::int64_t))
{
    const DType resultType = isFloating(a.dtype()) ? a.dtype() : DType::float32;
    const Array fa = toFloat32(a);
    Array out = Array::empty(a.shape(), DType::float32);
    kernel(fa.data<float>(), out.mutableData<float>(), a.size());
    return resultType == DType::float32 ? out : out.astype(resultType);
}

template <typename F>
Array unary(const Array& a, F f)
{
    const DType resultType = isFloating(a.dtype()) ? a.dtype() : DType::float32;
    const Array fa = toFloat32(a);
    Array out = Array::empty(a.shape(), DType::float32);
    const float* in = fa.data<float>();
    float* o = out.mutableData<float>();
    const std::int64_t n = a.size();
    for (std::int64_t i = 0; i < n; ++i)
        o[i] = f(in[i]);
    return resultType == DType::float32 ? out : out.astype(resultType);
}

} // namespace

Array add(const Array& a, const Array& b)
{
    return binary(a, b, BinOp::add);
}
Array subtract(const Array& a, const Array& b)
{
    return binary(a, b, BinOp::sub);
}
Array multiply(const Array& a, const Array& b)
{
    return binary(a, b, BinOp::mul);
}
Array divide(const Array& a, const Array& b)
{
    return binary(a, b, BinOp::div);
}
Array maximum(const Array& a, const Array& b)
{
    return binary(a, b, BinOp::max);
}
Array minimum(const Array& a, const Array& b)
{
    return binary(a, b, BinOp::min);
}
Array equal(const Array& a, const Array& b)
{
    return binary(a, b, BinOp::eq);
}
Array notEqual(const Array& a, const Array& b)
{
    return binary(a, b, BinOp::ne);
}
Array less(const Array& a, const Array& b)
{
    return binary(a, b, BinOp::lt);
}
Array lessEqual(const Array& a, const Array& b)
{
    return binary(a, b, BinOp::le);
}
Array greater(const Array& a, const Array& b)
{
    return binary(a, b, BinOp::gt);
}
Array greaterEqual(const Array& a, const Array& b)
{
    return binary(a, b, BinOp::ge);
}
Array logicalAnd(const Array& a, const Array& b)
{
    return binary(a, b, BinOp::land);
}
Array logicalOr(const Array& a, const Array& b)
{
    return binary(a, b, BinOp::lor);
}
Array logicalNot(const Array& a)
{
    return equal(a, Array::scalar(0, a.dtype()));
}

Array where(const Array& cond, const Array& a, const Array& b)
{
    const Shape shape = broadcastShapes(broadcastShapes(cond.shape(), a.shape()), b.shape());
    const DType type = promoteTypes(a.dtype(), b.dtype());
    const Array c = broadcastTo(cond.astype(DType::boolean), shape);
    const Array x = broadcastTo(a.astype(type), shape);
    const Array y = broadcastTo(b.astype(type), shape);
    Array out = Array::empty(shape, type);
    const auto* pc = static_cast<const std::uint8_t*>(c.rawData());
    const auto* px = static_cast<const std::byte*>(x.rawData());
    const auto* py = static_cast<const std::byte*>(y.rawData());
    auto* po = static_cast<std::byte*>(out.mutableRawData());
    const std::size_t is = itemSize(type);
    for (std::int64_t i = 0; i < out.size(); ++i) {
        const auto off = static_cast<std::size_t>(i) * is;
        std::memcpy(po + off, (pc[i] ? px : py) + off, is);
    }
    return out;
}

Array operator+(const Array& a, const Array& b)
{
    return add(a, b);
}
Array operator-(const Array& a, const Array& b)
{
    return subtract(a, b);
}
Array operator*(const Array& a, const Array& b)
{
    return multiply(a, b);
}
Array operator/(const Array& a, const Array& b)
{
    return divide(a, b);
}
Array operator+(const Array& a, double s)
{
    return add(a, scalarFor(a, s));
}
Array operator-(const Array& a, double s)
{
    return subtract(a, scalarFor(a, s));
}
Array operator*(const Array& a, double s)
{
    return multiply(a, scalarFor(a, s));
}
Array operator/(const Array& a, double s)
{
    return divide(a, scalarFor(a, s));
}
Array operator+(double s, const Array& a)
{
    return add(scalarFor(a, s), a);
}
Array operator-(double s, const Array& a)
{
    return subtract(scalarFor(a, s), a);
}
Array operator*(double s, const Array& a)
{
    return multiply(scalarFor(a, s), a);
}
Array operator/(double s, const Array& a)
{
    return divide(scalarFor(a, s), a);
}
Array operator-(const Array& a)
{
    return negative(a);
}

Array negative(const Array& a)
{
    if (!isFloating(a.dtype()))
        return subtract(Array::scalar(0, a.dtype()), a);
    return unary(a, [](float x) { return -x; });
}
Array abs(const Array& a)
{
    return unary(a, [](float x) { return std::fabs(x); });
}
Array square(const Array& a)
{
    return unary(a, [](float x) { return x * x; });
}
Array sqrt(const Array& a)
{
    return unary(a, [](float x) { return std::sqrt(x); });
}
Array rsqrt(const Array& a)
{
    return unary(a, [](float x) { return 1.0f / std::sqrt(x); });
}
Array exp(const Array& a)
{
    return unaryVector(a, vectorExp);
}
Array log(const Array& a)
{
    return unary(a, [](float x) { return std::log(x); });
}
Array sin(const Array& a)
{
    return unary(a, [](float x) { return std::sin(x); });
}
Array cos(const Array& a)
{
    return unary(a, [](float x) { return std::cos(x); });
}
Array tanh(const Array& a)
{
    return unary(a, [](float x) { return std::tanh(x); });
}
Array sigmoid(const Array& a)
{
    return unaryVector(a, vectorSigmoid);
}
Array erf(const Array& a)
{
    return unary(a, [](float x) { return std::erf(x); });
}
Array relu(const Array& a)
{
    return unary(a, [](float x) { return x > 0.0f ? x : 0.0f; });
}
Array silu(const Array& a)
{
    return unaryVector(a, vectorSilu);
}
Array softplus(const Array& a)
{
    // log(1 + e^x) without overflow for large x.
    return unary(a, [](float x) { return x > 20.0f ? x : std::log1p(std::exp(x)); });
}
Array gelu(const Array& a)
{
    return unary(a, [](float x) { return 0.5f * x * (1.0f + std::erf(x * 0.70710678118654752f)); });
}
Array geluApprox(const Array& a)
{
    return unary(
        a, [](float x) { return 0.5f * x * (1.0f + std::tanh(0.7978845608028654f * (x + 0.044715f * x * x * x))); });
}
Array clip(const Array& a, double lo, double hi)
{
    return minimum(maximum(a, scalarFor(a, lo)), scalarFor(a, hi));
}

// ---- shape ----------------------------------------------------------------------------------------

Array reshape(const Array& a, Shape shape)
{
    return a.reshape(std::move(shape));
}
Array flatten(const Array& a)
{
    return a.reshape({a.size()});
}

Array expandDims(const Array& a, int axis)
{
    const int nd = a.ndim() + 1;
    const int ax = normalizeAxis(axis, nd, "expandDims");
    Shape s = a.shape();
    s.insert(s.begin() + ax, 1);
    return a.reshape(s);
}

Array squeeze(const Array& a, int axis)
{
    const int ax = normalizeAxis(axis, a.ndim(), "squeeze");
    if (a.shape()[static_cast<std::size_t>(ax)] != 1)
        throw TensorError("squeeze: axis " + std::to_string(axis) + " of " + shapeString(a.shape()) + " is not 1");
    Shape s = a.shape();
    s.erase(s.begin() + ax);
    return a.reshape(s);
}

Array squeeze(const Array& a)
{
    Shape s;
    for (auto d : a.shape())
        if (d != 1)
            s.push_back(d);
    return a.reshape(s);
}

Array transpose(const Array& a, const std::vector<int>& axes)
{
    const int nd = a.ndim();
    if (static_cast<int>(axes.size()) != nd)
        throw TensorError("transpose: " + std::to_string(axes.size()) + " axes for " + std::to_string(nd) +
                          " dimensions");
    std::vector<bool> seen(static_cast<std::size_t>(nd), false);
    Shape shape(static_cast<std::size_t>(nd));
    std::vector<std::int64_t> strides(static_cast<std::size_t>(nd));
    const auto cs = contiguousStrides(a.shape());
    bool identity = true;
    for (int i = 0; i < nd; ++i) {
        const int ax = normalizeAxis(axes[static_cast<std::size_t>(i)], nd, "transpose");
        if (seen[static_cast<std::size_t>(ax)])
            throw TensorError("transpose: repeated axis");
        seen[static_cast<std::size_t>(ax)] = true;
        identity = identity && ax == i;
        shape[static_cast<std::size_t>(i)] = a.shape()[static_cast<std::size_t>(ax)];
        strides[static_cast<std::size_t>(i)] = cs[static_cast<std::size_t>(ax)];
    }
    if (identity)
        return a;
    return stridedCopy(a, shape, strides);
}

Array transpose(const Array& a)
{
    std::vector<int> axes(static_cast<std::size_t>(a.ndim()));
    for (int i = 0; i < a.ndim(); ++i)
        axes[static_cast<std::size_t>(i)] = a.ndim() - 1 - i;
    return transpose(a, axes);
}

Array swapAxes(const Array& a, int axis1, int axis2)
{
    std::vector<int> axes(static_cast<std::size_t>(a.ndim()));
    std::iota(axes.begin(), axes.end(), 0);
    std::swap(axes[static_cast<std::size_t>(normalizeAxis(axis1, a.ndim(), "swapAxes"))],
              axes[static_cast<std::size_t>(normalizeAxis(axis2, a.ndim(), "swapAxes"))]);
    return transpose(a, axes);
}

Array broadcastTo(const Array& a, const Shape& shape)
{
    if (a.shape() == shape)
        return a;
    if (broadcastShapes(a.shape(), shape) != shape)
        throw TensorError("cannot broadcast " + shapeString(a.shape()) + " to " + shapeString(shape));
    return stridedCopy(a, shape, broadcastStrides(a.shape(), shape));
}

Array sliceRows(const Array& a, std::int64_t start, std::int64_t stop)
{
    // Leading-axis range: same storage at an offset.
    const std::int64_t rowBytes = static_cast<std::int64_t>(a.nbytes()) / std::max<std::int64_t>(a.shape()[0], 1);
    Array out = a;
    out.m_shape[0] = stop - start;
    out.m_size = shapeSize(out.m_shape);
    out.m_data = std::shared_ptr<std::byte>(a.m_data, a.m_data.get() + start * rowBytes);
    return out;
}

Array slice(const Array& a, int axis, std::int64_t start, std::int64_t stop, std::int64_t step)
{
    const int ax = normalizeAxis(axis, a.ndim(), "slice");
    if (step < 1)
        throw TensorError("slice: step must be positive");
    const std::int64_t n = a.shape()[static_cast<std::size_t>(ax)];
    auto clampIndex = [n](std::int64_t i) {
        if (i < 0)
            i += n;
        return std::clamp<std::int64_t>(i, 0, n);
    };
    start = clampIndex(start);
    stop = clampIndex(stop);
    const std::int64_t count = stop > start ? (stop - start + step - 1) / step : 0;
    if (step == 1 && product(a.shape(), 0, ax) == 1 && count > 0) {
        if (ax == 0)
            return sliceRows(a, start, start + count);
        Shape rows(a.shape().begin() + ax, a.shape().end());
        Array r = sliceRows(a.reshape(rows), start, start + count);
        Shape s = a.shape();
        s[static_cast<std::size_t>(ax)] = count;
        return r.reshape(s);
    }
    Shape s = a.shape();
    s[static_cast<std::size_t>(ax)] = count;
    Array out = Array::empty(s, a.dtype());
    if (out.size() == 0)
        return out;
    const std::int64_t outer = product(a.shape(), 0, ax);
    const std::size_t inner = static_cast<std::size_t>(product(a.shape(), ax + 1, a.ndim())) * itemSize(a.dtype());
    const auto* src = static_cast<const std::byte*>(a.rawData());
    auto* dst = static_cast<std::byte*>(out.mutableRawData());
    for (std::int64_t o = 0; o < outer; ++o)
        for (std::int64_t j = 0; j < count; ++j) {
            std::memcpy(dst, src + (static_cast<std::size_t>(o * n + start + j * step)) * inner, inner);
            dst += inner;
        }
    return out;
}

Array concatenate(const std::vector<Array>& arrays, int axis)
{
    if (arrays.empty())
        throw TensorError("concatenate: no arrays");
    const int nd = arrays[0].ndim();
    const int ax = normalizeAxis(axis, nd, "concatenate");
    DType type = arrays[0].dtype();
    Shape shape = arrays[0].shape();
    shape[static_cast<std::size_t>(ax)] = 0;
    for (const auto& a : arrays) {
        if (a.ndim() != nd)
            throw TensorError("concatenate: arrays of different ranks");
        for (int i = 0; i < nd; ++i)
            if (i != ax && a.shape()[static_cast<std::size_t>(i)] != arrays[0].shape()[static_cast<std::size_t>(i)])
                throw TensorError("concatenate: shapes " + shapeString(arrays[0].shape()) + " and " +
                                  shapeString(a.shape()) + " differ outside axis " + std::to_string(axis));
        shape[static_cast<std::size_t>(ax)] += a.shape()[static_cast<std::size_t>(ax)];
        type = promoteTypes(type, a.dtype());
    }
    Array out = Array::empty(shape, type);
    if (out.size() == 0)
        return out;
    const std::int64_t outer = product(shape, 0, ax);
    const std::size_t is = itemSize(type);
    const std::size_t outRow = static_cast<std::size_t>(product(shape, ax, nd)) * is;
    auto* dst = static_cast<std::byte*>(out.mutableRawData());
    std::size_t col = 0;
    for (const auto& a0 : arrays) {
        const Array a = a0.astype(type);
        const std::size_t row = static_cast<std::size_t>(product(a.shape(), ax, nd)) * is;
        const auto* src = static_cast<const std::byte*>(a.rawData());
        for (std::int64_t o = 0; o < outer && row; ++o)
            std::memcpy(dst + static_cast<std::size_t>(o) * outRow + col, src + static_cast<std::size_t>(o) * row, row);
        col += row;
    }
    return out;
}

Array stack(const std::vector<Array>& arrays, int axis)
{
    if (arrays.empty())
        throw TensorError("stack: no arrays");
    const int ax = normalizeAxis(axis, arrays[0].ndim() + 1, "stack");
    std::vector<Array> expanded;
    expanded.reserve(arrays.size());
    for (const auto& a : arrays) {
        if (a.shape() != arrays[0].shape())
            throw TensorError("stack: arrays of different shapes");
        expanded.push_back(expandDims(a, ax));
    }
    return concatenate(expanded, ax);
}

std::vector<Array> split(const Array& a, int parts, int axis)
{
    const int ax = normalizeAxis(axis, a.ndim(), "split");
    const std::int64_t n = a.shape()[static_cast<std::size_t>(ax)];
    if (parts <= 0 || n % parts != 0)
        throw TensorError("split: axis of length " + std::to_string(n) + " cannot be split in " +
                          std::to_string(parts));
    std::vector<std::int64_t> idx;
    for (int i = 1; i < parts; ++i)
        idx.push_back(n / parts * i);
    return split(a, idx, ax);
}

std::vector<Array> split(const Array& a, const std::vector<std::int64_t>& indices, int axis)
{
    const int ax = normalizeAxis(axis, a.ndim(), "split");
    std::vector<Array> out;
    std::int64_t prev = 0;
    for (auto i : indices) {
        out.push_back(slice(a, ax, prev, i));
        prev = i;
    }
    out.push_back(slice(a, ax, prev, a.shape()[static_cast<std::size_t>(ax)]));
    return out;
}

Array pad(const Array& a, const std::vector<std::pair<std::int64_t, std::int64_t>>& widths, double value)
{
    const int nd = a.ndim();
    if (static_cast<int>(widths.size()) > nd)
        throw TensorError("pad: more widths than axes");
    Shape shape = a.shape();
    std::vector<std::int64_t> before(static_cast<std::size_t>(nd), 0);
    for (std::size_t i = 0; i < widths.size(); ++i) {
        if (widths[i].first < 0 || widths[i].second < 0)
            throw TensorError("pad: negative width");
        before[i] = widths[i].first;
        shape[i] += widths[i].first + widths[i].second;
    }
    Array out = Array::full(shape, value, a.dtype());
    if (a.size() == 0)
        return out;
    if (nd == 0)
        return a.copy();
    const std::size_t is = itemSize(a.dtype());
    const std::int64_t inner = a.shape().back();
    const std::int64_t rows = a.size() / inner;
    const auto os = contiguousStrides(shape);
    std::vector<std::int64_t> idx(static_cast<std::size_t>(nd), 0);
    const auto* src = static_cast<const std::byte*>(a.rawData());
    auto* dst = static_cast<std::byte*>(out.mutableRawData());
    for (std::int64_t r = 0; r < rows; ++r) {
        std::int64_t off = before.back();
        for (int d = 0; d < nd - 1; ++d)
            off += (idx[static_cast<std::size_t>(d)] + before[static_cast<std::size_t>(d)]) *
                   os[static_cast<std::size_t>(d)];
        std::memcpy(dst + static_cast<std::size_t>(off) * is, src + static_cast<std::size_t>(r * inner) * is,
                    static_cast<std::size_t>(inner) * is);
        for (int d = nd - 2; d >= 0; --d) {
            if (++idx[static_cast<std::size_t>(d)] < a.shape()[static_cast<std::size_t>(d)])
                break;
            idx[static_cast<std::size_t>(d)] = 0;
        }
    }
    return out;
}

Array pad(const Array& a, int axis, std::int64_t before, std::int64_t after, double value)
{
    const int ax = normalizeAxis(axis, a.ndim(), "pad");
    std::vector<std::pair<std::int64_t, std::int64_t>> w(static_cast<std::size_t>(ax + 1), {0, 0});
    w[static_cast<std::size_t>(ax)] = {before, after};
    return pad(a, w, value);
}

Array asStrided(const Array& a, Shape shape, std::vector<std::int64_t> strides, std::int64_t offset)
{
    checkShape(shape);
    if (strides.size() != shape.size())
        throw TensorError("asStrided: one stride per axis is needed");
    if (shapeSize(shape) == 0)
        return Array::empty(shape, a.dtype());
    std::int64_t lo = offset, hi = offset;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const std::int64_t reach = (shape[i] - 1) * strides[i];
        (reach < 0 ? lo : hi) += reach;
    }
    if (lo < 0 || hi >= a.size())
        throw TensorError("asStrided: window " + shapeString(shape) + " reaches past an array of " +
                          std::to_string(a.size()) + " elements");
    const Array base = offset ? reshape(slice(flatten(a), 0, offset, a.size()), {a.size() - offset}) : a;
    return stridedCopy(base, std::move(shape), std::move(strides));
}

Array repeat(const Array& a, int repeats, int axis)
{
    const int ax = normalizeAxis(axis, a.ndim(), "repeat");
    if (repeats < 0)
        throw TensorError("repeat: negative count");
    Shape s = a.shape();
    s[static_cast<std::size_t>(ax)] *= repeats;
    Array out = Array::empty(s, a.dtype());
    if (out.size() == 0)
        return out;
    const std::int64_t outer = product(a.shape(), 0, ax + 1);
    const std::size_t inner = static_cast<std::size_t>(product(a.shape(), ax + 1, a.ndim())) * itemSize(a.dtype());
    const auto* src = static_cast<const std::byte*>(a.rawData());
    auto* dst = static_cast<std::byte*>(out.mutableRawData());
    for (std::int64_t o = 0; o < outer; ++o)
        for (int r = 0; r < repeats; ++r) {
            std::memcpy(dst, src + static_cast<std::size_t>(o) * inner, inner);
            dst += inner;
        }
    return out;
}

// ---- reductions -----------------------------------------------------------------------------------

namespace {

enum class Reduce { sum, max, min };

// Reduces one axis of a float32 array viewed as [outer, n, inner].
Array reduceAxisFloat(const Array& a, int ax, Reduce op)
{
    const Array f = toFloat32(a);
    const std::int64_t outer = product(a.shape(), 0, ax);
    const std::int64_t n = a.shape()[static_cast<std::size_t>(ax)];
    const std::int64_t inner = product(a.shape(), ax + 1, a.ndim());
    Shape s = a.shape();
    s[static_cast<std::size_t>(ax)] = 1;
    if ((op != Reduce::sum) && n == 0)
        throw TensorError("max/min of an empty axis");
    Array out = Array::empty(s, DType::float32);
    const float* x = f.data<float>();
    float* y = out.mutableData<float>();
    for (std::int64_t o = 0; o < outer; ++o) {
        const float* xo = x + o * n * inner;
        float* yo = y + o * inner;
        if (inner == 1 && op == Reduce::sum) {
            // Eight independent partial sums: vectorisable and more accurate than one chain.
            float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
            std::int64_t i = 0;
            for (; i + 8 <= n; i += 8)
                for (int k = 0; k < 8; ++k)
                    acc[k] += xo[i + k];
            float t = 0;
            for (; i < n; ++i)
                t += xo[i];
            *yo = ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7])) + t;
            continue;
        }
        if (op == Reduce::sum)
            std::fill(yo, yo + inner, 0.0f);
        else
            std::copy(xo, xo + inner, yo);
        for (std::int64_t j = (op == Reduce::sum ? 0 : 1); j < n; ++j) {
            const float* row = xo + j * inner;
            if (op == Reduce::sum)
                for (std::int64_t i = 0; i < inner; ++i)
                    yo[i] += row[i];
            else if (op == Reduce::max)
                for (std::int64_t i = 0; i < inner; ++i)
                    yo[i] = (row[i] > yo[i] || row[i] != row[i]) ? row[i] : yo[i];
            else
                for (std::int64_t i = 0; i < inner; ++i)
                    yo[i] = (row[i] < yo[i] || row[i] != row[i]) ? row[i] : yo[i];
        }
    }
    return out;
}

Array reduceAxisInt(const Array& a, int ax, Reduce op)
{
    std::vector<std::int64_t> x(static_cast<std::size_t>(a.size()));
    loadInts(a.rawData(), a.dtype(), a.size(), x.data());
    const std::int64_t outer = product(a.shape(), 0, ax);
    const std::int64_t n = a.shape()[static_cast<std::size_t>(ax)];
    const std::int64_t inner = product(a.shape(), ax + 1, a.ndim());
    if ((op != Reduce::sum) && n == 0)
        throw TensorError("max/min of an empty axis");
    Shape s = a.shape();
    s[static_cast<std::size_t>(ax)] = 1;
    std::vector<std::int64_t> y(static_cast<std::size_t>(outer * inner));
    for (std::int64_t o = 0; o < outer; ++o)
        for (std::int64_t i = 0; i < inner; ++i) {
            std::int64_t acc = op == Reduce::sum ? 0 : x[static_cast<std::size_t>(o * n * inner + i)];
            for (std::int64_t j = 0; j < n; ++j) {
                const std::int64_t v = x[static_cast<std::size_t>((o * n + j) * inner + i)];
                acc = op == Reduce::sum ? acc + v : op == Reduce::max ? std::max(acc, v) : std::min(acc, v);
            }
            y[static_cast<std::size_t>(o * inner + i)] = acc;
        }
    const DType type = (op == Reduce::sum && (a.dtype() == DType::boolean || a.dtype() == DType::uint8)) ? DType::int32
                       : a.dtype() == DType::boolean ? DType::boolean
                                                     : a.dtype();
    Array out = Array::empty(s, type);
    storeInts(y.data(), static_cast<std::int64_t>(y.size()), type, out.mutableRawData());
    return out;
}

Array reduce(const Array& a, std::vector<int> axes, bool keepDims, Reduce op)
{
    for (auto& ax : axes)
        ax = normalizeAxis(ax, a.ndim(), "reduce");
    std::sort(axes.begin(), axes.end());
    axes.erase(std::unique(axes.begin(), axes.end()), axes.end());
    Array r = a;
    for (auto ax : axes)
        r = isFloating(a.dtype()) ? reduceAxisFloat(r, ax, op) : reduceAxisInt(r, ax, op);
    if (isFloating(a.dtype()) && r.dtype() != a.dtype())
        r = r.astype(a.dtype());
    if (!keepDims) {
        Shape s;
        for (int i = 0; i < a.ndim(); ++i)
            if (!std::binary_search(axes.begin(), axes.end(), i))
                s.push_back(a.shape()[static_cast<std::size_t>(i)]);
        r = r.reshape(s);
    }
    return r;
}

std::vector<int> allAxes(const Array& a)
{
    std::vector<int> axes(static_cast<std::size_t>(a.ndim()));
    std::iota(axes.begin(), axes.end(), 0);
    return axes;
}

} // namespace

Array sum(const Array& a, const std::vector<int>& axes, bool keepDims)
{
    return reduce(a, axes, keepDims, Reduce::sum);
}
Array sum(const Array& a, int axis, bool keepDims)
{
    return reduce(a, {axis}, keepDims, Reduce::sum);
}
Array sum(const Array& a)
{
    return reduce(a, allAxes(a), false, Reduce::sum);
}

Array mean(const Array& a, const std::vector<int>& axes, bool keepDims)
{
    std::int64_t count = 1;
    std::vector<int> norm;
    for (auto ax : axes)
        norm.push_back(normalizeAxis(ax, a.ndim(), "mean"));
    std::sort(norm.begin(), norm.end());
    norm.erase(std::unique(norm.begin(), norm.end()), norm.end());
    for (auto ax : norm)
        count *= a.shape()[static_cast<std::size_t>(ax)];
    const Array fa = isFloating(a.dtype()) ? a : a.astype(DType::float32);
    Array s = reduce(toFloat32(fa), norm, keepDims, Reduce::sum);
    s = s * (1.0 / static_cast<double>(std::max<std::int64_t>(count, 1)));
    return s.astype(fa.dtype());
}
Array mean(const Array& a, int axis, bool keepDims)
{
    return mean(a, std::vector<int>{axis}, keepDims);
}
Array mean(const Array& a)
{
    return mean(a, allAxes(a), false);
}
Array max(const Array& a, const std::vector<int>& axes, bool keepDims)
{
    return reduce(a, axes, keepDims, Reduce::max);
}
Array max(const Array& a, int axis, bool keepDims)
{
    return reduce(a, {axis}, keepDims, Reduce::max);
}
Array max(const Array& a)
{
    return reduce(a, allAxes(a), false, Reduce::max);
}
Array min(const Array& a, int axis, bool keepDims)
{
    return reduce(a, {axis}, keepDims, Reduce::min);
}

Array argmax(const Array& a, int axis, bool keepDims)
{
    const int ax = normalizeAxis(axis, a.ndim(), "argmax");
    const std::int64_t outer = product(a.shape(), 0, ax);
    const std::int64_t n = a.shape()[static_cast<std::size_t>(ax)];
    const std::int64_t inner = product(a.shape(), ax + 1, a.ndim());
    if (n == 0)
        throw TensorError("argmax of an empty axis");
    Shape s = a.shape();
    if (keepDims)
        s[static_cast<std::size_t>(ax)] = 1;
    else
        s.erase(s.begin() + ax);
    Array out = Array::empty(s, DType::int32);
    std::int32_t* y = out.mutableData<std::int32_t>();
    const Array f = toFloat32(a); // exact for every integer a float32 can hold; argmax needs order only
    const float* x = f.data<float>();
    for (std::int64_t o = 0; o < outer; ++o)
        for (std::int64_t i = 0; i < inner; ++i) {
            const float* p = x + o * n * inner + i;
            std::int64_t best = 0;
            float bv = p[0];
            if (bv == bv)
                for (std::int64_t j = 1; j < n; ++j) {
                    const float v = p[j * inner];
                    if (v != v) {
                        best = j;
                        break;
                    }
                    if (v > bv) {
                        bv = v;
                        best = j;
                    }
                }
            y[o * inner + i] = static_cast<std::int32_t>(best);
        }
    return out;
}

Array argmax(const Array& a)
{
    return argmax(flatten(a), 0, false);
}

Array logsumexp(const Array& a, int axis, bool keepDims)
{
    const Array f = toFloat32(a);
    Array m = max(f, axis, true);
    // Rows of -inf stay -inf instead of becoming NaN.
    const Array safe = where(equal(m, Array::scalar(-std::numeric_limits<float>::infinity())), Array::scalar(0.0f), m);
    Array r = add(log(sum(exp(subtract(f, safe)), axis, true)), safe);
    if (!keepDims)
        r = squeeze(r, axis);
    return isFloating(a.dtype()) ? r.astype(a.dtype()) : r;
}

Array softmax(const Array& a, int axis)
{
    const int ax = normalizeAxis(axis, a.ndim(), "softmax");
    if (ax != a.ndim() - 1)
        return swapAxes(softmax(swapAxes(a, ax, -1), -1), ax, -1);
    const DType type = isFloating(a.dtype()) ? a.dtype() : DType::float32;
    Array out = toFloat32(a).copy();
    float* x = out.mutableData<float>();
    const std::int64_t n = a.ndim() ? a.shape().back() : 1;
    const std::int64_t rows = n ? a.size() / n : 0;
    for (std::int64_t r = 0; r < rows; ++r) {
        float* p = x + r * n;
        const float m = vectorMax(p, n);
        if (m == -std::numeric_limits<float>::infinity()) {
            std::fill(p, p + n, 0.0f);
            continue;
        }
        vectorExpShifted(p, m, n);
        const float inv = 1.0f / vectorSum(p, n);
        for (std::int64_t i = 0; i < n; ++i)
            p[i] *= inv;
    }
    return type == DType::float32 ? out : out.astype(type);
}

Array glu(const Array& a, int axis)
{
    auto halves = split(a, 2, axis);
    return multiply(halves[0], sigmoid(halves[1]));
}

// ---- indexing -------------------------------------------------------------------------------------

Array take(const Array& a, const Array& indices, int axis)
{
    const int ax = normalizeAxis(axis, a.ndim(), "take");
    if (!isInteger(indices.dtype()))
        throw TensorError("take: indices must be integers, not " + std::string(dtypeName(indices.dtype())));
    const std::int64_t n = a.shape()[static_cast<std::size_t>(ax)];
    std::vector<std::int64_t> idx(static_cast<std::size_t>(indices.size()));
    loadInts(indices.rawData(), indices.dtype(), indices.size(), idx.data());
    for (auto& i : idx) {
        if (i < 0 && indices.dtype() == DType::int32)
            i += n;
        if (i < 0 || i >= n)
            throw TensorError("take: index " + std::to_string(i) + " out of range for axis of length " +
                              std::to_string(n));
    }
    Shape s(a.shape().begin(), a.shape().begin() + ax);
    s.insert(s.end(), indices.shape().begin(), indices.shape().end());
    s.insert(s.end(), a.shape().begin() + ax + 1, a.shape().end());
    Array out = Array::empty(s, a.dtype());
    if (out.size() == 0)
        return out;
    const std::int64_t outer = product(a.shape(), 0, ax);
    const std::size_t inner = static_cast<std::size_t>(product(a.shape(), ax + 1, a.ndim())) * itemSize(a.dtype());
    const auto* src = static_cast<const std::byte*>(a.rawData());
    auto* dst = static_cast<std::byte*>(out.mutableRawData());
    for (std::int64_t o = 0; o < outer; ++o)
        for (auto i : idx) {
            std::memcpy(dst, src + static_cast<std::size_t>(o * n + i) * inner, inner);
            dst += inner;
        }
    return out;
}

// ---- linear algebra -------------------------------------------------------------------------------

Array matmul(const Array& a0, const Array& b0, bool transposeA, bool transposeB)
{
    if (a0.ndim() == 0 || b0.ndim() == 0)
        throw TensorError("matmul: operands must have at least one dimension");
    const bool vecA = a0.ndim() == 1, vecB = b0.ndim() == 1;
    Array a = vecA ? a0.reshape({1, a0.size()}) : a0;
    Array b = vecB ? b0.reshape({b0.size(), 1}) : b0;
    if (vecA)
        transposeA = false;
    if (vecB)
        transposeB = false;
    const std::int64_t M = transposeA ? a.dim(-1) : a.dim(-2);
    const std::int64_t K = transposeA ? a.dim(-2) : a.dim(-1);
    const std::int64_t Kb = transposeB ? b.dim(-1) : b.dim(-2);
    const std::int64_t N = transposeB ? b.dim(-2) : b.dim(-1);
    if (K != Kb)
        throw TensorError("matmul: shapes " + shapeString(a0.shape()) + " and " + shapeString(b0.shape()) +
                          " do not fit");
    const Shape batchA(a.shape().begin(), a.shape().end() - 2);
    const Shape batchB(b.shape().begin(), b.shape().end() - 2);
    const Shape batch = broadcastShapes(batchA, batchB);
    const DType type =
        isFloating(promoteTypes(a.dtype(), b.dtype())) ? promoteTypes(a.dtype(), b.dtype()) : DType::float32;
    Shape outShape = batch;
    outShape.push_back(M);
    outShape.push_back(N);
    Array out = Array::empty(outShape, DType::float32);
    const Array fa = toFloat32(a), fb = toFloat32(b);
    const float* pa = fa.data<float>();
    const float* pb = fb.data<float>();
    float* pc = out.mutableData<float>();
    const std::int64_t lda = a.dim(-1), ldb = b.dim(-1);
    const std::int64_t batches = shapeSize(batch);
    if (out.size() == 0)
        return out.astype(type);
    if (K == 0) {
        std::fill(pc, pc + out.size(), 0.0f);
    } else if (shapeSize(batchB) == 1 && !transposeA && shapeSize(batchA) == batches) {
        // One product with the batch folded into the rows of A.
        kernels::sgemm(false, transposeB, batches * M, N, K, 1.0f, pa, lda, pb, ldb, 0.0f, pc, N);
    } else {
        const auto sa = broadcastStrides(batchA, batch);
        const auto sb = broadcastStrides(batchB, batch);
        std::vector<std::int64_t> idx(batch.size(), 0);
        for (std::int64_t i = 0; i < batches; ++i) {
            std::int64_t oa = 0, ob = 0;
            for (std::size_t d = 0; d < batch.size(); ++d) {
                oa += idx[d] * sa[d];
                ob += idx[d] * sb[d];
            }
            kernels::sgemm(transposeA, transposeB, M, N, K, 1.0f, pa + oa * M * K, lda, pb + ob * K * N, ldb, 0.0f,
                           pc + i * M * N, N);
            for (std::size_t d = batch.size(); d-- > 0;) {
                if (++idx[d] < batch[d])
                    break;
                idx[d] = 0;
            }
        }
    }
    if (vecA || vecB) {
        Shape s = batch;
        if (!vecA)
            s.push_back(M);
        if (!vecB)
            s.push_back(N);
        out = out.reshape(s);
    }
    return out.astype(type);
}

float maxAbsDifference(const Array& a, const Array& b)
{
    const Array d = abs(subtract(toFloat32(a), toFloat32(b)));
    if (d.size() == 0)
        return 0.0f;
    return max(d).item();
}

} // namespace parlune::tensor
