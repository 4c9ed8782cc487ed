// The bodies behind every metric's `distance`, written once so that the
// metric objects (one call per pair) and the matrix fills (millions of pairs,
// the body chosen once per fill) compute the same bits.
//
// A body is `metric_kernel<M, P>(a, b, n)` over the first n elements, with P
// the code path. The AVX paths must only run after the processor test; the
// fills inline them into loops compiled for the same target.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

#include "core/simd.hpp"
#include "math/distance.hpp"
#include "math/kernels.hpp"
#include "math/scaling.hpp"

namespace vorq::kernels {

enum class Path : unsigned char { base, avx, avx_fma };

// The path a metric takes on this processor: squared-distance and cosine
// metrics need AVX with FMA, manhattan, canberra and clark AVX alone, the
// others have one body.
inline Path path_of(Metric m) {
    switch (m) {
        case Metric::euclidean:
        case Metric::sqeuclidean:
        case Metric::cosine:
        case Metric::arccosine:
            return cpu_has_avx_fma() ? Path::avx_fma : Path::base;
        case Metric::manhattan:
        case Metric::canberra:
        case Metric::clark:
            return cpu_has_avx() ? Path::avx : Path::base;
        default:
            return Path::base;
    }
}

// ---- baseline bodies --------------------------------------------------------

// Eight partial sums over the first n - n mod 8 terms, combined in order,
// then the remaining terms one at a time.
template <class T, class Term>
inline T eight_way_sum(std::size_t n, Term term) {
    T p[8] = {T(0), T(0), T(0), T(0), T(0), T(0), T(0), T(0)};
    const std::size_t m = n - n % 8;
    for (std::size_t i = 0; i < m; i += 8)
        for (std::size_t k = 0; k < 8; ++k) p[k] = p[k] + term(i + k);
    T s = p[0];
    for (std::size_t k = 1; k < 8; ++k) s = s + p[k];
    for (std::size_t i = m; i < n; ++i) s = s + term(i);
    return s;
}

template <class T>
inline T sqdist_base(const T* a, const T* b, std::size_t n) {
    return eight_way_sum<T>(n, [&](std::size_t i) {
        const T d = a[i] - b[i];
        return d * d;
    });
}

// The three sums of a cosine similarity: the dot product and the two norm
// sums.
template <class T>
struct CosineSums {
    T dot, na, nb;
};

template <class T>
inline CosineSums<T> cosine_sums_base(const T* a, const T* b, std::size_t n) {
    T dot = T(0), na = T(0), nb = T(0);
    for (std::size_t i = 0; i < n; ++i) {
        dot = dot + a[i] * b[i];
        na = na + a[i] * a[i];
        nb = nb + b[i] * b[i];
    }
    return {dot, na, nb};
}

template <class T>
inline T manhattan_term(T a, T b) {
    return std::fabs(a - b);
}
template <class T>
inline T canberra_term(T a, T b) {
    const T den = std::fabs(a) + std::fabs(b);
    if (den == T(0)) return T(0);
    return std::fabs(a - b) / den;
}
template <class T>
inline T clark_term(T a, T b) {
    const T den = std::fabs(a) + std::fabs(b);
    if (den == T(0)) return T(0);
    const T q = std::fabs(a - b) / den;
    return q * q;
}

// The largest |a_i - b_i|, starting from +0, or NaN when a difference is
// NaN. The maximum is exact, so any evaluation order gives the same value.
// MAXPS returns its second operand when either is NaN (exactly `d > m ? d
// : m`), which would drop a NaN difference; the NaN lanes are collected
// apart instead, so a NaN coordinate in either row makes the distance NaN.
// 128-bit blocks, then the rest one at a time.
inline float chebyshev_body(const float* a, const float* b, std::size_t n) {
    const __m128 sign = _mm_set1_ps(-0.0f);
    __m128 m0 = _mm_setzero_ps(), m1 = _mm_setzero_ps(), nan = _mm_setzero_ps();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m128 d0 = _mm_andnot_ps(sign, _mm_sub_ps(_mm_loadu_ps(a + i), _mm_loadu_ps(b + i)));
        const __m128 d1 = _mm_andnot_ps(sign, _mm_sub_ps(_mm_loadu_ps(a + i + 4), _mm_loadu_ps(b + i + 4)));
        m0 = _mm_max_ps(d0, m0);
        m1 = _mm_max_ps(d1, m1);
        nan = _mm_or_ps(nan, _mm_cmpunord_ps(d0, d1));  // set where d0 or d1 is NaN
    }
    alignas(16) float lanes[8];
    _mm_store_ps(lanes, m0);
    _mm_store_ps(lanes + 4, m1);
    float m = 0.0f;
    for (float x : lanes) m = x > m ? x : m;
    bool saw_nan = _mm_movemask_ps(nan) != 0;
    for (; i < n; ++i) {
        const float d = std::fabs(a[i] - b[i]);
        m = d > m ? d : m;
        saw_nan |= d != d;
    }
    return saw_nan ? std::numeric_limits<float>::quiet_NaN() : m;
}
inline double chebyshev_body(const double* a, const double* b, std::size_t n) {
    const __m128d sign = _mm_set1_pd(-0.0);
    __m128d m0 = _mm_setzero_pd(), m1 = _mm_setzero_pd(), nan = _mm_setzero_pd();
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m128d d0 = _mm_andnot_pd(sign, _mm_sub_pd(_mm_loadu_pd(a + i), _mm_loadu_pd(b + i)));
        const __m128d d1 = _mm_andnot_pd(sign, _mm_sub_pd(_mm_loadu_pd(a + i + 2), _mm_loadu_pd(b + i + 2)));
        m0 = _mm_max_pd(d0, m0);
        m1 = _mm_max_pd(d1, m1);
        nan = _mm_or_pd(nan, _mm_cmpunord_pd(d0, d1));
    }
    alignas(16) double lanes[4];
    _mm_store_pd(lanes, m0);
    _mm_store_pd(lanes + 2, m1);
    double m = 0.0;
    for (double x : lanes) m = x > m ? x : m;
    bool saw_nan = _mm_movemask_pd(nan) != 0;
    for (; i < n; ++i) {
        const double d = std::fabs(a[i] - b[i]);
        m = d > m ? d : m;
        saw_nan |= d != d;
    }
    return saw_nan ? std::numeric_limits<double>::quiet_NaN() : m;
}

