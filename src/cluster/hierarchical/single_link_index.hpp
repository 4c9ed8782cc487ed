// Single-link clustering over a vantage-point or cover-tree search index:
// five ways of finding the edges of a minimum spanning tree with
// nearest-first cursors, and the candidate stores and search steps they
// share. Each returns the merge history of its spanning tree (n - 1 rows:
// points the searches cannot connect are joined at +infinity) or the
// interrupt text; an interrupt seen inside a search (the component filters
// poll by the work the search does) throws Interrupted.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "cluster/hierarchical/component_filters.hpp"
#include "cluster/hierarchical/merge_history.hpp"
#include "cluster/hierarchical/spanning_tree.hpp"
#include "core/data.hpp"
#include "core/error.hpp"
#include "core/interrupt.hpp"
#include "core/memory.hpp"
#include "core/value_words.hpp"
#include "math/distance.hpp"
#include "search/index/index_variant.hpp"
#include "search/neighbors.hpp"

namespace vorq {

// What a run searches: the index's tree, the data rows it was built over
// (read as contiguous rows), the metric it was built with, and the absolute
// distance error its pruning allows for.
template <class T>
struct IndexSearchInput {
    IndexVariantRef index;
    MatrixView<T> rows;
    const Distance<T>* distance = nullptr;
    T distance_error = T(0);

