// Angle, subspace and correlation detectors: ABOD and its neighbourhood and
// lower-bound forms, subspace outlier degree and correlation outlier
// probabilities. Each body runs on the entry's worker thread.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "core/data.hpp"
#include "core/error.hpp"
#include "math/scaling.hpp"
#include "outlier/options.hpp"
#include "point_scores/neighborhoods.hpp"
#include "point_scores/outlier_result.hpp"

namespace vorq {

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

// The power p of the dot product that a similarity is, where it is one:
// s(2^e x, 2^e y) = 2^(2pe) s(x, y), so the statistic can be formed from
// rows in a unit of the point's own and its value brought back exactly.
// 0 for a similarity that is not such a power (an offset, a scale): its
// values are then formed from the rows as given.
template <class T>
inline std::uint64_t angle_degree(const SequentialDot<T>&) {
    return 1;
}
template <class T>
inline std::uint64_t angle_degree(const PolynomialKernel<T>& kernel) {
    return kernel.offset == T(0) && kernel.scale == T(1) ? kernel.degree : 0;
}

// One retained candidate of the statistic.
template <class T>
struct AngleCandidate {
    std::size_t index;
    T cross;     // k(A, G)
    T squared;   // squared kernel distance of A and G
};

// The one-pass sums of the statistic: weight sum W, weighted mean M and
// weighted sum of squared deviations S of the pair values x.
template <class T>
struct AngleSums {
    T weight = T(0);
    T mean = T(0);
    T squares = T(0);
};

// The weighted variance, over the unordered pairs (B, C) of the candidates,
// of <B - A, C - A> / (|AB|^2 |AC|^2) in the kernel's feature space, each
// pair weighted by 1 / (|AB| |AC|), as its one-pass sums; `kept` receives
// the candidates that take part. Candidates at kernel distance 0 from A (A
// itself, its duplicates, NaN rows) drop out, and so does one whose squared
// distance passes the largest number (far out of the point's unit): every
// pair of it would weigh 0, and a pair of weight 0 changes none of the
// sums wherever its value is finite. Everything in T, one pass.
template <class T, class K>
AngleSums<T> angle_sums(const MatrixView<T>& data, std::size_t a, std::span<const std::size_t> candidates,
                        const K& kernel, std::vector<AngleCandidate<T>>& kept) {
    const std::span<const T> ra = data.row(a);
    const T kaa = kernel(ra, ra);
    kept.clear();
    kept.reserve(candidates.size());
    for (const std::size_t g : candidates) {
        if (g == a) continue;
        const std::span<const T> rg = data.row(g);
        const T kgg = kernel(rg, rg);
        const T kag = kernel(ra, rg);
        const T d2 = ((kaa + kgg) - kag) - kag;
        if (d2 > T(0) && d2 <= std::numeric_limits<T>::max()) kept.push_back({g, kag, d2});
    }
    AngleSums<T> sums;
    // Held apart from the caller's vectors, so that the loop's bounds and
    // rows need no reload after each kernel call.
    const std::size_t m = kept.size();
    const AngleCandidate<T>* const list = kept.data();
    const MatrixView<T> rows = data;
    if (m < 2) return sums;
    T wsum = T(0), mean = T(0), ss = T(0);
    for (std::size_t i = 0; i + 1 < m; ++i) {
        const AngleCandidate<T>& b = list[i];
        const std::span<const T> rb = rows.row(b.index);
        for (std::size_t j = i + 1; j < m; ++j) {
            const AngleCandidate<T>& c = list[j];
            const T kbc = kernel(rb, rows.row(c.index));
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
    sums.weight = wsum;
    sums.mean = mean;
    sums.squares = ss;
    return sums;
}

// No unit: a row of zeros.
inline constexpr int kNoRowUnit = std::numeric_limits<int>::min();

// The unit of every row: the exponent that brings its largest coordinate
// into [1, 2), kNoRowUnit for a row of zeros.
template <class T>
std::vector<int> row_units(const MatrixView<T>& data) {
    std::vector<int> units(data.n_rows, kNoRowUnit);
    for (std::size_t i = 0; i < data.n_rows; ++i) {
        T largest = T(0);
        for (std::size_t j = 0; j < data.n_cols; ++j) {
            const T v = std::fabs(data.at(i, j));
            largest = v > largest ? v : largest;
        }
        if (largest > T(0)) units[i] = unit_exponent(largest);
    }
    return units;
}

// The unit in which point A's statistic is formed: that of the larger of A
// and its nearest candidate (greatest coordinate difference; duplicates of
// A passed over). The pairs that weigh most in A's statistic are those of
// its near candidates, so their values sit near 1 there, whatever the
// magnitude of the rest of the data: a candidate far out contributes values
// far below theirs (or a squared distance past the largest number, whose
// pairs weigh 0), as it does in data units.
template <class T>
int point_unit(const MatrixView<T>& data, std::span<const int> units, std::size_t a,
               std::span<const std::size_t> candidates) {
    T nearest = std::numeric_limits<T>::infinity();
    int unit = kNoRowUnit;
    bool found = false;
    const bool runs = data.is_row_contiguous();
    const std::size_t d = data.n_cols;
    const T* ra = runs ? data.row(a).data() : nullptr;
    for (const std::size_t g : candidates) {
        if (g == a) continue;
        // The greatest difference, in four running maxima (exact in any
        // order) so that no one chain of comparisons sets the pace.
        T apart = T(0);
        if (runs) {
            const T* rg = data.row(g).data();
            T m[4] = {T(0), T(0), T(0), T(0)};
            std::size_t j = 0;
            for (; j + 4 <= d; j += 4)
                for (std::size_t t = 0; t < 4; ++t) {
                    const T v = std::fabs(rg[j + t] - ra[j + t]);
                    m[t] = v > m[t] ? v : m[t];
                }
            for (; j < d; ++j) {
                const T v = std::fabs(rg[j] - ra[j]);
                m[0] = v > m[0] ? v : m[0];
            }
            apart = std::max(std::max(m[0], m[1]), std::max(m[2], m[3]));
        } else {
            for (std::size_t j = 0; j < d; ++j) {
                const T v = std::fabs(data.at(g, j) - data.at(a, j));
                apart = v > apart ? v : apart;
            }
        }
        if (apart > T(0) && (!found || apart < nearest)) {
            nearest = apart;
            unit = units[g];
            found = true;
        }
    }
    const int e = std::max(units[a], unit);
    return e == kNoRowUnit ? 0 : e;
}

// Whether a point's statistic may be formed in unit `used` instead of its
// own unit `unit`, which saves moving rows: squared kernel distances there
// are within 2^(2p |unit - used|) of those in its unit, at most 2^16 in
// float (2^128 in double), so the statistic's sums (third powers of them at
// most) stay far from the ends of the range wherever they are near 1 in
// its unit, and give the same bits, as the two differ by an exact power of
// two.
template <class T>
bool near_enough_unit(std::int64_t unit, std::int64_t used, std::uint64_t degree) {
    constexpr std::int64_t kBudget = std::numeric_limits<T>::max_exponent / 8;
    const std::int64_t apart = unit > used ? unit - used : used - unit;
    return apart <= kBudget && degree <= 4 && 2 * static_cast<std::int64_t>(degree) * apart <= kBudget;
}

// Work space of one point's statistic.
template <class T>
struct AngleScratch {
    std::vector<std::size_t> candidates;  // the caller's, where it has to gather them
    std::vector<T> rows;                  // the point and its candidates in the point's unit
    std::vector<std::size_t> local;       // 1, 2, ...: the candidates' slots there
    std::vector<std::size_t> source;      // the data's row number of every slot
    std::vector<AngleCandidate<T>> kept;
    std::vector<std::size_t> kept_rows;   // the retained candidates' row numbers in the data
    std::vector<T> kept_squared;          // and their squared distances
};

// The statistic of point A over its retained candidates `kept` (row
// numbers, with their squared kernel distances from A in any one unit),
// formed from the candidates' differences to the nearest of them
// (abod.cpp), as value * 2^exponent in data units; nothing where that form
// leaves the range of T.
template <class T>
std::optional<ScaledValue<T>> careful_angle_variance(const MatrixView<T>& data, std::span<const int> units,
                                                     std::size_t a, std::span<const std::size_t> kept,
                                                     std::span<const T> squared, std::uint64_t degree);

// Point A's statistic over its candidates, as value * 2^exponent in data
// units. It is formed in the point's unit (point_unit), from the rows times
// a power of two, which gives the bits of the rows as given wherever their
// values stay in range and the same statistic where they would not. Where
// the pair values agree to within their own rounding (a point far out of
// its candidates' spread, whose variance falls as the inverse sixth power
// of its distance), the variance is formed again from the candidates'
// differences (careful_angle_variance). +inf where the statistic cannot be
// formed or is 0.
template <class T, class K>
ScaledValue<T> angle_score(const MatrixView<T>& data, std::span<const int> units, std::size_t a,
                           std::span<const std::size_t> candidates, const K& kernel, AngleScratch<T>& scratch) {
    constexpr T inf = std::numeric_limits<T>::infinity();
    const std::uint64_t degree = angle_degree(kernel);
    const int own_unit = degree == 0 ? 0 : point_unit(data, units, a, candidates);
    // The rows as given where they are near enough the point's unit.
    const int unit = near_enough_unit<T>(own_unit, 0, degree) ? 0 : own_unit;
    const std::size_t d = data.n_cols;
    const bool runs = data.is_row_contiguous();
    // In unit 0 the rows as given; otherwise A in slot 0 of a copy in the
    // point's unit, the candidates after it in their order.
    const bool in_place = unit == 0 && runs;
    AngleSums<T> sums;
    if (in_place) {
        sums = angle_sums(data, a, candidates, kernel, scratch.kept);
    } else {
        scratch.rows.resize(checked_mul(candidates.size() + 1, d));
        const PowerOfTwo<T> into(-static_cast<std::int64_t>(unit));
        const auto put = [&](std::size_t slot, std::size_t row) {
            T* dst = scratch.rows.data() + slot * d;
            if (runs) {
                const T* src = data.row(row).data();
                for (std::size_t j = 0; j < d; ++j) dst[j] = into(src[j]);
            } else {
                detail::copy_view_row(data, row, std::span<T>(dst, d));
                for (std::size_t j = 0; j < d; ++j) dst[j] = into(dst[j]);
            }
        };
        put(0, a);
        std::size_t slots = 1;
        for (const std::size_t g : candidates)
            if (g != a) put(slots++, g);
        // Slots 1, 2, ... in order: the candidates' numbers in the copy.
        for (std::size_t t = scratch.local.size(); t + 1 < slots; ++t) scratch.local.push_back(t + 1);
        const MatrixView<T> rows = MatrixView<T>::row_major(scratch.rows.data(), slots, d);
        sums = angle_sums(rows, 0, std::span<const std::size_t>(scratch.local.data(), slots - 1), kernel,
                          scratch.kept);
    }
    const std::size_t kept = scratch.kept.size();
    if (kept < 2 || !(sums.weight > T(0))) return {inf, 0};
    const T v = sums.squares / sums.weight;
    const std::int64_t exponent = -4 * static_cast<std::int64_t>(degree) * unit;
    // A weighted spread below 2^(-digits/2) of the mean: the pair values'
    // rounding can decide it.
    constexpr T spread = T(1) / T(std::uint64_t{1} << (std::numeric_limits<T>::digits / 2));
    if (std::isfinite(v) && std::sqrt(v) > spread * std::fabs(sums.mean)) return {v, exponent};
    if (degree != 0 && kept >= 3) {
        scratch.kept_rows.clear();
        scratch.kept_squared.clear();
        // The copy's slots back to the data's row numbers.
        scratch.source.clear();
        if (!in_place) {
            scratch.source.push_back(a);
            for (const std::size_t g : candidates)
                if (g != a) scratch.source.push_back(g);
        }
        for (const AngleCandidate<T>& c : scratch.kept) {
            scratch.kept_rows.push_back(in_place ? c.index : scratch.source[c.index]);
            scratch.kept_squared.push_back(c.squared);
        }
        const std::optional<ScaledValue<T>> careful =
            careful_angle_variance<T>(data, units, a, scratch.kept_rows, scratch.kept_squared, degree);
        if (careful) return *careful;
    }
    if (!(v > T(0)) && !std::isnan(v)) return {inf, 0};
    return {v, std::isnan(v) ? 0 : exponent};
}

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
