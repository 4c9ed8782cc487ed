// The merge-history classes and the conversion of precomputed distances,
// shared by every hierarchical function.
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "binding/dict.hpp"
#include "binding/signals.hpp"
#include "cluster/hierarchical/extraction/by_height.hpp"
#include "cluster/hierarchical/extraction/by_number_of_clusters.hpp"
#include "core/memory.hpp"
#include "hierarchical_entry.hpp"
#include "search_index.hpp"

namespace vorq::py {

// Prepares Python arguments for the hierarchical functions and exposes their finished results as
// Python objects. Linkage names are checked against their tables, and precomputed distances in
// either layout are rewritten into one lower-triangle order: (1,0), (2,0), (2,1), and so on. A
// finished history moves into an instance of the class for its element type, which owns it until
// dealloc. The methods in kMethods hold a shared borrow while they read the history and return new
// Python objects.
void require_points(std::size_t n) {
    if (n == 0) throw value_error("number of points must be positive");
}

void refuse_nan_distance(const NanDistance& nan, Metric metric) {
    throw value_error(std::string("the ") + metric_name(metric) + " distance between rows " +
                      std::to_string(nan.low) + " and " + std::to_string(nan.high) + " is nan");
}

std::string ascii_lowered_linkage(PyObject* o) {
    // A copy, because the letters are changed in place while the Python str must keep its text:
    // refuse_linkage reads it again.
    std::string name(str_argument(o, "linkage"));
    for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return name;
}

// The name is read again from the argument, so the message shows the caller's spelling and not the
// lower-cased copy used for the lookup.
void refuse_linkage(PyObject* o, const char* expected) {
    std::string text(expected);
    text.append("; got '");
    text.append(str_argument(o, "linkage"));
    text.push_back('\'');
    throw value_error(std::move(text));
}

Linkage linkage_argument(PyObject* o) {
    return linkage_by_name(o, &linkage_from_name, kUnsupportedLinkage);
}

SetLinkage set_linkage_argument(PyObject* o) {
    return linkage_by_name(o, &set_linkage_from_name, kUnsupportedSetLinkage);
}

// ------------------------------------------------------- precomputed input

namespace {

// n with n(n-1)/2 = length, n >= 2; nothing otherwise.
std::optional<std::size_t> points_of_condensed_length(std::size_t length) {
    // Solves n(n-1)/2 = length as n = (1 + sqrt(8*length + 1)) / 2. Length 6 gives s = 7, f = 8
    // and n = 4. The factor 8.0L keeps the product in floating point, where a large length cannot
    // wrap as it could in std::size_t.
    const double s = std::sqrt(static_cast<double>(8.0L * length + 1));
    const std::size_t f = static_cast<std::size_t>(s) + 1;
    // Length 0 gives f = 2 and stops here; otherwise n = 1 would pass the test below. Length 1
    // gives f = 4, the smallest accepted, and n = 2.
    if (f < 4) return std::nullopt;
    const std::size_t n = f / 2;
    // The root is cut to an integer, so multiplying back decides. Length 5 gives s = 6.40, f = 7
    // and n = 3, whose 3 pairs do not match.
    if (n * (n - 1) / 2 != length) return std::nullopt;
    return n;
}

[[noreturn]] void refuse_nan_pair(std::size_t i, std::size_t j) {
    throw value_error("distances must not contain nan, found nan for the pair (" + std::to_string(i) + ", " +
                      std::to_string(j) + ")");
}

template <class T>
CondensedDistanceMatrix<T> from_condensed_vector(PyObject* data, NonFinite non_finite) {
    const ArrayHandle<T> vector = read_array<T>(data, 1, "data");
    const std::size_t length = vector.length();
    const std::optional<std::size_t> n = points_of_condensed_length(length);
    if (!n)
        throw value_error("condensed distance vector length " + std::to_string(length) +
                          " is not n*(n-1)/2 for any n>=2");
    // Any layout is read (strided and reversed views included): element k of
    // SciPy's order is at data()[k * stride].
    const T* in = vector.data();
    const std::ptrdiff_t stride = vector.stride();
    CondensedDistanceMatrix<T> out;
    out.n = *n;
    reserve_huge_pages(out.values, length);
    // The lowest NaN position in SciPy's order (this loop walks another).
    std::size_t first_nan = length;
    LockedWork work;
    // Writes row by row of the lower triangle while the input runs along rows of the upper one,
    // hence the computed position. With n = 4, i = 2 and j = 1, k = 3 - 1 + 2 - 1 = 3, after
    // (0,1), (0,2) and (0,3).
    for (std::size_t i = 1; i < *n; ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            // SciPy's position of the pair (j, i), j < i.
            const std::size_t k = j * (*n - 1) - j * (j + 1) / 2 + i - 1;
            // The cast keeps the product signed, as a reversed view has a negative stride.
            const T value = in[static_cast<std::ptrdiff_t>(k) * stride];
            // Only NaN differs from itself. The scan cannot stop at the first one: with n = 4,
            // position 3 is read before position 2, so the minimum is kept.
            if (value != value && k < first_nan) first_nan = k;
            out.values.push_back(value);
        }
        work.add(i);
    }
    // first_nan still equals length when no NaN was read. Under NonFinite::join the NaN values
    // stay in the result as they were read.
    if (first_nan < length && non_finite == NonFinite::refuse) {
        // The row of SciPy's position: the first i whose run starts beyond it.
        std::size_t i = 0, start = 0;
        while (start + (*n - 1 - i) <= first_nan) start += *n - 1 - i++;
        // With n = 4 and first_nan = 4, the loop passes the 3 entries of row 0 and stops at i = 1,
        // start = 3, which names the pair (1, 3).
        refuse_nan_pair(i, i + 1 + (first_nan - start));
    }
    return out;
}

template <class T>
CondensedDistanceMatrix<T> from_square_matrix(PyObject* data, NonFinite non_finite) {
    const ArrayHandle<T> matrix = read_array<T>(data, 2, "data");
    const MatrixView<T>& v = matrix.view();
    if (v.n_rows != v.n_cols) throw value_error("precomputed distance matrix must be square");
    CondensedDistanceMatrix<T> out;
    out.n = v.n_rows;
    reserve_huge_pages(out.values, condensed_length(out.n));
    const bool refuse = non_finite == NonFinite::refuse;
    // Row-major order: the first NaN read is the lowest.
    LockedWork work;
    // Starts at row 1 because row 0 has nothing left of the diagonal; a matrix with 0 or 1 rows
    // therefore yields no values. The diagonal and the upper triangle are not read, so a NaN there
    // is not reported.
    for (std::size_t i = 1; i < out.n; ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            const T value = v.at(i, j);
            if (value != value && refuse) refuse_nan_pair(i, j);
            out.values.push_back(value);
        }
        work.add(i);
    }
    return out;
}

}  // namespace

