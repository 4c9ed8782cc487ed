// Neighbour records, the neighbour order, and the collectors every search
// answers through: the bounded k-nearest collector that keeps all ties of the
// k-th distance, the cut of a finished list, and the nearest-first queues.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

namespace vorq {

template <class T>
struct Neighbor {
    T distance;
    std::uint64_t index;
    friend bool operator==(const Neighbor&, const Neighbor&) = default;
};

// Distances ordered as numbers with NaN after every number: a strict weak
// order, so sorts and heaps stay well defined on any data. On NaN-free data
// it is the plain < of the element type.
template <class T>
inline bool distance_before(T a, T b) {
    return a < b || (!std::isnan(a) && std::isnan(b));
}
// Neither distance comes first: equal numbers, or both NaN.
template <class T>
inline bool distance_tied(T a, T b) {
    return a == b || (std::isnan(a) && std::isnan(b));
}

// Rounded distances satisfy the triangle inequality only up to a few units
// in the last place, so a bound derived from them can overshoot the rounded
// distance of a point it bounds (and a squared bound the rounded squared
// distance). Tests that prune or drop parts of a tree allow this much slack,
// relative to the magnitude of the values involved, so that a point at
// exactly the search bound or radius is never lost; the tests that only
// order the search keep the exact values.
template <class T>
inline T rounding_slack(T magnitude) {
    const T s = std::abs(magnitude) * (T(16) * std::numeric_limits<T>::epsilon());
    return std::isfinite(s) ? s : T(0);
}

// A triangle-inequality bound formed from rounded distances of about
// `magnitude` in size, less the rounding slack they allow and `allowance`
// (for metrics whose distances err beyond it): no computed distance it
// bounds lies below the result. A NaN (a bound or allowance that knows
// nothing) becomes -infinity, which prunes nothing.
template <class T>
inline T net_of_slack(T bound, T magnitude, T allowance) {
    const T net = bound - (rounding_slack(magnitude) + allowance);
    return std::isnan(net) ? -std::numeric_limits<T>::infinity() : net;
}

// The two differences a triangle-inequality bound is made of: x - y, and
// |x - y|, when both are finite, else -infinity. A NaN distance says nothing,
// and an infinite one may be a finite distance that overflowed, so a bound
// derived from either must never prune.
template <class T>
inline T bound_gap(T x, T y) {
    return std::isfinite(x) && std::isfinite(y) ? x - y : -std::numeric_limits<T>::infinity();
}
template <class T>
inline T bound_separation(T x, T y) {
    return std::isfinite(x) && std::isfinite(y) ? std::abs(x - y)
                                                : -std::numeric_limits<T>::infinity();
}

// The neighbour order: nearer first, equal distances by smaller index.
template <class T>
inline bool neighbor_before(const Neighbor<T>& a, const Neighbor<T>& b) {
    if (distance_before(a.distance, b.distance)) return true;
    if (distance_before(b.distance, a.distance)) return false;
    return a.index < b.index;
}

// A radius answer never holds a NaN distance, and most k-nearest lists hold
// none: there the neighbour order is the plain comparison of (distance,
// index), which the sort inlines (a long answer in many dimensions spends
// as much time sorting as measuring). Both orders are total on entries of
// distinct rows, so they sort a list alike.
template <class T>
void sort_neighbors(std::vector<Neighbor<T>>& list) {
    const bool numbers = std::none_of(list.begin(), list.end(), [](const Neighbor<T>& e) {
        return std::isnan(e.distance);
    });
    if (numbers) {
        std::sort(list.begin(), list.end(), [](const Neighbor<T>& a, const Neighbor<T>& b) {
            return a.distance < b.distance || (a.distance == b.distance && a.index < b.index);
        });
    } else {
        std::sort(list.begin(), list.end(),
                  [](const Neighbor<T>& a, const Neighbor<T>& b) { return neighbor_before(a, b); });
    }
}

// The bounded collector of one k-nearest search. `heap` is a max-heap in the
// neighbour order holding at most k entries; `ties` keeps the candidates
// that arrive at exactly the k-th distance once the heap is full. The
// answer is therefore the k nearest plus every candidate tied with the k-th,
// whatever the order of the offers.
//
// A NaN distance counts as farther than every number: it only fills places
// that no number claims, and a number offered later displaces it.
//
// Ties are kept only at a finite k-th distance. At +inf (finite rows whose
// distance overflows, rows holding an infinity) or NaN every further row may
// be tied with the k-th, and keeping them would make a list as long as the
// data: there the answer is the k entries first in the neighbour order, so
// the tie goes by row number, as a query holding a NaN takes its first k
// rows.
template <class T>
class KnnHeap {
public:
    // `n_points` is how many candidates can be offered at most: room is
    // reserved for min(k, n_points) entries, so a huge k costs nothing.
    explicit KnnHeap(std::size_t k, std::size_t n_points = std::numeric_limits<std::size_t>::max())
        : k_(k) {
        heap_.reserve(std::min(k, n_points));
    }

