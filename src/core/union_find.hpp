// Forests of parent links: the root of an element with path compression,
// and disjoint sets over the elements 0 .. n-1: union by size with full path
// compression. Two widths of parent index: 64-bit (extraction, single link,
// HDBSCAN) and 32-bit (incremental NN-chain and DWOF's clusters, at most
// 2^32 elements).
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/error.hpp"
#include "core/interrupt.hpp"
#include "core/memory.hpp"

namespace vorq {

// The root of x in a forest of parent links (a root is its own parent);
// every element on x's path is then a child of the root.
template <class Index>
Index find_root(std::vector<Index>& parent, Index x) {
    Index r = x;
    while (parent[r] != r) r = parent[r];
    while (parent[x] != r) {
        const Index next = parent[x];
        parent[x] = r;
        x = next;
    }
    return r;
}

template <class Index>
class UnionFind {
public:
    struct Joined {
        bool merged;  // false when both elements were in one set already
        Index root;   // root of the joint set
    };

    // n singletons; n >= 1 (callers deal with empty input before). Made
    // with stop tests between blocks: millions of points are tens of
    // megabytes written before a caller's first poll.
    explicit UnionFind(std::size_t n)
        : parent_(vector_polled<Index>(within_width(n), &throw_if_interrupted,
                                       [](std::size_t i) { return static_cast<Index>(i); })),
          size_(filled_vector_polled<std::uint64_t>(n, 1, &throw_if_interrupted)) {}

    std::size_t element_count() const { return parent_.size(); }

    // The root of x's set. Every element on x's path is then a child of the
    // root. Hot in every caller's loop, hence inline.
    Index find(Index x) {
        VORQ_ASSERT(x < parent_.size(), "union-find element out of range");
        return find_root(parent_, x);
    }

    // Joins the sets of a and b; the larger set's root stays root (the
    // first one's on equal sizes).
    Joined unite(Index a, Index b) {
        Index ra = find(a);
        Index rb = find(b);
        if (ra == rb) return {false, ra};
        if (size_[ra] < size_[rb]) {
            parent_[ra] = rb;
            size_[rb] += size_[ra];
            return {true, rb};
        }
        parent_[rb] = ra;
        size_[ra] += size_[rb];
        return {true, ra};
    }

    // Number of elements under root r (stale for non-roots).
    std::uint64_t set_size(Index r) const { return size_[r]; }
    // The parent array as it stands (for tests and filters that read it).
    const std::vector<Index>& parents() const { return parent_; }

private:
    static std::size_t within_width(std::size_t n) {
        VORQ_ASSERT(n == 0 || n - 1 <= std::numeric_limits<Index>::max(),
                    "too many elements for the union-find's index width");
        return n;
    }

    std::vector<Index> parent_;
    std::vector<std::uint64_t> size_;
};

using UnionFind64 = UnionFind<std::uint64_t>;
using UnionFind32 = UnionFind<std::uint32_t>;

}  // namespace vorq
