#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <utility>
#include <vector>

#include "cluster/reference_point.hpp"

using namespace vorq;

namespace {

template <class T>
ReferencePoint<T> point_of(const std::vector<T>& x, std::size_t d, AboutOrigin about = AboutOrigin::mean) {
    return reference_point(MatrixView<T>::row_major(x.data(), x.size() / d, d), about);
}

// n rows of 3 columns about `offset`: blobs of spread about 10, the same
// every run.
template <class T>
std::vector<T> rows_about(std::size_t n, double offset) {
    std::mt19937_64 g(7);
    std::normal_distribution<double> normal;
    std::vector<T> x(n * 3);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t t = 0; t < 3; ++t)
            x[i * 3 + t] = static_cast<T>(offset + 8.0 * static_cast<double>((i * 7 + t) % 5) + normal(g));
    return x;
}

template <class T>
void far_values_leave_the_reference_alone(double offset, double far) {
    const std::size_t n = 1500, d = 3;
    const std::vector<T> x = rows_about<T>(n, offset);
    const ReferencePoint<T> plain = point_of(x, d);
    ASSERT_TRUE(plain.far_rows.empty());
    T lo = x[1], hi = x[1];
    for (std::size_t i = 0; i < n; ++i) {
        lo = std::min(lo, x[i * d + 1]);
        hi = std::max(hi, x[i * d + 1]);
    }
    // One far value, two in one column, one at either end, one in two
    // columns of a row.
    using Far = std::vector<std::pair<std::size_t, std::size_t>>;
    const std::vector<Far> layouts{{{7, 1}}, {{7, 1}, {900, 1}}, {{900, 1}, {7, 1}}, {{7, 1}, {7, 2}}};
    for (const Far& layout : layouts) {
        std::vector<T> y = x;
        for (std::size_t f = 0; f < layout.size(); ++f)
            y[layout[f].first * d + layout[f].second] = static_cast<T>(f == 1 && layout[f].first == 7 ? far : -far);
        std::vector<std::size_t> rows;
        for (const auto& [row, column] : layout) rows.push_back(row);
        std::sort(rows.begin(), rows.end());
        rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
        const ReferencePoint<T> got = point_of(y, d);
        EXPECT_EQ(got.far_rows, rows) << offset << " " << far << " " << layout.size();
        EXPECT_EQ(got.m[0], plain.m[0]);
        if (layout.back().second != 2) {
            EXPECT_EQ(got.m[2], plain.m[2]);
        }
        // The far column is measured from the other rows.
        EXPECT_GE(got.m[1], lo) << offset << " " << far;
        EXPECT_LE(got.m[1], hi) << offset << " " << far;
        EXPECT_NEAR(got.m[1], plain.m[1], hi - lo);
    }
}

}  // namespace

TEST(ReferencePoint, FarValuesDoNotDecideAColumn) {
    // A far value would set its column's range, so its unit, and round the
    // point to 0, leaving the other rows at the offset.
    far_values_leave_the_reference_alone<double>(1e8, 1e250);
    far_values_leave_the_reference_alone<double>(1e6, 1e20);
    far_values_leave_the_reference_alone<double>(0.0, 1e20);
    far_values_leave_the_reference_alone<float>(1e4, 9.97e36);
    far_values_leave_the_reference_alone<float>(1e3, 1e8);
}

TEST(ReferencePoint, OrdinaryColumnsKeepEveryRow) {
    // Skewed and heavy-tailed columns, ties, a column that is all one value
    // but a few rows, and data too few for an inner spread: no row is far.
    const std::size_t n = 5000;
    std::mt19937_64 g(3);
    std::exponential_distribution<double> exponential;
    std::lognormal_distribution<double> lognormal(0.0, 1.5);
    std::student_t_distribution<double> student(3.0);
    std::vector<double> x(n * 4);
    for (std::size_t i = 0; i < n; ++i) {
        x[i * 4 + 0] = 1e6 + exponential(g);
        x[i * 4 + 1] = lognormal(g);
        x[i * 4 + 2] = std::round(student(g));
        x[i * 4 + 3] = i % 97 == 0 ? 100.0 : 0.0;
    }
    EXPECT_TRUE(point_of(x, 4).far_rows.empty());
    const std::vector<double> few{1.0, 2.0, 1e300, 3.0, -1e300, 4.0, 5.0};
    EXPECT_TRUE(point_of(few, 1).far_rows.empty());
}

