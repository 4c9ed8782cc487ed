#include "math/centre_distances.hpp"

#include <cmath>
#include <span>

#include "core/simd.hpp"
#include "math/kernels.hpp"
#include "math/lane_sums.hpp"

namespace vorq {
namespace {

// sq_distance_avx up to its lane sum for one centre, with the point's first
// 4GW + SW values held in registers across the whole block of centres (G
// groups of four accumulators, then S single steps): each centre value is
// loaded once and the point's never again.
template <class T, std::size_t G, std::size_t S>
VORQ_TARGET_AVX_FMA inline void block_held(const typename simd::Avx<T>::V* xv, const T* c, std::size_t d,
                                           typename simd::Avx<T>::V* t) {
    using A = simd::Avx<T>;
    constexpr std::size_t W = A::L;
#pragma GCC unroll 8
    for (std::size_t g = 0; g < W; ++g) {
        const T* cg = c + g * d;
        typename A::V acc[4];
#pragma GCC unroll 4
        for (std::size_t a = 0; a < 4; ++a) acc[a] = A::zero();
#pragma GCC unroll 4
        for (std::size_t q = 0; q < G; ++q)
#pragma GCC unroll 4
            for (std::size_t a = 0; a < 4; ++a) {
                const auto diff = A::sub(A::load(cg + (4 * q + a) * W), xv[4 * q + a]);
                acc[a] = A::fmadd(diff, diff, acc[a]);
            }
        auto total = A::add(A::add(acc[0], acc[1]), A::add(acc[2], acc[3]));
#pragma GCC unroll 4
        for (std::size_t q = 0; q < S; ++q) {
            const auto diff = A::sub(A::load(cg + (4 * G + q) * W), xv[4 * G + q]);
            total = A::fmadd(diff, diff, total);
        }
        t[g] = total;
    }
}

// The blocks of W centres with the point held in registers (d below 4W(G+1)).
template <class T, std::size_t G, std::size_t S>
VORQ_TARGET_AVX_FMA void blocks_held(const T* x, const T* centres, std::size_t blocks, std::size_t d, T* out) {
    using A = simd::Avx<T>;
    constexpr std::size_t W = A::L;
    typename A::V xv[4 * G + S];
#pragma GCC unroll 16
    for (std::size_t q = 0; q < 4 * G + S; ++q) xv[q] = A::load(x + q * W);
    for (std::size_t b = 0; b < blocks; ++b) {
        typename A::V t[W];
        block_held<T, G, S>(xv, centres + b * W * d, d, t);
        simd::lane_sums_side_by_side(t, out + b * W);
    }
}

// Chooses the held form for the widths whose point fits in eight registers;
// returns false for the others.
template <class T>
bool held_blocks(const T* x, const T* centres, std::size_t blocks, std::size_t d, T* out) {
    constexpr std::size_t W = simd::Avx<T>::L;
    switch (d / W) {
        case 4: blocks_held<T, 1, 0>(x, centres, blocks, d, out); return true;
        case 5: blocks_held<T, 1, 1>(x, centres, blocks, d, out); return true;
        case 6: blocks_held<T, 1, 2>(x, centres, blocks, d, out); return true;
        case 7: blocks_held<T, 1, 3>(x, centres, blocks, d, out); return true;
        case 8: blocks_held<T, 2, 0>(x, centres, blocks, d, out); return true;
        default: return false;
    }
}

// W centres at a time: the lane sums side by side, then each centre's fused
// scalar tail; the centres after the last full block one at a time.
template <class T>
VORQ_TARGET_AVX_FMA void distances_avx(const T* x, const T* centres, std::size_t k, std::size_t d, T* out) {
    constexpr std::size_t W = simd::Avx<T>::L;
    const std::size_t stepped = d - d % W;
    std::size_t j = 0;
    if (held_blocks(x, centres, k / W, d, out)) j = k - k % W;
    for (; j + W <= k; j += W) {
        typename simd::Avx<T>::V t[W];
        for (std::size_t g = 0; g < W; g += 2)
            simd::two_rows_to_lanes(x, centres + (j + g) * d, centres + (j + g + 1) * d, d, t + g,
                                    simd::SquareStep<T>{});
        simd::lane_sums_side_by_side(t, out + j);
    }
    for (std::size_t b = 0; b < j && stepped < d; b += W) {
        for (std::size_t g = 0; g < W; ++g) {
            const T* c = centres + (b + g) * d;
            T s = out[b + g];
            for (std::size_t e = stepped; e < d; ++e) {
                const T diff = c[e] - x[e];
                s = std::fma(diff, diff, s);
            }
            out[b + g] = s;
        }
    }
    for (; j < k; ++j) out[j] = sq_distance_avx(centres + j * d, x, d, SqBody::avx_fma);
}

}  // namespace

template <class T>
void sq_distances_to_centres(const T* x, const T* centres, std::size_t k, std::size_t d, T* out,
                             SqBody body) {
    if (d <= 3) {
        for (std::size_t j = 0; j < k; ++j)
            out[j] = sq_distance_small(std::span<const T>(centres + j * d, d), std::span<const T>(x, d), d);
        return;
    }
    const bool avx = body == SqBody::automatic ? cpu_has_avx_fma() : body == SqBody::avx_fma;
    if (avx) {
        distances_avx(x, centres, k, d, out);
        return;
    }
    for (std::size_t j = 0; j < k; ++j) out[j] = sq_distance_avx(centres + j * d, x, d, SqBody::portable);
}

template void sq_distances_to_centres<float>(const float*, const float*, std::size_t, std::size_t, float*,
                                             SqBody);
template void sq_distances_to_centres<double>(const double*, const double*, std::size_t, std::size_t,
                                              double*, SqBody);

}  // namespace vorq
