// What the priority-cursor openers need to know of a search index: its kind,
// element type, whether it holds precomputed lists, and a borrow of its
// tree. The search-index class fills it from the index it holds.
#pragma once

#include <cstdint>
#include <memory>
#include <variant>

#include "search/covertree/covertree.hpp"
#include "search/kdtree/kdtree.hpp"
#include "search/priority.hpp"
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
// index of the other element type, panic with the refusal text.
template <class T>
std::unique_ptr<PrioritySearcher<T>> priority_searcher(const IndexVariantRef& index);

// The same, measuring every distance as Euclidean whatever the query's
// metric; exact only for trees built with the Euclidean distance.
template <class T>
std::unique_ptr<PrioritySearcher<T>> priority_searcher_euclidean(const IndexVariantRef& index);

}  // namespace vorq