// ---- 256-bit bodies ---------------------------------------------------------

template <class T>
VORQ_TARGET_AVX_FMA inline T sqdist_avx_fma(const T* a, const T* b, std::size_t n) {
    using A = simd::Avx<T>;
    constexpr std::size_t L = A::L;
    const std::size_t m = n - n % L;
    auto acc = A::zero();
    for (std::size_t i = 0; i < m; i += L) {
        const auto d = A::sub(A::load(a + i), A::load(b + i));
        acc = A::fmadd(d, d, acc);
    }
    T s = simd::sum_lanes_in_order<T>(acc);
    for (std::size_t i = m; i < n; ++i) {
        const T d = a[i] - b[i];
        s = std::fma(d, d, s);
    }
    return s;
}

template <class T>
VORQ_TARGET_AVX_FMA inline T dot_avx_fma_body(const T* a, const T* b, std::size_t n) {
    using A = simd::Avx<T>;
    constexpr std::size_t L = A::L;
    const std::size_t m = n - n % L;
    auto acc = A::zero();
    // Two blocks a turn, into the one accumulator in the same order: the
    // fills run this loop for every pair, and its count and branch cost as
    // much as its multiply-adds.
    std::size_t i = 0;
    if (m % (2 * L) != 0) {
        acc = A::fmadd(A::load(a), A::load(b), acc);
        i = L;
    }
    for (; i < m; i += 2 * L) {
        acc = A::fmadd(A::load(a + i), A::load(b + i), acc);
        acc = A::fmadd(A::load(a + i + L), A::load(b + i + L), acc);
    }
    T s = simd::sum_lanes_in_order<T>(acc);
    for (std::size_t i = m; i < n; ++i) {
        const T t = a[i] * b[i];
        s = s + t;
    }
    return s;
}

template <class T>
VORQ_TARGET_AVX_FMA inline CosineSums<T> cosine_sums_avx_fma(const T* a, const T* b, std::size_t n) {
    using A = simd::Avx<T>;
    constexpr std::size_t L = A::L;
    const std::size_t m = n - n % L;
    auto vd = A::zero(), va = A::zero(), vb = A::zero();
    for (std::size_t i = 0; i < m; i += L) {
        const auto x = A::load(a + i), y = A::load(b + i);
        vd = A::fmadd(x, y, vd);
        va = A::fmadd(x, x, va);
        vb = A::fmadd(y, y, vb);
    }
    T dot = simd::sum_lanes_in_order<T>(vd);
    T na = simd::sum_lanes_in_order<T>(va);
    T nb = simd::sum_lanes_in_order<T>(vb);
    for (std::size_t i = m; i < n; ++i) {
        const T p = a[i] * b[i], q = a[i] * a[i], r = b[i] * b[i];
        dot = dot + p;
        na = na + q;
        nb = nb + r;
    }
    return {dot, na, nb};
}

// The cosine similarity in parts, for fills that evaluate every row many
// times: the norm sum of one run and the dot product are accumulated exactly
// as inside cosine_base and cosine_avx_fma (the three sums there are
// independent), so cosine_from_parts gives the same bits.
template <class T>
inline T cosine_norm_base(const T* a, std::size_t n) {
    T na = T(0);
    for (std::size_t i = 0; i < n; ++i) na = na + a[i] * a[i];
    return na;
}
template <class T>
inline T cosine_dot_base(const T* a, const T* b, std::size_t n) {
    T dot = T(0);
    for (std::size_t i = 0; i < n; ++i) dot = dot + a[i] * b[i];
    return dot;
}
template <class T>
VORQ_TARGET_AVX_FMA inline T cosine_norm_avx_fma(const T* a, std::size_t n) {
    return dot_avx_fma_body(a, a, n);
}
// sqrt_na and sqrt_nb: the square roots of the two norm sums.
template <class T>
inline T cosine_from_parts(T dot, T sqrt_na, T sqrt_nb) {
    const T den = sqrt_na * sqrt_nb;
    if (den == T(0)) return T(1);
    return dot / den;
}

template <class T>
inline T cosine_base(const T* a, const T* b, std::size_t n) {
    const CosineSums<T> s = cosine_sums_base(a, b, n);
    return cosine_from_parts(s.dot, std::sqrt(s.na), std::sqrt(s.nb));
}
template <class T>
VORQ_TARGET_AVX_FMA inline T cosine_avx_fma(const T* a, const T* b, std::size_t n) {
    const CosineSums<T> s = cosine_sums_avx_fma(a, b, n);
    return cosine_from_parts(s.dot, std::sqrt(s.na), std::sqrt(s.nb));
}

// Lane-L sums of manhattan, canberra and clark terms (AVX without FMA).
enum class LaneTerm { manhattan, canberra, clark };

