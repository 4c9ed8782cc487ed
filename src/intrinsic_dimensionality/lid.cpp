/*
 * Turns the runtime estimator choice into a template argument once, then fills a preallocated
 * vector with one estimate per point and moves it into the result.
 */
#include "intrinsic_dimensionality/lid.hpp"

#include "core/interrupt.hpp"
#include "core/memory.hpp"
#include "core/parallel.hpp"

namespace vorq {

template <class T>
OutlierResult<T> lid_scores(IdEstimator estimator, const OutlierSearch<T>& search, std::uint64_t k) {
    const std::size_t n = search.n_points();
    const std::size_t count = static_cast<std::size_t>(k + 1);
    std::vector<T> scores = zeroed_vector_polled<T>(n, &throw_if_interrupted);
    with_id_estimator(estimator, [&]<IdEstimator E>() {
        for_each_point(search, [&](std::size_t i) {
            throw_if_interrupted();
            // Each index writes only its own element, so parallel iterations need no lock.
            scores[i] = narrow_score<T>(usable_estimate(id_estimate<E, T>(search, i, count)));
        });
    });
    return outlier_result_new(std::move(scores), "LID");
}

// The template body lives in this source file, so callers elsewhere can link only these
// instantiated types.
template OutlierResult<float> lid_scores<float>(IdEstimator, const OutlierSearch<float>&, std::uint64_t);
template OutlierResult<double> lid_scores<double>(IdEstimator, const OutlierSearch<double>&, std::uint64_t);

}  // namespace vorq
