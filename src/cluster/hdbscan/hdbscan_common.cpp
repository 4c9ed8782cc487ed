#include "cluster/hdbscan/hdbscan_common.hpp"

#include <algorithm>
#include <limits>

#include "cluster/hierarchical/distance_source.hpp"
#include "cluster/hierarchical/pointer.hpp"
#include "cluster/hierarchical/slink.hpp"
#include "cluster/hierarchical/spanning_tree.hpp"
#include "core/interrupt.hpp"
#include "math/distance_rows.hpp"
#include "search/neighbors.hpp"

namespace vorq {

namespace {

// The value of the given rank (0-based) in the order of distance_before
// (NaN last): one scan for the extremes, a selection otherwise.
template <class T>
T select_rank(std::vector<T>& v, std::size_t rank, std::vector<T>& smallest) {
    const auto before = [](T a, T b) { return distance_before(a, b); };
    if (rank == 0) return *std::min_element(v.begin(), v.end(), before);
    if (rank + 1 == v.size()) return *std::max_element(v.begin(), v.end(), before);
    if (rank < 64) {
        // The usual small rank: keep the rank + 1 smallest in order; most
        // values fail the one comparison with the largest kept.
        smallest.clear();
        for (const T x : v) {
            if (smallest.size() == rank + 1) {
                if (!before(x, smallest.back())) continue;
                smallest.pop_back();
            }
            smallest.insert(std::upper_bound(smallest.begin(), smallest.end(), x, before), x);
        }
        return smallest.back();
    }
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(rank), v.end(), before);
    return v[rank];
}

}  // namespace

template <class T>
Result<std::vector<T>> compute_core_distances(const MatrixView<T>& rows, const Distance<T>& metric,
                                              std::size_t min_points) {
    const std::size_t n = rows.n_rows;
    if (n == 0) panic("number of points must be positive");
    std::vector<T> scratch(n);
    const RowDistances<T> kernel(rows, metric);
    if (n < min_points) {
        // No point has min_points neighbours: +inf, but a point at a number
        // from no point (a NaN row) keeps NaN at every min_points, so it
        // is joined beyond every cluster whatever min_points is.
        std::vector<T> core(n, std::numeric_limits<T>::infinity());
        for (std::size_t l = 0; l < n; ++l) {
            if (auto stop = check_interrupt()) return error_text(std::move(*stop));
            T self;
            kernel(l, l, l + 1, &self);
            if (!std::isnan(self)) continue;
            kernel(l, 0, n, scratch.data());
            if (std::all_of(scratch.begin(), scratch.end(), [](T v) { return std::isnan(v); }))
                core[l] = self;
        }
        return core;
    }
    std::vector<T> core(n);
    const std::size_t rank = min_points - 1;
    std::vector<T> smallest;
    smallest.reserve(std::min<std::size_t>(min_points, 64));
    for (std::size_t l = 0; l < n; ++l) {
        if (auto stop = check_interrupt()) return error_text(std::move(*stop));
        kernel(l, 0, n, scratch.data());
        T kth = select_rank(scratch, rank, smallest);
        if (std::isnan(kth)) {
            // Rare (NaN rows, fewer than min_points finite ones): +inf unless
            // the point is at a number from no point at all (its nearest is
            // a number exactly when some distance is).
            const auto number = std::find_if(scratch.begin(), scratch.end(),
                                             [](T v) { return !std::isnan(v); });
            kth = core_distance_from(kth, number == scratch.end() ? kth : *number);
        }
        core[l] = kth;
    }
    return core;
}

