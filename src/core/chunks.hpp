// Per-chunk partial results of the k-means passes, combined by the caller in
// chunk order so totals never depend on scheduling.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

#include "core/cpu_features.hpp"
#include "core/error.hpp"
#include "core/interrupt.hpp"
#include "core/memory.hpp"

namespace vorq {

// The type a sum of rows is kept in: double for float rows. A float widens
// exactly, so each row added costs one double rounding, and the mean of n
// rows near an offset keeps its error at a float rounding of the mean
// instead of growing with n times the offset (a float sum of 10^6 rows at
// 10^6 is off by whole units). Double rows sum in double, as they always did.
template <class F>
using row_sum_t = std::conditional_t<(sizeof(F) < sizeof(double)), double, F>;

// Row arithmetic of centre sums: one addition per coordinate, in order, of
// the row's value in the sum's type.
template <class S, class F>
void add_row(S* sums, const F* row, std::size_t d) {
    for (std::size_t c = 0; c < d; ++c) sums[c] += static_cast<S>(row[c]);
}

// Float rows into double sums with 256-bit lanes where the processor has
// AVX (on longer rows; the same exact widenings and double additions, so
// the same bits): four floats widen and add in one step, as many as a
// 128-bit float addition takes, so the wider sums cost a full pass no more.
void add_row_avx(double* sums, const float* row, std::size_t d);
inline constexpr std::size_t kWideRowSum = 8;
inline void add_row(double* sums, const float* row, std::size_t d) {
    if (d >= kWideRowSum && cpu_has_avx()) {
        add_row_avx(sums, row, d);
        return;
    }
    for (std::size_t c = 0; c < d; ++c) sums[c] += static_cast<double>(row[c]);
}
// Row i of the n rows x (d wide) into the sums of centre labels[i], rows in
// order: the additions of add_row, one call for a whole pass.
template <class S, class F>
void add_labelled_rows(S* sums, const F* x, const std::uint64_t* labels, std::size_t n, std::size_t d) {
    for (std::size_t i = 0; i < n; ++i) add_row(sums + static_cast<std::size_t>(labels[i]) * d, x + i * d, d);
}
void add_labelled_rows_avx(double* sums, const float* x, const std::uint64_t* labels, std::size_t n,
                           std::size_t d);
inline void add_labelled_rows(double* sums, const float* x, const std::uint64_t* labels, std::size_t n,
                              std::size_t d) {
    if (d >= kWideRowSum && cpu_has_avx()) {
        add_labelled_rows_avx(sums, x, labels, n, d);
        return;
    }
    add_labelled_rows<double, float>(sums, x, labels, n, d);
}
template <class S, class F>
void subtract_row(S* sums, const F* row, std::size_t d) {
    for (std::size_t c = 0; c < d; ++c) sums[c] -= static_cast<S>(row[c]);
}

// A record's k x d sums, zeroed in polled blocks: over a CSR matrix's
// millions of columns they are hundreds of megabytes a chunk.
template <class S>
std::vector<S> zeroed_sums(std::size_t k, std::size_t d) {
    return zeroed_vector_polled<S>(checked_mul(k, d), &throw_if_interrupted);
}

// Totals of a full pass: counts and coordinate sums per centre (centre by
// centre, in S), plus the summed distances.
template <class F, class S = F>
struct ChunkAccumulator {
    std::vector<std::uint64_t> counts;
    std::vector<S> sums;
    F cost = F(0);

    ChunkAccumulator(std::size_t k, std::size_t d) : counts(k, 0), sums(zeroed_sums<S>(k, d)) {}

    void add(std::size_t label, std::span<const F> row, F distance) {
        counts[label] += 1;
        add_row(sums.data() + label * row.size(), row.data(), row.size());
        cost += distance;
    }
};

// The same without cost.
template <class F, class S = F>
struct ChunkSums {
    std::vector<std::uint64_t> counts;
    std::vector<S> sums;

    ChunkSums(std::size_t k, std::size_t d) : counts(k, 0), sums(zeroed_sums<S>(k, d)) {}

    void add(std::size_t label, std::span<const F> row) {
        counts[label] += 1;
        add_row(sums.data() + label * row.size(), row.data(), row.size());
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
        subtract_row(sums.data() + a * d, row.data(), d);
        add_row(sums.data() + b * d, row.data(), d);
        counts[a] -= 1;
        counts[b] += 1;
        changed += 1;
    }
};

// Adds records in chunk order into totals of k counts and k * d sums: the
// sums a block of columns at a time, counted as work (each value still takes
// the records in chunk order, so the totals keep their bits).
template <class F, class Record>
void combine_in_chunk_order(const std::vector<Record>& records, std::span<std::uint64_t> counts,
                            std::span<F> sums) {
    for (const Record& r : records)
        for (std::size_t c = 0; c < counts.size(); ++c) counts[c] += r.counts[c];
    for_counted_column_blocks(records.size(), sums.size(), [&](std::size_t begin, std::size_t end) {
        for (const Record& r : records)
            for (std::size_t j = begin; j < end; ++j) sums[j] += r.sums[j];
    });
}

}  // namespace vorq
