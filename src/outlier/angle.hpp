// Angle, subspace and correlation detectors: ABOD and its neighbourhood and
// lower-bound forms, subspace outlier degree and correlation outlier
// probabilities. Each body runs on the entry's worker thread. The angle
// statistic the first three share is in outlier/angle_statistic.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/data.hpp"
#include "core/error.hpp"
#include "outlier/options.hpp"
#include "point_scores/neighborhoods.hpp"
#include "point_scores/outlier_result.hpp"

namespace vorq {

// Exact ABOD: every point against all others. A stopped call skips the
// points left and ends the one under way at its next block of pairs; its
// result is dropped.
template <class T>
OutlierResult<T> abod(const MatrixView<T>& data, const PolynomialKernel<T>& kernel);
// FastABOD: the angle statistic over each point's k nearest neighbours.
template <class T>
Result<OutlierResult<T>> fast_abod(const OutlierSearch<T>& search, std::uint64_t k,
                                   const PolynomialKernel<T>& kernel);
// LB-ABOD: a lower bound for every point from its k nearest neighbours in
// kernel distance, then the exact statistic for points in ascending order
// of their bound until the next bound exceeds the l-th smallest exact
// score. Serial.
template <class T>
OutlierResult<T> lb_abod(const MatrixView<T>& data, std::uint64_t k, std::uint64_t l);
template <class T>
OutlierResult<T> lb_abod_kernel(const MatrixView<T>& data, std::uint64_t k, std::uint64_t l,
                                const PolynomialKernel<T>& kernel);
// Subspace outlier degree over shared-nearest-neighbour reference sets.
template <class T>
Result<OutlierResult<T>> subspace_outlier_degree(const OutlierSearch<T>& search, std::uint64_t k,
                                                 double alpha);
// Correlation outlier probabilities: local PCA of each point's k nearest
// neighbours and the smallest tail probability over the prefixes of its
// principal directions.
template <class T>
Result<OutlierResult<T>> correlation_outlier_probabilities(const OutlierSearch<T>& search,
                                                           std::uint64_t k, double expect,
                                                           CopDistribution dist);
// One point's COP score in 64-bit floats, given its neighbours' row numbers.
template <class T>
double cop_point_score(const MatrixView<T>& data, std::size_t i,
                       std::span<const std::size_t> neighbors, CopDistribution dist,
                       double expect);

}  // namespace vorq
