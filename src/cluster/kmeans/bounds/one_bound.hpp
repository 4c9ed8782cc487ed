// What the variants with one upper and one lower bound per point read in a
// pass: Hamerly's forms the half-separations alone, the variants that search
// along the sorted neighbour lists (Shallot, Exponion) the whole centre
// table, which they also keep between passes.
#pragma once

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

// What one Hamerly step reads, the same for every chunk.
template <class T>
struct BoundStepInput {
    const MatrixView<T>& data;           // any strides
    const Matrix<T>& centres;            // after the update
    const CentreMoves<T>& moves;
    std::span<const T> half_separation;  // Hamerly only
};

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