namespace {

// n rows of 2 columns of spread about 20 (twelve groups), at `offset` in
// column 0 and about 0 in column 1.
template <class T>
std::vector<T> sensor_rows(std::size_t n, double offset) {
    std::mt19937_64 g(11);
    std::normal_distribution<double> normal(0.0, 1.5);
    std::vector<T> x(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        const double centre = -10.0 + 20.0 * static_cast<double>(i % 12) / 11.0;
        x[i * 2 + 0] = static_cast<T>(offset + centre + normal(g));
        x[i * 2 + 1] = static_cast<T>(centre + normal(g));
    }
    return x;
}

template <class T>
void a_fill_value_decides_no_point(double offset) {
    const std::size_t n = 5000;
    const std::vector<T> x = sensor_rows<T>(n, offset);
    for (const AboutOrigin about : {AboutOrigin::mean, AboutOrigin::keep}) {
        const ReferencePoint<T> plain = point_of(x, 2, about);
        ASSERT_TRUE(plain.far_rows.empty());
        // Near the rows' mean: within half their range's power of two, 16.
        EXPECT_NEAR(plain.m[0], offset, 8.0) << offset;
        EXPECT_EQ(plain.m[1], T(0)) << offset;
        // One fill row: at 0 (150 spreads away), at -offset, at 1e5
        // spreads, at the float32 fill value, in either column.
        for (const double fill : {0.0, -offset, 2e6, 9.97e36})
            for (const std::size_t column : {0, 1})
                for (const std::size_t row : {std::size_t{0}, n / 2, n - 1}) {
                    if (fill == 0.0 && column == 1) continue;  // an ordinary value there
                    std::vector<T> y = x;
                    y[row * 2 + column] = static_cast<T>(fill);
                    const ReferencePoint<T> got = point_of(y, 2, about);
                    EXPECT_EQ(got.m, plain.m) << offset << " " << fill << " " << column << " " << row;
                    EXPECT_EQ(got.far_rows, std::vector<std::size_t>{row}) << offset << " " << fill;
                }
        // A fill 25 spreads below the rows is kept in the mean, which it
        // moves by a tenth, and coarsens the grid to four spreads at most:
        // m stays within two spreads (34) of the other rows' point.
        std::vector<T> y = x;
        y[2 * 100] = static_cast<T>(offset - 500.0);
        const ReferencePoint<T> near = point_of(y, 2, about);
        EXPECT_TRUE(near.far_rows.empty()) << offset;
        EXPECT_NEAR(near.m[0], plain.m[0], 34.0) << offset;
        EXPECT_EQ(near.m[1], plain.m[1]) << offset;
    }
}

}  // namespace

TEST(ReferencePoint, AFillValueDecidesNoPoint) {
    a_fill_value_decides_no_point<float>(3000.0);
    a_fill_value_decides_no_point<float>(1e5);
    a_fill_value_decides_no_point<double>(3000.0);
    a_fill_value_decides_no_point<double>(1e9);
}

TEST(ReferencePoint, ColumnsAboutTheOriginKeepIt) {
    // For sums, a column whose point lies within its rows' range of 0 keeps
    // 0: one that crosses 0, one of positive values reaching close to it
    // ([1, 10]), one about 0 with a fill row far out, and one crossing 0
    // with too few rows for a spread. For products, the rounded mean.
    const std::size_t n = 400;
    std::vector<double> x(n * 4);
    for (std::size_t i = 0; i < n; ++i) {
        const double u = static_cast<double>((i * 37) % n) / static_cast<double>(n);
        x[i * 4 + 0] = -3.0 + 8.0 * u;
        x[i * 4 + 1] = 1.0 + 9.0 * u;
        x[i * 4 + 2] = i == 5 ? 3000.0 : 2.0 * u - 1.2;
        x[i * 4 + 3] = 50.0 + u;
    }
    const ReferencePoint<double> sums = point_of(x, 4, AboutOrigin::keep);
    EXPECT_EQ(sums.m, (std::vector<double>{0.0, 0.0, 0.0, 50.5}));
    EXPECT_TRUE(sums.moved);
    const ReferencePoint<double> products = point_of(x, 4, AboutOrigin::mean);
    EXPECT_EQ(products.m, (std::vector<double>{0.0, 8.0, 0.0, 50.5}));
    // Every column's spread reaching 0: nothing moves.
    std::vector<double> about(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        about[i * 2 + 0] = x[i * 4 + 0];
        about[i * 2 + 1] = x[i * 4 + 2];
    }
    const ReferencePoint<double> none = point_of(about, 2, AboutOrigin::keep);
    EXPECT_FALSE(none.moved);
    EXPECT_EQ(none.m, (std::vector<double>{0.0, 0.0}));
    const std::vector<float> few{-1.0f, 2.0f, 1000.0f, 1001.0f};
    EXPECT_EQ(point_of(few, 2, AboutOrigin::keep).m, (std::vector<float>{0.0f, 0.0f}));
}

