/*
 * Runs n - 1 rounds over one SetLinkageState: closest_active_pair reads the table, then set_merge
 * empties the higher slot into the lower one and refills the table for the next round.
 */
#include "cluster/hierarchical/set_agnes.hpp"

#include "cluster/hierarchical/anderberg.hpp"
#include "cluster/hierarchical/set_common.hpp"
#include "cluster/hierarchical/entries.hpp"
#include "core/interrupt.hpp"

namespace vorq {
namespace {

template <SetLinkage L, class T, class S>
Result<MergeHistory<T>> run(const S& source) {
    SetLinkageState<T> st = start_set_linkage<L, T>(source);
    const std::size_t n = source.n();
    return with_set_sums_fit<L>(st.distances, n, [&]<bool sums_fit>() -> Result<MergeHistory<T>> {
        MergeHistory<T> history(n - 1);
        std::size_t end = n;
        for (std::size_t m = 0; m + 1 < n; ++m) {
            if (auto stop = check_interrupt()) return error_text(std::move(*stop));
            const auto pair = closest_active_pair(st, end);
            if (!pair) return error_text(kNoMergeCandidate);
            const auto [r, c] = *pair;
            // Read before set_merge, which overwrites this entry with NaN.
            const T v = st.distances[condensed_index(r, c)];
            set_merge<L, sums_fit>(source, st, history, r, c, v, end);
            // Slots freed at the top shorten later scans: with n = 5 and slot 3 already gone,
            // removing slot 4 takes end from 5 to 3.
            if (r == end - 1)
                while (end > 1 && !st.active(end - 1)) --end;
        }
        return history;
    });
}

}  // namespace

VORQ_SET_LINKAGE_ENTRIES(set_agnes, run)

}  // namespace vorq
