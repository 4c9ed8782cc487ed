#include "cluster/hierarchical/set_nn_chain.hpp"

#include <algorithm>
#include <vector>

#include "cluster/hierarchical/set_common.hpp"
#include "cluster/hierarchical/entries.hpp"
#include "core/interrupt.hpp"

namespace vorq {
namespace {

template <SetLinkage L, class T, class S>
Result<MergeHistory<T>> run(const S& source) {
    const std::size_t n = source.n();
    if (n == 0) panic("number of points must be positive");
    if (n == 1) return MergeHistory<T>(0);
    Result<SetLinkageState<T>> init = set_linkage_init<L, T>(source);
    if (!init) return error_text(std::move(init).error());
    SetLinkageState<T> st = std::move(init).value();
    MergeHistory<T> history(n - 1);
    std::vector<std::size_t> chain;
    chain.reserve(std::max<std::size_t>(2, n / 4));
    std::size_t end = n;
    const auto value = [&](std::size_t a, std::size_t b) { return st.distances[condensed_index(a, b)]; };
    std::size_t merges = 0;
    while (merges + 1 < n) {
        if (auto stop = check_interrupt()) return error_text(std::move(*stop));
        // A merge never joins a retired cluster: entries merged away from
        // an upper place of the chain are dropped.
        while (!chain.empty() && !st.active(chain.back())) chain.pop_back();
        std::size_t top, candidate;
        if (chain.size() >= 2) {
            const std::size_t below = chain[chain.size() - 2];
            if (!st.active(below)) {
                chain.resize(chain.size() - 2);
                continue;
            }
            candidate = chain.back();
            chain.pop_back();
            top = below;
        } else {
            chain.clear();
            top = 0;
            while (top < end && !st.active(top)) ++top;
            if (top >= end) panic("at least one active cluster");
            candidate = top + 1;
            while (candidate < end && !st.active(candidate)) ++candidate;
            if (candidate >= end) panic("at least two active clusters");
            chain.push_back(top);
        }
        std::size_t best = candidate;
        T best_value = value(top, candidate);
        for (;;) {
            // The candidate wins ties (it starts as the best and only a
            // strictly smaller value replaces it), then the lowest slot; NaN
            // never wins. Values of retired slots are NaN (the merge step
            // sets them), so no slot needs testing: row `top` first, then
            // column `top` of the rows above it.
            const T* d = st.distances.data();
            const T* row = d + top * (top - 1) / 2;
            for (std::size_t j = 0; j < top; ++j) {
                if (row[j] < best_value) {
                    best = j;
                    best_value = row[j];
                }
            }
            for (std::size_t j = top + 1, at = condensed_index(top + 1, top); j < end; at += j, ++j) {
                if (d[at] < best_value) {
                    best = j;
                    best_value = d[at];
                }
            }
            const std::size_t length = chain.size();
            chain.push_back(best);
            if (length >= 2 && best == chain[length - 2]) break;
            candidate = top;
            top = best;
            best = candidate;
        }
        const std::size_t lo = std::min(top, best), hi = std::max(top, best);
        set_merge<L>(source, st, history, hi, lo, best_value, end);
        if (hi == end - 1)
            while (end > 0 && !st.active(end - 1)) --end;
        // partner, top, best (= partner) become one entry lo.
        chain.resize(chain.size() - 3);
        chain.push_back(lo);
        ++merges;
    }
    history.sort(n);
    return history;
}

}  // namespace

VORQ_SET_LINKAGE_ENTRIES(set_nn_chain, run)

}  // namespace vorq
