// What the pruning spherical bodies (Elkan, Hamerly) share: the centre
// update that also measures each centre's move as an angle, the two rules
// that carry a similarity bound across such a move, and the table of
// half-angle cosines between centres.
//
// The bounds bound the similarities as the passes compute them (the values
// spherical Lloyd compares), not the cosines of the angles between the
// directions: a computed similarity lies within `delta` of that cosine (the
// rounding of the dot product, and rows and centres of unit length only up
// to their rounding). A carry turns a bound into one on the cosine, moves it
// by the centre's move as an angle, and back. Near similarity 1 a cosine
// holds a small angle poorly (float32 knows no move below some 3e-4
// radians from its cosine), so a move is measured by its chord, in double,
// and handed over as the cosine (rounded down) and sine (rounded up) of an
// angle at least as large.
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "core/chunks.hpp"
#include "core/data.hpp"
#include "core/memory.hpp"
#include "core/simd.hpp"

namespace vorq {

// The slack of one run. `delta`: how far a computed similarity of a row to a
// centre (or of two centres, `centres_delta`) may lie from the cosine of the
// angle between their directions; `carry`: what a carry's own arithmetic may
// round by. Multiples of half a unit in the last place at 1, so that a bound
// near 1 less or plus `delta` is exact (a bound rounded towards 1 there
// would stand for an angle many times too small).
template <class T>
struct SimilaritySlack {
    T delta;
    T centres_delta;
    T carry;
};

// d columns, rows of at most `width` values (d for dense rows, the most
// stored values of a CSR row) that passed the unit-length check.
template <class T>
SimilaritySlack<T> similarity_slack(std::size_t d, std::size_t width);

// A centre's move in one update: the cosine (rounded down) and sine (rounded
// up) of an angle phi in [0, pi] at least the angle between its old and new
// direction; `moved` false when the centre kept its bits (its similarities
// are then as they were, and bounds need no carry).
template <class T>
struct CentreMove {
    T cos = T(1);
    T sin = T(0);
    bool moved = false;
};

namespace detail {
// sin(alpha) for cos(alpha) = b in [-1, 1], 1 - b and 1 + b each exact or
// rounded once: accurate where 1 - b * b would lose the small angles.
template <class T>
T sine_of(T b) {
    const T p = (T(1) - b) * (T(1) + b);
    return p > T(0) ? std::sqrt(p) : T(0);
}
}  // namespace detail

// The similarity of a row to a centre that moved by m, at least, given that
// it was at least l before: cos(alpha + phi) (-1 past pi) with
// cos(alpha) = l - delta, less delta and the carry's rounding.
//
// Neither bound needs clamping to the cosine's range: a computed similarity
// lies within delta of a cosine, so l - delta is at most 1 and u + delta at
// least -1 (rounding keeps both, 1 and -1 being exact).
template <class T>
T moved_lower_bound(T l, const CentreMove<T>& m, const SimilaritySlack<T>& e) {
    const T b = l - e.delta;
    const T c = b <= -m.cos ? T(-1) : b * m.cos - detail::sine_of(b) * m.sin;
    return c - (e.delta + e.carry);
}

// cos(max(0, alpha - phi)), with alpha the angle of cosine b in [-1, 1] and
// phi that of (c, s): at most 1.
template <class T>
T cos_difference_above(T b, T c, T s) {
    if (b > c) return T(1);
    return b * c + detail::sine_of(b) * s;
}

// The similarity of a row to a centre that moved by m, at most, given that
// it was at most u before.
template <class T>
T moved_upper_bound(T u, const CentreMove<T>& m, const SimilaritySlack<T>& e) {
    const T b = u + e.delta;
    return cos_difference_above(b, m.cos, m.sin) + (e.delta + e.carry);
}

// Carries a row of k bounds (Elkan's: the own centre's a lower bound, every
// other an upper bound) across one update: moved_lower_bound and
// moved_upper_bound, a centre that kept its bits leaving its bound as it is.
// The moves are laid out once per update as lanes, so the upper bounds go a
// register of centres at a time through the same operations in the same
// order as moved_upper_bound (the same bits), with no branch per bound: where
// every centre moves (as at d 2, pass after pass) the carry, a bound at a
// time, was three quarters of a run's instructions.
template <class T>
class BoundCarry {
public:
    BoundCarry(const std::vector<CentreMove<T>>& moves, const SimilaritySlack<T>& slack)
        : moves_(moves), slack_(slack), cos_(moves.size()), sin_(moves.size()), moved_(moves.size()) {
        using Bits = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
        for (std::size_t j = 0; j < moves.size(); ++j) {
            cos_[j] = moves[j].cos;
            sin_[j] = moves[j].sin;
            moved_[j] = std::bit_cast<T>(moves[j].moved ? ~Bits{0} : Bits{0});
        }
        // Registers whose centres all kept their bits are left out: near the
        // end of a run most centres stay.
        constexpr std::size_t L = simd::Sse<T>::L;
        for (std::size_t j = 0; j + L <= moves.size(); j += L)
            for (std::size_t t = j; t < j + L; ++t)
                if (moves[t].moved) {
                    blocks_.push_back(j);
                    break;
                }
        tail_ = moves.size() - moves.size() % L;
    }

