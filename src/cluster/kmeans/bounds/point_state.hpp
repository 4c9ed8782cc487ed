// Per-point state of the bound-keeping k-means variants (Hamerly, simplified
// Hamerly, Shallot, Exponion), and the row access and distance the per-point
// rules of every bound-keeping variant share.
#pragma once

#include <cstddef>
#include <limits>
#include <span>

#include "core/data.hpp"
#include "core/error.hpp"
#include "math/sqdist.hpp"

namespace vorq {

// upper: at least the distance from a point to its centre; lower: at most its
// distance to every other centre. Squared distances right after the ++
// seedings, plain distances from the first accumulation on.
template <class T>
struct BoundPair {
    T upper;
    T lower;
};
static_assert(sizeof(BoundPair<double>) == 2 * sizeof(double));
static_assert(sizeof(BoundPair<float>) == 2 * sizeof(float));

// The least distance a finite pair can have when its computed square passed
// the largest number: half the root of that number (2^63 for float, 2^511
// for double), which leaves the d rounded squares and their sum all the room
// they need.
template <class T>
constexpr T overflowed_distance() {
    T r = T(1);
    for (int e = 0; e < std::numeric_limits<T>::max_exponent / 2 - 1; ++e) r = r * T(2);
    return r;
}
template <class T>
inline constexpr T kOverflowedDistance = overflowed_distance<T>();

// A computed distance (the root of a computed square) as a lower bound: at
// most kOverflowedDistance, which is all that +inf, a square past the largest
// number, says of the distance (a lower bound may always be lowered; no
// ordinary distance comes near it). A lower bound (or half distance) of +inf
// would stay +inf whatever the centres move, and beside an upper bound that
// is +inf for the same reason it would prove a nearer centre farther
// ("inf >= inf") and freeze a point that the plain assignment moves. A NaN
// stays NaN. One min instruction (minss/minsd with the cap first, which
// gives the second operand, the NaN, when either is one): the point loops
// store a bound per distance. Against the constant the compiler blends with
// a compare (six instructions); hidden from it, the cap is a register and the
// comparison below is the min.
template <class T>
[[gnu::always_inline]] inline T as_lower_bound(T distance) {
    T cap = kOverflowedDistance<T>;
    __asm__("" : "+x"(cap));
    return cap < distance ? cap : distance;
}

// The plain assignment's answer for a point whose best centre found is at
// +inf (its distance or squared distance `best_value`): then none is below
// +inf (a strictly smaller value would have won), and the plain scan, which
// starts at centre 0 and moves on strictly smaller values only, keeps
// centre 0.
template <class T>
[[gnu::always_inline]] inline std::size_t nearest_or_first(std::size_t best, T best_value) {
    return best_value == std::numeric_limits<T>::infinity() ? 0 : best;
}

// Row g of a view: in place when its values are contiguous, else gathered
// into `scratch` (d values). Either way the same values. Inlined: the point
// loops take a row per point measured, mostly a pointer's arithmetic.
template <class T>
[[gnu::always_inline]] inline const T* point_row(const MatrixView<T>& data, std::size_t g, std::span<T> scratch) {
    VORQ_ASSERT(g < data.n_rows, "assertion failed: index < dim");
    if (data.is_row_contiguous()) return data.ptr + static_cast<std::ptrdiff_t>(g) * data.row_stride;
    detail::copy_view_row(data, g, scratch);
    return scratch.data();
}

// Squared distance of a point to a centre row over d values: unfused
// left-to-right squares for d <= 3, the lane-accumulated fused kernel for
// d >= 4 (the same values as row_sq_distance, inlined for the hot loops).
template <class T>
inline T centre_sq_distance(const T* x, const T* c, std::size_t d) {
    if (d > 3) return sq_distance_avx(x, c, d);
    if (d == 0) return T(0);
    T diff = x[0] - c[0];
    T s = diff * diff;
    if (d >= 2) {
        diff = x[1] - c[1];
        s = s + diff * diff;
    }
    if (d >= 3) {
        diff = x[2] - c[2];
        s = s + diff * diff;
    }
    return s;
}

}  // namespace vorq
