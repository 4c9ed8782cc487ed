// Distances and numeric kernels: registry, metric and vector kernels, the
// batched squared-distance kernels, the distance-matrix fills and the Gamma
// routines.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/parallel.hpp"
#include "math/condensed.hpp"
#include "math/distance.hpp"
#include "math/distance_rows.hpp"
#include "math/gamma.hpp"
#include "math/kernels.hpp"
#include "math/metric_kernels.hpp"
#include "math/sqdist.hpp"

using namespace vorq;

namespace {

// Per-metric loops in the tests below walk this array, so a metric missing here is silently left
// out of the property, empty-run, NaN, matrix-fill and row-form checks.
constexpr Metric kAllMetrics[] = {
    Metric::euclidean, Metric::sqeuclidean, Metric::manhattan, Metric::chebyshev,
    Metric::cosine,    Metric::arccosine,   Metric::canberra,  Metric::braycurtis,
    Metric::hellinger, Metric::clark,       Metric::chi,       Metric::chi_squared,
    Metric::jensen_shannon, Metric::jeffrey, Metric::histogram_intersection,
};

// The same n and seed give the same values within one standard library, but
// uniform_real_distribution may differ between libraries. The tests therefore compute their
// references from these vectors instead of storing expected numbers. Values are drawn as double
// and then narrowed, so the default range of -2 to 3 mixes signs for both element types.
template <class T>
std::vector<T> random_values(std::size_t n, unsigned seed, double lo = -2.0, double hi = 3.0) {
    std::mt19937_64 gen(seed);
    std::uniform_real_distribution<double> u(lo, hi);
    std::vector<T> v(n);
    for (auto& x : v) x = static_cast<T>(u(gen));
    return v;
}

// Stricter than ==: +0 and -0 differ, and a NaN equals a NaN only with the same sign and payload.
// Tests that accept any NaN add their own isnan clause.
template <class T>
bool same_bits(T a, T b) {
    return std::memcmp(&a, &b, sizeof(T)) == 0;
}

bool have_avx_fma() { return cpu_has_avx_fma(); }

}  // namespace

// ---- registry -----------------------------------------------------------------

TEST(DistanceRegistry, EveryNameResolves) {
    // Several spellings map to one metric, for example l1, cityblock and manhattan. A new alias
    // belongs in this table, because the error text checked in the next test lists one name per
    // metric and no aliases.
    const std::pair<const char*, Metric> names[] = {
        {"euclidean", Metric::euclidean},   {"l2", Metric::euclidean},
        {"sqeuclidean", Metric::sqeuclidean}, {"squared_euclidean", Metric::sqeuclidean},
        {"manhattan", Metric::manhattan},   {"cityblock", Metric::manhattan},
        {"l1", Metric::manhattan},          {"chebyshev", Metric::chebyshev},
        {"chessboard", Metric::chebyshev},  {"linf", Metric::chebyshev},
        {"cosine", Metric::cosine},         {"arccosine", Metric::arccosine},
        {"angular", Metric::arccosine},     {"canberra", Metric::canberra},
        {"braycurtis", Metric::braycurtis}, {"bray_curtis", Metric::braycurtis},
        {"hellinger", Metric::hellinger},   {"clark", Metric::clark},
        {"chi", Metric::chi},               {"chi_squared", Metric::chi_squared},
        {"chi2", Metric::chi_squared},      {"chisquared", Metric::chi_squared},
        {"jensen_shannon", Metric::jensen_shannon}, {"jensenshannon", Metric::jensen_shannon},
        {"js", Metric::jensen_shannon},     {"jeffrey", Metric::jeffrey},
        {"jeffreys", Metric::jeffrey},      {"histogram_intersection", Metric::histogram_intersection},
        {"intersection", Metric::histogram_intersection},
    };
    for (const auto& [name, metric] : names) {
        auto r = parse_distance<double>(name);
        // ASSERT rather than EXPECT, because the following lines read r.value(), which needs a
        // successful result.
        ASSERT_TRUE(r.ok()) << name;
        EXPECT_EQ(r.value()->metric(), metric) << name;
        // Compares addresses: parsing hands out the same object that distance_of refers to, not a
        // fresh copy for each lookup.
        EXPECT_EQ(r.value(), &distance_of<double>(metric));
        EXPECT_EQ(parse_distance<float>(name).value()->metric(), metric);
    }
}

TEST(DistanceRegistry, UnknownNamesListTheValidOnes) {
    // The leading quote closes the one opened before the rejected name. The text is compared
    // whole, so renaming, adding or reordering a metric in the message has to be repeated here.
    const std::string tail =
        "', valid options are: euclidean, sqeuclidean, manhattan, chebyshev, cosine, arccosine, "
        "canberra, braycurtis, hellinger, clark, chi, chi_squared, jensen_shannon, jeffrey, "
        "histogram_intersection";
    // Matching is exact: a space on either side or a capital letter is enough to reject a name.
    // The word precomputed is also refused here, since it is recognised by is_precomputed_metric
    // and not by the distance parser.
    for (const char* name : {"", " euclidean", "euclidean ", "precomputed", "Euclidean", "minkowski"}) {
        auto r = parse_metric(name);
        ASSERT_FALSE(r.ok()) << name;
        EXPECT_EQ(r.error(), std::string("unknown distance '") + name + tail);
    }
}

TEST(DistanceRegistry, Properties) {
    for (Metric m : kAllMetrics) {
        const auto& d = distance_of<float>(m);
        // The flag tells whether the distance may be treated as a metric. Squared Euclidean must
        // not be: for the points 0, 1 and 2 the steps cost 1 + 1 = 2 but the direct distance is 4,
        // which breaks the triangle inequality.
        const bool metric = m == Metric::euclidean || m == Metric::manhattan ||
                            m == Metric::chebyshev || m == Metric::arccosine ||
                            m == Metric::canberra || m == Metric::clark;
        EXPECT_EQ(d.is_metric(), metric);
        EXPECT_EQ(d.is_squared(), m == Metric::sqeuclidean);
        EXPECT_EQ(distance_of<double>(m).is_metric(), metric);
    }
}

TEST(DistanceRegistry, PrecomputedTest) {
    EXPECT_TRUE(is_precomputed_metric("precomputed"));
    EXPECT_TRUE(is_precomputed_metric("PRECOMPUTED"));
    EXPECT_TRUE(is_precomputed_metric("PreComputed"));
    // Case is ignored, but length and every character still count, so a trailing space or a
    // different last letter fails.
    EXPECT_FALSE(is_precomputed_metric("precomputed "));
    EXPECT_FALSE(is_precomputed_metric("precomputes"));
    // A byte above 127 is negative where char is signed. The case folding has to cope with it and
    // simply report no match.
    EXPECT_FALSE(is_precomputed_metric("precomput\xc3"));
}

