// Lloyd's batch k-means with running cluster sums: after the opening pass,
// alternate a centre update with a parallel reassignment whose chunks report
// only the moves they made.
#pragma once

#include "cluster/kmeans/result.hpp"
#include "cluster/kmeans/worker_input.hpp"
#include "core/error.hpp"

namespace vorq {

// The body of lloyd_f32 / lloyd_f64. Stops when the relative centre shift is
// at most tol (tol > 0 only), when a reassignment moves no point, or after
// max_iter passes (max_iter < 2 acts like 1). value_a is the cost of the last
// assignment pass; n_iter is 1 plus the number of centre updates.
template <class T>
Result<KMeansResult<T>> lloyd_kmeans(KMeansWorkerInput<T>& input);

}  // namespace vorq
