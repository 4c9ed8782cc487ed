#include "cluster/hdbscan/index_hdbscan.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>

#include "cluster/hdbscan/hdbscan_common.hpp"
#include "cluster/hierarchical/boruvka_passes.hpp"
#include "core/interrupt.hpp"
#include "core/parallel.hpp"
#include "search/query.hpp"

namespace vorq {
namespace {

template <class T>
constexpr T kInf = std::numeric_limits<T>::infinity();

// Candidates at +inf or NaN are never kept: the completion rule joins what
// only such edges connect, at +inf, so they cannot change a height.
template <class T>
bool finite_weight(T m) {
    return m < kInf<T>;
}

// Everything p's cursor has not returned yet is at least this far from p
// in mutual reachability.
template <class T>
T unseen_bound(const PrioritySearcher<T>& s, T core_p) {
    return nan_max(s.lower_bound(), core_p);
}

// Pushes p's candidates (filtered by `filter`, closer than `floor` skipped)
// onto `heap` until its top is certain, then up to `extra` more. True when
// nothing useful remains for p (the cursor ran out, or every further
// candidate would weigh +inf).
template <class T>
bool fetch_until_certain(const IndexSearchInput<T>& input, const std::vector<T>& core,
                         std::size_t p, PrioritySearcher<T>& s, ComponentFilter& filter,
                         CandidateHeap<T>& heap, T floor, std::uint64_t extra) {
    const SearchQuery<T> query = input.query(p);
    for (;;) {
        const T bound = unseen_bound(s, core[p]);
        if (!finite_weight(bound)) return true;
        if (top_is_certain(heap, bound)) {
            if (extra == 0) return false;
            --extra;
        }
        const std::optional<PriorityHit<T>> hit = s.next_filtered(query, filter);
        if (!hit) return true;
        if (floor > hit->distance) continue;
        const T m = mutual_reachability(core[p], core[hit->point], hit->distance);
        if (finite_weight(m)) heap.push({m, hit->point});
    }
}

// Rows repeating an earlier row, joined to it at their mutual reachability
// (see join_repeated_rows).
template <class T>
std::vector<std::uint8_t> join_repeated(const IndexSearchInput<T>& input, const std::vector<T>& core,
                                        SpanningTreeBuilder<T>& builder) {
    return join_repeated_rows(
        input, builder,
        [&](std::size_t p, std::size_t q, T d) { return mutual_reachability(core[p], core[q], d); },
        [](T w) { return finite_weight(w); });
}

template <class T>
void drop_own_component(CandidateHeap<T>& heap, UnionFind64& uf, std::size_t p) {
    drop_component_candidates(heap, uf, p);
}

template <class T>
MergeHistory<T> no_merges(std::size_t n) {
    return finish_spanning_tree(SpanningTreeBuilder<T>(n));
}

}  // namespace

template <class T>
Result<std::vector<T>> compute_core_distances_with_index(const SearchIndexVariant& index,
                                                         const MatrixView<T>& rows,
                                                         const Distance<T>& metric,
                                                         std::size_t min_points) {
    const std::size_t n = rows.n_rows;
    if (n == 0) panic("number of points must be positive");
    std::vector<T> core(n, kInf<T>);
    // With fewer points than min_points every core distance is +inf but a
    // NaN row's (its nearest is NaN): one neighbour finds those.
    const bool few = n < min_points;
    // The queries are independent: they run on the pool.
    PoolStop stop;
    parallel_for(
        n,
        [&](std::size_t i) {
            if ((i & 63) == 0 ? stop.poll() : stop.stopped()) return;
            if (holds_nan(rows.row(i))) {
                // Its list is its first rows in row order, all at NaN: the
                // entry the rule below reads, measured alone.
                core[i] = metric.distance(rows.row(i), rows.row(few ? 0 : min_points - 1));
                return;
            }
            const SearchQuery<T> query{std::nullopt, rows, &metric, i, T(0)};
            const std::vector<Neighbor<T>> list = search_knn<T>(index, query, few ? 1 : min_points);
            if (few) {
                if (!list.empty() && std::isnan(list[0].distance)) core[i] = list[0].distance;
            } else if (list.size() >= min_points) {
                core[i] = core_distance_from(list[min_points - 1].distance, list[0].distance);
            }
        },
        256);
    if (stop.stopped()) return error_text(stop.text());
    return core;
}

// ---------------------------------------------------------------------------
// Buffered search: one cursor restarted for every fill; a fill keeps the
// `slack` nearest candidates outside the point's component.

template <class T>
Result<MergeHistory<T>> buffered_search_hdbscan(const IndexSearchInput<T>& input,
                                                const std::vector<T>& core, std::uint64_t slack) {
    const std::size_t n = input.rows.n_rows;
    if (n == 0) panic("number of points must be positive");
    if (slack == 0) panic("slack must be positive");
    if (n == 1) return no_merges<T>(n);
    // A point has at most n - 1 candidates, so no buffer needs more room.
    const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(slack, n - 1));
    SpanningTreeBuilder<T> builder(n);
    UnionFind64& uf = builder.union_find();
    CandidateHeap<T> points;
    std::vector<std::vector<Neighbor<T>>> buffers(n);
    for (auto& b : buffers) b.reserve(k);
    LeafCache cache = make_leaf_cache(n);
    std::unique_ptr<PrioritySearcher<T>> searcher = input.open();

