#include "cluster/hierarchical/muellner.hpp"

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
    CandidateHeap<T> heap(n);
    for (std::size_t r = 1; r < n; ++r) heap.push(state, r);
    // Rows whose partner was merged away and whose new value did not
    // undercut the cached one keep that value as a lower bound and are
    // rescanned only when they reach the top of the heap: most of them are
    // merged or undercut before that. A row at the top with an exact value
    // is the smallest (value, row) of all, so the merges are those of
    // rescanning every such row at once.
    std::vector<unsigned char> stale(n, 0);
    for (std::size_t m = 0; m + 1 < n; ++m) {
        if (auto stop = check_interrupt()) return error_text(std::move(*stop));
        while (const std::optional<std::size_t> top = heap.top_row()) {
            if (!stale[*top]) break;
            stale[*top] = 0;
            state.recompute_row_minimum(*top);
            heap.push(state, *top);
        }
        const std::optional<ClosestPair<T>> pair = heap.pop(state);
        if (!pair) return error_text(kNoMergeCandidate);
        const std::size_t i = pair->i, j = pair->j;
        anderberg_merge_and_update<L>(state, i, j, pair->value, squared, [&](std::size_t k, T v) {
            RowMinimum<T>& row = state.row_minima[k];
            if (j < k && row.value >= v) {
                row = {v, static_cast<std::uint32_t>(j)};
                stale[k] = 0;
                heap.push(state, k);
            } else if (row.partner == i || row.partner == j) {
                stale[k] = 1;
            }
        });
        stale[i] = 0;
        stale[j] = 0;
        heap.push(state, j);
    }
    return std::move(state.history);
}

}  // namespace

VORQ_MATRIX_LINKAGE_ENTRIES(muellner, run)

}  // namespace vorq
