// Exact ABOD and FastABOD: the angle statistic of every point over all
// other points, or over its k nearest neighbours; and the statistic's
// careful form, for points far out of their candidates' spread.
#include <algorithm>
#include <array>
#include <numeric>
#include <utility>

#include "core/parallel.hpp"
#include "outlier/angle.hpp"
#include "outlier/detectors.hpp"

namespace vorq {
namespace {

// <X, Y> of two sums of p-fold tensor products, X = sum over i of
// L0^(i-1) (x) L1 (x) L2^(p-i) and Y alike from R0, R1, R2, given the dot
// products dot[l][r] = <Ll, Rr>: the sum over i and j of the products, over
// the p places, of the dot products of the factors in each place. The
// difference phi(G) - phi(H) of two rows' images under the kernel of degree
// p is such a sum, with L0 = H, L1 = G - H, L2 = G, so its inner products
// come from dot products of rows and of their differences, without the
// cancellation of the kernel values themselves.
template <class T>
T telescoped(const std::array<std::array<T, 3>, 3>& dot, std::uint64_t p) {
    T sum = T(0);
    for (std::uint64_t i = 0; i < p; ++i)
        for (std::uint64_t j = 0; j < p; ++j) {
            T product = T(1);
            for (std::uint64_t place = 0; place < p; ++place) {
                const int l = place < i ? 0 : place == i ? 1 : 2;
                const int r = place < j ? 0 : place == j ? 1 : 2;
                product = product * dot[l][r];
            }
            sum = sum + product;
        }
    return sum;
}

}  // namespace

// With u = phi(H) - phi(A) for the nearest retained candidate H and
// beta_G = phi(G) - phi(H), the pair value is x_BC = (1 + r_BC) / |u|^2 with
//   r_BC = (c_BC - a_B - a_C - q_B - q_C - b_B b_C) / ((1 + b_B)(1 + b_C)),
//   a_G = <u, beta_G> / |u|^2, q_G = |beta_G|^2 / |u|^2, b_G = 2 a_G + q_G,
//   c_BC = <beta_B, beta_C> / |u|^2,
// and its weight 1 / (|u|^2 sqrt((1 + b_B)(1 + b_C))), so the statistic is
// the weighted variance of r over |u|^4, the weights' common factor
// dropped. Far from its candidates, A has every r small, formed from the
// candidates' differences without cancellation, where x itself is 1 /
// |u|^2 to within its rounding. A and u are taken in the unit of the
// larger of A and the candidates near H (at most twice as far from A), the
// candidates and their differences in that of the candidates near H, so a
// is of the order of 2^E, E = p (unit of candidates - unit of A), and q, c
// of 2^2E: r is formed in units of 2^E. A candidate whose values pass the
// largest number there is far beyond H, and its pairs weigh nothing beside
// H's: it is left out.
template <class T>
std::optional<ScaledValue<T>> careful_angle_variance(const MatrixView<T>& data, std::span<const int> units,
                                                     std::size_t a, std::span<const std::size_t> kept,
                                                     std::span<const T> squared, std::uint64_t degree) {
    using Dots = std::array<std::array<T, 3>, 3>;
    const std::size_t m = kept.size(), d = data.n_cols;
    if (m < 3 || degree == 0) return std::nullopt;
    std::size_t h = 0;
    for (std::size_t g = 1; g < m; ++g)
        if (squared[g] < squared[h]) h = g;
    int near = kNoRowUnit;
    for (std::size_t g = 0; g < m; ++g)
        if (squared[g] <= T(4) * squared[h]) near = std::max(near, units[kept[g]]);
    const int far_unit = std::max(units[a], near);
    const int e1 = far_unit == kNoRowUnit ? 0 : far_unit;
    const int e2 = near == kNoRowUnit ? 0 : near;
    const SequentialDot<T> dot;
    const auto scaled = [&](std::size_t row, int e, std::span<T> out) {
        detail::copy_view_row(data, row, out);
        const PowerOfTwo<T> by(-static_cast<std::int64_t>(e));
        for (T& v : out) v = by(v);
    };
    // A side: A, H - A and H in units of 2^e1; candidate side: H, G - H
    // and G in units of 2^e2.
    std::vector<T> side(checked_mul(4, d));
    const std::span<T> a1(side.data(), d), eta(side.data() + d, d), h1(side.data() + 2 * d, d),
        h2(side.data() + 3 * d, d);
    scaled(a, e1, a1);
    scaled(kept[h], e1, h1);
    for (std::size_t t = 0; t < d; ++t) eta[t] = h1[t] - a1[t];
    scaled(kept[h], e2, h2);
    std::vector<T> rows(checked_mul(checked_mul(m, 2), d));
    for (std::size_t g = 0; g < m; ++g) {
        const std::span<T> delta(rows.data() + 2 * g * d, d), row(rows.data() + (2 * g + 1) * d, d);
        scaled(kept[g], e2, row);
        for (std::size_t t = 0; t < d; ++t) delta[t] = row[t] - h2[t];
    }
    const auto delta_of = [&](std::size_t g) { return std::span<const T>(rows.data() + 2 * g * d, d); };
    const auto row_of = [&](std::size_t g) { return std::span<const T>(rows.data() + (2 * g + 1) * d, d); };
    const std::array<std::span<const T>, 3> u_parts{a1, eta, h1};
    Dots uu{};
    for (int l = 0; l < 3; ++l)
        for (int r = 0; r < 3; ++r) uu[l][r] = dot(u_parts[l], u_parts[r]);
    const T u2 = telescoped(uu, degree);
    if (!(u2 > T(0)) || !std::isfinite(u2)) return std::nullopt;
    const std::int64_t p = static_cast<std::int64_t>(degree);
    const std::int64_t big_e = p * (static_cast<std::int64_t>(e2) - e1);
    const PowerOfTwo<T> by(big_e);
    struct Candidate {
        T a, q, b, f;       // a', q', b' in units of 2^E; f = 1 + b
        T hd, hg;           // <H, G - H>, <H, G> on the candidate side
        bool out;           // left out: its values pass the largest number
    };
    std::vector<Candidate> c(m);
    std::size_t in = 0;
    const T hh = dot(h2, h2);
    for (std::size_t g = 0; g < m; ++g) {
        const std::array<std::span<const T>, 3> beta{h2, delta_of(g), row_of(g)};
        Dots ub{}, bb{};
        for (int l = 0; l < 3; ++l)
            for (int r = 0; r < 3; ++r) {
                ub[l][r] = dot(u_parts[l], beta[r]);
                bb[l][r] = dot(beta[l], beta[r]);
            }
        Candidate& k = c[g];
        k.a = telescoped(ub, degree) / u2;
        k.q = by(telescoped(bb, degree) / u2);
        k.b = (k.a + k.a) + k.q;
        k.f = T(1) + by(k.b);
        k.hd = bb[0][1];
        k.hg = bb[0][2];
        k.out = !std::isfinite(k.f) || !std::isfinite(k.b) || !std::isfinite(k.hd) || !std::isfinite(k.hg);
        if (!k.out && !(k.f > T(0))) return std::nullopt;
        if (!k.out) ++in;
    }
    if (in < 3) return std::nullopt;
    // Candidates all near H (|b| < 1/2): r of every pair from its form
    // above, in units of 2^E. Otherwise plain r, from that form where both
    // candidates are near H and as x |u|^2 - 1 = (1 + a_B + a_C + c_BC) /
    // ((1 + b_B)(1 + b_C)) - 1 where one is not (r is then not small, and
    // the products of b pass the range before it does).
    bool near_h = true;
    for (const Candidate& k : c)
        if (!k.out && !(std::fabs(by(k.b)) < T(0.5))) near_h = false;
    const std::int64_t r_unit = near_h ? big_e : 0;
    const PowerOfTwo<T> plain(near_h ? 0 : big_e);
    const auto pair = [&](std::size_t i, std::size_t j) {
        const Candidate& cb = c[i];
        const Candidate& cc = c[j];
        Dots bc{};
        bc[0][0] = hh;
        bc[0][1] = cc.hd;
        bc[0][2] = cc.hg;
        bc[1][0] = cb.hd;
        bc[2][0] = cb.hg;
        bc[1][1] = dot(delta_of(i), delta_of(j));
        if (degree > 1) {
            bc[1][2] = dot(delta_of(i), row_of(j));
            bc[2][1] = dot(row_of(i), delta_of(j));
            bc[2][2] = dot(row_of(i), row_of(j));
        }
        const T cross = by(telescoped(bc, degree) / u2);
        const T w = T(1) / (std::sqrt(cb.f) * std::sqrt(cc.f));
        if (near_h || (std::fabs(by(cb.b)) < T(0.5) && std::fabs(by(cc.b)) < T(0.5))) {
            const T r = (((((cross - cb.a) - cc.a) - cb.q) - cc.q) - by(cb.b * cc.b)) / (cb.f * cc.f);
            return std::pair<T, T>{plain(r), w};
        }
        const T x = ((((T(1) + by(cb.a)) + by(cc.a)) + by(cross)) / cb.f) / cc.f;
        return std::pair<T, T>{x - T(1), w};
    };
    // Two passes, the weighted mean and then the weighted squares about it:
    // no pair's share is lost however unequal the weights (a single pass
    // drops the others' share where one pair outweighs them all by more
    // than the precision and comes last).
    const auto each_pair = [&](auto&& visit) {
        for (std::size_t i = 0; i + 1 < m; ++i) {
            if (c[i].out) continue;
            for (std::size_t j = i + 1; j < m; ++j)
                if (!c[j].out) visit(pair(i, j));
        }
    };
    T wsum = T(0), wr = T(0);
    each_pair([&](std::pair<T, T> rw) {
        wsum = wsum + rw.second;
        wr = wr + rw.second * rw.first;
    });
    const T mean = wr / wsum;
    T ss = T(0);
    each_pair([&](std::pair<T, T> rw) {
        const T dev = rw.first - mean;
        ss = ss + rw.second * (dev * dev);
    });
    const T v = ss / wsum;
    if (!std::isfinite(v)) return std::nullopt;
    if (v <= T(0)) return ScaledValue<T>{std::numeric_limits<T>::infinity(), 0};
    // v 2^(2 r_unit) / |u|^4, |u|^2 = u2 2^(2 p e1).
    const ScaledValue<T> u = with_unit_value(u2);
    return ScaledValue<T>{v / (u.value * u.value), 2 * r_unit - 2 * u.exponent - 4 * p * e1};
}

template <class T>
OutlierResult<T> abod(const MatrixView<T>& data, const PolynomialKernel<T>& kernel) {
    const std::size_t n = data.n_rows;
    // Every row is a candidate; the statistic skips the point itself.
    std::vector<std::size_t> all(n);
    std::iota(all.begin(), all.end(), std::size_t{0});
    const std::vector<int> units = row_units(data);
    std::vector<T> scores =
        detail::per_point_phase_with<AngleScratch<T>>(n, [&](std::size_t i, AngleScratch<T>& scratch) {
            return in_unit(angle_score(data, units, i, all, kernel, scratch));
        });
    OutlierResult<T> r = outlier_result_new(std::move(scores), "ABOD");
    r.ascending = true;
    return r;
}

template <class T>
Result<OutlierResult<T>> fast_abod(const OutlierSearch<T>& search, std::uint64_t k,
                                   const PolynomialKernel<T>& kernel) {
    const std::size_t n = search.n_points();
    const std::size_t keff = n == 0 ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(k, n - 1));
    std::vector<T> scores;
    if (keff < 2) {
        scores.assign(n, std::numeric_limits<T>::infinity());
    } else {
        auto table = knn_neighborhoods(search, keff + 1, false, keff);
        if (!table) return error_text(std::move(table).error());
        const NeighborhoodTable<T>& lists = table.value();
        // The neighbours come from the data as given, the angles from rows
        // in each point's unit.
        const std::vector<int> units = row_units(search.data);
        scores = detail::per_point_phase_with<AngleScratch<T>>(n, [&](std::size_t i, AngleScratch<T>& scratch) {
            std::vector<std::size_t>& candidates = scratch.candidates;
            candidates.clear();
            for (const Neighbor<T>& o : lists[i]) candidates.push_back(static_cast<std::size_t>(o.index));
            return in_unit(angle_score(search.data, units, i, candidates, kernel, scratch));
        });
    }
    OutlierResult<T> r = outlier_result_new(std::move(scores), "FastABOD");
    r.ascending = true;
    return r;
}

template std::optional<ScaledValue<float>> careful_angle_variance(const MatrixView<float>&, std::span<const int>,
                                                                  std::size_t, std::span<const std::size_t>,
                                                                  std::span<const float>, std::uint64_t);
template std::optional<ScaledValue<double>> careful_angle_variance(const MatrixView<double>&, std::span<const int>,
                                                                   std::size_t, std::span<const std::size_t>,
                                                                   std::span<const double>, std::uint64_t);
template OutlierResult<float> abod(const MatrixView<float>&, const PolynomialKernel<float>&);
template OutlierResult<double> abod(const MatrixView<double>&, const PolynomialKernel<double>&);
template Result<OutlierResult<float>> fast_abod(const OutlierSearch<float>&, std::uint64_t,
                                                const PolynomialKernel<float>&);
template Result<OutlierResult<double>> fast_abod(const OutlierSearch<double>&, std::uint64_t,
                                                 const PolynomialKernel<double>&);

}  // namespace vorq
