#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "cluster/kmeans/util.hpp"

using namespace vorq;

TEST(KMeansUtil, NormsOnBothPaths) {
    Matrix<float> a(std::vector<float>{1, 2, 3, 4}, 1, 4);
    EXPECT_EQ(frobenius_norm(a), std::sqrt(30.0f));
    Matrix<double> b(std::vector<double>{1, 2, 2}, 1, 3);
    EXPECT_EQ(frobenius_norm(b), 3.0);
    EXPECT_EQ(frobenius_norm(Matrix<double>(0, 5)), 0.0);
    EXPECT_EQ(frobenius_norm(Matrix<double>(4, 0)), 0.0);
    // The fused order: for d >= 4 the sum is a chain of fused multiply-adds
    // over 4 lane accumulators; check against that order for a width of 37.
    std::vector<double> v(37);
    for (std::size_t j = 0; j < v.size(); ++j) v[j] = 0.1 * static_cast<double>(j) + 1.0 / 3.0;
    double acc[4][4] = {};
    std::size_t j = 0;
    for (; j + 16 <= v.size(); j += 16)
        for (int q = 0; q < 4; ++q)
            for (int l = 0; l < 4; ++l) acc[q][l] = std::fma(v[j + 4 * q + l], v[j + 4 * q + l], acc[q][l]);
    double lane[4];
    for (int l = 0; l < 4; ++l) lane[l] = (acc[0][l] + acc[1][l]) + (acc[2][l] + acc[3][l]);
    for (; j + 4 <= v.size(); j += 4)
        for (int l = 0; l < 4; ++l) lane[l] = std::fma(v[j + l], v[j + l], lane[l]);
    double r = (lane[0] + lane[2]) + (lane[1] + lane[3]);
    for (; j < v.size(); ++j) r = std::fma(v[j], v[j], r);
    EXPECT_EQ(frobenius_norm(Matrix<double>(v, 1, 37)), std::sqrt(r));
}

TEST(KMeansUtil, ShiftIsSymmetricAndZeroOnItself) {
    Matrix<float> a(std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 2, 5);
    Matrix<float> b(std::vector<float>{0.5f, 2, 3, 4, 5, 6, 7, 8, 9, 11}, 2, 5);
    EXPECT_EQ(center_shift(a, a), 0.0f);
    EXPECT_EQ(center_shift(a, b), center_shift(b, a));
    EXPECT_EQ(center_shift(a, b), std::sqrt(1.25f));
    Matrix<double> n(std::vector<double>{std::numeric_limits<double>::quiet_NaN(), 0}, 1, 2);
    EXPECT_TRUE(std::isnan(frobenius_norm(n)));
}

TEST(KMeansUtil, TinyShiftOfHugeCentres) {
    // Squares of the shift underflow while a coordinate, equal in both
    // centres, is far above it: the shift is measured all the same.
    const double big = std::ldexp(1.0, 600), tiny = std::ldexp(1.0, -560);
    Matrix<double> a(std::vector<double>{big, 0.0}, 1, 2);
    Matrix<double> b(std::vector<double>{big, tiny}, 1, 2);
    EXPECT_EQ(center_shift(a, b), tiny);
    EXPECT_EQ(center_shift(b, a), tiny);
    const float bigf = std::ldexp(1.0f, 100), tinyf = std::ldexp(1.0f, -75);
    Matrix<float> af(std::vector<float>{bigf, 0.0f, 1.0f}, 1, 3);
    Matrix<float> bf(std::vector<float>{bigf, tinyf, 1.0f}, 1, 3);
    EXPECT_EQ(center_shift(af, bf), tinyf);
}

TEST(KMeansUtil, CondensedIndexAndConvergence) {
    EXPECT_EQ(condensed_index(0, 1), 0u);
    EXPECT_EQ(condensed_index(1, 0), 0u);
    EXPECT_EQ(condensed_index(2, 0), 1u);
    EXPECT_EQ(condensed_index(2, 1), 2u);
    EXPECT_EQ(condensed_index(3, 0), 3u);
    EXPECT_EQ(condensed_index(9, 8), 10u * 9u / 2u - 1u);  // n(n-1)/2 - 1 for n = 10
    EXPECT_THROW(condensed_index(4, 4), Panic);
    // A zero scale (coinciding centres): only a zero shift converges, at any unit.
    EXPECT_FALSE(converged(0.5, 0.0, 0.5));
    EXPECT_TRUE(converged(0.0, 0.0, 0.5));
    EXPECT_FALSE(converged(0.0, 0.0, 0.0));   // tol 0 disables the test
    EXPECT_FALSE(converged(std::nan(""), 1.0, 1.0));
    EXPECT_TRUE(converged(1.0, 4.0, 0.25));
}

TEST(KMeansUtil, SpreadIsTheNormAboutTheCentresMean) {
    // Rows 1 and 3 about their mean 2: sqrt(1 + 1), at any offset the
    // rows keep exactly.
    for (double offset : {0.0, 1e4, 1e12}) {
        Matrix<double> c(std::vector<double>{offset + 1, 5, offset + 3, 5}, 2, 2);
        EXPECT_EQ(centre_spread(c), std::sqrt(2.0)) << offset;
    }
    const std::vector<float> rows{1, -2, 3, 4, 5, 6};
    EXPECT_EQ(row_mean(rows.data(), 3, 2), (std::vector<float>{3, 8.0f / 3}));
    EXPECT_EQ(row_mean(rows.data(), 0, 2), (std::vector<float>{0, 0}));
    EXPECT_EQ(centre_spread(Matrix<double>(std::vector<double>{7, 7, 7, 7}, 2, 2)), 0.0);
    EXPECT_EQ(centre_spread(Matrix<double>(0, 3)), 0.0);
}

TEST(KMeansUtil, SpreadAndMeanWhereThePlainSumsOverflow) {
    // Three centres of 2^1021 and more: their plain column sums (4.5 and
    // 5.5 times 2^1022) pass the largest double, their mean and spread are
    // 2^1022 times those of the small ones.
    const std::vector<double> small{1, 2, 3, 2.5, 0.5, 1};
    std::vector<double> huge(small.size());
    for (std::size_t i = 0; i < small.size(); ++i) huge[i] = std::ldexp(small[i], 1022);
    ASSERT_FALSE(std::isfinite(huge[0] + huge[2] + huge[4]));
    ASSERT_FALSE(std::isfinite(huge[1] + huge[3] + huge[5]));
    const std::vector<double> m = row_mean(small.data(), 3, 2), mh = row_mean(huge.data(), 3, 2);
    for (std::size_t t = 0; t < 2; ++t) EXPECT_EQ(mh[t], std::ldexp(m[t], 1022));
    EXPECT_EQ(centre_spread(Matrix<double>(huge, 3, 2)),
              std::ldexp(centre_spread(Matrix<double>(small, 3, 2)), 1022));
}
