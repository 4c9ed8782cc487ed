// One query of the neighbour searches: an explicit point, or a row of the
// indexed data named by its row number, together with that data and the
// metric the index was built with.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "core/data.hpp"
#include "core/error.hpp"
#include "core/interrupt.hpp"
#include "math/distance.hpp"
#include "search/neighbors.hpp"
#include "search/row_split.hpp"

namespace vorq {

// Row i of indexed data whose rows are contiguous runs. Read once per
// distance, so it is always inlined: left to the compiler it became a call
// per distance in the larger units.
template <class T>
__attribute__((always_inline)) inline std::span<const T> indexed_row(const MatrixView<T>& data, std::size_t i) {
    VORQ_ASSERT(i < data.n_rows, "assertion failed: index < dim");
    return data.row(i);
}

// Whether a row holds a NaN: every metric gives NaN for a NaN coordinate,
// so such a row is at NaN distance from every row, itself included.
template <class T>
inline bool holds_nan(std::span<const T> row) {
    bool nan = false;
    for (const T x : row) nan |= x != x;
    return nan;
}

// Whether a row holds a NaN or an infinity (x - x is 0 for every number).
template <class T>
inline bool holds_non_finite(std::span<const T> row) {
    bool odd = false;
    for (const T x : row) odd |= !(x - x == T(0));
    return odd;
}

// What metric m gives a row holding an infinity (and no NaN), from every
// row, itself included.
enum class InfiniteRows : std::uint8_t {
    // +inf or NaN: the Minkowski sums and maxima, whose terms of an infinite
    // coordinate are infinite (NaN where two infinities meet).
    no_number,
    // NaN: metrics that divide such a term by another infinite one (cosine
    // and arccosine scale by the largest magnitude; canberra, clark,
    // bray-curtis, chi by sums of magnitudes).
    nan,
    // Sometimes a number: hellinger counts a negative value as 0, and
    // Jensen-Shannon, Jeffrey and histogram intersection may too.
    some_number,
};

inline InfiniteRows infinite_rows_under(Metric m) {
    switch (m) {
        case Metric::euclidean:
        case Metric::sqeuclidean:
        case Metric::manhattan:
        case Metric::chebyshev:
            return InfiniteRows::no_number;
        case Metric::cosine:
        case Metric::arccosine:
        case Metric::canberra:
        case Metric::clark:
        case Metric::braycurtis:
        case Metric::chi:
        case Metric::chi_squared:
            return InfiniteRows::nan;
        default:
            return InfiniteRows::some_number;
    }
}

// Whether `row` is at no number (+inf or NaN) from every row under m.
template <class T>
inline bool at_no_number(Metric m, std::span<const T> row) {
    return holds_non_finite(row) &&
           (infinite_rows_under(m) != InfiniteRows::some_number || holds_nan(row));
}

// Whether `row` is at NaN from every row under m.
template <class T>
inline bool at_nan(Metric m, std::span<const T> row) {
    return holds_non_finite(row) && (infinite_rows_under(m) == InfiniteRows::nan || holds_nan(row));
}

// The rows a tree is built over, in row order, then the rows it sets aside
// (at no number from any row under its metric m). They would bound nothing
// as vantage or routing points and widen every node holding them to the
// whole line; a k-nearest search offers them after the tree
// (fill_in_row_order). The rows set aside come in two runs, each in row
// order: those that may lie at +inf from some row (`at_infinity` of them,
// which a radius of +inf and a cursor without a limit take), then those at
// NaN from every row, which nothing but a list with room left takes. Where
// every row is set aside the tree takes them all.
template <class Index, class T>
RowSplit<Index> tree_rows(const MatrixView<T>& rows, Metric m, std::size_t& at_infinity) {
    RowSplit<Index> split =
        split_rows<Index>(rows.n_rows, rows.n_cols, [&](std::size_t i) { return at_no_number(m, rows.row(i)); });
    at_infinity = 0;
    if (split.kept == 0) {
        split.kept = split.size();
        return split;
    }
    const auto aside = split.rows.begin() + static_cast<std::ptrdiff_t>(split.kept);
    const auto nan_run = std::stable_partition(aside, split.rows.end(), [&](Index r) {
        return !at_nan(m, rows.row(static_cast<std::size_t>(r)));
    });
    at_infinity = static_cast<std::size_t>(nan_run - aside);
    return split;
}

// `M` is the metric interface the search needs: `Distance<T>` for the
// vantage-point and cover trees, `KdDistance<T>` for the kd-tree.
template <class T, class M>
struct BasicSearchQuery {
    // The query point; absent means row `index` of `data`.
    std::optional<std::span<const T>> point;
    // The indexed data; every row must be one contiguous run.
    MatrixView<T> data;
    const M* metric = nullptr;
    // The query's own row number (also the key of cached neighbour lists).
    std::uint64_t index = 0;
    // An absolute error every distance the search compares may carry beyond
    // the relative rounding its slack allows for: distances that cancel near
    // zero (one minus a cosine, differences of square roots) keep no
    // relative accuracy there, so pruning allows this much more.
    T distance_error = T(0);

