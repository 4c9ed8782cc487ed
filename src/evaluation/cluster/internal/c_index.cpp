/*
 * Places the sum of within-cluster distances between the smallest and largest sums that equally
 * many pairs of the same points could reach. One pass adds up and counts the within pairs, a
 * second collects every pairwise distance of the points taken, and sorting these gives both bounds
 * from its two ends. The result is 0 when the within pairs are the shortest ones and 1 when they
 * are the longest.
 */
#include <algorithm>

#include "core/error.hpp"
#include "core/interrupt.hpp"
#include "core/memory.hpp"
#include "evaluation/blocks.hpp"
#include "evaluation/cluster/internal/internal.hpp"
#include "math/condensed.hpp"

namespace vorq::evaluation {

double c_index(const InternalInput& in) {
    const Rows& rows = in.rows;
    const LabelGrouping g = group_by_label(in.labels, in.noise_label, in.handling);
    if (g.clusters.empty()) return 1.0;
    std::vector<const LabelCluster*> taken;
    for (const LabelCluster& c : g.clusters)
        if (in.handling != NoiseHandling::Ignore || (c.size() >= 2 && !c.is_noise)) taken.push_back(&c);
    double within = 0.0;
    std::size_t n_w = 0;
    for (const LabelCluster* c : taken) {
        for (std::size_t k = 0; k < c->size(); ++k) {
            throw_if_interrupted();
            for (std::size_t l = k + 1; l < c->size(); ++l) {
                within += distance(rows, c->members[k], c->members[l]);
                ++n_w;
            }
        }
    }
    if (n_w == 0) return 1.0;
    std::vector<std::size_t> pool;
    for (const LabelCluster* c : taken) pool.insert(pool.end(), c->members.begin(), c->members.end());
    // Sorting makes equal indices adjacent for unique, so a point enters the pool once.
    std::sort(pool.begin(), pool.end());
    pool.erase(std::unique(pool.begin(), pool.end()), pool.end());
    // Every pair written once, in huge pages: their release after the sums
    // is cheap.
    UninitVector<double> all = large_uninit_vector<double>(condensed_length(pool.size()));
    std::size_t at = 0;
    for (std::size_t i = 0; i < pool.size(); ++i) {
        throw_if_interrupted();
        for (std::size_t j = i + 1; j < pool.size(); ++j) all[at++] = distance(rows, pool[i], pool[j]);
    }
    if (all.empty()) return 1.0;
    sort_distances(all);
    double s_min = 0.0, s_max = 0.0;
    for_blocks(n_w, [&](std::size_t begin, std::size_t end) {
        for (std::size_t t = begin; t < end; ++t) s_min += all[t];
    });
    for_blocks(n_w, [&](std::size_t begin, std::size_t end) {
        for (std::size_t t = begin; t < end; ++t) s_max += all[all.size() - 1 - t];
    });
    // Equal bounds or a NaN fail this test and give 1. For within = 10, s_min = 2 and s_max = 11
    // the result is 8/9.
    if (s_min < s_max) return (within - s_min) / (s_max - s_min);
    return 1.0;
}

}  // namespace vorq::evaluation
