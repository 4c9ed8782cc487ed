// One point against every row of a small row-major matrix (the centres of a
// point-by-point k-means pass), each squared distance with exactly the
// arithmetic of the one-pair kernel: sq_distance_avx for d >= 4,
// sq_distance_small for d <= 3. The transfer passes call it once per point
// instead of once per centre; the values, and so every decision taken on
// them, are the same bits.
#pragma once

#include <immintrin.h>

#include <cmath>
#include <cstddef>

#include "core/simd.hpp"
#include "math/lane_sums.hpp"
#include "math/sqdist.hpp"

namespace vorq {

// out[j] = the squared distance of centre j (centres + j * d, d values) and
// x, for j < k. For d >= 4 with AVX and FMA a block of W centres is measured
// at once (x loaded once for two centres, the lane sums side by side); every
// other case, and a forced portable body, measures one centre at a time.
template <class T>
void sq_distances_to_centres(const T* x, const T* centres, std::size_t k, std::size_t d, T* out,
                             SqBody body = SqBody::automatic);

// out[b] = the squared distance of x and c[b] for b < kBlockWidth<T>, with
// the bits of sq_distance_avx: for the scans that visit centres in an order
// of their own (neighbour lists), so the rows are not side by side. The
// point is read once per block and the block's lane sums are taken together.
// Needs AVX and FMA, and d >= 4.
template <class T>
VORQ_TARGET_AVX_FMA inline void sq_distances_to_listed_avx(const T* x, const T* const* c, std::size_t d, T* out) {
    using A = simd::Avx<T>;
    constexpr std::size_t W = A::L;
    typename A::V total[W];
    std::size_t tail = 0;
    for (std::size_t b = 0; b < W; ++b) {
        const T* y = c[b];
        auto acc0 = A::zero(), acc1 = A::zero(), acc2 = A::zero(), acc3 = A::zero();
        std::size_t j = 0;
        for (; j + 4 * W <= d; j += 4 * W) {
            const auto d0 = A::sub(A::load(x + j), A::load(y + j));
            const auto d1 = A::sub(A::load(x + j + W), A::load(y + j + W));
            const auto d2 = A::sub(A::load(x + j + 2 * W), A::load(y + j + 2 * W));
            const auto d3 = A::sub(A::load(x + j + 3 * W), A::load(y + j + 3 * W));
            acc0 = A::fmadd(d0, d0, acc0);
            acc1 = A::fmadd(d1, d1, acc1);
            acc2 = A::fmadd(d2, d2, acc2);
            acc3 = A::fmadd(d3, d3, acc3);
        }
        auto t = A::add(A::add(acc0, acc1), A::add(acc2, acc3));
        for (; j + W <= d; j += W) {
            const auto diff = A::sub(A::load(x + j), A::load(y + j));
            t = A::fmadd(diff, diff, t);
        }
        total[b] = t;
        tail = j;
    }
    A::store(out, simd::lane_sums_in_order(total));
    for (std::size_t b = 0; b < W; ++b) {
        T s = out[b];
        for (std::size_t j = tail; j < d; ++j) {
            const T diff = x[j] - c[b][j];
            s = std::fma(diff, diff, s);
        }
        out[b] = s;
    }
}

}  // namespace vorq
