// The silhouette (mean distances to the own and the nearest other group) and
// its simplified form (distances to group centres).
#include <limits>

#include "core/interrupt.hpp"
#include "core/parallel.hpp"
#include "evaluation/cluster/internal/internal.hpp"

namespace vorq::evaluation {

namespace {
constexpr double kInf = std::numeric_limits<double>::infinity();

struct Scored {
    std::size_t point;
    std::size_t group;
};

// Mean and sample deviation of the scored values, in scoring order, scaled
// by the share of points kept when asked to penalise dropped noise.
void summarise(SilhouetteResult& r, const std::vector<Scored>& scored, const InternalInput& in,
               const LabelGrouping& g, bool penalize) {
    const std::size_t count = scored.size();
    double sum = 0.0;
    for (const Scored& s : scored) sum += r.values[s.point];
    const double mean = count == 0 ? 0.0 : sum / static_cast<double>(count);
    double stddev = 0.0;
    if (count > 1) {
        double sq = 0.0;
        for (const Scored& s : scored) {
            const double e = r.values[s.point] - mean;
            sq += e * e;
        }
        stddev = std::sqrt(sq / static_cast<double>(count - 1));
    }
    double factor = 1.0;
    if (penalize && in.handling == NoiseHandling::Ignore && g.ignored_noise > 0)
        factor = static_cast<double>(in.n() - g.ignored_noise) / static_cast<double>(in.n());
    r.mean = mean * factor;
    r.stddev = stddev * factor;
}

double coefficient(double a, double b) {
    if (a > 0.0 || b > 0.0) return (b - a) / nan_max(a, b);
    return 0.0;
}
}  // namespace

SilhouetteResult silhouette(const InternalInput& in, bool penalize) {
    SilhouetteResult r;
    const std::size_t n = in.n();
    if (n == 0) return r;
    const LabelGrouping g = group_by_label(in.labels, in.noise_label, in.handling);
    r.values.assign(n, 0.0);
    if (g.clusters.size() < 2) return r;
    const bool merge = in.handling == NoiseHandling::Merge;
    std::vector<Scored> scored;
    for (std::size_t c = 0; c < g.clusters.size(); ++c) {
        const LabelCluster& cl = g.clusters[c];
        if (cl.size() >= 2 || (merge && cl.size() == 1))
            for (const std::size_t i : cl.members) scored.push_back({i, c});
    }
    // Each point's coefficient depends on that point alone, so the pool may
    // compute them in any order; the summary then runs in scoring order.
    const Rows& rows = in.rows;
    parallel_for(
        scored.size(),
        [&](std::size_t q) {
            throw_if_interrupted();
            const std::size_t i = scored[q].point;
            const LabelCluster& own = g.clusters[scored[q].group];
            double a = 0.0;
            if (own.size() > 1) {
                double sum = 0.0;
                for (const std::size_t j : own.members)
                    if (j != i) sum += distance(rows, i, j);
                a = sum / static_cast<double>(own.size() - 1);
            }
            double b = kInf;
            for (std::size_t o = 0; o < g.clusters.size(); ++o) {
                if (o == scored[q].group) continue;
                const LabelCluster& other = g.clusters[o];
                double candidate;
                if (other.size() == 1) {
                    if (in.handling == NoiseHandling::Ignore) continue;
                    candidate = distance(rows, i, other.members[0]);
                } else {
                    double sum = 0.0;
                    for (const std::size_t j : other.members) sum += distance(rows, i, j);
                    candidate = sum / static_cast<double>(other.size());
                }
                b = nan_min(b, candidate);
            }
            r.values[i] = b == kInf ? 0.0 : coefficient(a, b);
        },
        1);
    summarise(r, scored, in, g, penalize);
    return r;
}

SilhouetteResult simplified_silhouette(const InternalInput& in, bool penalize) {
    SilhouetteResult r;
    const std::size_t n = in.n();
    if (n == 0) return r;
    const Rows& rows = in.rows;
    const LabelGrouping g = group_by_label(in.labels, in.noise_label, in.handling);
    const auto centres = cluster_centroids(rows, g);
    r.values.assign(n, 0.0);
    std::vector<Scored> scored;
    for (std::size_t c = 0; c < g.clusters.size(); ++c) {
        const LabelCluster& cl = g.clusters[c];
        if (cl.size() < 2) continue;
        // The merged noise group is scored against the mean of its members.
        const std::vector<double> own_centre =
            centres[c] ? *centres[c] : cluster_mean(rows, cl.members);
        for (const std::size_t i : cl.members) {
            throw_if_interrupted();
            const double a = distance(own_centre, rows.row(i));
            double b = kInf;
            for (std::size_t o = 0; o < g.clusters.size(); ++o) {
                if (o == c) continue;
                if (centres[o]) {
                    b = nan_min(b, distance(*centres[o], rows.row(i)));
                } else if (in.handling != NoiseHandling::Ignore) {
                    for (const std::size_t j : g.clusters[o].members) b = nan_min(b, distance(rows, i, j));
                }
            }
            if (b == kInf) b = a;
            const double s = (a == 0.0 && b == 0.0) ? 0.0 : (b - a) / nan_max(a, b);
            r.values[i] = s;
            scored.push_back({i, c});
        }
    }
    summarise(r, scored, in, g, penalize);
    return r;
}

}  // namespace vorq::evaluation
