// The kNN-based detectors' algorithm bodies. Each runs on the entry's
// worker thread: the neighbourhoods of all points (the only phase that
// stops on an interrupt), then per-point phases on the pool, then the
// result. Every body returns its OutlierResult or the neighbourhood phase's
// error text.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "core/error.hpp"
#include "point_scores/neighborhoods.hpp"
#include "point_scores/outlier_result.hpp"

namespace vorq {

// Local outlier factor; k >= 1 (the entry refuses 0).
template <class T>
Result<OutlierResult<T>> lof(const OutlierSearch<T>& search, std::uint64_t k);
// LOF with plain distances in place of reachability distances.
template <class T>
Result<OutlierResult<T>> simplified_lof(const OutlierSearch<T>& search, std::uint64_t k);
// LOF with a reference size (the score's neighbours) and a reachability
// size (the densities'), both from one search of the larger size.
template <class T>
Result<OutlierResult<T>> flexible_lof(const OutlierSearch<T>& search, std::uint64_t krefer,
                                      std::uint64_t kreach);
// Local outlier probabilities; k >= 1 (the entry refuses 0).
template <class T>
Result<OutlierResult<T>> local_outlier_probabilities(const OutlierSearch<T>& search,
                                                     std::uint64_t k, double m);
// Influenced outlierness over the union of k-nearest and reverse k-nearest
// neighbours; points whose neighbourhood is mostly mutual (m) score 1.
template <class T>
Result<OutlierResult<T>> inflo(const OutlierSearch<T>& search, std::uint64_t k, double m);

namespace detail {
// The per-point phases: f(p) for every point on the pool. The result is
// discarded once the call is stopped, so a stopped call skips the work.
template <class F>
auto per_point_phase(std::size_t n, F&& f) {
    return parallel_map(n, [&](std::size_t p) {
        using R = decltype(f(p));
        if (cancel_requested()) return R{};
        return f(p);
    });
}

// The same for phases whose points need work space: f(p, scratch), one
// Scratch per block of points, reused from point to point.
template <class Scratch, class F>
auto per_point_phase_with(std::size_t n, F&& f) {
    using R = std::invoke_result_t<F&, std::size_t, Scratch&>;
    constexpr std::size_t block = 64;
    std::vector<R> out(n);
    parallel_for((n + block - 1) / block, [&](std::size_t b) {
        Scratch scratch;
        const std::size_t end = std::min(n, (b + 1) * block);
        for (std::size_t p = b * block; p < end; ++p)
            if (!cancel_requested()) out[p] = f(p, scratch);
    });
    return out;
}
}  // namespace detail

}  // namespace vorq

#include "outlier/options.hpp"

namespace vorq {

// Local density factor: kernel densities with bandwidth h * k-distance of
// each neighbour over reachability distances; score mean / (own + c mean).
template <class T>
Result<OutlierResult<T>> local_density_factor(const OutlierSearch<T>& search, std::uint64_t k,
                                              double h, double c, DensityKernel kernel);
// Simple kernel-density LOF: bandwidth = the neighbour's k-distance; score
// mean neighbour density / own density. (h is accepted and unused.)
template <class T>
Result<OutlierResult<T>> simple_kernel_density_lof(const OutlierSearch<T>& search, std::uint64_t k,
                                                   DensityKernel kernel);

}  // namespace vorq

#include <optional>

namespace vorq {

// Kernel density estimation outlier score over the sizes kmin..kmax:
// adaptive-bandwidth densities, standardised per size against the point's
// list, averaged over all m sizes and mapped through the normal CDF. The
// density table holds only the evaluated sizes; the average still divides
// by m.
template <class T>
Result<OutlierResult<T>> kdeos(const OutlierSearch<T>& search, std::uint64_t kmin, std::uint64_t kmax,
                               DensityKernel kernel, double min_bandwidth, double scale,
                               std::optional<std::uint64_t> idim);
// Dynamic-window outlier factor: windows grown by `delta` (> 1) each
// iteration, points clustered by window reach, cluster-size ratios summed.
template <class T>
Result<OutlierResult<T>> dwof(const OutlierSearch<T>& search, std::uint64_t k, T delta);

}  // namespace vorq

