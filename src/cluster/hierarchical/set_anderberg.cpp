/*
 * Agglomerates clusters with two states side by side: the SetLinkageState holds members and
 * cluster states, while the AnderbergState holds the table, the row minima and the history. Each
 * round takes a pair, merges its members, records the row, then rewrites the kept slot's values
 * and repairs the minima the next choice relies on. The two public algorithms share this loop
 * through a compile-time choice.
 */
#include "cluster/hierarchical/set_anderberg.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "cluster/hierarchical/anderberg.hpp"
#include "cluster/hierarchical/muellner.hpp"
#include "cluster/hierarchical/set_common.hpp"
#include "cluster/hierarchical/entries.hpp"
#include "core/interrupt.hpp"

namespace vorq {
namespace {

enum class PairChoice { anderberg, muellner };

// One loop for both: they differ only in how the next pair is chosen and in
// the heap kept for Muellner's choice.
template <PairChoice C, SetLinkage L, class T, class S>
Result<MergeHistory<T>> run(const S& source) {
    SetLinkageState<T> st = start_set_linkage<L, T>(source);
    const std::size_t n = source.n();
    // The ids are dropped and the table moves out on the next line, so from here st.active() and
    // st.distances must not be used; the linkage values need only the members and cluster states.
    st.ids = {};
    Result<AnderbergState<T>> started = start_anderberg_state(std::move(st.distances), n);
    if (!started) return error_text(std::move(started).error());
    AnderbergState<T>& state = started.value();
    std::optional<CandidateHeap<T>> heap;
    if constexpr (C == PairChoice::muellner) {
        heap.emplace(n);
        // Row 0 has no lower column and so no candidate of its own.
        for (std::size_t r = 1; r < n; ++r) heap->push(state, r);
    }
    // The bound is judged from the starting values, so this must run before a merge rewrites the
    // table.
    return with_set_sums_fit<L>(state.distances, n, [&]<bool sums_fit>() -> Result<MergeHistory<T>> {
        const bool squared = source.squared();
        for (std::size_t m = 0; m + 1 < n; ++m) {
            if (auto stop = check_interrupt()) return error_text(std::move(*stop));
            std::optional<ClosestPair<T>> pair;
            if constexpr (C == PairChoice::muellner)
                pair = heap->pop(state);
            else
                pair = anderberg_closest_pair(state);
            if (!pair) return error_text(kNoMergeCandidate);
            const std::size_t i = pair->i, j = pair->j;
            const std::uint64_t prototype = set_merge_clusters<L>(source, st, i, j);
            // The cached value stays on the linkage's own scale for comparing pairs; only the
            // recorded height is converted.
            state.merge(i, j, prototype, set_linkage_height<L>(pair->value, squared));
            // The walks below follow this list, which must no longer hold i: its member list is
            // already empty.
            const std::uint32_t* next = state.next_active.data();
            const auto update = [&]<bool counted>() {
                std::size_t values = 0;
                const auto value = [&](std::size_t a, std::size_t b) {
                    if constexpr (counted) {
                        return counted_set_linkage_value<L, sums_fit>(source, st, a, b);
                    } else {
                        // One value per cluster left, as in set_merge: a
                        // stop test every 64 of them.
                        stop_if_cancelled<64>(++values);
                        return set_linkage_value<L, sums_fit>(source, st, a, b);
                    }
                };
                // Pairs below j lie in row j itself, whose minimum is recomputed once after the
                // update. With slots 0, 1, 2 and 5 active and j = 2, this fills (2, 0) and (2, 1),
                // and the next loop fills (5, 2).
                for (std::size_t k = 0; k < j; k = next[k]) state.value(j, k) = value(j, k);
                for (std::size_t k = next[j]; k < state.end; k = next[k]) {
                    const T x = value(k, j);
                    state.value(k, j) = x;
                    // A row that had i as its partner lies above i, hence above j, so this loop
                    // reaches it and replaces the stale partner.
                    const bool changed = set_update_row_minimum(state, x, i, j, k);
                    if constexpr (C == PairChoice::muellner)
                        if (changed) heap->push(state, k);
                }
            };
            if (merge_reads_many_pairs(source, st, j)) [[unlikely]]
                update.template operator()<true>();
            else
                update.template operator()<false>();
            // Needs all of row j's new values, so it follows the update; row 0 has none to scan.
            if (j > 0) state.recompute_row_minimum(j);
            if constexpr (C == PairChoice::muellner) heap->push(state, j);
        }
        // A member is not moved from implicitly on return, so without the move the history would
        // be copied.
        return std::move(state.history);
    });
}

template <SetLinkage L, class T, class S>
Result<MergeHistory<T>> run_anderberg(const S& source) {
    return run<PairChoice::anderberg, L, T>(source);
}

template <SetLinkage L, class T, class S>
Result<MergeHistory<T>> run_muellner(const S& source) {
    return run<PairChoice::muellner, L, T>(source);
}

}  // namespace

VORQ_SET_LINKAGE_ENTRIES(set_anderberg, run_anderberg)
VORQ_SET_LINKAGE_ENTRIES(set_muellner, run_muellner)

}  // namespace vorq
