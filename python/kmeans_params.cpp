// KMeansParams, the resolution of its init and seed, and the k-means result
// tuple.
#include <cmath>
#include <cstddef>
#include <string>

#include "binding/args.hpp"
#include "binding/arrays.hpp"
#include "binding/registry.hpp"
#include "binding/finite.hpp"
#include "cluster/kmeans/driver/centre_update.hpp"
#include "families.hpp"
#include "kmeans_common.hpp"

namespace vorq::py {
namespace {

// Holds the Python object that carries k-means settings, and the steps between it and a run. The
// object stores what it is given: k, the init name and the array shape are judged only when an
// entry calls parse_kmeans_init and then validate_kmeans_k, because they depend on the data.
// kmeans_params_argument keeps the object borrowed during the call, so no setter can change it
// under a running body. The worker then scans the input for non-finite values, and
// kmeans_result_to_python builds the returned tuple.
constexpr const char* kClassDoc =
    "KMeansParams(k, max_iter=300, tol=1e-4, seed=None, init=None)\n--\n\n"
    "Shared parameters for all k-means variants.\n\n"
    "Not all variants use every field: `steps`, if exposed, is algorithm-specific and passed\n"
    "separately. The common fields are k, max_iter, tol, seed, and init.";

KMeansParamsObject* as_params(PyObject* self) { return reinterpret_cast<KMeansParamsObject*>(self); }

std::optional<std::uint64_t> convert_seed(PyObject* v) {
    if (v == nullptr || v == Py_None) return std::nullopt;
    return u64_argument(v, "seed");
}

// Every conversion comes before tp_alloc, so a bad argument leaves no half-built object to
// release.
PyObject* params_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return call_boundary([&]() -> PyObject* {
        // Parsed on the first call and kept. The defaults in this text are not what fills the
        // fields: 300 and 1e-4 are written again in the conversions below and in kClassDoc, so a
        // changed default must be changed in all three.
        static const Signature sig = [] {
            Signature s = Signature::parse("KMeansParams(k, max_iter=300, tol=1e-4, seed=None, init=None)");
            s.name = "KMeansParams.__new__";
            return s;
        }();
        std::vector<PyObject*> storage;
        Ref kwnames;
        Arguments a = extract_arguments(sig, args, kwargs, storage, kwnames);
        const std::uint64_t k = u64_argument(a[0], "k");
        // A null slot means the argument was omitted. An explicit None is not null and goes to
        // u64_argument like any other value.
        const std::uint64_t max_iter = a[1] != nullptr ? u64_argument(a[1], "max_iter") : 300;
        const double tol = a[2] != nullptr ? f64_argument(a[2], "tol") : 1e-4;
        const std::optional<std::uint64_t> seed = convert_seed(a[3]);
        PyObject* init = a.present(4) ? a[4] : nullptr;

        // Allocating through `type` gives a subclass instance its full size. The memory comes
        // zeroed, so `init` is already null if the garbage collector visits the object before the
        // fields are set.
        PyObject* self = type->tp_alloc(type, 0);
        if (self == nullptr) throw_raised();
        auto* p = as_params(self);
        p->k = k;
        p->max_iter = max_iter;
        p->tol = tol;
        p->has_seed = seed.has_value();
        p->seed = seed.value_or(0);
        // The argument slot does not give its reference away, so the object takes its own; the X
        // form accepts the null of an absent init.
        Py_XINCREF(init);
        p->init = init;
        // tp_alloc runs no C++ constructors, so the flag is constructed in place before anyone can
        // borrow the object.
        new (&p->borrow) BorrowFlag();
        return self;
    });
}

// `init` may be any Python object, including one that leads back to this instance, so the
// collector must see it. The type is visited too, because an instance of a heap type owns a
// reference to its type.
int params_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(as_params(self)->init);
    Py_VISIT(Py_TYPE(self));
    return 0;
}

// Py_CLEAR nulls the field before dropping the reference, so code run by that release finds no
// dangling pointer, and the second call from params_dealloc does nothing.
int params_clear(PyObject* self) {
    Py_CLEAR(as_params(self)->init);
    return 0;
}

// Untracking comes first so that the collector cannot visit an object being torn down. The type is
// read before the memory is freed, and its reference is dropped last, since tp_free is still
// reached through it.
void params_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    params_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

// Getters read under a shared borrow; setters convert first, then store under
// the exclusive borrow.
template <class Read>
PyObject* getter(PyObject* self, Read read) {
    return call_boundary([&]() -> PyObject* {
        SharedBorrow borrow(as_params(self)->borrow);
        return read(*as_params(self));
    });
}

