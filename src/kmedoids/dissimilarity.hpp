// What every k-medoids algorithm reads: pairwise dissimilarities over a
// condensed lower triangle or a strided square matrix, the per-object record
// of the two nearest medoids, and the loss type distances are summed in.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/blocks.hpp"
#include "core/data.hpp"
#include "core/error.hpp"
#include "core/interrupt.hpp"
#include "math/condensed.hpp"

namespace vorq::kmedoids {

// Distances are summed in double for float input and in int64 for integer
// input; integer sums wrap (they are formed in unsigned arithmetic).
template <class N>
using Loss = std::conditional_t<std::is_floating_point_v<N>, double, std::int64_t>;

template <class N>
inline Loss<N> widen(N v) {
    return static_cast<Loss<N>>(v);
}
template <class L>
inline L ladd(L a, L b) {
    if constexpr (std::is_integral_v<L>)
        return static_cast<L>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
    else
        return a + b;
}
template <class L>
inline L lsub(L a, L b) {
    if constexpr (std::is_integral_v<L>)
        return static_cast<L>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
    else
        return a - b;
}

// The condensed strictly-lower triangle d(1,0), d(2,0), d(2,1), ... of n
// objects; the diagonal reads as 0 and the matrix is symmetric.
template <class N>
struct CondensedDissimilarity {
    std::span<const N> values;
    std::size_t n = 0;

    std::size_t len() const { return n; }
    bool is_square() const { return n * (n - 1) / 2 == values.size(); }
    // Read in the innermost loops: inlined wherever it is read, not left to
    // how large the rest of a file happens to grow.
    [[gnu::always_inline]] N get(std::size_t i, std::size_t j) const {
        if (i == j) return N(0);
        const std::size_t k = condensed_index(i, j);
        VORQ_ASSERT(k < values.size(), "condensed dissimilarity index out of range");
        return values[k];
    }
};

// The number of objects of a condensed vector of `length` values:
// floor((sqrt(8 L + 1) + 1) / 2), or none when that n does not give L.
std::optional<std::size_t> condensed_to_n(std::size_t length);

// The caller's n x n matrix read in place: element (i, j) at row i, column j,
// any strides; the diagonal is read as stored and no symmetry is assumed.
template <class N>
struct SquareDissimilarity {
    MatrixView<N> view;

