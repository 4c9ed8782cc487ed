#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "cluster/kmeans/elkan/elkan.hpp"
#include "cluster/kmeans/exponion/exponion.hpp"

using namespace vorq;

TEST(ElkanStep, KeepsByBoundsOrMovesWithExactBounds) {
    // 1-D centres 0 and 10: half-separation 5 for both.
    const Matrix<double> c(std::vector<double>{0.0, 10.0}, 2, 1);
    CentreTable<double> table(2, false);
    build_centre_table(c, table);
    const std::vector<double> moves{0.5, 0.25};
    std::vector<double> x{1.0, 7.0};
    const MatrixView<double> data = MatrixView<double>::row_major(x.data(), 2, 1);
    const ElkanStepInput<double> in{data, c, moves, &table};
    // Point 0 is kept by the global test with its loose bound; point 1 (at 7,
    // label 0, a stale upper bound) is tightened and moves to centre 1.
    std::vector<std::uint64_t> labels{0, 0};
    std::vector<double> bounds{1.0, 5.0, 6.0, 0.5};
    ChunkDeltas<double> out = elkan_reassign_chunk(in, 0, std::span<std::uint64_t>(labels),
                                                   std::span<double>(bounds));
    EXPECT_EQ(labels, (std::vector<std::uint64_t>{0, 1}));
    EXPECT_EQ(bounds, (std::vector<double>{1.5, 4.75, 7.0, 3.0}));
    EXPECT_EQ(out.changed, 1u);
    EXPECT_EQ(out.counts, (std::vector<std::int64_t>{-1, 1}));
    EXPECT_EQ(out.sums, (std::vector<double>{-7.0, 7.0}));

    // The simplified form prunes with the lower bounds alone: the same
    // result here; with a lower bound below the upper one the point is
    // tightened and the candidate's bound becomes exact.
    labels = {0, 0};
    bounds = {1.0, 5.0, 6.0, 0.5};
    const ElkanStepInput<double> simple{data, c, moves, nullptr};
    out = simp_elkan_reassign_chunk(simple, 0, std::span<std::uint64_t>(labels), std::span<double>(bounds));
    EXPECT_EQ(labels, (std::vector<std::uint64_t>{0, 1}));
    EXPECT_EQ(bounds, (std::vector<double>{1.5, 4.75, 7.0, 3.0}));
    bounds = {1.0, 1.0, 6.0, 0.5};
    labels = {0, 0};
    out = simp_elkan_reassign_chunk(simple, 0, std::span<std::uint64_t>(labels), std::span<double>(bounds));
    EXPECT_EQ(bounds[0], 1.0);  // tightened: exact distance to centre 0
    EXPECT_EQ(bounds[1], 9.0);  // candidate examined, exact
}

TEST(ElkanStep, InitialPassGivesLabelZeroWithoutAFiniteDistance) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Matrix<double> c(std::vector<double>{0.0, 0.0, 3.0, 0.0}, 2, 2);
    const std::vector<double> x{2.0, 0.0, nan, 1.0, 1.5, 0.0};
    const ContiguousMatrix<double> rows(MatrixView<double>::row_major(x.data(), 3, 2));
    std::vector<std::uint64_t> labels(3, 7);
    std::vector<double> bounds(6, -1.0);
    const ChunkSums<double> s = elkan_initial_chunk(2, c, rows, 0, std::span<std::uint64_t>(labels),
                                                    std::span<double>(bounds));
    // Ties go to the lowest index; the NaN row joins centre 0.
    EXPECT_EQ(labels, (std::vector<std::uint64_t>{1, 0, 0}));
    EXPECT_EQ(bounds[0], 2.0);
    EXPECT_EQ(bounds[1], 1.0);
    EXPECT_TRUE(std::isnan(bounds[2]) && std::isnan(bounds[3]));
    EXPECT_EQ(bounds[4], 1.5);
    EXPECT_EQ(bounds[5], 1.5);
    EXPECT_EQ(s.counts, (std::vector<std::uint64_t>{2, 1}));
}

TEST(ExponionStep, SeparationEqualityAndTiesKeepTheCentre) {
    // Centres (0,0), (2,0), (-2,0): half-separation of centre 0 is 1.
    const Matrix<double> c(std::vector<double>{0.0, 0.0, 2.0, 0.0, -2.0, 0.0}, 3, 2);
    CentreTable<double> table(3, true);
    build_centre_table(c, table);
    sort_neighbour_lists(table);
    CentreMoves<double> mv(3);
    std::vector<double> x{1.0, 0.0, 1.0, 5.0};
    const MatrixView<double> data = MatrixView<double>::row_major(x.data(), 2, 2);
    const ExponionStepInput<double> in{data, c, mv, table};
    std::vector<double> scratch(2);
    PointWork work(3);
    // (1, 0): exact distance 1 equals the half-separation, so it stays
    // without a search, keeping its lower bound.
    BoundPair<double> b{4.0, 0.0};
    EXPECT_EQ(exponion_reassign_point(in, 0, 0, b, std::span<double>(scratch), work), 0u);
    EXPECT_EQ(b.upper, 1.0);
    EXPECT_EQ(b.lower, 0.0);
    // (1, 5): as far from centre 1 as from centre 0; the tie keeps centre 0
    // and the tied distance becomes the lower bound.
    b = {9.0, 0.0};
    EXPECT_EQ(exponion_reassign_point(in, 1, 0, b, std::span<double>(scratch), work), 0u);
    EXPECT_EQ(b.upper, std::sqrt(26.0));
    EXPECT_EQ(b.lower, std::sqrt(26.0));
    // From centre 2 the point moves to centre 0, the first of the two tied
    // candidates in centre 2's list; the tied centre 1 displaces the old
    // centre as second nearest.
    b = {9.0, 0.0};
    EXPECT_EQ(exponion_reassign_point(in, 1, 2, b, std::span<double>(scratch), work), 0u);
    EXPECT_EQ(b.upper, std::sqrt(26.0));
    EXPECT_EQ(b.lower, std::sqrt(26.0));
}
