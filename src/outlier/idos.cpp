/*
 * Computes a score per point in two passes over one search. The first fills a vector with an
 * intrinsic dimensionality for each point; the second combines a point's own entry with those of
 * its neighbours. The first pass must be complete before the second starts, because a point may
 * read the entry of any other.
 */
#include "outlier/idos.hpp"

#include <optional>
#include <string>

#include "core/interrupt.hpp"
#include "core/parallel.hpp"

namespace vorq {

template <class T>
Result<std::vector<double>> idos_point_scores(const OutlierSearch<T>& search,
                                              const std::vector<double>& ids, std::uint64_t k_r) {
    const std::size_t query_k = static_cast<std::size_t>(k_r);
    // With k_r = 1 this is 0, so the lists are empty and the scores are all 0.
    const std::size_t keep = static_cast<std::size_t>(k_r - 1);
    return try_parallel_map<double>(search.n_points(), [&](std::size_t p) -> Result<double> {
        NeighborList<T> list = knn_list(search, p, query_k, false, keep);
        if (std::optional<std::string> stop = check_interrupt()) return error_text(std::move(*stop));
        double sum = 0.0;
        for (const Neighbor<T>& o : list) {
            VORQ_ASSERT(o.index < ids.size(), "neighbour index beyond the ID vector");
            const double id = ids[static_cast<std::size_t>(o.index)];
            // An ID of 0 would add an infinite term; it is left out here but still counts in the
            // divisor below.
            if (id > 0.0) sum = sum + 1.0 / id;
        }
        VORQ_ASSERT(p < ids.size(), "point index beyond the ID vector");
        const double own = ids[p];
        // The negated test also turns a NaN ID into a score of 0.
        if (list.empty() || !(own > 0.0)) return 0.0;
        // Own ID 4 with neighbour IDs 2, 4 and 0 gives (0.5 + 0.25) * 4 / 3 = 1.
        return (sum * own) / static_cast<double>(list.size());
    });
}

template <class T>
Result<OutlierResult<double>> idos_scores(IdEstimator estimator, const OutlierSearch<T>& search,
                                          std::uint64_t k_c, std::uint64_t k_r) {
    clear_interrupt_request();
    const std::size_t n = search.n_points();
    if (n == 0) return outlier_result_new(std::vector<double>{}, "IDOS");
    const std::size_t count = static_cast<std::size_t>(k_c + 1);
    // Each ID stands alone, so computing them on the pool changes nothing.
    std::vector<double> ids(n);
    // The run-time estimator becomes a template argument once, outside the loop over the points.
    with_id_estimator(estimator, [&]<IdEstimator E>() {
        for_each_point(search, [&](std::size_t i) {
            throw_if_interrupted();
            ids[i] = usable_estimate(id_estimate<E, T>(search, i, count));
        });
    });
    Result<std::vector<double>> scores = idos_point_scores(search, ids, k_r);
    if (!scores) return error_text(std::move(scores).error());
    return outlier_result_new(std::move(scores).value(), "IDOS");
}

#define VORQ_INSTANTIATE(T)                                                                       \
    template Result<std::vector<double>> idos_point_scores<T>(                                    \
        const OutlierSearch<T>&, const std::vector<double>&, std::uint64_t);                      \
    template Result<OutlierResult<double>> idos_scores<T>(IdEstimator, const OutlierSearch<T>&,   \
                                                          std::uint64_t, std::uint64_t);
// The template bodies live in this source file, so other element types would fail to link.
VORQ_INSTANTIATE(float)
VORQ_INSTANTIATE(double)
#undef VORQ_INSTANTIATE

}  // namespace vorq
