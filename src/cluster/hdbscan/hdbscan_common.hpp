// HDBSCAN's shared pieces: the hierarchy record every construction returns,
// core distances from the data, the mutual reachability distance, and the
// two dense constructions (Prim and SLINK on mutual reachability).
#pragma once

#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "cluster/hierarchical/merge_history.hpp"
#include "core/data.hpp"
#include "core/error.hpp"
#include "math/distance.hpp"

namespace vorq {

// The merges of the mutual-reachability single-link hierarchy and one core
// distance per point (n = core_distances.size()).
template <class T>
struct HdbscanHierarchy {
    MergeHistory<T> history;
    std::vector<T> core_distances;
};

// The larger of two values, a NaN operand ignored (NaN only when both are).
template <class T>
inline T nan_max(T a, T b) {
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    return a < b ? b : a;
}

// The smaller of two values, a NaN operand ignored (NaN only when both are).
template <class T>
inline T nan_min(T x, T y) {
    if (std::isnan(x)) return y;
    return y < x ? y : x;
}

// max(core a, core b, d), NaN operands ignored.
template <class T>
inline T mutual_reachability(T core_a, T core_b, T d) {
    return nan_max(nan_max(core_a, core_b), d);
}

// The same for the dense constructions, which see every pair: a NaN operand
// (a NaN row, or a metric undefined for the pair) leaves the pair
// unreachable, +inf, as the index searchers leave it (they never return a
// NaN distance). Ignoring it instead would make a NaN row a hub at the
// other points' core distances, bridging clusters.
template <class T>
inline T dense_mutual_reachability(T core_a, T core_b, T d) {
    if (std::isnan(core_a) || std::isnan(core_b) || std::isnan(d)) return std::numeric_limits<T>::infinity();
    return mutual_reachability(core_a, core_b, d);
}

// A point's core distance from its min_points-th and its nearest distance
// in the neighbour order (NaN after every number). A NaN distance (to a NaN
// row) is unreachable, as the hierarchy joins that row at +inf: it counts as
// +inf, so a point with fewer than min_points others at a number gets +inf,
// what it gets without the NaN rows, never NaN. Only a point at a number
// from no point, itself included (a NaN row), keeps NaN.
template <class T>
inline T core_distance_from(T kth, T nearest) {
    if (std::isnan(kth) && !std::isnan(nearest)) return std::numeric_limits<T>::infinity();
    return kth;
}

// Each point's distance to its min_points-th nearest point, itself counted
// (min_points >= 1; +inf for every point but a NaN row when n <
// min_points), a NaN distance counted as +inf (see core_distance_from). Rows must be
// contiguous. Stops with the interrupt text (tested once per point).
template <class T>
Result<std::vector<T>> compute_core_distances(const MatrixView<T>& rows, const Distance<T>& metric,
                                              std::size_t min_points);

// Prim's algorithm on the complete mutual-reachability graph. Points no
// finite edge reaches start a new tree at the smallest unvisited point; the
// trees are joined at +inf as in every single-link searcher.
template <class T>
Result<MergeHistory<T>> hdbscan_prim(const MatrixView<T>& rows, const Distance<T>& metric,
                                     const std::vector<T>& core);

// SLINK on the mutual reachability distance.
template <class T>
Result<MergeHistory<T>> slink_hdbscan(const MatrixView<T>& rows, const Distance<T>& metric,
                                      const std::vector<T>& core);

}  // namespace vorq
