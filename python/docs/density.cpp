/*
 * Holds the Python help texts of the density clustering functions dbscan, parallel_dbscan and
 * optics, and of the extract_xi method of the optics result. The three functions take the same
 * arguments, so the argument list, the error list and the opening of the NaN sentence are macros
 * that the compiler joins into each text by literal concatenation. The finished texts sit in
 * kDocs, from where the lookup in docs.cpp finds them by name.
 */
#include "docs/tables.hpp"

namespace vorq::py::docs {
namespace {

// Ends in a blank line, so the text that follows a use starts its own paragraph. A changed
// argument here changes the help of all three functions, so a limit that holds for one of them,
// such as min_points >= 1 in optics, belongs in that entry.
#define VORQ_DENSITY_ARGS                                                          \
    "data        2-D array (n, d) of the function's element type (float32 for\n"   \
    "            _f32, float64 for _f64), any layout: the array the index was\n"   \
    "            built from.\n"                                                     \
    "eps         float >= 0: the neighbourhood radius (distance <= eps).\n"         \
    "min_points  int: neighbours within eps (the point itself included) that\n"     \
    "            make a core point.\n"                                              \
    "distance    metric name: one the index can search with (see index).\n"      \
    "index       keyword-only SearchIndex over data of the same dtype: a VP\n"      \
    "            or cover tree built with distance, a k-d tree (it searches\n"     \
    "            with distance, which must be euclidean, sqeuclidean or\n"        \
    "            manhattan, whichever of these it was built with) or a\n"         \
    "            linear scan built with precompute (it searches with\n"           \
    "            distance, whatever metric it was built with).\n\n"

// Unlike k-means or the outlier detectors, these take a NaN row: it has no
// neighbour and so cannot change what the finite rows see.
#define VORQ_DENSITY_NAN_ROW                                                       \
    "A row with a NaN coordinate is within eps of no row, itself included\n"     \
    "(every metric gives NaN there), so "

// Has no newline at the end: an entry that goes on after it, as parallel_dbscan does, must begin
// with one. The refusal of min_points = 0 is left out because dbscan accepts that value.
#define VORQ_DENSITY_ERRORS                                                        \
    "Raises TypeError for another dtype or an index of the other dtype,\n"          \
    "ValueError for a negative or NaN eps, an unknown metric or one the index\n"   \
    "cannot search with, a linear scan without precompute or data of another\n"   \
    "shape than the index's or of other values than it was built over;\n"         \
    "KeyboardInterrupt on Ctrl-C."

// Names carry no element type: dbscan serves dbscan_f32 and dbscan_f64, and
// OpticsResult.extract_xi serves the method of both result classes. A NaN row has 0 neighbours,
// itself not counted, so it reaches min_points only when that is 0; this is why dbscan's text has
// an exception that parallel_dbscan's does not need.
const DocText kDocs[] = {
    {"dbscan",
     "DBSCAN: clusters of density-connected points, with noise.\n\n" VORQ_DENSITY_ARGS
     "Returns an int64 array of n labels: -1 for noise, clusters numbered\n"
     "0, 1, ... in the order they are found. A border point reachable from\n"
     "two clusters takes the one found first.\n" VORQ_DENSITY_NAN_ROW
     "it is noise (-1) and every other row\n"
     "gets the label it gets without it; only with min_points = 0, where\n"
     "every point is a core point, it forms a cluster of its own (the\n"
     "clusters found after it numbered one higher).\n" VORQ_DENSITY_ERRORS},
    {"parallel_dbscan",
     "DBSCAN on the thread pool (the same clusters of core points as dbscan\n"
     "for min_points >= 1).\n\n" VORQ_DENSITY_ARGS
     "Returns an int64 array of n labels: -1 for noise, clusters numbered\n"
     "0, 1, ... A border point takes the cluster of the nearest core point\n"
     "in its neighbourhood, so border labels may differ from dbscan's.\n"
     VORQ_DENSITY_NAN_ROW "it is noise (-1) and every other row\n"
     "gets the label it gets without it.\n" VORQ_DENSITY_ERRORS
     "\nmin_points = 0 raises ValueError here; dbscan takes it (every point a\n"
     "core point)."},
    {"optics",
     "OPTICS: the density ordering of the points and their reachability.\n\n" VORQ_DENSITY_ARGS
     "min_points must be at least 1. Returns an OpticsResultF32/F64 with the\n"
     "methods ordering(), reachability(), core_distance(), predecessor(),\n"
     "labels() and extract_xi(xi, min_points).\n" VORQ_DENSITY_NAN_ROW
     "its reachability is +inf, its\n"
     "core distance NaN, its predecessor and label -1, and the other rows\n"
     "keep the ordering, reachability, core distances, predecessors and\n"
     "labels they have without it.\n" VORQ_DENSITY_ERRORS},
    {"OpticsResult.extract_xi",
     "xi          float in (0, 1): the relative steepness of the\n"
     "            reachability plot that starts or ends a cluster.\n"
     "min_points  int >= 1: the fewest points of a cluster.\n\n"
     "Returns an int64 array of n labels, indexed by point: -1 for noise;\n"
     "a point of nested clusters carries the innermost one.\n"
     "Raises ValueError for xi outside (0, 1) or min_points = 0."},
};
#undef VORQ_DENSITY_ARGS
#undef VORQ_DENSITY_ERRORS
#undef VORQ_DENSITY_NAN_ROW

}  // namespace
// Only the family name is passed, so the array has to be called kDocs and stand above this line.
VORQ_DOC_TABLE(density)
}  // namespace vorq::py::docs