// ---- metric kernels -------------------------------------------------------------

TEST(MetricKernels, CommonPrefixAndEmptyRuns) {
    // The runs differ in length on purpose: a has five values and b three, so the 4 and 5 at the
    // end of a must have no influence on the result.
    const std::vector<double> a = {1, 2, 3, 4, 5}, b = {2, 0.5, 7};
    for (Metric m : kAllMetrics) {
        const auto& d = distance_of<double>(m);
        EXPECT_TRUE(same_bits(d.distance(a, b), d.distance(std::span(a).first(3), b)));
        // An empty run gives exactly +0 for each metric, including the cosine ones, where dividing
        // by zero norms would otherwise produce NaN.
        EXPECT_TRUE(same_bits(d.distance({}, b), 0.0)) << static_cast<int>(m);
        EXPECT_TRUE(same_bits(distance_of<float>(m).distance({}, {}), 0.0f));
    }
}

TEST(MetricKernels, SpecialValues) {
    using V = std::vector<double>;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    auto dist = [](Metric m, const V& a, const V& b) { return distance_of<double>(m).distance(a, b); };
    // Canberra and clark skip a pair of zeros; a NaN term propagates.
    EXPECT_DOUBLE_EQ(dist(Metric::canberra, {0, 1, 2}, {0, 3, 2}), 0.5);
    // Worked through: the pair (0, 0) is skipped, (1, 3) gives 2/4 = 0.5 and (2, 2) gives 0. Clark
    // squares the ratio to 0.25 and takes the root of the sum, so it arrives at the same 0.5 as
    // Canberra.
    EXPECT_DOUBLE_EQ(dist(Metric::clark, {0, 1, 2}, {0, 3, 2}), 0.5);
    EXPECT_TRUE(std::isnan(dist(Metric::canberra, {nan, 1}, {1, 1})));
    // The NaN sits at index 8, just past the first eight elements, so it is met after one full
    // group of eight and not inside it.
    EXPECT_TRUE(std::isnan(dist(Metric::manhattan, {1, 2, 3, 4, 5, 6, 7, 8, nan}, V(9, 0.0))));
    // A NaN coordinate in either run makes every metric NaN, also where the
    // pair would otherwise add nothing.
    for (Metric m : kAllMetrics) {
        // The NaN takes turns at the first place of a, the last place of b and, finally, both runs
        // at once, so a check on one side or one position is not enough.
        EXPECT_TRUE(std::isnan(dist(m, {nan, 1, 3}, {2, 1, 1}))) << static_cast<int>(m);
        EXPECT_TRUE(std::isnan(dist(m, {2, 1, 1}, {0, 1, nan}))) << static_cast<int>(m);
        // The NaN is paired with -1, a value that Hellinger clamps and that Jensen-Shannon and
        // Jeffrey ignore. Detection of NaN must therefore not depend on the pair passing those
        // filters.
        EXPECT_TRUE(std::isnan(dist(m, {nan, 1}, {-1, 1}))) << static_cast<int>(m);
        EXPECT_TRUE(std::isnan(dist(m, {nan, nan}, {nan, nan}))) << static_cast<int>(m);
    }
    // The largest difference comes from a negative coordinate, so a maximum taken without the
    // absolute value would return 3 instead of 4. Ten elements leave two after a group of eight.
    EXPECT_EQ(dist(Metric::chebyshev, {0, 1, -4, 0, 3, 2, 1, 1, 1, 0}, V(10, 0.0)), 4.0);
    // Ratios of two zero sums are 0.
    EXPECT_EQ(dist(Metric::braycurtis, {0, 0}, {0, 0}), 0.0);
    EXPECT_EQ(dist(Metric::histogram_intersection, {0, 0}, {0, 0}), 0.0);
    // The minima are -1, 1 and 1, which sum to 1; the maxima are 2, 2 and 3, which sum to 7.
    // Negative coordinates take part with their sign, giving 1 - 1/7.
    EXPECT_DOUBLE_EQ(dist(Metric::histogram_intersection, {-1, 1, 3}, {2, 2, 1}), 1.0 - 1.0 / 7.0);
    // Chi: signed denominators; a_i = -b_i skipped; a negative total gives NaN.
    EXPECT_DOUBLE_EQ(dist(Metric::chi_squared, {1, 2, -1}, {3, -2, -1}), 1.0 - 0.0 / -2.0);
    // The pair (-1, -3) gives 4 / -4 = -1 and the pair (1, -1) has a zero denominator and is
    // skipped. The total of -1 is returned as it is, while chi takes its square root and so yields
    // NaN on the next line.
    EXPECT_DOUBLE_EQ(dist(Metric::chi_squared, {-1, 1}, {-3, -1}), -1.0);
    EXPECT_TRUE(std::isnan(dist(Metric::chi, {-1, 1}, {-3, -1})));
    // Hellinger clamps negative coordinates to 0.
    EXPECT_DOUBLE_EQ(dist(Metric::hellinger, {-5, -0.0, 4}, {0, 0, 1}), std::sqrt(0.5));
    // Jensen-Shannon and Jeffrey ignore non-positive coordinates.
    EXPECT_DOUBLE_EQ(dist(Metric::jeffrey, {0, -1, 2, 1}, {1, 1, 1, 1}), 2 * std::log(2.0) - std::log(2.0));
    // Each side adds half of ln 2: the mean in both places is 0.5, so 0.5 * 1 * ln(1 / 0.5) is
    // counted twice.
    EXPECT_DOUBLE_EQ(dist(Metric::jensen_shannon, {1, 0}, {0, 1}), std::log(2.0));
    // The pair (-1, 1) adds nothing at all, even though its second value is positive. Clamping -1
    // to 0 instead would bring back the full ln 2 of the line above.
    EXPECT_DOUBLE_EQ(dist(Metric::jensen_shannon, {1, -1}, {0, 1}), 0.5 * std::log(2.0));
    // A zero row is orthogonal to every row that is not zero, and 0 from a zero row;
    // opposite runs are pi apart.
    EXPECT_EQ(dist(Metric::cosine, {0, 0, 0}, {1, 2, 3}), 1.0);
    // The square of 1e-300 underflows to 0, so the squared norm cannot tell this row from a zero
    // row. The result must still be a right angle and not the 0 that two zero rows give.
    EXPECT_EQ(dist(Metric::arccosine, {1e-300, 0}, {0, 0}), std::acos(0.0));
    EXPECT_EQ(dist(Metric::arccosine, {0, 0}, {0, 0}), 0.0);
    EXPECT_EQ(dist(Metric::arccosine, {3, 4}, {-3, -4}), M_PI);
    EXPECT_TRUE(std::isnan(dist(Metric::arccosine, {nan, 1}, {1, 1})));
}

