#include "cluster/kmeans/lloyd/nearest.hpp"

#include <cpuid.h>
// The 512-bit intrinsics start from a self-initialised "undefined" register,
// which g++ 12 reports as maybe uninitialised once they are inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include <cmath>
#include <limits>

#include "cluster/kmeans/util.hpp"
#include "math/kernels.hpp"
#include "math/simd.hpp"
#include "math/sqdist.hpp"

namespace vorq {
namespace {

template <class T>
inline constexpr std::size_t kLanes = 32 / sizeof(T);

template <class T>
inline constexpr T kInfinity = std::numeric_limits<T>::infinity();

// After the lane reduction of a block, lane l holds the distance of centre
// kLaneCentre[l] of the block.
constexpr std::size_t kLaneCentreF32[8] = {0, 2, 4, 6, 1, 3, 5, 7};
constexpr std::size_t kLaneCentreF64[4] = {0, 2, 1, 3};

template <class T>
constexpr std::size_t lane_centre(std::size_t l) {
    if constexpr (sizeof(T) == 4)
        return kLaneCentreF32[l];
    else
        return kLaneCentreF64[l];
}

// The lane vectors of P pairs (P points against one centre c) before their
// horizontal sums: per pair four accumulators over blocks of 4W values, their
// sum, then single W-wide steps. The points share each load of the centre;
// every pair keeps its own accumulators, so its additions are exactly those
// of the one-pair kernel.
template <class T, std::size_t P>
VORQ_TARGET_AVX_FMA __attribute__((always_inline)) inline void pair_lanes(const T* c, const T* const* xs, std::size_t d,
                                           typename simd::Avx<T>::V* total) {
    using A = simd::Avx<T>;
    constexpr std::size_t W = A::L;
    typename A::V acc[P][4];
    #pragma GCC unroll 8
    for (std::size_t q = 0; q < P; ++q)
        #pragma GCC unroll 8
        for (std::size_t a = 0; a < 4; ++a) acc[q][a] = A::zero();
    std::size_t j = 0;
    // One centre vector live at a time, so three points' twelve accumulators
    // stay in the sixteen registers.
    for (; j + 4 * W <= d; j += 4 * W) {
        #pragma GCC unroll 4
        for (std::size_t a = 0; a < 4; ++a) {
            const auto ca = A::load(c + j + a * W);
            #pragma GCC unroll 8
            for (std::size_t q = 0; q < P; ++q) {
                const auto diff = A::sub(ca, A::load(xs[q] + j + a * W));
                acc[q][a] = A::fmadd(diff, diff, acc[q][a]);
            }
        }
    }
    #pragma GCC unroll 8
    for (std::size_t q = 0; q < P; ++q)
        total[q] = A::add(A::add(acc[q][0], acc[q][1]), A::add(acc[q][2], acc[q][3]));
    for (; j + W <= d; j += W) {
        const auto cv = A::load(c + j);
        #pragma GCC unroll 8
        for (std::size_t q = 0; q < P; ++q) {
            const auto diff = A::sub(cv, A::load(xs[q] + j));
            total[q] = A::fmadd(diff, diff, total[q]);
        }
    }
}

// Horizontal sums of W pair vectors at once, each in the one-pair order:
// 32-bit ((l0+l4)+(l1+l5)) + ((l2+l6)+(l3+l7)), 64-bit (l0+l2) + (l1+l3).
VORQ_TARGET_AVX inline __m256 add_halves(__m256 a, __m256 b) {
    return _mm256_add_ps(_mm256_permute2f128_ps(a, b, 0x20), _mm256_permute2f128_ps(a, b, 0x31));
}
VORQ_TARGET_AVX inline __m256d add_halves(__m256d a, __m256d b) {
    return _mm256_add_pd(_mm256_permute2f128_pd(a, b, 0x20), _mm256_permute2f128_pd(a, b, 0x31));
}
VORQ_TARGET_AVX inline __m256 reduce_halves(const __m256* h) {
    return _mm256_hadd_ps(_mm256_hadd_ps(h[0], h[1]), _mm256_hadd_ps(h[2], h[3]));
}
VORQ_TARGET_AVX inline __m256d reduce_halves(const __m256d* h) { return _mm256_hadd_pd(h[0], h[1]); }

// Block numbers are kept as values of T (exact below 2^24 blocks for float,
// which the constructor ensures), so the compare masks blend them as floats.
template <class T>
inline constexpr std::size_t kMaxBlocks = std::size_t{1} << (sizeof(T) == 4 ? 24 : 52);

VORQ_TARGET_AVX inline __m256 less_than(__m256 a, __m256 b) { return _mm256_cmp_ps(a, b, _CMP_LT_OQ); }
VORQ_TARGET_AVX inline __m256d less_than(__m256d a, __m256d b) { return _mm256_cmp_pd(a, b, _CMP_LT_OQ); }
// Written with bit operations: the compiler turns a variable blend into
// per-lane code when it cannot use integer vector instructions.
VORQ_TARGET_AVX inline __m256 blend(__m256 a, __m256 b, __m256 m) {
    return _mm256_or_ps(_mm256_and_ps(m, b), _mm256_andnot_ps(m, a));
}
VORQ_TARGET_AVX inline __m256d blend(__m256d a, __m256d b, __m256d m) {
    return _mm256_or_pd(_mm256_and_pd(m, b), _mm256_andnot_pd(m, a));
}

// Per lane the smallest value seen so far and the block it came from, plus
// the distance to centre 0 (lane 0 of block 0).
template <class T, std::size_t P>
struct LaneBest {
    typename simd::Avx<T>::V value[P], block[P];
    T first[P];
};

template <class T, std::size_t P>
VORQ_TARGET_AVX __attribute__((always_inline)) inline void start_lanes(LaneBest<T, P>& best) {
    using A = simd::Avx<T>;
    #pragma GCC unroll 8
    for (std::size_t q = 0; q < P; ++q) {
        best.value[q] = A::broadcast(&kInfinity<T>);
        best.block[q] = A::zero();
        best.first[q] = T(0);  // blocks >= 1: set by the first block
    }
}

// Finishes block b from the reduced lane sums s (one per point): the fused
// scalar tail side by side across the block, then the per-lane minimum.
template <class T, std::size_t P>
VORQ_TARGET_AVX_FMA __attribute__((always_inline)) inline void finish_block(
    typename simd::Avx<T>::V* s, std::size_t b, std::size_t d, std::size_t tail_start,
    const T* tails, const T* const* xs, LaneBest<T, P>& best) {
    using A = simd::Avx<T>;
    using V = typename A::V;
    constexpr std::size_t W = A::L;
    const T block_number = static_cast<T>(b);
    const V bits = A::broadcast(&block_number);
    #pragma GCC unroll 8
    for (std::size_t q = 0; q < P; ++q) {
        V v = s[q];
        const T* tb = tails;
        for (std::size_t t = tail_start; t < d; ++t, tb += W) {
            const auto diff = A::sub(A::load(tb), A::broadcast(xs[q] + t));
            v = A::fmadd(diff, diff, v);
        }
        if (b == 0) {
            alignas(32) T lanes[W];
            A::store(lanes, v);
            best.first[q] = lanes[0];  // lane 0 of block 0 is centre 0
        }
        const V m = less_than(v, best.value[q]);
        best.value[q] = blend(best.value[q], v, m);
        best.block[q] = blend(best.block[q], bits, m);
    }
}

// The lanes are merged by value, then by centre index. That is the strict
// scan from centre 0 except when the distance to centre 0 is NaN, where the
// scan keeps centre 0 — handled apart.
template <class T, std::size_t P>
VORQ_TARGET_AVX __attribute__((always_inline)) inline void merge_lanes(const LaneBest<T, P>& lanes,
                                                                       Nearest<T>* out) {
    using A = simd::Avx<T>;
    constexpr std::size_t W = A::L;
    #pragma GCC unroll 8
    for (std::size_t q = 0; q < P; ++q) {
        Nearest<T> best{0, lanes.first[q]};
        if (!std::isnan(lanes.first[q])) {
            alignas(32) T vals[W];
            alignas(32) T ids[W];
            A::store(vals, lanes.value[q]);
            A::store(ids, lanes.block[q]);
            for (std::size_t l = 0; l < W; ++l) {
                const std::size_t idx = static_cast<std::size_t>(ids[l]) * W + lane_centre<T>(l);
                if (vals[l] < best.distance || (vals[l] == best.distance && idx < best.index))
                    best = {idx, vals[l]};
            }
        }
        out[q] = best;
    }
}

// Nearest centre of P points among the first blocks*W centres. Each lane
// keeps the smallest value it has seen (strictly smaller replaces, so the
// earliest block wins within a lane and NaN is never taken).
template <class T, std::size_t P>
VORQ_TARGET_AVX_FMA void scan_blocks(const T* c, std::size_t blocks, std::size_t d,
                                     std::size_t tail_start, const T* tails,
                                     const T* const* xs, Nearest<T>* out) {
    using A = simd::Avx<T>;
    using V = typename A::V;
    constexpr std::size_t W = A::L;
    const std::size_t tail_len = d - tail_start;
    LaneBest<T, P> best;
    start_lanes(best);
    for (std::size_t b = 0; b < blocks; ++b, c += W * d, tails += W * tail_len) {
        V half[P][W / 2];
        #pragma GCC unroll 8
        for (std::size_t p = 0; p < W; p += 2) {
            V l0[P], l1[P];
            pair_lanes<T, P>(c + p * d, xs, d, l0);
            pair_lanes<T, P>(c + (p + 1) * d, xs, d, l1);
            #pragma GCC unroll 8
            for (std::size_t q = 0; q < P; ++q) half[q][p / 2] = add_halves(l0[q], l1[q]);
        }
        V s[P];
        #pragma GCC unroll 8
        for (std::size_t q = 0; q < P; ++q) s[q] = reduce_halves(half[q]);
        finish_block<T, P>(s, b, d, tail_start, tails, xs, best);
    }
    merge_lanes(best, out);
}

// ---- the 512-bit body ---------------------------------------------------------
//
// A register holds the W-lane vectors of two centres against one point: the
// low half centre 2p, the high half centre 2p+1. Each half sees exactly the
// subtractions and fused multiply-adds of its pair in pair_lanes, so the
// values are the same bits with half the instructions.

#define VORQ_TARGET_AVX512 __attribute__((target("avx512f,avx,fma")))

template <class T>
struct Wide;

template <>
struct Wide<float> {
    using V = __m512;
    VORQ_TARGET_AVX512 static V zero() { return _mm512_setzero_ps(); }
    VORQ_TARGET_AVX512 static V load(const float* p) { return _mm512_loadu_ps(p); }
    // Eight values into both halves (moved as four doubles: only bits move).
    VORQ_TARGET_AVX512 static V twice(const float* p) {
        return _mm512_castpd_ps(_mm512_broadcast_f64x4(_mm256_loadu_pd(reinterpret_cast<const double*>(p))));
    }
    VORQ_TARGET_AVX512 static V add(V a, V b) { return _mm512_add_ps(a, b); }
    VORQ_TARGET_AVX512 static V sub(V a, V b) { return _mm512_sub_ps(a, b); }
    VORQ_TARGET_AVX512 static V fmadd(V a, V b, V c) { return _mm512_fmadd_ps(a, b, c); }
    // [a|b], [c|e] -> [add_halves(a, b) | add_halves(c, e)], low 128 bits first.
    VORQ_TARGET_AVX512 static V add_halves(V ab, V ce) {
        return _mm512_add_ps(_mm512_shuffle_f32x4(ab, ce, 0x88), _mm512_shuffle_f32x4(ab, ce, 0xDD));
    }
    VORQ_TARGET_AVX512 static __m256 low(V v) { return _mm512_castps512_ps256(v); }
    VORQ_TARGET_AVX512 static __m256 high(V v) {
        return _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1));
    }
};

