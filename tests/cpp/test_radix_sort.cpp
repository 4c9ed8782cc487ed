// The radix sort of 64-bit keys against std::sort, around the size where it
// switches from a comparison sort and with keys whose digits vary in only
// some positions (digits that are skipped, many equal keys, deep buckets).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "core/radix_sort.hpp"

using vorq::radix_sort;

TEST(RadixSort, MatchesStdSort) {
    std::mt19937_64 gen(7);
    const std::uint64_t masks[] = {~std::uint64_t{0}, 0xFFF0000000000000u, 0x00000000000007FFu,
                                   0x8000000000000001u, 0x0u, 0x000000000000FFFFu};
    for (std::size_t n : {0u, 1u, 4095u, 4096u, 4097u, 50000u}) {
        for (std::uint64_t mask : masks) {
            std::vector<std::uint64_t> keys(n);
            for (auto& k : keys) k = (gen() & mask) | 0x0123000000000000u;
            std::vector<std::uint64_t> expected = keys;
            std::sort(expected.begin(), expected.end());
            radix_sort(keys);
            EXPECT_EQ(keys, expected) << "n=" << n << " mask=" << mask;
        }
    }
}
