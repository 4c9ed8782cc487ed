// Boruvka passes over a search index, shared by single link and HDBSCAN:
// in each pass every component finds its lightest outgoing edge, and the
// proposals are joined in ascending order. A component's search reads only
// the components as they stood at the start of the pass, so the components
// are searched independently on the pool, each by one thread in increasing
// point order; the result does not depend on the thread count.
//
// The per-point state is one remembered edge: p's lightest edge to a point
// outside its component when last searched. Components only grow, so while
// that neighbour is still outside the edge is still p's lightest, and once
// it is not, its weight still bounds p's next edge from below. A point whose
// bound cannot beat the best edge its component has found so far is not
// searched, and a search is limited to that best weight. Cursors are one per
// thread, restarted for every search: their buffers are reused, and the
// state of a run stays a few words per point.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cluster/hierarchical/single_link_index.hpp"
#include "core/interrupt.hpp"
#include "core/parallel.hpp"
#include "core/polled_sort.hpp"

namespace vorq {

namespace detail {

inline constexpr std::uint32_t kPassMixed = 0xFFFFFFFFu;

// Rejects the points of one component, reading the components of the
// pass's start (`comp`, read only). Whether all points of an index subtree
// lie in one component is cached per first point and pass in `cache`
// (pass stamp in the high word, the common component or kPassMixed in the
// low word), shared by all threads: every writer stores the same value. A
// subtree found in one component stays in one component for good. Counts
// the work of the search as the other component filters do, a node at
// `node_units`.
class PassComponentFilter final : public ComponentFilter {
public:
    PassComponentFilter(const std::uint32_t* comp, std::atomic<std::uint64_t>* cache,
                        std::uint32_t stamp, std::uint32_t target, std::size_t node_units)
        : comp_(comp), cache_(cache), stamp_(stamp), target_(target), node_units_(node_units) {}