template <LaneTerm K, class T>
VORQ_TARGET_AVX inline T lane_sum_avx(const T* a, const T* b, std::size_t n) {
    using A = simd::Avx<T>;
    constexpr std::size_t L = A::L;
    const std::size_t m = n - n % L;
    auto acc = A::zero();
    for (std::size_t i = 0; i < m; i += L) {
        const auto x = A::load(a + i), y = A::load(b + i);
        const auto num = A::abs(A::sub(x, y));
        if constexpr (K == LaneTerm::manhattan) {
            acc = A::add(acc, num);
        } else {
            const auto den = A::add(A::abs(x), A::abs(y));
            auto q = A::div(num, den);
            if constexpr (K == LaneTerm::clark) q = A::mul(q, q);
            acc = A::add(acc, A::zero_where_zero(q, den));
        }
    }
    T s = simd::sum_lanes_in_order<T>(acc);
    for (std::size_t i = m; i < n; ++i) {
        if constexpr (K == LaneTerm::manhattan) {
            s = s + std::fabs(a[i] - b[i]);
        } else {
            const T den = std::fabs(a[i]) + std::fabs(b[i]);
            if (den == T(0)) continue;
            T q = std::fabs(a[i] - b[i]) / den;
            if constexpr (K == LaneTerm::clark) q = q * q;
            s = s + q;
        }
    }
    return s;
}

// ---- the metric bodies ------------------------------------------------------

template <class T>
inline T arccos_of_similarity(T c) {
    // max and min written so that a NaN similarity passes both unchanged.
    T v = c < T(-1) ? T(-1) : c;
    v = v > T(1) ? T(1) : v;
    return std::acos(v);
}

// Where |similarity| exceeds this, the arc cosine of the similarity would
// turn its rounding error e into about sqrt(2e) (so a row lay sqrt(eps) from
// its own copy); the angle is then taken from the unit rows' difference and
// sum instead. At or below it the arc cosine amplifies e by at most
// 1 / sin(acos 0.9), about 2.3, and keeps its bits.
template <class T>
inline constexpr T kArcCosineNearOne = T(0.9);

// The precision the near path works in: float rows in double, where the
// product of two floats is exact and no product needs splitting, and where
// neither the products nor their squares can overflow or underflow.
template <class T>
struct NearWork {
    using type = T;
};
template <>
struct NearWork<float> {
    using type = double;
};
template <class T>
using near_work_t = typename NearWork<T>::type;

// The product x y exactly, so that two products compare exactly. A float
// product is exact in double. A double product is kept as the product of
// the two integer significands and the sum of the exponents, reduced to an
// odd significand: a rounded product and its fused-multiply-add error
// cannot hold products below about 2^-969, which rows of normal norm reach
// (a coordinate 2^-64 of its row's norm is enough where the norm is 2^-505).
struct ExactDoubleProduct {
    unsigned __int128 significand;
    int exponent;
    bool negative;
    bool operator==(const ExactDoubleProduct&) const = default;
};
inline ExactDoubleProduct exact_product(double x, double y) {
    auto split = [](double v, std::uint64_t& m, int& e) {
        const std::uint64_t bits = std::bit_cast<std::uint64_t>(v);
        const int field = static_cast<int>((bits >> 52) & 0x7ff);
        m = bits & ((std::uint64_t{1} << 52) - 1);
        if (field == 0) {
            e = -1074;  // subnormal
        } else {
            m |= std::uint64_t{1} << 52;
            e = field - 1075;
        }
    };
    std::uint64_t mx, my;
    int ex, ey;
    split(x, mx, ex);
    split(y, my, ey);
    const unsigned __int128 m = static_cast<unsigned __int128>(mx) * my;
    if (m == 0) return {0, 0, false};
    const std::uint64_t low = static_cast<std::uint64_t>(m);
    const int zeros = low != 0 ? __builtin_ctzll(low)
                               : 64 + __builtin_ctzll(static_cast<std::uint64_t>(m >> 64));
    return {m >> zeros, ex + ey + zeros, std::signbit(x) != std::signbit(y)};
}
inline double exact_product(float x, float y) { return double(x) * double(y); }

// True when a = k b exactly for some real k != 0: every 2 x 2 minor
// a_i b_p - a_p b_i vanishes, the two products of each compared exactly
// (a rounded product alone would let rows that are not multiples pass).
template <class T>
inline bool rows_exactly_parallel(const T* a, const T* b, std::size_t n, std::size_t p) {
    const T ap = a[p], bp = b[p];
    for (std::size_t i = 0; i < n; ++i)
        if (!(exact_product(a[i], bp) == exact_product(ap, b[i]))) return false;
    return true;
}

// The sums of d^2, s^2 and d s over the coordinates of d = u - v and
// s = u + v, the unit rows u = a / sa and v = b / sb scaled alike (see
// arccos_of_rows): eight partial sums, then the tail. Written once and
// inlined into a body per code path, so that the fused multiply-adds become
// single instructions where the processor has them; a fused multiply-add is
// exact either way, so both give the same bits.
template <class W>
struct NearAngleSums {
    W minus, plus, cross;
};

// The eight partial sums combined as a tree, lane k with lane 4 + k first
// (the two halves of the 256-bit accumulators), which is shorter to wait for
// than a chain.
template <class W>
__attribute__((always_inline)) inline W combine_eight(const W* p) {
    return ((p[0] + p[4]) + (p[2] + p[6])) + ((p[1] + p[5]) + (p[3] + p[7]));
}