// A failed conversion leaves the old value in place, as the store has not begun. During a k-means
// call on the same object the exclusive borrow fails, and the setter returns -1 with the error
// set.
template <class Convert, class Store>
int setter(PyObject* self, PyObject* value, Convert convert, Store store) {
    PyObject* r = call_boundary([&]() -> PyObject* {
        // Python calls a setter with a null value for `del params.k`; this must be caught before
        // `convert` sees it.
        if (value == nullptr) throw Error(PyExc_AttributeError, "property has no deleter");
        auto converted = convert(value);
        ExclusiveBorrow borrow(as_params(self)->borrow);
        store(*as_params(self), converted);
        // None serves only as a non-null sign of success; its reference is dropped below.
        Py_RETURN_NONE;
    });
    if (r == nullptr) return -1;
    Py_DECREF(r);
    return 0;
}

PyObject* get_k(PyObject* s, void*) {
    return getter(s, [](KMeansParamsObject& p) { return check(PyLong_FromUnsignedLongLong(p.k)); });
}
int set_k(PyObject* s, PyObject* v, void*) {
    return setter(s, v, [](PyObject* o) { return u64_argument(o, "k"); },
                  [](KMeansParamsObject& p, std::uint64_t x) { p.k = x; });
}
PyObject* get_max_iter(PyObject* s, void*) {
    return getter(s, [](KMeansParamsObject& p) { return check(PyLong_FromUnsignedLongLong(p.max_iter)); });
}
int set_max_iter(PyObject* s, PyObject* v, void*) {
    return setter(s, v, [](PyObject* o) { return u64_argument(o, "max_iter"); },
                  [](KMeansParamsObject& p, std::uint64_t x) { p.max_iter = x; });
}
PyObject* get_tol(PyObject* s, void*) {
    return getter(s, [](KMeansParamsObject& p) { return check(PyFloat_FromDouble(p.tol)); });
}
int set_tol(PyObject* s, PyObject* v, void*) {
    return setter(s, v, [](PyObject* o) { return f64_argument(o, "tol"); },
                  [](KMeansParamsObject& p, double x) { p.tol = x; });
}
PyObject* get_seed(PyObject* s, void*) {
    return getter(s, [](KMeansParamsObject& p) -> PyObject* {
        if (!p.has_seed) Py_RETURN_NONE;
        return check(PyLong_FromUnsignedLongLong(p.seed));
    });
}
// has_seed keeps None apart from a seed of 0 when the attribute is read back; the stored 0 is a
// filler when has_seed is false.
int set_seed(PyObject* s, PyObject* v, void*) {
    return setter(s, v, [](PyObject* o) { return convert_seed(o); },
                  [](KMeansParamsObject& p, std::optional<std::uint64_t> x) {
                      p.has_seed = x.has_value();
                      p.seed = x.value_or(0);
                  });
}
PyObject* get_init(PyObject* s, void*) {
    return getter(s, [](KMeansParamsObject& p) -> PyObject* {
        if (p.init == nullptr) Py_RETURN_NONE;
        return Py_NewRef(p.init);
    });
}
// Dropping the last reference to the old object can run Python code that uses this same instance,
// which would meet the exclusive borrow if it were still held.
int set_init(PyObject* s, PyObject* v, void*) {
    // The previous object is released after the store, outside the borrow.
    Ref old;
    // None becomes an empty Ref, so the field returns to null and parse_kmeans_init falls back to
    // "random".
    const int rc = setter(s, v, [](PyObject* o) { return o == Py_None ? Ref() : Ref::borrow(o); },
                          [&](KMeansParamsObject& p, Ref x) {
                              // `old` takes over the reference the field held and the field takes
                              // over the one in `x`, so neither count is touched inside the
                              // borrow.
                              old = Ref::steal(p.init);
                              p.init = x.release();
                          });
    return rc;
}

