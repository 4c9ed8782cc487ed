// The maps from a metric's distance to the distance its trees prune with,
// and the Euclidean tree distance past the metric's overflow.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <type_traits>
#include <vector>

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

namespace {

template <class T>
class WideningOfEuclidean : public ::testing::Test {};
TYPED_TEST_SUITE(WideningOfEuclidean, ElementTypes);

}  // namespace

// The Euclidean tree distance is the metric's wherever that is a number and
// the distance itself where its squares overflow: exact for a 3-4-5 pair at
// any scale, within a few units in the last place for others, +inf only
// past the largest number; and above `top` exactly where the metric is
// +inf. Other distances are their own.
TYPED_TEST(WideningOfEuclidean, NumbersWhereTheMetricOverflows) {
    using T = TypeParam;
    const Distance<T>& e = distance_of<T>(Metric::euclidean);
    const Widening<T> w = widening_of(e);
    const T big = std::numeric_limits<T>::max();
    EXPECT_EQ(w.top, std::sqrt(big));
    auto wide = [&](std::vector<T> a, std::vector<T> b) {
        return w(e.distance(a, b), std::span<const T>(a), std::span<const T>(b));
    };
    for (int scale : {0, 40, 100, std::numeric_limits<T>::max_exponent - 4}) {
        const T u = std::ldexp(T(1), scale);
        EXPECT_EQ(wide({T(3) * u, T(0)}, {T(0), T(-4) * u}), T(5) * u) << scale;
    }
    const T far = std::ldexp(T(1), std::numeric_limits<T>::max_exponent - 10);
    const T got = wide({far, T(1), far}, {T(0), far, T(2)});
    const long double want = std::sqrt(3.0L) * static_cast<long double>(far);
    EXPECT_LE(std::abs(static_cast<long double>(got) - want), 4 * std::numeric_limits<T>::epsilon() * want);
    EXPECT_EQ(wide({big, T(0)}, {-big, T(0)}), std::numeric_limits<T>::infinity());
    EXPECT_EQ(w.measured(wide({far, T(0)}, {T(0), T(0)})), std::numeric_limits<T>::infinity());
    // Around the top: widened above it exactly where the metric is +inf.
    using Bits = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
    Bits bits = std::bit_cast<Bits>(w.top) - 200;
    for (int i = 0; i < 400; ++i, ++bits) {
        const T x = std::bit_cast<T>(bits);
        for (std::vector<T> b : {std::vector<T>{T(0), T(0)}, std::vector<T>{T(0), x * T(0.01)},
                                 std::vector<T>{-x * T(0.3), T(0)}}) {
            const std::vector<T> a{x, T(0)};
            const T d = e.distance(a, b);
            const T t = w(d, std::span<const T>(a), std::span<const T>(b));
            ASSERT_EQ(t > w.top, std::isinf(d)) << x;
            ASSERT_EQ(w.measured(t), d) << x;
        }
    }
    const Widening<T> none = widening_of(distance_of<T>(Metric::manhattan));
    EXPECT_EQ(none.top, std::numeric_limits<T>::infinity());
    const std::vector<T> a{big, T(0)}, b{-big, T(0)};
    EXPECT_EQ(none(std::numeric_limits<T>::infinity(), std::span<const T>(a), std::span<const T>(b)),
              std::numeric_limits<T>::infinity());
}
