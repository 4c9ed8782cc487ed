// Element-wise vector updates of the geometric-median steps (with
// scaled_add of cluster/kmeans/util.hpp). For d >= 4 they fuse each
// multiply-add (one rounding), for d <= 3 they multiply and add separately; a
// fused value is the same whether it comes from a 256-bit lane or from
// std::fma, so the processor check changes speed only.
#pragma once

#include <cstddef>

#include "math/sqdist.hpp"

namespace vorq {

// y[l] = g * y[l] + h * m[l] with h * m[l] rounded first; the outer
// multiply-add fused for d >= 4, unfused for d <= 3.
template <class T>
void blend(T* y, const T* m, T g, T h, std::size_t d, SqBody body = SqBody::automatic);

}  // namespace vorq
