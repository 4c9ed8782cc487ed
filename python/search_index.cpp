// Borrowing a SearchIndex argument and checking it against the call that
// uses it, on the calling thread.
#include "search_index.hpp"

#include <string>
#include <type_traits>

#include "binding/args.hpp"
#include "binding/signals.hpp"
#include "core/fingerprint.hpp"

namespace vorq::py {

// Guards calls that bring a prebuilt index: search_index_argument turns the Python object into a
// borrowed handle, and require_index then tests element type, index kind, shape, metric and
// finally the data values. query_mismatch and require_build_values also serve the SearchIndex
// query methods. The fingerprint has to read the data, so it comes after the cheaper tests.
// query_mismatch returns its text instead of throwing, which lets each caller add its own prefix.
const char* metric_name(Metric m) {
    // The enumerator's value indexes this table with no bounds check, so the names must keep the
    // order of Metric's enumerators, and a new metric needs its name at the matching position.
    static constexpr const char* kNames[] = {
        "euclidean",  "sqeuclidean", "manhattan",   "chebyshev",      "cosine",
        "arccosine",  "canberra",    "braycurtis",  "hellinger",      "clark",
        "chi",        "chi_squared", "jensen_shannon", "jeffrey",     "histogram_intersection",
    };
    return kNames[static_cast<std::size_t>(m)];
}

namespace {
std::string shape_text(std::size_t rows, std::size_t cols) {
    return "(" + std::to_string(rows) + ", " + std::to_string(cols) + ")";
}
}  // namespace

// Returns the text of the first mismatch, or nullopt when the call fits. For an index built over
// (100, 3), data of shape (100, 4) with a 4-column query gives the shape text, although query and
// data agree with each other.
template <class T>
std::optional<std::string> query_mismatch(const SearchIndexData<T>& index, std::size_t data_rows,
                                          std::size_t data_cols, std::optional<std::size_t> query_cols,
                                          Metric metric) {
    if (index.knows_shape() && (data_rows != index.n_rows || data_cols != index.n_cols)) {
        return "data has shape " + shape_text(data_rows, data_cols) +
               " but the index was built over data of shape " +
               shape_text(index.n_rows, index.n_cols) + "; pass the array the index was built from";
    }
    if (query_cols && *query_cols != data_cols) {
        return "query has " + std::to_string(*query_cols) + " columns but data has " +
               std::to_string(data_cols);
    }
    if (!index.searches_with(metric)) {
        return std::string("the index was built with distance '") + metric_name(index.metric) +
               "' and cannot search with '" + metric_name(metric) +
               "'; build an index for that distance";
    }
    return std::nullopt;
}

// The builders and require_build_values both call this, so the stored and the fresh fingerprint
// come from the same computation and can be compared directly.
template <class T>
std::uint64_t build_fingerprint(const MatrixView<T>& data) {
    Result<std::uint64_t> fingerprint = value_fingerprint(data);
    if (!fingerprint) throw runtime_error(std::move(fingerprint).error());
    return fingerprint.value();
}

template <class T>
void require_build_values(const SearchIndexData<T>& index, const MatrixView<T>& data,
                          const std::string& prefix) {
    // An index that does not know its shape is not compared, and the data are not read here.
    if (!index.knows_shape()) return;
    // The pass over the data runs inline on the calling thread, so signal checks are enabled first
    // to let Ctrl-C be noticed during it.
    enable_signal_checks();
    const std::uint64_t fingerprint = run_inline([&] { return build_fingerprint(data); });
    // Catches an array of the right shape whose values differ from those at build time, which the
    // shape test in query_mismatch lets through.
    if (fingerprint != index.fingerprint) throw value_error(prefix + kOtherDataText);
}

// The text a user meets first when they have no index yet: it names the
// builders, which no signature shows.
constexpr const char* kIndexNote =
    "expected a SearchIndex built over the data: build one first, e.g. "
    "tree = _vorq.build_vp_tree_f64(x, \"euclidean\") (or build_cover_tree_*, build_kd_tree_*, "
    "build_linear_scan_* with precompute; the _f32 builders for float32 data), and pass index=tree";

SearchIndexArg search_index_argument(PyObject* o, const char* name) {
    PyTypeObject* type = search_index_type();
    // A null type means PyType_FromSpec failed with its exception already set, and throw_raised
    // passes that on.
    if (type == nullptr) throw_raised();
    if (!PyObject_TypeCheck(o, type))
        throw_with_note(PyExc_TypeError, std::string("argument '") + name + "': " + not_an_instance(o, "SearchIndex"),
                        kIndexNote);
    // This cast is valid only after the type check above, since the fields of SearchIndexObject
    // are read directly.
    auto* self = reinterpret_cast<SearchIndexObject*>(o);
    return SearchIndexArg(Ref::borrow(o), *self->index, self->borrow);
}

template <class T>
const SearchIndexData<T>& require_index(const SearchIndexArg& arg, const MatrixView<T>& data,
                                        const Distance<T>& metric, IndexUse use,
                                        const char* name, const char* family, const char* kinds) {
    const std::string prefix = std::string("argument '") + name + "': ";
    const auto* index = std::get_if<SearchIndexData<T>>(&arg.variant());
    if (index == nullptr) {
        // The index holds either float or double, so a failed get_if for double means float data:
        // the text names the other type as held and T as wanted.
        constexpr bool wide = std::is_same_v<T, double>;
        throw type_error(prefix + "the index holds " + (wide ? "float32" : "float64") +
                         " data but this function works on " + (wide ? "float64" : "float32") +
                         "; build the index with the " + (wide ? "_f64" : "_f32") + " builder");
    }
    // Priority use is left to the next test, which has its own message. With family "outlier" and
    // knn use, the text reads "cannot be used for outlier kNN".
    if (index->kind == IndexKind::linear_scan && use != IndexUse::priority && !index->precomputed) {
        throw value_error(prefix + "LinearScan SearchIndex cannot be used for " +
                          (family != nullptr ? std::string(family) + " " : std::string()) +
                          (use == IndexUse::knn ? "kNN" : "range search") + "; use " + kinds);
    }
    // Stored lists make no difference here: a linear scan is refused for priority search whether
    // precomputed or not.
    if (index->kind == IndexKind::linear_scan && use == IndexUse::priority) {
        throw value_error(prefix +
                          "LinearScan index does not support priority search; use VPTree or CoverTree");
    }
    if (index->kind == IndexKind::kd_tree && use == IndexUse::priority) {
        throw value_error(prefix +
                          "KdTree does not support arbitrary distance metrics for priority search; "
                          "use VPTree or CoverTree");
    }
    // There is no separate query array at this point, so nullopt skips the column test.
    if (auto text = query_mismatch(*index, data.n_rows, data.n_cols, std::nullopt, metric.metric()))
        throw value_error(prefix + *text);
    require_build_values(*index, data, prefix);
    return *index;
}

// The template bodies live in this source file, so other files can link only to the element types
// instantiated here.
#define VORQ_INSTANTIATE(T)                                                                        \
    template std::optional<std::string> query_mismatch<T>(const SearchIndexData<T>&, std::size_t,   \
                                                          std::size_t, std::optional<std::size_t>,  \
                                                          Metric);                                  \
    template const SearchIndexData<T>& require_index<T>(const SearchIndexArg&, const MatrixView<T>&, \
                                                        const Distance<T>&, IndexUse, const char*,  \
                                                        const char*, const char*);                  \
    template void require_build_values<T>(const SearchIndexData<T>&, const MatrixView<T>&,         \
                                          const std::string&);                                      \
    template std::uint64_t build_fingerprint<T>(const MatrixView<T>&);
VORQ_INSTANTIATE(float)
VORQ_INSTANTIATE(double)
#undef VORQ_INSTANTIATE

}  // namespace vorq::py
