#include "cluster/hierarchical/single_link_index.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include "cluster/hierarchical/boruvka_passes.hpp"
#include "core/interrupt.hpp"
#include "core/memory.hpp"

namespace vorq {
namespace {

template <class T>
constexpr T kInf = std::numeric_limits<T>::infinity();

// Points whose buffers are given their room, or released, between two stop
// tests: an allocation each, tens of nanoseconds.
constexpr std::size_t kPointsPerPoll = std::size_t{1} << 12;


// The common start of the three search steps: restart with the lower
// limit, then a filter of p's current component.
template <class T>
ComponentRootFilter start_search(const SearchQuery<T>& query, SpanningTreeBuilder<T>& builder,
                                 std::size_t p, PrioritySearcher<T>& searcher, T x, LeafCache& cache) {
    searcher.restart(kInf<T>, x > T(0) ? x : T(0));
    const std::uint64_t r = builder.union_find().find(p);
    return component_filter(query, builder.union_find(), cache, r);
}

// The loop of the searchers that keep a heap of points keyed by their
// nearest candidate: `first(i)` gives point i's first key (nothing: no
// candidate), then the point with the smallest key takes `step(i, key)`,
// which may add an edge and gives the point's next key.
template <class T, class First, class Step>
Result<MergeHistory<T>> run_point_heap(SpanningTreeBuilder<T>& builder, First&& first, Step&& step) {
    CandidateHeap<T> points;
    for (std::size_t i = 0; i < builder.n(); ++i) {
        if (auto stop = check_interrupt()) return error_text(std::move(*stop));
        if (const std::optional<T> key = first(i)) points.push({*key, i});
    }
    while (!builder.complete()) {
        if (auto stop = check_interrupt()) return error_text(std::move(*stop));
        const std::optional<Neighbor<T>> entry = points.pop_nearest();
        if (!entry) break;
        if (const std::optional<T> key = step(entry->index, entry->distance)) points.push({*key, entry->index});
    }
    return finish_spanning_tree(std::move(builder));
}

// Adds the edge to p's top candidate when it is due at `key` (its heap
// settled, so the top is certain); tells whether it did.
template <class T>
bool add_due_candidate(CandidateHeap<T>& heap, SpanningTreeBuilder<T>& builder, std::size_t p, T key) {
    if (heap.empty() || !(key >= heap.front().distance)) return false;
    const Neighbor<T> top = *heap.pop_nearest();
    builder.add_edge(p, top.index, top.distance);
    return true;
}

// Single-link edges weigh their distance; any but NaN joins.
template <class T>
std::vector<std::uint8_t> join_repeated(const IndexSearchInput<T>& input, SpanningTreeBuilder<T>& builder) {
    return join_repeated_rows(
        input, builder, [](std::size_t, std::size_t, T d) { return d; },
        [](T w) { return !std::isnan(w); });
}

// Index of the last entry in candidate order.
template <class T>
std::size_t last_in_order(const std::vector<Neighbor<T>>& buffer) {
    std::size_t w = 0;
    for (std::size_t i = 1; i < buffer.size(); ++i)
        if (neighbor_before(buffer[w], buffer[i])) w = i;
    return w;
}

}  // namespace

template <class T>
void fill_candidate_buffer(const SearchQuery<T>& query, SpanningTreeBuilder<T>& builder,
                           std::size_t p, std::size_t k, std::vector<Neighbor<T>>& buffer,
                           PrioritySearcher<T>& searcher, T x, LeafCache& cache) {
    buffer.clear();
    ComponentRootFilter filter = start_search(query, builder, p, searcher, x, cache);
    T bound = kInf<T>;
    std::size_t worst = 0;
    for (;;) {
        if (!(bound > searcher.lower_bound())) break;
        const std::optional<PriorityHit<T>> hit = searcher.next_filtered(query, filter);
        if (!hit) break;
        const Neighbor<T> c{hit->distance, hit->point};
        if (x > c.distance) continue;
        if (buffer.size() < k) {
            buffer.push_back(c);
            if (buffer.size() == k) {
                worst = last_in_order(buffer);
                bound = buffer[worst].distance;
                searcher.set_max(bound);
            }
        } else {
            if (!neighbor_before(c, buffer[worst])) continue;
            buffer[worst] = c;
            worst = last_in_order(buffer);
            bound = buffer[worst].distance;
            searcher.set_max(bound);
        }
    }
    std::sort(buffer.begin(), buffer.end(),
              [](const Neighbor<T>& a, const Neighbor<T>& b) { return neighbor_before(b, a); });
}

template <class T>
void refill_lazy_candidates(const SearchQuery<T>& query, SpanningTreeBuilder<T>& builder,
                            std::size_t p, std::int64_t m, LazyCandidateHeap<T>& lazy,
                            PrioritySearcher<T>& searcher, T x, LeafCache& cache) {
    ComponentRootFilter filter = start_search(query, builder, p, searcher, x, cache);
    if (m > 0) {
        while (!top_is_certain(lazy.heap, searcher.lower_bound())) {
            const std::optional<PriorityHit<T>> hit = searcher.next_filtered(query, filter);
            if (!hit) break;
            if (x > hit->distance) continue;
            lazy.heap.push({hit->distance, hit->point});
        }
    }
    lazy.searcher_bound = searcher.lower_bound();
}

template <class T>
void nearest_outside_component(const SearchQuery<T>& query, SpanningTreeBuilder<T>& builder,
                               std::size_t p, Neighbor<T>& best, PrioritySearcher<T>& searcher,
                               T x, LeafCache& cache) {
    ComponentRootFilter filter = start_search(query, builder, p, searcher, x, cache);
    const T lb = searcher.lower_bound();
    if (std::isnan(lb) || lb == kInf<T>) return;
    std::optional<Neighbor<T>> found;
    for (;;) {
        const std::optional<PriorityHit<T>> hit = searcher.next_filtered(query, filter);
        if (!hit) break;
        const Neighbor<T> c{hit->distance, hit->point};
        if (c.distance < kInf<T> && (!found || neighbor_before(c, *found))) {
            found = c;
            searcher.set_max(c.distance);
        }
        const T lb = searcher.lower_bound();
        if (std::isnan(lb) || (found && !(found->distance > lb))) break;
    }
    if (found) best = *found;
}

template <class T>
void drop_component_candidates(CandidateHeap<T>& heap, UnionFind64& uf, std::size_t p) {
    const std::uint64_t r = uf.find(p);
    while (!heap.empty()) {
        if (uf.find(heap.front().index) != r) return;
        heap.pop_nearest();
    }
}

// ---------------------------------------------------------------------------
// Boruvka searchers: in each pass every component proposes its shortest
// outgoing edge, joined in ascending order (see boruvka_passes.hpp).

template <class T>
Result<MergeHistory<T>> boruvka_searchers_single_link(const IndexSearchInput<T>& input) {
    const std::size_t n = input.rows.n_rows;
    if (n == 0) panic("number of points must be positive");
    SpanningTreeBuilder<T> builder(n);
    const std::vector<T> floor = zeroed_vector_polled<T>(n, &throw_if_interrupted);
    Result<bool> done = boruvka_passes<T>(
        input, builder, std::span<const T>(floor), [](std::size_t, std::size_t, T d) { return d; },
        [](T w) { return !std::isnan(w); });
    if (!done) return error_text(std::move(done).error());
    return finish_spanning_tree(std::move(builder));
}

// ---------------------------------------------------------------------------
// Heap of searchers: one resumed cursor per point, a heap of points keyed by
// their nearest stored candidate.

template <class T>
Result<MergeHistory<T>> heap_of_searchers_single_link(const IndexSearchInput<T>& input) {
    const std::size_t n = input.rows.n_rows;
    if (n == 0) panic("number of points must be positive");
    SpanningTreeBuilder<T> builder(n);
    std::vector<CandidateHeap<T>> candidates = filled_vector_polled(n, CandidateHeap<T>{}, &throw_if_interrupted);
    std::vector<std::unique_ptr<PrioritySearcher<T>>> searchers =
        zeroed_vector_polled<std::unique_ptr<PrioritySearcher<T>>>(n, &throw_if_interrupted);
    LeafCache cache = make_leaf_cache(n);
    UnionFind64& uf = builder.union_find();

    const std::vector<std::uint8_t> repeated = join_repeated(input, builder);
    const auto first = [&](std::size_t i) -> std::optional<T> {
        if (repeated[i]) return std::nullopt;
        std::unique_ptr<PrioritySearcher<T>> s = input.open();
        const SearchQuery<T> query = input.query(i);
        if (s->lower_bound() != kInf<T>) {
            ComponentRootFilter filter = component_filter(query, uf, cache, uf.find(i));
            while (!top_is_certain(candidates[i], s->lower_bound())) {
                const std::optional<PriorityHit<T>> hit = s->next_filtered(query, filter);
                if (!hit) break;
                candidates[i].push({hit->distance, hit->point});
            }
        }
        if (candidates[i].empty()) return std::nullopt;
        searchers[i] = std::move(s);
        return candidates[i].front().distance;
    };
    // Drops i's component from its heap and resumes its cursor until the
    // top is certain.
    const auto settle = [&](std::size_t i) {
        CandidateHeap<T>& heap = candidates[i];
        PrioritySearcher<T>& s = *searchers[i];
        drop_component_candidates(heap, uf, i);
        if (top_is_certain(heap, s.lower_bound())) return;
        const SearchQuery<T> query = input.query(i);
        ComponentRootFilter filter = component_filter(query, uf, cache, uf.find(i));
        while (!top_is_certain(heap, s.lower_bound())) {
            const std::optional<PriorityHit<T>> hit = s.next_filtered(query, filter);
            if (!hit) break;
            heap.push({hit->distance, hit->point});
        }
    };
    const auto step = [&](std::size_t i, T key) -> std::optional<T> {
        CandidateHeap<T>& heap = candidates[i];
        settle(i);
        if (add_due_candidate(heap, builder, i, key)) {
            if (builder.complete()) return std::nullopt;
            settle(i);
        }
        if (!heap.empty()) return heap.front().distance;
        searchers[i].reset();
        return std::nullopt;
    };
    Result<MergeHistory<T>> history = run_point_heap(builder, first, step);
    if (history) release_elements_polled(1, searchers, candidates);
    return history;
}

// ---------------------------------------------------------------------------
// Buffered search: one cursor for the run, up to `slack` candidates per
// point per search.

template <class T>
Result<MergeHistory<T>> buffered_search_single_link(const IndexSearchInput<T>& input,
                                                    std::uint64_t slack) {
    const std::size_t n = input.rows.n_rows;
    if (n == 0) panic("number of points must be positive");
    if (slack == 0) panic("slack must be positive");
    // A point has at most n - 1 candidates, so no buffer needs more room.
    const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(slack, n));
    SpanningTreeBuilder<T> builder(n);
    UnionFind64& uf = builder.union_find();
    // Per-point buffers made, and given their room, with stop tests between
    // blocks: millions of points are millions of allocations before the
    // searches' first poll, and as many releases after their last.
    std::vector<std::vector<Neighbor<T>>> buffers =
        filled_vector_polled(n, std::vector<Neighbor<T>>{}, &throw_if_interrupted);
    const std::size_t room = std::min<std::size_t>(k, n - 1);
    for_polled_blocks(n, kPointsPerPoll, n > kPointsPerPoll ? &throw_if_interrupted : nullptr,
                      [&](std::size_t begin, std::size_t end) {
                          for (std::size_t i = begin; i < end; ++i) buffers[i].reserve(room);
                      });
    std::vector<T> floor = zeroed_vector_polled<T>(n, &throw_if_interrupted);
    LeafCache cache = make_leaf_cache(n);
    std::unique_ptr<PrioritySearcher<T>> searcher = input.open();
    const std::vector<std::uint8_t> repeated = join_repeated(input, builder);