    // `rows` rows of k bounds from `b` on, row i's centre labels[i]. What
    // the loop reads is held in locals: the bounds it writes could alias a
    // member.
    void carry(T* b, const std::uint64_t* labels, std::size_t rows) const {
        using S = simd::Sse<T>;
        using V = typename S::V;
        const std::size_t k = moves_.size(), tail = tail_;
        const std::size_t* const blocks = blocks_.data();
        const std::size_t n_blocks = blocks_.size();
        const T *const cos = cos_.data(), *const sin = sin_.data(), *const moved = moved_.data();
        const CentreMove<T>* const m = moves_.data();
        const SimilaritySlack<T> e = slack_;
        const V one = S::set1(T(1)), delta = S::set1(e.delta), added = S::set1(e.delta + e.carry);
        for (std::size_t i = 0; i < rows; ++i, b += k) {
            const std::size_t own = static_cast<std::size_t>(labels[i]);
            const T own_bound = b[own];
            for (std::size_t q = 0; q < n_blocks; ++q) {
                const std::size_t j = blocks[q];
                const V u = S::load(b + j);
                const V x = S::add(u, delta);
                const V c = S::load(cos + j);
                // detail::sine_of: a p that is not above 0 (NaN included) gives 0.
                const V sine = S::sqrt(S::max(S::mul(S::sub(one, x), S::add(one, x)), S::zero()));
                V r = S::add(S::mul(x, c), S::mul(sine, S::load(sin + j)));
                r = S::add(S::select(S::greater(x, c), one, r), added);
                S::store(b + j, S::select(S::load(moved + j), r, u));
            }
            for (std::size_t j = tail; j < k; ++j)
                if (m[j].moved) b[j] = moved_upper_bound(b[j], m[j], e);
            b[own] = m[own].moved ? moved_lower_bound(own_bound, m[own], e) : own_bound;
        }
    }

private:
    std::vector<CentreMove<T>> moves_;
    SimilaritySlack<T> slack_;
    std::vector<T> cos_, sin_;
    std::vector<T> moved_;             // all bits set where the centre moved, else 0
    std::vector<std::size_t> blocks_;  // first centres of the registers with a move
    std::size_t tail_ = 0;             // the centres from here on go one at a time
};

// Every non-empty centre whose mean (mean_from_sum of its sum in
// row_sum_t<T>) scale_to_unit_length scales (neither a
// zero row nor one with a NaN squared length) becomes that mean scaled to
// unit length; every other centre stays. moves[j] is centre j's move. With `with_shift` returns the root of the summed
// squared moves of all rows in row order (center_shift(new, old)), else 0.
template <class T>
T update_unit_means_with_moves(Matrix<T>& centres, const Matrix<row_sum_t<T>>& sums, const std::vector<std::uint64_t>& counts,
                               bool with_shift, std::vector<T>& buffer, std::vector<CentreMove<T>>& moves);

// The move of a centre from old_row to new_row (d values each).
template <class T>
CentreMove<T> centre_move(const T* old_row, const T* new_row, std::size_t d);

// Half-angle cosines between centres, widened: pair(a, j) is at least
// cos(theta / 2) + 2 delta for the angle theta between centres a and j (from
// their similarity g: sqrt((min(1, g + centres_delta) + 1) / 2), 0 where
// that is NaN, plus 2 delta and its rounding), 1 on the diagonal; nearest[a]
// the largest entry of row a off the diagonal (0 when k = 1). A row whose
// computed similarity to a is at least pair(a, j) lies nearer a than j by
// enough that its computed similarity to a is at least the one to j; and no
// row has that of a and of j at once (its two angles would add up to less
// than theta). Rows are filled on the pool for large k.
template <class T>
struct HalfAngleTable {
    std::size_t k = 0;
    UninitVector<T> pairs;   // k x k
    std::vector<T> nearest;  // k

    void rebuild(const Matrix<T>& centres, const SimilaritySlack<T>& slack);
    T pair(std::size_t a, std::size_t j) const { return pairs[a * k + j]; }
};

}  // namespace vorq
