#include "cluster/hierarchical/incremental_nn_chain.hpp"

#include <algorithm>
#include <vector>

#include "cluster/hierarchical/common.hpp"
#include "cluster/hierarchical/component_filters.hpp"
#include "core/interrupt.hpp"
#include "math/distance.hpp"
#include "math/scalar.hpp"
#include "search/query.hpp"

namespace vorq {
namespace {

template <GeometricLinkage L, class T>
Result<MergeHistory<T>> run(const IndexVariantRef& index, const MatrixView<T>& rows) {
    using Rules = IncrementalRules<L, T>;
    using Cluster = typename Rules::Cluster;
    const std::size_t n = rows.n_rows, d = rows.n_cols;
    if (n == 0) panic("number of points must be positive");
    VORQ_ASSERT(n < kLeafCacheMaxPoints, "too many points for the incremental NN-chain");
    const std::size_t ids = 2 * n - 1;
    // Centres and statistics by cluster id: the points', then one per merge.
    std::vector<T> centres(checked_mul(ids, d));
    for (std::size_t p = 0; p < n; ++p) {
        const std::span<const T> row = indexed_row(rows, p);
        std::copy(row.begin(), row.end(), centres.begin() + p * d);
    }
    std::vector<T> statistics(ids, T(0));
    MergeHistory<T> history(n - 1);
    UnionFind32 uf(n);
    std::vector<std::size_t> root_ids(n);
    for (std::size_t p = 0; p < n; ++p) root_ids[p] = p;
    std::vector<std::uint8_t> flags(ids, 0);
    std::vector<std::size_t> flagged;  // the flags the current pass set
    LeafCache cache = make_leaf_cache(n);
    const std::unique_ptr<PrioritySearcher<T>> searcher = priority_searcher_euclidean<T>(index);
    if (n == 1) return history;

    FlaggedClusterFilter filter(uf, root_ids, flags, cache);
    std::vector<T> query(d);
    const SearchQuery<T> search{std::span<const T>(query), rows, &distance_of<T>(Metric::euclidean), 0,
                                T(0)};
    search.require_contiguous_rows();
    const auto cluster_of_root = [&](std::uint32_t root) {
        const std::size_t id = root_ids[root];
        const std::uint64_t size = history.cluster_size(n, id);
        return Cluster{centres.data() + id * d, size, static_cast<T>(size), statistics[id]};
    };
    const auto flag = [&](std::size_t id) {
        if (!flags[id]) {
            flags[id] = 1;
            flagged.push_back(id);
        }
    };

    std::vector<std::uint32_t> chain;
    chain.reserve(std::min<std::size_t>(n, 64));
    std::size_t merges = 0;
    while (merges + 1 < n) {
        if (auto stop = check_interrupt()) return error_text(std::move(*stop));
        std::uint32_t q_root, c_root;
        std::size_t P;
        if (chain.size() < 2) {
            chain.clear();
            const std::vector<std::uint32_t>& parent = uf.parents();
            std::size_t r1 = 0;
            while (r1 < n && parent[r1] != r1) ++r1;
            std::size_t r2 = r1 + 1;
            while (r2 < n && parent[r2] != r2) ++r2;
            if (r2 >= n) panic("no active cluster found");
            q_root = static_cast<std::uint32_t>(r1);
            c_root = static_cast<std::uint32_t>(r2);
            chain.push_back(q_root);
            P = 1;
        } else {
            const std::size_t len = chain.size();
            q_root = uf.find(chain[len - 2]);
            c_root = uf.find(chain[len - 1]);
            if (q_root == c_root) {
                chain.resize(len - 2);
                continue;
            }
            chain.resize(len - 1);
            P = len - 1;
        }
        T best = Rules::value(cluster_of_root(q_root), cluster_of_root(c_root), d);
        for (;;) {
            for (const std::size_t id : flagged) flags[id] = 0;
            flagged.clear();
            const Cluster q = cluster_of_root(q_root);
            flag(root_ids[q_root]);
            flag(root_ids[c_root]);
            const T factor = Rules::limit_factor(q.size);
            searcher->restart(std::sqrt(factor * best), T(0));
            std::copy(q.centre, q.centre + d, query.begin());
            std::uint32_t winner = c_root;
            while (const std::optional<PriorityHit<T>> hit = searcher->next_filtered(search, filter)) {
                const std::uint32_t root = uf.find(static_cast<std::uint32_t>(hit->point));
                const Cluster c = cluster_of_root(root);
                const T radius = Rules::skip_radius(best, q, c);
                flag(root_ids[root]);
                if (hit->distance * hit->distance > radius) continue;
                const T v = Rules::value(q, c, d);
                if (v < best) {
                    best = v;
                    searcher->set_max(std::sqrt(factor * v));
                    winner = root;
                }
            }
            chain.resize(P + 1);
            chain[P] = winner;
            if (P >= 2 && uf.find(chain[P - 2]) == winner) break;
            c_root = q_root;
            q_root = winner;
            ++P;
        }
        const std::uint32_t x = uf.find(chain[P - 1]), y = uf.find(chain[P]);
        if (x == y) {
            chain.resize(P - 1);
            continue;
        }
        const Cluster cx = cluster_of_root(x), cy = cluster_of_root(y);
        const std::size_t id_x = root_ids[x], id_y = root_ids[y];
        const std::uint32_t id = history.merge(
            n, static_cast<std::uint32_t>(std::min(id_x, id_y)),
            static_cast<std::uint32_t>(std::max(id_x, id_y)), kNoPrototype, Rules::height(cx, cy, d));
        const std::vector<T> merged = weighted_mean_of_two<T>(std::span<const T>(cx.centre, d), cx.size,
                                                              std::span<const T>(cy.centre, d), cy.size);
        std::copy(merged.begin(), merged.end(), centres.begin() + std::size_t{id} * d);
        statistics[id] = Rules::statistic(cx, cy, d);
        const std::uint32_t root = uf.unite(x, y).root;
        root_ids[root] = id;
        chain[P - 2] = root;
        chain.resize(P - 1);
        ++merges;
    }
    history.sort(n);
    return history;
}

}  // namespace

template <class T>
Result<MergeHistory<T>> incremental_nn_chain(const IndexVariantRef& index, const MatrixView<T>& rows,
                                             GeometricLinkage linkage) {
    return with_geometric_linkage(linkage,
                                  [&]<GeometricLinkage L>() { return run<L, T>(index, rows); });
}

template Result<MergeHistory<float>> incremental_nn_chain<float>(const IndexVariantRef&,
                                                                 const MatrixView<float>&,
                                                                 GeometricLinkage);
template Result<MergeHistory<double>> incremental_nn_chain<double>(const IndexVariantRef&,
                                                                   const MatrixView<double>&,
                                                                   GeometricLinkage);

}  // namespace vorq
