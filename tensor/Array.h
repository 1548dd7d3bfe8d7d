#pragma once

// A small eager n-dimensional array: row-major contiguous storage held by a shared pointer, so
// reshapes and leading-axis slices share memory and an array can view a memory-mapped file without
// copying. Computation happens in float32 (integers in 32-bit); the element type is kept for storage.
// Every operation returns a new array; arrays are never changed behind a caller's back (writing
// through mutableData() copies storage that is shared or read-only first).

#include "core/Error.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace parlune::tensor {

enum class DType : std::uint8_t { float32, bfloat16, float16, uint32, int32, uint8, boolean };

std::size_t itemSize(DType type);
bool isFloating(DType type);
bool isInteger(DType type); // uint32, int32, uint8 (not boolean)
std::string_view dtypeName(DType type);
// The type both operands of a binary operation are computed and stored in.
DType promoteTypes(DType a, DType b);

using Shape = std::vector<std::int64_t>;
std::int64_t shapeSize(const Shape& shape);
std::string shapeString(const Shape& shape); // "[2, 3]"

// Shape, index or type faults of array operations.
class TensorError : public parlune::Error {
public:
    using Error::Error;
};

// Conversions of the 16-bit float formats (round to nearest even; NaN stays NaN).
float bf16ToFloat(std::uint16_t v);
std::uint16_t floatToBf16(float v);
float f16ToFloat(std::uint16_t v);
std::uint16_t floatToF16(float v);

class Array {
public:
    // An empty float32 array of shape [0].
    Array();

    // Uninitialised storage of the given shape and type.
    static Array empty(Shape shape, DType type = DType::float32);
    static Array zeros(Shape shape, DType type = DType::float32);
    static Array ones(Shape shape, DType type = DType::float32);
    static Array full(Shape shape, double value, DType type = DType::float32);
    static Array scalar(double value, DType type = DType::float32);
    // Copies the values, converting them to `type`.
    static Array fromFloats(const std::vector<float>& values, Shape shape, DType type = DType::float32);
    static Array fromInts(const std::vector<std::int32_t>& values, Shape shape, DType type = DType::int32);
    // Copies raw little-endian element bytes (bytes must equal shape size × item size).
    static Array fromBytes(const void* data, std::size_t bytes, Shape shape, DType type);
    // A read-only view of memory owned by `owner` (for example a mapped file); nothing is copied.
    static Array view(std::shared_ptr<const void> owner, const void* data, Shape shape, DType type);

    const Shape& shape() const { return m_shape; }
    int ndim() const { return static_cast<int>(m_shape.size()); }
    // Size of one axis; negative axes count from the end.
    std::int64_t dim(int axis) const;
    std::int64_t size() const { return m_size; }
    std::size_t nbytes() const { return static_cast<std::size_t>(m_size) * itemSize(m_dtype); }
    DType dtype() const { return m_dtype; }
    bool isView() const { return m_readOnly; }
    // True when both arrays use the same storage (zero-copy results).
    bool sharesStorage(const Array& other) const;

    const void* rawData() const { return m_data.get(); }
    // Typed access; T must match the element type (uint16_t for the 16-bit floats, uint8_t for bool).
    template <typename T>
    const T* data() const
    {
        checkAccess(sizeof(T), isTypeFor<T>(m_dtype));
        return reinterpret_cast<const T*>(m_data.get());
    }
    // Writable access; copies first when the storage is shared with another array or read-only.
    template <typename T>
    T* mutableData()
    {
        checkAccess(sizeof(T), isTypeFor<T>(m_dtype));
        makeUnique();
        return reinterpret_cast<T*>(m_data.get());
    }
    void* mutableRawData();

    // Values converted to float32 / int32, in row-major order.
    std::vector<float> toFloats() const;
    std::vector<std::int32_t> toInts() const;
    // The single value of a one-element array.
    float item() const;

