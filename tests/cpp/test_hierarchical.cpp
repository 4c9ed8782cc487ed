#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "cluster/hierarchical/extraction/by_height.hpp"
#include "cluster/hierarchical/extraction/by_number_of_clusters.hpp"
#include "cluster/hierarchical/merge_history.hpp"
#include "cluster/hierarchical/pointer.hpp"
#include "core/union_find.hpp"

using namespace vorq;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
using Row = MergeRow<double>;
using Labels = std::vector<std::uint64_t>;

template <class F>
std::string panic_text(F&& f) {
    try {
        f();
    } catch (const Panic& p) {
        return p.message();
    }
    return "no panic";
}

MergeHistory<double> history_of(const std::vector<Row>& rows) {
    MergeHistory<double> h(rows.size());
    for (const Row& r : rows) h.push(r);
    return h;
}

std::vector<Row> rows_of(const MergeHistory<double>& h) {
    std::vector<Row> out;
    for (std::size_t i = 0; i < h.size(); ++i) out.push_back(h[i]);
    return out;
}

}  // namespace

TEST(MergeHistory, MergeNumbersClustersAndSortsBottomUp) {
    MergeHistory<double> h(3);
    EXPECT_EQ(h.size(), 0u);
    EXPECT_FALSE(h.row(0).has_value());
    EXPECT_EQ(h.merge(4, 0, 1, kNoPrototype, 3.0), 4u);
    EXPECT_EQ(h.merge(4, 2, 3, kNoPrototype, 1.0), 5u);
    EXPECT_EQ(h.merge(4, 4, 5, kNoPrototype, 4.0), 6u);
    EXPECT_EQ(h.cluster_size(4, 6), 4u);
    h.sort(4);
    const std::vector<Row> want = {{2, 3, 1.0, 2}, {0, 1, 3.0, 2}, {5, 4, 4.0, 4}};
    EXPECT_EQ(rows_of(h), want);
    EXPECT_FALSE(h.has_prototypes());
    EXPECT_EQ(panic_text([&] { h.merge(4, 0, 9, kNoPrototype, 1.0); }),
              "cluster id names no recorded merge");
}

TEST(MergeHistory, SortLeavesOrderedAndBlockedHistoriesAlone) {
    // No decrease (equal heights, NaN in between), or an inversion whose
    // later row is the parent of the earlier one: unchanged.
    const std::vector<std::vector<Row>> cases = {
        {{0, 1, 1.0, 2}, {2, 3, 1.0, 3}, {4, 5, 1.0, 4}},
        {{0, 1, 1.0, 2}, {2, 3, kNaN, 3}, {4, 5, 0.5, 4}},
        {{0, 1, 2.0, 2}, {2, 3, 1.5, 3}},
    };
    for (const auto& rows : cases) {
        MergeHistory<double> h = history_of(rows);
        h.sort(rows.size() + 1);
        const std::vector<Row> got = rows_of(h);
        ASSERT_EQ(got.size(), rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(got[i].idx1, rows[i].idx1);
            EXPECT_EQ(got[i].idx2, rows[i].idx2);
        }
    }
    // Two ready rows of equal height keep their old order; NaN comes last;
    // prototypes travel with their rows.
    MergeHistory<double> h = history_of({{0, 1, 5.0, 2, 7}, {4, 5, 2.0, 2, 9}, {2, 3, kNaN, 2},
                                         {6, 7, 2.0, 2}});
    h.sort(8);
    const std::vector<Row> got = rows_of(h);
    EXPECT_EQ(got[0], (Row{4, 5, 2.0, 2, 9}));
    EXPECT_EQ(got[1], (Row{6, 7, 2.0, 2}));
    EXPECT_EQ(got[2], (Row{0, 1, 5.0, 2, 7}));
    EXPECT_EQ(got[3].idx1, 2u);
    EXPECT_TRUE(std::isnan(got[3].distance));
}

