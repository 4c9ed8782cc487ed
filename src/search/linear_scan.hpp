// Radius search without an index: every query row against every indexed row.
#pragma once

#include <vector>

#include "core/data.hpp"
#include "core/error.hpp"
#include "math/distance.hpp"
#include "search/neighbors.hpp"

namespace vorq {

// One neighbour list per query row (any layout; each row is copied into a
// contiguous buffer before it is compared): every indexed row at distance
// <= radius, in the neighbour order, without the entry of the query's own
// row number when `exclude_self` is set. Query rows run in parallel on the
// pool; each tests the stop request first, and the call then fails with
// "interrupted".
template <class T>
Result<std::vector<std::vector<Neighbor<T>>>> linear_scan_radius_search(
    const MatrixView<T>& queries, const DenseMatrix<T>& data, const Distance<T>& metric, T radius,
    bool exclude_self);

}  // namespace vorq
