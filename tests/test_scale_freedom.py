"""Scale-freedom: an answer that depends only on the shape of the data does
not change when the data are multiplied by a power of two, which is exact.

One table. Every family in it runs on blobs on a 2^-10 grid and on the same
blobs times 2^k, for powers k across the range where the metric's sums and
the answer stay representable, in both element types. Labels, orders,
counts and scale-free scores must come back bit for bit; centres, costs and
distances as the unscaled ones times 2^(p k), p their power (1 for a
distance, 2 for a squared one). Parameters given in data units (a radius, a
step size, a starting centre) are scaled with the data. A row narrows the
range where its answer leaves it sooner, and compares within a tolerance
only where the algorithm's own formula takes the logarithm of a scaled
value; each such row says why. Families whose answer
is meant to depend on the unit are listed apart, each with its reason, and
every name of the module is either in the table or in that list."""
import collections
import math
from typing import Callable, NamedTuple

import numpy as np
import pytest
import scipy.sparse as sp
from scipy.spatial.distance import pdist
from sklearn.datasets import load_iris

import _vorq
from _vorq import KMeansParams

# The default powers: from the blobs' smallest coordinate difference (2^-10)
# squared down to the smallest normal number, up to their largest squared
# distance summed over the points below the largest one, with a margin.
F64 = (-480, -240, -60, -20, 20, 60, 240, 480)
F32 = (-40, -20, -12, 12, 20, 40)


# ---------------------------------------------------------------- data

def on_grid(x):
    return np.round(x * 1024) / 1024


def make_blobs(d, per, seed, apart=6):
    """Three blobs of different spreads and a few scattered points, on the
    2^-10 grid and in a fixed shuffled order."""
    rng = np.random.default_rng(seed)
    centres = np.zeros((3, d))
    centres[1, 0] = apart
    centres[2, 1:3] = apart
    x = np.concatenate([c + s * rng.standard_normal((per, d)) for c, s in zip(centres, (0.5, 0.8, 1.2))]
                       + [rng.uniform(-4, 10, (6, d))])
    return on_grid(x[rng.permutation(len(x))])


def near_duplicates(x):
    rng = np.random.default_rng(8)
    group = x[0] + rng.integers(-1, 2, (6, x.shape[1])) / 1024
    return np.concatenate([x, group, np.repeat(x[1:2], 4, axis=0)])


DATA = {
    "blobs": make_blobs(4, 60, 20261215),
    # Overlapping blobs in enough dimensions that a covariance floored
    # entry by entry stops being positive definite, where the start decides
    # some labels.
    "wide": make_blobs(32, 60, 102, apart=2),
    # A dimension that is not a power of two: 1/d is rounded, so a power
    # 1/d of a scaled value is not the scaled power.
    "three": make_blobs(3, 60, 20261215),
    # Tie-heavy: 300 rows on 36 integer points, piles of about 8 copies.
    "ties": np.random.default_rng(7).integers(0, 6, (300, 2)).astype(float),
    # Near-duplicates: a group of rows a grid step apart and a pile of exact
    # copies among the blobs, whose bandwidths are far below the others'.
    "near": near_duplicates(make_blobs(4, 60, 20261215)),
}
# Integer data whose Manhattan and Chebyshev distances, and their sums over
# a few neighbours, stay exact from the least subnormal number to the
# largest number times 2^-12 (2^-8 in float32), with one row apart.
DATA["ints"] = np.random.default_rng(7).integers(-6, 7, (80, 3)).astype(float)
DATA["ints"][79] = [24, -20, 16]
# One far value: 60 standard normal rows in 3 columns; the last row's first
# value is replaced by the far one (see FAR).
DATA["far"] = np.random.default_rng(5).normal(0, 1, (60, 3))
# One column apart: 80 rows whose first column (odd 32nds, below 2^2.7
# in size, so that its squares stay in float32 at 2^60) has no two values
# alike and none 0 and whose other two (integers) no two pairs alike, so that the first
# column alone orders the distances where it is far above the others, and
# the others alone where it is far below them (see test_a_column_apart).
_rng = np.random.default_rng(3)
DATA["columns"] = np.column_stack([(2 * _rng.permutation(200)[:80] - 199) / 32, _rng.integers(-50, 50, 80),
                                   _rng.integers(-50, 50, 80)]).astype(float)


# ---------------------------------------------------------------- helpers

def fn(name, x):
    return getattr(_vorq, f"{name}_{'f32' if x.dtype == np.float32 else 'f64'}")


def kd(x):
    return fn("build_kd_tree", x)(x)


def vp(x, metric="euclidean"):
    return fn("build_vp_tree", x)(x, metric, seed=3)


def cover(x, metric="euclidean"):
    return fn("build_cover_tree", x)(x, metric)


class Row(NamedTuple):
    """`run(x, s)` calls the family on data x = 2^k times the blobs, s = 2^k
    (for the parameters in data units), and returns {name: (value, power)}
    or {name: (value, power, rtol)}: value is an array, a number, a text, a
    bool, None or a list, tuple or dict of them; every float in it must
    equal the unscaled one times s^power (power None: compared as it is)."""
    id: str
    run: Callable
    f32: tuple = F32
    f64: tuple = F64
    data: str = "blobs"
    covers: tuple = ()  # the module's names it runs (default: the id's first part)
    # Items that may pass the largest number where their exact value does:
    # there they must be infinite.
    may_overflow: tuple = ()
    # Detectors and hierarchies also run with one far value among their rows
    # (what the far value may change, see FAR) and with one column far from
    # the others (its powers, see COLUMN); None: not run so, and why is said
    # where the row is made.
    far: str = None
    column32: tuple = None
    column64: tuple = None
    # make(metric) gives the run with another metric (forms only).
    make: Callable = None


ROWS = []


def row(id, run, **kw):
    ROWS.append(Row(id, run, **kw))


# Manhattan and Chebyshev distances of data on an integer grid stay exact
# from the subnormal numbers up to the largest: every detector and hierarchy
# that takes a metric also runs with these two on integer data across nearly
# the whole range. ENDS_RANGE narrows a row where its answer leaves the
# range sooner, and says why.
ENDS_METRICS = ("manhattan", "chebyshev")
ENDS64 = (-1070, -1060, -1040, -1020, -1000, -540, 540, 1000)
ENDS32 = (-145, -140, -130, -126, -100, 100, 120)
ENDS_RANGE = {}
# The powers of the column set apart from the others (see
# test_a_column_apart); COLUMN_RANGE narrows a row, and says why.
COLUMN32 = (-60, 60)
COLUMN64 = (-270, 270)
COLUMN_RANGE = {}
COLUMN_REFERENCE = {"f32": 40, "f64": 80}
# The squared linkages hold squared distances in the element type, and
# their update rules add them up times cluster sizes: in float32, with the
# column's squares at 2^127.3 at 2^60, those sums pass the largest number
# from 2^56 (measured: the first power that fails is 56 to 60 by linkage
# and form), where the matrix forms' heights turn infinite.
SQUARED32 = (-60, 55)
# Linkages whose values are squared distances (their heights the roots).
SQUARED_LINKAGES = ("centroid", "median", "ward", "minimum_sum_squares", "minimum_variance",
                    "minimum_variance_increase")


def form(id, make, far=None, ends=ENDS_METRICS, column32=COLUMN32, column64=COLUMN64, **kw):
    """A detector or hierarchy: make(metric) gives its run. Its row on the
    blobs with the Euclidean metric also runs with a far value and a column
    apart; for each metric of `ends`, a row on integer data runs it across
    the range."""
    column32, column64 = COLUMN_RANGE.get(id, (column32, column64))
    row(id, make("euclidean"), far=far, column32=column32, column64=column64, make=make, **kw)
    at_the_ends(id.removesuffix("/euclidean"), make, ends)


def at_the_ends(id, make, metrics=ENDS_METRICS):
    for metric in metrics:
        f32, f64 = ENDS_RANGE.get(f"{id}/{metric}", ENDS_RANGE.get(id, (ENDS32, ENDS64)))
        row(f"{id}/{metric}, ints", make(metric), data="ints", f32=f32, f64=f64)


# ---------------------------------------------------------------- k-means

# Five centres from random rows: a dozen or more iterations, so that the
# accelerated forms' bounds are used.
KM = dict(max_iter=50, tol=0.0, seed=3, init="random")


def kmeans_items(result, cost_power):
    centres, labels, n_iter, value_a, value_b = result
    return {"centres": (centres, 1), "labels": (labels, None), "n_iter": (n_iter, None),
            "value_a": (value_a, cost_power), "value_b": (value_b, None)}


# family: (extra arguments, given s; the power of value_a)
KMEANS = {
    "lloyd": (lambda s: (), 2), "lloyd_blas": (lambda s: (), 2), "lloyd_naive": (lambda s: (), 2),
    "elkan": (lambda s: (), 2), "simp_elkan": (lambda s: (), 2), "hamerly": (lambda s: (), 2),
    "simp_hamerly": (lambda s: (), 2), "exponion": (lambda s: (), 2), "shallot": (lambda s: (), 2),
    "macqueen": (lambda s: (), 2), "hartigan_wong": (lambda s: (), 2), "hartigan_wong_quick": (lambda s: (), 2),
    "kmedians": (lambda s: (), 1),
    # gamma is given in data units to the power 1/2 (a step moves a centre
    # by gamma (x - c) / sqrt(|x - c|)): scaled by 2^(k/2), k even.
    "kgmedians": (lambda s: (0.5 * math.sqrt(s), 0.3), 1),
    "kgeometric": (lambda s: (3,), 1), "kgeometric_sh": (lambda s: (3,), 1),
    # The objective is a harmonic mean of distances to the power p.
    "kharmonic": (lambda s: (3.5,), 3.5),
    "tkmeans": (lambda s: (0.1,), 2),
}
# The harmonic objective scales as 2^(3.5 k): from about 2^14 at k = 0 it
# leaves float64 beyond |k| = 290 and float32 beyond k = 32 and below -40.
KHARMONIC32 = (-36, -20, -12, 12, 20, 32)
KHARMONIC64 = (-240, -60, -20, 20, 60, 240)
for _name, (_extra, _power) in KMEANS.items():
    row(_name, lambda x, s, name=_name, extra=_extra, power=_power:
        kmeans_items(fn(name, x)(x, KMeansParams(5, **KM), *extra(s)), power),
        **(dict(f32=KHARMONIC32, f64=KHARMONIC64) if _name == "kharmonic" else {}))


