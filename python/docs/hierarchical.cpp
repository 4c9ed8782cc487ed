/*
 * Holds the Python help text of the agglomerative clustering functions and of the merge history
 * they return, as one table of name and text pairs. The entries are put together at compile time
 * from shared paragraphs: the input, the linkages allowed, the result and the errors. Three
 * linkage lists exist because the algorithms work from a distance matrix, from the member points
 * or from cluster centres, and each way supports other linkages. The index-based single-link
 * functions have a head and a tail paragraph of their own, so that a further parameter fits
 * between them. Paragraphs that end in a newline can be followed by more text; those that end
 * without one must come last.
 */
#include "docs/tables.hpp"

namespace vorq::py::docs {
namespace {

// Shared by the matrix algorithms, the set-linkage ones, slink and clink. SciPy's condensed order
// runs row by row over the upper triangle: for n = 4 the 6 values belong to the pairs 01, 02, 03,
// 12, 13, 23. So in the slink entry's vector [nan, 5, 2, nan, 4, nan] the 5 is the distance of
// rows 0 and 2, and the three NaN values are pairs 01, 12 and 23. A vector of 5 values fits no n,
// as n = 3 needs 3 and n = 4 needs 6.
#define VORQ_MATRIX_DATA                                                             \
    "data      2-D array (n, d) of the function's element type (float32 for\n"       \
    "          _f32, float64 for _f64), rows are points; or, with distance\n"         \
    "          \"precomputed\", the distances: a condensed vector of n(n-1)/2\n"        \
    "          values in SciPy's order (as scipy.spatial.distance.pdist gives,\n"     \
    "          not the order of _compute_pairwise_distances_condensed) or an\n"       \
    "          (n, n) matrix, of the element type.\n"

// For agnes, anderberg, muellner and nn_chain. The names in brackets are other spellings of the
// linkage before them, not further linkages. weighted_average and median appear in this list
// alone, so an entry that switches to another list stops offering them.
#define VORQ_LINKAGES                                                                \
    "linkage   single, complete, average (group_average), weighted_average,\n"        \
    "          centroid, median, ward (missq), minimum_sum_squares (mnssq),\n"        \
    "          minimum_variance (mnvar), minimum_variance_increase (mivar);\n"        \
    "          any letter case.\n"

// For the four set_ functions. Compared with VORQ_LINKAGES it drops weighted_average, centroid and
// median and adds minimax, hausdorff, medoid and the two minimum_sum forms, which need the members
// themselves. Take the clusters {0, 1} and {3} on a line: complete gives 3, while minimax, in its
// textbook sense, picks the member whose farthest fellow is nearest, here point 1, and gives 2.
#define VORQ_SET_LINKAGES                                                            \
    "linkage   set linkage: single, complete, average (group_average), ward\n"        \
    "          (missq), minimum_sum_squares (mnssq), minimum_variance (mnvar),\n"     \
    "          minimum_variance_increase (mivar), minimax, hausdorff, medoid,\n"      \
    "          minimum_sum (mnsum), minimum_sum_increase (misum); any case.\n"

// For the two functions that work on cluster centres in O(n) memory. The mean squared distance can
// be had from centres, sizes and spreads alone, the mean distance cannot. For {0, 2} and {5} on a
// line the squared distances 25 and 9 average 17, which is also the squared distance of the
// centres, 16, plus the spread 1 of the first cluster. The mean distance is 4, not the root of 17,
// hence the warning about SciPy's "average" on plain data.
#define VORQ_GEOMETRIC_LINKAGES                                                      \
    "linkage   average (group_average), centroid, ward (missq),\n"                   \
    "          minimum_sum_squares (mnssq), minimum_variance (mnvar),\n"             \
    "          minimum_variance_increase (mivar); any letter case. average\n"        \
    "          is the mean squared Euclidean distance between the two\n"             \
    "          clusters' points: it gives the merges and heights of SciPy's\n"       \
    "          linkage(pdist(data, \"sqeuclidean\"), \"average\"), not those\n"      \
    "          of linkage(data, \"average\") (the mean distance).\n"

// Reducible means that a merged cluster is no nearer to a third one than the nearer of its two
// parts was; a nearest-neighbour chain relies on this to keep its earlier links valid. Centroid
// breaks it: in a triangle with sides 1, merging two corners puts their centre 0.866 from the
// third. Just geometric_nn_chain uses this text. nn_chain can write a line on standard error, and
// incremental_nn_chain has minimum_sum_squares as a further exception, so both word the note
// themselves.
#define VORQ_CENTRE_NOT_REDUCIBLE                                                    \
    "centroid, minimum_variance and minimum_variance_increase are not\n"             \
    "reducible: with them the merges may differ from the matrix algorithms';\n"     \
    "nothing is written on standard error.\n"

// The five linkages named here are the same five that the MergeHistory entry lists for its
// prototype column, so the two must be changed together. For a merge without a prototype,
// MergeHistory.prototype reports -1, or None for the whole history when the algorithm records
// none. Ends in a newline, so an entry can add a line of its own or go straight on to the errors.
#define VORQ_PROTOTYPES                                                              \
    "complete, minimax, medoid, minimum_sum and minimum_sum_increase record\n"       \
    "each merge's prototype point (complete: an end of the farthest pair\n"         \
    "between the two clusters; the others: a centre point of the merged\n"         \
    "cluster).\n"

// Goes with VORQ_MATRIX_DATA in the same entries, because "precomputed" decides whether data is
// read as rows of points or as distances. The two centre-based functions leave it out: their
// geometry is fixed as Euclidean.
#define VORQ_DISTANCE_OR_PRECOMPUTED                                                 \
    "distance  a metric name (any metric of the module) or \"precomputed\".\n"

// Opens with a newline to part the result from the parameters and closes with one so that notes on
// ties or linkages can follow. The two cuts treat ties alike. With 4 points and merge heights 1,
// 2, 2, asking for 2 clusters would keep two merges, but the second is tied with the first one
// left out and goes too, which leaves 3 clusters. cut_by_height(2) gives the same 3, as merges at
// the threshold are left out.
#define VORQ_HISTORY                                                                 \
    "\nReturns a MergeHistoryF32/F64 of the n - 1 merges (see MergeHistory);\n"       \
    "cut it into flat labels with cut_by_number_of_clusters(k) or\n"                  \
    "cut_by_height(t), or pass to_scipy_linkage() to SciPy.\n"

// Ends without a newline, so it has to be the last piece of an entry. slink and clink do not use
// it: they join points with NaN distances at +inf where the functions here raise ValueError, and
// they need O(n) memory. The memory line is the practical limit: 10,000 rows make 49,995,000
// distances, about 400 MB in float64 and half that in float32.
#define VORQ_MATRIX_ERRORS                                                           \
    "Raises ValueError for an unknown linkage or metric, a condensed vector\n"       \
    "of a length n(n-1)/2 for no n, NaN or infinite data (naming the first\n"         \
    "row and column), a NaN precomputed distance (naming the pair) or a NaN\n"        \
    "that the metric gives for two rows (naming them and the metric);\n"              \
    "TypeError for another dtype; RuntimeError \"no merge candidate found\"\n"        \
    "when infinite values leave only NaN ones to merge; KeyboardInterrupt on\n"       \
    "Ctrl-C. Memory: n(n-1)/2 distances."

// First half of the five index-based single-link entries. It stops after data so that the two
// buffered functions can put their slack parameter before index, in the order of their parameters;
// the other three join both halves directly and so share one identical text. data is described
// here without the precomputed form, since an index is searched over rows.
#define VORQ_SINGLE_LINK_INDEX                                                       \
    "Single-link hierarchy from the minimum spanning tree found through an\n"         \
    "index: O(n) memory.\n\n"                                                         \
    "data      2-D array (n, d) of the function's element type, the rows the\n"       \
    "          index was built from.\n"

// Second half of those entries, and their end, as it closes without a newline. "One of the five
// above" points to the metrics listed a few lines earlier in the same macro, so the count must
// follow that list. These metrics are left out because tree search needs the triangle inequality.
// Bray-Curtis fails it: (1, 0) and (0, 1) are 1 apart, yet each is 1/3 from (1, 1), and 1/3 + 1/3
// is less than 1.
#define VORQ_SINGLE_LINK_INDEX_END                                                   \
    "index     SearchIndex over data of the same dtype: a VP or cover tree (a\n"      \
    "          k-d tree or a linear scan is refused).\n"                              \
    "distance  the metric name the index was built with: any metric of the\n"      \
    "          module but cosine, braycurtis, chi_squared, jensen_shannon and\n"    \
    "          jeffrey, which the trees do not order exactly (slink takes\n"       \
    "          them).\n"                                                           \
    "\nReturns a MergeHistoryF32/F64 of the n - 1 single-link merges in height\n"   \
    "order; points that NaN or infinite distances leave apart join last, at\n"     \
    "+inf.\n"                                                                      \
    "Raises TypeError for another dtype, ValueError for an unknown metric or\n"    \
    "one of the five above, an index over another shape or other values, or\n"   \
    "of a refused kind; KeyboardInterrupt on Ctrl-C."

// Numbers quoted in the entries can be checked by hand. In slink's chi example, the root of (x -
// y)^2 / (x + y) is 0.577 for 2 and 1 and exactly 1 for 1 and 0, while -2 against 1 or 0 divides
// by a negative sum and gives NaN. In incremental_nn_chain, a diagonal of 2^511 squares to 2^1022,
// close to the float64 limit near 2^1024; for float32, 2^63 squares to 2^126 against 2^128.
// Entries differ on purpose where algorithms resolve exact ties differently.
const DocText kDocs[] = {
    {"agnes",
     "Agglomerative clustering (AGNES): merge the closest pair of clusters,\n"
     "scanning the whole dissimilarity matrix each step (O(n^3)).\n\n"
     VORQ_MATRIX_DATA VORQ_LINKAGES VORQ_DISTANCE_OR_PRECOMPUTED VORQ_HISTORY
     "Exact ties: the first pair in scan order.\n" VORQ_MATRIX_ERRORS},
    {"anderberg",
     "Agglomerative clustering by Anderberg's algorithm: row minima cached.\n\n"
     VORQ_MATRIX_DATA VORQ_LINKAGES VORQ_DISTANCE_OR_PRECOMPUTED VORQ_HISTORY
     "Exact ties: the largest row.\n" VORQ_MATRIX_ERRORS},
    {"muellner",
     "Agglomerative clustering by Muellner's generic algorithm (a heap of\n"
     "row minima); usually the fastest matrix algorithm.\n\n"
     VORQ_MATRIX_DATA VORQ_LINKAGES VORQ_DISTANCE_OR_PRECOMPUTED VORQ_HISTORY
     "Exact ties: the smallest row.\n" VORQ_MATRIX_ERRORS},
    {"nn_chain",
     "Agglomerative clustering by nearest-neighbour chains over the matrix.\n\n"
     VORQ_MATRIX_DATA VORQ_LINKAGES VORQ_DISTANCE_OR_PRECOMPUTED VORQ_HISTORY
     "centroid, median, minimum_variance and minimum_variance_increase are\n"
     "not reducible: with them the merges may differ from the matrix\n"
     "algorithms', usually without a warning. A line on standard error (at\n"
     "most once per call) says only that the chain met a cluster merged away\n"
     "while it lay in the chain; the merges may then agree or differ, and\n"
     "exact ties can cause it with any linkage.\n" VORQ_MATRIX_ERRORS},
    {"geometric_nn_chain",
     "Agglomerative clustering by nearest-neighbour chains on cluster\n"
     "centres (Euclidean geometry, O(n) memory).\n\n"
     "data      2-D array (n, d) of the function's element type.\n"
     VORQ_GEOMETRIC_LINKAGES VORQ_HISTORY VORQ_CENTRE_NOT_REDUCIBLE
     "Raises ValueError for an unknown linkage or NaN or infinite data\n"
     "(naming the first row and column), TypeError for another dtype;\n"
     "RuntimeError \"no merge candidate found\" when values overflowing to\n"
     "infinity leave only NaN ones to merge; KeyboardInterrupt on Ctrl-C."},
    {"incremental_nn_chain",
     "Agglomerative clustering by nearest-neighbour chains whose neighbours\n"
     "come from a search index (Euclidean geometry, O(n) memory).\n\n"
     "data      2-D array (n, d) of the function's element type, the rows the\n"
     "          index was built from.\n"
     VORQ_GEOMETRIC_LINKAGES
     "index     SearchIndex over data of the same dtype: a VP or cover tree (a\n"
     "          k-d tree or a linear scan is refused).\n" VORQ_HISTORY
     "Only ward and average are exact here. centroid, minimum_variance and\n"
     "minimum_variance_increase are not reducible, and with them and with\n"
     "minimum_sum_squares the search may miss a nearer cluster, so the merges\n"
     "may differ from the matrix algorithms' (nothing is written on standard\n"
     "error). Cut into 5 clusters, 20 sets of 50 standard normal rows in 2\n"
     "columns gave muellner's labels with centroid on 18 to 19 sets over\n"
     "any index; with minimum_sum_squares on 19 over a cover tree, 6 and 9\n"
     "over VP trees of seeds 0 and 1 (adjusted Rand index down to 0.24);\n"
     "with minimum_variance on 18 against 8 and 5 (down to 0.37); with\n"
     "minimum_variance_increase on 3 to 5 over any index (down to 0.03); in\n"
     "5 columns on fewer still. A cover tree gives the matrix algorithms'\n"
     "answer more often than a VP tree.\n"
     "The index is searched while its own Euclidean distances stay in\n"
     "range: where the rows' bounding box has a diagonal of about 2^511 or\n"
     "more (float32: 2^63), each nearest cluster is found by a scan of all\n"
     "clusters instead, in O(n^2) time (for ward and average the same\n"
     "merges). A height past the largest number is inf, and where the\n"
     "differences of rows pass it, values overflow to inf. Short of that,\n"
     "data times a power of two give ward's and average's merges, the\n"
     "heights times that power (its square for average), wherever the\n"
     "centres' arithmetic stays among the normal numbers.\n"
     "Raises ValueError for an unknown linkage, an index over another shape\n"
     "or other values, or of a refused kind, or NaN or infinite data (naming\n"
     "the first row and column), TypeError for another dtype; RuntimeError\n"
     "\"no merge candidate found\" when values overflowing to infinity leave\n"
     "only NaN ones to merge; KeyboardInterrupt on Ctrl-C."},
    {"set_agnes",
     "Agglomerative clustering with set linkages (computed from the member\n"
     "points of the clusters), by the AGNES scan.\n\n"
     VORQ_MATRIX_DATA VORQ_SET_LINKAGES VORQ_DISTANCE_OR_PRECOMPUTED VORQ_HISTORY
     VORQ_PROTOTYPES "(MergeHistory.prototype()).\n" VORQ_MATRIX_ERRORS},
    {"set_anderberg",
     "Agglomerative clustering with set linkages, by Anderberg's algorithm.\n\n"
     VORQ_MATRIX_DATA VORQ_SET_LINKAGES VORQ_DISTANCE_OR_PRECOMPUTED VORQ_HISTORY
     VORQ_PROTOTYPES VORQ_MATRIX_ERRORS},
    {"set_muellner",
     "Agglomerative clustering with set linkages, by Muellner's algorithm.\n\n"
     VORQ_MATRIX_DATA VORQ_SET_LINKAGES VORQ_DISTANCE_OR_PRECOMPUTED VORQ_HISTORY
     VORQ_PROTOTYPES VORQ_MATRIX_ERRORS},
    {"set_nn_chain",
     "Agglomerative clustering with set linkages, by nearest-neighbour chains.\n\n"
     VORQ_MATRIX_DATA VORQ_SET_LINKAGES VORQ_DISTANCE_OR_PRECOMPUTED VORQ_HISTORY
     VORQ_PROTOTYPES
     "With minimum_variance, minimum_variance_increase, minimax, hausdorff,\n"
     "medoid and minimum_sum_increase the merges may differ from\n"
     "set_muellner's; nothing is written on standard error.\n" VORQ_MATRIX_ERRORS},
    {"heap_of_searchers_single_link",
     VORQ_SINGLE_LINK_INDEX VORQ_SINGLE_LINK_INDEX_END},
    {"restarting_search_single_link",
     VORQ_SINGLE_LINK_INDEX VORQ_SINGLE_LINK_INDEX_END},
    {"boruvka_searchers_single_link",
     VORQ_SINGLE_LINK_INDEX VORQ_SINGLE_LINK_INDEX_END},
    {"buffered_search_single_link",
     VORQ_SINGLE_LINK_INDEX
     "slack     int > 0: candidates kept per point between searches.\n"
     VORQ_SINGLE_LINK_INDEX_END},
    {"lazy_buffered_search_single_link",
     VORQ_SINGLE_LINK_INDEX
     "slack     int > 0: every slack >= 1 gives the same merges (the\n"
     "          candidates kept per point grow as needed); 0 raises\n"
     "          ValueError (lazy_buffered_search_hdbscan takes 0).\n"
     VORQ_SINGLE_LINK_INDEX_END},
    {"slink",
     "Single-link hierarchy by SLINK (O(n^2) time, O(n) memory).\n\n"
     VORQ_MATRIX_DATA VORQ_DISTANCE_OR_PRECOMPUTED VORQ_HISTORY
     "A point whose distances are all NaN joins last, at +inf. Where only\n"
     "some pairs are NaN (a precomputed matrix holding NaN, chi on negative\n"
     "data, jeffrey with an inf row), a point can join at +inf though it\n"
     "has a finite distance to another, and the other merges need not be\n"
     "single link's: SLINK never replaces a NaN it holds for a point. For\n"
     "[[2], [1], [0], [-2]] under chi (NaN for rows 1 and 2 against row 3)\n"
     "the last merge is at +inf, where hdbscan_prim and slink_hdbscan at\n"
     "min_points 1 give the single-link merges 0, 0.577 and 1; with the\n"
     "condensed vector [nan, 5, 2, nan, 4, nan] row 2 joins at +inf though\n"
     "it is 5 from row 0.\n"
     "Raises ValueError for an unknown metric, TypeError for another dtype;\n"
     "KeyboardInterrupt on Ctrl-C."},
    {"clink",
     "Complete-link hierarchy by Defays' CLINK (O(n^2) time, O(n) memory).\n\n"
     VORQ_MATRIX_DATA VORQ_DISTANCE_OR_PRECOMPUTED VORQ_HISTORY
     "CLINK depends on the order of the points and need not equal the exact\n"
     "complete-linkage agglomeration (muellner with \"complete\"). A point\n"
     "whose distances are all NaN joins last, at +inf.\n"
     "Raises ValueError for an unknown metric, TypeError for another dtype;\n"
     "KeyboardInterrupt on Ctrl-C."},
    {"MergeHistory",
     "The merges of a hierarchical clustering of n points, in merge order.\n\n"
     "Made by the hierarchical functions, not by calling the class. Ids\n"
     "0..n-1 are points; merge j creates id n + j. Each row: idx1, idx2 (the\n"
     "merged ids), distance (the height), size (points in the new cluster),\n"
     "prototype (a point id; set linkages complete, minimax, medoid,\n"
     "minimum_sum and minimum_sum_increase only). len(h) is the number of\n"
     "merges. Methods: row, idx1, idx2, distance, size, prototype,\n"
     "to_scipy_linkage, cut_by_number_of_clusters, cut_by_height."},
    {"MergeHistory.row",
     "Merge number idx as (idx1, idx2, distance, size, prototype).\n\n"
     "idx  int, 0 <= idx < len(self): IndexError for idx >= len(self),\n"
     "     OverflowError for a negative idx (no counting from the end).\n"
     "     prototype is None where the merge has none."},
    {"MergeHistory.idx1", "The first merged id of every merge: a new int64 array."},
    {"MergeHistory.idx2", "The second merged id of every merge: a new int64 array."},
    {"MergeHistory.distance",
     "The height of every merge: a new array of the history's element type."},
    {"MergeHistory.size", "The number of points of every merged cluster: a new int64 array."},
    {"MergeHistory.prototype",
     "The prototype point of every merge (int64, -1 where none), or None\n"
     "when the algorithm records no prototypes."},
    {"MergeHistory.to_scipy_linkage",
     "The merges as a SciPy linkage matrix: a new (m, 4) array of the\n"
     "element type with rows (idx1, idx2, distance, size), for\n"
     "scipy.cluster.hierarchy: fcluster and cophenet take it as it is;\n"
     "dendrogram and is_valid_linkage take float64 alone, so pass a float32\n"
     "one (from a _f32 function) as .astype(np.float64)."},
    {"MergeHistory.cut_by_number_of_clusters",
     "Flat labels from the first merges, stopping before k clusters would\n"
     "become fewer.\n\n"
     "k  int >= 1, the number of clusters. Merges tied in height with the\n"
     "   first one left out are left out too, so ties can give more than k.\n\n"
     "Returns an int64 array of n labels 0, 1, ... in order of first\n"
     "appearance. Raises ValueError for k = 0."},
    {"MergeHistory.cut_by_height",
     "Flat labels from the merges below a height.\n\n"
     "threshold  float: merges at height >= threshold are left out (SciPy's\n"
     "           fcluster(Z, t, 'distance') keeps merges at t).\n\n"
     "Returns an int64 array of n labels 0, 1, ... in order of first\n"
     "appearance."},
};
#undef VORQ_MATRIX_DATA
#undef VORQ_LINKAGES
#undef VORQ_SET_LINKAGES
#undef VORQ_GEOMETRIC_LINKAGES
#undef VORQ_DISTANCE_OR_PRECOMPUTED
#undef VORQ_PROTOTYPES
#undef VORQ_CENTRE_NOT_REDUCIBLE
#undef VORQ_HISTORY
#undef VORQ_MATRIX_ERRORS
#undef VORQ_SINGLE_LINK_INDEX
#undef VORQ_SINGLE_LINK_INDEX_END

}  // namespace
// The texts are complete literals by this point, so the #undef lines above cannot affect them;
// they only keep the short paragraph names from reaching later code. A new paragraph macro needs
// its own #undef in that list, and any table entry that uses it must stand before the list.
VORQ_DOC_TABLE(hierarchical)
}  // namespace vorq::py::docs
