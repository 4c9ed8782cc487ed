// Helpers shared by the online k-means bodies (MacQueen and both
// Hartigan-Wong forms): one point at a time, with running cluster sums and
// counts from which a touched centre is rebuilt at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "cluster/kmeans/driver/centre_update.hpp"
#include "cluster/kmeans/driver/stop_rules.hpp"
#include "cluster/kmeans/result.hpp"
#include "cluster/kmeans/util.hpp"
#include "core/chunks.hpp"
#include "core/data.hpp"
#include "core/error.hpp"
#include "core/interrupt.hpp"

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

// Row j of the running sums (kept in row_sum_t<T>) less or plus x.
template <class S, class T>
void subtract_row(Matrix<S>& sums, std::size_t j, const T* x) {
    const std::span<S> s = matrix_row_mut(sums, j);
    vorq::subtract_row(s.data(), x, s.size());
}

template <class S, class T>
void add_row(Matrix<S>& sums, std::size_t j, const T* x) {
    const std::span<S> s = matrix_row_mut(sums, j);
    vorq::add_row(s.data(), x, s.size());
}

// Centre j := the mean of sums row j (count >= 1): one division, then one
// product per coordinate.
template <class T, class S>
void recentre(Matrix<T>& centres, const Matrix<S>& sums, std::size_t j, std::uint64_t count) {
    const std::span<const S> s = matrix_row(sums, j);
    const std::span<T> c = matrix_row_mut(centres, j);
    mean_from_sum(s.data(), count, c.data(), s.size());
}

// Every centre that has members := the mean of its members. The bodies call
// it once, before their first sweep: seeded centres are not means, and the
// sweeps rebuild only the centres of clusters a point enters or leaves, so
// without it a cluster nothing leaves would end away from its mean. An empty
// cluster has no mean and keeps its seeded centre.
template <class T, class S>
void recentre_all(Matrix<T>& centres, const Matrix<S>& sums,
                  std::span<const std::uint64_t> counts) {
    for (std::size_t j = 0; j < counts.size(); ++j)
        if (counts[j] != 0) recentre(centres, sums, j, counts[j]);
}

// How a touched centre is rebuilt: from the running sums (recentre), or,
// for rows that need_member_means, from its members, read again (their
// labels already moved), as every Lloyd form forms its means there.
template <class T>
class Recentre {
public:
    Recentre(const MatrixView<T>& data, std::optional<bool> known)
        : data_(data), from_members_(rows_need_member_means(data, known)) {}

    template <class S>
    void operator()(Matrix<T>& centres, const Matrix<S>& sums, std::span<const std::uint64_t> labels,
                    std::size_t j, std::uint64_t count) const {
        if (from_members_)
            member_means(data_, labels, centres, j);
        else
            recentre(centres, sums, j, count);
    }

    // Every centre that has members, as recentre_all.
    template <class S>
    void all(Matrix<T>& centres, const Matrix<S>& sums, std::span<const std::uint64_t> labels,
             std::span<const std::uint64_t> counts) const {
        if (from_members_)
            member_means(data_, labels, centres);
        else
            recentre_all(centres, sums, counts);
    }

private:
    MatrixView<T> data_;
    bool from_members_;
};

// The final cost: squared distances of the points to their centres, added in
// point order from +0.
template <class T>
T within_cluster_cost(const MatrixView<T>& data, const Matrix<T>& centres,
                      std::span<const std::uint64_t> labels) {
    PointRows<T> rows(data);
    T cost = T(0);
    for (std::size_t i = 0; i < labels.size(); ++i) {
        if (i % 1024 == 0) throw_if_interrupted();  // after the last sweep's stop test
        cost = cost + distance_to(centres, static_cast<std::size_t>(labels[i]), rows(i));
    }
    return cost;
}

// The result of the online bodies: value_a is the cost of the final labels
// against the final centres.
template <class T>
KMeansResult<T> online_result(const MatrixView<T>& data, Matrix<T> centres, std::vector<std::uint64_t> labels,
                              std::uint64_t n_iter) {
    const T cost = within_cluster_cost(data, centres, std::span<const std::uint64_t>(labels));
    return kmeans_result(std::move(centres), std::move(labels), n_iter, std::optional<T>(cost));
}

// The loop of the online bodies after their opening pass (iteration 1):
// `sweep()` visits the points once, moving them and rebuilding the centres
// they touch, and returns how many moved. The first sweep starts from the
// means (recentre_all). Stops on the relative shift over a sweep (tol > 0
// only), after a sweep that moved nothing, or when n_iter reaches max_iter;
// `head` is polled before every sweep. Returns n_iter.
template <class T, class S, class Sweep>
Result<std::uint64_t> sweep_until_settled(const StopRules<T>& stop, Poll head, Matrix<T>& centres,
                                          const Matrix<S>& sums, std::span<const std::uint64_t> counts,
                                          const Recentre<T>& rebuild, std::span<const std::uint64_t> labels,
                                          Sweep&& sweep) {
    std::uint64_t iter = 1;
    std::optional<Matrix<T>> before;
    while (stop.iterates()) {
        if (auto text = poll(head)) return error_text(std::move(*text));
        if (stop.tests_shift()) before = centres;
        if (iter == 1) rebuild.all(centres, sums, labels, counts);
        const std::uint64_t moved = sweep();
        iter += 1;
        if (stop.tests_shift() && stop.shift_converged(center_shift(centres, *before), stop.spread_before(*before)))
            break;
        if (stop.settled(moved, iter)) break;
    }
    return iter;
}

}  // namespace vorq::online
