// DBSCAN, parallel DBSCAN and OPTICS over a SearchIndex, and the OPTICS
// result classes with their accessors and Xi extraction.
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "binding/args.hpp"
#include "binding/arrays.hpp"
#include "binding/borrow.hpp"
#include "binding/distance_args.hpp"
#include "binding/registry.hpp"
#include "binding/runner.hpp"
#include "binding/signals.hpp"
#include "cluster/density/density.hpp"
#include "families.hpp"
#include "search_index.hpp"

namespace vorq::py {
namespace {

// ---------------------------------------------------------------- entries

enum class Density { dbscan, parallel_dbscan, optics };

// The arguments of one density call, checked on the calling thread.
template <class T>
struct DensityCall {
    ArrayHandle<T> data;
    SearchIndexArg index;
    // Not owned by the call; the worker dereferences it while the algorithm runs.
    const Distance<T>* metric;
    T eps;
    std::uint64_t min_points;
};

// Converts and checks the arguments in a fixed order, which decides the error reported when
// several are wrong. It runs before a worker exists, so the Python objects are read on the calling
// thread.
template <class T>
DensityCall<T> density_arguments(Arguments& a, Density algorithm) {
    ArrayHandle<T> data = array_argument<T>(a[0], "data", 2);
    const double eps_value = f64_argument(a[1], "eps");
    const std::uint64_t min_points = u64_argument(a[2], "min_points");
    // The result is dropped: this call only makes a distance of the wrong type fail before the
    // index is looked at. The name itself is resolved after the index has been converted.
    str_argument(a[3], "distance");
    SearchIndexArg index = search_index_argument(a[4], "index");
    const Distance<T>* metric = distance_argument<T>(a[3], "distance");
    // Tested in the element type: -1e-50 is -0.0 in float32 and accepted.
    T eps = round_radius<T>(eps_value);
    if (std::isnan(eps)) throw value_error("eps must be non-negative, not NaN");
    if (!(eps >= T(0))) throw value_error("eps must be non-negative");
    // A kd-tree would find nothing within a radius whose sign bit is set.
    if (eps == T(0)) eps = T(0);
    // Plain DBSCAN accepts min_points of 0; the other two algorithms refuse it, even for empty
    // data.
    if (algorithm != Density::dbscan && min_points == 0)
        throw value_error("min_points must be greater than 0");
    const char* family = algorithm == Density::dbscan          ? "DBSCAN"
                         : algorithm == Density::parallel_dbscan ? "parallel DBSCAN"
                                                                 : "OPTICS";
    // With no rows the index is not matched against the data, because the entries return an empty
    // result without searching.
    if (data.view().n_rows > 0)
        require_index<T>(index, data.view(), *metric, IndexUse::range, "index", family);
    return DensityCall<T>{std::move(data), std::move(index), metric, eps, min_points};
}

// Runs `algorithm` on the worker with the data as contiguous rows (a copy
// only when the array is not row-major).
template <class T, class Algorithm>
auto run_density(const DensityCall<T>& call, Algorithm&& algorithm) {
    // The lambda captures by reference, which holds because run_interruptible does not return
    // before the worker has been joined. An error text from the algorithm becomes a RuntimeError
    // there.
    return run_interruptible([&] {
        // Any copy is made on the worker, so the calling thread keeps watching for signals
        // meanwhile. The rows live until the algorithm returns, so its result must not point into
        // them.
        const ContiguousMatrix<T> rows = to_contiguous_rows(call.data.view());
        const DensityInput<T> in{call.index.variant(), rows.view(), *call.metric, call.eps,
                                 call.min_points};
        return algorithm(in);
    });
}

// The algorithm is a template parameter, so each variant is a separate plain function that a row
// of kFunctions can point to.
template <class T, Density Algorithm>
Ref dbscan_entry(Arguments& a) {
    const DensityCall<T> call = density_arguments<T>(a, Algorithm);
    // Empty data yields an empty int64 array without starting a thread.
    if (call.data.view().n_rows == 0) return array_from_vector(std::vector<std::int64_t>{});
    std::vector<std::int64_t> labels = run_density(call, [](const DensityInput<T>& in) {
        if constexpr (Algorithm == Density::dbscan) return dbscan(in);
        else return parallel_dbscan(in);
    });
    return array_from_vector(std::move(labels));
}

// Declared ahead because optics_entry needs it before the result class is defined.
template <class T>
Ref optics_result_to_python(OpticsResult<T>&& result);

template <class T>
Ref optics_entry(Arguments& a) {
    const DensityCall<T> call = density_arguments<T>(a, Density::optics);
    // Empty data still gives a full result object, whose accessors then return whatever a default
    // OpticsResult holds.
    if (call.data.view().n_rows == 0) return optics_result_to_python(OpticsResult<T>{});
    return optics_result_to_python(
        run_density(call, [](const DensityInput<T>& in) { return compute_optics(in); }));
}

// ------------------------------------------------------------ result classes

template <class T>
struct OpticsObject {
    // The object header must stay first: the interpreter handles instances as PyObject pointers,
    // and the casts below rely on the shared address.
    PyObject_HEAD
    OpticsResult<T>* result;  // owned; never changed after creation
    BorrowFlag borrow;
};

template <class T>
PyTypeObject* optics_type();

// The reference points into memory the Python object owns, so it is valid only while self is
// alive.
template <class T>
const OpticsResult<T>& result_of(PyObject* self) {
    return *reinterpret_cast<OpticsObject<T>*>(self)->result;
}

template <class T>
SharedBorrow borrow_of(PyObject* self) {
    return SharedBorrow(reinterpret_cast<OpticsObject<T>*>(self)->borrow);
}

// Accessors: a new array on every call.
template <class T, Ref (*Read)(const OpticsResult<T>&)>
PyObject* accessor(PyObject* self, PyObject*) {
    // C++ exceptions must not unwind through the interpreter's C frames, so the whole body runs
    // inside call_boundary. The borrow is released only after the copy is complete.
    return call_boundary([&]() -> PyObject* {
        SharedBorrow borrow = borrow_of<T>(self);
        return Read(result_of<T>(self)).release();
    });
}

// The copies are made with the lock held, checked for signals between blocks.
template <class T>
Ref read_ordering(const OpticsResult<T>& r) {
    // The element type is spelled out because a template argument cannot be deduced through the
    // conversion from vector to span. The copy checks for signals after each block of 65536
    // elements.
    return labels_array(copy_holding_lock<std::uint64_t>(r.ordering));
}
template <class T>
Ref read_reachability(const OpticsResult<T>& r) {
    return array_from_vector(copy_holding_lock<T>(r.reachability));
}
template <class T>
Ref read_core_distance(const OpticsResult<T>& r) {
    return array_from_vector(copy_holding_lock<T>(r.core_distance));
}
template <class T>
Ref read_predecessor(const OpticsResult<T>& r) {
    return array_from_vector(copy_holding_lock<std::int64_t>(r.predecessor));
}
template <class T>
Ref read_labels(const OpticsResult<T>& r) {
    return array_from_vector(copy_holding_lock<std::int64_t>(r.labels));
}

// The part up to the "--" line follows CPython's text signature convention, so introspection can
// show the parameters. The same string is parsed for argument handling, so renaming a parameter
// here also changes the accepted keyword.
constexpr const char kExtractXiDoc[] =
    "extract_xi($self, xi, min_points)\n--\n\n"
    "Extract Xi-based cluster labels from this OPTICS result.";

template <class T>
PyObject* extract_xi_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
    return call_boundary([&]() -> PyObject* {
        // Parsed on the first call and reused afterwards, once for each element type.
        static const Signature sig = Signature::parse(kExtractXiDoc);
        Arguments a = extract_arguments(sig, args, nargs, kwnames);
        // Held until the method ends, including the stretch where the interpreter lock is released
        // and other Python threads may reach the same object.
        SharedBorrow borrow = borrow_of<T>(self);
        const double xi_value = f64_argument(a[0], "xi");
        const std::uint64_t min_points = u64_argument(a[1], "min_points");
        // A float32 result compares the xi it will compute with.
        const T xi = round_radius<T>(xi_value);
        // Written as a negated range test so that NaN fails too. After rounding to float32, 1e-50
        // becomes 0 and 0.99999999999 becomes 1, so both are refused there, while a double result
        // accepts them.
        if (!(xi > T(0) && xi < T(1))) throw value_error("xi must be in (0, 1)");
        if (min_points == 0) throw value_error("min_points must be greater than 0");
        // With the lock released: the scan and its fills walk every point,
        // polling as they go.
        const OpticsResult<T>& result = result_of<T>(self);
        // run_inline has taken the interpreter lock back by the time it returns, which building
        // the array requires. If a signal handler raised during the scan, its exception is thrown
        // here and the labels are dropped.
        return array_from_vector(run_inline([&] { return extract_xi(result, xi, min_points); })).release();
    });
}

// Relies on a T in the enclosing template and joins adjacent string literals, so NAME and TEXT
// must be literals. NAME "labels" gives a docstring starting with "labels($self)".
#define VORQ_ACCESSOR(NAME, READ, TEXT)                                                        \
    PyMethodDef {                                                                              \
        NAME, &accessor<T, &READ<T>>, METH_NOARGS, NAME "($self)\n--\n\n" TEXT                 \
    }

template <class T>
PyMethodDef* optics_methods() {
    // Static because the type keeps pointing at the table after this function returns; the
    // all-null entry marks its end. The extract_xi function has a different signature from
    // PyCFunction, hence the cast through void (*)(), and its METH flags tell the interpreter how
    // to call it.
    static PyMethodDef methods[] = {
        VORQ_ACCESSOR("ordering", read_ordering,
                      "Processing order (indices into original data array)."),
        VORQ_ACCESSOR("reachability", read_reachability,
                      "Reachability distance of every point, indexed by point like\n"
                      "core_distance (+inf where undefined); reachability()[ordering()]\n"
                      "is the reachability plot."),
        VORQ_ACCESSOR("core_distance", read_core_distance,
                      "Core distances per point (NaN for non-core points)."),
        VORQ_ACCESSOR("predecessor", read_predecessor, "Predecessor indices per point (-1 if none)."),
        VORQ_ACCESSOR("labels", read_labels,
                      "DBSCAN-style cluster labels from the initial OPTICS run (-1 = noise)."),
        PyMethodDef{"extract_xi",
                    reinterpret_cast<PyCFunction>(
                        reinterpret_cast<void (*)()>(&extract_xi_method<T>)),
                    METH_FASTCALL | METH_KEYWORDS, kExtractXiDoc},
        {nullptr, nullptr, 0, nullptr},
    };
    return methods;
}
#undef VORQ_ACCESSOR

template <class T>
void optics_dealloc(PyObject* self) {
    // Saved first, because self cannot be read any more once tp_free has run.
    PyTypeObject* type = Py_TYPE(self);
    auto* o = reinterpret_cast<OpticsObject<T>*>(self);
    delete o->result;
    o->result = nullptr;
    // tp_free releases raw memory without running C++ destructors, so the flag is destroyed by
    // hand.
    o->borrow.~BorrowFlag();
    type->tp_free(self);
    // Each instance of a heap type holds a reference to its type; it is given up last, since
    // tp_free is reached through the type.
    Py_DECREF(type);
}

// No constructor: instances come from optics_f32 and optics_f64 only.
template <class T>
PyTypeObject* optics_type() {
    // One cached type for each T. If creation fails, null is stored and returned with the Python
    // error set, and the next call tries again.
    static PyTypeObject* type = nullptr;
    if (type != nullptr) return type;
    constexpr bool wide = std::is_same_v<T, double>;
    static PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(&optics_dealloc<T>)},
        {Py_tp_methods, optics_methods<T>()},
        {Py_tp_doc, const_cast<char*>(wide ? "The OpticsResult of a double-precision OPTICS run."
                                           : "The OpticsResult of a single-precision OPTICS run.")},
        {0, nullptr},
    };
    // The size covers the C++ fields behind the header. DISALLOW_INSTANTIATION makes calling the
    // class from Python a TypeError, so no instance arises with an unset result pointer.
    static PyType_Spec type_description = {
        wide ? "_vorq.OpticsResultF64" : "_vorq.OpticsResultF32",
        sizeof(OpticsObject<T>),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
        slots,
    };
    type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&type_description));
    return type;
}

