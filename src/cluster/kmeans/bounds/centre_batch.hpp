// One point against a handful of centres at once, for the scans of the
// bound-keeping variants: every value has the bits of centre_sq_distance, but
// the point is read once per batch and the batch's horizontal sums are taken
// together, so a scan costs no call per centre.
#pragma once

#include <cstddef>

#include "cluster/kmeans/bounds/point_state.hpp"
#include "math/centre_distances.hpp"
#include "math/kernels.hpp"

namespace vorq {

// Centres per batch: one 256-bit register of results.
template <class T>
inline constexpr std::size_t kCentreBatch = kBlockWidth<T>;

// Whether centre_batch may take its vector body: d >= 4 on a processor with
// AVX and FMA. Ask once per pass.
inline bool centre_batch_vector(std::size_t d) { return d > 3 && cpu_has_avx_fma(); }

// out[b] = centre_sq_distance(x, c[b], d) for b < kCentreBatch<T>; `vector`
// is centre_batch_vector(d).
template <class T>
inline void centre_batch(const T* x, const T* const* c, std::size_t d, bool vector, T* out) {
    if (vector) {
        sq_distances_to_listed_avx<T>(x, c, d, out);
        return;
    }
    for (std::size_t b = 0; b < kCentreBatch<T>; ++b) out[b] = centre_sq_distance(x, c[b], d);
}

}  // namespace vorq
