// HDBSCAN: the dense constructions (Prim and SLINK on mutual reachability)
// and the hierarchy classes with their extraction methods. Constructions
// run inline on the calling thread with the interpreter lock released; Ctrl-C
// ends them with KeyboardInterrupt.
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "binding/args.hpp"
#include "binding/arrays.hpp"
#include "binding/borrow.hpp"
#include "binding/dict.hpp"
#include "binding/distance_args.hpp"
#include "binding/errors.hpp"
#include "binding/list.hpp"
#include "binding/registry.hpp"
#include "binding/signals.hpp"
#include "cluster/hdbscan/extraction.hpp"
#include "cluster/hdbscan/hdbscan_common.hpp"
#include "cluster/hdbscan/index_hdbscan.hpp"
#include "core/interrupt.hpp"
#include "core/memory.hpp"
#include "families.hpp"
#include "index_cursor.hpp"
#include "search/tree_distance.hpp"
#include "search_index.hpp"

namespace vorq::py {
namespace {

// The memory layout of a Python instance. Instances come from hierarchy_to_python, so a method can
// rely on the pointer being set.
template <class T>
struct HierarchyObject {
    // Must stay the first member: the interpreter handles the object through a PyObject pointer,
    // and dealloc casts that pointer back to this struct.
    PyObject_HEAD
    HdbscanHierarchy<T>* hierarchy;  // owned; never changed once wrapped
    // Each method holds a shared borrow on this flag for its whole run, including the stretches
    // where the lock is released and other threads may call in.
    BorrowFlag borrow;
};

// Declared early because of a cycle: wrapping a hierarchy needs the type, the type needs the
// method table, and the methods need the object struct.
template <class T>
PyTypeObject* hierarchy_type();

// Creates a Python object, so it must be called with the lock held, that is, after released() has
// returned.
template <class T>
Ref hierarchy_to_python(HdbscanHierarchy<T>&& h) {
    return wrap_owned<HierarchyObject<T>, &HierarchyObject<T>::hierarchy>(hierarchy_type<T>(), std::move(h));
}

// ------------------------------------------------------- constructions

// Runs `compute` inline with the lock released and the interrupt state
// reset. Ctrl-C ends it with the exception the signal handler raised, as in
// every other family; any other error text becomes RuntimeError.
template <class F>
auto released(F&& compute) {
    // Comes before the run so that state left by an earlier call cannot end this one.
    reset_interrupt_state();
    auto out = run_inline(compute);
    // The closure reports failure as a Result and not by throwing. It is turned into an exception
    // only here, once run_inline has returned, and the value is moved out to avoid copying a whole
    // hierarchy.
    if (!out) throw runtime_error(std::move(out).error());
    return std::move(out).value();
}

// The construction is a template argument, so each algorithm becomes a plain function that fits in
// the function table. Those used here share one signature: rows, distance and core distances in,
// merge history out.
template <class T, Result<MergeHistory<T>> (*Construction)(const MatrixView<T>&,
                                                            const Distance<T>&,
                                                            const std::vector<T>&)>
Ref dense_entry(Arguments& a) {
    // Owns the borrow of the caller's array. The view taken from it below is used inside
    // released(), so this handle has to live until that returns.
    const ArrayHandle<T> array = array_argument<T>(a[0], "data", 2);
    const std::uint64_t min_points = u64_argument(a[1], "min_points");
    const Distance<T>* distance = distance_argument<T>(a[2], "distance");
    const MatrixView<T> data = array.view();
    if (data.n_rows == 0) throw value_error("number of points must be positive");
    if (min_points == 0) throw value_error("min_points must be greater than 0");
    HdbscanHierarchy<T> h = released([&]() -> Result<HdbscanHierarchy<T>> {
        // Placed inside the closure so that any copying into contiguous rows also happens with the
        // lock released.
        const ContiguousMatrix<T> rows = to_contiguous_rows(data);
        // Clamps to n + 1 and not to n, so a request above the number of points remains
        // recognisable as one: with 5 rows, 5 stays 5, while 6 and 1000 both give 6. It also keeps
        // the narrowing to size_t from wrapping.
        const std::size_t k =
            static_cast<std::size_t>(std::min<std::uint64_t>(min_points, data.n_rows + 1));
        // The core distances come first because the construction takes them as input, and they are
        // kept in the hierarchy afterwards.
        Result<std::vector<T>> core = compute_core_distances(rows.view(), *distance, k);
        if (!core) return error_text(std::move(core).error());
        Result<MergeHistory<T>> history = Construction(rows.view(), *distance, core.value());
        if (!history) return error_text(std::move(history).error());
        // Moving the core distances out is safe only at this point, since the construction has
        // read them by reference just before.
        return HdbscanHierarchy<T>{std::move(history).value(), std::move(core).value()};
    });
    return hierarchy_to_python(std::move(h));
}


// The constructions over a search index: (data, min_points, [slack,] *,
// distance, index). The index is checked here for what the call asks of it:
// a tree whose cursors order points by the call's metric, at every n, so
// that a call on one row is refused as a larger one would be, even by the
// forms that open no cursor for a single point.
template <class T, class Run>
Ref index_entry(Arguments& a, bool has_slack, bool slack_positive, Run&& run) {
    // A running position lets one body serve both signatures. With slack, the distance is argument
    // 3 and the index argument 4; without it they are arguments 2 and 3.
    std::size_t at = 0;
    const ArrayHandle<T> array = array_argument<T>(a[at++], "data", 2);
    const std::uint64_t min_points = u64_argument(a[at++], "min_points");
    // Stays 0 for the forms without slack, whose wrapper ignores the value.
    std::uint64_t slack = 0;
    if (has_slack) slack = u64_argument(a[at++], "slack");
    const Distance<T>* distance = distance_argument<T>(a[at++], "distance");
    const SearchIndexArg index = search_index_argument(a[at++], "index");
    const MatrixView<T> data = array.view();
    const std::size_t n = data.n_rows;
    if (n == 0) throw value_error("number of points must be positive");
    if (min_points == 0) throw value_error("min_points must be greater than 0");
    // Zero is refused only for the form that asks for it; the other slack form accepts 0.
    if (slack_positive && slack == 0) throw value_error("slack must be positive");
    // The result is a reference, read again below for the column count and row scale, so the index
    // argument must stay alive alongside it.
    const SearchIndexData<T>& built = require_index<T>(index, data, *distance, IndexUse::priority);
    require_ordering_cursor(built, distance->metric(), "HDBSCAN over a search index",
                            "hdbscan_prim");
    // The bound is exclusive: n equal to the limit is refused. It is tested before any distance is
    // computed, so an oversized input fails at once.
    if (n >= kLeafCacheMaxPoints)
        throw value_error("number of points must be below 2^31 for HDBSCAN over an index");
    // Computed once, from the metric and from properties of the built index, and then carried in
    // the search input for all searches of this call.
    const T distance_error =
        pruning_distance_error<T>(distance->metric(), built.n_cols, built.row_scale);
    const IndexVariantRef ref = variant_ref(index.variant());
    HdbscanHierarchy<T> h = released([&]() -> Result<HdbscanHierarchy<T>> {
        // From here the steps mirror dense_entry, except that the core distances are found through
        // the index and the construction receives a search input in place of bare rows.
        const ContiguousMatrix<T> rows = to_contiguous_rows(data);
        const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(min_points, n + 1));
        Result<std::vector<T>> core =
            compute_core_distances_with_index(index.variant(), rows.view(), *distance, k);
        if (!core) return error_text(std::move(core).error());
        // Holds a view of rows, which is local to this closure, and a pointer to the distance. The
        // history that a construction returns must therefore own its data.
        const IndexSearchInput<T> input{ref, rows.view(), distance, distance_error};
        // Slack is passed on in every case; the wrapper decides whether the construction sees it.
        Result<MergeHistory<T>> history = run(input, core.value(), slack);
        if (!history) return error_text(std::move(history).error());
        return HdbscanHierarchy<T>{std::move(history).value(), std::move(core).value()};
    });
    return hierarchy_to_python(std::move(h));
}

// For constructions that take a slack. The comparison below is made at compile time, so each
// instantiation has its rule fixed.
template <class T, Result<MergeHistory<T>> (*Construction)(const IndexSearchInput<T>&,
                                                            const std::vector<T>&, std::uint64_t)>
Ref slack_index_entry(Arguments& a) {
    // Only the buffered search needs room for at least one candidate.
    constexpr bool positive = Construction == &buffered_search_hdbscan<T>;
    // The first flag makes index_entry read a slack argument, which moves distance and index one
    // position back.
    return index_entry<T>(a, true, positive,
                          [](const IndexSearchInput<T>& in, const std::vector<T>& core,
                             std::uint64_t slack) { return Construction(in, core, slack); });
}

template <class T, Result<MergeHistory<T>> (*Construction)(const IndexSearchInput<T>&,
                                                            const std::vector<T>&)>
Ref plain_index_entry(Arguments& a) {
    // The lambda accepts the slack only to fit the common call and drops it. Both flags are false,
    // so no slack is read or checked.
    return index_entry<T>(a, false, false,
                          [](const IndexSearchInput<T>& in, const std::vector<T>& core,
                             std::uint64_t) { return Construction(in, core); });
}

// ------------------------------------------------------- the classes

template <class T>
using Object = HierarchyObject<T>;

// Built with the lock held, a dict a node: checked for signals as it goes,
// like the extraction before it. Every node's two arrays are views into the
// two buffers the extraction made (members, children), its keys are made
// once: a node is four small objects, which a stop frees fast too.
template <class T>
Ref hierarchy_dict(ExtractedHierarchy<T>&& h) {
    // Taken before the moves below. Only members and children are moved out at first; the
    // distances, the end offsets and the roots are still read from h later.
    const std::size_t count = h.size();
    const Ref members = labels_array(std::move(h.members));
    const Ref children = labels_array(std::move(h.children));
    const Ref distance_key = dict_key("distance"), members_key = dict_key("members"),
              children_key = dict_key("children");
    FilledList nodes(count);
    LockedWork work;
    for (std::size_t k = 0; k < count; ++k) {
        // Charges four objects per node: the dict, the float and the two array views. This
        // accounting is what drives the signal checks in the loop.
        work.add(4 * LockedWork::kObjectUnits);
        // The ends are cumulative, so a node starts where the previous one stopped. With
        // member_ends of 3 and 5, node 0 covers entries 0 to 2 and node 1 starts at 3 with length
        // 5 - 3 = 2. Node 0 has no predecessor and starts at 0.
        const std::size_t member_begin = k == 0 ? 0 : h.member_ends[k - 1];
        const std::size_t child_begin = k == 0 ? 0 : h.child_ends[k - 1];
        Ref d = new_dict();
        // A Python float is a double, so single-precision heights are widened, which does not
        // change their value.
        dict_set_item(d, distance_key, py_float(static_cast<double>(h.distances[k])));
        dict_set_item(d, members_key, array_view(members, member_begin, h.member_ends[k] - member_begin));
        dict_set_item(d, children_key, array_view(children, child_begin, h.child_ends[k] - child_begin));
        nodes.push(std::move(d));
    }
    return ordered_dict({{"nodes", nodes.finish()}, {"roots", labels_array(std::move(h.roots))}});
}

// Shared by the two extractions that return a hierarchy. It runs before their run_inline call, so
// bad input is refused before any extraction work.
template <class T>
void require_tree_input(const HdbscanHierarchy<T>& h, std::uint64_t min_cluster_size) {
    if (min_cluster_size == 0) throw value_error("min_cluster_size must be positive");
    if (auto text = extraction_mismatch(h)) throw value_error(*text);
}

std::size_t as_count(std::uint64_t v) {
    return static_cast<std::size_t>(v);
}

// Returns a copy because the object keeps its own values for later calls:
// extract_clusters_with_noise takes the number of points from this vector. Writing to the returned
// array leaves the hierarchy unchanged.
template <class T>
Ref core_distances(Object<T>* self, Arguments&) {
    SharedBorrow borrow(self->borrow);
    return array_from_vector(copy_holding_lock<T>(self->hierarchy->core_distances));
}

// The extractions and conversions of a hierarchy visit every merge: they run
// inline with the lock released, and their passes poll by work done.
template <class T>
Ref to_scipy_linkage(Object<T>* self, Arguments&) {
    SharedBorrow borrow(self->borrow);
    const MergeHistory<T>& h = self->hierarchy->history;
    const std::size_t m = h.size();
    // The multiplication is checked because the product sizes the buffer; a wrapped value would
    // make it too small for the writes below.
    const std::size_t cells = checked_mul(m, 4);
    std::vector<T> z = run_inline([&] {
        std::vector<T> z = zeroed_vector_polled<T>(cells, &throw_if_interrupted);
        for_polled_blocks(m, kWorkPerPoll, &throw_if_interrupted, [&](std::size_t begin, std::size_t end) {
            for (std::size_t j = begin; j < end; ++j) {
                // Row-major layout with four cells a merge: merge 2 fills cells 8 to 11 with its
                // two ids, its height and its size. One array holds all columns, so the integers
                // are converted to T.
                z[4 * j] = static_cast<T>(h.idx1()[j]);
                z[4 * j + 1] = static_cast<T>(h.idx2()[j]);
                z[4 * j + 2] = h.heights()[j];
                z[4 * j + 3] = static_cast<T>(h.sizes()[j]);
            }
        });
        return z;
    });
    // Gives the flat buffer its shape of m rows by 4 columns; a hierarchy without merges yields an
    // empty array of shape (0, 4).
    return array_from_vector(std::move(z), m, 4);
}

template <class T>
Ref extract_hdbscan_method(Object<T>* self, Arguments& a) {
    // Taken before the arguments are converted and held until the result is built, so it covers
    // the whole time the hierarchy is read.
    SharedBorrow borrow(self->borrow);
    const std::uint64_t mcs = u64_argument(a[0], "min_cluster_size");
    const bool hierarchical = bool_argument(a[1], "hierarchical");
    require_tree_input(*self->hierarchy, mcs);
    // Calls run_inline directly and not released(), because the extraction returns its value
    // itself and there is no Result to unwrap.
    HdbscanExtraction<T> e =
        run_inline([&] { return extract_hdbscan(*self->hierarchy, as_count(mcs), hierarchical); });
    Ref out = Ref::steal(check(PyDict_New()));
    // PyDict_SetItemString takes its own reference and does not steal one, so the temporary Ref
    // may drop its reference at the end of the statement.
    check_status(PyDict_SetItemString(out.get(), "hierarchy", hierarchy_dict(std::move(e.hierarchy)).get()));
    check_status(
        PyDict_SetItemString(out.get(), "glosh", array_from_vector(std::move(e.glosh)).get()));
    return out;
}

template <class T>
Ref extract_simplified_method(Object<T>* self, Arguments& a) {
    SharedBorrow borrow(self->borrow);
    const std::uint64_t mcs = u64_argument(a[0], "min_cluster_size");
    require_tree_input(*self->hierarchy, mcs);
    // The extraction finishes inside run_inline before hierarchy_dict starts, as building the
    // dicts needs the lock.
    return hierarchy_dict(run_inline([&] { return extract_simplified(*self->hierarchy, as_count(mcs)); }));
}

template <class T>
Ref extract_clusters_with_noise_method(Object<T>* self, Arguments& a) {
    SharedBorrow borrow(self->borrow);
    const std::uint64_t k = u64_argument(a[0], "num_clusters");
    const std::uint64_t mcs = u64_argument(a[1], "min_cluster_size");
    // Zero is refused up front for both counts, since the clamp below limits only large values.
    if (k == 0) throw value_error("num_clusters must be positive");
    if (mcs == 0) throw value_error("min_cluster_size must be positive");
    // There is one core distance per point, so this is the number of points.
    const std::size_t n = self->hierarchy->core_distances.size();
    // Counts beyond n all mean "every point": clamp them into the signed range.
    std::vector<std::int64_t> labels = run_inline([&] {
        // With 10 points, a k of 10 stays 10 and a k of 500 becomes 11. Only the merge history is
        // passed on; the core distances serve just to find n.
        return extract_clusters_with_noise(self->hierarchy->history,
                                           as_count(std::min<std::uint64_t>(k, n + 1)),
                                           as_count(std::min<std::uint64_t>(mcs, n + 1)));
    });
    return array_from_vector(std::move(labels));
}

template <class T>
void dealloc(PyObject* self) {
    // Read before the memory is freed, because self may not be touched after tp_free.
    PyTypeObject* type = Py_TYPE(self);
    auto* o = reinterpret_cast<Object<T>*>(self);
    delete o->hierarchy;
    o->hierarchy = nullptr;
    // The memory comes from Python's allocator, so no C++ destructor runs by itself and the flag
    // has to be destroyed by hand before the memory goes back.
    o->borrow.~BorrowFlag();
    type->tp_free(self);
    // An instance of a heap type holds a reference to its type. Dropping it comes last because
    // tp_free is still reached through the type; leaving it out would leak one reference per
    // object.
    Py_DECREF(type);
}

// Needs static storage: the type's method descriptors keep pointing at these entries after
// creation. The row of nulls marks the end of the table.
template <class T>
PyMethodDef kMethods[] = {
    VORQ_METHOD_DEF("core_distances", "core_distances($self)", &core_distances<T>),
    VORQ_METHOD_DEF("to_scipy_linkage", "to_scipy_linkage($self)", &to_scipy_linkage<T>),
    VORQ_METHOD_DEF("extract_hdbscan", "extract_hdbscan($self, min_cluster_size, hierarchical)",
                    &extract_hdbscan_method<T>),
    VORQ_METHOD_DEF("extract_simplified", "extract_simplified($self, min_cluster_size)",
                    &extract_simplified_method<T>),
    VORQ_METHOD_DEF("extract_clusters_with_noise",
                    "extract_clusters_with_noise($self, num_clusters, min_cluster_size)",
                    &extract_clusters_with_noise_method<T>),
    {nullptr, nullptr, 0, nullptr},
};

template <class T>
PyType_Slot kSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc<T>)},
    {Py_tp_methods, kMethods<T>},
    {0, nullptr},
};

