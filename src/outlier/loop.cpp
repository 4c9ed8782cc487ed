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
    // distances in units of the list's largest: the squares of distances
    // near either end of the range would leave it, and scaling by a power
    // of two changes no bit where they do not.
    const std::vector<T> standard = detail::per_point_phase(n, [&](std::size_t p) {
        const NeighborList<T>& list = lists[p];
        if (list.empty()) return T(0);
        T largest = T(0);
        for (const Neighbor<T>& o : list) largest = std::max(largest, o.distance);
        const int e = unit_exponent(largest);
        const PowerOfTwo<T> unit(-e);
        T sum = T(-0.0);
        for (const Neighbor<T>& o : list) {
            const T x = unit(o.distance);
            sum += x * x;
        }
        return std::ldexp(std::sqrt(sum / static_cast<T>(list.size())), e);
    });
    const std::vector<double> plof = detail::per_point_phase(n, [&](std::size_t p) {
        const NeighborList<T>& list = lists[p];
        if (list.empty()) return 0.0;
        // The neighbours' mean and the point's own standard distance in
        // units of the largest of the neighbours', so that the sum cannot
        // overflow where the distances do not.
        T largest = T(0);
        for (const Neighbor<T>& o : list) {
            VORQ_ASSERT(o.index < n, "neighbour index beyond the data");
            largest = std::max(largest, standard[static_cast<std::size_t>(o.index)]);
        }
        const PowerOfTwo<T> unit(-unit_exponent(largest));
        T sum = T(-0.0);
        for (const Neighbor<T>& o : list) sum += unit(standard[static_cast<std::size_t>(o.index)]);
        const T mean = sum / static_cast<T>(list.size());
        if (!(mean > T(0))) return 0.0;
        const T ratio = unit(standard[p]) / mean;
        const double excess = static_cast<double>(ratio) - 1.0;
        return excess > 0.0 ? excess : 0.0;
    });
    double squares = -0.0;
    for (const double v : plof) squares += v * v;
    double scale = m * std::sqrt(squares / static_cast<double>(n));
    if (scale <= 0.0) scale = 1.0;

    constexpr double kSqrt2 = 1.4142135623730951;
    std::vector<T> scores = detail::per_point_phase(n, [&](std::size_t p) {
        double x = plof[p] / (scale * kSqrt2);
        if (!(x > 0.0)) x = 0.0;
        if (x == 0.0) return T(0);
        const double x2 = x * x;
        // A finite x whose square overflows is as certain as an infinite one.
        if (std::isinf(x2)) return T(1);
        double pr = regularized_lower_gamma(0.5, x2);
        if (pr < 0.0) pr = 0.0;
        return static_cast<T>(pr);
    });
    return finish(std::move(scores));
}

template Result<OutlierResult<float>> local_outlier_probabilities<float>(const OutlierSearch<float>&,
                                                                         std::uint64_t, double);
template Result<OutlierResult<double>> local_outlier_probabilities<double>(
    const OutlierSearch<double>&, std::uint64_t, double);

}  // namespace vorq
