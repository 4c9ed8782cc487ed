// Small numeric routines every k-means body shares: the norms behind the
// relative convergence test, weighted row sums, the condensed pair index and
// centre rows.
#pragma once

#include <cstddef>
#include <span>

#include "core/data.hpp"
#include "core/error.hpp"
#include "math/sqdist.hpp"

namespace vorq {

// Squared Euclidean distance of two runs over d values: unfused for d <= 3,
// four 256-bit lane accumulators with fused multiply-adds for d >= 4 (the
// same order as the distance kernels).
template <class T>
T row_sq_distance(const T* a, const T* b, std::size_t d);

// acc[l] = w * x[l] + acc[l]: fused for d >= 4 (a fused value is the same
// from a 256-bit lane or from std::fma, so the body changes speed only),
// a separate multiply and add for d <= 3.
template <class T>
void scaled_add(T* acc, T w, const T* x, std::size_t d, SqBody body = SqBody::automatic);

// sqrt of the sum of squares of all entries, row by row.
template <class T>
T frobenius_norm(const Matrix<T>& c);

// sqrt of the sum over rows of |a_i - b_i|^2; b must have a's shape.
template <class T>
T center_shift(const Matrix<T>& a, const Matrix<T>& b);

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

// The relative test of the bodies: only for tol > 0; the shift is divided by
// the old norm unless that norm is 0; a NaN shift never converges.
template <class T>
bool converged(T shift, T old_norm, T tol) {
    if (!(tol > T(0))) return false;
    const T relative = old_norm == T(0) ? shift : shift / old_norm;
    return relative <= tol;
}

}  // namespace vorq
