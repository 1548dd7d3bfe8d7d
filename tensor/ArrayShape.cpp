/*
 * Changes the shape of arrays, reorders, cuts, joins and pads them, and picks elements by index.
 * The operations assume dense row-major storage, so offsets follow from products of axis lengths.
 * Reordering and broadcasting describe the result by strides and leave the work to stridedCopy;
 * slicing, joining, padding, repeating and taking move runs of bytes with memcpy and so work for
 * any element type. Some calls return the input itself or share its storage instead of copying,
 * notably sliceRows, an identity transpose and a broadcast to the same shape.
 */
#include "tensor/Array.h"

#include "tensor/ArrayInternal.h"

#include <algorithm>
#include <cstring>
#include <numeric>

namespace parlune::tensor {

using namespace detail;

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
    // Normalised against the new rank, so that axis -1 appends: {2,3} becomes {2,3,1}.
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

// Drops every axis of length 1; an array of shape {1,1} ends up with no dimensions.
Array squeeze(const Array& a)
{
    Shape s;
    for (auto d : a.shape())
        if (d != 1)
            s.push_back(d);
    return a.reshape(s);
}

// Output axis i takes the length and stride of input axis axes[i]. For shape {2,3} the strides are
// {3,1}; axes {1,0} gives shape {3,2} with strides {1,3}. The rank check and the test for repeats
// together make sure that axes is a permutation.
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
    // Nothing moves, so the input is returned without a copy.
    if (identity)
        return a;
    return stridedCopy(a, shape, strides);
}

// Reverses the order of the axes, which for a matrix is the ordinary transpose.
Array transpose(const Array& a)
{
    std::vector<int> axes(static_cast<std::size_t>(a.ndim()));
    for (int i = 0; i < a.ndim(); ++i)
        axes[static_cast<std::size_t>(i)] = a.ndim() - 1 - i;
    return transpose(a, axes);
}

// Starts from the identity order and exchanges two entries. Naming the same axis twice leaves the
// identity, and transpose then returns the input.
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
    // Comparing with the target rejects shapes that would only fit by enlarging it: {3} and {1}
    // broadcast to {3}, which is not the requested {1}.
    if (broadcastShapes(a.shape(), shape) != shape)
        throw TensorError("cannot broadcast " + shapeString(a.shape()) + " to " + shapeString(shape));
    return stridedCopy(a, shape, broadcastStrides(a.shape(), shape));
}

// Expects 0 <= start <= stop <= shape[0] and at least one dimension, and checks neither; slice
// clamps the range before calling.
Array sliceRows(const Array& a, std::int64_t start, std::int64_t stop)
{
    // Leading-axis range: same storage at an offset.
    const std::int64_t rowBytes = static_cast<std::int64_t>(a.nbytes()) / std::max<std::int64_t>(a.shape()[0], 1);
    // The copied Array keeps its type and gets a new shape, size and data pointer. That pointer
    // shares ownership with a.m_data, so the whole block lives as long as the slice does. For 4
    // rows in 48 bytes, start 1 moves it by 12 bytes.
    Array out = a;
    out.m_shape[0] = stop - start;
    out.m_size = shapeSize(out.m_shape);
    out.m_data = std::shared_ptr<std::byte>(a.m_data, a.m_data.get() + start * rowBytes);
    return out;
}

// Negative bounds count from the end and out-of-range ones are clamped, not rejected: with n = 5,
// -2 becomes 3 and -9 becomes 0. A stop at or before start gives an empty axis.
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
    // Rounds up so that a partial last step still counts: start 1, stop 6, step 2 gives (5 + 1) /
    // 2 = 3, the indices 1, 3 and 5.
    const std::int64_t count = stop > start ? (stop - start + step - 1) / step : 0;
    // When all axes before ax have length 1, the selected elements form one contiguous run and no
    // loop is needed. The leading axes are dropped to make ax the first one, then put back around
    // the result.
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
    // Size in bytes of everything below one index of the axis, the unit that each memcpy moves.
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
    // Starts at 0 because the loop adds the length of every array, the first included. The same
    // loop settles the common type, so nothing is allocated until all shapes have been checked.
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
    // Bytes of one output row, from the joined axis downwards. Joining float32 arrays {2,3} and
    // {2,2} on axis 1 gives rows of 20 bytes; the first array fills bytes 0 to 11 of each and the
    // second, with col = 12, bytes 12 to 19.
    const std::size_t outRow = static_cast<std::size_t>(product(shape, ax, nd)) * is;
    auto* dst = static_cast<std::byte*>(out.mutableRawData());
    std::size_t col = 0;
    for (const auto& a0 : arrays) {
        // Converted one by one to the common type, so that the byte counts below hold for each
        // input.
        const Array a = a0.astype(type);
        const std::size_t row = static_cast<std::size_t>(product(a.shape(), ax, nd)) * is;
        const auto* src = static_cast<const std::byte*>(a.rawData());
        for (std::int64_t o = 0; o < outer && row; ++o)
            std::memcpy(dst + static_cast<std::size_t>(o) * outRow + col, src + static_cast<std::size_t>(o) * row, row);
        col += row;
    }
    return out;
}