TEST(MergeHistory, SortRefusesRowsThatNeverBecomeReady) {
    // Row 0 is the child of rows 1 and 2 (n = 3).
    MergeHistory<double> h = history_of({{0, 1, 3.0, 2}, {3, 2, 2.0, 3}, {3, 2, 1.0, 3}});
    EXPECT_EQ(panic_text([&] { h.sort(3); }), "merge history contains a cycle");
}

TEST(MergeHistory, PrototypeColumnAppearsWithTheFirstPrototype) {
    MergeHistory<double> h = history_of({{0, 1, 1.0, 2}, {2, 3, 1.0, 2}});
    EXPECT_FALSE(h.has_prototypes());
    EXPECT_EQ(h[1].prototype, kNoPrototype);
    h.push({4, 5, 2.0, 4, 7});
    h.push({6, 6, 3.0, 5});
    EXPECT_TRUE(h.has_prototypes());
    EXPECT_EQ(std::vector<std::uint64_t>(h.prototypes().begin(), h.prototypes().end()),
              (std::vector<std::uint64_t>{kNoPrototype, kNoPrototype, 7, kNoPrototype}));
}

TEST(UnionFind, UnionBySizeWithPathCompressionInBothWidths) {
    UnionFind64 u(6);
    EXPECT_EQ(u.unite(3, 5).root, 3u);
    EXPECT_FALSE(u.unite(5, 3).merged);
    EXPECT_EQ(u.unite(5, 3).root, 3u);
    UnionFind32 v(5);
    v.unite(0, 1);  // size 2, root 0
    v.unite(4, 2);
    v.unite(4, 3);  // size 3, root 4
    EXPECT_EQ(v.unite(0, 4).root, 4u);
    EXPECT_EQ(v.set_size(4), 5u);
    UnionFind64 chain(4);
    chain.unite(1, 0);
    chain.unite(2, 3);
    chain.unite(1, 2);  // root 1; 3 under 2 under 1
    EXPECT_EQ(chain.find(3), 1u);
    EXPECT_EQ(chain.parents(), (std::vector<std::uint64_t>{1, 1, 1, 1}));
    EXPECT_EQ(panic_text([&] { chain.find(4); }), "union-find element out of range");
}

TEST(Extraction, CutsByHeightAndByNumberOfClusters) {
    const MergeHistory<double> h = history_of({{0, 1, 1.0, 2}, {2, 3, 2.0, 3}});
    EXPECT_EQ(cut_by_height(h, 2.0), (Labels{0, 0, 1}));
    EXPECT_EQ(cut_by_height(h, 1.0), (Labels{0, 1, 2}));
    EXPECT_EQ(cut_by_height(h, 2.5), (Labels{0, 0, 0}));
    EXPECT_EQ(cut_by_height(h, kNaN), (Labels{0, 0, 0}));
    EXPECT_EQ(cut_by_number_of_clusters(h, 2), (Labels{0, 0, 1}));
    EXPECT_EQ(cut_by_number_of_clusters(h, 1), (Labels{0, 0, 0}));
    EXPECT_EQ(cut_by_number_of_clusters(h, 3), (Labels{0, 1, 2}));
    EXPECT_EQ(cut_by_number_of_clusters(h, 10), (Labels{0, 1, 2}));
    EXPECT_EQ(panic_text([&] { cut_by_number_of_clusters(h, 0); }), "min_clusters must be positive");
    // Ties at the cut leave more clusters.
    EXPECT_EQ(cut_by_number_of_clusters(history_of({{0, 1, 1.0, 2}, {2, 3, 1.0, 3}}), 2),
              (Labels{0, 1, 2}));
    EXPECT_EQ(cut_by_number_of_clusters(history_of({{1, 2, 1.0, 2}, {0, 4, 2.0, 3}, {3, 5, 3.0, 4}}), 3),
              (Labels{0, 1, 1, 2}));
    // An inversion keeps the merges before the last one below the threshold.
    EXPECT_EQ(cut_by_height(history_of({{0, 1, 5.0, 2}, {2, 3, 1.0, 3}}), 2.0), (Labels{0, 0, 0}));
    EXPECT_EQ(labels_after_merges(h, 3, 0), (Labels{0, 1, 2}));
    EXPECT_EQ(panic_text([&] { labels_after_merges(h, 4, 0); }), "history length does not match n");
    EXPECT_EQ(panic_text([&] { labels_after_merges(h, 3, 3); }), "split out of range");
    EXPECT_EQ(cut_by_height(MergeHistory<double>(), 1.0), (Labels{0}));
    EXPECT_EQ(relabel_by_first_appearance(std::vector<std::uint64_t>{~0ull, 5, ~0ull, std::uint64_t{1} << 40}),
              (Labels{0, 1, 0, 2}));
}

