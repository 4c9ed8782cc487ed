// Stochastic outlier selection: affinities calibrated to a perplexity, and
// the detectors that turn them into binding probabilities.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "intrinsic_dimensionality/estimators.hpp"
#include "point_scores/neighborhoods.hpp"
#include "point_scores/outlier_result.hpp"

namespace vorq {

// exp(-beta d) over the distances, normalised, with beta searched (at most
// 50 evaluations, bisection once bracketed, from a start relative to the
// positive distances) until the entropy in nats is within 1e-5 of
// ln(perplexity). An evaluation whose weight sum under- or
// overflows weighs relative to the nearest candidate; all-zero raw weights
// only when every distance is infinite. Pure; no value is rejected.
std::vector<double> sos_affinities(std::span<const double> distances, double perplexity);

// SOS: every point binds all others; a score is the probability that no
// point binds it. Serial scoring in row order (the affinities of a block of
// rows are computed on the pool first); a stopped call ends between rows.
template <class T>
Result<OutlierResult<T>> stochastic_outlier_selection(const OutlierSearch<T>& search, double perplexity);
// kNN-SOS: bindings restricted to the k nearest neighbours, perplexity
// k / 3, log sums mapped through a fixed logistic transform.
template <class T>
Result<OutlierResult<T>> knn_sos(const OutlierSearch<T>& search, std::uint64_t k);

// ISOS: kNN-SOS over distances scaled by each point's intrinsic
// dimensionality estimate, (d / dmax)^(ID / 2); raw distances where the
// estimate is not finite.
template <class T>
Result<OutlierResult<T>> intrinsic_sos(IdEstimator estimator, const OutlierSearch<T>& search,
                                       std::uint64_t k);

}  // namespace vorq
