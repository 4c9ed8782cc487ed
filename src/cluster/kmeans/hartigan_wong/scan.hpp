// The candidate search of the optimal-transfer pass: the cluster whose join
// cost dist[j] * factor[j] is least, skipping two clusters, where the scan in
// increasing index keeps the first strictly smaller value (so the lowest
// index wins ties and a NaN is never taken).
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <limits>

#include "core/simd.hpp"
#include "math/kernels.hpp"

namespace vorq::hartigan_wong {

// Index and value of the least cost among j < k, j != skip1, j != skip2.
template <class T>
struct LeastCost {
    std::size_t index;
    T value;  // +inf with index k when no cost is below +inf
};

namespace lanes {
// Lanes where a < b (ordered: a NaN is never less), and a blend by that mask
// written with bit operations (a variable blend is split into per-lane code
// by the compiler where it lacks integer vector instructions).
VORQ_TARGET_AVX inline __m256 less(__m256 a, __m256 b) { return _mm256_cmp_ps(a, b, _CMP_LT_OQ); }
VORQ_TARGET_AVX inline __m256d less(__m256d a, __m256d b) { return _mm256_cmp_pd(a, b, _CMP_LT_OQ); }
VORQ_TARGET_AVX inline __m256 blend(__m256 a, __m256 b, __m256 m) {
    return _mm256_or_ps(_mm256_and_ps(m, b), _mm256_andnot_ps(m, a));
}
VORQ_TARGET_AVX inline __m256d blend(__m256d a, __m256d b, __m256d m) {
    return _mm256_or_pd(_mm256_and_pd(m, b), _mm256_andnot_pd(m, a));
}
}  // namespace lanes

template <class T>
LeastCost<T> least_cost_scalar(const T* dist, const T* factor, std::size_t k, std::size_t skip1,
                               std::size_t skip2) {
    LeastCost<T> best{k, std::numeric_limits<T>::infinity()};
    for (std::size_t j = 0; j < k; ++j) {
        if (j == skip1 || j == skip2) continue;
        const T r = dist[j] * factor[j];
        if (r < best.value) best = {j, r};
    }
    return best;
}

// The same answer with one product per lane: each lane keeps its first
// least value and that value's index, and the lanes are merged by value,
// then by index. Products are single roundings either way, so the values
// are the scalar products.
template <class T>
VORQ_TARGET_AVX LeastCost<T> least_cost_avx(const T* dist, const T* factor, std::size_t k,
                                            std::size_t skip1, std::size_t skip2) {
    using A = simd::Avx<T>;
    constexpr std::size_t W = A::L;
    const T inf = std::numeric_limits<T>::infinity();
    auto best = A::broadcast(&inf);
    auto where = A::zero();
    alignas(32) T lane_index[W];
    for (std::size_t l = 0; l < W; ++l) lane_index[l] = static_cast<T>(l);
    auto index = A::load(lane_index);
    const T step_value = static_cast<T>(W);
    const auto step = A::broadcast(&step_value);
    std::size_t j = 0;
    const std::size_t full = k - k % W;
    for (; j < full; j += W) {
        auto r = A::mul(A::load(dist + j), A::load(factor + j));
        if (skip1 - j < W || skip2 - j < W) {
            alignas(32) T v[W];
            A::store(v, r);
            if (skip1 - j < W) v[skip1 - j] = inf;
            if (skip2 - j < W) v[skip2 - j] = inf;
            r = A::load(v);
        }
        const auto m = lanes::less(r, best);
        best = lanes::blend(best, r, m);
        where = lanes::blend(where, index, m);
        index = A::add(index, step);
    }
    alignas(32) T vals[W], ids[W];
    A::store(vals, best);
    A::store(ids, where);
    LeastCost<T> out{k, inf};
    for (std::size_t l = 0; l < W; ++l) {
        if (!(vals[l] < inf)) continue;
        const std::size_t idx = static_cast<std::size_t>(ids[l]);
        if (vals[l] < out.value || (vals[l] == out.value && idx < out.index)) out = {idx, vals[l]};
    }
    for (; j < k; ++j) {
        if (j == skip1 || j == skip2) continue;
        const T r = dist[j] * factor[j];
        if (r < out.value) out = {j, r};
    }
    return out;
}

template <class T>
LeastCost<T> least_cost(const T* dist, const T* factor, std::size_t k, std::size_t skip1, std::size_t skip2) {
    // Lane indices are held as values of T: exact below 2^24 for float.
    if (cpu_has_avx() && k < (std::size_t{1} << 24)) return least_cost_avx(dist, factor, k, skip1, skip2);
    return least_cost_scalar(dist, factor, k, skip1, skip2);
}

}  // namespace vorq::hartigan_wong