    std::size_t k() const { return k_; }
    bool full() const { return k_ >= 1 && heap_.size() == k_; }
    // Whether the answer is settled up to the candidates within bound():
    // full at a finite k-th distance. Otherwise a search that skipped rows
    // known to lie at no number (+inf or NaN) still owes them (see
    // fill_in_row_order).
    bool settled() const { return full() && std::isfinite(kth_); }
    // Full at a k-th distance of +inf: offered in rising row order, a later
    // candidate at +inf loses the tie and one at NaN ranks after.
    bool full_at_infinity() const { return full() && kth_ == std::numeric_limits<T>::infinity(); }

    // The search bound: the k-th distance once the heap is full, else
    // +infinity. A NaN k-th distance prunes nothing, since any number offered
    // later still enters the answer.
    T bound() const {
        if (!full() || std::isnan(kth_)) return std::numeric_limits<T>::infinity();
        return kth_;
    }

    // Offers point `index` at `distance`; returns the new search bound.
    T insert(std::uint64_t index, T distance) {
        // The common case of a long search: a full heap and a candidate
        // beyond its k-th distance (kth_ is +infinity until the heap is full,
        // and never NaN here, so the bound is kth_ itself).
        if (kth_ < distance) return kth_;
        if (k_ == 0) return std::numeric_limits<T>::infinity();
        const Neighbor<T> entry{distance, index};
        if (heap_.size() < k_) {
            heap_.push_back(entry);
            sift_up(heap_.size() - 1);
            if (heap_.size() == k_) kth_ = heap_.front().distance;
            return bound();
        }
        if (distance_before(kth_, distance)) return bound();  // beyond the k-th
        if (distance_tied(distance, kth_)) {
            if (std::isfinite(kth_)) {
                ties_.push_back(entry);
                return bound();
            }
            // At +inf or NaN the smaller row number takes the place.
            if (!neighbor_before(entry, heap_.front())) return bound();
            heap_.front() = entry;
            sift_down(0);
            return bound();
        }
        // Nearer than the k-th: the top leaves the heap.
        const Neighbor<T> top = heap_.front();
        heap_.front() = entry;
        sift_down(0);
        const T next = heap_.front().distance;
        if (distance_before(next, kth_)) {
            ties_.clear();  // the old k-th distance is now beyond the answer
        } else if (distance_tied(top.distance, next) && std::isfinite(next)) {
            ties_.push_back(top);
        }
        kth_ = next;
        return bound();
    }

    // insert() for candidates offered in rising index order (a scan): once
    // the heap is full at +inf, one at +inf loses its tie by index at once,
    // so rows at +inf from most rows cost no more than rows beyond the k-th.
    T insert_in_row_order(std::uint64_t index, T distance) {
        if (kth_ < distance) return kth_;
        if (distance == std::numeric_limits<T>::infinity() && kth_ == distance && full()) return kth_;
        return insert(index, distance);
    }

    // Drops every entry at +inf or NaN (an answer that is not settled keeps
    // no ties), so that fill_in_row_order can offer those rows again in row
    // order, once each.
    void drop_non_finite() {
        std::erase_if(heap_, [](const Neighbor<T>& e) { return !std::isfinite(e.distance); });
        std::make_heap(heap_.begin(), heap_.end(),
                       [](const Neighbor<T>& a, const Neighbor<T>& b) { return neighbor_before(a, b); });
        kth_ = full() ? heap_.front().distance : std::numeric_limits<T>::infinity();
    }

    // Empties the collector for another search of the same k; the room it
    // grew stays, so a batch of searches allocates once.
    void reset() {
        heap_.clear();
        ties_.clear();
        kth_ = std::numeric_limits<T>::infinity();
    }

    // The answer of finish() written into `out`, reusing its room.
    void finish_into(std::vector<Neighbor<T>>& out) const {
        out.assign(heap_.begin(), heap_.end());
        out.insert(out.end(), ties_.begin(), ties_.end());
        sort_neighbors(out);
    }

