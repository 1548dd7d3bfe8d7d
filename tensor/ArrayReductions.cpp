/*
 * Collapses axes of an array by sum, mean, max or min, and builds argmax, logsumexp, softmax and
 * glu alongside. The sum, max and min wrappers go through reduce, which normalises the axes and
 * collapses them one after another, in float32 for floating types and in int64 for the rest. mean
 * and logsumexp build on those reductions, while argmax and softmax run their own loops. Kernels
 * see an array as [outer, n, inner], where n is the length of the axis being worked on.
 */
#include "tensor/Array.h"

#include "tensor/ArrayInternal.h"

#include <algorithm>
#include <limits>
#include <numeric>

namespace parlune::tensor {

using namespace detail;

// ---- reductions -----------------------------------------------------------------------------------

namespace {

enum class Reduce { sum, max, min };

// Reduces one axis of a float32 array viewed as [outer, n, inner].
Array reduceAxisFloat(const Array& a, int ax, Reduce op)
{
    const Array f = toFloat32(a);
    // For shape {2,3,4} and ax 1 this gives outer 2, n 3, inner 4, and element (o, j, i) lies at
    // (o * 3 + j) * 4 + i. The reduced axis stays in the shape with length 1.
    const std::int64_t outer = product(a.shape(), 0, ax);
    const std::int64_t n = a.shape()[static_cast<std::size_t>(ax)];
    const std::int64_t inner = product(a.shape(), ax + 1, a.ndim());
    Shape s = a.shape();
    s[static_cast<std::size_t>(ax)] = 1;
    // A sum over nothing is 0, but max and min take their start from the first element and so need
    // one.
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
            // Elements left after the blocks of eight: with n = 19 two blocks fill acc and the
            // last three go into t.
            for (; i < n; ++i)
                t += xo[i];
            *yo = ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7])) + t;
            continue;
        }
        // Max and min start from the first row, which is why their loop begins at j = 1. Working a
        // whole row at a time reads the input in memory order.
        if (op == Reduce::sum)
            std::fill(yo, yo + inner, 0.0f);
        else
            std::copy(xo, xo + inner, yo);
        for (std::int64_t j = (op == Reduce::sum ? 0 : 1); j < n; ++j) {
            const float* row = xo + j * inner;
            // row[i] != row[i] holds for NaN alone, so a NaN is taken over; afterwards both
            // comparisons with it are false and it stays to the end.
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

// Accumulates in int64, so large integers are not rounded as they would be in float32. The type is
// narrowed again only when the finished axis is stored.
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
    // Sums of boolean and uint8 widen to int32, since 200 + 100 no longer fits in a uint8. Max and
    // min keep the input type.
    const DType type = (op == Reduce::sum && (a.dtype() == DType::boolean || a.dtype() == DType::uint8)) ? DType::int32
                       : a.dtype() == DType::boolean ? DType::boolean
                                                     : a.dtype();
    Array out = Array::empty(s, type);
    storeInts(y.data(), static_cast<std::int64_t>(y.size()), type, out.mutableRawData());
    return out;
}

// Each pass leaves its axis at length 1, so the remaining axis numbers stay valid; the lengths of
// 1 are dropped at the end unless keepDims is set. Sorting serves both the removal of duplicates
// and the binary search below.
Array reduce(const Array& a, std::vector<int> axes, bool keepDims, Reduce op)
{
    for (auto& ax : axes)
        ax = normalizeAxis(ax, a.ndim(), "reduce");
    std::sort(axes.begin(), axes.end());
    axes.erase(std::unique(axes.begin(), axes.end()), axes.end());
    Array r = a;
    for (auto ax : axes)
        r = isFloating(a.dtype()) ? reduceAxisFloat(r, ax, op) : reduceAxisInt(r, ax, op);
    // Converts back once, after the last axis, so that the passes between stay in float32. An
    // empty axis list leaves r equal to a and skips this.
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

// Sums in float32, scales by 1 / count and converts to the input's type last; integer input yields
// float32. Duplicate axes must go before counting: {0, 0} on length 4 would otherwise divide by 16
// instead of 4.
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
    // The lower bound of 1 avoids a division by zero, so the mean over an empty axis is 0.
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

// Returns int32 positions along the axis. The strict comparison keeps the first of equal maxima,
// and the first NaN beats every number.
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
            // False when the first element is NaN: the scan is skipped and index 0 stands.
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

// The result indexes the flattened array, not a single axis.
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
    // Shifting by the maximum keeps exp in range: for {1000, 1000} the sum is 1 + 1, and log(2) +
    // 1000 is about 1000.69. The maximum keeps its axis so that it broadcasts against f.
    Array r = add(log(sum(exp(subtract(f, safe)), axis, true)), safe);
    if (!keepDims)
        r = squeeze(r, axis);
    return isFloating(a.dtype()) ? r.astype(a.dtype()) : r;
}

Array softmax(const Array& a, int axis)
{
    const int ax = normalizeAxis(axis, a.ndim(), "softmax");
    // Moves the axis to the end, where the rows are contiguous, and swaps it back afterwards. The
    // inner call sees the last axis, so the recursion is one level deep.
    if (ax != a.ndim() - 1)
        return swapAxes(softmax(swapAxes(a, ax, -1), -1), ax, -1);
    const DType type = isFloating(a.dtype()) ? a.dtype() : DType::float32;
    // The rows are overwritten in place, which needs a copy of the input.
    Array out = toFloat32(a).copy();
    float* x = out.mutableData<float>();
    const std::int64_t n = a.ndim() ? a.shape().back() : 1;
    // Rows of length 0 give no rows at all and avoid dividing by zero.
    const std::int64_t rows = n ? a.size() / n : 0;
    for (std::int64_t r = 0; r < rows; ++r) {
        float* p = x + r * n;
        const float m = vectorMax(p, n);
        // A row of only -inf has no finite maximum to shift by; it becomes all zeros and does not
        // sum to 1.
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

// Gates the first half of the axis with the sigmoid of the second. split throws if the length is
// odd.
Array glu(const Array& a, int axis)
{
    auto halves = split(a, 2, axis);
    return multiply(halves[0], sigmoid(halves[1]));
}

} // namespace parlune::tensor