template <class T>
Ref optics_result_to_python(OpticsResult<T>&& result) {
    // The member pointer tells wrap_owned which field receives the result; optics_dealloc later
    // deletes it from there.
    return wrap_owned<OpticsObject<T>, &OpticsObject<T>::result>(optics_type<T>(), std::move(result));
}

// The parameter order must match the positions density_arguments reads, a[0] for data to a[4] for
// index, and the bare * makes index keyword-only. The DBSCAN entries are in parentheses because
// the comma between their template arguments would otherwise split the macro argument.
const FunctionRow kFunctions[] = {
    VORQ_FUNCTION("dbscan_f32(data, eps, min_points, distance, *, index)",
                  (&dbscan_entry<float, Density::dbscan>)),
    VORQ_FUNCTION("dbscan_f64(data, eps, min_points, distance, *, index)",
                  (&dbscan_entry<double, Density::dbscan>)),
    VORQ_FUNCTION("parallel_dbscan_f32(data, eps, min_points, distance, *, index)",
                  (&dbscan_entry<float, Density::parallel_dbscan>)),
    VORQ_FUNCTION("parallel_dbscan_f64(data, eps, min_points, distance, *, index)",
                  (&dbscan_entry<double, Density::parallel_dbscan>)),
    VORQ_FUNCTION("optics_f32(data, eps, min_points, distance, *, index)", &optics_entry<float>),
    VORQ_FUNCTION("optics_f64(data, eps, min_points, distance, *, index)", &optics_entry<double>),
};

// The rows hold functions instead of finished types, so a type is created when its function is
// first called, not during static initialisation.
const ClassRow kClasses[] = {
    {"OpticsResultF32", &optics_type<float>},
    {"OpticsResultF64", &optics_type<double>},
};

}  // namespace

// The one name here with external linkage; both tables have static storage and outlive the
// returned Family.
Family density_family() { return Family{kFunctions, kClasses}; }

}  // namespace vorq::py
