#include "intrinsic_dimensionality/lid.hpp"

#include <cmath>
#include <limits>
#include <type_traits>

#include "core/interrupt.hpp"
#include "core/parallel.hpp"

namespace vorq {

template <class T>
T narrow_estimate(double x) {
    if constexpr (std::is_same_v<T, double>) {
        return x;
    } else {
        constexpr double top = std::numeric_limits<float>::max();
        if (x > top) {
            // Half a unit in the last place above the largest float rounds up.
            const double half_ulp =
                (top - static_cast<double>(std::nextafter(std::numeric_limits<float>::max(), 0.0f))) / 2;
            return x >= top + half_ulp ? std::numeric_limits<float>::infinity()
                                       : std::numeric_limits<float>::max();
        }
        return static_cast<float>(x);
    }
}

template <class T>
OutlierResult<T> lid_scores(IdEstimator estimator, const OutlierSearch<T>& search, std::uint64_t k) {
    const std::size_t n = search.n_points();
    const std::size_t count = static_cast<std::size_t>(k + 1);
    std::vector<T> scores(n);
    with_id_estimator(estimator, [&]<IdEstimator E>() {
        for_each_point(search, [&](std::size_t i) {
            throw_if_interrupted();
            scores[i] = narrow_estimate<T>(usable_estimate(id_estimate<E, T>(search, i, count)));
        });
    });
    return outlier_result_new(std::move(scores), "LID");
}

template float narrow_estimate<float>(double);
template double narrow_estimate<double>(double);
template OutlierResult<float> lid_scores<float>(IdEstimator, const OutlierSearch<float>&, std::uint64_t);
template OutlierResult<double> lid_scores<double>(IdEstimator, const OutlierSearch<double>&, std::uint64_t);

}  // namespace vorq