def run_fuzzy(x, s):
    centres, u, labels, n_iter, objective = fn("fuzzy_lloyd", x)(x, KMeansParams(5, **KM), 1.5)
    return {"centres": (centres, 1), "memberships": (u, 0), "labels": (labels, None), "n_iter": (n_iter, None),
            "objective": (objective, 2)}


row("fuzzy_lloyd", run_fuzzy)


def run_given_start(x, s):
    # Starting centres in data units, scaled with the data.
    start = x[[5, 70, 140]][::-1].copy()
    return kmeans_items(fn("lloyd", x)(x, KMeansParams(3, max_iter=50, tol=1e-4, init=start)), 2)


row("lloyd/given start, tol", run_given_start)
row("lloyd/kmeans++", lambda x, s: kmeans_items(fn("lloyd", x)(x, KMeansParams(5, max_iter=50, tol=0.0, seed=3,
                                                                                init="kmeans++")), 2))

# Spherical k-means compares directions: cosine is scale-free for every
# finite row, so its range is the whole type. Near its top the sums of the
# rows pass the largest number (2^1020, 2^124), and the ++ seedings' squares
# leave the range far sooner (2^509 and 2^-540, 2^60 and 2^-76); value_a, a
# similarity total, may then pass it too.
SPHERICAL64 = (-1000, -600, -560, -540, -240, -20, 20, 240, 480, 509, 600, 1000, 1016, 1020)
SPHERICAL32 = (-100, -80, -76, -40, -20, 20, 40, 60, 64, 100, 124)


def run_spherical(x, s, sparse=False, k=5, **params):
    data = sp.csr_matrix(x) if sparse else x
    centres, labels, n_iter, value_a, value_b = fn("spherical_lloyd" + ("_sparse" if sparse else ""), x)(
        data, KMeansParams(k, **{**KM, **params}))
    # value_a in the element type, where it overflows.
    return {"centres": (centres, 0), "labels": (labels, None), "n_iter": (n_iter, None),
            "value_a": (x.dtype.type(value_a), 1), "value_b": (value_b, None)}


for _init in ("random", "first", "kmeans++", "kgeometric++"):
    for _sparse in (False, True):
        row(f"spherical_lloyd{'_sparse' if _sparse else ''}/{_init}",
            lambda x, s, sparse=_sparse, init=_init: run_spherical(x, s, sparse, init=init),
            f32=SPHERICAL32, f64=SPHERICAL64, may_overflow=("value_a",))

# One centre of three rows: at 2^-511 (2^-63 in float32) the sum of squares
# of its mean lies just above the least normal number, its small squares
# among the subnormal ones, while the rows stay normal.
DATA["one centre"] = np.array([[1.09375, 0.0791015625, 0.453125], [0.359375, 0.0615234375, 1.21875],
                               [1.453125, 0.0166015625, 0.75]])
for _sparse in (False, True):
    row(f"spherical_lloyd{'_sparse' if _sparse else ''}/one centre",
        lambda x, s, sparse=_sparse: run_spherical(x, s, sparse, k=1, max_iter=5, init="first"),
        data="one centre", f32=(-110, -80, -64, -63, -62, -40, 40, 124),
        f64=(-1000, -600, -520, -512, -511, -510, -480, 480, 1020), may_overflow=("value_a",))


# ---------------------------------------------------------------- mixture EM

# The variance floor 1e-10 (data units squared) must not bind: the blobs'
# smallest variance times 2^(2k) stays above it from k = -12 on. The
# log-densities carry the log-determinant, d k ln 2 apart between powers and
# rounded there, so the fits agree to about (1 + d |k|) units in the last
# place, not bit for bit, and a hundred times that is allowed (the overlapping
# blobs in 32 columns amplify a rounding a further hundredfold: one unit in
# the last place of the data moves their responsibilities by 93). The log
# likelihood is compared after adding d ln 2^k back.
EM64 = (-12, -6, 6, 20, 60, 240, 480)
EM32 = (-12, -6, 6, 20, 40)


def run_em(name, variant, x, s, amplification=100):
    weights, means, spread, labels, soft, n_iter, ll = fn(name, x)(
        x, 3, -math.inf, 0, 20, False, 0.0, True, -math.inf, 0.0, variant, 1)
    d = x.shape[1]
    rtol = amplification * (1 + d * abs(math.log2(s))) * np.finfo(x.dtype).eps
    return {"weights": (weights, 0, rtol), "means": (list(means), 1, rtol),
            "spread": (spread if isinstance(spread, np.ndarray) else list(spread), 2, rtol),
            "labels": (labels, None), "soft": (soft, 0, rtol), "n_iter": (n_iter, None),
            "log_likelihood": (ll + d * math.log(s), 0, rtol)}


for _name in ("diagonal_em", "spherical_em", "multivariate_em"):
    for _variant in ("", "two_pass", "textbook"):
        row(f"{_name}/{_variant or 'standard'}", lambda x, s, name=_name, variant=_variant:
            run_em(name, variant, x, s), f32=EM32, f64=EM64)
row("multivariate_em/standard/32 columns", lambda x, s: run_em("multivariate_em", "", x, s, 10_000),
    f32=EM32, f64=EM64, data="wide")


# ---------------------------------------------------------------- density

def run_dbscan(name, x, s):
    return {"labels": (fn(name, x)(x, 0.9 * s, 5, "euclidean", index=kd(x)), None)}


row("dbscan", lambda x, s: run_dbscan("dbscan", x, s))
row("parallel_dbscan", lambda x, s: run_dbscan("parallel_dbscan", x, s))
row("dbscan/vp tree", lambda x, s: {"labels": (fn("dbscan", x)(x, 0.9 * s, 5, "euclidean", index=vp(x)), None)})


def run_optics(x, s):
    r = fn("optics", x)(x, 2.0 * s, 5, "euclidean", index=kd(x))
    return {"ordering": (r.ordering(), None), "reachability": (r.reachability(), 1),
            "core_distance": (r.core_distance(), 1), "predecessor": (r.predecessor(), None),
            "labels": (r.labels(), None), "xi": (r.extract_xi(0.05, 5), None)}


row("optics", run_optics)


# ---------------------------------------------------------------- HDBSCAN

def linkage_items(z, power):
    """A SciPy linkage's ids and sizes as they are, its heights scaled."""
    return {"merged": (z[:, [0, 1, 3]], None), "heights": (z[:, 2], power)}


def hdbscan_items(h):
    flat, nested = h.extract_hdbscan(8, False), h.extract_hdbscan(8, True)
    # Node heights are distances; GLOSH compares a point's height with its
    # cluster's, a ratio.
    return {**linkage_items(h.to_scipy_linkage(), 1), "core": (h.core_distances(), 1),
            "hdbscan": (flat["hierarchy"], 1), "glosh": (flat["glosh"], 0),
            "nested": (nested["hierarchy"], 1), "nested glosh": (nested["glosh"], 0),
            "simplified": (h.extract_simplified(8), 1), "with_noise": (h.extract_clusters_with_noise(3, 5), None)}


# A far row joins the hierarchy last: the ordinary rows' merges, heights and
# core distances do not change.
JOINS_LAST = "joins last"
JOINS_LAST_APART = dict(far=JOINS_LAST, column32=COLUMN32, column64=COLUMN64)
form("hdbscan_prim", lambda metric: lambda x, s: hdbscan_items(fn("hdbscan_prim", x)(x, 5, metric)), far=JOINS_LAST)
row("hdbscan_prim/manhattan", lambda x, s: hdbscan_items(fn("hdbscan_prim", x)(x, 5, "manhattan")),
    **JOINS_LAST_APART)
form("slink_hdbscan", lambda metric: lambda x, s: hdbscan_items(fn("slink_hdbscan", x)(x, 5, metric)),
     far=JOINS_LAST)
for _name, _extra in (("heap_of_searchers_hdbscan", ()), ("restarting_search_hdbscan", ()),
                      ("boruvka_searchers_hdbscan", ()), ("buffered_search_hdbscan", (3,)),
                      ("lazy_buffered_search_hdbscan", (2,))):
    for _tree in (vp, cover):
        form(f"{_name}/{_tree.__name__}", lambda metric, name=_name, extra=_extra, tree=_tree: lambda x, s:
             hdbscan_items(fn(name, x)(x, 5, *extra, distance=metric, index=tree(x, metric))), far=JOINS_LAST)


# ---------------------------------------------------------------- hierarchies

MATRIX = ("agnes", "anderberg", "muellner", "nn_chain")
MATRIX_LINKAGES = ("single", "complete", "average", "weighted_average", "centroid", "median", "ward",
                   "minimum_sum_squares", "minimum_variance", "minimum_variance_increase")
SETS = ("set_agnes", "set_anderberg", "set_muellner", "set_nn_chain")
SET_LINKAGES = ("single", "complete", "group_average", "ward", "minimum_sum_squares", "minimum_variance",
                "minimum_variance_increase", "minimax", "hausdorff", "medoid", "minimum_sum",
                "minimum_sum_increase")
