// The statistics of the whole data set from which every component of a fit
// starts: per-coordinate variances, one variance or one covariance matrix,
// each shrunk by k^(-2/d) for k components, its variances floored at the
// minimum variance. One form per accumulation variant.
#pragma once

#include <cstddef>
#include <vector>

#include "core/data.hpp"

namespace vorq::em {

enum class EmVariant { standard, two_pass, textbook };

// A start's statistic, and whether a sum it was formed from passed the
// largest number (a NaN included) before the floors hid it: one row far
// enough from the others (float64 1e200, a float32 fill value of 9.97e36)
// makes the data's variance +inf, every component's density 0 and every
// weight with it, so no component can start from it.
template <class S>
struct InitialSpread {
    S value;
    bool past_range = false;
};

// Per-coordinate variances (divisor n): a running mean (standard), the mean
// then the squared deviations (two-pass), or sums and squares (textbook);
// floored, shrunk and floored again.
template <class T>
InitialSpread<std::vector<T>> initial_diagonal_variances(const MatrixView<T>& data, std::size_t k, EmVariant variant);

// One variance for all coordinates: the sum of squared deviations over n d.
template <class T>
InitialSpread<T> initial_spherical_variance(const MatrixView<T>& data, std::size_t k, EmVariant variant);

// A d x d row-major covariance, shrunk, its diagonal floored before and
// after the shrink: the scatter about the column means (standard,
// two-pass) or raw moments less the means' products (textbook).
template <class T>
InitialSpread<std::vector<T>> initial_covariance(const MatrixView<T>& data, std::size_t k, EmVariant variant);

}  // namespace vorq::em
