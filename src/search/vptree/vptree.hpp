// The vantage-point tree: an implicit tree over a permutation of the points,
// one distance interval per position, for any metric. Node [start, end) has
// its vantage point at `start`; with m = end - start >= 2 points, its near
// child is [start + 1, mid) and its far child [mid, end), mid = (start +
// end) / 2, and bounds[c] is the interval of distances from the parent's
// vantage point to the points of the child starting at c.
//
// Rows at no number from every row (holding a NaN, or an infinity under a
// metric that measures such rows at +inf or NaN: see at_no_number) bound
// nothing as vantage points and would widen their node to the whole line
// as members, so the tree is built over the other rows alone and those
// follow them, never searched: a k-nearest answer not full of numbers
// takes them in row order (fill_in_row_order), and a radius of +inf takes
// those at +inf.
//
// Distances are the metric's, widened where the metric overflows for
// finite rows (see Widening): bounds then still hold for rows far apart.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/data.hpp"
#include "core/random.hpp"
#include "math/distance.hpp"
#include "search/neighbors.hpp"
#include "search/priority.hpp"
#include "search/query.hpp"

namespace vorq {

template <class T>
struct VpBounds {
    T lo, hi;
};

template <class T>
struct VPTree {
    // Every row once: the tree over positions [0, aside_begin()), then the
    // aside_count rows set aside, the aside_at_infinity that may lie at +inf
    // first, each run in row order (see tree_rows). When every row is set
    // aside, the tree is built over all of them (aside_count = 0).
    std::vector<std::uint32_t> indices;
    std::vector<VpBounds<T>> bounds;  // bounds[0] (the root) is (NaN, NaN), never read
    std::size_t aside_count = 0;
    std::size_t aside_at_infinity = 0;
    // The largest magnitude among the values of the tree's rows (NaN if
    // one is NaN): a search tells from it and its query's whether any
    // distance can need widening.
    T reach = T(0);

    std::size_t size() const { return indices.size(); }
    std::size_t aside_begin() const { return indices.size() - aside_count; }
    std::span<const std::uint32_t> aside_rows() const {
        return {indices.data() + aside_begin(), aside_count};
    }
    std::span<const std::uint32_t> aside_rows_at_infinity() const {
        return {indices.data() + aside_begin(), aside_at_infinity};
    }
};

// A lower bound on the distance from a query to the points of a child with
// bounds b, given the query's distance d to the parent's vantage point: by
// how far d lies outside [lo, hi], and 0 when it lies inside or nothing is
// known (a non-finite d or bound; see bound_gap).
template <class T>
T vp_lower_bound(const VpBounds<T>& b, T d) {
    const T below = bound_gap(b.lo, d), above = bound_gap(d, b.hi);
    const T gap = below > above ? below : above;
    return gap > T(0) ? gap : T(0);
}

// The size of the values vp_lower_bound's gap is formed from, for its
// rounding slack: d and the end of [lo, hi] it lies beyond (distances are
// never negative; where d lies within, or the gap is unknown, no slack is
// needed). Only that end counts: a far row at one end of a child's interval
// must not blunt the bound at the other end, or one far row would leave
// every node on its path unprunable.
template <class T>
T vp_bound_magnitude(const VpBounds<T>& b, T d) {
    const T end = std::min(std::max(d, b.lo), b.hi);
    return d + end;
}

// Builds over any layout of the data (rows read from a row-major copy,
// borrowed when the input already is one). Nodes of six or more points pick
// their vantage point among five sampled candidates, drawn from `rng` in
// depth-first order, near subtree first. Panics with "Data set must contain
// at least one point." for no rows and "Data set size exceeds vpsize
// capacity" above 2^32 - 1 rows.
template <class T>
VPTree<T> vp_tree_build(const MatrixView<T>& data, const Distance<T>& metric, Pcg32& rng);

// The k nearest plus ties of a finite k-th distance, in the neighbour order:
// the tree's rows, then the rows at +inf or NaN in row order where places
// remain (fill_in_row_order). A query at NaN from every row gets the first
// k rows (nan_query_neighbors).
template <class T>
std::vector<Neighbor<T>> vp_tree_knn(const VPTree<T>& tree, const SearchQuery<T>& query,
                                     std::size_t k);

// Searches node [start, end) (end <= aside_begin()) into a caller's
// collector; returns its bound. Rows at +inf may be passed over while the
// collector is not full of numbers (fill_in_row_order completes it).
template <class T>
T vp_tree_knn_node(const VPTree<T>& tree, const SearchQuery<T>& query, std::size_t start,
                   std::size_t end, KnnHeap<T>& heap);

// Appends every point of node [start, end) (end <= aside_begin()) within
// `radius`, in the tree's pre-order (vantage point, near subtree, far
// subtree). A query at NaN from every row is within no radius of anything.
template <class T>
void vp_tree_range_node(const VPTree<T>& tree, const SearchQuery<T>& query, std::size_t start,
                        std::size_t end, std::vector<Neighbor<T>>& out, T radius);

// Row i's `m` nearest (itself included) plus ties, for precomputed indexes.
template <class T>
std::vector<Neighbor<T>> vp_tree_row_neighbors(const VPTree<T>& tree, const MatrixView<T>& data,
                                               const Distance<T>& metric, std::size_t m,
                                               std::size_t i);

// A best-first cursor over the tree, in the reset state. The rows set
// aside come after the tree's, those at +inf in row order where the limits
// take +inf (those at NaN never), and a query at NaN from every row finds
// nothing at once.
template <class T>
std::unique_ptr<PrioritySearcher<T>> vp_cursor_new(const VPTree<T>& tree, CursorDistance kind);

}  // namespace vorq