template <>
struct Wide<double> {
    using V = __m512d;
    VORQ_TARGET_AVX512 static V zero() { return _mm512_setzero_pd(); }
    VORQ_TARGET_AVX512 static V load(const double* p) { return _mm512_loadu_pd(p); }
    VORQ_TARGET_AVX512 static V twice(const double* p) { return _mm512_broadcast_f64x4(_mm256_loadu_pd(p)); }
    VORQ_TARGET_AVX512 static V add(V a, V b) { return _mm512_add_pd(a, b); }
    VORQ_TARGET_AVX512 static V sub(V a, V b) { return _mm512_sub_pd(a, b); }
    VORQ_TARGET_AVX512 static V fmadd(V a, V b, V c) { return _mm512_fmadd_pd(a, b, c); }
    VORQ_TARGET_AVX512 static V add_halves(V ab, V ce) {
        return _mm512_add_pd(_mm512_shuffle_f64x2(ab, ce, 0x88), _mm512_shuffle_f64x2(ab, ce, 0xDD));
    }
    VORQ_TARGET_AVX512 static __m256d low(V v) { return _mm512_castpd512_pd256(v); }
    VORQ_TARGET_AVX512 static __m256d high(V v) { return _mm512_extractf64x4_pd(v, 1); }
};

// pair_lanes for the two centres of a packed pair (runs of W values, centre
// 2p's then 2p+1's, over the first m = d - d % W coordinates).
template <class T, std::size_t P>
VORQ_TARGET_AVX512 __attribute__((always_inline)) inline void wide_pair_lanes(
    const T* cp, const T* const* xs, std::size_t m, typename Wide<T>::V* total) {
    using X = Wide<T>;
    constexpr std::size_t W = simd::Avx<T>::L;
    typename X::V acc[P][4];
    #pragma GCC unroll 8
    for (std::size_t q = 0; q < P; ++q)
        #pragma GCC unroll 8
        for (std::size_t a = 0; a < 4; ++a) acc[q][a] = X::zero();
    std::size_t j = 0;
    for (; j + 4 * W <= m; j += 4 * W) {
        const T* cj = cp + 2 * j;
        const auto c0 = X::load(cj), c1 = X::load(cj + 2 * W);
        const auto c2 = X::load(cj + 4 * W), c3 = X::load(cj + 6 * W);
        #pragma GCC unroll 8
        for (std::size_t q = 0; q < P; ++q) {
            const T* x = xs[q] + j;
            const auto d0 = X::sub(c0, X::twice(x));
            const auto d1 = X::sub(c1, X::twice(x + W));
            const auto d2 = X::sub(c2, X::twice(x + 2 * W));
            const auto d3 = X::sub(c3, X::twice(x + 3 * W));
            acc[q][0] = X::fmadd(d0, d0, acc[q][0]);
            acc[q][1] = X::fmadd(d1, d1, acc[q][1]);
            acc[q][2] = X::fmadd(d2, d2, acc[q][2]);
            acc[q][3] = X::fmadd(d3, d3, acc[q][3]);
        }
    }
    #pragma GCC unroll 8
    for (std::size_t q = 0; q < P; ++q)
        total[q] = X::add(X::add(acc[q][0], acc[q][1]), X::add(acc[q][2], acc[q][3]));
    for (; j + W <= m; j += W) {
        const auto cv = X::load(cp + 2 * j);
        #pragma GCC unroll 8
        for (std::size_t q = 0; q < P; ++q) {
            const auto diff = X::sub(cv, X::twice(xs[q] + j));
            total[q] = X::fmadd(diff, diff, total[q]);
        }
    }
}

