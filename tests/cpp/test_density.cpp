// Xi extraction on hand-made reachability plots (the Python tests reach it
// only through OPTICS runs), the algorithms' own parameter checks, and the
// growth of OPTICS' seeds.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "cluster/density/density.hpp"
#include "cluster/density/seeds.hpp"
#include "core/interrupt.hpp"
#include "test_search_support.hpp"

using namespace vorq;
using vorq::testing::panic_text;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// A run over points 0 .. n-1 in order, each reached from the one before.
template <class T>
OpticsResult<T> chain(const std::vector<double>& plot) {
    OpticsResult<T> r;
    for (std::size_t i = 0; i < plot.size(); ++i) {
        r.ordering.push_back(i);
        r.reachability.push_back(static_cast<T>(plot[i]));
        r.predecessor.push_back(i == 0 ? -1 : static_cast<std::int64_t>(i) - 1);
    }
    r.core_distance.assign(plot.size(), T(0));
    r.labels.assign(plot.size(), -1);
    return r;
}

using Labels = std::vector<std::int64_t>;

template <class T>
class XiTest : public ::testing::Test {};
using ElementTypes = ::testing::Types<float, double>;
TYPED_TEST_SUITE(XiTest, ElementTypes);

// Clusters (0, 4), (5, 10) and (0, 10) are kept; the outer one has no point
// left of its own and takes no number.
TYPED_TEST(XiTest, WorkedExample) {
    const auto r = chain<TypeParam>({kInf, 1.0, 1.0, 1.1, 1.0, 5.0, 1.0, 1.0, 0.9, 1.0, 6.0});
    EXPECT_EQ(extract_xi(r, TypeParam(0.3), 2), (Labels{0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1}));
}

TYPED_TEST(XiTest, PlotsWithoutClusters) {
    EXPECT_EQ(extract_xi(chain<TypeParam>({}), TypeParam(0.1), 1), Labels{});
    EXPECT_EQ(extract_xi(chain<TypeParam>({kInf}), TypeParam(0.1), 1), Labels{-1});
    // Only roots: nothing is steep.
    EXPECT_EQ(extract_xi(chain<TypeParam>({kInf, kInf, kInf}), TypeParam(0.5), 1),
              (Labels{-1, -1, -1}));
}

TEST(DensityChecks, ParameterPanics) {
    const SearchIndexVariant index(SearchIndexData<double>{});
    const Matrix<double> empty;
    const Distance<double>& metric = distance_of<double>(Metric::euclidean);
    auto input = [&](double eps, std::uint64_t m) {
        return DensityInput<double>{index, empty.view(), metric, eps, m};
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(panic_text([&] { dbscan(input(-1.0, 1)); }), "eps must be non-negative");
    EXPECT_EQ(panic_text([&] { parallel_dbscan(input(nan, 1)); }), "eps must be non-negative");
    EXPECT_EQ(panic_text([&] { parallel_dbscan(input(1.0, 0)); }), "min_points must be greater than 0");
    EXPECT_EQ(panic_text([&] { compute_optics(input(1.0, 0)); }), "min_points must be greater than 0");
    EXPECT_EQ(panic_text([&] { extract_xi(OpticsResult<double>{}, 1.0, 1); }), "xi must be in (0, 1)");
    EXPECT_TRUE(dbscan(input(0.0, 0)).value().empty());
    EXPECT_TRUE(compute_optics(input(0.0, 1)).value().ordering.empty());
}

TEST(OpticsSeeds, GrowthKeepsTheEntriesAndTestsForAStop) {
    struct Seed {
        double reachability;
        std::size_t point;
    };
    UninitVector<Seed> seeds;
    for (std::size_t i = 0; i < 1024; ++i) seeds.push_back({1.0 / static_cast<double>(i + 1), i});
    density::grow_seeds(seeds);
    ASSERT_EQ(seeds.size(), 1024u);
    EXPECT_GE(seeds.capacity(), 2048u);
    for (std::size_t i = 0; i < seeds.size(); ++i) {
        EXPECT_EQ(seeds[i].reachability, 1.0 / static_cast<double>(i + 1));
        EXPECT_EQ(seeds[i].point, i);
    }
    // A heap of millions of entries moves hundreds of megabytes at one push:
    // in a stopped call even a small one's growth reaches a stop test.
    CancelToken token;
    token.request();
    CancelScope scope(&token);
    EXPECT_THROW(density::grow_seeds(seeds), Interrupted);
}

}  // namespace