GEOMETRIC_LINKAGES = ("average", "centroid", "ward", "minimum_sum_squares", "minimum_variance",
                      "minimum_variance_increase")
# The power of each metric's distances; the angles, canberra, braycurtis and
# clark are scale-free. "precomputed" rows are euclidean distances.
METRIC_POWER = {"euclidean": 1, "sqeuclidean": 2, "cityblock": 1, "manhattan": 1, "chebyshev": 1,
                "cosine": 0, "arccosine": 0, "canberra": 0, "braycurtis": 0, "clark": 0, "precomputed": 1}


def merges(h, power):
    return {**linkage_items(h.to_scipy_linkage(), power), "prototype": (h.prototype(), None)}


def matrix_input(x, metric):
    # Precomputed: SciPy's euclidean distances in its condensed order (in
    # float64, rounded once to float32 where the data are float32, which
    # keeps them exact multiples of each other).
    return pdist(x.astype(np.float64)).astype(x.dtype) if metric == "precomputed" else x


# With Manhattan and Chebyshev on integers: the squared linkages square
# distances in the element type, which leaves its normal range below 2^-511
# (2^-63) and their update rules' sums pass the largest number above 2^505
# (2^52 in float32, where agnes then raises "no merge candidate found"); the means and sums of distances are
# not exact below 2^-1022 (2^-126) and the sums pass the largest float32
# above 2^110.
ENDS_SQUARED = ((-60, -40, 40, 52), (-500, -300, 300, 500))
ENDS_MEANS = ((-126, -100, 100), (-1020, -1000, -540, 540, 1000))
for _link in SQUARED_LINKAGES:
    for _name in MATRIX + SETS:
        ENDS_RANGE[f"{_name}/{_link}"] = ENDS_SQUARED
for _link in ("average", "weighted_average", "group_average", "medoid", "minimum_sum", "minimum_sum_increase",
              "minimax", "hausdorff"):
    for _name in MATRIX + SETS:
        ENDS_RANGE[f"{_name}/{_link}"] = ENDS_MEANS
for _name in MATRIX:
    for _link in MATRIX_LINKAGES:
        form(f"{_name}/{_link}", lambda metric, name=_name, link=_link: lambda x, s:
             merges(fn(name, x)(x, link, metric), METRIC_POWER[metric]), far=JOINS_LAST,
             column32=SQUARED32 if _link in SQUARED_LINKAGES else COLUMN32)
for _name in SETS:
    for _link in SET_LINKAGES:
        form(f"{_name}/{_link}", lambda metric, name=_name, link=_link: lambda x, s:
             merges(fn(name, x)(x, link, metric), METRIC_POWER[metric]), far=JOINS_LAST,
             column32=SQUARED32 if _link in SQUARED_LINKAGES else COLUMN32)
# Under a scale-free metric (angles, canberra) a far value is not far: those
# rows run with a column apart only.
# The angle between two rows along one far column is the ratio of their
# other columns to it, so no power of it gives a fixed answer: arccosine
# rows run with neither.
def apart(metric):
    return {**JOINS_LAST_APART, "column32": SQUARED32} if metric == "sqeuclidean" else \
        JOINS_LAST_APART if METRIC_POWER[metric] else {} if metric == "arccosine" else \
        dict(column32=COLUMN32, column64=COLUMN64)


for _metric in ("sqeuclidean", "cityblock", "chebyshev", "arccosine", "canberra", "precomputed"):
    for _link in ("single", "complete", "average"):
        row(f"muellner/{_link}/{_metric}", lambda x, s, link=_link, metric=_metric:
            merges(fn("muellner", x)(matrix_input(x, metric), link, metric), METRIC_POWER[metric]),
            **apart(_metric))
    row(f"set_muellner/medoid/{_metric}", lambda x, s, metric=_metric:
        merges(fn("set_muellner", x)(matrix_input(x, metric), "medoid", metric), METRIC_POWER[metric]),
        **apart(_metric))
for _name in ("slink", "clink"):
    form(f"{_name}/euclidean", lambda metric, name=_name: lambda x, s:
         merges(fn(name, x)(x, metric), METRIC_POWER[metric]), far=JOINS_LAST)
    for _metric in ("sqeuclidean", "chebyshev", "arccosine", "precomputed"):
        row(f"{_name}/{_metric}", lambda x, s, name=_name, metric=_metric:
            merges(fn(name, x)(matrix_input(x, metric), metric), METRIC_POWER[metric]),
            **apart(_metric))
# On cluster centres, average linkage is the mean squared distance. These
# two measure Euclidean distances only: no row on integers with other
# metrics.
for _link in GEOMETRIC_LINKAGES:
    _power = 2 if _link == "average" else 1
    form(f"geometric_nn_chain/{_link}", lambda metric, link=_link, power=_power: lambda x, s:
         merges(fn("geometric_nn_chain", x)(x, link), power), far=JOINS_LAST, ends=(), column32=SQUARED32)
    # The incremental forms search an index, which the far row reshapes:
    # only ward and average find the nearest cluster exactly, so only their
    # merges must not change.
    # Past a bounding-box diagonal of about 2^63 (float32; 2^511 in
    # float64) the nearest cluster comes from a scan of the live clusters
    # instead of the index, whose distances could overflow. The other
    # linkages' index search may miss a nearer cluster (their help says so)
    # where the scan finds it, so their merges change where the route does:
    # measured, the float32 column at 2^60 (diagonal 2^63.6) changes 17, 18
    # and 37 of 237 merge entries of minimum_sum_squares, minimum_variance
    # and minimum_variance_increase; 2^59 is the last power on the index.
    _exact = _link in ("average", "ward")
    SQUARED_SUMS = ("minimum_sum_squares", "minimum_variance", "minimum_variance_increase")
    form(f"incremental_nn_chain/{_link}", lambda metric, link=_link, power=_power: lambda x, s:
         merges(fn("incremental_nn_chain", x)(x, link, vp(x)), power),
         far=JOINS_LAST if _exact else None, ends=(),
         column32=(-60, 59) if _link in SQUARED_SUMS else COLUMN32)
for _name, _extra in (("heap_of_searchers_single_link", ()), ("restarting_search_single_link", ()),
                      ("boruvka_searchers_single_link", ()), ("buffered_search_single_link", (3,)),
                      ("lazy_buffered_search_single_link", (1,))):
    for _tree in (vp, cover):
        form(f"{_name}/{_tree.__name__}/euclidean", lambda metric, name=_name, extra=_extra, tree=_tree:
             lambda x, s: merges(fn(name, x)(x, *extra, tree(x, metric), metric), 1), far=JOINS_LAST)
        row(f"{_name}/{_tree.__name__}/manhattan", lambda x, s, name=_name, extra=_extra, tree=_tree:
            merges(fn(name, x)(x, *extra, tree(x, "manhattan"), "manhattan"), 1),
            **JOINS_LAST_APART)


# ---------------------------------------------------------------- k-medoids

MEDS = np.array([0, 60, 120], dtype=np.uint64)
MEDOID_SWAPS = ("fasterpam", "fastpam1", "pam_swap", "fastmsc", "fastermsc", "pammedsil_swap", "pamsil_swap")
# The medoid-silhouette and silhouette forms report a silhouette, which is
# scale-free; the others the summed distance.
SILHOUETTE_LOSS = {"fastmsc", "fastermsc", "pammedsil_swap", "pamsil_swap", "dynmsc"}


def condensed(x):
    return fn("_compute_pairwise_distances_condensed", x)(x, "euclidean")


def square(x):
    return fn("_compute_pairwise_distances", x)(x, "euclidean")


def medoid_items(name, result):
    loss, labels, medoids, *rest = result
    return {"loss": (loss, 0 if name in SILHOUETTE_LOSS else 1), "labels": (labels, None),
            "medoids": (medoids, None), "rest": (rest, 0 if name in SILHOUETTE_LOSS else 1)}


for _name in MEDOID_SWAPS:
    row(f"_{_name}", lambda x, s, name=_name: medoid_items(name, fn("_" + name, x)(condensed(x), MEDS, 100)))
row("_rand_fasterpam", lambda x, s: medoid_items("rand_fasterpam", fn("_rand_fasterpam", x)(condensed(x), MEDS,
                                                                                           100, 7)))
row("_par_fasterpam", lambda x, s: medoid_items("par_fasterpam", fn("_par_fasterpam", x)(condensed(x), MEDS,
                                                                                        100, 7, 2)))
row("_pam_build", lambda x, s: medoid_items("pam_build", fn("_pam_build", x)(square(x), 3)))
row("_alternating", lambda x, s: medoid_items("alternating", fn("_alternating", x)(square(x), MEDS, 100)))
row("_dynmsc", lambda x, s: medoid_items("dynmsc", fn("_dynmsc", x)(square(x), np.arange(6, dtype=np.uint64)
                                                                    * 30, 2, 100)))


def fasterpam_labels(x):
    return fn("_fasterpam", x)(condensed(x), MEDS, 100)[1]


row("_silhouette", lambda x, s: {"value": (fn("_silhouette", x)(square(x), fasterpam_labels(x), True), 0)})
row("_par_silhouette", lambda x, s: {"value": (fn("_par_silhouette", x)(square(x), fasterpam_labels(x), 2), 0)})
row("_medoid_silhouette", lambda x, s: {"value": (fn("_medoid_silhouette", x)(square(x), MEDS, True), 0)})


# ---------------------------------------------------------------- distances and indexes

for _metric in ("euclidean", "sqeuclidean", "manhattan", "chebyshev", "cosine", "arccosine", "canberra",
                "braycurtis", "clark"):
    for _name in ("_compute_pairwise_distances", "_compute_pairwise_distances_condensed"):
        row(f"{_name}/{_metric}", lambda x, s, name=_name, metric=_metric:
            {"distances": (fn(name, x)(x, metric), METRIC_POWER[metric])})


