#include <cmath>
#include <limits>

#include "core/interrupt.hpp"
#include "evaluation/blocks.hpp"
#include "evaluation/cluster/internal/internal.hpp"

namespace vorq::evaluation {

double davies_bouldin(const InternalInput& in, double p) {
    const Rows& rows = in.rows;
    const LabelGrouping g = group_by_label(in.labels, in.noise_label, in.handling);
    const std::size_t k = g.clusters.size();
    if (k == 0) return 0.0;
    const auto centres = cluster_centroids(rows, g);
    const bool powered = p != 1.0;
    const double q = 1.0 / p;
    std::vector<double> scatter(k, 0.0);
    for (std::size_t i = 0; i < k; ++i) {
        if (!centres[i]) continue;
        double sum = 0.0;
        polled_for_each<std::size_t>(
            g.clusters[i].members,
            [&](std::size_t x) {
                double t = distance(rows.row(x), *centres[i]);
                if (powered) t = std::pow(t, p);
                sum += t;
            },
            rows.n_cols);
        const double mean = sum / static_cast<double>(g.clusters[i].size());
        scatter[i] = powered ? std::pow(mean, q) : mean;
    }
    // The ratio of a centroid-less cluster A against a cluster B with one:
    // B's scatter over the nearest member of A.
    auto mixed_ratio = [&](std::size_t a, std::size_t b) -> std::optional<double> {
        double m = std::numeric_limits<double>::infinity();
        for (const std::size_t x : g.clusters[a].members) m = nan_min(m, distance(rows.row(x), *centres[b]));
        if (std::isfinite(m) && m > 0.0) return scatter[b] / m;
        return std::nullopt;
    };
    double total = 0.0;
    for (std::size_t i = 0; i < k; ++i) {
        throw_if_interrupted();
        double worst = 0.0;
        for (std::size_t j = 0; j < k; ++j) {
            if (j == i) continue;
            std::optional<double> ratio;
            if (centres[i] && centres[j]) {
                const double s = squared_distance<double>(*centres[i], *centres[j]);
                if (s > 0.0) ratio = (scatter[i] + scatter[j]) / std::sqrt(s);
            } else if (in.handling != NoiseHandling::Ignore && (centres[i] || centres[j])) {
                ratio = centres[i] ? mixed_ratio(j, i) : mixed_ratio(i, j);
            }
            if (ratio) worst = nan_max(worst, *ratio);
        }
        total += worst;
    }
    if (k == 1) return 2.0;
    return total / static_cast<double>(k);
}

}  // namespace vorq::evaluation
