/*
 * Supplies the help texts for the neighbour-search builders, the index class with its two query
 * methods, and the pairwise-distance functions. Each text is one string put together at compile
 * time: the macros expand to string literals, and the compiler joins neighbouring literals, so
 * paragraphs shared by several entries are written once. The macros serve only the table and are
 * undefined right after it. The finished table leaves the file through search_docs(), whose span
 * tables() gathers with those of the other families.
 */
#include "docs/tables.hpp"

namespace vorq::py::docs {
namespace {

// Every argument must be a string literal or a macro that expands to literals, because the pieces
// are joined by adjacency; pass "" for a piece that does not apply. WHAT ends without a newline,
// since the macro adds the blank line. METRICS, a non-empty SEED and KEEPS must end with one, or
// the next parameter or sentence runs on in the same line. SEED_ERROR lands inside a sentence:
// "seed or " gives "for a negative seed or precompute.", and "" gives "for a negative
// precompute.". VORQ_TIES_AT_INFINITY may be defined further down, as it is looked up only where
// this macro is expanded.
#define VORQ_TREE_BUILDER_DOC(WHAT, METRICS, SEED, SEED_ERROR, KEEPS)                           \
    WHAT "\n\n"                                                                                  \
    "data        2-D array (n, d) of the function's element type (float32 for\n"                  \
    "            _f32, float64 for _f64); any layout.\n"                                         \
    "distance    metric name, default \"euclidean\". " METRICS SEED                               \
    "precompute  None (default) or k >= 0: also store every row's k nearest\n"                   \
    "            rows (with ties) under distance, which answer the functions\n"                  \
    "            that take index= when they ask for at most k neighbours\n"                      \
    "            under that metric. " VORQ_TIES_AT_INFINITY "\n\n"                                \
    "Returns a SearchIndex. " KEEPS                                                              \
    "Pass the same array (same rows, same order) to every query and to every\n"                  \
    "function that takes index=: the index keeps a fingerprint of its values\n"                  \
    "and refuses data of another shape or other values (ValueError).\n"                          \
    "Raises TypeError for another dtype or a non-2-D array, ValueError for an\n"                 \
    "unknown metric name, OverflowError for a negative " SEED_ERROR "precompute."

// Passed as KEEPS by the VP and cover tree entries; the k-d tree entry passes its own sentence
// about the copy it holds. The closing newline is needed because "Pass the same array" follows
// directly. If a builder starts to store the rows, its KEEPS argument and the SearchIndex entry,
// which also says which indexes copy, have to change together.
#define VORQ_KEEPS_NO_COPY "The index keeps no copy of the data.\n"

// What a stored list, and the list a function that takes index= gets,
// holds where its k-th distance is no number.
#define VORQ_TIES_AT_INFINITY                                                  \
    "Every row tied with the k-th\n"                                          \
    "            distance is kept where it is a number; where it is +inf\n"   \
    "            or NaN, the list holds k rows, the first by row number."

// Where distances are +inf or NaN.
#define VORQ_NO_NUMBER                                                             \
    "Distances of +inf (from rows holding an infinity, or between rows so\n"      \
    "far apart that the metric overflows: Euclidean from about 1.34e154 in\n"     \
    "float64, 1.84e19 in float32) and NaN come after every number, NaN last,\n"   \
    "each in row order.\n"

// What a query call reads and costs, and how to spend it well.
#define VORQ_QUERY_COST                                                       \
    "\n\nCost: each call reads every value of data once, to check that they\n" \
    "are the values the index was built over (a linear scan without\n"        \
    "precompute checks nothing). That pass takes about as long as\n"          \
    "data.sum() at one thread, less with more threads; the search then\n"     \
    "reads the query rows and the parts of data the index leads it to. A\n"   \
    "call with one query row still costs the whole pass: pass many query\n"   \
    "rows in one call (a batch) rather than one call per row."

// Goes in as METRICS right behind the words 'default "euclidean". ', so the first line has no
// indent, while the later ones start with twelve spaces to stay in the description column. The
// last newline lets the seed paragraph begin on its own line. This is the one full list of metric
// names in the table, fifteen of them: the pairwise entries send the reader to build_vp_tree for
// it, so a name added or removed here covers them too. The k-d tree entry spells out its three
// metrics itself.
#define VORQ_ALL_METRICS                                                       \
    "Any metric of the module:\n"                                              \
    "            euclidean, sqeuclidean, manhattan, chebyshev, cosine,\n"       \
    "            arccosine, canberra, braycurtis, hellinger, clark, chi,\n"     \
    "            chi_squared, jensen_shannon, jeffrey, histogram_intersection.\n"

// build_linear_scan is written out in full because the builder macro's promise to refuse other
// data does not hold for a scan without precompute. Two results are easy to misread. In knn,
// padding has distance inf yet follows NaN rows: with k = 5 and three rows, the last two ids are
// -1, so the id, not the distance, marks padding. In the condensed vector, pair (i, j) with i > j
// sits at i(i-1)/2 + j: (2,1) is at 2 and (3,0) at 3. For n = 4 both orders hold 6 values, so the
// length cannot tell them apart.
const DocText kDocs[] = {
    {"build_vp_tree",
     VORQ_TREE_BUILDER_DOC(
         "Build a vantage-point tree over the rows of data (data must have rows).\n"
         "Rows without columns (d = 0) are taken without complaint: every\n"
         "distance is 0.",
         VORQ_ALL_METRICS,
         "seed        int >= 0 or None (0): the random choice of vantage points.\n",
         "seed or ", VORQ_KEEPS_NO_COPY)},
    {"build_cover_tree",
     VORQ_TREE_BUILDER_DOC(
         "Build a cover tree over the rows of data (data must have rows).",
         VORQ_ALL_METRICS,
         "seed        int >= 0 or None; accepted, but the tree does not depend\n"
         "            on it.\n",
         "seed or ", VORQ_KEEPS_NO_COPY)},
    {"build_kd_tree",
     VORQ_TREE_BUILDER_DOC("Build a k-d tree over the rows of data (zero rows allowed).",
                           "Only euclidean,\n            sqeuclidean or manhattan; the tree "
                           "searches with any of\n            the three, the one each call "
                           "names.\n",
                           "", "",
                           "The index keeps a row-major copy of data\n"
                           "besides the tree: n x d values of the element type.\n")},
    {"build_linear_scan",
     "Make an index without a tree: every query compares with every row.\n\n"
     "data        2-D array (n, d) of the function's element type.\n"
     "distance    metric name, default \"euclidean\". knn and radius_search\n"
     "            measure with the distance each call names, and so do the\n"
     "            functions that take index= (with precompute). With\n"
     "            precompute it orders the stored lists, which answer only\n"
     "            calls of this one.\n"
     "precompute  None (default) or k >= 0: store every row's k nearest rows\n"
     "            (with ties) and a row-major copy of data (n x d values of\n"
     "            the element type). " VORQ_TIES_AT_INFINITY "\n\n"
     "Returns a SearchIndex. Without precompute it keeps no data and scans\n"
     "whatever data a query passes, of any shape. The functions that take\n"
     "index= refuse a linear scan without precompute (ValueError), and\n"
     "HDBSCAN, single link and incremental NN-chain refuse every linear scan:\n"
     "use a VP or cover tree there.\n"
     "Raises TypeError for another dtype, ValueError for an unknown metric,\n"
     "OverflowError for a negative precompute."},
    {"SearchIndex",
     "A neighbour-search index over the rows of a data array.\n\n"
     "Made by build_vp_tree_*, build_cover_tree_*, build_kd_tree_* and\n"
     "build_linear_scan_* (not by calling the class), for float32 or float64\n"
     "data as its builder. A k-d tree and a linear scan built with precompute\n"
     "keep a row-major copy of the data (n x d values), the others no copy;\n"
     "every query still passes the array the index was built from.\n"
     "Methods: knn, radius_search.\n"
     "Several threads may query one index at the same time."},
    {"SearchIndex.knn",
     "The k nearest indexed points of every query row.\n\n"
     "data          the array the index was built from (same dtype and rows;\n"
     "              a linear scan without precompute scans any array given).\n"
     "query         2-D array (m, d) of the same dtype: one query per row.\n"
     "distance      metric name: a VP or cover tree takes only the metric it\n"
     "              was built with, a k-d tree euclidean, sqeuclidean or\n"
     "              manhattan, a linear scan any metric (whatever it was\n"
     "              built with).\n"
     "k             int >= 0, neighbours per query.\n"
     "exclude_self  bool: drop the data row whose number equals the query's\n"
     "              row number (for query = data: a point is not its own\n"
     "              neighbour).\n\n"
     "Returns (ids, dists): (m, k) int64 row numbers and (m, k) distances of\n"
     "the index's dtype, nearest first, ties by smaller row number.\n"
     VORQ_NO_NUMBER
     "Where fewer than k rows are there, the padding (id -1, distance inf)\n"
     "comes after every row found, NaN included.\n"
     "Raises TypeError for another dtype; ValueError for data of another\n"
     "shape or other values than the index was built over (a linear scan\n"
     "without precompute takes any), a query of another width than data, or\n"
     "a metric the index cannot search with; KeyboardInterrupt on Ctrl-C."
     VORQ_QUERY_COST},
    {"SearchIndex.radius_search",
     "Every indexed point within radius of every query row.\n\n"
     "data          the array the index was built from (same dtype and rows;\n"
     "              a linear scan without precompute scans any array given).\n"
     "query         2-D array (m, d) of the same dtype: one query per row.\n"
     "distance      metric name: a VP or cover tree takes only the metric it\n"
     "              was built with, a k-d tree euclidean, sqeuclidean or\n"
     "              manhattan, a linear scan any metric (whatever it was\n"
     "              built with).\n"
     "radius        float: points at distance <= radius are returned.\n"
     "exclude_self  bool: drop the data row whose number equals the query's\n"
     "              row number.\n\n"
     "Returns (ids, dists): two lists of m 1-D arrays; ids[i] (int64) and\n"
     "dists[i] (the index's dtype) hold query i's neighbours, nearest first,\n"
     "ties by smaller row number; a radius of inf takes the rows at +inf too.\n"
     "Raises TypeError for another dtype; ValueError for data of another\n"
     "shape or other values than the index was built over (a linear scan\n"
     "without precompute takes any), a query of another width than data, or\n"
     "a metric the index cannot search with; KeyboardInterrupt on Ctrl-C."
     VORQ_QUERY_COST},
    {"_compute_pairwise_distances",
     "The full (n, n) matrix of distances between the rows of data.\n\n"
     "data      2-D array (n, d) of the function's element type.\n"
     "distance  metric name (any metric of the module, see build_vp_tree).\n\n"
     "Returns an (n, n) array of the element type; entry (i, j) is the\n"
     "distance of rows i and j.\n"
     "Raises TypeError for another dtype, ValueError for an unknown metric."},
    {"_compute_pairwise_distances_condensed",
     "The distances of all pairs of rows, condensed into one vector.\n\n"
     "data      2-D array (n, d) of the function's element type.\n"
     "distance  metric name (any metric of the module, see build_vp_tree).\n\n"
     "Returns a 1-D array of n(n-1)/2 values in lower-triangle order:\n"
     "(1,0), (2,0), (2,1), (3,0), ... Note that SciPy's pdist and the\n"
     "hierarchical functions' \"precomputed\" input use the upper-triangle\n"
     "order (0,1), (0,2), ..., (1,2), ...; to convert v into that order:\n"
     "  m = np.zeros((n, n)); m[np.tril_indices(n, -1)] = v\n"
     "  scipy.spatial.distance.squareform(m + m.T)\n"
     "Raises TypeError for another dtype, ValueError for an unknown metric."},
};
#undef VORQ_TREE_BUILDER_DOC
#undef VORQ_ALL_METRICS
#undef VORQ_KEEPS_NO_COPY
#undef VORQ_QUERY_COST
#undef VORQ_TIES_AT_INFINITY
#undef VORQ_NO_NUMBER

}  // namespace
// Expands to the whole definition of search_docs(), hence no semicolon. It has to stand after
// kDocs, which it names, and outside the unnamed namespace but inside vorq::py::docs: there it
// matches the declaration that tables.hpp generates from the family list, whereas within the
// unnamed namespace it would be a different function and the one tables() calls would stay
// undefined at link time. The span takes its length from the array, so a new entry needs no count,
// and it stays valid after the return because kDocs has static storage.
VORQ_DOC_TABLE(search)
}  // namespace vorq::py::docs
