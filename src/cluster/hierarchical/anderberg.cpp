#include "cluster/hierarchical/anderberg.hpp"

#include "cluster/hierarchical/entries.hpp"
#include "core/interrupt.hpp"

namespace vorq {
namespace {

template <Linkage L, class T, class Source>
Result<MergeHistory<T>> run(const Source& source) {
    Result<AnderbergState<T>> started = start_anderberg<T>(source, L);
    if (!started) return error_text(std::move(started).error());
    const std::size_t n = source.n();
    const bool squared = source.already_squared();
    AnderbergState<T>& state = started.value();
    for (std::size_t m = 0; m + 1 < n; ++m) {
        if (auto stop = check_interrupt()) return error_text(std::move(*stop));
        const std::optional<ClosestPair<T>> pair = anderberg_closest_pair(state);
        if (!pair) return error_text(kNoMergeCandidate);
        const std::size_t i = pair->i, j = pair->j;
        anderberg_merge_and_update<L>(state, i, j, pair->value, squared,
                                      [&](std::size_t k, T v) { state.update_row_minimum(i, j, k, v); });
    }
    return std::move(state.history);
}

}  // namespace

VORQ_MATRIX_LINKAGE_ENTRIES(anderberg, run)

}  // namespace vorq
