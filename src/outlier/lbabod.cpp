// LB-ABOD: cheap lower bounds of the angle statistic for every point, then
// the exact statistic in ascending order of the bounds until no remaining
// bound can enter the l smallest exact scores. Serial on the worker.
#include <algorithm>
#include <limits>
#include <numeric>

#include "core/interrupt.hpp"
#include "math/scaling.hpp"
#include "outlier/angle.hpp"
#include "search/neighbors.hpp"

namespace vorq {
namespace {

// The rows each in its own unit (row_units) and their similarities with
// themselves there: s(B, C) = s(own B, own C) 2^(p (unit B + unit C)) for a
// similarity that is the p-th power of the dot product (exact wherever the
// values stay in range). Where it is no such power (p = 0) the rows as
// given, in unit 0.
template <class T, class S>
struct OwnUnitRows {
    Matrix<T> rows;
    std::vector<int> units;   // 0 for a row of zeros
    std::vector<T> self;
    // The row numbers by unit (ascending within a unit), and where each
    // unit's run ends there: one power of two per run, not per pair.
    std::vector<std::size_t> by_unit;
    std::vector<std::size_t> run_end;

    OwnUnitRows(const MatrixView<T>& data, const std::vector<int>& row_unit, const S& s, std::uint64_t degree)
        : rows(data.n_rows, data.n_cols), units(data.n_rows, 0), self(data.n_rows), by_unit(data.n_rows) {
        int least = 0, greatest = 0;
        bool any = false;
        for (std::size_t i = 0; i < data.n_rows; ++i) {
            if (degree == 0 || row_unit[i] == kNoRowUnit) continue;
            units[i] = row_unit[i];
            least = any ? std::min(least, units[i]) : units[i];
            greatest = any ? std::max(greatest, units[i]) : units[i];
            any = true;
        }
        // Rows whose units lie near enough together share the largest: one
        // frame for every pair, as where no row is far from the rest.
        if (any && near_enough_unit<T>(greatest, least, degree)) std::fill(units.begin(), units.end(), greatest);
        for (std::size_t i = 0; i < data.n_rows; ++i) {
            detail::copy_view_row(data, i, rows.row(i));
            const PowerOfTwo<T> by(-static_cast<std::int64_t>(units[i]));
            for (T& v : rows.row(i)) v = by(v);
            self[i] = s(rows.row(i), rows.row(i));
        }
        std::iota(by_unit.begin(), by_unit.end(), std::size_t{0});
        std::stable_sort(by_unit.begin(), by_unit.end(),
                         [&](std::size_t x, std::size_t y) { return units[x] < units[y]; });
        for (std::size_t r = 1; r <= by_unit.size(); ++r)
            if (r == by_unit.size() || units[by_unit[r]] != units[by_unit[r - 1]]) run_end.push_back(r);
    }
};

// The lower bound of every point as value * 2^exponent in data units, each
// formed in the point's unit: that of the larger of the point and its
// nearest other point in squared kernel distance. The distances are first
// formed in the point's own unit, from the rows' own-unit similarities
// times a power of two, and moved to the unit of the nearest by one more
// power of two (exact where they stay finite; formed again there where
// not): the bits of rows scaled to that unit wherever they stay in range.
// A point far beyond that unit adds terms far below the near points' (or
// of a squared distance past the largest number, whose terms are 0), as it
// does in data units. Where the rows share one unit (no row far from the
// rest, the common case) every point's bound is formed in it, which gives
// the same bits.
template <class T, class S>
std::vector<ScaledValue<T>> lower_bounds(const MatrixView<T>& data, const std::vector<int>& row_unit,
                                         std::uint64_t k, const S& s, std::uint64_t degree) {
    struct Candidate {
        std::size_t index;
        T squared;
        T cross;
    };
    const std::size_t n = data.n_rows, d = data.n_cols;
    constexpr T inf = std::numeric_limits<T>::infinity();
    const OwnUnitRows<T, S> own(data, row_unit, s, degree);
    const std::int64_t p = static_cast<std::int64_t>(degree);
    std::vector<ScaledValue<T>> lb(n);
    std::vector<Candidate> cands;
    std::vector<T> ra(d);
    const std::size_t kk = n == 0 ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(k, n - 1));
    for (std::size_t a = 0; a < n; ++a) {
        throw_if_interrupted();
        // sa, and every other point's s(B, B) and s(A, B) and squared
        // distance, in units of 2^unit.
        T sa = T(0), s1 = T(0), s2 = T(0);
        bool finite = true, summed = false;
        int near_unit = kNoRowUnit;
        const auto distances = [&](int unit) {
            const std::span<const T> own_a = own.rows.row(a);
            std::span<const T> row_a = own_a;
            if (unit != own.units[a]) {
                const PowerOfTwo<T> by(static_cast<std::int64_t>(own.units[a]) - unit);
                for (std::size_t t = 0; t < d; ++t) ra[t] = by(own_a[t]);
                row_a = ra;
            }
            sa = s(row_a, row_a);
            finite = std::isfinite(sa);
            near_unit = kNoRowUnit;
            T nearest = inf;
            if (own.run_end.size() == 1 && own.units[0] == unit) {
                // Every row in this unit: the rows' order, the sums on the
                // way (in locals, which the stores to the list cannot alias).
                T sum1 = T(0), sum2 = T(0);
                bool all_finite = finite;
                std::size_t nearest_row = n;
                cands.resize(n - 1);
                Candidate* slot = cands.data();
                for (std::size_t b = 0; b < n; ++b) {
                    if (b == a) continue;
                    const T pab = s(row_a, own.rows.row(b));
                    const T dist = ((own.self[b] + sa) - pab) - pab;
                    all_finite &= std::isfinite(dist);
                    if (dist > T(0)) {
                        if (dist < nearest) {
                            nearest = dist;
                            nearest_row = b;
                        }
                        const T omega = T(1) / dist;
                        sum1 = sum1 + std::sqrt(omega);
                        sum2 = sum2 + omega;
                    }
                    *slot++ = {b, dist, pab};
                }
                s1 = sum1;
                s2 = sum2;
                finite = all_finite;
                if (nearest_row < n) near_unit = row_unit[nearest_row];
                summed = true;
                return;
            }
            summed = false;
            std::size_t nearest_row = n;
            // Candidate b in slot b (b - 1 past A): the rows' order, whatever
            // order the units' runs visit them in.
            cands.resize(n - 1);
            std::size_t begin = 0;
            for (const std::size_t end : own.run_end) {
                const std::int64_t eb = own.units[own.by_unit[begin]] - static_cast<std::int64_t>(unit);
                const PowerOfTwo<T> self_by(2 * p * eb), cross_by(p * eb);
                for (std::size_t r = begin; r < end; ++r) {
                    const std::size_t b = own.by_unit[r];
                    if (b == a) continue;
                    const T sb = self_by(own.self[b]);
                    const T pab = cross_by(s(row_a, own.rows.row(b)));
                    const T dist = ((sb + sa) - pab) - pab;
                    finite &= std::isfinite(dist);
                    // The first row at the least distance, as a scan in row order finds it.
                    if (dist > T(0) && (dist < nearest || (dist == nearest && b < nearest_row))) {
                        nearest = dist;
                        nearest_row = b;
                        near_unit = row_unit[b];
                    }
                    cands[b < a ? b : b - 1] = {b, dist, pab};
                }
                begin = end;
            }
        };
        distances(own.units[a]);
        int unit = own.units[a];
        if (degree != 0) {
            const int e = std::max(row_unit[a], near_unit);
            int wanted = e == kNoRowUnit ? 0 : e;
            if (finite && near_enough_unit<T>(wanted, unit, degree)) wanted = unit;
            if (wanted > unit && finite) {
                // Smaller values by an exact power of two.
                const PowerOfTwo<T> by(-2 * p * (static_cast<std::int64_t>(wanted) - unit));
                sa = by(sa);
                summed = false;
                for (Candidate& c : cands) {
                    c.squared = by(c.squared);
                    c.cross = by(c.cross);
                }
            } else if (wanted != unit) {
                distances(wanted);
            }
            unit = wanted;
        }
        if (!summed) {
            s1 = s2 = T(0);
            for (const Candidate& c : cands)
                if (c.squared > T(0)) {
                    const T omega = T(1) / c.squared;
                    s1 = s1 + std::sqrt(omega);
                    s2 = s2 + omega;
                }
        }
        // NaN distances go after every number.
        std::stable_sort(cands.begin(), cands.end(), [](const Candidate& x, const Candidate& y) {
            return distance_before(x.squared, y.squared);
        });
        const T q = s1 * s1;
        if (kk < 2 || !(q > T(0))) {
            lb[a] = {inf, 0};
            continue;
        }
        T t0 = T(0), t1 = T(0), t2 = T(0);
        for (std::size_t i = 0; i < kk; ++i) {
            const Candidate& b = cands[i];
            if (!(b.squared > T(0))) continue;
            const std::span<const T> rb = own.rows.row(b.index);
            for (std::size_t j = i + 1; j < kk; ++j) {
                const Candidate& c = cands[j];
                if (!(c.squared > T(0))) continue;
                const std::int64_t ebc = own.units[b.index] + own.units[c.index] - 2 * static_cast<std::int64_t>(unit);
                const T pbc = times_power_of_two(s(rb, own.rows.row(c.index)), p * ebc);
                const T omega = T(1) / (c.squared * b.squared);
                const T v = (((pbc - b.cross) - c.cross) + sa) * omega;
                const T w = std::sqrt(omega);
                t2 = t2 + (v * v) * w;
                t1 = t1 + v * w;
                t0 = t0 + omega;
            }
        }
        const T r = s2 * s2 - (t0 + t0);
        const T m = ((t1 + t1) + r) / q;
        const T bound = (t2 + t2) / q - m * m;
        lb[a] = {bound, std::isfinite(bound) ? -4 * p * unit : 0};
    }
    return lb;
}

// Whether a comes after b (a > b), exactly, whatever their units; NaN is
// neither.
template <class T>
bool above(const ScaledValue<T>& a, const ScaledValue<T>& b) {
    return compare_scaled(a, b) == 1;
}

template <class T, class S>
OutlierResult<T> lb_abod_scores(const MatrixView<T>& data, std::uint64_t k, std::uint64_t l, const S& s) {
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
    const std::vector<int> units = row_units(data);
    const std::vector<ScaledValue<T>> lb = lower_bounds(data, units, k, s, angle_degree(s));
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
        const ScaledValue<T> exact = angle_score(data, units, a, all, s, scratch);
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
    return lb_abod_scores(data, k, l, kernel);
}

template OutlierResult<float> lb_abod(const MatrixView<float>&, std::uint64_t, std::uint64_t);
template OutlierResult<double> lb_abod(const MatrixView<double>&, std::uint64_t, std::uint64_t);
template OutlierResult<float> lb_abod_kernel(const MatrixView<float>&, std::uint64_t, std::uint64_t,
                                             const PolynomialKernel<float>&);
template OutlierResult<double> lb_abod_kernel(const MatrixView<double>&, std::uint64_t, std::uint64_t,
                                              const PolynomialKernel<double>&);

}  // namespace vorq
