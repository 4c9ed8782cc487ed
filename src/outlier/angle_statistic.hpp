// The angle statistic behind ABOD, FastABOD and LB-ABOD: each point's
// weighted variance of the pair values of its candidates under (x . y)^p,
// formed from the candidates' differences to the point in a unit of the
// point's own. Private to those three detectors.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "core/cpu_features.hpp"
#include "core/data.hpp"
#include "core/error.hpp"
#include "core/interrupt.hpp"
#include "math/kernels.hpp"
#include "math/scaling.hpp"
#include "outlier/options.hpp"

namespace vorq {

// How the statistic evaluates its similarity (x . y)^Degree: the dot
// product, by the kernel's 256-bit fused body where `fused` (the processor
// has it), else the plain sum in index order (one rounded product and one
// rounded sum per term). The degree is the type's, so that the innermost
// pair loop does not choose it; the expansion below is written for 1 to 3.
template <class T, unsigned Degree>
struct AngleArithmetic {
    static_assert(Degree >= 1 && Degree <= 3, "difference_product is written for degrees 1 to 3");
    static constexpr unsigned degree = Degree;
    bool fused = false;

    T dot(const T* x, const T* y, std::size_t d) const {
        if (fused) return dot_avx_fma(std::span<const T>(x, d), std::span<const T>(y, d));
        T s = T(0);
        for (std::size_t t = 0; t < d; ++t) {
            const T p = x[t] * y[t];
            s = s + p;
        }
        return s;
    }