// The terms from m on, one at a time, added to the combined partial sums.
template <class W, class Terms>
__attribute__((always_inline)) inline NearAngleSums<W> near_angle_tail(NearAngleSums<W> sums,
                                                                      std::size_t m,
                                                                      std::size_t n, Terms terms) {
    for (std::size_t i = m; i < n; ++i) {
        W d, s;
        terms(i, d, s);
        sums.minus = std::fma(d, d, sums.minus);
        sums.plus = std::fma(s, s, sums.plus);
        sums.cross = std::fma(d, s, sums.cross);
    }
    return sums;
}

template <class W, class Terms>
__attribute__((always_inline)) inline NearAngleSums<W> near_angle_accumulate(std::size_t n,
                                                                            Terms terms) {
    W pm[8] = {W(0), W(0), W(0), W(0), W(0), W(0), W(0), W(0)};
    W pp[8] = {W(0), W(0), W(0), W(0), W(0), W(0), W(0), W(0)};
    W px[8] = {W(0), W(0), W(0), W(0), W(0), W(0), W(0), W(0)};
    const std::size_t m = n - n % 8;
    for (std::size_t i = 0; i < m; i += 8)
        for (std::size_t k = 0; k < 8; ++k) {
            W d, s;
            terms(i + k, d, s);
            pm[k] = std::fma(d, d, pm[k]);
            pp[k] = std::fma(s, s, pp[k]);
            px[k] = std::fma(d, s, px[k]);
        }
    return near_angle_tail<W>({combine_eight(pm), combine_eight(pp), combine_eight(px)}, m, n,
                              terms);
}

// Runs f(terms) with terms(i, d, s) setting coordinate i of d and s.
// Float rows: a_i sb and b_i sa are exact in double, so each coordinate of
// d and s is one rounding in double, and nothing needs scaling.
template <class F>
__attribute__((always_inline)) inline decltype(auto) with_near_terms(const float* a,
                                                                    const float* b, float sa,
                                                                    float sb, F&& f) {
    const double da = sa, db = sb;
    return f([&](std::size_t i, double& d, double& s) {
        const double p = double(a[i]) * db, q = double(b[i]) * da;
        d = p - q;
        s = p + q;
    });
}
// Double rows: both products are split exactly by a fused multiply-add, so
// neither the difference (small near 0) nor the sum (small near pi) loses
// anything to cancellation. Each row is first scaled by the power of two
// that brings its norm into [1, 2), which is exact and scales both products
// alike, so nothing overflows below the norm sums' own limit and nothing
// underflows but coordinates far below their row's norm.
struct DoubleNearTerms {
    const double *a, *b;
    double ka, kb, sa, sb;  // the scales, and the scaled norms
    __attribute__((always_inline)) void operator()(std::size_t i, double& d, double& s) const {
        const double x = a[i] * ka, y = b[i] * kb;
        const double p = x * sb, q = y * sa;
        const double ep = std::fma(x, sb, -p), eq = std::fma(y, sa, -q);
        d = (p - q) + (ep - eq);
        s = (p + q) + (ep + eq);
    }
};
inline DoubleNearTerms double_near_terms(const double* a, const double* b, double sa, double sb) {
    // sa and sb are roots of norm sums in range (norm_sum_in_range), so each
    // scale is a normal number, the same for every coordinate.
    const double ka = times_power_of_two(1.0, -unit_exponent(sa)), kb = times_power_of_two(1.0, -unit_exponent(sb));
    return {a, b, ka, kb, sa * ka, sb * kb};
}
template <class F>
__attribute__((always_inline)) inline decltype(auto) with_near_terms(const double* a,
                                                                    const double* b, double sa,
                                                                    double sb, F&& f) {
    return f(double_near_terms(a, b, sa, sb));
}

// The sum of squares of the small one of d and s (s where `opposite`) less
// t times the large one: its part orthogonal to the large one, formed
// coordinate by coordinate, which keeps the angles below the norms'
// rounding, where subtracting the sums would cancel, good to their last
// places.
template <class W, class Terms>
__attribute__((always_inline)) inline W near_angle_residual(std::size_t n, Terms terms,
                                                           bool opposite, W t) {
    return eight_way_sum<W>(n, [&](std::size_t i) {
        W d, s;
        terms(i, d, s);
        const W r = opposite ? s - t * d : d - t * s;
        return r * r;
    });
}

template <class T>
inline NearAngleSums<near_work_t<T>> near_angle_sums_base(const T* a, const T* b, std::size_t n,
                                                          T sa, T sb) {
    return with_near_terms(a, b, sa, sb, [&](auto terms) {
        return near_angle_accumulate<near_work_t<T>>(n, terms);
    });
}
// The 256-bit bodies of near_angle_accumulate: lane k of the first and of
// the second accumulator holds partial sum k and 4 + k, and each lane
// performs the scalar terms' operations in the same order (the squares
// fused into the sums as there), so both bodies give the same bits.
struct NearLanes {
    __m256d m[2], p[2], x[2];
};
VORQ_TARGET_AVX_FMA inline void near_lanes_add(NearLanes& acc, int h, __m256d d, __m256d s) {
    acc.m[h] = _mm256_fmadd_pd(d, d, acc.m[h]);
    acc.p[h] = _mm256_fmadd_pd(s, s, acc.p[h]);
    acc.x[h] = _mm256_fmadd_pd(d, s, acc.x[h]);
}
template <class Terms>
VORQ_TARGET_AVX_FMA inline NearAngleSums<double> near_lanes_finish(const NearLanes& acc,
                                                                   std::size_t m, std::size_t n,
                                                                   Terms terms) {
    // combine_eight in registers: lanes k and 4 + k, then lanes 0 and 2,
    // 1 and 3, then the two.
    auto combine = [](__m256d lo, __m256d hi) VORQ_TARGET_AVX_FMA {
        const __m256d v = _mm256_add_pd(lo, hi);
        const __m128d w = _mm_add_pd(_mm256_castpd256_pd128(v), _mm256_extractf128_pd(v, 1));
        return _mm_cvtsd_f64(_mm_add_sd(w, _mm_unpackhi_pd(w, w)));
    };
    return near_angle_tail<double>(
        {combine(acc.m[0], acc.m[1]), combine(acc.p[0], acc.p[1]), combine(acc.x[0], acc.x[1])},
        m, n, terms);
}

