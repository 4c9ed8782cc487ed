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
    // NaN last (searchers never produce NaN edges; the order stays strict).
    std::sort(edges.begin(), edges.end(), [](const SpanningTreeEdge<T>& x, const SpanningTreeEdge<T>& y) {
        return distance_before(x.distance, y.distance);
    });
    // Equal heights leave a choice of spanning tree, which a search makes by
    // where it happens to stop; the clusters at each height do not. So each
    // height's merges are read off those clusters: every cluster formed at
    // the height takes in the clusters below it that it joins, in the order
    // of their smallest points, from the one holding its own smallest point;
    // clusters formed at one height go in the order of their smallest points.
    UnionFind64 uf(n_);
    std::vector<std::size_t> smallest(n_);
    for (std::size_t i = 0; i < n_; ++i) smallest[i] = i;
    struct Joining {
        std::size_t into;  // the smallest point of the cluster formed
        std::size_t part;  // the smallest point of a cluster below
    };
    std::vector<std::uint64_t> below;  // roots of the clusters below the height
    std::vector<Joining> joining;
    MergeReplay<T> replay(n_);
    for (std::size_t g = 0; g < edges.size();) {
        std::size_t e = g + 1;
        while (e < edges.size() && !distance_before(edges[g].distance, edges[e].distance)) ++e;
        below.clear();
        for (std::size_t k = g; k < e; ++k) {
            below.push_back(uf.find(edges[k].a));
            below.push_back(uf.find(edges[k].b));
        }
        joining.clear();
        for (const std::uint64_t r : below) joining.push_back({0, smallest[r]});
        for (std::size_t k = g; k < e; ++k) {
            const std::size_t low = std::min(smallest[uf.find(edges[k].a)], smallest[uf.find(edges[k].b)]);
            smallest[uf.unite(edges[k].a, edges[k].b).root] = low;
        }
        for (std::size_t k = 0; k < below.size(); ++k) joining[k].into = smallest[uf.find(below[k])];
        std::sort(joining.begin(), joining.end(), [](const Joining& x, const Joining& y) {
            return x.into != y.into ? x.into < y.into : x.part < y.part;
        });
        for (const Joining& j : joining)
            if (j.part != j.into) replay.join(j.into, j.part, edges[g].distance);
        g = e;
    }
    return std::move(replay).finish();
}

#define VORQ_INSTANTIATE(T, ...) template class SpanningTreeBuilder<T>;
VORQ_HIERARCHICAL_TYPES(VORQ_INSTANTIATE)
#undef VORQ_INSTANTIATE

}  // namespace vorq
