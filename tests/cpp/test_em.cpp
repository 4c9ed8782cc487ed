/*
 * Checks the mixture-model fitting code by recomputing its results independently, mostly in long
 * double, or by working small cases out by hand. Most component tests run one M-step through a
 * helper that labels the rows, accumulates them and finalises each component, then compare mean,
 * weight and spread with the expected moments. The loop tests call the expectation step or the
 * whole optimiser, some with stub components that return fixed or scripted log densities so that a
 * single rule decides the outcome. The remaining tests cover the covariance factorisation and its
 * fallbacks, and require the vectorised code to give the same values as the plain loops.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "cluster/em/optimizer_impl.hpp"
#include "core/interrupt.hpp"

using namespace vorq;
using namespace vorq::em;

namespace {

using LD = long double;

// Row-major n x d normal draws about 0 with standard deviation scale. The seed fixes the data for
// one standard library, but normal_distribution may give other numbers elsewhere, so tests should
// derive their expectations from the returned matrix and not from literal constants.
std::vector<double> random_matrix(std::size_t n, std::size_t d, std::uint64_t seed, double scale = 1.0) {
    std::mt19937_64 gen(seed);
    std::normal_distribution<double> normal(0.0, scale);
    std::vector<double> x(n * d);
    for (double& v : x) v = normal(gen);
    return x;
}

// Responsibilities that sum to 1 per row, none of them tiny.
std::vector<double> random_responsibilities(std::size_t n, std::size_t k, std::uint64_t seed) {
    std::mt19937_64 gen(seed);
    std::uniform_real_distribution<double> u(0.05, 1.0);
    std::vector<double> r(n * k);
    // Each row is drawn in full before it is divided by its own sum. With k = 3 the smallest entry
    // possible is about 0.05 / 2.05 = 0.024, far above the tiny weights that some records treat
    // specially.
    for (std::size_t i = 0; i < n; ++i) {
        double s = 0;
        for (std::size_t c = 0; c < k; ++c) s += r[i * k + c] = u(gen);
        for (std::size_t c = 0; c < k; ++c) r[i * k + c] /= s;
    }
    return r;
}

// The row count is x.size() / d, so d must not be 0. The view is built on x's own buffer, which
// has to outlive the returned rows.
template <class T>
DenseRows<T> rows_of(const std::vector<T>& x, std::size_t d) {
    return DenseRows<T>{MatrixView<T>::row_major(x.data(), x.size() / d, d)};
}

// One M-step from fixed responsibilities, as the optimiser runs it.
template <class Model, class T = typename Model::value_type>
void m_step(std::vector<Model>& comps, const std::vector<T>& x, std::size_t d,
            const std::vector<T>& resp, T prior, bool hard = false) {
    // The order matters: the labels go into the accumulation, the accumulation fills one weight
    // sum per component, and only then can each component be finalised with its mixing weight. The
    // components are changed in place, so a second call continues from the first one's result.
    const std::size_t n = x.size() / d, k = comps.size();
    std::vector<std::uint64_t> assigned(n);
    for (std::size_t i = 0; i < n; ++i) assigned[i] = em::detail::assign(resp.data() + i * k, k, (const T*)nullptr);
    std::vector<T> sums(k);
    // The extra parentheses keep the commas between the template arguments from splitting the
    // macro's argument. A failed assertion returns from this helper only; the calling test carries
    // on with components that were not finalised.
    ASSERT_TRUE((em::detail::accumulate<Model, DenseRows<T>>(comps, rows_of(x, d), k, hard, resp, assigned, sums)));
    for (std::size_t c = 0; c < k; ++c)
        comps[c].finalize_component(mixing_weight<T>(sums[c], T(n), prior, prior * T(k), T(k)), prior);
}

// The weighted moments of column set x under weights w (np.average and
// np.cov(aweights=w, bias=True)), in long double.
struct Moments {
    std::vector<LD> mean, cov;
    // The sum of component c's weights over the rows. It divides both moments, so a component
    // without weight would give NaN here; the tests pass positive weights.
    LD total = 0;
};
Moments weighted_moments(const std::vector<double>& x, std::size_t d, const std::vector<double>& resp,
                         std::size_t k, std::size_t c) {
    const std::size_t n = x.size() / d;
    Moments m;
    m.mean.assign(d, 0);
    m.cov.assign(d * d, 0);
    // The first pass finishes the mean, because the scatter below is taken about the final mean
    // and not a running one. The weight is widened to LD first so that each whole product is
    // computed in long double.
    for (std::size_t i = 0; i < n; ++i) {
        m.total += resp[i * k + c];
        for (std::size_t j = 0; j < d; ++j) m.mean[j] += LD(resp[i * k + c]) * x[i * d + j];
    }
    for (auto& v : m.mean) v /= m.total;
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t a = 0; a < d; ++a)
            for (std::size_t b = 0; b < d; ++b)
                m.cov[a * d + b] += LD(resp[i * k + c]) * (x[i * d + a] - m.mean[a]) * (x[i * d + b] - m.mean[b]);
    for (auto& v : m.cov) v /= m.total;
    return m;
}

// Passes when the error is at most rel * |expected| + abs. With an expected value of 0 only abs is
// left, so callers whose target can be near 0 pass one. The difference is taken before narrowing
// to double, and a NaN fails because the comparison is then false.
void expect_rel(LD expected, double got, double rel, double abs = 0.0) {
    EXPECT_LE(std::fabs(double(expected - LD(got))), rel * std::fabs(double(expected)) + abs)
        << "expected " << double(expected) << " got " << got;
}

// A component that plays back one log density per finalisation, so the
// loop's stopping rules can be driven by a scripted log-likelihood.
struct Scripted {
    using value_type = double;
    static constexpr bool kTwoPass = false;
    // Borrowed, not owned: the vector has to outlive each copy of the component that the optimiser
    // makes or moves.
    const std::vector<double>* script = nullptr;
    std::size_t step = 0;
    std::size_t finalisations = 0;
    void reset_statistics() {}
    void accumulate_first_pass(const double*, double) {}
    void finish_first_pass() {}
    void accumulate_weighted_point(const double*, double) {}
    // The only place where step advances. Entry 0 is therefore the log density seen before any
    // M-step, and entry t the one seen after t finalisations.
    void finalize_component(double, double) { ++finalisations, ++step; }
    // The same value for each row, whatever its data. at() throws if the loop runs past the
    // script, so a stopping rule that fails to fire shows up as an exception and not as a stray
    // read.
    double log_density(const double*, double*) const { return script->at(step); }
};

// Has a log density but no accumulation methods, which is enough for calling the expectation step
// directly but not for a full optimiser run.
struct Fixed {
    using value_type = double;
    static constexpr bool kTwoPass = false;
    double l;
    double log_density(const double*, double*) const { return l; }
};

EmParams<double> plain_params(std::uint64_t miniter, std::uint64_t maxiter) {
    EmParams<double> p;
    p.delta = 1e-5;
    p.miniter = miniter;
    p.maxiter = maxiter;
    // Minus infinity leaves the scripted log densities unfloored. Tests that fit real data replace
    // it with a finite floor.
    p.min_log_likelihood = -std::numeric_limits<double>::infinity();
    return p;
}

}  // namespace

// ---- component records ------------------------------------------------------

TEST(EmModels, DiagonalWorkedExample) {
    // One component owns both rows, so the mean is 2 and the scatter is 1 + 1 = 2. Without a prior
    // the variance is 2 / 2 = 1. With b = 1 the expected 2.5 / 3 equals (2 + 0.5) / (2 + 1), where
    // 0.5 is the starting variance, and 0.3125 equals the same 2.5 over 8: the standard form and
    // the other two differ once a prior is used.
    const std::vector<double> x{1, 3};
    const std::vector<double> resp{1, 1};
    for (double b : {0.0, 1.0}) {
        // Built anew for each b, since the M-step overwrites the variance of 0.5 that the expected
        // values depend on.
        std::vector<DiagonalModel<double>> s{{{0}, {0.5}, 0.5}};
        std::vector<TwoPassDiagonalModel<double>> t{{{0}, {0.5}, 0.5}};
        std::vector<TextbookDiagonalModel<double>> x3{{{0}, {0.5}, 0.5}};
        m_step(s, x, 1, resp, b);
        m_step(t, x, 1, resp, b);
        m_step(x3, x, 1, resp, b);
        EXPECT_EQ(s[0].mean[0], 2.0);
        EXPECT_EQ(t[0].mean[0], 2.0);
        EXPECT_EQ(x3[0].mean[0], 2.0);
        EXPECT_DOUBLE_EQ(s[0].variances[0], b > 0 ? 2.5 / 3 : 1.0);
        EXPECT_DOUBLE_EQ(t[0].variances[0], b > 0 ? 0.3125 : 1.0);
        EXPECT_DOUBLE_EQ(x3[0].variances[0], b > 0 ? 0.3125 : 1.0);
    }
    DiagonalModel<double> m({0}, {1.0}, 0.5);
    // ln 0.5 - ln(2 pi) / 2 = -0.6931 - 0.9189, with no variance term because ln 1 = 0.
    EXPECT_DOUBLE_EQ(m.log_normalizer, -1.612085713764618);
    // A weight of 0 or NaN floors at epsilon.
    m.reset_statistics();
    m.finalize_component(std::nan(""), 0.0);
    EXPECT_EQ(m.weight, std::numeric_limits<double>::epsilon());
    // Nothing was accumulated after the reset, so the old variance of 1 is not kept: the spread
    // drops to the floor.
    EXPECT_EQ(m.variances[0], kMinVariance<double>);
}

// Component 1 of every standard and two-pass record takes no row: it keeps
// the mean it had, bit for bit, and its spread is floored.
template <class T>
void expect_an_empty_component_keeps_its_mean(T offset) {
    SCOPED_TRACE(testing::Message() << sizeof(T) * 8 << "-bit rows about " << offset);
    // Names the values in T itself, so the exact comparisons below do not mix precisions.
    const T o = offset, m = kMinVariance<T>, half = T(0.5);
    // Three rows of two columns. Component 0 has weight 1 on each row and component 1 has weight
    // 0.
    const std::vector<T> x{o + 1, o + 2, o + 3, o + 5, o - 1, o + 4};
    const std::vector<T> resp{1, 0, 1, 0, 1, 0};
    // Component 1 starts at o + 7 in both coordinates, which is neither the origin nor the data's
    // mean (o + 1, o + 11/3). A mean that was reset or drawn towards the rows would be noticed.
    const std::vector<T> at{o + 7, o + 7};
    std::vector<TwoPassDiagonalModel<T>> t(2, {at, {1, 1}, half});
    m_step(t, x, 2, resp, T(0));
    EXPECT_EQ(t[1].mean, at);
    EXPECT_EQ(t[1].variances[0], m);
    EXPECT_EQ(t[1].weight, std::numeric_limits<T>::epsilon());
    std::vector<DiagonalModel<T>> ds(2, {at, {1, 1}, half});
    m_step(ds, x, 2, resp, T(0));
    EXPECT_EQ(ds[1].mean, at);
    EXPECT_EQ(ds[1].variances[1], m);
    std::vector<MultivariateModel<T>> mv(2, {at, {1, 0, 0, 1}, half});
    m_step(mv, x, 2, resp, T(0));
    EXPECT_EQ(mv[1].mean, at);
    EXPECT_EQ(mv[1].covariance, (std::vector<T>{m, 0, 0, m}));
    EXPECT_LE(std::fabs(mv[1].cholesky_factor[0] / std::sqrt(m) - T(1)), 4 * std::numeric_limits<T>::epsilon());
    EXPECT_NEAR(double(mv[1].log_normalizer),
                std::log(double(mv[1].weight)) - kLn2Pi<double> - std::log(double(m)),
                sizeof(T) < 8 ? 1e-5 : 1e-12);
    std::vector<TwoPassMultivariateModel<T>> tm(2, {at, {1, 0, 0, 1}, half});
    m_step(tm, x, 2, resp, T(0));
    EXPECT_EQ(tm[1].mean, at);
    EXPECT_EQ(tm[1].covariance, (std::vector<T>{m, 0, 0, m}));
    // The spherical records without a prior.
    std::vector<SphericalModel<T>> sp(2, {at, T(1), half});
    m_step(sp, x, 2, resp, T(0));
    EXPECT_EQ(sp[1].mean, at);
    EXPECT_EQ(sp[1].variance, m);
    std::vector<TwoPassSphericalModel<T>> ts(2, {at, T(1), half});
    m_step(ts, x, 2, resp, T(0));
    EXPECT_EQ(ts[1].mean, at);
    EXPECT_EQ(ts[1].variance, m);
}

TEST(EmModels, EmptyAndTinyWeights) {
    // The offsets put the kept mean at 7 and 10007, and at 7 and 1007 for float. All of these are
    // exact in their type, so the equality checks tolerate no rounding step on the mean.
    for (double offset : {0.0, 1e4}) expect_an_empty_component_keeps_its_mean(offset);
    for (float offset : {0.0f, 1e3f}) expect_an_empty_component_keeps_its_mean(offset);

    // Two-pass: a responsibility of 1e-12 reaches the scatter only.
    const std::vector<double> y{0, 10};
    std::vector<TwoPassDiagonalModel<double>> tp{{{0}, {1}, 1.0}};
    // Had the second weight been added, the total would be 1 + 1e-12, which a double tells apart
    // from 1. The scatter still gains 1e-12 * (10 - 0)^2 = 1e-10, and dividing by the total of 1
    // gives the expected variance.
    m_step(tp, y, 1, {1.0, 1e-12}, 0.0);
    EXPECT_EQ(tp[0].total, 1.0);
    EXPECT_EQ(tp[0].mean[0], 0.0);
    EXPECT_DOUBLE_EQ(tp[0].variances[0], 100 * 1e-12);
    // Standard multivariate: a weight at most 1e-10 raises the total only.
    std::vector<MultivariateModel<double>> sm{{{0}, {1}, 1.0}};
    // The opposite split from the two-pass record: here the total includes 1e-11, while the mean
    // stays exactly at the first row.
    m_step(sm, y, 1, {1.0, 1e-11}, 0.0);
    EXPECT_EQ(sm[0].total, 1.0 + 1e-11);
    EXPECT_EQ(sm[0].mean[0], 0.0);
    // ... also before the first row of a larger weight: it sits at the mean
    // that row starts, not at the origin (from where it would pull the mean
    // to 12 / (1 + 1e-11)).
    const std::vector<double> z{10, 12};
    std::vector<MultivariateModel<double>> late{{{0}, {1}, 1.0}};
    m_step(late, z, 1, {1e-11, 1.0}, 0.0);
    EXPECT_EQ(late[0].total, 1e-11 + 1.0);
    EXPECT_EQ(late[0].mean[0], 12.0);
    const std::vector<float> zf{1e6f, 1e6f + 2};
    std::vector<MultivariateModel<float>> late_f{{{1e6f - 8}, {1}, 1.0f}};
    // The first weight sits on the limit and so does not count as larger; the second does. The
    // mean must be the second row exactly. If the first row took part the mean would be 1e6 + 4/3,
    // and the starting value 1e6 - 8 must leave no trace either.
    m_step(late_f, zf, 1, {1e-10f, 2e-10f}, 0.0f);
    EXPECT_EQ(late_f[0].mean[0], 1e6f + 2);
}

// One M-step from a fixed responsibility matrix against the weighted
// moments: every Gaussian kind and accumulation form.
TEST(EmModels, MStepMatchesWeightedMoments) {
    const std::size_t n = 60, d = 5, k = 3;
    const auto x = random_matrix(n, d, 7, 2.0);
    const auto resp = random_responsibilities(n, k, 8);
    // Takes the components by value, as the M-step changes them, and works for each record type.
    // The starting parameters passed in below must not affect the result: with prior 0 the
    // expected values come from the data and responsibilities alone.
    auto check = [&](auto comps, const char* name) {
        SCOPED_TRACE(name);
        m_step(comps, x, d, resp, 0.0);
        for (std::size_t c = 0; c < k; ++c) {
            const Moments m = weighted_moments(x, d, resp, k, c);
            // With no prior the mixing weight is just the component's share of the rows, total /
            // n.
            expect_rel(m.total / n, comps[c].weight, 1e-12);
            for (std::size_t j = 0; j < d; ++j) expect_rel(m.mean[j], comps[c].mean[j], 1e-12, 1e-14);
            using M = typename decltype(comps)::value_type;
            // The record's own field picks the comparison: variances means a diagonal spread,
            // covariance a full matrix, and a record with neither is read as spherical. A new
            // record type with another field name would land in the last branch and fail to
            // compile unless it has variance.
            if constexpr (requires(M r) { r.variances; }) {
                for (std::size_t j = 0; j < d; ++j) expect_rel(m.cov[j * d + j], comps[c].variances[j], 1e-12);
            } else if constexpr (requires(M r) { r.covariance; }) {
                // Off-diagonal entries can be close to 0, where a purely relative bound would fail
                // on ordinary rounding. The largest entry of the matrix sets the scale for the
                // absolute part.
                LD top = 0;
                for (LD v : m.cov) top = std::max(top, std::fabs(v));
                for (std::size_t j = 0; j < d * d; ++j)
                    expect_rel(m.cov[j], comps[c].covariance[j], 1e-12, 1e-12 * double(top));
            } else {
                // A spherical record keeps one variance, the mean of the per-column variances,
                // that is the trace divided by d.
                LD v = 0;
                for (std::size_t j = 0; j < d; ++j) v += m.cov[j * d + j];
                expect_rel(v / d, comps[c].variance, 1e-12);
            }
        }
    };
    const std::vector<double> zero(d, 0.0), ones(d, 1.0);
    std::vector<double> eye(d * d, 0.0);
    for (std::size_t j = 0; j < d; ++j) eye[j * d + j] = 1.0;
    check(std::vector<DiagonalModel<double>>(k, {zero, ones, 1.0 / k}), "diagonal");
    check(std::vector<TwoPassDiagonalModel<double>>(k, {zero, ones, 1.0 / k}), "two-pass diagonal");
    check(std::vector<TextbookDiagonalModel<double>>(k, {zero, ones, 1.0 / k}), "textbook diagonal");
    check(std::vector<SphericalModel<double>>(k, {zero, 1.0, 1.0 / k}), "spherical");
    check(std::vector<TwoPassSphericalModel<double>>(k, {zero, 1.0, 1.0 / k}), "two-pass spherical");
    check(std::vector<TextbookSphericalModel<double>>(k, {zero, 1.0, 1.0 / k}), "textbook spherical");
    check(std::vector<MultivariateModel<double>>(k, {zero, eye, 1.0 / k}), "multivariate");
    check(std::vector<TwoPassMultivariateModel<double>>(k, {zero, eye, 1.0 / k}), "two-pass multivariate");
    check(std::vector<TextbookMultivariateModel<double>>(k, {zero, eye, 1.0 / k}), "textbook multivariate");
}

// ln w + the Gaussian log density, from a long double Cholesky factor.
TEST(EmModels, LogDensitiesMatchTheGaussian) {
    const std::size_t d = 4;
    const auto x = random_matrix(20, d, 11);
    const std::vector<double> mean{0.5, -1.0, 0.25, 2.0};
    const std::vector<double> cov{2.0, 0.3, -0.2, 0.1,  //
                                  0.3, 1.5, 0.4,  0.0,  //
                                  -0.2, 0.4, 1.0, 0.2,  //
                                  0.1, 0.0, 0.2,  0.8};
    const double w = 0.3;
    MultivariateModel<double> mv(mean, cov, w);
    DiagonalModel<double> dg(mean, {2.0, 1.5, 1.0, 0.8}, w);
    SphericalModel<double> sp(mean, 1.7, w);
    // Reference Cholesky in long double.
    std::vector<LD> L(d * d, 0);
    // Row by row, because entry (i, j) needs the columns before j of both rows i and j. The
    // diagonal entry takes the root of what is left; the others divide by the diagonal of row j,
    // which is already done.
    for (std::size_t i = 0; i < d; ++i)
        for (std::size_t j = 0; j <= i; ++j) {
            LD s = cov[i * d + j];
            for (std::size_t q = 0; q < j; ++q) s -= L[i * d + q] * L[j * d + q];
            L[i * d + j] = i == j ? std::sqrt(s) : s / L[j * d + j];
        }
    // Covers the whole square, so the record's factor must also hold zeros above the diagonal, as
    // L does.
    for (std::size_t i = 0; i < d * d; ++i) EXPECT_NEAR(mv.cholesky_factor[i], double(L[i]), 1e-14);
    // Workspace of d values for the triangular solve in the multivariate density. The diagonal and
    // spherical densities below need none and are called with a null pointer.
    std::vector<double> scratch(d);
    for (std::size_t r = 0; r < 20; ++r) {
        const double* p = &x[r * d];
        std::vector<LD> y(d);
        LD maha = 0, logdet = 0;
        // Forward substitution solves L y = p - mean, so y . y is the squared Mahalanobis distance
        // without forming an inverse. The sum of ln L[i][i] is already half the log determinant,
        // which is why the expected value subtracts logdet whole but maha halved.
        for (std::size_t i = 0; i < d; ++i) {
            LD s = p[i] - mean[i];
            for (std::size_t q = 0; q < i; ++q) s -= L[i * d + q] * y[q];
            y[i] = s / L[i * d + i];
            maha += y[i] * y[i];
            logdet += std::log(L[i * d + i]);
        }
        const LD ln2pi = std::log(2 * 3.14159265358979323846264338327950288L);
        expect_rel(std::log(LD(w)) - d * ln2pi / 2 - logdet - maha / 2, mv.log_density(p, scratch.data()), 1e-12);
        // The same reference for the simpler shapes: sd and ld use one variance per column, ss the
        // shared variance 1.7. Here ld is the full log determinant and is halved below.
        LD sd = 0, ss = 0, ld = 0;
        for (std::size_t i = 0; i < d; ++i) {
            const LD diff = p[i] - mean[i];
            sd += diff * diff / dg.variances[i];
            ld += std::log(LD(dg.variances[i]));
            ss += diff * diff / 1.7L;
        }
        expect_rel(std::log(LD(w)) - d * ln2pi / 2 - ld / 2 - sd / 2, dg.log_density(p, nullptr), 1e-12);
        expect_rel(std::log(LD(w)) - d * ln2pi / 2 - d * std::log(1.7L) / 2 - ss / 2,
                   sp.log_density(p, nullptr), 1e-12);
    }
}

TEST(EmModels, MultivariatePriorTakesTheFirstCovariance) {
    // d = 2: the first finalisation with b > 0 keeps the weighted covariance
    // (the scatter divided by W) as the prior; the second blends with it.
    const std::size_t d = 2, n = 40;
    const auto x = random_matrix(n, d, 3);
    // One component with weight 1 on each row, so W = n = 40 and the weighted covariance is the
    // plain one.
    const std::vector<double> resp(n, 1.0);
    const double b = 2.0;
    for (int kind = 0; kind < 2; ++kind) {
        auto run = [&](auto comps) {
            // Although b is 2, this step must return the unblended covariance, since there is no
            // stored prior to blend with yet.
            m_step(comps, x, d, resp, b);
            const Moments m = weighted_moments(x, d, resp, 1, 0);
            for (std::size_t j = 0; j < d * d; ++j) expect_rel(m.cov[j], comps[0].covariance[j], 1e-12, 1e-14);
            ASSERT_TRUE(comps[0].prior_covariance.has_value());
            // Copied out because the next M-step runs on the same component.
            const std::vector<double> P = *comps[0].prior_covariance;
            m_step(comps, x, d, resp, b);
            // With n = 40 and b = 2 the divisor is 40 + 16 = 56. P equals the data's covariance up
            // to rounding, so each entry comes to (2 + 40) / 56 = 0.75 of it. A second step that
            // ignored the prior would leave the entries unchanged.
            for (std::size_t j = 0; j < d * d; ++j)
                expect_rel((P[j] * b + m.cov[j] * n) / (n + 8 * b), comps[0].covariance[j], 1e-12, 1e-14);
        };
        if (kind == 0) run(std::vector<MultivariateModel<double>>{{{0, 0}, {1, 0, 0, 1}, 1.0}});
        else run(std::vector<TextbookMultivariateModel<double>>{{{0, 0}, {1, 0, 0, 1}, 1.0}});
    }
}

TEST(EmModels, VonMisesFisherWorkedExample) {
    VonMisesFisherModel<double> m({1, 1, 1}, 2.0, 0.5);
    const double r3 = 1 / std::sqrt(3.0);
    // The constructor scales the given direction to unit length: (1, 1, 1) becomes 1 / sqrt(3) in
    // each coordinate.
    EXPECT_DOUBLE_EQ(m.mean[0], r3);
    m.reset_statistics();
    const double a[3] = {1, 0, 0}, b[3] = {0, 1, 0};
    m.accumulate_weighted_point(a, 1.0);
    m.accumulate_weighted_point(b, 1.0);
    m.finalize_component(0.5, 0.0);
    // The two unit vectors sum to (1, 1, 0), of length sqrt(2), so the mean resultant length is r
    // = sqrt(2) / 2. Then r (3 - r^2) / (1 - r^2) = 0.7071 * 2.5 / 0.5 = 5 / sqrt(2), about 3.54.
    const double kappa = 5 / std::sqrt(2.0);
    EXPECT_NEAR(m.kappa, kappa, 1e-14);
    EXPECT_NEAR(m.log_normalizer, std::log(0.5) - kLn2Pi<double> + std::log(kappa) - kappa, 1e-14);
    EXPECT_NEAR(m.log_normalizer, -4.8037, 1e-4);
    // The new mean is (1, 1, 0) / sqrt(2), so its dot product with a is 1 / sqrt(2), and kappa
    // times that is 5 / 2.
    EXPECT_NEAR(m.log_density(a, nullptr), 2.5 + m.log_normalizer, 1e-14);
    // A perfectly concentrated component gets kappa 0.
    m.reset_statistics();
    // Two equal directions give a resultant length of 1, for which the estimate above would divide
    // by 1 - 1 = 0. The record falls back to kappa 0, and its normaliser to ln w - (d / 2) ln(2
    // pi) with d = 3.
    m.accumulate_weighted_point(b, 1.0);
    m.accumulate_weighted_point(b, 1.0);
    m.finalize_component(0.0, 0.0);
    EXPECT_EQ(m.kappa, 0.0);
    EXPECT_EQ(m.weight, std::numeric_limits<double>::epsilon());
    EXPECT_DOUBLE_EQ(m.log_normalizer, std::log(m.weight) - 1.5 * kLn2Pi<double>);
    // No weight: mean and kappa stay.
    VonMisesFisherModel<float> f({0, 3}, 4.0f, 0.5f);
    f.reset_statistics();
    f.finalize_component(0.25f, 0.0f);
    // The mean is the constructor's unit vector, (0, 3) scaled to (0, 1), which finalising without
    // points leaves alone.
    EXPECT_EQ(f.mean, (std::vector<float>{0, 1}));
    EXPECT_EQ(f.kappa, 4.0f);
    // A negative kappa passed to the constructor becomes 0.
    EXPECT_EQ(VonMisesFisherModel<double>({1}, -1.0, 1.0).kappa, 0.0);
}

// ---- covariance routines ----------------------------------------------------

TEST(EmCovariance, CholeskyAndFallbacks) {
    // A = L L^T with small integers: the factor comes back exactly.
    const std::vector<double> L{2, 0, 0, 1, 3, 0, -1, 2, 4};
    std::vector<double> A(9, 0.0);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int q = 0; q < 3; ++q) A[i * 3 + j] += L[i * 3 + q] * L[j * 3 + q];
    // A is {4, 2, -2; 2, 10, 5; -2, 5, 21}. Each step stays in small integers, for example sqrt(10
    // - 1) = 3 and (5 + 1) / 3 = 2, so exact equality is fair, in float as well.
    auto f = cholesky_lower<double>(A, 3);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(*f, L);
    std::vector<float> Af(A.begin(), A.end());
    auto ff = cholesky_lower<float>(Af, 3);
    ASSERT_TRUE(ff.has_value());
    for (int i = 0; i < 9; ++i) EXPECT_EQ((*ff)[i], float(L[i]));
    // Eight entries cannot be a 3 x 3 matrix: the size mismatch is reported as an empty result.
    EXPECT_FALSE(cholesky_lower<double>(std::vector<double>(8, 1.0), 3).has_value());

    // The upper triangle is ignored and then mirrored.
    std::vector<double> U = A;
    // Entry (0, 1) lies above the diagonal, where A holds 2. The factor must not notice the 99,
    // and afterwards the entry must be 2 again, copied from (1, 0).
    U[1] = 99;
    std::vector<double> factor(9, 0.0);
    factor_covariance<double>(U, 3, factor, 1e-10, 1.0, 0.0);
    EXPECT_EQ(factor, L);
    EXPECT_EQ(U, A);

    // The 2 x 2 ones matrix fails once, gains trace * 1e-10 / 2 and factors.
    std::vector<double> ones{1, 1, 1, 1}, f2(4, 0.0);
    // The second pivot is 1 - 1 = 0, which counts as a failure. The trace is 2, so the ridge on
    // each diagonal entry is 2 * 1e-10 / 2 = 1e-10. That leaves a second pivot of about 2e-10,
    // small but positive.
    factor_covariance<double>(ones, 2, f2, 1e-10, 1.0, 0.0);
    EXPECT_EQ(ones[0], 1 + 1e-10);
    EXPECT_EQ(ones[1], 1.0);
    EXPECT_GT(f2[3], 0.0);

    // Two failures at the first factorisation: the square roots of the
    // (ridged) diagonal, in the data's units.
    const double w = 0.25, dl = 2 * kLn2Pi<double>;
    // The off-diagonal 8 exceeds the diagonal 4, so the matrix is indefinite and no small ridge
    // can help. The trace 8 gives a ridge of 8 * 1e-10 / 2 = 4e-10, which stays in the matrix even
    // though the retry fails too.
    std::vector<double> bad{4, 8, 8, 4}, f3(4, 0.0);
    const double logn = factor_covariance<double>(bad, 2, f3, 1e-10, w, dl);
    EXPECT_EQ(bad[0], 4 + 4e-10);
    EXPECT_EQ(f3, (std::vector<double>{std::sqrt(bad[0]), 0, 0, std::sqrt(bad[3])}));
    // The return value is ln w - (d ln 2 pi) / 2 minus the sum of the logs of the factor's
    // diagonal; the caller supplies d ln 2 pi as the last argument.
    EXPECT_DOUBLE_EQ(logn, std::log(w) - dl / 2 - 2 * std::log(std::sqrt(bad[0])));
    // A later failure keeps the earlier factor; a NaN counts as a failure.
    std::vector<double> good{4, 0, 0, 9}, f4(4, 0.0);
    // The factor argument is read as well as written: f4 holds diag(2, 3) after this call, and
    // that is what the failing call below has to leave in place. A caller must therefore pass the
    // same buffer from one finalisation to the next.
    factor_covariance<double>(good, 2, f4, 1e-10, w, dl);
    std::vector<double> nan{std::nan(""), 0, 0, 1};
    factor_covariance<double>(nan, 2, f4, 1e-10, w, dl);
    EXPECT_EQ(f4, (std::vector<double>{2, 0, 0, 3}));
    // All zero floors to 1e-10 I; d = 1 below the floor.
    std::vector<double> z(4, 0.0), f5(4, 0.0);
    factor_covariance<double>(z, 2, f5, 1e-10, w, dl);
    EXPECT_EQ(z, (std::vector<double>{1e-10, 0, 0, 1e-10}));
    EXPECT_EQ(f5[0], std::sqrt(1e-10));
    std::vector<double> one{1e-12}, f6(1, 0.0);
    EXPECT_DOUBLE_EQ(factor_covariance<double>(one, 1, f6, 1e-10, w, kLn2Pi<double>),
                     std::log(w) - kLn2Pi<double> / 2 - std::log(std::sqrt(1e-10)));
    // Trace threshold: a tiny trace gains 1e-5.
    std::vector<double> tiny{1e-101, 0, 0, 0}, f7(4, 0.0);
    // The floor is 0 here, so only the ridge can raise the diagonal. The sum 1e-101 + 1e-5 rounds
    // to 1e-5 in double.
    factor_covariance<double>(tiny, 2, f7, 0.0, w, dl);
    EXPECT_EQ(tiny[0], 1e-101 + 1e-5);
    // With that factor the Mahalanobis distance is the Euclidean one in
    // units of each coordinate's spread (here 2).
    const double mu[2] = {1, 2}, p[2] = {4, 6};
    double s[2];
    // The differences are 3 and 4, so the squared distance is (9 + 16) / (4 + 4e-10), about 6.25.
    EXPECT_DOUBLE_EQ(mahalanobis_squared<double>(f3, mu, p, s), 25.0 / bad[0]);
}

TEST(EmCovariance, ScatterRowsFuseFromFourEntries) {
    const std::size_t d = 11;
    std::vector<double> e(d), v(d), m(d * d), expect(d * d);
    // Thirds, sevenths and tenths are inexact in binary, so the products need rounding, and a
    // fused multiply-add can differ in the last bit from a separate multiply and add.
    for (std::size_t i = 0; i < d; ++i) e[i] = 0.1 * i + 1.0 / 3.0, v[i] = 1.0 / 7.0 * i - 0.4;
    for (std::size_t i = 0; i < d * d; ++i) m[i] = expect[i] = 0.01 * i;
    scatter_lower(m.data(), d, e.data(), v.data());
    for (std::size_t j = 0; j < d; ++j)
        for (std::size_t l = 0; l < d; ++l) {
            // Three cases: entries above the diagonal stay as they were, rows 0 to 2 (one to three
            // entries) round the product and the sum separately, and rows from index 3 on (four
            // entries or more) round once. The comparison is exact because the choice of rounding
            // is what is being tested.
            const double before = expect[j * d + l];
            const double want = l > j ? before : j < 3 ? before + e[j] * v[l] : std::fma(e[j], v[l], before);
            EXPECT_EQ(m[j * d + l], want) << j << "," << l;
        }
}

// ---- expectation step and loop ----------------------------------------------

TEST(EmLoop, ExpectationStepNormalises) {
    const std::vector<double> x{0.0};
    // Two components at -1 and -1 + ln 3: responsibilities 1/4 and 3/4.
    std::vector<Fixed> comps{{-1.0}, {-1.0 + std::log(3.0)}};
    std::vector<double> resp(2), noise(1);
    // The row's likelihood is e^-1 * (1 + 3), whose log is -1 + ln 4, and the shares are 1/4 and
    // 3/4. The floor of -1e300 is too low to matter, and noise is switched off, so no noise share
    // comes back.
    auto out = expectation_step<Fixed, DenseRows<double>>(rows_of(x, 1), comps, 2, resp, -1e300, 0.0,
                                                          false, noise);
    ASSERT_TRUE(out.ok());
    EXPECT_DOUBLE_EQ(out.value().log_likelihood, -1.0 + std::log(4.0));
    EXPECT_DOUBLE_EQ(resp[0], 0.25);
    EXPECT_DOUBLE_EQ(resp[1], 0.75);
    EXPECT_FALSE(out.value().noise_share.has_value());
    // Everything at the floor: 1/k each; the noise entry is floored too.
    comps = {{std::nan("")}, {-50.0}};
    // The floor is now -20. NaN, -50 and the noise log density -30 are all raised to it, so three
    // equal terms give -20 + ln 3 and a share of 1/3 each. A NaN density thus does not spread into
    // the result.
    out = expectation_step<Fixed, DenseRows<double>>(rows_of(x, 1), comps, 2, resp, -20.0, -30.0, true, noise);
    EXPECT_DOUBLE_EQ(out.value().log_likelihood, -20.0 + std::log(3.0));
    EXPECT_NEAR(resp[0], 1.0 / 3, 1e-15);
    EXPECT_NEAR(*out.value().noise_share, 1.0 / 3, 1e-15);
    // A component 40 below the best is left out of the sum only.
    comps = {{0.0}, {-40.0}};
    out = expectation_step<Fixed, DenseRows<double>>(rows_of(x, 1), comps, 2, resp, -1e300, 0.0, false, noise);
    EXPECT_EQ(out.value().log_likelihood, 0.0);
    EXPECT_EQ(resp[0], 1.0);
    // The small component still gets its ratio, about 4e-18, and is not cut to 0.
    EXPECT_EQ(resp[1], std::exp(-40.0));
}

TEST(EmLoop, StoppingRules) {
    const std::vector<double> x{0.0, 1.0};
    // With a single component the log-likelihood is the scripted value itself, so the script alone
    // drives the stopping rules. The script is borrowed by the component and must live until the
    // call returns.
    auto run = [&](const std::vector<double>& script, std::uint64_t miniter, std::uint64_t maxiter) {
        std::vector<Scripted> comps(1);
        comps[0].script = &script;
        auto r = em_optimize<Scripted, DenseRows<double>>(std::move(comps), rows_of(x, 1), 1,
                                                         plain_params(miniter, maxiter));
        EXPECT_TRUE(r.ok());
        return std::move(r).value();
    };
    // Rising by 1 per iteration: maxiter = 0 runs the initial step alone,
    // and maxiter bounds the run even below miniter.
    std::vector<double> rising(40);
    for (std::size_t i = 0; i < rising.size(); ++i) rising[i] = double(i);
    auto r0 = run(rising, 0, 0);
    EXPECT_EQ(r0.iterations, 0u);
    EXPECT_EQ(r0.log_likelihood, 0.0);
    EXPECT_EQ(r0.components[0].finalisations, 0u);
    EXPECT_EQ(run(rising, 10, 3).iterations, 3u);
    // Best at t = 4, then swinging by 5 without improving: stops at t = 10.
    std::vector<double> swing{0, 1, 2, 3, 10, 5, 10, 5, 10, 5, 10, 5, 10, 5, 10, 5, 10};
    // Each change after the best is 5, far above delta, so convergence cannot end this run; only
    // the lack of a new best can. It stops six iterations after the best one, well short of
    // maxiter.
    auto rs = run(swing, 0, 30);
    EXPECT_EQ(rs.iterations, 10u);
    // Converged: a first step within delta of the start ends after one.
    std::vector<double> flat(5, 1.0);
    EXPECT_EQ(run(flat, 0, 30).iterations, 1u);
    // The same flat script has converged after one step, but miniter holds the loop until 4. That
    // reads entries 0 to 4, the whole script, so a higher miniter needs a longer one.
    EXPECT_EQ(run(flat, 4, 30).iterations, 4u);
}

TEST(EmLoop, NoiseLogDensityMovesTowardsTheRatio) {
    // The second argument is the share wanted and the third the share found. Half the wanted share
    // raises the log density by ln(0.1 / 0.05) = ln 2; twice the wanted share lowers it by the
    // same amount.
    EXPECT_NEAR(next_noise_log_density(-3.0, 0.1, 0.05, 0.0), -3.0 + std::log(2.0), 1e-15);
    EXPECT_NEAR(next_noise_log_density(-3.0, 0.1, 0.2, 0.0), -3.0 - std::log(2.0), 1e-15);
    // A found share of 0 or NaN gives no usable ratio. The result then starts afresh from the last
    // argument, ln 0.1 - 7, and the old value -3 plays no part.
    EXPECT_EQ(next_noise_log_density(-3.0, 0.1, 0.0, -7.0), std::log(0.1) - 7.0);
    EXPECT_EQ(next_noise_log_density(-3.0, 0.1, std::nan(""), -7.0), std::log(0.1) - 7.0);
}

TEST(EmLoop, LabelsAndNoise) {
    const double tie[2] = {0.5, 0.5}, nan_first[2] = {std::nan(""), 0.9}, later_nan[3] = {0.9, std::nan(""), 0.1};
    // A tie goes to the later component. The two NaN cases fit the same scan, which moves on
    // unless the new value is smaller: a comparison with NaN is false, so NaN replaces 0.9 and is
    // in turn replaced by 0.1, giving label 2.
    EXPECT_EQ(em::detail::assign(tie, 2, (const double*)nullptr), 1u);
    EXPECT_EQ(em::detail::assign(nan_first, 2, (const double*)nullptr), 1u);
    EXPECT_EQ(em::detail::assign(later_nan, 3, (const double*)nullptr), 2u);
    const double one[1] = {0.4}, noise_hi = 0.6, noise_lo = 0.4;
    // Noise takes the label k, here 1, one past the last component. It has to be strictly larger:
    // at 0.4 against 0.4 the component keeps the row.
    EXPECT_EQ(em::detail::assign(one, 1, &noise_hi), 1u);
    EXPECT_EQ(em::detail::assign(one, 1, &noise_lo), 0u);
}

// Well-separated centred data, no prior, a fixed number of iterations: the
// three accumulation forms reach the same model.
TEST(EmLoop, AccumulationFormsAgree) {
    const std::size_t d = 3, per = 80, k = 2;
    auto x = random_matrix(2 * per, d, 5, 0.5);
    // The first 80 rows are moved to -3 and the other 80 to +3 in each column. With a spread of
    // 0.5 the groups lie far apart.
    for (std::size_t i = 0; i < 2 * per; ++i)
        for (std::size_t j = 0; j < d; ++j) x[i * d + j] += i < per ? -3.0 : 3.0;
    // miniter equals maxiter, so the forms are compared after the same six iterations. Otherwise a
    // rounding difference could stop one of them a step earlier.
    EmParams<double> p = plain_params(6, 6);
    p.min_log_likelihood = -1e6;
    const std::vector<double> m0{-1, -1, -1}, m1{1, 1, 1}, ones(d, 1.0);
    std::vector<double> eye(d * d, 0.0);
    for (std::size_t j = 0; j < d; ++j) eye[j * d + j] = 1.0;
    // Taken by value and moved into the optimiser, so each fit owns its components. The data, the
    // parameters and k are shared by all the fits.
    auto fit = [&](auto comps) {
        using M = typename decltype(comps)::value_type;
        auto r = em_optimize<M, DenseRows<double>>(std::move(comps), rows_of(x, d), k, p);
        EXPECT_TRUE(r.ok());
        EXPECT_EQ(r.value().iterations, 6u);
        return std::move(r).value();
    };
    // Relative tolerance with a small absolute part for values near 0. The forms add up in
    // different orders, so equal bits are not expected here.
    auto near = [](double a, double b) { EXPECT_LE(std::fabs(a - b), 1e-9 * std::fabs(a) + 1e-12); };
    // Compares what the kinds have in common. The spread has another name and shape in each kind,
    // so each block below checks it separately.
    auto agree = [&](const auto& a, const auto& b) {
        for (std::size_t c = 0; c < k; ++c) {
            near(a.components[c].weight, b.components[c].weight);
            for (std::size_t j = 0; j < d; ++j) near(a.components[c].mean[j], b.components[c].mean[j]);
        }
        near(a.log_likelihood, b.log_likelihood);
        EXPECT_EQ(a.labels, b.labels);
    };
    {
        auto s = fit(std::vector<DiagonalModel<double>>{{m0, ones, 0.5}, {m1, ones, 0.5}});
        auto t = fit(std::vector<TwoPassDiagonalModel<double>>{{m0, ones, 0.5}, {m1, ones, 0.5}});
        auto b = fit(std::vector<TextbookDiagonalModel<double>>{{m0, ones, 0.5}, {m1, ones, 0.5}});
        agree(s, t), agree(s, b);
        for (std::size_t c = 0; c < k; ++c)
            for (std::size_t j = 0; j < d; ++j)
                near(s.components[c].variances[j], t.components[c].variances[j]),
                    near(s.components[c].variances[j], b.components[c].variances[j]);
        // Component 0 starts at -1, on the side of the first group, so the labels are known and
        // not only equal between the forms.
        EXPECT_EQ(s.labels[0], 0u);
        EXPECT_EQ(s.labels[per], 1u);
    }
    {
        auto s = fit(std::vector<SphericalModel<double>>{{m0, 1.0, 0.5}, {m1, 1.0, 0.5}});
        auto t = fit(std::vector<TwoPassSphericalModel<double>>{{m0, 1.0, 0.5}, {m1, 1.0, 0.5}});
        auto b = fit(std::vector<TextbookSphericalModel<double>>{{m0, 1.0, 0.5}, {m1, 1.0, 0.5}});
        agree(s, t), agree(s, b);
        for (std::size_t c = 0; c < k; ++c)
            near(s.components[c].variance, t.components[c].variance), near(s.components[c].variance, b.components[c].variance);
    }
    {
        auto s = fit(std::vector<MultivariateModel<double>>{{m0, eye, 0.5}, {m1, eye, 0.5}});
        auto t = fit(std::vector<TwoPassMultivariateModel<double>>{{m0, eye, 0.5}, {m1, eye, 0.5}});
        auto b = fit(std::vector<TextbookMultivariateModel<double>>{{m0, eye, 0.5}, {m1, eye, 0.5}});
        agree(s, t), agree(s, b);
        for (std::size_t c = 0; c < k; ++c)
            for (std::size_t j = 0; j < d * d; ++j)
                near(s.components[c].covariance[j], t.components[c].covariance[j]),
                    near(s.components[c].covariance[j], b.components[c].covariance[j]);
    }
}

TEST(EmLoop, StopsWhenInterrupted) {
    const std::vector<double> x{0.0, 1.0, 2.0};
    // The flag is global to the process, so it is cleared right after the call and before any
    // ASSERT. A failed ASSERT returns from the test, and a flag still set would stop the fits of
    // later tests.
    interrupt_requested.store(1);
    std::vector<DiagonalModel<double>> comps{{{0}, {1}, 1.0}};
    // The components are passed without a move because the second call below uses them again,
    // there with k = 2 although the vector holds one.
    auto r = em_optimize<DiagonalModel<double>, DenseRows<double>>(comps, rows_of(x, 1), 1, plain_params(0, 5));
    interrupt_requested.store(0);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "interrupted");
    // Wrong inputs are invariant failures.
    EXPECT_THROW((em_optimize<DiagonalModel<double>, DenseRows<double>>(comps, rows_of(x, 1), 2, plain_params(0, 5))),
                 Panic);
}

// Von Mises-Fisher on CSR rows: repeated columns keep the value stored last,
// and the fit separates two directions.
TEST(EmLoop, VonMisesFisherOnCsrRows) {
    // Rows: e0-ish (4 rows), e1-ish (4 rows); row 0 stores column 0 twice.
    std::vector<double> data{9.0, 1.0, 0.1, 0.99, 0.2, 0.98, 0.1, 1.0, 0.1, 0.99, 0.2, 0.98, 0.1, 1.0};
    std::vector<std::int32_t> idx{0, 0, 1, 0, 1, 0, 1, 0, 0, 1, 0, 1, 0, 1};
    // Row i holds entries ptr[i] up to ptr[i + 1]. Row 0 has three, columns 0, 0 and 1 with values
    // 9.0, 1.0 and 0.1; rows 0 to 3 lean to column 0 and rows 4 to 6 to column 1.
    std::vector<std::int32_t> ptr{0, 3, 5, 7, 8, 10, 12, 14};
    // Row 3 holds column 0 only; rows 4..6 lean to column 1.
    CsrMatrixView<double> csr;
    csr.indices = {false, idx.data(), idx.size()};
    csr.indptr = {false, ptr.data(), ptr.size()};
    csr.data = data.data();
    csr.n_rows = 7;
    csr.n_cols = 2;
    CsrRows<double> rows{&csr};
    double scratch[2];
    // Scratch needs one value per column, as the sparse row is spread out into it. Row 0 must read
    // (1.0, 0.1): the first 9.0 is replaced, where adding up the duplicates would give 10.0.
    const double* r0 = rows.row(0, scratch);
    EXPECT_EQ(r0[0], 1.0);
    EXPECT_EQ(r0[1], 0.1);
    EmParams<double> p = plain_params(0, 20);
    p.min_log_likelihood = -1e6;
    // The starts mirror each other, one leaning to each column, so the label order is fixed:
    // component 0 gets the rows near column 0.
    std::vector<VonMisesFisherModel<double>> comps{{{1, 0.3}, 5.0, 0.5}, {{0.3, 1}, 5.0, 0.5}};
    auto r = em_optimize<VonMisesFisherModel<double>, CsrRows<double>>(comps, rows, 2, p);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value().labels, (std::vector<std::uint64_t>{0, 0, 0, 0, 1, 1, 1}));
    EXPECT_GT(r.value().components[0].mean[0], 0.9);
    EXPECT_GT(r.value().components[1].mean[1], 0.9);
}

// The E-step's block path (points side by side in vector lanes) gives the
// bits of the one-point path, with either lane body.
namespace {
// Wraps a model and offers nothing but its one-point log density. The expectation step therefore
// finds no block form for this type and evaluates the points singly, with the same arithmetic
// underneath.
template <class M>
struct OnePointAtATime {
    using value_type = typename M::value_type;
    static constexpr bool kTwoPass = false;
    M m;
    value_type log_density(const value_type* x, value_type* s) const { return m.log_density(x, s); }
};

template <class M>
void expect_same_bits(const std::vector<M>& comps, const std::vector<typename M::value_type>& x, std::size_t d) {
    using T = typename M::value_type;
    const std::size_t n = x.size() / d, k = comps.size();
    const DenseRows<T> rows{MatrixView<T>::row_major(x.data(), n, d)};
    std::vector<T> r1(n * k), r2(n * k), z1(n), z2(n);
    std::vector<OnePointAtATime<M>> plain;
    for (const M& m : comps) plain.push_back({m});
    // Noise is switched on with log density -3, so its column and its part in each row's sum are
    // compared too. The floor of -1e30 is low enough to leave the densities alone.
    auto a = expectation_step<M, DenseRows<T>>(rows, comps, k, r1, T(-1e30), T(-3), true, z1);
    auto b = expectation_step<OnePointAtATime<M>, DenseRows<T>>(rows, plain, k, r2, T(-1e30), T(-3), true, z2);
    ASSERT_TRUE(a.ok() && b.ok());
    // Compares values with ==, so a NaN on both sides would fail as well; the inputs have to give
    // finite results.
    EXPECT_EQ(r1, r2);
    EXPECT_EQ(z1, z2);
    EXPECT_EQ(a.value().log_likelihood, b.value().log_likelihood);
}
}  // namespace

TEST(EmLoop, BlockedDensitiesKeepTheBits) {
    // 45 rows is an odd number, so any even lane count leaves rows over after the last full block,
    // and those are compared along with the blocked ones.
    const std::size_t d = 7, n = 45;
    const auto xd = random_matrix(n, d, 21, 1.5);
    const std::vector<float> xf(xd.begin(), xd.end());
    // The means are the first two data rows, so each component also meets a point with zero
    // deviation.
    auto mean = [&](std::size_t c) { return std::vector<double>(xd.begin() + c * d, xd.begin() + (c + 1) * d); };
    std::vector<double> var(d), cov(d * d, 0.2);
    // The matrix is 0.2 in each entry plus a positive diagonal of 0.8 or more, hence positive
    // definite: the factorisation needs no ridge or fallback.
    for (std::size_t j = 0; j < d; ++j) var[j] = 0.5 + 0.1 * j, cov[j * d + j] = 1.0 + 0.3 * j;
    std::vector<DiagonalModel<double>> dg{{mean(0), var, 0.4}, {mean(1), var, 0.6}};
    std::vector<SphericalModel<double>> sp{{mean(0), 0.7, 0.4}, {mean(1), 1.3, 0.6}};
    std::vector<MultivariateModel<double>> mv{{mean(0), cov, 0.4}, {mean(1), cov, 0.6}};
    std::vector<VonMisesFisherModel<double>> vm{{mean(0), 3.0, 0.4}, {mean(1), 5.0, 0.6}};
    expect_same_bits(dg, xd, d);
    expect_same_bits(sp, xd, d);
    expect_same_bits(mv, xd, d);
    expect_same_bits(vm, xd, d);
    auto meanf = [&](std::size_t c) { return std::vector<float>(xf.begin() + c * d, xf.begin() + (c + 1) * d); };
    std::vector<float> covf(cov.begin(), cov.end());
    std::vector<MultivariateModel<float>> mvf{{meanf(0), covf, 0.4f}, {meanf(1), covf, 0.6f}};
    expect_same_bits(mvf, xf, d);
    // Both lane bodies.
    std::vector<double> xt(d * kLanes<double>), y(d * kLanes<double>), o1(kLanes<double>), o2(kLanes<double>);
    // Fills d coordinates for each lane by repeating the data from the start as needed. Each lane
    // function returns one value per lane.
    for (std::size_t i = 0; i < xt.size(); ++i) xt[i] = xd[i % xd.size()];
    // The last argument selects the lane body. Both runs get the same input and separate outputs,
    // and y is only workspace, so reusing it is harmless.
    lanes_mahalanobis(xt.data(), d, mv[0].mean.data(), mv[0].cholesky_factor.data(), y.data(), o1.data(), true);
    lanes_mahalanobis(xt.data(), d, mv[0].mean.data(), mv[0].cholesky_factor.data(), y.data(), o2.data(), false);
    EXPECT_EQ(o1, o2);
    lanes_scaled_squares(xt.data(), d, mv[0].mean.data(), var.data(), o1.data(), true);
    lanes_scaled_squares(xt.data(), d, mv[0].mean.data(), var.data(), o2.data(), false);
    EXPECT_EQ(o1, o2);
    lanes_dot(xt.data(), d, mv[0].mean.data(), o1.data(), true);
    lanes_dot(xt.data(), d, mv[0].mean.data(), o2.data(), false);
    EXPECT_EQ(o1, o2);
}

namespace {
// Every row update with an out-of-line body, through the public entry
// (inline below one register, the out-of-line body above it, the rest
// inline), the 256-bit body and the portable body with the inline loop
// after each, and the inline loop alone: the same bits at every width, rows
// about 1e3.
template <class T>
void expect_row_updates_keep_the_bits(std::size_t d) {
    SCOPED_TRACE(testing::Message() << sizeof(T) * 8 << "-bit rows of " << d << " columns");
    // Draws are made in double and then narrowed, so float and double rows start from the same
    // numbers. The rows lie about 1000 while the starting means lie about 0, which makes the
    // deviations large and their rounding visible.
    const auto draw = [&](std::uint64_t seed, double offset) {
        const auto v = random_matrix(1, d, seed, 3.0);
        std::vector<T> out(d);
        for (std::size_t j = 0; j < d; ++j) out[j] = static_cast<T>(v[j] + offset);
        return out;
    };
    const std::vector<T> x = draw(1, 1e3), mean0 = draw(3, 0.0), var0 = draw(4, 5.0);
    const T f = T(0.37), w = T(0.61);
    using Update = std::function<void(T*, T*, int)>;  // body: 0 entry, 1 256-bit, 2 portable, 3 inline
    auto compare = [&](const char* name, const Update& update) {
        SCOPED_TRACE(name);
        std::vector<T> a0 = mean0, b0 = var0;
        // The inline loop over all columns is the reference. Each other body starts from fresh
        // copies of the same inputs, because the updates work in place.
        update(a0.data(), b0.data(), 3);
        for (int body = 0; body < 3; ++body) {
            std::vector<T> a = mean0, b = var0;
            update(a.data(), b.data(), body);
            EXPECT_EQ(a, a0) << "body " << body;
            EXPECT_EQ(b, b0) << "body " << body;
        }
    };
    compare("running", [&](T* a, T* b, int body) {
        if (body == 0) return running_mean_update(a, b, x.data(), f, w, d);
        // The wide body returns how many leading columns it has done, and the inline loop finishes
        // from there to d. For the reference j is 0, so the inline loop does the whole row.
        // Skipping or repeating a column at this seam would change the result.
        const std::size_t j = body == 3 ? 0 : row::running_wide(a, b, x.data(), f, w, d, body == 1);
        row::running(a, b, x.data(), f, w, j, d);
    });
    // Here b receives the squared deviations and a is the mean they are taken from, hence the
    // swapped arguments. Since a is compared as well, a body that wrote to the mean would be
    // caught.
    compare("square deviations", [&](T* a, T* b, int body) {
        if (body == 0) return add_square_deviations(b, a, x.data(), w, d);
        const std::size_t j = body == 3 ? 0 : row::square_deviations_wide(b, a, x.data(), w, d, body == 1);
        row::square_deviations(b, a, x.data(), w, j, d);
    });
    compare("raw moments", [&](T* a, T* b, int body) {
        if (body == 0) return add_raw_moments(a, b, x.data(), w, d);
        const std::size_t j = body == 3 ? 0 : row::raw_moments_wide(a, b, x.data(), w, d, body == 1);
        row::raw_moments(a, b, x.data(), w, j, d);
    });
}
}  // namespace

TEST(EmModels, RowUpdatesKeepTheBits) {
    // A 256-bit register holds 4 doubles or 8 floats. The widths cover rows below one register,
    // exact multiples, and rows with a remainder, such as 13 = 3 * 4 + 1 and 21 = 2 * 8 + 5.
    for (std::size_t d : {1, 3, 4, 7, 8, 13, 16, 21}) {
        expect_row_updates_keep_the_bits<float>(d);
        expect_row_updates_keep_the_bits<double>(d);
    }
}
