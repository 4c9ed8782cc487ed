// Incremental nearest-first search: a cursor that hands out the points of a
// tree one at a time within an upper and an optional lower distance limit,
// optionally skipping the points a component filter rejects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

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

// How a cursor measures: with the query's own metric, or always as the
// Euclidean distance (the square root of the squared Euclidean kernel).
enum class CursorDistance : std::uint8_t { query_metric, euclidean };

}  // namespace vorq
