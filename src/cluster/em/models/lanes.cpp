/*
 * Computes, for a block of kLanes points against one mean, variance-scaled squared distances,
 * Cholesky-solved squared distances or dot products, and applies weighted updates to the
 * statistics of one component from one row. Each computation has a portable and a 256-bit body,
 * and the functions after the unnamed namespace choose between them on every call from `vector`
 * and the processor check. The block functions fill one result per lane; the row functions return
 * how many leading coordinates they updated, and the caller has to continue from there. No state
 * is kept here: results and scratch live in the caller's buffers. A change to a formula or its
 * order of operations must be made in both bodies, and for the row updates in the inline loop too,
 * or their bits part.
 */
#include "cluster/em/models/lanes.hpp"

#include "core/simd.hpp"
#include "math/kernels.hpp"

namespace vorq::em {
namespace {

// The portable bodies: one lane after the other, each the scalar formula.
template <class T>
void scaled_squares_base(const T* xt, std::size_t d, const T* mean, const T* var, T* out) {
    constexpr std::size_t K = kLanes<T>;
    // The results overwrite `out`, so with d = 0 every lane is 0. `out` must not overlap `xt`,
    // which is read only after this.
    for (std::size_t q = 0; q < K; ++q) out[q] = T(0);
    for (std::size_t j = 0; j < d; ++j)
        for (std::size_t q = 0; q < K; ++q) {
            // Coordinates are the outer index of the block: with double, K is 16 and coordinate 2
            // of point 3 sits at 2 * 16 + 3 = 35.
            const T diff = xt[j * K + q] - mean[j];
            // Squares first, then divides. Multiplying by a precomputed 1 / var[j] would round
            // differently from the 256-bit body.
            out[q] += diff * diff / var[j];
        }
}

template <class T>
void mahalanobis_base(const T* xt, std::size_t d, const T* mean, const T* L, T* y, T* out) {
    constexpr std::size_t K = kLanes<T>;
    // Solves L y = x - mean from the top row down, since y_i needs every earlier y_k. With rows
    // (2, 0) and (1, 3) of L and x - mean = (4, 5), y_0 = 4 / 2 = 2, y_1 = (5 - 1 * 2) / 3 = 1,
    // and the result is 4 + 1 = 5. Entries of L above the diagonal are not read.
    for (std::size_t i = 0; i < d; ++i) {
        const T* row = L + i * d;
        for (std::size_t q = 0; q < K; ++q) {
            T s = xt[i * K + q] - mean[i];
            for (std::size_t k = 0; k < i; ++k) s = s - row[k] * y[k * K + q];
            // Kept per lane because later rows read it back, so `y` needs d * K values. The
            // diagonal of L must be non-zero for a finite quotient.
            y[i * K + q] = s / row[i];
        }
    }
    for (std::size_t q = 0; q < K; ++q) out[q] = T(0);
    for (std::size_t i = 0; i < d; ++i)
        for (std::size_t q = 0; q < K; ++q) out[q] += y[i * K + q] * y[i * K + q];
}

template <class T>
void dot_base(const T* xt, std::size_t d, const T* mean, T* out) {
    constexpr std::size_t K = kLanes<T>;
    // Plain sums with no centring: `mean` is here just the vector each point is multiplied with.
    for (std::size_t q = 0; q < K; ++q) out[q] = T(0);
    for (std::size_t j = 0; j < d; ++j)
        for (std::size_t q = 0; q < K; ++q) out[q] += mean[j] * xt[j * K + q];
}

// The 256-bit bodies: four registers cover the kLanes lanes; the same
// operations, lane by lane, as the portable bodies.
template <class T>
VORQ_TARGET_AVX void scaled_squares_avx(const T* xt, std::size_t d, const T* mean, const T* var, T* out) {
    using A = simd::Avx<T>;
    constexpr std::size_t W = A::L, K = kLanes<T>;
    // The four accumulators must cover the block exactly: 4 * 8 lanes for float, 4 * 4 for double.
    // The other two 256-bit block bodies use the same split, so another kLanes value stops the
    // build here instead of leaving lanes unwritten.
    static_assert(K == 4 * W);
    typename A::V a0 = A::zero(), a1 = A::zero(), a2 = A::zero(), a3 = A::zero();
    for (std::size_t j = 0; j < d; ++j) {
        // One coordinate's mean and variance are copied to all lanes, because the lanes differ in
        // the point and not in the coordinate. Nothing is added across a register, so each lane
        // sums over j in the portable order.
        const auto m = A::broadcast(mean + j), v = A::broadcast(var + j);
        const T* p = xt + j * K;
        const auto d0 = A::sub(A::load(p), m), d1 = A::sub(A::load(p + W), m);
        const auto d2 = A::sub(A::load(p + 2 * W), m), d3 = A::sub(A::load(p + 3 * W), m);
        a0 = A::add(a0, A::div(A::mul(d0, d0), v));
        a1 = A::add(a1, A::div(A::mul(d1, d1), v));
        a2 = A::add(a2, A::div(A::mul(d2, d2), v));
        a3 = A::add(a3, A::div(A::mul(d3, d3), v));
    }
    A::store(out, a0), A::store(out + W, a1), A::store(out + 2 * W, a2), A::store(out + 3 * W, a3);
}

template <class T>
VORQ_TARGET_AVX void mahalanobis_avx(const T* xt, std::size_t d, const T* mean, const T* L, T* y, T* out) {
    using A = simd::Avx<T>;
    constexpr std::size_t W = A::L, K = kLanes<T>;
    for (std::size_t i = 0; i < d; ++i) {
        const auto m = A::broadcast(mean + i);
        const T* p = xt + i * K;
        auto s0 = A::sub(A::load(p), m), s1 = A::sub(A::load(p + W), m);
        auto s2 = A::sub(A::load(p + 2 * W), m), s3 = A::sub(A::load(p + 3 * W), m);
        const T* row = L + i * d;
        // Here k runs outside the lanes, while the portable body finishes one lane before the
        // next. Each lane still subtracts its products in ascending k, so the rounding is the
        // same. The partial sums stay in registers until the division.
        for (std::size_t k = 0; k < i; ++k) {
            const auto l = A::broadcast(row + k);
            const T* yk = y + k * K;
            s0 = A::sub(s0, A::mul(l, A::load(yk)));
            s1 = A::sub(s1, A::mul(l, A::load(yk + W)));
            s2 = A::sub(s2, A::mul(l, A::load(yk + 2 * W)));
            s3 = A::sub(s3, A::mul(l, A::load(yk + 3 * W)));
        }
        const auto diag = A::broadcast(row + i);
        T* yi = y + i * K;
        // Must be stored before the next i, whose k loop loads these values again.
        A::store(yi, A::div(s0, diag)), A::store(yi + W, A::div(s1, diag));
        A::store(yi + 2 * W, A::div(s2, diag)), A::store(yi + 3 * W, A::div(s3, diag));
    }
    typename A::V a0 = A::zero(), a1 = A::zero(), a2 = A::zero(), a3 = A::zero();
    for (std::size_t i = 0; i < d; ++i) {
        const T* yi = y + i * K;
        const auto v0 = A::load(yi), v1 = A::load(yi + W), v2 = A::load(yi + 2 * W), v3 = A::load(yi + 3 * W);
        a0 = A::add(a0, A::mul(v0, v0));
        a1 = A::add(a1, A::mul(v1, v1));
        a2 = A::add(a2, A::mul(v2, v2));
        a3 = A::add(a3, A::mul(v3, v3));
    }
    A::store(out, a0), A::store(out + W, a1), A::store(out + 2 * W, a2), A::store(out + 3 * W, a3);
}

template <class T>
VORQ_TARGET_AVX void dot_avx(const T* xt, std::size_t d, const T* mean, T* out) {
    using A = simd::Avx<T>;
    constexpr std::size_t W = A::L, K = kLanes<T>;
    typename A::V a0 = A::zero(), a1 = A::zero(), a2 = A::zero(), a3 = A::zero();
    for (std::size_t j = 0; j < d; ++j) {
        const auto m = A::broadcast(mean + j);
        const T* p = xt + j * K;
        a0 = A::add(a0, A::mul(m, A::load(p)));
        a1 = A::add(a1, A::mul(m, A::load(p + W)));
        a2 = A::add(a2, A::mul(m, A::load(p + 2 * W)));
        a3 = A::add(a3, A::mul(m, A::load(p + 3 * W)));
    }
    A::store(out, a0), A::store(out + W, a1), A::store(out + 2 * W, a2), A::store(out + 3 * W, a3);
}

// Runs step(j) at j = 0, W, 2W, ... while a whole 256-bit register of
// coordinates fits in d; returns the coordinates covered.
template <class T, class Step>
VORQ_TARGET_AVX std::size_t whole_registers(std::size_t d, const Step& step) {
    constexpr std::size_t W = simd::Avx<T>::L;
    std::size_t j = 0;
    // Stops before a register would reach past d. With float and d = 19 the steps run at 0 and 8
    // and 16 is returned, leaving coordinates 16 to 18 to the caller; with d < W no step runs and
    // 0 is returned.
    for (; j + W <= d; j += W) step(j);
    return j;
}

// The 256-bit row bodies: whole registers only, each lane the operations
// of the inline loop in its order.
template <class T>
VORQ_TARGET_AVX std::size_t running_avx(T* mean, T* var, const T* x, T f, T w, std::size_t d) {
    using A = simd::Avx<T>;
    const auto vf = A::broadcast(&f), vw = A::broadcast(&w);
    // The lambda is a function of its own, so it carries the target marking as well as the
    // function around it.
    return whole_registers<T>(d, [&](std::size_t j) VORQ_TARGET_AVX {
        const auto y = A::load(x + j);
        const auto m = A::load(mean + j);
        const auto delta = A::sub(y, m);
        const auto next = A::add(m, A::mul(vf, delta));
        // One deviation is from the old mean and one from the new, which keeps the scatter exact
        // as the mean moves, up to rounding. Three unit weights at 2 and a fourth at 6 give f =
        // 0.25, delta = 4 and next = 3; var gains (6 - 3) * 4 = 12, which is 3 * 1 + 9 about the
        // new mean. The weight multiplies last, as in the inline loop.
        A::store(var + j, A::add(A::load(var + j), A::mul(A::mul(A::sub(y, next), delta), vw)));
        A::store(mean + j, next);
    });
}
template <class T>
VORQ_TARGET_AVX std::size_t square_deviations_avx(T* var, const T* mean, const T* x, T w, std::size_t d) {
    using A = simd::Avx<T>;
    const auto vw = A::broadcast(&w);
    return whole_registers<T>(d, [&](std::size_t j) VORQ_TARGET_AVX {
        const auto diff = A::sub(A::load(x + j), A::load(mean + j));
        // Grouped as (diff * diff) * w, the left-to-right order of the inline expression. `mean`
        // is only read, so it must already be final for this pass.
        A::store(var + j, A::add(A::load(var + j), A::mul(A::mul(diff, diff), vw)));
    });
}
template <class T>
VORQ_TARGET_AVX std::size_t raw_moments_avx(T* sum, T* squares, const T* x, T w, std::size_t d) {
    using A = simd::Avx<T>;
    const auto vw = A::broadcast(&w);
    return whole_registers<T>(d, [&](std::size_t j) VORQ_TARGET_AVX {
        const auto v = A::load(x + j);
        const auto a = A::mul(vw, v);
        A::store(sum + j, A::add(A::load(sum + j), a));
        // Reuses a = w v, so the square is formed as (w v) v and not w (v v), which can round
        // differently. With w = 0.5 and v = 4, `sum` gains 2 and `squares` gains 8.
        A::store(squares + j, A::add(A::load(squares + j), A::mul(a, v)));
    });
}

// The portable row bodies, out of line so that the choice below stays a
// test and a jump.
template <class T>
[[gnu::noinline]] std::size_t running_portable(T* mean, T* var, const T* x, T f, T w, std::size_t d) {
    // Starts at 0 and covers all d coordinates, so returning d leaves the caller's inline loop
    // nothing to do. Returning less would apply the same row twice to the coordinates after it.
    row::running(mean, var, x, f, w, 0, d);
    return d;
}
template <class T>
[[gnu::noinline]] std::size_t square_deviations_portable(T* var, const T* mean, const T* x, T w, std::size_t d) {
    row::square_deviations(var, mean, x, w, 0, d);
    return d;
}
template <class T>
[[gnu::noinline]] std::size_t raw_moments_portable(T* sum, T* squares, const T* x, T w, std::size_t d) {
    row::raw_moments(sum, squares, x, w, 0, d);
    return d;
}

}  // namespace

namespace row {

template <class T>
std::size_t running_wide(T* mean, T* var, const T* x, T f, T w, std::size_t d, bool vector) {
    // The processor check has to come before any 256-bit instruction is reached. The count depends
    // on the choice: for 10 doubles this path returns 8 and the portable one 10, so callers must
    // use the returned value and not assume d.
    if (vector && cpu_has_avx()) return running_avx(mean, var, x, f, w, d);
    return running_portable(mean, var, x, f, w, d);
}
template <class T>
std::size_t square_deviations_wide(T* var, const T* mean, const T* x, T w, std::size_t d, bool vector) {
    if (vector && cpu_has_avx()) return square_deviations_avx(var, mean, x, w, d);
    return square_deviations_portable(var, mean, x, w, d);
}
template <class T>
std::size_t raw_moments_wide(T* sum, T* squares, const T* x, T w, std::size_t d, bool vector) {
    if (vector && cpu_has_avx()) return raw_moments_avx(sum, squares, x, w, d);
    return raw_moments_portable(sum, squares, x, w, d);
}

}  // namespace row

template <class T>
void lanes_scaled_squares(const T* xt, std::size_t d, const T* mean, const T* var, T* out, bool vector) {
    if (vector && cpu_has_avx()) return scaled_squares_avx(xt, d, mean, var, out);
    scaled_squares_base(xt, d, mean, var, out);
}
template <class T>
void lanes_mahalanobis(const T* xt, std::size_t d, const T* mean, const T* L, T* y, T* out, bool vector) {
    // Both bodies use `y` as working space and leave the solved block in it, so concurrent calls
    // each need their own.
    if (vector && cpu_has_avx()) return mahalanobis_avx(xt, d, mean, L, y, out);
    mahalanobis_base(xt, d, mean, L, y, out);
}
template <class T>
void lanes_dot(const T* xt, std::size_t d, const T* mean, T* out, bool vector) {
    if (vector && cpu_has_avx()) return dot_avx(xt, d, mean, out);
    dot_base(xt, d, mean, out);
}

// The bodies are visible only in this source file, so a type other than those instantiated below
// would compile against the header and fail at link time. A new function declared in the header
// needs its line here as well.
#define VORQ_EM_LANES(T)                                                                                   \
    template void lanes_scaled_squares<T>(const T*, std::size_t, const T*, const T*, T*, bool);            \
    template void lanes_mahalanobis<T>(const T*, std::size_t, const T*, const T*, T*, T*, bool);           \
    template void lanes_dot<T>(const T*, std::size_t, const T*, T*, bool);                                 \
    template std::size_t row::running_wide<T>(T*, T*, const T*, T, T, std::size_t, bool);                  \
    template std::size_t row::square_deviations_wide<T>(T*, const T*, const T*, T, std::size_t, bool);     \
    template std::size_t row::raw_moments_wide<T>(T*, T*, const T*, T, std::size_t, bool);
VORQ_EM_LANES(float)
VORQ_EM_LANES(double)
#undef VORQ_EM_LANES

}  // namespace vorq::em
