// Trimmed k-means: Lloyd's alternation, but every pass sets aside the points
// farthest from their nearest centre and moves the centres to the means of
// the remaining points (the inliers) alone.
#pragma once

#include <cstddef>

#include "cluster/kmeans/result.hpp"
#include "cluster/kmeans/worker_input.hpp"
#include "core/error.hpp"

namespace vorq {

// How many of n points stay inliers for alpha, held in 32 bits: alpha >= 1
// trims floor(alpha) points (saturating); otherwise floor((1 - alpha) * n)
// points stay, computed in T (so float keeps 8 of 10 points for alpha = 0.2,
// double 7). A negative alpha trims none, a NaN alpha every point.
template <class T>
std::size_t tkmeans_kept_count(std::size_t n, float alpha);

// The body of tkmeans_f32 / tkmeans_f64. Each pass assigns every point its
// nearest centre, keeps the kept-count nearest (a stable sort on the
// distance, NaN last: among equal distances the higher index is trimmed),
// stops when labels and inliers repeat those of the previous pass, and
// otherwise moves every centre to the mean of its inliers (the zero vector
// when it has none). tol > 0 stops on the relative centre shift; at least one
// pass is made even for max_iter 0. value_a is the sum of all points'
// squared distances (trimmed ones included) of the last pass; n_iter the
// number of passes.
template <class T>
Result<KMeansResult<T>> tkmeans(KMeansWorkerInput<T>& input, float alpha);

}  // namespace vorq
