// The centre-based linkages of the geometric and incremental NN-chains: a
// cluster is its centre (the mean of its points), its size and, for some
// linkages, one number more (its spread or statistic); the dissimilarity of
// two clusters, the state of their union and the height of their merge come
// from those alone, in squared Euclidean geometry.
//
// Every formula is evaluated in T in the order written. The two NN-chains
// group some sums differently (query first here, candidate first there), so
// each has its own small rule set; the names, the behaviours and the centre
// distance are shared.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "cluster/hierarchical/linkage/enum_table.hpp"
#include "cluster/reference_point.hpp"
#include "core/interrupt.hpp"
#include "core/error.hpp"
#include "math/kernels.hpp"

namespace vorq {

enum class GeometricLinkage : std::uint8_t {
    average,
    centroid,
    ward,
    minimum_sum_squares,
    minimum_variance,
    minimum_variance_increase,
};

// The eleven accepted names, compared byte for byte: "group_average" is
// average, "missq" ward, "mnssq" minimum_sum_squares, "mnvar"
// minimum_variance, "mivar" minimum_variance_increase.
std::optional<GeometricLinkage> geometric_linkage_from_name(std::string_view name);

inline constexpr const char* kUnsupportedGeometricLinkage =
    "unsupported geometric linkage: expected one of average, group_average, centroid, ward, "
    "minimum_sum_squares, minimum_variance, minimum_variance_increase";
inline constexpr const char* kUnsupportedIncrementalLinkage =
    "unsupported incremental linkage: expected one of average, group_average, centroid, ward, "
    "minimum_sum_squares, minimum_variance, minimum_variance_increase";

// Whether clusters carry a spread (average and the three sum-of-squares
// variants beside ward).
constexpr bool geometric_keeps_spread(GeometricLinkage l) {
    return l != GeometricLinkage::centroid && l != GeometricLinkage::ward;
}

// Squared distance of two centres: centroid uses the processor-dispatched
// kernel (last bits may differ between processors), every other linkage a
// plain sum in index order, reproducible everywhere.
template <GeometricLinkage L, class T>
inline T centre_sq_distance(const T* a, const T* b, std::size_t d) {
    if constexpr (L == GeometricLinkage::centroid) {
        return squared_distance<T>(std::span<const T>(a, d), std::span<const T>(b, d));
    } else {
        T acc = T(0);
        for (std::size_t i = 0; i < d; ++i) {
            const T diff = a[i] - b[i];
            acc = acc + diff * diff;
        }
        return acc;
    }
}

// Both NN-chains keep their centres less the rows' reference point
// (move_to_reference_point), so that a centre's rounding is in units of the
// spread rather than of the data's offset.

// What a formula reads of one cluster: its size as T and its spread.
template <class T>
struct ClusterTerms {
    T n;
    T s;
};

// The geometric NN-chain's rules: dissimilarity of query a and candidate b
// from their centre distance D; the spread of the union of x (larger slot)
// and y (smaller slot); the height of a merge found at value d.
template <GeometricLinkage L, class T>
struct GeometricRules {
    static T dissimilarity(T D, ClusterTerms<T> a, ClusterTerms<T> b) {
        if constexpr (L == GeometricLinkage::average) {
            return (D + a.s) + b.s;
        } else if constexpr (L == GeometricLinkage::centroid) {
            return D;
        } else if constexpr (L == GeometricLinkage::ward) {
            return ((a.n * b.n) / (a.n + b.n)) * D;
        } else if constexpr (L == GeometricLinkage::minimum_sum_squares) {
            return ((a.n * b.n) / (a.n + b.n)) * D + (a.s + b.s);
        } else if constexpr (L == GeometricLinkage::minimum_variance) {
            return (((a.n * b.n) / (a.n + b.n)) * D + (a.n * a.s + b.n * b.s)) / (a.n + b.n);
        } else {
            const T am1 = a.n + T(-1), bm1 = b.n + T(-1);
            return (((a.n * b.n) * D + (bm1 * a.n) * a.s) + (am1 * b.n) * b.s) /
                   ((a.n + b.n) * (a.n + b.n));
        }
    }
    static T merged_spread(T D, ClusterTerms<T> x, ClusterTerms<T> y) {
        if constexpr (L == GeometricLinkage::average) {
            return ((x.n * y.n) * ((D + y.s) + x.s) + ((x.n * x.n) * x.s + (y.n * y.n) * y.s)) /
                   ((x.n + y.n) * (x.n + y.n));
        } else if constexpr (L == GeometricLinkage::minimum_sum_squares) {
            return ((x.n * y.n) / (x.n + y.n)) * D + (x.s + y.s);
        } else if constexpr (L == GeometricLinkage::minimum_variance) {
            return (((x.n * y.n) / (x.n + y.n)) * D + (x.n * x.s + y.n * y.s)) / (x.n + y.n);
        } else if constexpr (L == GeometricLinkage::minimum_variance_increase) {
            const T xm1 = x.n + T(-1), ym1 = y.n + T(-1);
            return ((ym1 * x.n) * x.s + ((xm1 * y.n) * y.s + (x.n * y.n) * D)) /
                   ((x.n + y.n) * (x.n + y.n));
        } else {
            return T(0);
        }
    }
    static T height(T d) {
        if constexpr (L == GeometricLinkage::average) {
            return d;
        } else if constexpr (L == GeometricLinkage::centroid) {
            return std::sqrt(d);
        } else if constexpr (L == GeometricLinkage::ward ||
                             L == GeometricLinkage::minimum_sum_squares) {
            return std::sqrt(d + d);
        } else {
            return std::sqrt(d * T(4));
        }
    }
};

// Runs f.template operator()<L>() with L as a compile-time value.
template <class F>
decltype(auto) with_geometric_linkage(GeometricLinkage l, F&& f) {
    return with_enum_value<GeometricLinkage::minimum_variance_increase>(l, f);
}

}  // namespace vorq
