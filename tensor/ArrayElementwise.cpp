/*
 * Implements element-wise arithmetic, comparison, logic, selection and math functions on arrays,
 * with broadcasting. Two-operand functions meet in one routine that works out the result shape and
 * type, converts the operands to float32 or int64, and hands them to a strided loop picked by
 * operation. One-operand functions mostly compute in float32 and convert back when the input is a
 * narrower floating type. Operators taking a double first wrap it as a scalar array whose type
 * depends on the array operand, then follow the same path.
 */
#include "tensor/Array.h"

#include "tensor/ArrayInternal.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace parlune::tensor {

using namespace detail;

// ---- broadcasting element-wise kernels --------------------------------------------------------------

Shape broadcastShapes(const Shape& a, const Shape& b)
{
    // Shapes are aligned at their last axes and missing leading ones count as 1: {3,1} with
    // {2,3,4} gives {2,3,4}, while {3} with {4} throws.
    const std::size_t n = std::max(a.size(), b.size());
    Shape out(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t da = i < n - a.size() ? 1 : a[i - (n - a.size())];
        const std::int64_t db = i < n - b.size() ? 1 : b[i - (n - b.size())];
        if (da != db && da != 1 && db != 1)
            throw TensorError("shapes " + shapeString(a) + " and " + shapeString(b) + " do not broadcast");
        // A size of 1 yields to the other operand even when that is 0, so 1 against 0 gives an
        // empty axis.
        out[i] = da == 1 ? db : da;
    }
    return out;
}

namespace {

// The order matters: isComparison treats eq and everything after it as producing booleans, which
// includes land and lor. A new arithmetic operation has to go before eq.
enum class BinOp { add, sub, mul, div, max, min, eq, ne, lt, le, gt, ge, land, lor };

bool isComparison(BinOp op)
{
    return op >= BinOp::eq;
}

// Writes out densely in row-major order while reading A and B through their own strides. The shape
// and strides are taken by value because collapse rewrites them, and the caller still needs its
// own.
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
        // After collapsing, the common cases are two dense operands or one dense operand against a
        // repeated element. Giving these their own loops avoids a multiplication per index and
        // makes them easier to vectorise; other stride pairs take the general loop at the end.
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
        // Steps the outer indices from the last one back, moving both offsets together. When an
        // axis is exhausted its whole span, stride times size, is taken off again before the carry
        // moves outward.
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

// The result type R selects the family: uint8 handles comparisons and logic, other types handle
// arithmetic. An operation from the wrong family reaches the default and leaves out unwritten, so
// callers must pair op and R through isComparison.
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
        // Floating division follows IEEE rules. Integer division truncates toward zero, so -7 / 2
        // gives -3, and a zero divisor yields 0 because dividing by it would be undefined.
        case BinOp::div:
            if constexpr (std::is_floating_point_v<T>)
                runBinary(a, b, out, shape, sa, sb, [](T x, T y) -> R { return x / y; });
            else
                runBinary(a, b, out, shape, sa, sb, [](T x, T y) -> R { return y == 0 ? 0 : x / y; });
            return;
        // x != x holds for NaN alone, so a NaN in x is returned. A NaN in y makes both tests false
        // and y is returned, so NaN propagates from either side; min does the same.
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

// Comparisons are evaluated in the promoted type of both operands, though their result is boolean.
Array binary(const Array& a, const Array& b, BinOp op)
{
    const Shape shape = broadcastShapes(a.shape(), b.shape());
    const DType common = promoteTypes(a.dtype(), b.dtype());
    const DType resultType = isComparison(op) ? DType::boolean : common;
    Array out = Array::empty(shape, resultType);
    if (out.size() == 0)
        return out;
    // These strides count elements of the operands' own row-major layout, so they stay valid after
    // the conversion to float32 or int64 below.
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
            // Narrower floating results are computed in float32 and rounded once at the end by
            // astype.
            Array tmp = Array::empty(shape, DType::float32);
            dispatchBinary<float, float>(op, pa, pb, tmp.mutableData<float>(), shape, sa, sb);
            return tmp.astype(resultType);
        }
        return out;
    }
    // int64 holds all int32 and uint32 values, so mixed signs compare correctly: -1 is less than
    // 4294967295. Arithmetic wraps when stored back: 200 + 100 in a uint8 result becomes 44, while
    // in a boolean result 1 + 1 becomes 1.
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

// A floating array keeps its own type, so multiplying a float16 array by 0.1 brings in no wider
// operand. For other arrays a whole number becomes int32 and the rest float32.
Array scalarFor(const Array& a, double s)
{
    if (isFloating(a.dtype()))
        return Array::scalar(s, a.dtype());
    // Infinity passes the floor test but fails the magnitude test, and NaN fails the first. Whole
    // numbers from 2^31 up also become float32.
    if (s == std::floor(s) && std::abs(s) < 2147483648.0)
        return Array::scalar(s, DType::int32);
    return Array::scalar(s, DType::float32);
}

