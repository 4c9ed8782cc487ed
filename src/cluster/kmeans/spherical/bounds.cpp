#include "cluster/kmeans/spherical/bounds.hpp"

#include <cstring>

#include "cluster/kmeans/driver/centre_update.hpp"
#include "cluster/kmeans/util.hpp"
#include "core/error.hpp"
#include "core/interrupt.hpp"
#include "core/parallel.hpp"
#include "math/sqdist.hpp"

namespace vorq {

template <class T>
T update_unit_means_with_moves(Matrix<T>& centres, const Matrix<row_sum_t<T>>& sums, const std::vector<std::uint64_t>& counts,
                               bool with_shift, std::vector<T>& buffer, std::vector<T>& moves) {
    const std::size_t k = centres.n_rows, d = centres.n_cols;
    VORQ_ASSERT(counts.size() == k && sums.values.size() == k * d, "centre update inputs differ in size");
    buffer.resize(d);
    moves.assign(k, T(1));
    T acc = T(0);
    for (std::size_t j = 0; j < k; ++j) {
        T* row = centres.values.data() + j * d;
        bool stays = counts[j] == 0;
        if (!stays) {
            mean_from_sum(sums.values.data() + j * d, counts[j], buffer.data(), d);
            if (scale_to_unit_length(buffer.data(), d)) {
                moves[j] = detail::cap_at_one(dot_product(buffer.data(), row, d));
                if (with_shift) acc = acc + row_sq_distance(buffer.data(), row, d);
                if (d != 0) std::memcpy(row, buffer.data(), d * sizeof(T));
            } else {
                stays = true;
            }
        }
        if (stays && with_shift) acc = acc + row_sq_distance(row, row, d);
    }
    return with_shift ? std::sqrt(acc) : T(0);
}

template <class T>
void HalfAngleTable<T>::rebuild(const Matrix<T>& centres) {
    k = centres.n_rows;
    const std::size_t d = centres.n_cols;
    pairs.assign(checked_mul(k, k), T(0));
    nearest.assign(k, T(0));
    // Row a is a similarities, the whole table k^2 / 2: as long as a pass
    // over the points once k is large, so it counts its work like one.
    auto fill_row = [&](std::size_t a) {
        count_work(a);
        const T* ca = centres.values.data() + a * d;
        for (std::size_t j = 0; j < a; ++j) {
            const T g = dot_product(ca, centres.values.data() + j * d, d);
            T v = T(0);
            if (g > T(1))
                v = T(1);
            else if (g > T(-1))
                v = std::sqrt((g + T(1)) * T(0.5));
            pairs[a * k + j] = v;
        }
    };
    // Each entry is one similarity: the split changes no bits.
    if (k * k * d >= (std::size_t{1} << 20))
        parallel_for(k, fill_row, 1);
    else
        for (std::size_t a = 0; a < k; ++a) fill_row(a);
    for (std::size_t a = 0; a < k; ++a) {
        count_work(a);
        pairs[a * k + a] = T(1);
        for (std::size_t j = 0; j < a; ++j) {
            const T v = pairs[a * k + j];
            pairs[j * k + a] = v;
            if (v > nearest[a]) nearest[a] = v;
            if (v > nearest[j]) nearest[j] = v;
        }
    }
}

template float update_unit_means_with_moves<float>(Matrix<float>&, const Matrix<double>&,
                                                   const std::vector<std::uint64_t>&, bool, std::vector<float>&,
                                                   std::vector<float>&);
template double update_unit_means_with_moves<double>(Matrix<double>&, const Matrix<double>&,
                                                     const std::vector<std::uint64_t>&, bool, std::vector<double>&,
                                                     std::vector<double>&);
template struct HalfAngleTable<float>;
template struct HalfAngleTable<double>;

}  // namespace vorq
