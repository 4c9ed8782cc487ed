// The medoid-silhouette optimisers: FastMSC (best swap per iteration),
// FasterMSC (eager swaps), PAMMEDSIL (exhaustive pair evaluation), PAMSIL
// (the classic silhouette by full recomputation) and DynMSC (FasterMSC from
// k_max medoids down). Each object keeps its three nearest medoids; the loss
// minimised is the sum of d1/d2, reported as the medoid silhouette 1 - L/n.
#pragma once

#include <cstdint>
#include <vector>

#include "kmedoids/dissimilarity.hpp"

namespace vorq::kmedoids {

template <class N>
struct NearestMedoids {
    MedoidDistance<N> first, second, third;
};

// d1/d2 in double; 0 when either is 0.
template <class N>
inline double msc_ratio(N a, N b) {
    if (a == N(0) || b == N(0)) return 0.0;
    return static_cast<double>(a) / static_cast<double>(b);
}

template <class N>
SwapResult<double> fastmsc(const CondensedDissimilarity<N>& d, std::vector<std::uint64_t>& medoids,
                           std::uint64_t max_iter);
template <class N>
SwapResult<double> fastermsc(const CondensedDissimilarity<N>& d, std::vector<std::uint64_t>& medoids,
                             std::uint64_t max_iter);
template <class N>
SwapResult<double> pammedsil_swap(const CondensedDissimilarity<N>& d, std::vector<std::uint64_t>& medoids,
                                  std::uint64_t max_iter);
template <class N>
SwapResult<double> pamsil_swap(const CondensedDissimilarity<N>& d, std::vector<std::uint64_t>& medoids,
                               std::uint64_t max_iter);

struct DynMscResult {
    double loss = 0.0;
    std::vector<std::uint64_t> labels;
    std::vector<std::uint64_t> medoids;
    std::uint64_t best_k = 0;
    std::vector<double> losses;        // silhouette per k from mink to k_max
    std::vector<std::uint64_t> ks;     // minimum_k .. k_max as given
    std::uint64_t n_iter = 0;
    std::uint64_t n_swap = 0;
};
template <class N>
DynMscResult dynmsc(const SquareDissimilarity<N>& d, std::vector<std::uint64_t>& medoids, std::uint64_t minimum_k,
                    std::uint64_t max_iter);

}  // namespace vorq::kmedoids
