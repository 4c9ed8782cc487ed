/*
 * Sums absolute coordinate differences between a point and one centre or a whole row-major table
 * of centres. Both public functions pick a body from the dimension, the requested SqBody and, for
 * automatic, the CPU. Floating-point addition is not associative, so the bodies share one order of
 * additions: lanes first, then the lane sum, then the leftover coordinates. A change to that order
 * in one body has to be made in the others too, or results would depend on the machine and on a
 * centre's place in the table.
 */
#include "cluster/kmeans/kmedians/manhattan.hpp"

#include <cmath>

#include "core/simd.hpp"
#include "math/kernels.hpp"
#include "math/lane_sums.hpp"

namespace vorq {
namespace {

// For float, W is 8: with d = 45 the four accumulators take 32 values, one single step takes 8
// more, and the last 5 are added one by one.
template <class T>
VORQ_TARGET_AVX T manhattan_avx(const T* a, const T* b, std::size_t d) {
    using A = simd::Avx<T>;
    constexpr std::size_t W = A::L;
    auto acc0 = A::zero(), acc1 = A::zero(), acc2 = A::zero(), acc3 = A::zero();
    std::size_t j = 0;
    for (; j + 4 * W <= d; j += 4 * W) {
        acc0 = A::add(acc0, A::abs(A::sub(A::load(a + j), A::load(b + j))));
        acc1 = A::add(acc1, A::abs(A::sub(A::load(a + j + W), A::load(b + j + W))));
        acc2 = A::add(acc2, A::abs(A::sub(A::load(a + j + 2 * W), A::load(b + j + 2 * W))));
        acc3 = A::add(acc3, A::abs(A::sub(A::load(a + j + 3 * W), A::load(b + j + 3 * W))));
    }
    auto total = A::add(A::add(acc0, acc1), A::add(acc2, acc3));
    for (; j + W <= d; j += W) total = A::add(total, A::abs(A::sub(A::load(a + j), A::load(b + j))));
    alignas(32) T lanes[W];
    A::store(lanes, total);
    T s = simd::lane_sum(lanes);
    for (; j < d; ++j) s = s + std::fabs(a[j] - b[j]);
    return s;
}

// Here acc[q][l] plays the part of lane l of accumulator q in manhattan_avx, so kBlockWidth must
// equal the AVX lane count for the bits to agree.
template <class T>
T manhattan_portable(const T* a, const T* b, std::size_t d) {
    constexpr std::size_t W = kBlockWidth<T>;
    T acc[4][W] = {};
    std::size_t j = 0;
    for (; j + 4 * W <= d; j += 4 * W)
        for (std::size_t q = 0; q < 4; ++q)
            for (std::size_t l = 0; l < W; ++l)
                acc[q][l] = acc[q][l] + std::fabs(a[j + q * W + l] - b[j + q * W + l]);
    T total[W];
    for (std::size_t l = 0; l < W; ++l) total[l] = (acc[0][l] + acc[1][l]) + (acc[2][l] + acc[3][l]);
    for (; j + W <= d; j += W)
        for (std::size_t l = 0; l < W; ++l) total[l] = total[l] + std::fabs(a[j + l] - b[j + l]);
    T s = simd::lane_sum(total);
    for (; j < d; ++j) s = s + std::fabs(a[j] - b[j]);
    return s;
}

template <class T>
VORQ_TARGET_AVX_FMA void manhattan_blocks(const T* x, const T* centres, std::size_t k, std::size_t d, T* out) {
    constexpr std::size_t W = simd::Avx<T>::L;
    // Coordinates below this bound go through the lanes; for float and d = 23 it is 16, leaving 7
    // for the scalar loop.
    const std::size_t stepped = d - d % W;
    std::size_t j = 0;
    for (; j + W <= k; j += W) {
        typename simd::Avx<T>::V t[W];
        for (std::size_t g = 0; g < W; g += 2)
            simd::two_rows_to_lanes(x, centres + (j + g) * d, centres + (j + g + 1) * d, d, t + g,
                                    simd::AbsStep<T>{});
        simd::lane_sums_side_by_side(t, out + j);
        // The tail goes on top of the finished lane sum, as in manhattan_avx; adding it earlier
        // would round differently.
        for (std::size_t g = 0; g < W && stepped < d; ++g) {
            const T* c = centres + (j + g) * d;
            T s = out[j + g];
            for (std::size_t e = stepped; e < d; ++e) s = s + std::fabs(c[e] - x[e]);
            out[j + g] = s;
        }
    }
    // Fewer than W centres remain, too few to fill a block.
    for (; j < k; ++j) out[j] = manhattan_avx(centres + j * d, x, d);
}

}  // namespace

template <class T>
void manhattan_distances(const T* x, const T* centres, std::size_t k, std::size_t d, T* out, SqBody body) {
    // An explicit avx_fma skips the CPU test, so the caller must know that the processor supports
    // it.
    const bool vector = body == SqBody::automatic ? cpu_has_avx_fma() : body == SqBody::avx_fma;
    if (d >= 4 && vector) {
        manhattan_blocks(x, centres, k, d, out);
        return;
    }
    for (std::size_t j = 0; j < k; ++j) out[j] = manhattan_distance(centres + j * d, x, d, body);
}

template <class T>
T manhattan_distance(const T* a, const T* b, std::size_t d, SqBody body) {
    if (d <= 3) {
        T s = T(0);
        if (d >= 1) s = std::fabs(a[0] - b[0]);
        if (d >= 2) s = s + std::fabs(a[1] - b[1]);
        if (d >= 3) s = s + std::fabs(a[2] - b[2]);
        return s;
    }
    const bool vector = body == SqBody::automatic ? cpu_has_avx_fma() : body == SqBody::avx_fma;
    return vector ? manhattan_avx(a, b, d) : manhattan_portable(a, b, d);
}

// The template bodies are visible only here, so another element type needs its own instantiation
// to link.
template float manhattan_distance<float>(const float*, const float*, std::size_t, SqBody);
template double manhattan_distance<double>(const double*, const double*, std::size_t, SqBody);
template void manhattan_distances<float>(const float*, const float*, std::size_t, std::size_t, float*, SqBody);
template void manhattan_distances<double>(const double*, const double*, std::size_t, std::size_t, double*,
                                          SqBody);

}  // namespace vorq
