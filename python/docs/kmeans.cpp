/*
 * Holds the Python help text of the k-means family: the Lloyd forms, the bound-based forms, the
 * median, harmonic, trimmed and fuzzy variants, and spherical k-means on dense and sparse rows.
 * Entries are built at compile time from nested macros, some of which take a literal as argument
 * to fill in the one line that differs. The stopping rule is kept apart from the other parameters,
 * because the variants compare tol with different quantities. Plain and spherical variants have
 * separate argument and result paragraphs, though the spherical result reuses the plain one inside
 * it.
 */
#include "docs/tables.hpp"

namespace vorq::py::docs {
namespace {

// Most variants stop on the centres' shift relative to their spread; the
// others say what their tol compares.
#define VORQ_TOL_SPREAD_NORMS                                                        \
    "        ||C - C_old|| <= tol ||C_old - m_old|| (Frobenius norms of the\n"       \
    "        (k, d) centres after and before it; m_old is the mean of the rows\n"    \
    "        of C_old, so the test does not move with the data's origin; where\n"   \
    "        all centres coincide, only a shift of 0)"

// Adds the full stop itself, because VORQ_TOL_SPREAD_NORMS ends in mid-sentence so that kgmedians
// can go on with a second condition. For centres 0 and 10 in one column the spread is the root of
// 25 + 25, or 7.07; with tol 0.01 a shift of 0.1 exceeds 0.0707 and the run goes on. Adding 1000
// to the data changes neither number, whereas the plain norm of the centres would grow to about
// 1421 and stop the run.
#define VORQ_TOL_SHIFT                                                               \
    "        tol: a run stops after a pass that moves no point or, for\n"            \
    "        tol > 0, after an update with\n" VORQ_TOL_SPREAD_NORMS ".\n"

// Stops before tol, so that an entry can add its own stopping rule as a further indented line
// under params. kgmedians, kharmonic and fuzzy_lloyd do so; the others take VORQ_KMEANS_ARGS.
#define VORQ_KMEANS_PARAMS                                                           \
    "data    2-D array (n, d) of the function's element type (float32 for _f32,\n"   \
    "        float64 for _f64); any layout; finite values. Data without\n"          \
    "        columns (d = 0) is taken without complaint: every distance is 0,\n"     \
    "        so every point lands in one cluster.\n"                                 \
    "params  KMeansParams: k (1..n), max_iter, tol, seed, init (\"random\",\n"       \
    "        \"first\", \"kmeans++\", \"kgeometric++\" or a (k, d) array of the\n"   \
    "        element type). A seed draws the same \"random\" rows in float32\n"      \
    "        and float64, but \"kmeans++\" and \"kgeometric++\" only the same\n"     \
    "        first centre (a float32 draw takes one 32-bit output of the\n"          \
    "        generator, a float64 draw two): to compare the dtypes, pass the\n"     \
    "        start of one (lloyd's centres at max_iter=0) to the other as init.\n"

// The order matters: the tol lines are indented as a continuation of params and would otherwise
// belong to the wrong parameter. Inner macro names are expanded where the macro is used, not here,
// so the pieces must stay defined until after the table.
#define VORQ_KMEANS_ARGS                                                             \
    VORQ_KMEANS_PARAMS VORQ_TOL_SHIFT

// Where a reader coming from scikit-learn would expect another stop.
#define VORQ_TOL_VS_SKLEARN                                                          \
    "scikit-learn's KMeans compares the squared shift with tol times the\n"          \
    "data's mean column variance, so the same tol may stop elsewhere: from\n"        \
    "the first 8 rows of make_blobs(20000, 16, centers=8, random_state=0),\n"        \
    "tol=1e-4 stops lloyd after 21 iterations and KMeans(algorithm=\"lloyd\")\n"    \
    "after 6, at any offset of the data.\n"

// The naive form counts assignment passes, so where tol ends a run its
// n_iter is one below lloyd's on the same path.
#define VORQ_TOL_VS_SKLEARN_NAIVE                                                    \
    "n_iter counts the assignment passes: a run that tol ends reports one\n"         \
    "less than lloyd on the same path (a run ended by a pass that moves no\n"        \
    "point, or by max_iter, the same). scikit-learn's KMeans compares the\n"         \
    "squared shift with tol times the data's mean column variance, so the\n"        \
    "same tol may stop elsewhere: from the first 8 rows of\n"                      \
    "make_blobs(20000, 16, centers=8, random_state=0), tol=1e-4 stops\n"            \
    "lloyd_naive after 20 iterations (lloyd after 21) and\n"                       \
    "KMeans(algorithm=\"lloyd\") after 6, and so with every value plus 1000;\n"    \
    "with tol=0 lloyd_naive and lloyd both take 21.\n"

// VALUE_A may be a literal or one of the macros below, which is expanded before it is joined in;
// VORQ_NONE thus gives the line "value_a  None". A description of two lines must indent the second
// by 11 spaces to line up. fuzzy_lloyd does not use this, as it also returns memberships and has
// no value_b.
#define VORQ_KMEANS_RESULT(VALUE_A)                                                  \
    "\nReturns (centers, labels, n_iter, value_a, value_b):\n"                        \
    "  centers  (k, d) array of the element type\n"                                  \
    "  labels   (n,) int64, cluster numbers 0..k-1\n"                                \
    "  n_iter   int, iterations run\n"                                               \
    "  value_a  " VALUE_A "\n"                                                        \
    "  value_b  None\n"

// Closes the entries of the non-spherical variants, without a final newline. The promise names the
// thread count because floating-point sums depend on their order: in float64, (1e16 + 1) - 1e16 is
// 0, but (1e16 - 1e16) + 1 is 1. A sum split among other threads may therefore round differently.
#define VORQ_KMEANS_ERRORS                                                           \
    "Raises TypeError for another dtype or params that is not a KMeansParams,\n"      \
    "ValueError for k = 0, k > n, an unknown init or non-finite data;\n"              \
    "KeyboardInterrupt on Ctrl-C. The same seed and thread count give the\n"          \
    "same result."

// Measured in the assignment pass, against the centres that pass used, so it can differ from the
// inertia below. With points 0 and 2 and a centre at 0 the pass sums 0 + 4 = 4; once the update
// moves the centre to 1, the inertia is 1 + 1 = 2.
#define VORQ_SSE_OF_LAST_PASS "float, the squared distances of the last assignment, summed"
// For macqueen and the two Hartigan-Wong forms, which move centres along with single points, so
// that no one pass has a sum of distances to fixed centres. Labels and centres here are the ones
// returned, so a caller can recompute the value from them.
#define VORQ_INERTIA "float, the inertia of the final labels and centres"
// For the forms with bounds: they skip distances that cannot change a label, so a full sum is not
// at hand when they end. It is help text, the word None as a literal, and must stay a string to be
// joined.
#define VORQ_NONE "None"

// DATA is one of the four row descriptions below. Here tol is relative to the plain norm of the
// centres, not to their spread, since directions are measured from a fixed origin. With k = 4 unit
// centres that norm is 2, so tol 0.01 stops at a shift of 0.02 or less.
#define VORQ_SPHERICAL_ARGS(DATA)                                                    \
    DATA                                                                             \
    "params  KMeansParams: k (1..n), max_iter, tol, seed, init (\"random\",\n"        \
    "        \"first\", \"kmeans++\", \"kgeometric++\" or a (k, d) array).\n"      \
    "        tol: a run stops after a pass that moves no point or, for\n"            \
    "        tol > 0, after an update with ||C - C_old|| <= tol ||C_old||\n"         \
    "        (Frobenius norms of the (k, d) unit centres after and before it).\n"

// For the dense bound-based forms, and to be used along with VORQ_SPHERICAL_BOUND_NOTE.
// Normalising divides a row by its length: (3, 4) has length 5 and becomes (0.6, 0.8).
#define VORQ_DENSE_UNIT_ROWS                                                         \
    "data    2-D array (n, d) of the function's element type (float32 for _f32,\n"   \
    "        float64 for _f64). The rows must have unit length (or be zero):\n"      \
    "        normalise them first, e.g. sklearn.preprocessing.normalize(data).\n"

// For spherical_lloyd, which has no bounds to protect. A row's positive scale does not change
// which centre has the largest dot product, but it weighs in the centre: (10, 0) and (0, 1) sum to
// (10, 1), close to the first row, while normalised rows would give the direction halfway between
// them.
#define VORQ_DENSE_ANY_ROWS                                                          \
    "data    2-D array (n, d) of the function's element type (float32 for _f32,\n"   \
    "        float64 for _f64); rows are used as they are (normalise them for\n"     \
    "        the cosine geometry).\n"

// The sparse counterpart of VORQ_DENSE_UNIT_ROWS. CSR keeps the entries of a row together, which
// suits work row by row; CSC groups them by column. The last line covers a dense NumPy array
// passed by mistake: it has no .format attribute, so the error is AttributeError and not
// ValueError.
#define VORQ_SPARSE_UNIT_ROWS                                                        \
    "data    SciPy CSR matrix (n, d) whose data has the function's element type\n"    \
    "        (float32 for _f32, float64 for _f64). The rows must have unit\n"        \
    "        length (or be zero): normalise them first, e.g.\n"                      \
    "        sklearn.preprocessing.normalize(data). Another sparse format\n"        \
    "        (CSC, COO, ...) raises ValueError: convert it with data.tocsr().\n"   \
    "        An object without .format raises AttributeError.\n"

// For spherical_lloyd_sparse. Differs from the text above in asking for no unit length; the
// remarks on formats are the same and should stay so.
#define VORQ_SPARSE_ANY_ROWS                                                         \
    "data    SciPy CSR matrix (n, d) whose data has the function's element type\n"    \
    "        (float32 for _f32, float64 for _f64); rows are used as they are.\n"     \
    "        Another sparse format (CSC, COO, ...) raises ValueError: convert\n"    \
    "        it with data.tocsr(). An object without .format raises\n"              \
    "        AttributeError.\n"

// Hands VALUE_A on to VORQ_KMEANS_RESULT, whose leading newline parts the note on centres from the
// returned tuple. The errors are written out here because they also cover init and name the
// offending row and column. A sum of 0 arises for instance from (1, 0) and (-1, 0): it has no
// direction, so it cannot be scaled to unit length and the centre becomes 0.
#define VORQ_SPHERICAL_RESULT(VALUE_A)                                               \
    "\nCentres are unit length at any magnitude of the data, except a zero row\n"     \
    "of init (which stays 0) and, in the Lloyd forms, the centre of a cluster\n"     \
    "whose points sum to 0 (which becomes 0). A point joins the centre of\n"        \
    "largest dot product.\n"                                                         \
    VORQ_KMEANS_RESULT(VALUE_A)                                                      \
    "Raises TypeError for another dtype, ValueError for k = 0, k > n, an\n"          \
    "unknown init or NaN or infinite data or init (naming the first row and\n"     \
    "column; for CSR data the first such stored entry's); KeyboardInterrupt\n"      \
    "on Ctrl-C."

// Negated so that smaller is better, as with the other objectives: dot products 0.9 and 0.8 give
// -1.7. Used by the two spherical Lloyd forms, which take rows of any length, so large rows can
// drive the total out of range. The second line is indented to sit under the value_a column.
#define VORQ_SIMILARITY_TOTAL                                                        \
    "float, minus the similarity total of the last pass\n"                        \
    "           (infinite where it passes the element type's largest number)"

// The bounds treat a dot product as the cosine of an angle, which holds for unit vectors alone. A
// row of length 2 could have a dot product of 1.6 with a unit centre, which is no cosine. The
// leading newline continues the error text of VORQ_SPHERICAL_RESULT, so this has to follow it.
#define VORQ_SPHERICAL_BOUND_NOTE                                                    \
    "\nThe bounds hold only for unit-length rows: ValueError names the first\n"       \
    "row whose squared norm is not 1 within the element type's precision."

// A bound-based form and its sparse twin: they need unit-length rows.
#define VORQ_SPHERICAL_BOUND_FORMS(NAME, BOUNDS)                                     \
    {NAME, "Spherical k-means by " BOUNDS ".\n\n"                                      \
           VORQ_SPHERICAL_ARGS(VORQ_DENSE_UNIT_ROWS) VORQ_SPHERICAL_RESULT(VORQ_NONE)  \
           VORQ_SPHERICAL_BOUND_NOTE},                                               \
    {NAME "_sparse", "Spherical k-means by " BOUNDS " on a sparse matrix.\n\n"         \
           VORQ_SPHERICAL_ARGS(VORQ_SPARSE_UNIT_ROWS) VORQ_SPHERICAL_RESULT(VORQ_NONE) \
           VORQ_SPHERICAL_BOUND_NOTE}

const DocText kDocs[] = {
    {"lloyd",
     "Lloyd's k-means: nearest-centre assignment, then centre means.\n\n" VORQ_KMEANS_ARGS
     VORQ_KMEANS_RESULT(VORQ_SSE_OF_LAST_PASS) VORQ_TOL_VS_SKLEARN VORQ_KMEANS_ERRORS},
    {"lloyd_blas",
     "Lloyd's k-means with distances from a BLAS matrix product.\n\n" VORQ_KMEANS_ARGS
     VORQ_KMEANS_RESULT(VORQ_SSE_OF_LAST_PASS)
     "Distances come from ||x||^2 - 2 x.c + ||c||^2, so near ties may be\n"
     "broken differently from lloyd.\n" VORQ_TOL_VS_SKLEARN VORQ_KMEANS_ERRORS},
    {"lloyd_naive",
     "Lloyd's k-means, plain loop (reference form). A cluster that empties\n"
     "gets its centre at the zero vector (lloyd keeps it where it was), so\n"
     "from coinciding starts the answer depends on where the origin lies.\n\n"
     VORQ_KMEANS_ARGS
     VORQ_KMEANS_RESULT(VORQ_SSE_OF_LAST_PASS) VORQ_TOL_VS_SKLEARN_NAIVE VORQ_KMEANS_ERRORS},
    {"elkan",
     "k-means by Elkan's algorithm: Lloyd's result, distances skipped by\n"
     "triangle-inequality bounds (k bounds per point).\n\n" VORQ_KMEANS_ARGS
     VORQ_KMEANS_RESULT(VORQ_NONE) VORQ_TOL_VS_SKLEARN VORQ_KMEANS_ERRORS},
    {"simp_elkan",
     "k-means by simplified Elkan bounds (no centre-centre table).\n\n" VORQ_KMEANS_ARGS
     VORQ_KMEANS_RESULT(VORQ_NONE) VORQ_TOL_VS_SKLEARN VORQ_KMEANS_ERRORS},
    {"hamerly",
     "k-means by Hamerly's algorithm: one upper and one lower bound per point.\n\n"
     VORQ_KMEANS_ARGS VORQ_KMEANS_RESULT(VORQ_NONE) VORQ_TOL_VS_SKLEARN VORQ_KMEANS_ERRORS},
    {"simp_hamerly",
     "k-means by simplified Hamerly bounds.\n\n" VORQ_KMEANS_ARGS
     VORQ_KMEANS_RESULT(VORQ_NONE) VORQ_TOL_VS_SKLEARN VORQ_KMEANS_ERRORS},
    {"exponion",
     "k-means by the Exponion algorithm: Hamerly bounds searched in rings of\n"
     "nearby centres.\n\n" VORQ_KMEANS_ARGS
     VORQ_KMEANS_RESULT(VORQ_NONE) VORQ_TOL_VS_SKLEARN VORQ_KMEANS_ERRORS},
    {"shallot",
     "k-means by the Shallot algorithm: Exponion with the second-nearest centre\n"
     "tracked.\n\n" VORQ_KMEANS_ARGS
     VORQ_KMEANS_RESULT(VORQ_NONE) VORQ_TOL_VS_SKLEARN VORQ_KMEANS_ERRORS},
    {"macqueen",
     "MacQueen's k-means: centres updated after every moved point.\n\n" VORQ_KMEANS_ARGS
     VORQ_KMEANS_RESULT(VORQ_INERTIA) VORQ_KMEANS_ERRORS},
    {"hartigan_wong",
     "Hartigan-Wong k-means: points moved when the move lowers the total\n"
     "squared error (optimal and quick transfer stages).\n\n" VORQ_KMEANS_ARGS
     VORQ_KMEANS_RESULT(VORQ_INERTIA) VORQ_KMEANS_ERRORS},
    {"hartigan_wong_quick",
     "Hartigan-Wong k-means with the quick-transfer stage only.\n\n" VORQ_KMEANS_ARGS
     VORQ_KMEANS_RESULT(VORQ_INERTIA) VORQ_KMEANS_ERRORS},
    {"kmedians",
     "k-medians: Manhattan assignment, coordinate-wise median centres.\n\n" VORQ_KMEANS_ARGS
     VORQ_KMEANS_RESULT("float, the sum of the Euclidean (not Manhattan) distances\n"
                        "           of the points to their centres") VORQ_KMEANS_ERRORS},
    {"kgmedians",
     "k-geometric medians by averaged stochastic-gradient steps.\n\n" VORQ_KMEANS_PARAMS
     "        tol: for tol > 0, a run stops after an update with\n"
     VORQ_TOL_SPREAD_NORMS "\n"
     "        or whose cost J changed by |J_old - J| <= tol max(J_old, 1).\n"
     "gamma   float: the step size of the gradient steps, > 0 in normal use;\n"
     "        gamma = 0 leaves the centres where init put them, a negative\n"
     "        gamma moves each centre away from its points.\n"
     "alpha   float >= 0: how fast the step shrinks with the points a cluster\n"
     "        has received (0: a constant step).\n"
     VORQ_KMEANS_RESULT("float, the sum of Euclidean distances / sqrt(d)") VORQ_KMEANS_ERRORS},
    {"kgeometric",
     "k-geometric medians: Weiszfeld steps towards each cluster's geometric\n"
     "median.\n\n" VORQ_KMEANS_ARGS
     "steps   int: Weiszfeld steps per iteration; steps = 0 leaves the\n"
     "        centres where init put them.\n"
     VORQ_KMEANS_RESULT("float, the sum of Euclidean distances") VORQ_KMEANS_ERRORS},
    {"kgeometric_sh",
     "k-geometric medians (as kgeometric) with simplified Hamerly bounds\n"
     "sparing distance computations.\n\n" VORQ_KMEANS_ARGS
     "steps   int: Weiszfeld steps per iteration; steps = 0 leaves the\n"
     "        centres where init put them.\n"
     VORQ_KMEANS_RESULT("float, the sum of Euclidean distances") VORQ_KMEANS_ERRORS},
    {"kharmonic",
     "k-harmonic means: soft memberships from harmonic averages of distances.\n\n"
     VORQ_KMEANS_PARAMS
     "        tol: a run stops once the objective J moves by less than tol\n"
     "        between passes, |J_old - J| < tol (tol <= 0: never).\n"
     "p       float > 0: the distance exponent (larger: harder memberships).\n"
     VORQ_KMEANS_RESULT("float, the k-harmonic objective") VORQ_KMEANS_ERRORS},
    {"tkmeans",
     "Trimmed k-means: the points farthest from their centres are left out of\n"
     "the centre updates. A cluster left with no kept point gets its centre\n"
     "at the zero vector, so from coinciding starts the answer depends on\n"
     "where the origin lies.\n\n" VORQ_KMEANS_ARGS
     "alpha   float: below 1, the share of points to trim; from 1 on, their\n"
     "        number (its integer part). The share is held as a float32 in\n"
     "        both functions and floor((1 - alpha) n) points are kept, so a\n"
     "        share whose float32 value lies above it can trim a point more:\n"
     "        0.1 and 0.3 of 200 rows trim 21 and 61 points in tkmeans_f64\n"
     "        (20 and 60 in tkmeans_f32, which rounds the product to\n"
     "        float32). The points kept must be at least k; NaN and negative\n"
     "        values are refused (ValueError).\n"
     VORQ_KMEANS_RESULT("float, the cost of all points") VORQ_KMEANS_ERRORS},
    {"fuzzy_lloyd",
     "Fuzzy c-means: every point belongs to every cluster with a membership.\n\n"
     VORQ_KMEANS_PARAMS
     "        tol is not used: a run stops after a pass that changes no\n"
     "        label, or after max_iter updates.\n"
     "m       float > 1: the fuzzifier (near 1: hard clusters).\n\n"
     "Returns (centers, memberships, labels, n_iter, objective): centers\n"
     "(k, d) and memberships (n, k) of the element type, labels (n,) int64\n"
     "(the largest membership), n_iter int, objective float.\n" VORQ_KMEANS_ERRORS},
    {"spherical_lloyd",
     "Spherical k-means (cosine similarity), Lloyd iterations.\n\n"
     VORQ_SPHERICAL_ARGS(VORQ_DENSE_ANY_ROWS)
     VORQ_SPHERICAL_RESULT(VORQ_SIMILARITY_TOTAL)},
    VORQ_SPHERICAL_BOUND_FORMS("spherical_elkan", "Elkan-style bounds on angles"),
    VORQ_SPHERICAL_BOUND_FORMS("spherical_simp_elkan", "simplified Elkan bounds"),
    VORQ_SPHERICAL_BOUND_FORMS("spherical_hamerly", "Hamerly-style bounds"),
    VORQ_SPHERICAL_BOUND_FORMS("spherical_simp_hamerly", "simplified Hamerly bounds"),
    {"spherical_lloyd_sparse",
     "Spherical k-means (cosine similarity) on a sparse matrix, Lloyd\n"
     "iterations.\n\n"
     VORQ_SPHERICAL_ARGS(VORQ_SPARSE_ANY_ROWS)
     VORQ_SPHERICAL_RESULT(VORQ_SIMILARITY_TOTAL)},
};
#undef VORQ_KMEANS_ARGS
#undef VORQ_KMEANS_PARAMS
#undef VORQ_TOL_SHIFT
#undef VORQ_TOL_SPREAD_NORMS
#undef VORQ_TOL_VS_SKLEARN
#undef VORQ_TOL_VS_SKLEARN_NAIVE
#undef VORQ_KMEANS_RESULT
#undef VORQ_KMEANS_ERRORS
#undef VORQ_SSE_OF_LAST_PASS
#undef VORQ_INERTIA
#undef VORQ_NONE
#undef VORQ_SPHERICAL_ARGS
#undef VORQ_DENSE_UNIT_ROWS
#undef VORQ_DENSE_ANY_ROWS
#undef VORQ_SPARSE_UNIT_ROWS
#undef VORQ_SPARSE_ANY_ROWS
#undef VORQ_SPHERICAL_RESULT
#undef VORQ_SPHERICAL_BOUND_NOTE
#undef VORQ_SIMILARITY_TOTAL
#undef VORQ_SPHERICAL_BOUND_FORMS

}  // namespace
// Placed after the unnamed namespace is closed but inside vorq::py::docs. The array above is
// private to this source file, so this line cannot be moved to another one and still find it by
// name.
VORQ_DOC_TABLE(kmeans)
}  // namespace vorq::py::docs