TEST(PointerRepresentation, ConvertsInHeightOrder) {
    PointerRepresentation<double> rep(4);
    rep.pointer = {1, 3, 3, 3};
    rep.height = {1.0, 2.0, 0.5, kInf};
    const std::vector<Row> want = {{2, 3, 0.5, 2}, {0, 1, 1.0, 2}, {4, 5, 2.0, 4}};
    EXPECT_EQ(rows_of(pointer_to_merge_history(rep)), want);
    // Equal heights: the smaller point first; infinite heights still merge.
    PointerRepresentation<double> flat(4);
    flat.pointer = {3, 3, 3, 3};
    flat.height = {kInf, kInf, kInf, kInf};
    const std::vector<Row> chain = {{0, 3, kInf, 2}, {1, 4, kInf, 3}, {2, 5, kInf, 4}};
    EXPECT_EQ(rows_of(pointer_to_merge_history(flat)), chain);
    EXPECT_EQ(pointer_to_merge_history(PointerRepresentation<double>(1)).size(), 0u);
}

TEST(PointerRepresentation, SingleLinkJoinsAtInfinityByTheSmallestPoints) {
    // As every single-link form: what no finite height connects joins last,
    // each cluster by its smallest point into point 0's, whatever the
    // pointers at +inf say, and points left pointing to themselves included.
    PointerRepresentation<double> flat(4);
    flat.pointer = {3, 3, 3, 3};
    flat.height = {kInf, kInf, kInf, kInf};
    const std::vector<Row> joins = {{0, 1, kInf, 2}, {2, 4, kInf, 3}, {3, 5, kInf, 4}};
    EXPECT_EQ(rows_of(pointer_to_merge_history(flat, InfiniteMerges::by_smallest_point)), joins);
    PointerRepresentation<double> apart(5);  // {1, 4} at 2, {0}, {2} and {3} set aside
    apart.pointer = {0, 4, 2, 3, 4};
    apart.height = {kInf, 2.0, kInf, kInf, kInf};
    const std::vector<Row> want = {{1, 4, 2.0, 2}, {0, 5, kInf, 3}, {2, 6, kInf, 4}, {3, 7, kInf, 5}};
    EXPECT_EQ(rows_of(pointer_to_merge_history(apart, InfiniteMerges::by_smallest_point)), want);
    PointerRepresentation<double> loop(3);
    loop.pointer = {1, 0, 2};
    loop.height = {1.0, 2.0, kInf};
    EXPECT_EQ(panic_text([&] { pointer_to_merge_history(loop, InfiniteMerges::by_smallest_point); })
                  .rfind("invalid pointer representation", 0),
              0u);
}

TEST(PointerRepresentation, RefusesBrokenRepresentations) {
    PointerRepresentation<double> two_roots(3);
    two_roots.pointer = {1, 1, 2};
    two_roots.height = {1.0, 2.0, kInf};
    EXPECT_EQ(panic_text([&] { pointer_to_merge_history(two_roots); }).rfind("invalid pointer representation", 0),
              0u);
    PointerRepresentation<double> loop(3);
    loop.pointer = {1, 0, 2};
    loop.height = {1.0, 2.0, kInf};
    EXPECT_EQ(panic_text([&] { pointer_to_merge_history(loop); }).rfind("invalid pointer representation", 0),
              0u);
    EXPECT_EQ(panic_text([&] { pointer_to_merge_history(PointerRepresentation<double>(0)); }),
              "capacity overflow");
}

