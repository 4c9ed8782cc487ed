#include "cluster/kmeans/lloyd/nearest.hpp"

#include <cpuid.h>
// The 512-bit intrinsics start from a self-initialised "undefined" register,
// which g++ 12 reports as maybe uninitialised once they are inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include <algorithm>
#include <cmath>
#include <limits>

#include "cluster/kmeans/util.hpp"
#include "core/simd.hpp"
#include "math/kernels.hpp"
#include "math/lane_sums.hpp"
#include "math/sqdist.hpp"

namespace vorq {
namespace {

template <class T>
inline constexpr std::size_t kLanes = 32 / sizeof(T);

template <class T>
inline constexpr T kInfinity = std::numeric_limits<T>::infinity();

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
    // The accumulators start at +0 and a square is never -0, so the first
    // fused step of each is its product alone: a multiplication gives the
    // same bits without the addend (the cheaper instruction where the fused
    // form competes with the additions for a register read).
    typename A::V acc[P][4];
    std::size_t j = 0;
    // 32-bit: the points' values are read afresh for every centre (as
    // memory operands of the subtractions). Hidden from the optimiser, they
    // are not kept in registers across centres, where they push the eight
    // centres' partial sums out to the stack (measured: 7% at d = 16; the
    // 64-bit body, with half as many partial sums, is better without).
    const T* x[P];
    #pragma GCC unroll 8
    for (std::size_t q = 0; q < P; ++q) {
        x[q] = xs[q];
        if constexpr (sizeof(T) == 4) __asm__("" : "+r"(x[q]));
    }
    // One centre vector live at a time, so three points' twelve accumulators
    // stay in the sixteen registers.
    if (4 * W <= d) {
        #pragma GCC unroll 4
        for (std::size_t a = 0; a < 4; ++a) {
            const auto ca = A::load(c + a * W);
            #pragma GCC unroll 8
            for (std::size_t q = 0; q < P; ++q) {
                const auto diff = A::sub(ca, A::load(x[q] + a * W));
                acc[q][a] = A::mul(diff, diff);
            }
        }
        j = 4 * W;
        for (; j + 4 * W <= d; j += 4 * W) {
            #pragma GCC unroll 4
            for (std::size_t a = 0; a < 4; ++a) {
                const auto ca = A::load(c + j + a * W);
                #pragma GCC unroll 8
                for (std::size_t q = 0; q < P; ++q) {
                    const auto diff = A::sub(ca, A::load(x[q] + j + a * W));
                    acc[q][a] = A::fmadd(diff, diff, acc[q][a]);
                }
            }
        }
        #pragma GCC unroll 8
        for (std::size_t q = 0; q < P; ++q)
            total[q] = A::add(A::add(acc[q][0], acc[q][1]), A::add(acc[q][2], acc[q][3]));
    } else if (W <= d) {
        // (+0 + +0) + (+0 + +0) is +0: the first single step is a product too.
        const auto cv = A::load(c);
        #pragma GCC unroll 8
        for (std::size_t q = 0; q < P; ++q) {
            const auto diff = A::sub(cv, A::load(x[q]));
            total[q] = A::mul(diff, diff);
        }
        j = W;
    } else {
        #pragma GCC unroll 8
        for (std::size_t q = 0; q < P; ++q) total[q] = A::zero();
    }
    for (; j + W <= d; j += W) {
        const auto cv = A::load(c + j);
        #pragma GCC unroll 8
        for (std::size_t q = 0; q < P; ++q) {
            const auto diff = A::sub(cv, A::load(x[q] + j));
            total[q] = A::fmadd(diff, diff, total[q]);
        }
    }
}

// The fixed lane sum of W pair vectors (W centres against one point) is
// taken at once, into centre order, with the folds of math/lane_sums.hpp.
using simd::add_pairs;
using simd::fold_halves;
using simd::join;

template <class T>
using Half = decltype(fold_halves(simd::Avx<T>::zero()));

// Centres c and c + d against P points, folded and paired at once, so few
// partial sums stay live beside the accumulators.
template <class T, std::size_t P>
VORQ_TARGET_AVX_FMA __attribute__((always_inline)) inline void two_centres(const T* c, const T* const* xs,
                                                                           std::size_t d, Half<T>* out) {
    typename simd::Avx<T>::V l0[P], l1[P];
    pair_lanes<T, P>(c, xs, d, l0);
    pair_lanes<T, P>(c + d, xs, d, l1);
    #pragma GCC unroll 8
    for (std::size_t q = 0; q < P; ++q) out[q] = add_pairs(fold_halves(l0[q]), fold_halves(l1[q]));
}

// The lane sums of P points against the W centres of one block (centre p
// at c + p * d), in centre order.
template <class T, std::size_t P>
VORQ_TARGET_AVX_FMA __attribute__((always_inline)) inline void block_sums(const T* c, const T* const* xs,
                                                                          std::size_t d,
                                                                          typename simd::Avx<T>::V* s) {
    using A = simd::Avx<T>;
    using H = Half<T>;
    constexpr std::size_t W = A::L;
    if constexpr (sizeof(T) == 4) {
        H quad[2][P];
        #pragma GCC unroll 2
        for (std::size_t h = 0; h < 2; ++h) {
            H a[P], b[P];
            two_centres<T, P>(c + 4 * h * d, xs, d, a);
            two_centres<T, P>(c + (4 * h + 2) * d, xs, d, b);
            #pragma GCC unroll 8
            for (std::size_t q = 0; q < P; ++q) quad[h][q] = add_pairs(a[q], b[q]);
        }
        #pragma GCC unroll 8
        for (std::size_t q = 0; q < P; ++q) s[q] = join(quad[0][q], quad[1][q]);
    } else {
        static_assert(W == 4);
        H a[P], b[P];
        two_centres<T, P>(c, xs, d, a);
        two_centres<T, P>(c + 2 * d, xs, d, b);
        #pragma GCC unroll 8
        for (std::size_t q = 0; q < P; ++q) s[q] = join(a[q], b[q]);
    }
}

// Block numbers are kept as values of T (exact below 2^24 blocks for float,
// which the constructor ensures), so the compare masks blend them as floats.
template <class T>
inline constexpr std::size_t kMaxBlocks = std::size_t{1} << (sizeof(T) == 4 ? 24 : 52);

VORQ_TARGET_AVX inline __m256 less_than(__m256 a, __m256 b) { return _mm256_cmp_ps(a, b, _CMP_LT_OQ); }
VORQ_TARGET_AVX inline __m256d less_than(__m256d a, __m256d b) { return _mm256_cmp_pd(a, b, _CMP_LT_OQ); }
// b where the mask (all ones or all zeros per lane) is set, else a. One
// variable blend, written out: from the intrinsic the compiler makes
// per-lane code when it cannot use integer vector instructions.
VORQ_TARGET_AVX inline __m256 blend(__m256 a, __m256 b, __m256 m) {
    __m256 r;
    __asm__("vblendvps %3, %2, %1, %0" : "=x"(r) : "x"(a), "x"(b), "x"(m));
    return r;
}
VORQ_TARGET_AVX inline __m256d blend(__m256d a, __m256d b, __m256d m) {
    __m256d r;
    __asm__("vblendvpd %3, %2, %1, %0" : "=x"(r) : "x"(a), "x"(b), "x"(m));
    return r;
}
// a < b ? a : b lane by lane (b when either is NaN): the kept value of
// "strictly smaller replaces".
VORQ_TARGET_AVX inline __m256 smaller(__m256 a, __m256 b) { return _mm256_min_ps(a, b); }
VORQ_TARGET_AVX inline __m256d smaller(__m256d a, __m256d b) { return _mm256_min_pd(a, b); }

// The smallest lane in every lane (no NaN among the lanes).
VORQ_TARGET_AVX inline __m256 lowest(__m256 v) {
    __m128 m = _mm_min_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    m = _mm_min_ps(m, _mm_shuffle_ps(m, m, 0x4E));
    m = _mm_min_ps(m, _mm_shuffle_ps(m, m, 0xB1));
    return _mm256_insertf128_ps(_mm256_castps128_ps256(m), m, 1);
}
VORQ_TARGET_AVX inline __m256d lowest(__m256d v) {
    __m128d m = _mm_min_pd(_mm256_castpd256_pd128(v), _mm256_extractf128_pd(v, 1));
    m = _mm_min_pd(m, _mm_shuffle_pd(m, m, 1));
    return _mm256_insertf128_pd(_mm256_castpd128_pd256(m), m, 1);
}
VORQ_TARGET_AVX inline __m256 equal(__m256 a, __m256 b) { return _mm256_cmp_ps(a, b, _CMP_EQ_OQ); }
VORQ_TARGET_AVX inline __m256d equal(__m256d a, __m256d b) { return _mm256_cmp_pd(a, b, _CMP_EQ_OQ); }
VORQ_TARGET_AVX inline float first_lane(__m256 v) { return _mm256_cvtss_f32(v); }
VORQ_TARGET_AVX inline double first_lane(__m256d v) { return _mm256_cvtsd_f64(v); }
// The first lane of a mask with at least one lane set.
VORQ_TARGET_AVX inline unsigned lowest_set(__m256 m) {
    return static_cast<unsigned>(__builtin_ctz(static_cast<unsigned>(_mm256_movemask_ps(m))));
}
VORQ_TARGET_AVX inline unsigned lowest_set(__m256d m) {
    return static_cast<unsigned>(__builtin_ctz(static_cast<unsigned>(_mm256_movemask_pd(m))));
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
        best.value[q] = smaller(v, best.value[q]);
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
        // Lane l of block b is centre b * W + l, so the lexicographic
        // smallest (value, block, lane) is the answer, unless centre 0 ties
        // it (lane 0 of block 0 holds no more than centre 0's value, so
        // nothing is smaller): found without a branch per lane.
        if (!std::isnan(lanes.first[q])) {
            const auto low = lowest(lanes.value[q]);
            if (first_lane(low) < lanes.first[q]) {
                const auto at_low = equal(lanes.value[q], low);
                const auto blocks = blend(A::broadcast(&kInfinity<T>), lanes.block[q], at_low);
                const auto block = lowest(blocks);
                const unsigned lane = lowest_set(equal(blocks, block));
                best = {static_cast<std::size_t>(first_lane(block)) * W + lane, first_lane(low)};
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
        V s[P];
        block_sums<T, P>(c, xs, d, s);
        finish_block<T, P>(s, b, d, tail_start, tails, xs, best);
    }
    merge_lanes<T, P>(best, out);
}

// ---- the 512-bit body ---------------------------------------------------------
//
// A wide block is 8 centres, measured as two groups of four. A register
// holds half of each W-lane vector of the four centres of a group side by
// side: lanes 0 .. W/2-1 of every centre ("low" registers) or lanes W/2 ..
// W-1 ("high"), one 128-bit quarter per centre. The point's W/2 values are
// broadcast to the four quarters, so every lane sees exactly the
// subtractions and fused multiply-adds of its pair in pair_lanes, and each
// centre's lane sum falls out of whole-register additions with in-lane
// shuffles only:
//   low + high   gives per centre (l0+l4, l1+l5, l2+l6, l3+l7) or, 64-bit,
//                (l0+l2, l1+l3): the first step of the one-pair lane sum;
//   then the two groups' quarters are paired (one shuffle each) and added,
//   32-bit twice more, as in the 256-bit body's add_pairs.
// Several points share every centre load, as in the 256-bit body; only one
// centre register is live at a time, so the points' accumulators stay in
// registers.

#define VORQ_TARGET_AVX512 __attribute__((target("avx512f,avx,fma")))

inline constexpr std::size_t kWideBlock = 8;
// Points per batch call: four points' sixteen accumulators, with the sums
// held between halves and groups, fill the 32 registers (measured at d = 32:
// 10% faster than three, and no slower from d = 8 to 784).
inline constexpr std::size_t kWideBatch = 4;

template <class T>
struct Wide;

template <>
struct Wide<float> {
    using V = __m512;
    using Mask = __mmask16;
    static constexpr std::size_t kLanes = 16;
    // After reduce(): lane 4i holds centre i of the block, lane 4i+2 centre
    // i+4; the odd lanes carry no distance and are never compared.
    static constexpr Mask kValid = 0x5555;
    static constexpr std::size_t centre_of(std::size_t l) { return l / 4 + 4 * (l % 4 / 2); }
    VORQ_TARGET_AVX512 static V zero() { return _mm512_setzero_ps(); }
    VORQ_TARGET_AVX512 static V load(const float* p) { return _mm512_loadu_ps(p); }
    // Four values into every 128-bit quarter.
    VORQ_TARGET_AVX512 static V quarters(const float* p) { return _mm512_broadcast_f32x4(_mm_loadu_ps(p)); }
    VORQ_TARGET_AVX512 static V broadcast(const float* p) { return _mm512_set1_ps(*p); }
    VORQ_TARGET_AVX512 static V add(V a, V b) { return _mm512_add_ps(a, b); }
    VORQ_TARGET_AVX512 static V sub(V a, V b) { return _mm512_sub_ps(a, b); }
    VORQ_TARGET_AVX512 static V mul(V a, V b) { return _mm512_mul_ps(a, b); }
    VORQ_TARGET_AVX512 static V fmadd(V a, V b, V c) { return _mm512_fmadd_ps(a, b, c); }
    // a, b: per quarter (centre) (m0, m1, m2, m3), m_t = l_t + l_{t+4}, of
    // centres 0-3 and 4-7; gives (m0+m1) + (m2+m3) per centre.
    VORQ_TARGET_AVX512 static V reduce(V a, V b) {
        const V s = _mm512_add_ps(_mm512_shuffle_ps(a, b, 0x88), _mm512_shuffle_ps(a, b, 0xDD));
        return _mm512_add_ps(s, _mm512_movehdup_ps(s));
    }
    VORQ_TARGET_AVX512 static Mask less_than(V a, V b) { return _mm512_mask_cmp_ps_mask(kValid, a, b, _CMP_LT_OQ); }
    VORQ_TARGET_AVX512 static V select(V a, Mask m, V b) { return _mm512_mask_mov_ps(a, m, b); }
    VORQ_TARGET_AVX512 static void store(float* p, V v) { _mm512_storeu_ps(p, v); }
};

template <>
struct Wide<double> {
    using V = __m512d;
    using Mask = __mmask8;
    static constexpr std::size_t kLanes = 8;
    // After reduce(): lane 2i holds centre i of the block, lane 2i+1 centre i+4.
    static constexpr Mask kValid = 0xFF;
    static constexpr std::size_t centre_of(std::size_t l) { return l / 2 + 4 * (l % 2); }
    VORQ_TARGET_AVX512 static V zero() { return _mm512_setzero_pd(); }
    VORQ_TARGET_AVX512 static V load(const double* p) { return _mm512_loadu_pd(p); }
    // Two values into every 128-bit quarter (moved as floats: only bits move).
    VORQ_TARGET_AVX512 static V quarters(const double* p) {
        return _mm512_castps_pd(_mm512_broadcast_f32x4(_mm_loadu_ps(reinterpret_cast<const float*>(p))));
    }
    VORQ_TARGET_AVX512 static V broadcast(const double* p) { return _mm512_set1_pd(*p); }
    VORQ_TARGET_AVX512 static V add(V a, V b) { return _mm512_add_pd(a, b); }
    VORQ_TARGET_AVX512 static V sub(V a, V b) { return _mm512_sub_pd(a, b); }
    VORQ_TARGET_AVX512 static V mul(V a, V b) { return _mm512_mul_pd(a, b); }
    VORQ_TARGET_AVX512 static V fmadd(V a, V b, V c) { return _mm512_fmadd_pd(a, b, c); }
    // a, b: per quarter (centre) (l0+l2, l1+l3) of centres 0-3 and 4-7.
    VORQ_TARGET_AVX512 static V reduce(V a, V b) {
        return _mm512_add_pd(_mm512_unpacklo_pd(a, b), _mm512_unpackhi_pd(a, b));
    }
    VORQ_TARGET_AVX512 static Mask less_than(V a, V b) { return _mm512_cmp_pd_mask(a, b, _CMP_LT_OQ); }
    VORQ_TARGET_AVX512 static V select(V a, Mask m, V b) { return _mm512_mask_mov_pd(a, m, b); }
    VORQ_TARGET_AVX512 static void store(double* p, V v) { _mm512_storeu_pd(p, v); }
};

// The half lane vectors of P points against one group of four centres:
// pair_lanes step for step, over the packed run c (per W coordinates, the
// 2W values of the group's half) and the points' values from xs[q] + off.
// A twin of pair_lanes rather than one template for both: code compiled for
// AVX-512 cannot be inlined into the 256-bit body, nor the reverse.
template <class T, std::size_t P>
VORQ_TARGET_AVX512 __attribute__((always_inline)) inline void wide_half_lanes(
    const T* c, const T* const* xs, std::size_t off, std::size_t m, typename Wide<T>::V* total) {
    using X = Wide<T>;
    constexpr std::size_t W = simd::Avx<T>::L;
    typename X::V acc[P][4];
    const T* x[P];
    #pragma GCC unroll 8
    for (std::size_t q = 0; q < P; ++q) {
        x[q] = xs[q] + off;
        __asm__("" : "+r"(x[q]));
    }
    std::size_t j = 0;
    if (4 * W <= m) {
        #pragma GCC unroll 4
        for (std::size_t a = 0; a < 4; ++a) {
            const auto ca = X::load(c + 2 * a * W);
            #pragma GCC unroll 8
            for (std::size_t q = 0; q < P; ++q) {
                const auto diff = X::sub(ca, X::quarters(x[q] + a * W));
                acc[q][a] = X::mul(diff, diff);
            }
        }
        j = 4 * W;
        for (; j + 4 * W <= m; j += 4 * W) {
            #pragma GCC unroll 4
            for (std::size_t a = 0; a < 4; ++a) {
                const auto ca = X::load(c + 2 * (j + a * W));
                #pragma GCC unroll 8
                for (std::size_t q = 0; q < P; ++q) {
                    const auto diff = X::sub(ca, X::quarters(x[q] + j + a * W));
                    acc[q][a] = X::fmadd(diff, diff, acc[q][a]);
                }
            }
        }
        #pragma GCC unroll 8
        for (std::size_t q = 0; q < P; ++q)
            total[q] = X::add(X::add(acc[q][0], acc[q][1]), X::add(acc[q][2], acc[q][3]));
    } else if (W <= m) {
        const auto cv = X::load(c);
        #pragma GCC unroll 8
        for (std::size_t q = 0; q < P; ++q) {
            const auto diff = X::sub(cv, X::quarters(x[q]));
            total[q] = X::mul(diff, diff);
        }
        j = W;
    } else {
        #pragma GCC unroll 8
        for (std::size_t q = 0; q < P; ++q) total[q] = X::zero();
    }
    for (; j + W <= m; j += W) {
        const auto cv = X::load(c + 2 * j);
        #pragma GCC unroll 8
        for (std::size_t q = 0; q < P; ++q) {
            const auto diff = X::sub(cv, X::quarters(x[q] + j));
            total[q] = X::fmadd(diff, diff, total[q]);
        }
    }
}

// The low halves are held while the high halves run, and the first group's
// sums while the second group runs.
template <class T, std::size_t P>
VORQ_TARGET_AVX512 __attribute__((always_inline)) inline void wide_group(const T* c, const T* const* xs,
                                                                         std::size_t m,
                                                                         typename Wide<T>::V* sums) {
    constexpr std::size_t W = simd::Avx<T>::L;
    typename Wide<T>::V low[P], high[P];
    wide_half_lanes<T, P>(c, xs, 0, m, low);
    wide_half_lanes<T, P>(c + 2 * m, xs, W / 2, m, high);
    #pragma GCC unroll 8
    for (std::size_t q = 0; q < P; ++q) sums[q] = Wide<T>::add(low[q], high[q]);
}

// Nearest centre of P points among the first blocks*8 centres, with the
// 256-bit body's per-lane tracking (strictly smaller replaces) and merge
// (by value, then by centre index; a NaN distance to centre 0 keeps it).
template <class T, std::size_t P>
VORQ_TARGET_AVX512 void scan_blocks_wide(const T* quads, std::size_t blocks, std::size_t d,
                                         std::size_t tail_start, const T* tails,
                                         const T* const* xs, Nearest<T>* out) {
    using X = Wide<T>;
    using V = typename X::V;
    constexpr std::size_t L = X::kLanes;
    const std::size_t m = tail_start, tail_len = d - tail_start;
    V value[P], block[P];
    T first[P];
    #pragma GCC unroll 8
    for (std::size_t q = 0; q < P; ++q) {
        value[q] = X::broadcast(&kInfinity<T>);
        block[q] = X::zero();
        first[q] = T(0);  // set by the first block
    }
    for (std::size_t b = 0; b < blocks; ++b, quads += kWideBlock * m, tails += L * tail_len) {
        V g0[P], s[P];
        wide_group<T, P>(quads, xs, m, g0);
        wide_group<T, P>(quads + 4 * m, xs, m, s);
        const T block_number = static_cast<T>(b);
        const V bits = X::broadcast(&block_number);
        #pragma GCC unroll 8
        for (std::size_t q = 0; q < P; ++q) {
            V v = X::reduce(g0[q], s[q]);
            const T* tb = tails;
            for (std::size_t t = tail_start; t < d; ++t, tb += L) {
                const auto diff = X::sub(X::load(tb), X::broadcast(xs[q] + t));
                v = X::fmadd(diff, diff, v);
            }
            if (b == 0) {
                alignas(64) T lanes[L];
                X::store(lanes, v);
                first[q] = lanes[0];  // lane 0 of block 0 is centre 0
            }
            const auto less = X::less_than(v, value[q]);
            value[q] = X::select(value[q], less, v);
            block[q] = X::select(block[q], less, bits);
        }
    }
    #pragma GCC unroll 8
    for (std::size_t q = 0; q < P; ++q) {
        Nearest<T> best{0, first[q]};
        if (!std::isnan(first[q])) {
            alignas(64) T vals[L];
            alignas(64) T ids[L];
            X::store(vals, value[q]);
            X::store(ids, block[q]);
            for (std::size_t l = 0; l < L; ++l) {
                if (!((X::kValid >> l) & 1)) continue;
                const std::size_t idx = static_cast<std::size_t>(ids[l]) * kWideBlock + X::centre_of(l);
                if (vals[l] < best.distance || (vals[l] == best.distance && idx < best.index))
                    best = {idx, vals[l]};
            }
        }
        out[q] = best;
    }
}

// ---- points in lanes, d <= 4 ------------------------------------------------
//
// With so few coordinates a distance is a handful of operations, so the
// lanes carry points instead of coordinates: G registers of W points each
// meet one centre (broadcast) at a time, and the strict scan runs lane by
// lane. Each lane computes the very steps of its point's one-pair distance.

template <class T>
inline constexpr std::size_t kSmallGroups = 2;

// The distance of centre c (D values) to the points of x[0..D-1] (one
// register per coordinate), step for step that of row_sq_distance:
//   d <= 3: unfused, (c0-x0)^2, then + (c1-x1)^2, then + (c2-x2)^2;
//   d = 4, 32-bit: the lane sums of no full register are +0, then the fused
//          scalar tail over the four coordinates;
//   d = 4, 64-bit: one fused step from +0 per coordinate lane, then the lane
//          sum (l0 + l2) + (l1 + l3).
// A fused step from +0 is the product alone (a square is never -0).
template <class T, std::size_t D>
VORQ_TARGET_AVX_FMA __attribute__((always_inline)) inline typename simd::Avx<T>::V small_distance(
    const T* c, const typename simd::Avx<T>::V* x) {
    using A = simd::Avx<T>;
    typename A::V diff[D];
    #pragma GCC unroll 4
    for (std::size_t t = 0; t < D; ++t) diff[t] = A::sub(A::broadcast(c + t), x[t]);
    if constexpr (D <= 3) {
        auto s = A::mul(diff[0], diff[0]);
        #pragma GCC unroll 4
        for (std::size_t t = 1; t < D; ++t) s = A::add(s, A::mul(diff[t], diff[t]));
        return s;
    } else if constexpr (sizeof(T) == 4) {
        auto s = A::mul(diff[0], diff[0]);
        #pragma GCC unroll 4
        for (std::size_t t = 1; t < D; ++t) s = A::fmadd(diff[t], diff[t], s);
        return s;
    } else {
        static_assert(D == 4);
        return A::add(A::add(A::mul(diff[0], diff[0]), A::mul(diff[2], diff[2])),
                      A::add(A::mul(diff[1], diff[1]), A::mul(diff[3], diff[3])));
    }
}

// The nearest of the k centres (row-major, D columns) for the
// kSmallGroups * W points xs[..]. Centre indices ride as values of T (exact,
// the constructor keeps k below 2^24 for float).
template <class T, std::size_t D>
VORQ_TARGET_AVX_FMA void scan_points_small(const T* c, std::size_t k, const T* const* xs, Nearest<T>* out) {
    using A = simd::Avx<T>;
    using V = typename A::V;
    constexpr std::size_t W = A::L, G = kSmallGroups<T>;
    alignas(32) T lanes[G][D][W];
    for (std::size_t g = 0; g < G; ++g)
        for (std::size_t l = 0; l < W; ++l)
            #pragma GCC unroll 4
            for (std::size_t t = 0; t < D; ++t) lanes[g][t][l] = xs[g * W + l][t];
    V x[G][D], best[G], index[G];
    #pragma GCC unroll 4
    for (std::size_t g = 0; g < G; ++g) {
        #pragma GCC unroll 4
        for (std::size_t t = 0; t < D; ++t) x[g][t] = A::load(lanes[g][t]);
        best[g] = small_distance<T, D>(c, x[g]);
        index[g] = A::zero();
    }
    const T one_value = T(1);
    const V one = A::broadcast(&one_value);
    V j_value = A::zero();
    for (std::size_t j = 1; j < k; ++j) {
        j_value = A::add(j_value, one);
        #pragma GCC unroll 4
        for (std::size_t g = 0; g < G; ++g) {
            const V v = small_distance<T, D>(c + j * D, x[g]);
            const V m = less_than(v, best[g]);
            best[g] = smaller(v, best[g]);
            index[g] = blend(index[g], j_value, m);
        }
    }
    for (std::size_t g = 0; g < G; ++g) {
        alignas(32) T vals[W];
        alignas(32) T ids[W];
        A::store(vals, best[g]);
        A::store(ids, index[g]);
        for (std::size_t l = 0; l < W; ++l) out[g * W + l] = {static_cast<std::size_t>(ids[l]), vals[l]};
    }
}

template <class T>
void scan_small_of(std::size_t d, const T* c, std::size_t k, const T* const* xs, Nearest<T>* out) {
    switch (d) {
        case 1: scan_points_small<T, 1>(c, k, xs, out); break;
        case 2: scan_points_small<T, 2>(c, k, xs, out); break;
        case 3: scan_points_small<T, 3>(c, k, xs, out); break;
        default: scan_points_small<T, 4>(c, k, xs, out); break;
    }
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
      tail_start_(0), small_d_(0) {
    constexpr std::size_t W = kLanes<T>;
    const std::size_t k = centres.n_rows, d = centres.n_cols;
    if (!portable_ && d >= 1 && d <= 4 && k >= 1 && k < kMaxBlocks<T> &&
        (body != LloydBody::automatic || cpu_has_avx_fma()))
        small_d_ = d;
    if (d < 4 || k < W || k / W >= kMaxBlocks<T> || portable_) return;
    if (body == LloydBody::automatic) {
        if (!cpu_has_avx_fma()) return;
        wide_ = nearest_avx512_available();
    } else {
        wide_ = body == LloydBody::avx512;
    }
    // Fewer centres than a wide block: the 256-bit body has a block.
    wide_ = wide_ && k >= kWideBlock;
    blocked_ = true;
    tail_start_ = d - d % W;
    const std::size_t tail_len = d - tail_start_;
    const T* c = centres.values.data();
    if (!wide_) {
        const std::size_t blocks = k / W;
        tails_.resize(checked_mul(blocks, W, tail_len));
        for (std::size_t b = 0; b < blocks; ++b)
            for (std::size_t t = 0; t < tail_len; ++t)
                for (std::size_t l = 0; l < W; ++l)
                    tails_[(b * tail_len + t) * W + l] = c[(b * W + l) * d + tail_start_ + t];
        return;
    }
    // Per wide block, per group of four centres, per half: the run of the
    // group's half lane vectors, W/2 values per centre for every W
    // coordinates; then per block the tail coordinates in reduce() lanes.
    using X = Wide<T>;
    const std::size_t blocks = k / kWideBlock, m = tail_start_;
    quads_.resize(checked_mul(blocks, kWideBlock, m));
    T* out = quads_.data();
    for (std::size_t b = 0; b < blocks; ++b)
        for (std::size_t g = 0; g < 2; ++g)
            for (std::size_t h = 0; h < 2; ++h)
                for (std::size_t j = 0; j < m; j += W)
                    for (std::size_t i = 0; i < 4; ++i, out += W / 2) {
                        const T* from = c + (b * kWideBlock + 4 * g + i) * d + j + h * (W / 2);
                        std::copy(from, from + W / 2, out);
                    }
    tails_.resize(checked_mul(blocks, X::kLanes, tail_len));
    for (std::size_t b = 0; b < blocks; ++b)
        for (std::size_t t = 0; t < tail_len; ++t)
            for (std::size_t l = 0; l < X::kLanes; ++l)
                tails_[(b * tail_len + t) * X::kLanes + l] = c[(b * kWideBlock + X::centre_of(l)) * d + m + t];
}

template <class T>
Nearest<T> NearestCentre<T>::operator()(const T* x) const {
    const std::size_t k = centres_.n_rows, d = centres_.n_cols;
    const T* c = centres_.values.data();
    if (blocked_) {
        Nearest<T> best;
        scan_blocked<1>(&x, &best);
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
template <std::size_t P>
void NearestCentre<T>::scan_blocked(const T* const* xs, Nearest<T>* out) const {
    const std::size_t k = centres_.n_rows, d = centres_.n_cols;
    const std::size_t block = wide_ ? kWideBlock : kLanes<T>;
    if (wide_)
        scan_blocks_wide<T, P>(quads_.data(), k / block, d, tail_start_, tails_.data(), xs, out);
    else
        scan_blocks<T, P>(centres_.values.data(), k / block, d, tail_start_, tails_.data(), xs, out);
    for (std::size_t q = 0; q < P; ++q) scan_rest(centres_, k - k % block, xs[q], out[q]);
}

template <class T>
void NearestCentre<T>::operator()(const T* x0, const T* x1, Nearest<T>* out) const {
    if (!blocked_) {
        out[0] = (*this)(x0);
        out[1] = (*this)(x1);
        return;
    }
    const T* xs[2] = {x0, x1};
    scan_blocked<2>(xs, out);
}

template <class T>
std::size_t NearestCentre<T>::batch() const {
    return small_d_ != 0 ? kSmallGroups<T> * kLanes<T> : wide_ ? kWideBatch : 3;
}

template <class T>
void NearestCentre<T>::operator()(const T* const* xs, Nearest<T>* out) const {
    if (small_d_ != 0) {
        scan_small_of<T>(small_d_, centres_.values.data(), centres_.n_rows, xs, out);
        return;
    }
    if (!blocked_) {
        (*this)(xs[0], xs[1], out);
        out[2] = (*this)(xs[2]);
        return;
    }
    if (wide_)
        scan_blocked<kWideBatch>(xs, out);
    else
        scan_blocked<3>(xs, out);
}

template class NearestCentre<float>;
template class NearestCentre<double>;

}  // namespace vorq
