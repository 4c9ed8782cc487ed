/*
 * Carries arrays between NumPy and C++ in both directions. On the way in, read_array and
 * array_argument check type and dimensions with is_array_of, then build an ArrayHandle that views
 * the array's own memory or, where alignment forbids that, a copy; a mismatch goes to
 * reject_array, which raises a TypeError with advice in a note. On the way out, wrap_vector hands
 * a vector's buffer to NumPy without copying, and array_view shares part of an existing array.
 * NumPy's function table must be loaded by ensure_numpy before other NumPy calls, so the entry
 * points that may run first call it.
 */
#define VORQ_NUMPY_IMPORT_UNIT
#include "binding/arrays.hpp"

#include <algorithm>
#include <cstring>

#include "binding/signals.hpp"

namespace vorq::py {

// The flag is set only after success, so a failed import raises and the next call tries again.
void ensure_numpy() {
    static bool ready = false;
    if (ready) return;
    if (_import_array() < 0) throw_raised();
    ready = true;
}

// Nothing is converted: both the dimension count and the element type have to match, though
// subclasses of ndarray pass.
template <class T>
bool is_array_of(PyObject* o, int ndim) {
    ensure_numpy();
    if (!PyArray_Check(o)) return false;
    auto* a = reinterpret_cast<PyArrayObject*>(o);
    if (PyArray_NDIM(a) != ndim) return false;
    PyArray_Descr* want = PyArray_DescrFromType(numpy_type_number<T>());
    // Compares equivalence, not type numbers: two C integer types of the same size have different
    // numbers but count as equal, while an array in foreign byte order is refused.
    const bool same = PyArray_EquivTypes(PyArray_DESCR(a), want);
    Py_DECREF(want);
    return same;
}

// Expects an object that is_array_of<T> has accepted, with ndim 1 or 2. A 1-D array becomes a
// single row with row stride 0. ref_ keeps the array alive while the view points into its memory.
template <class T>
ArrayHandle<T>::ArrayHandle(PyObject* o, int ndim) : ref_(Ref::borrow(o)), ndim_(ndim) {
    auto* a = reinterpret_cast<PyArrayObject*>(o);
    const npy_intp* dims = PyArray_DIMS(a);
    const npy_intp* strides = PyArray_STRIDES(a);
    const auto item = static_cast<npy_intp>(sizeof(T));
    std::size_t rows, cols;
    npy_intp rs, cs;
    if (ndim == 1) {
        rows = 1;
        cols = static_cast<std::size_t>(dims[0]);
        rs = 0;
        cs = strides[0];
        shape_[0] = cols;
    } else {
        rows = static_cast<std::size_t>(dims[0]);
        cols = static_cast<std::size_t>(dims[1]);
        rs = strides[0];
        cs = strides[1];
        shape_[0] = rows;
        shape_[1] = cols;
    }
    const char* base = static_cast<const char*>(PyArray_DATA(a));
    // The view counts strides in elements, so byte strides must divide evenly. A stride of 12
    // bytes over 8-byte items leaves 4 and forces the copy; a reversed array with stride -8
    // becomes -1 and needs none.
    const bool aligned = PyArray_ISALIGNED(a) && rs % item == 0 && cs % item == 0;
    if (aligned || rows == 0 || cols == 0) {
        // For 100 contiguous float64 columns, strides of 800 and 8 bytes become 100 and 1. Empty
        // arrays come here even when misaligned, as they have no element to read; this also keeps
        // cols = 0 away from the division kBlock / cols below.
        view_ = MatrixView<T>{reinterpret_cast<const T*>(base), rows, cols,
                              aligned ? rs / item : static_cast<std::ptrdiff_t>(cols),
                              aligned ? cs / item : 1};
        return;
    }
    // Left unset and written once by the copy, which checks for signals: a
    // large array takes a second to copy, with the lock held. Huge pages make
    // its release at the end of the call, after the last check, cheap.
    aligned_ = large_uninit_vector<T>(checked_mul(rows, cols));
    // Copies columns begin to end of row i. memcpy is used because the source address may not be
    // aligned for T, which rules out reading through a T pointer.
    auto copy = [&](std::size_t i, std::size_t begin, std::size_t end) {
        T* out = aligned_.data() + i * cols;
        const char* in = base + static_cast<npy_intp>(i) * rs;
        for (std::size_t j = begin; j < end; ++j)
            std::memcpy(out + j, in + static_cast<npy_intp>(j) * cs, sizeof(T));
    };
    // Checked by blocks of rows, or of columns in rows too long for one.
    constexpr std::size_t kBlock = LockedWork::kUnitsPerCheck;
    LockedWork work;
    // Here one row fills at least a block, so the row itself is cut up and work is reported after
    // each piece.
    if (cols >= kBlock) {
        for (std::size_t i = 0; i < rows; ++i)
            for (std::size_t begin = 0; begin < cols; begin += kBlock) {
                const std::size_t end = std::min(cols, begin + kBlock);
                copy(i, begin, end);
                work.add(end - begin);
            }
    } else {
        // cols is below kBlock, so this is at least 1 and the loop advances. Were kBlock 1000 and
        // cols 300, each step would copy 3 rows, 900 elements.
        const std::size_t per_block = kBlock / cols;
        for (std::size_t first = 0; first < rows; first += per_block) {
            const std::size_t last = std::min(rows, first + per_block);
            for (std::size_t i = first; i < last; ++i) copy(i, 0, cols);
            work.add((last - first) * cols);
        }
    }
    // The copy is dense whatever the source strides were. This view points into aligned_ and is
    // valid only while that buffer is.
    view_ = MatrixView<T>::row_major(aligned_.data(), rows, cols);
}

// Reads row 0 only, so it suits 1-D handles; at() applies the stride.
template <class T>
std::vector<T> ArrayHandle<T>::to_vector() const {
    std::vector<T> out(view_.n_cols);
    for (std::size_t j = 0; j < view_.n_cols; ++j) out[j] = view_.at(0, j);
    return out;
}

// nullopt means the elements of row 0 are not adjacent, and to_vector can gather them instead. A
// single element passes with any stride, since the stride is never applied.
template <class T>
std::optional<std::span<const T>> ArrayHandle<T>::contiguous_span() const {
    if (view_.n_cols == 0) return std::span<const T>{};
    if (view_.col_stride != 1 && view_.n_cols > 1) return std::nullopt;
    return std::span<const T>{view_.ptr, view_.n_cols};
}

namespace {
const char* dtype_name(int typenum) {
    switch (typenum) {
        case NPY_FLOAT32: return "float32";
        case NPY_FLOAT64: return "float64";
        case NPY_INT32: return "int32";
        case NPY_INT64: return "int64";
        case NPY_UINT64: return "uint64";
        case NPY_UINT8: return "uint8";
    }
    return "?";
}

// Used while wording an error, so a failure here is cleared and shown as "?".
std::string text_of(PyObject* o) {
    Ref s = Ref::steal(PyObject_Str(o));
    Py_ssize_t size = 0;
    const char* u = s ? PyUnicode_AsUTF8AndSize(s.get(), &size) : nullptr;
    if (u == nullptr) {
        PyErr_Clear();
        return "?";
    }
    return {u, static_cast<std::size_t>(size)};
}

// Chosen by sound: 8 takes "an" ("an 8-D"), and u is left out because of "a uint8".
std::string with_article(const std::string& noun) {
    const char c = noun.empty() ? 'x' : noun.front();
    const bool vowel = std::string_view("aeioAEIO8").find(c) != std::string_view::npos;
    return (vowel ? "an " : "a ") + noun;
}

// What `o` is, in the terms of the expectation: for an array its dtype, and
// its dimensions and shape when those are what is wrong.
std::string describe_given(PyObject* o, int ndim) {
    // With 2 dimensions expected, a 1-D float64 array of three values reads "a 1-D float64 array
    // of shape (3,)", a list just "a list".
    if (o == Py_None) return "None";
    if (!PyArray_Check(o)) return with_article(type_qualname(o));
    auto* a = reinterpret_cast<PyArrayObject*>(o);
    const std::string dtype = text_of(reinterpret_cast<PyObject*>(PyArray_DESCR(a)));
    if (PyArray_NDIM(a) == ndim) return with_article(dtype) + " array";
    Ref shape = Ref::steal(PyObject_GetAttrString(o, "shape"));
    const std::string shown = shape ? text_of(shape.get()) : "?";
    if (!shape) PyErr_Clear();
    return with_article(std::to_string(PyArray_NDIM(a)) + "-D " + dtype) + " array of shape " + shown;
}

// -1 means no counterpart; has_dtype answers false for it without a lookup.
int other_float_typenum(int typenum) {
    return typenum == NPY_FLOAT32 ? NPY_FLOAT64 : typenum == NPY_FLOAT64 ? NPY_FLOAT32 : -1;
}

bool has_dtype(PyArrayObject* a, int typenum) {
    if (typenum < 0) return false;
    PyArray_Descr* d = PyArray_DescrFromType(typenum);
    const bool same = PyArray_EquivTypes(PyArray_DESCR(a), d);
    Py_DECREF(d);
    return same;
}

std::string function_suffix(int typenum) { return typenum == NPY_FLOAT32 ? "_f32" : "_f64"; }

// Every function named with an element-type suffix has both float forms.
bool has_float_forms(std::string_view function) {
    return function.ends_with("_f32") || function.ends_with("_f64");
}
}  // namespace

std::string describe_given_object(PyObject* o, int ndim) {
    ensure_numpy();
    return describe_given(o, ndim);
}

// Builds "expected ...; got ..." and adds a remedy where one conversion is enough. With want
// float32 and argument "data", an int64 array of the right dimensions gets "use
// data.astype(np.float32)".
std::string rejected_array_note(PyObject* o, int ndim, int want_typenum, std::string_view argument,
                                std::string_view expected, std::string_view other_float_advice) {
    ensure_numpy();
    std::string note = "expected " + std::string(expected) + "; got " + describe_given(o, ndim);
    const std::string name = argument.empty() ? "x" : std::string(argument);
    const std::string want = std::string("np.") + dtype_name(want_typenum);
    if (PyArray_Check(o)) {
        auto* a = reinterpret_cast<PyArrayObject*>(o);
        // Changing the dtype can't mend the dimensions, so no advice is given.
        if (PyArray_NDIM(a) != ndim) return note;
        if (!other_float_advice.empty() && has_dtype(a, other_float_typenum(want_typenum)))
            return note + ": " + std::string(other_float_advice);
        return note + ": use " + name + ".astype(" + want + ")";
    }
    if (PyList_Check(o) || PyTuple_Check(o))
        return note + ": use np.asarray(" + name + ", dtype=" + want + ")";
    return note;
}

namespace {
// Advice is prepared only for float types; for integers it stays empty and rejected_array_note
// falls back to astype. In a function named with _f32, a float64 array x gets "use the _f64
// function or x.astype(np.float32)".
template <class T>
[[noreturn]] void reject_array(PyObject* o, int ndim, const char* argument, bool name_in_note,
                               ElementTypeOf owner) {
    constexpr int want = numpy_type_number<T>();
    const std::string name = argument != nullptr ? argument : "";
    const std::string shape = std::to_string(ndim) + "-D " + dtype_name(want) + " array";
    std::string expected, advice;
    const int other = other_float_typenum(want);
    if (owner == ElementTypeOf::index) {
        expected = with_article(shape) + ", the element type of the index";
        if (other >= 0)
            advice = "use " + (name.empty() ? std::string("x") : name) + ".astype(np." +
                     dtype_name(want) + ") or an index built by a " + function_suffix(other) +
                     " builder";
    } else {
        expected = with_article(shape);
        const std::string conversion =
            (name.empty() ? std::string("x") : name) + ".astype(np." + dtype_name(want) + ")";
        // This is the name set by the latest extract_arguments, so it fits only if the current
        // call went through it.
        const std::string_view function = current_function_name();
        if (other >= 0 && has_float_forms(function)) {
            advice = "use the " + function_suffix(other) + " function or " + conversion;
        } else if (other >= 0) {
            // A function with one element type: only the conversion helps.
            advice = "use " + conversion;
            if (!function.empty())
                advice += "; " + std::string(function) + " has no " + function_suffix(other) + " form";
        }
    }
    std::string note = rejected_array_note(o, ndim, want, name, expected, advice);
    // read_array's message carries no argument name, so the note does; array_argument leaves it
    // out because convert_argument prefixes the message.
    if (name_in_note && !name.empty()) note = "argument '" + name + "': " + note;
    throw_with_note(PyExc_TypeError, not_an_instance(o, "ndarray"), note);
}
}  // namespace

template <class T>
ArrayHandle<T> read_array(PyObject* o, int ndim, const char* argument, ElementTypeOf owner) {
    if (!is_array_of<T>(o, ndim)) reject_array<T>(o, ndim, argument, true, owner);
    return ArrayHandle<T>(o, ndim);
}

// The rejection is thrown inside the callback so that the prefix reaches it; the NotedError path
// keeps the note.
template <class T>
ArrayHandle<T> array_argument(PyObject* o, const char* name, int ndim) {
    return convert_argument(name, [&] {
        if (!is_array_of<T>(o, ndim)) reject_array<T>(o, ndim, name, false, ElementTypeOf::function);
        return ArrayHandle<T>(o, ndim);
    });
}

namespace {
// T must be the vector's element type in wrap_vector, and the capsule name must match the one
// given there, or no pointer comes back.
template <class T>
void free_vector_capsule(PyObject* capsule) {
    delete static_cast<std::vector<T>*>(PyCapsule_GetPointer(capsule, "vorq.buffer"));
}

// The array owns the capsule, and the capsule owns the vector. The product of dims must equal
// values.size(), as NumPy doesn't check the buffer's length.
template <class T>
Ref wrap_vector(std::vector<T>&& values, int nd, npy_intp* dims, int typenum = numpy_type_number<T>()) {
    ensure_numpy();
    // An empty vector may have a null data(), which NumPy takes as a request to allocate. A fresh
    // array avoids that and keeps shapes such as (0, 5).
    if (values.empty()) {
        return Ref::steal(check(PyArray_ZEROS(nd, dims, typenum, 0)));
    }
    auto* owned = new std::vector<T>(std::move(values));
    Ref capsule = Ref::steal(PyCapsule_New(owned, "vorq.buffer", &free_vector_capsule<T>));
    // Without a capsule nothing else owns the vector yet; from here on the capsule frees it, even
    // if creating the array fails.
    if (!capsule) {
        delete owned;
        throw_raised();
    }
    Ref array = Ref::steal(check(PyArray_SimpleNewFromData(nd, dims, typenum, owned->data())));
    // Steals the capsule reference even when it fails, so releasing it up front is correct.
    check_status(PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()),
                                       capsule.release()));
    return array;
}
}  // namespace

