// The Hartigan-Wong transfer algorithm for the within-cluster sum of squares,
// in its full form (optimal-transfer passes, each followed by a quick-transfer
// stage) and its single-stage quick form.
#pragma once

#include "cluster/kmeans/result.hpp"
#include "cluster/kmeans/worker_input.hpp"
#include "core/error.hpp"

namespace vorq {

// The body of hartigan_wong_f32 / hartigan_wong_f64. Each iteration is one
// optimal-transfer pass and, when it moved a point, one quick-transfer stage.
// The first iteration starts by moving every centre with members to their
// mean (an empty cluster keeps its initial centre); after that a centre is
// rebuilt whenever a point enters or leaves its cluster. Stops when an
// optimal-transfer pass moves no point, when the relative centre shift of an
// iteration is at most tol (tol > 0 only), or when n_iter reaches max_iter
// (no iteration, and so the initial centres, for max_iter < 2). value_a is
// the cost of the final labels against the final centres. Its only error is
// the text of the signal poll at the head of an iteration.
template <class T>
Result<KMeansResult<T>> hartigan_wong_kmeans(KMeansWorkerInput<T>& input);

// The body of hartigan_wong_quick_f32 / hartigan_wong_quick_f64: transfer
// passes that try each point's runner-up cluster first and scan all clusters
// when that fails. The first pass starts by moving every centre with members
// to their mean, as the full form does; a point's runner-up stays the one
// found against the initial centres until the point moves. Stops after a
// pass without transfers, on the relative shift (tol > 0 only) or when
// n_iter reaches max_iter. Never polls for signals and never fails.
template <class T>
Result<KMeansResult<T>> hartigan_wong_quick_kmeans(KMeansWorkerInput<T>& input);

}  // namespace vorq
