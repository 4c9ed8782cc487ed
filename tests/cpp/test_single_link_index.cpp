#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "cluster/hierarchical/component_filters.hpp"
#include "cluster/hierarchical/spanning_tree.hpp"
#include "core/interrupt.hpp"

using namespace vorq;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
using Row = MergeRow<double>;

std::vector<Row> rows(const MergeHistory<double>& h) {
    std::vector<Row> out;
    for (std::size_t i = 0; i < h.size(); ++i) out.push_back(h[i]);
    return out;
}

TEST(SpanningTree, RefusesCyclesAndUnitesBySize) {
    SpanningTreeBuilder<double> b(4);
    EXPECT_FALSE(b.add_edge(2, 2, 1.0));
    EXPECT_TRUE(b.add_edge(0, 1, 1.0));
    EXPECT_FALSE(b.add_edge(1, 0, 1.0));
    EXPECT_EQ(b.accepted(), 1u);
    EXPECT_EQ(b.union_find().parents()[1], 0u);  // equal sizes: the second goes under the first
    EXPECT_TRUE(b.add_edge(3, 1, 2.0));          // the larger component's root stays root
    EXPECT_EQ(b.union_find().find(3), 0u);
}

TEST(SpanningTree, ConversionSortsByDistanceThenEndpoints) {
    SpanningTreeBuilder<double> b(3);
    b.add_edge(2, 1, 0.5);
    b.add_edge(0, 2, 0.5);
    EXPECT_EQ(rows(std::move(b).into_merge_history()),
              (std::vector<Row>{{0, 2, 0.5, 2}, {1, 3, 0.5, 3}}));

    SpanningTreeBuilder<double> c(4);
    c.add_edge(1, 2, 2.0);
    c.add_edge(2, 3, 1.0);
    c.add_edge(0, 1, 1.0);
    const MergeHistory<double> h = std::move(c).into_merge_history();
    EXPECT_EQ(rows(h), (std::vector<Row>{{0, 1, 1.0, 2}, {2, 3, 1.0, 2}, {4, 5, 2.0, 4}}));
    EXPECT_FALSE(h.has_prototypes());
}

TEST(SpanningTree, OnePointAndNoEdges) {
    EXPECT_EQ(SpanningTreeBuilder<double>(1).into_merge_history().size(), 0u);
    EXPECT_EQ(SpanningTreeBuilder<double>(3).into_merge_history().size(), 0u);
}

TEST(SpanningTree, RemainingComponentsJoinAtInfinityFromTheSmallestPoint) {
    SpanningTreeBuilder<double> b(5);
    b.add_edge(4, 1, 1.0);
    b.join_remaining_at_infinity();  // components {0}, {1, 4}, {2}, {3}
    EXPECT_EQ(b.accepted(), 4u);
    EXPECT_EQ(rows(std::move(b).into_merge_history()),
              (std::vector<Row>{{1, 4, 1.0, 2}, {0, 5, kInf, 3}, {2, 6, kInf, 4}, {3, 7, kInf, 5}}));
}

// A subtree run over points 0..3 with the flagged-cluster filter: clusters
// are union-find components mapped through cluster_of_root.
TEST(SpanningTree, TheScanForOneHeightsEndTestsForAStop) {
    using Edge = SpanningTreeEdge<double>;
    const std::vector<Edge> steps = {{0, 1, 1.0}, {1, 2, 1.0}, {2, 3, 2.0}, {3, 4, kInf}};
    EXPECT_EQ(height_run_end<double>(steps, 0), 2u);
    EXPECT_EQ(height_run_end<double>(steps, 2), 3u);
    EXPECT_EQ(height_run_end<double>(steps, 3), 4u);
    // Every edge at one height (copies of one row): the scan passes over all
    // of them before the first merge, so in a stopped call it reaches a stop
    // test of its own.
    const std::vector<Edge> level(3 * kWorkPerPoll, Edge{0, 1, 0.0});
    EXPECT_EQ(height_run_end<double>(level, 0), level.size());
    CancelToken token;
    token.request();
    CancelScope scope(&token);
    EXPECT_THROW(height_run_end<double>(level, 0), Interrupted);
}