// ---------------------------------------------------------------- Anderberg state

#include "cluster/hierarchical/anderberg.hpp"
#include "cluster/hierarchical/muellner.hpp"

namespace {
using Min = RowMinimum<double>;
bool same(const Min& a, const Min& b) { return a.value == b.value && a.partner == b.partner; }
constexpr std::uint32_t kNone = kRemovedSlot;
}  // namespace

TEST(AnderbergState, RowMinimaPreferTheLargestColumnAndSkipNaN) {
    AnderbergState<double> one({}, 1);
    EXPECT_EQ(one.end, 1u);
    EXPECT_TRUE(same(one.row_minima[0], {kInf, kNone}));
    EXPECT_TRUE(same(AnderbergState<double>({3.0}, 2).row_minima[1], {3.0, 0}));
    EXPECT_TRUE(same(AnderbergState<double>({kNaN}, 2).row_minima[1], {kInf, kNone}));
    AnderbergState<double> s({5, 2, 2, 7, 1, 1}, 4);
    EXPECT_TRUE(same(s.row_minima[1], {5, 0}));
    EXPECT_TRUE(same(s.row_minima[2], {2, 1}));
    EXPECT_TRUE(same(s.row_minima[3], {1, 2}));
    EXPECT_TRUE(same(AnderbergState<double>({1, kInf, kInf}, 3).row_minima[2], {kInf, 1}));
    // Merging slots 3 (removed) and 2 (surviving).
    const auto sizes = s.merge(3, 2, kNoPrototype, 0.5);
    EXPECT_EQ(sizes, (std::pair<std::uint64_t, std::uint64_t>{1, 1}));
    EXPECT_EQ(s.slot_ids, (std::vector<std::uint32_t>{0, 1, 4, kNone}));
    EXPECT_TRUE(same(s.row_minima[3], {kInf, kNone}));
    EXPECT_EQ(s.end, 3u);
    EXPECT_EQ(s.history[0], (Row{2, 3, 0.5, 2}));
    EXPECT_EQ(s.slot_size(2), 2u);
    // Removing a slot below end - 1 keeps end; then removing end - 1 drops
    // past every removed slot.
    AnderbergState<double> t(UninitVector<double>(10, 1.0), 5);
    t.merge(2, 0, kNoPrototype, 1.0);
    EXPECT_EQ(t.end, 5u);
    t.merge(3, 1, kNoPrototype, 1.0);
    t.merge(4, 1, kNoPrototype, 1.0);
    EXPECT_EQ(t.end, 2u);
    // A point merged into the slot of a two-point cluster lists the point first.
    EXPECT_EQ(t.merge(1, 0, kNoPrototype, 2.0), (std::pair<std::uint64_t, std::uint64_t>{3, 2}));
    EXPECT_EQ(t.history[3].idx1, 5u);
}

TEST(AnderbergState, UpdateRowMinimum) {
    // Values: (1,0)=4, (2,0)=9, (2,1)=3, (3,0)=6, (3,1)=2, (3,2)=8.
    AnderbergState<double> s({4, 9, 3, 6, 2, 8}, 4);
    ASSERT_TRUE(same(s.row_minima[3], {2, 1}));
    // Cheap update: an equal value moves the partner to the surviving slot.
    EXPECT_TRUE(s.update_row_minimum(0, 2, 3, 2.0));
    EXPECT_TRUE(same(s.row_minima[3], {2, 2}));
    // Surviving slot above the row, partner elsewhere: nothing.
    EXPECT_FALSE(s.update_row_minimum(2, 3, 1, 0.5));
    // The partner was the removed slot: the rescan finds the same value at
    // another column, which counts as a change.
    AnderbergState<double> r({5, 1, 1, 7, 7, 7}, 4);
    ASSERT_TRUE(same(r.row_minima[3], {7, 2}));
    r.merge(2, 1, kNoPrototype, 1.0);
    r.value(3, 1) = 8.0;
    EXPECT_TRUE(r.update_row_minimum(2, 1, 3, 8.0));
    EXPECT_TRUE(same(r.row_minima[3], {7, 0}));
    // A NaN value never becomes a minimum.
    EXPECT_FALSE(r.update_row_minimum(2, 1, 3, kNaN));
}