    // The answer: heap and ties together, sorted in the neighbour order.
    std::vector<Neighbor<T>> finish() && {
        std::vector<Neighbor<T>> out = std::move(heap_);
        out.insert(out.end(), ties_.begin(), ties_.end());
        sort_neighbors(out);
        return out;
    }

private:
    void sift_up(std::size_t i) {
        while (i > 0) {
            const std::size_t parent = (i - 1) / 2;
            if (!neighbor_before(heap_[parent], heap_[i])) break;  // an equal parent stops it
            std::swap(heap_[parent], heap_[i]);
            i = parent;
        }
    }
    void sift_down(std::size_t i) {
        const std::size_t n = heap_.size();
        for (;;) {
            std::size_t largest = i;
            const std::size_t l = 2 * i + 1, r = l + 1;
            if (l < n && neighbor_before(heap_[largest], heap_[l])) largest = l;
            if (r < n && neighbor_before(heap_[largest], heap_[r])) largest = r;
            if (largest == i) return;
            std::swap(heap_[i], heap_[largest]);
            i = largest;
        }
    }

    std::vector<Neighbor<T>> heap_;
    std::vector<Neighbor<T>> ties_;
    std::size_t k_;
    T kth_ = std::numeric_limits<T>::infinity();
};

template <class T>
std::vector<Neighbor<T>> finish_neighbors(KnnHeap<T>&& heap) {
    return std::move(heap).finish();
}

// The first min(k, length) entries of a sorted list plus every further entry
// tied with the last of them where that one is a number (k >= 1); at +inf
// or NaN the first k alone, as KnnHeap keeps them. A list holding the M
// nearest with ties answers every k <= M exactly as a fresh search would.
template <class T>
std::vector<Neighbor<T>> knn_with_ties(std::size_t k, const std::vector<Neighbor<T>>& list) {
    if (list.empty() || k == 0) return {};
    std::size_t end = std::min(k, list.size());
    const T kth = list[end - 1].distance;
    if (std::isfinite(kth))
        while (end < list.size() && distance_tied(list[end].distance, kth)) ++end;
    return std::vector<Neighbor<T>>(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(end));
}

// A min-heap in the neighbour order: the nearest entry (then the smallest
// index) leaves first.
template <class T>
class NeighborQueue {
public:
    bool empty() const { return heap_.empty(); }
    std::size_t size() const { return heap_.size(); }
    const Neighbor<T>& front() const { return heap_.front(); }
    void clear() { heap_.clear(); }
    void push(Neighbor<T> entry) {
        heap_.push_back(entry);
        std::push_heap(heap_.begin(), heap_.end(), after);
    }
    std::optional<Neighbor<T>> pop_nearest() {
        if (heap_.empty()) return std::nullopt;
        std::pop_heap(heap_.begin(), heap_.end(), after);
        Neighbor<T> out = heap_.back();
        heap_.pop_back();
        return out;
    }

private:
    static bool after(const Neighbor<T>& a, const Neighbor<T>& b) { return neighbor_before(b, a); }
    std::vector<Neighbor<T>> heap_;
};

template <class T>
std::optional<Neighbor<T>> pop_nearest(NeighborQueue<T>& queue) {
    return queue.pop_nearest();
}

// A min-heap keyed by a lower bound alone, used by the best-first tree walks.
// Entries with equal bounds leave in the order this exact procedure gives,
// which the cursors' results depend on: push moves the entry up while its
// bound is strictly below its parent's; removing the top carries the last
// entry's hole down to the bottom along the child with the smaller bound (the
// right child on equal bounds), then moves the last entry up from there.
// `Entry` has a member `bound`; NaN bounds order after every number.
template <class Entry>
class BoundHeap {
public:
    bool empty() const { return heap_.empty(); }
    std::size_t size() const { return heap_.size(); }
    const Entry& front() const { return heap_.front(); }
    void clear() { heap_.clear(); }

    void push(const Entry& e) {
        heap_.push_back(e);
        sift_up(heap_.size() - 1, e);
    }

    std::optional<Entry> pop() {
        if (heap_.empty()) return std::nullopt;
        Entry last = heap_.back();
        heap_.pop_back();
        if (heap_.empty()) return last;
        Entry result = heap_.front();
        const std::size_t n = heap_.size();
        std::size_t hole = 0;
        for (;;) {
            const std::size_t l = 2 * hole + 1, r = l + 1;
            if (r < n) {
                const std::size_t child = distance_before(heap_[l].bound, heap_[r].bound) ? l : r;
                heap_[hole] = heap_[child];
                hole = child;
            } else {
                if (l < n) {
                    heap_[hole] = heap_[l];
                    hole = l;
                }
                break;
            }
        }
        sift_up(hole, last);
        return result;
    }

private:
    void sift_up(std::size_t hole, const Entry& e) {
        while (hole > 0) {
            const std::size_t parent = (hole - 1) / 2;
            if (!distance_before(e.bound, heap_[parent].bound)) break;
            heap_[hole] = heap_[parent];
            hole = parent;
        }
        heap_[hole] = e;
    }
    std::vector<Entry> heap_;
};

}  // namespace vorq
