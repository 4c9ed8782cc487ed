// Sorting of 64-bit unsigned keys by their bits: a most-significant-digit
// radix sort that skips the digits all keys of a range share.
#pragma once

#include <cstdint>
#include <span>

namespace vorq {

// Sorts `keys` ascending. Equal keys are indistinguishable, so stability is
// moot. Needs one scratch buffer of the keys' size. `poll`, when given, runs
// between blocks of the passes over large ranges (a few per 10^5 keys) and
// may throw to stop the sort; it changes neither the order nor the loops.
void radix_sort(std::span<std::uint64_t> keys, void (*poll)() = nullptr);

}  // namespace vorq