    Array astype(DType type) const;
    // Same storage, new shape; one dimension may be -1.
    Array reshape(Shape shape) const;
    // A deep copy with storage of its own.
    Array copy() const;

private:
    template <typename T>
    static bool isTypeFor(DType d)
    {
        if constexpr (std::is_same_v<T, float>)
            return d == DType::float32;
        else if constexpr (std::is_same_v<T, std::uint16_t>)
            return d == DType::bfloat16 || d == DType::float16;
        else if constexpr (std::is_same_v<T, std::uint32_t>)
            return d == DType::uint32;
        else if constexpr (std::is_same_v<T, std::int32_t>)
            return d == DType::int32;
        else if constexpr (std::is_same_v<T, std::uint8_t> || std::is_same_v<T, bool>)
            return d == DType::uint8 || d == DType::boolean;
        else
            return false;
    }
    // A new array of `shape` with storage of its own, zero-filled or left uninitialised.
    static Array allocated(Shape shape, DType type, bool zeroed);
    void checkAccess(std::size_t size, bool ok) const;
    void makeUnique();

    std::shared_ptr<std::byte> m_data;
    Shape m_shape;
    std::int64_t m_size = 0;
    DType m_dtype = DType::float32;
    bool m_readOnly = false;

    friend Array sliceRows(const Array& a, std::int64_t start, std::int64_t stop);
};

// Storage of freed large arrays is kept for reuse (up to a limit, 256 MiB unless set); clearing hands
// it back to the system, as after a streaming step or when a model is unloaded.
void clearBufferCache();
std::size_t bufferCacheBytes();
void setBufferCacheLimit(std::size_t bytes);

// Storage of at least `bytes` from anonymous memory aligned on 2 MiB and advised for transparent huge
// pages: zero-filled, committed as it is first touched. Arrays of 8 MiB and more get theirs from here,
// because weights streamed at every step read about twice as fast from 2 MiB pages as from 4 KiB ones.
std::shared_ptr<std::byte> allocateHugePageBlock(std::size_t bytes);

// ---- creation -------------------------------------------------------------------------------------
// start, start+step, … below stop.
Array arange(double start, double stop, double step = 1.0, DType type = DType::int32);
Array arange(std::int64_t stop, DType type = DType::int32);
Array zerosLike(const Array& a);
Array onesLike(const Array& a);

// ---- element-wise, with numpy broadcasting --------------------------------------------------------
Array add(const Array& a, const Array& b);
Array subtract(const Array& a, const Array& b);
Array multiply(const Array& a, const Array& b);
Array divide(const Array& a, const Array& b);
Array maximum(const Array& a, const Array& b);
Array minimum(const Array& a, const Array& b);
// Comparisons give boolean arrays.
Array equal(const Array& a, const Array& b);
Array notEqual(const Array& a, const Array& b);
Array less(const Array& a, const Array& b);
Array lessEqual(const Array& a, const Array& b);
Array greater(const Array& a, const Array& b);
Array greaterEqual(const Array& a, const Array& b);
Array logicalAnd(const Array& a, const Array& b);
Array logicalOr(const Array& a, const Array& b);
Array logicalNot(const Array& a);
// cond ? a : b, element-wise with broadcasting.
Array where(const Array& cond, const Array& a, const Array& b);

// A scalar operand takes the array's type when that is floating (constants meet arrays in their type).
Array operator+(const Array& a, const Array& b);
Array operator-(const Array& a, const Array& b);
Array operator*(const Array& a, const Array& b);
Array operator/(const Array& a, const Array& b);
Array operator+(const Array& a, double s);
Array operator-(const Array& a, double s);
Array operator*(const Array& a, double s);
Array operator/(const Array& a, double s);
Array operator+(double s, const Array& a);
Array operator-(double s, const Array& a);
Array operator*(double s, const Array& a);
Array operator/(double s, const Array& a);
Array operator-(const Array& a);

// Unary functions; integer inputs give float32.
Array negative(const Array& a);
Array abs(const Array& a);
Array square(const Array& a);
Array sqrt(const Array& a);
Array rsqrt(const Array& a);
Array exp(const Array& a);
Array log(const Array& a);
Array sin(const Array& a);
Array cos(const Array& a);
Array tanh(const Array& a);
Array sigmoid(const Array& a);
Array erf(const Array& a);
Array relu(const Array& a);
Array silu(const Array& a);
Array softplus(const Array& a);
Array gelu(const Array& a);       // exact: x·Φ(x)
Array geluApprox(const Array& a); // tanh approximation
Array clip(const Array& a, double lo, double hi);

