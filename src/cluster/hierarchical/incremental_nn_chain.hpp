// NN-chain over a search index: the nearest cluster of a cluster is found
// by a best-first search of a vantage-point or cover tree from its centre,
// bounded by the best value so far, with the clusters already seen switched
// off in a flag array that the cursor's point filter reads. No matrix, no
// pass over all clusters per step.
//
// The search meets the tree in Euclidean distances: the cursor's limit is
// √(F·best) and a found point at distance r is examined unless r² > R, with
// F and R in the linkage's squared units. Average and ward are exact under
// these bounds; the other linkages may miss a nearer cluster within them.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

#include "cluster/hierarchical/geometric_linkage.hpp"
#include "cluster/hierarchical/merge_history.hpp"
#include "core/data.hpp"
#include "core/error.hpp"
#include "search/index/index_variant.hpp"

namespace vorq {

// The incremental rules, query q and candidate c; s is each cluster's
// statistic (0 for a point).
template <GeometricLinkage L, class T>
struct IncrementalRules {
    struct Cluster {
        const T* centre;
        std::uint64_t size;
        T n;  // size as T
        T s;
    };

    static T sq(const Cluster& q, const Cluster& c, std::size_t d) {
        return centre_sq_distance<L>(q.centre, c.centre, d);
    }
    static T w(const Cluster& q, const Cluster& c) { return (q.n * c.n) / (q.n + c.n); }

    static T value_from(T sq, const Cluster& q, const Cluster& c) {
        const T N = q.n + c.n;
        if constexpr (L == GeometricLinkage::average) {
            return (sq + q.s) + c.s;
        } else if constexpr (L == GeometricLinkage::centroid) {
            return sq;
        } else if constexpr (L == GeometricLinkage::ward) {
            return w(q, c) * sq;
        } else if constexpr (L == GeometricLinkage::minimum_sum_squares) {
            return (w(q, c) * sq) + (c.s + q.s);
        } else if constexpr (L == GeometricLinkage::minimum_variance) {
            return ((w(q, c) * sq) + ((c.n * c.s) + (q.s * q.n))) / N;
        } else {
            const T qm1 = q.n + T(-1), cm1 = c.n + T(-1);
            return ((qm1 * c.n) * c.s + ((cm1 * q.n) * q.s + (q.n * c.n) * sq)) / (N * N);
        }
    }
    static T value(const Cluster& q, const Cluster& c, std::size_t d) {
        return value_from(sq(q, c, d), q, c);
    }
    // The height of their merge and the statistic of their union, from
    // their centres' squared distance s2.
    static T height_from(T s2, const Cluster& q, const Cluster& c) {
        if constexpr (L == GeometricLinkage::average) {
            return value_from(s2, q, c);
        } else if constexpr (L == GeometricLinkage::centroid) {
            return std::sqrt(s2);
        } else if constexpr (L == GeometricLinkage::ward) {
            const T x = s2 * w(q, c);
            return std::sqrt(x + x);
        } else if constexpr (L == GeometricLinkage::minimum_sum_squares) {
            const T D = value_from(s2, q, c);
            return std::sqrt(D + D);
        } else {
            return std::sqrt(value_from(s2, q, c) * T(4));
        }
    }
    static T statistic_from(T s2, const Cluster& q, const Cluster& c) {
        const T N = q.n + c.n;
        if constexpr (L == GeometricLinkage::average) {
            const T D = value_from(s2, q, c);
            return ((q.n * c.n) * D + ((c.n * c.n) * c.s + (q.n * q.n) * q.s)) / (N * N);
        } else if constexpr (L == GeometricLinkage::centroid) {
            return T(0);
        } else if constexpr (L == GeometricLinkage::ward) {
            return w(q, c) * s2;
        } else if constexpr (L == GeometricLinkage::minimum_sum_squares) {
            return (c.s + q.s) + w(q, c) * s2;
        } else {
            return value_from(s2, q, c);
        }
    }
    static T height(const Cluster& q, const Cluster& c, std::size_t d) {
        return height_from(sq(q, c, d), q, c);
    }
    static T statistic(const Cluster& q, const Cluster& c, std::size_t d) {
        return statistic_from(sq(q, c, d), q, c);
    }
    static T limit_factor(std::uint64_t size_q) {
        const T nq = static_cast<T>(size_q);
        const T np1 = static_cast<T>(size_q + 1);
        if constexpr (L == GeometricLinkage::average || L == GeometricLinkage::centroid) {
            return T(1);
        } else if constexpr (L == GeometricLinkage::ward) {
            return ((T(1) / nq) + T(1)) * T(4);
        } else if constexpr (L == GeometricLinkage::minimum_sum_squares) {
            return (T(1) / nq) + T(1);
        } else if constexpr (L == GeometricLinkage::minimum_variance) {
            return (np1 * np1) / nq;
        } else {
            return ((np1 * T(4)) * np1) / nq;
        }
    }
    static T skip_radius(T best, const Cluster& q, const Cluster& c) {
        constexpr T inf = std::numeric_limits<T>::infinity();
        const T N = q.n + c.n;
        if constexpr (L == GeometricLinkage::average || L == GeometricLinkage::centroid) {
            return best;
        } else if constexpr (L == GeometricLinkage::ward) {
            const T t = ((c.n + q.n) / (q.n * c.n)) * best;
            const T u = std::sqrt(t * c.s);
            const T v = (u + u) + (t + c.s);
            return v + v;
        } else if constexpr (L == GeometricLinkage::minimum_sum_squares) {
            const T x = (best - q.s) - c.s;
            return x <= T(0) ? inf : (x * (c.n + q.n)) / (q.n * c.n);
        } else if constexpr (L == GeometricLinkage::minimum_variance) {
            const T x = ((best * N) - (q.s * q.n)) - (c.n * c.s);
            return x <= T(0) ? inf : (x * N) / (q.n * c.n);
        } else {
            const T qm1 = q.n + T(-1), cm1 = c.n + T(-1);
            const T x = (((best * N) * N) - (cm1 * q.n) * q.s) - (qm1 * c.n) * c.s;
            return x <= T(0) ? inf : x / (q.n * c.n);
        }
    }
};

// The sorted history of n - 1 merges of the rows (row-contiguous, the rows
// the index was built over), or "interrupted", or "no merge candidate found"
// when a chain ends at a NaN value (infinities). 1 <= n < 2^31. An index the
// Euclidean cursor cannot search is an invariant failure.
template <class T>
Result<MergeHistory<T>> incremental_nn_chain(const IndexVariantRef& index, const MatrixView<T>& rows,
                                             GeometricLinkage linkage);

}  // namespace vorq
