#include "cluster/hierarchical/incremental_nn_chain.hpp"

#include <algorithm>
#include <vector>

#include "cluster/hierarchical/common.hpp"
#include "cluster/hierarchical/component_filters.hpp"
#include "cluster/hierarchical/nn_chain_loop.hpp"
#include "math/distance.hpp"
#include "math/scalar.hpp"
#include "search/query.hpp"

namespace vorq {
namespace {

// The incremental form: chain entries are points standing for the cluster
// their union-find root holds, so an entry never retires; a link whose two
// ends have become one cluster is dropped. Centres and statistics are kept
// by cluster id (the points', then one per merge); a cluster's nearest is
// found by a best-first search of the index from its centre.
template <GeometricLinkage L, class T>
struct IncrementalChain {
    using Rules = IncrementalRules<L, T>;
    using Cluster = typename Rules::Cluster;

    IncrementalChain(const IndexVariantRef& index, const MatrixView<T>& rows)
        : n(rows.n_rows),
          d(rows.n_cols),
          centres(checked_mul(2 * n - 1, d)),
          statistics(2 * n - 1, T(0)),
          first_row(2 * n - 1),
          history(n - 1),
          uf(n),
          root_ids(n),
          flags(2 * n - 1, 0),
          cache(make_leaf_cache(n)),
          searcher(priority_searcher_euclidean<T>(index)),
          filter(uf, root_ids, flags, cache),
          query(d),
          search{std::span<const T>(query), rows, &distance_of<T>(Metric::euclidean), 0, T(0)} {
        for (std::size_t p = 0; p < n; ++p) {
            const std::span<const T> row = indexed_row(rows, p);
            std::copy(row.begin(), row.end(), centres.begin() + p * d);
            root_ids[p] = p;
            first_row[p] = static_cast<std::uint32_t>(p);
        }
        search.require_contiguous_rows();
    }

    Cluster cluster_of_root(std::uint32_t root) const {
        const std::size_t id = root_ids[root];
        const std::uint64_t size = history.cluster_size(n, id);
        return Cluster{centres.data() + id * d, size, static_cast<T>(size), statistics[id]};
    }
    void flag(std::size_t id) {
        if (!flags[id]) {
            flags[id] = 1;
            flagged.push_back(id);
        }
    }

    std::pair<std::uint32_t, std::uint32_t> first_pair() const {
        const std::vector<std::uint32_t>& parent = uf.parents();
        std::size_t r1 = 0;
        while (r1 < n && parent[r1] != r1) ++r1;
        std::size_t r2 = r1 + 1;
        while (r2 < n && parent[r2] != r2) ++r2;
        if (r2 >= n) panic("no active cluster found");
        return {static_cast<std::uint32_t>(r1), static_cast<std::uint32_t>(r2)};
    }
    std::uint32_t resolve(std::uint32_t p) { return uf.find(p); }
    bool live(std::uint32_t) const { return true; }
    bool stale(std::uint32_t a, std::uint32_t b) const { return a == b; }
    T value(std::uint32_t a, std::uint32_t b) const { return Rules::value(cluster_of_root(a), cluster_of_root(b), d); }
    // The clusters already seen are switched off for the search's filter;
    // the cursor's limit shrinks with each better value. Among equal values
    // b stays preferred, then the cluster with the smallest row wins, as in
    // the geometric form, so the answer does not depend on the order in
    // which the tree hands out points. The limits allow for the rounding of
    // their square roots and squares, so that no cluster at exactly the best
    // value is cut off.
    std::uint32_t nearest(std::uint32_t a, std::uint32_t b, T& best) {
        for (const std::size_t id : flagged) flags[id] = 0;
        flagged.clear();
        const Cluster q = cluster_of_root(a);
        flag(root_ids[a]);
        flag(root_ids[b]);
        const T factor = Rules::limit_factor(q.size);
        const auto limit = [factor](T v) {
            const T r = std::sqrt(factor * v);
            return r + rounding_slack(r);
        };
        searcher->restart(limit(best), T(0));
        std::copy(q.centre, q.centre + d, query.begin());
        std::uint32_t winner = b;
        while (const std::optional<PriorityHit<T>> hit = searcher->next_filtered(search, filter)) {
            const std::uint32_t root = uf.find(static_cast<std::uint32_t>(hit->point));
            const Cluster c = cluster_of_root(root);
            const T radius = Rules::skip_radius(best, q, c);
            flag(root_ids[root]);
            if (hit->distance * hit->distance > radius + rounding_slack(radius)) continue;
            const T v = Rules::value(q, c, d);
            if (v < best || (v == best && winner != b &&
                             first_row[root_ids[root]] < first_row[root_ids[winner]])) {
                if (v < best) searcher->set_max(limit(v));
                best = v;
                winner = root;
            }
        }
        return winner;
    }
    std::uint32_t merge(std::uint32_t x, std::uint32_t y, T) {
        VORQ_ASSERT(x != y, "merge of a cluster with itself");
        const Cluster cx = cluster_of_root(x), cy = cluster_of_root(y);
        const std::size_t id_x = root_ids[x], id_y = root_ids[y];
        const std::uint32_t id = history.merge(
            n, static_cast<std::uint32_t>(std::min(id_x, id_y)),
            static_cast<std::uint32_t>(std::max(id_x, id_y)), kNoPrototype, Rules::height(cx, cy, d));
        const std::vector<T> merged = weighted_mean_of_two<T>(std::span<const T>(cx.centre, d), cx.size,
                                                              std::span<const T>(cy.centre, d), cy.size);
        std::copy(merged.begin(), merged.end(), centres.begin() + std::size_t{id} * d);
        statistics[id] = Rules::statistic(cx, cy, d);
        first_row[id] = std::min(first_row[id_x], first_row[id_y]);
        const std::uint32_t root = uf.unite(x, y).root;
        root_ids[root] = id;
        return root;
    }

    std::size_t n, d;
    std::vector<T> centres;
    std::vector<T> statistics;
    std::vector<std::uint32_t> first_row;  // by cluster id: its smallest row
    MergeHistory<T> history;
    UnionFind32 uf;
    std::vector<std::size_t> root_ids;
    std::vector<std::uint8_t> flags;
    std::vector<std::size_t> flagged;  // the flags the current search set
    LeafCache cache;
    std::unique_ptr<PrioritySearcher<T>> searcher;
    FlaggedClusterFilter filter;
    std::vector<T> query;
    SearchQuery<T> search;
};

template <GeometricLinkage L, class T>
Result<MergeHistory<T>> run(const IndexVariantRef& index, const MatrixView<T>& rows) {
    const std::size_t n = rows.n_rows;
    if (n == 0) panic("number of points must be positive");
    VORQ_ASSERT(n < kLeafCacheMaxPoints, "too many points for the incremental NN-chain");
    IncrementalChain<L, T> form(index, rows);
    return run_nn_chain(n, form);
}

}  // namespace

template <class T>
Result<MergeHistory<T>> incremental_nn_chain(const IndexVariantRef& index, const MatrixView<T>& rows,
                                             GeometricLinkage linkage) {
    return with_geometric_linkage(linkage,
                                  [&]<GeometricLinkage L>() { return run<L, T>(index, rows); });
}

#define VORQ_INSTANTIATE(T, ...)                                                                      \
    template Result<MergeHistory<T>> incremental_nn_chain<T>(const IndexVariantRef&, const MatrixView<T>&, \
                                                             GeometricLinkage);
VORQ_HIERARCHICAL_TYPES(VORQ_INSTANTIATE)
#undef VORQ_INSTANTIATE

}  // namespace vorq
