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

}  // namespace vorq