    // The nearest buffered candidate of i, after a refill of an empty buffer.
    const auto nearest_buffered = [&](std::size_t i) -> std::optional<T> {
        std::vector<Neighbor<T>>& buffer = buffers[i];
        if (buffer.empty()) fill_candidate_buffer(input.query(i), builder, i, k, buffer, *searcher, floor[i], cache);
        if (buffer.empty()) return std::nullopt;
        return buffer.back().distance;
    };
    const auto step = [&](std::size_t i, T key) -> std::optional<T> {
        std::vector<Neighbor<T>>& buffer = buffers[i];
        const std::uint64_t r = uf.find(i);
        std::erase_if(buffer, [&](const Neighbor<T>& c) { return uf.find(c.index) == r; });
        if (!nearest_buffered(i)) return std::nullopt;
        const Neighbor<T> c = buffer.back();
        if (c.distance > key) return c.distance;
        buffer.pop_back();
        builder.add_edge(i, c.index, c.distance);
        if (builder.complete()) return std::nullopt;
        floor[i] = c.distance;
        return nearest_buffered(i);
    };
    const auto first = [&](std::size_t i) -> std::optional<T> {
        if (repeated[i]) return std::nullopt;
        return nearest_buffered(i);
    };
    Result<MergeHistory<T>> history = run_point_heap(builder, first, step);
    if (history) release_elements_polled(kPointsPerPoll, buffers);
    return history;
}