def run_index(build, metric, x, s):
    index, q, power = build(x, metric), x[::7], METRIC_POWER[metric]
    return {"knn": (index.knn(x, q, metric, 6, True), power),
            "radius": (index.radius_search(x, q, metric, 1.0 * s ** power, False), power)}


INDEXES = {
    "build_vp_tree": (vp, ("euclidean", "manhattan", "chebyshev", "arccosine", "canberra")),
    "build_cover_tree": (cover, ("euclidean", "sqeuclidean", "arccosine")),
    "build_kd_tree": (lambda x, metric: fn("build_kd_tree", x)(x, metric), ("euclidean", "sqeuclidean", "manhattan")),
    "build_linear_scan": (lambda x, metric: fn("build_linear_scan", x)(x, metric, precompute=4),
                          ("euclidean", "chebyshev")),
}
for _name, (_build, _metrics) in INDEXES.items():
    for _metric in _metrics:
        row(f"{_name}/{_metric}", lambda x, s, build=_build, metric=_metric: run_index(build, metric, x, s))


# ---------------------------------------------------------------- outlier detectors

def outlier(scores_meta, power):
    scores, meta = scores_meta
    return {"scores": (scores, power), "meta": (meta, power)}


# With one far value among the rows, or two far rows sharing their far
# column (see test_a_far_value_changes_only_what_it_should), the ordinary
# rows' scores are UNCHANGED where the far rows are in no ordinary row's
# neighbourhood and the score reads nothing else; CLOSE (within 16 units in
# the last place) where the far rows' terms weigh nothing beside theirs;
# INERT where those terms are 0 once the far rows' distances pass the
# largest number (unchanged there, close elsewhere); Listed(k): unchanged
# but for the rows among a far row's k nearest (by the search's tie rule),
# which hold it as a reverse neighbour; FINITE where the score reads every
# row (a mean, a normalisation, a share of n). One far row is the
# MOST_OUTLYING of all (by the meta's order, ties allowed, finite),
# MOST_OUTLYING_OR_INF where its exact score passes the largest number,
# INF_PAST_OVERFLOW where it is also +inf once its distances pass it, or
# ANY.
UNCHANGED, CLOSE, INERT, FINITE = "unchanged", "close", "inert", "finite"
MOST_OUTLYING, MOST_OUTLYING_OR_INF, ANY = "most outlying", "most outlying or inf", "any"
INF_PAST_OVERFLOW = "most outlying, +inf past the overflow"


class Listed(NamedTuple):
    k: int
FAR = collections.defaultdict(lambda: (UNCHANGED, MOST_OUTLYING))
FAR.update({
    # The rows the far row lists hold it as a reverse neighbour: its
    # k-distance joins their influence space, and its reciprocal is 0 where
    # that k-distance is +inf, as is the far row's score.
    "influence_outlier": (Listed(8), INF_PAST_OVERFLOW),
    # The far row is among the k nearest of some ordinary rows' neighbours
    # (in-degrees), or in every row's affinities.
    "outlier_detection_independence_neighbor": (FINITE, MOST_OUTLYING),
    "stochastic_outlier_selection": (FINITE, MOST_OUTLYING),
    "k_nearest_neighbors_sos": (FINITE, MOST_OUTLYING),
    "intrinsic_stochastic_outlier_selection": (FINITE, MOST_OUTLYING),
    # A reference set takes the far row in only where it shares neighbours
    # with the set's point: a list whose ties at the k-th distance are the
    # rounding's (every row at one distance from the far row) shares none,
    # so no ordinary row takes it in here. The far row's own subspace need
    # not hold its far column.
    "subspace_outlier_degree": (UNCHANGED, ANY),
    # A normalisation over every row: LoOP's by the root mean square of all
    # PLOFs, variance of volume's by the mean volume; DWOF grows its windows
    # until every row, the far one too, has joined a cluster.
    "local_outlier_probabilities": (FINITE, MOST_OUTLYING),
    "variance_of_volume": (FINITE, MOST_OUTLYING),
    "dynamic_window_outlier_factor": (FINITE, MOST_OUTLYING),
    # Shares of n, a mean of all rows, trees and grids over the whole range.
    "db_outlier_score": (FINITE, MOST_OUTLYING),
    "db_outlier_detection": (FINITE, MOST_OUTLYING),
    "distance_from_center": (FINITE, MOST_OUTLYING),
    "isolation_forest": (FINITE, MOST_OUTLYING),
    "approximate_local_correlation_integral": (FINITE, ANY),
    # The far row's pairs weigh as the inverse square of their lengths: next
    # to the ordinary ones they add nothing; LB-ABOD refines the l most
    # outlying rows, the far one among them, so one ordinary row fewer.
    "angle_based_outlier_detection": (CLOSE, MOST_OUTLYING),
    "lb_abod": (FINITE, MOST_OUTLYING),
    "lb_abod_kernel": (FINITE, MOST_OUTLYING),
    # The far row's density underflows to 0, which scores 1.
    "simple_kernel_density_lof": (UNCHANGED, ANY),
    # Every row adds its kernel to the densities of its list's members, the
    # far row too, at a bandwidth so wide that its terms weigh nothing (the
    # densities' reference power moves, which pow rounds in the last place),
    # and nothing at all at an infinite one. Its own density is compared
    # with theirs at its own bandwidths, where they are alike, so its score
    # need not be the largest.
    "kdeos": (INERT, ANY),
    # Its k distances round to one value, the estimators' degenerate case.
    "local_intrinsic_dimensionality": (UNCHANGED, ANY),
    "intrinsic_dimensionality_outlier_score": (UNCHANGED, ANY),
    # rmax is in data units: the far row has no neighbour within it.
    "local_correlation_integral": (UNCHANGED, ANY),
    "random": (UNCHANGED, ANY),
})


# Detectors over an index: (row id, arguments after the data given s, power
# of the scores). The index is a k-d tree over the data; radii are in data
# units.
INDEXED = [
    ("local_outlier_factor", lambda s: (10,), 0),
    ("simplified_lof", lambda s: (10,), 0),
    ("flexible_lof", lambda s: (8, 12), 0),
    ("local_outlier_probabilities", lambda s: (10, 3.0), 0),
    ("local_density_factor", lambda s: (10, 1.0, 0.1, "gaussian"), 0),
    ("local_density_factor/epanechnikov", lambda s: (10, 2.0, 0.3, "epanechnikov"), 0),
    ("simple_kernel_density_lof", lambda s: (10, 1.0, "gaussian"), 0),
    ("simple_kernel_density_lof/epanechnikov", lambda s: (10, 1.0, "epanechnikov"), 0),
    ("dynamic_window_outlier_factor", lambda s: (8, 1.3), 0),
    ("influence_outlier", lambda s: (8, 1.0), 0),
    ("connectivity_outlier_factor", lambda s: (8,), 0),
    ("outlier_detection_independence_neighbor", lambda s: (8,), 0),
    ("local_isolation_coefficient", lambda s: (8,), 1),
    ("local_density_outlier_factor", lambda s: (8,), 0),
    ("k_nearest_neighbors_outlier", lambda s: (8,), 1),
    ("weighted_knn", lambda s: (8,), 1),
    ("k_nearest_neighbors_distance_deviation", lambda s: (8,), 0),
    ("variance_of_volume", lambda s: (8,), 0),
    ("local_correlation_integral", lambda s: (2.0 * s, 5, 0.5), 0),
    ("db_outlier_score", lambda s: (1.0 * s,), 0),
    ("db_outlier_detection", lambda s: (1.0 * s, 0.9), 0),
    ("subspace_outlier_degree", lambda s: (10, 0.8), 1),
    ("correlation_outlier_probabilities", lambda s: (10, 0.1, "chi2"), 0),
    ("correlation_outlier_probabilities/gamma", lambda s: (10, 0.1, "gamma"), 0),
    ("stochastic_outlier_selection", lambda s: (5.0,), 0),
    ("k_nearest_neighbors_sos", lambda s: (8,), 0),
]


# SOD picks, per point, the columns its reference set varies least in: a
# column far below the others is always among them, and the score is then
# that column's own deviation, 2^c times it. COP's local principal
# components have a condition of 2^(2c) with a column far above the others:
# past 2^53 (2^24 in float32) their weak components, which the scores
# read, are rounding, so no two such powers need agree.
COLUMN_RANGE["subspace_outlier_degree"] = (None, None)
COLUMN_RANGE["correlation_outlier_probabilities"] = ((-60,), (-270,))
COLUMN_RANGE["correlation_outlier_probabilities/gamma"] = ((-60,), (-270,))


# On integers with Manhattan and Chebyshev: SOD's scores are roots and the
# distance from the centre is from a mean, neither exact below the normal
# numbers; the weighted kNN sum and LIC's sums pass the largest float32 at
# 2^120; FastABOD's poly2 scores leave float32 at 2^10 on these data.
ENDS_RANGE["subspace_outlier_degree"] = ((-120, -100, 100, 120), (-1000, -540, 540, 1000))
ENDS_RANGE["distance_from_center"] = ((-120, -100, 100, 120), (-1020, -1000, -540, 540, 1000))
ENDS_RANGE["weighted_knn"] = ((-145, -140, -130, -126, -100, 100, 110), ENDS64)
ENDS_RANGE["local_isolation_coefficient"] = ((-145, -140, -130, -126, -100, 100, 110), ENDS64)


def searched(x, metric):
    """The index the detectors search: a k-d tree for the Euclidean rows, a
    VP tree for the others."""
    return kd(x) if metric == "euclidean" else vp(x, metric)