    bool all_rejected(std::span<const std::uint32_t> points) override {
        count_work(node_units_);
        const std::uint32_t f = points[0];
        const std::uint64_t e = cache_[f].load(std::memory_order_relaxed);
        const std::uint32_t seen = static_cast<std::uint32_t>(e >> 32);
        std::uint32_t label = static_cast<std::uint32_t>(e);
        if (seen == stamp_) return label == target_;
        if (seen != 0 && label != kPassMixed) {
            label = comp_[f];
        } else {
            label = comp_[f];
            const std::size_t i =
                scan_while_same(points, [&](std::uint32_t p) { return comp_[p] == label; });
            if (i < points.size()) label = kPassMixed;
        }
        cache_[f].store((std::uint64_t{stamp_} << 32) | label, std::memory_order_relaxed);
        return label == target_;
    }
    bool rejects(std::size_t p) override {
        count_work(node_units_);
        return comp_[p] == target_;
    }

private:
    const std::uint32_t* comp_;
    std::atomic<std::uint64_t>* cache_;
    std::uint32_t stamp_;
    std::uint32_t target_;
    std::size_t node_units_;
};

}  // namespace detail

// Runs the passes into `builder` until it is complete or no component has
// an edge left. weight(p, q, d) is the weight of the edge p-q at distance
// d, never below floor[p] nor below d; usable(w) says whether an edge of
// weight w may be proposed at all. The interrupt text ends it, or, seen
// inside a search or a sort (which poll by the work done), Interrupted.
template <class T, class Weight, class Usable>
Result<bool> boruvka_passes(const IndexSearchInput<T>& input, SpanningTreeBuilder<T>& builder,
                            std::span<const T> floor, Weight&& weight, Usable&& usable) {
    const std::size_t n = input.rows.n_rows;
    constexpr std::uint32_t kRetired = 0xFFFFFFFFu;  // no usable edge leaves p
    constexpr std::uint32_t kUnknown = 0xFFFFFFFEu;  // search again; bound[p] holds
    constexpr T kInf = std::numeric_limits<T>::infinity();
    UnionFind64& uf = builder.union_find();
    // p's remembered edge (bound[p], next[p]) or its state.
    std::vector<T> bound(floor.begin(), floor.end());
    std::vector<std::uint32_t> next(n, kUnknown);
    for (std::size_t p = 0; p < n; ++p)
        if (bound[p] == kInf && !usable(kInf)) next[p] = kRetired;
    const std::vector<std::uint8_t> repeated = join_repeated_rows(input, builder, weight, usable);
    for (std::size_t p = 0; p < n; ++p)
        if (repeated[p]) next[p] = kRetired;
    std::vector<std::uint32_t> comp(n), members(n), start(n + 1), roots;
    std::vector<std::atomic<std::uint64_t>> cache(n);
    struct Proposal {
        T weight;
        std::uint32_t p, q;
    };
    constexpr std::uint32_t kNone = 0xFFFFFFFFu;
    std::vector<Proposal> proposals;
    const std::size_t threads = std::max<std::size_t>(1, pool_size());
    std::vector<std::unique_ptr<PrioritySearcher<T>>> cursors(threads);
    for (auto& c : cursors) c = input.open();
    std::vector<std::vector<std::uint32_t>> scratch(threads);
    std::uint32_t stamp = 0;
    PoolStop stop;
    const std::size_t node_units = row_work_units(input.rows.n_cols);

    // p's lightest usable edge leaving component r with weight <= limit,
    // when there is one.
    auto search = [&](PrioritySearcher<T>& s, detail::PassComponentFilter& filter,
                      std::size_t p, T limit) -> std::optional<Proposal> {
        s.restart(limit, T(0));
        const SearchQuery<T> query = input.query(p);
        T best = limit;
        std::uint32_t best_q = kNone;
        for (;;) {
            // Nothing still to come weighs less (a NaN operand ignored); which
            // of several equal edges is found does not change the history.
            T unseen = s.lower_bound();
            if (std::isnan(unseen) || floor[p] > unseen) unseen = floor[p];
            if (best_q == kNone ? unseen > limit : !(best > unseen)) break;
            const std::optional<PriorityHit<T>> hit = s.next_filtered(query, filter);
            if (!hit) break;
            const T w = weight(p, hit->point, hit->distance);
            if (!usable(w)) continue;
            const auto q = static_cast<std::uint32_t>(hit->point);
            if (w < best || (w == best && (best_q == kNone || q < best_q))) {
                best = w;
                best_q = q;
                s.set_max(w);
            }
        }
        if (best_q == kNone) return std::nullopt;
        return Proposal{best, static_cast<std::uint32_t>(p), best_q};
    };
    auto before = [](const Proposal& a, const Proposal& b) {
        if (distance_before(a.weight, b.weight)) return true;
        if (distance_before(b.weight, a.weight)) return false;
        return a.p < b.p;
    };

    // The lightest edge leaving the component of roots[c], smallest
    // proposing point among equal weights.
    auto component = [&](std::size_t c, PrioritySearcher<T>& s, std::vector<std::uint32_t>& pending,
                         std::size_t& searched) -> Proposal {
        const std::uint32_t r = roots[c];
        const std::span<const std::uint32_t> own(members.data() + start[r],
                                                 start[r + 1] - start[r]);
        Proposal best{kInf, kNone, kNone};
        for (const std::uint32_t p : own) {
            count_work(1);
            const std::uint32_t q = next[p];
            if (q >= kUnknown) continue;
            if (comp[q] == r) {
                next[p] = kUnknown;
            } else if (best.p == kNone || before({bound[p], p, q}, best)) {
                best = {bound[p], p, q};
            }
        }
        detail::PassComponentFilter filter(comp.data(), cache.data(), stamp, r, node_units);
        // Lowest bound first: an early light edge spares the later searches.
        pending.clear();
        for (const std::uint32_t p : own) {
            count_work(1);
            if (next[p] == kUnknown) pending.push_back(p);
        }
        polled_total_sort(pending.begin(), pending.end(), [&](std::uint32_t a, std::uint32_t b) {
            if (distance_before(bound[a], bound[b])) return true;
            if (distance_before(bound[b], bound[a])) return false;
            return a < b;
        });
        for (const std::uint32_t p : pending) {
            if (best.p != kNone &&
                (bound[p] > best.weight || (bound[p] == best.weight && p > best.p)))
                continue;
            if ((++searched & 63) == 0 && stop.poll()) break;
            const T limit = best.p == kNone ? kInf : best.weight;
            const std::optional<Proposal> found = search(s, filter, p, limit);
            if (found) {
                bound[p] = found->weight;
                next[p] = found->q;
                if (best.p == kNone || before(*found, best)) best = *found;
            } else if (best.p == kNone) {
                next[p] = kRetired;
            } else if (!(bound[p] >= limit)) {
                bound[p] = limit;  // every edge still leaving p weighs at least this
            }
        }
        return best;
    };

    std::vector<std::uint32_t> order;
    std::vector<Proposal> best_of;
    while (!builder.complete()) {
        if (auto stop = check_interrupt()) return error_text(std::move(*stop));
        ++stamp;
        // The components at the start of the pass, grouped by root.
        std::fill(start.begin(), start.end(), 0u);
        // These stretches, like the sort and the joins after the searches,
        // are single-threaded and grow with n: each row counts as work.
        for (std::size_t p = 0; p < n; ++p) {
            count_work(1);
            comp[p] = static_cast<std::uint32_t>(uf.find(p));
            if (next[p] != kRetired) ++start[comp[p] + 1];
        }
        roots.clear();
        for (std::size_t r = 0; r < n; ++r) {
            count_work(1);
            if (start[r + 1] != 0) roots.push_back(static_cast<std::uint32_t>(r));
            start[r + 1] += start[r];
        }
        if (roots.empty()) break;
        {
            std::vector<std::uint32_t> fill(start.begin(), start.end() - 1);
            for (std::size_t p = 0; p < n; ++p) {
                count_work(1);
                if (next[p] != kRetired) members[fill[comp[p]]++] = static_cast<std::uint32_t>(p);
            }
        }
        // Largest components first, for the balance of the pool.
        order.resize(roots.size());
        for (std::size_t c = 0; c < order.size(); ++c) order[c] = static_cast<std::uint32_t>(c);
        polled_total_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
            const std::uint32_t sa = start[roots[a] + 1] - start[roots[a]];
            const std::uint32_t sb = start[roots[b] + 1] - start[roots[b]];
            return sa != sb ? sa > sb : a < b;
        });
        best_of.assign(roots.size(), Proposal{kInf, kNone, kNone});
        std::atomic<std::size_t> taken{0};
        const std::size_t team = std::min(threads, roots.size());
        parallel_for_threads(team, team, [&](std::size_t t) {
            PrioritySearcher<T>& s = *cursors[t];
            std::size_t searched = 0;
            std::vector<std::uint32_t>& pending = scratch[t];
            for (;;) {
                if (stop.stopped()) return;
                const std::size_t k = taken.fetch_add(1, std::memory_order_relaxed);
                if (k >= order.size()) return;
                if ((k & 63) == 0 && stop.poll()) return;
                best_of[order[k]] = component(order[k], s, pending, searched);
            }
        });
        if (stop.stopped()) return error_text(stop.text());
        proposals.clear();
        for (const Proposal& b : best_of)
            if (b.p != kNone) proposals.push_back(b);
        if (proposals.empty()) break;
        // A component proposes once, so the order is total.
        polled_total_sort(proposals.begin(), proposals.end(), before);
        for (const Proposal& pr : proposals) {
            count_work(1);
            if (builder.add_edge(pr.p, pr.q, pr.weight) && builder.complete()) break;
        }
    }
    return true;
}

}  // namespace vorq
