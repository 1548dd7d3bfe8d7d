/*
 * Converts array elements between their stored types and float or int64 working buffers, and does
 * the index arithmetic for strided and broadcast data. The load functions widen n elements into
 * the caller's buffer and the store functions narrow them back; the int64 pair goes through the
 * float pair for floating types. Strides count elements, not bytes, and 0 marks an axis that
 * repeats one element. For a strided copy the dense result is allocated first, the shape and
 * strides are then collapsed to fewer axes, and a loop chosen by element width walks the source.
 */
#include "tensor/Array.h"

#include "tensor/ArrayInternal.h"
#include "tensor/kernels/Kernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace parlune::tensor {

// ---- conversions ----------------------------------------------------------------------------------

namespace detail {

// Both buffers must hold n elements. Integers of magnitude above 2^24 may be rounded, since a
// float has 24 significant bits: 16777217 loads as 16777216.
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
        // Casting an out-of-range float to an integer is undefined, so finite values are capped at
        // 4294967040, the largest float below 2^32. Negative values, NaN and both infinities give
        // 0, so +infinity does not saturate here as it does for int32.
        for (std::int64_t i = 0; i < n; ++i)
            d[i] = std::isfinite(in[i]) && in[i] > 0 ? static_cast<std::uint32_t>(std::min(in[i], 4294967040.0f)) : 0u;
        return;
    }
    case DType::int32: {
        auto* d = static_cast<std::int32_t*>(dst);
        for (std::int64_t i = 0; i < n; ++i) {
            // NaN is tested first because clamp would let it through to the cast. The upper bound
            // is the largest float below 2^31; 2147483647 itself would round up to 2^31 and
            // overflow.
            const float v = in[i];
            d[i] = std::isnan(v) ? 0 : static_cast<std::int32_t>(std::clamp(v, -2147483648.0f, 2147483520.0f));
        }
        return;
    }
    case DType::uint8: {
        auto* d = static_cast<std::uint8_t*>(dst);
        // Wraps instead of saturating: the value is truncated toward zero and its low 8 bits are
        // kept, so 300.7 stores 44 and -1 stores 255. The clamp keeps the int64 cast defined;
        // infinities end as ±1e9, whose low byte is 0.
        for (std::int64_t i = 0; i < n; ++i)
            d[i] = std::isnan(in[i])
                       ? 0
                       : static_cast<std::uint8_t>(static_cast<std::int64_t>(std::clamp(in[i], -1e9f, 1e9f)) & 0xff);
        return;
    }
    // NaN compares unequal to zero and so stores 1.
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
        // The bounds lie just inside the int64 range (about ±9.22e18), which keeps the cast
        // defined for infinities and huge values.
        for (std::int64_t i = 0; i < n; ++i)
            out[i] = std::isnan(f[i]) ? 0 : static_cast<std::int64_t>(std::clamp(f[i], -9.2e18f, 9.2e18f));
        return;
    }
    }
}

// Integer targets narrow by keeping the low bits, so 300 becomes 44 in uint8 and -1 becomes
// 4294967295 in uint32. Boolean tests for nonzero instead, as 256 would otherwise turn into 0.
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

// Maps a negative axis to its count from the end, so -1 with 4 dimensions gives 3. The error
// message quotes the axis as the caller passed it, and with ndim 0 no axis is accepted.
int normalizeAxis(int axis, int ndim, const char* op)
{
    const int a = axis < 0 ? axis + ndim : axis;
    if (a < 0 || a >= ndim)
        throw TensorError(std::string(op) + ": axis " + std::to_string(axis) + " out of range for " +
                          std::to_string(ndim) + " dimensions");
    return a;
}

// Multiplies the sizes of axes from (inclusive) to to (exclusive); an empty range gives 1, which
// lets a one-axis shape run its outer loop once.
std::int64_t product(const Shape& s, int from, int to)
{
    std::int64_t n = 1;
    for (int i = from; i < to; ++i)
        n *= s[static_cast<std::size_t>(i)];
    return n;
}

// Works from the last axis back, so shape {2,3,4} gives {12,4,1}.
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
    // A shape whose axes all had size 1 arrives here with none left after collapsing, yet still
    // holds one element.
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
        // Advances the outer indices like an odometer, last axis first. With outer sizes {2,2} and
        // strides {10,4}, off runs 0, 4, 10, 14: at the third row it reaches 8, the inner axis
        // rewinds to 0, and the next axis out adds 10.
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
    // Each strides vector needs one entry per axis of shape; shape and strides are replaced
    // together so they stay in step.
    Shape s;
    std::vector<std::vector<std::int64_t>> st(strides.size());
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == 1)
            continue;
        // An axis joins the previous kept one when, in all operands, the previous stride equals
        // this stride times this size. Shape {2,3,4} with strides {12,4,1} thus becomes {24} with
        // {1}. Adjacent broadcast axes merge too, as 0 == 0 * size.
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
    // Must follow the allocation above, because it rewrites shape, while the result has to keep
    // the requested axes.
    collapse(shape, {&strides});
    void* d = out.mutableRawData();
    // The elements are moved as raw bits, so the width alone selects the loop and float values,
    // NaN payloads included, are not converted.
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

// Aligns from with the trailing axes of to: {3,1} to {2,3,4} gives {0,1,0}. Compatibility is not
// checked here, and from must not have more axes than to, or the unsigned offset would wrap.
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

} // namespace parlune::tensor
