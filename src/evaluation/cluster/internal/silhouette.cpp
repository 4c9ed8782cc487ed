// The silhouette (mean distances to the own and the nearest other group) and
// its simplified form (distances to group centres).
#include <algorithm>
#include <limits>

#include "core/error.hpp"

#include "core/interrupt.hpp"
#include "core/memory.hpp"
#include "core/parallel.hpp"
#include "core/simd.hpp"
#include "evaluation/blocks.hpp"
#include "evaluation/cluster/internal/internal.hpp"

namespace vorq::evaluation {

namespace {
constexpr double kInf = std::numeric_limits<double>::infinity();

struct Scored {
    std::size_t point;
    std::size_t group;
};

// The scored points, at most one per point: unset up to n and cut to the
// count, in huge pages, so that neither its growth nor its release is a pass
// over every page without a stop test.
using ScoredList = UninitVector<Scored>;

// Mean and sample deviation of the scored values, in scoring order, scaled
// by the share of points kept when asked to penalise dropped noise.
void summarise(SilhouetteResult& r, std::span<const Scored> scored, const InternalInput& in,
               const LabelGrouping& g, bool penalize) {
    const std::size_t count = scored.size();
    double sum = 0.0;
    polled_for_each(scored, [&](const Scored& s) { sum += r.values[s.point]; });
    const double mean = count == 0 ? 0.0 : sum / static_cast<double>(count);
    double stddev = 0.0;
    if (count > 1) {
        double sq = 0.0;
        polled_for_each(scored, [&](const Scored& s) {
            const double e = r.values[s.point] - mean;
            sq += e * e;
        });
        stddev = std::sqrt(sq / static_cast<double>(count - 1));
    }
    double factor = 1.0;
    if (penalize && in.handling == NoiseHandling::Ignore && g.ignored_noise > 0)
        factor = static_cast<double>(in.n() - g.ignored_noise) / static_cast<double>(in.n());
    r.mean = mean * factor;
    r.stddev = stddev * factor;
}

// The squared distances of row a to four rows at once: each is exactly the
// dispatched squared_distance (the same operations in the same order, one
// accumulator per pair); the four chains only run side by side.
VORQ_TARGET_AVX_FMA void squared_distances4_avx_fma(const double* a, const double* const b[4],
                                                    std::size_t n, double out[4]) {
    using A = simd::Avx<double>;
    constexpr std::size_t L = A::L;
    const std::size_t m = n - n % L;
    auto c0 = A::zero(), c1 = A::zero(), c2 = A::zero(), c3 = A::zero();
    for (std::size_t i = 0; i < m; i += L) {
        const auto x = A::load(a + i);
        const auto d0 = A::sub(x, A::load(b[0] + i));
        const auto d1 = A::sub(x, A::load(b[1] + i));
        const auto d2 = A::sub(x, A::load(b[2] + i));
        const auto d3 = A::sub(x, A::load(b[3] + i));
        c0 = A::fmadd(d0, d0, c0);
        c1 = A::fmadd(d1, d1, c1);
        c2 = A::fmadd(d2, d2, c2);
        c3 = A::fmadd(d3, d3, c3);
    }
    double s[4] = {simd::sum_lanes_in_order<double>(c0), simd::sum_lanes_in_order<double>(c1),
                   simd::sum_lanes_in_order<double>(c2), simd::sum_lanes_in_order<double>(c3)};
    for (int q = 0; q < 4; ++q) {
        for (std::size_t i = m; i < n; ++i) {
            const double d = a[i] - b[q][i];
            s[q] = std::fma(d, d, s[q]);
        }
        out[q] = s[q];
    }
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
    r.values = zeroed_vector_polled<double>(n, &throw_if_interrupted);
    if (g.clusters.size() < 2) return r;
    const bool merge = in.handling == NoiseHandling::Merge;
    ScoredList scored = large_uninit_vector<Scored>(n);
    std::size_t n_scored = 0;
    polled_for(g.clusters.size(), [&](std::size_t c) {
        const LabelCluster& cl = g.clusters[c];
        if (cl.size() >= 2 || (merge && cl.size() == 1))
            polled_for_each<std::size_t>(cl.members, [&](std::size_t i) { scored[n_scored++] = {i, c}; });
    });
    scored.resize(n_scored);
    // Each point's coefficient depends on that point alone, so the pool may
    // compute them in any order; the summary then runs in scoring order.
    // Points go in blocks against tiles of rows that stay in cache; every
    // point still adds its distances to each group's sum in ascending member
    // order, so the sums are those of one group after the other.
    const Rows& rows = in.rows;
    const std::size_t k = g.clusters.size();
    constexpr std::size_t kNoGroup = ~std::size_t{0};
    std::vector<std::size_t> group_of = filled_vector_polled(n, kNoGroup, &throw_if_interrupted);
    polled_for(k, [&](std::size_t c) {
        polled_for_each<std::size_t>(g.clusters[c].members, [&](std::size_t j) { group_of[j] = c; });
    });
    const std::size_t block = std::max<std::size_t>(1, std::min<std::size_t>(32, (std::size_t{1} << 20) / k));
    const std::size_t tile = std::max<std::size_t>(16, (std::size_t{1} << 17) / (8 * std::max<std::size_t>(rows.n_cols, 1)));
    const std::size_t blocks = (scored.size() + block - 1) / block;
    const std::size_t d = rows.n_cols;
    const bool wide = cpu_has_avx_fma();
    parallel_for(
        blocks,
        [&](std::size_t blk) {
            const std::size_t begin = blk * block;
            const std::size_t count = std::min(block, scored.size() - begin);
            std::vector<double> sums(checked_mul(count, k), 0.0);
            for (std::size_t t0 = 0; t0 < n; t0 += tile) {
                throw_if_interrupted();
                const std::size_t t1 = std::min(n, t0 + tile);
                for (std::size_t q = 0; q < count; ++q) {
                    const std::size_t i = scored[begin + q].point;
                    double* s = sums.data() + q * k;
                    std::size_t j = t0;
                    if (wide) {
                        // Four partners at a time, added in their order.
                        std::size_t pick[4];
                        const double* partner[4];
                        double sq[4];
                        int held = 0;
                        for (; j < t1; ++j) {
                            if (group_of[j] == kNoGroup || j == i) continue;
                            pick[held] = j;
                            partner[held] = rows.row(j).data();
                            if (++held < 4) continue;
                            squared_distances4_avx_fma(rows.row(i).data(), partner, d, sq);
                            for (int h = 0; h < 4; ++h) s[group_of[pick[h]]] += std::sqrt(sq[h]);
                            held = 0;
                        }
                        for (int h = 0; h < held; ++h) s[group_of[pick[h]]] += distance(rows, i, pick[h]);
                        continue;
                    }
                    for (; j < t1; ++j) {
                        const std::size_t o = group_of[j];
                        if (o == kNoGroup || j == i) continue;
                        s[o] += distance(rows, i, j);
                    }
                }
            }
            for (std::size_t q = 0; q < count; ++q) {
                const std::size_t i = scored[begin + q].point;
                const std::size_t own = scored[begin + q].group;
                const double* s = sums.data() + q * k;
                const std::size_t own_size = g.clusters[own].size();
                const double a = own_size > 1 ? s[own] / static_cast<double>(own_size - 1) : 0.0;
                double b = kInf;
                for (std::size_t o = 0; o < k; ++o) {
                    if (o == own) continue;
                    const std::size_t size = g.clusters[o].size();
                    if (size == 1) {
                        if (in.handling == NoiseHandling::Ignore) continue;
                        b = nan_min(b, s[o]);  // 0.0 + d: the one distance itself
                    } else {
                        b = nan_min(b, s[o] / static_cast<double>(size));
                    }
                }
                r.values[i] = b == kInf ? 0.0 : coefficient(a, b);
            }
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
    r.values = zeroed_vector_polled<double>(n, &throw_if_interrupted);
    ScoredList scored = large_uninit_vector<Scored>(n);
    std::size_t n_scored = 0;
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
            scored[n_scored++] = {i, c};
        }
    }
    scored.resize(n_scored);
    summarise(r, scored, in, g, penalize);
    return r;
}

}  // namespace vorq::evaluation
