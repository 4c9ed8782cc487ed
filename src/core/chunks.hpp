// Per-chunk partial results of the k-means passes, combined by the caller in
// chunk order so totals never depend on scheduling.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/error.hpp"

namespace vorq {

// Totals of a full pass: counts and coordinate sums per centre (centre by
// centre), plus the summed distances.
template <class F>
struct ChunkAccumulator {
    std::vector<std::uint64_t> counts;
    std::vector<F> sums;
    F cost = F(0);

    ChunkAccumulator(std::size_t k, std::size_t d) : counts(k, 0), sums(checked_mul(k, d), F(0)) {}

    void add(std::size_t label, std::span<const F> row, F distance) {
        counts[label] += 1;
        F* s = sums.data() + label * row.size();
        for (std::size_t j = 0; j < row.size(); ++j) s[j] += row[j];
        cost += distance;
    }
};

// The same without cost.
template <class F>
struct ChunkSums {
    std::vector<std::uint64_t> counts;
    std::vector<F> sums;

    ChunkSums(std::size_t k, std::size_t d) : counts(k, 0), sums(checked_mul(k, d), F(0)) {}

    void add(std::size_t label, std::span<const F> row) {
        counts[label] += 1;
        F* s = sums.data() + label * row.size();
        for (std::size_t j = 0; j < row.size(); ++j) s[j] += row[j];
    }
};

// Changes made by one chunk of a spherical pass: moves only. Counts change in
// two's complement, so a decrement below zero wraps and adding it applies it.
template <class F>
struct SphericalChunkAccumulator {
    std::vector<F> sums;
    std::uint64_t changed = 0;
    std::vector<std::uint64_t> counts;

    SphericalChunkAccumulator(std::size_t k, std::size_t d)
        : sums(checked_mul(k, d), F(0)), counts(k, 0) {}

    // A point of `row` moved from centre a to centre b.
    void record_move(std::size_t a, std::size_t b, std::span<const F> row) {
        const std::size_t d = row.size();
        F* sa = sums.data() + a * d;
        F* sb = sums.data() + b * d;
        for (std::size_t j = 0; j < d; ++j) sa[j] -= row[j];
        for (std::size_t j = 0; j < d; ++j) sb[j] += row[j];
        counts[a] -= 1;
        counts[b] += 1;
        changed += 1;
    }
};

// Adds records in chunk order into totals of k counts and k * d sums.
template <class F, class Record>
void combine_in_chunk_order(const std::vector<Record>& records, std::span<std::uint64_t> counts,
                            std::span<F> sums) {
    for (const Record& r : records) {
        for (std::size_t c = 0; c < counts.size(); ++c) counts[c] += r.counts[c];
        for (std::size_t j = 0; j < sums.size(); ++j) sums[j] += r.sums[j];
    }
}

}  // namespace vorq
