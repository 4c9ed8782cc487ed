// The Manhattan distance that assigns points in k-medians.
#pragma once

#include <cstddef>

#include "math/sqdist.hpp"

namespace vorq {

// Sum over l < d of |a_l - b_l|. d <= 3: the terms added in coordinate
// order. d >= 4: four accumulators of W lanes over blocks of 4W values, added
// as (acc0 + acc1) + (acc2 + acc3), W values at a time after that, the lanes
// summed as in the squared-distance kernel, then the remaining values one at
// a time. The 256-bit body and its portable twin give the same bits.
template <class T>
T manhattan_distance(const T* a, const T* b, std::size_t d, SqBody body = SqBody::automatic);

// out[j] = manhattan_distance(centres + j * d, x, d) for j < k, the same
// bits: with AVX and d >= 4 a block of W centres at a time (two centres per
// load of the point, the lane sums of the block side by side).
template <class T>
void manhattan_distances(const T* x, const T* centres, std::size_t k, std::size_t d, T* out,
                         SqBody body = SqBody::automatic);

}  // namespace vorq
