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

// Element-wise M-step updates of the diagonal records and the two-pass first
// pass. Each coordinate is updated on its own, so the inline loop, the
// portable body and the 256-bit body give the same bits. They run once per
// row, component and pass, on buffers that never overlap (hence restrict).
// A row narrower than one 256-bit register (8 float or 4 double values) is
// updated inline, where a call and the processor check would cost more
// than the row itself; a wider row goes to the out-of-line body, which
// returns how many leading coordinates it updated (whole registers in the
// 256-bit body, all in the portable one; `vector` false forces the portable
// one, for tests), and the inline loop updates the rest. The first pass's
// sum stays inline at every width: it is the whole body of the first pass's
// point loop, which a call there would make keep its state on the stack.
namespace row {

template <class T>
inline constexpr std::size_t kInlineColumns = 32 / sizeof(T);

// The running form: delta = x - mean; mean' = mean + f delta;
// var += ((x - mean') delta) w; mean = mean'.
template <class T>
[[gnu::always_inline]] inline void running(T* __restrict mean, T* __restrict var, const T* __restrict x, T f, T w,
                                           std::size_t begin, std::size_t d) {
    for (std::size_t j = begin; j < d; ++j) {
        const T y = x[j];
        const T delta = y - mean[j];
        const T next = mean[j] + f * delta;
        var[j] += (y - next) * delta * w;
        mean[j] = next;
    }
}
// sum += x w: a two-pass first pass.
template <class T>
[[gnu::always_inline]] inline void weighted(T* __restrict sum, const T* __restrict x, T w, std::size_t d) {
    for (std::size_t j = 0; j < d; ++j) sum[j] += x[j] * w;
}
// var += ((x - mean)^2) w.
template <class T>
[[gnu::always_inline]] inline void square_deviations(T* __restrict var, const T* __restrict mean,
                                                     const T* __restrict x, T w, std::size_t begin, std::size_t d) {
    for (std::size_t j = begin; j < d; ++j) {
        const T diff = x[j] - mean[j];
        var[j] += diff * diff * w;
    }
}
// a = w x; sum += a; squares += a x.
template <class T>
[[gnu::always_inline]] inline void raw_moments(T* __restrict sum, T* __restrict squares,
                                               const T* __restrict x, T w, std::size_t begin, std::size_t d) {
    for (std::size_t j = begin; j < d; ++j) {
        const T a = w * x[j];
        sum[j] += a;
        squares[j] += a * x[j];
    }
}

// The out-of-line bodies of the same updates; each returns the number of
// leading coordinates it updated.
template <class T>
std::size_t running_wide(T* mean, T* var, const T* x, T f, T w, std::size_t d, bool vector = true);
template <class T>
std::size_t square_deviations_wide(T* var, const T* mean, const T* x, T w, std::size_t d, bool vector = true);
template <class T>
std::size_t raw_moments_wide(T* sum, T* squares, const T* x, T w, std::size_t d, bool vector = true);

}  // namespace row

// The running update of a diagonal record.
template <class T>
inline void running_mean_update(T* mean, T* var, const T* x, T f, T w, std::size_t d) {
    const std::size_t j = d < row::kInlineColumns<T> ? 0 : row::running_wide(mean, var, x, f, w, d);
    row::running(mean, var, x, f, w, j, d);
}
// sum += x w.
template <class T>
inline void add_weighted_row(T* sum, const T* x, T w, std::size_t d) {
    row::weighted(sum, x, w, d);
}
template <class T>
inline void add_square_deviations(T* var, const T* mean, const T* x, T w, std::size_t d) {
    const std::size_t j = d < row::kInlineColumns<T> ? 0 : row::square_deviations_wide(var, mean, x, w, d);
    row::square_deviations(var, mean, x, w, j, d);
}
template <class T>
inline void add_raw_moments(T* sum, T* squares, const T* x, T w, std::size_t d) {
    const std::size_t j = d < row::kInlineColumns<T> ? 0 : row::raw_moments_wide(sum, squares, x, w, d);
    row::raw_moments(sum, squares, x, w, j, d);
}

}  // namespace vorq::em
