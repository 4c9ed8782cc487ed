// MacQueen's online k-means: after the opening pass, sweep the points in
// index order and move each one at once to its nearest centre, rebuilding
// the two centres involved from the running sums.
#pragma once

#include "cluster/kmeans/result.hpp"
#include "cluster/kmeans/worker_input.hpp"
#include "core/error.hpp"

namespace vorq {

// The body of macqueen_f32 / macqueen_f64. The first sweep starts by moving
// every centre with members to their mean (an empty cluster keeps its
// initial centre); after that a centre is rebuilt whenever a point enters or
// leaves its cluster, and one that loses its last member goes to the origin.
// Stops after a sweep that moves no point, when the relative centre shift of
// a sweep is at most tol (tol > 0 only), or when n_iter reaches max_iter (no
// sweep, and so the initial centres, for max_iter < 2). value_a is the cost
// of the final labels against the final centres. Its only error is the text
// of the signal poll after the opening.
template <class T>
Result<KMeansResult<T>> macqueen_kmeans(KMeansWorkerInput<T>& input);

}  // namespace vorq