VORQ_TARGET_AVX_FMA inline NearAngleSums<double> near_angle_sums_fma(const float* a,
                                                                     const float* b,
                                                                     std::size_t n, float sa,
                                                                     float sb) {
    const __m256d da = _mm256_set1_pd(sa), db = _mm256_set1_pd(sb);
    NearLanes acc;
    for (int h = 0; h < 2; ++h) acc.m[h] = acc.p[h] = acc.x[h] = _mm256_setzero_pd();
    const std::size_t m = n - n % 8;
    for (std::size_t i = 0; i < m; i += 8)
        for (int h = 0; h < 2; ++h) {
            const __m256d p = _mm256_mul_pd(_mm256_cvtps_pd(_mm_loadu_ps(a + i + 4 * h)), db);
            const __m256d q = _mm256_mul_pd(_mm256_cvtps_pd(_mm_loadu_ps(b + i + 4 * h)), da);
            near_lanes_add(acc, h, _mm256_sub_pd(p, q), _mm256_add_pd(p, q));
        }
    return with_near_terms(a, b, sa, sb,
                           [&](auto terms) { return near_lanes_finish(acc, m, n, terms); });
}

VORQ_TARGET_AVX_FMA inline NearAngleSums<double> near_angle_sums_fma(const double* a,
                                                                     const double* b,
                                                                     std::size_t n, double sa,
                                                                     double sb) {
    const DoubleNearTerms terms = double_near_terms(a, b, sa, sb);
    const __m256d ka = _mm256_set1_pd(terms.ka), kb = _mm256_set1_pd(terms.kb);
    const __m256d va = _mm256_set1_pd(terms.sa), vb = _mm256_set1_pd(terms.sb);
    NearLanes acc;
    for (int h = 0; h < 2; ++h) acc.m[h] = acc.p[h] = acc.x[h] = _mm256_setzero_pd();
    const std::size_t m = n - n % 8;
    for (std::size_t i = 0; i < m; i += 8)
        for (int h = 0; h < 2; ++h) {
            const __m256d x = _mm256_mul_pd(_mm256_loadu_pd(a + i + 4 * h), ka);
            const __m256d y = _mm256_mul_pd(_mm256_loadu_pd(b + i + 4 * h), kb);
            const __m256d p = _mm256_mul_pd(x, vb), q = _mm256_mul_pd(y, va);
            const __m256d ep = _mm256_fmsub_pd(x, vb, p), eq = _mm256_fmsub_pd(y, va, q);
            const __m256d dd = _mm256_add_pd(_mm256_sub_pd(p, q), _mm256_sub_pd(ep, eq));
            const __m256d ss = _mm256_add_pd(_mm256_add_pd(p, q), _mm256_add_pd(ep, eq));
            near_lanes_add(acc, h, dd, ss);
        }
    return near_lanes_finish(acc, m, n, terms);
}

template <class T>
inline near_work_t<T> near_angle_residual_base(const T* a, const T* b, std::size_t n, T sa, T sb,
                                               bool opposite, near_work_t<T> t) {
    return with_near_terms(a, b, sa, sb, [&](auto terms) {
        return near_angle_residual<near_work_t<T>>(n, terms, opposite, t);
    });
}
template <class T>
VORQ_TARGET_AVX_FMA inline near_work_t<T> near_angle_residual_fma(const T* a, const T* b,
                                                                  std::size_t n, T sa, T sb,
                                                                  bool opposite,
                                                                  near_work_t<T> t) {
    return with_near_terms(a, b, sa, sb, [&](auto terms) {
        return near_angle_residual<near_work_t<T>>(n, terms, opposite, t);
    });
}

// atan(sqrt(z)) for the squared tangents z of the near path's half angles,
// which stay below about 0.23^2 (the half angle below acos 0.9): the
// alternating series r - r^3/3 + r^5/5 - ... to the term that leaves an
// error below 1e-18 of r (double results) or below 2e-9 (float results,
// computed in double), its tail r (z s(z)) added to r last so the sum keeps
// r's own rounding. s is evaluated by pairs of terms (Estrin's scheme) from
// z while the square root of z is taken, which waits less than one term
// after another; a library atan2 took as long as the rest of the near
// path. The same operations on every code path.
template <class T, class W>
inline W near_half_angle(W z) {
    const W r = std::sqrt(z);
    if (!(z <= W(0.0625))) return std::atan(r);
    // s(z) = sum of c(k) z^k, c(k) = (-1)^(k+1) / (2k + 3).
    auto c = [](int k) { return W(k % 2 == 0 ? -1 : 1) / W(2 * k + 3); };
    const W z2 = z * z, z4 = z2 * z2;
    W s;
    if constexpr (std::is_same_v<T, float>) {  // five terms
        s = ((c(0) + c(1) * z) + (c(2) + c(3) * z) * z2) + c(4) * z4;
    } else {  // twelve terms
        const W q0 = (c(0) + c(1) * z) + (c(2) + c(3) * z) * z2;
        const W q1 = (c(4) + c(5) * z) + (c(6) + c(7) * z) * z2;
        const W q2 = (c(8) + c(9) * z) + (c(10) + c(11) * z) * z2;
        s = (q0 + q1 * z4) + q2 * (z4 * z4);
    }
    return r + r * (z * s);
}

