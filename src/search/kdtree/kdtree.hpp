// The kd-tree: an implicit balanced two-way tree in three flat lists, split
// at the median of the axis of largest variance, with k-nearest and radius
// searches that prune by a per-axis bound on the distance to a cell.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

#include "core/data.hpp"
#include "search/kdtree/kd_distance.hpp"
#include "search/neighbors.hpp"
#include "search/query.hpp"

namespace vorq {

// Node [start, end) keeps its point at mid = (start + end) / 2; its lower
// child is [start, mid), its upper child [mid + 1, end). Points of the lower
// child are not above the split value on the split axis, those of the upper
// child not below it.
// The three lists of one position side by side, as the searches read them.
template <class T>
struct KdNode {
    T split_value;
    std::uint32_t split_dim;
    std::uint32_t index;
};

template <class T>
struct KdTree {
    std::vector<std::uint32_t> indices;       // row number of the point at each position
    std::vector<std::uint32_t> split_dims;    // split axis of the node at each position
    std::vector<T> split_values;              // that point's coordinate on its split axis
    // The same, one record per position (filled by kd_tree_build; a tree
    // filled otherwise is packed by each search).
    std::vector<KdNode<T>> nodes;
    // The last aside_count positions hold the rows that hold a NaN or an
    // infinity, in row order, outside the tree: such a coordinate makes its
    // axis's spread NaN or infinite, so nodes holding one would split on it
    // or on the first axis, and under each of the tree's metrics such a row
    // is at +inf or NaN from every row anyway (at_no_number). A k-nearest
    // answer not full of numbers takes them in row order, a radius of +inf
    // those at +inf. Zero when every row is set aside.
    // The first aside_at_infinity of them may lie at +inf (see tree_rows).
    std::size_t aside_count = 0;
    std::size_t aside_at_infinity = 0;

    std::size_t size() const { return indices.size(); }
    std::size_t aside_begin() const { return indices.size() - aside_count; }
};

template <class T>
using KdSearchQuery = BasicSearchQuery<T, KdDistance<T>>;

// Builds the tree over any layout of the data: rows are read from a row-major
// copy (the input itself when it already is one). Panics with "data size
// exceeds kdsize capacity" above 2^32 - 1 rows and "cannot split
// zero-dimensional data" for rows without columns.
template <class T>
KdTree<T> kd_tree_build(const MatrixView<T>& data);

// One node and its subtree over permutation[start, end); the data's rows
// must be contiguous runs. Subtrees are built on up to `threads` pool threads
// (0: the pool's size); the tree does not depend on it.
template <class T>
void kd_tree_build_node(KdTree<T>& tree, const MatrixView<T>& data,
                        std::span<std::uint64_t> permutation, std::size_t start, std::size_t end,
                        std::size_t threads = 0);

// The k nearest with every tie of the k-th distance, in the neighbour order.
// `build_rows` says that the query's data holds the rows the tree was built
// over (the same values): its cells then bound every point, and the search
// may offer small subtrees whole, which gives the same answer sooner. Over
// other rows the cells bound nothing, and the answer is the one of the
// node-by-node walk.
template <class T>
std::vector<Neighbor<T>> kd_tree_knn(const KdTree<T>& tree, const KdSearchQuery<T>& query,
                                     std::size_t k, bool build_rows = false);

// Receives the answer of one query row of a batch (on any pool thread,
// once per row); the list lives until the call returns.
template <class T>
struct KdKnnTake {
    void* context;
    void (*call)(void* context, std::size_t row, std::span<const Neighbor<T>> list);
    void operator()(std::size_t row, std::span<const Neighbor<T>> list) const {
        call(context, row, list);
    }
};

// kd_tree_knn for every row of `queries` (contiguous rows, as wide as the
// data) over `data` (the call's rows: contiguous, as many as the tree's
// positions), on the pool: each row's list is the one kd_tree_knn returns,
// whatever the order the rows run in. Rows run in `order` when it is given
// (a permutation of the query rows), else in the order of the leaves they
// fall into. `build_rows` as for kd_tree_knn. Returns false, with some rows
// unanswered, when the call was stopped.
template <class T>
bool kd_tree_knn_batch(const KdTree<T>& tree, const KdDistance<T>& metric,
                       const MatrixView<T>& data, const MatrixView<T>& queries, std::size_t k,
                       std::span<const std::uint32_t> order, KdKnnTake<T> take,
                       bool build_rows);

template <class T, class F>
bool kd_tree_knn_each(const KdTree<T>& tree, const KdDistance<T>& metric,
                      const MatrixView<T>& data, const MatrixView<T>& queries, std::size_t k,
                      std::span<const std::uint32_t> order, bool build_rows, F&& take) {
    using Fn = std::remove_reference_t<F>;
    return kd_tree_knn_batch<T>(
        tree, metric, data, queries, k, order,
        KdKnnTake<T>{const_cast<void*>(static_cast<const void*>(&take)),
                     [](void* c, std::size_t row, std::span<const Neighbor<T>> list) {
                         (*static_cast<Fn*>(c))(row, list);
                     }},
        build_rows);
}

// Every point at distance <= radius, in the neighbour order; a radius whose
// sign bit is set (negative, or -0.0) selects nothing.
template <class T>
std::vector<Neighbor<T>> kd_tree_range(const KdTree<T>& tree, const KdSearchQuery<T>& query,
                                       T radius);

// k-nearest answers of an index that cached each row's `m` nearest (with
// ties): a cut of the row's list for k <= m, else a fresh search.
template <class T>
std::vector<Neighbor<T>> knn_with_cache(const KdTree<T>& tree,
                                        std::span<const std::vector<Neighbor<T>>> cache,
                                        std::size_t m, const KdSearchQuery<T>& query,
                                        std::size_t k);

}  // namespace vorq
