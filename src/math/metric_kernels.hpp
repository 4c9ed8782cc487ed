// The bodies behind every metric's `distance`, written once so that the
// metric objects (one call per pair) and the matrix fills (millions of pairs,
// the body chosen once per fill) compute the same bits.
//
// A body is `metric_kernel<M, P>(a, b, n)` over the first n elements, with P
// the code path. The AVX paths must only run after the processor test; the
// fills inline them into loops compiled for the same target.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

#include "math/distance.hpp"
#include "math/kernels.hpp"
#include "math/simd.hpp"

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
    for (std::size_t i = 0; i < m; i += L) acc = A::fmadd(A::load(a + i), A::load(b + i), acc);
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

// True when a = k b exactly for some real k != 0: every 2 x 2 minor
// a_i b_p - a_p b_i vanishes. The two products of a minor are equal reals
// then, so their roundings are equal too and the test is exact.
template <class T>
inline bool rows_exactly_parallel(const T* a, const T* b, std::size_t n, std::size_t p) {
    const T ap = a[p], bp = b[p];
    for (std::size_t i = 0; i < n; ++i) {
        const T x = a[i] * bp, y = ap * b[i];
        if (!(x == y)) return false;
    }
    return true;
}

// The angle between rows a and b of norms sa and sb (the square roots of
// their norm sums) with similarity c = cosine_from_parts(dot, sa, sb).
// Near +-1 it is 2 atan2(|u - v|, |u + v|) over the unit rows u = a / sa and
// v = b / sb, both scaled by sa sb: each coordinate of u - v is formed as
// a_i sb - b_i sa with both products split exactly by a fused multiply-add,
// so the difference loses nothing to cancellation. The roundings of sa and sb still
// add about eps (u + v) to u - v, which would swamp an angle near eps; as
// u - v is orthogonal to u + v, that part is removed by projecting u - v off
// u + v, and the angle is good to a few units in its own last place however
// small it is. Identical rows give exactly 0, and rows that are exact
// multiples of each other exactly 0 or pi.
// The sums of d^2, s^2 and d s over the coordinates of d = u - v and
// s = u + v scaled by sa sb (see arccos_of_rows): eight partial sums, then
// the tail. Written once and inlined into a body per code path, so that the
// fused multiply-adds become single instructions where the processor has
// them; a fused multiply-add is exact either way, so both give the same bits.
template <class T>
struct NearAngleSums {
    T minus, plus, cross;
};

template <class T>
__attribute__((always_inline)) inline NearAngleSums<T> near_angle_sums(const T* a, const T* b,
                                                                      std::size_t n, T sa, T sb,
                                                                      T den) {
    // Scaled by the power of two nearest 1 / den, which is exact, so the
    // squares neither overflow nor underflow; below the smallest normal den
    // that power may not exist, and dividing by den serves.
    const T scale = std::ldexp(T(1), -std::ilogb(den));
    const bool exact_scale = std::isfinite(scale);
    auto terms = [&](std::size_t i, T& d, T& s) {
        const T p = a[i] * sb, q = b[i] * sa;
        const T ep = std::fma(a[i], sb, -p), eq = std::fma(b[i], sa, -q);
        const T x = (p - q) + (ep - eq), y = p + q;
        d = exact_scale ? x * scale : x / den;
        s = exact_scale ? y * scale : y / den;
    };
    T pm[8] = {T(0), T(0), T(0), T(0), T(0), T(0), T(0), T(0)};
    T pp[8] = {T(0), T(0), T(0), T(0), T(0), T(0), T(0), T(0)};
    T px[8] = {T(0), T(0), T(0), T(0), T(0), T(0), T(0), T(0)};
    const std::size_t m = n - n % 8;
    for (std::size_t i = 0; i < m; i += 8)
        for (std::size_t k = 0; k < 8; ++k) {
            T d, s;
            terms(i + k, d, s);
            pm[k] = pm[k] + d * d;
            pp[k] = pp[k] + s * s;
            px[k] = px[k] + d * s;
        }
    T sm = pm[0], sp = pp[0], sx = px[0];
    for (std::size_t k = 1; k < 8; ++k) {
        sm = sm + pm[k];
        sp = sp + pp[k];
        sx = sx + px[k];
    }
    for (std::size_t i = m; i < n; ++i) {
        T d, s;
        terms(i, d, s);
        sm = sm + d * d;
        sp = sp + s * s;
        sx = sx + d * s;
    }
    return {sm, sp, sx};
}

template <class T>
inline NearAngleSums<T> near_angle_sums_base(const T* a, const T* b, std::size_t n, T sa, T sb,
                                             T den) {
    return near_angle_sums(a, b, n, sa, sb, den);
}
template <class T>
VORQ_TARGET_AVX_FMA inline NearAngleSums<T> near_angle_sums_fma(const T* a, const T* b,
                                                                std::size_t n, T sa, T sb, T den) {
    return near_angle_sums(a, b, n, sa, sb, den);
}

template <Path P, class T>
inline T arccos_of_rows(T c, const T* a, const T* b, std::size_t n, T sa, T sb) {
    if (!(std::fabs(c) > kArcCosineNearOne<T>)) return arccos_of_similarity(c);
    const T den = sa * sb;
    if (!(den > T(0))) return arccos_of_similarity(c);  // a zero row: c is 1
    NearAngleSums<T> sums;
    if constexpr (P == Path::avx_fma)
        sums = near_angle_sums_fma(a, b, n, sa, sb, den);
    else
        sums = near_angle_sums_base(a, b, n, sa, sb, den);
    T sm = sums.minus;
    const T sp = sums.plus, sx = sums.cross;
    // |u - v|^2 less its part along u + v; sp > 0 unless u = -v.
    if (sp > T(0)) {
        const T along = sx * (sx / sp);
        sm = sm > along ? sm - along : T(0);
    }
    const T minus = std::sqrt(sm), plus = std::sqrt(sp);
    // Rows that are exact multiples of each other differ in their unit rows
    // by the rounding of the norms alone; the exact test costs one more pass
    // and runs only where the angle is within rounding of 0 or pi.
    const T near = T(256) * std::numeric_limits<T>::epsilon();
    if (minus <= near || plus <= near) {
        std::size_t p = 0;
        for (std::size_t i = 1; i < n; ++i)
            if (std::fabs(b[i]) > std::fabs(b[p])) p = i;
        if (rows_exactly_parallel(a, b, n, p))
            return a[p] * b[p] > T(0) ? T(0) : arccos_of_similarity(T(-1));
    }
    return T(2) * std::atan2(minus, plus);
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
        CosineSums<T> s;
        if constexpr (P == Path::avx_fma)
            s = cosine_sums_avx_fma(a, b, n);
        else
            s = cosine_sums_base(a, b, n);
        const T sa = std::sqrt(s.na), sb = std::sqrt(s.nb);
        const T c = cosine_from_parts(s.dot, sa, sb);
        if constexpr (M == Metric::cosine)
            return T(1) - c;
        else
            return arccos_of_rows<P>(c, a, b, n, sa, sb);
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
            if (!(p <= T(0)) && !(m <= T(0))) s = s + std::log(p / m) * p;
            if (!(q <= T(0)) && !(m <= T(0))) s = s + std::log(q / m) * q;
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
