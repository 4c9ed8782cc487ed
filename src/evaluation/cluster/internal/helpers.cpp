#include <algorithm>
#include <cmath>
#include <numeric>

#include "core/error.hpp"
#include "core/interrupt.hpp"
#include "core/memory.hpp"
#include "core/polled_sort.hpp"
#include "evaluation/blocks.hpp"
#include "evaluation/cluster/internal/internal.hpp"

namespace vorq::evaluation {

namespace {
// Sorts `values` stably by `less`, polling for a stop request.
template <class T, class Less>
void polled_stable_sort(std::vector<T>& values, Less less) {
    vorq::polled_stable_sort(values.begin(), values.end(), less);
}

// Strict weak order: ascending, NaN after every number (NaNs equal).
inline bool nan_last_less(double a, double b) {
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a < b;
}
}  // namespace

std::optional<NoiseHandling> noise_handling_from_name(std::string_view name) {
    if (name == "ignore" || name == "ignore_noise") return NoiseHandling::Ignore;
    if (name == "singletons" || name == "treat_noise_as_singletons") return NoiseHandling::Singletons;
    if (name == "merge" || name == "merge_noise") return NoiseHandling::Merge;
    return std::nullopt;
}

LabelGrouping group_by_label(std::span<const std::int64_t> labels,
                             std::optional<std::int64_t> noise_label, NoiseHandling handling) {
    // A stable sort of the point indices by label gives the groups in label
    // order with ascending members, as an ordered map of lists would.
    // The indices, the groups' runs and their copies are walks over every
    // point: each polls, in blocks.
    LabelGrouping g;
    std::vector<std::size_t>& order = g.order;
    order = vector_polled<std::size_t>(labels.size(), &throw_if_interrupted, [](std::size_t i) { return i; });
    polled_stable_sort(order, [&](std::size_t a, std::size_t b) { return labels[a] < labels[b]; });
    const auto members = [&](std::size_t s, std::size_t e) {
        return std::span<const std::size_t>(order.data() + s, e - s);
    };
    // At most one group a point: reserved at once, in huge pages, so that
    // the table of a million groups is neither moved as it grows nor walked
    // page by page when released.
    reserve_huge_pages(g.clusters, order.size());
    for_each_run(
        order.size(), [by = labels.data(), at = order.data()](std::size_t s) { return by[at[s]]; },
        // Out of line: a group's work is a copy at least, and inline it
        // would crowd the scan's registers onto the stack.
        [&](std::size_t s, std::size_t e) __attribute__((noinline)) {
            const std::int64_t label = labels[order[s]];
            const bool noise = noise_label && *noise_label == label;
            if (!noise) {
                g.clusters.push_back({members(s, e), false});
            } else if (handling == NoiseHandling::Merge) {
                g.clusters.push_back({members(s, e), true});
            } else if (handling == NoiseHandling::Singletons) {
                for_blocks(e - s, [&](std::size_t begin, std::size_t end) {
                    for (std::size_t t = s + begin; t < s + end; ++t) g.clusters.push_back({members(t, t + 1), true});
                });
            } else {
                g.ignored_noise += e - s;
            }
        });
    return g;
}

std::vector<double> cluster_mean(const Rows& rows, std::span<const std::size_t> members) {
    VORQ_ASSERT(rows.n_rows >= 1, "cluster_mean needs at least one row");
    const std::size_t d = rows.n_cols;
    std::vector<double> sum(d, 0.0);
    for_blocks(
        members.size(),
        [&](std::size_t begin, std::size_t end) {
            for (const std::size_t p : members.subspan(begin, end - begin)) {
                VORQ_ASSERT(p < rows.n_rows, "index out of bounds: the len is " + std::to_string(rows.n_rows) +
                                                 " but the index is " + std::to_string(p));
                const std::span<const double> x = rows.row(p);
                for (std::size_t j = 0; j < d; ++j) sum[j] += x[j];
            }
        },
        d);
    if (members.empty()) return sum;
    const double r = 1.0 / static_cast<double>(members.size());
    for (double& v : sum) v *= r;
    return sum;
}

Centroids cluster_centroids(const Rows& rows, const LabelGrouping& grouping) {
    Centroids out;
    const std::size_t k = grouping.clusters.size();
    out.slot = filled_vector_polled(k, Centroids::kNone, &throw_if_interrupted);
    polled_for(k, [&](std::size_t c) {
        const LabelCluster& cl = grouping.clusters[c];
        if (cl.size() < 2 || cl.is_noise) return;
        out.slot[c] = out.means.size();
        out.means.push_back(cluster_mean(rows, cl.members));
    });
    return out;
}

void sort_distances(std::span<double> values) {
    vorq::polled_stable_sort(values.begin(), values.end(), nan_last_less);
}

}  // namespace vorq::evaluation
