// Correlation outlier probabilities: the principal directions of each
// point's neighbourhood, the point's normalised squared projections summed
// strongest direction first, and the smallest tail probability over the
// prefixes turned into an outlier probability.
#include <algorithm>
#include <cmath>
#include <mutex>
#include <numeric>

#include <cblas.h>

#include "core/blas_exit.hpp"
#include "core/parallel.hpp"
#include "math/gamma.hpp"
#include "math/scaling.hpp"
#include "outlier/angle.hpp"
#include "outlier/detectors.hpp"
#include "search/neighbors.hpp"

// LAPACK's symmetric eigen-solver, from the OpenBLAS the library links
// (Fortran calling convention: hidden lengths of the two character options).
extern "C" void dsyev_(const char* jobz, const char* uplo, const int* n, double* a, const int* lda,
                       double* w, double* work, const int* lwork, int* info, std::size_t jobz_len,
                       std::size_t uplo_len);

namespace vorq {
namespace {

// The smallest variance a direction keeps, as a fraction of the strongest
// direction's: directions the neighbours do not span, and eigenvalues that
// rounding left at zero or below, are raised to it. Relative, so that the
// scores do not depend on the data's unit.
constexpr double kEigenFloor = 1e-12;

// OpenBLAS on one thread while scoring passes call LAPACK from the pool:
// its own threads would be nested inside ours, and the way it splits even
// a tiny product depends on its thread count, so the scores would too. The
// first pass to enter saves the setting and the last to leave restores it.
class SingleThreadedBlas {
public:
    SingleThreadedBlas() {
        std::lock_guard<std::mutex> lock(mutex());
        if (users()++ == 0) {
            const BlasSection blas;
            saved() = openblas_get_num_threads();
            openblas_set_num_threads(1);
        }
    }
    ~SingleThreadedBlas() {
        std::lock_guard<std::mutex> lock(mutex());
        if (--users() == 0) {
            const BlasSection blas;
            openblas_set_num_threads(saved());
        }
    }
    SingleThreadedBlas(const SingleThreadedBlas&) = delete;
    SingleThreadedBlas& operator=(const SingleThreadedBlas&) = delete;

private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static int& users() {
        static int u = 0;
        return u;
    }
    static int& saved() {
        static int s = 1;
        return s;
    }
};

// Eigenvalues ascending into `values`, eigenvectors as the columns of `a`
// (column-major, d x d); false when the solver reports a failure.
bool symmetric_eigen(std::vector<double>& a, std::vector<double>& values, int d) {
    const BlasSection blas;
    int info = 0, lwork = -1;
    double optimal = 0.0;
    dsyev_("V", "L", &d, a.data(), &d, values.data(), &optimal, &lwork, &info, 1, 1);
    if (info != 0) return false;
    lwork = std::max(1, static_cast<int>(optimal));
    std::vector<double> work(static_cast<std::size_t>(lwork));
    dsyev_("V", "L", &d, a.data(), &d, values.data(), work.data(), &lwork, &info, 1, 1);
    return info == 0;
}

// Shape and rate of a Gamma fit to the positive finite values among the
// smallest s of `w` (sorted in place); chi-squared with 2 degrees of
// freedom when nothing is left or the fit fails.
std::pair<double, double> trimmed_gamma_fit(std::vector<double>& w, std::size_t s) {
    std::stable_sort(w.begin(), w.end(), [](double x, double y) { return distance_before(x, y); });
    std::vector<double> kept;
    for (std::size_t r = 0; r < s; ++r)
        if (w[r] > 0.0 && std::isfinite(w[r])) kept.push_back(w[r]);
    if (kept.empty()) return {1.0, 0.5};
    const auto fit = Gamma::fit(kept);
    if (const Gamma* g = std::get_if<Gamma>(&fit)) return {g->alpha, g->beta};
    return {1.0, 0.5};
}

}  // namespace

template <class T>
double cop_point_score(const MatrixView<T>& data, std::size_t i, std::span<const std::size_t> nb,
                       CopDistribution dist, double expect) {
    const std::size_t m = nb.size(), d = data.n_cols;
    if (m <= 1 || d == 0) return 0.0;
    // The neighbourhood and the point are read as copies scaled by the power
    // of two that brings the neighbours' largest coordinate into [1, 2).
    // That is exact, and the score does not depend on the unit: the solver
    // then sees the same matrix at every magnitude of the data, and neither
    // the covariance's products nor the squared projections leave the range
    // (LAPACK rescales matrices outside about 2^-484 to 2^484 by factors
    // that are not powers of two).
    double largest = 0.0;
    for (const std::size_t o : nb) {
        const std::span<const T> x = data.row(o);
        for (std::size_t t = 0; t < d; ++t) largest = std::max(largest, std::fabs(static_cast<double>(x[t])));
    }
    const int unit = -unit_exponent(largest);
    const PowerOfTwo<double> in_unit_of_list(unit);
    const auto coordinate = [&in_unit_of_list](T v) { return in_unit_of_list(static_cast<double>(v)); };
    std::vector<double> mu(d, 0.0);
    for (const std::size_t o : nb) {
        const std::span<const T> x = data.row(o);
        for (std::size_t t = 0; t < d; ++t) mu[t] += coordinate(x[t]);
    }
    for (double& v : mu) v /= static_cast<double>(m);
    std::vector<double> y(m * d);
    for (std::size_t r = 0; r < m; ++r) {
        const std::span<const T> x = data.row(nb[r]);
        for (std::size_t t = 0; t < d; ++t) y[r * d + t] = coordinate(x[t]) - mu[t];
    }
    std::vector<double> c(d * d);
    for (std::size_t a = 0; a < d; ++a)
        for (std::size_t b = 0; b < d; ++b) {
            double s = 0.0;
            for (std::size_t r = 0; r < m; ++r) s += y[r * d + a] * y[r * d + b];
            c[a * d + b] = s / static_cast<double>(m);
        }
    std::vector<double> values(d);
    if (!symmetric_eigen(c, values, static_cast<int>(d))) return 0.0;
    // Strongest direction first; equal eigenvalues keep the solver's order.
    std::vector<std::size_t> order(d);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t p, std::size_t q) { return distance_before(values[q], values[p]); });
    // Neighbours that coincide span no direction. Copies of one row need
    // not centre to exact zeros (their sum is rounded), so "coincide" means
    // within twice the bound of that rounding, (m + 1) / 2 units of the
    // largest coordinate's last place per column; a relative floor would
    // take that rounding for a spread. Every variance then stays 0, and a
    // deviation counts as none within the same bound and as infinitely many
    // standard deviations beyond it.
    const double rounding = static_cast<double>(m + 1) * std::sqrt(static_cast<double>(d)) *
                            std::numeric_limits<double>::epsilon() * in_unit_of_list(largest);
    const double strongest = values[order[0]];
    const bool coincide = !(strongest > rounding * rounding);
    const double floor = kEigenFloor * strongest;
    std::vector<double> lambda(d, 0.0);
    for (std::size_t j = 0; j < d && !coincide; ++j) {
        const double v = values[order[j]];
        lambda[j] = v > floor ? v : floor;
    }
    const auto vec = [&](std::size_t j) { return c.data() + order[j] * d; };
    // Running sums of squared projections over the leading directions.
    const auto accumulate = [&](const double* z, std::vector<double>& out) {
        double sum = 0.0;
        for (std::size_t j = 0; j < d; ++j) {
            const double* v = vec(j);
            double q = 0.0;
            for (std::size_t t = 0; t < d; ++t) q += v[t] * z[t];
            sum += lambda[j] > 0.0 ? q * q / lambda[j] : std::fabs(q) <= rounding ? 0.0 : INFINITY;
            out[j] = sum;
        }
    };
    std::vector<double> z(d), cum(d);
    const std::span<const T> xi = data.row(i);
    for (std::size_t t = 0; t < d; ++t) z[t] = coordinate(xi[t]) - mu[t];
    accumulate(z.data(), cum);

    std::vector<double> shape(d), rate(d, 0.5);
    for (std::size_t j = 0; j < d; ++j) shape[j] = static_cast<double>(j + 1) / 2.0;
    if (dist == CopDistribution::gamma) {
        std::vector<double> w(m * d), row(d);
        for (std::size_t r = 0; r < m; ++r) {
            accumulate(y.data() + r * d, row);
            for (std::size_t j = 0; j < d; ++j) w[j * m + r] = row[j];
        }
        const std::size_t s = std::min(
            m, std::max<std::size_t>(1, static_cast<std::size_t>(std::floor(0.85 * static_cast<double>(m)))));
        std::vector<double> list(m);
        for (std::size_t j = 0; j < d; ++j) {
            std::copy(w.begin() + static_cast<std::ptrdiff_t>(j * m),
                      w.begin() + static_cast<std::ptrdiff_t>((j + 1) * m), list.begin());
            std::tie(shape[j], rate[j]) = trimmed_gamma_fit(list, s);
        }
    }
    double pmin = std::numeric_limits<double>::infinity();
    for (std::size_t j = 0; j < d; ++j) {
        // An infinite sum (a deviation from coinciding neighbours, or a
        // square beyond the range) is certainly outside: the whole mass.
        const double x = rate[j] * cum[j];
        const double cdf = cum[j] <= 0.0 ? 0.0 : x == INFINITY ? 1.0 : regularized_lower_gamma(shape[j], x);
        const double p = 1.0 - cdf;
        if (!std::isnan(p) && p < pmin) pmin = p;
    }
    if (std::isinf(pmin)) pmin = std::numeric_limits<double>::quiet_NaN();  // every p was NaN
    double score = (1.0 - pmin) * expect / (pmin + expect);
    if (score < 0.0) score = 0.0;
    if (score > 1.0) score = 1.0;
    return score;
}

