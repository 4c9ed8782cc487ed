// What every hierarchical function shares: the merge-history classes as
// results, precomputed distance input, and the one entry procedure that
// binds (data, ..., distance), takes the precomputed or the data path and
// runs the algorithm on an interruptible worker. A function is a row:
//
//     struct Slink {
//         template <class Input> auto operator()(const Input& in) const { return slink(in); }
//     };
//     VORQ_HIERARCHICAL("slink", Slink)      // slink_f32(data, distance), slink_f64(...)
//
// where Input is MetricData<T> (data path) or CondensedDistanceMatrix<T>
// (precomputed path) and the call returns Result<MergeHistory<T>>.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "binding/args.hpp"
#include "binding/arrays.hpp"
#include "binding/borrow.hpp"
#include "binding/distance_args.hpp"
#include "binding/finite.hpp"
#include "binding/registry.hpp"
#include "binding/runner.hpp"
#include "cluster/hierarchical/distance_source.hpp"
#include "cluster/hierarchical/linkage/linkage.hpp"
#include "cluster/hierarchical/linkage/set_linkage.hpp"
#include "cluster/hierarchical/merge_history.hpp"
#include "core/finite.hpp"
#include "math/condensed.hpp"

namespace vorq::py {

// MergeHistoryF32 / MergeHistoryF64 instances.
template <class T>
struct MergeHistoryObject {
    PyObject_HEAD
    MergeHistory<T>* history;  // owned; never changed once wrapped
    BorrowFlag borrow;
};

// The class of element type T, created on first use (null with a Python
// error set on failure).
template <class T>
PyTypeObject* merge_history_type();

// Moves a finished history into a new MergeHistoryF32 / MergeHistoryF64.
template <class T>
Ref merge_history_to_python(MergeHistory<T>&& history);

// The history inside `o` when it is an instance of the class of T (null
// otherwise); valid while `o` lives.
template <class T>
const MergeHistory<T>* merge_history_of(PyObject* o);

// What an entry does with non-finite input. SLINK and CLINK join a NaN row
// last, at +inf, and leave the finite rows' merges as they are; the other
// linkages would merge it early, at a NaN or a false height, and refuse it.
enum class NonFinite { join, refuse };

// Precomputed distances as an owned condensed matrix: a 1-D vector in
// SciPy's upper-triangle order (n >= 2 points) or a square matrix whose
// strictly lower triangle is read (0 x 0 and 1 x 1 included). Values are
// copied unchanged; the already-squared flag is false. Raises the errors of
// the "ndim" lookup, TypeError for anything but an ndarray of T with 1 or 2
// dimensions, and ValueError for a length that is no n(n-1)/2, a matrix that
// is not square, or another ndim. With NonFinite::refuse, a NaN among the
// values read raises ValueError "distances must not contain nan, found nan
// for the pair (i, j)": the first in the order the values are stored (the
// matrix's row and column, i > j; the vector's pair in SciPy's order, i < j).
template <class T>
CondensedDistanceMatrix<T> precomputed_to_condensed(PyObject* data, NonFinite non_finite);

// ValueError "number of points must be positive" for n = 0: every
// hierarchical entry refuses empty input before its worker starts.
void require_points(std::size_t n);

// ValueError "the METRIC distance between rows i and j is nan".
[[noreturn]] void refuse_nan_distance(const NanDistance& nan, Metric metric);

// Runs `body()` (returning Result<MergeHistory<T>>) on the worker once the
// rows of `data` are known to be finite (the shared ValueError naming the
// first row and column otherwise), and wraps its history.
template <class T, class Body>
Ref run_on_finite_rows(const MatrixView<T>& data, Body&& body) {
    return merge_history_to_python(run_interruptible([&]() -> std::invoke_result_t<Body&> {
        if (Result<void> finite = require_finite(data, "data"); !finite)
            return error_text(std::move(finite).error());
        return body();
    }));
}

// The entry procedure: `distance` must be a str; "precomputed" (any ASCII
// case) converts `data` with precomputed_to_condensed, anything else reads
// `data` as a 2-D array of T (TypeError without prefix) and resolves the
// metric name (ValueError). Then `body(input)` runs on the worker and its
// history becomes the result object. With NonFinite::refuse, NaN or
// infinite data, a NaN precomputed distance and a NaN the metric gives for
// two rows each raise ValueError.
template <class T, class Body>
Ref hierarchical_entry(PyObject* data, PyObject* distance, NonFinite non_finite, Body&& body) {
    const std::string_view name = str_argument(distance, "distance");
    if (is_precomputed_metric(name)) {
        const CondensedDistanceMatrix<T> matrix = precomputed_to_condensed<T>(data, non_finite);
        require_points(matrix.n);
        return merge_history_to_python(run_interruptible([&] { return body(matrix); }));
    }
    const ArrayHandle<T> array = read_array<T>(data, 2, "data");
    const MetricData<T> input{array.view(), distance_argument<T>(distance)};
    require_points(input.data.n_rows);
    if (non_finite == NonFinite::join)
        return merge_history_to_python(run_interruptible([&] { return body(input); }));
    return run_on_finite_rows(input.data, [&] {
        try {
            return body(input);
        } catch (const NanDistance& nan) {
            refuse_nan_distance(nan, input.distance->metric());
        }
    });
}

// The entry of a (data, distance) function running `Algorithm`: the
// pointer forms SLINK and CLINK, which join non-finite rows.
template <class T, class Algorithm>
Ref plain_hierarchical_entry(Arguments& a) {
    return hierarchical_entry<T>(a[0], a[1], NonFinite::join, Algorithm{});
}

// The `linkage` argument, already known to be a str, with ASCII letters
// lower-cased (no other case mapping).
std::string ascii_lowered_linkage(PyObject* o);

// ValueError `expected` (the text that lists the accepted names) followed by
// the name as given, quoted.
[[noreturn]] void refuse_linkage(PyObject* o, const char* expected);

// The linkage `from_name` finds for the lower-cased `linkage` argument, else
// the refusal with `expected`.
template <class L>
L linkage_by_name(PyObject* o, std::optional<L> (*from_name)(std::string_view), const char* expected) {
    const std::optional<L> linkage = from_name(ascii_lowered_linkage(o));
    if (!linkage) refuse_linkage(o, expected);
    return *linkage;
}

// One of the fifteen names, else ValueError kUnsupportedLinkage with the name.
Linkage linkage_argument(PyObject* o);

// The same for the nineteen set-linkage names (every set-based function),
// else ValueError kUnsupportedSetLinkage with the name.
SetLinkage set_linkage_argument(PyObject* o);

// The linkage table an algorithm takes: the Lance-Williams one, unless the
// algorithm declares `using linkage_kind = SetLinkage;`.
template <class Algorithm, class = void>
struct LinkageKindOf {
    using type = Linkage;
};
template <class Algorithm>
struct LinkageKindOf<Algorithm, std::void_t<typename Algorithm::linkage_kind>> {
    using type = typename Algorithm::linkage_kind;
};

// The entry of a (data, linkage, distance) function running `Algorithm`
// (called as Algorithm{}(input, linkage)): both names are type-checked
// first, then the linkage is resolved before `data` or the distance value is
// looked at. Non-finite input is refused.
template <class T, class Algorithm>
Ref linkage_hierarchical_entry(Arguments& a) {
    str_argument(a[1], "linkage");
    str_argument(a[2], "distance");
    using Kind = typename LinkageKindOf<Algorithm>::type;
    const Kind linkage = [&] {
        if constexpr (std::is_same_v<Kind, SetLinkage>)
            return set_linkage_argument(a[1]);
        else
            return linkage_argument(a[1]);
    }();
    return hierarchical_entry<T>(a[0], a[2], NonFinite::refuse,
                                 [linkage](const auto& in) { return Algorithm{}(in, linkage); });
}

}  // namespace vorq::py

// The rows NAME_f32(data, linkage, distance) and NAME_f64(data, linkage, distance).
#define VORQ_HIERARCHICAL_LINKAGE(NAME, ALGORITHM)                                                  \
    VORQ_FUNCTION(NAME "_f32(data, linkage, distance)",                                              \
                  (&::vorq::py::linkage_hierarchical_entry<float, ALGORITHM>)),                      \
        VORQ_FUNCTION(NAME "_f64(data, linkage, distance)",                                          \
                      (&::vorq::py::linkage_hierarchical_entry<double, ALGORITHM>))

// The rows NAME_f32(data, distance) and NAME_f64(data, distance).
#define VORQ_HIERARCHICAL(NAME, ALGORITHM)                                                          \
    VORQ_FUNCTION(NAME "_f32(data, distance)",                                                       \
                  (&::vorq::py::plain_hierarchical_entry<float, ALGORITHM>)),                        \
        VORQ_FUNCTION(NAME "_f64(data, distance)",                                                   \
                      (&::vorq::py::plain_hierarchical_entry<double, ALGORITHM>))