// scan_blocks over the packed pairs: the same lane sums, the same tail and
// the same merge.
template <class T, std::size_t P>
VORQ_TARGET_AVX512 void scan_blocks_wide(const T* pairs, std::size_t blocks, std::size_t d,
                                         std::size_t tail_start, const T* tails,
                                         const T* const* xs, Nearest<T>* out) {
    using X = Wide<T>;
    using V = typename simd::Avx<T>::V;
    constexpr std::size_t W = simd::Avx<T>::L;
    const std::size_t tail_len = d - tail_start;
    LaneBest<T, P> best;
    start_lanes(best);
    for (std::size_t b = 0; b < blocks; ++b, pairs += W * tail_start, tails += W * tail_len) {
        typename X::V two[W / 2][P];
        #pragma GCC unroll 8
        for (std::size_t p = 0; p < W / 2; ++p)
            wide_pair_lanes<T, P>(pairs + p * 2 * tail_start, xs, tail_start, two[p]);
        V s[P];
        #pragma GCC unroll 8
        for (std::size_t q = 0; q < P; ++q) {
            V half[W / 2];
            #pragma GCC unroll 8
            for (std::size_t p = 0; p < W / 2; p += 2) {
                const auto h = X::add_halves(two[p][q], two[p + 1][q]);
                half[p] = X::low(h);
                half[p + 1] = X::high(h);
            }
            s[q] = reduce_halves(half);
        }
        finish_block<T, P>(s, b, d, tail_start, tails, xs, best);
    }
    merge_lanes(best, out);
}