TEST(AnderbergState, RowMinimaOverManyBlocksAndAStoppedCall) {
    // 200 points: several blocks of rows on the pool, values with ties and
    // NaN; every row's minimum is the one a scan of that row alone gives.
    const std::size_t n = 200;
    UninitVector<double> values(condensed_length(n));
    for (std::size_t k = 0; k < values.size(); ++k)
        values[k] = k % 37 == 5 ? kNaN : static_cast<double>((k * 7919) % 23);
    AnderbergState<double> s(UninitVector<double>(values), n);
    for (std::size_t r = 1; r < n; ++r) {
        RowMinimum<double> want;
        for (std::size_t c = 0; c < r; ++c)
            if (want.value >= values[condensed_index(r, c)])
                want = {values[condensed_index(r, c)], static_cast<std::uint32_t>(c)};
        EXPECT_TRUE(same(s.row_minima[r], want)) << r;
    }
    // A call stopped before its state is made gets "interrupted".
    CancelToken token;
    token.request();
    CancelScope scope(&token);
    const Result<AnderbergState<double>> stopped = start_anderberg_state(std::move(values), n);
    ASSERT_FALSE(stopped.ok());
    EXPECT_EQ(stopped.error(), kInterrupted);
}

TEST(CandidateHeap, PopsTheSmallestValueThenTheSmallestRow) {
    AnderbergState<double> s({1, 9, 1, 9, 9, 1}, 4);  // rows 1, 2, 3 all at 1
    CandidateHeap<double> heap(4);
    for (std::size_t r = 1; r < 4; ++r) heap.push(s, r);
    EXPECT_EQ(heap.size(), 3u);
    auto p = heap.pop(s);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->value, 1.0);
    EXPECT_EQ(p->i, 1u);
    EXPECT_EQ(p->j, 0u);
    // A raised minimum moves its row's entry: row 2 at 7 now comes after row 3.
    s.row_minima[2] = {7.0, 0};
    heap.push(s, 2);
    p = heap.pop(s);
    EXPECT_EQ(p->i, 3u);
    EXPECT_EQ(p->j, 2u);
    // A row without a partner leaves the heap; an infinite minimum is a
    // candidate; an exhausted heap gives nothing.
    s.row_minima[2] = {kInf, kNone};
    heap.push(s, 2);
    EXPECT_FALSE(heap.pop(s));
    s.row_minima[2] = {kInf, 1};
    heap.push(s, 2);
    p = heap.pop(s);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->value, kInf);
    EXPECT_EQ(p->i, 2u);
    EXPECT_EQ(p->j, 1u);
    // An entry whose partner slot was removed is not returned.
    AnderbergState<double> t({2.5, 9, 9, 9, 9, 9}, 4);
    CandidateHeap<double> h(4);
    h.push(t, 1);
    t.slot_ids[0] = kNone;
    EXPECT_FALSE(h.pop(t));
}

TEST(Anderberg, ClosestPairTakesTheHighestRowOnTies) {
    AnderbergState<double> s({1, 1, 1}, 3);
    auto p = anderberg_closest_pair(s);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->i, 2u);
    EXPECT_EQ(p->j, 1u);
    EXPECT_FALSE(anderberg_closest_pair(AnderbergState<double>({kNaN, kNaN, kNaN}, 3)));
}
