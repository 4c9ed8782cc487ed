// The centre update of the bodies that keep running sums: every centre with
// members becomes their mean, an empty cluster keeps its centre.
#pragma once

#include <cstddef>
#include <cstdint>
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

// Moves every non-empty centre to its mean (mean_from_sum with the count) and
// returns the sum of its
// squared moves when `with_shift` (0 otherwise). With `moves` every move is
// measured and recorded with the two largest, and a centre adds its move
// squared again after the root; without, the squared moves are added as
// measured, and only when `with_shift`. `buffer` is scratch of any size.
template <class T>
T update_means(Matrix<T>& centres, const Matrix<row_sum_t<T>>& sums, const std::vector<std::uint64_t>& counts,
               bool with_shift, std::vector<T>& buffer, CentreMoves<T>* moves);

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
