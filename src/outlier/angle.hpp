// Angle, subspace and correlation detectors: ABOD and its neighbourhood and
// lower-bound forms, subspace outlier degree and correlation outlier
// probabilities. Each body runs on the entry's worker thread.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "core/data.hpp"
#include "core/error.hpp"
#include "outlier/options.hpp"
#include "point_scores/neighborhoods.hpp"
#include "point_scores/outlier_result.hpp"

namespace vorq {

// The weighted variance, over the unordered pairs (B, C) of the candidates,
// of <B - A, C - A> / (|AB|^2 |AC|^2) in the kernel's feature space, each
// pair weighted by 1 / (|AB| |AC|). Candidates at kernel distance 0 from A
// (A itself, its duplicates, NaN rows) drop out. +inf when fewer than two
// candidates remain or the variance is not positive. Everything in T, one
// pass (weighted running mean and sum of squares).
template <class T, class K>
T weighted_angle_variance(const MatrixView<T>& data, std::size_t a,
                          std::span<const std::size_t> candidates, const K& kernel) {
    struct Candidate {
        std::size_t index;
        T cross;     // k(A, G)
        T squared;   // squared kernel distance of A and G
    };
    const std::span<const T> ra = data.row(a);
    const T kaa = kernel(ra, ra);
    std::vector<Candidate> kept;
    kept.reserve(candidates.size());
    for (const std::size_t g : candidates) {
        if (g == a) continue;
        const std::span<const T> rg = data.row(g);
        const T kgg = kernel(rg, rg);
        const T kag = kernel(ra, rg);
        const T d2 = ((kaa + kgg) - kag) - kag;
        if (d2 > T(0)) kept.push_back({g, kag, d2});
    }
    constexpr T inf = std::numeric_limits<T>::infinity();
    if (kept.size() < 2) return inf;
    T wsum = T(0), mean = T(0), ss = T(0);
    for (std::size_t i = 0; i + 1 < kept.size(); ++i) {
        const Candidate& b = kept[i];
        const std::span<const T> rb = data.row(b.index);
        for (std::size_t j = i + 1; j < kept.size(); ++j) {
            const Candidate& c = kept[j];
            const T kbc = kernel(rb, data.row(c.index));
            const T inv = T(1) / (c.squared * b.squared);
            const T w = std::sqrt(inv);
            wsum = wsum + w;
            if (!(wsum > T(0))) continue;
            const T x = inv * (((kbc - b.cross) - c.cross) + kaa);
            const T delta = x - mean;
            const T next = (w / wsum) * delta + mean;
            ss = ss + (delta * w) * (x - next);
            mean = next;
        }
    }
    if (!(wsum > T(0))) return inf;
    const T v = ss / wsum;
    if (v <= T(0)) return inf;
    return v;
}

// Rows at a unit magnitude. The angle statistic and the lower bounds sum
// terms of the order of the inverse cube of a squared kernel distance; in
// float32 those leave the range from data near 1e5 and 1e-6, long before
// the scores do. Rows scaled by the power of two that brings the largest
// coordinate into [1, 2) give the same bits wherever the plain rows stay in
// range (a power of two commutes with every operation there) and the same
// scores, times a known power of two, at every other magnitude: a
// homogeneous kernel of degree p turns rows 2^e x into scores 2^(-4pe)
// times those of x. The scaling is exact but for coordinates more than
// 2^126 (2^1022 in double) below the largest, which round as subnormals.
template <class T>
struct UnitRows {
    Matrix<T> copy;       // empty where the rows already are at that magnitude
    MatrixView<T> view;   // the rows to compute with
    int exponent = 0;     // the data are 2^exponent times `view`

    // Scores of `view` back to scores of the data.
    void restore(std::vector<T>& scores, std::uint64_t degree) const {
        if (exponent == 0) return;
        const int e = -4 * static_cast<int>(degree) * exponent;
        for (T& s : scores) s = std::ldexp(s, e);
    }
};

template <class T>
UnitRows<T> unit_rows(const MatrixView<T>& data, bool homogeneous = true) {
    UnitRows<T> out;
    out.view = data;
    T largest = T(0);
    for (std::size_t i = 0; i < data.n_rows; ++i)
        for (std::size_t j = 0; j < data.n_cols; ++j) {
            const T v = std::fabs(data.at(i, j));
            largest = v > largest ? v : largest;
        }
    if (!homogeneous || !(largest > T(0)) || !std::isfinite(largest)) return out;
    out.exponent = std::ilogb(largest);
    if (out.exponent == 0) return out;
    out.copy = Matrix<T>(data.n_rows, data.n_cols);
    for (std::size_t i = 0; i < data.n_rows; ++i)
        for (std::size_t j = 0; j < data.n_cols; ++j)
            out.copy.values[i * data.n_cols + j] = std::ldexp(data.at(i, j), -out.exponent);
    out.view = out.copy.view();
    return out;
}

// The plain dot product in T, in coordinate order from -0.0, one rounded
// product and one rounded sum per term.
template <class T>
struct SequentialDot {
    T operator()(std::span<const T> x, std::span<const T> y) const {
        const std::size_t m = x.size() < y.size() ? x.size() : y.size();
        T s = T(-0.0);
        for (std::size_t t = 0; t < m; ++t) {
            const T p = x[t] * y[t];
            s = s + p;
        }
        return s;
    }
};

// Exact ABOD: every point against all others. The scoring ignores
// interrupts (a stopped call only skips points, its result is dropped).
template <class T>
OutlierResult<T> abod(const MatrixView<T>& data, const PolynomialKernel<T>& kernel);
// FastABOD: the angle statistic over each point's k nearest neighbours.
template <class T>
Result<OutlierResult<T>> fast_abod(const OutlierSearch<T>& search, std::uint64_t k,
                                   const PolynomialKernel<T>& kernel);
// LB-ABOD: a lower bound for every point from its k nearest neighbours in
// kernel distance, then the exact statistic for points in ascending order
// of their bound until the next bound exceeds the l-th smallest exact
// score. Serial.
template <class T>
OutlierResult<T> lb_abod(const MatrixView<T>& data, std::uint64_t k, std::uint64_t l);
template <class T>
OutlierResult<T> lb_abod_kernel(const MatrixView<T>& data, std::uint64_t k, std::uint64_t l,
                                const PolynomialKernel<T>& kernel);
// Subspace outlier degree over shared-nearest-neighbour reference sets.
template <class T>
Result<OutlierResult<T>> subspace_outlier_degree(const OutlierSearch<T>& search, std::uint64_t k,
                                                 double alpha);
// Correlation outlier probabilities: local PCA of each point's k nearest
// neighbours and the smallest tail probability over the prefixes of its
// principal directions.
template <class T>
Result<OutlierResult<T>> correlation_outlier_probabilities(const OutlierSearch<T>& search,
                                                           std::uint64_t k, double expect,
                                                           CopDistribution dist);
// One point's COP score in 64-bit floats, given its neighbours' row numbers.
template <class T>
double cop_point_score(const MatrixView<T>& data, std::size_t i,
                       std::span<const std::size_t> neighbors, CopDistribution dist,
                       double expect);

}  // namespace vorq
