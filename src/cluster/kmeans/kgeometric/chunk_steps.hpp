// The reassignment passes of both k-geometric forms, one chunk of
// consecutive points at a time: each chunk owns its slices of the per-point
// arrays and reports its label changes in a record that the body adds up in
// chunk order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/data.hpp"

namespace vorq {

// What one chunk changed: points whose label changed, and per centre the
// points that joined it minus those that left it.
struct LabelChangeChunk {
    std::uint64_t changed = 0;
    std::vector<std::int64_t> count_deltas;

    LabelChangeChunk() = default;
    explicit LabelChangeChunk(std::size_t k) : count_deltas(k, 0) {}

    void record_move(std::size_t from, std::size_t to) {
        count_deltas[from] -= 1;
        count_deltas[to] += 1;
        changed += 1;
    }
};

// Adds a record to the cluster sizes (two's complement) and the change count.
void apply_label_changes(const LabelChangeChunk& record, std::span<std::uint64_t> counts,
                         std::uint64_t& changed);

// k-geometric: points c * chunk + i for i < labels.size(). Each point tries
// its current centre first and moves only to a strictly closer one (lowest
// index among equals); sq_dist receives the squared distance to the centre it
// holds afterwards.
template <class T>
LabelChangeChunk kgeometric_reassign_chunk(std::size_t c, std::size_t chunk,
                                           std::span<std::uint64_t> labels, std::span<T> sq_dist,
                                           const MatrixView<T>& data, const Matrix<T>& centres);

// How far the centres moved in the last update: the largest movement, its
// centre, and the largest movement of any other centre.
template <class T>
struct ShiftSummary {
    std::size_t max_shift_center = 0;
    T max_shift = T(0);
    T second_max_shift = T(0);
};

// Simplified Hamerly bounds: upper is the Euclidean distance to the own
// centre, lower a lower bound of the distance to the second-nearest one. The
// own distance is measured anew for every point; all centres are compared
// only when the lower bound, reduced by the movement of the other centres,
// falls below it.
template <class T>
LabelChangeChunk kgeometric_sh_assign_chunk(std::size_t c, std::size_t chunk,
                                            std::span<std::uint64_t> labels, std::span<T> upper,
                                            std::span<T> lower, const ShiftSummary<T>& shifts,
                                            const MatrixView<T>& data, const Matrix<T>& centres);

}  // namespace vorq
