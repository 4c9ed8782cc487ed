#include "cluster/kmeans/util.hpp"

#include "core/interrupt.hpp"
#include "core/memory.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <vector>

#include "math/sqdist.hpp"

namespace vorq {


template <class T>
T row_sq_distance(const T* a, const T* b, std::size_t d) {
    if (d <= 3) return sq_distance_small(std::span<const T>(a, d), std::span<const T>(b, d), d);
    return sq_distance_avx(a, b, d);
}

template <class T>
ScaledValue<T> row_sq_distance_scaled(const T* a, const T* b, std::size_t d) {
    const auto half_difference = [&](std::size_t c) { return a[c] * T(0.5) - b[c] * T(0.5); };
    T largest = T(0);
    for (std::size_t c = 0; c < d; ++c) largest = std::max(largest, std::fabs(half_difference(c)));
    if (!(largest > T(0))) return {T(0), 0};
    const int e = unit_exponent(largest);
    const PowerOfTwo<T> down(-std::int64_t{e});
    T sum = T(0);
    for (std::size_t c = 0; c < d; ++c) {
        const T h = down(half_difference(c));
        sum = sum + h * h;
    }
    return {sum, 2 * (std::int64_t{e} + 1)};
}

namespace {

// sqrt of the sum over the rows i of a of row_sq_distance(a_i, b(i)). Where
// that sum leaves the range while the differences are finite and not all 0,
// the rows are measured again as copies scaled by the power of two 2^-e that
// brings the largest difference into [1, 2): the same operations on values
// 2^-e times as large, so the root is the one of the rows at any magnitude
// where both sums stay in range.
template <class T, class RowB>
T root_of_square_sum(const Matrix<T>& a, RowB b) {
    const std::size_t d = a.n_cols;
    T total = T(0);
    for (std::size_t i = 0; i < a.n_rows; ++i) {
        count_row_work(2 * d);
        total = total + row_sq_distance(a.row(i).data(), b(i), d);
    }
    if (square_sum_in_range(total) || std::isnan(total)) return std::sqrt(total);
    T m = T(0);
    for (std::size_t i = 0; i < a.n_rows; ++i) {
        const T* x = a.row(i).data();
        const T* y = b(i);
        for (std::size_t c = 0; c < d; ++c) m = std::max(m, std::fabs(x[c] - y[c]));
    }
    // An infinite difference makes the sum rightly infinite.
    if (!(m > T(0)) || !(m <= std::numeric_limits<T>::max())) return std::sqrt(total);
    const int e = unit_exponent(m);
    std::vector<T> copies(2 * d);
    T scaled = T(0);
    for (std::size_t i = 0; i < a.n_rows; ++i) {
        const T* x = a.row(i).data();
        const T* y = b(i);
        if (e < 0) {
            // Differences all below 1 scaled up: a coordinate far above them,
            // equal in both rows, would pass the largest number at 2^e. The
            // differences are finite, and scaling them after the subtraction
            // gives the bits of the scaled rows' differences wherever those
            // stay finite (the second half of `copies` stays 0).
            for (std::size_t c = 0; c < d; ++c) copies[c] = x[c] - y[c];
            scale_by_power_of_two(copies.data(), d, -e, copies.data());
        } else {
            scale_by_power_of_two(x, d, -e, copies.data());
            scale_by_power_of_two(y, d, -e, copies.data() + d);
        }
        scaled = scaled + row_sq_distance(copies.data(), copies.data() + d, d);
    }
    return times_power_of_two(std::sqrt(scaled), e);
}

}  // namespace

template <class T>
T frobenius_norm(const Matrix<T>& c) {
    // x - 0 is x exactly, so the distance to a zero row is the row's sum of squares.
    const std::vector<T> zeros = zeroed_vector_polled<T>(c.n_cols, &throw_if_interrupted);
    return root_of_square_sum(c, [&](std::size_t) { return zeros.data(); });
}

template <class T>
T center_shift(const Matrix<T>& a, const Matrix<T>& b) {
    VORQ_ASSERT(b.n_cols >= a.n_cols, "assertion failed: v1.len() >= d && v2.len() >= d");
    VORQ_ASSERT(b.n_rows >= a.n_rows, "index out of range for the matrix rows");
    return root_of_square_sum(a, [&](std::size_t i) { return b.row(i).data(); });
}

template <class T>
std::vector<T> row_mean(const T* rows, std::size_t n, std::size_t d) {
    std::vector<T> mean = zeroed_vector_polled<T>(d, &throw_if_interrupted);
    if (n == 0) return mean;
    // Scaled by 2^-e every value is below 2 in magnitude, so a column's sum
    // stays below 2n; values more than the type's range below the largest
    // may lose bits there, which no mean of theirs could have kept.
    const int e = largest_unit_exponent(std::span<const T>(rows, checked_mul(n, d)));
    const PowerOfTwo<T> down(-static_cast<std::int64_t>(e)), up(e);
    for (std::size_t i = 0; i < n; ++i) {
        count_row_work(d);
        const T* x = rows + i * d;
        for (std::size_t c = 0; c < d; ++c) mean[c] = mean[c] + down(x[c]);
    }
    const T count_n = static_cast<T>(n);
    for (T& m : mean) m = up(m / count_n);
    return mean;
}

template <class T>
T centre_spread(const Matrix<T>& c) {
    const std::vector<T> mean = row_mean(c.values.data(), c.n_rows, c.n_cols);
    return root_of_square_sum(c, [&](std::size_t) { return mean.data(); });
}

template float row_sq_distance<float>(const float*, const float*, std::size_t);
template double row_sq_distance<double>(const double*, const double*, std::size_t);
template ScaledValue<float> row_sq_distance_scaled<float>(const float*, const float*, std::size_t);
template ScaledValue<double> row_sq_distance_scaled<double>(const double*, const double*, std::size_t);
template float frobenius_norm<float>(const Matrix<float>&);
template double frobenius_norm<double>(const Matrix<double>&);
template float center_shift<float>(const Matrix<float>&, const Matrix<float>&);
template double center_shift<double>(const Matrix<double>&, const Matrix<double>&);
template std::vector<float> row_mean<float>(const float*, std::size_t, std::size_t);
template std::vector<double> row_mean<double>(const double*, std::size_t, std::size_t);
template float centre_spread<float>(const Matrix<float>&);
template double centre_spread<double>(const Matrix<double>&);

}  // namespace vorq
