// The one query every density algorithm makes: the eps-neighbourhood of a
// data row, answered by the call's index.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "cluster/density/density.hpp"
#include "core/interrupt.hpp"
#include "core/memory.hpp"
#include "search/neighbors.hpp"
#include "search/query.hpp"

namespace vorq::density {

template <class T>
std::vector<Neighbor<T>> neighbourhood(const DensityInput<T>& in, std::size_t row) {
    const SearchQuery<T> query{std::nullopt, in.rows, &in.metric, row};
    return search_range(in.index, query, in.eps);
}

// A neighbour index beyond the data means an index built over other rows;
// the entries rule that out, so reaching it is a bug.
inline std::size_t checked_point(std::uint64_t index, std::size_t n) {
    VORQ_ASSERT(index < n, "index out of bounds: the neighbour lies outside the data");
    return static_cast<std::size_t>(index);
}

// The order in which to query every point of the data: the index's own
// order where it has one (queries of neighbouring points then share the
// cached paths of the tree), else row order.
template <class T>
std::vector<std::size_t> query_order(const DensityInput<T>& in) {
    const std::size_t n = in.rows.n_rows;
    std::span<const std::uint32_t> tree;
    if (const auto* index = std::get_if<SearchIndexData<T>>(&in.index)) tree = visiting_order(*index);
    if (tree.size() == n)
        return vector_polled<std::size_t>(n, &throw_if_interrupted, [&](std::size_t s) -> std::size_t { return tree[s]; });
    return vector_polled<std::size_t>(n, &throw_if_interrupted, [](std::size_t s) { return s; });
}

template <class T>
void require_radius(T eps) {
    VORQ_ASSERT(eps >= T(0), "eps must be non-negative");
}

inline void require_min_points(std::uint64_t min_points) {
    VORQ_ASSERT(min_points > 0, "min_points must be greater than 0");
}

}  // namespace vorq::density