template <class T>
Result<OutlierResult<T>> correlation_outlier_probabilities(const OutlierSearch<T>& search,
                                                           std::uint64_t k, double expect,
                                                           CopDistribution dist) {
    const std::size_t n = search.n_points();
    const std::size_t keff = n == 0 ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(k, n - 1));
    std::vector<T> scores(n, T(0));
    if (keff > 0) {
        auto table = knn_neighborhoods(search, keff + 1, false, keff);
        if (!table) return error_text(std::move(table).error());
        const NeighborhoodTable<T>& lists = table.value();
        const SingleThreadedBlas single;
        scores = detail::per_point_phase(n, [&](std::size_t i) {
            std::vector<std::size_t> nb;
            nb.reserve(lists[i].size());
            for (const Neighbor<T>& o : lists[i]) nb.push_back(static_cast<std::size_t>(o.index));
            return static_cast<T>(cop_point_score<T>(search.data, i, nb, dist, expect));
        });
        release_elements_polled(kListsPerPoll, table.value());
    }
    OutlierResult<T> r = outlier_result_new(std::move(scores), "COP");
    r.theoretical_maximum = T(1);
    return r;
}

template double cop_point_score(const MatrixView<float>&, std::size_t, std::span<const std::size_t>,
                                CopDistribution, double);
template double cop_point_score(const MatrixView<double>&, std::size_t, std::span<const std::size_t>,
                                CopDistribution, double);
template Result<OutlierResult<float>> correlation_outlier_probabilities(const OutlierSearch<float>&,
                                                                        std::uint64_t, double,
                                                                        CopDistribution);
template Result<OutlierResult<double>> correlation_outlier_probabilities(const OutlierSearch<double>&,
                                                                         std::uint64_t, double,
                                                                         CopDistribution);

}  // namespace vorq