TEST(ComponentFilters, FlaggedClusterFilterCachesCommonRootsAndMixedWitnesses) {
    UnionFind32 uf(6);
    std::vector<std::size_t> cluster_of_root = {0, 1, 2, 3, 4, 5};
    std::vector<std::uint8_t> flags(6, 0);
    LeafCache cache = make_leaf_cache(6);
    FlaggedClusterFilter filter(uf, cluster_of_root, flags, cache, 1);
    const std::vector<std::uint32_t> run = {1, 2, 3};

    flags[1] = 1;
    EXPECT_TRUE(filter.rejects(1));
    EXPECT_FALSE(filter.rejects(2));
    // Mixed: point 2 is the first one in another component.
    EXPECT_FALSE(filter.all_rejected(run));
    EXPECT_EQ(cache[1], kLeafMixed + 2);
    // While 1 and the witness stay apart, no rescan: the entry stays.
    uf.unite(1, 3);
    EXPECT_FALSE(filter.all_rejected(run));
    EXPECT_EQ(cache[1], kLeafMixed + 2);
    // The witness merges: rescan finds one component, rooted at 1, flagged.
    uf.unite(1, 2);
    EXPECT_TRUE(filter.all_rejected(run));
    EXPECT_EQ(cache[1], 1u);
    // A cached common root follows later merges and flag changes.
    uf.unite(0, 1);  // sizes 1 and 3: the root stays 1
    cluster_of_root[1] = 4;
    EXPECT_FALSE(filter.all_rejected(run));
    flags[4] = 1;
    EXPECT_TRUE(filter.all_rejected(run));
    EXPECT_TRUE(filter.rejects(0));
    // A single-point run stores its own root.
    const std::vector<std::uint32_t> single = {5};
    EXPECT_FALSE(filter.all_rejected(single));
    EXPECT_EQ(cache[5], 5u);
    flags[5] = 1;
    EXPECT_TRUE(filter.all_rejected(single));
}

TEST(ComponentFilters, MixedSubtreeOfFlaggedPointsStaysFalse) {
    // Every point is rejected one by one, but they lie in two components:
    // the run is mixed and the answer false (the searcher then checks them).
    UnionFind32 uf(2);
    std::vector<std::size_t> cluster_of_root = {0, 1};
    std::vector<std::uint8_t> flags = {1, 1};
    LeafCache cache = make_leaf_cache(2);
    FlaggedClusterFilter filter(uf, cluster_of_root, flags, cache, 1);
    const std::vector<std::uint32_t> run = {0, 1};
    EXPECT_FALSE(filter.all_rejected(run));
    EXPECT_TRUE(filter.rejects(0) && filter.rejects(1));
}

TEST(ComponentFilters, ComponentRootFilter) {
    UnionFind64 uf(4);
    LeafCache cache = make_leaf_cache(4);
    const std::vector<std::uint32_t> run = {2, 3};
    ComponentRootFilter before(uf, cache, uf.find(2), 1);
    EXPECT_TRUE(before.rejects(2));
    EXPECT_FALSE(before.rejects(3));
    EXPECT_FALSE(before.all_rejected(run));
    uf.unite(2, 3);

    // A root that is no longer one rejects nothing.
    ComponentRootFilter stale(uf, cache, 3, 1);
    EXPECT_FALSE(stale.rejects(3));
    EXPECT_FALSE(stale.all_rejected(run));
    ComponentRootFilter current(uf, cache, uf.find(3), 1);
    EXPECT_TRUE(current.all_rejected(run));
    EXPECT_FALSE(current.rejects(0));
}

}  // namespace