    std::span<const T> query_point() const {
        if (point) return *point;
        return indexed_row(data, static_cast<std::size_t>(index));
    }
    std::span<const T> row(std::size_t i) const { return indexed_row(data, i); }
    // Checked once per search: rows are read as runs of n_cols values.
    void require_contiguous_rows() const {
        VORQ_ASSERT(data.is_row_contiguous(), "indexed data rows must be contiguous");
    }
};

template <class T>
using SearchQuery = BasicSearchQuery<T, Distance<T>>;

// Whether every distance of the query is +inf or NaN (at_no_number over the
// values its distances read): no row can be among its nearest at a number.
template <class T, class M>
bool query_at_no_number(const BasicSearchQuery<T, M>& query) {
    const std::span<const T> point = query.query_point();
    return at_no_number(query.metric->metric(), point.first(std::min(point.size(), query.data.n_cols)));
}

// Whether every distance of the query is NaN (at_nan): its k nearest are
// its first k rows (nan_query_neighbors), and it is within no radius.
template <class T, class M>
bool query_at_nan(const BasicSearchQuery<T, M>& query) {
    const std::span<const T> point = query.query_point();
    return at_nan(query.metric->metric(), point.first(std::min(point.size(), query.data.n_cols)));
}

// The k-nearest answer (k >= 1) of a point at NaN from every row (holding a
// NaN, say) over rows [0, n) of `rows`: every row is tied with the k-th and
// the neighbour order puts them in row order. The answer is the first
// min(k, n) of them, measured like any other: all the rows would make each
// such query a pass over the data and each stored list as long as the data,
// and no caller can tell one NaN from another.
template <class T, class M>
std::vector<Neighbor<T>> nan_point_neighbors(std::span<const T> point, const MatrixView<T>& rows,
                                             std::size_t n, const M& metric, std::size_t k) {
    std::vector<Neighbor<T>> out(std::min(k, n));
    for (std::size_t j = 0; j < out.size(); ++j) {
        count_row_work(point.size());
        out[j] = {metric.distance(point, indexed_row(rows, j)), j};
    }
    return out;
}

// The same for a search query over the first `n` rows of its data.
template <class T, class M>
std::vector<Neighbor<T>> nan_query_neighbors(const BasicSearchQuery<T, M>& query, std::size_t n,
                                             std::size_t k) {
    return nan_point_neighbors(query.query_point(), query.data, n, *query.metric, k);
}

// Completes a k-nearest answer whose search offered every row at a number
// (a finite distance) but may have passed over rows at +inf or NaN: the rows
// a tree set aside, subtrees it knows to lie at +inf, or all rows of a query
// at no number. Unless the answer is settled (full at a number, so that
// every row passed over lies beyond it), the entries at +inf or NaN are
// dropped and `distance(i)` of rows i = 0, 1, ... of [0, n) is offered in
// row order wherever it is no number, until k entries are at +inf: a later
// row ranks after each of them. The cost is the rows read up to there,
// about k where most rows lie at +inf, not the data.
template <class T, class Distance>
void fill_in_row_order(KnnHeap<T>& heap, std::size_t n, Distance&& distance) {
    if (heap.k() == 0 || heap.settled()) return;
    heap.drop_non_finite();
    for (std::size_t i = 0; i < n; ++i) {
        count_work(1);
        const T d = distance(i);
        if (d - d == T(0)) continue;  // a number: offered by the search already
        heap.insert(i, d);
        if (heap.full_at_infinity()) return;
    }
}

// fill_in_row_order over the first `n` rows of the query's data.
template <class T, class M>
void fill_in_row_order(KnnHeap<T>& heap, const BasicSearchQuery<T, M>& query, std::size_t n) {
    const std::span<const T> point = query.query_point();
    fill_in_row_order(heap, n,
                      [&](std::size_t i) { return query.metric->distance(point, query.row(i)); });
}

// Appends the rows a tree set aside that may lie at +inf (see tree_rows)
// and lie within `radius` of the query: only a radius of +inf holds any.
template <class T, class M>
void offer_aside_rows_within(std::vector<Neighbor<T>>& out, const BasicSearchQuery<T, M>& query,
                             std::span<const std::uint32_t> rows_at_infinity, T radius) {
    if (rows_at_infinity.empty() || !(radius == std::numeric_limits<T>::infinity())) return;
    const std::span<const T> point = query.query_point();
    for (const std::uint32_t r : rows_at_infinity) {
        count_row_work(point.size());
        const T d = query.metric->distance(point, query.row(r));
        if (d <= radius) out.push_back({d, r});
    }
}

}  // namespace vorq
