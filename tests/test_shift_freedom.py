"""Shift-freedom: an answer that the definition makes a function of the rows'
differences (distances, variances, angles of differences, anything of the
data's shape) does not change when every row is moved by the same offset,
beyond what rounding the moved rows already costs.

One table. Every family in it runs on centred blobs and on the same blobs
plus an offset, float64 at 1e4, 1e6 and 1e8 and float32 at 10, 1e2 and 1e3.
The blobs lie on the 2^-10 grid and within 16 of 0, so the stored rows at
every offset are exactly the rows at 0 plus the offset (at most 37
significant bits in float64 at 1e8, 20 in float32 at 1e3): the answer on
the rows at 0, in the same element type, is the answer on the same stored
rows without the offset, and whatever differs beyond the tolerance comes
from the offset. (A float32 run is compared with the float32 run at 0, not
with a float64 one: what float32 arithmetic costs at 0 is not the offset's
doing.)

The tolerance. A position the algorithm forms at the offset (a mean, a
centre, a step) is rounded in units of eps * offset, where at 0 it is
rounded in units of eps * spread, spread the standard deviation of the
coordinates: relative to the spread, the offset adds eps * offset / spread.
An algorithm that rounds such positions a few times, and reads its answer
from differences of them, is within

    rtol = A * eps * (1 + offset / spread)

relative to the spread (positions: centres, means) or to the largest value
of an item (scores, costs, heights, variances). A = 32 by default, about
three times the worst measured on these data by a family that forms its
answer from differences and rounds each position once per pass
(kharmonic's centres: 9 units of eps * offset / spread); a row that
rounds a position more often, or amplifies its rounding, says so and how
much. A family whose arithmetic forms products of the rows as given, whose
large terms cancel, misses it by a factor of about offset / spread, which
grows to 10^7 at the largest offsets. Labels, orders, counts, indices and
iteration counts come back exactly, and a hierarchy as the same set of
clusters: the data have clear margins (four blobs six apart and four points
set apart from them, a start from a row of each blob; the least difference
between a row's distances to its two nearest centres on the way of the
k-means runs is 0.12, four hundred times the centres' rounding in float32
at 1e3). Parameters in data units that are positions (starting centres)
move with the data; radii do not.

Families whose answer is meant to depend on the origin are listed apart
with their reasons (ORIGIN for whole names, MOVES for a variant, kernel or
metric of a name in the table), and every name of the module is either in
the table or in that list."""
import math
from typing import Callable, NamedTuple

import numpy as np
import pytest

import _vorq
from _vorq import KMeansParams
import test_scale_freedom as scale
from test_scale_freedom import cover, fn, kd, vp

OFFSETS = {"f32": (10.0, 1e2, 1e3), "f64": (1e4, 1e6, 1e8)}


# ---------------------------------------------------------------- data

def centred_blobs(seed=105, per=50):
    """Four blobs in three columns, at the corners of a tetrahedron six
    apart, of spreads 0.5 to 0.9, and four points set apart from them, on
    the 2^-10 grid, centred, in a fixed shuffled order. Returns the rows and
    each row's blob (-1 for the points apart)."""
    rng = np.random.default_rng(seed)
    centres = 6 / math.sqrt(2) * np.array([[1, 1, 1], [1, -1, -1], [-1, 1, -1], [-1, -1, 1]], float)
    apart = np.array([[9.0, 0, 0], [0, -9, 0], [0, 0, 9.5], [-8, 8, 0.5]])
    x = np.concatenate([c + s * rng.standard_normal((per, 3)) for c, s in zip(centres, (0.5, 0.7, 0.9, 0.6))]
                       + [apart])
    blob = np.concatenate([np.repeat(np.arange(4), per), np.full(len(apart), -1)])
    order = rng.permutation(len(x))
    x, blob = x[order], blob[order]
    return np.round((x - x.mean(0)) * 1024) / 1024, blob


X, BLOB = centred_blobs()
SPREAD = float(X.std())
# A starting centre in each blob (its second row): a few passes move them,
# and no row lies near the boundary between two centres on the way.
START = [int(np.flatnonzero(BLOB == b)[1]) for b in range(4)]


# ---------------------------------------------------------------- the rows

POSITION, VALUE = "position", "value"


class Row(NamedTuple):
    """`run(x, o)` calls the family on the rows x, which are the blobs plus
    o, and returns {name: (value, kind)} or {name: (value, kind, size)}:
    value an array, a number, a text, a bool, None or a list, tuple or dict
    of them; kind None (compared exactly), VALUE (a float that does not
    move with the offset: within rtol of size, by default the largest
    magnitude of the array it is in) or POSITION (a float that moves with
    it: less the offset, within rtol of the spread). Integer arrays are
    compared exactly whatever their kind."""
    id: str
    run: Callable
    amplification: float = 32
    f32: tuple = OFFSETS["f32"]
    f64: tuple = OFFSETS["f64"]
    covers: tuple = ()  # the module's names it runs (default: the id's first part)


ROWS = []


def row(id, run, **kw):
    ROWS.append(Row(id, run, **kw))


def outlier(scores_meta):
    scores, meta = scores_meta
    # The meta's least and largest score are compared on the scores' scale.
    return {"scores": (scores, VALUE), "meta": (meta, VALUE, float(np.abs(scores).max(initial=0.0)))}


