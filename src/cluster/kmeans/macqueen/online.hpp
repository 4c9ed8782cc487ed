// Helpers shared by the online k-means bodies (MacQueen and both
// Hartigan-Wong forms): one point at a time, with running cluster sums and
// counts from which a touched centre is rebuilt at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "cluster/kmeans/util.hpp"
#include "core/data.hpp"

namespace vorq::online {

// Row i of the data as a contiguous run of d values: in place when the view's
// rows are contiguous, otherwise copied into a scratch row allocated once.
template <class T>
class PointRows {
public:
    explicit PointRows(const MatrixView<T>& data)
        : data_(data), in_place_(data.is_row_contiguous()), scratch_(in_place_ ? 0 : data.n_cols) {}

    const T* operator()(std::size_t i) {
        if (in_place_) return data_.ptr + static_cast<std::ptrdiff_t>(i) * data_.row_stride;
        detail::copy_view_row(data_, i, std::span<T>(scratch_));
        return scratch_.data();
    }

private:
    const MatrixView<T>& data_;
    bool in_place_;
    std::vector<T> scratch_;
};

// Squared distance of x to row j of the centres, in the row-kernel order.
template <class T>
T distance_to(const Matrix<T>& centres, std::size_t j, const T* x) {
    return row_sq_distance(matrix_row(centres, j).data(), x, centres.n_cols);
}

template <class T>
void subtract_row(Matrix<T>& sums, std::size_t j, const T* x) {
    const std::span<T> s = matrix_row_mut(sums, j);
    for (std::size_t t = 0; t < s.size(); ++t) s[t] = s[t] - x[t];
}

template <class T>
void add_row(Matrix<T>& sums, std::size_t j, const T* x) {
    const std::span<T> s = matrix_row_mut(sums, j);
    for (std::size_t t = 0; t < s.size(); ++t) s[t] = s[t] + x[t];
}

// Centre j := sums row j times the reciprocal of the count (count >= 1): one
// division, then one product per coordinate.
template <class T>
void recentre(Matrix<T>& centres, const Matrix<T>& sums, std::size_t j, std::uint64_t count) {
    const T r = T(1) / static_cast<T>(count);
    const std::span<const T> s = matrix_row(sums, j);
    const std::span<T> c = matrix_row_mut(centres, j);
    for (std::size_t t = 0; t < s.size(); ++t) c[t] = s[t] * r;
}

// The final cost: squared distances of the points to their centres, added in
// point order from +0.
template <class T>
T within_cluster_cost(const MatrixView<T>& data, const Matrix<T>& centres,
                      std::span<const std::uint64_t> labels) {
    PointRows<T> rows(data);
    T cost = T(0);
    for (std::size_t i = 0; i < labels.size(); ++i)
        cost = cost + distance_to(centres, static_cast<std::size_t>(labels[i]), rows(i));
    return cost;
}

// The relative centre-shift stop of the bodies (tol > 0 only).
template <class T>
bool shift_converged(const Matrix<T>& centres, const Matrix<T>& before, T tol) {
    return converged(center_shift(centres, before), frobenius_norm(before), tol);
}

}  // namespace vorq::online
