// Cophenetic distances of a hierarchy given as a SciPy-style linkage matrix,
// and the correlation of two hierarchies' cophenetic distances.
#pragma once

#include <cstddef>
#include <vector>

#include "cluster/hierarchical/merge_history.hpp"
#include "core/data.hpp"
#include "core/error.hpp"

namespace vorq::evaluation {

// The rows (idx1, idx2, height, size) of a linkage of m rows over m + 1
// points; further columns are ignored. Ids and sizes are truncated toward
// zero and saturated (negative and NaN to 0). An error text when a row has
// fewer than four columns, or names an id that is not a point or an earlier
// row, names an id that an earlier row merged already, or joins an id with
// itself: such a hierarchy has no cophenetic distances.
Result<MergeHistory<double>> read_linkage_matrix(const MatrixView<double>& linkage);

// n(n-1)/2 heights in condensed order ((1,0), (2,0), (2,1), ...): the height
// of the row that first joins the two points. The rows must have passed
// read_linkage_matrix (n - 1 rows forming one tree).
std::vector<double> cophenetic_distances(const MergeHistory<double>& rows, std::size_t n);

// Pearson correlation of the cophenetic distances of two checked linkages
// over the same n points, from five running sums over the pairs in
// condensed order; 1 for fewer than two points, 0 when either is constant.
double cophenetic_correlation(const MergeHistory<double>& first, const MergeHistory<double>& second,
                              std::size_t n);

}  // namespace vorq::evaluation