template <class T>
Ref array_from_vector(std::vector<T>&& values) {
    npy_intp dims[1] = {static_cast<npy_intp>(values.size())};
    return wrap_vector(std::move(values), 1, dims);
}

template <class T>
Ref array_from_vector(std::vector<T>&& values, std::size_t rows, std::size_t cols) {
    // checked_mul guards the product, so a wrapped rows * cols can't pass for the right length.
    VORQ_ASSERT(values.size() == checked_mul(rows, cols), "array buffer has the wrong length");
    npy_intp dims[2] = {static_cast<npy_intp>(rows), static_cast<npy_intp>(cols)};
    return wrap_vector(std::move(values), 2, dims);
}

// The bits are reread as int64 without a copy, so labels above 2^63 - 1 would show as negative.
// The capsule still deletes a vector of uint64, because only the type number changes.
Ref labels_array(std::vector<std::uint64_t>&& labels) {
    static_assert(sizeof(std::uint64_t) == sizeof(std::int64_t));
    npy_intp dims[1] = {static_cast<npy_intp>(labels.size())};
    return wrap_vector(std::move(labels), 1, dims, NPY_INT64);
}

// Writes through the view reach the base. The length is compared with what remains after offset,
// because offset + length could wrap: with 10 elements and offset 8, length 2 passes and 3 fails.
Ref array_view(const Ref& base, std::size_t offset, std::size_t length) {
    auto* b = reinterpret_cast<PyArrayObject*>(base.get());
    VORQ_ASSERT(PyArray_NDIM(b) == 1 && PyArray_IS_C_CONTIGUOUS(b) &&
                    offset <= static_cast<std::size_t>(PyArray_DIM(b, 0)) &&
                    length <= static_cast<std::size_t>(PyArray_DIM(b, 0)) - offset,
                "array view out of its base");
    PyArray_Descr* descr = PyArray_DESCR(b);
    Py_INCREF(descr);  // stolen by the constructor
    npy_intp dims[1] = {static_cast<npy_intp>(length)};
    char* data = PyArray_BYTES(b) + offset * static_cast<std::size_t>(PyArray_ITEMSIZE(b));
    // The base's writeable flag is carried over, so a read-only base gives a read-only view.
    Ref view = Ref::steal(check(PyArray_NewFromDescr(&PyArray_Type, descr, 1, dims, nullptr, data,
                                                     PyArray_FLAGS(b) & NPY_ARRAY_WRITEABLE, nullptr)));
    // The call steals a reference, so a second one to base is made for it; the view then keeps the
    // base alive by itself.
    check_status(PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(view.get()),
                                       Ref(base).release()));
    return view;
}

// The templates are defined in this source file, so other units can link only the element types
// listed here. A type added here also needs a numpy_type_number, and a case in dtype_name, or
// messages show "?".
#define VORQ_ARRAY_TYPES(X) X(float) X(double) X(std::int32_t) X(std::int64_t) X(std::uint64_t) X(std::uint8_t)
#define VORQ_INSTANTIATE(T)                                                      \
    template bool is_array_of<T>(PyObject*, int);                                \
    template class ArrayHandle<T>;                                               \
    template ArrayHandle<T> read_array<T>(PyObject*, int, const char*, ElementTypeOf); \
    template ArrayHandle<T> array_argument<T>(PyObject*, const char*, int);      \
    template Ref array_from_vector<T>(std::vector<T>&&);                         \
    template Ref array_from_vector<T>(std::vector<T>&&, std::size_t, std::size_t);
VORQ_ARRAY_TYPES(VORQ_INSTANTIATE)
#undef VORQ_INSTANTIATE

}  // namespace vorq::py
