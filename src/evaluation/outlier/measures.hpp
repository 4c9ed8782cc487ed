// The outlier-ranking measures over a ScoreRanking: ROC and precision-recall
// curves and their areas, precision at cut-offs, maximum F1, average
// precision and discounted cumulative gain. Ties are never broken: a group
// of equal scores counts as one block, so each measure is the same for
// every order inside a group (or its expectation over those orders).
#pragma once

#include <cstddef>
#include <vector>

#include "evaluation/outlier/ranking.hpp"

namespace vorq::evaluation {

// Area under the ROC curve: a positive above a negative counts 1, one in the
// same group 1/2. 0 for no points, 1/2 with a single class.
double ranking_auroc(const ScoreRanking& r);

// The precision-recall curve: (0, 1), then one point per group, (p'/P, p'/c')
// with c' points and p' outliers in the groups so far. No points: the one
// point (0, 1); no outliers: (0, 0) and (1, 0).
struct PrCurve {
    std::vector<double> recall, precision;
};
PrCurve ranking_pr_curve(const ScoreRanking& r);

// Trapezoid area under the precision-recall curve, in curve order.
double ranking_auprc(const ScoreRanking& r);

// Trapezoid area under the curve of the points with recall and precision
// below 1, each mapped to its odds (x / (1 - x)); 0 for fewer than two.
double ranking_prg_auc(const ScoreRanking& r);

// Precision among the first k points (1 <= k <= n); a group that straddles
// position k contributes its outliers in proportion.
double ranking_precision_at_k(const ScoreRanking& r, std::size_t k);

// The best F1 over the cut-offs between groups; 0 without outliers.
double ranking_maximum_f1(const ScoreRanking& r);

// Average precision, expected over uniformly random orders inside each group;
// 0 without outliers.
double ranking_average_precision(const ScoreRanking& r);

// Sum of 1 / log2(r + 1) for r = a..b ascending, from -0.0.
double discount_sum(std::size_t a, std::size_t b);
// The DCG of all `positives` ranked first.
double ideal_dcg(std::size_t positives);
// DCG with gain 1 per outlier; a group shares its outliers evenly over its ranks.
double ranking_dcg(const ScoreRanking& r);
// dcg / ideal_dcg(positives), clamped to [0, 1]; positives > 0.
double normalized_dcg(double dcg, std::size_t positives);
// NDCG adjusted for the value E a random ranking is expected to reach:
// (ndcg - E) / (1 - E), at most 1; 0 where E reaches 1.
double adjusted_ndcg(double ndcg, std::size_t positives, std::size_t n);

}  // namespace vorq::evaluation
