// k-medians: points go to the centre at the smallest Manhattan distance, and
// every centre moves to the coordinate-wise (upper) median of its points.
// The reported cost is the sum of the Euclidean distances to the centres.
#pragma once

#include "cluster/kmeans/result.hpp"
#include "cluster/kmeans/worker_input.hpp"
#include "core/error.hpp"

namespace vorq {

// Serial on the calling thread (only the seeding may use the pool). The
// data must be free of NaN; the entry rejects non-finite data.
template <class T>
Result<KMeansResult<T>> kmedians(KMeansWorkerInput<T>& input);

}  // namespace vorq
