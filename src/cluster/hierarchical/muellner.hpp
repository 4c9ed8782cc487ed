// Muellner's generic agglomeration: the AnderbergState's row minima kept in
// a min-heap of merge candidates with lazy deletion, so each merge costs a
// pass over the active slots plus heap steps instead of a scan of the rows.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "cluster/hierarchical/anderberg.hpp"
#include "search/neighbors.hpp"

namespace vorq {

// The merge candidates: every active row with a partner, keyed by its
// cached minimum (value, row), the smallest value first, then the smallest
// row. Each row holds one entry that `push` moves to the row's current
// minimum (an indexed binary heap), so the heap never holds more than n
// entries and pops no outdated ones; it yields the same pair at every step
// as a heap of all announced minima that drops outdated entries at the top.
template <class T>
class CandidateHeap {
public:
    explicit CandidateHeap(std::size_t n) : position_(n, kAbsent) { heap_.reserve(n); }

    // Row r's minimum was set or changed: its entry takes the new key; a row
    // without a partner leaves the heap.
    void push(const AnderbergState<T>& state, std::size_t r) {
        const RowMinimum<T>& m = state.row_minima.at(r);
        const std::uint32_t at = position_.at(r);
        if (m.partner == kRemovedSlot) {
            if (at != kAbsent) erase(at);
            return;
        }
        if (at == kAbsent) {
            heap_.push_back(Entry{m.value, static_cast<std::uint32_t>(r)});
            place(heap_.size() - 1);
            sift_up(heap_.size() - 1);
            return;
        }
        heap_[at].value = m.value;
        sift_down(sift_up(at));
    }

    // The best candidate as (value, row = larger slot, partner = smaller
    // slot), its entry removed; nothing when no row has a partner. The entry
    // is checked against the state (row and partner active, same value).
    std::optional<ClosestPair<T>> pop(const AnderbergState<T>& state) {
        while (!heap_.empty()) {
            const Entry top = heap_.front();
            erase(0);
            const RowMinimum<T>& m = state.row_minima[top.row];
            if (!state.active(top.row) || !(m.value == top.value) || m.partner == kRemovedSlot ||
                !state.active(m.partner))
                continue;
            return ClosestPair<T>{top.value, top.row, m.partner};
        }
        return std::nullopt;
    }

    std::size_t size() const { return heap_.size(); }
    // The row of the best entry, which stays in the heap.
    std::optional<std::size_t> top_row() const {
        if (heap_.empty()) return std::nullopt;
        return heap_.front().row;
    }

private:
    static constexpr std::uint32_t kAbsent = 0xFFFFFFFFu;
    struct Entry {
        T value;
        std::uint32_t row;
    };
    static bool before(const Entry& a, const Entry& b) {
        if (distance_before(a.value, b.value)) return true;
        if (distance_before(b.value, a.value)) return false;
        return a.row < b.row;
    }
    void place(std::size_t at) { position_[heap_[at].row] = static_cast<std::uint32_t>(at); }
    std::size_t sift_up(std::size_t at) {
        while (at > 0) {
            const std::size_t parent = (at - 1) / 2;
            if (!before(heap_[at], heap_[parent])) break;
            std::swap(heap_[at], heap_[parent]);
            place(at);
            at = parent;
        }
        place(at);
        return at;
    }
    void sift_down(std::size_t at) {
        const std::size_t size = heap_.size();
        for (;;) {
            const std::size_t l = 2 * at + 1, r = l + 1;
            std::size_t best = at;
            if (l < size && before(heap_[l], heap_[best])) best = l;
            if (r < size && before(heap_[r], heap_[best])) best = r;
            if (best == at) break;
            std::swap(heap_[at], heap_[best]);
            place(at);
            at = best;
        }
        place(at);
    }
    void erase(std::size_t at) {
        position_[heap_[at].row] = kAbsent;
        const Entry last = heap_.back();
        heap_.pop_back();
        if (at == heap_.size()) return;
        heap_[at] = last;
        sift_down(sift_up(at));
    }

    std::vector<Entry> heap_;
    std::vector<std::uint32_t> position_;
};

// Muellner over data rows with a metric, or over precomputed distances: the
// history of n - 1 merges in merge order (inversions kept), or
// "interrupted", or "no merge candidate found" when only NaN values are left.
VORQ_DECLARE_DISTANCE_ALGORITHM(muellner, Linkage linkage)

}  // namespace vorq