def tree(z):
    """A SciPy linkage as its clusters (each a sorted tuple of its leaves)
    and their heights in the same order: two merges of disjoint clusters at
    nearly one height may be listed either way round without changing the
    hierarchy (measured: the geometric ward and minimum-variance forms in
    float32 list such a pair the other way round at some offsets, their
    centroids being positions)."""
    n = len(z) + 1
    members = [(i,) for i in range(n)]
    for a, b in z[:, :2].astype(np.int64):
        members.append(tuple(sorted(members[a] + members[b])))
    clusters = sorted(zip(members[n:], z[:, 2]))
    return {"clusters": ([c for c, _ in clusters], None), "heights": (np.array([h for _, h in clusters]), VALUE)}


def merges(h):
    return {**tree(h.to_scipy_linkage()), "prototype": (h.prototype(), None)}


# ---------------------------------------------------------------- k-means

def kmeans_items(result):
    centres, labels, n_iter, value_a, value_b = result
    return {"centres": (centres, POSITION), "labels": (labels, None), "n_iter": (n_iter, None),
            "value_a": (value_a, VALUE), "value_b": (value_b, VALUE)}


def start(x, o):
    """The starting centres: rows of the blobs at 0, moved with the data."""
    return (X[START] + o).astype(x.dtype)


def run_kmeans(name, x, o, **params):
    extra = scale.KMEANS[name][0](1.0)
    params = {"max_iter": 50, "tol": 0.0, "init": start(x, o), **params}
    return kmeans_items(fn(name, x)(x, KMeansParams(4, **params), *extra))


# kgmedians moves each centre by thousands of small steps (50 passes over
# 200 rows, among 4 centres), each rounded in the offset's unit: their
# roundings add up as a random walk, about sqrt(2,500) = 50 units, where
# the other forms round a centre once per pass (measured: 37 units of
# eps * offset in float32 at 1e3).
KMEANS_AMPLIFICATION = {"kgmedians": 512}
# The default tol: the stopping test, which must not move with the origin
# either. kharmonic's tol is a change of its objective, an absolute one in
# data units to the power p (about 1.1e4 here): in float32 its unit in the
# last place (2^-10) exceeds the default 1e-4, so the pass it stops at is
# decided by rounding, at 0 as at any offset; it runs float64 only.
for _name in scale.KMEANS:
    _a = KMEANS_AMPLIFICATION.get(_name, 32)
    row(_name, lambda x, o, name=_name: run_kmeans(name, x, o), amplification=_a)
    row(f"{_name}/default tol", lambda x, o, name=_name: run_kmeans(name, x, o, tol=KMeansParams(4).tol),
        amplification=_a, **({"f32": ()} if _name == "kharmonic" else {}))


def run_fuzzy(x, o, **params):
    centres, u, labels, n_iter, objective = fn("fuzzy_lloyd", x)(
        x, KMeansParams(4, **{"max_iter": 50, "tol": 0.0, "init": start(x, o), **params}), 1.5)
    return {"centres": (centres, POSITION), "memberships": (u, VALUE), "labels": (labels, None),
            "n_iter": (n_iter, None), "objective": (objective, VALUE)}


row("fuzzy_lloyd", run_fuzzy)
row("fuzzy_lloyd/default tol", lambda x, o: run_fuzzy(x, o, tol=KMeansParams(4).tol))
# Rows drawn as starting centres (by the seed, or by distances to the rows
# drawn before them, which are differences).
for _init in ("random", "kmeans++", "kgeometric++"):
    row(f"lloyd/{_init}", lambda x, o, init=_init: kmeans_items(
        fn("lloyd", x)(x, KMeansParams(4, max_iter=50, tol=0.0, seed=3, init=init))))


# ---------------------------------------------------------------- mixture EM

# Rows drawn by seed 0 start the means, one in each blob (some other seeds
# start two in one blob, where EM amplifies every rounding about tenfold
# per iteration until the fits part). delta is above the mean
# log-likelihood's rounding in float32 (|ll| about 5, 2^-21 units), so the
# pass it stops at is not decided by rounding.
def run_em(name, variant, x, o):
    weights, means, spread, labels, soft, n_iter, ll = fn(name, x)(
        x, 4, 1e-5, 0, 50, False, 0.0, True, -math.inf, 0.0, variant, 0)
    return {"weights": (weights, VALUE), "means": (list(means), POSITION),
            "spread": (spread if isinstance(spread, np.ndarray) else list(spread), VALUE),
            "labels": (labels, None), "soft": (soft, VALUE), "n_iter": (n_iter, None),
            "log_likelihood": (ll, VALUE)}


for _name in ("diagonal_em", "spherical_em", "multivariate_em"):
    for _variant in ("", "two_pass"):
        row(f"{_name}/{_variant or 'standard'}", lambda x, o, name=_name, variant=_variant:
            run_em(name, variant, x, o))


# ---------------------------------------------------------------- density

for _name in ("dbscan", "parallel_dbscan"):
    for _tree in (kd, vp):
        row(f"{_name}/{_tree.__name__}", lambda x, o, name=_name, tree=_tree: {
            "labels": (fn(name, x)(x, 0.9, 5, "euclidean", index=tree(x)), None)})


def run_optics(x, o):
    r = fn("optics", x)(x, 2.0, 5, "euclidean", index=kd(x))
    return {"ordering": (r.ordering(), None), "reachability": (r.reachability(), VALUE),
            "core_distance": (r.core_distance(), VALUE), "predecessor": (r.predecessor(), None),
            "labels": (r.labels(), None), "xi": (r.extract_xi(0.05, 5), None)}


