// The working state of the matrix algorithms that find their next merge
// through cached row minima (Anderberg, Muellner, and the set-based forms):
// the condensed matrix of current linkage values between slots, one slot per
// cluster, the cached minimum of every row, and the history being built.
//
// Slot s starts with point s. A merge of slots i > j keeps the merged
// cluster in j (its smallest point's slot) and removes i for good. Row r
// covers the pairs (r, c) with c < r, so a pair is found in the row of its
// larger slot. Protocol after a merge: write the new values of the
// surviving slot j, call update_row_minimum for every other active row (or
// take_row_value, and rescan the rows it names once the values are
// written), store the slot values, recompute row j.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "cluster/hierarchical/merge_history.hpp"
#include "core/error.hpp"
#include "core/interrupt.hpp"
#include "core/memory.hpp"
#include "core/parallel.hpp"
#include "math/condensed.hpp"

namespace vorq {

// The slot id (and row partner) of a removed slot, or of no partner.
inline constexpr std::uint32_t kRemovedSlot = 0xFFFFFFFFu;

template <class T>
struct RowMinimum {
    T value = std::numeric_limits<T>::infinity();
    std::uint32_t partner = kRemovedSlot;  // the column holding the value; none when removed
};

template <class T>
struct AnderbergState {
    UninitVector<T> distances;             // condensed, by slot pair
    std::vector<std::uint32_t> slot_ids;   // cluster id per slot; kRemovedSlot once removed
    std::vector<T> slot_values;            // per slot, 0 at the start (the algorithms' own use)
    MergeHistory<T> history;
    std::size_t n = 0;
    std::vector<RowMinimum<T>> row_minima;
    std::size_t end = 0;                   // every slot at or above it is removed
    // The active slots as a list in ascending order (next_active[s] of an
    // active s is the next active slot, n after the last), so the passes over
    // slots skip removed ones without testing each; and the number of points
    // per slot, the size the history would give for the slot's id.
    std::vector<std::uint32_t> next_active, prev_active;
    std::vector<std::uint64_t> sizes;

    // Takes over n(n-1)/2 values of n >= 1 points; every row minimum is
    // computed. Throws Interrupted when the call is stopped meanwhile.
    AnderbergState(UninitVector<T>&& values, std::size_t n_points)
        : distances(std::move(values)),
          slot_ids(n_points),
          slot_values(n_points, T(0)),
          history(n_points == 0 ? 0 : n_points - 1),
          n(n_points),
          row_minima(n_points),
          end(n_points),
          next_active(n_points),
          prev_active(n_points),
          sizes(n_points, 1) {
        VORQ_ASSERT(n_points >= 1, "number of points must be positive");
        VORQ_ASSERT(n_points - 1 < kRemovedSlot / 2, "too many points for 32-bit cluster ids");
        VORQ_ASSERT(distances.size() == condensed_length(n_points), "condensed matrix has the wrong length");
        for (std::size_t s = 0; s < n_points; ++s) {
            slot_ids[s] = static_cast<std::uint32_t>(s);
            next_active[s] = static_cast<std::uint32_t>(s + 1);
            prev_active[s] = static_cast<std::uint32_t>(s == 0 ? kRemovedSlot : s - 1);
        }
        compute_row_minima();
    }

    bool active(std::size_t s) const { return slot_ids[s] != kRemovedSlot; }
    T& value(std::size_t a, std::size_t b) { return distances[condensed_index(a, b)]; }
    T value(std::size_t a, std::size_t b) const { return distances[condensed_index(a, b)]; }

    // Number of points of the cluster in slot s.
    std::uint64_t slot_size(std::size_t s) const { return sizes[s]; }

    // The row-minimum rule: the smallest value among the active columns
    // c < r, ties to the largest column; NaN never; (+inf, none) for none.
    RowMinimum<T> scan_row(std::size_t r) const {
        RowMinimum<T> best;
        const T* row = distances.data() + r * (r - 1) / 2;
        // Slot 0 is never removed.
        for (std::size_t c = 0; c < r; c = next_active[c]) {
            const T v = row[c];
            if (best.value >= v) {
                best.value = v;
                best.partner = static_cast<std::uint32_t>(c);
            }
        }
        return best;
    }

