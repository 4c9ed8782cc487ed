// LB-ABOD: cheap lower bounds of the angle statistic for every point, then
// the exact statistic in ascending order of the bounds until no remaining
// bound can enter the l smallest exact scores. Serial on the worker.
#include <algorithm>
#include <limits>
#include <numeric>

#include "core/interrupt.hpp"
#include "outlier/angle.hpp"
#include "search/neighbors.hpp"

namespace vorq {
namespace {

template <class T, class S>
std::vector<T> lower_bounds(const MatrixView<T>& data, std::uint64_t k, const S& s) {
    struct Candidate {
        std::size_t index;
        T squared;
        T cross;
    };
    const std::size_t n = data.n_rows;
    constexpr T inf = std::numeric_limits<T>::infinity();
    std::vector<T> lb(n);
    std::vector<Candidate> cands;
    const std::size_t kk = n == 0 ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(k, n - 1));
    for (std::size_t a = 0; a < n; ++a) {
        throw_if_interrupted();
        const std::span<const T> ra = data.row(a);
        const T sa = s(ra, ra);
        T s1 = T(0), s2 = T(0);
        cands.clear();
        for (std::size_t b = 0; b < n; ++b) {
            if (b == a) continue;
            const std::span<const T> rb = data.row(b);
            const T sb = s(rb, rb);
            const T pab = s(ra, rb);
            const T d = ((sb + sa) - pab) - pab;
            if (d > T(0)) {
                const T omega = T(1) / d;
                s1 = s1 + std::sqrt(omega);
                s2 = s2 + omega;
            }
            cands.push_back({b, d, pab});
        }
        // NaN distances go after every number.
        std::stable_sort(cands.begin(), cands.end(), [](const Candidate& x, const Candidate& y) {
            return distance_before(x.squared, y.squared);
        });
        const T q = s1 * s1;
        if (kk < 2 || !(q > T(0))) {
            lb[a] = inf;
            continue;
        }
        T t0 = T(0), t1 = T(0), t2 = T(0);
        for (std::size_t i = 0; i < kk; ++i) {
            const Candidate& b = cands[i];
            if (!(b.squared > T(0))) continue;
            const std::span<const T> rb = data.row(b.index);
            for (std::size_t j = i + 1; j < kk; ++j) {
                const Candidate& c = cands[j];
                if (!(c.squared > T(0))) continue;
                const T pbc = s(rb, data.row(c.index));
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
        lb[a] = (t2 + t2) / q - m * m;
    }
    return lb;
}

// `degree`: s(2^e x, 2^e y) = 2^(2 e degree) s(x, y); 0 where s is not
// homogeneous, and the rows are then used as they are.
template <class T, class S>
OutlierResult<T> lb_abod_scores(const MatrixView<T>& input, std::uint64_t k, std::uint64_t l, const S& s,
                                std::uint64_t degree) {
    const std::size_t n = input.n_rows;
    // Bounds and exact scores alike from rows at a unit magnitude.
    const UnitRows<T> rows = unit_rows(input, degree != 0);
    const MatrixView<T>& data = rows.view;
    // Low scores are outliers. Without refinement (l = 0) the scores are the
    // lower bounds themselves, which have no floor.
    auto finish = [l, &rows, degree](std::vector<T> scores) {
        rows.restore(scores, degree);
        OutlierResult<T> r = outlier_result_new(std::move(scores), "LBABOD");
        r.ascending = true;
        if (l == 0) r.theoretical_minimum = -std::numeric_limits<T>::infinity();
        return r;
    };
    if (n == 0) return finish({});
    const std::vector<T> lb = lower_bounds(data, k, s);
    std::vector<T> scores = lb;
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t x, std::size_t y) { return distance_before(lb[x], lb[y]); });
    const std::size_t cap = static_cast<std::size_t>(std::min<std::uint64_t>(n, l));
    std::vector<std::size_t> all(n);
    std::iota(all.begin(), all.end(), std::size_t{0});
    std::vector<T> top;
    top.reserve(cap);
    for (std::size_t p = 0; cap > 0 && p < n; ++p) {
        const std::size_t a = order[p];
        T largest = T(0);
        if (!top.empty()) {
            largest = top[0];
            for (std::size_t t = 1; t < top.size(); ++t)
                if (!(largest > top[t])) largest = top[t];
            if (top.size() == cap && lb[a] > largest) break;
        }
        throw_if_interrupted();
        const T exact = weighted_angle_variance<T>(data, a, all, s);
        scores[a] = exact;
        if (top.size() < cap) {
            top.push_back(exact);
        } else if (largest > exact) {
            for (T& t : top)
                if (t == largest) {
                    t = exact;
                    break;
                }
        }
    }
    return finish(std::move(scores));
}

}  // namespace

template <class T>
OutlierResult<T> lb_abod(const MatrixView<T>& data, std::uint64_t k, std::uint64_t l) {
    return lb_abod_scores(data, k, l, SequentialDot<T>{}, 1);
}

template <class T>
OutlierResult<T> lb_abod_kernel(const MatrixView<T>& data, std::uint64_t k, std::uint64_t l,
                                const PolynomialKernel<T>& kernel) {
    return lb_abod_scores(data, k, l, kernel, kernel.offset == T(0) ? kernel.degree : 0);
}

template OutlierResult<float> lb_abod(const MatrixView<float>&, std::uint64_t, std::uint64_t);
template OutlierResult<double> lb_abod(const MatrixView<double>&, std::uint64_t, std::uint64_t);
template OutlierResult<float> lb_abod_kernel(const MatrixView<float>&, std::uint64_t, std::uint64_t,
                                             const PolynomialKernel<float>&);
template OutlierResult<double> lb_abod_kernel(const MatrixView<double>&, std::uint64_t, std::uint64_t,
                                              const PolynomialKernel<double>&);

}  // namespace vorq
