// The LOF family: LOF, simplified LOF and flexible LOF.
#include <algorithm>
#include <cmath>
#include <limits>
#include <ranges>

#include "core/parallel.hpp"
#include "math/scaling.hpp"
#include "outlier/detectors.hpp"

namespace vorq {
namespace {

template <class T>
constexpr T kInf = std::numeric_limits<T>::infinity();

// max(d, kd) where a NaN on one side yields the other.
template <class T>
T reachability(T d, T kd) {
    if (std::isnan(kd)) return d;
    if (std::isnan(d)) return kd;
    return d > kd ? d : kd;
}

// count / (start + the m terms in order) as value * 2^exponent, the value
// in [1, 2) and the sum formed in units of its largest term; +infinity
// where that sum is not positive (0 or NaN), 0 where it is infinite. In
// data units a subnormal sum (near copies at the bottom of the range)
// passes the largest number when divided into the count, and a sum of
// distances near the top of it overflows; scaling by a power of two is
// exact, so where neither happens the value times 2^exponent has the digits
// of the quotient in data units.
template <class T, class Term>
ScaledValue<T> density_over(std::size_t m, T start, T count, Term&& term) {
    const int e = largest_unit_exponent(std::views::iota(std::size_t{0}, m), term);
    const PowerOfTwo<T> unit(-e);
    T sum = start;
    for (std::size_t j = 0; j < m; ++j) sum += unit(term(j));
    if (!(sum > T(0))) return {kInf<T>, 0};
    return with_unit_value(count / sum, -e);
}

// mean(density of the first m neighbours) / own density; 1 without
// neighbours or with an infinite own density. The neighbours' densities
// are summed in the unit of the largest of them, and the quotient is
// brought back to the ratio's own unit with one rounding: a sum in the own
// density's unit would pass the largest number wherever one neighbour is
// that much denser, though the mean ratio fits. Scaling by a power of two is
// exact, so where the densities are normal numbers in data units the ratio
// has their digits.
template <class T>
T density_ratio(const NeighborList<T>& list, std::size_t m, const std::vector<ScaledValue<T>>& density,
                const ScaledValue<T>& own) {
    if (m == 0 || std::isinf(own.value)) return T(1);
    ScaledValue<T> sum{T(0), 0};
    for (std::size_t j = 0; j < m; ++j) {
        VORQ_ASSERT(list[j].index < density.size(), "neighbour index beyond the data");
        const ScaledValue<T>& o = density[static_cast<std::size_t>(list[j].index)];
        add_scaled(sum, o.value, o.exponent);
    }
    return quotient_times_power_of_two(sum.value, own.value * static_cast<T>(m), sum.exponent - own.exponent);
}

template <class T>
OutlierResult<T> finish(std::vector<T> scores, const char* label, T baseline) {
    OutlierResult<T> r = outlier_result_new(std::move(scores), label);
    r.baseline = baseline;
    return r;
}

}  // namespace

template <class T>
Result<OutlierResult<T>> lof(const OutlierSearch<T>& search, std::uint64_t k) {
    VORQ_ASSERT(k != 0, "k must be greater than 0");
    const std::size_t n = search.n_points();
    if (n <= 1) return finish(std::vector<T>(n, T(1)), "LOF", T(1));
    const std::size_t keff = static_cast<std::size_t>(std::min<std::uint64_t>(k, n - 1));
    auto table = knn_neighborhoods_with_kdist(search, keff + 1, false, keff);
    if (!table) return error_text(std::move(table).error());
    const std::vector<KnnWithKdist<T>>& lists = table.value();
    std::vector<T> kdist(n);
    for (std::size_t p = 0; p < n; ++p) {
        count_work(1);
        kdist[p] = lists[p].k_distance;
    }

    const std::vector<ScaledValue<T>> lrd = detail::per_point_phase(n, [&](std::size_t p) {
        const NeighborList<T>& list = lists[p].neighbors;
        if (list.empty()) return ScaledValue<T>{kInf<T>, 0};
        return density_over(list.size(), T(-0.0), static_cast<T>(list.size()), [&](std::size_t j) {
            VORQ_ASSERT(list[j].index < n, "neighbour index beyond the data");
            return reachability(list[j].distance, kdist[static_cast<std::size_t>(list[j].index)]);
        });
    });
    std::vector<T> scores = detail::per_point_phase(n, [&](std::size_t p) {
        const NeighborList<T>& list = lists[p].neighbors;
        return density_ratio(list, list.size(), lrd, lrd[p]);
    });
    release_elements_polled(kListsPerPoll, table.value());
    return finish(std::move(scores), "LOF", T(1));
}

template <class T>
Result<OutlierResult<T>> simplified_lof(const OutlierSearch<T>& search, std::uint64_t k) {
    const std::size_t n = search.n_points();
    if (n == 0) return finish(std::vector<T>{}, "SimplifiedLOF", T(0));
    const std::size_t keff = static_cast<std::size_t>(std::min<std::uint64_t>(k, n - 1));
    if (keff == 0) return finish(std::vector<T>(n, T(1)), "SimplifiedLOF", T(0));
    auto table = knn_neighborhoods(search, keff + 1, false, keff);
    if (!table) return error_text(std::move(table).error());
    const NeighborhoodTable<T>& lists = table.value();
    const std::vector<ScaledValue<T>> density = detail::per_point_phase(n, [&](std::size_t p) {
        const NeighborList<T>& list = lists[p];
        if (list.empty()) return ScaledValue<T>{kInf<T>, 0};
        return density_over(list.size(), T(-0.0), static_cast<T>(list.size()),
                            [&](std::size_t j) { return list[j].distance; });
    });
    std::vector<T> scores = detail::per_point_phase(n, [&](std::size_t p) {
        return density_ratio(lists[p], lists[p].size(), density, density[p]);
    });
    release_elements_polled(kListsPerPoll, table.value());
    return finish(std::move(scores), "SimplifiedLOF", T(0));
}

template <class T>
Result<OutlierResult<T>> flexible_lof(const OutlierSearch<T>& search, std::uint64_t krefer,
                                      std::uint64_t kreach) {
    const std::size_t n = search.n_points();
    if (n == 0) return finish(std::vector<T>{}, "FlexibleLOF", T(0));
    const std::size_t kr = static_cast<std::size_t>(std::min<std::uint64_t>(krefer, n - 1));
    const std::size_t kh = static_cast<std::size_t>(std::min<std::uint64_t>(kreach, n - 1));
    const std::size_t kmax = std::max(kr, kh);
    if (kmax == 0) return finish(std::vector<T>(n, T(1)), "FlexibleLOF", T(0));
    auto table = knn_neighborhoods(search, kmax + 1, false, kmax);
    if (!table) return error_text(std::move(table).error());
    const NeighborhoodTable<T>& lists = table.value();
    std::vector<T> kdist(n, kInf<T>);
    if (kh > 0)
        for (std::size_t o = 0; o < n; ++o) {
            count_work(1);
            const NeighborList<T>& list = lists[o];
            if (!list.empty()) kdist[o] = list[std::min(list.size(), kh) - 1].distance;
        }
    const std::vector<ScaledValue<T>> lrd = detail::per_point_phase(n, [&](std::size_t p) {
        const NeighborList<T>& list = lists[p];
        if (list.empty() || kh == 0) return ScaledValue<T>{kInf<T>, 0};
        const std::size_t m = std::min(list.size(), kh);
        return density_over(m, T(0), static_cast<T>(m), [&](std::size_t j) {
            VORQ_ASSERT(list[j].index < n, "neighbour index beyond the data");
            const T kd = kdist[static_cast<std::size_t>(list[j].index)];
            return kd > list[j].distance ? kd : list[j].distance;
        });
    });
    std::vector<T> scores = detail::per_point_phase(n, [&](std::size_t p) {
        const NeighborList<T>& list = lists[p];
        if (kr == 0) return T(1);
        return density_ratio(list, std::min(list.size(), kr), lrd, lrd[p]);
    });
    release_elements_polled(kListsPerPoll, table.value());
    return finish(std::move(scores), "FlexibleLOF", T(0));
}

#define VORQ_INSTANTIATE(T)                                                                        \
    template Result<OutlierResult<T>> lof<T>(const OutlierSearch<T>&, std::uint64_t);              \
    template Result<OutlierResult<T>> simplified_lof<T>(const OutlierSearch<T>&, std::uint64_t);   \
    template Result<OutlierResult<T>> flexible_lof<T>(const OutlierSearch<T>&, std::uint64_t,      \
                                                      std::uint64_t);
VORQ_INSTANTIATE(float)
VORQ_INSTANTIATE(double)
#undef VORQ_INSTANTIATE

}  // namespace vorq
