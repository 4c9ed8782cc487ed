#include "cluster/hierarchical/incremental_nn_chain.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "cluster/hierarchical/common.hpp"
#include "cluster/hierarchical/component_filters.hpp"
#include "cluster/hierarchical/nn_chain_loop.hpp"
#include "math/distance.hpp"
#include "math/kernels.hpp"
#include "math/scalar.hpp"
#include "math/scaling.hpp"
#include "search/query.hpp"

namespace vorq {
namespace {

// The unit the linkage values are formed in. They multiply squared
// distances by cluster sizes and by one another (the ward skip radius holds
// a fourth power of the data), so at either end of the range they leave it
// where the distances do not. Data whose largest coordinate lies within a
// window around 1, so wide that no value can leave the range, are taken in
// their own unit; data beyond it are divided by the power of two that
// brings their largest coordinate to the window's edge. Every formula only
// multiplies, divides and takes square roots, so a history over data times
// a power of two is the same history with its heights times that power
// (squared for average), wherever the searcher's distances and the heights
// stay in range. Centres, the query and the
// searcher's distances stay in the data's unit, so a row's distance to
// itself is still exactly 0; only differences are brought into the
// linkage's unit, as two exact products where 2^-e is not representable.
template <class T>
struct LinkageUnit {
    int e = 0;
    T f = T(1), g = T(1);

    static LinkageUnit of(const MatrixView<T>& rows) {
        T largest = T(0);
        for (std::size_t p = 0; p < rows.n_rows; ++p)
            for (const T v : indexed_row(rows, p)) largest = std::max(largest, std::abs(v));
        LinkageUnit u;
        if (!(largest > T(0))) return u;
        // With the largest coordinate below 2^h: a squared distance below
        // 4d 2^2h, a value times sizes below n^3 d 2^2h, the ward radius'
        // product below n^2 d^2 2^4h, with room to spare.
        const int top = std::numeric_limits<T>::max_exponent - 1;
        const int bn = log2_above(rows.n_rows), bd = log2_above(rows.n_cols);
        const int h = std::max(0, std::min((top - 3 * bn - bd - 8) / 2, (top - 2 * bn - 2 * bd - 8) / 4));
        const int at = std::ilogb(largest);
        u.e = at > h ? at - h : at < -h ? at + h : 0;
        u.f = std::ldexp(T(1), -u.e / 2);
        u.g = std::ldexp(T(1), -u.e - (-u.e / 2));
        return u;
    }
    // A distance or difference of the data in this unit.
    T in(T x) const { return (x * f) * g; }
    // A distance (power 1) or squared distance (power 2) of this unit in
    // the data's.
    T out(T x, int power) const {
        scale_by_power_of_two(&x, 1, e * power, &x);
        return x;
    }
};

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
          unit(LinkageUnit<T>::of(rows)),
          scaled_difference(L == GeometricLinkage::centroid ? d : 0),
          origin(L == GeometricLinkage::centroid ? d : 0, T(0)),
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

    // The squared distance of two centres in the linkage's unit: the
    // centroid's kernel over the scaled differences, the others' sum in
    // index order, each the same bits as the data's own sum times 2^-2e.
    T sq(const Cluster& q, const Cluster& c) {
        if constexpr (L == GeometricLinkage::centroid) {
            for (std::size_t i = 0; i < d; ++i) scaled_difference[i] = unit.in(q.centre[i] - c.centre[i]);
            return squared_distance<T>(std::span<const T>(scaled_difference), std::span<const T>(origin));
        } else {
            T acc = T(0);
            for (std::size_t i = 0; i < d; ++i) {
                const T diff = unit.in(q.centre[i] - c.centre[i]);
                acc = acc + diff * diff;
            }
            return acc;
        }
    }
    T linkage_value(const Cluster& q, const Cluster& c) { return Rules::value_from(sq(q, c), q, c); }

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
    T value(std::uint32_t a, std::uint32_t b) { return linkage_value(cluster_of_root(a), cluster_of_root(b)); }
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
        const auto limit = [this, factor](T v) {
            const T r = unit.out(std::sqrt(factor * v), 1);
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
            const T r = unit.in(hit->distance);
            if (r * r > radius + rounding_slack(radius)) continue;
            const T v = linkage_value(q, c);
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
        const T s2 = sq(cx, cy);
        const T height = unit.out(Rules::height_from(s2, cx, cy), L == GeometricLinkage::average ? 2 : 1);
        const std::uint32_t id = history.merge(n, static_cast<std::uint32_t>(std::min(id_x, id_y)),
                                               static_cast<std::uint32_t>(std::max(id_x, id_y)),
                                               kNoPrototype, height);
        T* const centre = centres.data() + std::size_t{id} * d;
        // Copies keep their point as their centre: the weights' rounding
        // would move it off by a few units in the last place, so that copies
        // met again at a leftover above 0 instead of at 0, where the tie
        // rule decides among them.
        if (std::equal(cx.centre, cx.centre + d, cy.centre)) {
            std::copy(cx.centre, cx.centre + d, centre);
        } else {
            const std::vector<T> merged = weighted_mean_of_two<T>(
                std::span<const T>(cx.centre, d), cx.size, std::span<const T>(cy.centre, d), cy.size);
            std::copy(merged.begin(), merged.end(), centre);
        }
        statistics[id] = Rules::statistic_from(s2, cx, cy);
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
    LinkageUnit<T> unit;
    std::vector<T> scaled_difference, origin;  // the centroid's kernel's operands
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