    // <phi(X + y) - phi(X), phi(X + z) - phi(X)> for the feature map phi of
    // k(x, y) = (x . y)^p, from s = X . X, a = X . y, b = X . z and w = y . z:
    // k(X + y, X + z) - k(X, X + y) - k(X, X + z) + k(X, X) expanded, so that
    // the kernel values themselves, which grow with the rows' distance from
    // the origin while their difference does not, never appear. p = 1: w;
    // p = 2: w (w + 2 sigma) + 2ab; p = 3: 3ab (s + sigma) + w (3 sigma
    // (sigma + w) + w^2), sigma = s + a + b. With z = y it is the squared
    // kernel distance of X and X + y.
    T difference_product(T s, T a, T b, T w) const {
        if constexpr (Degree == 1) {
            return w;
        } else {
            const T sigma = (s + a) + b;
            if constexpr (Degree == 2) return w * (w + (sigma + sigma)) + T(2) * (a * b);
            else return (T(3) * (a * b)) * (s + sigma) + w * ((T(3) * sigma) * (sigma + w) + w * w);
        }
    }
};

// LB-ABOD's similarity: the plain dot product in T, in coordinate order.
template <class T>
using SequentialDot = AngleArithmetic<T, 1>;

// run(AngleArithmetic<T, p>) for the kernel's degree p, chosen once per
// call. The entries build only (x . y)^p with p 1 to 3, scale 1 and offset
// 0; any other kernel is not the statistic's, and reaching one is a bug.
template <class T, class Run>
decltype(auto) with_angle_arithmetic(const PolynomialKernel<T>& kernel, Run&& run) {
    VORQ_ASSERT(kernel.scale == T(1) && kernel.offset == T(0),
                "the angle statistic takes (x . y)^p: scale 1, offset 0");
    const bool fused = cpu_has_avx_fma();
    switch (kernel.degree) {
    case 1: return run(AngleArithmetic<T, 1>{fused});
    case 2: return run(AngleArithmetic<T, 2>{fused});
    case 3: return run(AngleArithmetic<T, 3>{fused});
    default: panic("the angle statistic takes degrees 1 to 3, not " + std::to_string(kernel.degree));
    }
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
    const std::size_t d = data.n_cols;
    const T* ra = data.row(a).data();
    for (const std::size_t g : candidates) {
        if (g == a) continue;
        // The greatest difference, in four running maxima (exact in any
        // order) so that no one chain of comparisons sets the pace.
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
        const T apart = std::max(std::max(m[0], m[1]), std::max(m[2], m[3]));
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
// float (2^128 in double), so the statistic's terms stay far from the ends
// of the range wherever they are near 1 in its unit, and give the same
// bits, as the two differ by an exact power of two.
template <class T, unsigned Degree>
bool near_enough_unit(std::int64_t unit, std::int64_t used) {
    constexpr std::int64_t kBudget = std::numeric_limits<T>::max_exponent / 8;
    const std::int64_t apart = unit > used ? unit - used : used - unit;
    return apart <= kBudget && 2 * static_cast<std::int64_t>(Degree) * apart <= kBudget;
}

// The rows of one call, row-major, with their units and the arithmetic.
template <class T, unsigned Degree>
struct AngleRows {
    ContiguousMatrix<T> rows;
    std::vector<int> units;
    AngleArithmetic<T, Degree> arithmetic;
    // Every row's unit near enough 1 that every point's statistic is
    // formed from the rows as given: no point needs its own unit.
    bool as_given = true;

    AngleRows(const MatrixView<T>& data, AngleArithmetic<T, Degree> how)
        : rows(to_contiguous_rows(data)), units(row_units(rows.view())), arithmetic(how) {
        for (const int u : units)
            if (u != kNoRowUnit && !near_enough_unit<T, Degree>(u, 0)) as_given = false;
    }
    std::size_t n() const { return rows.n_rows(); }
    std::size_t d() const { return rows.n_cols(); }
    const T* row(std::size_t i) const { return rows.row(i).data(); }

    // The unit of point a's statistic over its candidates (point_unit), 0
    // where the rows as given are near enough to it.
    int unit_of(std::size_t a, std::span<const std::size_t> candidates) const {
        if (as_given) return 0;
        const int e = point_unit(rows.view(), std::span<const int>(units), a, candidates);
        return near_enough_unit<T, Degree>(e, 0) ? 0 : e;
    }
    // Row i in units of 2^unit: the row itself at unit 0, else a copy into
    // `out` (d values) times an exact power of two.
    const T* in_unit(std::size_t i, int unit, T* out) const {
        if (unit == 0) return row(i);
        const PowerOfTwo<T> by(-static_cast<std::int64_t>(unit));
        const T* r = row(i);
        for (std::size_t t = 0, m = d(); t < m; ++t) out[t] = by(r[t]);
        return out;
    }
    // The squared kernel distance of A and G, from their difference y =
    // G - A (written to `y`, d values), s = A . A and a = A . y (written to
    // `a`). Under an even degree phi(-G) = phi(G), and G is taken as -G
    // where A . G < 0 (written to `spare`, d values, and `rg` pointed
    // there): its difference to A is then the shorter, whose expansion does
    // not cancel where G is near -A (at kernel distance near 0).
    T squared_distance(const T* ra, T s, const T*& rg, T* y, T& a, T* spare) const {
        const std::size_t m = d();
        for (std::size_t t = 0; t < m; ++t) y[t] = rg[t] - ra[t];
        if constexpr (Degree == 1) {
            a = T(0);
            return arithmetic.dot(y, y, m);
        } else {
            a = arithmetic.dot(ra, y, m);
            if (Degree % 2 == 1 || !(s + a < T(0)))
                return arithmetic.difference_product(s, a, a, arithmetic.dot(y, y, m));
            for (std::size_t t = 0; t < m; ++t) spare[t] = -rg[t];
            rg = spare;
            for (std::size_t t = 0; t < m; ++t) y[t] = spare[t] - ra[t];
            a = arithmetic.dot(ra, y, m);
            return arithmetic.difference_product(s, a, a, arithmetic.dot(y, y, m));
        }
    }
};

// One retained candidate G of point A in the frame of A's pair values.
template <class T>
struct AngleTerm {
    T origin_dot;      // X . v_G: X the frame's origin, v_G the frame's vector of G
    T share;           // G's share of the numerator of each of its pairs: -e_G, 0 in the frame of A
    T excess;          // t_G = (Q_G - Q_H) / Q_G where the values are relative, else 0
    T nearest_ratio;   // Q_H / Q_G
    T inv;             // 1 / Q_G
    T root;            // 1 / sqrt(Q_G)
    T value_inv;       // inv and excess in units of the values (AngleFrame::value_unit)
    T value_excess;
};

// The pair terms of one point: its retained candidates nearest first (H,
// then the next nearest, then the others in their order). With Q_G =
// |phi(G) - phi(A)|^2 and N_BC = <phi(B) - phi(A), phi(C) - phi(A)>, a
// pair's value x = N_BC / (Q_B Q_C) is taken as x Q_H - gamma, gamma 0 or
// 1, and its weight is 1 / sqrt(Q_B Q_C). A pair's numerator is
// share_B + share_C + lambda^p K_p(s, X . v_B, X . v_C, v_B . v_C) (K_p
// as in AngleArithmetic::difference_product: from differences of rows,
// never the kernel values).
//
// gamma = 0, the frame of A: v_G = G - A, s = A . A, every share 0, so the
// numerator is N_BC and the value (Q_H / Q_B) N_BC / Q_C.
//
// gamma = 1, the frame of H, where the nearest pair's value is above 7/8
// of 1 / Q_H (a point that sees its candidates inside a narrow cone, whose
// values agree to the cone's width and would be lost in their rounding;
// elsewhere, where the values differ by 1/8 and more, the plain values lose
// no more than a few roundings):
// v_G = beta_G = G - H, U = phi(H) - phi(A), beta'_G = phi(G) - phi(H), so
// N_BC = Q_H + <U, beta'_B> + <U, beta'_C> + <beta'_B, beta'_C>, and
//   x Q_H - 1 = (Q_H / Q_B) (c_BC - e_B - e_C) / Q_C - t_B t_C,
// c_BC = <beta'_B, beta'_C>, e_G = <U, beta'_G> + |beta'_G|^2, t_G = (2
// <U, beta'_G> + |beta'_G|^2) / Q_G: the Q_H^2 of N_BC Q_H and of Q_B Q_C
// cancel in the algebra, and as H is the nearest, every term is at most a
// small multiple of |phi(B) - phi(A)| |phi(C) - phi(A)|.
template <class T>
struct AngleFrame {
    std::vector<T> vectors;             // v_G of each term, m x d
    std::vector<AngleTerm<T>> terms;
    std::vector<std::size_t> order;     // position in the retained list of each term
    std::vector<T> work;
    T s = T(0);
    T nearest = T(0);  // Q_H
    bool relative = false;
    T pair_scale = T(1);  // lambda^p
    // The values' unit: 2^value_unit, that of the largest value of a pair
    // with H where they are relative (of the order of the cone's width,
    // which can be far below the least normal number), else 1.
    std::int64_t value_unit = 0;
};

// The frame's order of the m retained candidates, given their squared
// kernel distances: the nearest H, the next nearest, then the others in
// their order.
template <class T>
void order_nearest_first(std::span<const T> squared, std::vector<std::size_t>& order) {
    const std::size_t m = squared.size();
    std::size_t h = 0;
    for (std::size_t g = 1; g < m; ++g)
        if (squared[g] < squared[h]) h = g;
    std::size_t h2 = h == 0 ? 1 : 0;
    for (std::size_t g = 0; g < m; ++g)
        if (g != h && squared[g] < squared[h2]) h2 = g;
    order.clear();
    order.push_back(h);
    order.push_back(h2);
    for (std::size_t g = 0; g < m; ++g)
        if (g != h && g != h2) order.push_back(g);
}

// Whether A sees its candidates in a narrow cone, where the frame is H's:
// the nearest pair's value times Q_H, N_HH2 / Q_H2, above 7/8.
template <class T, unsigned Degree>
bool in_narrow_cone(const AngleArithmetic<T, Degree>& ar, std::size_t d, T sa, const T* diffs,
                    std::span<const T> along, std::span<const T> squared, std::span<const std::size_t> order) {
    const std::size_t h = order[0], h2 = order[1];
    const T nearest_pair = ar.difference_product(sa, along[h], along[h2], ar.dot(diffs + h * d, diffs + h2 * d, d));
    return nearest_pair / squared[h2] > T(0.875);
}

// The frame of A (gamma = 0): the differences to A as they are.
template <class T>
void frame_of_point(std::size_t d, T sa, const T* diffs, std::span<const T> along, AngleFrame<T>& f) {
    f.s = sa;
    for (std::size_t p = 0, m = f.order.size(); p < m; ++p) {
        const std::size_t g = f.order[p];
        std::copy(diffs + g * d, diffs + (g + 1) * d, f.vectors.data() + p * d);
        AngleTerm<T>& term = f.terms[p];
        term.origin_dot = along[g];
        term.share = term.excess = T(0);
    }
}

// The frame of H (gamma = 1), from A (row `ra`) and the retained rows, by
// the identities derived above AngleFrame. Returns lambda^p's exponent lp
// and sets `widest` to the largest |e_G| / Q_G.
//
// Where the candidates lie far below the point's unit (a point far out,
// H and every beta at most about 2^L times its magnitude, L below
// -(binades / 8)), H and beta are taken in units of 2^L, exactly: the
// terms of U (degree p in the point's unit) times beta' (in the
// candidates' unit) would otherwise pass below the least number. K_p being
// homogeneous of degree p in its four dot products, <U, beta'> = -lambda^p
// K_p(lambda s~, h~A, lambda h~G, e~) and <beta'_B, beta'_C> = lambda^(2p)
// K_p(s~, h~B, h~C, w~) with lambda = 2^L and ~ the products of the scaled
// rows, so the pair values are formed in units of lambda^p. Elsewhere L =
// 0: the same bits.
template <class T, unsigned Degree>
std::int64_t frame_of_nearest(const AngleArithmetic<T, Degree>& ar, std::size_t d, const T* ra,
                              std::span<const T* const> rows, std::span<const T> squared, AngleFrame<T>& f,
                              T& widest) {
    const std::size_t m = f.order.size();
    const T* rh = rows[f.order[0]];
    f.work.resize(checked_mul(2, d));
    T* ya = f.work.data();  // A - H
    T* hs = ya + d;         // H in units of 2^L
    T largest = T(0);
    for (std::size_t t = 0; t < d; ++t) {
        ya[t] = ra[t] - rh[t];
        largest = std::max(largest, std::fabs(rh[t]));
    }
    for (std::size_t p = 0; p < m; ++p) {
        T* beta = f.vectors.data() + p * d;
        const T* rg = rows[f.order[p]];
        for (std::size_t t = 0; t < d; ++t) {
            beta[t] = rg[t] - rh[t];
            largest = std::max(largest, std::fabs(beta[t]));
        }
    }
    constexpr int kFar = std::numeric_limits<T>::max_exponent / 8;
    const int scale = largest > T(0) && unit_exponent(largest) < -kFar ? unit_exponent(largest) : 0;
    const PowerOfTwo<T> into(-scale);
    for (std::size_t t = 0; t < d; ++t) hs[t] = into(rh[t]);
    if (scale != 0)
        for (T& v : f.vectors) v = into(v);
    const T lambda = times_power_of_two(T(1), scale);
    const std::int64_t lp = static_cast<std::int64_t>(Degree) * scale;
    const PowerOfTwo<T> by_lp(lp);
    constexpr bool poly = Degree > 1;
    f.s = poly ? ar.dot(hs, hs, d) : T(0);
    const T ha = poly ? ar.dot(hs, ya, d) : T(0);
    widest = T(0);
    for (std::size_t p = 0; p < m; ++p) {
        const T* beta = f.vectors.data() + p * d;
        const T hg = poly ? ar.dot(hs, beta, d) : T(0);
        // <U, beta'> = -<phi(A) - phi(H), phi(G) - phi(H)>, |beta'|^2.
        const T cross = -ar.difference_product(lambda * f.s, ha, lambda * hg, ar.dot(ya, beta, d));
        const T own = by_lp(ar.difference_product(f.s, hg, hg, ar.dot(beta, beta, d)));
        const T inv = T(1) / squared[f.order[p]];
        AngleTerm<T>& term = f.terms[p];
        term.origin_dot = hg;
        term.share = -(cross + own);
        term.excess = ((cross + cross) + own) * inv;  // (Q_G - Q_H) / Q_G
        widest = std::max(widest, std::fabs(term.share * inv));
    }
    return lp;
}

// Every term's weights and ratios to Q_H, and the values' unit: lambda^p
// (2^lp) times that of `widest` (t_B t_C is of the order of the values
// squared: one factor carries lambda^p).
template <class T>
void finish_frame(std::span<const T> squared, std::int64_t lp, T widest, AngleFrame<T>& f) {
    const T qh = squared[f.order[0]];
    f.nearest = qh;
    f.pair_scale = times_power_of_two(T(1), lp);
    for (std::size_t p = 0, m = f.order.size(); p < m; ++p) {
        AngleTerm<T>& term = f.terms[p];
        term.inv = T(1) / squared[f.order[p]];
        term.nearest_ratio = qh * term.inv;
        term.root = std::sqrt(term.inv);
        term.value_inv = term.inv;
        term.value_excess = term.excess;
    }
    const int spread = widest > T(0) && std::isfinite(widest) ? unit_exponent(widest) : 0;
    f.value_unit = lp + spread;
    if (spread != 0 || lp != 0) {
        const PowerOfTwo<T> into(-spread), into_excess(lp - spread);
        for (AngleTerm<T>& term : f.terms) {
            term.value_inv = into(term.inv);
            term.value_excess = into_excess(term.excess);
        }
    }
}

// Builds `frame` for point A (row `ra` in the point's unit, sa = A . A)
// over its retained candidates: their rows in the point's unit, their
// differences to A (m x d) with A . y, and their squared kernel distances
// Q from A, all positive and finite; at least two. The frame is H's where
// `may_be_relative` and A sees them in a narrow cone, else A's.
template <class T, unsigned Degree>
void build_angle_frame(const AngleArithmetic<T, Degree>& ar, std::size_t d, const T* ra, T sa,
                       std::span<const T* const> rows, const T* diffs, std::span<const T> along,
                       std::span<const T> squared, bool may_be_relative, AngleFrame<T>& f) {
    const std::size_t m = rows.size();
    order_nearest_first(squared, f.order);
    f.terms.resize(m);
    f.vectors.resize(checked_mul(m, d));
    f.relative = may_be_relative && in_narrow_cone(ar, d, sa, diffs, along, squared, std::span<const std::size_t>(f.order));
    std::int64_t lp = 0;
    T widest = T(0);
    if (f.relative) lp = frame_of_nearest(ar, d, ra, rows, squared, f, widest);
    else frame_of_point(d, sa, diffs, along, f);
    finish_frame(squared, lp, widest, f);
}

// Calls visit(B's term, C's term, numerator) for every pair of the frame,
// B before C in its order, numerator = ((1 - gamma) Q_H + share_B +
// share_C + c_BC). A frame over every row holds millions of pairs, so the
// pairs are counted as work (and a stop tested) once about kWorkPerPoll of
// them are done; a small frame is counted once, at its end.
template <class T, unsigned Degree, class Visit>
inline void for_each_angle_pair(const AngleArithmetic<T, Degree>& ar, std::size_t d, const AngleFrame<T>& f,
                                Visit&& visit) {
    const std::size_t m = f.terms.size();
    const AngleTerm<T>* const terms = f.terms.data();
    const T* const beta = f.vectors.data();
    const T s = f.s, scale = f.pair_scale;
    std::size_t pairs = 0;  // since the last count
    for (std::size_t i = 0; i + 1 < m; ++i) {
        const AngleTerm<T> b = terms[i];
        const T* bb = beta + i * d;
        for (std::size_t j = i + 1; j < m; ++j) {
            const AngleTerm<T>& c = terms[j];
            const T cbc = ar.difference_product(s, b.origin_dot, c.origin_dot, ar.dot(bb, beta + j * d, d)) * scale;
            visit(b, c, (b.share + c.share) + cbc);
        }
        pairs += m - 1 - i;
        if (pairs >= kWorkPerPoll) {
            count_work(pairs * row_work_units(d));
            pairs = 0;
        }
    }
    count_work(pairs * row_work_units(d));
}

// Work space of one point's statistic.
template <class T>
struct AngleScratch {
    std::vector<std::size_t> candidates;  // the caller's, where it has to gather them
    std::vector<T> point;                 // A in the point's unit
    std::vector<T> moved;                 // the candidates in the point's unit
    std::vector<T> diffs;                 // the retained candidates' differences to A
    std::vector<const T*> kept;           // their rows
    std::vector<T> along;                 // A . (G - A)
    std::vector<T> squared;               // and their squared kernel distances from A
    AngleFrame<T> frame;
};

// Point A's statistic over its candidates, as value * 2^exponent in data
// units: the weighted variance of the pair values x, each weighted by
// 1 / sqrt(Q_B Q_C), formed in one pass over the pairs of the frame (the
// nearest pair first, which weighs most, so that no later pair outweighs
// the sums before it by more than their precision). The rows are taken in
// the point's unit (times a power of two, exactly), so its sums stay in
// range whatever the magnitude of the rest of the data; a candidate whose
// squared distance passes the largest number there drops out (its pairs
// would weigh 0). +inf where the statistic cannot be formed or is 0.
template <class T, unsigned Degree>
ScaledValue<T> angle_score(const AngleRows<T, Degree>& rows, std::size_t a, std::span<const std::size_t> candidates,
                           AngleScratch<T>& scratch) {
    constexpr T inf = std::numeric_limits<T>::infinity();
    const AngleArithmetic<T, Degree>& ar = rows.arithmetic;
    const std::size_t d = rows.d();
    const int unit = rows.unit_of(a, candidates);
    scratch.point.resize(d);
    scratch.diffs.resize(checked_mul(candidates.size() + 1, d));
    scratch.moved.resize(checked_mul(candidates.size(), d));
    const T* ra = rows.in_unit(a, unit, scratch.point.data());
    const T s = Degree > 1 ? ar.dot(ra, ra, d) : T(0);
    scratch.kept.clear();
    scratch.along.clear();
    scratch.squared.clear();
    std::size_t slot = 0;
    for (const std::size_t g : candidates) {
        if (g == a) continue;
        T* own = scratch.moved.data() + slot++ * d;
        const T* rg = rows.in_unit(g, unit, own);
        T along = T(0);
        const T q = rows.squared_distance(ra, s, rg, scratch.diffs.data() + scratch.kept.size() * d, along, own);
        if (q > T(0) && q <= std::numeric_limits<T>::max()) {
            scratch.kept.push_back(rg);
            scratch.along.push_back(along);
            scratch.squared.push_back(q);
        }
    }
    if (scratch.kept.size() < 2) return {inf, 0};
    AngleFrame<T>& frame = scratch.frame;
    build_angle_frame(ar, d, ra, s, std::span<const T* const>(scratch.kept), scratch.diffs.data(),
                      std::span<const T>(scratch.along), std::span<const T>(scratch.squared), true, frame);
    T wsum = T(0), mean = T(0), ss = T(0);
    for_each_angle_pair(ar, d, frame, [&](const AngleTerm<T>& b, const AngleTerm<T>& c, T numerator) {
        const T x = (b.nearest_ratio * numerator) * c.value_inv - b.value_excess * c.excess;
        const T w = b.root * c.root;
        wsum = wsum + w;
        if (!(wsum > T(0))) return;
        const T delta = x - mean;
        const T next = (w / wsum) * delta + mean;
        ss = ss + (delta * w) * (x - next);
        mean = next;
    });
    if (!(wsum > T(0))) return {inf, 0};
    const T v = ss / wsum;
    if (std::isnan(v)) return {v, 0};
    if (!(v > T(0))) return {inf, 0};
    // The values are x Q_H (less gamma) in units of 2^value_unit: v 2^(2
    // value_unit) / Q_H^2 in the point's unit.
    const ScaledValue<T> q = with_unit_value(frame.nearest);
    return {v / (q.value * q.value),
            2 * frame.value_unit - 2 * q.exponent - 4 * static_cast<std::int64_t>(Degree) * unit};
}

}  // namespace vorq
