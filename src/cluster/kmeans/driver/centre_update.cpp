#include "cluster/kmeans/driver/centre_update.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "cluster/kmeans/util.hpp"
#include "core/error.hpp"
#include "math/sqdist.hpp"

namespace vorq {

template <class T>
T update_means(Matrix<T>& centres, const Matrix<row_sum_t<T>>& sums, const std::vector<std::uint64_t>& counts,
               bool with_shift, std::vector<T>& buffer, CentreMoves<T>* moves) {
    const std::size_t k = centres.n_rows, d = centres.n_cols;
    VORQ_ASSERT(counts.size() == k && sums.values.size() == k * d &&
                    (moves == nullptr || moves->moves.size() == k),
                "centre update inputs differ in size");
    buffer.resize(d);
    if (moves != nullptr) {
        moves->max_move = T(0);
        moves->second_max_move = T(0);
        moves->max_move_center = 0;
    }
    T acc = T(0);
    for (std::size_t j = 0; j < k; ++j) {
        if (counts[j] == 0) {
            if (moves != nullptr) moves->moves[j] = T(0);
            continue;
        }
        mean_from_sum(sums.values.data() + j * d, counts[j], buffer.data(), d);
        T* row = centres.values.data() + j * d;
        if (moves == nullptr) {
            if (with_shift) acc = acc + row_sq_distance(buffer.data(), row, d);
            if (d != 0) std::memcpy(row, buffer.data(), d * sizeof(T));
            continue;
        }
        const T m2 = row_sq_distance(buffer.data(), row, d);
        if (d != 0) std::memcpy(row, buffer.data(), d * sizeof(T));
        const T m = std::sqrt(m2);
        if (with_shift) acc = acc + m * m;
        moves->moves[j] = m;
        if (m > moves->max_move) {
            moves->second_max_move = moves->max_move;
            moves->max_move = m;
            moves->max_move_center = j;
        } else if (m > moves->second_max_move) {
            moves->second_max_move = m;
        }
    }
    return acc;
}

template <class T>
bool scale_to_unit_length(T* row, std::size_t d) {
    const T q = dot_product(row, row, d);
    if (!square_sum_in_range(q)) {
        // Overflowed or underflowed squares: the row is brought to its
        // largest coordinate in [1, 2) first, exactly, which leaves its
        // direction as it was and makes the unit row the one of the row at
        // any magnitude where q stays in range.
        T m = T(0);
        bool finite = true;
        for (std::size_t c = 0; c < d; ++c) {
            finite = finite && std::isfinite(row[c]);
            m = std::max(m, std::fabs(row[c]));
        }
        if (finite && m > T(0)) {
            scale_by_power_of_two(row, d, -unit_exponent(m), row);
            scale_in_place(row, T(1) / std::sqrt(dot_product(row, row, d)), d);
            return true;
        }
    }
    if (!(q > T(0))) return false;
    const T root = std::sqrt(q);
    scale_in_place(row, T(1) / root, d);
    return true;
}

template <class T>
T update_unit_means(Matrix<T>& centres, const Matrix<row_sum_t<T>>& sums, const std::vector<std::uint64_t>& counts,
                    bool with_shift, std::vector<T>& buffer) {
    const std::size_t k = centres.n_rows, d = centres.n_cols;
    VORQ_ASSERT(counts.size() == k && sums.values.size() == k * d, "centre update inputs differ in size");
    buffer.resize(d);
    T acc = T(0);
    for (std::size_t j = 0; j < k; ++j) {
        T* row = centres.values.data() + j * d;
        if (counts[j] == 0) {
            if (with_shift) acc = acc + row_sq_distance(row, row, d);
            continue;
        }
        mean_from_sum(sums.values.data() + j * d, counts[j], buffer.data(), d);
        scale_to_unit_length(buffer.data(), d);
        if (with_shift) acc = acc + row_sq_distance(buffer.data(), row, d);
        if (d != 0) std::memcpy(row, buffer.data(), d * sizeof(T));
    }
    return acc;
}

template bool scale_to_unit_length<float>(float*, std::size_t);
template bool scale_to_unit_length<double>(double*, std::size_t);
template float update_unit_means<float>(Matrix<float>&, const Matrix<double>&, const std::vector<std::uint64_t>&,
                                        bool, std::vector<float>&);
template double update_unit_means<double>(Matrix<double>&, const Matrix<double>&,
                                          const std::vector<std::uint64_t>&, bool, std::vector<double>&);
template float update_means<float>(Matrix<float>&, const Matrix<double>&, const std::vector<std::uint64_t>&, bool,
                                   std::vector<float>&, CentreMoves<float>*);
template double update_means<double>(Matrix<double>&, const Matrix<double>&, const std::vector<std::uint64_t>&,
                                     bool, std::vector<double>&, CentreMoves<double>*);

}  // namespace vorq
