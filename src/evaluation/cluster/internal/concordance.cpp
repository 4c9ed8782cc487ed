/*
 * Measures how often a distance within a cluster is shorter than a distance between clusters, as
 * gamma and tau. The within distances are stored and sorted first; each between distance is then
 * located among them by binary search, so between distances need no storage. The two searches feed
 * the counts plus and minus, from which both results are formed at the end.
 */
#include <algorithm>

#include "core/interrupt.hpp"
#include "core/memory.hpp"
#include "evaluation/cluster/internal/internal.hpp"

namespace vorq::evaluation {

namespace {
using u128 = unsigned __int128;

double finite_non_negative(double v) { return std::isfinite(v) && v >= 0.0 ? v : 0.0; }
}  // namespace

Concordance concordance(const InternalInput& in) {
    const Rows& rows = in.rows;
    const LabelGrouping g = group_by_label(in.labels, in.noise_label, in.handling);
    // Every within pair written once, in huge pages: neither growth nor
    // release is a pass without a stop test.
    std::size_t pairs = 0;
    // Must count exactly what the loop below writes, since the storage starts uninitialised and is
    // sorted whole.
    for (const LabelCluster& c : g.clusters) pairs += c.size() < 2 ? 0 : c.size() * (c.size() - 1) / 2;
    UninitVector<double> within = large_uninit_vector<double>(pairs);
    std::size_t at = 0;
    for (const LabelCluster& c : g.clusters) {
        if (c.size() < 2) continue;
        for (std::size_t k = 0; k < c.size(); ++k) {
            throw_if_interrupted();
            for (std::size_t l = k + 1; l < c.size(); ++l) within[at++] = distance(rows, c.members[k], c.members[l]);
        }
    }
    sort_distances(within);
    const std::uint64_t n_w = within.size();
    std::vector<const LabelCluster*> between;
    for (const LabelCluster& c : g.clusters)
        if (in.handling != NoiseHandling::Ignore || (c.size() >= 2 && !c.is_noise)) between.push_back(&c);
    // Counts in 128 bits: their products and sums pass 2^64 from about
    // 92,700 points.
    u128 n_b = 0, plus = 0, minus = 0;
    for (std::size_t a = 0; a < between.size(); ++a) {
        for (std::size_t b = a + 1; b < between.size(); ++b) {
            const LabelCluster& A = *between[a];
            const LabelCluster& B = *between[b];
            n_b += static_cast<u128>(A.size()) * B.size();
            for (const std::size_t x : A.members) {
                throw_if_interrupted();
                for (const std::size_t y : B.members) {
                    const double dist = distance(rows, x, y);
                    if (n_w == 0) continue;
                    // NaN compares neither way: both counts stay 0.
                    const auto below = static_cast<std::uint64_t>(
                        std::lower_bound(within.begin(), within.end(), dist) - within.begin());
                    const auto at_most = static_cast<std::uint64_t>(
                        std::upper_bound(within.begin(), within.end(), dist) - within.begin());
                    // Ties count for neither side. With within = 1, 2, 2, 3 and dist = 2, below is
                    // 1 and at_most is 3, so plus and minus each grow by 1.
                    plus += std::isnan(dist) ? 0 : below;
                    minus += n_w - (std::isnan(dist) ? 0 : at_most);
                }
            }
        }
    }
    Concordance r;
    // Converted before subtracting, because the unsigned difference would wrap when minus is
    // larger.
    const double sp = static_cast<double>(plus), sm = static_cast<double>(minus);
    if (plus + minus > 0) r.gamma = (sp - sm) / static_cast<double>(plus + minus);
    const std::uint64_t n_eff = in.n() > g.ignored_noise ? in.n() - g.ignored_noise : 0;
    const u128 n_t = static_cast<u128>(n_eff) * (n_eff == 0 ? 0 : n_eff - 1) / 2;
    // Twice the number of ways to choose two of the n_t point pairs: 4 points give n_t = 6 and nu
    // = 15.
    const u128 nu_twice = n_t == 0 ? 0 : n_t * (n_t - 1);
    const double nu = static_cast<double>(nu_twice) * 0.5;
    if (nu > 0.0) {
        const u128 t_twice = static_cast<u128>(n_w) * (n_w == 0 ? 0 : n_w - 1) +
                             n_b * (n_b == 0 ? 0 : n_b - 1);
        // Removes the choices of two within or two between pairs, which cannot be compared. Two
        // clusters of 2 points have n_w = 2 and n_b = 4, so t_twice = 14 and rest = 15 - 7 = 8,
        // the 2 * 4 mixed choices.
        const double rest = static_cast<double>(t_twice) * -0.5 + nu;
        if (rest > 0.0) r.tau = (sp - sm) / std::sqrt(nu * rest);
    }
    // Negative values become 0 too, so more discordant than concordant comparisons reads the same
    // as none.
    r.gamma = finite_non_negative(r.gamma);
    r.tau = finite_non_negative(r.tau);
    return r;
}

}  // namespace vorq::evaluation