    std::size_t len() const { return view.n_rows; }
    bool is_square() const { return view.n_rows == view.n_cols; }
    N get(std::size_t i, std::size_t j) const {
        VORQ_ASSERT(i < view.n_rows && j < view.n_cols, "dissimilarity index out of bounds");
        return view.at(i, j);
    }
};

inline constexpr std::uint32_t kNoMedoid = 0xFFFFFFFFu;

template <class N>
struct MedoidDistance {
    std::uint32_t medoid = kNoMedoid;  // a medoid position; kNoMedoid: empty
    N distance = N(0);
};

template <class N>
struct TwoNearestMedoids {
    MedoidDistance<N> first;
    MedoidDistance<N> second;
};

// The first mistake in (n, k, medoid indices) that the algorithms would stop
// at, in their order: "N is too large", "invalid N" (k = 0 or k >= 2^32 - 1),
// "k must be at most N", then a medoid index not below n.
std::optional<std::string> medoid_list_problem(std::size_t n, std::span<const std::uint64_t> medoids);
// The first medoid index not below n.
std::optional<std::string> medoid_index_problem(std::size_t n, std::span<const std::uint64_t> medoids);
// The same for a number of medoids alone.
std::optional<std::string> k_problem(std::size_t n, std::size_t k);
// Panics with the problem's text, if there is one (the entries report it
// first as ValueError, so this only guards internal callers).
void check_n_and_k(std::size_t n, std::size_t k);

// The result every swap-based algorithm returns besides the medoids.
template <class L>
struct SwapResult {
    L loss{};
    std::vector<std::uint64_t> labels;
    std::uint64_t n_iter = 0;
    std::uint64_t n_swap = 0;
};

// The nearest and second-nearest medoid of object o (strict comparisons: the
// earliest position wins ties; an object that is itself a medoid takes that
// position, the last one when it stands at several); returns the nearest
// distance.
template <class N, class D>
N two_nearest_of_object(const D& d, std::span<const std::uint64_t> medoids, std::size_t o,
                        TwoNearestMedoids<N>& r) {
    const std::size_t k = medoids.size();
    N d0 = d.get(o, medoids[0]);
    r.first = {0, d0};
    r.second = {};
    if (k == 1) return d0;
    const N d1 = d.get(o, medoids[1]);
    if (o == medoids[1] || d1 < r.first.distance) {
        r.second = {0, d0};
        r.first = {1, d1};
    } else {
        r.second = {1, d1};
    }
    for (std::size_t m = 2; m < k; ++m) {
        const N dm = d.get(o, medoids[m]);
        if (o == medoids[m] || dm < r.first.distance) {
            r.second = r.first;
            r.first = {static_cast<std::uint32_t>(m), dm};
        } else if (r.second.medoid == kNoMedoid || dm < r.second.distance) {
            r.second = {static_cast<std::uint32_t>(m), dm};
        }
    }
    return r.first.distance;
}

// Rows of `row_length` entries between two stop tests: about 65,536 entries,
// a row at least (a row of k medoids' entries, and k may be most of n).
inline std::size_t rows_per_poll(std::size_t row_length) {
    return std::max<std::size_t>(1, (std::size_t{1} << 16) / std::max<std::size_t>(row_length, 1));
}

// Validates n and k, then fills every object's record; returns the loss
// (nearest distances summed in index order) and the records.
template <class N, class D>
std::pair<Loss<N>, std::vector<TwoNearestMedoids<N>>> assign_two_nearest(
    const D& d, std::span<const std::uint64_t> medoids) {
    VORQ_ASSERT(d.is_square(), "Dissimilarity matrix is not square");
    const std::size_t n = d.len();
    check_n_and_k(n, medoids.size());
    std::vector<TwoNearestMedoids<N>> records(n);
    Loss<N> loss{};
    for_polled_blocks(n, rows_per_poll(medoids.size()), &throw_if_interrupted, [&](std::size_t begin, std::size_t end) {
        for (std::size_t o = begin; o < end; ++o)
            loss = ladd(loss, widen(two_nearest_of_object(d, medoids, o, records[o])));
    });
    return {loss, std::move(records)};
}

// Re-chooses the medoid of a cluster among its members (in index order): the
// member with the least sum of dissimilarities from it (row) to the other
// members. The current medoid stays unless a member is strictly better; a
// NaN sum never wins. Writes the medoid; returns (changed, its cost).
template <class N, class D>
std::pair<bool, Loss<N>> best_medoid_among(const D& d, std::span<const std::size_t> members,
                                           std::uint64_t& medoid) {
    using L = Loss<N>;
    const std::size_t a = static_cast<std::size_t>(medoid);
    auto cost_of = [&](std::size_t c) {
        L s{};
        for (std::size_t i : members)
            if (i != c) s = ladd(s, widen(d.get(c, i)));
        return s;
    };
    L cost = cost_of(a);
    std::size_t best = a;
    std::size_t polled = 0;
    for (std::size_t j : members) {
        if (j == a) continue;
        if ((polled += members.size()) >= (1u << 16)) {  // a poll every ~65k reads
            polled = 0;
            throw_if_interrupted();
        }
        const L s = cost_of(j);
        if (s < cost) {
            best = j;
            cost = s;
        }
    }
    medoid = best;
    return {best != a, cost};
}

// The cluster-c form over a label vector: members are the objects labelled c.
template <class N, class D>
std::pair<bool, Loss<N>> best_medoid_of_cluster(const D& d, std::span<const std::uint64_t> labels,
                                                std::span<std::uint64_t> medoids, std::size_t c) {
    std::vector<std::size_t> members;
    for (std::size_t i = 0; i < labels.size(); ++i)
        if (labels[i] == c) members.push_back(i);
    return best_medoid_among<N>(d, members, medoids[c]);
}

// The k = 1 path of every swap-based algorithm: all labels 0 and medoid 0
// re-chosen among all objects; n_iter 1, n_swap 1 when it moved.
template <class N, class D>
SwapResult<Loss<N>> single_medoid(const D& d, std::span<std::uint64_t> medoids) {
    SwapResult<Loss<N>> r;
    r.labels.assign(d.len(), 0);
    const auto [changed, cost] = best_medoid_of_cluster<N>(d, r.labels, medoids, 0);
    r.loss = cost;
    r.n_iter = 1;
    r.n_swap = changed ? 1 : 0;
    return r;
}

template <class N>
std::vector<std::uint64_t> labels_of(const std::vector<TwoNearestMedoids<N>>& records) {
    std::vector<std::uint64_t> labels(records.size());
    for (std::size_t o = 0; o < records.size(); ++o) labels[o] = records[o].first.medoid;
    return labels;
}

}  // namespace vorq::kmedoids