for _id, _args, _power in INDEXED:
    form(_id, lambda metric, name=_id.split("/")[0], args=_args, power=_power: lambda x, s:
         outlier(fn(name, x)(x, *args(s), metric, index=searched(x, metric)), power), far=FAR[_id.split("/")[0]])
# Volumes r^32, some of which leave the double range from 2^28 and 2^-35 on.
row("variance_of_volume/32 columns",
    lambda x, s: outlier(fn("variance_of_volume", x)(x, 8, "euclidean", index=kd(x)), 0), data="wide")
form("kdeos", lambda metric: lambda x, s: outlier(
    fn("kdeos", x)(x, 5, 15, distance=metric, index=searched(x, metric)), 0), far=FAR["kdeos"])
form("kdeos/epanechnikov", lambda metric: lambda x, s: outlier(
    fn("kdeos", x)(x, 3, 9, "epanechnikov", 0.0, 1.0, distance=metric, index=searched(x, metric)), 0),
    far=FAR["kdeos"])
# Exact duplicates (bandwidth 0 up to a pile's size) and near-duplicates
# (bandwidths binades below the rest): kmin 1 takes every point's first size.
for _data in ("ties", "near"):
    row(f"kdeos/{_data}", lambda x, s: outlier(fn("kdeos", x)(x, 1, 8, distance="euclidean", index=kd(x)), 0),
        data=_data)
    row(f"kdeos/triangular, {_data}", lambda x, s: outlier(
        fn("kdeos", x)(x, 2, 6, "triangular", 0.0, 1.0, distance="euclidean", index=kd(x)), 0), data=_data)
    for _id, _args in (("local_density_factor", (6, 1.5, 0.1, "gaussian")),
                       ("simple_kernel_density_lof", (6, 1.0, "gaussian"))):
        row(f"{_id}/{_data}", lambda x, s, name=_id, args=_args: outlier(
            fn(name, x)(x, *args, "euclidean", index=kd(x)), 0), data=_data)
# Manhattan and chebyshev distances stay exact into the subnormals (the grid
# step reaches the smallest one at 2^-1064), where near copies' distance sums
# are subnormal and k over such a sum passes the largest double.
for _metric in ("manhattan", "chebyshev"):
    row(f"kdeos/{_metric}, near", lambda x, s, metric=_metric: outlier(
        fn("kdeos", x)(x, 1, 8, distance=metric, index=vp(x, metric)), 0),
        data="near", f64=(-1064, -1040, -1000, -480, 480, 1000))
ESTIMATORS = ("hill", "agg_hill", "mom", "lmoments", "pwm", "pwm2", "rv", "ged", "tightlid", "alid", "zipf",
              "rabid", "abid")
for _est in ESTIMATORS:
    form(f"local_intrinsic_dimensionality/{_est}", lambda metric, est=_est: lambda x, s: outlier(
        fn("local_intrinsic_dimensionality", x)(x, 10, est, distance=metric, index=searched(x, metric)), 0),
        far=FAR["local_intrinsic_dimensionality"])
for _est in ("hill", "agg_hill", "mom", "ged", "tightlid", "zipf", "rabid", "abid"):
    form(f"intrinsic_dimensionality_outlier_score/{_est}", lambda metric, est=_est: lambda x, s: outlier(
        fn("intrinsic_dimensionality_outlier_score", x)(x, 8, 12, est, distance=metric,
                                                        index=searched(x, metric)), 0),
        far=FAR["intrinsic_dimensionality_outlier_score"])
    form(f"intrinsic_stochastic_outlier_selection/{_est}", lambda metric, est=_est: lambda x, s: outlier(
        fn("intrinsic_stochastic_outlier_selection", x)(x, 8, est, distance=metric, index=searched(x, metric)), 0),
        far=FAR["intrinsic_stochastic_outlier_selection"])
# Piles of about k copies: where the perplexity cannot be met, the search
# for the affinities' precision ends after a fixed number of steps, so where
# it starts decides them. Squared distances stay normal in float32 down to
# 2^-56 on the integer grid and 2^-48 on the grid step.
SOS_F32 = {"ties": (-56, -48, -40, -20, 20, 40), "near": (-48, -40, -20, 20, 40)}
for _data in ("ties", "near"):
    row(f"k_nearest_neighbors_sos/{_data}", lambda x, s: outlier(
        fn("k_nearest_neighbors_sos", x)(x, 8, "euclidean", index=kd(x)), 0), data=_data, f32=SOS_F32[_data])
    for _est in ("mom", "rabid"):
        row(f"intrinsic_stochastic_outlier_selection/{_est}, {_data}", lambda x, s, est=_est: outlier(
            fn("intrinsic_stochastic_outlier_selection", x)(x, 8, est, distance="euclidean", index=kd(x)), 0),
            data=_data, f32=SOS_F32[_data])

# Manhattan, Chebyshev and cosine are in range nearly to the ends of it:
# detectors that square distances or coordinates inside must not leave it
# sooner. Two identical halves of an integer grid (every point has a copy),
# and iris rounded to one decimal, over a VP tree. Their distances stay
# normal from 2^-1000 (2^-100) to 2^1000 (2^100), and so do DWOF's windows,
# grown until every point has joined a cluster; SOD's smallest positive
# score on iris (a rounding, 2^-55) narrows the low end.
_halves = np.random.default_rng(1).integers(-50, 50, (100, 3)).astype(float)
DATA["halves"] = np.vstack([_halves, _halves])
DATA["iris"] = np.round(load_iris().data, 1)
FAR64 = (-960, -900, -520, 520, 900, 1000)
FAR32 = (-64, -60, 58, 60, 100)
FAR_ROWS = (("local_outlier_probabilities", (5, 3.0), 0), ("subspace_outlier_degree", (6, 1.1), 1),
            ("dynamic_window_outlier_factor", (5, 1.1), 0))
for _metric in ("manhattan", "chebyshev"):
    for _id, _args, _power in FAR_ROWS:
        row(f"{_id}/{_metric}, iris", lambda x, s, name=_id, args=_args, power=_power, metric=_metric: outlier(
            fn(name, x)(x, *args, metric, index=vp(x, metric)), power), data="iris", f32=FAR32, f64=FAR64)
row("local_outlier_probabilities/manhattan, halves", lambda x, s: outlier(
    fn("local_outlier_probabilities", x)(x, 5, 3.0, "manhattan", index=vp(x, "manhattan")), 0),
    data="halves", f32=FAR32, f64=FAR64)
row("subspace_outlier_degree/cosine, iris", lambda x, s: outlier(
    fn("subspace_outlier_degree", x)(x, 6, 1.1, "cosine", index=vp(x, "cosine")), 1),
    data="iris", f32=FAR32, f64=FAR64)

# Detectors without an index.
# Detectors without an index. zero, random, isolation_forest and aLOCI take
# no metric (aLOCI's grids measure Euclidean distances whatever it is told).
form("zero", lambda metric: lambda x, s: outlier(fn("zero", x)(x), 0), far=FAR["zero"], ends=())
form("random", lambda metric: lambda x, s: outlier(fn("random", x)(x, 7), 0), far=FAR["random"], ends=())
form("distance_from_center", lambda metric: lambda x, s: outlier(fn("distance_from_center", x)(x, metric), 1),
     far=FAR["distance_from_center"])
row("distance_from_origin", lambda x, s: outlier(fn("distance_from_origin", x)(x, "manhattan"), 1),
    far=FAR["distance_from_origin"], column32=COLUMN32, column64=COLUMN64)
at_the_ends("distance_from_origin", lambda metric: lambda x, s: outlier(
    fn("distance_from_origin", x)(x, metric), 1))
form("isolation_forest", lambda metric: lambda x, s: outlier(fn("isolation_forest", x)(x, 20, 64, 3), 0),
     far=FAR["isolation_forest"], ends=())
# aLOCI holds its copy of the data in 64-bit floats whatever the element
# type (its float32 scores are its float64 ones rounded, bit for bit), so a
# column far below the others is lost only to 64-bit rounding. Every column
# narrower than the widest sits at the middle of the cube, where the
# unshifted grid halves it at every level: its points are split by their
# side of the middle while the position (x - lower) / width still tells
# them apart, down to about 2^-53 of the side. The float32 references,
# 2^40 and 2^-40, fall short of that: the scores stay as there up to 2^50
# and down to 2^-43, change from 2^51 and 2^-44 (measured: 31 and 13 rows
# differ), where points start to round onto the middle, and are the same
# again from 2^57 and 2^-51 on, as float64's are past its references.
COLUMN_RANGE["approximate_local_correlation_integral"] = ((-43, 50), COLUMN64)
form("approximate_local_correlation_integral", lambda metric: lambda x, s: outlier(
    fn("approximate_local_correlation_integral", x)(x, 4, 4, 6, 5, distance="euclidean"), 0),
    far=FAR["approximate_local_correlation_integral"], ends=())

# Angle variances: with the linear kernel they scale as 2^(-4k), poly2
# 2^(-8k), poly3 2^(-12k). On the blobs they span 2^-18..2^5, 2^-36..2^9 and
# 2^-52..2^15 at k = 0; the powers keep every exact score a normal number.
ANGLES = {  # kernel: (power, float32 range, float64 range)
    "linear": (-4, (-20, -12, 12, 20, 24), (-240, -60, -20, 20, 60, 240)),
    "poly2": (-8, (-12, -8, -4, 4, 8, 10), (-120, -60, -20, 20, 60, 120)),
    "poly3": (-12, (-8, -6, -4, 4, 6), (-80, -40, -20, 20, 40, 80)),
}
# ABOD and LB-ABOD measure Euclidean angles whatever metric they are told:
# no rows on integers with other metrics. With a column far above the
# others the scores scale as that column's power: in float32 they are below
# the range already at 2^40, in float64 they stay in it up to the top of
# ANGLES' float64 range.
def angles_apart(f64):
    return dict(column32=(-60,), column64=(-270,) + ((f64[-1],) if f64[-1] > COLUMN_REFERENCE["f64"] else ()))


