// Clusters from an HDBSCAN hierarchy: the stability-selected clusters with
// GLOSH outlier scores, the simplified cluster tree, and a flat cut with
// noise. All three read the merges and core distances only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cluster/hdbscan/hdbscan_common.hpp"

namespace vorq {

// The output nodes, stored flat in node order: node k's members are
// members[member_ends[k - 1], member_ends[k]) (from 0 for node 0), its child
// nodes likewise in children, its distance distances[k]. A tree of millions
// of nodes is a few buffers, not two vectors a node, so that making it,
// handing it to the caller and freeing it cost a few allocations.
template <class T>
struct ExtractedHierarchy {
    std::vector<std::uint64_t> members;
    std::vector<std::uint64_t> children;
    std::vector<std::size_t> member_ends;
    std::vector<std::size_t> child_ends;
    std::vector<T> distances;
    std::vector<std::uint64_t> roots;

    std::size_t size() const { return distances.size(); }
    std::span<const std::uint64_t> members_of(std::size_t k) const {
        return range(members, member_ends, k);
    }
    std::span<const std::uint64_t> children_of(std::size_t k) const {
        return range(children, child_ends, k);
    }
    // Appends a node; returns its number.
    std::uint64_t push(std::span<const std::uint64_t> node_members,
                       std::span<const std::uint64_t> node_children, T distance) {
        members.insert(members.end(), node_members.begin(), node_members.end());
        children.insert(children.end(), node_children.begin(), node_children.end());
        member_ends.push_back(members.size());
        child_ends.push_back(children.size());
        distances.push_back(distance);
        return static_cast<std::uint64_t>(distances.size() - 1);
    }

private:
    static std::span<const std::uint64_t> range(const std::vector<std::uint64_t>& values,
                                                const std::vector<std::size_t>& ends, std::size_t k) {
        const std::size_t begin = k == 0 ? 0 : ends[k - 1];
        return {values.data() + begin, ends[k] - begin};
    }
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
