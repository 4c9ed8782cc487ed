// The starting matrix of the matrix linkages: the linkage's value of every
// pair of points (the distance, or its square, halved or quartered), in
// condensed order, computed in parallel over rows and written in place.
#pragma once

#include "cluster/hierarchical/distance_source.hpp"
#include "cluster/hierarchical/linkage/linkage.hpp"
#include "cluster/hierarchical/merge_history.hpp"
#include "core/error.hpp"
#include "core/memory.hpp"

namespace vorq {

// n(n-1)/2 values, or "interrupted" (tested per block of rows). The source's
// already-squared flag decides whether the squaring linkages square. The
// buffer is never zeroed: the fill writes every value, on the pool. On data,
// a NaN distance throws NanDistance for the lowest pair in condensed order
// once the fill is done; precomputed values are not tested (the entries
// refuse a NaN among them before any work).
template <class T>
Result<UninitVector<T>> initial_dissimilarities(const DataMetricSource<T>& source, Linkage linkage);
template <class T>
Result<UninitVector<T>> initial_dissimilarities(const CondensedSource<T>& source, Linkage linkage);

// The start of every matrix linkage run: the starting values of n >= 1
// points (no points is an invariant failure), or "interrupted".
template <class T, template <class> class Source>
Result<UninitVector<T>> start_matrix_linkage(const Source<T>& source, Linkage linkage) {
    if (source.n() == 0) panic("number of points must be positive");
    return initial_dissimilarities(source, linkage);
}

}  // namespace vorq
