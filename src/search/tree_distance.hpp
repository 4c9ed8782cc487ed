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
#include <limits>
#include <span>

#include "core/data.hpp"
#include "core/interrupt.hpp"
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

// A tree distance whose sums pass the largest number before the distance
// itself does gives +inf for finite rows that are merely far apart: the
// Euclidean distance (the tree distance of "sqeuclidean" too) from about
// the square root of the largest number on. Such a value bounds nothing, and
// rows far from everything would leave a tree no structure to prune with.
// So the vantage-point and cover trees measure such a pair again in the unit
// of its largest difference: their own distance is the metric's wherever
// that is a number (a tree over data whose distances stay in range is the
// same, bit for bit) and the distance itself past it, to the metric's own
// relative accuracy (+inf only where it passes the largest number), so that
// the triangle inequality holds there too. Only bounds use the widened
// value; answers hold the metric's. `top` is the largest number the metric
// gives, and a widened value exceeds it exactly where the metric gives
// +inf (one that the rescaled sum rounds to at most `top` is raised just
// past it: by no more than the metric's own rounding error there).
template <class T>
struct Widening {
    T top = std::numeric_limits<T>::infinity();
    T (*remeasure)(std::span<const T>, std::span<const T>) = nullptr;

    // The tree's distance of rows a and b, which the metric measured at d.
    T operator()(T d, std::span<const T> a, std::span<const T> b) const {
        if (d == std::numeric_limits<T>::infinity() && remeasure != nullptr) {
            const T w = remeasure(a, b);
            return w > top ? w : std::nextafter(top, d);
        }
        return d;
    }
    // The metric's distance of a pair at tree distance w.
    T measured(T w) const { return w > top ? std::numeric_limits<T>::infinity() : w; }
    // The least of a search bound and `top`: while a search's answer is not
    // full of numbers, subtrees beyond `top` hold only rows at +inf, which
    // the search leaves to fill_in_row_order.
    T cap(T bound) const { return bound < top ? bound : top; }

    // Whether the metric can give +inf for two finite rows of n values
    // whose values lie within `a` and `b` of 0 (NaN: unknown). Where it
    // cannot, this widening changes no distance and no bound that matters,
    // and a search goes without it (Unwidened): the same answers, without a
    // test per distance and bound.
    bool needed(T a, T b, std::size_t n) const {
        if (remeasure == nullptr) return false;
        // Every squared difference is at most (a + b)^2: a sum of n of them
        // stays below a quarter of the largest number, rounding included.
        return !((a + b) * T(2) * std::sqrt(static_cast<T>(n)) < top);
    }
};

// The widening of a tree distance: the registry's Euclidean distance object
// widens; every other distance is its own widening (top +inf).
template <class T>
Widening<T> widening_of(const Distance<T>& distance);

// The widening of a search that Widening::needed found idle.
template <class T>
struct Unwidened {
    T operator()(T d, std::span<const T>, std::span<const T>) const { return d; }
    T measured(T w) const { return w; }
    T cap(T bound) const { return bound; }
};

// The largest magnitude among `values` (NaN if one is NaN), and among the
// values of some rows of `data`: what a tree keeps of its rows, and a
// search of its query, for Widening::needed.
template <class T>
T larger_magnitude(T a, T b) {
    return b > a || b != b ? b : a;
}
template <class T>
T largest_magnitude(std::span<const T> values) {
    T out = T(0);
    for (const T x : values) out = larger_magnitude(out, std::abs(x));
    return out;
}
template <class T, class Index>
T largest_magnitude(const MatrixView<T>& data, std::span<const Index> rows) {
    T out = T(0);
    for (const Index r : rows) {
        count_row_work(data.n_cols);
        out = larger_magnitude(out, largest_magnitude(data.row(static_cast<std::size_t>(r))));
    }
    return out;
}

// Calls run(widening) with the metric's Widening where it can matter
// between rows of n values within `a` and `b` of 0, else with Unwidened:
// decided once per search or build.
template <class T, class Run>
decltype(auto) with_widening(const Distance<T>& metric, T a, T b, std::size_t n, Run&& run) {
    const Widening<T> widening = widening_of(metric);
    if (widening.needed(a, b, n)) return run(widening);
    return run(Unwidened<T>{});
}

// A bound on the absolute error of one tree distance of metric m between
// rows of `n_cols` values and at most `scale` mass, beyond the relative
// rounding that rounding_slack allows for: zero for the metrics whose
// distances keep their relative accuracy.
template <class T>
T pruning_distance_error(Metric m, std::size_t n_cols, T scale);

}  // namespace vorq
