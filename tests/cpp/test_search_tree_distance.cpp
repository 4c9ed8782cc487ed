// The maps from a metric's distance to the distance its trees prune with.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "search/tree_distance.hpp"

using namespace vorq;

namespace {

template <class T>
class PruneMapOrder : public ::testing::Test {};
using ElementTypes = ::testing::Types<float, double>;
TYPED_TEST_SUITE(PruneMapOrder, ElementTypes);

}  // namespace

// A tree's k nearest hold the metric's k nearest only if the rounded map
// never puts a larger distance before a smaller one: a million consecutive
// values from a few starting points, negatives (rounding makes some cosine
// distances -1 ulp) included. A quotient 2d / (1 + d) fails this near 1e-3.
TYPED_TEST(PruneMapOrder, RoundedMapsNeverReverseOrder) {
    using T = TypeParam;
    using Bits = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
    for (PruneMap map : {PruneMap::root, PruneMap::chord, PruneMap::steinhaus}) {
        for (T start : {T(1e-3), T(0.3), T(0.99), T(1.7)}) {
            T previous = apply_prune_map(map, start);
            Bits bits = std::bit_cast<Bits>(start);
            for (int i = 0; i < (1 << 20); ++i) {
                const T d = std::bit_cast<T>(++bits);
                const T mapped = apply_prune_map(map, d);
                ASSERT_GE(mapped, previous) << "map " << int(map) << " at " << d;
                previous = mapped;
            }
        }
        T previous = apply_prune_map(map, -T(1e-3));
        for (T d = -T(1e-3); d <= T(1e-3); d += T(1e-6)) {
            const T mapped = apply_prune_map(map, d);
            ASSERT_GE(mapped, previous) << "map " << int(map) << " at " << d;
            previous = mapped;
        }
        EXPECT_TRUE(std::isnan(apply_prune_map(map, std::numeric_limits<T>::quiet_NaN())));
        EXPECT_EQ(apply_prune_map(map, T(0)), T(0));
    }
}
