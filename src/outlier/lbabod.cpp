// LB-ABOD: cheap lower bounds of the angle statistic for every point, then
// the exact statistic in ascending order of the bounds until no remaining
// bound can enter the l smallest exact scores. Serial on the worker.
#include <algorithm>
#include <limits>
#include <numeric>

#include "core/interrupt.hpp"
#include "math/scaling.hpp"
#include "outlier/angle.hpp"
#include "outlier/angle_statistic.hpp"
#include "search/neighbors.hpp"

namespace vorq {
namespace {

// The lower bound of every point as value * 2^exponent in data units, each
// from the other rows' differences to the point in its unit (point_unit
// over every other row), its sums in the unit of its nearest squared
// distance: S1 and S2 over every other row, then the k nearest in squared
// kernel distance (a selection: the stable order of the distances, of
// which only the first k are read, fixes the same set), visited in row
// order, and their pairs' values and weights in the frame of the point
// (never relative to the nearest: the bound's sums are raw moments).
template <class T, unsigned P>
std::vector<ScaledValue<T>> lower_bounds(const AngleRows<T, P>& rows, std::uint64_t k) {
    struct Candidate {
        std::size_t index;
        T squared;
    };
    const std::size_t n = rows.n(), d = rows.d();
    const AngleArithmetic<T, P>& ar = rows.arithmetic;
    constexpr T inf = std::numeric_limits<T>::infinity();
    std::vector<ScaledValue<T>> lb(n);
    std::vector<Candidate> cands(n == 0 ? 0 : n - 1);
    std::vector<std::size_t> all(n);
    std::iota(all.begin(), all.end(), std::size_t{0});
    std::vector<T> point(d), moved(d), diff(d), near_rows, diffs;
    std::vector<const T*> kept;
    std::vector<T> along, squared;
    AngleFrame<T> frame;
    const std::size_t kk = n == 0 ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(k, n - 1));
    for (std::size_t a = 0; a < n; ++a) {
        throw_if_interrupted();
        const int unit = rows.unit_of(a, all);
        const T* ra = rows.in_unit(a, unit, point.data());
        const T sa = P > 1 ? ar.dot(ra, ra, d) : T(0);
        Candidate* slot = cands.data();
        T nearest = inf;
        for (std::size_t b = 0; b < n; ++b) {
            if (b == a) continue;
            T unused;
            const T* rb = rows.in_unit(b, unit, moved.data());
            const T dist = rows.squared_distance(ra, sa, rb, diff.data(), unused, moved.data());
            if (dist > T(0) && dist < nearest) nearest = dist;
            *slot++ = {b, dist};
        }
        // The bound's sums in the unit of the nearest squared distance Q_H
        // (an even power of two, so that square roots scale exactly): its
        // terms grow like Q^-3, which in the rows' unit passes the largest
        // number where the rows lie far from the origin (float32 rows at
        // 1e6, differences of 1: Q_H near 2^-40). Every other Q is at least
        // Q_H, one so far that it passes the largest number weighs 0 (as in
        // data units, where its weight is below every sum's last bit).
        const std::int64_t e = unit_exponent(nearest) & ~1;
        const PowerOfTwo<T> into(-e);
        T s1 = T(0), s2 = T(0);
        for (Candidate& c : cands) {
            c.squared = into(c.squared);
            if (c.squared > T(0)) {
                const T omega = T(1) / c.squared;
                s1 = s1 + std::sqrt(omega);
                s2 = s2 + omega;
            }
        }
        const T q = s1 * s1;
        if (kk < 2 || !(q > T(0))) {
            lb[a] = {inf, 0};
            continue;
        }
        // The kk first of the stable order by distance (NaN after every
        // number), then in row order.
        const auto before = [](const Candidate& x, const Candidate& y) {
            if (distance_before(x.squared, y.squared)) return true;
            if (distance_before(y.squared, x.squared)) return false;
            return x.index < y.index;
        };
        if (kk < cands.size()) std::nth_element(cands.begin(), cands.begin() + kk - 1, cands.end(), before);
        std::sort(cands.begin(), cands.begin() + kk,
                  [](const Candidate& x, const Candidate& y) { return x.index < y.index; });
        // Neighbours at distance 0 (or past the range) keep their place
        // among the kk and take no part in a pair.
        near_rows.resize(checked_mul(kk, d));
        diffs.resize(checked_mul(kk, d));
        kept.clear();
        along.clear();
        squared.clear();
        for (std::size_t i = 0; i < kk; ++i) {
            const Candidate& c = cands[i];
            if (!(c.squared > T(0) && c.squared <= std::numeric_limits<T>::max())) continue;
            T* own = near_rows.data() + i * d;
            const T* rc = rows.in_unit(c.index, unit, own);
            T a_dot_y;
            rows.squared_distance(ra, sa, rc, diffs.data() + kept.size() * d, a_dot_y, own);
            kept.push_back(rc);
            along.push_back(a_dot_y);
            squared.push_back(c.squared);
        }
        T t0 = T(0), t1 = T(0), t2 = T(0);
        if (kept.size() >= 2) {
            build_angle_frame(ar, d, ra, sa, std::span<const T* const>(kept), diffs.data(), std::span<const T>(along),
                              std::span<const T>(squared), false, frame);
            for_each_angle_pair(ar, d, frame, [&](const AngleTerm<T>& b, const AngleTerm<T>& c, T numerator) {
                const T omega = b.inv * c.inv;
                const T v = into(numerator) * omega;
                const T w = b.root * c.root;
                t2 = t2 + (v * v) * w;
                t1 = t1 + v * w;
                t0 = t0 + omega;
            });
        }
        const T r = s2 * s2 - (t0 + t0);
        const T m = ((t1 + t1) + r) / q;
        const T bound = (t2 + t2) / q - m * m;
        lb[a] = {bound, std::isfinite(bound) ? -4 * std::int64_t{P} * unit - 2 * e : 0};
    }
    return lb;
}

// Whether a comes after b (a > b), exactly, whatever their units; NaN is
// neither.
template <class T>
bool above(const ScaledValue<T>& a, const ScaledValue<T>& b) {
    return compare_scaled(a, b) == 1;
}

template <class T, unsigned P>
OutlierResult<T> lb_abod_scores(const MatrixView<T>& data, std::uint64_t k, std::uint64_t l,
                                AngleArithmetic<T, P> how) {
    const std::size_t n = data.n_rows;
    // Low scores are outliers. Without refinement (l = 0) the scores are the
    // lower bounds themselves, which have no floor.
    auto finish = [l](const std::vector<ScaledValue<T>>& held) {
        std::vector<T> scores(held.size());
        for (std::size_t i = 0; i < held.size(); ++i) scores[i] = in_unit(held[i]);
        OutlierResult<T> r = outlier_result_new(std::move(scores), "LBABOD");
        r.ascending = true;
        if (l == 0) r.theoretical_minimum = -std::numeric_limits<T>::infinity();
        return r;
    };
    if (n == 0) return finish({});
    const AngleRows<T, P> rows(data, how);
    const std::vector<ScaledValue<T>> lb = lower_bounds(rows, k);
    std::vector<ScaledValue<T>> scores = lb;
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t x, std::size_t y) { return scaled_below(lb[x], lb[y]); });
    const std::size_t cap = static_cast<std::size_t>(std::min<std::uint64_t>(n, l));
    std::vector<std::size_t> all(n);
    std::iota(all.begin(), all.end(), std::size_t{0});
    std::vector<ScaledValue<T>> top;
    top.reserve(cap);
    AngleScratch<T> scratch;
    for (std::size_t p = 0; cap > 0 && p < n; ++p) {
        const std::size_t a = order[p];
        ScaledValue<T> largest{T(0), 0};
        if (!top.empty()) {
            largest = top[0];
            for (std::size_t t = 1; t < top.size(); ++t)
                if (!above(largest, top[t])) largest = top[t];
            if (top.size() == cap && above(lb[a], largest)) break;
        }
        throw_if_interrupted();
        const ScaledValue<T> exact = angle_score(rows, a, all, scratch);
        scores[a] = exact;
        if (top.size() < cap) {
            top.push_back(exact);
        } else if (above(largest, exact)) {
            for (ScaledValue<T>& t : top)
                if (compare_scaled(t, largest) == 0) {
                    t = exact;
                    break;
                }
        }
    }
    return finish(scores);
}

}  // namespace

template <class T>
OutlierResult<T> lb_abod(const MatrixView<T>& data, std::uint64_t k, std::uint64_t l) {
    return lb_abod_scores(data, k, l, SequentialDot<T>{});
}

template <class T>
OutlierResult<T> lb_abod_kernel(const MatrixView<T>& data, std::uint64_t k, std::uint64_t l,
                                const PolynomialKernel<T>& kernel) {
    return with_angle_arithmetic(kernel, [&]<unsigned P>(AngleArithmetic<T, P> how) {
        return lb_abod_scores(data, k, l, how);
    });
}

template OutlierResult<float> lb_abod(const MatrixView<float>&, std::uint64_t, std::uint64_t);
template OutlierResult<double> lb_abod(const MatrixView<double>&, std::uint64_t, std::uint64_t);
template OutlierResult<float> lb_abod_kernel(const MatrixView<float>&, std::uint64_t, std::uint64_t,
                                             const PolynomialKernel<float>&);
template OutlierResult<double> lb_abod_kernel(const MatrixView<double>&, std::uint64_t, std::uint64_t,
                                              const PolynomialKernel<double>&);

}  // namespace vorq
