/*
 * Assembles the help texts of the outlier detectors from shared string-literal macros, joined at
 * compile time into one name and text pair per function. An entry usually runs from a summary
 * through the data, the detector's own parameters and the distance and index to the returned
 * scores and errors, with measured notes after that where needed. The closing macros come in
 * families, chosen by whether the function takes a search index, which end of the scores is
 * outlying, and whether non-finite data are refused. Picking the wrong one still compiles but
 * misinforms the reader, so the choice must follow the function's behaviour.
 */
#include "docs/tables.hpp"

namespace vorq::py::docs {
namespace {

// Every entry of the table includes this block, straight after its summary, so the summary has to
// end in a blank line. Both element types are named because one text serves the _f32 and the _f64
// function alike. Names are padded to ten columns, and continuation lines are indented by the same
// ten; a parameter line added to an entry should keep that width unless its names are longer, as
// in kdeos and isolation_forest, which set a wider column of their own.
#define VORQ_OUT_DATA                                                                \
    "data      2-D array (n, d) of the function's element type (float32 for\n"       \
    "          _f32, float64 for _f64), rows are points.\n"

// Distance and index are described together because the index limits which metrics are possible: a
// k-d tree with "cosine", for example, ends in the ValueError that VORQ_OUT_ERRORS lists. Entries
// that use this block therefore also end in a text containing those errors. A k-d tree may search
// with a metric other than the one it was built with, but then its stored lists do not help.
// Detectors that take a metric and no index write their own distance line, and so does FastABOD,
// where distance is keyword-only.
#define VORQ_OUT_INDEX                                                               \
    "distance  metric name: one the index can search with (see index).\n"          \
    "index     keyword-only SearchIndex built over data (same rows, dtype):\n"       \
    "          a VP or cover tree built with distance, a k-d tree (it\n"           \
    "          searches with distance, which must be euclidean, sqeuclidean\n"     \
    "          or manhattan; its stored lists serve only the metric it was\n"     \
    "          built with) or a linear scan built with precompute (it\n"           \
    "          searches with distance, whatever metric it was built with).\n"

// The leading line break leaves a blank line after the parameters when the text before it ends in
// a line break. Where that text does not, as after "Finite data of at most 32 columns.", it merely
// ends the line. The macro stops in mid-sentence after a semicolon, so whatever follows must go on
// with the description of meta. The entry for intrinsic_dimensionality_outlier_score cannot use
// it, because its scores are float64 even for the _f32 function, and spells out its own version.
#define VORQ_OUT_SCORES                                                              \
    "\nReturns (scores, meta): scores a 1-D array of n values of the element\n"      \
    "type (float32 for _f32, float64 for _f64); "

// Belongs to the functions that accept an index, since most of its cases concern one. The split to
// keep is that a wrong element type, of the data or of the index, is a TypeError, while a wrong
// value, metric or index content is a ValueError. An index of the right shape is still refused
// when its values differ from the data's. The text has no final line break, so notes placed after
// it, as for LoOP, COF and variance of volume, begin with two.
#define VORQ_OUT_ERRORS                                                              \
    "Raises TypeError for another dtype or an index of the other dtype,\n"           \
    "ValueError for NaN or infinite data (naming the first row and column),\n"      \
    "an unknown metric or one the index cannot search with, an index over\n"       \
    "another shape or other values, or a linear scan without precompute;\n"        \
    "KeyboardInterrupt on Ctrl-C."

// ASCENDING is a string literal that lands inside the parentheses after the key's name, so it
// should read as a value and its meaning, without a final full stop. VORQ_OUT_SCORES and
// VORQ_OUT_ERRORS are looked up when the table uses this macro, not when it is defined here.
// Undefining either of them before the end of kDocs would therefore break every entry built on it,
// which is why the #undef lines come after the table.
#define VORQ_OUT_META(ASCENDING)                                                     \
    VORQ_OUT_SCORES "meta a dict with label,\n"                                      \
    "ascending (" ASCENDING "), baseline, minimum,\n"                                \
    "maximum, theoretical_minimum, theoretical_maximum.\n" VORQ_OUT_ERRORS

// The usual ending for a detector with an index. The direction matters to anyone who ranks points:
// with larger scores more outlying, the top outliers are the largest values, and under the
// ascending twin they are the smallest. That twin serves dynamic_window_outlier_factor, the
// in-degree score and FastABOD. In the in-degree score, for instance, a point that appears in no
// other point's neighbour list gets the lowest count and is the most outlying.
#define VORQ_OUT_RESULT VORQ_OUT_META("False: larger scores are more outlying")
// The detectors whose inliers score high.
#define VORQ_OUT_RESULT_ASCENDING VORQ_OUT_META("True: smaller scores are more outlying")

// For functions without an index, so the TypeError mentions only the data's element type. Unlike
// VORQ_OUT_META it gives no value for ascending; the angle-based entries that end this way say
// "meta ascending True" in their summary instead. It breaks off after "another dtype; " so that
// the two macros built on it can finish the sentence, one by refusing NaN and infinite values and
// the other by accepting them. Used alone it would leave the sentence hanging.
#define VORQ_OUT_META_NO_INDEX                                                       \
    VORQ_OUT_SCORES "meta a dict with label,\n"                                      \
    "ascending, baseline, minimum, maximum, theoretical_minimum,\n"                  \
    "theoretical_maximum. Raises TypeError for another dtype; "

// For detectors that compute with the data's values but take no index. Refusing non-finite input
// matters here because one bad entry would not stay in its own row: in distance_from_center a
// single NaN makes that column's mean NaN, and from there it would reach the distance of every
// point. Like the other endings it closes without a line break, so VORQ_ANGLE_SCALE and the notes
// of lb_abod, which follow it, open with a blank line of their own.
#define VORQ_OUT_RESULT_NO_INDEX                                                     \
    VORQ_OUT_META_NO_INDEX "ValueError for\n"                                        \
    "NaN or infinite data (naming the first row and column); KeyboardInterrupt\n"   \
    "on Ctrl-C."

// zero and random read no value: they take NaN and infinite data.
#define VORQ_OUT_RESULT_ANY_VALUES                                                   \
    VORQ_OUT_META_NO_INDEX "any values are\n"                                        \
    "taken; KeyboardInterrupt on Ctrl-C."

// Adds the name, the type and the final line break, so WHAT must not end in a line break itself. A
// description longer than one line has to bring its own break and the ten-column indent, as
// local_outlier_factor does. That entry also states its limit: with n = 5 rows and k = 10, the k
// used is 4, every other point. The bound is written out per detector because the detectors differ
// in what k means, from a neighbour count to a rank or the size of a reference set.
#define VORQ_K(WHAT) "k         int: " WHAT "\n"
#define VORQ_KNN_K VORQ_K("neighbours per point (the point itself excluded).")

// Only the list of names, without a label, full stop or line break, because the three entries that
// use it continue the sentence in different ways: one ends it, one adds a warning and one gives
// the default. The order puts "gaussian" last, the one kernel without bounded support. The
// difference shows in simple_kernel_density_lof: at distance 3 from a neighbour whose k-distance
// is 2, the ratio is 1.5, past the edge of the bounded kernels, which give 0, while exp(-1.5^2 /
// 2) is still about 0.32.
#define VORQ_DENSITY_KERNELS                                                         \
    "\"uniform\", \"triangular\", \"epanechnikov\", \"biweight\", \"triweight\",\n"      \
    "          \"cosine\" or \"gaussian\""

// Used by the angle-based detectors that let the caller choose the similarity; lb_abod leaves it
// out because it is fixed to the linear one. The choice also sets how fast scores leave the
// element type's range, since they scale as the data to the power -4, -8 or -12. With the default
// poly2, data times 1e6 give scores times 1e-48, below the smallest float32 number of about 1e-45,
// so they become 0. Entries with this line therefore also carry VORQ_ANGLE_SCALE.
#define VORQ_ANGLE_KERNEL                                                            \
    "kernel    \"linear\", \"poly2\" (default) or \"poly3\": the similarity whose\n"   \
    "          angles are compared.\n"

// The scores' power of the data, and the magnitudes each element type holds,
// measured on rows of unit spread (the measurement notes, docs/measurements.md).
#define VORQ_ANGLE_SCALE                                                             \
    "\n\nScores scale as the data to the power -4 (linear), -8 (poly2) or -12\n"   \
    "(poly3): data times 2^e give exactly the scores times 2^(-4e), 2^(-8e) or\n"  \
    "2^(-12e) wherever those are normal numbers. Each point's score is formed\n"   \
    "in a unit of its own (that of the larger of the point and its nearest\n"      \
    "row), so one far row among ordinary ones leaves their scores in range, and\n" \
    "its own score is the statistic's value (0 only where that is below the\n"     \
    "least subnormal number). The angles are formed from the rows' differences\n"  \
    "to the point. Under \"linear\" they are the differences' own angles, so an\n" \
    "offset of the data moves no score beyond the rounding of the shifted rows\n"  \
    "themselves (rows of unit spread keep their ranking up to an offset of 1e12\n" \
    "in float64 and 1e4 in float32). Under \"poly2\" and \"poly3\" the\n"          \
    "similarity (x . y)^p depends on the origin by definition: shifted rows\n"    \
    "give other angles, computed as precisely (the 310 rows of\n"                \
    "docs/measurements.md shifted by 1.0 move FastABOD's scores, k 10, by\n"     \
    "factors up to 313 with poly2, Spearman correlation 0.805 with the scores\n" \
    "before, and up to 8.5e4 with poly3, 0.70); centre the data first where\n"   \
    "the origin means nothing. The scores themselves leave the element\n"        \
    "type's range long before the data do. On the 200 rows\n"                    \
    "of unit spread in 5 columns of docs/measurements.md (\"Angle-based outlier\n" \
    "scores\") times s, every score stays positive, finite and in its order for\n" \
    "s from 2^-32 to 2^29 (linear), 2^-16 to 2^13 (poly2) and 2^-10 to 2^7\n"      \
    "(poly3) in float32; 2^-256 to 2^261, 2^-128 to 2^129 and 2^-85 to 2^84 in\n"  \
    "float64. The ends move with the data (60 standard normal rows in 3\n"         \
    "columns: 2^-31 to 2^33, 2^-15 to 2^16, 2^-10 to 2^10 in float32; 2^-255 to\n" \
    "2^265, 2^-127 to 2^132, 2^-85 to 2^87 in float64). Beyond, scores become 0\n" \
    "or inf and the ranking is lost (float32 FastABOD, poly2, at s = 1e6: every\n" \
    "score 0). Use float64, or standardise the data (unit spread per column)\n"    \
    "first."

// Shared by the three entries built on intrinsic dimensionality, where None means the same as
// "agg_hill". The note on "rabid" stays beside the names because repeated rows are enough to
// trigger it. In its example each row occurs 5 times, so with k = 10 a point has 4 neighbours at
// distance 0 and only 6 that differ from it. A single estimate in the millions would then dominate
// any comparison between points, whereas "abid" stays below 7 on the same rows.
#define VORQ_ESTIMATOR                                                               \
    "estimator None (\"agg_hill\") or one of \"hill\", \"agg_hill\", \"mom\",\n"        \
    "          \"lmoments\", \"pwm\", \"pwm2\", \"rv\", \"ged\", \"tightlid\", \"alid\",\n"   \
    "          \"zipf\", \"rabid\", \"abid\". On exact copies \"rabid\" can\n"      \
    "          give estimates far beyond any dimension (1.6e6 on 20 rows of\n"   \
    "          3 columns each repeated 5 times, k = 10, where \"abid\" stays\n" \
    "          below 7): the squared\n"                                          \
    "          cosine of a right angle comes out as a rounding leftover\n"       \
    "          rather than 0. Use \"abid\" where rows repeat.\n"

// Expands to a whole braced entry, so a use stands directly in the table with only a comma after
// it. It suits detectors whose arguments are just data, k, distance and index, whose k excludes
// the point itself and whose larger scores are more outlying. A detector that departs from any of
// these, such as k_nearest_neighbors_outlier, where k is a rank, is written out. WHAT may be
// several joined literals, but should not end in a line break, since a blank line is added.
#define VORQ_SIMPLE_KNN(NAME, WHAT)                                                  \
    {NAME, WHAT "\n\n" VORQ_OUT_DATA VORQ_KNN_K VORQ_OUT_INDEX VORQ_OUT_RESULT}

// A stray comma between two literals would split a text into separate initialisers. Some quoted
// figures can be rechecked from their formulas. Isolation forest: c(256) is 10.24, and a point
// split off at the root has h = 1 + 1 = 2, giving 2^(-2 / 10.24) = 0.873; c(2) is 0.154, giving
// about 1e-4. Variance of volume: with n = 1200, d = 2 and a value 1e83 spreads away, 1200 *
// 1e-166 squared is about 1e-326, below float64's 5e-324, hence 0.
const DocText kDocs[] = {
    {"local_outlier_factor",
     "Local outlier factor (LOF): a point's density relative to its\n"
     "neighbours' (about 1 inside clusters, larger for outliers).\n\n"
     VORQ_OUT_DATA VORQ_K("neighbours per point, >= 1; a k of n or more is\n"
     "          taken as n - 1 (every other point), without a warning.")
     VORQ_OUT_INDEX VORQ_OUT_RESULT},
    {"simplified_lof",
     "Simplified LOF: densities from k-distances, without reachability.\n\n"
     VORQ_OUT_DATA VORQ_KNN_K VORQ_OUT_INDEX VORQ_OUT_RESULT},
    {"flexible_lof",
     "Flexible LOF: separate neighbourhoods for the reference set and for the\n"
     "reachability densities.\n\n" VORQ_OUT_DATA
     "krefer    int: neighbours whose densities are compared.\n"
     "kreach    int: neighbours that define the reachability density.\n"
     VORQ_OUT_INDEX VORQ_OUT_RESULT},
    {"local_outlier_probabilities",
     "Local outlier probabilities (LoOP): scores in [0, 1].\n\n" VORQ_OUT_DATA
     VORQ_K("neighbours per point, >= 1.")
     "m         float: the spread factor (lambda): a score is\n"
     "          erf(PLOF / (m q sqrt(2))) where PLOF > 0 and 0 elsewhere, with\n"
     "          PLOF a point's standard distance (the quadratic mean of its\n"
     "          distances to its k nearest other rows: a point is not its own\n"
     "          neighbour) over its neighbours' mean one, minus 1, and q the\n"
     "          quadratic mean of max(PLOF, 0) over all points (a PLOF below\n"
     "          0 adds 0). The published LoOP squares negative PLOFs too, so\n"
     "          its q is larger and its scores lower: up to 0.055 lower on\n"
     "          np.random.default_rng(0).random((300, 2)), euclidean, k = 10,\n"
     "          m = 3. Where m q is 0 or less (m <= 0, or no PLOF above 0)\n"
     "          the scale m q is replaced by 1, so m = 0 and m = 1 give\n"
     "          different scores; m = NaN or +inf scores every point 0.\n"
     VORQ_OUT_INDEX VORQ_OUT_RESULT
     "\n\nOne far value divides every other score by about its distance: q is\n"
     "then the far row's PLOF over sqrt(n). The 1,200 rows x = c[rng.integers(0,\n"
     "8, 1200)] + 1.5 * rng.normal(size=(1200, 4)) with rng =\n"
     "np.random.default_rng(5), c = rng.normal(size=(8, 4)) * 6, k = 8, m = 3:\n"
     "largest score 0.94 without a far row, 2.4e-19 with x[30, 1] = 1e20 (the\n"
     "far row 1.0); those are the scores' values, not a loss of digits. They\n"
     "are exactly 0 (besides those of PLOF <= 0) once the far row's distances\n"
     "come out +inf (Euclidean: once their squares pass the largest number,\n"
     "from about 1.3e154 in float64, 1.8e19 in float32), in any number of\n"
     "columns."},
    {"influence_outlier",
     "Influenced outlierness (INFLO): density relative to the k nearest and\n"
     "the reverse nearest neighbours.\n\n" VORQ_OUT_DATA VORQ_KNN_K
     "m         float: the pruning threshold: a point sharing at least\n"
     "          m (k + 1) - 1 of its neighbours with its reverse neighbours\n"
     "          scores 1 (m > 1 prunes nothing).\n" VORQ_OUT_INDEX VORQ_OUT_RESULT},
    {"local_density_factor",
     "Local density factor (LDF): kernel density estimates compared with\n"
     "the neighbours'.\n\n" VORQ_OUT_DATA VORQ_KNN_K
     "h         float: the bandwidth factor (times the k-distance), > 0 in\n"
     "          normal use. h = 0 scores 0 every point whose neighbours have\n"
     "          positive k-distances; the bandwidth enters as its d-th\n"
     "          power, so a negative h acts as -h for an even number of\n"
     "          columns d and, with c >= 0, scores every point 0 for an odd d.\n"
     "c         float: the weight of the neighbours' mean density m in the\n"
     "          score m / (density + c m). c > 0 bounds the scores by 1 / c\n"
     "          (a point as dense as its neighbours scores 1 / (1 + c));\n"
     "          c = 0 gives the unbounded ratio m / density; with c < 0 a\n"
     "          point whose density + c m is <= 0, such as the sparsest\n"
     "          points, scores 0.\n"
     "kernel    " VORQ_DENSITY_KERNELS ".\n" VORQ_OUT_INDEX VORQ_OUT_RESULT},
    {"simple_kernel_density_lof",
     "LOF with kernel density estimates in place of reachability densities.\n\n"
     VORQ_OUT_DATA VORQ_KNN_K
     "h         float: accepted; the bandwidth of each neighbour is its\n"
     "          k-distance, so the scores do not depend on h.\n"
     "kernel    " VORQ_DENSITY_KERNELS ". With a kernel of bounded support\n"
     "          (all but \"gaussian\") a point farther from each neighbour\n"
     "          than that neighbour's k-distance has density 0 and scores\n"
     "          exactly 1, so isolated points can rank below the inliers.\n"
     VORQ_OUT_INDEX VORQ_OUT_RESULT},
    {"kdeos",
     "Kernel density estimation outlier score (KDEOS) over a range of\n"
     "neighbourhood sizes. A point's list holds itself and its kmax\n"
     "nearest neighbours (and every tie of the last); at each size k every\n"
     "point spreads a kernel over its list whose bandwidth is scale times\n"
     "the mean distance to its first k entries, each point's density is\n"
     "compared with those in its list (a z-score), and the mean over the\n"
     "sizes goes through the normal distribution function.\n\n"
     "A point whose first k entries are exact duplicates (distance 0) has\n"
     "bandwidth 0 at size k (the point itself is the first entry, so k - 1\n"
     "copies of it are enough): its kernel is a point mass on those copies,\n"
     "which outweighs any kernel density, so at that size a list that\n"
     "holds a point mass compares the numbers of point masses its members\n"
     "receive (this does not depend on the data's unit; a min_bandwidth\n"
     "> 0 keeps every kernel finite instead). A size at which the densities\n"
     "of a point's list agree to within their rounding adds nothing, so\n"
     "identical rows score 0.5.\n\n" VORQ_OUT_DATA
     "kmin           int: the smallest neighbourhood size (0 acts as 1).\n"
     "kmax           int: the largest neighbourhood size; a kmax below kmin\n"
     "               acts as kmin (a single size).\n"
     "kernel         " VORQ_DENSITY_KERNELS " (default \"gaussian\").\n"
     "min_bandwidth  float >= 0 (default 0.0): > 0 sets the smallest\n"
     "               bandwidth used to min_bandwidth * scale (in data\n"
     "               units). ValueError for a negative, NaN or infinite value.\n"
     "scale          float > 0 (default 1.0): the bandwidth scale, a factor\n"
     "               of every bandwidth. ValueError unless positive and finite.\n"
     "idim           int or None (default: the number of columns): the\n"
     "               dimensionality of the kernel.\n" VORQ_OUT_INDEX VORQ_OUT_RESULT},
    {"dynamic_window_outlier_factor",
     "Dynamic-window outlier factor (DWOF): how often a point's growing\n"
     "window stays alone. Inliers score high (meta ascending True).\n\n"
     VORQ_OUT_DATA VORQ_KNN_K
     "delta     float > 1: the factor by which the windows grow.\n"
     VORQ_OUT_INDEX VORQ_OUT_RESULT_ASCENDING},
    {"connectivity_outlier_factor",
     "Connectivity-based outlier factor (COF): chaining distances instead of\n"
     "densities.\n\n" VORQ_OUT_DATA VORQ_KNN_K VORQ_OUT_INDEX VORQ_OUT_RESULT
     "\n\nThe score is the published connectivity-based outlier factor times\n"
     "(k + 1)/k, exactly: a point's average chaining distance over its k\n"
     "neighbours, divided by the mean of theirs, times (k + 1)/k. Inliers\n"
     "score about (k + 1)/k rather than 1; the order is the same. PyOD's COF\n"
     "equals the published factor at k = 2 (ours is it times 1.5) and differs\n"
     "from it for larger k: by factors 0.88 to 1.31 per point at k = 5, 10\n"
     "and 20 on 195 Gaussian rows and 5 uniform ones (pyod 3.6)."},
    {"outlier_detection_independence_neighbor",
     "ODIN: the in-degree of each point in the kNN graph; low in-degree is\n"
     "outlying (meta ascending True).\n\n"
     VORQ_OUT_DATA VORQ_K("neighbours per point, >= 1.") VORQ_OUT_INDEX VORQ_OUT_RESULT_ASCENDING},
    VORQ_SIMPLE_KNN("local_isolation_coefficient",
                    "Local isolation coefficient (LIC) of every point."),
    VORQ_SIMPLE_KNN("local_density_outlier_factor",
                    "Local distance-based outlier factor (LDOF) of every point."),
    {"k_nearest_neighbors_outlier",
     "kNN outlier score: the distance to the k-th nearest neighbour.\n\n"
     VORQ_OUT_DATA VORQ_K("neighbour rank, >= 1.") VORQ_OUT_INDEX VORQ_OUT_RESULT},
    {"weighted_knn",
     "Weighted kNN outlier score: the sum of the distances to the k nearest\n"
     "neighbours.\n\n"
     VORQ_OUT_DATA VORQ_K("neighbours per point, >= 1.") VORQ_OUT_INDEX VORQ_OUT_RESULT},
    VORQ_SIMPLE_KNN("k_nearest_neighbors_distance_deviation",
                    "kNN distance deviation: the spread of the distances to the\n"
                    "k nearest neighbours."),
    {"variance_of_volume",
     "Variance of volume (VOV): the variance of the neighbours'\n"
     "kNN-ball volumes.\n\n" VORQ_OUT_DATA VORQ_KNN_K VORQ_OUT_INDEX VORQ_OUT_RESULT
     "\n\nThe volumes (k-distance to the power d) are normalised by their mean\n"
     "and the scores computed in float64 (rounded once for float32). In many\n"
     "dimensions an inlier's score falls below the smallest positive number\n"
     "(about 1e-45 in float32, 5e-324 in float64) and is exactly 0, tied\n"
     "with the other inliers; the outliers still rank first. From which d\n"
     "depends on how much farther the outliers' neighbours lie: 190 rows of\n"
     "make_blobs(n_samples=190, n_features=d, random_state=0) with the 10\n"
     "rows of np.random.default_rng(0).uniform(-20, 20, (10, d)), k = 10,\n"
     "give inliers 0 from d = 23 in float32 (78 of 190; all 190 from\n"
     "d = 25) and from d = 162 in float64 (2; 181 to 190 from d = 166).\n\n"
     "One far value does it in few dimensions: the mean volume is then the\n"
     "far row's, and every other score is about (n (spread / far)^d)^2, so it\n"
     "is exactly 0 (the square's value below the smallest number) from a far\n"
     "value of about 10^(165/d) times the spread in float64, 10^(25/d) in\n"
     "float32. The 1,200 rows x = c[rng.integers(0, 8, 1200)] + 1.5 *\n"
     "rng.normal(size=(1200, d)) with rng = np.random.default_rng(5), c =\n"
     "rng.normal(size=(8, d)) * 6, k = 8, one value x[30, 0] far: every other\n"
     "score is 0 from 1e83 at d = 2, 1e42 at d = 4, 1e22 at d = 8 in float64,\n"
     "from 1e14, 1e7 and 1e4 in float32; in any d once the far row's\n"
     "distances come out +inf."},
    {"db_outlier_score",
     "Distance-based outlier score: 1 - |ball(d)| / n, the share of points\n"
     "farther than d.\n\n" VORQ_OUT_DATA
     "d         float: the radius.\n" VORQ_OUT_INDEX VORQ_OUT_RESULT},
    {"db_outlier_detection",
     "Distance-based outlier detection: 1.0 where fewer than\n"
     "floor((1 - p) n) points lie within d, else 0.0.\n\n" VORQ_OUT_DATA
     "d         float: the radius.\n"
     "p         float in [0, 1]: the share of points that must lie farther.\n"
     VORQ_OUT_INDEX VORQ_OUT_RESULT},
    {"local_correlation_integral",
     "LOCI: the multi-granularity deviation factor over the critical radii\n"
     "up to rmax.\n\n" VORQ_OUT_DATA
     "rmax      float: the largest radius examined. Every point's\n"
     "          rmax-neighbourhood is kept in memory (up to n^2 entries).\n"
     "nmin      int: the fewest neighbours a radius needs to count.\n"
     "alpha     float in (0, 1]: the counting radius as a share of the\n"
     "          sampling radius.\n" VORQ_OUT_INDEX VORQ_OUT_RESULT},
    {"approximate_local_correlation_integral",
     "aLOCI: LOCI's counts read off shifted quadtree grids.\n\n" VORQ_OUT_DATA
     "nmin      int: a cell with more points is split further.\n"
     "alpha     int >= 0: the levels between a point's counting cell and its\n"
     "          coarser sampling cell.\n"
     "g         int: the number of grids (grid 0 unshifted); g = 0 builds\n"
     "          no grid and scores every point 0.\n"
     "seed      int or None (0): the grid shifts.\n"
     "distance  keyword-only metric name; checked, but the grids measure\n"
     "          Euclidean distances between cell centres.\n"
     "Finite data of at most 32 columns." VORQ_OUT_RESULT_NO_INDEX},
    {"zero",
     "The all-zero baseline score.\n\n" VORQ_OUT_DATA VORQ_OUT_RESULT_ANY_VALUES},
    {"random",
     "A random baseline score, uniform in [0, 1), from a seeded stream.\n\n" VORQ_OUT_DATA
     "seed      int or None (0).\n" VORQ_OUT_RESULT_ANY_VALUES},
    {"distance_from_center",
     "The distance of every point from the mean of the data.\n\n" VORQ_OUT_DATA
     "distance  metric name (any metric of the module).\n" VORQ_OUT_RESULT_NO_INDEX},
    {"distance_from_origin",
     "The distance of every point from the origin.\n\n" VORQ_OUT_DATA
     "distance  metric name (any metric of the module). Under \"cosine\" and\n"
     "          \"arccosine\" the origin has no direction: every point\n"
     "          scores 1 (cosine) or pi/2 (arccosine), a zero point 0, so\n"
     "          use distance_from_center there.\n" VORQ_OUT_RESULT_NO_INDEX},
    {"isolation_forest",
     "Isolation forest: 2^(-h / c(m)), h a point's mean path length over\n"
     "random isolation trees (edges to its leaf, plus 1, plus c(size) at a\n"
     "leaf of several points), m = min(subsample_size, n) and\n"
     "c(m) = 2 (ln(m - 1) + 0.5772) - 2 (m - 1) / m. Scores lie in (0, 1)\n"
     "and fall with m: at m = 256 inliers score about 0.4, and a point split\n"
     "off at the root of every tree (the most isolated) 2^(-2 / c(m)) = 0.873;\n"
     "at m = 2 every score is about 1e-4.\n\n" VORQ_OUT_DATA
     "num_trees       int: the number of trees (0 gives NaN scores).\n"
     "subsample_size  int >= 2: points per tree (at most n are used).\n"
     "seed            int: the random stream.\n" VORQ_OUT_RESULT_NO_INDEX},
    {"angle_based_outlier_detection",
     "Angle-based outlier detection (ABOD) over all pairs: small angle\n"
     "variance is outlying (meta ascending True). O(n^3) time.\n\n" VORQ_OUT_DATA
     VORQ_ANGLE_KERNEL
     "distance  keyword-only metric name; checked, not used.\n" VORQ_OUT_RESULT_NO_INDEX
     VORQ_ANGLE_SCALE},
    {"fast_angle_based_outlier_detection",
     "FastABOD: angle variances over the k nearest neighbours only\n"
     "(meta ascending True).\n\n" VORQ_OUT_DATA VORQ_KNN_K VORQ_ANGLE_KERNEL
     "distance  keyword-only metric name (any metric of the module).\n"
     "index     keyword-only SearchIndex built over data, as for\n"
     "          local_outlier_factor.\n" VORQ_OUT_RESULT_ASCENDING VORQ_ANGLE_SCALE},
    {"lb_abod",
     "LB-ABOD: lower bounds of the angle variances from the k nearest\n"
     "neighbours, refined exactly for the l most outlying points (meta\n"
     "ascending True).\n\n" VORQ_OUT_DATA VORQ_KNN_K
     "l         int: points whose bounds are refined to exact values.\n"
     "distance  metric name; checked, not used.\n" VORQ_OUT_RESULT_NO_INDEX
     "\n\nIts similarity is the linear kernel's: scores scale as the data to the\n"
     "power -4, exactly wherever they are normal numbers. Each point's score\n"
     "is formed in a unit of its own (that of the larger of the point and its\n"
     "nearest row), its bound in that of its nearest squared distance, so one\n"
     "far row among ordinary ones leaves their scores in range, and as the\n"
     "angles are formed from the rows'\n"
     "differences to the point, so does an offset of the data (rows of unit\n"
     "spread keep their ranking up to an offset of 1e12 in float64 and 1e4 in\n"
     "float32). On the 200 rows of unit spread in 5 columns of\n"
     "docs/measurements.md (\"Angle-based outlier scores\") times s, every\n"
     "score stays positive, finite and in its order\n"
     "for s from 2^-33 to 2^31 in float32 and 2^-257 to 2^262 in float64 (60\n"
     "standard normal rows in 3 columns: 2^-31 to 2^33 and 2^-255 to 2^265).\n"
     "Beyond, scores become 0 or inf and the ranking is lost. Use float64, or\n"
     "standardise the data (unit spread per column) first."},
    {"lb_abod_kernel",
     "LB-ABOD with a similarity kernel (meta ascending True).\n\n" VORQ_OUT_DATA VORQ_KNN_K
     "l         int: points whose bounds are refined to exact values.\n" VORQ_ANGLE_KERNEL
     "distance  keyword-only metric name; checked, not used.\n" VORQ_OUT_RESULT_NO_INDEX
     VORQ_ANGLE_SCALE},
    {"subspace_outlier_degree",
     "Subspace outlier degree (SOD): deviation in the subspace where the\n"
     "shared-neighbour reference set varies little.\n\n" VORQ_OUT_DATA
     VORQ_K("the size of the reference set.")
     "alpha     float: dimensions whose variance is below alpha times the\n"
     "          mean variance span the subspace.\n" VORQ_OUT_INDEX VORQ_OUT_RESULT},
    {"correlation_outlier_probabilities",
     "Correlation outlier probabilities (COP): scores in [0, 1] from local\n"
     "principal components.\n\n" VORQ_OUT_DATA VORQ_KNN_K
     "expect    float: the expected share of outliers.\n"
     "dist      \"chi2\" or \"gamma\": the distribution of the residual\n"
     "          distances.\n" VORQ_OUT_INDEX VORQ_OUT_RESULT},
    {"stochastic_outlier_selection",
     "Stochastic outlier selection (SOS): the probability that no point\n"
     "chooses this one as its neighbour.\n\n" VORQ_OUT_DATA
     "perplexity  float: the effective number of neighbours of the affinities.\n"
     VORQ_OUT_INDEX VORQ_OUT_RESULT},
    {"k_nearest_neighbors_sos",
     "SOS over the k nearest neighbours (perplexity k / 3).\n\n" VORQ_OUT_DATA VORQ_KNN_K
     VORQ_OUT_INDEX VORQ_OUT_RESULT},
    {"intrinsic_stochastic_outlier_selection",
     "ISOS: SOS over the k nearest neighbours with distances scaled by each\n"
     "point's intrinsic dimensionality.\n\n" VORQ_OUT_DATA VORQ_KNN_K VORQ_ESTIMATOR
     VORQ_OUT_INDEX VORQ_OUT_RESULT},
    {"local_intrinsic_dimensionality",
     "The local intrinsic dimensionality of every point, from its k nearest\n"
     "neighbour distances.\n\n" VORQ_OUT_DATA VORQ_K("neighbours per point.") VORQ_ESTIMATOR
     VORQ_OUT_INDEX
     "Estimates that are not finite and positive score 0." VORQ_OUT_RESULT},
    {"intrinsic_dimensionality_outlier_score",
     "Intrinsic-dimensionality outlier score (IDOS): a point's LID compared\n"
     "with its neighbours'.\n\n" VORQ_OUT_DATA
     "k_c       int: neighbours for each point's LID estimate.\n"
     "k_r       int: the reference neighbours compared with.\n" VORQ_ESTIMATOR
     VORQ_OUT_INDEX
     "\nReturns (scores, meta): scores a 1-D float64 array of n values (for\n"
     "_f32 too); meta a dict with label, ascending (False: larger scores are\n"
     "more outlying), baseline, minimum, maximum, theoretical_minimum,\n"
     "theoretical_maximum.\n" VORQ_OUT_ERRORS},
};
#undef VORQ_OUT_DATA
#undef VORQ_OUT_INDEX
#undef VORQ_OUT_SCORES
#undef VORQ_OUT_ERRORS
#undef VORQ_OUT_RESULT
#undef VORQ_OUT_META
#undef VORQ_OUT_RESULT_ASCENDING
#undef VORQ_OUT_RESULT_NO_INDEX
#undef VORQ_OUT_META_NO_INDEX
#undef VORQ_OUT_RESULT_ANY_VALUES
#undef VORQ_K
#undef VORQ_KNN_K
#undef VORQ_DENSITY_KERNELS
#undef VORQ_ANGLE_KERNEL
#undef VORQ_ANGLE_SCALE
#undef VORQ_ESTIMATOR
#undef VORQ_SIMPLE_KNN

}  // namespace
// Comes after the unnamed namespace has closed, so kDocs is visible here but stays private to this
// source file; that is what lets the files of this directory each call their table kDocs without
// clashing when linked. The argument is the part that differs from file to file. The texts no
// longer depend on the helper macros at this point, because each literal was completed inside the
// table before the #undef lines, so those lines can precede this call.
VORQ_DOC_TABLE(outlier)
}  // namespace vorq::py::docs
