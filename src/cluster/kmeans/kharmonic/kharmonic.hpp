// k-harmonic means: every point pulls every centre with a membership that
// falls off as a power of the distance and a per-point weight, and the run
// stops once the harmonic-mean objective settles.
#pragma once

#include "cluster/kmeans/result.hpp"
#include "cluster/kmeans/worker_input.hpp"
#include "core/error.hpp"

namespace vorq {

// The body of kharmonic_f32 / kharmonic_f64; p > 0 (the entry checks it).
// Objective J = sum over points of k / (sum over centres of D^-p), D the
// Euclidean distance, a centre at distance 0 counting as +inf. Iteration t
// measures J for the current centres and stops when tol > |J_prev - J|
// (n_iter = t, reporting J, or J_prev when J is exactly 0); else it moves
// every centre to its weighted mean. After max_iter iterations the labels
// and J belong to the centres before the last update; max_iter = 0 reports
// +inf, the initial centres and labels 0. Labels: the nearest centre of the
// last measurement (lowest index on ties).
template <class T>
Result<KMeansResult<T>> kharmonic(KMeansWorkerInput<T>& input, T p);

}  // namespace vorq
