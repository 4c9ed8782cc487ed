// The SearchIndex class as the algorithms that take an `index` argument see
// it: borrowing the argument for a call, checking it against the call's data
// and metric on the calling thread, and the query adapters search_knn and
// search_range (declared with the index itself in search/index/index_variant.hpp)
// that their workers then call.
#pragma once

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>

#include "binding/borrow.hpp"
#include "binding/errors.hpp"
#include "binding/ref.hpp"
#include "core/data.hpp"
#include "math/distance.hpp"
#include "search/index/index_variant.hpp"

namespace vorq::py {

struct SearchIndexObject {
    PyObject_HEAD
    SearchIndexVariant* index;  // owned; never changed after the builder returns
    BorrowFlag borrow;
};

// The class object, created on first use (null with a Python error set on
// failure).
PyTypeObject* search_index_type();

// Wraps a built index into a new SearchIndex.
Ref search_index_to_python(SearchIndexVariant&& index);

// A SearchIndex argument, referenced and borrowed shared for the call; the
// variant stays valid (and unchanged) while this lives, worker threads
// included.
class SearchIndexArg {
public:
    SearchIndexArg(Ref object, SearchIndexVariant& index, BorrowFlag& flag)
        : object_(std::move(object)), index_(&index), borrow_(flag) {}
    const SearchIndexVariant& variant() const { return *index_; }
    PyObject* object() const { return object_.get(); }

private:
    Ref object_;
    const SearchIndexVariant* index_;
    SharedBorrow borrow_;
};

// `o` must be a SearchIndex, else TypeError
// "argument 'NAME': '{type}' object is not an instance of 'SearchIndex'",
// with a note that names the builders.
SearchIndexArg search_index_argument(PyObject* o, const char* name = "index");

// What an algorithm asks of its index.
enum class IndexUse { knn, range, priority };

// Raises on the calling thread, before any work, what the adapters or the
// cursor openers would otherwise stop on inside a worker: TypeError for an
// index of the other element type, ValueError for a kind that cannot serve
// `use` (a plain linear scan; a kd-tree for priority search), for data that
// is not of the index's build shape, and for a tree asked to answer with a
// metric it cannot search with (SearchIndexData::searches_with: another than
// its build metric for a vantage-point or cover tree, another than its three
// for a kd-tree; the same text for all), and then for data of other values
// (require_build_values). All texts start with
// "argument 'NAME': ". A linear scan without precompute refused for kNN or
// range queries is named with the caller's `family` ("DBSCAN") and the index
// kinds that serve the call, `kinds`: by default every kind that answers such
// queries (the HDBSCAN forms, whose larger calls search by priority, name
// the trees alone).
inline constexpr const char* kEveryQueryKind =
    "VPTree, CoverTree or KdTree, or a LinearScan built with precompute";
template <class T>
const SearchIndexData<T>& require_index(const SearchIndexArg& index, const MatrixView<T>& data,
                                        const Distance<T>& metric, IndexUse use,
                                        const char* name = "index", const char* family = nullptr,
                                        const char* kinds = kEveryQueryKind);

// The refusal of data whose values are not those an index was built over
// (its fingerprint differs), after the shape checks and before any work:
// ValueError with this text, after `prefix`. An index that keeps no shape
// (a plain linear scan) takes any data. The data are hashed with the lock
// released; Ctrl-C stops the hash.
inline constexpr const char* kOtherDataText =
    "index was built over other data: the values of 'data' differ from those the index was built "
    "from (rebuild the index after changing the data)";
template <class T>
void require_build_values(const SearchIndexData<T>& index, const MatrixView<T>& data,
                          const std::string& prefix = {});

// What a builder stores as the fingerprint of its data; call it where the
// build runs with the lock released.
template <class T>
std::uint64_t build_fingerprint(const MatrixView<T>& data);

// The checks of the batch methods, also used by require_index: `data` of the
// build shape (for every index but a plain linear scan), query rows as wide
// as the data rows, and a metric the index can search with. Returns the
// error text, if any.
template <class T>
std::optional<std::string> query_mismatch(const SearchIndexData<T>& index, std::size_t data_rows,
                                          std::size_t data_cols, std::optional<std::size_t> query_cols,
                                          Metric metric);

// A radius given as a Python float, rounded once to the nearest element-type
// value: from half a unit in the
// last place above the largest finite value on (round-to-nearest's
// threshold, itself rounding to even, that is up) it becomes an infinity;
// below it, the largest finite value. Written out because converting a
// double beyond the float range is undefined in C++.
template <class T>
T round_radius(double r) {
    if constexpr (std::is_same_v<T, double>) {
        return r;
    } else {
        constexpr T top = std::numeric_limits<T>::max();
        const double half_ulp = (double(top) - double(std::nextafter(top, T(0)))) / 2;
        const T saturated =
            std::abs(r) >= double(top) + half_ulp ? std::numeric_limits<T>::infinity() : top;
        if (std::abs(r) > double(top)) return r > 0 ? saturated : -saturated;
        return static_cast<T>(r);
    }
}

// The canonical name of a metric ("euclidean", ...).
const char* metric_name(Metric m);

}  // namespace vorq::py
