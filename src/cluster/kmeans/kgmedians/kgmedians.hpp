// k-geometric medians: every iteration streams the points in order, moves
// the nearest working centre towards each point by an averaged
// stochastic-gradient step (size gamma / (sqrt(delta) * m^alpha)), keeps a
// running average of each working centre, and labels all points by those
// averages. Distances are Euclidean divided by sqrt(d).
#pragma once

#include "cluster/kmeans/result.hpp"
#include "cluster/kmeans/worker_input.hpp"
#include "core/error.hpp"

namespace vorq {

// Serial on the calling thread (only the seeding may use the pool).
template <class T>
Result<KMeansResult<T>> kgmedians(KMeansWorkerInput<T>& input, T gamma, T alpha);

}  // namespace vorq