for _kernel in ("linear", "poly2"):
    _power, _f32, _f64 = ANGLES[_kernel]
    form(f"angle_based_outlier_detection/{_kernel}", lambda metric, kernel=_kernel, power=_power: lambda x, s:
         outlier(fn("angle_based_outlier_detection", x)(x, kernel, distance="euclidean"), power),
         f32=_f32, f64=_f64, far=FAR["angle_based_outlier_detection"], ends=(), **angles_apart(_f64))
    ENDS_RANGE[f"fast_angle_based_outlier_detection/{_kernel}"] = (tuple(k for k in _f32 if k < 10), _f64)
    form(f"fast_angle_based_outlier_detection/{_kernel}", lambda metric, kernel=_kernel, power=_power:
         lambda x, s: outlier(fn("fast_angle_based_outlier_detection", x)(
             x, 8, kernel, distance=metric, index=searched(x, metric)), power),
         f32=_f32, f64=_f64, far=FAR["fast_angle_based_outlier_detection"], **angles_apart(_f64))
for _kernel in ("poly2", "poly3"):
    _power, _f32, _f64 = ANGLES[_kernel]
    form(f"lb_abod_kernel/{_kernel}", lambda metric, kernel=_kernel, power=_power: lambda x, s: outlier(
        fn("lb_abod_kernel", x)(x, 8, 5, kernel, distance="euclidean"), power), f32=_f32, f64=_f64,
        far=FAR["lb_abod_kernel"], ends=(), **angles_apart(_f64))
_power, _f32, _f64 = ANGLES["linear"]
form("lb_abod", lambda metric, power=_power: lambda x, s: outlier(fn("lb_abod", x)(x, 8, 5, "euclidean"), power),
     f32=_f32, f64=_f64, far=FAR["lb_abod"], ends=(), **angles_apart(_f64))


# ---------------------------------------------------------------- evaluation

def truth(x):
    """The blob of each point (the nearest centre), the scattered points far
    from every centre noise (-1)."""
    centres = np.zeros((3, x.shape[1]))
    centres[1, 0] = 6
    centres[2, 1:3] = 6
    d = ((x[:, None, :] - centres[None]) ** 2).sum(axis=2)
    return np.where(d.min(axis=1) < 9, d.argmin(axis=1), -1).astype(np.int64)


LABELS = truth(DATA["blobs"])
# The internal measures take float64 data only: (keywords, power of the result).
INTERNAL = {
    "silhouette_score": ({}, 0), "simplified_silhouette_score": ({}, 0), "davies_bouldin": ({}, 0),
    "variance_ratio": ({}, 0), "c_index_score": ({}, 0), "concordance": ({}, 0),
    # The square of a ratio of spreads times the largest centre distance.
    "pbm": ({}, 2),
    "cluster_radius_stats": ({}, 1),
    "silhouette_score/noise singletons": ({"noise_label": -1, "noise_handling": "singletons"}, 0),
    "davies_bouldin/noise merged": ({"noise_label": -1, "noise_handling": "merge"}, 0),
    # Scatters from distances to the power p: t^3 leaves the range from
    # about 2^340, t^10 from 2^100 and, for p = -10, below 2^-100.
    "davies_bouldin/p=3": ({"p": 3.0}, 0), "davies_bouldin/p=10": ({"p": 10.0}, 0),
    "davies_bouldin/p=-10, noise singletons": ({"noise_label": -1, "noise_handling": "singletons", "p": -10.0}, 0),
    # Fractional p: scatters relative to a reference drawn from the
    # distances themselves.
    "davies_bouldin/p=0.5": ({"p": 0.5}, 0), "davies_bouldin/p=1e-3": ({"p": 1e-3}, 0),
    "davies_bouldin/p=-0.25, noise merged": ({"noise_label": -1, "noise_handling": "merge", "p": -0.25}, 0),
    "variance_ratio/noise ignored, penalized": ({"noise_label": -1, "penalize": True}, 0),
}
for _id, (_kw, _power) in INTERNAL.items():
    row(_id, lambda x, s, name=_id.split("/")[0], kw=_kw, power=_power:
        {"value": (getattr(_vorq, name)(x, LABELS, **kw), power)}, f32=None)


def run_squared_error(x, s):
    r = _vorq.squared_error_stats(x, LABELS, -1)
    # The mean distance, the summed squared distance and its root mean.
    return {"mean": (r["mean"], 1), "sum_of_squares": (r["sum_of_squares"], 2), "rmsd": (r["rmsd"], 1)}


row("squared_error_stats", run_squared_error, f32=None)
# Near the top of the range, where the squared distances to the centres are
# in range but their sum over the points is not.
TOP = (504, 506, 508)
row("variance_ratio/top of the range", lambda x, s: {"value": (_vorq.variance_ratio(x, LABELS), 0)},
    f32=None, f64=TOP)
row("squared_error_stats/top of the range", lambda x, s: {
    name: (value, 1) for name, value in _vorq.squared_error_stats(x, LABELS, -1).items() if name != "sum_of_squares"},
    f32=None, f64=TOP)
row("neighbor_consistency", lambda x, s: {"value": (_vorq.neighbor_consistency(x, LABELS, 6), 0)}, f32=None)
row("dbcv_score", lambda x, s: {"value": (_vorq.dbcv_score(x, LABELS, -1), 0)}, f32=None)
row("dbcv_score/three columns", lambda x, s: {"value": (_vorq.dbcv_score(x, truth(DATA["three"]), -1), 0)},
    f32=None, data="three")


def linkages(x):
    return (fn("muellner", x)(x, "average", "euclidean").to_scipy_linkage().astype(np.float64),
            fn("slink", x)(x, "euclidean").to_scipy_linkage().astype(np.float64))


row("cophenetic_distance_vector", lambda x, s: {
    "distances": (_vorq.cophenetic_distance_vector(linkages(x)[0]), 1)}, f32=None)
row("cophenetic_corr", lambda x, s: {"value": (_vorq.cophenetic_corr(*linkages(x)), 0)}, f32=None)
# Heights need not come from data whose squares are in range: the blobs'
# two hierarchies with their heights alone scaled, both alike and one
# against the other, across the whole range of the heights.
LINKAGES = linkages(DATA["blobs"])
HEIGHTS = (-1000, -540, -500, 500, 1000)


def with_heights(z, s):
    z = z.copy()
    z[:, 2] *= s
    return z


row("cophenetic_corr/heights", lambda x, s: {
    "value": (_vorq.cophenetic_corr(*(with_heights(z, s) for z in LINKAGES)), 0)}, f32=None, f64=HEIGHTS)
row("cophenetic_corr/heights opposite", lambda x, s: {
    "value": (_vorq.cophenetic_corr(with_heights(LINKAGES[0], s), with_heights(LINKAGES[1], 1 / s)), 0)},
    f32=None, f64=HEIGHTS)

# The ranking measures read the scores' order only: kNN distances (the
# float32 ones widened exactly), with the scattered points as outliers.
RANKING = ("outlier_auroc", "outlier_adjusted_auroc", "outlier_adjusted_auprc", "outlier_adjusted_auprgc",
           "outlier_adjusted_average_precision", "outlier_adjusted_r_precision", "outlier_adjusted_maximum_f1",
           "outlier_adjusted_dcg", "outlier_average_precision", "outlier_auprc", "outlier_pr_curve",
           "outlier_prg_auc", "outlier_dcg", "outlier_ndcg", "outlier_maximum_f1", "outlier_r_precision",
           "outlier_precision_at_k")


def run_ranking(x, s):
    scores = fn("k_nearest_neighbors_outlier", x)(x, 8, "euclidean", index=kd(x))[0].astype(np.float64)
    outliers = (LABELS == -1).astype(np.uint8)
    out = {name: (getattr(_vorq, name)(scores, outliers), 0) for name in RANKING if name != "outlier_precision_at_k"}
    out["outlier_precision_at_k"] = (_vorq.outlier_precision_at_k(scores, outliers, 12), 0)
    return out


row("outlier ranking measures", run_ranking, covers=RANKING)

# Families whose answer is meant to depend on the unit, or that take no data.
UNIT_ROWS = "takes rows of unit length only (scaled rows are refused)"
EXCLUDED = {
    "get_parallelism": "takes no data",
    "KMeansParams": "a parameter record",
    "OpticsResultF32": "a result type, read in the optics rows",
    "OpticsResultF64": "a result type, read in the optics rows",
    "HdbscanHierarchyF32": "a result type, read in the HDBSCAN rows",
    "HdbscanHierarchyF64": "a result type, read in the HDBSCAN rows",
    "MergeHistoryF32": "a result type, read in the hierarchy rows",
    "MergeHistoryF64": "a result type, read in the hierarchy rows",
    "SearchIndex": "a result type, read in the index rows",
    "spherical_elkan": UNIT_ROWS, "spherical_simp_elkan": UNIT_ROWS, "spherical_hamerly": UNIT_ROWS,
    "spherical_simp_hamerly": UNIT_ROWS, "spherical_elkan_sparse": UNIT_ROWS,
    "spherical_simp_elkan_sparse": UNIT_ROWS, "spherical_hamerly_sparse": UNIT_ROWS,
    "spherical_simp_hamerly_sparse": UNIT_ROWS,
    "von_mises_fisher_em_sparse": "models rows of unit length and reads them as stored: the concentration "
                                  "follows the rows' length",
    "pair_counting": "compares two labellings: no data",
    "entropy_measures": "compares two labellings: no data",
    "bcubed": "compares two labellings: no data",
    "set_matching_purity": "compares two labellings: no data",
    "maximum_matching_accuracy": "compares two labellings: no data",
    "pair_sets_index": "compares two labellings: no data",
}


