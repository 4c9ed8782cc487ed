// Internal cluster validity: one clustering judged against its own data.
// Every measure reads the data as row-major rows, groups the points by
// label with a choice of what noise points do, and measures with the
// Euclidean distance (the square root of the dispatched squared_distance).
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/data.hpp"
#include "math/kernels.hpp"
#include "math/scaling.hpp"

namespace vorq::evaluation {

enum class NoiseHandling : std::uint8_t { Ignore, Singletons, Merge };

// "ignore"/"ignore_noise", "singletons"/"treat_noise_as_singletons",
// "merge"/"merge_noise" (already lower-cased); nothing for anything else.
std::optional<NoiseHandling> noise_handling_from_name(std::string_view name);

struct LabelCluster {
    std::span<const std::size_t> members;  // ascending, never empty
    bool is_noise = false;
    std::size_t size() const { return members.size(); }
};

// The clusters' members are runs of one array of the point indices sorted by
// label: a group, a singleton too, costs no buffer of its own, so a million
// groups are neither a million allocations nor a million releases. Moved,
// never copied (the runs point into `order`).
struct LabelGrouping {
    std::vector<std::size_t> order;      // point indices by label, ascending within one
    std::vector<LabelCluster> clusters;  // by label ascending (signed)
    std::size_t ignored_noise = 0;       // noise points left out (Ignore only)

    LabelGrouping() = default;
    LabelGrouping(LabelGrouping&&) = default;
    LabelGrouping& operator=(LabelGrouping&&) = default;
};

LabelGrouping group_by_label(std::span<const std::int64_t> labels,
                             std::optional<std::int64_t> noise_label, NoiseHandling handling);

// The points of an internal measure: n rows of d values, row-major
// (borrowed from the caller's array when it is one, else a copy).
using Rows = MatrixView<double>;

inline double distance(const Rows& rows, std::size_t i, std::size_t j) {
    return std::sqrt(squared_distance<double>(rows.row(i), rows.row(j)));
}
inline double distance(std::span<const double> a, std::span<const double> b) {
    return std::sqrt(squared_distance<double>(a, b));
}

// Mean of the member rows (the sum times 1/m); zeros without members.
std::vector<double> cluster_mean(const Rows& rows, std::span<const std::size_t> members);
// One centroid per cluster: none for a cluster of one member or a noise
// cluster. The means are kept for the clusters that have one alone, and a
// cluster's entry is a position among them: a million singletons are a
// table of numbers, not a million empty entries to make and release.
struct Centroids {
    static constexpr std::size_t kNone = ~std::size_t{0};
    std::vector<std::size_t> slot;               // per cluster: its mean's position, or kNone
    std::vector<std::vector<double>> means;
    // The cluster's centroid, or null.
    const std::vector<double>* operator[](std::size_t c) const {
        return slot[c] == kNone ? nullptr : &means[slot[c]];
    }
};
Centroids cluster_centroids(const Rows& rows, const LabelGrouping& grouping);

// Minimum and maximum that pass over a NaN operand.
inline double nan_min(double a, double b) {
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    return b < a ? b : a;
}
inline double nan_max(double a, double b) {
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    return b > a ? b : a;
}

// Sums of squared distances are kept as a ScaledValue<double> fed by
// add_plain: where the plain sum stays finite they are that sum bit for bit,
// elsewhere the same additions on the terms times a power of two, so a ratio
// of such sums, or the root of one, is the same for the data times any power
// of two wherever the terms themselves are in range.

struct InternalInput {
    Rows rows;
    std::span<const std::int64_t> labels;
    std::optional<std::int64_t> noise_label;
    NoiseHandling handling = NoiseHandling::Ignore;
    std::size_t n() const { return rows.n_rows; }
};

// Per-point coefficients and their summary (mean, sample deviation).
struct SilhouetteResult {
    double mean = 0.0, stddev = 0.0;
    std::vector<double> values;
};
SilhouetteResult silhouette(const InternalInput& in, bool penalize);
SilhouetteResult simplified_silhouette(const InternalInput& in, bool penalize);

struct NeighborConsistency {
    double average = 0.0, full = 0.0;
    std::vector<double> per_element_average, per_element_full;
};
NeighborConsistency neighbor_consistency(const Rows& rows, std::span<const std::int64_t> labels,
                                         std::uint64_t k);

double davies_bouldin(const InternalInput& in, double p);
double variance_ratio(const InternalInput& in, bool penalize);
double pbm_index(const InternalInput& in);

struct SquaredErrors {
    double mean = 0.0, sum_of_squares = 0.0, rmsd = 0.0;
};
SquaredErrors squared_errors(const InternalInput& in);
struct ClusterRadius {
    double weighted = 0.0, unweighted = 0.0;
};
ClusterRadius cluster_radius(const InternalInput& in);

// The grouping is always Merge; `in.handling` is not read.
double dbcv(const InternalInput& in);

struct Concordance {
    double gamma = 0.0, tau = 0.0;
};
Concordance concordance(const InternalInput& in);
double c_index(const InternalInput& in);

// Ascending order, NaN after every number; stable. Sorts in slices and merges
// them, polling for a stop request between slices (as the grouping by label
// does).
void sort_distances(std::span<double> values);

}  // namespace vorq::evaluation
