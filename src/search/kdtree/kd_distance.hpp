// The metrics a kd-tree can prune with: those that decompose into a sum of
// per-axis terms (euclidean, sqeuclidean, manhattan).
#pragma once

#include <cmath>
#include <span>
#include <string_view>

#include "core/error.hpp"
#include "math/distance.hpp"

namespace vorq {

// A cell bound kept per axis needs three things of a metric: the reduced
// contribution of one coordinate difference, the reduced form of a distance
// bound, and how the reduced sum changes when one axis term changes.
template <class T>
class ReducedDistance {
public:
    virtual ~ReducedDistance() = default;
    virtual T axis_term(T x) const = 0;
    virtual T to_reduced(T d) const = 0;
    virtual T from_reduced(T r) const = 0;
    // (rd - old) + new, the subtraction first, each step rounded in T.
    T replace_term(T rd, T old_term, T new_term) const { return (rd - old_term) + new_term; }
};

template <class T>
class KdDistance : public Distance<T>, public ReducedDistance<T> {};

// Whether a kd-tree can search under `m`: its cells are split by the data
// alone, so any metric of the per-axis form prunes over the same tree.
inline bool kd_searches_with(Metric m) {
    return m == Metric::euclidean || m == Metric::sqeuclidean || m == Metric::manhattan;
}

// The shared immutable instance for euclidean, sqeuclidean or manhattan
// (any other metric panics).
template <class T>
const KdDistance<T>& kd_distance_of(Metric m);

// Resolves an already lower-cased name, or fails with the text
// "KdTree does not support distance '<name>'; supported: euclidean,
// sqeuclidean, manhattan".
template <class T>
Result<const KdDistance<T>*> parse_kd_distance(std::string_view lowered);

// Per-axis operations as plain inline functions, for the search loops that
// resolve the metric once per query.
struct KdEuclidean {
    static constexpr Metric metric = Metric::euclidean;
    template <class T> static T axis_term(T x) { return x * x; }
    template <class T> static T to_reduced(T d) { return d * d; }
};
struct KdSqEuclidean {
    static constexpr Metric metric = Metric::sqeuclidean;
    template <class T> static T axis_term(T x) { return x * x; }
    template <class T> static T to_reduced(T d) { return d; }
};
struct KdManhattan {
    static constexpr Metric metric = Metric::manhattan;
    template <class T> static T axis_term(T x) { return std::abs(x); }
    template <class T> static T to_reduced(T d) { return d; }
};

}  // namespace vorq