# ---------------------------------------------------------------- the test

def flatten(value, power, rtol, path, out):
    if isinstance(value, dict):
        for key in value:
            flatten(value[key], power, rtol, f"{path}[{key!r}]", out)
    elif isinstance(value, (list, tuple)):
        out.append((f"{path}#len", len(value), None, None))
        for i, v in enumerate(value):
            flatten(v, power, rtol, f"{path}[{i}]", out)
    else:
        out.append((path, value, power, rtol))


def items(result):
    out = []
    for name, (value, power, *rtol) in result.items():
        flatten(value, power, rtol[0] if rtol else None, name, out)
    return out


def scaled(value, power, k, may_overflow=False):
    """The unscaled value times 2^(power k), exact (power None: as it is).
    A row whose answer would lose bits at 2^k (leave the normal numbers,
    other than as an exact subnormal one) is a fault of the table, not of
    the family: its range must stop short of that, unless the value may
    overflow (then it is infinite there)."""
    if power is None or not isinstance(value, (float, np.floating, np.ndarray)):
        return value
    if isinstance(value, np.ndarray) and not np.issubdtype(value.dtype, np.floating):
        return value
    e = power * k
    assert e == int(e), f"2^({power} * {k}) is not a power of two with an integer exponent"
    v = np.asarray(value)
    with np.errstate(over="ignore", under="ignore"):
        out = np.ldexp(v, int(e)).astype(v.dtype)
        back = np.ldexp(out, -int(e)).astype(v.dtype)
    normal = np.isfinite(v) & (np.abs(v) >= np.finfo(v.dtype).tiny)
    # Exact: normal there, or a subnormal number that keeps every bit.
    exact = np.isfinite(out) & (back == v)
    assert np.all(exact[normal] | (may_overflow & np.isinf(out[normal]))), \
        f"the answer is not representable at 2^{k}: narrow the row's range"
    return out if isinstance(value, np.ndarray) else type(value)(out)


def as_floats(got, want):
    """(None, g, w): got and want as float64 arrays of one shape, to be
    compared as numbers; (verdict, None, None) where they are not numbers
    (a text, a bool, an integer array), verdict None where they are equal,
    else a short account of how they differ."""
    if isinstance(want, np.ndarray):
        if not isinstance(got, np.ndarray) or got.dtype != want.dtype or got.shape != want.shape:
            return (f"got {type(got).__name__} {getattr(got, 'dtype', '')} {getattr(got, 'shape', '')}, "
                    f"want {want.dtype} {want.shape}"), None, None
        if not np.issubdtype(want.dtype, np.floating):
            bad = got != want
            return (None if not bad.any() else f"{bad.sum()} of {bad.size} differ, first at {np.argwhere(bad)[0]}"), \
                None, None
        return None, got.astype(np.float64), want.astype(np.float64)
    if isinstance(want, (float, np.floating)):
        if not isinstance(got, (float, np.floating)):
            return f"got {got!r}, want {want!r}", None, None
        return None, np.array([got], np.float64), np.array([want], np.float64)
    # Lists and tuples are flattened before they get here, so an array on
    # one side only means the two differ in nesting.
    if isinstance(got, np.ndarray):
        return f"got {got.dtype} {got.shape} {got.tolist()!r}, want {want!r}", None, None
    return (None if got == want else f"got {got!r}, want {want!r}"), None, None


def difference(got, want, power, rtol, k):
    """None where got is the wanted value, else a short account of how it
    differs."""
    verdict, g, w = as_floats(got, want)
    if g is None:
        return verdict
    same = (g == w) | (np.isnan(g) & np.isnan(w))
    if rtol is not None:
        # Compared back at the unscaled magnitude, against the largest value.
        gb, wb = np.ldexp(g, -int(power * k)), np.ldexp(w, -int(power * k))
        finite = np.isfinite(wb)
        size = np.abs(wb[finite]).max() if finite.any() else 0.0
        same |= np.isfinite(gb) & (np.abs(gb - wb) <= rtol * size)
    if same.all():
        return None
    bad = np.argwhere(~same.reshape(g.shape) if g.shape else ~same)
    i = tuple(bad[0])
    with np.errstate(all="ignore"):
        rel = np.abs(g - w) / np.abs(w)
        rel = np.nanmax(np.where(~same, rel, 0))
        ratio = np.log2(np.abs(g[~same]) / np.abs(w[~same]) * 2.0 ** (power * k if power else 0))
    implied = ""
    if k and np.isfinite(ratio).any():
        implied = f", implied power {np.nanmedian(ratio[np.isfinite(ratio)]) / k:.4g}"
    return (f"{len(bad)} of {g.size} differ (largest relative difference {rel:.3g}{implied}); "
            f"first at {i}: {g[i] if g.shape else g.item()!r} against {w[i] if w.shape else w.item()!r}")


# Cases that fail on this build: PENDING where a fix is under way (delete
# the mark once it is merged), FAULTS where a fault is reported. Keys: the
# test ("unit", "far", "column") and the case's id.
PENDING = {}
FAULTS = {}


def xfail(key):
    """The marks of a case: pending fixes and known faults (see below)."""
    reason = PENDING.get(key) or FAULTS.get(key)
    return [pytest.mark.xfail(strict=True, reason=reason)] if reason else []


def cases():
    for r in ROWS:
        for suffix, powers in (("f32", r.f32), ("f64", r.f64)):
            if powers is None:
                continue
            yield pytest.param(r, suffix, powers, id=f"{r.id}-{suffix}", marks=xfail(f"unit: {r.id}-{suffix}"))


def unit_faults(r, ref, got, k):
    """How the items `got` at 2^k differ from `ref` at 1x scaled by 2^k."""
    names = [n for n, *_ in got]
    if names != [n for n, *_ in ref]:
        return [f"2^{k}: the result's shape changed: {names} against {[n for n, *_ in ref]}"]
    faults = []
    for (name, want, power, _), (_, value, _, rtol) in zip(ref, got):
        why = difference(value, scaled(want, power, k, name in r.may_overflow), power, rtol, k)
        if why:
            faults.append(f"2^{k} {name}: {why}")
    return faults


@pytest.mark.parametrize("r, suffix, powers", list(cases()))
def test_answer_does_not_change_with_the_unit(r, suffix, powers):
    dtype = np.float32 if suffix == "f32" else np.float64
    base = DATA[r.data].astype(dtype)
    ref = items(r.run(base, 1.0))
    faults = []
    for k in powers:
        try:
            got = items(r.run(np.ldexp(base, k).astype(dtype), 2.0 ** k))
        except Exception as e:  # noqa: BLE001 (a refusal at one power is a fault too)
            faults.append(f"2^{k}: {type(e).__name__}: {e}")
            continue
        faults += unit_faults(r, ref, got, k)
    assert not faults, f"{r.id} ({suffix}) changes with the unit:\n" + "\n".join(faults[:40])


# ---------------------------------------------------------------- a far value, a column apart

# One far value among ordinary rows: the last row of DATA["far"] with its
# first value replaced. What it may change follows from each family's
# definition (the FAR column of the detectors; hierarchies: JOINS_LAST).
FAR_VALUES = {"f32": (1e8, 1e30, 9.97e36), "f64": (1e20, 1e170, 1e200)}
# Two far rows sharing their far column (near each other, far from the
# rest), at a value whose distances round to ties and one past the
# overflow.
FAR_PAIR_VALUES = {"f32": (1e8, 9.97e36), "f64": (1e20, 1e200)}
# A Euclidean distance is the square root of the sum of squares, which
# passes the largest number from 1.3e154 (1.8e19 in float32) on: there the
# far row is infinitely far from the others. Manhattan keeps it finite.
FAR_METRICS = ("euclidean", "manhattan")


def far_cases():
    for r in ROWS:
        if r.far is None:
            continue
        for suffix in ("f32", "f64"):
            for rows, values in ((1, FAR_VALUES), (2, FAR_PAIR_VALUES)):
                for v in values[suffix]:
                    for metric in FAR_METRICS if r.make else (None,):
                        id = f"{r.id}-{suffix}-{v:g}" + (f"-{metric}" if metric else "") + \
                            ("-two rows" if rows == 2 else "")
                        yield pytest.param(r, suffix, v, metric, rows, id=id, marks=xfail(f"far: {id}"))


def same_bits(a, b):
    a, b = np.asarray(a), np.asarray(b)
    return a.shape == b.shape and bool(np.all((a == b) | (np.isnan(a) & np.isnan(b))))


