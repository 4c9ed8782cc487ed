#include "cluster/kmeans/driver/centre_update.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "cluster/kmeans/driver/state.hpp"
#include "cluster/kmeans/util.hpp"
#include "core/error.hpp"
#include "core/interrupt.hpp"
#include "math/scaling.hpp"
#include "math/sqdist.hpp"

namespace vorq {

template <class T>
bool rows_need_member_means(const MatrixView<T>& data, std::optional<bool> known) {
    if (known) return *known;
    const std::size_t n = data.n_rows, d = data.n_cols;
    // Rows without values hold no far value, however many they are: the
    // blocks below would walk 2^44 of them for nothing.
    if (d == 0) return false;
    constexpr T far = kFarMagnitude<T>;
    // Blocks of rows, each a run of values where the rows lie next to one
    // another (one loop the compiler widens), polled as work between blocks.
    constexpr std::size_t kBlock = 4096;
    for (std::size_t begin = 0; begin < n; begin += kBlock) {
        const std::size_t end = std::min(n, begin + kBlock);
        // Forms the compiler widens (a flag of the comparisons, or a select,
        // stays a value at a time or keeps an index): float ORs the
        // comparisons of magnitudes as 32-bit masks, double those of the
        // upper 32 bits of the magnitude, which hold the exponent (far is a
        // power of two, so a magnitude reaches it exactly where they do).
        std::int32_t seen = 0;
        const auto see = [&](T x) {
            if constexpr (sizeof(T) == 4) {
                seen |= -static_cast<std::int32_t>(std::fabs(x) >= far);
            } else {
                constexpr std::int32_t kFarHigh = static_cast<std::int32_t>(std::bit_cast<std::uint64_t>(far) >> 32);
                const std::int32_t high = static_cast<std::int32_t>(std::bit_cast<std::uint64_t>(x) >> 32) & 0x7fffffff;
                seen |= -static_cast<std::int32_t>(high >= kFarHigh);
            }
        };
        if (data.is_row_major()) {
            const T* x = data.ptr + begin * d;
            const std::size_t m = (end - begin) * d;
            for (std::size_t t = 0; t < m; ++t) see(x[t]);
        } else {
            for (std::size_t i = begin; i < end; ++i)
                for (std::size_t c = 0; c < d; ++c) see(data.at(i, c));
        }
        if (seen != 0) return true;
        count_work((end - begin) * row_work_units(d));
    }
    return false;
}

template <class T>
void member_means(const MatrixView<T>& data, std::span<const std::uint64_t> labels, Matrix<T>& out,
                  std::size_t only) {
    using S = row_sum_t<T>;
    const std::size_t n = data.n_rows, d = data.n_cols, k = out.n_rows;
    VORQ_ASSERT(labels.size() == n && out.n_cols == d, "member rows differ in size");
    const std::size_t kd = checked_mul(k, d);
    // Each column's range over the members first: its largest magnitude
    // sets the unit, in which every term is below 2 and the sum of n terms
    // below 2n; a term more than the type's range below it adds nothing
    // there, as it adds nothing to the mean at the mean's digits.
    std::vector<std::uint64_t> count(k, 0);
    std::vector<T> low(kd), high(kd);
    const bool all = only >= k;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t j = static_cast<std::size_t>(labels[i]);
        if (!all && j != only) continue;
        T* lo = low.data() + j * d;
        T* hi = high.data() + j * d;
        const bool first = count[j]++ == 0;
        for (std::size_t c = 0; c < d; ++c) {
            const T x = data.at(i, c);
            lo[c] = first ? x : std::min(lo[c], x);
            hi[c] = first ? x : std::max(hi[c], x);
        }
        count_row_work(d);
    }
    std::vector<int> unit(kd);
    for (std::size_t e = 0; e < kd; ++e) unit[e] = unit_exponent(std::max(std::fabs(low[e]), std::fabs(high[e])));
    std::vector<S> sum(kd, S(0));
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t j = static_cast<std::size_t>(labels[i]);
        if (!all && j != only) continue;
        for (std::size_t c = 0; c < d; ++c)
            sum[j * d + c] += static_cast<S>(times_power_of_two(data.at(i, c), -std::int64_t{unit[j * d + c]}));
        count_row_work(d);
    }
    for (std::size_t j = 0; j < k; ++j) {
        if (count[j] == 0) continue;
        const S members = static_cast<S>(count[j]);
        for (std::size_t c = 0; c < d; ++c) {
            const std::size_t e = j * d + c;
            // Equal members are their mean exactly, and a mean never leaves
            // its members' range, where the rounding of a sum could put it.
            out.values[e] = low[e] == high[e]
                                ? low[e]
                                : std::clamp(static_cast<T>(quotient_times_power_of_two(sum[e], members, unit[e])),
                                             low[e], high[e]);
        }
    }
}

namespace {

// The squared distance of two finite rows, held apart where it passes the
// largest number.
template <class T>
ScaledValue<T> scaled_sq_distance(const T* a, const T* b, std::size_t d) {
    const T plain = row_sq_distance(a, b, d);
    if (plain <= std::numeric_limits<T>::max() || std::isnan(plain)) return {plain, 0};
    return row_sq_distance_scaled(a, b, d);
}

}  // namespace