// Applies one of the vectorised loops of VectorMath.cpp.
Array unaryVector(const Array& a, void (*kernel)(const float*, float*, std::int64_t))
{
    // Integer and boolean inputs give a float32 result; floating inputs get their own type back.
    const DType resultType = isFloating(a.dtype()) ? a.dtype() : DType::float32;
    const Array fa = toFloat32(a);
    Array out = Array::empty(a.shape(), DType::float32);
    kernel(fa.data<float>(), out.mutableData<float>(), a.size());
    return resultType == DType::float32 ? out : out.astype(resultType);
}

// Takes the same conversion path as unaryVector, but applies a callable to one element at a time;
// as a template parameter it can be inlined into the loop.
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
// Two operands whose promoted type is an integer divide as integers, so 7 / 2 gives 3.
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
// Any nonzero value counts as true, NaN included.
Array logicalAnd(const Array& a, const Array& b)
{
    return binary(a, b, BinOp::land);
}
Array logicalOr(const Array& a, const Array& b)
{
    return binary(a, b, BinOp::lor);
}
// Comparing with zero of the same type gives a boolean result that is true just for zeros; NaN
// gives false.
Array logicalNot(const Array& a)
{
    return equal(a, Array::scalar(0, a.dtype()));
}

Array where(const Array& cond, const Array& a, const Array& b)
{
    const Shape shape = broadcastShapes(broadcastShapes(cond.shape(), a.shape()), b.shape());
    const DType type = promoteTypes(a.dtype(), b.dtype());
    // All three inputs are brought to the full shape first, since the loop below uses one linear
    // index for them. The condition goes to boolean before its bytes are read, so a nonzero test
    // is enough.
    const Array c = broadcastTo(cond.astype(DType::boolean), shape);
    const Array x = broadcastTo(a.astype(type), shape);
    const Array y = broadcastTo(b.astype(type), shape);
    Array out = Array::empty(shape, type);
    const auto* pc = static_cast<const std::uint8_t*>(c.rawData());
    const auto* px = static_cast<const std::byte*>(x.rawData());
    const auto* py = static_cast<const std::byte*>(y.rawData());
    auto* po = static_cast<std::byte*>(out.mutableRawData());
    // Copying whole elements as bytes serves all types with one loop and leaves the chosen value's
    // bits unchanged.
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
// The divisor's value affects the kind of division: for an int32 array 2.0 becomes an int32
// scalar, so 7 / 2.0 gives 3, whereas 2.5 becomes float32.
Array operator/(const Array& a, double s)
{
    return divide(a, scalarFor(a, s));
}
Array operator+(double s, const Array& a)
{
    return add(scalarFor(a, s), a);
}
// The scalar has to stay on the left, as subtraction and division do not commute.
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

// Integers go through subtraction because unary would return float32; a uint8 1 becomes 255 by
// wrapping. Floating values have their sign flipped directly, which turns 0 into -0, where 0 - x
// would give +0.
Array negative(const Array& a)
{
    if (!isFloating(a.dtype()))
        return subtract(Array::scalar(0, a.dtype()), a);
    return unary(a, [](float x) { return -x; });
}
// Integer arrays come back as float32, so magnitudes above 2^24 may be rounded.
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
// Zero gives infinity and negative input gives NaN; no epsilon is added.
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
// NaN fails the comparison and therefore becomes 0 instead of propagating.
Array relu(const Array& a)
{
    return unary(a, [](float x) { return x > 0.0f ? x : 0.0f; });
}
Array silu(const Array& a)
{
    return unaryVector(a, vectorSilu);
}
// Above 20 the term left out is below e^-20, about 2e-9, far less than the spacing of floats at
// that size, so returning x loses nothing.
Array softplus(const Array& a)
{
    // log(1 + e^x) without overflow for large x.
    return unary(a, [](float x) { return x > 20.0f ? x : std::log1p(std::exp(x)); });
}
// Multiplies x by the standard normal distribution function, written with erf(x / √2); x = 1 gives
// about 0.8413.
Array gelu(const Array& a)
{
    return unary(a, [](float x) { return 0.5f * x * (1.0f + std::erf(x * 0.70710678118654752f)); });
}
// Replaces erf with a tanh of a cubic in x, using √(2/π) as the factor; x = 1 gives about 0.8412,
// close to the exact form but not equal.
Array geluApprox(const Array& a)
{
    return unary(
        a, [](float x) { return 0.5f * x * (1.0f + std::tanh(0.7978845608028654f * (x + 0.044715f * x * x * x))); });
}
// The lower bound is applied first, so hi wins if lo exceeds hi. NaN elements stay NaN, and a
// fractional bound on an integer array enters as a float32 scalar.
Array clip(const Array& a, double lo, double hi)
{
    return minimum(maximum(a, scalarFor(a, lo)), scalarFor(a, hi));
}

} // namespace parlune::tensor
