// The two layouts of pairwise distances and the parallel fills that compute
// them from data rows.
//
// Condensed order: the strictly lower triangle row by row, (1,0), (2,0),
// (2,1), (3,0), ...; pair (i, j) sits at m(m-1)/2 + l with m = max(i, j) and
// l = min(i, j). (This is not SciPy's upper-triangle order.)
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/data.hpp"
#include "core/error.hpp"
#include "core/finite.hpp"
#include "core/memory.hpp"
#include "math/distance.hpp"

namespace vorq {

// Position of the pair (i, j), i != j, in condensed order.
inline std::size_t condensed_index(std::size_t i, std::size_t j) {
    const std::size_t m = i > j ? i : j;
    const std::size_t l = i > j ? j : i;
    return m * (m - 1) / 2 + l;
}

// Number of unordered pairs of n points, n(n-1)/2 (overflow-checked).
std::size_t condensed_length(std::size_t n);

// Runs `allocate`, which allocates a condensed table of n points of
// `element` values; one that does not fit raises MemoryError naming it.
std::string condensed_table_text(std::size_t n, const char* element);
template <class T, class Allocate>
decltype(auto) allocating_condensed_table(std::size_t n, Allocate&& allocate) {
    return naming_allocation(std::forward<Allocate>(allocate),
                             [n] { return condensed_table_text(n, element_type_name<T>()); });
}

template <class T>
struct CondensedDistanceMatrix {
    std::vector<T> values;  // n(n-1)/2 values in condensed order
    std::size_t n = 0;
    // The values are squared distances: linkages on squared distances use
    // them unchanged instead of squaring them again.
    bool squared = false;

    // 0 on the diagonal; a position past the end is an invariant failure.
    T get(std::size_t i, std::size_t j) const {
        if (i == j) return T(0);
        const std::size_t k = condensed_index(i, j);
        VORQ_ASSERT(k < values.size(), "condensed index out of bounds");
        return values[k];
    }
};

// The full n x n table, row-major and exactly symmetric.
template <class T>
struct SquareDistanceMatrix {
    std::vector<T> values;
    std::size_t n = 0;

    T at(std::size_t i, std::size_t j) const { return values[i * n + j]; }
};

// The fills take the n points as a view whose rows are contiguous runs
// (column stride 1; any row stride). Each unordered pair is evaluated once.
//
// Square: element (i, j) and its mirror (j, i) hold distance(row min(i,j),
// row max(i,j)); the diagonal holds distance(row i, row i). `out` has n*n
// values.
template <class T>
void fill_square_distances(const MatrixView<T>& rows, const Distance<T>& distance, std::span<T> out);
template <class T>
SquareDistanceMatrix<T> fill_square_distance_matrix(const MatrixView<T>& rows,
                                                    const Distance<T>& distance);

// What a condensed fill stores for a distance x: (x * x when `square`, else
// x) * scale, in T. The identity by default; the matrix linkages store
// squared and halved or quartered distances (hierarchical clustering).
template <class T>
struct CondensedValueMap {
    bool square = false;
    T scale = T(1);

    bool is_identity() const { return !square && scale == T(1); }
    void apply(T* values, std::size_t count) const {
        if (square)
            for (std::size_t j = 0; j < count; ++j) values[j] = (values[j] * values[j]) * scale;
        else
            for (std::size_t j = 0; j < count; ++j) values[j] = values[j] * scale;
    }
};

// Condensed: position condensed_index(i, j), i > j, holds distance(row i,
// row j) (the larger index first), mapped by `map`. `out` has n(n-1)/2
// values and each row's values are written straight at the row's offset.
// With `first_nan`, the lowest position holding NaN is reported to it.
template <class T>
void fill_condensed_distances(const MatrixView<T>& rows, const Distance<T>& distance,
                              std::span<T> out, CondensedValueMap<T> map = {},
                              FirstPosition* first_nan = nullptr);
template <class T>
std::vector<T> condensed_distances_from_rows(const MatrixView<T>& rows, const Distance<T>& distance);

}  // namespace vorq
