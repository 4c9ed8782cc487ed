// The starting matrix of the matrix linkages: the linkage's value of every
// pair of points (the distance, or its square, halved or quartered), in
// condensed order, computed in parallel over rows and written in place.
#pragma once

#include <cmath>
#include <type_traits>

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
// refuse a NaN among them before any work). With `largest`, the copy of
// precomputed values also gives the largest magnitude among the values it
// writes (NaN passed over): the square and the scale of a linkage's value
// domain are monotone in the magnitude, so they map the largest input to
// the largest value, bit for bit.
template <class T>
Result<UninitVector<T>> initial_dissimilarities(const DataMetricSource<T>& source, Linkage linkage);
template <class T>
Result<UninitVector<T>> initial_dissimilarities(const CondensedSource<T>& source, Linkage linkage,
                                                T* largest = nullptr);

// The largest magnitude among the values (NaN passed over), on the pool.
template <class T>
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
        default: return largest_starting_value(values);
    }
    Result<T> x = largest_magnitude(rows);
    if (!x) return error_text(std::move(x).error());
    // The differences are at most 2x; twice the exact distance covers the
    // metric's rounding.
    const double spread = 2 * static_cast<double>(x.value());
    const double d = 2 * per_column * (source.distance().is_squared() ? spread * spread : spread);
    return linkage_domain(L).squares && !source.already_squared() ? d * d : d;
}

// The starting values of a run of linkage L and the range they leave its
// updates.
template <Linkage L, class T>
struct StartedMatrix {
    UninitVector<T> values;
    LinkageRange<L, T> range;
};

// The start of every matrix linkage run: the starting values of n >= 1
// points (no points is an invariant failure) and their range, or
// "interrupted". Only a linkage whose rule can leave the range takes a
// bound of the values; precomputed values are bounded by the copy that
// makes the starting values, data rows as largest_starting_value says.
template <Linkage L, class T, template <class> class Source>
Result<StartedMatrix<L, T>> start_matrix_linkage(const Source<T>& source) {
    if (source.n() == 0) panic("number of points must be positive");
    using Range = LinkageRange<L, T>;
    if constexpr (!Range::kCanLeaveRange) {
        Result<UninitVector<T>> values = initial_dissimilarities(source, L);
        if (!values) return error_text(std::move(values).error());
        return StartedMatrix<L, T>{std::move(values).value(), Range::unbounded()};
    } else if constexpr (std::is_same_v<Source<T>, CondensedSource<T>>) {
        T largest = T(0);
        Result<UninitVector<T>> values = initial_dissimilarities(source, L, &largest);
        if (!values) return error_text(std::move(values).error());
        return StartedMatrix<L, T>{std::move(values).value(), Range(static_cast<double>(largest), source.n())};
    } else {
        Result<UninitVector<T>> values = initial_dissimilarities(source, L);
        if (!values) return error_text(std::move(values).error());
        Result<double> largest = largest_starting_value<L>(source, values.value());
        if (!largest) return error_text(std::move(largest).error());
        return StartedMatrix<L, T>{std::move(values).value(), Range(largest.value(), source.n())};
    }
}

}  // namespace vorq
