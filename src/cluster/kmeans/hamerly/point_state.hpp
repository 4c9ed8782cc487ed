// Per-point state of the bound-keeping k-means variants (Hamerly, simplified
// Hamerly, Shallot, and the Elkan family's Exponion), the per-chunk records
// of their passes, and the centre update with its movement figures that
// every body of the family runs between passes.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/chunks.hpp"
#include "core/data.hpp"
#include "core/error.hpp"
#include "core/parallel.hpp"
#include "math/sqdist.hpp"

namespace vorq {

// upper: at least the distance from a point to its centre; lower: at most its
// distance to every other centre. Squared distances right after the ++
// seedings, plain distances from the first accumulation on.
template <class T>
struct BoundPair {
    T upper;
    T lower;
};
static_assert(sizeof(BoundPair<double>) == 2 * sizeof(double));
static_assert(sizeof(BoundPair<float>) == 2 * sizeof(float));

// One point after a full assignment. `second` is k when there is no second
// centre (k = 1).
template <class T>
struct HamerlyPointState {
    std::uint64_t nearest = 0;
    std::uint64_t second = 0;
    T upper;
    T lower;
};

// Row arithmetic of the centre sums (one addition per coordinate, in order).
template <class T>
void add_row(T* sums, const T* row, std::size_t d) {
    for (std::size_t c = 0; c < d; ++c) sums[c] += row[c];
}
template <class T>
void subtract_row(T* sums, const T* row, std::size_t d) {
    for (std::size_t c = 0; c < d; ++c) sums[c] -= row[c];
}

// A point of `row` leaves centre a for centre b, in the running totals.
template <class T>
void move_point(std::vector<std::uint64_t>& counts, std::vector<T>& sums, std::size_t a,
                std::size_t b, const T* row, std::size_t d) {
    counts[a] -= 1;
    counts[b] += 1;
    subtract_row(sums.data() + a * d, row, d);
    add_row(sums.data() + b * d, row, d);
}

// What one chunk of a bounded step changed: the rows of the points that moved
// leave their old centre's block and join the new one; counts change by -1
// and +1 (kept as two's complement, so adding them to unsigned totals with
// wrap-around applies them).
template <class T>
struct ChunkDeltas {
    std::vector<T> sums;
    std::uint64_t changed = 0;
    std::vector<std::int64_t> counts;

    ChunkDeltas(std::size_t k, std::size_t d) : sums(checked_mul(k, d), T(0)), counts(k, 0) {}

    void record_move(std::size_t from, std::size_t to, const T* row, std::size_t d) {
        subtract_row(sums.data() + from * d, row, d);
        add_row(sums.data() + to * d, row, d);
        counts[from] -= 1;
        counts[to] += 1;
        changed += 1;
    }
};

// Adds full-pass records in chunk order: counts, then the sum rows.
template <class T>
void add_chunk_sums(const std::vector<ChunkSums<T>>& records, std::vector<std::uint64_t>& counts,
                    std::vector<T>& sums) {
    combine_in_chunk_order<T>(records, std::span<std::uint64_t>(counts), std::span<T>(sums));
}

// Adds step records in chunk order and returns the number of points moved.
template <class T>
std::uint64_t add_chunk_deltas(const std::vector<ChunkDeltas<T>>& records,
                               std::vector<std::uint64_t>& counts, std::vector<T>& sums) {
    std::uint64_t changed = 0;
    for (const ChunkDeltas<T>& r : records) {
        changed += r.changed;
        for (std::size_t j = 0; j < counts.size(); ++j)
            counts[j] += static_cast<std::uint64_t>(r.counts[j]);
        for (std::size_t e = 0; e < sums.size(); ++e) sums[e] += r.sums[e];
    }
    return changed;
}

// Row g of a view: in place when its values are contiguous, else gathered
// into `scratch` (d values). Either way the same values.
template <class T>
const T* point_row(const MatrixView<T>& data, std::size_t g, std::span<T> scratch) {
    VORQ_ASSERT(g < data.n_rows, "assertion failed: index < dim");
    if (data.is_row_contiguous()) return data.ptr + static_cast<std::ptrdiff_t>(g) * data.row_stride;
    detail::copy_view_row(data, g, scratch);
    return scratch.data();
}

// Squared distance of a point to a centre row over d values: unfused
// left-to-right squares for d <= 3, the lane-accumulated fused kernel for
// d >= 4 (the same values as row_sq_distance, inlined for the hot loops).
template <class T>
inline T centre_sq_distance(const T* x, const T* c, std::size_t d) {
    if (d > 3) return sq_distance_avx(x, c, d);
    if (d == 0) return T(0);
    T diff = x[0] - c[0];
    T s = diff * diff;
    if (d >= 2) {
        diff = x[1] - c[1];
        s = s + diff * diff;
    }
    if (d >= 3) {
        diff = x[2] - c[2];
        s = s + diff * diff;
    }
    return s;
}

// How far the centres moved in one update.
template <class T>
struct CentreMoves {
    std::vector<T> moves;            // per centre; 0 for an empty cluster
    T max_move = T(0);
    std::size_t max_move_center = 0;
    T second_max_move = T(0);        // largest move of the other centres

    explicit CentreMoves(std::size_t k) : moves(k, T(0)) {}

    // How much a point's lower bound shrinks when its centre is `a`.
    T other_move(std::size_t a) const { return a == max_move_center ? second_max_move : max_move; }
};

// Moves every non-empty centre to sum * (1 / count), records the moves and
// the two largest, and returns the sum of squared moves when `with_shift`
// (0 otherwise). An empty cluster keeps its centre with move 0.
template <class T>
T update_centres_from_sums(Matrix<T>& centres, const std::vector<T>& sums,
                           const std::vector<std::uint64_t>& counts, bool with_shift,
                           std::vector<T>& buffer, CentreMoves<T>& mv);

// The bodies' check point between passes: a stop request already taken by
// the calling thread ends the run at once (the caller then raises its own
// exception); otherwise the interpreter is asked for a pending signal.
std::optional<std::string> kmeans_check_point();

}  // namespace vorq