    // The first `k` in candidate order, the first last.
    auto fill = [&](std::size_t q) {
        std::vector<Neighbor<T>>& buffer = buffers[q];
        buffer.clear();
        PrioritySearcher<T>& s = *searcher;
        s.restart(kInf<T>, T(0));
        const SearchQuery<T> query = input.query(q);
        ComponentRootFilter filter = component_filter(query, uf, cache, uf.find(q));
        T bound = kInf<T>;
        std::size_t worst = 0;
        auto find_worst = [&]() {
            worst = 0;
            for (std::size_t j = 1; j < buffer.size(); ++j)
                if (neighbor_before(buffer[worst], buffer[j])) worst = j;
            bound = buffer[worst].distance;
            s.set_max(bound);
        };
        for (;;) {
            if (!(unseen_bound(s, core[q]) < bound)) break;
            const std::optional<PriorityHit<T>> hit = s.next_filtered(query, filter);
            if (!hit) break;
            const T m = mutual_reachability(core[q], core[hit->point], hit->distance);
            if (!finite_weight(m)) continue;
            if (buffer.size() < k) {
                buffer.push_back({m, hit->point});
                if (buffer.size() == k) find_worst();
            } else if (neighbor_before({m, hit->point}, buffer[worst])) {
                buffer[worst] = {m, hit->point};
                find_worst();
            }
        }
        std::sort(buffer.begin(), buffer.end(),
                  [](const Neighbor<T>& a, const Neighbor<T>& b) { return neighbor_before(b, a); });
    };

    const std::vector<std::uint8_t> repeated = join_repeated(input, core, builder);
    for (std::size_t q = 0; q < n; ++q) {
        if ((q & 255) == 0) {
            if (auto stop = check_interrupt()) return error_text(std::move(*stop));
        }
        if (repeated[q]) continue;
        fill(q);
        if (!buffers[q].empty()) points.push({buffers[q].back().distance, q});
    }

    while (!builder.complete()) {
        if (auto stop = check_interrupt()) return error_text(std::move(*stop));
        const std::optional<Neighbor<T>> entry = points.pop_nearest();
        if (!entry) break;
        const std::size_t q = entry->index;
        std::vector<Neighbor<T>>& buffer = buffers[q];
        const std::uint64_t r = uf.find(q);
        std::erase_if(buffer, [&](const Neighbor<T>& c) { return uf.find(c.index) == r; });
        if (buffer.empty()) {
            fill(q);
            if (buffer.empty()) continue;
        }
        const Neighbor<T> c = buffer.back();
        if (c.distance > entry->distance) {
            points.push({c.distance, q});
            continue;
        }
        buffer.pop_back();
        if (builder.add_edge(q, c.index, c.distance) && builder.complete()) break;
        if (buffer.empty()) {
            fill(q);
            if (buffer.empty()) continue;
        }
        points.push({buffer.back().distance, q});
    }
    searcher.reset();
    release_elements_polled(1, buffers);
    return finish_spanning_tree(std::move(builder));
}

// ---------------------------------------------------------------------------
// Lazy buffered search: one cursor; each point keeps every candidate it has
// fetched and the plain distance its last fill reached (its frontier), and
// a later fill resumes there.

