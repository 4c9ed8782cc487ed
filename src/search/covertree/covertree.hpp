// The cover tree: explicit nodes in flat arrays, built top down scale by
// scale (the cover distance at scale s is expansion^s), for any metric.
// Every row occurs exactly once as the root's routing point, the routing
// point of a node that is not a self child, or an element of some node;
// except the rows at no number from every row (holding a NaN, or an
// infinity under a metric that measures such rows at +inf or NaN: see
// at_no_number): they would give their nodes a radius that bounds nothing,
// so they are set aside in `aside_rows`, never searched (a k-nearest answer
// not full of numbers takes them in row order, a radius of +inf those at
// +inf). Distances are the metric's, widened where it overflows for finite
// rows (see Widening).
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/data.hpp"
#include "math/distance.hpp"
#include "search/neighbors.hpp"
#include "search/priority.hpp"
#include "search/query.hpp"

namespace vorq {

template <class T>
struct CoverNode {
    std::uint64_t routing_point;
    T radius;           // nothing below the node is farther from its routing point; NaN
                        // when some distance below is NaN (such a radius bounds nothing)
    T parent_distance;  // from the parent's routing point; 0 for the root and self children
    // Ranges in the tree's shared child and element arrays.
    std::size_t children_begin = 0, children_end = 0;
    std::size_t elements_begin = 0, elements_end = 0;
};

template <class T>
struct CoverTree {
    // Node 0 is the root; nodes are numbered in depth-first pre-order, every
    // child after its parent. A self child (first child, same routing
    // point) holds the points near its parent's routing point.
    std::vector<CoverNode<T>> nodes;
    std::vector<std::uint32_t> child_list;
    // Elements: (distance from the node's routing point, row).
    std::vector<Neighbor<T>> element_list;
    double expansion = 0;
    std::int32_t scale_limit = 0;
    // Every row once, in node pre-order: a node's own points (its routing
    // point unless it is a self child, then its elements) follow those of
    // the nodes before it, so a subtree's points are one run. Node i's own
    // points start at own_begin[i] (own_begin[nodes.size()] = rows), and
    // its subtree is nodes [i, subtree_end[i]).
    // Per entry of child_list, the child's parent distance and radius, so
    // a cursor prunes children without touching their nodes.
    struct ChildBounds {
        T parent_distance, radius;
    };
    std::vector<ChildBounds> child_bounds;
    std::vector<std::uint32_t> subtree_points;
    std::vector<std::uint32_t> own_begin;
    std::vector<std::uint32_t> subtree_end;
    // The rows set aside, outside every node: the aside_at_infinity that
    // may lie at +inf first, each run in row order (see tree_rows); empty
    // when every row is (the nodes then hold them all).
    std::vector<std::uint32_t> aside_rows;
    std::size_t aside_at_infinity = 0;
    // The largest magnitude among the values of the rows in its nodes (NaN
    // if one is NaN): a search tells from it and its query's whether any
    // distance can need widening.
    T reach = T(0);
    std::span<const std::uint32_t> aside_rows_at_infinity() const {
        return {aside_rows.data(), aside_at_infinity};
    }

    std::span<const std::uint32_t> children(const CoverNode<T>& n) const {
        return {child_list.data() + n.children_begin, n.children_end - n.children_begin};
    }
    std::span<const Neighbor<T>> elements(const CoverNode<T>& n) const {
        return {element_list.data() + n.elements_begin, n.elements_end - n.elements_begin};
    }
    // The points below node i (itself included), its own points first;
    // empty for a node without points of its own (a self child without
    // elements), whose first point would be a descendant's.
    std::span<const std::uint32_t> subtree(std::size_t i) const {
        if (own_begin[i] == own_begin[i + 1]) return {};
        return {subtree_points.data() + own_begin[i],
                own_begin[subtree_end[i]] - own_begin[i]};
    }
};

// 1.5^(1 / sqrt(intrinsic_dim)); panics "intrinsic_dim must be positive
// finite" unless the argument is a positive normal number.
double cover_tree_expansion(double intrinsic_dim);

// Builds over any layout of the data (rows read from a row-major copy,
// borrowed when the input already is one). Construction keeps its own stack,
// so deep nesting cannot overflow the thread's stack. A root row set aside
// gives way to the first row kept. Panics: "Data set must
// contain at least one point.", "Expansion must be > 1", "root_idx must be
// in [0, size)".
template <class T>
CoverTree<T> cover_tree_new(const MatrixView<T>& data, const Distance<T>& metric,
                            std::size_t root, double expansion);

// The k nearest plus ties of a finite k-th distance, in the neighbour order:
// the tree's rows, then the rows at +inf or NaN in row order where places
// remain (fill_in_row_order); a query at NaN from every row gets the first
// k rows (nan_query_neighbors).
template <class T>
std::vector<Neighbor<T>> cover_tree_knn(const CoverTree<T>& tree, const SearchQuery<T>& query,
                                        std::size_t k);

// Appends every point within `radius` in the neighbour order. A query at
// NaN from every row is within no radius of anything.
template <class T>
void cover_tree_range(const CoverTree<T>& tree, const SearchQuery<T>& query, T radius,
                      std::vector<Neighbor<T>>& out);

// Row i's k nearest (itself included) plus ties, for precomputed indexes.
template <class T>
std::vector<Neighbor<T>> cover_tree_row_neighbors(std::size_t i, const CoverTree<T>& tree,
                                                  const MatrixView<T>& data,
                                                  const Distance<T>& metric, std::size_t k);

// One entry of the best-first queue over nodes.
template <class T>
struct CoverCandidate {
    T bound;     // distance minus the node's radius, net of its rounding slack
    T distance;  // to the node's routing point; +infinity while not computed
    std::uint32_t node;
    bool report;  // whether the routing point is offered when the entry is taken
};

template <class T>
using CoverCandidateQueue = CursorQueue<CoverCandidate<T>>;

// A candidate's bound from its distance b to the node's routing point:
// what the triangle inequality gives less the slack of its rounding.
template <class T>
T cover_candidate_bound(T b, const CoverNode<T>& node, T allowance) {
    return net_of_slack(bound_gap(b, node.radius), std::abs(b) + node.radius, allowance);
}

// A nearest-first cursor over the tree, in the reset state. The rows set
// aside come after the tree's, those at +inf in row order where the limits
// take +inf (those at NaN never), and a query at NaN from every row finds
// nothing at once.
template <class T>
std::unique_ptr<PrioritySearcher<T>> cover_cursor_new(const CoverTree<T>& tree,
                                                      CursorDistance kind);

}  // namespace vorq
