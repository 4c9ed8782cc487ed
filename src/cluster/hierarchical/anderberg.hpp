// Anderberg's algorithm: the matrix agglomeration that finds the closest
// pair through the cached row minima of an AnderbergState, and the pieces
// that Muellner's algorithm and the set-based forms share with it.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "cluster/hierarchical/anderberg_state.hpp"
#include "cluster/hierarchical/distance_source.hpp"
#include "cluster/hierarchical/entries.hpp"
#include "cluster/hierarchical/initial.hpp"
#include "cluster/hierarchical/linkage/linkage.hpp"
#include "cluster/hierarchical/merge_history.hpp"
#include "core/error.hpp"
#include "core/interrupt.hpp"
#include "math/condensed.hpp"

namespace vorq {

template <class T>
struct ClosestPair {
    T value;
    std::size_t i;  // the row: the larger slot, removed by the merge
    std::size_t j;  // its partner: the smaller slot, which keeps the cluster
};

// The pair with the smallest cached row minimum over the active rows below
// `end` that have a partner; among equal values the highest row. Nothing
// when no row has a partner (every remaining value NaN).
template <class T>
std::optional<ClosestPair<T>> anderberg_closest_pair(const AnderbergState<T>& state) {
    if (state.end < 2) return std::nullopt;
    T best = std::numeric_limits<T>::infinity();
    std::size_t kept = 0;
    bool found = false;
    for (std::size_t r = 1; r < state.end; ++r) {
        const RowMinimum<T>& m = state.row_minima[r];
        if (state.slot_ids[r] == kRemovedSlot || m.partner == kRemovedSlot) continue;
        if (m.value <= best) {
            best = m.value;
            kept = r;
            found = true;
        }
    }
    if (!found) return std::nullopt;
    return ClosestPair<T>{best, kept, state.row_minima[kept].partner};
}

// The merge of slots i > j at matrix value delta, for linkage L: records it
// (height from delta), writes the Lance-Williams values of slot j against
// every other active slot k (ascending) and hands each to `updated(k,
// value)`, which keeps row k's minimum (Anderberg: take_row_value), then
// stores the slot values (delta for j, NaN for i) and recomputes row j.
template <Linkage L, class T, class Updated>
void anderberg_merge_and_update(AnderbergState<T>& state, const LinkageRange<L, T>& range, std::size_t i,
                                std::size_t j, T delta, bool squared, Updated&& updated) {
    const T e_i = state.slot_values[i], e_j = state.slot_values[j];
    const auto [n_i, n_j] = state.merge(i, j, kNoPrototype, linkage_height<L>(delta, squared));
    const LinkageUpdate<L, T> update(delta, n_i, n_j, e_i, e_j);
    T* d = state.distances.data();
    const std::uint32_t* next = state.next_active.data();
    const std::size_t n = state.n;
    update.with_rule(range.plain_fits(n_i + n_j), [&](const auto& rule) {
        const auto visit = [&](std::size_t k, T& d_jk, const T& d_ik) {
            const T value = rule(d_ik, d_jk, state.sizes[k], state.slot_values[k]);
            d_jk = value;
            updated(k, value);
        };
        // Three ranges of k, by where the pairs (j, k) and (i, k) lie: both
        // in the rows of j and i; (j, k) in row k; both in row k. Ascending
        // k, the removed slot i already out of the list.
        T* row_j = d + j * (j - 1) / 2;
        T* row_i = d + i * (i - 1) / 2;
        std::size_t k = 0;
        for (; k < j; k = next[k]) visit(k, row_j[k], row_i[k]);
        for (k = next[j]; k < i; k = next[k]) visit(k, d[k * (k - 1) / 2 + j], row_i[k]);
        for (; k < n; k = next[k]) {
            T* row_k = d + k * (k - 1) / 2;
            visit(k, row_k[j], row_k[i]);
        }
    });
    state.slot_values[j] = delta;
    state.slot_values[i] = std::numeric_limits<T>::quiet_NaN();
    if (j > 0) state.recompute_row_minimum(j);
}

// The loop of the runs over cached row minima, the choice of each next
// pair a policy built over the started state: `next(state)` gives the pair
// (nothing when none is left), `updated(state, i, j, k, value)` sees every
// value of the merged slot j as it is written, `merged(state, i, j)` runs
// after the merge. The history in merge order, or "interrupted", or "no
// merge candidate found".
template <Linkage L, class Choice, class T, template <class> class Source>
Result<MergeHistory<T>> run_row_minima(const Source<T>& source) {
    Result<StartedMatrix<L, T>> initial = start_matrix_linkage<L>(source);
    if (!initial) return error_text(std::move(initial).error());
    const LinkageRange<L, T> range = initial.value().range;
    Result<AnderbergState<T>> started = start_anderberg_state(std::move(initial.value().values), source.n());
    if (!started) return error_text(std::move(started).error());
    AnderbergState<T>& state = started.value();
    const bool squared = source.already_squared();
    Choice choice(state);
    // The rescans of rows within a merge count as work (Interrupted).
    try {
        for (std::size_t m = 0; m + 1 < state.n; ++m) {
            if (auto stop = check_interrupt()) return error_text(std::move(*stop));
            const std::optional<ClosestPair<T>> pair = choice.next(state);
            if (!pair) return error_text(kNoMergeCandidate);
            const std::size_t i = pair->i, j = pair->j;
            anderberg_merge_and_update<L>(state, range, i, j, pair->value, squared,
                                          [&](std::size_t k, T v) { choice.updated(state, i, j, k, v); });
            choice.merged(state, i, j);
        }
    } catch (const Interrupted&) {
        return error_text(kInterrupted);
    }
    return std::move(state.history);
}

// Anderberg over data rows with a metric, or over precomputed distances:
// the history of n - 1 merges in merge order, or "interrupted", or "no merge
// candidate found" when only NaN values are left.
VORQ_DECLARE_DISTANCE_ALGORITHM(anderberg, Linkage linkage)

}  // namespace vorq
