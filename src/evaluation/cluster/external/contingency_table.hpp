// The frame of the external cluster-comparison measures: two labellings of
// the same N points reduced to the counts of points per pair of clusters,
// with the cluster sizes beside them. Clusters are numbered in the order in
// which their labels first occur.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "evaluation/blocks.hpp"
#include "evaluation/strided.hpp"

namespace vorq::evaluation {

using ClusterLabels = StridedValues<std::int64_t>;

struct ContingencyOptions {
    bool self_pairing = false;
    bool break_noise_clusters = false;
    std::optional<std::int64_t> noise_label1, noise_label2;
};

// The counts n_ij of points per pair of clusters, kept sparse: the cells
// with at least one point, in row-major order (every measure walks the table
// in that order and skips empty cells, so no value depends on the storage);
// the cluster sizes a_i (rows) and b_j (columns), and N.
struct ContingencyTable {
    std::size_t k1 = 0, k2 = 0;
    std::uint64_t n = 0;
    std::vector<std::uint64_t> row_sums, column_sums;
    // Cells of row i: positions row_start[i] to row_start[i + 1] - 1 of
    // cell_column (ascending) and cell_count (>= 1).
    std::vector<std::size_t> row_start, cell_column;
    std::vector<std::uint64_t> cell_count;
    // Whether the cluster is the one named by the noise label of its side.
    std::vector<std::uint8_t> noise1, noise2;
    bool break_noise_clusters = false;
    bool self_pairing = false;

    std::uint64_t row_sum(std::size_t i) const { return row_sums[i]; }
    std::uint64_t column_sum(std::size_t j) const { return column_sums[j]; }
    std::uint64_t total() const { return n; }
    // f(i, j, n_ij) for every non-empty cell, rows in order, columns in
    // order inside a row; polls for a stop request between blocks of cells.
    template <class F>
    void for_each_cell(F&& f) const {
        std::size_t i = 0;
        for_blocks(cell_count.size(), [&](std::size_t begin, std::size_t end) {
            for (std::size_t c = begin; c < end; ++c) {
                while (row_start[i + 1] <= c) ++i;
                f(i, cell_column[c], cell_count[c]);
            }
        });
    }
};

// The table of two equally long labellings (the caller compares the
// lengths).
ContingencyTable build_contingency_table(ClusterLabels labels1, ClusterLabels labels2,
                                         const ContingencyOptions& options);

}  // namespace vorq::evaluation
