/*
 * Stores merges as parallel columns and puts them into bottom-up order when heights fall. Rows
 * enter through push, which merge calls after adding up the two cluster sizes, so the columns grow
 * in step and one index addresses a whole row. sort releases rows from a heap once their children
 * are out, then rebuilds the columns by pushing each row back under new ids. Callers must pass the
 * same n throughout, since it alone separates point ids from row ids.
 */
#include "cluster/hierarchical/merge_history.hpp"

#include <algorithm>
#include <cmath>

#include "core/error.hpp"
#include "core/interrupt.hpp"

namespace vorq {

template <class T>
MergeHistory<T>::MergeHistory(std::size_t capacity) {
    idx1_.reserve(capacity);
    idx2_.reserve(capacity);
    distance_.reserve(capacity);
    size_.reserve(capacity);
}

template <class T>
std::uint64_t MergeHistory<T>::cluster_size(std::size_t n, std::uint64_t id) const {
    if (id < n) return 1;
    const std::uint64_t row = id - n;
    VORQ_ASSERT(row < size_.size(), "cluster id names no recorded merge");
    return size_[row];
}

template <class T>
std::uint32_t MergeHistory<T>::merge(std::size_t n, std::uint32_t a, std::uint32_t b,
                                     std::uint64_t prototype, T height) {
    // Read before push grows the columns: the new row's index is the old size, so with n = 4 and
    // two rows recorded the new id is 6.
    const std::size_t m = size();
    const std::uint64_t s = cluster_size(n, a) + cluster_size(n, b);
    push(MergeRow<T>{a, b, height, s, prototype});
    return static_cast<std::uint32_t>(n + m);
}

template <class T>
void MergeHistory<T>::push(const MergeRow<T>& row) {
    idx1_.push_back(row.idx1);
    idx2_.push_back(row.idx2);
    distance_.push_back(row.distance);
    size_.push_back(row.size);
    if (prototype_) {
        prototype_->push_back(row.prototype);
    } else if (row.has_prototype()) {
        // The column appears with the first prototype: none for every
        // earlier row.
        std::vector<std::uint64_t> column;
        column.reserve(std::max(idx1_.capacity(), idx1_.size()));
        // idx1_ already holds the new row, hence one less; the prototype itself follows.
        column.assign(idx1_.size() - 1, kNoPrototype);
        column.push_back(row.prototype);
        prototype_ = std::move(column);
    }
}

template <class T>
MergeRow<T> MergeHistory<T>::operator[](std::size_t i) const {
    VORQ_ASSERT(i < idx1_.size(), "merge row out of range");
    VORQ_ASSERT(idx2_.size() == idx1_.size() && distance_.size() == idx1_.size() &&
                    size_.size() == idx1_.size() && (!prototype_ || prototype_->size() == idx1_.size()),
                "merge history columns differ in length");
    return MergeRow<T>{idx1_[i], idx2_[i], distance_[i], size_[i],
                       prototype_ ? (*prototype_)[i] : kNoPrototype};
}

template <class T>
std::optional<MergeRow<T>> MergeHistory<T>::row(std::size_t i) const {
    if (i >= idx1_.size()) return std::nullopt;
    return (*this)[i];
}

template <class T>
void MergeHistory<T>::sort(std::size_t n) {
    const std::size_t m = size();
    if (m == 0) return;
    bool decreases = false;
    // NaN makes the comparison false, so heights 3, NaN, 1 count as not falling.
    for (std::size_t j = 1; j < m && !decreases; ++j) decreases = distance_[j] < distance_[j - 1];
    if (!decreases) return;

    // Every pass below counts its rows as work: the chain forms end on this
    // sort, tens of milliseconds for a history of a million merges.
    constexpr std::size_t kNone = ~std::size_t{0};
    std::vector<unsigned char> pending(m, 0);
    std::vector<std::size_t> parent(m, kNone);
    for (std::size_t j = 0; j < m; ++j) {
        count_work(1);
        for (const std::uint64_t id : {idx1_[j], idx2_[j]}) {
            if (id < n) continue;
            const std::uint64_t child = id - n;
            VORQ_ASSERT(child < m, "merge child out of range");
            ++pending[j];
            // Only one parent is kept per child. If two rows name it, the earlier one's pending
            // count never reaches zero and the order comes out short.
            parent[child] = j;
        }
    }
    // Ready rows, lowest height first; NaN heights after every number, then
    // the old row index.
    const auto before = [&](std::size_t x, std::size_t y) {
        const T tx = distance_[x], ty = distance_[y];
        const bool nx = std::isnan(tx), ny = std::isnan(ty);
        if (nx != ny) return ny;
        if (!nx && tx != ty) return tx < ty;
        return x < y;
    };
    // The standard heap keeps its greatest element in front, so the arguments are swapped to bring
    // the lowest height there.
    const auto heap_order = [&](std::size_t x, std::size_t y) { return before(y, x); };
    std::vector<std::size_t> heap;
    heap.reserve(m);
    for (std::size_t j = 0; j < m; ++j) {
        count_work(1);
        if (pending[j] != 0) continue;
        heap.push_back(j);
        std::push_heap(heap.begin(), heap.end(), heap_order);
    }
    std::vector<std::size_t> order;
    order.reserve(m);
    while (!heap.empty()) {
        count_work(1);
        std::pop_heap(heap.begin(), heap.end(), heap_order);
        const std::size_t x = heap.back();
        heap.pop_back();
        order.push_back(x);
        const std::size_t p = parent[x];
        if (p != kNone && --pending[p] == 0) {
            heap.push_back(p);
            std::push_heap(heap.begin(), heap.end(), heap_order);
        }
    }
    // Checked before the columns are moved out, while the history is still whole.
    if (order.size() != m) panic("merge history contains a cycle");

    MergeHistory old = std::move(*this);
    *this = MergeHistory(m);
    std::vector<std::uint64_t> new_index(m, ~std::uint64_t{0});
    // Works because order lists children first, so their new_index is already set. With n = 4 and
    // order 1, 0, 2, old ids 4 and 5 become 5 and 4.
    const auto renumber = [&](std::uint64_t id) { return id < n ? id : n + new_index[id - n]; };
    for (std::size_t k = 0; k < m; ++k) {
        count_work(1);
        const std::size_t x = order[k];
        MergeRow<T> r = old[x];
        r.idx1 = renumber(r.idx1);
        r.idx2 = renumber(r.idx2);
        push(r);
        new_index[x] = k;
    }
}

// The member bodies live here and the header declares these instantiations extern, so both must
// use the same type list.
#define VORQ_INSTANTIATE(T, ...) template class MergeHistory<T>;
VORQ_HIERARCHICAL_TYPES(VORQ_INSTANTIATE)
#undef VORQ_INSTANTIATE

}  // namespace vorq
