// Log densities of a block of points at once, one point per lane. Every lane
// runs the scalar formula of its model with the same operations in the same
// order (products, quotients, sums: no fused multiply-add), so a lane gives
// the bits of the one-point path whichever body runs; the block only lets
// independent points share the vector units. Blocks are d x kLanes, column q
// holding point q. `vector` false forces the portable body (for tests).
#pragma once

#include <cstddef>

namespace vorq::em {

template <class T>
inline constexpr std::size_t kLanes = 128 / sizeof(T);

// out[q] = sum_j (x_qj - mean_j)^2 / var_j (var already floored).
template <class T>
void lanes_scaled_squares(const T* xt, std::size_t d, const T* mean, const T* var, T* out, bool vector = true);
// out[q] = |L^-1 (x_q - mean)|^2 by forward substitution; `y` holds d x kLanes.
template <class T>
void lanes_mahalanobis(const T* xt, std::size_t d, const T* mean, const T* L, T* y, T* out, bool vector = true);
// out[q] = sum_j mean_j * x_qj.
template <class T>
void lanes_dot(const T* xt, std::size_t d, const T* mean, T* out, bool vector = true);

// Element-wise M-step updates of the diagonal records (each coordinate on
// its own, so any vector width gives the same bits):
// the running form: delta = x - mean; mean' = mean + f delta;
// var += ((x - mean') delta) w; mean = mean'.
template <class T>
void running_mean_update(T* mean, T* var, const T* x, T f, T w, std::size_t d);
// The same with x read less `reference` (a mean kept about a reference
// point), the subtraction in the same lanes.
template <class T>
void running_mean_update(T* mean, T* var, const T* x, const T* reference, T f, T w, std::size_t d);
// sum += x w, and the same with x read less `reference`: a two-pass first
// pass.
template <class T>
void add_weighted_row(T* sum, const T* x, T w, std::size_t d);
template <class T>
void add_weighted_row(T* sum, const T* x, const T* reference, T w, std::size_t d);
// var += ((x - mean)^2) w.
template <class T>
void add_square_deviations(T* var, const T* mean, const T* x, T w, std::size_t d);
// a = w x; sum += a; squares += a x.
template <class T>
void add_raw_moments(T* sum, T* squares, const T* x, T w, std::size_t d);

}  // namespace vorq::em