template <class T>
Result<MergeHistory<T>> lazy_buffered_search_hdbscan(const IndexSearchInput<T>& input,
                                                     const std::vector<T>& core,
                                                     std::uint64_t slack) {
    const std::size_t n = input.rows.n_rows;
    if (n == 0) panic("number of points must be positive");
    if (n == 1) return no_merges<T>(n);
    SpanningTreeBuilder<T> builder(n);
    UnionFind64& uf = builder.union_find();
    CandidateHeap<T> points;
    std::vector<CandidateHeap<T>> heaps(n);
    std::vector<T> frontier(n, T(0));
    LeafCache cache = make_leaf_cache(n);
    std::unique_ptr<PrioritySearcher<T>> searcher = input.open();

    auto certain = [&](std::size_t p) {
        return top_is_certain(heaps[p], nan_max(frontier[p], core[p]));
    };
    auto fill = [&](std::size_t p) {
        drop_own_component(heaps[p], uf, p);
        if (certain(p) || frontier[p] == kInf<T>) return;
        PrioritySearcher<T>& s = *searcher;
        const T floor = frontier[p];
        s.restart(kInf<T>, floor > T(0) ? floor : T(0));
        ComponentRootFilter filter = component_filter(input.query(p), uf, cache, uf.find(p));
        const bool done = fetch_until_certain(input, core, p, s, filter, heaps[p], floor, slack);
        frontier[p] = done ? kInf<T> : s.lower_bound();
    };

    const std::vector<std::uint8_t> repeated = join_repeated(input, core, builder);
    for (std::size_t p = 0; p < n; ++p) {
        if ((p & 255) == 0) {
            if (auto stop = check_interrupt()) return error_text(std::move(*stop));
        }
        if (repeated[p]) continue;
        fill(p);
        if (!heaps[p].empty()) points.push({heaps[p].front().distance, p});
    }

    while (!builder.complete()) {
        if (auto stop = check_interrupt()) return error_text(std::move(*stop));
        const std::optional<Neighbor<T>> entry = points.pop_nearest();
        if (!entry) break;
        const std::size_t p = entry->index;
        fill(p);
        if (heaps[p].empty()) continue;
        const Neighbor<T> top = heaps[p].front();
        if (top.distance > entry->distance) {
            points.push({top.distance, p});
            continue;
        }
        heaps[p].pop_nearest();
        if (builder.add_edge(p, top.index, top.distance) && builder.complete()) break;
        fill(p);
        if (!heaps[p].empty()) points.push({heaps[p].front().distance, p});
    }
    searcher.reset();
    release_elements_polled(1, heaps);
    return finish_spanning_tree(std::move(builder));
}

// ---------------------------------------------------------------------------
// Restarting search: one cursor; each point remembers only its nearest
// candidate outside its component, found by a search from the root.

template <class T>
Result<MergeHistory<T>> restarting_search_hdbscan(const IndexSearchInput<T>& input,
                                                  const std::vector<T>& core) {
    const std::size_t n = input.rows.n_rows;
    if (n == 0) panic("number of points must be positive");
    constexpr std::uint64_t kNoPoint = std::numeric_limits<std::uint64_t>::max();
    SpanningTreeBuilder<T> builder(n);
    UnionFind64& uf = builder.union_find();
    CandidateHeap<T> points;
    std::vector<Neighbor<T>> nearest(n, Neighbor<T>{kInf<T>, kNoPoint});
    LeafCache cache = make_leaf_cache(n);
    std::unique_ptr<PrioritySearcher<T>> searcher = input.open();

    auto search = [&](std::size_t p) {
        Neighbor<T> best{kInf<T>, kNoPoint};
        PrioritySearcher<T>& s = *searcher;
        s.restart(kInf<T>, T(0));
        const SearchQuery<T> query = input.query(p);
        ComponentRootFilter filter = component_filter(query, uf, cache, uf.find(p));
        for (;;) {
            const T bound = unseen_bound(s, core[p]);
            if (!(best.distance > bound)) break;
            const std::optional<PriorityHit<T>> hit = s.next_filtered(query, filter);
            if (!hit) break;
            const T m = mutual_reachability(core[p], core[hit->point], hit->distance);
            if (!finite_weight(m)) continue;
            const Neighbor<T> c{m, hit->point};
            if (neighbor_before(c, best)) {
                best = c;
                s.set_max(m);
            }
        }
        nearest[p] = best;
        if (best.index != kNoPoint) points.push({best.distance, p});
    };

    const std::vector<std::uint8_t> repeated = join_repeated(input, core, builder);
    for (std::size_t p = 0; p < n; ++p) {
        if ((p & 255) == 0) {
            if (auto stop = check_interrupt()) return error_text(std::move(*stop));
        }
        if (!repeated[p]) search(p);
    }
    while (!builder.complete()) {
        if (auto stop = check_interrupt()) return error_text(std::move(*stop));
        const std::optional<Neighbor<T>> entry = points.pop_nearest();
        if (!entry) break;
        const std::size_t p = entry->index;
        const Neighbor<T> c = nearest[p];
        // The candidate was p's nearest when found and components only grow:
        // if it is still outside, it is still the nearest.
        if (builder.add_edge(p, c.index, c.distance) && builder.complete()) break;
        search(p);
    }
    searcher.reset();
    return finish_spanning_tree(std::move(builder));
}

