// Lloyd's batch k-means with running cluster sums: after the opening pass,
// alternate a centre update with a parallel reassignment whose chunks report
// only the moves they made.
#pragma once

#include <cstdint>
#include <vector>

#include "cluster/kmeans/result.hpp"
#include "cluster/kmeans/worker_input.hpp"
#include "core/error.hpp"

namespace vorq {

// What one chunk of a reassignment changed. Counts move in two's complement:
// adding a wrapped decrement applies it.
template <class T>
struct ChunkDelta {
    std::vector<T> sums_delta;            // k x d, by centre
    std::uint64_t changed = 0;
    T cost = T(0);                        // summed nearest distances of the chunk
    std::vector<std::uint64_t> counts_delta;  // k
};

// The body of lloyd_f32 / lloyd_f64. Stops when the relative centre shift is
// at most tol (tol > 0 only), when a reassignment moves no point, or after
// max_iter passes (max_iter < 2 acts like 1). value_a is the cost of the last
// assignment pass; n_iter is 1 plus the number of centre updates.
template <class T>
Result<KMeansResult<T>> lloyd_kmeans(KMeansWorkerInput<T>& input);

}  // namespace vorq
