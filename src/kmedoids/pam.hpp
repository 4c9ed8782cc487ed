// The classic k-medoids forms: PAM BUILD (greedy initial medoids), PAM SWAP
// and FastPAM1 (one best swap per iteration, by full search or through
// removal losses), and Alternating (k-means-style medoid updates).
#pragma once

#include <cstdint>
#include <vector>

#include "kmedoids/dissimilarity.hpp"

namespace vorq::kmedoids {

template <class L>
struct BuildResult {
    L loss{};
    std::vector<std::uint64_t> labels;
    std::vector<std::uint64_t> medoids;  // k, or fewer when no addition helps
};

// Up to k medoids chosen one at a time from a square matrix, each the object
// whose addition lowers the loss the most (d(j, m) is row j, column m).
template <class N>
BuildResult<Loss<N>> pam_build(const SquareDissimilarity<N>& d, std::size_t k);

// Both return the loss before a last swap that did not lower it (labels and
// medoids are those after it).
template <class N>
SwapResult<Loss<N>> pam_swap(const CondensedDissimilarity<N>& d, std::vector<std::uint64_t>& medoids,
                             std::uint64_t max_iter);
template <class N>
SwapResult<Loss<N>> fastpam1(const CondensedDissimilarity<N>& d, std::vector<std::uint64_t>& medoids,
                             std::uint64_t max_iter);

// n_swap is unused: n_iter counts the medoid-update passes.
template <class N>
SwapResult<Loss<N>> alternating(const SquareDissimilarity<N>& d, std::vector<std::uint64_t>& medoids,
                                std::uint64_t max_iter);

}  // namespace vorq::kmedoids
