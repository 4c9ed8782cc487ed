#include "cluster/hierarchical/anderberg.hpp"

#include <vector>

#include "cluster/hierarchical/entries.hpp"
#include "cluster/hierarchical/muellner.hpp"

namespace vorq {
namespace {

// Anderberg: the pair with the smallest cached row minimum, by a scan of
// the rows. The rows a merge leaves to be scanned again are scanned after
// its values are written, each counted as work: where most rows had the
// merged pair as partners (a point nearest to all others), one merge scans
// them all. A row's values do not change after its own value is written, so
// the later scan finds what one at once would.
template <class T>
struct ScanChoice {
    explicit ScanChoice(const AnderbergState<T>& state) : rescans(state.n) {}
    std::optional<ClosestPair<T>> next(const AnderbergState<T>& state) const { return anderberg_closest_pair(state); }
    // Inline in every update loop, as take_row_value: it runs once per
    // value.
    [[gnu::always_inline]] void updated(AnderbergState<T>& state, std::size_t i, std::size_t j, std::size_t k,
                                        T v) {
        using Update = typename AnderbergState<T>::RowUpdate;
        if (state.take_row_value(i, j, k, v) == Update::rescan) rescans[pending++] = static_cast<std::uint32_t>(k);
    }
    void merged(AnderbergState<T>& state, std::size_t, std::size_t) {
        for (std::size_t q = 0; q < pending; ++q) {
            count_row_work(rescans[q]);
            state.rescan_row_minimum(rescans[q]);
        }
        pending = 0;
    }

    std::vector<std::uint32_t> rescans;  // the rows to scan again, `pending` of them
    std::size_t pending = 0;
};

// Muellner: the pair from the candidate heap. Rows whose partner was merged away and
// whose new value did not undercut the cached one keep that value as a
// lower bound and are rescanned only when they reach the top of the heap:
// most of them are merged or undercut before that. A row at the top with an
// exact value is the smallest (value, row) of all, so the merges are those
// of rescanning every such row at once.
template <class T>
struct HeapChoice {
    explicit HeapChoice(const AnderbergState<T>& state) : heap(state.n), stale(state.n, 0) {
        for (std::size_t r = 1; r < state.n; ++r) heap.push(state, r);
    }
    std::optional<ClosestPair<T>> next(AnderbergState<T>& state) {
        while (const std::optional<std::size_t> top = heap.top_row()) {
            if (!stale[*top]) break;
            // Most rows can turn stale in one merge, and reach the top together.
            count_row_work(*top);
            stale[*top] = 0;
            state.recompute_row_minimum(*top);
            heap.push(state, *top);
        }
        return heap.pop(state);
    }
    void updated(AnderbergState<T>& state, std::size_t i, std::size_t j, std::size_t k, T v) {
        RowMinimum<T>& row = state.row_minima[k];
        if (j < k && row.value >= v) {
            row = {v, static_cast<std::uint32_t>(j)};
            stale[k] = 0;
            heap.push(state, k);
        } else if (row.partner == i || row.partner == j) {
            stale[k] = 1;
        }
    }
    void merged(const AnderbergState<T>& state, std::size_t i, std::size_t j) {
        stale[i] = 0;
        stale[j] = 0;
        heap.push(state, j);
    }

    CandidateHeap<T> heap;
    std::vector<unsigned char> stale;
};

template <Linkage L, class T, class Source>
Result<MergeHistory<T>> run_anderberg(const Source& source) {
    return run_row_minima<L, ScanChoice<T>>(source);
}

template <Linkage L, class T, class Source>
Result<MergeHistory<T>> run_muellner(const Source& source) {
    return run_row_minima<L, HeapChoice<T>>(source);
}

}  // namespace

VORQ_MATRIX_LINKAGE_ENTRIES(anderberg, run_anderberg)
VORQ_MATRIX_LINKAGE_ENTRIES(muellner, run_muellner)

}  // namespace vorq
