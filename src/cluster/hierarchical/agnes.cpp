#include "cluster/hierarchical/agnes.hpp"

#include <cstdint>
#include <limits>
#include <vector>

#include "cluster/hierarchical/anderberg.hpp"
#include "cluster/hierarchical/initial.hpp"
#include "cluster/hierarchical/entries.hpp"
#include "core/interrupt.hpp"

namespace vorq {
namespace {

// The values of the merged slot j against every other active slot below
// `end` (slot i removed). Apart from the run, so that its scan compiles as
// it would alone.
template <Linkage L, class T>
[[gnu::noinline]] void update_merged_slot(const LinkageUpdate<L, T>& update, bool fits, T* d,
                                          const std::vector<std::uint32_t>& slot, const std::vector<T>& slot_value,
                                          const MergeHistory<T>& history, std::size_t i, std::size_t j,
                                          std::size_t end) {
    const std::size_t n = slot.size();
    update.with_rule(fits, [&](const auto& rule) {
        for (std::size_t k = 0; k < end; ++k) {
            if (k == i || k == j || slot[k] == kRemovedSlot) continue;
            T& d_jk = d[condensed_index(j, k)];
            if constexpr (linkage_uses_slot_values(L))
                d_jk = rule(d[condensed_index(i, k)], d_jk, history.cluster_size(n, slot[k]), slot_value[k]);
            else
                d_jk = rule(d[condensed_index(i, k)], d_jk, history.cluster_size(n, slot[k]));
        }
    });
}

template <Linkage L, class T, class Source>
Result<MergeHistory<T>> run(const Source& source) {
    Result<StartedMatrix<L, T>> started = start_matrix_linkage<L>(source);
    if (!started) return error_text(std::move(started).error());
    UninitVector<T> matrix = std::move(started.value().values);
    const LinkageRange<L, T> range = started.value().range;
    const std::size_t n = source.n();
    MergeHistory<T> history(n - 1);
    const bool squared = source.already_squared();
    T* d = matrix.data();
    std::vector<std::uint32_t> slot(n);
    for (std::size_t s = 0; s < n; ++s) slot[s] = static_cast<std::uint32_t>(s);
    std::vector<T> slot_value(linkage_uses_slot_values(L) ? n : 0, T(0));
    std::size_t end = n;
    for (std::size_t m = 0; m + 1 < n; ++m) {
        if (auto stop = check_interrupt()) return error_text(std::move(*stop));
        // The first smallest value in scan order. The values of removed
        // slots are NaN (set when they are removed), which never wins, so
        // the inner loop needs no slot test.
        T best = std::numeric_limits<T>::infinity();
        std::size_t i = 0, j = 0;
        bool found = false;
        for (std::size_t q = 1; q < end; ++q) {
            if (slot[q] == kRemovedSlot) continue;
            // One pointer steps through the row (a second counter would
            // cost an instruction per value).
            const T* const row = d + q * (q - 1) / 2;
            for (const T* v = row; v != row + q; ++v) {
                if (*v < best) {
                    best = *v;
                    i = q;
                    j = static_cast<std::size_t>(v - row);
                    found = true;
                }
            }
        }
        // Nothing below +infinity: the first pair at +infinity.
        for (std::size_t q = 1; q < end && !found; ++q) {
            if (slot[q] == kRemovedSlot) continue;
            const T* row = d + q * (q - 1) / 2;
            for (std::size_t p = 0; p < q && !found; ++p) {
                if (row[p] == best) {
                    i = q;
                    j = p;
                    found = true;
                }
            }
        }
        if (!found) return error_text(kNoMergeCandidate);
        const std::uint32_t a = slot[i], b = slot[j];
        const std::uint64_t n_i = history.cluster_size(n, a), n_j = history.cluster_size(n, b);
        slot[j] = history.merge(n, std::min(a, b), std::max(a, b), kNoPrototype,
                                linkage_height<L>(best, squared));
        slot[i] = kRemovedSlot;
        const bool fits = range.plain_fits(n_i + n_j);
        if constexpr (linkage_uses_slot_values(L)) {
            update_merged_slot(LinkageUpdate<L, T>(best, n_i, n_j, slot_value[i], slot_value[j]), fits, d, slot,
                               slot_value, history, i, j, end);
            slot_value[j] = best;
        } else {
            update_merged_slot(LinkageUpdate<L, T>(best, n_i, n_j), fits, d, slot, slot_value, history, i, j, end);
        }
        // Slot i's values never count again.
        constexpr T nan = std::numeric_limits<T>::quiet_NaN();
        for (std::size_t k = 0; k < i; ++k) d[condensed_index(i, k)] = nan;
        for (std::size_t k = i + 1; k < end; ++k) d[condensed_index(i, k)] = nan;
        if (i == end - 1)
            while (end > 0 && slot[end - 1] == kRemovedSlot) --end;
    }
    return history;
}

}  // namespace

VORQ_MATRIX_LINKAGE_ENTRIES(agnes, run)

}  // namespace vorq
