/*
 * Measures how tightly clusters sit around their means. One function gathers point-to-mean
 * distances and their squares over the clusters into a mean, a sum of squares and a root mean
 * square; the other takes each cluster's largest such distance and averages it plainly and by
 * size. Both compute the means from the grouped members, but they skip centroid-less clusters
 * under different noise handlings.
 */
#include <algorithm>

#include "core/interrupt.hpp"
#include "evaluation/blocks.hpp"
#include "evaluation/cluster/internal/internal.hpp"

namespace vorq::evaluation {

namespace {
bool centroid_less(const LabelCluster& c) { return c.size() < 2 || c.is_noise; }
}  // namespace

SquaredErrors squared_errors(const InternalInput& in) {
    SquaredErrors r;
    const std::size_t n = in.n();
    if (n == 0) return r;
    const LabelGrouping g = group_by_label(in.labels, in.noise_label, in.handling);
    double s1 = 0.0;
    ScaledValue<double> s2{0.0, 0};
    // In blocks of clusters: a million singletons skipped are a pass too.
    polled_for_each<LabelCluster>(g.clusters, [&](const LabelCluster& c) {
        if (in.handling != NoiseHandling::Merge && centroid_less(c)) return;
        throw_if_interrupted();
        const std::vector<double> mu = cluster_mean(in.rows, c.members);
        polled_for_each<std::size_t>(
            c.members,
            [&](std::size_t x) {
                const double e = distance(in.rows.row(x), mu);
                s1 += e;
                add_plain(s2, e * e);
            },
            in.rows.n_cols);
    });
    // Points of skipped clusters still count here unless they are in ignored_noise. The floor of 1
    // covers input that is ignored entirely.
    const double divisor = static_cast<double>(std::max<std::size_t>(n - g.ignored_noise, 1));
    r.mean = s1 / divisor;
    // The root taken in the sum's unit, its exponent made even: finite
    // wherever the distances are, also where their summed squares exceed the
    // range.
    r.sum_of_squares = in_unit(s2);
    // An even exponent lets the root halve it exactly: 1.5 * 2^5 = 48 gives half = 2 and 3 in
    // units of 2^4, so with divisor 3 the result is sqrt(3 / 3) * 2^2 = 4.
    const std::int64_t half = s2.exponent >> 1;  // floor(exponent / 2)
    r.rmsd = times_power_of_two(std::sqrt(in_unit(s2, 2 * half) / divisor), half);
    return r;
}

ClusterRadius cluster_radius(const InternalInput& in) {
    ClusterRadius r;
    const std::size_t n = in.n();
    const LabelGrouping g = group_by_label(in.labels, in.noise_label, in.handling);
    if (g.clusters.empty()) return r;
    double unweighted = 0.0, weighted = 0.0;
    std::size_t count = 0;
    for (const LabelCluster& c : g.clusters) {
        // Outside Ignore a one-point cluster is kept: its radius of 0 adds nothing to the sums but
        // raises count, which lowers the unweighted mean.
        if (in.handling == NoiseHandling::Ignore && centroid_less(c)) continue;
        throw_if_interrupted();
        const std::vector<double> mu = cluster_mean(in.rows, c.members);
        double radius = 0.0;
        polled_for_each<std::size_t>(
            c.members, [&](std::size_t x) { radius = nan_max(radius, distance(in.rows.row(x), mu)); },
            in.rows.n_cols);
        unweighted += radius;
        weighted += static_cast<double>(c.size()) * radius;
        count += 1;
    }
    r.weighted = weighted / static_cast<double>(std::max<std::size_t>(n, 1));
    r.unweighted = count == 0 ? 0.0 : unweighted / static_cast<double>(count);
    return r;
}

}  // namespace vorq::evaluation