namespace vorq {

// Connectivity outlier factor: the weighted edge mean of each point's
// set-based nearest path through its neighbours, relative to theirs.
template <class T>
Result<OutlierResult<T>> cof(const OutlierSearch<T>& search, std::uint64_t k);
// In-degree in the kNN graph over k (ascending: low is outlying); k >= 1.
template <class T>
Result<OutlierResult<T>> odin(const OutlierSearch<T>& search, std::uint64_t k);
// k-distance plus the mean neighbour distance.
template <class T>
Result<OutlierResult<T>> local_isolation_coefficient(const OutlierSearch<T>& search, std::uint64_t k);
// Mean neighbour distance over the mean distance between neighbour pairs.
template <class T>
Result<OutlierResult<T>> ldof(const OutlierSearch<T>& search, std::uint64_t k);
// The k-distance, and the sum of the k neighbour distances; k >= 1. Each
// point's list is reduced at once, no table is kept.
template <class T>
Result<OutlierResult<T>> k_nearest_neighbors_outlier(const OutlierSearch<T>& search, std::uint64_t k);
template <class T>
Result<OutlierResult<T>> weighted_knn(const OutlierSearch<T>& search, std::uint64_t k);
// A point's k-distance over the k-distance of its k-th neighbour.
template <class T>
Result<OutlierResult<T>> k_nearest_neighbors_distance_deviation(const OutlierSearch<T>& search,
                                                                std::uint64_t k);
// Sample variance of the mean-normalised kNN-ball volumes over a point and
// its neighbours.
template <class T>
Result<OutlierResult<T>> variance_of_volume(const OutlierSearch<T>& search, std::uint64_t k);

// Range-count scores: 1 - |ball(d)| / n, and the flag |ball(d)| <
// floor((1 - p) n).
template <class T>
Result<OutlierResult<T>> db_outlier_score(const OutlierSearch<T>& search, T d);
template <class T>
Result<OutlierResult<T>> db_outlier_detection(const OutlierSearch<T>& search, T d, double p);

// Reference scores that need no index: all zero, uniform in [0, 1) from a
// seed, and the metric's distance of each row to the mean row or the origin.
template <class T>
OutlierResult<T> zero_scores(const MatrixView<T>& data);
template <class T>
OutlierResult<T> random_scores(const MatrixView<T>& data, std::uint64_t seed);
template <class T>
OutlierResult<T> distance_from_center(const MatrixView<T>& data, const Distance<T>& metric);
template <class T>
OutlierResult<T> distance_from_origin(const MatrixView<T>& data, const Distance<T>& metric);

}  // namespace vorq

namespace vorq {

// Isolation forest over `data`: `num_trees` random trees, each over a
// shuffled subsample of min(subsample_size, n) rows (>= 2 rows asked),
// every row scored by its mean path length. Polls for Ctrl-C once per tree
// and every 64 Ki rows scored.
template <class T>
OutlierResult<T> isolation_forest(const MatrixView<T>& data, std::uint64_t num_trees,
                                  std::uint64_t subsample_size, std::uint64_t seed);

}  // namespace vorq

namespace vorq {

// LOCI: for every critical radius r up to rmax whose neighbourhood holds at
// least nmin points, the deviation of the point's alpha-count from the mean
// alpha-count of its r-neighbours, in standard deviations; the largest, at
// least 0; +inf for fewer than nmin points within rmax.
template <class T>
Result<OutlierResult<T>> loci(const OutlierSearch<T>& search, T rmax, std::uint64_t nmin, T alpha);

}  // namespace vorq

namespace vorq {

// aLOCI over `g` quadtree grids (the first unshifted, the others shifted by
// draws from the seed's generator): per point, the largest deviation of its
// counting cell's count below the mean count of the sampling cell `alpha`
// levels coarser, in standard deviations; at least 0. Coordinates must be
// finite and at most 32 columns (the entry checks). Polls for Ctrl-C.
template <class T>
OutlierResult<T> aloci(const MatrixView<T>& data, std::uint64_t nmin, std::uint64_t alpha, std::uint64_t g,
                       std::uint64_t seed);

}  // namespace vorq
