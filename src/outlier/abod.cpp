// Exact ABOD and FastABOD: the angle statistic of every point over all
// other points, or over its k nearest neighbours.
#include <algorithm>
#include <numeric>
#include <utility>

#include "core/parallel.hpp"
#include "outlier/angle.hpp"
#include "outlier/angle_statistic.hpp"
#include "outlier/detectors.hpp"

namespace vorq {

// Scores each point by the angles at which it sees pairs of candidate points. abod offers every
// row as a candidate, while fast_abod first runs a neighbour search and offers only the rows it
// found. Both then take the same path: with_angle_arithmetic supplies the compile-time mode P, one
// AngleRows is built for the whole data set, and a per-point phase scores each row with reusable
// scratch.
template <class T>
OutlierResult<T> abod(const MatrixView<T>& data, const PolynomialKernel<T>& kernel) {
    const std::size_t n = data.n_rows;
    // Every row is a candidate; the statistic skips the point itself.
    std::vector<std::size_t> all(n);
    std::iota(all.begin(), all.end(), std::size_t{0});
    std::vector<T> scores = with_angle_arithmetic(kernel, [&]<unsigned P>(AngleArithmetic<T, P> how) {
        const AngleRows<T, P> rows(data, how);
        return detail::per_point_phase_with<AngleScratch<T>>(n, [&](std::size_t i, AngleScratch<T>& scratch) {
            return in_unit(angle_score(rows, i, all, scratch));
        });
    });
    OutlierResult<T> r = outlier_result_new(std::move(scores), "ABOD");
    // A point outside the bulk sees the others within a narrow range of angles, so low values mark
    // outliers.
    r.ascending = true;
    return r;
}

template <class T>
Result<OutlierResult<T>> fast_abod(const OutlierSearch<T>& search, std::uint64_t k,
                                   const PolynomialKernel<T>& kernel) {
    const std::size_t n = search.n_points();
    // A point has at most n - 1 others: n = 5 with k = 10 gives 4. The zero test keeps n - 1 from
    // wrapping.
    const std::size_t keff = n == 0 ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(k, n - 1));
    std::vector<T> scores;
    // An angle needs two neighbours, so below that every score is infinity and no search runs.
    if (keff < 2) {
        scores.assign(n, std::numeric_limits<T>::infinity());
    } else {
        auto table = knn_neighborhoods(search, keff + 1, false, keff);
        if (!table) return error_text(std::move(table).error());
        const NeighborhoodTable<T>& lists = table.value();
        // The neighbours come from the data as given, the angles from rows
        // in each point's unit.
        scores = with_angle_arithmetic(kernel, [&]<unsigned P>(AngleArithmetic<T, P> how) {
            const AngleRows<T, P> rows(search.data, how);
            return detail::per_point_phase_with<AngleScratch<T>>(n, [&](std::size_t i, AngleScratch<T>& scratch) {
                std::vector<std::size_t>& candidates = scratch.candidates;
                // The scratch still holds an earlier point's neighbours; clearing drops them but
                // keeps the capacity.
                candidates.clear();
                for (const Neighbor<T>& o : lists[i]) candidates.push_back(static_cast<std::size_t>(o.index));
                return in_unit(angle_score(rows, i, candidates, scratch));
            });
        });
        // Only now, because lists refers into the table during scoring.
        release_elements_polled(kListsPerPoll, table.value());
    }
    OutlierResult<T> r = outlier_result_new(std::move(scores), "FastABOD");
    r.ascending = true;
    return r;
}

// The template bodies live in this source file, so other units can link only these float and
// double forms.
template OutlierResult<float> abod(const MatrixView<float>&, const PolynomialKernel<float>&);
template OutlierResult<double> abod(const MatrixView<double>&, const PolynomialKernel<double>&);
template Result<OutlierResult<float>> fast_abod(const OutlierSearch<float>&, std::uint64_t,
                                                const PolynomialKernel<float>&);
template Result<OutlierResult<double>> fast_abod(const OutlierSearch<double>&, std::uint64_t,
                                                 const PolynomialKernel<double>&);

}  // namespace vorq
