#include "point_scores/neighborhoods.hpp"

#include <atomic>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "core/interrupt.hpp"
#include "core/parallel.hpp"

namespace vorq {
namespace {

template <class T>
NeighborList<T> knn_list(const OutlierSearch<T>& search, std::size_t i, std::size_t query_k,
                         bool include_self, std::size_t keep_k) {
    NeighborList<T> list = search.knn(i, query_k);
    if (!include_self) {
        std::erase_if(list, [i](const Neighbor<T>& e) { return e.index == i; });
        if (list.size() > keep_k) list.resize(keep_k);
    }
    return list;
}

// One search per point on the pool; `finish` turns a finished list into the
// point's entry once the search has passed the interrupt check. Points are
// searched in the tree's order (neighbouring points one after another, so
// their paths stay in cache) and stored by point number; on a stop the
// error of the smallest failed point is returned, whatever the schedule.
template <class R, class T, class Search, class Finish>
Result<std::vector<R>> per_point(const OutlierSearch<T>& search, Search&& one, Finish&& finish) {
    const std::size_t n = search.n_points();
    const std::span<const std::uint32_t> order = search.visiting_order();
    std::vector<std::optional<R>> slots(n);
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
        NeighborList<T> list = one(i);
        if (std::optional<std::string> stop = check_interrupt()) return fail(i, std::move(*stop));
        slots[i].emplace(finish(std::move(list)));
    });
    if (stopped.load()) return error_text(std::move(error));
    std::vector<R> out;
    out.reserve(n);
    for (std::optional<R>& slot : slots) out.push_back(std::move(*slot));
    return out;
}

}  // namespace

template <class T>
Result<NeighborhoodTable<T>> knn_neighborhoods(const OutlierSearch<T>& search,
                                               std::size_t query_k, bool include_self,
                                               std::size_t keep_k) {
    return per_point<NeighborList<T>>(
        search, [&](std::size_t i) { return knn_list(search, i, query_k, include_self, keep_k); },
        [](NeighborList<T>&& list) { return std::move(list); });
}

template <class T>
Result<std::vector<std::vector<std::uint64_t>>> knn_neighbor_ids(const OutlierSearch<T>& search,
                                                                 std::size_t query_k,
                                                                 bool include_self,
                                                                 std::size_t keep_k) {
    return per_point<std::vector<std::uint64_t>>(
        search, [&](std::size_t i) { return knn_list(search, i, query_k, include_self, keep_k); },
        [](NeighborList<T>&& list) {
            std::vector<std::uint64_t> ids(list.size());
            for (std::size_t j = 0; j < list.size(); ++j) ids[j] = list[j].index;
            return ids;
        });
}

template <class T>
Result<std::vector<KnnWithKdist<T>>> knn_neighborhoods_with_kdist(const OutlierSearch<T>& search,
                                                                  std::size_t query_k,
                                                                  bool include_self,
                                                                  std::size_t keep_k) {
    return per_point<KnnWithKdist<T>>(
        search, [&](std::size_t i) { return knn_list(search, i, query_k, include_self, keep_k); },
        [](NeighborList<T>&& list) {
            const T kdist = list.empty() ? T(0) : list.back().distance;
            return KnnWithKdist<T>{std::move(list), kdist};
        });
}

template <class T>
Result<NeighborhoodTable<T>> range_neighborhoods(const OutlierSearch<T>& search, T radius,
                                                 bool include_self) {
    return per_point<NeighborList<T>>(
        search,
        [&](std::size_t i) {
            NeighborList<T> list = search.range(i, radius);
            if (!include_self)
                std::erase_if(list, [i](const Neighbor<T>& e) { return e.index == i; });
            return list;
        },
        [](NeighborList<T>&& list) { return std::move(list); });
}

#define VORQ_INSTANTIATE(T)                                                                       \
    template Result<NeighborhoodTable<T>> knn_neighborhoods<T>(const OutlierSearch<T>&,            \
                                                               std::size_t, bool, std::size_t);    \
    template Result<std::vector<std::vector<std::uint64_t>>> knn_neighbor_ids<T>(                 \
        const OutlierSearch<T>&, std::size_t, bool, std::size_t);                                  \
    template Result<std::vector<KnnWithKdist<T>>> knn_neighborhoods_with_kdist<T>(                \
        const OutlierSearch<T>&, std::size_t, bool, std::size_t);                                  \
    template Result<NeighborhoodTable<T>> range_neighborhoods<T>(const OutlierSearch<T>&, T, bool);
VORQ_INSTANTIATE(float)
VORQ_INSTANTIATE(double)
#undef VORQ_INSTANTIATE

}  // namespace vorq
