#include "cluster/hdbscan/hdbscan_common.hpp"

#include <algorithm>
#include <limits>

#include "cluster/hierarchical/distance_source.hpp"
#include "cluster/hierarchical/pointer.hpp"
#include "cluster/hierarchical/slink.hpp"
#include "cluster/hierarchical/spanning_tree.hpp"
#include "core/interrupt.hpp"
#include "search/neighbors.hpp"

namespace vorq {

template <class T>
Result<std::vector<T>> compute_core_distances(const MatrixView<T>& rows, const Distance<T>& metric,
                                              std::size_t min_points) {
    const std::size_t n = rows.n_rows;
    if (n == 0) panic("number of points must be positive");
    if (n < min_points) return std::vector<T>(n, std::numeric_limits<T>::infinity());
    std::vector<T> core(n);
    std::vector<T> scratch(n);
    const std::size_t rank = min_points - 1;
    for (std::size_t l = 0; l < n; ++l) {
        if (auto stop = check_interrupt()) return error_text(std::move(*stop));
        const std::span<const T> a = rows.row(l);
        for (std::size_t i = 0; i < n; ++i) scratch[i] = metric.distance(a, rows.row(i));
        std::nth_element(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(rank),
                         scratch.end(), distance_before<T>);
        core[l] = scratch[rank];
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
    std::vector<std::uint8_t> visited(n, 0);
    std::vector<T> best(n, inf);
    std::vector<std::size_t> parent(n, kNone);
    // Brings the unvisited points' best edges up to date with p in the tree.
    auto attach = [&](std::size_t p) {
        visited[p] = 1;
        const std::span<const T> a = rows.row(p);
        for (std::size_t u = 0; u < n; ++u) {
            if (visited[u]) continue;
            const T m = mutual_reachability(core[p], core[u], metric.distance(a, rows.row(u)));
            if (best[u] > m || (m == best[u] && p < parent[u])) {
                best[u] = m;
                parent[u] = p;
            }
        }
    };
    attach(0);
    std::size_t next_start = 1;  // no unvisited point below it
    for (std::size_t in_tree = 1; in_tree < n; ++in_tree) {
        if (auto stop = check_interrupt()) return error_text(std::move(*stop));
        T minimum = inf;
        std::size_t p = kNone;
        for (std::size_t u = 0; u < n; ++u)
            if (!visited[u] && best[u] < minimum) {
                minimum = best[u];
                p = u;
            }
        if (p == kNone) {
            // Nothing finite reaches the tree: a new tree at the smallest
            // unvisited point; the trees are joined at +inf at the end.
            while (visited[next_start]) ++next_start;
            attach(next_start);
            continue;
        }
        builder.add_edge(p, parent[p], best[p]);
        attach(p);
    }
    builder.join_remaining_at_infinity();
    return std::move(builder).into_merge_history();
}

template <class T>
Result<MergeHistory<T>> slink_hdbscan(const MatrixView<T>& rows, const Distance<T>& metric,
                                      const std::vector<T>& core) {
    CallbackSource<T> source{rows.n_rows, [&](std::size_t i, T* out) {
                                 const std::span<const T> a = rows.row(i);
                                 for (std::size_t j = 0; j < i; ++j)
                                     out[j] = mutual_reachability(
                                         core[i], core[j], metric.distance(a, rows.row(j)));
                             }};
    Result<PointerRepresentation<T>> rep = slink_pointer_representation<T>(source);
    if (!rep) return error_text(std::move(rep).error());
    return pointer_to_merge_history(rep.value());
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
