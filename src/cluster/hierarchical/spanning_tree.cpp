#include "cluster/hierarchical/spanning_tree.hpp"

#include <algorithm>
#include <limits>

#include "search/neighbors.hpp"

namespace vorq {

template <class T>
void SpanningTreeBuilder<T>::join_remaining_at_infinity() {
    if (complete()) return;
    std::vector<std::uint8_t> seen(n_, 0);
    std::size_t first = n_;
    const T inf = std::numeric_limits<T>::infinity();
    for (std::size_t i = 0; i < n_; ++i) {
        const std::uint64_t r = union_find_.find(i);
        if (seen[r]) continue;
        seen[r] = 1;
        if (first == n_) {
            first = i;
        } else {
            add_edge(first, i, inf);
        }
    }
}

template <class T>
MergeHistory<T> SpanningTreeBuilder<T>::into_merge_history() && {
    if (n_ <= 1) return MergeHistory<T>();
    std::vector<SpanningTreeEdge<T>> edges = std::move(edges_);
    // Unordered distances (NaN) count as equal to anything here, which is no
    // strict weak order on mixed input; searchers never produce NaN edges,
    // and the order below stays strict by sorting NaN last.
    std::stable_sort(edges.begin(), edges.end(),
                     [](const SpanningTreeEdge<T>& x, const SpanningTreeEdge<T>& y) {
                         if (distance_before(x.distance, y.distance)) return true;
                         if (distance_before(y.distance, x.distance)) return false;
                         const std::size_t xl = std::min(x.a, x.b), yl = std::min(y.a, y.b);
                         if (xl != yl) return xl < yl;
                         return std::max(x.a, x.b) < std::max(y.a, y.b);
                     });
    MergeReplay<T> replay(n_);
    for (const SpanningTreeEdge<T>& e : edges)
        if (replay.join(e.a, e.b, e.distance) && replay.merges() == n_ - 1) break;
    return std::move(replay).finish();
}

#define VORQ_INSTANTIATE(T, ...) template class SpanningTreeBuilder<T>;
VORQ_HIERARCHICAL_TYPES(VORQ_INSTANTIATE)
#undef VORQ_INSTANTIATE

}  // namespace vorq
