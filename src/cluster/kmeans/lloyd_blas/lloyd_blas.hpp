// Lloyd's k-means whose assignment takes its squared distances from one
// matrix product of the data and the centres per pass:
// |x - c|^2 = (|x|^2 + |c|^2) - 2 x.c, not clamped at zero.
#pragma once

#include "cluster/kmeans/result.hpp"
#include "cluster/kmeans/worker_input.hpp"
#include "core/error.hpp"

namespace vorq {

// The body of lloyd_blas_f32 / lloyd_blas_f64: the stop rules, n_iter and
// value_a of the Lloyd body; every pass rebuilds counts, sums and cost in
// point order, and a centre becomes its sums divided by its count.
template <class T>
Result<KMeansResult<T>> lloyd_blas_kmeans(KMeansWorkerInput<T>& input);

}  // namespace vorq
