#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <vector>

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
    // A power t^p of a distance in data units leaves the range long before
    // t does (p = 3 at 2^340, p = 10 at 2^240). For a finite p other than 0
    // the distances are taken relative to a power of two of the cluster's
    // own: its largest distance for p > 0, its smallest non-zero one for
    // p < 0, so that the term of that member lies in [2^-|p|, 1] and no term
    // exceeds 1. Relative distances are the same bits for the data times any
    // power of two, and so is everything formed from them; the scatter is
    // scaled back once. p = 1 needs no power; p = 0, infinite and NaN p keep
    // the plain IEEE powers (a scatter of 1.0 or NaN).
    const bool powered = p != 1.0;
    const bool relative = powered && std::isfinite(p) && p != 0.0;
    const double q = 1.0 / p;
    std::vector<double> scatter(k, 0.0);
    std::vector<double> t;
    for (std::size_t i = 0; i < k; ++i) {
        if (!centres[i]) continue;
        const std::span<const std::size_t> members = g.clusters[i].members;
        t.resize(members.size());
        double reference = p > 0.0 ? 0.0 : std::numeric_limits<double>::infinity();
        polled_for(
            members.size(),
            [&](std::size_t m) {
                t[m] = distance(rows.row(members[m]), *centres[i]);
                if (!relative || !std::isfinite(t[m])) return;
                if (p > 0.0) reference = std::max(reference, t[m]);
                else if (t[m] > 0.0) reference = std::min(reference, t[m]);
            },
            rows.n_cols);
        int e = 0;
        if (relative && std::isfinite(reference) && reference > 0.0)
            e = std::ilogb(reference) + (p > 0.0 ? 1 : 0);
        double sum = 0.0;
        for (const double d : t) sum += powered ? std::pow(std::scalbn(d, -e), p) : d;
        const double mean = sum / static_cast<double>(members.size());
        scatter[i] = powered ? std::scalbn(std::pow(mean, q), e) : mean;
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
