#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "cluster/hierarchical/geometric_linkage.hpp"
#include "cluster/hierarchical/incremental_nn_chain.hpp"
#include "core/error.hpp"
#include "math/scalar.hpp"

using namespace vorq;

namespace {

template <class T>
std::vector<T> mean(const std::vector<T>& a, std::uint64_t wa, const std::vector<T>& b,
                    std::uint64_t wb) {
    return weighted_mean_of_two<T>(std::span<const T>(a), wa, std::span<const T>(b), wb);
}

template <class T>
bool same_bits(T a, T b) {
    return std::memcmp(&a, &b, sizeof(T)) == 0;
}

// The reference of every element: two roundings for d <= 3, one fused
// multiply-add for longer vectors, whatever the block an element falls in.
template <class T>
void expect_reference_bits(std::size_t d) {
    std::vector<T> a(d), b(d + 3);
    for (std::size_t i = 0; i < d + 3; ++i) {
        if (i < d) a[i] = static_cast<T>(std::sin(1.0 + 0.37 * i) * 1e3);
        b[i] = static_cast<T>(std::cos(2.0 + 0.91 * i) * 7.0);
    }
    const std::uint64_t wa = 3, wb = 7;
    const T total = static_cast<T>(wa) + static_cast<T>(wb);
    const T ra = static_cast<T>(wa) / total, rb = static_cast<T>(wb) / total;
    const std::vector<T> out = mean(a, wa, b, wb);
    ASSERT_EQ(out.size(), d);
    for (std::size_t i = 0; i < d; ++i) {
        const T first = a[i] * ra;
        T want;
        if (d <= 3) {
            const T second = b[i] * rb;
            want = second + first;
        } else {
            want = std::fma(b[i], rb, first);
        }
        EXPECT_TRUE(same_bits(out[i], want)) << "d=" << d << " i=" << i;
    }
}

}  // namespace

TEST(WeightedMeanOfTwo, WorkedValues) {
    EXPECT_TRUE(mean<double>({}, 1, {}, 1).empty());
    EXPECT_EQ(mean<double>({1, 2}, 1, {3, 4}, 3), (std::vector<double>{2.5, 3.5}));
    EXPECT_EQ(mean<float>({0, 4, 8, 12, 16}, 5, {2, 6, 10, 14, 18, 99}, 5),
              (std::vector<float>{1, 5, 9, 13, 17}));
}

TEST(WeightedMeanOfTwo, RoundingPerLengthIsBitExact) {
    for (std::size_t d : {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 70}) {
        expect_reference_bits<float>(d);
        expect_reference_bits<double>(d);
    }
}

TEST(WeightedMeanOfTwo, ShortSecondVectorIsAnInvariantFailure) {
    try {
        mean<double>({1, 2, 3}, 1, {1, 2}, 1);
        FAIL() << "no panic";
    } catch (const Panic& p) {
        EXPECT_EQ(p.message(), "assertion failed: v1.len() >= d && v2.len() >= d");
    }
}

TEST(IncrementalRules, TwoPointsAtDistanceTwo) {
    using G = GeometricLinkage;
    const double a[1] = {0}, b[1] = {2};
    const auto check = [&]<G L>(double value, double height, double statistic, double factor) {
        using R = IncrementalRules<L, double>;
        const typename R::Cluster q{a, 1, 1.0, 0.0}, c{b, 1, 1.0, 0.0};
        EXPECT_EQ(R::value(q, c, 1), value);
        EXPECT_EQ(R::height(q, c, 1), height);
        if (L != G::centroid) {
            EXPECT_EQ(R::statistic(q, c, 1), statistic);
        }
        EXPECT_EQ(R::limit_factor(1), factor);
    };
    check.operator()<G::average>(4, 4, 1, 1);
    check.operator()<G::centroid>(4, 2, 0, 1);
    check.operator()<G::ward>(2, 2, 2, 8);
    check.operator()<G::minimum_sum_squares>(2, 2, 2, 2);
    check.operator()<G::minimum_variance>(1, 2, 1, 4);
    check.operator()<G::minimum_variance_increase>(1, 2, 1, 16);
}

TEST(IncrementalRules, SkipRadii) {
    using G = GeometricLinkage;
    const double a[1] = {0}, b[1] = {0};
    const double inf = std::numeric_limits<double>::infinity();
    // Ward with a single-point candidate: 2t, t = (2 / 1)·best.
    using W = IncrementalRules<G::ward, double>;
    EXPECT_EQ(W::skip_radius(3.0, {a, 1, 1.0, 0.0}, {b, 1, 1.0, 0.0}), 12.0);
    // Not above the spreads: nothing can be skipped.
    using S = IncrementalRules<G::minimum_sum_squares, double>;
    EXPECT_EQ(S::skip_radius(1.0, {a, 2, 2.0, 0.5}, {b, 2, 2.0, 0.5}), inf);
    EXPECT_TRUE(std::isnan(S::skip_radius(std::nan(""), {a, 2, 2.0, 0.5}, {b, 2, 2.0, 0.5})));
}