    void recompute_row_minimum(std::size_t r) { row_minima[r] = scan_row(r); }

    // Every row's minimum, on the pool in blocks of rows, the longest rows
    // first. Each row is scanned alone, so the schedule changes no value. A
    // block is at most 64 rows of n values: the unit of the stop test.
    void compute_row_minima() {
        constexpr std::size_t kRows = 64;
        const std::size_t blocks = (n + kRows - 1) / kRows;
        parallel_for(
            blocks,
            [&](std::size_t t) {
                throw_if_interrupted();
                const std::size_t b = blocks - 1 - t;
                const std::size_t last = std::min(n, (b + 1) * kRows);
                for (std::size_t r = std::max<std::size_t>(b * kRows, 1); r < last; ++r)
                    recompute_row_minimum(r);
            },
            1);
    }

    // After the value between row r and the surviving slot b changed to v in
    // the merge that removed slot a: v becomes row r's minimum where it is no
    // larger (taken); a row whose partner was a or b must be scanned again
    // (rescan); any other row keeps its minimum (kept).
    enum class RowUpdate { kept, taken, rescan };
    [[gnu::always_inline]] RowUpdate take_row_value(std::size_t a, std::size_t b, std::size_t r, T v) {
        RowMinimum<T>& m = row_minima[r];
        if (b < r && m.value >= v) {
            m = {v, static_cast<std::uint32_t>(b)};
            return RowUpdate::taken;
        }
        return m.partner != a && m.partner != b ? RowUpdate::kept : RowUpdate::rescan;
    }

    // Row r's minimum scanned again; whether it changed.
    bool rescan_row_minimum(std::size_t r) {
        RowMinimum<T>& m = row_minima[r];
        const RowMinimum<T> old = m;
        m = scan_row(r);
        return !(m.value == old.value) || m.partner != old.partner;
    }

    // take_row_value with the rescan made at once; whether row r's minimum
    // changed. Inline in every update loop: it runs once per value.
    [[gnu::always_inline]] bool update_row_minimum(std::size_t a, std::size_t b, std::size_t r, T v) {
        switch (take_row_value(a, b, r, v)) {
            case RowUpdate::taken:
                return true;
            case RowUpdate::kept:
                return false;
            default:
                return rescan_row_minimum(r);
        }
    }

    // Records the merge of slots i (removed) and j (surviving) at `height`
    // and returns the sizes of their clusters (n_i, n_j). Touches neither
    // the values nor row j's minimum.
    std::pair<std::uint64_t, std::uint64_t> merge(std::size_t i, std::size_t j, std::uint64_t prototype,
                                                  T height) {
        VORQ_ASSERT(i < slot_ids.size() && j < slot_ids.size() && active(i) && active(j) && i != j,
                    "merge of an inactive slot");
        const std::uint32_t a = slot_ids[i], b = slot_ids[j];
        const std::uint64_t size_a = history.cluster_size(n, a), size_b = history.cluster_size(n, b);
        const std::uint32_t id = history.merge(n, std::min(a, b), std::max(a, b), prototype, height);
        slot_ids[j] = id;
        slot_ids[i] = kRemovedSlot;
        row_minima[i] = RowMinimum<T>{};
        sizes[j] = size_a + size_b;
        // i > j >= 0, so i has an active predecessor.
        const std::uint32_t before = prev_active[i], after = next_active[i];
        next_active[before] = after;
        if (after < n) prev_active[after] = before;
        if (end == i + 1)
            while (end > 0 && slot_ids[end - 1] == kRemovedSlot) --end;
        return {size_a, size_b};
    }
};

// The state of a run over `values`, or "interrupted" when the call was
// stopped while it was made.
template <class T>
Result<AnderbergState<T>> start_anderberg_state(UninitVector<T>&& values, std::size_t n_points) {
    try {
        return AnderbergState<T>(std::move(values), n_points);
    } catch (const Interrupted&) {
        return error_text(kInterrupted);
    }
}

}  // namespace vorq
