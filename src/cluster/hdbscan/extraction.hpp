// Clusters from an HDBSCAN hierarchy: the stability-selected clusters with
// GLOSH outlier scores, the simplified cluster tree, and a flat cut with
// noise. All three read the merges and core distances only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cluster/hdbscan/hdbscan_common.hpp"

namespace vorq {

// One output node: its direct members, its child nodes, its distance.
template <class T>
struct ExtractedNode {
    std::vector<std::uint64_t> members;
    std::vector<std::uint64_t> children;
    T distance;
};

template <class T>
struct ExtractedHierarchy {
    std::vector<ExtractedNode<T>> nodes;
    std::vector<std::uint64_t> roots;
};

template <class T>
struct HdbscanExtraction {
    ExtractedHierarchy<T> hierarchy;
    std::vector<T> glosh;
};

// The checks every tree extraction makes first (min_cluster_size >= 1 and a
// history of n - 1 merges); the texts of their failures, if any.
template <class T>
std::optional<std::string> extraction_mismatch(const HdbscanHierarchy<T>& h);

// Stability-selected clusters (node 0 is the top node, holding the noise)
// and the GLOSH score of every point. Requires n - 1 merges.
template <class T>
HdbscanExtraction<T> extract_hdbscan(const HdbscanHierarchy<T>& h, std::size_t min_cluster_size,
                                     bool hierarchical);

// The whole simplified cluster tree, no selection. Requires n - 1 merges.
template <class T>
ExtractedHierarchy<T> extract_simplified(const HdbscanHierarchy<T>& h,
                                         std::size_t min_cluster_size);

// Flat labels (-1 noise) after the prefix of merges that leaves the number
// of clusters of at least min_cluster_size points closest to num_clusters.
template <class T>
std::vector<std::int64_t> extract_clusters_with_noise(const MergeHistory<T>& history,
                                                      std::size_t num_clusters,
                                                      std::size_t min_cluster_size);

}  // namespace vorq
