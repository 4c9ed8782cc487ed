// The SearchIndex class, its eight builders and its batch query methods knn
// and radius_search.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "binding/args.hpp"
#include "binding/arrays.hpp"
#include "binding/list.hpp"
#include "binding/registry.hpp"
#include "binding/runner.hpp"
#include "binding/signals.hpp"
#include "core/memory.hpp"
#include "core/parallel.hpp"
#include "families.hpp"
#include "search/kdtree/kd_distance.hpp"
#include "search_index.hpp"

namespace vorq::py {
namespace {

// ---------------------------------------------------------------- metrics

// `name` (None: "euclidean") resolved by the parser of the index kind; an
// unknown name raises the parser's ValueError.
template <class T>
const Distance<T>& resolve_metric(IndexKind kind, PyObject* name) {
    const std::string lowered = name == nullptr || name == Py_None ? "euclidean" : lowercase_option(name);
    if (kind == IndexKind::kd_tree) {
        Result<const KdDistance<T>*> d = parse_kd_distance<T>(lowered);
        if (!d) throw value_error(std::move(d).error());
        return *d.value();
    }
    Result<const Distance<T>*> d = parse_distance<T>(lowered);
    if (!d) throw value_error(std::move(d).error());
    return *d.value();
}

// ---------------------------------------------------------------- builders

template <class T>
Ref finish_build(SearchIndexData<T>&& index) {
    return search_index_to_python(SearchIndexVariant(std::move(index)));
}

// Stored lists are searched on the pool from a worker thread, so Ctrl-C
// stops a long precompute with KeyboardInterrupt.
template <class T>
void run_precompute(SearchIndexData<T>& index, const MatrixView<T>& rows, std::uint64_t m) {
    run_interruptible([&]() -> Result<void> { return precompute_lists(index, rows, m); });
}

template <class T, IndexKind Kind>
Ref build_tree(Arguments& a) {
    constexpr bool seeded = Kind != IndexKind::kd_tree;
    ArrayHandle<T> data = array_argument<T>(a[0], "data", 2);
    if (a.present(1)) str_argument(a[1], "distance");
    std::uint64_t seed = 0;
    if constexpr (seeded) seed = optional_u64_argument(a[2], "seed").value_or(0);
    const std::optional<std::uint64_t> precompute =
        optional_u64_argument(a[seeded ? 3 : 2], "precompute");
    const Metric metric = resolve_metric<T>(Kind, a[1]).metric();
    const MatrixView<T>& view = data.view();
    if (Result<void> shape = check_build_shape(Kind, view.n_rows, view.n_cols); !shape)
        throw value_error(std::move(shape).error());

    SearchIndexData<T> index;
    std::optional<ContiguousMatrix<T>> rows;  // vantage-point and cover trees keep no copy
    run_inline([&] {
        if constexpr (Kind == IndexKind::kd_tree) {
            index = build_kd_index(view, metric);
            index.fingerprint = build_fingerprint(index.data.view());
        } else {
            rows.emplace(to_contiguous_rows(view));
            index = Kind == IndexKind::vp_tree ? build_vp_index(rows->view(), metric, seed)
                                               : build_cover_index(rows->view(), metric);
            index.fingerprint = build_fingerprint(rows->view());
        }
    });
    if (precompute) run_precompute(index, rows ? rows->view() : index.data.view(), *precompute);
    return finish_build(std::move(index));
}

template <class T>
Ref build_linear_scan(Arguments& a) {
    if (a.present(1)) str_argument(a[1], "distance");
    const std::optional<std::uint64_t> precompute = optional_u64_argument(a[2], "precompute");
    ArrayHandle<T> data = read_array<T>(a[0], 2, "data");
    const Metric metric = resolve_metric<T>(IndexKind::linear_scan, a[1]).metric();
    if (!precompute) return finish_build(build_linear_scan_index(data.view(), metric, false));
    // The index keeps its own row-major copy, so the pool never reads the
    // caller's array.
    SearchIndexData<T> index;
    run_inline([&] {
        index = build_linear_scan_index(data.view(), metric, true);
        index.fingerprint = build_fingerprint(index.data.view());
    });
    run_precompute(index, index.data.view(), *precompute);
    return finish_build(std::move(index));
}

constexpr auto kBuildVp32 = &build_tree<float, IndexKind::vp_tree>;
constexpr auto kBuildVp64 = &build_tree<double, IndexKind::vp_tree>;
constexpr auto kBuildCover32 = &build_tree<float, IndexKind::cover_tree>;
constexpr auto kBuildCover64 = &build_tree<double, IndexKind::cover_tree>;
constexpr auto kBuildKd32 = &build_tree<float, IndexKind::kd_tree>;
constexpr auto kBuildKd64 = &build_tree<double, IndexKind::kd_tree>;
constexpr auto kBuildScan32 = &build_linear_scan<float>;
constexpr auto kBuildScan64 = &build_linear_scan<double>;

// ------------------------------------------------------------ query front end

// The arrays and metric of one knn or radius_search call, checked against
// the index.
template <class T>
struct QueryInputs {
    std::optional<ArrayHandle<T>> data;
    std::optional<ArrayHandle<T>> query;
    const Distance<T>* metric = nullptr;
};

template <class T>
QueryInputs<T> query_inputs(const SearchIndexData<T>& index, PyObject* data, PyObject* query,
                            PyObject* distance) {
    QueryInputs<T> in;
    // A plain linear scan converts the query first.
    const bool plain_scan = index.kind == IndexKind::linear_scan && !index.precomputed;
    if (plain_scan) in.query.emplace(read_array<T>(query, 2, "query", ElementTypeOf::index));
    in.data.emplace(read_array<T>(data, 2, "data", ElementTypeOf::index));
    if (!plain_scan) in.query.emplace(read_array<T>(query, 2, "query", ElementTypeOf::index));
    // Every kind answers under the metric the call names, or refuses it
    // below; a scan, plain or with stored lists, can measure with any.
    in.metric = &resolve_metric<T>(index.kind, distance);
    const MatrixView<T>& d = in.data->view();
    if (auto text = query_mismatch(index, d.n_rows, d.n_cols, in.query->view().n_cols,
                                   in.metric->metric()))
        throw value_error(*text);
    require_build_values(index, d);
    return in;
}

// Runs row(block, i, data rows, query rows) for every query row on the
// pool, from a worker thread. The rows go in blocks of consecutive visiting
// positions (rows_per_block(n) each), one thread a block, so that a block
// can gather what its rows find in one buffer of its own. Rows read
// row-major copies of data and query (the arrays themselves when they
// already are row-major). Each row first tests the stop request; the call
// then fails with "interrupted".
template <class T, class Row>
void run_rows(const SearchIndexData<T>& index, const QueryInputs<T>& in, std::size_t rows_per_block,
              Row&& row) {
    run_interruptible([&]() -> Result<void> {
        const ContiguousMatrix<T> data = to_contiguous_rows(in.data->view());
        const ContiguousMatrix<T> query = to_contiguous_rows(in.query->view());
        const std::span<const std::uint32_t> order =
            query.n_rows() == index.n_rows ? visiting_order(index) : std::span<const std::uint32_t>{};
        const std::size_t n = query.n_rows();
        std::atomic<bool> stopped{false};
        parallel_for((n + rows_per_block - 1) / rows_per_block, [&](std::size_t b) {
            for (std::size_t s = b * rows_per_block; s < std::min(n, (b + 1) * rows_per_block); ++s) {
                if (stopped.load(std::memory_order_relaxed)) return;
                if (interrupt_flag_set()) {
                    stopped.store(true, std::memory_order_relaxed);
                    return;
                }
                const std::size_t i = order.empty() ? s : order[s];
                row(b, i, data.view(), query.row(i));
            }
        });
        if (stopped.load()) return error_text(kInterrupted);
        return {};
    });
}

// Enough blocks that the pool shares them as finely as it would share the
// rows themselves, and no more rows a block than keeps its buffer small.
std::size_t rows_per_block(std::size_t n_rows) {
    constexpr std::size_t kMostRowsPerBlock = 256;
    return std::clamp<std::size_t>(n_rows / (pool_size() * 16), 1, kMostRowsPerBlock);
}

// ---------------------------------------------------------------- knn

template <class T>
Ref knn_typed(const SearchIndexData<T>& index, Arguments& a, std::uint64_t k, bool exclude_self) {
    const QueryInputs<T> in = query_inputs(index, a[0], a[1], a[2]);
    const std::size_t n_queries = in.query->view().n_rows;
    if (k > static_cast<std::uint64_t>(std::numeric_limits<npy_intp>::max()))
        throw value_error("k = " + std::to_string(k) + " is too large for a result of shape (" +
                          std::to_string(n_queries) + ", k)");
    // The result is allocated before any search, so a size that cannot fit
    // fails at once (MemoryError naming it). Its padding is written on the
    // worker, in pieces: gigabytes take a while, and Ctrl-C must stop that too.
    std::vector<std::int64_t> indices;
    std::vector<T> distances;
    std::size_t cells = 0;
    try {
        cells = checked_mul(n_queries, static_cast<std::size_t>(k));
        checked_mul(cells, sizeof(std::int64_t) + sizeof(T));
        indices.reserve(cells);
        distances.reserve(cells);
    } catch (const std::bad_alloc&) {
        throw Error(PyExc_MemoryError,
                    std::string("cannot allocate the kNN result: int64 indices and ") +
                        (sizeof(T) == 8 ? "float64" : "float32") + " distances of shape (" +
                        std::to_string(n_queries) + ", " + std::to_string(k) + ") each");
    }
    run_interruptible([&]() -> Result<void> {
        constexpr std::size_t kPiece = std::size_t{1} << 20;
        while (indices.size() < cells) {
            if (interrupt_flag_set()) return error_text(kInterrupted);
            const std::size_t add = std::min(kPiece, cells - indices.size());
            indices.insert(indices.end(), add, std::int64_t{-1});
            distances.insert(distances.end(), add, std::numeric_limits<T>::infinity());
        }
        return {};
    });
    const std::size_t count = exclude_self && k < std::numeric_limits<std::size_t>::max() ? k + 1 : k;

    auto store = [&](std::size_t i, std::span<const Neighbor<T>> list) {
        std::int64_t* out_index = indices.data() + i * k;
        T* out_distance = distances.data() + i * k;
        std::size_t j = 0;
        for (const Neighbor<T>& e : list) {
            if (j == k) break;
            if (exclude_self && e.index == i) continue;
            out_index[j] = static_cast<std::int64_t>(e.index);
            out_distance[j] = e.distance;
            ++j;
        }
    };
    if (index.kind == IndexKind::kd_tree) {
        // The whole batch goes to the tree at once: it orders the rows and
        // reuses its collectors across them. The data hold the build values
        // (query_inputs checked their fingerprint), so the tree's cells bound
        // their points: a second pass comparing them with the tree's own
        // copy would read the data again for nothing.
        constexpr bool kBuildValues = true;
        run_interruptible([&]() -> Result<void> {
            const ContiguousMatrix<T> data = to_contiguous_rows(in.data->view());
            const ContiguousMatrix<T> query = to_contiguous_rows(in.query->view());
            const std::span<const std::uint32_t> order =
                query.n_rows() == index.n_rows ? visiting_order(index)
                                               : std::span<const std::uint32_t>{};
            if (!kd_tree_knn_each(std::get<KdTree<T>>(index.tree),
                                  kd_distance_of<T>(in.metric->metric()), data.view(),
                                  query.view(), count, order, kBuildValues, store))
                return error_text(kInterrupted);
            return {};
        });
    } else {
        run_rows(index, in, rows_per_block(n_queries),
                 [&](std::size_t, std::size_t i, const MatrixView<T>& data, std::span<const T> point) {
                     store(i, index_knn_point(index, point, data, *in.metric, count));
                 });
    }
    Ref index_array = array_from_vector(std::move(indices), n_queries, k);
    Ref distance_array = array_from_vector(std::move(distances), n_queries, k);
    return Ref::steal(check(PyTuple_Pack(2, index_array.get(), distance_array.get())));
}

Ref knn(SearchIndexObject* self, Arguments& a) {
    SharedBorrow borrow(self->borrow);
    str_argument(a[2], "distance");
    const std::uint64_t k = u64_argument(a[3], "k");
    const bool exclude_self = bool_argument(a[4], "exclude_self");
    return std::visit([&](const auto& index) { return knn_typed(index, a, k, exclude_self); },
                      *self->index);
}

// ------------------------------------------------------------ radius_search

template <class T>
Ref radius_typed(const SearchIndexData<T>& index, Arguments& a, double radius_value,
                 bool exclude_self) {
    const QueryInputs<T> in = query_inputs(index, a[0], a[1], a[2]);
    const T radius = round_radius<T>(radius_value);
    const std::size_t n_queries = in.query->view().n_rows;
    // A row's list goes to the buffer of its block, and the list itself is
    // freed at once on the thread that made it. Millions of small lists kept
    // until the end would each be a heap block of its own, and the allocator
    // would sort them all out, after they are freed, inside whichever large
    // allocation comes next (the pool's start of the next parallel loop, on
    // any call), with no stop test for as long as that takes.
    struct Span {
        std::size_t block, begin, end;
    };
    const std::size_t block_rows = rows_per_block(n_queries);
    std::vector<std::vector<Neighbor<T>>> found((n_queries + block_rows - 1) / block_rows);
    UninitVector<Span> spans = large_uninit_vector<Span>(n_queries);

    run_rows(index, in, block_rows,
             [&](std::size_t b, std::size_t i, const MatrixView<T>& data, std::span<const T> point) {
                 std::vector<Neighbor<T>> list = index_range_point(index, point, data, *in.metric, radius);
                 if (exclude_self)
                     std::erase_if(list, [i](const Neighbor<T>& e) { return e.index == i; });
                 std::vector<Neighbor<T>>& buffer = found[b];
                 spans[i] = Span{b, buffer.size(), buffer.size() + list.size()};
                 buffer.insert(buffer.end(), list.begin(), list.end());
             });

    // Two arrays a query, built with the lock held: as long as the search
    // itself when the lists are short, so it is checked for signals too.
    // Each is a view into one buffer of all the queries' values: an object
    // a query and no buffer of its own, so that the result is cheap to build
    // and to free, after a Ctrl-C included.
    std::size_t total = 0;
    for (const std::vector<Neighbor<T>>& buffer : found) total += buffer.size();
    std::vector<std::int64_t> ids;
    std::vector<T> ds;
    std::vector<std::size_t> ends;
    ids.reserve(total);
    ds.reserve(total);
    ends.reserve(n_queries);
    LockedWork work;
    for (const Span& span : spans) {
        work.add(1 + (span.end - span.begin));
        const Neighbor<T>* list = found[span.block].data();
        for (std::size_t e = span.begin; e < span.end; ++e) {
            ids.push_back(static_cast<std::int64_t>(list[e].index));
            ds.push_back(list[e].distance);
        }
        ends.push_back(ids.size());
    }
    for (std::vector<Neighbor<T>>& buffer : found) {
        work.add(1 + buffer.size());
        std::vector<Neighbor<T>>().swap(buffer);
    }
    const Ref ids_all = array_from_vector(std::move(ids));
    const Ref ds_all = array_from_vector(std::move(ds));
    FilledList index_list(n_queries), distance_list(n_queries);
    for (std::size_t i = 0, begin = 0; i < n_queries; begin = ends[i], ++i) {
        work.add(2 * LockedWork::kObjectUnits);
        index_list.push(array_view(ids_all, begin, ends[i] - begin));
        distance_list.push(array_view(ds_all, begin, ends[i] - begin));
    }
    return Ref::steal(check(PyTuple_Pack(2, index_list.finish().get(), distance_list.finish().get())));
}

Ref radius_search(SearchIndexObject* self, Arguments& a) {
    SharedBorrow borrow(self->borrow);
    str_argument(a[2], "distance");
    const double radius = f64_argument(a[3], "radius");
    const bool exclude_self = bool_argument(a[4], "exclude_self");
    return std::visit(
        [&](const auto& index) { return radius_typed(index, a, radius, exclude_self); },
        *self->index);
}

// ---------------------------------------------------------------- the class

template <FixedString Doc, auto Impl>
PyObject* method_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call_boundary([&]() -> PyObject* {
        static const Signature sig = Signature::parse(Doc.data);
        Arguments a = extract_arguments(sig, args, nargs, kwnames);
        return Impl(reinterpret_cast<SearchIndexObject*>(self), a).release();
    });
}

#define VORQ_METHOD(NAME, SIG, IMPL)                                                        \
    PyMethodDef {                                                                           \
        NAME,                                                                               \
            reinterpret_cast<PyCFunction>(                                                  \
                reinterpret_cast<void (*)()>(&method_entry<SIG "\n--\n\n", IMPL>)),         \
            METH_FASTCALL | METH_KEYWORDS, SIG "\n--\n\n"                                   \
    }

PyMethodDef kMethods[] = {
    VORQ_METHOD("knn", "knn($self, data, query, distance, k, exclude_self)", &knn),
    VORQ_METHOD("radius_search", "radius_search($self, data, query, distance, radius, exclude_self)",
                &radius_search),
    {nullptr, nullptr, 0, nullptr},
};

void search_index_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    auto* o = reinterpret_cast<SearchIndexObject*>(self);
    delete o->index;
    o->index = nullptr;
    o->borrow.~BorrowFlag();
    type->tp_free(self);
    Py_DECREF(type);
}