// The 32-bit lane-8 bodies and the eight-way baselines add the same terms in
// the same order; 64-bit bodies agree below eight elements.
TEST(MetricKernels, AvxAndBaselineBodiesOfLaneSums) {
    // The AVX body is called directly, without any dispatch, so on a processor lacking those
    // instructions the test has to leave before reaching it.
    if (!cpu_has_avx()) GTEST_SKIP() << "no AVX";
    using kernels::Path;
    // The lengths sit around the lane count of eight: nothing, a tail alone, exact multiples, and
    // multiples followed by a tail.
    for (std::size_t n : {0u, 3u, 7u, 8u, 9u, 16u, 31u, 100u}) {
        auto a = random_values<float>(n, 1 + n), b = random_values<float>(n, 2 + n);
        if (n > 4) a[2] = b[2] = 0.0f;  // a skipped term
        // The metric and the path are template arguments, so a runtime loop over an array cannot
        // select them. The templated lambda is instantiated once per metric through an explicit
        // operator() call.
        auto check = [&]<Metric M>() {
            const float x = kernels::metric_kernel<M, Path::avx>(a.data(), b.data(), n);
            const float y = kernels::metric_kernel<M, Path::base>(a.data(), b.data(), n);
            EXPECT_TRUE(same_bits(x, y)) << static_cast<int>(M) << " n=" << n;
        };
        check.operator()<Metric::manhattan>();
        check.operator()<Metric::canberra>();
        check.operator()<Metric::clark>();
        // The double comparison stays at seven elements, below the first full group of eight. At
        // longer lengths the two 64-bit bodies are not required to add in the same order, and
        // equal bits could not be demanded.
        auto c = random_values<double>(7, 9), e = random_values<double>(7, 10);
        EXPECT_TRUE(same_bits(kernels::metric_kernel<Metric::canberra, Path::avx>(c.data(), e.data(), 7),
                              kernels::metric_kernel<Metric::canberra, Path::base>(c.data(), e.data(), 7)));
    }
}

// The arc cosine's near path (|similarity| > 0.9) gives the same sums and
// residual with and without the fused multiply-add instructions, near 0 and
// near pi, at every length around the eight partial sums.
template <class T>
void check_near_angle_bodies() {
    using kernels::Path;
    for (std::size_t n : {1u, 2u, 7u, 8u, 9u, 17u, 64u}) {
        const auto a = random_values<T>(n, 3 + n);
        // A positive factor makes b nearly parallel to a and a negative one nearly opposite, which
        // covers both ends of the near path. Neither has magnitude 1, so the norms sa and sb
        // differ and the scaling by them matters.
        for (T k : {T(3), T(-0.625)}) {
            auto b = a;
            // The added offset cycles through 0, 1e-5 and 2e-5, so from two elements on b is not
            // an exact multiple of a and the small angle is not merely rounding noise.
            for (std::size_t i = 0; i < n; ++i) b[i] = b[i] * k + T(1e-5) * T(i % 3);
            T na = 0, nb = 0;
            for (std::size_t i = 0; i < n; ++i) {
                na += a[i] * a[i];
                nb += b[i] * b[i];
            }
            // The norms are computed once here and given to both bodies, so any difference in bits
            // must come from the bodies themselves.
            const T sa = std::sqrt(na), sb = std::sqrt(nb);
            const auto x = kernels::near_angle_sums_base(a.data(), b.data(), n, sa, sb);
            const auto y = kernels::near_angle_sums_fma(a.data(), b.data(), n, sa, sb);
            EXPECT_TRUE(same_bits(x.minus, y.minus) && same_bits(x.plus, y.plus) &&
                        same_bits(x.cross, y.cross))
                << "n=" << n << " k=" << k;
            const bool opposite = k < 0;
            // The correction t divides by the minus sum for opposite runs and by the plus sum
            // otherwise. Both residual calls receive the t taken from the baseline sums, so the
            // second comparison uses identical inputs.
            const auto t = x.cross / (opposite ? x.minus : x.plus);
            EXPECT_TRUE(same_bits(
                kernels::near_angle_residual_base(a.data(), b.data(), n, sa, sb, opposite, t),
                kernels::near_angle_residual_fma(a.data(), b.data(), n, sa, sb, opposite, t)))
                << "n=" << n << " k=" << k;
        }
    }
}

TEST(MetricKernels, ArcCosineNearPathBodiesAgree) {
    // The fused bodies are called directly and need both features, so neither element type can be
    // checked without them.
    if (!have_avx_fma()) GTEST_SKIP() << "no AVX and FMA";
    check_near_angle_bodies<float>();
    check_near_angle_bodies<double>();
}

// The 128-bit blocks give the sequential maximum, and a NaN difference (a
// NaN coordinate, or inf - inf) at any position of a block or of the tail
// gives NaN.
TEST(MetricKernels, ChebyshevBlocksMatchTheSequentialRule) {
    for (std::size_t n : {1u, 5u, 8u, 13u, 40u}) {
        auto a = random_values<double>(n, 3 * n), b = random_values<double>(n, 3 * n + 1);
        auto af = random_values<float>(n, 5 * n), bf = random_values<float>(n, 5 * n + 1);
        double m = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const double d = std::fabs(a[i] - b[i]);
            // A NaN difference compares false and would leave m unchanged, so this loop is a valid
            // reference for ordinary values only. NaN is tested separately further down, against
            // isnan.
            m = d > m ? d : m;
        }
        float mf = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const float d = std::fabs(af[i] - bf[i]);
            mf = d > mf ? d : mf;
        }
        const auto& cheb = distance_of<double>(Metric::chebyshev);
        const auto& cheb_f = distance_of<float>(Metric::chebyshev);
        EXPECT_EQ(cheb.distance(a, b), m);
        EXPECT_EQ(cheb_f.distance(af, bf), mf);
        for (std::size_t i = 0; i < n; ++i) {
            // Fresh copies for each i, so exactly one position is bad at a time and a block or
            // tail slot that loses the NaN shows up by its index.
            auto x = a;
            auto xf = af, yf = bf;
            x[i] = std::numeric_limits<double>::quiet_NaN();
            // Neither input holds a NaN here; infinity minus infinity creates it. Checking the
            // coordinates for NaN would miss this case, so the difference has to be examined.
            xf[i] = yf[i] = std::numeric_limits<float>::infinity();
            EXPECT_TRUE(std::isnan(cheb.distance(x, b))) << "n=" << n << " i=" << i;
            EXPECT_TRUE(std::isnan(cheb.distance(b, x))) << "n=" << n << " i=" << i;
            EXPECT_TRUE(std::isnan(cheb_f.distance(xf, yf))) << "n=" << n << " i=" << i;
        }
    }
}

