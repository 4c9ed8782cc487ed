/*
 * Turns index searches into per-point neighbourhood data: whole lists, bare row numbers, lists
 * with the distance of their last entry, or all rows within a radius. Each table function hands a
 * search step and a finishing step to per_point, which runs them through map_points and drops the
 * answer if a stop has been requested meanwhile. The three k-nearest variants share knn_list and
 * differ just in the finishing step, so their neighbours agree for equal arguments.
 */
#include "point_scores/neighborhoods.hpp"

#include <optional>
#include <string>
#include <utility>

#include "core/interrupt.hpp"
#include "core/parallel.hpp"

namespace vorq {
namespace {

// One search per point through map_points; `finish` turns a list into the
// point's entry once the search has passed the interrupt check.
template <class R, class T, class Search, class Finish>
Result<std::vector<R>> per_point(const OutlierSearch<T>& search, Search&& one, Finish&& finish) {
    // Both callables run on several pool threads at once, so they may read the captured search but
    // must not change shared state.
    return map_points<R>(search, [&](std::size_t i) -> Result<R> {
        NeighborList<T> list = one(i);
        if (std::optional<std::string> stop = check_interrupt()) return error_text(std::move(*stop));
        return finish(std::move(list));
    });
}

}  // namespace

// The own row takes one place in the answer, so a caller that wants k others asks for query_k = k
// + 1 and keep_k = k. With k = 3, a tie at the fourth distance can give 5 entries; removing the
// own row leaves 4, and the cut leaves 3.
template <class T>
NeighborList<T> knn_list(const OutlierSearch<T>& search, std::size_t i, std::size_t query_k,
                         bool include_self, std::size_t keep_k) {
    NeighborList<T> list = search.knn(i, query_k);
    if (!include_self) {
        // Matching by row number rather than by zero distance keeps duplicates of the point as
        // neighbours.
        std::erase_if(list, [i](const Neighbor<T>& e) { return e.index == i; });
        // The size test matters because resize would otherwise pad a short list with made-up
        // entries. Removal keeps the order, so the cut takes entries from the end.
        if (list.size() > keep_k) list.resize(keep_k);
    }
    return list;
}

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
            // Read before the list is moved into the result, since the moved-from list no longer
            // has a last entry to ask.
            const T kdist = list.empty() ? T(0) : list.back().distance;
            return KnnWithKdist<T>{std::move(list), kdist};
        });
}

template <class T>
Result<NeighborhoodTable<T>> range_neighborhoods(const OutlierSearch<T>& search, T radius,
                                                 bool include_self) {
    // There is no cut here, so list lengths vary by point, and a list is empty when no other row
    // lies within the radius.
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

// The template bodies live in this source file, so other sources can link only against the element
// types instantiated here.
#define VORQ_INSTANTIATE(T)                                                                       \
    template NeighborList<T> knn_list<T>(const OutlierSearch<T>&, std::size_t, std::size_t, bool,  \
                                         std::size_t);                                             \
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
