#include <gtest/gtest.h>

#include <cmath>
#include <limits>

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
    EXPECT_TRUE(converged(0.5, 0.0, 0.5));    // a zero old norm compares the undivided shift
    EXPECT_FALSE(converged(0.5, 0.0, 0.0));   // tol 0 disables the test
    EXPECT_FALSE(converged(std::nan(""), 1.0, 1.0));
    EXPECT_TRUE(converged(1.0, 4.0, 0.25));
}