PyGetSetDef kGetSet[] = {
    {"k", get_k, set_k, "Number of clusters.", nullptr},
    {"max_iter", get_max_iter, set_max_iter, "Maximum number of iterations.", nullptr},
    {"tol", get_tol, set_tol,
     "Convergence tolerance (relative change in inertia or center shift).\n"
     "Stored as f64; cast to the algorithm's float type at call time.",
     nullptr},
    {"seed", get_seed, set_seed, "Optional RNG seed for reproducibility.", nullptr},
    {"init", get_init, set_init,
     "Initialization method: 'random', 'first', 'kmeans++', 'kgeometric++',\n"
     "or a 2-D numpy array of shape (k, d) for fixed initial centers.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The zero entry ends the list. Python takes the part of the doc text before the "--" line as the
// signature shown by inspection.
PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&params_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&params_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(&params_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(&params_clear)},
    {Py_tp_getset, kGetSet},
    {Py_tp_doc, const_cast<char*>(kClassDoc)},
    {0, nullptr},
};

// BASETYPE allows subclasses, which is why params_new allocates through the type it receives.
// HAVE_GC requires the traverse slot and the untracking in params_dealloc.
PyType_Spec kSpec = {
    "_vorq.KMeansParams",
    sizeof(KMeansParamsObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    kSlots,
};

const char* init_name(InitKind kind) {
    using K = InitKind;
    switch (kind) {
        case K::Random: return "random";
        case K::First: return "first";
        case K::KMeansPlusPlus: return "kmeans++";
        case K::KGeometricPlusPlus: return "kgeometric++";
        case K::Fixed: return "a fixed array";
    }
    return "?";
}

// Names must match exactly: "Random" is refused as unknown.
template <class T>
KMeansInit<T> init_from_name(std::string_view name, std::uint64_t seed) {
    using K = typename KMeansInit<T>::Kind;
    KMeansInit<T> init;
    if (name == "random") {
        init.kind = K::Random;
    } else if (name == "first") {
        init.kind = K::First;
    } else if (name == "kmeans++") {
        init.kind = K::KMeansPlusPlus;
    } else if (name == "kgeometric++") {
        init.kind = K::KGeometricPlusPlus;
    } else {
        throw value_error("unknown initialization method '" + std::string(name) +
                          "', valid options are 'random', 'first', 'kmeans++', 'kgeometric++'");
    }
    // 'first' gets no seeded generator; the other three start theirs from `seed`.
    if (init.kind != K::First) init.rng = pcg32_from_seed(seed);
    return init;
}

const ClassRow kClasses[] = {{"KMeansParams", &kmeans_params_type}};

}  // namespace

PyTypeObject* kmeans_params_type() {
    // Created once, on first use; a failure leaves the Python error set.
    static PyTypeObject* type = nullptr;
    // If creation fails the pointer stays null, so a later call tries again. Once made, the type
    // is kept for good.
    if (type == nullptr) type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&kSpec));
    return type;
}

// Instances of subclasses are accepted as well.
KMeansParamsArg kmeans_params_argument(PyObject* o) {
    PyTypeObject* type = kmeans_params_type();
    if (type == nullptr) throw_raised();
    if (!PyObject_TypeCheck(o, type))
        throw type_error("argument 'params': " + not_an_instance(o, "KMeansParams"));
    KMeansParamsArg arg;
    // The reference is taken before the borrow because the flag lives inside the object. Members
    // are destroyed in reverse order, so the borrow also ends before the reference that keeps its
    // flag alive.
    arg.object = Ref::borrow(o);
    arg.borrow.emplace(arg.params()->borrow);
    return arg;
}

// Checks go from absent to str to array, and each array check relies on the one before: the type
// and dimension test makes the cast and both PyArray_DIM reads valid.
template <class T>
KMeansInit<T> parse_kmeans_init(const KMeansParamsObject& params, std::size_t d) {
    // An absent seed means 0, so KMeansParams(3) and KMeansParams(3, seed=0) start the generator
    // alike.
    const std::uint64_t seed = params.has_seed ? params.seed : 0;
    PyObject* init = params.init;
    if (init == nullptr) return init_from_name<T>("random", seed);
    if (PyUnicode_Check(init)) return init_from_name<T>(as_str(init), seed);
    const std::uint64_t k = params.k;
    // The element type must be exactly T: a float64 array passed to an _f32 function is refused,
    // not converted.
    if (!is_array_of<T>(init, 2)) {
        constexpr int want = numpy_type_number<T>();
        const std::string expected =
            "a method name ('random', 'first', 'kmeans++', 'kgeometric++') or a (k, d) = (" +
            std::to_string(k) + ", " + std::to_string(d) + ") " +
            (want == NPY_FLOAT32 ? "float32" : "float64") + " array";
        throw_with_note(PyExc_ValueError, "init must be a string or a 2D numpy array",
                        rejected_array_note(init, 2, want, "init", expected, ""));
    }
    auto* a = reinterpret_cast<PyArrayObject*>(init);
    const auto rows = static_cast<std::size_t>(PyArray_DIM(a, 0));
    const auto cols = static_cast<std::size_t>(PyArray_DIM(a, 1));
    if (rows != k || cols != d) {
        throw value_error("init array must have shape (k, d) = (" + std::to_string(k) + ", " +
                          std::to_string(d) + "), got (" + std::to_string(rows) + ", " +
                          std::to_string(cols) + ")");
    }
    const auto item = static_cast<npy_intp>(sizeof(T));
    // Rows must lie packed in C order. For a (3, 2) float32 array the strides must be 8 and 4
    // bytes; its Fortran-ordered form has 4 and 12 and is refused. A dimension of length 1 is
    // never stepped along, so its stride is ignored, as are the strides of an empty array.
    if (k >= 1 && d >= 1 &&
        ((d != 1 && PyArray_STRIDE(a, 1) != item) ||
         (k != 1 && PyArray_STRIDE(a, 0) != item * static_cast<npy_intp>(d)))) {
        throw value_error("init array must be contiguous and owned by numpy");
    }
    KMeansInit<T> out;
    out.kind = KMeansInit<T>::Kind::Fixed;
    ArrayHandle<T> handle(init, 2);
    // The centres are copied because `handle` ends with this function while the result lives on
    // through the run.
    out.fixed = DenseMatrixView<T>(handle.view()).to_owned_contiguous();
    return out;
}

