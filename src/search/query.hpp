// One query of the neighbour searches: an explicit point, or a row of the
// indexed data named by its row number, together with that data and the
// metric the index was built with.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/data.hpp"
#include "core/error.hpp"
#include "core/interrupt.hpp"
#include "math/distance.hpp"
#include "search/neighbors.hpp"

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

// The row numbers a tree is built over, then the rows it sets aside (those
// holding a NaN), each in row order; returns how many the tree takes. Where
// every row holds a NaN the tree takes them all.
template <class T, class Index>
std::size_t tree_rows_first(const MatrixView<T>& rows, std::vector<Index>& order) {
    std::vector<Index> nan_rows;
    order.clear();
    order.reserve(rows.n_rows);
    for (std::size_t i = 0; i < rows.n_rows; ++i) {
        (holds_nan(rows.row(i)) ? nan_rows : order).push_back(static_cast<Index>(i));
        count_work(1);
    }
    if (order.empty()) std::swap(order, nan_rows);
    const std::size_t m = order.size();
    order.insert(order.end(), nan_rows.begin(), nan_rows.end());
    return m;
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

// Whether the query point holds a NaN among the values its distances read
// (the prefix it shares with the indexed rows).
template <class T, class M>
bool query_holds_nan(const BasicSearchQuery<T, M>& query) {
    const std::span<const T> point = query.query_point();
    return holds_nan(point.first(std::min(point.size(), query.data.n_cols)));
}

// The k-nearest answer (k >= 1) of a point holding a NaN over rows [0, n)
// of `rows`: every distance is NaN, so every row is tied with the k-th and
// the neighbour order puts them in row order. The answer is the first
// min(k, n) of them, measured like any other: all the rows would make each
// such query a pass over the data and each stored list as long as the data,
// and no caller can tell one NaN from another.
template <class T, class M>
std::vector<Neighbor<T>> nan_point_neighbors(std::span<const T> point, const MatrixView<T>& rows,
                                             std::size_t n, const M& metric, std::size_t k) {
    std::vector<Neighbor<T>> out(std::min(k, n));
    for (std::size_t j = 0; j < out.size(); ++j) {
        count_work(1);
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

// The answer for k (k >= 1) of a stored list, made by the same search for
// its row: knn_with_ties, except that the list of a query holding a NaN
// (whose distances are all NaN, so its first one is) answers with its first
// k entries, as a fresh search does.
template <class T, class M>
std::vector<Neighbor<T>> stored_knn(const BasicSearchQuery<T, M>& query, std::size_t k,
                                    const std::vector<Neighbor<T>>& list) {
    if (!list.empty() && std::isnan(list.front().distance) && query_holds_nan(query))
        return std::vector<Neighbor<T>>(list.begin(),
                                        list.begin() + static_cast<std::ptrdiff_t>(std::min(k, list.size())));
    return knn_with_ties(k, list);
}

// Offers the rows a tree set aside for holding a NaN once its own rows are
// searched, measured like any other, where the answer still has room for
// them (they rank after every number).
template <class T, class M>
void offer_nan_rows(KnnHeap<T>& heap, const BasicSearchQuery<T, M>& query,
                    std::span<const std::uint32_t> rows) {
    if (rows.empty() || !heap.takes_nan()) return;
    const std::span<const T> point = query.query_point();
    for (const std::uint32_t r : rows) {
        count_work(1);
        heap.insert(r, query.metric->distance(point, query.row(r)));
    }
}

}  // namespace vorq
