// HDBSCAN over a search index: core distances from k-nearest queries, and
// five ways of finding the minimum spanning tree of the mutual-reachability
// graph with nearest-first cursors. A cursor returns points in plain
// distance; since mutual reachability max(d, core(p), core(q)) is never
// below max(d, core(p)), a point's search can stop once its best candidate
// is no larger than max(cursor lower bound, core(p)). Every construction
// returns n - 1 merges: what the searches leave apart is joined at +inf.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "cluster/hierarchical/merge_history.hpp"
#include "cluster/hierarchical/single_link_index.hpp"
#include "core/error.hpp"
#include "search/index/index_variant.hpp"

namespace vorq {

// Each point's distance to its min_points-th nearest indexed point, itself
// counted (min_points >= 1); +inf for every point but a NaN row when n <
// min_points (one neighbour asked); a NaN distance counted as +inf (see
// core_distance_from). The queries run on the pool; the interrupt text
// ends it.
template <class T>
Result<std::vector<T>> compute_core_distances_with_index(const SearchIndexVariant& index,
                                                         const MatrixView<T>& rows,
                                                         const Distance<T>& metric,
                                                         std::size_t min_points);

// The constructions; `core` holds input.rows.n_rows >= 1 values and
// n < 2^31. Buffered needs slack >= 1; lazy buffered reads slack as the
// number of candidates fetched beyond the first certain one.
template <class T>
Result<MergeHistory<T>> buffered_search_hdbscan(const IndexSearchInput<T>& input,
                                                const std::vector<T>& core, std::uint64_t slack);
template <class T>
Result<MergeHistory<T>> lazy_buffered_search_hdbscan(const IndexSearchInput<T>& input,
                                                     const std::vector<T>& core,
                                                     std::uint64_t slack);
template <class T>
Result<MergeHistory<T>> restarting_search_hdbscan(const IndexSearchInput<T>& input,
                                                  const std::vector<T>& core);
template <class T>
Result<MergeHistory<T>> boruvka_searchers_hdbscan(const IndexSearchInput<T>& input,
                                                  const std::vector<T>& core);
template <class T>
Result<MergeHistory<T>> heap_of_searchers_hdbscan(const IndexSearchInput<T>& input,
                                                  const std::vector<T>& core);

}  // namespace vorq
