/*
 * Measures every query row against all data rows, one parallel task per query, and keeps, sorts
 * and optionally strips the hits within each task.
 */
#include "search/linear_scan.hpp"

#include <algorithm>

#include "core/parallel.hpp"

namespace vorq {

template <class T>
Result<std::vector<std::vector<Neighbor<T>>>> linear_scan_radius_search(
    const MatrixView<T>& queries, const DenseMatrix<T>& data, const Distance<T>& metric, T radius,
    bool exclude_self) {
    using List = std::vector<Neighbor<T>>;
    const std::size_t n = data.n_rows();
    return try_parallel_map<List>(queries.n_rows, [&](std::size_t r) -> Result<List> {
        // Local to the call, so rows running in parallel share no buffer.
        std::vector<T> query(queries.n_cols);
        detail::copy_view_row(queries, r, std::span<T>(query));
        List list;
        for (std::size_t i = 0; i < n; ++i) {
            const T d = metric.distance(query, data.row(i));
            // A NaN distance fails this test, so it never enters the list.
            if (d <= radius) list.push_back({d, i});
        }
        sort_neighbors(list);
        // Matches by row number, not distance: if rows 2 and 5 are both hits for query 2, only 2
        // goes, even when they are duplicates.
        if (exclude_self)
            list.erase(std::remove_if(list.begin(), list.end(),
                                      [r](const Neighbor<T>& e) { return e.index == r; }),
                       list.end());
        return list;
    });
}

// The template body lives in this source file, so other units can link only the element types
// instantiated here.
template Result<std::vector<std::vector<Neighbor<float>>>> linear_scan_radius_search<float>(
    const MatrixView<float>&, const DenseMatrix<float>&, const Distance<float>&, float, bool);
template Result<std::vector<std::vector<Neighbor<double>>>> linear_scan_radius_search<double>(
    const MatrixView<double>&, const DenseMatrix<double>&, const Distance<double>&, double, bool);

}  // namespace vorq
