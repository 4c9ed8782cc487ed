/*
 * Squares the product of three factors: one over the cluster count, the summed distances to the
 * overall centre over those to the own centroid, and the largest distance between two clusters.
 * Labels are grouped and centroids taken first; the pair scan and the per-cluster sums then both
 * branch on whether a cluster has a centroid. For one without, the noise handling decides what it
 * adds.
 */
#include "core/interrupt.hpp"
#include "evaluation/blocks.hpp"
#include "evaluation/cluster/internal/internal.hpp"

namespace vorq::evaluation {

double pbm_index(const InternalInput& in) {
    const Rows& rows = in.rows;
    const std::size_t n = in.n();
    if (n == 0) return 0.0;
    const LabelGrouping g = group_by_label(in.labels, in.noise_label, in.handling);
    const std::size_t k = g.clusters.size();
    if (k == 0) return 0.0;
    const auto centres = cluster_centroids(rows, g);
    const std::size_t d = rows.n_cols;
    // The overall centre is the mean of every input point, noise included.
    std::vector<double> centre(d, 0.0);
    polled_for(
        n,
        [&](std::size_t i) {
            const std::span<const double> row = rows.row(i);
            for (std::size_t j = 0; j < d; ++j) centre[j] += row[j];
        },
        d);
    for (double& v : centre) v /= static_cast<double>(n);

    const bool singletons = in.handling == NoiseHandling::Singletons;
    double largest = 0.0;
    for (std::size_t i = 0; i < k; ++i) {
        throw_if_interrupted();
        for (std::size_t j = i + 1; j < k; ++j) {
            // Outside Singletons handling, a pair with a centroid-less side adds nothing to the
            // largest distance.
            if (centres[i] && centres[j]) {
                largest = nan_max(largest, distance(*centres[i], *centres[j]));
            } else if (singletons) {
                // Each centroid-less side is its members (one point each here).
                double far = 0.0;
                bool any = false;
                auto take = [&](double v) {
                    far = any ? nan_max(far, v) : v;
                    any = true;
                };
                if (!centres[i] && centres[j]) {
                    for (const std::size_t x : g.clusters[i].members) take(distance(rows.row(x), *centres[j]));
                } else if (centres[i] && !centres[j]) {
                    for (const std::size_t y : g.clusters[j].members) take(distance(*centres[i], rows.row(y)));
                } else {
                    for (const std::size_t x : g.clusters[i].members)
                        for (const std::size_t y : g.clusters[j].members) take(distance(rows, x, y));
                }
                if (any) largest = nan_max(largest, far);
            }
        }
    }

    double clusters = static_cast<double>(k), e1 = 0.0, ek = 0.0;
    for (std::size_t c = 0; c < k; ++c) {
        const LabelCluster& cl = g.clusters[c];
        if (centres[c]) {
            polled_for_each<std::size_t>(
                cl.members,
                [&](std::size_t x) {
                    ek += distance(rows.row(x), *centres[c]);
                    e1 += distance(rows.row(x), centre);
                },
                2 * d);
        } else if (singletons) {
            // A point standing alone is its own centre, so it adds to e1 and would add 0 to ek.
            polled_for_each<std::size_t>(
                cl.members, [&](std::size_t x) { e1 += distance(rows.row(x), centre); }, d);
            // The group is already counted once in k, so one of s points adds s - 1.
            clusters += static_cast<double>(cl.size()) - 1.0;
        } else if (in.handling == NoiseHandling::Ignore) {
            // Under Ignore the cluster leaves the count as well as both sums; under Merge it stays
            // in the count.
            clusters -= 1.0;
        }
    }
    // ek is 0 when no cluster has a centroid or the points all sit on theirs, and it divides
    // below.
    if (ek <= 0.0 || clusters <= 0.0) return 0.0;
    // With 2 clusters, e1 = 12, ek = 3 and largest = 5 this is (1/2 * 4) * 5 = 10, returned as
    // 100.
    const double v = ((1.0 / clusters) * (e1 / ek)) * largest;
    return v * v;
}

}  // namespace vorq::evaluation