// The angle between rows a and b of norms sa and sb (the square roots of
// their norm sums) with similarity c = cosine_from_parts(dot, sa, sb).
// Near 0 it is 2 atan2(|d|, |s|) with d = u - v and s = u + v over the unit
// rows; near pi it is pi less the angle between a and -b, whose difference
// and sum are s and d. Of the two, the small one also carries the roundings
// of sa and sb, about eps times the large one, which would swamp an angle
// near eps; as d is orthogonal to s, that part is removed by projecting the
// small one off the large one. Identical rows give exactly 0, and rows that
// are exact multiples of each other exactly 0 or pi.
// a and b may be copies scaled by powers of two (see cosine_metric_rescaled);
// given_a and given_b are the rows as given, which the test of exact
// multiples reads: a copy rounds the coordinates that land among the
// subnormal numbers, so copies of exact multiples need not be multiples.
template <Path P, class T>
inline T arccos_of_rows(T c, const T* a, const T* b, std::size_t n, T sa, T sb,
                        const T* given_a, const T* given_b) {
    using W = near_work_t<T>;
    if (!(std::fabs(c) > kArcCosineNearOne<T>)) return arccos_of_similarity(c);
    if (!(sa * sb > T(0))) return arccos_of_similarity(c);  // zero rows are answered before
    NearAngleSums<W> sums;
    if constexpr (P == Path::avx_fma)
        sums = near_angle_sums_fma(a, b, n, sa, sb);
    else
        sums = near_angle_sums_base(a, b, n, sa, sb);
    const bool opposite = c < T(0);
    const W small = opposite ? sums.plus : sums.minus;
    const W large = opposite ? sums.minus : sums.plus;
    // (small less its part along large) / large, the squared tangent of
    // the half angle; large > 0 unless the rows cancel, which |c| > 0.9
    // rules out.
    const W t = sums.cross / large;
    W r2 = small / large - t * t;
    r2 = r2 < W(0) ? W(0) : r2;  // a NaN stays NaN
    // Rows that are exact multiples of each other differ in their unit rows
    // by the rounding of the norms alone. The exact test and the residual
    // cost two more passes and run only where the angle is within rounding
    // of 0 or pi.
    constexpr W kWindow = W(256) * W(std::numeric_limits<T>::epsilon());
    if (r2 <= kWindow * kWindow) {
        std::size_t p = 0;
        for (std::size_t i = 1; i < n; ++i)
            if (std::fabs(given_b[i]) > std::fabs(given_b[p])) p = i;
        if (rows_exactly_parallel(given_a, given_b, n, p))
            return opposite ? arccos_of_similarity(T(-1)) : T(0);
        if constexpr (P == Path::avx_fma)
            r2 = near_angle_residual_fma(a, b, n, sa, sb, opposite, t) / large;
        else
            r2 = near_angle_residual_base(a, b, n, sa, sb, opposite, t) / large;
    }
    const W half = near_half_angle<T>(r2);
    if (opposite) return static_cast<T>(W(3.141592653589793238462643383279502884) - W(2) * half);
    return static_cast<T>(W(2) * half);
}

// ---- cosine and arc cosine at every magnitude ---------------------------

template <Path P, class T>
inline CosineSums<T> cosine_sums(const T* a, const T* b, std::size_t n) {
    if constexpr (P == Path::avx_fma)
        return cosine_sums_avx_fma(a, b, n);
    else
        return cosine_sums_base(a, b, n);
}

// Whether a norm sum lies in [kNormSumLow, a quarter of the largest
// number]. Then no product of the two rows' coordinates loses digits that
// matter to underflow, and neither the dot product (at most about half the
// two norm sums together) nor sqrt(na) sqrt(nb) overflows; outside it the
// sums say little of the angle (a right angle or NaN where a norm sum
// overflows, a zero row where it underflows, a few digits just above).
template <class T>
inline bool norm_sum_in_range(T s) {
    return s >= kNormSumLow<T> && s <= std::numeric_limits<T>::max() / T(4);
}

// norm_sum_in_range of both, as one test on their bits: a non-negative
// number's bits order as the number does, and NaN's lie above +inf's.
template <class T>
inline bool norm_sums_in_range(T na, T nb) {
    using U = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
    constexpr U lo = std::bit_cast<U>(kNormSumLow<T>);
    constexpr U span = std::bit_cast<U>(std::numeric_limits<T>::max() / T(4)) - lo;
    return ((std::bit_cast<U>(na) - lo) <= span) & ((std::bit_cast<U>(nb) - lo) <= span);
}

// No norm sum is negative: the square root without the library's branch.
using simd::root;

// The cosine or arc cosine distance from the rows' sums, their norms the
// square roots of the norm sums; a and b are the rows summed (perhaps
// scaled copies), given_a and given_b the rows as given.
template <Metric M, Path P, class T>
inline T cosine_metric_finish(T dot, T sa, T sb, const T* a, const T* b, std::size_t n,
                              const T* given_a, const T* given_b) {
    const T c = cosine_from_parts(dot, sa, sb);
    if constexpr (M == Metric::cosine)
        return T(1) - c;
    else
        return arccos_of_rows<P>(c, a, b, n, sa, sb, given_a, given_b);
}