template <class T>
Result<MergeHistory<T>> hdbscan_prim(const MatrixView<T>& rows, const Distance<T>& metric,
                                     const std::vector<T>& core) {
    const std::size_t n = rows.n_rows;
    if (n == 0) panic("number of points must be positive");
    SpanningTreeBuilder<T> builder(n);
    if (n == 1) return std::move(builder).into_merge_history();
    constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
    const T inf = std::numeric_limits<T>::infinity();
    // The points outside the tree are kept at the positions start .. n - 1
    // of a working copy of the rows, so that each attached point measures
    // only them, in one batched row: n(n - 1)/2 distances in all. State is
    // stored by position; `id` maps a position to its point.
    Matrix<T> work = detail::owned_copy(rows);
    const MatrixView<T> view = work.view();
    const std::size_t dim = rows.n_cols;
    std::vector<std::size_t> id(n);
    for (std::size_t i = 0; i < n; ++i) id[i] = i;
    std::vector<T> best(n, inf), core_at(core.begin(), core.end());
    std::vector<std::size_t> parent(n, kNone);
    std::vector<T> d(n);
    const RowDistances<T> kernel(view, metric);
    std::size_t start = 0;
    auto attach = [&](std::size_t q) {
        if (q != start) {
            T* a = work.values.data() + q * dim;
            T* b = work.values.data() + start * dim;
            std::swap_ranges(a, a + dim, b);
            std::swap(id[q], id[start]);
            std::swap(best[q], best[start]);
            std::swap(parent[q], parent[start]);
            std::swap(core_at[q], core_at[start]);
        }
        const std::size_t at = start++;
        const std::size_t p = id[at];
        if (start == n) return;
        kernel(at, start, n, d.data());
        for (std::size_t u = start; u < n; ++u) {
            const T m = dense_mutual_reachability(core_at[at], core_at[u], d[u - start]);
            if (best[u] > m || (m == best[u] && p < parent[u])) {
                best[u] = m;
                parent[u] = p;
            }
        }
    };
    attach(0);
    while (start < n) {
        if (auto stop = check_interrupt()) return error_text(std::move(*stop));
        // The smallest best, ties to the smallest point; +inf and NaN never.
        T minimum = inf;
        std::size_t q = kNone;
        for (std::size_t u = start; u < n; ++u)
            if (best[u] < minimum || (q != kNone && best[u] == minimum && id[u] < id[q])) {
                minimum = best[u];
                q = u;
            }
        if (q == kNone) {
            // Nothing finite reaches the tree: a new tree at the smallest
            // point outside it; the trees are joined at +inf at the end.
            q = start;
            for (std::size_t u = start + 1; u < n; ++u)
                if (id[u] < id[q]) q = u;
            attach(q);
            continue;
        }
        builder.add_edge(id[q], parent[q], best[q]);
        attach(q);
    }
    builder.join_remaining_at_infinity();
    return std::move(builder).into_merge_history();
}

template <class T>
Result<MergeHistory<T>> slink_hdbscan(const MatrixView<T>& rows, const Distance<T>& metric,
                                      const std::vector<T>& core) {
    const RowDistances<T> kernel(rows, metric);
    const std::size_t n = rows.n_rows;
    if (std::none_of(core.begin(), core.end(), [](T c) { return std::isnan(c); })) {
        CallbackSource<T> source{n, [&](std::size_t i, T* out) {
                                     kernel(i, 0, i, out);
                                     for (std::size_t j = 0; j < i; ++j)
                                         out[j] = dense_mutual_reachability(core[i], core[j], out[j]);
                                 }};
        Result<PointerRepresentation<T>> rep = slink_pointer_representation<T>(source);
        if (!rep) return error_text(std::move(rep).error());
        return pointer_to_merge_history(rep.value());
    }
    // NaN rows (NaN core distance) are inserted first. Every later point is
    // at +inf from them, so they never lower an entry, and no other point
    // re-points to them: the other points get the pointers and heights they
    // get without them, even where all of theirs are +inf, a tie that
    // otherwise makes the last inserted point (maybe a NaN row) the hub.
    std::vector<std::size_t> order;
    order.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        if (std::isnan(core[i])) order.push_back(i);
    for (std::size_t i = 0; i < n; ++i)
        if (!std::isnan(core[i])) order.push_back(i);
    std::vector<T> row(n);
    CallbackSource<T> source{n, [&](std::size_t i, T* out) {
                                 const std::size_t a = order[i];
                                 kernel(a, 0, n, row.data());
                                 for (std::size_t j = 0; j < i; ++j) {
                                     const std::size_t b = order[j];
                                     out[j] = dense_mutual_reachability(core[a], core[b], row[b]);
                                 }
                             }};
    Result<PointerRepresentation<T>> rep = slink_pointer_representation<T>(source);
    if (!rep) return error_text(std::move(rep).error());
    PointerRepresentation<T> by_point(n);
    for (std::size_t i = 0; i < n; ++i) {
        by_point.pointer[order[i]] = order[rep.value().pointer[i]];
        by_point.height[order[i]] = rep.value().height[i];
    }
    return pointer_to_merge_history(by_point);
}

#define VORQ_INSTANTIATE(T)                                                                      \
    template Result<std::vector<T>> compute_core_distances<T>(const MatrixView<T>&,              \
                                                              const Distance<T>&, std::size_t);  \
    template Result<MergeHistory<T>> hdbscan_prim<T>(const MatrixView<T>&, const Distance<T>&,   \
                                                     const std::vector<T>&);                     \
    template Result<MergeHistory<T>> slink_hdbscan<T>(const MatrixView<T>&, const Distance<T>&,  \
                                                      const std::vector<T>&);
VORQ_INSTANTIATE(float)
VORQ_INSTANTIATE(double)
#undef VORQ_INSTANTIATE

}  // namespace vorq
