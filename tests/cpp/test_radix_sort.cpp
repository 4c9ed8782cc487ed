// The radix sort of 64-bit keys against std::sort, around the size where it
// switches from a comparison sort and with keys whose digits vary in only
// some positions (digits that are skipped, many equal keys, deep buckets).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <stdexcept>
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

namespace {
int g_polls = 0;
void count_poll() { ++g_polls; }
void stop_at_third_poll() {
    if (++g_polls == 3) throw std::runtime_error("stop");
}
}  // namespace

// A poll runs during the passes over a large range without changing the
// order, and a poll that throws ends the sort.
TEST(RadixSort, PollsLargeRangesAndCanBeStopped) {
    std::mt19937_64 gen(11);
    for (std::uint64_t mask : {~std::uint64_t{0}, std::uint64_t{0}, std::uint64_t{0xFF}}) {
        std::vector<std::uint64_t> keys(300000);
        for (auto& k : keys) k = gen() & mask;
        std::vector<std::uint64_t> expected = keys;
        std::sort(expected.begin(), expected.end());
        g_polls = 0;
        radix_sort(keys, &count_poll);
        EXPECT_EQ(keys, expected);
        EXPECT_GE(g_polls, 4) << "mask=" << mask;
    }
    // Most keys in one bucket past the first, copied back in several
    // polled blocks.
    std::vector<std::uint64_t> skewed(1'200'000);
    for (auto& k : skewed) k = (gen() % 10 == 0 ? 0 : std::uint64_t{1} << 63) | (gen() >> 20);
    std::vector<std::uint64_t> expected = skewed;
    std::sort(expected.begin(), expected.end());
    radix_sort(skewed, &count_poll);
    EXPECT_EQ(skewed, expected);
    std::vector<std::uint64_t> keys(300000);
    for (auto& k : keys) k = gen();
    g_polls = 0;
    EXPECT_THROW(radix_sort(keys, &stop_at_third_poll), std::runtime_error);
}
