// The checks of functions that walk a search index with priority cursors
// measured in the call's metric (single link and HDBSCAN over an index).
#pragma once

#include <string>

#include "binding/errors.hpp"
#include "search/tree_distance.hpp"
#include "search_index.hpp"

namespace vorq::py {

// Metrics whose tree prunes with a transform of the metric (or not at all):
// a priority cursor over such a tree does not return points nearest first
// in the metric itself. "sqeuclidean" is the exception the searchers handle:
// its tree is a Euclidean one, searched in Euclidean distances and squared.
inline bool cursor_orders(Metric m) {
    return m == Metric::sqeuclidean || prune_map_of(m) == PruneMap::identity;
}

// ValueError when a cursor over `built` cannot order points by `metric`;
// `what` names the method, `fallback` the function to use instead.
template <class T>
void require_ordering_cursor(const SearchIndexData<T>& built, Metric metric, const char* what,
                             const char* fallback) {
    if (!cursor_orders(metric)) {
        throw value_error(std::string("argument 'distance': ") + what + " cannot use '" +
                          metric_name(metric) +
                          "': the index's tree does not order points by that distance; use " +
                          fallback + " for it");
    }
    if (!built.tree_answers) {
        throw value_error(std::string("argument 'index': a row of data breaks the condition under "
                                      "which '") +
                          metric_name(metric) +
                          "' is a metric (negative values), so the index "
                          "cannot order points by it; use " +
                          fallback + " for this data");
    }
}

}  // namespace vorq::py
