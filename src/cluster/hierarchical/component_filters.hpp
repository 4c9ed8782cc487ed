// The component filters of the spanning-tree and single-link searches: they
// tell a priority cursor which points to skip (those of the searching
// point's own component, or of flagged clusters), and remember per index
// subtree, in a leaf cache shared by every search of a run, whether its
// points were found in one component, so that later searches skip it with
// one or two root lookups.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "core/interrupt.hpp"
#include "core/memory.hpp"
#include "core/union_find.hpp"
#include "search/priority.hpp"

namespace vorq {

// One entry per point id, indexed by the first point of an index subtree:
//   kLeafUnscanned   never scanned;
//   v < 2^31         all points were in one component, whose root was v;
//   2^31 + v         point v was the first in another component (mixed).
// Components only grow, so a common root stays valid for good and a mixed
// subtree needs a rescan only once its first point and v have met.
inline constexpr std::uint32_t kLeafUnscanned = 0xFFFFFFFFu;
inline constexpr std::uint32_t kLeafMixed = 0x80000000u;
// Point ids and roots must stay below 2^31 for the cache's encoding.
inline constexpr std::size_t kLeafCacheMaxPoints = std::size_t{1} << 31;

using LeafCache = std::vector<std::uint32_t>;

// Filled with stop tests between blocks: single link over an index takes
// millions of points, and the cache is made before the search's first poll.
inline LeafCache make_leaf_cache(std::size_t n) {
    return filled_vector_polled(n, kLeafUnscanned, &throw_if_interrupted);
}

namespace detail {

// The position of the first of points[1..] for which `same(point)` is
// false, or points.size(). A subtree near the root holds most points, so
// the scan counts its work as it goes, a poll's worth at a time.
template <class Same>
std::size_t scan_while_same(std::span<const std::uint32_t> points, Same&& same) {
    for (std::size_t b = 1; b < points.size(); b += kWorkPerPoll) {
        const std::size_t e = std::min(points.size(), b + kWorkPerPoll);
        for (std::size_t i = b; i < e; ++i) {
            if (!same(points[i])) {
                count_work(i - b);
                return i;
            }
        }
        count_work(e - b);
    }
    return points.size();
}

// The cache logic of all three filters; `target(root)` says whether a
// component with that root is rejected. Every node a search visits passes
// through a filter, so the filters count the search's work (a node, as
// `node_units`, and every point a scan reads) and poll by it: one search
// may read most of the tree when the components interleave.
template <class Index, class Target>
bool cached_all_rejected(UnionFind<Index>& uf, LeafCache& cache,
                         std::span<const std::uint32_t> points, std::size_t node_units, Target&& target) {
    VORQ_ASSERT(!points.empty(), "empty subtree passed to a component filter");
    count_work(node_units);
    const std::uint32_t f = points[0];
    VORQ_ASSERT(f < cache.size(), "leaf cache index out of range");
    const std::uint32_t e = cache[f];
    if (e != kLeafUnscanned) {
        if (e < kLeafMixed) return target(uf.find(static_cast<Index>(e)));
        const std::uint32_t v = e - kLeafMixed;
        if (uf.find(static_cast<Index>(f)) != uf.find(static_cast<Index>(v))) return false;
    }
    const Index common = uf.find(static_cast<Index>(f));
    const std::size_t i = scan_while_same(
        points, [&](std::uint32_t p) { return uf.find(static_cast<Index>(p)) == common; });
    if (i < points.size()) {
        cache[f] = kLeafMixed + points[i];
        return false;
    }
    cache[f] = static_cast<std::uint32_t>(common);
    return target(common);
}

}  // namespace detail

// Each filter counts a node, or a point tested, as `node_units`: the
// distance the search takes to it, row_work_units of the rows' width (1 up
// to 64 columns). Over rows of thousands of columns a poll's worth of nodes
// at one unit each would be tens of milliseconds of distances.

// Rejects every point whose component root is `root` (the caller passes a
// current root, found just before the search).
class ComponentRootFilter final : public ComponentFilter {
public:
    ComponentRootFilter(UnionFind64& uf, LeafCache& cache, std::uint64_t root, std::size_t node_units)
        : uf_(uf), cache_(cache), root_(root), node_units_(node_units) {}
    bool all_rejected(std::span<const std::uint32_t> points) override {
        const std::uint64_t target = root_;
        return detail::cached_all_rejected(uf_, cache_, points, node_units_,
                                           [target](std::uint64_t t) { return t == target; });
    }
    bool rejects(std::size_t p) override {
        count_work(node_units_);
        return uf_.find(p) == root_;
    }

private:
    UnionFind64& uf_;
    LeafCache& cache_;
    std::uint64_t root_;
    std::size_t node_units_;
};

// Rejects every point whose cluster carries a nonzero flag: the cluster of
// a point is cluster_of_root[its union-find root].
class FlaggedClusterFilter final : public ComponentFilter {
public:
    FlaggedClusterFilter(UnionFind32& uf, std::span<const std::size_t> cluster_of_root,
                         std::span<const std::uint8_t> flags, LeafCache& cache, std::size_t node_units)
        : uf_(uf), cluster_of_root_(cluster_of_root), flags_(flags), cache_(cache), node_units_(node_units) {}
    bool all_rejected(std::span<const std::uint32_t> points) override {
        return detail::cached_all_rejected(uf_, cache_, points, node_units_,
                                           [this](std::uint32_t t) { return flagged(t); });
    }
    bool rejects(std::size_t p) override {
        count_work(node_units_);
        VORQ_ASSERT(p < uf_.element_count(), "point out of range");
        return flagged(uf_.find(static_cast<std::uint32_t>(p)));
    }

private:
    bool flagged(std::uint32_t root) const {
        VORQ_ASSERT(root < cluster_of_root_.size(), "root out of range");
        const std::size_t c = cluster_of_root_[root];
        VORQ_ASSERT(c < flags_.size(), "cluster id out of range");
        return flags_[c] != 0;
    }

    UnionFind32& uf_;
    std::span<const std::size_t> cluster_of_root_;
    std::span<const std::uint8_t> flags_;
    LeafCache& cache_;
    std::size_t node_units_;
};

}  // namespace vorq
