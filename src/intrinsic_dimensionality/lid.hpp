// Local intrinsic dimensionality of every point, as an outlier-style result.
#pragma once

#include <cstdint>

#include "intrinsic_dimensionality/estimators.hpp"
#include "point_scores/outlier_result.hpp"

namespace vorq {

// The estimate of every row with k + 1 neighbours asked for (the point
// itself among them; k + 1 wraps), computed on the pool; an estimate that is
// not finite and positive is stored as 0. Labelled "LID". Ctrl-C ends it
// through the call's stop token (throwing Interrupted); the process-wide
// stop flag plays no part, so a flag left by an earlier call changes nothing.
template <class T>
OutlierResult<T> lid_scores(IdEstimator estimator, const OutlierSearch<T>& search, std::uint64_t k);

}  // namespace vorq
