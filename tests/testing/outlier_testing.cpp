// The outlier framework's internals for pytest: the result conversion, the
// option parsers, the polynomial kernel's two bodies, the four neighbourhood
// operations over a real _vorq SearchIndex, and the entry frame with two
// stand-in detectors (k-distance scores) in its worker and inline forms.
#include <span>
#include <string>
#include <vector>

#include "binding/args.hpp"
#include "binding/arrays.hpp"
#include "binding/distance_args.hpp"
#include "binding/registry.hpp"
#include "math/kernels.hpp"
#include "intrinsic_dimensionality/estimators.hpp"
#include "outlier/idos.hpp"
#include "point_scores/neighborhoods.hpp"
#include "statistics/probability_weighted_moments.hpp"
#include "outlier/options.hpp"
#include "outlier_frame.hpp"
#include "search_index.hpp"

namespace vorq::py {

// The SearchIndex class of _vorq: its instances are read with the same
// object layout this module is compiled with.
PyTypeObject* search_index_type() {
    // Kept across calls, so the import and the attribute lookup run once. A failed lookup leaves
    // it null, and the next call tries again.
    static PyTypeObject* type = nullptr;
    if (type == nullptr) {
        // A null module means the import has set a Python exception; returning nullptr passes it
        // on to the caller.
        Ref module = Ref::steal(PyImport_ImportModule("_vorq"));
        if (!module) return nullptr;
        // PyObject_GetAttrString returns a new reference, which the static pointer holds and never
        // releases, so the type stays alive for later calls. If the attribute is missing, the
        // pointer stays null with the exception set.
        type = reinterpret_cast<PyTypeObject*>(PyObject_GetAttrString(module.get(), "SearchIndex"));
    }
    return type;
}

namespace {

// No detector runs here: the scores and the label go straight through outlier_result_new and the
// converter, so a test sees exactly what those two do with its input.
template <class T>
Ref outlier_result(Arguments& a) {
    ArrayHandle<T> scores = array_argument<T>(a[0], "scores", 1);
    const std::string label(str_argument(a[1], "label"));
    return outlier_result_to_python(outlier_result_new(scores.to_vector(), label));
}

// parse_option(parser, name): the kernel code, the ABOD degree, or the
// distribution code; ValueError with the parser's text.
Ref parse_option(Arguments& a) {
    const std::string_view parser = str_argument(a[0], "parser");
    // Called for its check alone, under the argument's own name; the returned view is dropped
    // because the parsers read the lowercased copy made next.
    str_argument(a[1], "name");
    const std::string lowered = lowercase_option(a[1]);
    std::uint64_t code = 0;
    if (parser == "density") {
        auto r = parse_density_kernel(lowered);
        if (!r) throw value_error(std::move(r).error());
        code = static_cast<std::uint64_t>(r.value());
    } else if (parser == "abod") {
        auto r = parse_abod_kernel<double>(lowered);
        if (!r) throw value_error(std::move(r).error());
        // One integer goes back to Python, so a scale other than 1 or an offset other than 0 would
        // be lost without a trace. It raises RuntimeError, which a test can tell from the
        // ValueError of an unknown name.
        if (r.value().scale != 1.0 || r.value().offset != 0.0) throw runtime_error("bad kernel record");
        code = r.value().degree;
    } else {
        // Every parser name other than "density" and "abod" ends up here, so a misspelt one is
        // read as a distribution too.
        auto r = parse_cop_distribution(lowered);
        if (!r) throw value_error(std::move(r).error());
        code = static_cast<std::uint64_t>(r.value());
    }
    return Ref::steal(check(PyLong_FromUnsignedLongLong(code)));
}

// poly_similarity_f32(x, y, name, body): body "auto", "avx_fma" (None
// without AVX and FMA) or "scalar".
template <class T>
Ref poly_similarity(Arguments& a) {
    ArrayHandle<T> x = array_argument<T>(a[0], "x", 1);
    ArrayHandle<T> y = array_argument<T>(a[1], "y", 1);
    str_argument(a[2], "name");
    auto kernel = parse_abod_kernel<T>(lowercase_option(a[2]));
    if (!kernel) throw value_error(std::move(kernel).error());
    const std::string_view body = str_argument(a[3], "body");
    const std::vector<T> xs = x.to_vector(), ys = y.to_vector();
    const PolynomialKernel<T>& k = kernel.value();
    T s;
    if (body == "avx_fma") {
        // The test must come before the call: a processor without these instructions would fault
        // on them. None lets the Python side tell "cannot run here" from a number.
        if (!cpu_has_avx_fma()) return none();
        s = k.similarity_avx_fma(xs, ys);
    } else if (body == "scalar") {
        s = k.similarity_scalar(xs, ys);
    } else {
        // Takes "auto" and any other text through the kernel's call operator, the same entry that
        // ordinary callers use.
        s = k(xs, ys);
    }
    // Widening a float to double is exact, so the f32 bodies can be compared bit for bit in
    // Python.
    return Ref::steal(check(PyFloat_FromDouble(static_cast<double>(s))));
}

// Turns each point's neighbour list into one array, of indices when `ids` is true and of distances
// otherwise. The lists are only read, so callers run it twice over the same lists to get both
// halves, in either order, and entry j of the two arrays describes the same neighbour.
template <class T>
Ref list_arrays(std::vector<std::vector<Neighbor<T>>>& lists, bool ids) {
    Ref out = Ref::steal(check(PyList_New(0)));
    for (auto& list : lists) {
        std::vector<std::int64_t> idx(list.size());
        std::vector<T> dist(list.size());
        for (std::size_t j = 0; j < list.size(); ++j) {
            idx[j] = static_cast<std::int64_t>(list[j].index);
            dist[j] = list[j].distance;
        }
        Ref item = ids ? array_from_vector(std::move(idx))
                       : array_from_vector(std::move(dist));
        // PyList_Append takes its own reference, so the list keeps the array alive after `item` is
        // released at the end of the turn.
        check_status(PyList_Append(out.get(), item.get()));
    }
    return out;
}

// T is named at the call and R is deduced from the result. A failed search becomes a RuntimeError;
// a good one is moved out, so the lists are not copied.
template <class T, class R>
R unwrap(Result<R>&& r) {
    if (!r) throw runtime_error(std::move(r).error());
    return std::move(r).value();
}

// neighborhoods_f64(data, distance, op, size, include_self, keep_k=0, *, index):
// op "knn" (size = query_k), "ids", "kdist" or "range" (size = radius);
// returns (index arrays, distance arrays or None, k-distances or None). Runs
// on the calling thread; the stop request is left as the caller set it.
template <class T>
Ref neighborhoods(Arguments& a) {
    ArrayHandle<T> data = array_argument<T>(a[0], "data", 2);
    const Distance<T>* metric = distance_argument<T>(a[1], "distance");
    const std::string op(str_argument(a[2], "op"));
    const SearchIndexArg index = search_index_argument(a[6], "index");
    const bool include_self = bool_argument(a[4], "include_self");
    const std::size_t keep_k = a.present(5) ? u64_argument(a[5], "keep_k") : 0;
    // The index is checked against the data and the metric before any search reads it. Every op
    // but "range" is checked for k-nearest use.
    require_index<T>(index, data.view(), *metric, op == "range" ? IndexUse::range : IndexUse::knn);
    // `search` holds a view of these rows and pointers to the index variant and the metric, so
    // `rows` and `index` must stay alive until the last search below has returned.
    const ContiguousMatrix<T> rows = to_contiguous_rows(data.view());
    const OutlierSearch<T> search{&index.variant(), rows.view(), metric};
    if (op == "range") {
        // "size" is read only once the op is known: here it is a radius and may be fractional,
        // while the other ops read it as an unsigned count.
        auto lists = unwrap<T>(range_neighborhoods(search, static_cast<T>(f64_argument(a[3], "size")),
                                                   include_self));
        // PyTuple_Pack takes its own references, and the temporary lists live until the end of the
        // full expression, so the raw pointers stay valid during the call.
        return Ref::steal(check(PyTuple_Pack(3, list_arrays(lists, true).get(),
                                             list_arrays(lists, false).get(), Py_None)));
    }
    const std::size_t query_k = u64_argument(a[3], "size");
    if (op == "ids") {
        auto ids = unwrap<T>(knn_neighbor_ids(search, query_k, include_self, keep_k));
        Ref out = Ref::steal(check(PyList_New(0)));
        for (auto& v : ids) {
            // The ids are converted to signed 64-bit, the element type list_arrays also uses, so
            // tests compare index arrays of one type whichever op made them.
            std::vector<std::int64_t> idx(v.begin(), v.end());
            check_status(PyList_Append(out.get(), array_from_vector(std::move(idx)).get()));
        }
        return Ref::steal(check(PyTuple_Pack(3, out.get(), Py_None, Py_None)));
    }
    if (op == "kdist") {
        auto entries = unwrap<T>(knn_neighborhoods_with_kdist(search, query_k, include_self, keep_k));
        std::vector<std::vector<Neighbor<T>>> lists;
        std::vector<T> kdist;
        // Splits the entries into two parallel vectors: kdist[i] belongs to lists[i], and both
        // follow the order of the entries.
        for (auto& e : entries) {
            kdist.push_back(e.k_distance);
            lists.push_back(std::move(e.neighbors));
        }
        return Ref::steal(check(PyTuple_Pack(3, list_arrays(lists, true).get(),
                                             list_arrays(lists, false).get(),
                                             array_from_vector(std::move(kdist)).get())));
    }
    // Reached by "knn" and by any op not matched above.
    auto lists = unwrap<T>(knn_neighborhoods(search, query_k, include_self, keep_k));
    return Ref::steal(check(PyTuple_Pack(3, list_arrays(lists, true).get(),
                                         list_arrays(lists, false).get(), Py_None)));
}

// Stand-in detectors on the entry frame: each point's distance to its k-th
// nearest other point (as LOF needs it), searched when k >= 1 and n >= 2.
template <class T>
Result<OutlierResult<T>> kdist_scores(const OutlierSearch<T>& search, std::uint64_t k) {
    // With k = 0 or fewer than two points there is no other point to measure to, so the search is
    // skipped and the scores stay 0.
    const std::size_t n = search.n_points();
    std::vector<T> scores(n, T(0));
    if (k >= 1 && n >= 2) {
        // A point has at most n - 1 others, so k is capped there: n = 5 and k = 10 give x = 4, and
        // the query below asks for 5.
        const std::size_t x = std::min<std::uint64_t>(k, n - 1);
        // The query asks for one more than x to leave room for the point itself, which
        // include_self = false keeps out of the result. With n = 5 and k = 2 it asks for 3 and
        // keeps 2.
        auto table = knn_neighborhoods_with_kdist(search, x + 1, false, x);
        // The search's error belongs to a different Result type, so it is passed on as text.
        if (!table) return error_text(std::move(table).error());
        for (std::size_t i = 0; i < n; ++i) scores[i] = table.value()[i].k_distance;
    }
    OutlierResult<T> r = outlier_result_new(std::move(scores), "kdist");
    // Set after construction, so the result carries this baseline instead of the one
    // outlier_result_new gave it.
    r.baseline = T(1);
    return r;
}

struct KdistDetector : KParam {
    // The same condition under which kdist_scores searches; change the two together, or this
    // answer no longer matches what the run does.
    static bool queries(const Params& k, std::size_t n) { return k >= 1 && n >= 2; }
    template <class T>
    static Result<OutlierResult<T>> run(const OutlierSearch<T>& search, const Params& k) {
        return kdist_scores(search, k);
    }
};

// The inline form, with a kdeos-like signature: an option with a default
// (None refused) checked after the distance, and a keyword-only distance.
struct KdistInlineDetector {
    // `kernel` is parsed in check() and has no part in the scores: run() hands on k alone.
    struct Params {
        std::uint64_t k;
        std::string kernel;
    };
    static constexpr OutlierRun mode = OutlierRun::inline_released;
    static Params convert(Arguments& a) {
        // The default must match the one written in this detector's signature text in the table
        // below.
        Params p{u64_argument(a[1], "k"), "gaussian"};
        // A null slot means the argument was left out. An explicit None is an object, so it goes
        // on to str_argument.
        if (a[2] != nullptr) {
            str_argument(a[2], "kernel");
            p.kernel = lowercase_option(a[2]);
        }
        return p;
    }
    // Kept apart from convert(), which deals with the arguments' types; this step rejects a string
    // that names no kernel. The parsed value is dropped.
    static void check(Params& p) {
        if (auto r = parse_density_kernel(p.kernel); !r) throw value_error(std::move(r).error());
    }
    static bool queries(const Params& p, std::size_t n) { return p.k >= 1 && n >= 2; }
    template <class T>
    static Result<OutlierResult<T>> run(const OutlierSearch<T>& search, const Params& p) {
        return kdist_scores(search, p.k);
    }
};


IdEstimator estimator_of(PyObject* o) {
    str_argument(o, "estimator");
    auto e = parse_id_estimator(lowercase_option(o));
    if (!e) throw value_error(std::move(e).error());
    return e.value();
}

// id_of_distances_f64(estimator, distances): the distance-list forms.
template <class T>
Ref id_of_distances(Arguments& a) {
    const IdEstimator e = estimator_of(a[0]);
    // The array handle is a temporary that ends with this statement, so the values are copied into
    // `d`, which the span below then views.
    const std::vector<T> d = array_argument<T>(a[1], "distances", 1).to_vector();
    const std::span<const T> s(d);
    double x = 0;
    switch (e) {
        case IdEstimator::hill: x = hill_of(s); break;
        case IdEstimator::agg_hill: x = agg_hill_of(s); break;
        case IdEstimator::mom: x = mom_of(s); break;
        case IdEstimator::lmoments: x = lmoments_of(s); break;
        case IdEstimator::pwm: x = pwm_of(s); break;
        case IdEstimator::pwm2: x = pwm2_of(s); break;
        case IdEstimator::rv: x = rv_of(s); break;
        case IdEstimator::ged: x = ged_of(s); break;
        case IdEstimator::zipf: x = zipf_of(s); break;
        // Estimators that need more than a list of distances, such as abid and rabid, end here
        // with a ValueError.
        default: throw value_error("not a distance-list estimator");
    }
    return Ref::steal(check(PyFloat_FromDouble(x)));
}

// id_estimate_f64(data, row, n, estimator, *, index): the raw estimate of
// one point through the index (distance euclidean).
template <class T>
Ref id_estimate_raw(Arguments& a) {
    ArrayHandle<T> data = array_argument<T>(a[0], "data", 2);
    const std::size_t row = u64_argument(a[1], "row");
    const std::size_t n = u64_argument(a[2], "n");
    const IdEstimator e = estimator_of(a[3]);
    const SearchIndexArg index = search_index_argument(a[4], "index");
    const Distance<T>& metric = distance_of<T>(Metric::euclidean);
    require_index<T>(index, data.view(), metric, IndexUse::knn);
    const ContiguousMatrix<T> rows = to_contiguous_rows(data.view());
    const OutlierSearch<T> search{&index.variant(), rows.view(), &metric};
    // These two also return the angle statistic behind the estimate, as (estimate, k, s), so a
    // test can check both stages; the others return a plain float.
    if (e == IdEstimator::abid || e == IdEstimator::rabid) {
        const AngleStatistic st = neighbor_angle_statistic(search, row, n);
        // Py_BuildValue is variadic and converts nothing: "K" reads an unsigned long long, hence
        // the cast.
        return Ref::steal(check(Py_BuildValue("(dKd)", id_estimate(e, search, row, n),
                                              static_cast<unsigned long long>(st.k), st.s)));
    }
    return Ref::steal(check(PyFloat_FromDouble(id_estimate(e, search, row, n))));
}

Ref median(Arguments& a) {
    // A private copy, so the caller's array keeps its order whatever median_of does with the
    // values.
    std::vector<double> v = array_argument<double>(a[0], "values", 1).to_vector();
    return Ref::steal(check(PyFloat_FromDouble(median_of(v))));
}

Ref lmoments(Arguments& a) {
    const std::vector<double> v = array_argument<double>(a[0], "values", 1).to_vector();
    const LMoments m = sample_lmoments(v);
    return Ref::steal(check(Py_BuildValue("(dd)", m.l1, m.l2)));
}

// idos_point_scores_f64(data, ids, k_r, *, index)
Ref idos_pass(Arguments& a) {
    ArrayHandle<double> data = array_argument<double>(a[0], "data", 2);
    // The estimates come from the caller, so this scoring pass can be tested without the pass that
    // would compute them.
    const std::vector<double> ids = array_argument<double>(a[1], "ids", 1).to_vector();
    const std::uint64_t k_r = u64_argument(a[2], "k_r");
    const SearchIndexArg index = search_index_argument(a[3], "index");
    const Distance<double>& metric = distance_of<double>(Metric::euclidean);
    require_index<double>(index, data.view(), metric, IndexUse::knn);
    const ContiguousMatrix<double> rows = to_contiguous_rows(data.view());
    const OutlierSearch<double> search{&index.variant(), rows.view(), &metric};
    auto r = idos_point_scores(search, ids, k_r);
    if (!r) throw runtime_error(std::move(r).error());
    return array_from_vector(std::move(r).value());
}

// A name's place in the signature text is its index in Arguments, and the "*" takes no place: in
// neighborhoods_f64, data is a[0], keep_k is a[5] and index is a[6]. Reordering a signature
// therefore means renumbering the reads in its function. Templates get one row per element type.
const FunctionRow kOutlierFunctions[] = {
    VORQ_FUNCTION("outlier_result_f32(scores, label)", &outlier_result<float>),
    VORQ_FUNCTION("outlier_result_f64(scores, label)", &outlier_result<double>),
    VORQ_FUNCTION("parse_option(parser, name)", &parse_option),
    VORQ_FUNCTION("poly_similarity_f32(x, y, name, body)", &poly_similarity<float>),
    VORQ_FUNCTION("poly_similarity_f64(x, y, name, body)", &poly_similarity<double>),
    VORQ_FUNCTION("neighborhoods_f32(data, distance, op, size, include_self, keep_k=None, *, index)",
                  &neighborhoods<float>),
    VORQ_FUNCTION("neighborhoods_f64(data, distance, op, size, include_self, keep_k=None, *, index)",
                  &neighborhoods<double>),
    VORQ_FUNCTION("id_of_distances_f32(estimator, distances)", &id_of_distances<float>),
    VORQ_FUNCTION("id_of_distances_f64(estimator, distances)", &id_of_distances<double>),
    VORQ_FUNCTION("id_estimate_f32(data, row, n, estimator, *, index)", &id_estimate_raw<float>),
    VORQ_FUNCTION("id_estimate_f64(data, row, n, estimator, *, index)", &id_estimate_raw<double>),
    VORQ_FUNCTION("median_of(values)", &median),
    VORQ_FUNCTION("sample_lmoments(values)", &lmoments),
    VORQ_FUNCTION("idos_point_scores_f64(data, ids, k_r, *, index)", &idos_pass),
    VORQ_OUTLIER("outlier_kdist", "(data, k, distance, *, index)", KdistDetector),
    VORQ_OUTLIER("outlier_kdist_inline", "(data, k, kernel=\"gaussian\", *, distance, index)",
                 KdistInlineDetector),
};

}  // namespace

// The table has static storage, so the span stays valid for the life of the module.
std::span<const FunctionRow> outlier_testing_functions() { return kOutlierFunctions; }

}  // namespace vorq::py
