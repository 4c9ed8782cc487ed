// What the pruning spherical bodies (Elkan, Hamerly) share: the centre
// update that also measures each centre's move as a similarity, the two
// rules that carry a similarity bound across such a move, and the table of
// half-angle cosines between centres.
//
// Angles: a bound b = cos(alpha) and a move m = cos(phi). A lower bound on
// the similarity to a centre becomes cos(alpha + phi), an upper bound
// cos(alpha - phi); past the ends of the angle range the bound is the range's
// end (-1 when alpha + phi >= pi, 1 when phi > alpha), without which a centre
// moving farther than the bound's angle would make the bound wrong.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/chunks.hpp"
#include "core/data.hpp"

namespace vorq {

namespace detail {
template <class T>
T cap_at_one(T v) {
    return v > T(1) ? T(1) : v;  // a NaN stays NaN
}
template <class T>
T bound_spread(T b, T m) {
    const T p = (T(1) - b * b) * (T(1) - m * m);
    return p > T(0) ? std::sqrt(p) : T(0);
}
}  // namespace detail

// The lower bound on a point's similarity to its own centre after the centre
// moved by similarity m.
template <class T>
T moved_lower_bound(T b, T m) {
    b = detail::cap_at_one(b);
    m = detail::cap_at_one(m);
    if (b <= -m) return T(-1);
    return b * m - detail::bound_spread(b, m);
}

// An upper bound on a point's similarity to another centre after that
// centre moved by similarity m.
template <class T>
T moved_upper_bound(T b, T m) {
    b = detail::cap_at_one(b);
    m = detail::cap_at_one(m);
    if (b > m) return T(1);
    return b * m + detail::bound_spread(b, m);
}

// The upper bound on a point's similarity to every centre but its own after
// an update whose largest move among those centres has similarity m_min
// (signed). Where the bound and every move stay within 90 degrees the cheap
// form u + sqrt((1 - m^2)(1 - u^2)) holds; otherwise the exact
// cos(alpha - phi), or 1 once a move can reach the point. No other centre
// moved (m_min = 1), or a NaN: the cheap form, which leaves -inf as it is.
template <class T>
T moved_other_upper_bound(T u, T m_min) {
    const bool cheap = (u >= T(0) && m_min >= T(0)) || m_min == T(1) || std::isnan(u) || std::isnan(m_min);
    if (cheap) {
        const T w = T(1) - m_min * m_min;
        if (!(w > T(0))) return u;
        const T c = detail::cap_at_one(u);
        const T t = w * (T(1) - c * c);
        return c + (t > T(0) ? std::sqrt(t) : T(0));
    }
    const T c = u > T(1) ? T(1) : (u < T(-1) ? T(-1) : u);
    if (c >= m_min) return T(1);
    const T t = (T(1) - c * c) * (T(1) - m_min * m_min);
    return c * m_min + (t > T(0) ? std::sqrt(t) : T(0));
}

// Every non-empty centre whose mean (mean_from_sum of its sum in
// row_sum_t<T>) scale_to_unit_length scales (neither a
// zero row nor one with a NaN squared length) becomes that mean scaled to
// unit length; every other centre stays. moves[j] is the
// similarity of centre j's new and old positions (capped at 1; 1 for a
// centre that stayed). With `with_shift` returns the root of the summed
// squared moves of all rows in row order (center_shift(new, old)), else 0.
template <class T>
T update_unit_means_with_moves(Matrix<T>& centres, const Matrix<row_sum_t<T>>& sums, const std::vector<std::uint64_t>& counts,
                               bool with_shift, std::vector<T>& buffer, std::vector<T>& moves);

// Half-angle cosines between centres: pair(a, j) = sqrt((g + 1) / 2) for
// their similarity g (1 when g > 1, 0 when g <= -1 or NaN), 1 on the
// diagonal; nearest[a] the largest entry of row a off the diagonal (0 when
// k = 1). A unit point with similarity at least pair(a, j) to centre a is at
// least as similar to a as to j. Rows are filled on the pool for large k.
template <class T>
struct HalfAngleTable {
    std::size_t k = 0;
    std::vector<T> pairs;    // k x k
    std::vector<T> nearest;  // k

    void rebuild(const Matrix<T>& centres);
    T pair(std::size_t a, std::size_t j) const { return pairs[a * k + j]; }
};

}  // namespace vorq