// ---------------------------------------------------------------------------
// Boruvka searchers: in each pass every component proposes its lightest
// outgoing edge, joined in ascending order (see boruvka_passes.hpp).

template <class T>
Result<MergeHistory<T>> boruvka_searchers_hdbscan(const IndexSearchInput<T>& input,
                                                  const std::vector<T>& core) {
    const std::size_t n = input.rows.n_rows;
    if (n == 0) panic("number of points must be positive");
    if (n == 1) return no_merges<T>(n);
    SpanningTreeBuilder<T> builder(n);
    Result<bool> done = boruvka_passes<T>(
        input, builder, std::span<const T>(core),
        [&](std::size_t p, std::size_t q, T d) { return mutual_reachability(core[p], core[q], d); },
        [](T w) { return finite_weight(w); });
    if (!done) return error_text(std::move(done).error());
    return finish_spanning_tree(std::move(builder));
}

// ---------------------------------------------------------------------------
// Heap of searchers: one resumed cursor per point, a heap of points keyed by
// their nearest certain candidate.

template <class T>
Result<MergeHistory<T>> heap_of_searchers_hdbscan(const IndexSearchInput<T>& input,
                                                  const std::vector<T>& core) {
    const std::size_t n = input.rows.n_rows;
    if (n == 0) panic("number of points must be positive");
    SpanningTreeBuilder<T> builder(n);
    UnionFind64& uf = builder.union_find();
    std::vector<CandidateHeap<T>> heaps(n);
    std::vector<std::unique_ptr<PrioritySearcher<T>>> searchers(n);
    LeafCache cache = make_leaf_cache(n);
    CandidateHeap<T> points;

    // Drops p's component from its heap and resumes its cursor until the
    // top is certain.
    auto settle = [&](std::size_t p) {
        drop_own_component(heaps[p], uf, p);
        ComponentRootFilter filter = component_filter(input.query(p), uf, cache, uf.find(p));
        fetch_until_certain(input, core, p, *searchers[p], filter, heaps[p], T(0), 0);
    };
    auto requeue = [&](std::size_t p) {
        if (heaps[p].empty()) {
            searchers[p].reset();
            heaps[p] = CandidateHeap<T>();
        } else {
            points.push({heaps[p].front().distance, p});
        }
    };

    const std::vector<std::uint8_t> repeated = join_repeated(input, core, builder);
    for (std::size_t p = 0; p < n; ++p) {
        if ((p & 255) == 0) {
            if (auto stop = check_interrupt()) return error_text(std::move(*stop));
        }
        if (repeated[p]) continue;
        searchers[p] = input.open();
        settle(p);
        requeue(p);
    }
    while (!builder.complete()) {
        if (auto stop = check_interrupt()) return error_text(std::move(*stop));
        const std::optional<Neighbor<T>> entry = points.pop_nearest();
        if (!entry) break;
        const std::size_t p = entry->index;
        CandidateHeap<T>& heap = heaps[p];
        settle(p);
        // The key was certain when pushed and bounds every other point's
        // edges: a certain top no larger than it is a shortest edge between
        // components.
        if (!heap.empty() && !(heap.front().distance > entry->distance)) {
            const Neighbor<T> top = *heap.pop_nearest();
            if (builder.add_edge(p, top.index, top.distance) && builder.complete()) break;
            settle(p);
        }
        requeue(p);
    }
    release_elements_polled(1, searchers, heaps);
    return finish_spanning_tree(std::move(builder));
}

#define VORQ_INSTANTIATE(T)                                                                     \
    template Result<std::vector<T>> compute_core_distances_with_index<T>(                       \
        const SearchIndexVariant&, const MatrixView<T>&, const Distance<T>&, std::size_t);      \
    template Result<MergeHistory<T>> buffered_search_hdbscan<T>(                                \
        const IndexSearchInput<T>&, const std::vector<T>&, std::uint64_t);                      \
    template Result<MergeHistory<T>> lazy_buffered_search_hdbscan<T>(                           \
        const IndexSearchInput<T>&, const std::vector<T>&, std::uint64_t);                      \
    template Result<MergeHistory<T>> restarting_search_hdbscan<T>(const IndexSearchInput<T>&,   \
                                                                  const std::vector<T>&);       \
    template Result<MergeHistory<T>> boruvka_searchers_hdbscan<T>(const IndexSearchInput<T>&,   \
                                                                  const std::vector<T>&);       \
    template Result<MergeHistory<T>> heap_of_searchers_hdbscan<T>(const IndexSearchInput<T>&,   \
                                                                  const std::vector<T>&);
VORQ_INSTANTIATE(float)
VORQ_INSTANTIATE(double)
#undef VORQ_INSTANTIATE

}  // namespace vorq
