// A built search index (its kind, element type, build metric and shape, its
// tree and its stored neighbour lists), how it is built, and how it answers
// one query: by point for the batch methods, by row number for the
// algorithms that take an index. Also what the priority-cursor openers need
// to know of an index.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/data.hpp"
#include "core/error.hpp"
#include "math/distance.hpp"
#include "search/covertree/covertree.hpp"
#include "search/kdtree/kdtree.hpp"
#include "search/neighbors.hpp"
#include "search/priority.hpp"
#include "search/query.hpp"
#include "search/vptree/vptree.hpp"

namespace vorq {

enum class IndexKind : std::uint8_t { linear_scan = 0, vp_tree = 1, cover_tree = 2, kd_tree = 3 };

using IndexTree =
    std::variant<std::monostate, const VPTree<float>*, const VPTree<double>*,
                 const CoverTree<float>*, const CoverTree<double>*, const KdTree<float>*,
                 const KdTree<double>*>;

struct IndexVariantRef {
    IndexKind kind;
    bool precomputed;
    bool is_f64;
    IndexTree tree;  // none for a linear scan

    // 4 * kind + 2 * precomputed + is_f64.
    unsigned discriminant() const {
        return 4u * static_cast<unsigned>(kind) + 2u * unsigned(precomputed) + unsigned(is_f64);
    }
};

// A cursor over the index's vantage-point or cover tree (precomputed lists
// play no part), measuring with the query's metric. Other kinds, and an
// index of the other element type, panic with the refusal text. The tree's
// bounds are distances of its build metric's pruning distance
// (search/tree_distance.hpp): they bound the query's metric only where that
// distance is the metric itself and the build data met its condition
// (SearchIndexData::tree_answers).
template <class T>
std::unique_ptr<PrioritySearcher<T>> priority_searcher(const IndexVariantRef& index);

// The same, measuring every distance as Euclidean whatever the query's
// metric; exact only for trees built with the Euclidean distance.
template <class T>
std::unique_ptr<PrioritySearcher<T>> priority_searcher_euclidean(const IndexVariantRef& index);

// A cursor in squared Euclidean distances over a tree built for
// "sqeuclidean" (which is a Euclidean tree): limits pass through a square
// root, each distance it reports is the "sqeuclidean" metric's own value
// (not the square of the rounded Euclidean one), and its lower bound is a
// square rounded so that it never exceeds one of those values.
template <class T>
std::unique_ptr<PrioritySearcher<T>> priority_searcher_squared_euclidean(
    const IndexVariantRef& index);

// The cursor that measures with `metric` over an index built with it:
// the squared Euclidean one for "sqeuclidean", else priority_searcher.
template <class T>
std::unique_ptr<PrioritySearcher<T>> priority_searcher_for(const IndexVariantRef& index,
                                                           Metric metric);

// One built index of element type T. Immutable once built: any number of
// threads may query it at once.
template <class T>
struct SearchIndexData {
    using value_type = T;
    IndexKind kind = IndexKind::linear_scan;
    bool precomputed = false;
    // The metric the index was built with (a plain linear scan's only state,
    // which its queries do not use: they name their own).
    Metric metric = Metric::euclidean;
    // Shape of the build data. Every index but a plain linear scan refers to
    // points by row number, so its queries must pass data of this shape.
    std::size_t n_rows = 0;
    std::size_t n_cols = 0;
    // The build data's value_fingerprint, for indexes that know their shape:
    // their answers hold only for those values, which a call must pass again.
    std::uint64_t fingerprint = 0;
    std::variant<std::monostate, VPTree<T>, CoverTree<T>, KdTree<T>> tree;
    // Vantage-point and cover trees are built with the metric's pruning
    // distance (search/tree_distance.hpp). Whether every build row meets
    // the condition under which that distance is a metric (else every
    // query scans), and the rows' largest scale.
    bool tree_answers = false;
    T row_scale = T(0);
    // Row-major copy of the build data: kd-trees search it when asked by row
    // number, precomputed linear scans computed their lists from it.
    Matrix<T> data;
    // Precomputed indexes: list i holds the precomputed_k nearest rows to row
    // i (itself included) plus every row tied with the last, in the
    // neighbour order; no lists at all when precomputed_k is 0.
    std::vector<std::vector<Neighbor<T>>> lists;
    std::size_t precomputed_k = 0;