row("optics", run_optics)


# ---------------------------------------------------------------- HDBSCAN

def hdbscan_items(h):
    flat, nested = h.extract_hdbscan(8, False), h.extract_hdbscan(8, True)
    return {**tree(h.to_scipy_linkage()), "core": (h.core_distances(), VALUE),
            "hdbscan": (flat["hierarchy"], VALUE), "glosh": (flat["glosh"], VALUE),
            "nested": (nested["hierarchy"], VALUE), "nested glosh": (nested["glosh"], VALUE),
            "simplified": (h.extract_simplified(8), VALUE), "with_noise": (h.extract_clusters_with_noise(3, 5), None)}


row("hdbscan_prim", lambda x, o: hdbscan_items(fn("hdbscan_prim", x)(x, 5, "euclidean")))
row("slink_hdbscan", lambda x, o: hdbscan_items(fn("slink_hdbscan", x)(x, 5, "euclidean")))
for _name, _extra in (("heap_of_searchers_hdbscan", ()), ("restarting_search_hdbscan", ()),
                      ("boruvka_searchers_hdbscan", ()), ("buffered_search_hdbscan", (3,)),
                      ("lazy_buffered_search_hdbscan", (2,))):
    for _tree in (vp, cover):
        row(f"{_name}/{_tree.__name__}", lambda x, o, name=_name, extra=_extra, tree=_tree: hdbscan_items(
            fn(name, x)(x, 5, *extra, distance="euclidean", index=tree(x))))


# ---------------------------------------------------------------- hierarchies

for _name in scale.MATRIX:
    for _link in scale.MATRIX_LINKAGES:
        row(f"{_name}/{_link}", lambda x, o, name=_name, link=_link: merges(fn(name, x)(x, link, "euclidean")))
for _name in scale.SETS:
    for _link in scale.SET_LINKAGES:
        row(f"{_name}/{_link}", lambda x, o, name=_name, link=_link: merges(fn(name, x)(x, link, "euclidean")))
for _name in ("slink", "clink"):
    row(_name, lambda x, o, name=_name: merges(fn(name, x)(x, "euclidean")))
# The centroid forms keep their centres less a point near the rows' mean,
# so they hold one offset further each way (the rows are still stored
# exactly: 24 significant bits in float32 at 1e4, 40 in float64 at 1e9).
CENTROID_OFFSETS = {"f32": OFFSETS["f32"] + (1e4,), "f64": OFFSETS["f64"] + (1e9,)}
for _link in scale.GEOMETRIC_LINKAGES:
    row(f"geometric_nn_chain/{_link}", lambda x, o, link=_link: merges(fn("geometric_nn_chain", x)(x, link)),
        **CENTROID_OFFSETS)
    row(f"incremental_nn_chain/{_link}", lambda x, o, link=_link: merges(
        fn("incremental_nn_chain", x)(x, link, vp(x))), **CENTROID_OFFSETS)
for _name, _extra in (("heap_of_searchers_single_link", ()), ("restarting_search_single_link", ()),
                      ("boruvka_searchers_single_link", ()), ("buffered_search_single_link", (3,)),
                      ("lazy_buffered_search_single_link", (1,))):
    for _tree in (vp, cover):
        row(f"{_name}/{_tree.__name__}", lambda x, o, name=_name, extra=_extra, tree=_tree: merges(
            fn(name, x)(x, *extra, tree(x), "euclidean")))


# ---------------------------------------------------------------- k-medoids, distances, indexes

MEDS = np.array([0, 60, 120, 180], dtype=np.uint64)


def condensed(x):
    return fn("_compute_pairwise_distances_condensed", x)(x, "euclidean")


def square(x):
    return fn("_compute_pairwise_distances", x)(x, "euclidean")


def medoid_items(result):
    loss, labels, medoids, *rest = result
    return {"loss": (loss, VALUE), "labels": (labels, None), "medoids": (medoids, None), "rest": (rest, VALUE)}


# The medoid forms read a distance matrix: what moves with the origin is
# the distances they are given.
for _name in scale.MEDOID_SWAPS:
    row(f"_{_name}", lambda x, o, name=_name: medoid_items(fn("_" + name, x)(condensed(x), MEDS, 100)))
row("_rand_fasterpam", lambda x, o: medoid_items(fn("_rand_fasterpam", x)(condensed(x), MEDS, 100, 7)))
row("_par_fasterpam", lambda x, o: medoid_items(fn("_par_fasterpam", x)(condensed(x), MEDS, 100, 7, 2)))
row("_pam_build", lambda x, o: medoid_items(fn("_pam_build", x)(square(x), 4)))
row("_alternating", lambda x, o: medoid_items(fn("_alternating", x)(square(x), MEDS, 100)))
row("_dynmsc", lambda x, o: medoid_items(fn("_dynmsc", x)(square(x), np.arange(6, dtype=np.uint64) * 30, 2, 100)))
ASSIGNED = (BLOB % 4).astype(np.uint64)
row("_silhouette", lambda x, o: {"value": (fn("_silhouette", x)(square(x), ASSIGNED, True), VALUE)})
row("_par_silhouette", lambda x, o: {"value": (fn("_par_silhouette", x)(square(x), ASSIGNED, 2), VALUE)})
row("_medoid_silhouette", lambda x, o: {"value": (fn("_medoid_silhouette", x)(square(x), MEDS, True), VALUE)})

