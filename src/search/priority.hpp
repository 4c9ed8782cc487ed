// Incremental nearest-first search: a cursor that hands out the points of a
// tree one at a time within an upper and an optional lower distance limit,
// optionally skipping the points a component filter rejects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>

#include "search/neighbors.hpp"
#include "search/query.hpp"

namespace vorq {

// Points to skip (typically those of the query's own cluster). Both
// operations may update the filter's own state (path compression, caches),
// never the cursor's. all_rejected is always handed the complete point list
// of one tree node, its first point first, so an answer may be cached per
// first point.
class ComponentFilter {
public:
    virtual ~ComponentFilter() = default;
    virtual bool all_rejected(std::span<const std::uint32_t> points) = 0;
    virtual bool rejects(std::size_t point) = 0;
};

template <class T>
struct PriorityHit {
    std::size_t point;
    T distance;
    friend bool operator==(const PriorityHit&, const PriorityHit&) = default;
};

// The cursor contract (one query on one thread; the tree is shared read
// only and must outlive the cursor):
// - reset: forget the query's progress; limits max = +infinity, min = 0.
// - restart(max, min): reset, then set both limits.
// - next: a point not returned since the last reset with distance d <= max
//   and (min = 0 or d >= min); none when no such point remains. NaN
//   distances are never returned.
// - next_filtered: the same, never returning a point the filter rejects.
// - lower_bound: no point still to come has a smaller computed distance
//   (for metric distances, whose rounded values break the triangle
//   inequality by a few units in the last place: the bound allows for it,
//   since callers resume a later search from it as the lower limit);
//   +infinity when nothing can come.
// - set_max: lower the upper limit; parts that cannot qualify are dropped.
template <class T>
class PrioritySearcher {
public:
    virtual ~PrioritySearcher() = default;
    virtual void reset() = 0;
    virtual void restart(T max, T min) = 0;
    virtual std::optional<PriorityHit<T>> next(const SearchQuery<T>& query) = 0;
    virtual std::optional<PriorityHit<T>> next_filtered(const SearchQuery<T>& query,
                                                        ComponentFilter& filter) = 0;
    virtual T lower_bound() const = 0;
    virtual void set_max(T max) = 0;
};

// The queue of a best-first cursor (and of a tree's k-nearest walk): parts
// of a tree, each keyed by its own bound net of its own rounding slack (see
// net_of_slack), so the front is below every computed distance still to come
// from them. A far row's part, whose slack is as large as its distance, then
// blunts no other part's bound: one slack taken from every bound, the
// largest queued, would leave the parts near a query unprunable once two far
// rows share a subtree, and every search that resumes from lower_bound
// quadratic. `Entry` has a member `bound`, never NaN (net_of_slack gives none).
template <class Entry>
class CursorQueue {
public:
    using Bound = decltype(Entry::bound);

    bool empty() const { return heap_.empty(); }
    const Entry& front() const { return heap_.front(); }
    void clear() { heap_.clear(); }

    // +infinity when nothing is queued.
    Bound lower_bound() const {
        return heap_.empty() ? std::numeric_limits<Bound>::infinity() : heap_.front().bound;
    }
    // Queues e unless its bound exceeds `max`.
    void offer(const Entry& e, Bound max) {
        if (!(e.bound > max)) heap_.push(e);
    }
    // The entry of the least bound; none once that exceeds `max`, when
    // every entry goes (none can hold a distance within it).
    std::optional<Entry> take(Bound max) {
        std::optional<Entry> top = heap_.pop();
        if (top && top->bound > max) {
            heap_.clear();
            return std::nullopt;
        }
        return top;
    }
    // Drops every entry once the least bound exceeds `max`.
    void drop_beyond(Bound max) {
        if (!heap_.empty() && heap_.front().bound > max) heap_.clear();
    }

private:
    BoundHeap<Entry> heap_;
};

// How a cursor measures: with the query's own metric, or always as the
// Euclidean distance (the square root of the squared Euclidean kernel).
enum class CursorDistance : std::uint8_t { query_metric, euclidean };

}  // namespace vorq
