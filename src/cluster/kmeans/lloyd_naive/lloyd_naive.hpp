// Lloyd's k-means in its plain serial form: every pass measures each point
// against each centre, then the centres are rebuilt from all points.
#pragma once

#include "cluster/kmeans/result.hpp"
#include "cluster/kmeans/worker_input.hpp"
#include "core/error.hpp"

namespace vorq {

// The body of lloyd_naive_f32 / lloyd_naive_f64. n_iter counts assignment
// passes (0 for max_iter = 0, when every label is k and value_a is +inf). An
// update that leaves a cluster empty sets its centre to zero and writes
// kEmptyClusterMessage to standard output.
template <class T>
Result<KMeansResult<T>> lloyd_naive_kmeans(KMeansWorkerInput<T>& input);

inline constexpr const char* kEmptyClusterMessage =
    "Cluster has become empty, not handled in naive implementation!\n";

}  // namespace vorq
