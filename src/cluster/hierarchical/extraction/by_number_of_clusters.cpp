/*
 * Turns a merge history into flat labels by replaying its first merges in a union-find and
 * numbering the resulting roots. The cut by cluster count only works out how many merges to
 * replay, and labels_after_merges does the rest. Roots are arbitrary members of their sets, so
 * relabel_by_first_appearance makes the labels depend on point order alone.
 */
#include "cluster/hierarchical/extraction/by_number_of_clusters.hpp"

#include <algorithm>
#include <unordered_map>

#include "core/error.hpp"
#include "core/union_find.hpp"

namespace vorq {

std::vector<std::uint64_t> relabel_by_first_appearance(std::span<const std::uint64_t> keys) {
    std::vector<std::uint64_t> labels(keys.size());
    std::uint64_t next = 0;
    const std::uint64_t largest = keys.empty() ? 0 : *std::max_element(keys.begin(), keys.end());
    // The bound keeps the table linear in the number of keys: 10 keys use it while the largest is
    // below 56, and sparser keys go to the hash map.
    if (largest < 4 * std::uint64_t(keys.size()) + 16) {
        // Keys are roots of point sets (below n): a table beats hashing.
        constexpr std::uint64_t kUnseen = ~std::uint64_t{0};
        std::vector<std::uint64_t> label_of(static_cast<std::size_t>(largest) + 1, kUnseen);
        for (std::size_t p = 0; p < keys.size(); ++p) {
            std::uint64_t& l = label_of[keys[p]];
            if (l == kUnseen) l = next++;
            labels[p] = l;
        }
        return labels;
    }
    std::unordered_map<std::uint64_t, std::uint64_t> label_of;
    label_of.reserve(keys.size());
    for (std::size_t p = 0; p < keys.size(); ++p) {
        // A key already present keeps its label, so next advances only for a new key.
        auto [it, fresh] = label_of.try_emplace(keys[p], next);
        if (fresh) ++next;
        labels[p] = it->second;
    }
    return labels;
}

template <class T>
std::vector<std::uint64_t> labels_after_merges(const MergeHistory<T>& history, std::size_t n,
                                               std::size_t m) {
    const std::size_t rows = history.size();
    VORQ_ASSERT(n == rows + 1, "history length does not match n");
    VORQ_ASSERT(m <= rows, "split out of range");
    UnionFind64 sets(n);
    // rep[id]: an element of cluster id's set, for the points and the
    // clusters made so far.
    std::vector<std::uint64_t> rep;
    rep.reserve(n + m);
    for (std::size_t i = 0; i < n; ++i) rep.push_back(i);
    const std::span<const std::uint64_t> a = history.idx1(), b = history.idx2();
    for (std::size_t j = 0; j < m; ++j) {
        VORQ_ASSERT(a[j] < rep.size() && b[j] < rep.size(), "merge names a later cluster");
        // Ids below n are points and id n + j is the cluster made by merge j. With n = 4, merge 0
        // creates id 4, whose entry is rep[4]. The find turns a stored element into the current
        // root of its set.
        const std::uint64_t ra = sets.find(rep[a[j]]);
        const std::uint64_t rb = sets.find(rep[b[j]]);
        rep.push_back(sets.unite(ra, rb).root);
    }
    std::vector<std::uint64_t> roots(n);
    for (std::size_t p = 0; p < n; ++p) roots[p] = sets.find(p);
    return relabel_by_first_appearance(roots);
}

template <class T>
std::vector<std::uint64_t> cut_by_number_of_clusters(const MergeHistory<T>& history,
                                                     std::uint64_t min_clusters) {
    if (min_clusters == 0) panic("min_clusters must be positive");
    const std::size_t rows = history.size();
    const std::size_t n = rows + 1;
    // Also keeps the subtraction below from wrapping and the cast from narrowing, since
    // min_clusters is at most rows from here on.
    if (min_clusters > rows) {
        std::vector<std::uint64_t> alone(n);
        for (std::size_t p = 0; p < n; ++p) alone[p] = p;
        return alone;
    }
    // Handled apart because t would equal rows, one past the last height.
    if (min_clusters == 1) return labels_after_merges(history, n, rows);
    const std::span<const T> h = history.heights();
    // Each merge removes one cluster, so t merges leave n - t. With heights 1, 2, 2, 3 and
    // min_clusters = 3, t starts at 2, and the tie at height 2 lowers it to 1, giving 4 clusters.
    std::size_t t = n - static_cast<std::size_t>(min_clusters);
    const T cut = h[t];
    while (t > 0 && h[t - 1] == cut) --t;
    return labels_after_merges(history, n, t);
}

#define VORQ_INSTANTIATE(T, ...)                                                                        \
    template std::vector<std::uint64_t> labels_after_merges<T>(const MergeHistory<T>&, std::size_t, \
                                                               std::size_t);                       \
    template std::vector<std::uint64_t> cut_by_number_of_clusters<T>(const MergeHistory<T>&,       \
                                                                     std::uint64_t);
VORQ_HIERARCHICAL_TYPES(VORQ_INSTANTIATE)
#undef VORQ_INSTANTIATE

}  // namespace vorq