# Metrics of differences; the others are functions of the rows as given
# (see MOVES).
DIFFERENCE_METRICS = ("euclidean", "sqeuclidean", "manhattan", "chebyshev")
for _metric in DIFFERENCE_METRICS:
    for _name in ("_compute_pairwise_distances", "_compute_pairwise_distances_condensed"):
        row(f"{_name}/{_metric}", lambda x, o, name=_name, metric=_metric:
            {"distances": (fn(name, x)(x, metric), VALUE)})


def run_index(build, metric, x):
    index, q = build(x, metric), x[::7]
    return {"knn": (index.knn(x, q, metric, 6, True), VALUE),
            "radius": (index.radius_search(x, q, metric, 1.0, False), VALUE)}


for _name, (_build, _metrics) in scale.INDEXES.items():
    for _metric in _metrics:
        if _metric in DIFFERENCE_METRICS:
            row(f"{_name}/{_metric}", lambda x, o, build=_build, metric=_metric: run_index(build, metric, x))


# ---------------------------------------------------------------- outlier detectors

# COP's scores read each neighbourhood's weakest principal directions, whose
# small share of the spread amplifies the rounding of the neighbourhood's
# mean (measured: 7 to 19 units of eps * offset / spread in float64).
INDEXED_AMPLIFICATION = {"correlation_outlier_probabilities": 128, "correlation_outlier_probabilities/gamma": 128}
for _id, _args, _ in scale.INDEXED:
    row(_id, lambda x, o, name=_id.split("/")[0], args=_args: outlier(
        fn(name, x)(x, *args(1.0), "euclidean", index=kd(x))), amplification=INDEXED_AMPLIFICATION.get(_id, 32))
row("kdeos", lambda x, o: outlier(fn("kdeos", x)(x, 5, 15, distance="euclidean", index=kd(x))))
row("kdeos/epanechnikov", lambda x, o: outlier(
    fn("kdeos", x)(x, 3, 9, "epanechnikov", 0.0, 1.0, distance="euclidean", index=kd(x))))
for _est in scale.ESTIMATORS:
    row(f"local_intrinsic_dimensionality/{_est}", lambda x, o, est=_est: outlier(
        fn("local_intrinsic_dimensionality", x)(x, 10, est, distance="euclidean", index=kd(x))))
for _est in ("hill", "agg_hill", "mom", "ged", "tightlid", "zipf", "rabid", "abid"):
    row(f"intrinsic_dimensionality_outlier_score/{_est}", lambda x, o, est=_est: outlier(
        fn("intrinsic_dimensionality_outlier_score", x)(x, 8, 12, est, distance="euclidean", index=kd(x))))
    row(f"intrinsic_stochastic_outlier_selection/{_est}", lambda x, o, est=_est: outlier(
        fn("intrinsic_stochastic_outlier_selection", x)(x, 8, est, distance="euclidean", index=kd(x))))
row("zero", lambda x, o: outlier(fn("zero", x)(x)))
row("random", lambda x, o: outlier(fn("random", x)(x, 7)))
row("distance_from_center", lambda x, o: outlier(fn("distance_from_center", x)(x, "euclidean")))
row("isolation_forest", lambda x, o: outlier(fn("isolation_forest", x)(x, 20, 64, 3)))
row("approximate_local_correlation_integral", lambda x, o: outlier(
    fn("approximate_local_correlation_integral", x)(x, 4, 4, 6, 5, distance="euclidean")))
# The angle-based detectors under the linear kernel, whose angles are those
# of the differences (the polynomial kernels: MOVES).
row("angle_based_outlier_detection", lambda x, o: outlier(
    fn("angle_based_outlier_detection", x)(x, "linear", distance="euclidean")))
row("fast_angle_based_outlier_detection", lambda x, o: outlier(
    fn("fast_angle_based_outlier_detection", x)(x, 8, "linear", distance="euclidean", index=kd(x))))
row("lb_abod", lambda x, o: outlier(fn("lb_abod", x)(x, 8, 5, "euclidean")))
row("lb_abod_kernel", lambda x, o: outlier(fn("lb_abod_kernel", x)(x, 8, 5, "linear", distance="euclidean")))


# ---------------------------------------------------------------- evaluation

# The internal measures take float64 data only.
LABELS = BLOB.astype(np.int64)
for _id, (_kw, _) in scale.INTERNAL.items():
    row(_id, lambda x, o, name=_id.split("/")[0], kw=_kw: {"value": (getattr(_vorq, name)(x, LABELS, **kw), VALUE)},
        f32=())
row("squared_error_stats", lambda x, o: {"value": (_vorq.squared_error_stats(x, LABELS, -1), VALUE)}, f32=())
row("neighbor_consistency", lambda x, o: {"value": (_vorq.neighbor_consistency(x, LABELS, 6), VALUE)}, f32=())
row("dbcv_score", lambda x, o: {"value": (_vorq.dbcv_score(x, LABELS, -1), VALUE)}, f32=())


# ---------------------------------------------------------------- what may move

