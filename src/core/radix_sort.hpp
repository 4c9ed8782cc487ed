// Sorting of 64-bit unsigned keys by their bits: a most-significant-digit
// radix sort that skips the digits all keys of a range share.
#pragma once

#include <cstdint>
#include <vector>

namespace vorq {

// Sorts `keys` ascending. Equal keys are indistinguishable, so stability is
// moot. Needs one scratch buffer of the keys' size.
void radix_sort(std::vector<std::uint64_t>& keys);

}  // namespace vorq
