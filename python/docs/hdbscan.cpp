/*
 * Holds the Python help text of the HDBSCAN functions and of the hierarchy they return, as a table
 * of name and text pairs. Paragraphs that several functions share are macros of string literals;
 * the compiler joins adjacent literals, so an entry becomes one constant string with nothing
 * assembled at run time. The macros are defined before the table and undefined right after it. The
 * pieces rely on each other's line ends, so a newline added to or dropped from one of them shifts
 * the layout of every entry that uses it.
 */
#include "docs/tables.hpp"

namespace vorq::py::docs {
namespace {

// Shared by the seven function entries, straight after their summary and a blank line. Counting
// the point itself matters: min_points 1 makes core distances 0, so mutual reachability is the
// plain distance. For points 0, 1 and 3 on a line with min_points 2, the core distances are 1, 1
// and 2, and the pair 1 and 3 is max(2, 1, 2) = 2 apart.
#define VORQ_HDBSCAN_DATA                                                          \
    "data        2-D array (n >= 1 rows) of the function's element type\n"          \
    "            (float32 for _f32, float64 for _f64).\n"                           \
    "min_points  int >= 1: a point's core distance is its distance to its\n"        \
    "            min_points-th nearest point, the point itself counted.\n"

// Used by the five index forms; the two all-pairs forms spell out their own distance line, since
// they take any metric. VP and cover trees prune with the triangle inequality, which some
// dissimilarities break: with cosine distance as 1 - cos, unit vectors at 0, 45 and 90 degrees
// give 0.293 + 0.293, less than the direct 1.
#define VORQ_HDBSCAN_INDEX                                                         \
    "distance    keyword-only metric name: any metric of the module but\n"          \
    "            cosine, braycurtis, chi_squared, jensen_shannon and jeffrey,\n"    \
    "            which the trees do not order exactly (hdbscan_prim and\n"         \
    "            slink_hdbscan take them).\n"                                       \
    "index       keyword-only SearchIndex built over data with the same dtype:\n"   \
    "            a VP or cover tree (a k-d tree or a linear scan is refused).\n"

// Starts with a newline to set a blank line after the parameters, and ends without one because it
// closes the entries of the all-pairs forms. The label rule i - 1 counts from the whole node list,
// so nodes[1] gets label 0; the loop in the extract_hdbscan entry skips node 0 first and so uses i
// itself. Both must give the same numbers.
#define VORQ_HDBSCAN_RESULT                                                        \
    "\nReturns an HdbscanHierarchyF32/F64: the merges of the minimum spanning\n"    \
    "tree of mutual reachability distances, max(d(p, q), core(p), core(q));\n"     \
    "a NaN row, and points only infinitely far apart, join at +inf.\n"              \
    "For flat labels: h.extract_hdbscan(min_cluster_size, False), then give\n"      \
    "every point of nodes[i]['members'] the label i - 1 (node 0 is noise: -1).\n"   \
    "Raises TypeError for another dtype, ValueError for n = 0, min_points = 0\n"    \
    "or an unknown metric; KeyboardInterrupt on Ctrl-C."

// Has to come directly after VORQ_HDBSCAN_RESULT: its leading newline ends that text's last line,
// so the two read as one list of errors without a blank line between. It repeats the five refused
// metrics of VORQ_HDBSCAN_INDEX, so a change to either list belongs in both.
#define VORQ_HDBSCAN_INDEX_ERRORS                                                  \
    "\nThe index must be over these rows: ValueError for another shape, other\n" \
    "values than it was built over, a k-d tree or a linear scan; ValueError\n"     \
    "too for cosine, braycurtis, chi_squared, jensen_shannon and jeffrey."

// TEXT must be a string literal, since it is joined to its neighbours by adjacency. The macro adds
// the final newline, so the argument carries none at its end, but an argument of two lines has to
// indent the second by 12 spaces itself. The range is part of the argument because the buffered
// form wants > 0 and the lazy one takes 0.
#define VORQ_SLACK(TEXT)                                                           \
    "slack       int: " TEXT "\n"

// Function names stand without the _f32 or _f64 ending, so one text serves both element types;
// methods are written as Class.method. In the extract_clusters_with_noise example the NaN row
// joins last, at +inf. Cutting to 2 clusters undoes just that join, so the NaN row is a cluster of
// its own with label 1 and the five other rows share label 0. Without that row the same cut
// separates the two real groups.
const DocText kDocs[] = {
    {"hdbscan_prim",
     "HDBSCAN hierarchy by Prim's algorithm over all pairs (O(n^2) distances).\n\n"
     VORQ_HDBSCAN_DATA "distance    metric name (any metric of the module).\n" VORQ_HDBSCAN_RESULT},
    {"slink_hdbscan",
     "HDBSCAN hierarchy by SLINK over mutual reachability (O(n^2) time, O(n) memory).\n\n"
     VORQ_HDBSCAN_DATA "distance    metric name (any metric of the module).\n" VORQ_HDBSCAN_RESULT},
    {"buffered_search_hdbscan",
     "HDBSCAN hierarchy from best-first index searches, candidates buffered.\n\n"
     VORQ_HDBSCAN_DATA VORQ_SLACK("> 0, candidates kept per point between searches\n"
                                 "            (memory n * slack entries).")
     VORQ_HDBSCAN_INDEX VORQ_HDBSCAN_RESULT VORQ_HDBSCAN_INDEX_ERRORS},
    {"lazy_buffered_search_hdbscan",
     "HDBSCAN hierarchy from index searches, candidate buffers filled lazily.\n\n"
     VORQ_HDBSCAN_DATA VORQ_SLACK(">= 0, candidates kept per point between searches.")
     VORQ_HDBSCAN_INDEX VORQ_HDBSCAN_RESULT VORQ_HDBSCAN_INDEX_ERRORS},
    {"restarting_search_hdbscan",
     "HDBSCAN hierarchy from index searches restarted per component.\n\n"
     VORQ_HDBSCAN_DATA VORQ_HDBSCAN_INDEX VORQ_HDBSCAN_RESULT VORQ_HDBSCAN_INDEX_ERRORS},
    {"boruvka_searchers_hdbscan",
     "HDBSCAN hierarchy by Boruvka rounds of index searches.\n\n"
     VORQ_HDBSCAN_DATA VORQ_HDBSCAN_INDEX VORQ_HDBSCAN_RESULT VORQ_HDBSCAN_INDEX_ERRORS},
    {"heap_of_searchers_hdbscan",
     "HDBSCAN hierarchy from a heap of per-point index searchers.\n\n"
     VORQ_HDBSCAN_DATA VORQ_HDBSCAN_INDEX VORQ_HDBSCAN_RESULT VORQ_HDBSCAN_INDEX_ERRORS},
    {"HdbscanHierarchy",
     "An HDBSCAN hierarchy: the merges of the mutual-reachability minimum\n"
     "spanning tree and every point's core distance.\n\n"
     "Made by the HDBSCAN functions (hdbscan_prim_*, ..._hdbscan_*), not by\n"
     "calling the class. Merge k joins two ids (points 0..n-1, merge k makes\n"
     "id n + k). Methods: core_distances(), to_scipy_linkage(),\n"
     "extract_hdbscan(), extract_simplified(), extract_clusters_with_noise()."},
    {"HdbscanHierarchy.core_distances",
     "The core distance of every point: a new 1-D array of n values of the\n"
     "hierarchy's element type (inf where fewer than min_points points exist).\n"
     "A NaN row counts as infinitely far: another point with fewer than\n"
     "min_points rows without NaN gets inf, as without the NaN rows; a NaN\n"
     "row's own is NaN, whatever min_points."},
    {"HdbscanHierarchy.to_scipy_linkage",
     "The merges as a SciPy linkage matrix: a new (m, 4) array of the\n"
     "element type, rows (id1, id2, height, size), m <= n - 1 (fewer only\n"
     "where an index form could not join every point). Usable with\n"
     "scipy.cluster.hierarchy when m = n - 1: fcluster and cophenet take it\n"
     "as it is; dendrogram and is_valid_linkage take float64 alone, so pass\n"
     "a float32 one (from a _f32 function) as .astype(np.float64)."},
    {"HdbscanHierarchy.extract_hdbscan",
     "HDBSCAN clusters chosen by stability, and GLOSH outlier scores.\n\n"
     "min_cluster_size  int >= 1: smaller groups are not clusters.\n"
     "hierarchical      bool: False lists the selected clusters flat (roots\n"
     "                  0, 1, ...); True nests them under the top node.\n\n"
     "Returns {'hierarchy': {'nodes': [...], 'roots': int64 array},\n"
     "'glosh': array of n scores}. Each node is {'distance': float,\n"
     "'members': int64 point ids, 'children': int64 node indices}. Node 0 is\n"
     "the top node: its members are the noise points; every further node is a\n"
     "selected cluster with every point of it. With n >= 2, a point whose\n"
     "core distance is NaN (a NaN row) is noise and scores 1, the top of the\n"
     "scale; its join at +inf forms and closes no group. Every other point\n"
     "gets exactly the label and score it gets without the NaN rows, from\n"
     "every form: the merges of one height follow the clusters it forms, not\n"
     "the tree, so a tree over other rows changes nothing. Where every other\n"
     "core distance is inf (min_points > n) the other points score NaN.\n"
     "One label per point:\n"
     "  labels = np.full(n, -1)\n"
     "  for i, node in enumerate(r['hierarchy']['nodes'][1:]):\n"
     "      labels[node['members']] = i\n"
     "Raises ValueError for min_cluster_size = 0 or a history that does not\n"
     "join every point."},
    {"HdbscanHierarchy.extract_simplified",
     "The simplified cluster tree: groups smaller than min_cluster_size are\n"
     "absorbed into what they join; no stability selection.\n\n"
     "min_cluster_size  int >= 1.\n\n"
     "Returns {'nodes': [...], 'roots': int64 array} with nodes as in\n"
     "extract_hdbscan (members are each node's direct members). A NaN row\n"
     "joins last, at +inf, as a point infinitely far from every other row:\n"
     "the top node's 'distance' is then inf.\n"
     "Raises ValueError for min_cluster_size = 0 or a history that does not\n"
     "join every point."},
    {"HdbscanHierarchy.extract_clusters_with_noise",
     "Flat labels from a cut of the merges that leaves about num_clusters\n"
     "clusters of at least min_cluster_size points. This is not HDBSCAN's\n"
     "selection of the most stable clusters, which extract_hdbscan() makes.\n\n"
     "num_clusters      int >= 1, the number of clusters wanted.\n"
     "min_cluster_size  int >= 1: points in smaller components are noise.\n\n"
     "Returns an int64 array of n labels: 0, 1, ... for clusters, -1 for noise.\n"
     "A NaN row acts as a point infinitely far from every other row, as a far\n"
     "outlier would: for Y = [[0, 0], [0.1, 0], [5, 5], [5.1, 5], [5.2, 5.1],\n"
     "[nan, 0]], hdbscan_prim_f64(Y, 2, \"euclidean\") gives\n"
     "extract_clusters_with_noise(2, 1) = [0, 0, 0, 0, 0, 1] ([1, 1, 0, 0, 0]\n"
     "without the NaN row).\n"
     "Raises ValueError for num_clusters = 0 or min_cluster_size = 0."},
};
#undef VORQ_HDBSCAN_DATA
#undef VORQ_HDBSCAN_INDEX
#undef VORQ_HDBSCAN_RESULT
#undef VORQ_HDBSCAN_INDEX_ERRORS
#undef VORQ_SLACK

}  // namespace
// kDocs sits in the unnamed namespace, so no other source file can name it and each table file can
// use the same array name without a clash. Keep this line after the array and inside
// vorq::py::docs, where kDocs can still be found by its plain name.
VORQ_DOC_TABLE(hdbscan)
}  // namespace vorq::py::docs