template <class T>
void validate_kmeans_k(const KMeansInit<T>& init, std::uint64_t k, std::size_t n) {
    // This applies to a fixed array too: one of shape (0, d) with k = 0 passes parse_kmeans_init
    // and is stopped here.
    if (k == 0) throw value_error("k must be at least 1, got 0");
    // With 3 points, k = 5 is refused for 'random', but a fixed array of 5 centres passes, as it
    // needs no rows from the data.
    if (init.draws_or_takes_rows() && k > n) {
        throw value_error("k = " + std::to_string(k) + " is larger than the number of points (" +
                          std::to_string(n) + "); initialization '" + init_name(init.kind) +
                          "' needs 1 <= k <= n");
    }
}

namespace {
// Only a fixed array brings values of its own to scan.
template <class T>
Result<void> require_finite_init(const KMeansInit<T>& init) {
    if (init.kind != InitKind::Fixed) return {};
    return require_finite(init.fixed.view(), "init");
}
// Data is scanned first, so when both hold a NaN the error names the data.
template <class T, class View>
Result<void> require_finite_data_and_init(const View& data, const KMeansInit<T>& init) {
    if (Result<void> r = require_finite(data, "data"); !r) return r;
    return require_finite_init(init);
}
}  // namespace

template <class T>
Result<void> require_finite_kmeans_input(const MatrixView<T>& data, const KMeansInit<T>& init,
                                         std::optional<bool>* far_values) {
    if (far_values == nullptr) return require_finite_data_and_init(data, init);
    // The same pass that looks for non-finite values also records the magnitude, so the data is
    // read once. `far_values` is written only after that scan succeeds, and large values in a
    // fixed init do not count towards it.
    MagnitudeReach<T> reach{kFarMagnitude<T>};
    if (Result<void> r = require_finite(data, "data", &reach); !r) return r;
    *far_values = reach.reached;
    return require_finite_init(init);
}
template <class T>
Result<void> require_finite_kmeans_input(const CsrMatrixView<T>& data, const KMeansInit<T>& init) {
    return require_finite_data_and_init(data, init);
}

// The tuple has five items for every algorithm, with None for a figure the body did not set, so
// callers can unpack it blindly. Each part is held by a Ref until packed, so a failure midway
// releases those already made.
template <class T>
Ref kmeans_result_to_python(KMeansResult<T>&& result) {
    Ref centers = array_from_matrix(std::move(result.centers));
    Ref labels = labels_array(std::move(result.labels));
    Ref n_iter = Ref::steal(check(PyLong_FromUnsignedLongLong(result.n_iter)));
    auto figure = [](const std::optional<T>& v) {
        return v ? Ref::steal(check(PyFloat_FromDouble(static_cast<double>(*v)))) : none();
    };
    Ref a = figure(result.value_a);
    Ref b = figure(result.value_b);
    return Ref::steal(check(PyTuple_Pack(5, centers.get(), labels.get(), n_iter.get(), a.get(), b.get())));
}

Family kmeans_params_family() { return Family{{}, kClasses}; }

// The header only declares these templates, so other source files link against the instantiations
// listed here. An element type added to VORQ_KMEANS_TYPES needs its own lines here as well.
template KMeansInit<float> parse_kmeans_init<float>(const KMeansParamsObject&, std::size_t);
template KMeansInit<double> parse_kmeans_init<double>(const KMeansParamsObject&, std::size_t);
template void validate_kmeans_k<float>(const KMeansInit<float>&, std::uint64_t, std::size_t);
template void validate_kmeans_k<double>(const KMeansInit<double>&, std::uint64_t, std::size_t);
template Result<void> require_finite_kmeans_input<float>(const MatrixView<float>&, const KMeansInit<float>&,
                                                          std::optional<bool>*);
template Result<void> require_finite_kmeans_input<double>(const MatrixView<double>&, const KMeansInit<double>&,
                                                           std::optional<bool>*);
template Result<void> require_finite_kmeans_input<float>(const CsrMatrixView<float>&,
                                                          const KMeansInit<float>&);
template Result<void> require_finite_kmeans_input<double>(const CsrMatrixView<double>&,
                                                           const KMeansInit<double>&);
template Ref kmeans_result_to_python<float>(KMeansResult<float>&&);
template Ref kmeans_result_to_python<double>(KMeansResult<double>&&);

}  // namespace vorq::py