    // Whether queries must pass data of the build shape.
    bool knows_shape() const { return kind != IndexKind::linear_scan || precomputed; }
    // Whether the structure can search under `m`. Vantage-point and cover
    // trees prune with their build metric alone; a kd-tree's cells hold for
    // any of its per-axis metrics (its stored lists still serve its build
    // metric alone); a linear scan measures with whatever it is given.
    bool searches_with(Metric m) const {
        switch (kind) {
            case IndexKind::vp_tree:
            case IndexKind::cover_tree: return m == metric;
            case IndexKind::kd_tree: return kd_searches_with(m);
            case IndexKind::linear_scan: return true;
        }
        return false;
    }
    unsigned discriminant() const {
        return 4u * static_cast<unsigned>(kind) + 2u * unsigned(precomputed) +
               unsigned(std::is_same_v<T, double>);
    }
};

using SearchIndexVariant = std::variant<SearchIndexData<float>, SearchIndexData<double>>;

inline unsigned discriminant(const SearchIndexVariant& v) {
    return std::visit([](const auto& index) { return index.discriminant(); }, v);
}

// The order in which searches for every indexed row should run: the tree's
// own order, so that consecutive searches walk the same paths while they are
// in cache (empty where the kind has none, or the index knows no rows). Each
// row still answers alone, so no result depends on the order.
template <class T>
std::span<const std::uint32_t> visiting_order(const SearchIndexData<T>& index) {
    if (!index.knows_shape()) return {};
    if (const auto* kd = std::get_if<KdTree<T>>(&index.tree)) return kd->indices;
    if (const auto* vp = std::get_if<VPTree<T>>(&index.tree)) return vp->indices;
    return {};
}

// The cursor openers' view of an index.
IndexVariantRef variant_ref(const SearchIndexVariant& v);

// Why an index of `kind` cannot be built over n rows of d columns, if it
// cannot: the texts of the constructions' own refusals, so that an entry can
// report them before any work.
Result<void> check_build_shape(IndexKind kind, std::size_t n, std::size_t d);

// Builders. `data` may have any layout; trees read a row-major copy (the
// input itself when it already is one). The shape must have passed
// check_build_shape.
template <class T>
SearchIndexData<T> build_kd_index(const MatrixView<T>& data, Metric metric);
template <class T>
SearchIndexData<T> build_vp_index(const MatrixView<T>& data, Metric metric, std::uint64_t seed);
template <class T>
SearchIndexData<T> build_cover_index(const MatrixView<T>& data, Metric metric);
// A plain linear scan keeps only its metric; a precomputed one a row-major
// copy of the data (lists follow through precompute_lists).
template <class T>
SearchIndexData<T> build_linear_scan_index(const MatrixView<T>& data, Metric metric,
                                           bool precomputed);

// Marks the index precomputed and stores every row's min(n, m) nearest rows
// with ties, searched on the pool. `rows` is the build data with contiguous
// rows (kd-trees and linear scans use their own copy instead). Each row
// first tests the stop request; the call then fails with "interrupted" and
// leaves no lists.
template <class T>
Result<void> precompute_lists(SearchIndexData<T>& index, const MatrixView<T>& rows, std::size_t m);

// The structure's answer for an explicit query point, never a stored list:
// the `count` nearest indexed rows plus ties, in the neighbour order. `data`
// has the index's rows (contiguous), `metric` is the call's metric (a
// kd-tree takes its per-axis form; it must be one of its three).
template <class T>
std::vector<Neighbor<T>> index_knn_point(const SearchIndexData<T>& index, std::span<const T> point,
                                         const MatrixView<T>& data, const Distance<T>& metric,
                                         std::size_t count);
// Every indexed row within `radius` of the point, in the neighbour order
// (equal distances by row) whatever the kind.
//
// Vantage-point and cover trees answer exactly what a scan would: where
// their pruning distance is no metric for the build data or the query row,
// or the call's metric is not the build metric, a scan answers.
template <class T>
std::vector<Neighbor<T>> index_range_point(const SearchIndexData<T>& index,
                                           std::span<const T> point, const MatrixView<T>& data,
                                           const Distance<T>& metric, T radius);

// The adapters of the algorithms that take an index: the k nearest rows
// (with ties, the query's own row included) or every row within a radius,
// for the query row named by `query.index` over the query's rows and metric
// (a kd-tree searches its own copy with the query's metric, which must be
// one of its three). Stored lists answer k-nearest queries by row number
// when k <= precomputed_k and the lists were made with the query's metric.
// Entries validate the index first (require_index); misuse panics: a plain
// linear scan, a metric a kd-tree cannot search with, or an index of the
// other element type.
template <class T>
std::vector<Neighbor<T>> search_knn(const SearchIndexVariant& index, const SearchQuery<T>& query,
                                    std::size_t k);
template <class T>
std::vector<Neighbor<T>> search_range(const SearchIndexVariant& index,
                                      const SearchQuery<T>& query, T radius);

}  // namespace vorq
