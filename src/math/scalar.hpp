// Small vector routines of fixed rounding that clustering state depends on
// bit for bit.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace vorq {

// The size-weighted mean of two centres: out[i] = v2[i]·b + v1[i]·a with
// a = w1 / (w1 + w2), b = w2 / (w1 + w2), all in T. Length d = |v1|; v2
// must hold at least d values (its rest is ignored). For d <= 3 the product
// v2[i]·b is rounded before the sum; for d >= 4 every element is one fused
// multiply-add (the 256-bit body when the processor has AVX and FMA, a
// scalar std::fma body with the same bits otherwise).
template <class T>
std::vector<T> weighted_mean_of_two(std::span<const T> v1, std::uint64_t w1, std::span<const T> v2,
                                    std::uint64_t w2);

}  // namespace vorq