// ---------------------------------------------------------------------------
// Lazy buffered search: one cursor for the run; each search collects until
// the nearest candidate is certain and the next one resumes from the
// cursor's lower bound at the end of the last.

template <class T>
Result<MergeHistory<T>> lazy_buffered_search_single_link(const IndexSearchInput<T>& input,
                                                         std::uint64_t slack) {
    const std::size_t n = input.rows.n_rows;
    if (n == 0) panic("number of points must be positive");
    // Every count of 1 or more searches alike; entries refuse 0.
    const std::int64_t m = slack == 0 ? 0 : 1;
    SpanningTreeBuilder<T> builder(n);
    UnionFind64& uf = builder.union_find();
    std::vector<LazyCandidateHeap<T>> lazy =
        filled_vector_polled(n, LazyCandidateHeap<T>{{}, kInf<T>}, &throw_if_interrupted);
    LeafCache cache = make_leaf_cache(n);
    std::unique_ptr<PrioritySearcher<T>> searcher = input.open();

    const std::vector<std::uint8_t> repeated = join_repeated(input, builder);
    const auto first = [&](std::size_t i) -> std::optional<T> {
        if (repeated[i]) return std::nullopt;
        refill_lazy_candidates(input.query(i), builder, i, m, lazy[i], *searcher, T(0), cache);
        if (lazy[i].heap.empty()) return std::nullopt;
        return lazy[i].heap.front().distance;
    };
    const auto step = [&](std::size_t i, T key) -> std::optional<T> {
        LazyCandidateHeap<T>& store = lazy[i];
        // Drops i's component, then searches again from where the last
        // search ended unless the top is certain.
        const auto settle = [&] {
            drop_component_candidates(store.heap, uf, i);
            if (!top_is_certain(store.heap, store.searcher_bound))
                refill_lazy_candidates(input.query(i), builder, i, m, store, *searcher,
                                       store.searcher_bound, cache);
        };
        settle();
        if (add_due_candidate(store.heap, builder, i, key)) {
            if (builder.complete()) return std::nullopt;
            settle();
        }
        if (store.heap.empty()) return std::nullopt;
        return store.heap.front().distance;
    };
    Result<MergeHistory<T>> history = run_point_heap(builder, first, step);
    if (history) release_elements_polled(kPointsPerPoll, lazy);
    return history;
}