// How a row whose norm sum leaves the range is measured; the row alone
// decides, so that d(a, b) == d(b, a) and a fill can prepare each row once.
//   plain:  as it is, also every row with a NaN or infinite coordinate
//           (its distances are NaN whatever is done);
//   scaled: as its copy scaled by the power of two that brings its largest
//           coordinate into [1, 2) (scale_row), which changes neither the
//           similarity nor the angle;
//   zero:   a row of zeros, which has no direction: it is orthogonal to
//           every finite row that is not zero, and 0 from every zero row.
enum class RowKind : unsigned char { plain = 0, scaled = 1, zero = 2 };

// Whether every coordinate of a row is finite, and the largest magnitude.
template <class T>
struct RowExtent {
    T largest;
    bool finite;
};
template <class T>
inline RowExtent<T> row_extent(const T* r, std::size_t n) {
    T m = T(0);
    bool finite = true;
    for (std::size_t i = 0; i < n; ++i) {
        finite = finite && std::isfinite(r[i]);
        m = std::fabs(r[i]) > m ? std::fabs(r[i]) : m;
    }
    return {m, finite};
}

template <class T>
inline RowKind row_kind(T norm_sum, RowExtent<T> e) {
    if (!e.finite || norm_sum_in_range(norm_sum)) return RowKind::plain;
    return e.largest > T(0) ? RowKind::scaled : RowKind::zero;
}

// The copy of row r (largest magnitude `largest`, finite and positive)
// scaled by the power of two 2^e that brings `largest` into [1, 2).
template <class T>
inline void scale_row(const T* r, std::size_t n, T largest, T* out) {
    scale_by_power_of_two(r, n, -unit_exponent(largest), out);
}

// The distance between a zero row and a finite row, `both_zero` when that
// row is zero too.
template <Metric M, class T>
inline T zero_row_distance(bool both_zero) {
    if (both_zero) return T(0);
    if constexpr (M == Metric::cosine)
        return T(1);
    else
        return arccos_of_similarity(T(0));
}

// The distance where a norm sum leaves the range, each row measured as its
// RowKind says. The test of exact multiples reads the rows as given.
template <Metric M, Path P, class T>
__attribute__((noinline, cold)) T cosine_metric_rescaled(const T* a, const T* b, std::size_t n) {
    // The sums again rather than as an argument: a caller that keeps them
    // for this call keeps them in memory on its fast path.
    const CosineSums<T> s = cosine_sums<P>(a, b, n);
    const RowExtent<T> ea = row_extent(a, n), eb = row_extent(b, n);
    const RowKind ka = row_kind(s.na, ea), kb = row_kind(s.nb, eb);
    if ((ka == RowKind::zero || kb == RowKind::zero) && ea.finite && eb.finite)
        return zero_row_distance<M, T>(ka == kb);
    if (ka != RowKind::scaled && kb != RowKind::scaled)
        return cosine_metric_finish<M, P>(s.dot, root(s.na), root(s.nb), a, b, n, a, b);
    thread_local std::vector<T> copies;
    if (copies.size() < 2 * n) copies.resize(2 * n);
    const T* a2 = a;
    const T* b2 = b;
    if (ka == RowKind::scaled) {
        scale_row(a, n, ea.largest, copies.data());
        a2 = copies.data();
    }
    if (kb == RowKind::scaled) {
        scale_row(b, n, eb.largest, copies.data() + n);
        b2 = copies.data() + n;
    }
    const CosineSums<T> t = cosine_sums<P>(a2, b2, n);
    return cosine_metric_finish<M, P>(t.dot, root(t.na), root(t.nb), a2, b2, n, a, b);
}

// The distance between rows a and b: the sums once, and the rows prepared
// by their kinds only where the sums leave the range.
template <Metric M, Path P, class T>
inline T cosine_metric(const T* a, const T* b, std::size_t n) {
    const CosineSums<T> s = cosine_sums<P>(a, b, n);
    if (!norm_sums_in_range(s.na, s.nb)) [[unlikely]]
        return cosine_metric_rescaled<M, P>(a, b, n);
    return cosine_metric_finish<M, P>(s.dot, root(s.na), root(s.nb), a, b, n, a, b);
}