template <class T>
CondensedDistanceMatrix<T> precomputed_to_condensed(PyObject* data, NonFinite non_finite) {
    // The attribute is read before the object is known to be an array, because the number of
    // dimensions chooses the reader. The element type is left to read_array in the chosen branch.
    const Ref ndim_object = Ref::steal(check(PyObject_GetAttrString(data, "ndim")));
    const std::uint64_t ndim = as_u64(ndim_object.get());
    if (ndim == 1) return from_condensed_vector<T>(data, non_finite);
    if (ndim == 2) return from_square_matrix<T>(data, non_finite);
    throw value_error("precomputed data must be a 1D condensed vector or 2D square matrix");
}

// The template's body is in this source file and the header only declares it, so both element
// types are instantiated here for other sources to link against.
template CondensedDistanceMatrix<float> precomputed_to_condensed<float>(PyObject*, NonFinite);
template CondensedDistanceMatrix<double> precomputed_to_condensed<double>(PyObject*, NonFinite);

// ------------------------------------------------------- the classes

namespace {

template <class T>
using Object = MergeHistoryObject<T>;

// Copies the span, so the returned array does not depend on the history staying alive.
Ref column(std::span<const std::uint64_t> values) {
    return labels_array(std::vector<std::uint64_t>(values.begin(), values.end()));
}

template <class T>
Ref row(Object<T>* self, Arguments& a) {
    SharedBorrow borrow(self->borrow);
    const std::uint64_t idx = u64_argument(a[0], "idx");
    const MergeHistory<T>& h = *self->history;
    // Compared at 64 bits before the cast to std::size_t, so a huge index cannot be narrowed into
    // a valid one.
    if (idx >= h.size()) throw index_error("row index out of range");
    const MergeRow<T> r = h[static_cast<std::size_t>(idx)];
    // Each Ref owns its item, so if a later conversion throws, the earlier ones are released.
    // PyTuple_Pack takes its own references, which leaves the Refs free to drop theirs on return.
    // A merge without a prototype gives None in the fifth place.
    Ref items[5] = {py_u64(r.idx1), py_u64(r.idx2),
                    Ref::steal(check(PyFloat_FromDouble(static_cast<double>(r.distance)))),
                    py_u64(r.size), r.has_prototype() ? py_u64(r.prototype) : none()};
    return Ref::steal(check(PyTuple_Pack(5, items[0].get(), items[1].get(), items[2].get(),
                                         items[3].get(), items[4].get())));
}

template <class T>
Ref idx1(Object<T>* self, Arguments&) {
    SharedBorrow borrow(self->borrow);
    return column(self->history->idx1());
}

template <class T>
Ref idx2(Object<T>* self, Arguments&) {
    SharedBorrow borrow(self->borrow);
    return column(self->history->idx2());
}

template <class T>
Ref distance(Object<T>* self, Arguments&) {
    SharedBorrow borrow(self->borrow);
    const std::span<const T> h = self->history->heights();
    return array_from_vector(std::vector<T>(h.begin(), h.end()));
}

template <class T>
Ref size(Object<T>* self, Arguments&) {
    SharedBorrow borrow(self->borrow);
    return column(self->history->sizes());
}

template <class T>
Ref prototype(Object<T>* self, Arguments&) {
    SharedBorrow borrow(self->borrow);
    // None, not an empty array, tells the caller that this history carries no prototypes.
    if (!self->history->has_prototypes()) return none();
    return column(self->history->prototypes());
}

template <class T>
Ref to_scipy_linkage(Object<T>* self, Arguments&) {
    SharedBorrow borrow(self->borrow);
    const MergeHistory<T>& h = *self->history;
    const std::size_t m = h.size();
    std::vector<T> z(checked_mul(m, 4));
    // Merge j fills one row of four: both cluster ids, the height, then the size. Merge 2 occupies
    // z[8] to z[11]. Ids and sizes are converted to T because the array has a single element type.
    for (std::size_t j = 0; j < m; ++j) {
        z[4 * j] = static_cast<T>(h.idx1()[j]);
        z[4 * j + 1] = static_cast<T>(h.idx2()[j]);
        z[4 * j + 2] = h.heights()[j];
        z[4 * j + 3] = static_cast<T>(h.sizes()[j]);
    }
    return array_from_vector(std::move(z), m, 4);
}

template <class T>
Ref cut_by_number_of_clusters(Object<T>* self, Arguments& a) {
    SharedBorrow borrow(self->borrow);
    const std::uint64_t k = u64_argument(a[0], "k");
    if (k == 0) throw value_error("k must be positive, got 0");
    // The vorq:: prefix names the extraction algorithm and not the method template of the same
    // name here.
    return labels_array(vorq::cut_by_number_of_clusters(*self->history, k));
}

template <class T>
Ref cut_by_height(Object<T>* self, Arguments& a) {
    SharedBorrow borrow(self->borrow);
    // Rounded to the nearest T (round-to-nearest conversion; beyond the
    // float range it gives an infinity), then compared with the T heights.
    const T threshold = static_cast<T>(f64_argument(a[0], "threshold"));
    return labels_array(vorq::cut_by_height(*self->history, threshold));
}

// len() counts merges, not points, so the valid arguments of row run from 0 to len() - 1.
template <class T>
Py_ssize_t length(PyObject* self) {
    return static_cast<Py_ssize_t>(reinterpret_cast<Object<T>*>(self)->history->size());
}

template <class T>
void dealloc(PyObject* self) {
    // The type is fetched first because self cannot be read after tp_free. Instances of a type
    // made by PyType_FromSpec hold a reference to it, which is dropped last. The borrow flag lives
    // in memory that Python frees without running C++ destructors, so its destructor is called by
    // hand.
    PyTypeObject* type = Py_TYPE(self);
    auto* o = reinterpret_cast<Object<T>*>(self);
    delete o->history;
    o->history = nullptr;
    o->borrow.~BorrowFlag();
    type->tp_free(self);
    Py_DECREF(type);
}

// Python keeps pointers into this table, so it must have static storage. The null entry marks its
// end.
template <class T>
PyMethodDef kMethods[] = {
    VORQ_METHOD_DEF("row", "row($self, idx)", &row<T>),
    VORQ_METHOD_DEF("idx1", "idx1($self)", &idx1<T>),
    VORQ_METHOD_DEF("idx2", "idx2($self)", &idx2<T>),
    VORQ_METHOD_DEF("distance", "distance($self)", &distance<T>),
    VORQ_METHOD_DEF("size", "size($self)", &size<T>),
    VORQ_METHOD_DEF("prototype", "prototype($self)", &prototype<T>),
    VORQ_METHOD_DEF("to_scipy_linkage", "to_scipy_linkage($self)", &to_scipy_linkage<T>),
    VORQ_METHOD_DEF("cut_by_number_of_clusters", "cut_by_number_of_clusters($self, k)",
                    &cut_by_number_of_clusters<T>),
    VORQ_METHOD_DEF("cut_by_height", "cut_by_height($self, threshold)", &cut_by_height<T>),
    {nullptr, nullptr, 0, nullptr},
};

template <class T>
PyType_Slot kSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc<T>)},
    {Py_tp_methods, kMethods<T>},
    {Py_mp_length, reinterpret_cast<void*>(&length<T>)},
    {0, nullptr},
};

