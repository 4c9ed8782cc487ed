// The distance a vantage-point or cover tree is built and searched with for
// an index over a registry metric. Both trees prune by the triangle
// inequality, which several registry metrics break. For those the tree
// measures a non-decreasing function of the metric that is a metric on the
// rows involved: its k nearest with ties then hold the metric's k nearest
// with ties, and its ball of radius f(r) holds the metric's ball of radius
// r, so the caller re-measures what the tree finds with its own distance.
// A row outside the conditions (and every row of a metric without such a
// function) is answered by a scan instead.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/data.hpp"
#include "math/distance.hpp"

namespace vorq {

// The non-decreasing map from a metric's distance d to the tree's.
enum class PruneMap : std::uint8_t {
    identity,   // d
    root,       // sqrt(max(d, 0))
    chord,      // sqrt(2 max(d, 0)): the distance of the two rows scaled to unit length
    steinhaus,  // 2d / (1 + d), the Steinhaus transform of the Manhattan distance to the origin
    none,       // nothing known: every query scans
};

PruneMap prune_map_of(Metric m);

// f(d) for the metric's map; NaN stays NaN. Each step is a correctly rounded
// operation that is monotone in its argument, so the rounded map never
// reverses the order of two distances.
template <class T>
T apply_prune_map(PruneMap map, T d) {
    switch (map) {
        case PruneMap::root:
            return std::sqrt(d < T(0) ? T(0) : d);
        case PruneMap::chord:
            return std::sqrt(T(2) * (d < T(0) ? T(0) : d));
        case PruneMap::steinhaus:
            // 2 - 2 / (1 + d) rather than 2d / (1 + d): a quotient of two
            // rounded increasing terms need not be monotone.
            return d > T(0) ? T(2) - T(2) / (T(1) + d) : d;
        case PruneMap::identity:
        case PruneMap::none:
            break;
    }
    return d;
}

// The distance trees of metric m are built and searched with: the metric
// itself for the identity map and for metrics without a map, else a shared
// immutable wrapper (or the registry metric that equals it bit for bit:
// euclidean for sqeuclidean, chi for chi_squared).
template <class T>
const Distance<T>& pruning_distance(Metric m);

// What a row tells about pruning with metric m: whether it meets the
// metric's condition, and its scale (the mass that bounds the rounding error
// of distances that cancel, for hellinger and jensen_shannon; else 0).
template <class T>
struct RowCheck {
    bool meets = true;
    T scale = T(0);
};

template <class T>
RowCheck<T> check_row(Metric m, std::span<const T> row);

// The same over every row of `data` (any layout): met by all rows, largest
// scale.
template <class T>
RowCheck<T> check_rows(Metric m, const MatrixView<T>& data);

// A bound on the absolute error of one tree distance of metric m between
// rows of `n_cols` values and at most `scale` mass, beyond the relative
// rounding that rounding_slack allows for: zero for the metrics whose
// distances keep their relative accuracy.
template <class T>
T pruning_distance_error(Metric m, std::size_t n_cols, T scale);

}  // namespace vorq