# Names whose answer is meant to depend on the origin, or that take no rows.
DIRECTIONS = "compares directions from the origin (cosines of the rows as given)"
ORIGIN = {
    "get_parallelism": "takes no data",
    "KMeansParams": "a parameter record",
    "OpticsResultF32": "a result type, read in the optics row",
    "OpticsResultF64": "a result type, read in the optics row",
    "HdbscanHierarchyF32": "a result type, read in the HDBSCAN rows",
    "HdbscanHierarchyF64": "a result type, read in the HDBSCAN rows",
    "MergeHistoryF32": "a result type, read in the hierarchy rows",
    "MergeHistoryF64": "a result type, read in the hierarchy rows",
    "SearchIndex": "a result type, read in the index rows",
    "distance_from_origin": "the distance of each row from the origin",
    "spherical_lloyd": DIRECTIONS, "spherical_elkan": DIRECTIONS, "spherical_simp_elkan": DIRECTIONS,
    "spherical_hamerly": DIRECTIONS, "spherical_simp_hamerly": DIRECTIONS, "spherical_lloyd_sparse": DIRECTIONS,
    "spherical_elkan_sparse": DIRECTIONS, "spherical_simp_elkan_sparse": DIRECTIONS,
    "spherical_hamerly_sparse": DIRECTIONS, "spherical_simp_hamerly_sparse": DIRECTIONS,
    "von_mises_fisher_em_sparse": DIRECTIONS,
    "cophenetic_corr": "reads a hierarchy's heights, not rows",
    "cophenetic_distance_vector": "reads a hierarchy's heights, not rows",
    **{name: "reads outlier scores, not rows" for name in scale.RANKING},
    **{name: "compares two labellings: no data" for name in (
        "pair_counting", "entropy_measures", "bcubed", "set_matching_purity", "maximum_matching_accuracy",
        "pair_sets_index")},
}
# Variants, kernels and metrics of names in the table whose answer may move
# with the origin, by their definition: (what, the names it concerns; none:
# every name that takes a metric) -> why.
MOVES = {
    ("variant 'textbook'", ("diagonal_em", "spherical_em", "multivariate_em")):
        "gathers the raw moments, sums of x and x^2 of the rows as given, and subtracts: the variances "
        "cancel to eps * offset^2 / spread^2, as the variant's name promises (measured: the covariances "
        "5e-8 off in float64 at 1e4, most labels moved in float64 at 1e8 and float32 at 1e3)",
    ("kernels 'poly2' and 'poly3'", ("angle_based_outlier_detection", "fast_angle_based_outlier_detection",
                                     "lb_abod_kernel")):
        "(x . y)^p is a function of the rows as given: the angles it measures are not those of the "
        "differences, and move with the origin by definition",
    ("metrics 'cosine', 'arccosine', 'canberra', 'braycurtis', 'clark'", ()):
        "ratios to the rows' own size (|x| |y|, |x| + |y|, x + y): functions of the rows as given",
    ("float32 with tol > 0", ("kharmonic",)):
        "its stop is decided by the objective's rounding, at 0 as at any offset (see the k-means rows)",
    ("a cluster that empties", ("lloyd_naive", "tkmeans")):
        "its centre is put at the zero vector, as their definitions say (lloyd keeps it where it was): "
        "from coinciding starts the sum of squares is 5,815 at offsets 0 and 1, 202,657 from 10 on "
        "(test_an_emptied_cluster_is_put_at_the_origin)",
}


# ---------------------------------------------------------------- the test

EPS = {"f32": float(np.finfo(np.float32).eps), "f64": float(np.finfo(np.float64).eps)}


def tolerance(r, suffix, o):
    return r.amplification * EPS[suffix] * (1 + o / SPREAD)


def difference(got, want, kind, size, rtol, o):
    """None where got is want within the row's tolerance, else a short
    account of how it differs."""
    verdict, g, w = scale.as_floats(got, want)
    if g is None:
        return verdict
    if kind is None:
        bad = ~((g == w) | (np.isnan(g) & np.isnan(w)))
        return None if not bad.any() else f"{bad.sum()} of {bad.size} differ, first at {np.argwhere(bad)[0]}"
    if kind == POSITION:
        g, size = g - o, SPREAD
    elif size is None:
        finite = np.isfinite(w)
        size = np.abs(w[finite]).max() if finite.any() else 0.0
    with np.errstate(invalid="ignore"):
        err = np.abs(g - w)
    # NaN and infinities where the answer at 0 has them, and only there.
    err[(g == w) | (np.isnan(g) & np.isnan(w))] = 0.0
    err[np.isnan(err)] = np.inf
    bad = ~(err <= rtol * size)
    if not bad.any():
        return None
    i = tuple(np.argwhere(bad.reshape(g.shape) if g.shape else bad)[0])
    worst = np.nanmax(err) / size if size else np.inf
    return (f"{bad.sum()} of {g.size} differ (largest difference {worst:.3g} of the "
            f"{'spread' if kind == POSITION else 'largest value'}, {worst / rtol:.3g} times the tolerance); "
            f"first at {i}: {(g[i] if g.shape else g.item()) + (o if kind == POSITION else 0)!r} against "
            f"{(w[i] if w.shape else w.item()) + (o if kind == POSITION else 0)!r}")


def cases():
    for r in ROWS:
        for suffix in ("f32", "f64"):
            offsets = getattr(r, suffix)
            if offsets:
                yield pytest.param(r, suffix, offsets, id=f"{r.id}-{suffix}")