// ---- vector kernels ---------------------------------------------------------------

TEST(VectorKernels, FeatureWordIsProbedOnce) {
    const std::uint64_t w = cpu_feature_word();
    // The probed bit must be set even on a processor with neither AVX nor FMA, so the word is
    // never zero once it has been read.
    EXPECT_NE(w & kCpuProbed, 0u);
    EXPECT_EQ(probe_cpu_features(), w);
    // FMA is reported only together with AVX, so code that sees the FMA bit may also rely on the
    // 256-bit registers.
    if ((w & kCpuFma) != 0) {
        EXPECT_NE(w & kCpuAvx, 0u);
    }
}

TEST(VectorKernels, BodiesAgreeAndFollowTheirOrder) {
    for (std::size_t n : {0u, 1u, 7u, 8u, 9u, 17u, 64u, 301u}) {
        const auto a = random_values<double>(n, 11 + n), b = random_values<double>(n, 12 + n);
        const auto af = random_values<float>(n, 13 + n), bf = random_values<float>(n, 14 + n);
        // Baseline squared distance: eight partial sums, then the tail.
        double p[8] = {};
        // Rounds n down to a multiple of eight: 17 gives 16 and leaves one element for the tail,
        // while 7 gives 0 and leaves the whole run to it.
        const std::size_t m = n - n % 8;
        for (std::size_t i = 0; i < m; ++i) p[i % 8] += (a[i] - b[i]) * (a[i] - b[i]);
        // The partial sums are folded from p[0] upwards and the tail is added to that total
        // afterwards. Floating-point addition is not associative, so a different order would
        // change the last bits and fail the exact comparison.
        double s = p[0];
        for (int k = 1; k < 8; ++k) s += p[k];
        for (std::size_t i = m; i < n; ++i) s += (a[i] - b[i]) * (a[i] - b[i]);
        EXPECT_TRUE(same_bits(squared_distance_baseline<double>(a, b), s));

        double dot = 0, na = 0, nb = 0;
        // Unlike the squared distance, the cosine baseline keeps one running sum per quantity in
        // index order, without eight partial sums.
        for (std::size_t i = 0; i < n; ++i) dot += a[i] * b[i], na += a[i] * a[i], nb += b[i] * b[i];
        // The roots are taken separately and then multiplied, because the root of na * nb would
        // round differently. An empty run is set to 1, since the quotient would be 0 / 0.
        const double cos_ref = n == 0 ? 1.0 : dot / (std::sqrt(na) * std::sqrt(nb));
        EXPECT_TRUE(same_bits(cosine_similarity_baseline<double>(a, b), cos_ref));
        EXPECT_NEAR(squared_distance<double>(a, b), s, 1e-12 * (1 + s));
        EXPECT_NEAR(cosine_similarity<double>(a, b), cos_ref, 1e-12);
        // Uses continue and not a skip, so the baseline checks for the remaining lengths and the
        // zero-vector checks after the loop still run on older processors.
        if (!have_avx_fma()) continue;
        // A fused step rounds once where the reference rounds twice, so closeness is asked instead
        // of equal bits. The 1 in the bound keeps the tolerance above zero when s is 0, as for n =
        // 0.
        EXPECT_NEAR(squared_distance_avx_fma<double>(a, b), s, 1e-12 * (1 + s));
        EXPECT_NEAR(squared_distance_avx_fma<float>(af, bf), squared_distance_baseline<float>(af, bf),
                    1e-4f * (1 + squared_distance_baseline<float>(af, bf)));
        EXPECT_NEAR(cosine_similarity_avx_fma<double>(a, b), cos_ref, 1e-12);
        // The terms of a dot product can cancel, leaving a small result with the rounding error of
        // large terms. Adding na and nb scales the tolerance to the terms and not just to the
        // result.
        EXPECT_NEAR(dot_avx_fma<double>(a, b), dot, 1e-12 * (1 + std::fabs(dot) + na + nb));
        if (n < 8) {
            // Entirely in the tail: fused squares in order.
            double t = 0;
            for (std::size_t i = 0; i < n; ++i) t = std::fma(a[i] - b[i], a[i] - b[i], t);
            EXPECT_TRUE(same_bits(squared_distance_avx_fma<double>(std::span(a), std::span(b)), 0.0 + t));
        }
    }
    const std::vector<double> zero(5, 0.0), x = {1, 2, 3, 4, 5};
    // The raw similarity of a zero vector with anything is 1, yet the cosine metric gives distance
    // 1 for such a pair. The metric must therefore handle zero rows itself: one minus this value
    // would be 0.
    EXPECT_EQ(cosine_similarity<double>(zero, x), 1.0);
    EXPECT_EQ(cosine_similarity<double>({}, {}), 1.0);
    EXPECT_EQ(squared_distance<double>({}, {}), 0.0);
}

// ---- point-to-rows and points-by-centres kernels -------------------------------------

namespace {

// Both bodies of the 256-bit kernels must give the same bits.
template <class T>
class SqKernels : public ::testing::Test {};
using FloatTypes = ::testing::Types<float, double>;
// Registers each typed test below once for float and once for double, with TypeParam naming the
// element type.
TYPED_TEST_SUITE(SqKernels, FloatTypes);

// Fused accumulation over j ascending from +0.
template <class T>
T fused_reference(const T* a, std::ptrdiff_t sa, const T* b, std::ptrdiff_t sb, std::size_t d) {
    // Strides count elements and are signed, hence the cast of j before multiplying; an unsigned
    // product with a negative stride would wrap. With d = 0 the loop does not run and the result
    // is +0.
    T s = T(0);
    for (std::size_t j = 0; j < d; ++j) {
        const T diff = a[static_cast<std::ptrdiff_t>(j) * sa] - b[static_cast<std::ptrdiff_t>(j) * sb];
        s = std::fma(diff, diff, s);
    }
    return s;
}

}  // namespace

TYPED_TEST(SqKernels, PairwiseBodiesGiveIdenticalBits) {
    using T = TypeParam;
    if (!have_avx_fma()) GTEST_SKIP() << "no AVX and FMA";
    for (std::size_t d : {0u, 3u, 4u, 7u, 8u, 15u, 16u, 31u, 32u, 33u, 65u, 200u}) {
        const auto a = random_values<T>(d, 21 + d), b = random_values<T>(d, 22 + d);
        const T x = sq_distance_avx(a.data(), b.data(), d, SqBody::avx_fma);
        const T y = sq_distance_avx(a.data(), b.data(), d, SqBody::portable);
        EXPECT_TRUE(same_bits(x, y)) << "d=" << d;
        // The two bodies must agree bit for bit, but the reference keeps a single running sum
        // while the kernel may spread its terms over lanes, so here only closeness is required.
        EXPECT_NEAR(x, fused_reference(a.data(), 1, b.data(), 1, d), 1e-4 * (1 + x));
    }
}