bool probe_avx512() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_OSXSAVE)) return false;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d) || !(b & bit_AVX512F)) return false;
    unsigned lo = 0, hi = 0;
    __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    // SSE, AVX, opmask, upper halves of ZMM0-15, ZMM16-31.
    constexpr unsigned kStates = 0x2 | 0x4 | 0x20 | 0x40 | 0x80;
    return (lo & kStates) == kStates;
}

// The strict scan over the centres left after the last full block.
template <class T>
void scan_rest(const Matrix<T>& centres, std::size_t from, const T* x, Nearest<T>& best) {
    const std::size_t k = centres.n_rows, d = centres.n_cols;
    const T* c = centres.values.data();
    for (std::size_t j = from; j < k; ++j) {
        const T e = row_sq_distance(c + j * d, x, d);
        if (best.distance > e) best = {j, e};
    }
}

}  // namespace

bool nearest_avx512_available() {
    static const bool available = cpu_has_avx_fma() && probe_avx512();
    return available;
}

template <class T>
NearestCentre<T>::NearestCentre(const Matrix<T>& centres, LloydBody body)
    : centres_(centres), blocked_(false), wide_(false), portable_(body == LloydBody::portable),
      tail_start_(0) {
    constexpr std::size_t W = kLanes<T>;
    const std::size_t k = centres.n_rows, d = centres.n_cols;
    if (d < 4 || k < W || k / W >= kMaxBlocks<T> || portable_) return;
    if (body == LloydBody::automatic) {
        if (!cpu_has_avx_fma()) return;
        wide_ = nearest_avx512_available();
    } else {
        wide_ = body == LloydBody::avx512;
    }
    blocked_ = true;
    tail_start_ = d - d % W;
    const std::size_t tail_len = d - tail_start_;
    const std::size_t blocks = k / W;
    tails_.resize(checked_mul(blocks, W, tail_len));
    for (std::size_t b = 0; b < blocks; ++b)
        for (std::size_t t = 0; t < tail_len; ++t)
            for (std::size_t l = 0; l < W; ++l)
                tails_[(b * tail_len + t) * W + l] =
                    centres.values[(b * W + lane_centre<T>(l)) * d + tail_start_ + t];
    if (!wide_) return;
    pairs_.resize(checked_mul(blocks, W, tail_start_));
    T* out = pairs_.data();
    for (std::size_t b = 0; b < blocks; ++b)
        for (std::size_t p = 0; p < W; p += 2) {
            const T* c0 = centres.values.data() + (b * W + p) * d;
            const T* c1 = c0 + d;
            for (std::size_t j = 0; j < tail_start_; j += W, out += 2 * W)
                for (std::size_t l = 0; l < W; ++l) {
                    out[l] = c0[j + l];
                    out[W + l] = c1[j + l];
                }
        }
}

