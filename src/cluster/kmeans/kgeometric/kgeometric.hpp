// k-geometric: k-means whose centres move towards the geometric medians of
// their clusters by a fixed number of Weiszfeld steps per iteration, and
// whose cost is the sum of Euclidean (not squared) distances. Two forms give
// the same clustering: plain reassignment, and reassignment with simplified
// Hamerly bounds.
#pragma once

#include <cstdint>

#include "cluster/kmeans/result.hpp"
#include "cluster/kmeans/worker_input.hpp"
#include "core/error.hpp"

namespace vorq {

// Points from this count on are reassigned in chunks on the pool.
inline constexpr std::size_t kGeometricParallelFrom = 1024;

template <class T>
Result<KMeansResult<T>> kgeometric(KMeansWorkerInput<T>& input, std::uint64_t steps);

template <class T>
Result<KMeansResult<T>> kgeometric_sh(KMeansWorkerInput<T>& input, std::uint64_t steps);

}  // namespace vorq
