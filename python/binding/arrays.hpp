// NumPy arrays in and out: read-only handles over input arrays and new
// arrays that take over a computed buffer.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "binding/args.hpp"
#include "binding/errors.hpp"
#include "core/data.hpp"
#include "core/memory.hpp"

namespace vorq::py {

// NumPy's C interface, imported on first use.
void ensure_numpy();

template <class T>
constexpr int numpy_type_number();
template <> constexpr int numpy_type_number<float>() { return NPY_FLOAT32; }
template <> constexpr int numpy_type_number<double>() { return NPY_FLOAT64; }
template <> constexpr int numpy_type_number<std::int32_t>() { return NPY_INT32; }
template <> constexpr int numpy_type_number<std::int64_t>() { return NPY_INT64; }
template <> constexpr int numpy_type_number<std::uint64_t>() { return NPY_UINT64; }
template <> constexpr int numpy_type_number<std::uint8_t>() { return NPY_UINT8; }

// Whether `o` is a NumPy array (or subclass) with `ndim` dimensions whose
// dtype is equivalent to T.
template <class T>
bool is_array_of(PyObject* o, int ndim);

// A read-only handle on an input array of element type T, holding a
// reference for the duration of the call. Any layout is accepted: the view
// carries the array's strides in elements. Misaligned data, or strides that
// are not whole elements, are copied once into an aligned row-major buffer.
template <class T>
class ArrayHandle {
public:
    // Takes a reference to `o`, which must satisfy is_array_of<T>(o, ndim).
    ArrayHandle(PyObject* o, int ndim);
    ArrayHandle(ArrayHandle&&) noexcept = default;
    ArrayHandle& operator=(ArrayHandle&&) noexcept = default;

    PyObject* object() const { return ref_.get(); }
    int ndim() const { return ndim_; }
    std::size_t size(int axis) const { return shape_[axis]; }
    // Two-dimensional arrays.
    const MatrixView<T>& view() const { return view_; }
    // One-dimensional arrays: element i at ptr[i * stride].
    const T* data() const { return view_.ptr; }
    std::ptrdiff_t stride() const { return view_.col_stride; }
    std::size_t length() const { return view_.n_cols; }
    // A 1-D array's values in order (copied when strided).
    std::vector<T> to_vector() const;
    // A 1-D array as one run when it is contiguous (empty arrays included).
    std::optional<std::span<const T>> contiguous_span() const;

private:
    Ref ref_;
    int ndim_ = 0;
    std::size_t shape_[2] = {0, 0};
    MatrixView<T> view_;      // 1-D arrays: one row of length n, col_stride the stride
    UninitVector<T> aligned_;  // owned copy for misaligned input
};

// Whose element type an array must have: the function's (its _f32/_f64
// suffix) or that of the index it is searched with.
enum class ElementTypeOf { function, index };

// `o` as an array of T with `ndim` dimensions, else TypeError
// "'{type}' object is not an instance of 'ndarray'" (unprefixed). That text
// reads the same for every mistake, so the error carries a note with what was
// expected and what was given; it names `argument`, which the text does not.
template <class T>
ArrayHandle<T> read_array(PyObject* o, int ndim, const char* argument = nullptr,
                          ElementTypeOf owner = ElementTypeOf::function);
// The same for parameter `name` (prefixed with "argument 'NAME': ").
template <class T>
ArrayHandle<T> array_argument(PyObject* o, const char* name, int ndim);

// The note of a rejected array: "expected {expected}; got {what o is}", then
// advice where there is an obvious way out: `other_float_advice` for an
// array of the other float type (when not empty), else a conversion of
// `argument` to `want_typenum`.
std::string rejected_array_note(PyObject* o, int ndim, int want_typenum, std::string_view argument,
                                std::string_view expected, std::string_view other_float_advice);

// What `o` is, as the notes above say it ("a list", "a float32 array", "a
// 2-D float64 array of shape (5, 2)" when it has not `ndim` dimensions).
std::string describe_given_object(PyObject* o, int ndim);

// New arrays that take over `values` without copying.
template <class T>
Ref array_from_vector(std::vector<T>&& values);
template <class T>
Ref array_from_vector(std::vector<T>&& values, std::size_t rows, std::size_t cols);
// Labels cross the boundary as int64 with the bits of the unsigned words.
Ref labels_array(std::vector<std::uint64_t>&& labels);
// A 1-D view of `length` elements of the 1-D contiguous array `base` from
// element `offset`: the many small arrays of one result (a list per node or
// per query) as views into one buffer, an object each and no buffer of
// their own, so that building and freeing millions of them stays cheap.
// Writeable as `base` is, which it keeps alive.
Ref array_view(const Ref& base, std::size_t offset, std::size_t length);
template <class T>
Ref array_from_matrix(Matrix<T>&& m) {
    const std::size_t r = m.n_rows, c = m.n_cols;
    return array_from_vector(std::move(m.values), r, c);
}

}  // namespace vorq::py
