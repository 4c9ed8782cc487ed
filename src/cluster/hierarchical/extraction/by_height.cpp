/*
 * Cuts a merge history at a height by counting the leading merges to keep and handing that count
 * to labels_after_merges.
 */
#include "cluster/hierarchical/extraction/by_height.hpp"

#include "cluster/hierarchical/extraction/by_number_of_clusters.hpp"

namespace vorq {

template <class T>
std::vector<std::uint64_t> cut_by_height(const MergeHistory<T>& history, T threshold) {
    const std::span<const T> h = history.heights();
    // Heights 1, 5, 2, 6 with threshold 4 give m = 3.
    std::size_t m = h.size();
    while (m > 0 && h[m - 1] >= threshold) --m;
    return labels_after_merges(history, h.size() + 1, m);
}

#define VORQ_INSTANTIATE(T, ...) template std::vector<std::uint64_t> cut_by_height<T>(const MergeHistory<T>&, T);
VORQ_HIERARCHICAL_TYPES(VORQ_INSTANTIATE)
#undef VORQ_INSTANTIATE

}  // namespace vorq
