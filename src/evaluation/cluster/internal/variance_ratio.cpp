/*
 * Compares the spread between clusters with the spread within them, each scaled by its degrees of
 * freedom. A first pass over the clusters builds the common centre and the counts; the second
 * needs that finished centre to sum squared distances to it and to each own centroid. The spread
 * between clusters is never summed directly but is the total minus the within sum.
 */
#include <algorithm>

#include "core/interrupt.hpp"
#include "evaluation/blocks.hpp"
#include "evaluation/cluster/internal/internal.hpp"

namespace vorq::evaluation {

double variance_ratio(const InternalInput& in, bool penalize) {
    const Rows& rows = in.rows;
    const std::size_t n = in.n();
    if (n < 2) return 0.0;
    const LabelGrouping g = group_by_label(in.labels, in.noise_label, in.handling);
    if (g.clusters.size() < 2) return 0.0;
    const auto centres = cluster_centroids(rows, g);
    const std::size_t d = rows.n_cols;
    const bool singletons = in.handling == NoiseHandling::Singletons;
    // Under Ignore and Merge a centroid-less cluster stays out of the centre,
    // the counts and both sums of squares (n in the factor still counts it).
    std::vector<double> centre(d, 0.0);
    // m counts the clusters and counted the points that enter the centre; the two differ unless
    // each cluster is one point.
    std::size_t m = 0, counted = 0;
    for (std::size_t c = 0; c < g.clusters.size(); ++c) {
        const LabelCluster& cl = g.clusters[c];
        if (centres[c]) {
            const double w = static_cast<double>(cl.size());
            const std::vector<double>& mu = *centres[c];
            // Size times centroid restores the cluster's coordinate sum without reading its points
            // again: 3 points with mean 2 add 6.
            for (std::size_t j = 0; j < d; ++j) centre[j] += w * mu[j];
            m += 1;
            counted += cl.size();
        } else if (singletons) {
            polled_for_each<std::size_t>(
                cl.members,
                [&](std::size_t x) {
                    const std::span<const double> row = rows.row(x);
                    for (std::size_t j = 0; j < d; ++j) centre[j] += row[j];
                },
                d);
            // Each member stands as a cluster of its own, so m grows by the size and not by 1.
            m += cl.size();
            counted += cl.size();
        }
    }
    // m - 1 divides the factor below, so at least two clusters must have been counted.
    if (m < 2 || counted == 0) return 0.0;
    for (double& v : centre) v /= static_cast<double>(counted);
    ScaledValue<double> total{0.0, 0}, within{0.0, 0};
    for (std::size_t c = 0; c < g.clusters.size(); ++c) {
        throw_if_interrupted();
        const LabelCluster& cl = g.clusters[c];
        if (centres[c]) {
            polled_for_each<std::size_t>(
                cl.members,
                [&](std::size_t x) {
                    add_plain(within, squared_distance<double>(*centres[c], rows.row(x)));
                    add_plain(total, squared_distance<double>(centre, rows.row(x)));
                },
                2 * d);
        } else if (singletons) {
            // A lone point is at distance 0 from its own centre, so only the total grows.
            polled_for_each<std::size_t>(
                cl.members, [&](std::size_t x) { add_plain(total, squared_distance<double>(centre, rows.row(x))); },
                d);
        }
    }
    // Both sums in the unit of the within sum, which keeps it in [1, 2): the
    // ratio below is that of the plain sums wherever it is in range.
    const std::int64_t unit = with_unit_value(within.value, within.exponent).exponent;
    const double t = in_unit(total, unit), w = in_unit(within, unit);
    // A within sum of 0, as when the points all coincide with their centroids, returns 0 instead
    // of dividing by it.
    if (w == 0.0) return 0.0;
    // With n = 10, m = 2, t = 50 and w = 10 this is (8 / 1) * (40 / 10) = 32.
    const double vrc = (static_cast<double>(n - m) / static_cast<double>(m - 1)) * ((t - w) / w);
    if (penalize && in.handling == NoiseHandling::Ignore && g.ignored_noise > 0)
        return (static_cast<double>(n - g.ignored_noise) / static_cast<double>(n)) * vrc;
    return vrc;
}

}  // namespace vorq::evaluation
