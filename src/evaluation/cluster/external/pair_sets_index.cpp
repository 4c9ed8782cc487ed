// Measures of the best one-to-one matching of clusters: the pair sets index
// and the maximum matching accuracy.
#include <algorithm>

#include "core/error.hpp"
#include "core/interrupt.hpp"
#include "core/memory.hpp"
#include "evaluation/cluster/external/measures.hpp"

namespace vorq::evaluation {

namespace {
// A K x K matrix of zeros, K = max(k1, k2): the smaller side's extra
// clusters are dummies of cost 0.
std::vector<double> square_costs(std::size_t k) {
    return zeroed_vector_polled<double>(checked_mul(k, k), &throw_if_interrupted);
}
}  // namespace

double maximum_matching_accuracy(const ContingencyTable& t) {
    const std::size_t k = std::max(t.k1, t.k2);
    if (k == 0) return 0.0;
    std::vector<double> cost = square_costs(k);
    t.for_each_cell([&](std::size_t i, std::size_t j, std::uint64_t x) {
        cost[i * k + j] = -static_cast<double>(x);
    });
    const std::vector<std::size_t> assignment = match_clusters(cost, k, k);
    double matched = 0.0;
    for (std::size_t i = 0; i < t.k1; ++i)
        if (assignment[i] < t.k2) matched += -cost[i * k + assignment[i]];
    const std::uint64_t n = t.total();
    return n == 0 ? 0.0 : matched / static_cast<double>(n);
}

PairSetsIndex pair_sets_index(const ContingencyTable& t) {
    PairSetsIndex r;
    if (t.k1 == 1 && t.k2 == 1) {
        r.simplified_psi = r.psi = 1.0;
        return r;
    }
    const std::size_t k = std::max(t.k1, t.k2);
    if (k == 0) return r;
    std::vector<double> cost = square_costs(k);
    t.for_each_cell([&](std::size_t i, std::size_t j, std::uint64_t x) {
        cost[i * k + j] =
            -(static_cast<double>(x) / static_cast<double>(std::max(t.row_sum(i), t.column_sum(j))));
    });
    const std::vector<std::size_t> assignment = match_clusters(cost, k, k);
    double s = 0.0;
    for (std::size_t r0 = 0; r0 < k; ++r0) s -= cost[r0 * k + assignment[r0]];

    // The expected similarity: the t-th smallest cluster of one side paired
    // with the t-th smallest of the other.
    std::vector<std::uint64_t> sizes1(t.k1), sizes2(t.k2);
    for (std::size_t i = 0; i < t.k1; ++i) sizes1[i] = t.row_sum(i);
    for (std::size_t j = 0; j < t.k2; ++j) sizes2[j] = t.column_sum(j);
    std::sort(sizes1.begin(), sizes1.end());
    std::sort(sizes2.begin(), sizes2.end());
    const std::uint64_t n = t.total();
    double e = 0.0;
    const std::size_t pairs = std::min(t.k1, t.k2);
    if (pairs > 0 && n > 0) {
        for (std::size_t q = 0; q < pairs; ++q) {
            const auto a = static_cast<double>(sizes1[q]), b = static_cast<double>(sizes2[q]);
            const double m = std::max(a, b);
            if (m > 0) e += ((b * a) / static_cast<double>(n)) / m;
        }
    }
    const auto kd = static_cast<double>(k);
    r.simplified_psi = (kd - 1.0 <= 0.0 || s < 1.0) ? 0.0 : (s - 1.0) / (kd - 1.0);
    r.psi = (kd - e <= 0.0 || s < e) ? 0.0 : (s - e) / (kd - e);
    return r;
}

}  // namespace vorq::evaluation