    // A new cursor of this run's metric over the index.
    std::unique_ptr<PrioritySearcher<T>> open() const {
        return priority_searcher_for<T>(index, distance->metric());
    }
    // The query of point i.
    SearchQuery<T> query(std::size_t i) const {
        return SearchQuery<T>{std::nullopt, rows, distance, i, distance_error};
    }
};

// The filter of a search for `query` that skips the component of `root`,
// counting each node the search visits at the width of the query's rows.
template <class T>
ComponentRootFilter component_filter(const SearchQuery<T>& query, UnionFind64& uf, LeafCache& cache,
                                     std::uint64_t root) {
    return ComponentRootFilter(uf, cache, root, row_work_units(query.data.n_cols));
}

// Candidate stores: nearer first, equal distances smaller point first.
template <class T>
using CandidateHeap = NeighborQueue<T>;

// Whether the top of a candidate heap is a shortest edge from the point out
// of its component, when nothing its cursor has still to return is nearer
// than `unseen`. Another at the same distance may still come, but which of
// equal edges joins does not change the clusters at that height, and the
// history is read off those (SpanningTreeBuilder::into_merge_history).
template <class T>
bool top_is_certain(const CandidateHeap<T>& heap, T unseen) {
    // A NaN bound leaves only NaN distances unseen: nothing to wait for.
    return !heap.empty() && !(heap.front().distance > unseen);
}

template <class T>
struct LazyCandidateHeap {
    CandidateHeap<T> heap;
    T searcher_bound;
};

// The shared search steps, each restarting `searcher` for point p with the
// lower limit x (none when x <= 0 or NaN) and skipping p's component.

// Replaces `buffer` by up to k candidates of p at distance >= x: the first
// k in candidate order, sorted by distance descending (stable), so the
// nearest is last.
template <class T>
void fill_candidate_buffer(const SearchQuery<T>& query, SpanningTreeBuilder<T>& builder,
                           std::size_t p, std::size_t k, std::vector<Neighbor<T>>& buffer,
                           PrioritySearcher<T>& searcher, T x, LeafCache& cache);

// Adds candidates of p at distance >= x to lazy.heap until its top is
// certain, then records the cursor's lower bound in lazy.searcher_bound.
// m <= 0 searches nothing.
template <class T>
void refill_lazy_candidates(const SearchQuery<T>& query, SpanningTreeBuilder<T>& builder,
                            std::size_t p, std::int64_t m, LazyCandidateHeap<T>& lazy,
                            PrioritySearcher<T>& searcher, T x, LeafCache& cache);

// Writes p's nearest point outside its component at distance >= x into
// best, when the search finds one at a finite distance.
template <class T>
void nearest_outside_component(const SearchQuery<T>& query, SpanningTreeBuilder<T>& builder,
                               std::size_t p, Neighbor<T>& best, PrioritySearcher<T>& searcher,
                               T x, LeafCache& cache);

// Pops tops of `heap` while they lie in p's component.
template <class T>
void drop_component_candidates(CandidateHeap<T>& heap, UnionFind64& uf, std::size_t p);

// The five searchers. n = input.rows.n_rows >= 1 and n < 2^31; slack >= 1
// for the buffered one (entries refuse the rest).
template <class T>
Result<MergeHistory<T>> boruvka_searchers_single_link(const IndexSearchInput<T>& input);
template <class T>
Result<MergeHistory<T>> heap_of_searchers_single_link(const IndexSearchInput<T>& input);
template <class T>
Result<MergeHistory<T>> buffered_search_single_link(const IndexSearchInput<T>& input,
                                                    std::uint64_t slack);
template <class T>
Result<MergeHistory<T>> lazy_buffered_search_single_link(const IndexSearchInput<T>& input,
                                                         std::uint64_t slack);
template <class T>
Result<MergeHistory<T>> restarting_search_single_link(const IndexSearchInput<T>& input);

// Rows that repeat an earlier row (equal values, -0.0 as 0.0) measure alike
// to every row, so each is joined at once to the first row of its group
// with the weight weight(first, row, distance) (when usable(weight)) and
// needs no search of its own: the first row's searches stand for the group.
// Without this a tie at distance 0, decided by row number, would make every
// repeated row walk all its copies. Returns, per row, whether it was joined
// so.
template <class T, class Weight, class Usable>
std::vector<std::uint8_t> join_repeated_rows(const IndexSearchInput<T>& input,
                                             SpanningTreeBuilder<T>& builder, Weight&& weight,
                                             Usable&& usable) {
    const std::size_t n = input.rows.n_rows, d = input.rows.n_cols;
    // The flags and the table are made with stop tests between blocks: the
    // table holds 2n to 4n slots, made before the rows' first count.
    std::vector<std::uint8_t> joined = zeroed_vector_polled<std::uint8_t>(n, &throw_if_interrupted);
    if (d == 0 || n < 2) return joined;
    // The first row of each group of equal rows is kept in a hash table of
    // their values (open addressing), the rows visited in increasing order:
    // each row meets the first of its group, in linear time. Which groups
    // join in which order does not matter, as they are disjoint.
    const auto hash = [&](std::span<const T> x) {
        std::uint64_t h = 0;
        for (const T v : x) h = hash_absorb(h, value_word(v));
        return hash_finish(h);
    };
    const auto same = [&](std::span<const T> x, std::span<const T> y) {
        for (std::size_t c = 0; c < d; ++c)
            if (value_word(x[c]) != value_word(y[c])) return false;
        return true;
    };
    constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;  // n < 2^31 (entries refuse more)
    const std::size_t mask = std::bit_ceil(2 * n) - 1;
    std::vector<std::uint32_t> firsts = filled_vector_polled(mask + 1, kEmpty, &throw_if_interrupted);
    for (std::size_t j = 0; j < n; ++j) {
        count_work(d);
        const std::span<const T> row = input.rows.row(j);
        for (std::size_t s = hash(row) & mask;; s = (s + 1) & mask) {
            const std::uint32_t first = firsts[s];
            if (first == kEmpty) {
                firsts[s] = static_cast<std::uint32_t>(j);
                break;
            }
            const std::span<const T> other = input.rows.row(first);
            if (!same(other, row)) continue;
            const T dist = input.distance->distance(other, row);
            count_work(d);
            const T w = weight(first, j, dist);
            if (usable(w) && builder.add_edge(first, j, w)) joined[j] = 1;
            break;
        }
    }
    return joined;
}

// The end of every searcher: join what is left at +infinity, convert.
template <class T>
MergeHistory<T> finish_spanning_tree(SpanningTreeBuilder<T>&& builder) {
    builder.join_remaining_at_infinity();
    return std::move(builder).into_merge_history();
}

}  // namespace vorq
