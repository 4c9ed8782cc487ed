/*
 * Holds the Python help texts of the evaluation functions in three tables: outlier rankings
 * against labels, two labellings against each other, and one clustering against its data, with two
 * functions on linkage matrices at the end of the last. Passages that several functions share are
 * macros, which the compiler joins with the text around them into one literal per entry. The three
 * tables are then copied into the single array kDocs, which is what the lookup by name gets to
 * see. Newlines are part of the contract between the pieces: argument blocks end with one, while
 * closing notes begin with one and end without.
 */
#include "docs/tables.hpp"

namespace vorq::py::docs {
namespace {

// ---- outlier rankings against labels --------------------------------------

#define VORQ_RANKING_ARGS                                                            \
    "scores  1-D float64 array: a detector's scores, larger = more outlying.\n"       \
    "labels  1-D uint8 array of the same length: 0 inlier, anything else\n"          \
    "        outlier (the positives).\n"

// No entry of kRanking names this directly; it arrives through VORQ_RANKING_NOTE or
// VORQ_CURVE_NOTE, one of which closes each entry. Macro bodies are expanded where they are used,
// so this one must stay defined until after the table, not just until after those two definitions.
#define VORQ_RANKING_ERRORS                                                          \
    "\nNaN scores rank last. Raises TypeError for another dtype, ValueError\n"       \
    "for lengths that differ."

// The measures of a ranking average over the orders inside a tie; those of
// the precision-recall curve take each block of ties as one step.
#define VORQ_RANKING_NOTE                                                            \
    "\nTied scores count as one block: the value is the expectation over\n"          \
    "their orders." VORQ_RANKING_ERRORS

// WHAT must be a string literal, because it is joined to its neighbours, and it has to read on
// after "as one block,". It says what a block of ties does to the measure at hand. The difference
// from VORQ_RANKING_NOTE matters: in the example of outlier_auprc the block reading gives 0.26 and
// the mean over the orders 0.143, so an entry with the wrong note describes another value.
#define VORQ_CURVE_NOTE(WHAT)                                                        \
    "\nTied scores count as one block, " WHAT ",\n"                                  \
    "not the expectation over their orders." VORQ_RANKING_ERRORS

#define VORQ_ADJUSTED "(x - pi) / (1 - pi) with pi = P / n the share of outliers\n(0 when all points are outliers; may be negative)"

// The 0.26 in outlier_auprc can be traced by hand. The curve has the points (0, 1), (0.3, 3 / 20 =
// 0.15) and (1, 10 / 100 = 0.1), so the area is 0.3 * 1.15 / 2 + 0.7 * 0.25 / 2 = 0.1725 + 0.0875.
// For outlier_prg_auc the same curve loses its first point (precision 1) and its last (recall 1);
// one point is left, which gives 0.0. The adjusted form follows from it: about 11 for a random
// ranking becomes 2 * (11 - 0.5) = 21.
const DocText kRanking[] = {
    {"outlier_auroc",
     "Area under the ROC curve of an outlier ranking.\n\n" VORQ_RANKING_ARGS
     "\nReturns a float in [0, 1]; 0.5 without positives or without negatives,\n"
     "0.0 for empty input." VORQ_RANKING_NOTE},
    {"outlier_adjusted_auroc",
     "Area under the ROC curve adjusted for chance: 2 * AUROC - 1.\n\n" VORQ_RANKING_ARGS
     "\nReturns a float in [-1, 1]." VORQ_RANKING_NOTE},
    {"outlier_pr_curve",
     "The precision-recall curve of an outlier ranking.\n\n" VORQ_RANKING_ARGS
     "\nReturns {'recall': float64 array, 'precision': float64 array}: a\n"
     "leading point (recall 0, precision 1), then one point after each block\n"
     "of tied scores, recall non-decreasing ([.9, .5, .5, .1] give 4 points).\n"
     "Without outliers the points are (0, 0) and (1, 0); empty input gives\n"
     "the leading point alone."
     VORQ_CURVE_NOTE("with no point inside it")},
    {"outlier_auprc",
     "Area under the precision-recall curve of an outlier ranking.\n\n" VORQ_RANKING_ARGS
     "\nReturns a float in [0, 1]: the trapezoid area over the points of\n"
     "outlier_pr_curve, the leading (0, 1) included. Scores of 20 ones and\n"
     "80 zeros, 3 of the 10 outliers among the ones, give 0.26, where the\n"
     "orders inside the ties give 0.143 on average; all scores tied give\n"
     "(1 + P / n) / 2 for P >= 1 outliers among n points."
     VORQ_CURVE_NOTE("one straight segment of the curve")},
    {"outlier_adjusted_auprc",
     "Area under the precision-recall curve adjusted for prevalence:\n" VORQ_ADJUSTED ".\n\n"
     VORQ_RANKING_ARGS "\nReturns a float."
     VORQ_CURVE_NOTE("one straight segment of the curve")},
    {"outlier_prg_auc",
     "Trapezoid area of the precision-recall curve mapped to odds (not the\n"
     "usual area under the precision-recall-gain curve).\n\n" VORQ_RANKING_ARGS
     "\nEvery point (r, q) of outlier_pr_curve with r < 1 and q < 1 becomes\n"
     "(r / (1 - r), q / (1 - q)), the odds of recall and of precision; points\n"
     "with recall 1 or precision 1 are dropped. The result is the trapezoid\n"
     "area over the kept points in curve order (x: odds of recall, y: odds\n"
     "of precision), 0.0 when fewer than two remain.\n"
     "\nReturns a float >= 0 without upper bound. Unlike the gain-space area\n"
     "(in [0, 1]), larger is not better: a perfect ranking scores 0.0 (all\n"
     "its points are dropped); with 100 outliers among 1000 points a random\n"
     "ranking scores about 11, the reversed ranking about 10.5, and a\n"
     "perfect ranking with one inlier moved to the top about 9400. The value\n"
     "grows with the precision left at recalls near 1, where the odds of\n"
     "recall are large." VORQ_CURVE_NOTE("one point of the curve")},
    {"outlier_adjusted_auprgc",
     "2 * (outlier_prg_auc - 0.5): the odds-space area of outlier_prg_auc\n"
     "rescaled, not adjusted for chance.\n\n" VORQ_RANKING_ARGS
     "\nReturns a float >= -1 without upper bound: -1.0 for a perfect ranking,\n"
     "about 21 for a random ranking of 1000 points with 100 outliers; read\n"
     "it as outlier_prg_auc." VORQ_CURVE_NOTE("one point of the curve")},
    {"outlier_precision_at_k",
     "Precision among the k top-ranked points.\n\n" VORQ_RANKING_ARGS
     "k       int, 1 <= k <= n (ValueError otherwise).\n"
     "\nReturns a float in [0, 1]; a cut inside tied scores counts their\n"
     "outliers in proportion." VORQ_RANKING_NOTE},
    {"outlier_r_precision",
     "R-precision: the precision at k = the number of outliers.\n\n" VORQ_RANKING_ARGS
     "\nReturns a float in [0, 1]; 0.0 without outliers (lengths not\n"
     "compared then)." VORQ_RANKING_NOTE},
    {"outlier_adjusted_r_precision",
     "R-precision adjusted for prevalence: " VORQ_ADJUSTED ".\n\n" VORQ_RANKING_ARGS
     "\nReturns a float; 0.0 without outliers." VORQ_RANKING_NOTE},
    {"outlier_maximum_f1",
     "The best F1 score over the cut-offs of the ranking between blocks of\n"
     "tied scores (the points of outlier_pr_curve).\n\n" VORQ_RANKING_ARGS
     "\nReturns a float in [0, 1]."
     VORQ_CURVE_NOTE("never cut inside")},
    {"outlier_adjusted_maximum_f1",
     "Maximum F1 adjusted for prevalence: " VORQ_ADJUSTED ".\n\n" VORQ_RANKING_ARGS
     "\nReturns a float." VORQ_CURVE_NOTE("never cut inside")},
    {"outlier_average_precision",
     "Average precision of an outlier ranking (mean precision at the\n"
     "outliers' ranks).\n\n" VORQ_RANKING_ARGS
     "\nReturns a float in [0, 1]. With tied scores it is the value expected\n"
     "over their orders (scikit-learn's average_precision_score differs)." VORQ_RANKING_NOTE},
    {"outlier_adjusted_average_precision",
     "Average precision adjusted for prevalence: " VORQ_ADJUSTED ".\n\n" VORQ_RANKING_ARGS
     "\nReturns a float." VORQ_RANKING_NOTE},
    {"outlier_dcg",
     "Discounted cumulative gain of the ranking (gain 1 per outlier,\n"
     "discount 1 / log2(rank + 1)).\n\n" VORQ_RANKING_ARGS
     "\nReturns a float >= 0." VORQ_RANKING_NOTE},
    {"outlier_ndcg",
     "Normalised DCG: the DCG divided by that of a perfect ranking.\n\n" VORQ_RANKING_ARGS
     "\nReturns a float in [0, 1]; 0.0 without outliers (lengths not\n"
     "compared then)." VORQ_RANKING_NOTE},
    {"outlier_adjusted_dcg",
     "NDCG adjusted for the value a random ranking is expected to reach.\n\n"
     VORQ_RANKING_ARGS "\nReturns a float; 0.0 without outliers." VORQ_RANKING_NOTE},
};

// ---- two labellings ----------------------------------------------------------

#define VORQ_LABEL_PAIR_ARGS                                                         \
    "labels1               1-D int64 array: the reference labelling.\n"              \
    "labels2               1-D int64 array of the same length: the clustering\n"     \
    "                      to judge. Labels are compared for equality only.\n"

// For the two functions that read the option, pair_counting and bcubed. The others list
// self_pairing among the ignored options instead, so an entry must use one of the two passages and
// not both. Descriptions start in column 22 because break_noise_clusters, the longest name in
// these lists, takes 20 characters and two spaces follow it.
#define VORQ_SELF_PAIRING                                                            \
    "self_pairing          bool (default False): count each point as paired\n"       \
    "                      with itself.\n"

// Only pair_counting reads the noise options; the others take them for a
// common signature.
#define VORQ_OPTIONS_IGNORED(NAMES, WHAT)                                            \
    NAMES "\n"                                                                       \
    "                      accepted and ignored: " WHAT "\n"                         \
    "                      (only pair_counting splits noise clusters).\n"

// For the four functions whose value depends on none of the options. bcubed calls
// VORQ_OPTIONS_IGNORED itself with a shorter list, as it does read self_pairing. If one of the
// four starts to read an option, its entry has to move to the same pattern, or the help would go
// on calling that option ignored.
#define VORQ_ALL_OPTIONS_IGNORED                                                     \
    VORQ_OPTIONS_IGNORED("self_pairing, break_noise_clusters, noise_label1, noise_label2", \
                         "they do not change the value")

// Closes each entry of kExternal. It starts with a newline because the sentence before it ends
// without one, and it ends without one because nothing follows it.
#define VORQ_LABEL_PAIR_ERRORS                                                       \
    "\nRaises TypeError for another dtype (labels must be int64, the options\n"        \
    "bool), ValueError for lengths that differ."

// The order of the two labellings matters to the reader: labels1 is the reference and labels2 is
// judged, so swapping them swaps precision with recall. The label values themselves do not matter,
// as they are compared for equality only: [0, 0, 1] and [7, 7, 3] describe the same clustering. An
// example for break_noise_clusters: three points with the noise label form 3 pairs as one cluster
// and, without self_pairing, none once they are split into singletons.
const DocText kExternal[] = {
    {"pair_counting",
     "Pair-counting comparison of two labellings.\n\n" VORQ_LABEL_PAIR_ARGS VORQ_SELF_PAIRING
     "break_noise_clusters  bool (default False): split the cluster labelled\n"
     "                      noise_label1 in labels1 and the one labelled\n"
     "                      noise_label2 in labels2 into singletons.\n"
     "noise_label1          int or None (default): the noise label of labels1.\n"
     "noise_label2          int or None (default): the noise label of labels2.\n"
     "                      Without break_noise_clusters the noise labels\n"
     "                      change nothing.\n"
     "\nReturns a dict: in_both, in_first, in_second, in_none (pair counts),\n"
     "f1, precision, recall, fowlkes_mallows, rand_index,\n"
     "adjusted_rand_index, jaccard, mirkin." VORQ_LABEL_PAIR_ERRORS},
    {"entropy_measures",
     "Entropy and mutual-information comparison of two labellings.\n\n" VORQ_LABEL_PAIR_ARGS
     VORQ_ALL_OPTIONS_IGNORED
     "\nReturns a dict of floats: entropy_first, entropy_second,\n"
     "entropy_joint, mutual_information, variation_of_information,\n"
     "expected_mutual_information (0.0 above 10,000 points),\n"
     "conditional_entropy_first, conditional_entropy_second, upper_bound_mi,\n"
     "upper_bound_vi, joint_nmi, min_nmi, max_nmi, arithmetic_nmi,\n"
     "geometric_nmi, normalized_vi." VORQ_LABEL_PAIR_ERRORS},
    {"bcubed",
     "BCubed precision, recall and F1 of labels2 against labels1.\n\n" VORQ_LABEL_PAIR_ARGS
     VORQ_SELF_PAIRING
     VORQ_OPTIONS_IGNORED("break_noise_clusters, noise_label1, noise_label2",
                          "bcubed reads self_pairing only")
     "\nReturns {'precision', 'recall', 'f1'} (floats)." VORQ_LABEL_PAIR_ERRORS},
    {"set_matching_purity",
     "Set-matching purity of labels2 against labels1.\n\n" VORQ_LABEL_PAIR_ARGS
     VORQ_ALL_OPTIONS_IGNORED
     "\nReturns {'purity', 'inverse_purity', 'f_first', 'f_second'} (floats)."
     VORQ_LABEL_PAIR_ERRORS},
    {"pair_sets_index",
     "Pair sets index (PSI) of two labellings, from the best one-to-one\n"
     "matching of their clusters.\n\n" VORQ_LABEL_PAIR_ARGS
     VORQ_ALL_OPTIONS_IGNORED
     "\nReturns {'simplified_psi', 'psi'} (floats). Memory and time grow with\n"
     "the square and cube of the number of clusters." VORQ_LABEL_PAIR_ERRORS},
    {"maximum_matching_accuracy",
     "Accuracy under the best one-to-one matching of the clusters.\n\n" VORQ_LABEL_PAIR_ARGS
     VORQ_ALL_OPTIONS_IGNORED
     "\nReturns a float in [0, 1] (0.0 for empty input)." VORQ_LABEL_PAIR_ERRORS},
};

// ---- one clustering of a data matrix -----------------------------------------

#define VORQ_INTERNAL_ARGS                                                           \
    "data            2-D float64 array (n, d), rows are points.\n"                   \
    "labels          1-D int64 array of n cluster labels.\n"

// An example of the three choices: with 3 clusters and 2 noise points, "ignore" leaves 3 clusters,
// "singletons" makes 5 and "merge" makes 4. Only measures that really leave noise out under
// "ignore" may use this text. pbm has its own version, and dbcv_score describes its noise_label
// alone, as it has no noise_handling.
#define VORQ_NOISE_ARGS                                                              \
    "noise_label     int or None (default): the label of noise points.\n"            \
    "noise_handling  \"ignore\" (default: noise takes no part), \"singletons\"\n"     \
    "                (each noise point its own cluster) or \"merge\" (one\n"          \
    "                noise cluster).\n"

// pbm takes its overall centre over every row, so "ignore" does not take
// noise out of it; its own line says so.
#define VORQ_PBM_NOISE_ARGS                                                          \
    "noise_label     int or None (default): the label of noise points.\n"            \
    "noise_handling  \"ignore\" (default: noise points form no cluster and add\n"    \
    "                nothing to the scatters, but the overall centre is taken\n"     \
    "                over every row, noise included, so noise still moves the\n"     \
    "                value: the README's 600 quick-start rows with rows 0-9\n"      \
    "                labelled noise give 788.42, without those rows 787.89),\n"     \
    "                \"singletons\" (each noise point its own cluster) or\n"        \
    "                \"merge\" (one noise cluster).\n"

// One-point clusters: what each measure does with them under the default
// "ignore", and what scikit-learn does. The figures: three blobs of 100
// rows around 0, 8 and 16 in 3 columns (default_rng(3)), labelled by blob,
// with rows 5 and 150 given labels of their own.
#define VORQ_ONE_POINT(TEXT) "\nA cluster of one point (a label only one row carries): " TEXT

// Used by silhouette_score, simplified_silhouette_score and variance_ratio. It follows
// VORQ_NOISE_ARGS in each of them because it refers to points left out as noise, which is what
// "ignore" does there.
#define VORQ_PENALIZE_ARG                                                            \
    "penalize        bool (default False): scale the value down by the share\n"      \
    "                of points left out as noise.\n"

// Stops in the middle of the sentence on purpose: the list of ValueError causes is finished by
// VORQ_INTERNAL_ERRORS or by VORQ_INTERNAL_ERRORS_NO_NOISE_HANDLING. A cause that applies to both
// groups of measures goes here, and a full stop added here would break both endings.
#define VORQ_INTERNAL_ERRORS_HEAD                                                    \
    "\nEuclidean distances. Raises TypeError for another dtype (data float64,\n"       \
    "labels int64), ValueError for lengths that differ"

// The ending for measures that take noise_handling. The newline before the last word only keeps
// the help line short. The NaN passage can follow directly, because it begins with a newline of
// its own.
#define VORQ_INTERNAL_ERRORS VORQ_INTERNAL_ERRORS_HEAD " or an unknown\nnoise_handling."

// NaN rows are taken, not refused; each measure says what becomes of them.
// The figures: the 600 rows of three blobs of the README's quick start,
// labelled by blob, with one coordinate of row 5 made NaN.
#define VORQ_NAN_ROW(WHAT)                                                           \
    "\nA row with a NaN coordinate is not refused: " WHAT " Give such rows\n"        \
    "the noise label (noise_handling \"ignore\") or drop them first."
// The ending for dbcv_score and neighbor_consistency, which have no noise_handling argument and so
// cannot reject a value of it. Their NaN passages are written out in the entries for the same
// reason: the advice in VORQ_NAN_ROW names noise_handling "ignore", which a caller of these two
// cannot pass.
#define VORQ_INTERNAL_ERRORS_NO_NOISE_HANDLING VORQ_INTERNAL_ERRORS_HEAD "."

// Entries on a clustering run in a fixed order: summary, arguments, result, errors, NaN rows,
// one-point clusters. pbm writes its NaN passage itself, because giving the row the noise label
// does not help while the overall centre is taken over every row. The two cophenetic functions
// take linkages and share none of the passages. Their pair order puts (i, j) with i > j at i * (i
// - 1) / 2 + j, so (2, 1) is at 1 + 1 = 2; for 4 points SciPy has the pair (0, 3) at that place.
const DocText kInternal[] = {
    {"silhouette_score",
     "Silhouette coefficients of a clustering.\n\n" VORQ_INTERNAL_ARGS VORQ_NOISE_ARGS
     VORQ_PENALIZE_ARG
     "\nReturns {'mean': float, 'stddev': float, 'values': float64 array of\n"
     "n coefficients (0.0 for points not scored)}. O(n^2) time."
     VORQ_INTERNAL_ERRORS VORQ_NAN_ROW("its own coefficient is 0.0,\n"
     "every other member of its cluster gets NaN and so does the mean.")
     VORQ_ONE_POINT("it is not scored\n"
     "(its value is 0.0 and it stays out of the mean) and under \"ignore\" it\n"
     "is no point's nearest cluster either. scikit-learn's silhouette_score\n"
     "scores it 0 in the mean and takes it as a nearest cluster: two such\n"
     "among three blobs of 100 give a mean of 0.833 here and 0.129 there;\n"
     "with \"singletons\" 0.12979 (scikit-learn 0.128925, which counts the\n"
     "two zeros). Without one-point clusters the two agree.")},
    {"simplified_silhouette_score",
     "Simplified silhouette: distances to cluster means instead of to all\n"
     "members.\n\n" VORQ_INTERNAL_ARGS VORQ_NOISE_ARGS VORQ_PENALIZE_ARG
     "\nReturns {'mean': float, 'stddev': float, 'values': float64 array}."
     VORQ_INTERNAL_ERRORS VORQ_NAN_ROW("its cluster's mean is NaN,\n"
     "and so are the coefficients of that cluster's members and the mean.")
     VORQ_ONE_POINT("it is not scored\n"
     "(0.0, out of the mean) and under \"ignore\" it is no point's nearest\n"
     "cluster; under \"singletons\" it is, by the distance to its point.")},
    {"davies_bouldin",
     "Davies-Bouldin index (lower is better).\n\n" VORQ_INTERNAL_ARGS VORQ_NOISE_ARGS
     "p               float (default 1.0): the exponent of the within-cluster\n"
     "                scatter.\n"
     "\nReturns a float." VORQ_INTERNAL_ERRORS VORQ_NAN_ROW("the value is a\n"
     "number that is not the finite rows' (one NaN row among 600: 0.292\n"
     "becomes 0.190).")
     VORQ_ONE_POINT("under \"ignore\"\n"
     "it has scatter 0, forms no ratio with any cluster and still counts in\n"
     "the average, which it lowers; scikit-learn's davies_bouldin_score\n"
     "compares it like any cluster: two such among three blobs of 100 give\n"
     "0.138 here and 1.575 there. \"singletons\" gives scikit-learn's value,\n"
     "as does any handling without one-point clusters.")},
    {"variance_ratio",
     "Variance ratio criterion (Calinski-Harabasz; higher is better).\n\n"
     VORQ_INTERNAL_ARGS VORQ_NOISE_ARGS VORQ_PENALIZE_ARG "\nReturns a float."
     VORQ_INTERNAL_ERRORS VORQ_NAN_ROW("the value is NaN.")
     VORQ_ONE_POINT("under \"ignore\"\n"
     "it is left out of the overall centre, the number of clusters and the\n"
     "sums of squares, though its row counts in n; scikit-learn's\n"
     "calinski_harabasz_score counts it as a cluster: two such among three\n"
     "blobs of 100 give 6,327.2 here and 3,158.8 there. \"singletons\"\n"
     "gives scikit-learn's value, as does any handling without one-point\n"
     "clusters, unless no cluster has any scatter: a labelling whose every\n"
     "cluster is one repeated value (or whose within-cluster sum of squares\n"
     "underflows to 0) gives 0.0, the worst value, where scikit-learn gives\n"
     "1.0.")},
    {"pbm",
     "PBM index of a clustering (higher is better).\n\n" VORQ_INTERNAL_ARGS VORQ_PBM_NOISE_ARGS
     "\nReturns a float." VORQ_INTERNAL_ERRORS
     "\nA row with a NaN coordinate is not refused: the value is NaN, with\n"
     "noise_handling \"ignore\" too, as the overall centre is taken over\n"
     "every row, noise included (on finite rows noise moves the value too).\n"
     "Drop such rows first."
     VORQ_ONE_POINT("under \"ignore\"\n"
     "it lowers the number of clusters by one and adds nothing to the\n"
     "scatters or the separation, but its row stays in the overall centre;\n"
     "\"singletons\" counts it as a cluster.")},
    {"squared_error_stats",
     "Squared errors of the points to their cluster means.\n\n" VORQ_INTERNAL_ARGS
     VORQ_NOISE_ARGS "\nReturns {'mean', 'sum_of_squares', 'rmsd'} (floats)."
     VORQ_INTERNAL_ERRORS VORQ_NAN_ROW("every value is NaN.")
     VORQ_ONE_POINT("it counts with\n"
     "an error of 0 under every noise_handling.")},
    {"cluster_radius_stats",
     "Mean cluster radius (largest distance of a member to its cluster mean).\n\n"
     VORQ_INTERNAL_ARGS VORQ_NOISE_ARGS
     "\nReturns {'weighted': float (by cluster size), 'unweighted': float}."
     VORQ_INTERNAL_ERRORS VORQ_NAN_ROW("the values are numbers\n"
     "that are not the finite rows' (weighted 3.81 becomes 2.52).")
     VORQ_ONE_POINT("under \"ignore\"\n"
     "it is left out of the radii, so of 'unweighted', but its row counts\n"
     "in the divisor of 'weighted'; \"singletons\" counts it with radius 0.")},
    {"c_index_score",
     "C-index of a clustering (lower is better): within-cluster distances\n"
     "against the smallest and largest possible sums.\n\n" VORQ_INTERNAL_ARGS
     VORQ_NOISE_ARGS "\nReturns a float. O(n^2) memory." VORQ_INTERNAL_ERRORS
     VORQ_NAN_ROW("the value is a number that\n"
     "is not the finite rows' (0.0002 becomes 1.0, the worst).")
     VORQ_ONE_POINT("under \"ignore\"\n"
     "it is left out entirely, its distances to the others too;\n"
     "\"singletons\" and \"merge\" take its distances into the pool.")},
    {"concordance",
     "Concordance of within- and between-cluster distances.\n\n" VORQ_INTERNAL_ARGS
     VORQ_NOISE_ARGS
     "\nReturns {'gamma': Baker-Hubert gamma, 'tau': tau} (floats); a negative\n"
     "gamma or tau is reported as 0.0. O(n^2) memory."
     VORQ_INTERNAL_ERRORS VORQ_NAN_ROW("gamma and tau are\n"
     "numbers that are not the finite rows' (gamma 0.99994 becomes 0.9932).")
     VORQ_ONE_POINT("under \"ignore\"\n"
     "it takes no part in the comparisons but counts in tau's number of\n"
     "pairs; \"singletons\" and \"merge\" compare its distances too.")},
    {"dbcv_score",
     "Density-based clustering validation (DBCV) of a clustering.\n\n" VORQ_INTERNAL_ARGS
     "noise_label     int or None (default): noise points are merged into one\n"
     "                group.\n"
     "\nReturns a float in [-1, 1]." VORQ_INTERNAL_ERRORS_NO_NOISE_HANDLING
     "\nA row with a NaN coordinate is not refused: the value is a number that\n"
     "is not the finite rows' (0.86289 becomes 0.86292). Give such rows the\n"
     "noise label or drop them first."
     VORQ_ONE_POINT("it takes no\n"
     "part, as noise does, but its row counts in n, which scales the value\n"
     "down.")},
    {"neighbor_consistency",
     "Agreement of the labels with each point's k nearest other points.\n\n"
     VORQ_INTERNAL_ARGS
     "k               int >= 0: neighbours per point.\n"
     "\nReturns {'average': mean share of agreeing neighbours, 'full': share\n"
     "of points whose neighbours all agree, 'per_element_average',\n"
     "'per_element_full': float64 arrays of n values}." VORQ_INTERNAL_ERRORS_NO_NOISE_HANDLING
     "\nA row with a NaN coordinate is not refused: it is no other row's\n"
     "neighbour, so every other row gets the values it gets without it, and\n"
     "it scores 1.0 itself, which moves the averages. Drop such rows first."},
    {"cophenetic_distance_vector",
     "linkage  2-D float64 array (n-1, 4), a SciPy linkage matrix (or\n"
     "         MergeHistory.to_scipy_linkage()).\n"
     "Pairs are in lower-triangle order ((1,0), (2,0), (2,1), ...), not\n"
     "SciPy's. ValueError for a linkage that merges an id twice or names a\n"
     "later row."},
    {"cophenetic_corr",
     "linkage1  2-D float64 array (n-1, 4), a SciPy linkage matrix.\n"
     "linkage2  the same for another hierarchy of the same n points.\n"
     "Returns a float in [-1, 1]: the Pearson correlation of the two\n"
     "cophenetic distance vectors, 0.0 where the heights of either are all\n"
     "equal, NaN where a height is infinite or NaN. It is summed in one pass,\n"
     "so it keeps fewer digits where the heights' spread is small against\n"
     "their size: heights of spread about 1 shifted by 1e3 agree with NumPy's\n"
     "corrcoef to 3.4e-7 (relative), shifted by 1e6 not at all (0.338 for\n"
     "0.418); subtracting a common offset from the heights of both gives the\n"
     "digits back. ValueError for linkages of\n"
     "different n."},
};

#undef VORQ_RANKING_ARGS
#undef VORQ_RANKING_NOTE
#undef VORQ_CURVE_NOTE
#undef VORQ_RANKING_ERRORS
#undef VORQ_ADJUSTED
#undef VORQ_LABEL_PAIR_ARGS
#undef VORQ_SELF_PAIRING
#undef VORQ_OPTIONS_IGNORED
#undef VORQ_ALL_OPTIONS_IGNORED
#undef VORQ_LABEL_PAIR_ERRORS
#undef VORQ_INTERNAL_ARGS
#undef VORQ_NOISE_ARGS
#undef VORQ_PENALIZE_ARG
#undef VORQ_PBM_NOISE_ARGS
#undef VORQ_ONE_POINT
#undef VORQ_INTERNAL_ERRORS
#undef VORQ_INTERNAL_ERRORS_HEAD
#undef VORQ_INTERNAL_ERRORS_NO_NOISE_HANDLING

// Joins the three tables, since a single array is handed on below. A DocText is two pointers, so
// the copies share the literals and no text is duplicated. This stands after the tables because
// objects in one file are initialised in the order they are written. The first call of all() in
// docs.cpp has to come after that initialisation, as it copies the tables once and keeps the
// result.
const auto kDocs = [] {
    // The size is added up from the tables, 17 + 6 + 13 = 36, so a new row in one of them needs no
    // change here. A further table needs both a term in this sum and a loop below. With the term
    // alone, the spare elements would keep the null names that {} gives them, and by_name in
    // docs.cpp must not build a key from a null name.
    std::array<DocText, std::size(kRanking) + std::size(kExternal) + std::size(kInternal)> all{};
    // Runs on through the three loops and is not reset: kRanking fills 0 to 16, kExternal 17 to 22
    // and kInternal 23 to 35. The index is not checked, so a loop over a table that is missing
    // from the sum above would write past the end.
    std::size_t i = 0;
    // The order of the loops decides the order in the joined list. It would matter to a lookup
    // only if two tables had the same name, as the index in docs.cpp keeps the first one it meets.
    for (const DocText& d : kRanking) all[i++] = d;
    for (const DocText& d : kExternal) all[i++] = d;
    for (const DocText& d : kInternal) all[i++] = d;
    return all;
}();

}  // namespace
// Stands after the unnamed namespace has closed, so that what it declares can be reached from
// other files while the tables stay local to this one. As only the family name is passed, the
// joined array has to keep the name kDocs.
VORQ_DOC_TABLE(evaluation)
}  // namespace vorq::py::docs