PyType_Slot kSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&search_index_dealloc)},
    {Py_tp_methods, kMethods},
    {0, nullptr},
};

// No constructor: instances come from the builders only.
PyType_Spec kSpec = {
    "_vorq.SearchIndex",
    sizeof(SearchIndexObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    kSlots,
};

const FunctionRow kFunctions[] = {
    VORQ_FUNCTION("build_vp_tree_f32(data, distance=None, seed=None, precompute=None)", kBuildVp32),
    VORQ_FUNCTION("build_vp_tree_f64(data, distance=None, seed=None, precompute=None)", kBuildVp64),
    VORQ_FUNCTION("build_cover_tree_f32(data, distance=None, seed=None, precompute=None)", kBuildCover32),
    VORQ_FUNCTION("build_cover_tree_f64(data, distance=None, seed=None, precompute=None)", kBuildCover64),
    VORQ_FUNCTION("build_kd_tree_f32(data, distance=None, precompute=None)", kBuildKd32),
    VORQ_FUNCTION("build_kd_tree_f64(data, distance=None, precompute=None)", kBuildKd64),
    VORQ_FUNCTION("build_linear_scan_f32(data, distance=None, precompute=None)", kBuildScan32),
    VORQ_FUNCTION("build_linear_scan_f64(data, distance=None, precompute=None)", kBuildScan64),
};

const ClassRow kClasses[] = {{"SearchIndex", &search_index_type}};

}  // namespace

PyTypeObject* search_index_type() {
    static PyTypeObject* type = nullptr;
    if (type == nullptr) type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&kSpec));
    return type;
}

Ref search_index_to_python(SearchIndexVariant&& index) {
    return wrap_owned<SearchIndexObject, &SearchIndexObject::index>(search_index_type(), std::move(index));
}

Family search_family() { return Family{kFunctions, kClasses}; }

}  // namespace vorq::py
