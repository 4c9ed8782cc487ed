// The kNN-based detectors' algorithm bodies. Each runs on the entry's
// worker thread: the neighbourhoods of all points (the only phase that
// stops on an interrupt), then per-point phases on the pool, then the
// result. Every body returns its OutlierResult or the neighbourhood phase's
// error text.
#pragma once

#include <cstdint>

#include "core/error.hpp"
#include "outlier/neighborhoods.hpp"
#include "outlier/outlier_result.hpp"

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
