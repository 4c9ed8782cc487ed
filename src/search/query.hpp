// One query of the neighbour searches: an explicit point, or a row of the
// indexed data named by its row number, together with that data and the
// metric the index was built with.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "core/data.hpp"
#include "core/error.hpp"
#include "math/distance.hpp"

namespace vorq {

// Row i of indexed data whose rows are contiguous runs.
template <class T>
inline std::span<const T> indexed_row(const MatrixView<T>& data, std::size_t i) {
    VORQ_ASSERT(i < data.n_rows, "assertion failed: index < dim");
    return data.row(i);
}

// `M` is the metric interface the search needs: `Distance<T>` for the
// vantage-point and cover trees, `KdDistance<T>` for the kd-tree.
template <class T, class M>
struct BasicSearchQuery {
    // The query point; absent means row `index` of `data`.
    std::optional<std::span<const T>> point;
    // The indexed data; every row must be one contiguous run.
    MatrixView<T> data;
    const M* metric = nullptr;
    // The query's own row number (also the key of cached neighbour lists).
    std::uint64_t index = 0;
    // An absolute error every distance the search compares may carry beyond
    // the relative rounding its slack allows for: distances that cancel near
    // zero (one minus a cosine, differences of square roots) keep no
    // relative accuracy there, so pruning allows this much more.
    T distance_error = T(0);

    std::span<const T> query_point() const {
        if (point) return *point;
        return indexed_row(data, static_cast<std::size_t>(index));
    }
    std::span<const T> row(std::size_t i) const { return indexed_row(data, i); }
    // Checked once per search: rows are read as runs of n_cols values.
    void require_contiguous_rows() const {
        VORQ_ASSERT(data.is_row_contiguous(), "indexed data rows must be contiguous");
    }
};

template <class T>
using SearchQuery = BasicSearchQuery<T, Distance<T>>;

}  // namespace vorq