@pytest.mark.parametrize("r, suffix, offsets", list(cases()))
def test_answer_does_not_move_with_the_origin(r, suffix, offsets):
    dtype = np.float32 if suffix == "f32" else np.float64
    ref = scale.items(r.run(X.astype(dtype), 0.0))
    faults = []
    for o in offsets:
        try:
            got = scale.items(r.run((X + o).astype(dtype), o))
        except Exception as e:  # noqa: BLE001 (a refusal at one offset is a fault too)
            faults.append(f"{o:g}: {type(e).__name__}: {e}")
            continue
        names = [n for n, *_ in got]
        if names != [n for n, *_ in ref]:
            faults.append(f"{o:g}: the result's shape changed: {names} against {[n for n, *_ in ref]}")
            continue
        rtol = tolerance(r, suffix, o)
        for (name, want, kind, size), (_, value, _, _) in zip(ref, got):
            why = difference(value, want, kind, size, rtol, o)
            if why:
                faults.append(f"{o:g} {name}: {why}")
    assert not faults, f"{r.id} ({suffix}) moves with the origin:\n" + "\n".join(faults[:40])


def test_the_stored_rows_are_the_rows_at_0_plus_the_offset():
    for suffix, offsets in CENTROID_OFFSETS.items():
        dtype = np.float32 if suffix == "f32" else np.float64
        for o in offsets:
            assert np.array_equal((X + o).astype(dtype).astype(np.float64) - o, X), (suffix, o)


def test_every_family_has_a_row_or_a_reason():
    covered = {name for r in ROWS for name in (r.covers or (r.id.split("/")[0],))}
    # What may move belongs to a name that is in the table otherwise.
    assert {name for _, names in MOVES for name in names} <= covered
    missing = []
    for name in _vorq.__all__:
        base = name[:-4] if name[-4:] in ("_f32", "_f64", "_i32", "_i64") else name
        if base not in covered and base not in ORIGIN:
            missing.append(name)
    assert not missing, f"no row and no reason for {missing}"


# ---------------------------------------------------------------- a larger hierarchy

def hierarchy_blobs():
    """2,000 rows of 16 columns in six blobs of spread 0.3, centred, on the
    2^-8 grid: stored exactly at every offset below (at most 22 significant
    bits in float32 at 1e4), and so many merges that their costs lie closer
    than eps * offset, where centroids formed at the offset reorder them."""
    rng = np.random.default_rng(4)
    c = rng.normal(size=(6, 16)) * 3
    x = c[rng.integers(0, 6, 2000)] + 0.3 * rng.normal(size=(2000, 16))
    return np.round((x - x.mean(0)) * 256) / 256


HIERARCHY_OFFSETS = {np.float32: (1e2, 1e3, 1e4), np.float64: (1e4, 1e6, 1e8, 1e9)}


@pytest.mark.parametrize("dtype", [np.float32, np.float64], ids=["f32", "f64"])
@pytest.mark.parametrize("name", ["geometric_nn_chain", "incremental_nn_chain"])
def test_a_2000_row_centroid_hierarchy_does_not_move_with_the_origin(name, dtype):
    """The same set of clusters as the tree of the same stored rows at 0,
    every linkage. (At offset 10 the rows' means lie within their range of
    0, where the centres keep the rows as given: not in this test.)"""
    x0 = hierarchy_blobs()
    faults = []
    for link in scale.GEOMETRIC_LINKAGES:
        def clusters(x):
            extra = (vp(x),) if name == "incremental_nn_chain" else ()
            return tree(fn(name, x)(x, link, *extra).to_scipy_linkage())["clusters"][0]
        want = set(clusters(x0.astype(dtype)))
        for o in HIERARCHY_OFFSETS[dtype]:
            x = (x0 + o).astype(dtype)
            assert np.array_equal(x.astype(np.float64) - o, x0)
            moved = len(set(clusters(x)) - want)
            if moved:
                faults.append(f"{link} at {o:g}: {moved} of 1999 clusters unlike the tree at 0")
    assert not faults, "\n".join(faults)


def test_the_comparator_says_how_values_of_different_nesting_differ():
    # A cluster list whose entry is an array on one side and a number on
    # the other: flattened, both sides have the same names.
    got = {"clusters": ([np.array([1, 2]), 3], None)}
    want = {"clusters": ([np.int64(1), 3], None)}
    (g_name, g, *_), (w_name, w, *_) = scale.items(got)[1], scale.items(want)[1]
    assert g_name == w_name
    why = difference(g, w, None, None, 0.0, 0.0)
    assert why and "(2,)" in why and "[1, 2]" in why and "want np.int64(1)" in why, why
    assert difference(np.int64(1), np.int64(1), None, None, 0.0, 0.0) is None


@pytest.mark.parametrize("name", ["lloyd_naive", "tkmeans", "lloyd"])
def test_an_emptied_cluster_is_put_at_the_origin(name):
    """lloyd_naive and tkmeans put a centre whose cluster empties at the
    zero vector, as their help says (listed in MOVES); lloyd keeps it where
    it was, and its answer does not move."""
    from sklearn.datasets import make_blobs
    x, _ = make_blobs(2000, 3, centers=4, random_state=4)
    x = x - x.mean(0)
    sse = {}
    for o in (0.0, 1.0, 10.0):
        y = x + o
        extra = (0.0,) if name == "tkmeans" else ()
        centres, labels, *_ = getattr(_vorq, f"{name}_f64")(
            y, KMeansParams(4, init=np.repeat(y[:1], 4, axis=0), tol=0.0, max_iter=100), *extra)
        sse[o] = float(((y - centres[labels]) ** 2).sum())
    if name == "lloyd":
        assert sse[0.0] == pytest.approx(sse[10.0], rel=1e-12)
        return
    assert [round(v) for v in sse.values()] == [5815, 5815, 202657]
    assert "gets its centre at the zero vector" in " ".join(getattr(_vorq, f"{name}_f64").__doc__.split())


