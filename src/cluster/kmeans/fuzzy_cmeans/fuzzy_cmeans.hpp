// Fuzzy c-means: every point belongs to every cluster by a degree, each
// centre is the mean of all points weighted by their degrees raised to the
// fuzzifier m, and each point's hard label is its cluster of largest degree.
#pragma once

#include "cluster/kmeans/result.hpp"
#include "cluster/kmeans/worker_input.hpp"
#include "core/data.hpp"
#include "core/error.hpp"

namespace vorq {

template <class T>
struct FuzzyCMeansResult {
    KMeansResult<T> hard;   // centres, labels, n_iter (centre updates), value_a = objective
    Matrix<T> memberships;  // n x k
};

// The body of fuzzy_lloyd_f32 / fuzzy_lloyd_f64; m > 1 (the entry checks
// it). Starts from the nearest initial centre of every point as one-hot
// memberships, then alternates a weighted centre update with a membership
// pass until a pass changes no label or max_iter updates were made. tol is
// not used. The objective is the sum of u^m times the squared distance, over
// points in order and clusters in order, of the last membership pass (0 when
// none ran).
template <class T>
Result<FuzzyCMeansResult<T>> fuzzy_cmeans(KMeansWorkerInput<T>& input, T m);

}  // namespace vorq