TEST(ReferencePoint, MovesAreExactOrSaidNotToBe) {
    // Rows at 3,000 on a 2^-8 grid with a fill row at 0 move exactly; a
    // fill whose move would round keeps its column at 0 (the NN-chains'
    // search allows for the moves' rounding at the rows' largest magnitude).
    std::vector<float> x = sensor_rows<float>(600, 3000.0);
    for (float& v : x) v = std::round(v * 256.0f) / 256.0f;
    std::vector<float> fill = x;
    fill[2 * 17] = 0.0f;
    const ReferencePoint<float> moved = move_to_reference_point(fill, 600, 2);
    EXPECT_TRUE(moved.moved);
    EXPECT_TRUE(moved.exact);
    EXPECT_EQ(moved.m, (std::vector<float>{3000.0f, 0.0f}));
    EXPECT_EQ(fill[2 * 17], -3000.0f);
    EXPECT_EQ(fill[2 * 3], x[2 * 3] - 3000.0f);
    std::vector<float> far = x;
    far[2 * 17] = 9.97e36f;
    const ReferencePoint<float> kept = move_to_reference_point(far, 600, 2);
    EXPECT_FALSE(kept.moved);
    EXPECT_EQ(far[2 * 3], x[2 * 3]);
    // Values from 4 to 4.3 and one ordinary row at 1 + 2^-52, whose move
    // rounds: moved, and said not exact.
    std::vector<double> near(300);
    for (std::size_t i = 0; i < near.size(); ++i) near[i] = 4.0 + std::ldexp(static_cast<double>(i), -10);
    near[100] = 1.0 + std::ldexp(1.0, -52);
    const ReferencePoint<double> rounds = move_to_reference_point(near, 300, 1);
    EXPECT_TRUE(rounds.moved);
    EXPECT_TRUE(rounds.far_rows.empty());
    EXPECT_FALSE(rounds.exact);
}

namespace {

// n rows of d columns at `offset` (spread about 20), a block of fill rows
// [begin, begin + length) at `fill` in column `column`, read through a view
// of the given layout: the block's rows, and only they, are far, in every
// column position and width (whole registers of columns, columns left
// over, views whose columns are not next to one another).
template <class T>
void a_block_of_fill_rows_is_far(std::size_t d, std::size_t column, bool row_major, double fill) {
    const std::size_t n = 600, begin = 100, length = 60;
    std::mt19937_64 g(5 + d);
    std::normal_distribution<double> normal(0.0, 1.5);
    std::vector<T> x(n * d);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t t = 0; t < d; ++t)
            x[i * d + t] = static_cast<T>(3000.0 + 20.0 * static_cast<double>((i * 5 + t) % 7) / 6.0 + normal(g));
    for (std::size_t i = begin; i < begin + length; ++i) x[i * d + column] = static_cast<T>(fill);
    std::vector<T> stored = x;
    MatrixView<T> view = MatrixView<T>::row_major(stored.data(), n, d);
    if (!row_major) {
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t t = 0; t < d; ++t) stored[t * n + i] = x[i * d + t];
        view = MatrixView<T>{stored.data(), n, d, 1, static_cast<std::ptrdiff_t>(n)};
    }
    std::vector<std::size_t> block(length);
    for (std::size_t i = 0; i < length; ++i) block[i] = begin + i;
    const ReferencePoint<T> got = reference_point(view, AboutOrigin::mean);
    EXPECT_EQ(got.far_rows, block) << d << " " << column << " " << row_major << " " << fill;
    EXPECT_NEAR(got.m[column], 3000.0, 20.0) << d << " " << column << " " << row_major << " " << fill;
}

}  // namespace

TEST(ReferencePoint, ABlockOfFillRowsIsFarInAnyColumn) {
    for (const auto& [d, column] : std::vector<std::pair<std::size_t, std::size_t>>{
             {1, 0}, {2, 1}, {3, 2}, {4, 3}, {5, 4}, {8, 6}, {9, 1}, {9, 8}, {16, 13}})
        for (const bool row_major : {true, false}) {
            a_block_of_fill_rows_is_far<float>(d, column, row_major, 9.96921e36);
            a_block_of_fill_rows_is_far<float>(d, column, row_major, -3.4e38);
            a_block_of_fill_rows_is_far<double>(d, column, row_major, 9.96921e36);
            a_block_of_fill_rows_is_far<double>(d, column, row_major, -1e300);
        }
}

TEST(ReferencePoint, LargestIsTheLargestRowLessThePoint) {
    // The largest magnitude of a row less m, as that difference rounds: the
    // k-means bodies take from it whether the moved rows reach far. Rows at
    // 1e17 with one at -9.2e18 (below 2^63, beyond it less m), at 3,000 with
    // a fill row, and with a column about the origin.
    const auto check = [](std::vector<float> x, std::size_t d, AboutOrigin about) {
        const ReferencePoint<float> p = point_of(x, d, about);
        ASSERT_TRUE(p.moved);
        float largest = 0.0f;
        for (std::size_t i = 0; i < x.size(); ++i) largest = std::max(largest, std::abs(x[i] - p.m[i % d]));
        EXPECT_EQ(p.largest, largest) << x.size() / d << " " << d;
    };
    std::vector<float> x = sensor_rows<float>(600, 3000.0);
    check(x, 2, AboutOrigin::keep);
    x[2 * 40] = 9.97e36f;
    check(x, 2, AboutOrigin::keep);
    x[2 * 40] = -3.4e38f;
    check(x, 2, AboutOrigin::mean);
    std::vector<float> high = sensor_rows<float>(600, 0.0);
    for (float& v : high) v = 1e17f + v * 1e12f;
    high[2 * 7 + 1] = -9.2e18f;
    check(high, 2, AboutOrigin::keep);
}
