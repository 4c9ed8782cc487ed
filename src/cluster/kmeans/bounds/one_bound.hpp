// The bookkeeping of the variants that keep one upper and one lower bound per
// point (Hamerly, simplified Hamerly, Shallot, Exponion): the tests that keep
// a point without a search, and what the variants that search along the
// sorted neighbour lists (Shallot, Exponion) read and keep between passes.
#pragma once

#include <cmath>
#include <cstddef>
#include <span>
#include <vector>

#include "cluster/kmeans/bounds/centre_table.hpp"
#include "cluster/kmeans/bounds/point_state.hpp"
#include "cluster/kmeans/driver/centre_update.hpp"
#include "cluster/kmeans/driver/state.hpp"
#include "cluster/kmeans/worker_input.hpp"
#include "core/data.hpp"

namespace vorq {

// The centres as a pass reads them, taken once per chunk: the per-point code
// then keeps k, d and the base in registers, where the Matrix fields would be
// reloaded after every store to labels or counts (which may alias them).
template <class T>
struct CentreRows {
    const T* values;
    std::size_t k, d;

    explicit CentreRows(const Matrix<T>& c) : values(c.values.data()), k(c.n_rows), d(c.n_cols) {}
    const T* row(std::size_t j) const { return values + j * d; }
};

// Where a point stands after the bound tests.
template <class T>
struct BoundTest {
    bool kept;     // the bounds proved its centre; the bound pair is rewritten
    T upper;       // the exact distance to its centre, once measured
    T upper_sq;    // its square
    T lower;       // the loosened lower bound
};

// Loosens the bounds of point g (centre a) by the centre moves and keeps the
// point when they prove its centre; else measures the exact distance to the
// centre (pointing `row` at the point) and tests again. With `Separation`
// the half-separation of the centre (half_separation[a]) proves it too. Ordered
// comparisons: a NaN bound never lets a point skip.
template <class T, bool Separation>
inline BoundTest<T> test_bounds(const MatrixView<T>& data, CentreRows<T> centres, const CentreMoves<T>& moves,
                                const T* half_separation, std::size_t g, std::size_t a, BoundPair<T>& bound,
                                std::span<T> scratch, const T*& row) {
    T u = bound.upper + moves.moves[a];
    const T l = bound.lower - moves.other_move(a);
    if (l >= u || (Separation && half_separation[a] >= u)) {
        bound = BoundPair<T>{u, l};
        return {true, u, T(0), l};
    }
    row = point_row(data, g, scratch);
    const T u2 = centre_sq_distance(row, centres.row(a), centres.d);
    u = std::sqrt(u2);
    const bool kept = l >= u || (Separation && half_separation[a] >= u);
    if (kept) bound = BoundPair<T>{u, l};
    return {kept, u, u2, l};
}

// What a neighbour-list step reads, the same for every point: the table must
// hold the half distances, half-separations and sorted neighbour lists of
// the current centres.
template <class T>
struct NeighbourStepInput {
    const MatrixView<T>& data;  // any strides
    const Matrix<T>& centres;   // after the update
    const CentreMoves<T>& moves;
    const CentreTable<T>& table;
};

// The part of a neighbour-list policy that does not depend on its search:
// the moves the update fills, the table rebuilt and sorted after each update.
template <class T>
struct NeighbourListSteps {
    explicit NeighbourListSteps(KMeansWorkerInput<T>& in)
        : input(in), moves(in.k), table(in.k, true), scratch(in.data.n_cols) {}

    KMeansWorkerInput<T>& input;
    CentreMoves<T> moves;
    CentreTable<T> table;
    std::vector<T> scratch;  // a gathered row of the in-place pass

    void prepare(const KMeansState<T>& s) {
        build_centre_table(s.centres, table);
        sort_neighbour_lists(table);
    }

    NeighbourStepInput<T> step_input(const KMeansState<T>& s) const {
        return NeighbourStepInput<T>{input.data, s.centres, moves, table};
    }
};

}  // namespace vorq
