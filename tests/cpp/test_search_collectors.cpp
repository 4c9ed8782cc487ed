// Neighbour order, the bounded k-nearest collector and the queues.
#include <limits>
#include <numeric>

#include "search/neighbors.hpp"
#include "search/query.hpp"
#include "test_search_support.hpp"

using namespace vorq;
using namespace vorq::testing;

namespace {
constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNan = std::nan("");
using N = Neighbor<double>;

// Equal lists, NaN distances equal to each other.
bool same_neighbors(const std::vector<N>& a, const std::vector<N>& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](const N& x, const N& y) {
               return x.index == y.index && distance_tied(x.distance, y.distance) &&
                      std::isnan(x.distance) == std::isnan(y.distance);
           });
}
}  // namespace

TEST(KnnHeap, WorkedExamples) {
    struct Case {
        const char* what;
        std::size_t k;
        std::vector<N> offers;  // (distance, index) in offer order
        std::vector<double> bounds;
        std::vector<N> answer;
    } cases[] = {
        {"k = 0", 0, {{1, 0}, {2, 1}}, {kInf, kInf}, {}},
        {"fewer candidates than k", 3, {{2, 1}, {1, 0}}, {kInf, kInf}, {{1, 0}, {2, 1}}},
        {"ties of the single nearest", 1, {{2, 7}, {1, 9}, {1, 4}, {3, 2}}, {2, 1, 1, 1},
         {{1, 4}, {1, 9}}},
        {"replaced top joins ties", 2, {{5, 0}, {3, 1}, {3, 2}, {1, 3}}, {kInf, 5, 3, 3},
         {{1, 3}, {3, 1}, {3, 2}}},
        {"ties dropped when the k-th falls", 2, {{4, 0}, {4, 1}, {4, 2}, {1, 3}, {2, 4}},
         {kInf, 4, 4, 4, 2}, {{1, 3}, {2, 4}}},
        {"tie with smaller index than the top", 2, {{1, 5}, {2, 9}, {2, 3}}, {kInf, 2, 2},
         {{1, 5}, {2, 3}, {2, 9}}},
        // At +inf or NaN no tie is kept: the smaller row number takes the
        // place, so the list stays at k entries.
        {"ties at +inf go by row number", 2, {{kInf, 5}, {kInf, 3}, {1, 7}, {kInf, 1}, {kInf, 9}},
         {kInf, kInf, kInf, kInf, kInf}, {{1, 7}, {kInf, 1}}},
        {"ties at NaN go by row number", 2, {{kNan, 4}, {kNan, 2}, {kNan, 6}, {2, 8}, {kNan, 1}},
         {kInf, kInf, kInf, kInf, kInf}, {{2, 8}, {kNan, 1}}},
        {"+inf before NaN", 2, {{kNan, 0}, {kInf, 4}, {kNan, 1}, {kInf, 2}}, {kInf, kInf, kInf, kInf},
         {{kInf, 2}, {kInf, 4}}},
    };
    for (const Case& c : cases) {
        KnnHeap<double> heap(c.k, 100);
        std::vector<double> bounds;
        for (const N& o : c.offers) bounds.push_back(heap.insert(o.index, o.distance));
        EXPECT_EQ(bounds, c.bounds) << c.what;
        EXPECT_TRUE(same_neighbors(finish_neighbors(std::move(heap)), c.answer)) << c.what;
    }
}

// The answer is the k nearest plus ties whatever the offer order, on data
// with many equal distances; NaN distances come after every number.
TEST(KnnHeap, AnswerIndependentOfOfferOrder) {
    std::mt19937_64 rng(5);
    std::uniform_int_distribution<int> level(0, 6);
    for (int trial = 0; trial < 300; ++trial) {
        const std::size_t n = 1 + trial % 40;
        std::vector<N> offers;
        for (std::size_t i = 0; i < n; ++i) {
            const int l = level(rng);
            offers.push_back({l == 6 && trial % 3 == 0   ? std::nan("")
                              : l >= 5 && trial % 2 == 0 ? kInf
                                                         : double(l),
                              i});
        }
        std::vector<N> sorted = offers;
        std::sort(sorted.begin(), sorted.end(), neighbor_before<double>);
        for (std::size_t k : {std::size_t{1}, std::size_t{2}, std::size_t{5}, n, n + 4}) {
            std::vector<N> expected = knn_with_ties(k, sorted);
            std::shuffle(offers.begin(), offers.end(), rng);
            KnnHeap<double> heap(k, n);
            for (const N& o : offers) heap.insert(o.index, o.distance);
            const std::vector<N> got = finish_neighbors(std::move(heap));
            ASSERT_EQ(got.size(), expected.size()) << "trial " << trial << " k " << k;
            for (std::size_t i = 0; i < got.size(); ++i) {
                EXPECT_EQ(got[i].index, expected[i].index);
                EXPECT_TRUE(distance_tied(got[i].distance, expected[i].distance));
            }
        }
    }
}