TYPED_TEST(SqKernels, PointToRowsInEveryLayout) {
    using T = TypeParam;
    constexpr std::size_t W = kBlockWidth<T>;
    // With W = 4, for instance, n is 15: three full blocks and rows 12 to 14 left over for the
    // partial one.
    const std::size_t n = 3 * W + 3;  // full blocks and a partial one
    for (std::size_t d : {4u, 5u, 12u, 19u, 40u}) {
        const auto values = random_values<T>(n * d, 31 + d);
        const auto p = random_values<T>(d, 32 + d);
        // Element (i, j) moves to j * n + i, so stepping down a column advances by 1 and stepping
        // along a row by n. The second view below uses exactly these strides.
        std::vector<T> fortran(n * d);
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < d; ++j) fortran[j * n + i] = values[i * d + j];
        // Each row is stored back to front. The third view starts at element d - 1 and steps by
        // -1, which undoes the reversal.
        std::vector<T> reversed_cols(n * d);
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < d; ++j) reversed_cols[i * d + (d - 1 - j)] = values[i * d + j];
        // The three views describe the same logical matrix, so one reference computed from values
        // serves for each. What changes is the memory layout, and with it the way the kernel reads
        // the rows.
        const MatrixView<T> layouts[] = {
            MatrixView<T>::row_major(values.data(), n, d),                 // row-contiguous
            {fortran.data(), n, d, 1, static_cast<std::ptrdiff_t>(n)},     // column-major
            {reversed_cols.data() + (d - 1), n, d, static_cast<std::ptrdiff_t>(d), -1},  // gathered
        };
        for (std::size_t l = 0; l < 3; ++l) {
            const MatrixView<T>& view = layouts[l];
            std::vector<T> fast(n), portable(n);
            if (have_avx_fma()) {
                sq_distances_to_rows_avx<T>(p, view, d, fast, n, SqBody::avx_fma);
                sq_distances_to_rows_avx<T>(p, view, d, portable, n, SqBody::portable);
                for (std::size_t i = 0; i < n; ++i)
                    EXPECT_TRUE(same_bits(fast[i], portable[i])) << "layout " << l << " d=" << d << " i=" << i;
            } else {
                // Without AVX and FMA the call leaves the body to the default argument, and the
                // reference checks below still apply to its result.
                sq_distances_to_rows_avx<T>(p, view, d, portable, n);
            }
            for (std::size_t i = 0; i < n; ++i) {
                const T ref = fused_reference(p.data(), 1, values.data() + i * d, 1, d);
                if (l == 1 && i >= n - n % W) {
                    // The partial block of a column-major view adds unfused squares.
                    T s = 0;
                    // Plain multiply and add, rounding twice per term, in contrast to the fused
                    // reference. Using ref for these last n % W rows would not match to the bit.
                    for (std::size_t j = 0; j < d; ++j) s += (p[j] - values[i * d + j]) * (p[j] - values[i * d + j]);
                    EXPECT_TRUE(same_bits(portable[i], s));
                } else if (l != 0) {
                    // Full column-major blocks and gathered blocks handle one column at a time, so
                    // each row gets the same ascending fused sum as the reference and equal bits
                    // can be demanded.
                    EXPECT_TRUE(same_bits(portable[i], ref)) << "layout " << l << " i=" << i;
                } else {
                    // Contiguous rows are not held to the reference's order of addition, so the
                    // comparison is within a tolerance.
                    EXPECT_NEAR(portable[i], ref, 1e-4 * (1 + ref));
                }
            }
        }
    }
}

TYPED_TEST(SqKernels, PointToRowsEdgeCases) {
    using T = TypeParam;
    constexpr std::size_t W = kBlockWidth<T>;
    // Gathered layout with n = 0: nothing written, the scratch still grows.
    std::vector<T> data(20 * 3, T(1));
    const MatrixView<T> strided{data.data(), 20, 10, 3, 2};  // column stride 2: gathered
    std::vector<T> p(10, T(0)), none;
    sq_distances_to_rows_avx<T>(p, strided, 10, none, 0);
    // Room for one block of W rows by 10 columns. The check is a lower bound because the scratch
    // outlives a call and may already be larger from wider rows.
    EXPECT_GE(row_block_scratch_size<T>(), W * 10);
    // d = 0 with the scalar form gives zeros; d = 3 adds unfused squares.
    std::vector<T> out(4, T(9));
    const std::vector<T> rows = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    // The output starts at 9, so the zeros checked next must really have been written. The point
    // has ten coordinates, more than the d = 0 in use, and that is accepted.
    sq_distances_to_rows_scalar<T>(p, MatrixView<T>::row_major(rows.data(), 4, 3), 0, out, 4);
    EXPECT_EQ(out, std::vector<T>(4, T(0)));
    sq_distances_to_rows_scalar<T>(std::span<const T>(p).first(3), MatrixView<T>::row_major(rows.data(), 4, 3), 3, out, 4);
    // The point is all zeros and the second row is 4, 5, 6, so the squares add up to 77.
    EXPECT_EQ(out[1], T(16 + 25 + 36));
    EXPECT_EQ(sq_distance_small<T>(std::vector<T>{1, 2}, std::vector<T>{3, 5}, 2), T(13));
    // A run shorter than d raises Panic instead of being read past its end.
    EXPECT_THROW(sq_distance_small<T>(std::vector<T>{1}, std::vector<T>{3, 5}, 2), Panic);
}

TYPED_TEST(SqKernels, ParallelPointToRowsMatchesOnePiece) {
    using T = TypeParam;
    // One dimension on each side of the limit of 3, so both the scalar and the block kernel are
    // compared with the parallel call.
    for (std::size_t d : {2u, 9u}) {
        const std::size_t n = 5000;
        const auto values = random_values<T>(n * d, 41 + d);
        const auto p = random_values<T>(d, 42);
        const auto view = MatrixView<T>::row_major(values.data(), n, d);
        std::vector<T> par(n), serial(n);
        par_sq_distances_to_rows<T>(p, view, d, par);
        // The serial reference must pick its kernel by the same limit as the parallel function.
        // The scalar form adds unfused squares, so choosing the other one could differ in the last
        // bits.
        if (d <= 3)
            sq_distances_to_rows_scalar<T>(p, view, d, serial, n);
        else
            sq_distances_to_rows_avx<T>(p, view, d, serial, n);
        EXPECT_EQ(std::memcmp(par.data(), serial.data(), n * sizeof(T)), 0);
    }
}

