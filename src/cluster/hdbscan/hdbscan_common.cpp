#include "cluster/hdbscan/hdbscan_common.hpp"

#include <algorithm>
#include <limits>
#include <span>

#include "cluster/hierarchical/distance_source.hpp"
#include "cluster/hierarchical/pointer.hpp"
#include "cluster/hierarchical/slink.hpp"
#include "cluster/hierarchical/single_link_index.hpp"
#include "cluster/hierarchical/spanning_tree.hpp"
#include "core/interrupt.hpp"
#include "math/distance_rows.hpp"
#include "search/query.hpp"
#include "search/row_split.hpp"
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

// The points the dense constructions measure: those at a number as core
// distance, with a copy of their rows and their core distances. A point at
// a NaN core distance (a NaN row) is at +inf from every point: set aside,
// it costs nothing there and joins at +inf at the end.
template <class T>
struct MeasuredPoints {
    std::vector<std::size_t> id;  // ascending
    Matrix<T> rows;
    std::vector<T> core;

    MeasuredPoints(const MatrixView<T>& all, const std::vector<T>& core_all)
        : id(split_rows<std::size_t>(all.n_rows, 1, [&](std::size_t i) { return std::isnan(core_all[i]); })
                 .take_kept()),
          rows(detail::owned_copy_of_rows(all, std::span<const std::size_t>(id))),
          core(id.size()) {
        for (std::size_t k = 0; k < id.size(); ++k) core[k] = core_all[id[k]];
    }
};

template <class T>
Result<std::vector<T>> core_distances_over(const MatrixView<T>& rows, const Distance<T>& metric,
                                           std::size_t min_points) {
    const std::size_t n = rows.n_rows;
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

}  // namespace

template <class T>
Result<std::vector<T>> compute_core_distances(const MatrixView<T>& rows, const Distance<T>& metric,
                                              std::size_t min_points) {
    const std::size_t n = rows.n_rows;
    if (n == 0) panic("number of points must be positive");
    const std::vector<std::size_t> kept =
        split_rows<std::size_t>(n, rows.n_cols, [&](std::size_t i) { return holds_nan(rows.row(i)); }).take_kept();
    if (kept.size() == n) return core_distances_over(rows, metric, min_points);
    // A row holding a NaN is at NaN from every row: it ranks after every
    // number in each other row's list, so the others' core distances are
    // those over them alone, and its own list is all NaN, tied, read as a
    // full list would be read (as over a search index), with no pass.
    std::vector<T> core(n);
    for (std::size_t i = 0, next = 0; i < n; ++i) {
        if (next < kept.size() && kept[next] == i) {
            ++next;
            continue;
        }
        count_work(1);
        core[i] = metric.distance(rows.row(i), rows.row(n < min_points ? 0 : min_points - 1));
    }
    if (kept.empty()) return core;
    const Matrix<T> finite = detail::owned_copy_of_rows(rows, std::span<const std::size_t>(kept));
    Result<std::vector<T>> alone = core_distances_over(finite.view(), metric, min_points);
    if (!alone) return error_text(std::move(alone).error());
    for (std::size_t k = 0; k < kept.size(); ++k) core[kept[k]] = alone.value()[k];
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
    // The points outside the tree are kept at the positions start .. m - 1
    // of the copy of the measured rows, so that each attached point
    // measures only them, in one batched row: m(m - 1)/2 distances in all.
    // State is stored by position; `id` maps a position to its point.
    MeasuredPoints<T> measured(rows, core);
    const std::size_t m = measured.id.size();
    if (m == 0) return finish_spanning_tree(std::move(builder));
    Matrix<T>& work = measured.rows;
    std::vector<std::size_t>& id = measured.id;
    std::vector<T>& core_at = measured.core;
    const MatrixView<T> view = work.view();
    const std::size_t dim = rows.n_cols;
    std::vector<T> best(m, inf);
    std::vector<std::size_t> parent(m, kNone);
    std::vector<T> d(m);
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
        if (start == m) return;
        kernel(at, start, m, d.data());
        for (std::size_t u = start; u < m; ++u) {
            const T reach = dense_mutual_reachability(core_at[at], core_at[u], d[u - start]);
            if (best[u] > reach || (reach == best[u] && p < parent[u])) {
                best[u] = reach;
                parent[u] = p;
            }
        }
    };
    attach(0);
    while (start < m) {
        if (auto stop = check_interrupt()) return error_text(std::move(*stop));
        // The smallest best, ties to the smallest point; +inf and NaN never.
        T minimum = inf;
        std::size_t q = kNone;
        for (std::size_t u = start; u < m; ++u)
            if (best[u] < minimum || (q != kNone && best[u] == minimum && id[u] < id[q])) {
                minimum = best[u];
                q = u;
            }
        if (q == kNone) {
            // Nothing finite reaches the tree: a new tree at the smallest
            // point outside it; the trees are joined at +inf at the end.
            q = start;
            for (std::size_t u = start + 1; u < m; ++u)
                if (id[u] < id[q]) q = u;
            attach(q);
            continue;
        }
        builder.add_edge(id[q], parent[q], best[q]);
        attach(q);
    }
    return finish_spanning_tree(std::move(builder));
}

template <class T>
Result<MergeHistory<T>> slink_hdbscan(const MatrixView<T>& rows, const Distance<T>& metric,
                                      const std::vector<T>& core) {
    const MeasuredPoints<T> measured(rows, core);
    const RowDistances<T> kernel(measured.rows.view(), metric);
    const std::vector<T>& c = measured.core;
    const CallbackSource<T> source{measured.id.size(), [&](std::size_t i, T* out) {
                                       kernel(i, 0, i, out);
                                       for (std::size_t j = 0; j < i; ++j)
                                           out[j] = dense_mutual_reachability(c[i], c[j], out[j]);
                                   }};
    return slink_setting_aside<T>(source, measured.id, rows.n_rows);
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
