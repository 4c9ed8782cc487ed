// The contingency table's layout and noise flags, and the cluster matching's
// choices, which no Python function shows directly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "evaluation/cluster/external/contingency_table.hpp"
#include "evaluation/cluster/external/measures.hpp"

using namespace vorq::evaluation;

namespace {
// Compares the contingency table and the cluster matching with small results worked by hand, and
// the table also with a plain recount. Label vectors reach the table builder as a pointer, a
// length and a stride, so each vector must outlive the view taken of it. The first test fixes
// margins, cell layout and noise flags; the second recounts larger inputs, read backwards, through
// reference_table. The matching tests pass a flat row-major cost matrix and expect one column per
// row.
ClusterLabels view(const std::vector<std::int64_t>& v) { return {v.data(), v.size(), 1}; }
}  // namespace

TEST(ContingencyTable, RowsAndColumnsByFirstOccurrenceWithMargins) {
    const std::vector<std::int64_t> l1 = {5, 3, 5}, l2 = {1, 1, 2};
    ContingencyOptions options;
    options.noise_label1 = 3;
    options.noise_label2 = 7;  // absent: marks nothing
    const ContingencyTable t = build_contingency_table(view(l1), view(l2), options);
    ASSERT_EQ(t.k1, 2u);
    ASSERT_EQ(t.k2, 2u);
    // Rows: 5, 3; columns: 1, 2. Cells [[1, 1], [1, 0]], the empty one left out.
    EXPECT_EQ(t.row_sums, (std::vector<std::uint64_t>{2, 1}));
    EXPECT_EQ(t.column_sums, (std::vector<std::uint64_t>{2, 1}));
    EXPECT_EQ(t.total(), 3u);
    // Row i owns the cells from row_start[i] up to row_start[i + 1]: row 0 has cells 0 and 1, row
    // 1 only cell 2.
    EXPECT_EQ(t.row_start, (std::vector<std::size_t>{0, 2, 3}));
    EXPECT_EQ(t.cell_column, (std::vector<std::size_t>{0, 1, 0}));
    EXPECT_EQ(t.cell_count, (std::vector<std::uint64_t>{1, 1, 1}));
    // Flags go by row number, not by label: label 3 was seen second, so row 1 is marked.
    EXPECT_EQ(t.noise1, (std::vector<std::uint8_t>{0, 1}));
    EXPECT_EQ(t.noise2, (std::vector<std::uint8_t>{0, 0}));
}

namespace {
// Few clusters are counted in a dense table, many through sorted cell keys;
// both must give the same cells in row-major order as this plain count.
ContingencyTable reference_table(const std::vector<std::int64_t>& l1, const std::vector<std::int64_t>& l2) {
    std::vector<std::int64_t> names1, names2;
    // A label's number is its position in names, so 5, 3, 5 become 0, 1, 0.
    auto number = [](std::vector<std::int64_t>& names, std::int64_t label) {
        auto it = std::find(names.begin(), names.end(), label);
        if (it != names.end()) return static_cast<std::size_t>(it - names.begin());
        names.push_back(label);
        return names.size() - 1;
    };
    std::vector<std::size_t> r, c;
    // l2 must be at least as long as l1.
    for (std::size_t p = 0; p < l1.size(); ++p) {
        r.push_back(number(names1, l1[p]));
        c.push_back(number(names2, l2[p]));
    }
    // Margins and noise flags stay unfilled here, so only sizes and cells can be compared with
    // this table.
    ContingencyTable t;
    t.k1 = names1.size();
    t.k2 = names2.size();
    std::vector<std::uint64_t> dense(t.k1 * t.k2, 0);
    for (std::size_t p = 0; p < r.size(); ++p) ++dense[r[p] * t.k2 + c[p]];
    // The leading 0 gives k1 + 1 offsets, so the last row has an end too.
    t.row_start.assign(1, 0);
    for (std::size_t i = 0; i < t.k1; ++i) {
        for (std::size_t j = 0; j < t.k2; ++j) {
            if (dense[i * t.k2 + j] == 0) continue;
            t.cell_column.push_back(j);
            t.cell_count.push_back(dense[i * t.k2 + j]);
        }
        t.row_start.push_back(t.cell_column.size());
    }
    return t;
}
}  // namespace

TEST(ContingencyTable, DenseAndSortedCountingAgreeOnStridedInput) {
    // The 5000 points fall into grids of 7 x 6, 997 x 501 and 4000 x 2003 cells; the last must
    // stay mostly empty.
    for (std::int64_t clusters : {7, 997, 4000}) {
        std::vector<std::int64_t> l1, l2;
        for (std::int64_t p = 0; p < 5000; ++p) {
            // The shift makes some labels negative, so they cannot serve as indices directly.
            l1.push_back(p * 1000003 % clusters - 400);
            l2.push_back((p * 7919) % (clusters / 2 + 3));
        }
        // Read backwards: the reference gets the reversed copies.
        const ClusterLabels back1{l1.data() + l1.size() - 1, l1.size(), -1};
        const ClusterLabels back2{l2.data() + l2.size() - 1, l2.size(), -1};
        const ContingencyTable t = build_contingency_table(back1, back2, {});
        // Numbering follows first occurrence, so the copies must have the order in which the
        // strided views are read.
        const ContingencyTable ref = reference_table({l1.rbegin(), l1.rend()}, {l2.rbegin(), l2.rend()});
        EXPECT_EQ(t.k1, ref.k1);
        EXPECT_EQ(t.k2, ref.k2);
        EXPECT_EQ(t.row_start, ref.row_start);
        EXPECT_EQ(t.cell_column, ref.cell_column);
        EXPECT_EQ(t.cell_count, ref.cell_count);
        EXPECT_EQ(t.total(), 5000u);
    }
}

TEST(MatchClusters, LeastTotalCostAndTieOrder) {
    // Row 0 to column 1 and row 1 to column 0 cost 1 + 2 = 3; taking the cheapest cell, 0, first
    // would force the 4.
    EXPECT_EQ(match_clusters({4, 1, 2, 0}, 2, 2), (std::vector<std::size_t>{1, 0}));
    EXPECT_EQ(match_clusters({1, 1, 1, 1}, 2, 2), (std::vector<std::size_t>{0, 1}));
    EXPECT_EQ(match_clusters({}, 0, 0), std::vector<std::size_t>{});
    // Fewer rows than columns.
    EXPECT_EQ(match_clusters({5, 1, 3, 2, 9, 0}, 2, 3), (std::vector<std::size_t>{1, 2}));
}
