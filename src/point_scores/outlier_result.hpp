// The result every outlier detector (and the intrinsic-dimensionality
// functions) ends with: one score per point and the meta values that tell a
// caller how to read them.
#pragma once

#include <limits>
#include <string>
#include <vector>

namespace vorq {

template <class T>
struct OutlierResult {
    std::vector<T> scores;  // one per data row, in row order
    std::string label;      // display name of the method
    bool ascending = false;
    T baseline = T(0);
    T minimum = T(0);  // observed range: see observed_score_range
    T maximum = T(0);
    T theoretical_minimum = T(0);
    T theoretical_maximum = std::numeric_limits<T>::infinity();
};

template <class T>
struct ScoreRange {
    T minimum;
    T maximum;
};

// Smallest and largest score, NaN ignored; when both ends are infinite (no
// score at all, NaNs only, all +inf, or -inf beside +inf) both are 0, so a
// caller never scales by an infinite width.
template <class T>
ScoreRange<T> observed_score_range(const std::vector<T>& scores);

// A record with the default meta values and the observed range.
template <class T>
OutlierResult<T> outlier_result_new(std::vector<T> scores, std::string label);

// A 64-bit score x (finite, >= 0) in the element type: float32 rounds to
// nearest, so a value beyond its range becomes +inf or its largest value as
// rounding decides.
template <class T>
T narrow_score(double x);

}  // namespace vorq