// No constructor: instances come from the algorithms only.
template <class T>
PyType_Spec kSpec = {
    std::is_same_v<T, float> ? "_vorq.MergeHistoryF32" : "_vorq.MergeHistoryF64",
    sizeof(Object<T>),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    kSlots<T>,
};

}  // namespace

template <class T>
PyTypeObject* merge_history_type() {
    // One cached type for each T. If creation fails the pointer stays null, so the next call tries
    // again.
    static PyTypeObject* type = nullptr;
    if (type == nullptr) type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&kSpec<T>));
    return type;
}

template <class T>
Ref merge_history_to_python(MergeHistory<T>&& history) {
    return wrap_owned<Object<T>, &Object<T>::history>(merge_history_type<T>(), std::move(history));
}

// Null means only that the object is of another class, so asking for the float history of a
// MergeHistoryF64 gives null. Failure to create the class is thrown instead.
template <class T>
const MergeHistory<T>* merge_history_of(PyObject* o) {
    PyTypeObject* type = merge_history_type<T>();
    if (type == nullptr) throw_raised();
    if (!PyObject_TypeCheck(o, type)) return nullptr;
    return reinterpret_cast<Object<T>*>(o)->history;
}

#define VORQ_INSTANTIATE(T)                                               \
    template PyTypeObject* merge_history_type<T>();                        \
    template Ref merge_history_to_python<T>(MergeHistory<T>&&);           \
    template const MergeHistory<T>* merge_history_of<T>(PyObject*);
VORQ_INSTANTIATE(float)
VORQ_INSTANTIATE(double)
#undef VORQ_INSTANTIATE

}  // namespace vorq::py