// ---------------------------------------------------------------------------
// Restarting search: one cursor for the run, one remembered candidate per
// point, a new search from the root for every candidate used or dropped.

template <class T>
Result<MergeHistory<T>> restarting_search_single_link(const IndexSearchInput<T>& input) {
    const std::size_t n = input.rows.n_rows;
    if (n == 0) panic("number of points must be positive");
    constexpr std::uint64_t kNoPoint = std::numeric_limits<std::uint64_t>::max();
    const Neighbor<T> none{kInf<T>, kNoPoint};
    SpanningTreeBuilder<T> builder(n);
    UnionFind64& uf = builder.union_find();
    std::vector<Neighbor<T>> nearest = filled_vector_polled(n, none, &throw_if_interrupted);
    LeafCache cache = make_leaf_cache(n);
    std::unique_ptr<PrioritySearcher<T>> searcher = input.open();

    // A new search from i's last distance on.
    const auto search = [&](std::size_t i, T from) -> std::optional<T> {
        nearest_outside_component(input.query(i), builder, i, nearest[i], *searcher, from, cache);
        if (nearest[i].index == kNoPoint) return std::nullopt;
        return nearest[i].distance;
    };
    const auto step = [&](std::size_t i, T key) -> std::optional<T> {
        const Neighbor<T> c = nearest[i];
        nearest[i] = none;
        if (uf.find(c.index) != uf.find(i)) {
            builder.add_edge(i, c.index, c.distance);
            if (builder.complete()) return std::nullopt;
        }
        return search(i, key);
    };
    const std::vector<std::uint8_t> repeated = join_repeated(input, builder);
    const auto first = [&](std::size_t i) -> std::optional<T> {
        if (repeated[i]) return std::nullopt;
        return search(i, T(0));
    };
    return run_point_heap(builder, first, step);
}

