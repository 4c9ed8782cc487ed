#include "binding/sparse.hpp"

namespace vorq::py {

namespace {
const char* kNotContiguous = "The given array is not contiguous or is misaligned.";

// An empty array passes; otherwise aligned, C- or F-contiguous, non-null.
bool usable_run(PyArrayObject* a) {
    if (PyArray_SIZE(a) == 0) return true;
    return PyArray_ISALIGNED(a) && (PyArray_IS_C_CONTIGUOUS(a) || PyArray_IS_F_CONTIGUOUS(a)) &&
           PyArray_DATA(a) != nullptr;
}
}  // namespace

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
    h.ref = Ref::borrow(o);
    h.array.is_i64 = is_i64;
    h.array.length = static_cast<std::size_t>(PyArray_SIZE(a));
    if (h.array.length == 0) return h;
    if (!usable_run(a)) throw type_error(kNotContiguous);
    h.array.ptr = PyArray_DATA(a);
    return h;
}

template <class F>
CsrHandle<F> csr_from_python(PyObject* o) {
    ensure_numpy();
    Ref format = Ref::steal(check(PyObject_GetAttrString(o, "format")));
    if (std::string_view(as_str(format.get())) != "csr")
        throw value_error("data must be a scipy.sparse.csr_matrix (format='csr')");

    Ref shape = Ref::steal(check(PyObject_GetAttrString(o, "shape")));
    if (!PyTuple_Check(shape.get())) throw type_error(not_an_instance(shape.get(), "tuple"));
    if (PyTuple_GET_SIZE(shape.get()) != 2) {
        throw value_error("expected tuple of length 2, but got tuple of length " +
                          std::to_string(PyTuple_GET_SIZE(shape.get())));
    }
    const std::uint64_t n_rows = as_u64(PyTuple_GET_ITEM(shape.get(), 0));
    const std::uint64_t n_cols = as_u64(PyTuple_GET_ITEM(shape.get(), 1));

    CsrHandle<F> h;
    h.data = Ref::steal(check(PyObject_GetAttrString(o, "data")));
    if (!is_array_of<F>(h.data.get(), 1)) throw type_error(not_an_instance(h.data.get(), "ndarray"));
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
    if (auto error = csr_validate(h.indices.array, h.indptr.array, data_length, n_rows, n_cols))
        throw value_error(*error);

    h.view.indices = h.indices.array;
    h.view.indptr = h.indptr.array;
    h.view.data = data_length == 0 ? nullptr : static_cast<const F*>(PyArray_DATA(data));
    h.view.n_rows = n_rows;
    h.view.n_cols = n_cols;
    return h;
}

template CsrHandle<float> csr_from_python<float>(PyObject*);
template CsrHandle<double> csr_from_python<double>(PyObject*);

}  // namespace vorq::py
