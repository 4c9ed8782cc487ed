// Density-based clustering over a search index: DBSCAN, its three-phase
// parallel form, OPTICS and the Xi extraction of OPTICS clusters.
//
// Every algorithm asks the index for the eps-neighbourhood of one data row at
// a time (search_range); a neighbourhood holds the row itself whenever its
// self-distance is at most eps, so the row counts towards min_points. Labels
// are -1 for noise and 0, 1, 2, ... for clusters, without gaps.
#pragma once

#include <cstdint>
#include <vector>

#include "core/data.hpp"
#include "core/error.hpp"
#include "math/distance.hpp"
#include "search/index/index_variant.hpp"

namespace vorq {

// What one density run reads: the index, the data rows (contiguous runs; the
// rows the index was built from), the metric of the call, the radius and the
// neighbourhood size. The entry has checked the parameters and the index.
template <class T>
struct DensityInput {
    const SearchIndexVariant& index;
    MatrixView<T> rows;
    const Distance<T>& metric;
    T eps;
    std::uint64_t min_points;
};

// DBSCAN: clusters grow one after the other from the unvisited core point of
// smallest index; a border point reachable from several clusters takes the
// smallest number. min_points = 0 makes every point a core point. The
// queries of a wide frontier run on the pool; the labels do not depend on it.
template <class T>
Result<std::vector<std::int64_t>> dbscan(const DensityInput<T>& in);

// Core flags on the pool, a union-find pass over the core points, labels on
// the pool. Core points, their clusters and noise are those of dbscan; a
// border point takes the cluster of the first core point of its own
// neighbour list. min_points must be at least 1.
template <class T>
Result<std::vector<std::int64_t>> parallel_dbscan(const DensityInput<T>& in);

// The record of one OPTICS run, every array of length n. Per point (not per
// position): reachability (+infinity where undefined, and for a point reached
// only at distance +inf within an eps of +inf; never NaN), core distance
// (NaN = not a core point), predecessor (-1 = none: exactly the roots) and
// the DBSCAN-style label at eps.
template <class T>
struct OpticsResult {
    std::vector<std::uint64_t> ordering;
    std::vector<T> reachability;
    std::vector<T> core_distance;
    std::vector<std::int64_t> predecessor;
    std::vector<std::int64_t> labels;
};

// OPTICS; min_points must be at least 1.
template <class T>
Result<OpticsResult<T>> compute_optics(const DensityInput<T>& in);

// Flat labels of the Xi steep-area method over a finished run: each point
// takes the number of the shortest kept cluster that holds it. 0 < xi < 1
// and min_points >= 1 (checked by the caller).
template <class T>
std::vector<std::int64_t> extract_xi(const OpticsResult<T>& result, T xi, std::uint64_t min_points);

}  // namespace vorq