// ---- shape ----------------------------------------------------------------------------------------
Array reshape(const Array& a, Shape shape);
Array flatten(const Array& a);
Array expandDims(const Array& a, int axis);
Array squeeze(const Array& a, int axis);
Array squeeze(const Array& a); // every axis of size 1
Array transpose(const Array& a, const std::vector<int>& axes);
Array transpose(const Array& a); // reverses the axes
Array swapAxes(const Array& a, int axis1, int axis2);
Array broadcastTo(const Array& a, const Shape& shape);
Shape broadcastShapes(const Shape& a, const Shape& b);
// Elements start, start+step, … below stop along one axis (negative start/stop count from the end,
// clamped like Python slices; step ≥ 1). A slice of leading rows shares storage.
Array slice(const Array& a, int axis, std::int64_t start, std::int64_t stop, std::int64_t step = 1);
Array concatenate(const std::vector<Array>& arrays, int axis = 0);
Array stack(const std::vector<Array>& arrays, int axis = 0);
// Splits into `parts` equal pieces, or at the given indices.
std::vector<Array> split(const Array& a, int parts, int axis = 0);
std::vector<Array> split(const Array& a, const std::vector<std::int64_t>& indices, int axis = 0);
// widths[i] = (before, after) for axis i; fewer pairs than axes pad only the leading axes.
Array pad(const Array& a, const std::vector<std::pair<std::int64_t, std::int64_t>>& widths, double value = 0.0);
// Pads one axis.
Array pad(const Array& a, int axis, std::int64_t before, std::int64_t after, double value = 0.0);
// A strided window over a's elements (row-major, in elements): element [i0, i1, …] of the result is
// a.flat[offset + Σ ik·strides[k]]. Copies; every reachable element must lie inside a (checked), so
// framing a signal is asStrided(signal, {frames, frameLength}, {hop, 1}).
Array asStrided(const Array& a, Shape shape, std::vector<std::int64_t> strides, std::int64_t offset = 0);
// Repeats each element `repeats` times along `axis` (a0 a0 a1 a1 …).
Array repeat(const Array& a, int repeats, int axis);

// ---- reductions -----------------------------------------------------------------------------------
Array sum(const Array& a, const std::vector<int>& axes, bool keepDims = false);
Array sum(const Array& a, int axis, bool keepDims = false);
Array sum(const Array& a); // all elements → scalar
Array mean(const Array& a, const std::vector<int>& axes, bool keepDims = false);
Array mean(const Array& a, int axis, bool keepDims = false);
Array mean(const Array& a);
Array max(const Array& a, const std::vector<int>& axes, bool keepDims = false);
Array max(const Array& a, int axis, bool keepDims = false);
Array max(const Array& a);
Array min(const Array& a, int axis, bool keepDims = false);
// Index of the first maximum along the axis, int32. NaN counts as the maximum.
Array argmax(const Array& a, int axis, bool keepDims = false);
Array argmax(const Array& a); // over the flattened array, a scalar
Array logsumexp(const Array& a, int axis, bool keepDims = false);
Array softmax(const Array& a, int axis = -1);
// first half · sigmoid(second half) along the axis.
Array glu(const Array& a, int axis = -1);

// ---- indexing -------------------------------------------------------------------------------------
// Gathers entries of `a` along `axis` at integer `indices` (negative indices count from the end):
// result shape = a.shape[:axis] + indices.shape + a.shape[axis+1:]. Out-of-range indices throw.
Array take(const Array& a, const Array& indices, int axis);

// ---- linear algebra -------------------------------------------------------------------------------
// Batched matrix product over the last two axes with broadcast leading axes; 1-D operands are
// promoted as in numpy. The flags transpose the last two axes of an operand first.
Array matmul(const Array& a, const Array& b, bool transposeA = false, bool transposeB = false);

// Largest absolute difference (for tests and checks); shapes must broadcast.
float maxAbsDifference(const Array& a, const Array& b);

} // namespace parlune::tensor