@pytest.mark.parametrize("offset", [1e5, 1e6, 1e7, 1e8])
def test_full_covariance_em_on_rows_sorted_by_class(offset):
    # The wine data as the file gives them, one class after another: a
    # component's first rows then carry responsibilities at or below 1e-10,
    # which count in its total as points at its running mean, and that mean
    # started each M-step at 0: from +1e6 a different fit (ARI 0.68, 67
    # passes for 59). The fit at an offset is the fit at 0, up to the
    # rounding of positions at the offset's magnitude over its 59 passes.
    from sklearn.datasets import load_wine
    x = load_wine().data
    x = x - x.mean(axis=0)
    run = lambda data: _vorq.multivariate_em_f64(data, 3, 1e-9, 1, 300, False, 0.0, False, -np.inf, 0.0, "", 3)
    want, got = run(x), run(x + offset)
    tol = 128 * np.finfo(np.float64).eps * offset
    assert got[5] == want[5]
    np.testing.assert_array_equal(got[3], want[3])
    np.testing.assert_allclose(got[0], want[0], rtol=0, atol=tol)
    np.testing.assert_allclose(np.array(got[1]) - offset, want[1], rtol=0, atol=tol)
    cov = np.array(want[2])
    np.testing.assert_allclose(got[2], cov, rtol=0, atol=tol * np.abs(cov).max())
    assert abs(got[6] - want[6]) <= tol * abs(want[6])


@pytest.mark.parametrize("offset", [1e5, 1e6])
def test_float32_single_centre_does_not_move_with_the_origin(offset):
    # Float32 rows summed at the offset's magnitude put one centre of these
    # grid rows 1.79 off the mean at 1e5 and 27.8 at 1e6 (data spanning
    # 0..4). The centre at the offset, less it, is the centre at 0 within a
    # few units of the offset's ulp.
    g = np.random.default_rng(8).integers(0, 5, size=(5000, 4)).astype(float)
    ulp = float(np.spacing(np.float32(offset)))
    for name, extra in (("lloyd", ()), ("elkan", ()), ("hamerly", ()), ("macqueen", ()), ("hartigan_wong", ()),
                        ("lloyd_naive", ()), ("lloyd_blas", ()), ("fuzzy_lloyd", (1.5,)), ("tkmeans", (0.0,))):
        f = getattr(_vorq, f"{name}_f32")
        centres = []
        for o in (0.0, offset):
            y = (g + o).astype(np.float32)
            centres.append(f(y, _vorq.KMeansParams(1, init=y[:1].copy(), tol=0.0, max_iter=5), *extra)[0][0])
        moved = np.abs(centres[1].astype(np.float64) - offset - centres[0]).max()
        assert moved <= 4 * ulp, f"{name}: {moved / ulp:.3g} ulp at {offset:g}"


# ---------------------------------------------------------------- float32 sums far from 0

# Every float32 function that sums or averages rows, at offsets where a
# float32 running sum rounds in units far coarser than the rows' spread:
# each against the exact answer (math.fsum) or the float64 function on the
# same stored rows. A sum kept in float32 loses about n units of the
# offset's last place; one kept in float64 and rounded once, half a unit.

def exact_mean(x):
    x64 = x.astype(np.float64)
    return np.array([math.fsum(column) for column in x64.T]) / len(x64)


def float32_ulp(o):
    return float(np.spacing(np.float32(o)))


