// The external cluster-comparison measures, each computed from the
// ContingencyTable of two labellings alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "evaluation/cluster/external/contingency_table.hpp"

namespace vorq::evaluation {

// Ordered pairs of points that share a cluster in both labellings, in the
// first only, in the second only, and in neither.
struct PairCounts {
    std::uint64_t in_both = 0, in_first = 0, in_second = 0, in_none = 0;
};
struct PairCountingMeasures {
    PairCounts counts;
    double f1, precision, recall, fowlkes_mallows, rand_index, adjusted_rand_index, jaccard;
    std::uint64_t mirkin;
};
PairCounts count_pairs(const ContingencyTable& t);
double adjusted_rand_index_from_counts(const PairCounts& c);
PairCountingMeasures pair_counting(const ContingencyTable& t);

// In nats. EMI is computed up to kMaxExpectedMiPoints points, else 0.
inline constexpr std::uint64_t kMaxExpectedMiPoints = 10000;
struct EntropyMeasures {
    double entropy_first = 0, entropy_second = 0, entropy_joint = 0, mutual_information = 0,
           variation_of_information = 0, expected_mutual_information = 0,
           conditional_entropy_first = 0, conditional_entropy_second = 0, upper_bound_mi = 0,
           upper_bound_vi = 0, joint_nmi = 0, min_nmi = 0, max_nmi = 0, arithmetic_nmi = 0,
           geometric_nmi = 0, normalized_vi = 0;
};
EntropyMeasures entropy_measures(const ContingencyTable& t);
// The expected mutual information of random labellings with the table's
// cluster sizes (N <= kMaxExpectedMiPoints).
double expected_mutual_information(const ContingencyTable& t);

struct BCubed {
    double precision = 0, recall = 0, f1 = 0;
};
BCubed bcubed(const ContingencyTable& t);

struct SetMatchingPurity {
    double purity = 0, inverse_purity = 0, f_first = 0, f_second = 0;
};
SetMatchingPurity set_matching_purity(const ContingencyTable& t);

// The assignment of each of the n rows of an n x m cost matrix (row-major,
// n <= m) to a distinct column with the least total cost: the Hungarian
// method as shortest augmenting paths with row and column potentials.
std::vector<std::size_t> match_clusters(const std::vector<double>& cost, std::size_t n, std::size_t m);

struct PairSetsIndex {
    double simplified_psi = 0, psi = 0;
};
PairSetsIndex pair_sets_index(const ContingencyTable& t);
double maximum_matching_accuracy(const ContingencyTable& t);

}  // namespace vorq::evaluation
