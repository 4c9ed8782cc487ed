/*
 * Builds the help texts of four mixture-model fitting functions at compile time: the compiler
 * joins adjacent string literals, so nothing is formatted at run time. Macros hold the passages
 * the functions share, from the settings to the returned tuple, and kDocs pairs each function name
 * with its finished text. The three Gaussian fits go through one macro that fixes the order of the
 * sections, while the sparse von Mises-Fisher fit strings the shared pieces together itself. A
 * macro body is expanded where it is used, so the macros must stay defined until kDocs ends; they
 * are undefined right after it.
 */
#include "docs/tables.hpp"

namespace vorq::py::docs {
namespace {

// All four entries paste this block, so an edit here changes four help texts. The lines follow the
// order of the positional arguments after data, which the example calls rely on: in (3, 0.0, 100,
// 100, False, 0.0, False, -inf, 0.0, "", 0) the first nine values are k to noise_ratio, then come
// variant and seed. Equal miniter and maxiter pin the iteration count, here to 100. The last line
// break lets the next piece start on a line of its own.
#define VORQ_EM_SETTINGS                                                                \
    "k                   int, 1 <= k <= n: the number of components.\n"                \
    "delta               float: stop when the mean log-likelihood improves by\n"         \
    "                    less than delta.\n"                                           \
    "miniter, maxiter    int: the fewest and the most iterations.\n"                   \
    "hard                bool: assign each point wholly to its most likely\n"           \
    "                    component (hard EM).\n"                                       \
    "prior               float >= 0: how strongly each M-step pulls the\n"              \
    "                    variances toward their prior (0: not at all).\n"              \
    "return_soft         bool: also return the (n, k) responsibilities.\n"             \
    "min_log_likelihood  float: the lower bound of the log-densities.\n"               \
    "noise_ratio         float: > 0 adds a noise component; its points get\n"          \
    "                    label k.\n"

// Kept apart from the settings because an argument that differs by function sits between them:
// variant for the Gaussian fits, init_kappa for the von Mises-Fisher fit. The seed comes last in
// the text as it does in the call. It decides which k rows become the first means, so another seed
// can lead to another fit on the same data; None counts as 0.
#define VORQ_EM_SEED                                                                    \
    "seed                int or None (0): draws the k rows used as initial\n"          \
    "                    means. Every argument is required (pass seed=None).\n"

// ITEM2 names the third tuple element and must be a string literal, since it is joined to the
// literals on both sides. The text stops after means so that the caller can add the line
// describing that element before VORQ_EM_RESULT_END. Leaving that line out still compiles, but the
// help would then announce seven items and explain six.
#define VORQ_EM_RESULT(ITEM2)                                                           \
    "\nReturns a 7-tuple (weights, means, " ITEM2 ", labels, soft,\n"                    \
    "n_iter, log_likelihood):\n"                                                       \
    "  weights         (k,) mixing weights of the element type\n"                      \
    "  means           list of k arrays (d,)\n"

// Follows the caller's line for the third element. The tuple keeps its seven places whatever the
// flags: without return_soft the soft place holds None. With k = 3 and a noise component, label 3
// marks noise. The text ends without a line break, so a paragraph added after it has to bring its
// own, as the variance floor and the von Mises-Fisher notes do with two.
#define VORQ_EM_RESULT_END                                                              \
    "  labels          (n,) int64: the most likely component (k: noise)\n"             \
    "  soft            (n, k) responsibilities, or None unless return_soft\n"          \
    "  n_iter          int, iterations run\n"                                          \
    "  log_likelihood  float, the mean log-likelihood per point\n"                     \
    "Raises TypeError for another dtype or a non-bool hard/return_soft,\n"             \
    "ValueError for k = 0, k > n or NaN or infinite data (naming the first\n"         \
    "row and column; for CSR data the first such stored entry's); MemoryError\n"      \
    "naming the buffer where the components do not fit; RuntimeError where a\n"       \
    "fit fails;\n"                                                                     \
    "KeyboardInterrupt on Ctrl-C."

// The variance floor, with the labels it moves on the README's example.
#define VORQ_EM_FLOOR(WHICH, MOVED)                                                     \
    "\n\nVariance floor: " WHICH "\n"                                                   \
    "is at least 1e-10 in the data's units squared, so where the clusters'\n"          \
    "spread nears 1e-5 the answer depends on the data's unit. The data\n"              \
    "x, _ = make_blobs(n_samples=200, centers=3, random_state=0)\n"                    \
    "(scikit-learn) times 2**-18, fitted with (3, 0.0, 100, 100, False, 0.0,\n"        \
    "False, -inf, 0.0, \"\", 0), get " MOVED " of their 200 labels moved (under the\n" \
    "best matching of the components); times 2**-30, every weight is 1/3.\n"          \
    "scikit-learn's reg_covar (1e-6) does the same at a larger spread.\n"             \
    "Standardise the data, or multiply it by a power of two, which is exact:\n"       \
    "np.ldexp(x, -np.frexp(x.std())[1]) has a spread in [0.5, 1). The README's\n"   \
    "measurement notes (docs/measurements.md) give the figures of every form.\n"  \
    "min_log_likelihood is in the data's units too: multiplying the data by\n"   \
    "s shifts every log-density by -d ln s, so a finite bound (and the noise\n"  \
    "component's starting log-density, which is that bound) acts at one unit\n"  \
    "and not at another; -inf applies none."

// Arguments are string literals or runs of them; FLOOR can carry more paragraphs, as
// multivariate_em shows by adding its start notes without a comma. ITEM2_LINE has to end in a line
// break or the labels line would run on from it. The limits given for "textbook" come from
// subtracting two large numbers: 3,000 spreads from the origin, x^2 is about 9e6, where float32
// values lie 1 apart, as much as the whole variance of 1.
#define VORQ_EM_GAUSSIAN(WHAT, ITEM2, ITEM2_LINE, FLOOR)                                \
    WHAT "\n\n"                                                                        \
    "data                2-D array (n, d) of the function's element type\n"            \
    "                    (float32 for _f32, float64 for _f64).\n" VORQ_EM_SETTINGS      \
    "variant             \"two_pass\" or \"textbook\" choose how an M-step\n"             \
    "                    gathers its statistics; any other text (\"\") the\n"           \
    "                    standard running form. \"textbook\" takes each\n"             \
    "                    variance as E[x^2] - mean^2, which cancels on data\n"        \
    "                    away from the origin: labels start to move from\n"         \
    "                    about 1e6 (float32: 100) times the clusters' spread\n"     \
    "                    away, and from about 3e7 (float32: 3,000) the fit is\n"    \
    "                    lost (an adjusted Rand index against the fit at the\n"     \
    "                    origin of 0.7 or less, mostly 0), though a run can\n"    \
    "                    land on the fit again by chance further out (float32\n"  \
    "                    on three blobs of 3,000 rows: multivariate at 1e4,\n"    \
    "                    spherical at 5e4), so centre such data first.\n"         \
    VORQ_EM_SEED                                                                       \
    VORQ_EM_RESULT(ITEM2) ITEM2_LINE VORQ_EM_RESULT_END FLOOR

// Names carry no _f32 or _f64, so one text serves both element types. Two formulas explain the
// warnings. The multivariate start scales the data's covariance by k^(-2/d): for k = 3 that is
// 0.33 at d = 2 but 0.97 at d = 64, so every component starts nearly as wide as the data. For
// kappa at d = 100, r = 0.9 gives about 470; halving the rows makes r 0.45 and kappa 56, while
// doubling them makes r 1.8 and the formula negative, hence 0.
const DocText kDocs[] = {
    {"diagonal_em",
     VORQ_EM_GAUSSIAN("Gaussian mixture by EM, one variance per coordinate and component.",
                      "variances",
                      "  variances       list of k arrays (d,)\n",
                      VORQ_EM_FLOOR("every variance", "129"))},
    {"spherical_em",
     VORQ_EM_GAUSSIAN("Gaussian mixture by EM, one variance per component.", "variances",
                      "  variances       (k,) array\n", VORQ_EM_FLOOR("every variance", "129"))},
    {"multivariate_em",
     VORQ_EM_GAUSSIAN("Gaussian mixture by EM with a full covariance matrix per component.",
                      "covariances",
                      "  covariances     list of k arrays (d, d)\n",
                      VORQ_EM_FLOOR("the diagonal of every covariance", "109")
                      "\n\nStart: the k means are rows drawn by seed, every weight 1/k and every\n"
                      "covariance the data's covariance times k^(-2/d). In many dimensions\n"
                      "that shared start spans the separation between the clusters, and EM\n"
                      "rarely leaves it: on make_blobs(300, centers=3, n_features=d,\n"
                      "random_state=0) the mean adjusted Rand index over seeds 0 to 9 is\n"
                      "0.34 to 0.43 at d = 16 (maxiter 20 to 500), 0.04 at d = 32 and 0.01 at\n"
                      "d = 64. scikit-learn's GaussianMixture started from it gives the same\n"
                      "labels; from its \"random\" start 0.31, 0.01 and 0.00, from \"kmeans\"\n"
                      "1.0. Reduce the dimension first (the first 2 principal components:\n"
                      "0.95, 1.00 and 0.96), or fit diagonal_em or spherical_em (0.79 to\n"
                      "0.95), or compare with k-means labels."
                      )},
    {"von_mises_fisher_em_sparse",
     "Von Mises-Fisher mixture by EM: directions of the rows of a sparse\n"
     "matrix.\n\n"
     "data                SciPy CSR matrix (n, d) whose data has the element\n"
     "                    type (float32 for _f32, float64 for _f64); rows\n"
     "                    should have unit length (see below). Another\n"
     "                    sparse format (CSC, COO, ...) raises ValueError:\n"
     "                    convert it with data.tocsr(). An object without\n"
     "                    .format raises AttributeError.\n" VORQ_EM_SETTINGS
     "init_kappa          float: the initial concentration of every component.\n"
     VORQ_EM_SEED VORQ_EM_RESULT("concentrations")
     "  concentrations  (k,) array\n" VORQ_EM_RESULT_END
     "\n\nThe normalising constant is its large-concentration form\n"
     "((d - 1)/2)(ln kappa - ln 2pi) - kappa, far from the exact one for\n"
     "concentrations below (d - 1)/2, usual for text. There log_likelihood\n"
     "is not a normalised log-likelihood, need not rise between iterations,\n"
     "and the mixture can collapse onto one component, above all on rows\n"
     "that are not of unit length: on a 3-topic bag of 3,000 rows and 600\n"
     "words (docs/measurements.md gives the recipe) unit rows find\n"
     "the topics from seeds 0, 1 and 2, raw counts put every row in one\n"
     "component from all three. Give unit rows and compare several seeds;\n"
     "spherical k-means (spherical_*_sparse) is the other choice for\n"
     "high-dimensional sparse data.\n\n"
     "Rows are used as stored: nothing scales them to unit length, so give\n"
     "unit rows (sklearn.preprocessing.normalize(data)). A longer row weighs\n"
     "more in its component's mean direction and multiplies its own\n"
     "log-density, and kappa comes from r = ||sum of the rows|| / their total\n"
     "weight as r (d - r^2) / (1 - r^2), 0 where that is negative: r is the\n"
     "mean resultant length, in [0, 1], only for unit rows. For example\n"
     "  rng = np.random.default_rng(0)\n"
     "  topics = rng.dirichlet(np.full(100, 0.1), 3)\n"
     "  counts = np.vstack([rng.multinomial(50, topics[t])\n"
     "                      for t in np.repeat([0, 1, 2], 100)]).astype(float)\n"
     "  unit = sklearn.preprocessing.normalize(counts)\n"
     "  von_mises_fisher_em_sparse_f64(scipy.sparse.csr_matrix(unit), 3,\n"
     "      1e-8, 0, 100, False, 0.0, False, -1e6, 0.0, 1.0, 0)\n"
     "gives the three topics with kappa 460, 525 and 1,140; the rows times\n"
     "0.5 the same labels with kappa 56 to 62; times 1.5, 2, 4 or 9 one\n"
     "component for every row (kappa 0 in every component from times 2 on)."},
};
#undef VORQ_EM_SETTINGS
#undef VORQ_EM_SEED
#undef VORQ_EM_RESULT
#undef VORQ_EM_RESULT_END
#undef VORQ_EM_GAUSSIAN
#undef VORQ_EM_FLOOR

}  // namespace
// Stands outside the unnamed namespace but still inside vorq::py::docs, and after kDocs. The
// helper macros are already undefined here, which does no harm: their text became part of the
// literals when the table was written. No semicolon follows the call.
VORQ_DOC_TABLE(mixture_em)
}  // namespace vorq::py::docs
