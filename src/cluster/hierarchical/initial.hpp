// The starting matrix of the matrix linkages: the linkage's value of every
// pair of points (the distance, or its square, halved or quartered), in
// condensed order, computed in parallel over rows and written in place.
#pragma once

#include <cmath>

#include "cluster/hierarchical/distance_source.hpp"
#include "cluster/hierarchical/linkage/linkage.hpp"
#include "cluster/hierarchical/merge_history.hpp"
#include "core/data.hpp"
#include "core/error.hpp"
#include "core/finite.hpp"
#include "core/memory.hpp"
#include "math/distance.hpp"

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

// The largest magnitude among the values (NaN passed over), on the pool.
template <Linkage L, class T>
Result<double> largest_starting_value(const UninitVector<T>& values) {
    Result<T> largest = largest_magnitude(MatrixView<T>::row_major(values.data(), 1, values.size()));
    if (!largest) return error_text(std::move(largest).error());
    return static_cast<double>(largest.value());
}

// An upper bound on the magnitude of the finite starting values of a run
// of linkage L (before the squaring linkages' scale, which only lowers
// them), or "interrupted". Under the metrics whose distance grows with
// every coordinate difference, from the data's largest magnitude (a pass
// over the rows); otherwise a pass over the values.
template <Linkage L, class T>
Result<double> largest_starting_value(const DataMetricSource<T>& source, const UninitVector<T>& values) {
    const MatrixView<T>& rows = source.rows();
    const double cols = static_cast<double>(rows.n_cols);
    double per_column;  // the distance of two rows that differ by 1 in every column
    switch (source.distance().metric()) {
        case Metric::euclidean: per_column = std::sqrt(cols); break;
        case Metric::sqeuclidean: per_column = cols; break;
        case Metric::manhattan: per_column = cols; break;
        case Metric::chebyshev: per_column = 1; break;
        default: return largest_starting_value<L>(values);
    }
    Result<T> x = largest_magnitude(rows);
    if (!x) return error_text(std::move(x).error());
    // The differences are at most 2x; twice the exact distance covers the
    // metric's rounding.
    const double spread = 2 * static_cast<double>(x.value());
    const double d = 2 * per_column * (source.distance().is_squared() ? spread * spread : spread);
    return linkage_domain(L).squares && !source.already_squared() ? d * d : d;
}
template <Linkage L, class T>
Result<double> largest_starting_value(const CondensedSource<T>&, const UninitVector<T>& values) {
    return largest_starting_value<L>(values);
}

// The range the starting values of a run leave the updates of linkage L,
// or "interrupted".
template <Linkage L, class T, template <class> class Source>
Result<LinkageRange<L, T>> range_of_starting_values(const Source<T>& source, const UninitVector<T>& values) {
    Result<double> largest = largest_starting_value<L>(source, values);
    if (!largest) return error_text(std::move(largest).error());
    return LinkageRange<L, T>(largest.value(), source.n());
}

}  // namespace vorq