def far_outlier_faults(r, dtype, alone, got, overflows, named):
    """named(k): the ordinary rows among the far rows' k nearest."""
    ordinary, far_row = r.far
    scores, meta = got["scores"][0], got["meta"][0]
    want = alone["scores"][0]
    m = len(scores) - len(want)
    kept = scores[:-m]
    faults = []
    if ordinary == INERT:
        ordinary = UNCHANGED if overflows else CLOSE
    free = np.zeros(len(want), bool)  # the rows the definition lets the far rows reach
    if isinstance(ordinary, Listed):
        free[named(ordinary.k)] = True
        ordinary = UNCHANGED
    same = (kept == want) | (np.isnan(kept) & np.isnan(want)) | free
    if ordinary == UNCHANGED and not same.all():
        bad = np.flatnonzero(~same)
        faults.append(f"{len(bad)} ordinary rows changed, first {bad[0]}: {kept[bad[0]]!r} against {want[bad[0]]!r}")
    if ordinary == CLOSE:
        tol = 16 * np.finfo(dtype).eps * np.abs(want)
        bad = np.flatnonzero(~(np.abs(kept - want) <= tol))
        if len(bad):
            faults.append(f"{len(bad)} ordinary rows moved, first {bad[0]}: {kept[bad[0]]!r} against "
                          f"{want[bad[0]]!r}")
    # Finite where they are without the far rows, unless a mean over a set
    # that holds a far row's infinite distance makes them infinite (not
    # where the definition names the rows the far rows reach).
    bad = np.flatnonzero(~np.isfinite(kept) & np.isfinite(want) & ~(overflows & ~free & np.isinf(kept)))
    if len(bad):
        faults.append(f"{len(bad)} ordinary rows not finite, first {bad[0]}: {kept[bad[0]]!r}")
    rest = kept[np.isfinite(kept)]
    for i, last in zip(range(len(kept), len(scores)), scores[-m:]):
        if np.isnan(last):
            faults.append(f"far row {i} scores NaN")
        if far_row == INF_PAST_OVERFLOW and overflows:
            if last != np.inf:
                faults.append(f"far row {i} scores {last!r}, not +inf, where its distances pass the largest number")
            continue
        # Where the far row's distances pass the largest number, its score is
        # whatever the definition makes of infinite distances. Two far rows
        # are a small cluster of their own, which definitions that read the
        # nearest few (affinities, in-degrees, windows, a radius, local
        # correlations) need not rank first.
        if far_row != ANY and not overflows and m == 1:
            if not np.isfinite(last) and not (far_row in (MOST_OUTLYING_OR_INF, INF_PAST_OVERFLOW) and np.isinf(last)):
                faults.append(f"far row {i} scores {last!r}")
            if len(rest) and not (last <= rest.min() if meta["ascending"] else last >= rest.max()):
                faults.append(f"far row {i} ({last!r}) is not the most outlying "
                              f"({'least' if meta['ascending'] else 'largest'} of the others "
                              f"{rest.min() if meta['ascending'] else rest.max()!r})")
    return faults


def far_hierarchy_faults(r, dtype, alone, got, overflows):
    (z, _), (heights, power), (z_alone, _), (h_alone, _) = got["merged"], got["heights"], alone["merged"], \
        alone["heights"]
    n = len(z) + 1
    # The ids of the merged clusters are one higher with the far row.
    ids = z_alone[:, :2].copy()
    ids[ids >= n - 1] += 1
    faults = []
    if not (np.array_equal(z[:-1, :2], ids) and np.array_equal(z[:-1, 2], z_alone[:, 2])):
        i = np.flatnonzero(np.any(z[:-1, :2] != ids, axis=1) | (z[:-1, 2] != z_alone[:, 2]))[0]
        faults.append(f"merge {i} changed: {z[i]} against {ids[i]}, {z_alone[i, 2]}")
    elif not same_bits(heights[:-1], h_alone):
        i = np.flatnonzero(heights[:-1] != h_alone)[0]
        faults.append(f"height {i} changed: {heights[i]!r} against {h_alone[i]!r}")
    if sorted(z[-1, :2]) != [n - 1, 2 * n - 3]:
        faults.append(f"the far row does not join last: the last merge is {z[-1]}")
    # The far row's height passes the largest number only where its
    # distances do.
    last = heights[-1]
    if np.isnan(last) or (np.isinf(last) and not overflows) or last < np.nanmax(heights[:-1]):
        faults.append(f"the far row joins at {last!r}, below {np.nanmax(heights[:-1])!r} or not a number")
    for name in ("prototype", "core"):
        if name in got and got[name][0] is not None:
            g, w = got[name][0], alone[name][0]
            if not same_bits(g[:len(w)] if name == "prototype" else g[:-1], w):
                faults.append(f"{name} of the ordinary rows changed")
    return faults


def ordinary_merges(z, n):
    """Replays a SciPy linkage over rows of which the first n are ordinary:
    the merges of two clusters that both hold ordinary rows (their ordinary
    rows, unordered, and the merge's number), and the numbers of the merges
    that join rows of the others alone to ordinary ones."""
    members = [frozenset([i]) for i in range(len(z) + 1)]
    both, joins = [], []
    for i, (a, b) in enumerate(z[:, :2].astype(int)):
        parts = {members[a] & frozenset(range(n)), members[b] & frozenset(range(n))}
        members.append(members[a] | members[b])
        if len(parts) == 2 and frozenset() not in parts:
            both.append((frozenset(parts), i))
        elif parts != {frozenset()}:
            joins.append(i)
    return both, joins


def far_pair_hierarchy_faults(r, dtype, alone, got, overflows):
    """Two far rows: they may merge with each other at any height, and then
    (or one by one) join every ordinary row last; the ordinary rows' merges,
    heights, prototypes and core distances are those without them."""
    z, heights, z_alone, h_alone = got["merged"][0], got["heights"][0], alone["merged"][0], alone["heights"][0]
    n = len(z_alone) + 1
    both, joins = ordinary_merges(z, n)
    want, _ = ordinary_merges(z_alone, n)
    at = [i for _, i in both]
    faults = []
    if [m for m, _ in both] != [m for m, _ in want]:
        i = next((j for j, (a, b) in enumerate(zip(both, want)) if a[0] != b[0]), min(len(both), len(want)))
        faults.append(f"ordinary merge {i} changed ({len(both)} of them against {len(want)})")
    elif not same_bits(heights[at], h_alone):
        i = np.flatnonzero(heights[at] != h_alone)[0]
        faults.append(f"height of ordinary merge {i} changed: {heights[at][i]!r} against {h_alone[i]!r}")
    if joins and at and min(joins) < max(at):
        faults.append(f"a far row joins ordinary rows at merge {min(joins)}, before the last ordinary merge {max(at)}")
    for i in joins:
        if np.isnan(heights[i]) or (np.isinf(heights[i]) and not overflows) or heights[i] < np.nanmax(h_alone):
            faults.append(f"a far row joins at {heights[i]!r}, below {np.nanmax(h_alone)!r} or not a number")
    for name in ("prototype", "core"):
        if name in got and got[name][0] is not None:
            g, w = got[name][0], alone[name][0]
            if not same_bits(g[at] if name == "prototype" else g[:n], w):
                faults.append(f"{name} of the ordinary rows changed")
    return faults


def far_overflows(r, v, dtype, metric):
    """Whether the far row's distances, or the squares of them that the row
    forms, pass the largest number: the Euclidean metric's sum of squares
    does, and so do the squared linkages' values and the angles'
    products."""
    parts = r.id.split("/")
    squares = (metric or parts[-1]) in ("euclidean", "sqeuclidean", "precomputed") or \
        any(p in SQUARED_LINKAGES for p in parts) or \
        parts[0] in ("geometric_nn_chain", "incremental_nn_chain", "angle_based_outlier_detection",
                     "fast_angle_based_outlier_detection", "lb_abod", "lb_abod_kernel")
    return (2 if squares else 1) * math.log2(v) >= math.log2(np.finfo(dtype).max)


@pytest.mark.parametrize("r, suffix, v, metric, rows", list(far_cases()))
def test_a_far_value_changes_only_what_it_should(r, suffix, v, metric, rows):
    dtype = np.float32 if suffix == "f32" else np.float64
    run = r.make(metric) if metric else r.run
    x = DATA["far"].astype(dtype)
    alone = run(x[:-rows], 1.0)
    x[-rows:, 0] = v
    got = run(x, 1.0)
    overflows = far_overflows(r, v, dtype, metric)
    if r.far == JOINS_LAST:
        faults = (far_hierarchy_faults if rows == 1 else far_pair_hierarchy_faults)(r, dtype, alone, got, overflows)
    else:
        def named(k):
            ids = searched(x, metric).knn(x, x, metric, k, True)[0][-rows:]
            return ids[ids < len(x) - rows]
        faults = far_outlier_faults(r, dtype, alone, got, overflows, named)
    what = f"one value {v:g}" if rows == 1 else f"two rows at {v:g} in one column"
    assert not faults, f"{r.id} ({suffix}, {metric or 'its metric'}) with {what}:\n" + "\n".join(faults)


# One column apart: the first column of DATA["columns"] times 2^c. Far above
# the others, it alone orders the distances (its values are distinct), so
# the answer at 2^c is the one at 2^c0 scaled by 2^(c - c0), c0 a power where
# the other columns are already below its rounding; far below them, the
# others alone do (no two rows share them), and the answer at 2^c is the one
# at 2^c0. Parameters in data units follow the first column above, the
# others below.


def column_cases():
    for r in ROWS:
        for suffix, powers in (("f32", r.column32), ("f64", r.column64)):
            for c in powers or ():
                yield pytest.param(r, suffix, c, id=f"{r.id}-{suffix}-2^{c}", marks=xfail(f"column: {r.id}-{suffix}-2^{c}"))


@pytest.mark.parametrize("r, suffix, c", list(column_cases()))
def test_a_column_apart(r, suffix, c):
    dtype = np.float32 if suffix == "f32" else np.float64
    x = DATA["columns"].astype(dtype)

    def at(c):
        y = x.copy()
        y[:, 0] = np.ldexp(y[:, 0], c)
        return items(r.run(y, 2.0 ** c if c > 0 else 1.0))

    c0 = int(math.copysign(COLUMN_REFERENCE[suffix], c))
    faults = unit_faults(r, at(c0), at(c), c - c0 if c > 0 else 0)
    assert not faults, f"{r.id} ({suffix}) with its first column at 2^{c}:\n" + "\n".join(faults[:40])


def test_every_family_has_a_row_or_a_reason():
    covered = {name for r in ROWS for name in (r.covers or (r.id.split("/")[0],))}
    missing = []
    for name in _vorq.__all__:
        base = name[:-4] if name[-4:] in ("_f32", "_f64", "_i32", "_i64") else name
        if base not in covered and base not in EXCLUDED:
            missing.append(name)
    assert not missing, f"no row and no reason for {missing}"
