// The centre update of the bodies that keep running sums: every centre with
// members becomes their mean, an empty cluster keeps its centre.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "core/chunks.hpp"
#include "core/data.hpp"

namespace vorq {

// The two largest moves of one update: small enough for a point loop to copy
// and keep in registers.
template <class T>
struct LargestMoves {
    T max_move = T(0);
    std::size_t max_move_center = 0;
    T second_max_move = T(0);        // largest move of the other centres

    // How much a point's lower bound shrinks when its centre is `a`.
    T other_move(std::size_t a) const { return a == max_move_center ? second_max_move : max_move; }
};

// How far the centres moved in one update, for the bodies whose bounds
// loosen by those moves.
template <class T>
struct CentreMoves : LargestMoves<T> {
    std::vector<T> moves;            // per centre; 0 for an empty cluster

    explicit CentreMoves(std::size_t k) : moves(k, T(0)) {}
};

// The magnitude from which the squares of two rows' differences can pass
// the largest number: 2^(emax / 2 - 1), about 6.7e153 in float64 and 9.2e18
// in float32. Below it every centre's running sum stays far from the range's
// end and a mean's rounding far below the squares' range.
template <class T>
inline constexpr T kFarMagnitude = [] {
    T v = T(1);
    for (int e = 0; e < std::numeric_limits<T>::max_exponent / 2 - 1; ++e) v = v * T(2);
    return v;
}();

// Whether some value of the rows reaches kFarMagnitude: there a running sum
// can pass the largest number, a far row that passes through a cluster
// takes its other members' digits with it, and the mean of equal far rows
// rounded an ulp off them lies past their squares' range, so the centres
// are formed from their members (member_means). `known`: what the entry's
// finiteness scan found for these rows (KMeansWorkerInput::far_values);
// where unknown, one pass over the rows, polled as work.
template <class T>
bool rows_need_member_means(const MatrixView<T>& data, std::optional<bool> known = std::nullopt);

// The means of the members of every centre (labels[i] the centre of row i),
// in row order, each column formed in the unit of its largest term: finite
// for finite rows, within the members' range, equal to them where they are
// all equal, and 2^j times the rows' means for the rows times 2^j. Rows of
// a centre without members leave its row of `out` as it is. With `only` <
// k, that centre's row alone.
template <class T>
void member_means(const MatrixView<T>& data, std::span<const std::uint64_t> labels, Matrix<T>& out,
                  std::size_t only = std::numeric_limits<std::size_t>::max());

// Where a centre update takes its means from: the running sums alone, or,
// for rows that need_member_means, the members read again.
template <class T>
struct MemberRows {
    MatrixView<T> data;
    std::span<const std::uint64_t> labels;
    Matrix<T> means{};  // scratch: k x d

    // nullopt for rows whose running sums serve.
    static std::optional<MemberRows> when_needed(const MatrixView<T>& data, std::span<const std::uint64_t> labels,
                                                 std::optional<bool> known) {
        if (!rows_need_member_means(data, known)) return std::nullopt;
        return MemberRows{data, labels};
    }
};

// Moves every non-empty centre to its mean (mean_from_sum with the count, or
// the member_means of `members` where given) and returns the root of the sum
// of its squared moves when `with_shift` (0 otherwise), formed in the unit of
// its largest term where it passes the largest number, so it is the centres'
// shift wherever that is finite. With `moves` every move is measured and
// recorded with the two largest, and a centre adds its move squared again
// after the root; without, the squared moves are added as measured, and only
// when `with_shift`. `buffer` is scratch of any size.
template <class T>
T update_means(Matrix<T>& centres, const Matrix<row_sum_t<T>>& sums, const std::vector<std::uint64_t>& counts,
               bool with_shift, std::vector<T>& buffer, CentreMoves<T>* moves, MemberRows<T>* members = nullptr);

// Scales a row to unit length: q = dot_product(row, row); when q > 0 (so
// never for a zero row or a NaN q) the row is multiplied by 1 / sqrt(q).
// A finite row whose q overflows or underflows (even to 0) is first scaled
// by the power of two that brings its largest coordinate into [1, 2).
// Returns whether the row was scaled.
template <class T>
bool scale_to_unit_length(T* row, std::size_t d);

// The spherical centre update: every non-empty centre becomes its mean
// (mean_from_sum of its sum in row_sum_t<T>) scaled to unit length; an empty cluster keeps its centre
// as it is. With `with_shift` returns the sum over all rows, in row order, of
// the squared move (an empty row adds its distance to itself: 0, or NaN for
// a non-finite row), so its root is center_shift(new, old); else 0.
template <class T>
T update_unit_means(Matrix<T>& centres, const Matrix<row_sum_t<T>>& sums, const std::vector<std::uint64_t>& counts,
                    bool with_shift, std::vector<T>& buffer);

}  // namespace vorq
