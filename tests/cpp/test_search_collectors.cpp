// Neighbour order, the bounded k-nearest collector and the queues.
#include <limits>
#include <numeric>

#include "search/neighbors.hpp"
#include "test_search_support.hpp"

using namespace vorq;
using namespace vorq::testing;

namespace {
constexpr double kInf = std::numeric_limits<double>::infinity();
using N = Neighbor<double>;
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
    };
    for (const Case& c : cases) {
        KnnHeap<double> heap(c.k, 100);
        std::vector<double> bounds;
        for (const N& o : c.offers) bounds.push_back(heap.insert(o.index, o.distance));
        EXPECT_EQ(bounds, c.bounds) << c.what;
        EXPECT_EQ(finish_neighbors(std::move(heap)), c.answer) << c.what;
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
            offers.push_back({l == 6 && trial % 3 == 0 ? std::nan("") : double(l), i});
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
    // A NaN k-th entry (sorted last) keeps the numbers before it.
    const std::vector<N> with_nan{{1, 0}, {std::nan(""), 1}, {std::nan(""), 2}};
    EXPECT_EQ(knn_with_ties(2, with_nan).size(), 3u);
    EXPECT_EQ(knn_with_ties(1, with_nan).size(), 1u);
}

TEST(NeighborQueue, PopsNearestThenSmallerIndex) {
    NeighborQueue<double> q;
    for (N e : {N{2.0, 5}, N{2.0, 1}, N{1.5, 9}}) q.push(e);
    EXPECT_EQ(pop_nearest(q), (N{1.5, 9}));
    EXPECT_EQ(pop_nearest(q), (N{2.0, 1}));
    EXPECT_EQ(pop_nearest(q), (N{2.0, 5}));
    EXPECT_EQ(pop_nearest(q), std::nullopt);
}