def with_fill(x, o, fill):
    """x with its middle row set to one fill value in every column: 0, the
    offset's negative, or 1e5 times the rows' spread (1 here); None: x."""
    if fill is None:
        return x
    y = x.copy()
    y[len(y) // 2] = {"0": 0.0, "-o": -o, "1e5": 1e5}[fill]
    return y


def centre_scores(o, fill=None):
    """distance_from_center: 20,000 normal rows of spread 1 and ten rows
    set apart at 7 to 7.9, so the ten most outlying rows are clear of the
    others by far more than the scores' rounding. Scores within 2 units of
    the offset's last place (the mean rounded once to float32, the
    differences exact) of the distances to the exact mean of the stored
    rows, and its top ten rows found (measured with the mean summed in
    float32: 25 to 73 units at 1e2 to 1e4, 2,500 to 3,300 at 1e5 and 1e6,
    where 3 of the top ten rows were found). A fill row moves the mean by
    its share and is itself the most outlying row."""
    rng = np.random.default_rng(1)
    apart = rng.normal(size=(10, 3))
    apart *= (7 + 0.1 * np.arange(10))[:, None] / np.linalg.norm(apart, axis=1, keepdims=True)
    x = (np.concatenate([rng.normal(0, 1, (20000, 3)), apart])[rng.permutation(20010)] + o).astype(np.float32)
    x = with_fill(x, o, fill)
    want = np.sqrt(((x.astype(np.float64) - exact_mean(x)) ** 2).sum(1))
    got = _vorq.distance_from_center_f32(x, "euclidean")[0].astype(np.float64)
    tol = 2 * float32_ulp(o) + 4 * EPS["f32"] * want
    faults = []
    if not (np.abs(got - want) <= tol).all():
        faults.append(f"scores {np.abs(got - want).max() / float32_ulp(o):.3g} units of the offset's last place off")
    top = lambda s: set(np.argsort(-s, kind="stable")[:10].tolist())
    if top(got) != top(want):
        faults.append(f"{len(top(got) & top(want))} of the 10 most outlying rows found")
    return faults


def kgmedians_labels(o, fill=None):
    """kgmedians' many small steps, each of a centre held at the offset's
    magnitude. Its float32 labels on the stored rows differ from
    kgmedians_f64's on the same rows in hardly more rows than at offset 0
    (7 of 20,000, float32's own rounding), and where the stored rows are
    the rows at 0 plus the offset (up to 1e5: the rows lie on the 2^-6
    grid) they are the float32 labels at 0 but for a near-tie or two: the
    rows run less a reference point on a grid of the spread, not less the
    offset itself, so their rounding is alike, not the same. Float32
    centres stepping at the offset put 69 rows off float64's at 1e2, 271
    at 1e4, 2,448 at 1e6. A fill row moves the run's near-ties (3 to 13
    rows off float64's measured, 7 at 0 without one): at most twice the
    count at 0."""
    rng = np.random.default_rng(11)
    c = rng.normal(0, 2.5, (6, 4))
    b = np.round((c[rng.integers(0, 6, 20000)] + rng.normal(0, 1, (20000, 4))) * 64) / 64
    run = lambda f, x: f(x, KMeansParams(6, init=x[:6].copy(), tol=0.0), 0.5, 0.5)[1]
    at_0 = run(_vorq.kgmedians_f32, b.astype(np.float32))
    allowed = int((at_0 != run(_vorq.kgmedians_f64, b)).sum())
    y = with_fill((b + o).astype(np.float32), o, fill)
    got, want = run(_vorq.kgmedians_f32, y), run(_vorq.kgmedians_f64, y.astype(np.float64))
    faults = []
    near_ties = 2
    if (got != want).sum() > (allowed + near_ties if fill is None else 2 * allowed):
        faults.append(f"{int((got != want).sum())} of 20000 labels differ from float64's ({allowed} at 0)")
    if np.array_equal(y.astype(np.float64) - o, b) and (got != at_0).sum() > near_ties:
        faults.append(f"{int((got != at_0).sum())} of 20000 labels differ from the float32 labels at 0")
    return faults


def spherical_centre(name, sparse):
    """A spherical body's one centre (or the von Mises-Fisher mixture's one
    mean direction), from unit rows of nearly one direction (so they add
    up along it): within 2 eps of the exact mean of the stored rows scaled
    to unit length (measured with float32 sums: 6 to 9 eps at 1e2 to 1e4
    for the spherical bodies, 8 to 18 for the mixture, where the rows'
    directions still differ in float32; from 1e5 the stored unit rows
    nearly coincide and their float32 sums round alike)."""
    import scipy.sparse as sp

    def run(o):
        g = np.random.default_rng(3).normal(0, 1, (20000, 3)) + o
        x = (g / np.linalg.norm(g, axis=1, keepdims=True)).astype(np.float32)
        m = exact_mean(x)
        want = m / np.linalg.norm(m)
        data = sp.csr_matrix(x) if sparse else x
        f = getattr(_vorq, f"{name}{'_sparse' if sparse else ''}_f32")
        if name == "von_mises_fisher_em":
            got = f(data, 1, 0.0, 2, 2, False, 0.0, False, -1e9, 0.0, 1.0, 1)[1][0]
        else:
            got = f(data, KMeansParams(1, init=x[:1].copy(), tol=0.0, max_iter=2))[0][0]
        err = np.abs(got.astype(np.float64) - want).max() / EPS["f32"]
        return [] if err <= 2 else [f"the centre {err:.3g} eps off the exact mean direction"]
    return run


SUM_OFFSETS = (1e2, 1e3, 1e4, 1e5, 1e6)
SUM_CASES = [("distance_from_center", centre_scores, SUM_OFFSETS),
             ("kgmedians", kgmedians_labels, SUM_OFFSETS)]
for _name in ("spherical_lloyd", "spherical_elkan", "spherical_simp_elkan", "spherical_hamerly",
              "spherical_simp_hamerly"):
    for _sparse in (False, True):
        SUM_CASES.append((f"{_name}{'_sparse' if _sparse else ''}", spherical_centre(_name, _sparse), (1e2, 1e3, 1e4)))
SUM_CASES.append(("von_mises_fisher_em_sparse", spherical_centre("von_mises_fisher_em", True), (1e1, 1e2, 1e3, 1e4)))


@pytest.mark.parametrize("case, o", [pytest.param(f, o, id=f"{name}-{o:g}")
                                     for name, f, offsets in SUM_CASES for o in offsets])
def test_float32_sums_keep_their_digits_far_from_0(case, o):
    faults = case(o)
    assert not faults, f"at {o:g}: " + "; ".join(faults)


# One fill row among rows away from 0: the sums of the rows' own means.
@pytest.mark.parametrize("fill", ["0", "-o", "1e5"])
@pytest.mark.parametrize("case, o", [pytest.param(f, o, id=f"{name}-{o:g}")
                                     for name, f in (("distance_from_center", centre_scores),
                                                     ("kgmedians", kgmedians_labels))
                                     for o in SUM_OFFSETS])
def test_float32_sums_beside_one_fill_row(case, o, fill):
    faults = case(o, fill)
    assert not faults, f"at {o:g}, fill {fill}: " + "; ".join(faults)
