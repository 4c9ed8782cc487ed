// The intrinsic-dimensionality outlier score: a point's ID times the mean
// inverse ID of its nearest neighbours.
#pragma once

#include <cstdint>
#include <vector>

#include "core/error.hpp"
#include "intrinsic_dimensionality/estimators.hpp"
#include "point_scores/outlier_result.hpp"

namespace vorq {

// The scores of every point over its first k_r - 1 nearest other points
// (k_r asked for, the point removed, the list cut; k_r - 1 wraps): ID(p)
// times the sum of 1 / ID(o) over neighbours with a positive ID, divided by
// their number (those with ID 0 count); 0 without neighbours or when
// ID(p) = 0. `ids` holds one finite positive value or 0 per point. Each
// point tests the stop request before its search and checks it after; the
// pass then fails with the first error.
template <class T>
Result<std::vector<double>> idos_point_scores(const OutlierSearch<T>& search,
                                              const std::vector<double>& ids, std::uint64_t k_r);

// The whole score: the IDs of every point with k_c + 1 neighbours asked for
// (k_c + 1 wraps; non-finite or non-positive estimates become 0), then the
// pass. Labelled "IDOS", float64 for both element types. Clears the stop
// request first: a flag left by an earlier interrupted call would otherwise
// fail a healthy call.
template <class T>
Result<OutlierResult<double>> idos_scores(IdEstimator estimator, const OutlierSearch<T>& search,
                                          std::uint64_t k_c, std::uint64_t k_r);

}  // namespace vorq
