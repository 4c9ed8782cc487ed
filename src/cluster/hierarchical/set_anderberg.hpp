// Set Anderberg and set Muellner: the set-linkage layer with cached row
// minima (the Anderberg merge state) instead of a scan of all pairs. Set
// Anderberg picks the largest row among the smallest cached values, set
// Muellner the smallest row (through the candidate heap); both recompute the
// merged cluster's values from member lists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

#include "cluster/hierarchical/anderberg_state.hpp"
#include "cluster/hierarchical/distance_source.hpp"
#include "cluster/hierarchical/entries.hpp"
#include "cluster/hierarchical/linkage/set_linkage.hpp"
#include "cluster/hierarchical/merge_history.hpp"
#include "core/error.hpp"
#include "core/interrupt.hpp"
#include "math/condensed.hpp"

namespace vorq {

// After x was stored for the pair (row, col) in the merge that removed slot
// `removed`: keeps row's cached minimum right and tells whether it changed.
// A value no larger than the cached one takes it with partner col (col <
// row); otherwise, when the cached partner was `removed` or col, the row is
// rescanned strictly (the first smallest active column, NaN never). A rescan
// that finds nothing below +infinity takes the first active column at
// +infinity, so rows left at +infinity keep a partner.
template <class T>
bool set_update_row_minimum(AnderbergState<T>& state, T x, std::size_t removed, std::size_t col,
                            std::size_t row) {
    RowMinimum<T>& m = state.row_minima.at(row);
    if (col < row && m.value >= x) {
        m = {x, static_cast<std::uint32_t>(col)};
        return true;
    }
    if (m.partner != removed && m.partner != col) return false;
    // Most rows may rescan in one merge (a point nearest to all others).
    count_row_work(row);
    const RowMinimum<T> old = m;
    RowMinimum<T> best;
    std::uint32_t infinite = kRemovedSlot;
    const T* values = state.distances.data() + row * (row - 1) / 2;
    // Slot 0 is never removed.
    for (std::size_t c = 0; c < row; c = state.next_active[c]) {
        const T w = values[c];
        if (w < best.value) {
            best = {w, static_cast<std::uint32_t>(c)};
        } else if (infinite == kRemovedSlot && w == std::numeric_limits<T>::infinity()) {
            infinite = static_cast<std::uint32_t>(c);
        }
    }
    if (best.partner == kRemovedSlot) best.partner = infinite;
    m = best;
    return !(m.value == old.value) || m.partner != old.partner;
}

VORQ_DECLARE_DISTANCE_ALGORITHM(set_anderberg, SetLinkage linkage)
VORQ_DECLARE_DISTANCE_ALGORITHM(set_muellner, SetLinkage linkage)

}  // namespace vorq
