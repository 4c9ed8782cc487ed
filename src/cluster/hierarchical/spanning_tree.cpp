#include "cluster/hierarchical/spanning_tree.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/interrupt.hpp"
#include "core/memory.hpp"
#include "core/polled_sort.hpp"
#include "search/neighbors.hpp"

namespace vorq {

template <class T>
void SpanningTreeBuilder<T>::join_remaining_at_infinity() {
    if (complete()) return;
    std::vector<std::uint8_t> seen = zeroed_vector_polled<std::uint8_t>(n_, &throw_if_interrupted);
    std::size_t first = n_;
    const T inf = std::numeric_limits<T>::infinity();
    for (std::size_t i = 0; i < n_; ++i) {
        count_work(1);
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
    // This stretch runs on one thread after the searches, for seconds on
    // millions of rows: the sorts poll, and every edge and merge counts as
    // work. By height alone, NaN last (searchers never produce NaN edges):
    // the order among equal heights changes no merge below.
    polled_stable_sort(edges.begin(), edges.end(), [](const SpanningTreeEdge<T>& x, const SpanningTreeEdge<T>& y) {
        return distance_before(x.distance, y.distance);
    });
    // Equal heights leave a choice of spanning tree, which a search makes by
    // where it happens to stop; the clusters at each height do not, so each
    // height's merges are read off those clusters. At a finite height, in
    // the order of the pointer representation (the one SLINK builds): the
    // clusters below the height, by their largest points, each join the one
    // holding the largest point of the cluster they form. At +inf, where the
    // searches leave what they cannot connect (NaN rows among it), each
    // cluster formed takes in its parts in the order of their smallest
    // points, so the rows at +inf join last and change no finite row.
    const T inf = std::numeric_limits<T>::infinity();
    // The buffers a point each are made with stop tests between blocks, as
    // the union-find's and the replay's are.
    UnionFind64 uf(n_);
    const auto identity = [](std::size_t i) { return i; };
    std::vector<std::size_t> smallest = vector_polled<std::size_t>(n_, &throw_if_interrupted, identity);
    std::vector<std::size_t> largest = vector_polled<std::size_t>(n_, &throw_if_interrupted, identity);
    // Each cluster below a height once, by a point of it: its largest at a
    // finite height, its smallest at +inf; the cluster it joins is read off
    // that point's root once the height's edges are in.
    constexpr std::size_t kNever = std::numeric_limits<std::size_t>::max();
    // By root: the group that listed it.
    std::vector<std::size_t> listed_at = filled_vector_polled(n_, kNever, &throw_if_interrupted);
    struct Joining {
        std::size_t key;   // the order of the merges at one height
        std::size_t part;  // the point standing for a cluster below the height
    };
    // Room for every cluster at once, reserved and so untouched until used:
    // growth by doubling would copy tens of megabytes between two stop tests.
    std::vector<Joining> joining;
    reserve_huge_pages(joining, n_);
    const auto unite = [&](std::uint64_t ra, std::uint64_t rb) {
        const std::size_t low = std::min(smallest[ra], smallest[rb]);
        const std::size_t high = std::max(largest[ra], largest[rb]);
        const std::uint64_t r = uf.unite(ra, rb).root;
        smallest[r] = low;
        largest[r] = high;
    };
    MergeReplay<T> replay(n_);
    for (std::size_t g = 0; g < edges.size();) {
        const std::size_t e = height_run_end<T>(edges, g);
        const T height = edges[g].distance;
        const bool finite = !(height == inf) && !std::isnan(height);
        if (e == g + 1) {
            count_work(1);
            // One edge, two clusters: the one merge the rule below gives
            // (a merge's row does not depend on the order of its parts).
            const std::uint64_t ra = uf.find(edges[g].a), rb = uf.find(edges[g].b);
            if (finite)
                replay.join(largest[ra], largest[rb], height);
            else
                replay.join(smallest[ra], smallest[rb], height);
            unite(ra, rb);
            g = e;
            continue;
        }
        joining.clear();
        const auto list = [&](std::uint64_t r) {
            if (listed_at[r] == g) return;
            listed_at[r] = g;
            const std::size_t part = finite ? largest[r] : smallest[r];
            joining.push_back({part, part});
        };
        // One height may hold most edges (a grid, copies of rows): the work
        // is counted per edge and per cluster, never per height.
        for (std::size_t k = g; k < e; ++k) {
            count_work(1);
            const std::uint64_t ra = uf.find(edges[k].a), rb = uf.find(edges[k].b);
            list(ra);
            list(rb);
            unite(ra, rb);
        }
        if (!finite) {
            for (Joining& j : joining) {
                count_work(1);
                j.key = smallest[uf.find(j.part)];
            }
        }
        // The parts are distinct points, so the order is total.
        polled_total_sort(joining.begin(), joining.end(), [](const Joining& x, const Joining& y) {
            return x.key != y.key ? x.key < y.key : x.part < y.part;
        });
        for (const Joining& j : joining) {
            count_work(1);
            const std::uint64_t r = uf.find(j.part);
            const std::size_t into = finite ? largest[r] : smallest[r];
            if (j.part != into) replay.join(j.part, into, height);
        }
        g = e;
    }
    return std::move(replay).finish();
}

#define VORQ_INSTANTIATE(T, ...) template class SpanningTreeBuilder<T>;
VORQ_HIERARCHICAL_TYPES(VORQ_INSTANTIATE)
#undef VORQ_INSTANTIATE

}  // namespace vorq