// The part of the name before the dot becomes the class's __module__. Instantiation from Python is
// disallowed because such an object would have a null hierarchy, which the methods dereference
// without a test.
template <class T>
PyType_Spec kSpec = {
    std::is_same_v<T, float> ? "_vorq.HdbscanHierarchyF32" : "_vorq.HdbscanHierarchyF64",
    sizeof(Object<T>),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    kSlots<T>,
};

// Creates the type on first use and caches it, once for each T, so every caller gets the same
// class. If creation fails, null is returned and stored, and the next call tries again. It must be
// called with the lock held.
template <class T>
PyTypeObject* hierarchy_type() {
    static PyTypeObject* type = nullptr;
    if (type == nullptr) type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&kSpec<T>));
    return type;
}

// Each algorithm is listed once per element type. The extra parentheses around the entries keep
// the comma in their template arguments from splitting the macro's arguments.
const FunctionRow kFunctions[] = {
    VORQ_FUNCTION("hdbscan_prim_f32(data, min_points, distance)",
                  (&dense_entry<float, &hdbscan_prim<float>>)),
    VORQ_FUNCTION("hdbscan_prim_f64(data, min_points, distance)",
                  (&dense_entry<double, &hdbscan_prim<double>>)),
    VORQ_FUNCTION("slink_hdbscan_f32(data, min_points, distance)",
                  (&dense_entry<float, &slink_hdbscan<float>>)),
    VORQ_FUNCTION("slink_hdbscan_f64(data, min_points, distance)",
                  (&dense_entry<double, &slink_hdbscan<double>>)),
    VORQ_FUNCTION("buffered_search_hdbscan_f32(data, min_points, slack, *, distance, index)",
                  (&slack_index_entry<float, &buffered_search_hdbscan<float>>)),
    VORQ_FUNCTION("buffered_search_hdbscan_f64(data, min_points, slack, *, distance, index)",
                  (&slack_index_entry<double, &buffered_search_hdbscan<double>>)),
    VORQ_FUNCTION("lazy_buffered_search_hdbscan_f32(data, min_points, slack, *, distance, index)",
                  (&slack_index_entry<float, &lazy_buffered_search_hdbscan<float>>)),
    VORQ_FUNCTION("lazy_buffered_search_hdbscan_f64(data, min_points, slack, *, distance, index)",
                  (&slack_index_entry<double, &lazy_buffered_search_hdbscan<double>>)),
    VORQ_FUNCTION("restarting_search_hdbscan_f32(data, min_points, *, distance, index)",
                  (&plain_index_entry<float, &restarting_search_hdbscan<float>>)),
    VORQ_FUNCTION("restarting_search_hdbscan_f64(data, min_points, *, distance, index)",
                  (&plain_index_entry<double, &restarting_search_hdbscan<double>>)),
    VORQ_FUNCTION("boruvka_searchers_hdbscan_f32(data, min_points, *, distance, index)",
                  (&plain_index_entry<float, &boruvka_searchers_hdbscan<float>>)),
    VORQ_FUNCTION("boruvka_searchers_hdbscan_f64(data, min_points, *, distance, index)",
                  (&plain_index_entry<double, &boruvka_searchers_hdbscan<double>>)),
    VORQ_FUNCTION("heap_of_searchers_hdbscan_f32(data, min_points, *, distance, index)",
                  (&plain_index_entry<float, &heap_of_searchers_hdbscan<float>>)),
    VORQ_FUNCTION("heap_of_searchers_hdbscan_f64(data, min_points, *, distance, index)",
                  (&plain_index_entry<double, &heap_of_searchers_hdbscan<double>>)),
};

// The rows hold the accessor functions and not the types, so a type is created only when its
// accessor is called, and the module and hierarchy_to_python share the cached one.
const ClassRow kClasses[] = {
    {"HdbscanHierarchyF32", &hierarchy_type<float>},
    {"HdbscanHierarchyF64", &hierarchy_type<double>},
};

}  // namespace

Family hdbscan_family() { return Family{kFunctions, kClasses}; }

}  // namespace vorq::py
