/*
 * Wraps a score vector and its label into a result that also carries the smallest and largest
 * score, found in one pass.
 */
#include "outlier/outlier_result.hpp"

#include <cmath>
#include <utility>

namespace vorq {

template <class T>
ScoreRange<T> observed_score_range(const std::vector<T>& scores) {
    T lo = std::numeric_limits<T>::infinity();
    T hi = -std::numeric_limits<T>::infinity();
    for (const T x : scores) {
        if (x < lo) lo = x;
        if (x > hi) hi = x;
    }
    // Both ends are still infinite when there are no scores or only NaN, which fails both
    // comparisons above; a single infinite end, as for 1 and +inf, is returned unchanged.
    if (std::isinf(lo) && std::isinf(hi)) return {T(0), T(0)};
    return {lo, hi};
}

template <class T>
OutlierResult<T> outlier_result_new(std::vector<T> scores, std::string label) {
    OutlierResult<T> r;
    // Must run before the move below empties scores.
    const ScoreRange<T> range = observed_score_range(scores);
    r.scores = std::move(scores);
    r.label = std::move(label);
    r.minimum = range.minimum;
    r.maximum = range.maximum;
    return r;
}

#define VORQ_INSTANTIATE(T)                                                          \
    template ScoreRange<T> observed_score_range<T>(const std::vector<T>&);          \
    template OutlierResult<T> outlier_result_new<T>(std::vector<T>, std::string);
VORQ_INSTANTIATE(float)
VORQ_INSTANTIATE(double)
#undef VORQ_INSTANTIATE

}  // namespace vorq
