/*
 * For each row, sorts all the other rows by distance and checks how many of the nearest k carry
 * its label, as a fraction and as an all-or-nothing flag, then averages both over the rows.
 */
#include <algorithm>
#include <utility>

#include "core/interrupt.hpp"
#include "evaluation/cluster/internal/internal.hpp"

namespace vorq::evaluation {

NeighborConsistency neighbor_consistency(const Rows& rows, std::span<const std::int64_t> labels,
                                         std::uint64_t k) {
    NeighborConsistency r;
    const std::size_t n = rows.n_rows;
    if (n == 0) return r;
    r.per_element_average.assign(n, 0.0);
    r.per_element_full.assign(n, 0.0);
    if (k == 0) return r;
    // A row has at most n - 1 neighbours: n = 3 with k = 10 gives m = 2. A single row gives m = 0,
    // which is why the division below uses at least 1.
    const std::size_t m = static_cast<std::size_t>(std::min<std::uint64_t>(k, n - 1));
    std::vector<std::pair<double, std::size_t>> candidates;
    candidates.reserve(n - 1);
    for (std::size_t i = 0; i < n; ++i) {
        throw_if_interrupted();
        candidates.clear();
        for (std::size_t j = 0; j < n; ++j)
            if (j != i) candidates.emplace_back(distance(rows, i, j), j);
        // Equal distances keep ascending index order; NaN after every number.
        std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
            // Testing NaN first keeps this a strict weak ordering, which the sort requires: two
            // NaN count as equivalent.
            if (std::isnan(a.first)) return false;
            if (std::isnan(b.first)) return true;
            return a.first < b.first;
        });
        std::size_t c = 0;
        for (std::size_t t = 0; t < m; ++t) c += labels[candidates[t].second] == labels[i];
        r.per_element_average[i] = static_cast<double>(c) / static_cast<double>(std::max<std::size_t>(m, 1));
        r.per_element_full[i] = c == m ? 1.0 : 0.0;
    }
    double sa = 0.0, sf = 0.0;
    for (std::size_t i = 0; i < n; ++i) sa += r.per_element_average[i];
    for (std::size_t i = 0; i < n; ++i) sf += r.per_element_full[i];
    r.average = sa / static_cast<double>(n);
    r.full = sf / static_cast<double>(n);
    return r;
}

}  // namespace vorq::evaluation
