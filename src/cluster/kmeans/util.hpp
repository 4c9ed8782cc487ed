// Small numeric routines every k-means body shares: the measures behind the
// relative convergence test, weighted row sums, the condensed pair index and
// centre rows.
#pragma once

#include <cmath>
#include <cstddef>
#include <limits>
#include <span>
#include <vector>

#include "core/data.hpp"
#include "core/error.hpp"
#include "math/scaled_add.hpp"
#include "math/scaling.hpp"
#include "math/sqdist.hpp"

namespace vorq {

// Squared Euclidean distance of two runs over d values: unfused for d <= 3,
// four 256-bit lane accumulators with fused multiply-adds for d >= 4 (the
// same order as the distance kernels).
template <class T>
T row_sq_distance(const T* a, const T* b, std::size_t d);

// The squared distance of two finite runs as value * 2^exponent, for where
// row_sq_distance passes the largest number: the halved rows' differences
// (finite for every pair of finite values) scaled by the power of two that
// brings the largest into [1, 2), so the value lies in [1, 4d]. A difference
// more than the type's range below the largest adds nothing there, as it
// adds nothing to the true sum at its digits. {0, 0} for equal runs.
template <class T>
ScaledValue<T> row_sq_distance_scaled(const T* a, const T* b, std::size_t d);

// out[c] = sum[c] * (1 / total) rounded to T: the mean of the rows (or the
// weighted mean) whose sum in S, row_sum_t<T>, is `sum` and whose count (or
// total weight) is `total`. Double rows keep the arithmetic of a double sum;
// float rows are rounded to float once, from the double mean.
template <class T, class S>
void mean_from_sum(const S* sum, S total, T* out, std::size_t d) {
    const S r = S(1) / total;
    for (std::size_t c = 0; c < d; ++c) out[c] = static_cast<T>(sum[c] * r);
}
template <class T, class S>
void mean_from_sum(const S* sum, std::uint64_t count, T* out, std::size_t d) {
    mean_from_sum(sum, static_cast<S>(count), out, d);
}

// Whether a sum of squares can be used as it is: finite, and at least
// kNormSumLow, the margin above the least normal number below which the
// squares that rounded among the subnormal numbers may have lost digits that
// matter (as the cosine kernel's norm sums). Outside, the values it came
// from are better measured as copies scaled by the power of two that brings
// their largest magnitude into [1, 2) (unit_exponent): exact, but for
// values it takes below the normal range, so the sums of squares of such a
// copy are those of the values times 4^-e.
template <class T>
bool square_sum_in_range(T s) {
    return s >= kNormSumLow<T> && s <= std::numeric_limits<T>::max();
}

// sqrt of the sum of squares of all entries, row by row. Where that sum
// leaves the range the entries are scaled by a power of two first, so that
// the norm at 2^j times the centres is 2^j times the norm.
template <class T>
T frobenius_norm(const Matrix<T>& c);

// sqrt of the sum over rows of |a_i - b_i|^2; b must have a's shape. Kept
// in range as frobenius_norm is.
template <class T>
T center_shift(const Matrix<T>& a, const Matrix<T>& b);

// The mean of n rows of d values (row-major; zeros for no rows), formed on
// the values times the power of two that brings their largest magnitude
// into [1, 2) and brought back, so that no sum passes the largest number:
// the plain mean's bits wherever its sums stay in range, and 2^j times them
// for the rows times 2^j.
template <class T>
std::vector<T> row_mean(const T* rows, std::size_t n, std::size_t d);

// The spread of the centres: the Frobenius norm of the rows about their own
// mean (row_mean), kept in range as frobenius_norm is. It moves with the
// centres' shape alone, not with where the data sit.
template <class T>
T centre_spread(const Matrix<T>& c);

// Position of the pair {i, j}, i != j, in a strictly lower-triangular array.
inline std::size_t condensed_index(std::size_t i, std::size_t j) {
    VORQ_ASSERT(i != j, "assertion failed: a != b");
    const std::size_t a = i > j ? i : j, b = i > j ? j : i;
    return a * (a - 1) / 2 + b;
}

template <class T>
std::span<const T> matrix_row(const Matrix<T>& m, std::size_t i) {
    VORQ_ASSERT(i < m.n_rows, "index out of range for the matrix rows");
    return m.row(i);
}
template <class T>
std::span<T> matrix_row_mut(Matrix<T>& m, std::size_t i) {
    VORQ_ASSERT(i < m.n_rows, "index out of range for the matrix rows");
    return m.row(i);
}

// The relative test of the bodies: only for tol > 0; the shift divided by
// the scale it is measured against (StopRules::spread_before). A scale of 0
// (centres that all coincide) leaves nothing to be relative to: only a
// shift of 0 converges there, as a shift in data units against tol would
// make the stop depend on the data's unit. A NaN shift never converges.
template <class T>
bool converged(T shift, T scale, T tol) {
    if (!(tol > T(0))) return false;
    if (scale == T(0)) return shift == T(0);
    return shift / scale <= tol;
}

}  // namespace vorq