// Gives each array a new axis of length 1 and joins along it: three arrays of shape {4} on axis 0
// become {3,4}. Differing types are promoted by concatenate.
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
    // Holds only the inner cut points: length 12 in 3 parts gives {4, 8}, and the other overload
    // adds both ends.
    std::vector<std::int64_t> idx;
    for (int i = 1; i < parts; ++i)
        idx.push_back(n / parts * i);
    return split(a, idx, ax);
}

// Returns one piece more than there are indices: {2, 5} on length 7 yields [0,2), [2,5) and [5,7).
// The bounds follow the rules of slice, so a repeated index gives an empty piece.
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

// Fills the whole result with value, then copies the input over it one innermost row at a time.
// widths applies to the leading axes, and those it does not reach get no padding.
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
    // Must come before the division by the row length below, which may be 0 here.
    if (a.size() == 0)
        return out;
    // Without dimensions there is no last axis for the back() calls below to read.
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
        // Element offset of row r in the output; the last axis has stride 1. Padding {2,2} by one
        // row in front and one column behind gives shape {3,3}, and the two rows land at offsets 3
        // and 6.
        std::int64_t off = before.back();
        for (int d = 0; d < nd - 1; ++d)
            off += (idx[static_cast<std::size_t>(d)] + before[static_cast<std::size_t>(d)]) *
                   os[static_cast<std::size_t>(d)];
        std::memcpy(dst + static_cast<std::size_t>(off) * is, src + static_cast<std::size_t>(r * inner) * is,
                    static_cast<std::size_t>(inner) * is);
        // Advances to the next input row, carrying leftwards; the last axis is left out because
        // memcpy covers it.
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
    // Entries for the axes before ax are zero pairs; later axes need none.
    std::vector<std::pair<std::int64_t, std::int64_t>> w(static_cast<std::size_t>(ax + 1), {0, 0});
    w[static_cast<std::size_t>(ax)] = {before, after};
    return pad(a, w, value);
}

// Copies a window whose strides count elements, not bytes. Strides may overlap or be zero, as long
// as every position stays inside the array.
Array asStrided(const Array& a, Shape shape, std::vector<std::int64_t> strides, std::int64_t offset)
{
    checkShape(shape);
    if (strides.size() != shape.size())
        throw TensorError("asStrided: one stride per axis is needed");
    // Returned before the bounds check, where a length of 0 would make shape[i] - 1 negative.
    if (shapeSize(shape) == 0)
        return Array::empty(shape, a.dtype());
    // Lowest and highest element the window touches. Shape {3,2} with strides {2,1} and offset 1
    // reaches 4 + 1 further, so hi is 6 and the array needs at least 7 elements.
    std::int64_t lo = offset, hi = offset;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const std::int64_t reach = (shape[i] - 1) * strides[i];
        (reach < 0 ? lo : hi) += reach;
    }
    if (lo < 0 || hi >= a.size())
        throw TensorError("asStrided: window " + shapeString(shape) + " reaches past an array of " +
                          std::to_string(a.size()) + " elements");
    // stridedCopy takes no offset, so the flattened array is cut to make element offset the first
    // one.
    const Array base = offset ? reshape(slice(flatten(a), 0, offset, a.size()), {a.size() - offset}) : a;
    return stridedCopy(base, std::move(shape), std::move(strides));
}

// Repeats each entry in place rather than the array as a whole: {1, 2} with repeats 2 becomes {1,
// 1, 2, 2}.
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
    // Includes the axis itself, so each step of o is one entry to be written repeats times.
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

// ---- indexing -------------------------------------------------------------------------------------

Array take(const Array& a, const Array& indices, int axis)
{
    const int ax = normalizeAxis(axis, a.ndim(), "take");
    if (!isInteger(indices.dtype()))
        throw TensorError("take: indices must be integers, not " + std::string(dtypeName(indices.dtype())));
    const std::int64_t n = a.shape()[static_cast<std::size_t>(ax)];
    std::vector<std::int64_t> idx(static_cast<std::size_t>(indices.size()));
    loadInts(indices.rawData(), indices.dtype(), indices.size(), idx.data());
    // Checks every index before anything is copied, since the memcpy below relies on 0 <= i < n.
    // Only int32 indices may count from the end: with n = 4, -1 becomes 3.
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

} // namespace parlune::tensor