TYPED_TEST(SqKernels, TablesAreTheSameWhateverTheSplitOrBody) {
    using T = TypeParam;
    struct Shape {
        // The shapes cover a single pair, odd remainders in n and k, many points with few centres,
        // few points with many centres, a dimension that uses the scalar form, and zero columns,
        // where the table must be filled with zeros.
        std::size_t n, k, d;
    } shapes[] = {{1, 1, 4}, {13, 7, 4}, {37, 19, 23}, {3000, 9, 16}, {5, 3000, 12}, {600, 70, 3}, {9, 4, 0}};
    for (const Shape& s : shapes) {
        const auto x = random_values<T>(s.n * s.d, 51 + s.n);
        const auto c = random_values<T>(s.k * s.d, 52 + s.k);
        // The centres as a transposed (column-major) view to exercise the strides.
        std::vector<T> ct(s.k * s.d);
        for (std::size_t i = 0; i < s.k; ++i)
            for (std::size_t j = 0; j < s.d; ++j) ct[j * s.k + i] = c[i * s.d + j];
        const auto data = MatrixView<T>::row_major(x.data(), s.n, s.d);
        const MatrixView<T> centres{ct.data(), s.k, s.d, 1, static_cast<std::ptrdiff_t>(s.k)};
        std::vector<T> table(s.n * s.k), kernel(s.n * s.k), portable(s.n * s.k);
        // Three routes to one result: the general entry point, the kernel called directly over the
        // whole table, and the entry point with the portable body forced. Dividing the work must
        // not show in the bits.
        sq_distance_table<T>(data, centres, s.d, table);
        if (s.d <= 3)
            sq_distance_table_scalar<T>(data, centres, s.d, kernel);
        else
            sq_distance_table_avx<T>(data, centres, s.d, kernel);
        sq_distance_table<T>(data, centres, s.d, portable, SqBody::portable);
        for (std::size_t i = 0; i < s.n; ++i)
            for (std::size_t q = 0; q < s.k; ++q) {
                // The table is row-major by point: the distance from point i to centre q is at i *
                // k + q.
                const std::size_t e = i * s.k + q;
                T ref;
                // The same limit of 3 decides how the reference rounds: separate multiply and add
                // up to three columns, fused steps above that.
                if (s.d <= 3) {
                    ref = T(0);
                    for (std::size_t j = 0; j < s.d; ++j) {
                        const T diff = x[i * s.d + j] - c[q * s.d + j];
                        ref = ref + diff * diff;
                    }
                } else {
                    ref = fused_reference(x.data() + i * s.d, 1, c.data() + q * s.d, 1, s.d);
                }
                // ASSERT stops at the first mismatch. The 3000 by 9 table alone has 27000 entries,
                // and a broken kernel would otherwise flood the log.
                ASSERT_TRUE(same_bits(table[e], ref)) << s.n << "x" << s.k << "x" << s.d << " at " << e;
                ASSERT_TRUE(same_bits(kernel[e], ref));
                ASSERT_TRUE(same_bits(portable[e], ref));
            }
    }
    // k = 0 writes nothing and fails nothing.
    std::vector<T> x(8, T(1)), empty;
    sq_distance_table<T>(MatrixView<T>::row_major(x.data(), 2, 4), MatrixView<T>::row_major(x.data(), 0, 4), 4, empty);
}

TEST(SqKernels, PackRowBlockZeroesMissingLanes) {
    const std::vector<double> v = {1, 2, 3, 4, 5, 6};
    // Filled with 7 beforehand, so the zeros expected in the unused lanes prove that the function
    // writes them and does not just leave them alone.
    std::vector<double> block(4 * 3, 7.0);
    pack_row_block<double>(MatrixView<double>::row_major(v.data(), 2, 3), 0, 2, 3, block);
    // The block is stored column by column, four lanes each: 1 and 4 are the first column of the
    // two rows, followed by two zeros for the missing rows.
    EXPECT_EQ(block, (std::vector<double>{1, 4, 0, 0, 2, 5, 0, 0, 3, 6, 0, 0}));
    // Starting at row 1 and asking for two rows would need a row 2, which a two-row view lacks.
    EXPECT_THROW(pack_row_block<double>(MatrixView<double>::row_major(v.data(), 2, 3), 1, 2, 3, block), Panic);
}

// ---- distance matrices ----------------------------------------------------------------

TEST(CondensedMatrix, IndexAndGet) {
    // Only pairs below the diagonal are stored, row after row. For i > j the position is i * (i -
    // 1) / 2 + j, so (3, 1) gives 3 + 1 = 4, and swapping the arguments finds the same slot.
    EXPECT_EQ(condensed_index(1, 0), 0u);
    EXPECT_EQ(condensed_index(2, 1), 2u);
    EXPECT_EQ(condensed_index(3, 1), 4u);
    EXPECT_EQ(condensed_index(1, 3), 4u);
    EXPECT_EQ(condensed_length(0), 0u);
    EXPECT_EQ(condensed_length(1), 0u);
    EXPECT_EQ(condensed_length(4), 6u);
    // The number of pairs for this count does not fit in size_t. Throwing matters, because a
    // wrapped length would lead to a buffer that is far too small.
    EXPECT_THROW(condensed_length(std::numeric_limits<std::size_t>::max()), std::bad_alloc);
    // Each value spells its own pair, 31 being row 3 and column 1, so a wrong index is visible in
    // the number returned. Four points need six entries.
    CondensedDistanceMatrix<double> m{{10, 20, 21, 30, 31, 32}, 4, false};
    EXPECT_EQ(m.get(3, 1), 31.0);
    EXPECT_EQ(m.get(1, 3), 31.0);
    // The diagonal is not stored, so get has to answer 0 itself instead of computing an index.
    EXPECT_EQ(m.get(2, 2), 0.0);
    EXPECT_THROW(m.get(5, 1), Panic);
}