template <class T>
T update_means(Matrix<T>& centres, const Matrix<row_sum_t<T>>& sums, const std::vector<std::uint64_t>& counts,
               bool with_shift, std::vector<T>& buffer, CentreMoves<T>* moves, MemberRows<T>* members) {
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
    if (members != nullptr) {
        if (members->means.n_rows != k || members->means.n_cols != d) members->means = Matrix<T>(k, d);
        member_means(members->data, members->labels, members->means);
    }
    ScaledValue<T> acc{T(0), 0};
    for (std::size_t j = 0; j < k; ++j) {
        if (counts[j] == 0) {
            if (moves != nullptr) moves->moves[j] = T(0);
            continue;
        }
        const T* mean = buffer.data();
        if (members != nullptr)
            mean = members->means.values.data() + j * d;
        else
            mean_from_sum(sums.values.data() + j * d, counts[j], buffer.data(), d);
        T* row = centres.values.data() + j * d;
        if (moves == nullptr) {
            if (with_shift) acc = plus_scaled(acc, scaled_sq_distance(mean, row, d));
            if (d != 0) std::memcpy(row, mean, d * sizeof(T));
            continue;
        }
        const T m = scaled_root(scaled_sq_distance(mean, row, d));
        if (d != 0) std::memcpy(row, mean, d * sizeof(T));
        if (with_shift) acc = plus_scaled(acc, scaled_square(m));
        moves->moves[j] = m;
        if (m > moves->max_move) {
            moves->second_max_move = moves->max_move;
            moves->max_move = m;
            moves->max_move_center = j;
        } else if (m > moves->second_max_move) {
            moves->second_max_move = m;
        }
    }
    return scaled_root(acc);
}

namespace {

// row times s, a block of columns at a time.
template <class T>
void scale_in_counted_blocks(T* row, T s, std::size_t d) {
    for_counted_column_blocks(1, d, [&](std::size_t begin, std::size_t end) {
        scale_in_place(row + begin, s, end - begin);
    });
}

// The squared length of a row: one pass the kernel's order of sums keeps
// whole, counted at its width before it runs.
template <class T>
T counted_square_sum(const T* row, std::size_t d) {
    count_row_work(d);
    return dot_product(row, row, d);
}

}  // namespace

template <class T>
bool scale_to_unit_length(T* row, std::size_t d) {
    const T q = counted_square_sum(row, d);
    if (!square_sum_in_range(q)) {
        // Overflowed or underflowed squares: the row is brought to its
        // largest coordinate in [1, 2) first, exactly, which leaves its
        // direction as it was and makes the unit row the one of the row at
        // any magnitude where q stays in range.
        T m = T(0);
        bool finite = true;
        for_counted_column_blocks(1, d, [&](std::size_t begin, std::size_t end) {
            for (std::size_t c = begin; c < end; ++c) {
                finite = finite && std::isfinite(row[c]);
                m = std::max(m, std::fabs(row[c]));
            }
        });
        if (finite && m > T(0)) {
            const int e = unit_exponent(m);
            for_counted_column_blocks(1, d, [&](std::size_t begin, std::size_t end) {
                scale_by_power_of_two(row + begin, end - begin, -e, row + begin);
            });
            scale_in_counted_blocks(row, T(1) / std::sqrt(counted_square_sum(row, d)), d);
            return true;
        }
    }
    if (!(q > T(0))) return false;
    const T root = std::sqrt(q);
    scale_in_counted_blocks(row, T(1) / root, d);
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
            if (with_shift) acc = acc + counted_sq_distance(row, row, d);
            continue;
        }
        mean_in_counted_blocks(sums.values.data() + j * d, counts[j], buffer.data(), d);
        scale_to_unit_length(buffer.data(), d);
        if (with_shift) acc = acc + counted_sq_distance(buffer.data(), row, d);
        copy_in_counted_blocks(buffer.data(), row, d);
    }
    return acc;
}

template bool scale_to_unit_length<float>(float*, std::size_t);
template bool scale_to_unit_length<double>(double*, std::size_t);
template float update_unit_means<float>(Matrix<float>&, const Matrix<double>&, const std::vector<std::uint64_t>&,
                                        bool, std::vector<float>&);
template double update_unit_means<double>(Matrix<double>&, const Matrix<double>&,
                                          const std::vector<std::uint64_t>&, bool, std::vector<double>&);
#define VORQ_INSTANTIATE(T)                                                                                \
    template bool rows_need_member_means<T>(const MatrixView<T>&, std::optional<bool>);                                          \
    template void member_means<T>(const MatrixView<T>&, std::span<const std::uint64_t>, Matrix<T>&,         \
                                   std::size_t);                                                         \
    template T update_means<T>(Matrix<T>&, const Matrix<row_sum_t<T>>&, const std::vector<std::uint64_t>&, \
                               bool, std::vector<T>&, CentreMoves<T>*, MemberRows<T>*);
VORQ_INSTANTIATE(float)
VORQ_INSTANTIATE(double)
#undef VORQ_INSTANTIATE

}  // namespace vorq