TEST(KnnHeap, HugeKReservesOnlyWhatCanArrive) {
    KnnHeap<float> heap(std::numeric_limits<std::size_t>::max(), 3);
    for (std::uint64_t i = 0; i < 3; ++i) EXPECT_EQ(heap.insert(i, float(i)), INFINITY);
    EXPECT_EQ(finish_neighbors(std::move(heap)).size(), 3u);
}

TEST(KnnWithTies, Cuts) {
    const std::vector<N> list{{1, 0}, {2, 1}, {2, 2}, {3, 3}};
    EXPECT_EQ(knn_with_ties(2, list), (std::vector<N>{{1, 0}, {2, 1}, {2, 2}}));
    EXPECT_EQ(knn_with_ties(1, list), (std::vector<N>{{1, 0}}));
    EXPECT_EQ(knn_with_ties(10, list), list);
    EXPECT_TRUE(knn_with_ties(3, std::vector<N>{}).empty());
    // A NaN k-th entry (sorted last) keeps the numbers before it, and at NaN
    // or +inf no tie is kept: the first k entries (by row) answer.
    const std::vector<N> with_nan{{1, 0}, {std::nan(""), 1}, {std::nan(""), 2}};
    EXPECT_EQ(knn_with_ties(2, with_nan).size(), 2u);
    EXPECT_EQ(knn_with_ties(1, with_nan).size(), 1u);
    const std::vector<N> with_inf{{1, 0}, {kInf, 1}, {kInf, 2}, {kInf, 3}, {std::nan(""), 4}};
    EXPECT_EQ(knn_with_ties(2, with_inf), (std::vector<N>{{1, 0}, {kInf, 1}}));
    EXPECT_EQ(knn_with_ties(3, with_inf), (std::vector<N>{{1, 0}, {kInf, 1}, {kInf, 2}}));
}

// fill_in_row_order completes a search that offered every row at a number
// and some at +inf: the answer is the first k in the neighbour order, and
// the walk stops at the k-th row at +inf.
TEST(FillInRowOrder, CompletesAndStopsAtTheKthInfinity) {
    // Rows 0..19: numbers at 3, 11, 15; NaN at 0, 6; +inf elsewhere.
    std::vector<double> d(20, kInf);
    d[3] = 2.0, d[11] = 1.0, d[15] = 2.0, d[0] = kNan, d[6] = kNan;
    for (std::size_t k : {std::size_t{1}, std::size_t{2}, std::size_t{4}, std::size_t{8}, std::size_t{30}}) {
        KnnHeap<double> heap(k, d.size());
        // The search: every row at a number, and a few at +inf or NaN.
        for (std::size_t i : {std::size_t{15}, std::size_t{9}, std::size_t{3}, std::size_t{6}, std::size_t{11},
                              std::size_t{18}})
            heap.insert(i, d[i]);
        std::size_t read = 0;
        fill_in_row_order(heap, d.size(), [&](std::size_t i) {
            ++read;
            return d[i];
        });
        std::vector<N> all;
        for (std::size_t i = 0; i < d.size(); ++i) all.push_back({d[i], i});
        std::sort(all.begin(), all.end(), neighbor_before<double>);
        const std::vector<N> want = knn_with_ties(k, all);
        EXPECT_TRUE(same_neighbors(finish_neighbors(std::move(heap)), want)) << "k=" << k;
        // Settled at a number below k = 4: nothing read; else up to the
        // row where the answer holds its k-th entry at +inf.
        const std::size_t last_read = k <= 3 ? 0 : k == 4 ? 2 : k == 8 ? 8 : d.size();
        EXPECT_EQ(read, last_read) << "k=" << k;
    }
}

// Rows split into the rows kept and the rows set aside, each ascending.
TEST(SplitRows, KeptThenAside) {
    const RowSplit<std::uint32_t> s = split_rows<std::uint32_t>(7, 1, [](std::size_t i) { return i % 3 == 1; });
    EXPECT_EQ(s.rows, (std::vector<std::uint32_t>{0, 2, 3, 5, 6, 1, 4}));
    EXPECT_EQ(s.kept, 5u);
    EXPECT_TRUE(s.any_aside());
    EXPECT_EQ(std::vector<std::uint32_t>(s.aside_rows().begin(), s.aside_rows().end()),
              (std::vector<std::uint32_t>{1, 4}));
    EXPECT_EQ(RowSplit<std::uint32_t>(s).take_kept(), (std::vector<std::uint32_t>{0, 2, 3, 5, 6}));
    EXPECT_FALSE(split_rows<std::size_t>(3, 1, [](std::size_t) { return false; }).any_aside());
    EXPECT_EQ(split_rows<std::size_t>(0, 1, [](std::size_t) { return true; }).size(), 0u);
}

TEST(NeighborQueue, PopsNearestThenSmallerIndex) {
    NeighborQueue<double> q;
    for (N e : {N{2.0, 5}, N{2.0, 1}, N{1.5, 9}}) q.push(e);
    EXPECT_EQ(pop_nearest(q), (N{1.5, 9}));
    EXPECT_EQ(pop_nearest(q), (N{2.0, 1}));
    EXPECT_EQ(pop_nearest(q), (N{2.0, 5}));
    EXPECT_EQ(pop_nearest(q), std::nullopt);
}
