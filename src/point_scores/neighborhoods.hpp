// The neighbourhoods of all points of a per-point scoring call (an outlier
// detector, an intrinsic-dimensionality estimate): one search of the
// caller's index per point, run on the pool, answered in point order. It
// sits below both families, since outlier detectors build on the
// estimators.
#pragma once

#include <cstddef>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <optional>
#include <span>
#include <vector>

#include "core/blocks.hpp"
#include "core/data.hpp"
#include "core/error.hpp"
#include "core/interrupt.hpp"
#include "core/memory.hpp"
#include "core/parallel.hpp"
#include "math/distance.hpp"
#include "search/index/index_variant.hpp"

namespace vorq {

// The searches of one detector call: the index, and the rows (contiguous)
// and metric that every query refers to by row number. A kd-tree answers
// from its own copy, with the call's metric (search_knn).
template <class T>
struct OutlierSearch {
    const SearchIndexVariant* index = nullptr;
    MatrixView<T> data;
    const Distance<T>* metric = nullptr;

    std::size_t n_points() const { return data.n_rows; }
    SearchQuery<T> query(std::size_t i) const {
        SearchQuery<T> q;
        q.data = data;
        q.metric = metric;
        q.index = i;
        return q;
    }
    // The k nearest rows to row i, its own included, with every tie of the
    // k-th distance; every row within `radius` of row i.
    std::vector<Neighbor<T>> knn(std::size_t i, std::size_t k) const {
        return search_knn<T>(*index, query(i), k);
    }
    std::vector<Neighbor<T>> range(std::size_t i, T radius) const {
        return search_range<T>(*index, query(i), radius);
    }
    // The order in which to visit the points: the tree's (neighbours one
    // after another, so their search paths stay in cache), else empty for
    // row order. No result may depend on it.
    std::span<const std::uint32_t> visiting_order() const {
        const auto* typed = std::get_if<SearchIndexData<T>>(index);
        if (typed == nullptr || n_points() != typed->n_rows) return {};
        return vorq::visiting_order(*typed);
    }
};

// body(i) for every point on the pool, visited in the search's order.
template <class T, class F>
void for_each_point(const OutlierSearch<T>& search, F&& body) {
    const std::span<const std::uint32_t> order = search.visiting_order();
    parallel_for(search.n_points(), [&](std::size_t s) { body(order.empty() ? s : order[s]); });
}

// one(i) -> Result<R> for every point on the pool, visited in the search's
// order and stored by point number. Each point first tests the stop request
// ("interrupted"); on a stop the error of the smallest failed point is
// returned, whatever the schedule. A stop during the output's fill throws
// Interrupted.
template <class R, class T, class F>
Result<std::vector<R>> map_points(const OutlierSearch<T>& search, F&& one) {
    const std::size_t n = search.n_points();
    const std::span<const std::uint32_t> order = search.visiting_order();
    // Zeroed in polled blocks: at hundreds of millions of points the fill
    // alone is a second of page faults, before the first point's test.
    std::vector<R> out = zeroed_vector_polled<R>(n, &throw_if_interrupted);
    std::atomic<bool> stopped{false};
    std::mutex error_mutex;
    std::size_t failed_at = n;
    std::string error;
    auto fail = [&](std::size_t i, std::string text) {
        std::lock_guard<std::mutex> lock(error_mutex);
        if (i < failed_at) {
            failed_at = i;
            error = std::move(text);
        }
        stopped.store(true, std::memory_order_relaxed);
    };
    parallel_for(n, [&](std::size_t s) {
        if (stopped.load(std::memory_order_relaxed)) return;
        const std::size_t i = order.empty() ? s : order[s];
        if (interrupt_flag_set() || cancel_requested()) return fail(i, kInterrupted);
        Result<R> r = one(i);
        if (!r) return fail(i, std::move(r).error());
        out[i] = std::move(r).value();
    });
    if (stopped.load()) return error_text(std::move(error));
    return out;
}

// List i belongs to point i, in the neighbour order of the search answer.
template <class T>
using NeighborList = std::vector<Neighbor<T>>;
template <class T>
using NeighborhoodTable = std::vector<NeighborList<T>>;

// Lists of a detector's tables freed between two stop tests (see
// release_elements_polled): a few milliseconds of frees where the lists lie
// scattered over the heap.
inline constexpr std::size_t kListsPerPoll = std::size_t{1} << 12;

template <class T>
struct KnnWithKdist {
    NeighborList<T> neighbors;
    T k_distance;  // distance of the last entry, 0 for an empty list
};

// Point i's `query_k` nearest rows (ties included). With `include_self`
// false the point's own entries are removed and the list is cut to `keep_k`
// entries (ties beyond the cut are dropped); with it true the answer stays
// whole.
template <class T>
NeighborList<T> knn_list(const OutlierSearch<T>& search, std::size_t i, std::size_t query_k,
                         bool include_self, std::size_t keep_k);

// knn_list of every point. Each point first tests the stop request and
// checks it again after its search; the call then fails with "interrupted".
template <class T>
Result<NeighborhoodTable<T>> knn_neighborhoods(const OutlierSearch<T>& search,
                                               std::size_t query_k, bool include_self,
                                               std::size_t keep_k);
// The same lists as neighbour indices only.
template <class T>
Result<std::vector<std::vector<std::uint64_t>>> knn_neighbor_ids(const OutlierSearch<T>& search,
                                                                 std::size_t query_k,
                                                                 bool include_self,
                                                                 std::size_t keep_k);
// The same lists with each point's k-distance.
template <class T>
Result<std::vector<KnnWithKdist<T>>> knn_neighborhoods_with_kdist(const OutlierSearch<T>& search,
                                                                  std::size_t query_k,
                                                                  bool include_self,
                                                                  std::size_t keep_k);
// Every row within `radius` (inclusive) of each point, the point itself
// removed unless `include_self`; never cut.
template <class T>
Result<NeighborhoodTable<T>> range_neighborhoods(const OutlierSearch<T>& search, T radius,
                                                 bool include_self);

}  // namespace vorq