namespace {

template <class T>
void check_fills_match_the_metric_objects(std::size_t n, std::size_t d, std::ptrdiff_t row_stride) {
    auto values = random_values<T>(n * static_cast<std::size_t>(row_stride), 61 + n + d, -1.0, 2.0);
    // Puts a zero in the first column of rows 0, 7, 14 and so on, which creates the zero pairs
    // that Canberra and Clark skip. With d = 1 it turns the whole row into a zero row, a special
    // case for the cosine metrics.
    for (std::size_t i = 0; i < n; i += 7) values[i * static_cast<std::size_t>(row_stride)] = T(0);
    const MatrixView<T> rows{values.data(), n, d, row_stride, 1};
    for (Metric m : kAllMetrics) {
        const Distance<T>& dist = distance_of<T>(m);
        const SquareDistanceMatrix<T> sq = fill_square_distance_matrix(rows, dist);
        const std::vector<T> cond = condensed_distances_from_rows(rows, dist);
        // The sizes are asserted first because the loops below index into both results.
        ASSERT_EQ(sq.values.size(), n * n);
        ASSERT_EQ(cond.size(), condensed_length(n));
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < n; ++j) {
                const std::size_t lo = std::min(i, j), hi = std::max(i, j);
                // The square matrix computes each pair with the lower row first and uses that
                // value on both sides of the diagonal. Swapping the arguments could change the
                // last bits for some metrics, so the order is part of what is checked.
                const T want = dist.distance(rows.row(lo), rows.row(hi));
                ASSERT_TRUE(same_bits(sq.at(i, j), want) || (std::isnan(want) && std::isnan(sq.at(i, j))))
                    << static_cast<int>(m) << " (" << i << "," << j << ")";
                if (i > j) {
                    // The condensed form passes the higher row first, the opposite of the square
                    // form. Its expected value is therefore computed anew instead of reusing want.
                    const T c = dist.distance(rows.row(i), rows.row(j));
                    ASSERT_TRUE(same_bits(cond[condensed_index(i, j)], c) || (std::isnan(c) && std::isnan(cond[condensed_index(i, j)])))
                        << static_cast<int>(m) << " [" << i << "," << j << "]";
                }
            }
    }
}

}  // namespace

// The fills inline the metric bodies (and split the cosine norms out); every
// value must still be the metric object's own.
TEST(DistanceFills, SameBitsAsTheMetricObjects) {
    check_fills_match_the_metric_objects<float>(150, 13, 13);
    // The last argument is the row stride. Where it exceeds d, as 16 does here with 13 columns,
    // the padding holds random values that would alter the results if they were read.
    check_fills_match_the_metric_objects<double>(150, 13, 16);
    check_fills_match_the_metric_objects<float>(70, 40, 41);
    check_fills_match_the_metric_objects<float>(60, 32, 35);  // an even count of vector blocks
    check_fills_match_the_metric_objects<double>(60, 32, 32);
    check_fills_match_the_metric_objects<double>(3, 1, 1);
}

TEST(DistanceFills, SmallCounts) {
    // The points (0, 0), (3, 4), (6, 8) and (9, 12) lie 5 apart on a line. The condensed order is
    // (1,0), (2,0), (2,1), (3,0), (3,1), (3,2), giving 5, 10, 5, 15, 10, 5.
    const std::vector<double> v = {0, 0, 3, 4, 6, 8, 9, 12};
    const auto& e = distance_of<double>(Metric::euclidean);
    EXPECT_EQ(condensed_distances_from_rows(MatrixView<double>::row_major(v.data(), 4, 2), e),
              (std::vector<double>{5, 10, 5, 15, 10, 5}));
    const auto one = fill_square_distance_matrix(MatrixView<double>::row_major(v.data(), 1, 2), e);
    EXPECT_EQ(one.values, std::vector<double>{0.0});
    EXPECT_TRUE(condensed_distances_from_rows(MatrixView<double>::row_major(v.data(), 1, 2), e).empty());
    EXPECT_TRUE(fill_square_distance_matrix(MatrixView<double>::row_major(v.data(), 0, 2), e).values.empty());
}

namespace {

// Every value of the row forms, for every metric, against the metric
// object's own call with the same first run: the row forms choose the body
// once per call and inline it, the object once per pair.
template <class T>
void check_row_forms_match_the_metric_objects(std::size_t n, std::size_t d, std::ptrdiff_t row_stride,
                                              std::size_t point_length) {
    // The caller must pass n of at least 6, because rows 2 and 4 are used as sources below and the
    // gathered list contains row 5.
    auto values = random_values<T>(n * static_cast<std::size_t>(row_stride), 83 + n + d, -1.0, 2.0);
    for (std::size_t i = 0; i < n; i += 7) values[i * static_cast<std::size_t>(row_stride)] = T(0);
    // Row 5 is not one of the zeroed rows, so the data holds a NaN row beside rows starting with
    // zero. The NaN must stay in the results that involve row 5.
    if (n > 5 && d > 0) values[5 * static_cast<std::size_t>(row_stride)] = std::numeric_limits<T>::quiet_NaN();
    const MatrixView<T> rows{values.data(), n, d, row_stride, 1};
    std::vector<T> point = random_values<T>(point_length, 97 + d, 0.0, 1.0);
    // The list is unsorted, names row 3 twice and includes the first, the last and the NaN row.
    // Results must follow the caller's order, repeats included.
    const std::vector<std::uint32_t> others = {3, 0, static_cast<std::uint32_t>(n - 1), 5, 3};
    // Accepts any NaN for a NaN, since the sign and payload may depend on how the body was
    // inlined.
    auto same = [](T got, T want) { return same_bits(got, want) || (std::isnan(got) && std::isnan(want)); };
    for (Metric m : kAllMetrics) {
        const Distance<T>& dist = distance_of<T>(m);
        const RowDistances<T> row_distances(rows, dist);
        std::vector<T> out(n);
        // The range is half open and starts at row 1. Results are packed from the front of out,
        // which is why row j is found at j - 1.
        row_distances.from_point(point, 1, n, out.data());
        for (std::size_t j = 1; j < n; ++j)
            ASSERT_TRUE(same(out[j - 1], dist.distance(point, rows.row(j))))
                << static_cast<int>(m) << " point, row " << j;
        // Here the source is a row of the matrix, and the range includes row 2 itself, so the
        // distance of a row to itself is compared as well.
        row_distances(2, 0, n, out.data());
        for (std::size_t j = 0; j < n; ++j)
            ASSERT_TRUE(same(out[j], dist.distance(rows.row(2), rows.row(j))))
                << static_cast<int>(m) << " row 2, row " << j;
        row_distances.gather(4, others.data(), others.size(), out.data());
        for (std::size_t k = 0; k < others.size(); ++k)
            ASSERT_TRUE(same(out[k], dist.distance(rows.row(4), rows.row(others[k]))))
                << static_cast<int>(m) << " row 4, other " << others[k];
    }
}

}  // namespace

// A point longer than the rows is compared on their common prefix, one
// shorter on its own length, as the metric objects compare runs.
TEST(DistanceRows, SameBitsAsTheMetricObjects) {
    check_row_forms_match_the_metric_objects<float>(40, 13, 13, 13);
    check_row_forms_match_the_metric_objects<double>(40, 13, 16, 13);
    check_row_forms_match_the_metric_objects<double>(40, 2, 2, 2);
    check_row_forms_match_the_metric_objects<float>(40, 3, 5, 3);
    check_row_forms_match_the_metric_objects<double>(40, 32, 35, 32);
    // The point has 11 coordinates against 8 columns, so its last three must be ignored; the next
    // call has 5 against 8, so the last three columns are.
    check_row_forms_match_the_metric_objects<double>(40, 8, 8, 11);
    check_row_forms_match_the_metric_objects<float>(40, 8, 9, 5);
}

