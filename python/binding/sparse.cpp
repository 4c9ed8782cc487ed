/*
 * Reads a Python object by its CSR attributes and builds a view over its NumPy buffers without
 * copying the elements. The attributes are checked in turn, format and shape before the three
 * arrays, and csr_validate then judges them together before the view is filled. The handle keeps
 * references to the arrays, because the view holds bare pointers into them. The note helpers add
 * advice to errors about the matrix kind or its value type.
 */
#include "binding/sparse.hpp"

#include <string>
#include <utility>

#include "binding/signals.hpp"

namespace vorq::py {

namespace {
const char* kNotContiguous = "The given array is not contiguous or is misaligned.";

// An empty array passes; otherwise aligned, C- or F-contiguous, non-null.
bool usable_run(PyArrayObject* a) {
    if (PyArray_SIZE(a) == 0) return true;
    // A stepped slice such as a[::2] with several elements fails here, since readers of the view
    // advance one element at a time and know no stride.
    return PyArray_ISALIGNED(a) && (PyArray_IS_C_CONTIGUOUS(a) || PyArray_IS_F_CONTIGUOUS(a)) &&
           PyArray_DATA(a) != nullptr;
}
}  // namespace

// Records the width in is_i64, because ptr is untyped and readers need the flag to interpret it. A
// wrong dtype or dimension is a ValueError naming the attribute, whereas a bad memory layout is a
// TypeError.
CsrIndexHandle csr_index_array_from_python(PyObject* o, const char* name) {
    bool is_i64;
    if (is_array_of<std::int32_t>(o, 1)) {
        is_i64 = false;
    } else if (is_array_of<std::int64_t>(o, 1)) {
        is_i64 = true;
    } else {
        throw value_error(std::string(name) + " must be a contiguous int32 or int64 numpy array");
    }
    auto* a = reinterpret_cast<PyArrayObject*>(o);
    CsrIndexHandle h;
    // The handle needs its own reference: csr_from_python drops its local one as soon as this
    // function has returned.
    h.ref = Ref::borrow(o);
    h.array.is_i64 = is_i64;
    h.array.length = static_cast<std::size_t>(PyArray_SIZE(a));
    if (h.array.length == 0) return h;
    if (!usable_run(a)) throw type_error(kNotContiguous);
    h.array.ptr = PyArray_DATA(a);
    return h;
}

namespace {
// The texts of these errors are fixed and say little ("'list' object has no
// attribute 'format'"); like a rejected array, each gets a note with what
// was expected, what was given, and the way out.
template <class F>
std::string csr_note(const std::string& got, const std::string& advice) {
    std::string note = std::string("argument 'data': expected a scipy.sparse CSR matrix of ") +
                       (sizeof(F) == 4 ? "float32" : "float64") + " values; got " + got;
    return advice.empty() ? note : note + ": " + advice;
}

// For an object that is no sparse matrix at all.
template <class F>
std::string not_sparse_note(PyObject* o) {
    // These are the kinds for which the csr_matrix constructor is suggested; other objects get the
    // description without advice.
    const bool convertible = PyArray_Check(o) || PyList_Check(o) || PyTuple_Check(o);
    return csr_note<F>(describe_given_object(o, -1), convertible ? "use scipy.sparse.csr_matrix(data)" : "");
}

// For a matrix whose stored values are not of F.
template <class F>
std::string element_type_note(PyObject* values) {
    const std::string want = sizeof(F) == 4 ? "np.float32" : "np.float64";
    if (!PyArray_Check(values) || PyArray_NDIM(reinterpret_cast<PyArrayObject*>(values)) != 1)
        return csr_note<F>("one whose data attribute is " + describe_given_object(values, 1), "");
    const int typenum = PyArray_TYPE(reinterpret_cast<PyArrayObject*>(values));
    const int other = sizeof(F) == 4 ? NPY_FLOAT64 : NPY_FLOAT32;
    std::string advice = "data.astype(" + want + ")";
    // With float32 wanted and float64 stored, the advice reads "use the _f64 function or
    // data.astype(np.float32)". Integer values get the astype part alone, as no function of the
    // other width would take them.
    if (typenum == other) advice = std::string("the ") + (sizeof(F) == 4 ? "_f64" : "_f32") + " function or " + advice;
    advice = "use " + advice;
    auto* descr = reinterpret_cast<PyObject*>(PyArray_DESCR(reinterpret_cast<PyArrayObject*>(values)));
    Ref dtype = Ref::steal(PyObject_Str(descr));
    const char* name = dtype ? PyUnicode_AsUTF8(dtype.get()) : nullptr;
    if (name == nullptr) PyErr_Clear();
    return csr_note<F>(std::string("one of ") + (name ? name : "?") + " values", advice);
}

// Adds the note to the interpreter's own exception and raises it again.
[[noreturn]] void raise_with_note(Raised&& raised, const std::string& note) {
    // With "replace", bytes that are not valid UTF-8 become replacement characters instead of
    // raising a second error here.
    Ref text = Ref::steal(check(PyUnicode_DecodeUTF8(note.data(), static_cast<Py_ssize_t>(note.size()), "replace")));
    // The note goes onto the exception object itself, which is then restored and fetched again so
    // that NotedError carries the same object.
    Ref added = Ref::steal(check(PyObject_CallMethod(raised.value(), "add_note", "O", text.get())));
    raised.restore();
    throw NotedError(Raised::fetch());
}
}  // namespace

template <class F>
CsrHandle<F> csr_from_python(PyObject* o) {
    ensure_numpy();
    PyObject* format_object = PyObject_GetAttrString(o, "format");
    if (format_object == nullptr) {
        Raised missing = Raised::fetch();  // before the note asks the interpreter anything
        raise_with_note(std::move(missing), not_sparse_note<F>(o));
    }
    Ref format = Ref::steal(format_object);
    if (!PyUnicode_Check(format.get()))
        throw_with_note(PyExc_TypeError, not_an_instance(format.get(), "str"), not_sparse_note<F>(o));
    if (std::string_view(as_str(format.get())) != "csr") {
        const char* text = "data must be a scipy.sparse.csr_matrix (format='csr')";
        // A CSC matrix, for instance, has tocsr and gets the conversion hint; an object that
        // merely has a format attribute does not.
        const bool sparse = PyObject_HasAttrString(o, "tocsr") == 1;
        const std::string given = describe_given_object(o, -1) + " of format '" +
                                  std::string(as_str(format.get())) + "'";
        throw_with_note(PyExc_ValueError, text, csr_note<F>(given, sparse ? "use data.tocsr()" : ""));
    }

    Ref shape = Ref::steal(check(PyObject_GetAttrString(o, "shape")));
    if (!PyTuple_Check(shape.get())) throw type_error(not_an_instance(shape.get(), "tuple"));
    // PyTuple_GET_ITEM does no bounds check, so the length must be settled before the two items
    // are read.
    if (PyTuple_GET_SIZE(shape.get()) != 2) {
        throw value_error("expected tuple of length 2, but got tuple of length " +
                          std::to_string(PyTuple_GET_SIZE(shape.get())));
    }
    const std::uint64_t n_rows = as_u64(PyTuple_GET_ITEM(shape.get(), 0));
    const std::uint64_t n_cols = as_u64(PyTuple_GET_ITEM(shape.get(), 1));

    CsrHandle<F> h;
    h.data = Ref::steal(check(PyObject_GetAttrString(o, "data")));
    if (!is_array_of<F>(h.data.get(), 1))
        throw_with_note(PyExc_TypeError, not_an_instance(h.data.get(), "ndarray"), element_type_note<F>(h.data.get()));
    auto* data = reinterpret_cast<PyArrayObject*>(h.data.get());
    const auto data_length = static_cast<std::size_t>(PyArray_SIZE(data));
    if (!usable_run(data)) throw type_error(kNotContiguous);

    {
        Ref indices = Ref::steal(check(PyObject_GetAttrString(o, "indices")));
        h.indices = csr_index_array_from_python(indices.get(), "indices");
    }
    {
        Ref indptr = Ref::steal(check(PyObject_GetAttrString(o, "indptr")));
        h.indptr = csr_index_array_from_python(indptr.get(), "indptr");
    }
    // Validation can walk long arrays with the interpreter lock held, so it is handed the signal
    // check to call. A returned text describes the broken structure and becomes a ValueError.
    if (auto error = csr_validate(h.indices.array, h.indptr.array, data_length, n_rows, n_cols,
                                  &check_signals_holding_lock))
        throw value_error(*error);

    h.view.indices = h.indices.array;
    h.view.indptr = h.indptr.array;
    // A matrix without stored values gets a null pointer, so data may be dereferenced only when
    // there are values.
    h.view.data = data_length == 0 ? nullptr : static_cast<const F*>(PyArray_DATA(data));
    h.view.n_rows = n_rows;
    h.view.n_cols = n_cols;
    return h;
}

// The template body lives in this source file, so other sources link against these two
// instantiations.
template CsrHandle<float> csr_from_python<float>(PyObject*);
template CsrHandle<double> csr_from_python<double>(PyObject*);

}  // namespace vorq::py
