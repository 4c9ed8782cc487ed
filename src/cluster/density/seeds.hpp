// The growth of OPTICS' seeds, a binary heap kept by hand (push_heap /
// pop_heap, in the order a priority queue keeps) so that it can test for a
// stop while it grows.
#pragma once

#include <algorithm>
#include <cstddef>

#include "core/blocks.hpp"
#include "core/interrupt.hpp"
#include "core/memory.hpp"

namespace vorq::density {

// The seeds' heap grown by doubling, as a vector grows, but into a buffer
// whose pages are placed, and whose entries are moved, between stop tests: a
// heap of tens of millions of entries would otherwise fault in and copy
// hundreds of megabytes at one push, and its release after the last stop
// test would walk every small page (the buffer is advised for huge pages).
template <class Seed>
void grow_seeds(UninitVector<Seed>& seeds) {
    constexpr std::size_t kBlock = kCopyBytesPerPoll / sizeof(Seed);
    const std::size_t size = seeds.size();
    UninitVector<Seed> bigger =
        large_uninit_vector_polled<Seed>(std::max<std::size_t>(2 * size, 1024), &throw_if_interrupted);
    for_polled_blocks(size, kBlock, &throw_if_interrupted, [&](std::size_t begin, std::size_t end) {
        std::copy(seeds.begin() + begin, seeds.begin() + end, bigger.begin() + begin);
    });
    bigger.resize(size);
    seeds.swap(bigger);
}

}  // namespace vorq::density
