// One point against every row of a small row-major matrix (the centres of a
// point-by-point k-means pass), each squared distance with exactly the
// arithmetic of the one-pair kernel: sq_distance_avx for d >= 4,
// sq_distance_small for d <= 3. The transfer passes call it once per point
// instead of once per centre; the values, and so every decision taken on
// them, are the same bits.
#pragma once

#include <cstddef>

#include "math/sqdist.hpp"

namespace vorq {

// out[j] = the squared distance of centre j (centres + j * d, d values) and
// x, for j < k. For d >= 4 with AVX and FMA a block of W centres is measured
// at once (x loaded once for two centres, the lane sums side by side); every
// other case, and a forced portable body, measures one centre at a time.
template <class T>
void sq_distances_to_centres(const T* x, const T* centres, std::size_t k, std::size_t d, T* out,
                             SqBody body = SqBody::automatic);

}  // namespace vorq