#define VORQ_INSTANTIATE(T, ...)                                                                        \
    template void fill_candidate_buffer<T>(const SearchQuery<T>&, SpanningTreeBuilder<T>&,         \
                                           std::size_t, std::size_t, std::vector<Neighbor<T>>&,    \
                                           PrioritySearcher<T>&, T, LeafCache&);                   \
    template void refill_lazy_candidates<T>(const SearchQuery<T>&, SpanningTreeBuilder<T>&,        \
                                            std::size_t, std::int64_t, LazyCandidateHeap<T>&,      \
                                            PrioritySearcher<T>&, T, LeafCache&);                  \
    template void nearest_outside_component<T>(const SearchQuery<T>&, SpanningTreeBuilder<T>&,     \
                                               std::size_t, Neighbor<T>&, PrioritySearcher<T>&, T, \
                                               LeafCache&);                                        \
    template void drop_component_candidates<T>(CandidateHeap<T>&, UnionFind64&, std::size_t);      \
    template Result<MergeHistory<T>> boruvka_searchers_single_link<T>(const IndexSearchInput<T>&); \
    template Result<MergeHistory<T>> heap_of_searchers_single_link<T>(const IndexSearchInput<T>&); \
    template Result<MergeHistory<T>> buffered_search_single_link<T>(const IndexSearchInput<T>&,    \
                                                                    std::uint64_t);                \
    template Result<MergeHistory<T>> lazy_buffered_search_single_link<T>(                          \
        const IndexSearchInput<T>&, std::uint64_t);                                                \
    template Result<MergeHistory<T>> restarting_search_single_link<T>(const IndexSearchInput<T>&);
VORQ_HIERARCHICAL_TYPES(VORQ_INSTANTIATE)
#undef VORQ_INSTANTIATE

}  // namespace vorq
