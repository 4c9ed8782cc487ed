/*
 * Turns the running cluster sums into new centres between passes, measuring how far each one moved
 * so that the point bounds can be loosened by the right amount, and offers the stop check made
 * between passes.
 */
#include "cluster/kmeans/hamerly/point_state.hpp"

#include <cstring>

#include "cluster/kmeans/util.hpp"
#include "core/interrupt.hpp"

namespace vorq {

template <class T>
T update_centres_from_sums(Matrix<T>& centres, const std::vector<T>& sums,
                           const std::vector<std::uint64_t>& counts, bool with_shift,
                           std::vector<T>& buffer, CentreMoves<T>& mv) {
    const std::size_t k = centres.n_rows, d = centres.n_cols;
    VORQ_ASSERT(counts.size() == k && sums.size() == k * d && mv.moves.size() == k,
                "centre update inputs differ in size");
    buffer.resize(d);
    mv.max_move = T(0);
    mv.second_max_move = T(0);
    mv.max_move_center = 0;
    T acc = T(0);
    for (std::size_t j = 0; j < k; ++j) {
        if (counts[j] == 0) {
            mv.moves[j] = T(0);
            continue;
        }
        // One division, then d multiplications. The result can differ in the last bit from
        // dividing each sum, so changing the form changes the centres.
        const T r = T(1) / static_cast<T>(counts[j]);
        const T* s = sums.data() + j * d;
        for (std::size_t c = 0; c < d; ++c) buffer[c] = s[c] * r;
        T* row = centres.values.data() + j * d;
        // The move must be measured before the copy below overwrites the old centre.
        const T m2 = row_sq_distance(buffer.data(), row, d);
        // With d = 0 the pointers may be null, which memcpy does not allow even for zero bytes.
        if (d != 0) std::memcpy(row, buffer.data(), d * sizeof(T));
        const T m = std::sqrt(m2);
        if (with_shift) acc = acc + m * m;
        mv.moves[j] = m;
        // Moves 2, 5, 3 end as largest 5 at centre 1 and second 3. On a tie the first centre stays
        // the largest and the second move equals it, so other_move() is right for either.
        if (m > mv.max_move) {
            mv.second_max_move = mv.max_move;
            mv.max_move = m;
            mv.max_move_center = j;
        } else if (m > mv.second_max_move) {
            mv.second_max_move = m;
        }
    }
    return acc;
}

// An empty result means carry on; a string ends the run and carries the message.
std::optional<std::string> kmeans_check_point() {
    if (interrupt_flag_set()) return std::string(kInterrupted);
    return check_python_signals();
}

template float update_centres_from_sums<float>(Matrix<float>&, const std::vector<float>&,
                                               const std::vector<std::uint64_t>&, bool,
                                               std::vector<float>&, CentreMoves<float>&);
template double update_centres_from_sums<double>(Matrix<double>&, const std::vector<double>&,
                                                 const std::vector<std::uint64_t>&, bool,
                                                 std::vector<double>&, CentreMoves<double>&);

}  // namespace vorq