template <class T>
Nearest<T> NearestCentre<T>::operator()(const T* x) const {
    const std::size_t k = centres_.n_rows, d = centres_.n_cols;
    const T* c = centres_.values.data();
    if (blocked_) {
        constexpr std::size_t W = kLanes<T>;
        Nearest<T> best;
        if (wide_)
            scan_blocks_wide<T, 1>(pairs_.data(), k / W, d, tail_start_, tails_.data(), &x, &best);
        else
            scan_blocks<T, 1>(c, k / W, d, tail_start_, tails_.data(), &x, &best);
        scan_rest(centres_, k - k % W, x, best);
        return best;
    }
    // The strict scan; forced portable, every distance takes the portable body.
    auto distance = [&](std::size_t j) {
        const T* cj = c + j * d;
        if (portable_ && d >= 4) return sq_distance_avx(cj, x, d, SqBody::portable);
        return row_sq_distance(cj, x, d);
    };
    Nearest<T> best{0, distance(0)};
    for (std::size_t j = 1; j < k; ++j) {
        const T e = distance(j);
        if (best.distance > e) best = {j, e};
    }
    return best;
}

template <class T>
void NearestCentre<T>::operator()(const T* x0, const T* x1, Nearest<T>* out) const {
    if (!blocked_) {
        out[0] = (*this)(x0);
        out[1] = (*this)(x1);
        return;
    }
    constexpr std::size_t W = kLanes<T>;
    const std::size_t k = centres_.n_rows, d = centres_.n_cols;
    const T* xs[2] = {x0, x1};
    if (wide_)
        scan_blocks_wide<T, 2>(pairs_.data(), k / W, d, tail_start_, tails_.data(), xs, out);
    else
        scan_blocks<T, 2>(centres_.values.data(), k / W, d, tail_start_, tails_.data(), xs, out);
    scan_rest(centres_, k - k % W, x0, out[0]);
    scan_rest(centres_, k - k % W, x1, out[1]);
}

template <class T>
void NearestCentre<T>::operator()(const T* const* xs, Nearest<T>* out) const {
    if (!blocked_ || wide_) {
        (*this)(xs[0], xs[1], out);
        out[2] = (*this)(xs[2]);
        return;
    }
    constexpr std::size_t W = kLanes<T>;
    const std::size_t k = centres_.n_rows, d = centres_.n_cols;
    scan_blocks<T, 3>(centres_.values.data(), k / W, d, tail_start_, tails_.data(), xs, out);
    for (std::size_t q = 0; q < 3; ++q) scan_rest(centres_, k - k % W, xs[q], out[q]);
}

template class NearestCentre<float>;
template class NearestCentre<double>;

}  // namespace vorq
