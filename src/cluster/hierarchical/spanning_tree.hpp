// Collects the edges of a minimum spanning forest as single-link searchers
// find them, in any order, refusing edges that would close a cycle, and
// turns the forest into a merge history in single-link order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "cluster/hierarchical/merge_history.hpp"
#include "core/interrupt.hpp"
#include "core/memory.hpp"
#include "core/union_find.hpp"
#include "search/neighbors.hpp"

namespace vorq {

template <class T>
struct SpanningTreeEdge {
    std::size_t a;  // endpoints as the searcher passed them, not their roots
    std::size_t b;
    T distance;
};

// The end of the run of edges at edges[g]'s height, the edges sorted by
// height. One height may hold millions of edges (a grid, copies of rows), and
// the scan is the only pass over them before the merges: it counts them a
// poll's worth at a time.
template <class T>
std::size_t height_run_end(std::span<const SpanningTreeEdge<T>> edges, std::size_t g) {
    std::size_t e = g + 1;
    while (e < edges.size() && !distance_before(edges[g].distance, edges[e].distance))
        if ((++e - g) % kWorkPerPoll == 0) count_work(kWorkPerPoll);
    return e;
}

template <class T>
class SpanningTreeBuilder {
public:
    // n >= 1: callers refuse empty data before.
    // The edges' room is advised for huge pages: their release ends the
    // call, after its last stop test, and would otherwise walk every small
    // page of them.
    explicit SpanningTreeBuilder(std::size_t n) : union_find_(n), n_(n) {
        reserve_huge_pages(edges_, n == 0 ? 0 : n - 1);
    }

    // Accepts (a, b) when a and b are still apart; union by size, the
    // first root staying root on equal sizes.
    bool add_edge(std::size_t a, std::size_t b, T distance) {
        const std::uint64_t ra = union_find_.find(a);
        const std::uint64_t rb = union_find_.find(b);
        if (ra == rb) return false;
        edges_.push_back({a, b, distance});
        union_find_.unite(ra, rb);
        return true;
    }

    std::size_t n() const { return n_; }
    std::size_t accepted() const { return edges_.size(); }
    bool complete() const { return edges_.size() + 1 >= n_; }
    const std::vector<SpanningTreeEdge<T>>& edges() const { return edges_; }
    // The components of the accepted edges; searchers and filters read it
    // (and compress its paths).
    UnionFind64& union_find() { return union_find_; }

    // Joins whatever the searches left apart: with r0 < r1 < ... < rc the
    // smallest points of the remaining components, the edges (r0, rt, +inf).
    // Every searcher thus returns n - 1 merges, so cuts and the SciPy
    // linkage stay valid when points are only infinitely or NaN far apart.
    void join_remaining_at_infinity();

    // The history of the clusters the edges make at each height, ascending
    // by height: at a finite height in the order of the pointer
    // representation (SLINK's), at +inf each new cluster takes in its parts
    // in the order of their smallest points. It depends only on those
    // clusters, not on which of several equal edges were found.
    MergeHistory<T> into_merge_history() &&;

private:
    UnionFind64 union_find_;
    std::vector<SpanningTreeEdge<T>> edges_;
    std::size_t n_;
};

#define VORQ_EXTERN_SPANNING_TREE(T, ...) extern template class SpanningTreeBuilder<T>;
VORQ_HIERARCHICAL_TYPES(VORQ_EXTERN_SPANNING_TREE)
#undef VORQ_EXTERN_SPANNING_TREE

}  // namespace vorq