template <Metric M, Path P, class T>
inline T metric_kernel(const T* a, const T* b, std::size_t n) {
    if constexpr (M == Metric::euclidean || M == Metric::sqeuclidean) {
        T r;
        if constexpr (P == Path::avx_fma)
            r = sqdist_avx_fma(a, b, n);
        else
            r = sqdist_base(a, b, n);
        if constexpr (M == Metric::euclidean)
            return std::sqrt(r);
        else
            return r;
    } else if constexpr (M == Metric::cosine || M == Metric::arccosine) {
        return cosine_metric<M, P>(a, b, n);
    } else if constexpr (M == Metric::manhattan) {
        if constexpr (P == Path::avx) return lane_sum_avx<LaneTerm::manhattan>(a, b, n);
        return eight_way_sum<T>(n, [&](std::size_t i) { return manhattan_term(a[i], b[i]); });
    } else if constexpr (M == Metric::canberra) {
        if constexpr (P == Path::avx) return lane_sum_avx<LaneTerm::canberra>(a, b, n);
        return eight_way_sum<T>(n, [&](std::size_t i) { return canberra_term(a[i], b[i]); });
    } else if constexpr (M == Metric::clark) {
        T s;
        if constexpr (P == Path::avx)
            s = lane_sum_avx<LaneTerm::clark>(a, b, n);
        else
            s = eight_way_sum<T>(n, [&](std::size_t i) { return clark_term(a[i], b[i]); });
        return std::sqrt(s);
    } else if constexpr (M == Metric::chebyshev) {
        return chebyshev_body(a, b, n);
    } else if constexpr (M == Metric::braycurtis) {
        T num = T(0), den = T(0);
        for (std::size_t i = 0; i < n; ++i) num = num + std::fabs(a[i] - b[i]);
        for (std::size_t i = 0; i < n; ++i) den = den + std::fabs(a[i] + b[i]);
        if (den == T(0)) return T(0);
        return num / den;
    } else if constexpr (M == Metric::hellinger) {
        T s = T(0);
        for (std::size_t i = 0; i < n; ++i) {
            // Negative values count as 0; a NaN passes through to the sum.
            const T pa = a[i] <= T(0) ? T(0) : a[i];
            const T pb = b[i] <= T(0) ? T(0) : b[i];
            const T d = std::sqrt(pa) - std::sqrt(pb);
            s = s + d * d;
        }
        return std::sqrt(s * T(0.5));
    } else if constexpr (M == Metric::chi || M == Metric::chi_squared) {
        T s = T(0);
        for (std::size_t i = 0; i < n; ++i) {
            const T den = a[i] + b[i];
            if (den == T(0)) continue;
            const T diff = a[i] - b[i];
            const T num = diff * diff;
            s = s + num / den;
        }
        if constexpr (M == Metric::chi)
            return std::sqrt(s);
        else
            return s;
    } else if constexpr (M == Metric::jensen_shannon) {
        T s = T(0);
        for (std::size_t i = 0; i < n; ++i) {
            const T p = a[i], q = b[i];
            const T m = (p + q) * T(0.5);
            // Written as "not <= 0" so that a NaN p or q (and so m) adds a
            // NaN term instead of none; for numbers it is "> 0".
            // The two terms of a coordinate are added together before the
            // sum, so the value does not depend on which row comes first.
            T t = T(0), u = T(0);
            if (!(p <= T(0)) && !(m <= T(0))) t = std::log(p / m) * p;
            if (!(q <= T(0)) && !(m <= T(0))) u = std::log(q / m) * q;
            s = s + (t + u);
        }
        return s * T(0.5);
    } else if constexpr (M == Metric::jeffrey) {
        T s = T(0);
        for (std::size_t i = 0; i < n; ++i) {
            const T x = a[i], y = b[i];
            if (!(x > T(0) && y > T(0))) {
                // A pair with a zero or negative value adds nothing; one with
                // a NaN makes the sum NaN.
                if (x != x || y != y) s = x + y;
                continue;
            }
            const T t = std::log(x / y) * x + std::log(y / x) * y;
            s = s + t;
        }
        return s;
    } else {
        static_assert(M == Metric::histogram_intersection);
        T smin = T(0), smax = T(0);
        bool saw_nan = false;
        for (std::size_t i = 0; i < n; ++i) {
            // fmin and fmax would ignore a NaN argument in favour of the other
            // one, so the NaN is noted apart.
            const T mn = std::fmin(a[i], b[i]);
            const T mx = std::fmax(a[i], b[i]);
            smax = smax + mx;
            smin = smin + mn;
            saw_nan |= (a[i] != a[i]) | (b[i] != b[i]);
        }
        if (saw_nan) return std::numeric_limits<T>::quiet_NaN();
        if (smax == T(0)) return T(0);
        return T(1) - smin / smax;
    }
}

// Runs f.template operator()<M>() with M the metric as a compile-time value.
template <class F>
decltype(auto) with_metric(Metric m, F&& f) {
    switch (m) {
        case Metric::euclidean: return f.template operator()<Metric::euclidean>();
        case Metric::sqeuclidean: return f.template operator()<Metric::sqeuclidean>();
        case Metric::manhattan: return f.template operator()<Metric::manhattan>();
        case Metric::chebyshev: return f.template operator()<Metric::chebyshev>();
        case Metric::cosine: return f.template operator()<Metric::cosine>();
        case Metric::arccosine: return f.template operator()<Metric::arccosine>();
        case Metric::canberra: return f.template operator()<Metric::canberra>();
        case Metric::braycurtis: return f.template operator()<Metric::braycurtis>();
        case Metric::hellinger: return f.template operator()<Metric::hellinger>();
        case Metric::clark: return f.template operator()<Metric::clark>();
        case Metric::chi: return f.template operator()<Metric::chi>();
        case Metric::chi_squared: return f.template operator()<Metric::chi_squared>();
        case Metric::jensen_shannon: return f.template operator()<Metric::jensen_shannon>();
        case Metric::jeffrey: return f.template operator()<Metric::jeffrey>();
        case Metric::histogram_intersection:
            return f.template operator()<Metric::histogram_intersection>();
    }
    panic("unknown metric");
}

// Runs f.template operator()<P>() with P the path of metric m on this processor.
template <class F>
decltype(auto) with_path(Metric m, F&& f) {
    switch (path_of(m)) {
        case Path::avx_fma: return f.template operator()<Path::avx_fma>();
        case Path::avx: return f.template operator()<Path::avx>();
        case Path::base: break;
    }
    return f.template operator()<Path::base>();
}

}  // namespace vorq::kernels
