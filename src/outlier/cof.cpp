// Connectivity outlier factor (COF).
#include <algorithm>
#include <cmath>
#include <limits>

#include "core/interrupt.hpp"
#include "core/parallel.hpp"
#include "math/scaling.hpp"
#include "outlier/detectors.hpp"

namespace vorq {
namespace {

// The set-based nearest path from p through its neighbours: the chain grows
// by the candidate closest to any member (earliest position on ties), and
// the edge lengths are weighted keff, keff - 1, ..., 1 over their total.
// The weighted sum is formed in the unit of the largest distance from p to
// a neighbour, which bounds every edge, and returned in normal form. In data
// units subnormal edges would round their products and sums among the
// subnormal numbers; scaling by a power of two is exact, so the value has
// the bits of 1x wherever that arithmetic stays normal.
template <class T>
ScaledValue<T> average_chaining_distance(const OutlierSearch<T>& search, std::size_t p,
                                         const NeighborList<T>& list, std::size_t keff) {
    (void)check_interrupt();
    if (list.empty()) return {T(0), 0};
    const std::size_t m = list.size();
    const std::size_t n = search.n_points();
    // Position 0 is p itself, already in the chain; the cost of every other
    // position is its distance to the nearest chain member so far.
    std::vector<std::size_t> member(m + 1);
    std::vector<T> cost(m + 1);
    std::vector<char> chained(m + 1, 0);
    member[0] = p;
    chained[0] = 1;
    const std::span<const T> row_p = search.data.row(p);
    for (std::size_t i = 0; i < m; ++i) {
        VORQ_ASSERT(list[i].index < n, "neighbour index beyond the data");
        member[i + 1] = static_cast<std::size_t>(list[i].index);
        cost[i + 1] = search.metric->distance(row_p, search.data.row(member[i + 1]));
    }
    const int unit = largest_unit_exponent(cost);
    const PowerOfTwo<T> in_unit_of_list(-unit);
    T acsum = T(0);
    for (std::size_t j = 1; j <= keff; ++j) {
        T best = std::numeric_limits<T>::infinity();
        std::size_t chosen = m + 1;
        for (std::size_t i = 0; i <= m; ++i)
            if (!chained[i] && cost[i] < best) {
                best = cost[i];
                chosen = i;
            }
        if (chosen > m) break;  // nothing left that can join
        acsum = acsum + in_unit_of_list(best) * static_cast<T>(keff + 1 - j);
        chained[chosen] = 1;
        const std::span<const T> row_q = search.data.row(member[chosen]);
        for (std::size_t i = 0; i <= m; ++i) {
            if (chained[i]) continue;
            const T d = search.metric->distance(row_q, search.data.row(member[i]));
            if (d < cost[i]) cost[i] = d;
        }
    }
    const T normaliser = (static_cast<T>(keff + 1) * T(0.5)) * static_cast<T>(keff);
    return with_unit_value(normaliser > T(0) ? acsum / normaliser : T(0), unit);
}

}  // namespace

template <class T>
Result<OutlierResult<T>> cof(const OutlierSearch<T>& search, std::uint64_t k) {
    const std::size_t n = search.n_points();
    auto finish = [](std::vector<T> scores) {
        OutlierResult<T> r = outlier_result_new(std::move(scores), "COF");
        r.baseline = T(1);
        return r;
    };
    if (n == 0) return finish({});
    const std::size_t keff = static_cast<std::size_t>(std::min<std::uint64_t>(k, n - 1));
    if (keff == 0) return finish(std::vector<T>(n, T(1)));
    auto table = knn_neighborhoods(search, keff + 1, false, keff);
    if (!table) return error_text(std::move(table).error());
    const NeighborhoodTable<T>& lists = table.value();

    const std::vector<ScaledValue<T>> acd = detail::per_point_phase(
        n, [&](std::size_t p) { return average_chaining_distance(search, p, lists[p], keff); });
    const T c = static_cast<T>(keff + 1);
    std::vector<T> scores = detail::per_point_phase(n, [&](std::size_t p) {
        (void)check_interrupt();
        const NeighborList<T>& list = lists[p];
        if (list.empty()) return T(1);
        // The neighbours' values summed in the unit of the largest of them,
        // so the sum passes the largest number only where the true sum
        // does; the quotient is brought back to p's own unit with one
        // rounding, also where it falls among the subnormal numbers.
        ScaledValue<T> sum{T(0), 0};
        for (const Neighbor<T>& o : list) {
            const ScaledValue<T>& a = acd[static_cast<std::size_t>(o.index)];
            add_scaled(sum, a.value, a.exponent);
        }
        const ScaledValue<T>& own = acd[p];
        if (!(sum.value > T(0))) return own.value > T(0) ? std::numeric_limits<T>::infinity() : T(1);
        return quotient_times_power_of_two(own.value * c, sum.value, own.exponent - sum.exponent);
    });
    release_elements_polled(kListsPerPoll, table.value());
    return finish(std::move(scores));
}

template Result<OutlierResult<float>> cof<float>(const OutlierSearch<float>&, std::uint64_t);
template Result<OutlierResult<double>> cof<double>(const OutlierSearch<double>&, std::uint64_t);

}  // namespace vorq
