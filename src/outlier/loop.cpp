// Local outlier probabilities (LoOP).
#include <algorithm>
#include <cmath>
#include <limits>

#include "core/parallel.hpp"
#include "math/gamma.hpp"
#include "math/scaling.hpp"
#include "outlier/detectors.hpp"

namespace vorq {

template <class T>
Result<OutlierResult<T>> local_outlier_probabilities(const OutlierSearch<T>& search,
                                                     std::uint64_t k, double m) {
    VORQ_ASSERT(k != 0, "k must be greater than 0");
    const std::size_t n = search.n_points();
    auto finish = [](std::vector<T> scores) {
        OutlierResult<T> r = outlier_result_new(std::move(scores), "LoOP");
        r.theoretical_maximum = T(1);
        return r;
    };
    if (n < 2) return finish(std::vector<T>(n, T(0)));
    const std::size_t keff = static_cast<std::size_t>(std::min<std::uint64_t>(k, n - 1));
    auto table = knn_neighborhoods(search, keff + 1, false, keff);
    if (!table) return error_text(std::move(table).error());
    const NeighborhoodTable<T>& lists = table.value();

    // The quadratic mean of the neighbour distances, in T, taken of the
    // distances in units of the list's largest and kept in that unit: the
    // squares of distances near either end of the range would leave it, and
    // a quadratic mean brought back to data units among the subnormal
    // numbers would lose digits that the ratios below need. Scaling by a
    // power of two is exact, so where nothing leaves the normal range every
    // quotient below has the digits it has in data units.
    constexpr int kNoUnit = std::numeric_limits<int>::min() / 4;
    const std::vector<ScaledValue<T>> standard = detail::per_point_phase(n, [&](std::size_t p) {
        const NeighborList<T>& list = lists[p];
        if (list.empty()) return ScaledValue<T>{T(0), kNoUnit};
        const int e = largest_unit_exponent(list, [](const Neighbor<T>& o) { return o.distance; });
        const PowerOfTwo<T> unit(-e);
        T sum = T(-0.0);
        for (const Neighbor<T>& o : list) {
            const T x = unit(o.distance);
            sum += x * x;
        }
        const T value = std::sqrt(sum / static_cast<T>(list.size()));
        return ScaledValue<T>{value, value == T(0) ? kNoUnit : e};
    });
    const std::vector<double> plof = detail::per_point_phase(n, [&](std::size_t p) {
        const NeighborList<T>& list = lists[p];
        if (list.empty()) return 0.0;
        // The neighbours' mean in the unit of the largest of their
        // standard distances' units, so that the sum can neither overflow
        // nor lose its digits among the subnormal numbers.
        ScaledValue<T> sum{T(-0.0), kNoUnit};
        for (const Neighbor<T>& o : list) {
            VORQ_ASSERT(o.index < n, "neighbour index beyond the data");
            const ScaledValue<T>& s = standard[static_cast<std::size_t>(o.index)];
            add_scaled(sum, s.value, s.exponent);
        }
        const T mean = sum.value / static_cast<T>(list.size());
        if (!(mean > T(0))) return 0.0;
        const ScaledValue<T>& own = standard[p];
        const std::int64_t shift = own.exponent - sum.exponent;
        const T ratio = times_power_of_two(own.value / mean, shift);
        double wide = static_cast<double>(ratio);
        // A float ratio past the largest float is still a double.
        if (std::isinf(ratio) && std::isfinite(own.value))
            wide = times_power_of_two(static_cast<double>(own.value) / static_cast<double>(mean), shift);
        const double excess = wide - 1.0;
        return excess > 0.0 ? excess : 0.0;
    });
    // The normaliser in units of the largest PLOF: their squares pass the
    // largest double from about 1e154 on, where it became +infinity and
    // every score 0, the most outlying point's included. PLOFs past the
    // largest double count as equal, and all others as nothing beside them.
    const bool beyond = std::any_of(plof.begin(), plof.end(), [](double v) { return std::isinf(v); });
    const PowerOfTwo<double> unit(beyond ? 0 : -largest_unit_exponent(plof));
    const auto relative = [&](double v) { return beyond ? (std::isinf(v) ? 1.0 : 0.0) : unit(v); };
    double squares = -0.0;
    for (const double v : plof) {
        const double u = relative(v);
        squares += u * u;
    }
    double scale = m * std::sqrt(squares / static_cast<double>(n));
    bool scaled = true;
    if (scale <= 0.0) {
        scale = 1.0;
        scaled = false;
    }

    constexpr double kSqrt2 = 1.4142135623730951;
    std::vector<T> scores = detail::per_point_phase(n, [&](std::size_t p) {
        double x = (scaled ? relative(plof[p]) : plof[p]) / (scale * kSqrt2);
        if (!(x > 0.0)) x = 0.0;
        if (x == 0.0) return T(0);
        const double x2 = x * x;
        // A finite x whose square overflows is as certain as an infinite one.
        if (std::isinf(x2)) return T(1);
        // Below the normal range x^2 keeps too few digits for its root to
        // give x back (a PLOF 1e-162 of the largest one would score 16% low);
        // there erf(x) is 2x/sqrt(pi) to far beyond the last bit.
        constexpr double kTwoOverSqrtPi = 1.1283791670955126;
        if (x2 < std::numeric_limits<double>::min()) return static_cast<T>(x * kTwoOverSqrtPi);
        double pr = regularized_lower_gamma(0.5, x2);
        if (pr < 0.0) pr = 0.0;
        return static_cast<T>(pr);
    });
    release_elements_polled(kListsPerPoll, table.value());
    return finish(std::move(scores));
}

template Result<OutlierResult<float>> local_outlier_probabilities<float>(const OutlierSearch<float>&,
                                                                         std::uint64_t, double);
template Result<OutlierResult<double>> local_outlier_probabilities<double>(
    const OutlierSearch<double>&, std::uint64_t, double);

}  // namespace vorq