// ---- Gamma routines ------------------------------------------------------------------

TEST(GammaRoutines, LnGammaMatchesScipy) {
    // scipy.special.gammaln where Gamma(x) > 0.
    const std::pair<double, double> cases[] = {
        {0.5, 0.5723649429247},          {1.0, 0.0},
        {1.5, -0.12078223763524526},     {2.0, 0.0},
        {2.5, 0.2846828704729192},       {3.7, 1.428072326665388},
        {7.25, 7.0521854507385395},      {10.0, 12.801827480081469},
        {33.3, 82.60372358165493},       {100.0, 359.1342053695754},
        {171.5, 709.1431630309283},      {0.75, 0.20328095143129538},
        {0.1, 2.252712651734206},        {0.01, 4.599479878042022},
        {1e-05, 11.512919692895826},     {-1.5, 0.860047015376481},
        {-3.25, -0.6231534513209985},
    };
    // The bound grows with the size of the expected value, and its constant part covers x = 1 and
    // x = 2, where the logarithm is exactly 0.
    for (const auto& [x, want] : cases) EXPECT_NEAR(ln_gamma(x), want, 1e-12 * (1 + std::fabs(want))) << x;
    // Gamma is negative between -1 and 0 and between -3 and -2, so its logarithm is not real and
    // the result is NaN, not the logarithm of the absolute value. At -1.5 and -3.25 Gamma is
    // positive, which is why those appear in the table.
    EXPECT_TRUE(std::isnan(ln_gamma(-0.5)));
    EXPECT_TRUE(std::isnan(ln_gamma(-2.5)));
    EXPECT_EQ(ln_gamma(0.0), std::numeric_limits<double>::infinity());
    EXPECT_TRUE(std::isnan(ln_gamma(std::nan(""))));
}

TEST(GammaRoutines, RegularizedLowerGammaMatchesScipy) {
    // scipy.special.gammainc(a, x).
    const double cases[][3] = {
        {0.5, 0.1, 0.34527915398142317},   {0.5, 1.0, 0.8427007929497151},
        {0.5, 2.25, 0.9661051464753108},   {1.0, 0.5, 0.3934693402873665},
        {1.0, 3.0, 0.950212931632136},     {2.5, 1.0, 0.15085496391539038},
        {2.5, 3.5, 0.7793596920632894},    {2.5, 7.0, 0.9843905838997331},
        {5.0, 2.0, 0.052653017343711125},  {5.0, 6.0, 0.7149434996833688},
        {5.0, 12.0, 0.992399609318933},    {10.0, 8.0, 0.28337574127298903},
        {10.0, 11.0, 0.6594893575343392},  {10.0, 20.0, 0.9950045876916924},
        {20.0, 15.0, 0.12478121503252496}, {20.0, 25.0, 0.8664251659143496},
        {3.0, 4.0, 0.7618966944464556},    {0.25, 0.01, 0.34818645276048427},
        {1.5, 0.001, 2.3774053651950578e-05}, {7.5, 40.0, 0.9999999999301534},
    };
    for (const auto& c : cases)
        EXPECT_NEAR(regularized_lower_gamma(c[0], c[1]), c[2], 1e-10 * c[2] + 1e-13) << c[0] << ", " << c[1];
    EXPECT_EQ(regularized_lower_gamma(2.0, 0.0), 0.0);
    // The integral from 0 has no mass at or below zero, so a negative x gives 0 and not an error.
    // NaN must not fall into that case, as the next line checks.
    EXPECT_EQ(regularized_lower_gamma(2.0, -1.0), 0.0);
    EXPECT_TRUE(std::isnan(regularized_lower_gamma(2.0, std::nan(""))));
    // P(1/2, x^2) = erf(x).
    for (double x : {0.1, 0.7, 1.3, 2.9}) EXPECT_NEAR(regularized_lower_gamma(0.5, x * x), std::erf(x), 1e-11);
}

TEST(GammaRoutines, FitAndItsErrors) {
    // std::get throws when the variant holds a Gamma, so an input that is accepted by mistake
    // fails the test instead of comparing an empty message.
    auto message = [](const std::variant<Gamma, LibraryError>& r) {
        return std::get<LibraryError>(r).message;
    };
    const std::vector<double> two = {2.0};
    // A single value has no spread to estimate a shape from, and the result is alpha = 1. Beta is
    // a rate, so 0.5 keeps the mean alpha / beta at the observed 2.
    const Gamma g = std::get<Gamma>(Gamma::fit(two));
    EXPECT_EQ(g.alpha, 1.0);
    EXPECT_EQ(g.beta, 0.5);
    EXPECT_EQ(message(Gamma::fit({})), "Gamma::fit: data must not be empty");
    EXPECT_EQ(message(Gamma::fit(std::vector<double>{1.0, 0.0})), "Gamma::fit: all data values must be positive");
    EXPECT_EQ(message(Gamma::fit(std::vector<double>{1.0, -2.0})), "Gamma::fit: all data values must be positive");
    // Infinity counts as positive and passes the check on the data. The failure comes later, from
    // the parameters computed with it, hence the different message.
    EXPECT_EQ(message(Gamma::fit(std::vector<double>{1.0, std::numeric_limits<double>::infinity()})),
              "Gamma::new: alpha and beta must be positive");
    EXPECT_EQ(std::get<LibraryError>(Gamma::create(0.0, 1.0)).kind, LibraryError::Kind::InvalidInput);
    // Unlike 0, a NaN shape is accepted by create, so a successful result does not prove that the
    // parameters are numbers.
    EXPECT_TRUE(std::holds_alternative<Gamma>(Gamma::create(std::nan(""), 1.0)));
    // A sample from Gamma(shape 3, rate 2): the closed form lands near the truth.
    std::mt19937_64 gen(7);
    // The standard distribution takes a scale as its second argument while Gamma stores a rate, so
    // 0.5 here corresponds to the beta of 2 expected below.
    std::gamma_distribution<double> dist(3.0, 0.5);
    std::vector<double> xs(20000);
    for (auto& x : xs) x = dist(gen);
    const Gamma fit = std::get<Gamma>(Gamma::fit(xs));
    // The bounds leave room for sampling error, and also for standard libraries that turn the same
    // seed into different gamma samples.
    EXPECT_NEAR(fit.alpha, 3.0, 0.15);
    EXPECT_NEAR(fit.beta, 2.0, 0.12);
}
