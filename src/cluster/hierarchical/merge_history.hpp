// The result of every agglomerative algorithm: one row per merge, in the
// order the merges are applied, for a data set of n points.
//
// Cluster ids: an id below n is the singleton of that point; the merge in
// row j creates the cluster n + j. A row names only points and clusters of
// earlier rows, and its size is the sum of the sizes of its two ids, so a
// complete history over n points has n - 1 rows and its last row has size n.
// Heights need not rise from row to row: linkages with inversions (centroid,
// median) and algorithms that find merges out of order record them as found;
// `sort` puts such a history into bottom-up order.
//
// The number of points is not stored. Builders keep n beside the history and
// pass it to `merge` and `sort`; every other reader takes n = rows + 1, which
// holds for every complete history.
//
// The columns are separate arrays so that readers (the Python accessors, the
// cophenetic measures) copy or scan one contiguous run each.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "core/interrupt.hpp"
#include "core/memory.hpp"
#include "core/union_find.hpp"

namespace vorq {

// The error text of a run whose remaining pairs are all NaN: no algorithm
// merges through a NaN value.
inline constexpr const char* kNoMergeCandidate = "no merge candidate found";

// The prototype of a merge without one.
inline constexpr std::uint64_t kNoPrototype = ~std::uint64_t{0};

// One merge as a value.
template <class T>
struct MergeRow {
    std::uint64_t idx1 = 0;
    std::uint64_t idx2 = 0;
    T distance = T(0);
    std::uint64_t size = 0;
    std::uint64_t prototype = kNoPrototype;

    bool has_prototype() const { return prototype != kNoPrototype; }
    bool operator==(const MergeRow&) const = default;
};

template <class T>
class MergeHistory {
public:
    MergeHistory() = default;
    // An empty history with room for `capacity` rows in every column (the
    // algorithms pass n - 1, so their merges never reallocate).
    explicit MergeHistory(std::size_t capacity);

    // Number of merges recorded, m.
    std::size_t size() const { return idx1_.size(); }
    bool empty() const { return idx1_.empty(); }

    // Records the merge of clusters a and b (a is stored as idx1; callers pass
    // the smaller id first) at `height` and returns the new cluster's id
    // n + m. The ids name points or earlier rows; one that names no recorded
    // merge is an invariant failure. Ids travel as 32 bits: n + m must stay
    // below 2^32 in histories filled this way.
    std::uint32_t merge(std::size_t n, std::uint32_t a, std::uint32_t b, std::uint64_t prototype,
                        T height);

    // Appends a row as given: ids and size are neither checked nor computed
    // (builders that know their sizes: pointer representations, spanning
    // trees, the HDBSCAN hierarchy).
    void push(const MergeRow<T>& row);

    // Row i, or nothing past the end.
    std::optional<MergeRow<T>> row(std::size_t i) const;
    // Row i, which must exist.
    MergeRow<T> operator[](std::size_t i) const;

    // Size of cluster `id` in a history over n points: 1 for a point, else
    // the size of the row that made it.
    std::uint64_t cluster_size(std::size_t n, std::uint64_t id) const;

    // Reorders the rows bottom-up: children before parents, and among the
    // rows whose children are done the lowest height first (ties and NaN
    // heights by old row; NaN after every number), renumbering the cluster
    // ids to the new rows. Prototypes, heights and sizes travel with their
    // rows; the two ids keep their columns, so idx1 may exceed idx2
    // afterwards. A history in which no height falls below the one before it
    // (comparisons with NaN do not count) is left untouched. A row that never
    // becomes ready (a child of two rows, a cycle) is an invariant failure
    // ("merge history contains a cycle").
    void sort(std::size_t n);

    // The columns.
    std::span<const std::uint64_t> idx1() const { return idx1_; }
    std::span<const std::uint64_t> idx2() const { return idx2_; }
    std::span<const T> heights() const { return distance_; }
    std::span<const std::uint64_t> sizes() const { return size_; }
    // The prototype column exists once a row with a prototype was recorded;
    // it then holds one entry per row, kNoPrototype for rows without one.
    bool has_prototypes() const { return prototype_.has_value(); }
    std::span<const std::uint64_t> prototypes() const {
        return prototype_ ? std::span<const std::uint64_t>(*prototype_) : std::span<const std::uint64_t>{};
    }

private:
    std::vector<std::uint64_t> idx1_, idx2_, size_;
    std::vector<T> distance_;
    std::optional<std::vector<std::uint64_t>> prototype_;
};

// Replays links between points, in the order given, as merges into fresh
// cluster ids: points are nodes 0 .. n-1, the k-th merge node n + k, and
// both roots of a merge hang under its node. The representations of
// single-link results (pointer, spanning tree) become histories this way.
template <class T>
class MergeReplay {
public:
    // n >= 1.
    // Its buffers are made with stop tests between blocks: a replay of
    // millions of points follows a search's last poll.
    explicit MergeReplay(std::size_t n)
        : n_(n),
          parent_(vector_polled<std::size_t>(2 * n - 1, &throw_if_interrupted, [](std::size_t i) { return i; })),
          size_(filled_vector_polled<std::uint64_t>(2 * n - 1, 1, &throw_if_interrupted)),
          history_(n - 1) {}

    // Merges the clusters holding points a and b at `height`; false when
    // they are one cluster already.
    bool join(std::size_t a, std::size_t b, T height) {
        VORQ_ASSERT(a < n_ && b < n_, "point out of range");
        const std::size_t ra = find_root(parent_, a), rb = find_root(parent_, b);
        if (ra == rb) return false;
        const std::size_t c = n_ + history_.size();
        VORQ_ASSERT(c < parent_.size(), "invalid pointer representation");
        const std::uint64_t joint = size_[ra] + size_[rb];
        history_.push(MergeRow<T>{std::min(ra, rb), std::max(ra, rb), height, joint, kNoPrototype});
        parent_[ra] = c;
        parent_[rb] = c;
        size_[c] = joint;
        return true;
    }
    // Joins every cluster still apart at `height`, each in turn, in the
    // order of their smallest points, into the one holding point 0: single
    // link's order where nothing finite connects (NaN rows, rows at +inf).
    void join_apart(T height) {
        for (std::size_t i = 1; i < n_; ++i) {
            count_work(1);
            join(i, 0, height);
        }
    }
    std::size_t merges() const { return history_.size(); }
    MergeHistory<T> finish() && { return std::move(history_); }

private:
    std::size_t n_;
    std::vector<std::size_t> parent_;
    std::vector<std::uint64_t> size_;
    MergeHistory<T> history_;
};

// X(T, ARGS...) for every element type the hierarchical bodies are built
// for: adding one is this line.
#define VORQ_HIERARCHICAL_TYPES(X, ...) X(float, __VA_ARGS__) X(double, __VA_ARGS__)

#define VORQ_EXTERN_MERGE_HISTORY(T, ...) extern template class MergeHistory<T>;
VORQ_HIERARCHICAL_TYPES(VORQ_EXTERN_MERGE_HISTORY)
#undef VORQ_EXTERN_MERGE_HISTORY

}  // namespace vorq
