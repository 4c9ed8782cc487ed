"""kNN-based outlier detectors through their entries: LOF against
scikit-learn, every detector against a NumPy transcription of its
definition, the edge cases as a table, index checks and thread-count
independence."""
import math
from decimal import Decimal, localcontext
from fractions import Fraction

import numpy as np
import pytest
from scipy.sparse import csr_matrix
from scipy.sparse.csgraph import connected_components
from scipy.spatial.distance import cdist
from scipy.special import erf, logsumexp
from sklearn.neighbors import LocalOutlierFactor

import _vorq
from conftest import ctrl_c, run_python

SEED = 20261213
INF = float("inf")
SUFFIX = {np.float32: "f32", np.float64: "f64"}


def call(name, x, *args, index=None, distance="euclidean"):
    fn = getattr(_vorq, f"{name}_{SUFFIX[x.dtype.type]}")
    if index is None:
        index = getattr(_vorq, f"build_kd_tree_{SUFFIX[x.dtype.type]}")(x)
    if name == "kdeos":  # its distance is keyword-only
        return fn(x, *args, distance=distance, index=index)
    return fn(x, *args, distance, index=index)


def knn_lists(x, k):
    if k == 0:
        return np.zeros((len(x), 0), dtype=np.int64), np.zeros((len(x), 0))
    return getattr(_vorq, f"build_kd_tree_{SUFFIX[x.dtype.type]}")(x).knn(x, x, "euclidean", k, True)


# ---------------------------------------------------------- transcriptions

def np_lof(x, k):
    ids, d = knn_lists(x, min(k, len(x) - 1))
    kd = d[:, -1]
    reach = np.maximum(d, kd[ids])
    lrd = np.where(reach.sum(1) > 0, ids.shape[1] / np.where(reach.sum(1) > 0, reach.sum(1), 1), INF)
    return lrd[ids].sum(1) / (lrd * ids.shape[1])


def np_simplified_lof(x, k):
    ids, d = knn_lists(x, min(k, len(x) - 1))
    dens = ids.shape[1] / d.sum(1)
    return dens[ids].sum(1) / (dens * ids.shape[1])


def np_flexible_lof(x, krefer, kreach):
    kr, kh = min(krefer, len(x) - 1), min(kreach, len(x) - 1)
    ids, d = knn_lists(x, max(kr, kh))
    kd = d[:, kh - 1]
    reach = np.maximum(d[:, :kh], kd[ids[:, :kh]])
    lrd = kh / reach.sum(1)
    return lrd[ids[:, :kr]].sum(1) / (lrd * kr)


def np_loop(x, k, m):
    ids, d = knn_lists(x, min(k, len(x) - 1))
    sd = np.sqrt((d ** 2).mean(1))
    plof = np.maximum(sd / sd[ids].mean(1) - 1, 0)
    scale = m * np.sqrt(np.mean(plof ** 2))
    if scale <= 0:  # m <= 0 (or no PLOF above 0): the whole scale is 1
        scale = 1.0
    return erf(plof / (scale * math.sqrt(2)))


def np_inflo(x, k, m):
    keff = min(k, len(x) - 1)
    ids, d = knn_lists(x, keff)
    n = len(x)
    kd = d[:, -1]
    rev = [[] for _ in range(n)]
    for p in range(n):
        for q in ids[p]:
            rev[q].append(p)
    out = np.ones(n)
    for p in range(n):
        a, b = set(ids[p]), set(rev[p])
        if len(a & b) + 1 >= m * (keff + 1):
            continue
        space = (a | b) - {p}
        # A +inf k-distance counts, adding 1/inf = 0; +inf against nothing
        # but +inf (inf * 0) scores as alike, 1.
        with np.errstate(invalid="ignore"):
            score = kd[p] * np.mean([1 / np.float64(kd[o]) for o in space])
        out[p] = 1.0 if np.isnan(score) else score
    return out


KERNELS = {
    "gaussian": lambda u: np.exp(-0.5 * u * u) / math.sqrt(2 * math.pi),
    "uniform": lambda u: np.where(np.abs(u) <= 1, 0.5, 0.0),
    "cosine": lambda u: np.where(np.abs(u) < 1, np.cos(np.abs(u) * math.pi / 2) * math.pi / 4, 0.0),
    "epanechnikov": lambda u: np.where(np.abs(u) < 1, 0.75 * (1 - u * u), 0.0),
    "triangular": lambda u: np.where(np.abs(u) <= 1, 1 - np.abs(u), 0.0),
}


def np_kernel_density(x, k, kernel, h=None, c=None, logs=False):
    """LDF when h is given (reachability, bandwidth h * kd), else KDLOF."""
    ids, d = knn_lists(x, min(k, len(x) - 1))
    kd = d[:, -1]
    dim = x.shape[1]
    if h is not None:
        b = kd[ids] * h
        u = np.maximum(d, kd[ids]) / b
    else:
        b = kd[ids]
        u = d / b
    with np.errstate(divide="ignore"):
        terms = np.log(KERNELS[kernel](u)) - dim * np.log(b)
    log_dens = logsumexp(terms, axis=1) - np.log(ids.shape[1])
    log_mean = logsumexp(log_dens[ids], axis=1) - np.log(ids.shape[1])
    with np.errstate(invalid="ignore"):
        if h is not None:  # no density at all around a point scores 0
            return np.nan_to_num(1 / (np.exp(log_dens - log_mean) + c), nan=0.0)
        return np.where(log_dens == -np.inf, 1.0, np.exp(log_mean - log_dens))  # own density 0 scores 1


def log_kernel(kernel, u):
    if kernel == "gaussian":  # its value underflows where its weight need not
        return -0.5 * u * u - 0.5 * math.log(2 * math.pi)
    with np.errstate(divide="ignore"):
        return np.log(KERNELS[kernel](u))


def np_kdeos(x, kmin, kmax, kernel="gaussian", min_bandwidth=0.0, scale=1.0, dist=None):
    """Every kernel term of every list, none cut off, summed in log space.
    A bandwidth of 0 is a point mass on the exact duplicates, which outweighs
    every kernel density: where a list holds one, its point masses are
    compared. A size whose densities in the list agree to 1e-12 adds
    nothing. `dist`: the distances to use (the index's, for float32)."""
    n = len(x)
    kmin1 = max(kmin, 1)
    kmax1 = max(kmax, kmin1)
    m = kmax1 - kmin1 + 1
    top = min(n - 1, kmax1)
    dist = cdist(x, x) if dist is None else dist
    lists = []
    for p in range(n):  # the top + 1 nearest and every tie of the last
        order = np.lexsort((np.arange(n), dist[p]))
        lists.append(order[dist[p, order] <= dist[p, order[top]]])
    dim = x.shape[1]
    cap = 1 / (min_bandwidth * scale) if min_bandwidth > 0 else INF
    cols = max(top - kmin1 + 1, 0)
    masses = np.zeros((n, cols))
    terms = [[[] for _ in range(cols)] for _ in range(n)]
    for p in range(n):
        d = dist[p, lists[p]]
        s = np.cumsum(d[:top])
        for col in range(cols):
            k = kmin1 + col
            r = min(k / (scale * s[k - 1]) if scale * s[k - 1] > 0 else INF, cap)
            if r == INF:
                masses[lists[p][d == 0], col] += 1
                continue
            for o, t in zip(lists[p], log_kernel(kernel, d * r) + dim * math.log(r)):
                terms[o][col].append(t)
    log_dens = np.array([[logsumexp(t) if t else -INF for t in row] for row in terms]).reshape(n, cols)
    z = np.zeros(n)
    for p in range(n):
        for col in range(cols):
            if masses[lists[p], col].any():
                v, own = masses[lists[p], col], masses[p, col]
            else:
                top_density = log_dens[lists[p], col].max()
                v, own = np.exp(log_dens[lists[p], col] - top_density), math.exp(log_dens[p, col] - top_density)
            if v.max() - v.min() > 1e-12 * v.max():
                z[p] += (v.mean() - own) / v.std(ddof=1)
    return 0.5 * (1 + erf(z / m / math.sqrt(2)))


def np_dwof(x, k, delta):
    n = len(x)
    kk = min(k, n - 1)
    ids, _ = knn_lists(x, kk)
    dist = cdist(x, x)
    radius = np.zeros(n)
    pairs = [dist[np.ix_(row, row)][np.triu_indices(len(row), 1)] for row in ids]
    positive = np.concatenate(pairs)
    smallest = positive[positive > 0].min()
    means = np.array([p.mean() for p in pairs])
    radius = means * smallest / means.min()
    previous, scores = np.ones(n), np.zeros(n)
    while True:
        radius = radius * delta
        graph = csr_matrix(dist <= radius[:, None])
        _, labels = connected_components(graph, directed=True, connection="weak")
        current = np.bincount(labels)[labels]
        scores += (previous - 1) / current
        previous = current
        if not np.isfinite(radius).any() or not (current == 1).any():
            return scores


CASES = [
    ("kdeos", (3, 8), lambda x: np_kdeos(x, 3, 8)),
    ("kdeos", (0, 30, "gaussian", 0.5, 2.0), lambda x: np_kdeos(x, 0, 30, "gaussian", 0.5, 2.0)),
    ("dynamic_window_outlier_factor", (6, 1.3), lambda x: np_dwof(x, 6, 1.3)),
    ("local_density_factor", (6, 1.5, 0.3, "gaussian"), lambda x: np_kernel_density(x, 6, "gaussian", 1.5, 0.3)),
    ("local_density_factor", (6, 2.0, 0.1, "Epanechnikov"),
     lambda x: np_kernel_density(x, 6, "epanechnikov", 2.0, 0.1)),
    ("simple_kernel_density_lof", (6, 1.0, "gaussian"), lambda x: np_kernel_density(x, 6, "gaussian")),
    ("simple_kernel_density_lof", (5, 9.0, "TRIANGULAR"), lambda x: np_kernel_density(x, 5, "triangular")),
    ("local_outlier_factor", (7,), lambda x: np_lof(x, 7)),
    ("local_outlier_factor", (500,), lambda x: np_lof(x, 500)),
    ("simplified_lof", (7,), lambda x: np_simplified_lof(x, 7)),
    ("flexible_lof", (9, 4), lambda x: np_flexible_lof(x, 9, 4)),
    ("flexible_lof", (3, 8), lambda x: np_flexible_lof(x, 3, 8)),
    ("local_outlier_probabilities", (7, 3.0), lambda x: np_loop(x, 7, 3.0)),
    ("local_outlier_probabilities", (6, 0.5), lambda x: np_loop(x, 6, 0.5)),
    ("local_outlier_probabilities", (6, 0.0), lambda x: np_loop(x, 6, 0.0)),
    ("local_outlier_probabilities", (6, -2.0), lambda x: np_loop(x, 6, -2.0)),
    ("influence_outlier", (6, 1.0), lambda x: np_inflo(x, 6, 1.0)),
    ("influence_outlier", (6, 0.7), lambda x: np_inflo(x, 6, 0.7)),
]


@pytest.mark.parametrize("name, args, reference", CASES)
def test_detectors_match_their_transcription(name, args, reference):
    x = np.random.default_rng(SEED).normal(size=(150, 3))
    x[:5] *= 6  # a few outliers
    scores, meta = call(name, x, *args)
    want = reference(x)
    # KDEOS: NumPy's pairwise sums and SciPy's erf round differently
    np.testing.assert_allclose(scores, want, rtol=1e-10 if name == "kdeos" else 1e-12, atol=1e-15)
    assert meta["minimum"] == scores.min() and meta["maximum"] == scores.max()
    s32, _ = call(name, x.astype(np.float32), *args)
    assert s32.dtype == np.float32
    np.testing.assert_allclose(s32, want, rtol=2e-4, atol=1e-6)


@pytest.mark.parametrize("name, args, h", [
    ("local_density_factor", (5, 1.5, 0.2, "gaussian"), 1.5),
    ("simple_kernel_density_lof", (5, 1.0, "gaussian"), None),
])
@pytest.mark.parametrize("dim", [400, 2000])
def test_kernel_densities_beyond_the_double_range(name, args, h, dim):
    # Every bandwidth^dim overflows; at 2000 dimensions even relative to a
    # power of two of its own. The scores must still be those of the exact
    # densities, not all 0 or 1.
    x = np.random.default_rng(SEED).normal(size=(80, dim))
    x[:3] *= 3
    scores, _ = call(name, x, *args)
    want = np_kernel_density(x, 5, "gaussian", h, 0.2 if h else None)
    np.testing.assert_allclose(scores, want, rtol=1e-9)
    assert scores.std() > 0


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("dim", [340, 400])
def test_kdlof_of_a_point_far_sparser_than_its_neighbour(dim, dtype):
    # Points on a line at 0, 1, 9, 73, ... (gaps growing eightfold), k = 1:
    # from the fourth point on, each point's density is exactly 8^-dim of
    # its neighbour's (the kernel values cancel), so its score is 8^dim,
    # 2^1020 or past the largest double. Beside the neighbour's density a
    # density 2^-1200 as large must not vanish (which would score 1).
    x = np.zeros((6, dim), dtype)
    x[:, 0] = np.concatenate([[0.0], np.cumsum(8.0 ** np.arange(5))])
    scores = call("simple_kernel_density_lof", x, 1, 1.0, "gaussian")[0]
    want = Fraction(8) ** dim
    assert scores[3:].tolist() == [float(want) if want <= np.finfo(dtype).max else INF] * 3


def two_blobs_and_outliers(dim):
    rng = np.random.default_rng(SEED)
    return np.concatenate([rng.normal(size=(150, dim)), rng.normal(4, 1, size=(140, dim)),
                           rng.uniform(-8, 12, size=(10, dim))])


@pytest.mark.parametrize("dim", [2, 8, 32, 64, 256])
def test_kdeos_sums_every_term_that_matters_in_many_dimensions(dim):
    # From about 30 dimensions r^dim lies below any absolute cut-off, which
    # would end every point's sum after its own term; in 256 the squared
    # deviations of the densities in data units underflow.
    x = two_blobs_and_outliers(dim)
    np.testing.assert_allclose(call("kdeos", x, 5, 15)[0], np_kdeos(x, 5, 15), rtol=1e-9, atol=1e-12)


def index_distances(x):
    """Every pairwise distance as the index computes it (in float32 for
    float32 data), widened."""
    ids, d = getattr(_vorq, f"build_kd_tree_{SUFFIX[x.dtype.type]}")(x).knn(x, x, "euclidean", len(x), False)
    out = np.empty((len(x), len(x)))
    np.put_along_axis(out, ids, d.astype(np.float64), axis=1)
    return out


def near_group(d, jitter, seed):
    rng = np.random.default_rng(seed)
    return np.vstack([rng.normal(size=(200, d)), rng.normal(size=(1, d)) + jitter * rng.normal(size=(6, d))])


def two_spreads(d):
    rng = np.random.default_rng(0)
    return np.vstack([rng.normal(0, 1, (100, d)), rng.normal(60, 6, (100, d))])


GRID = np.random.default_rng(0).integers(0, 3, (200, 4)).astype(float)


# Where r^dim differs by more than the double range across the data (many
# dimensions, a tight group), where a tight group's terms weigh most at its
# neighbours, and where exact duplicates have bandwidth 0 (point masses) or
# mathematically equal densities round apart.
@pytest.mark.parametrize("x, args", [
    pytest.param(two_spreads(512), (5, 15), id="two spreads, 512d"),
    pytest.param(two_blobs_and_outliers(2048), (5, 15), id="blobs, 2048d"),
    pytest.param(near_group(256, 1e-3, 0), (5, 15), id="near copies, 256d"),
    pytest.param(near_group(128, 1e-6, 0), (5, 15), id="nearer copies, 128d"),
    pytest.param(near_group(64, 0.1, 1), (5, 15), id="tight group, 64d"),
    pytest.param(near_group(32, 0.0, 1), (5, 15, "gaussian", 0.5), id="copies, min_bandwidth, 32d"),
    pytest.param(GRID, (1, 5), id="grid, point masses"),
    pytest.param(GRID, (0, 5, "cosine", 3.0), id="grid, cosine, min_bandwidth"),
    pytest.param(GRID, (2, 5, "uniform", 0.7), id="grid, uniform, min_bandwidth"),
])
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_kdeos_equals_the_untruncated_sums(x, args, dtype):
    x = x.astype(dtype)
    got = call("kdeos", x, *args)[0]
    want = np_kdeos(x, *args, dist=cdist(x, x) if dtype == np.float64 else index_distances(x))
    # float32 scores are the float64 ones rounded once
    rounding = np.spacing(want.astype(np.float32)) / 2 if dtype == np.float32 else 0.0
    bad = np.abs(got - want) > 1e-9 + rounding
    assert not bad.any(), f"{bad.sum()} rows off, worst {np.abs(got - want).max():.3g}"


def test_kdeos_of_two_far_clusters_is_that_of_each_alone():
    # No list crosses from one cluster to the other, so the wide cluster's
    # densities, which underflow beside the tight one's, must not score 0.5.
    x = two_spreads(512)
    together = call("kdeos", x, 5, 15)[0]
    for part in (slice(0, 100), slice(100, 200)):
        np.testing.assert_allclose(together[part], call("kdeos", x[part], 5, 15)[0], rtol=1e-12)
    assert together[100:].std() > 0.1


TIES = np.random.default_rng(SEED).integers(0, 3, size=(40, 2)).astype(float)


# Scores are ratios of densities: multiplying the data by a power of two,
# which is exact, changes none of their bits while distances stay
# representable, even where bandwidth^dim leaves the double range.
@pytest.mark.parametrize("name, args, x", [
    pytest.param("kdeos", (5, 15), two_blobs_and_outliers(4), id="kdeos-4d"),
    pytest.param("kdeos", (5, 15), two_blobs_and_outliers(32), id="kdeos-32d"),
    # exact duplicates: bandwidth 0 at the small sizes
    pytest.param("kdeos", (3, 8), TIES, id="kdeos-ties"),
    pytest.param("local_density_factor", (8, 1.0, 0.1, "gaussian"), two_blobs_and_outliers(4), id="ldf-4d"),
    pytest.param("local_density_factor", (5, 2.0, 0.1, "epanechnikov"), two_blobs_and_outliers(32),
                 id="ldf-32d"),
    pytest.param("simple_kernel_density_lof", (6, 1.0, "gaussian"), two_blobs_and_outliers(4), id="kdlof-4d"),
])
@pytest.mark.parametrize("dtype, powers", [pytest.param(np.float64, (-480, -260, -100, 20, 300, 480), id="f64"),
                                           pytest.param(np.float32, (-40, -20, 20, 40), id="f32")])
def test_kernel_density_scores_do_not_depend_on_the_unit(name, args, x, dtype, powers):
    x = x.astype(dtype)
    want = call(name, x, *args)[0]
    assert want.std() > 0
    for p in powers:
        np.testing.assert_array_equal(call(name, x * dtype(2.0 ** p), *args)[0], want, err_msg=f"2^{p}")


# Five copies 1e-7 apart and four scattered points. Manhattan and chebyshev
# distances scale exactly; from 2^-1000 down the copies' distance sums are
# subnormal and k / S passes the largest double, yet only S = 0 makes a
# point mass (taken for ones, all five would score 0.5 at 2^-1010).
_rng = np.random.default_rng(0)
NEAR_COPIES = np.vstack([np.ones((5, 2)) + 1e-7 * _rng.normal(0, 1, (5, 2)), _rng.uniform(-3, 3, (4, 2))])


@pytest.mark.parametrize("metric, scipy_metric", [("manhattan", "cityblock"), ("chebyshev", "chebyshev")])
def test_kdeos_of_near_copies_whose_distance_sums_are_subnormal(metric, scipy_metric):
    def run(x):
        return _vorq.kdeos_f64(x, 1, 4, distance=metric, index=_vorq.build_vp_tree_f64(x, metric))[0]
    want = run(NEAR_COPIES)
    np.testing.assert_allclose(want, np_kdeos(NEAR_COPIES, 1, 4, dist=cdist(NEAR_COPIES, NEAR_COPIES, scipy_metric)),
                               rtol=1e-10)
    assert np.ptp(want[:5]) > 0.1
    for p in (-1000, -1010):
        np.testing.assert_array_equal(run(NEAR_COPIES * 2.0 ** p), want, err_msg=f"2^{p}")


def vp_tree(x, metric):
    return getattr(_vorq, f"build_vp_tree_{SUFFIX[x.dtype.type]}")(x, metric)


def exact_loop(x, k, m):
    """LoOP's definition over manhattan distances in 60-digit decimals of
    the data's exact values, where no square or sum leaves the range."""
    ids, _ = vp_tree(x, "manhattan").knn(x, x, "manhattan", k, True)
    with localcontext() as ctx:
        ctx.prec = 60
        rows = [[Decimal(float(v)) for v in row] for row in x]
        def dist(a, b):
            return sum(abs(u - v) for u, v in zip(rows[a], rows[b]))
        sd = [(sum(dist(p, o) ** 2 for o in ids[p]) / len(ids[p])).sqrt() for p in range(len(x))]
        plof = [max(sd[p] / (sum(sd[o] for o in ids[p]) / len(ids[p])) - 1, Decimal(0)) for p in range(len(x))]
        scale = Decimal(m) * (sum(v * v for v in plof) / len(x)).sqrt()
        return np.array([math.erf(float(v / (scale * Decimal(2).sqrt()))) for v in plof])


# One far value among 59 ordinary rows: the squares of its PLOF pass the
# largest double from about 1e154 on, where a normaliser summed in data
# units is +inf and would score the one outlier 0 like every other row.
# Beside rows at 1e-160 its PLOF
# passes the largest double itself; in float32 the ratio of standard
# distances passes the largest float.
@pytest.mark.parametrize("dtype, small, far", [(np.float64, 1.0, 1e160), (np.float64, 1.0, 1e300),
                                               (np.float64, 1e-160, 1e160), (np.float32, 2.0 ** -70, 2.0 ** 70)])
def test_loop_of_one_far_value_is_its_definition(dtype, small, far):
    x = (np.random.default_rng(5).normal(0, 1, (60, 3)) * small).astype(dtype)
    x[59, 0] = far
    got = call("local_outlier_probabilities", x, 5, 3.0, distance="manhattan", index=vp_tree(x, "manhattan"))[0]
    np.testing.assert_allclose(got, exact_loop(x, 5, 3.0), rtol=1e-12 if dtype == np.float64 else 1e-6,
                               atol=np.finfo(dtype).tiny)
    assert got[59] > 0.99


# Integer data times 2^p: manhattan and chebyshev distances are exact down
# to the smallest subnormal number. There the reciprocal of a subnormal
# reachability sum overflows (every LOF would be 1.0), LoOP's standard
# distances lose digits as subnormal numbers and DWOF's windows round among
# them unless each is taken in a unit of its own; near the top, a
# reachability sum overflows.
HALVES = np.vstack([np.random.default_rng(1).integers(-50, 50, (100, 3)).astype(float)] * 2)
GRID_1_20 = np.random.default_rng(7).integers(1, 20, (120, 4)).astype(float)


@pytest.mark.parametrize("name, args, x", [
    ("local_outlier_factor", (5,), HALVES), ("simplified_lof", (5,), HALVES), ("flexible_lof", (5, 8), HALVES),
    ("local_outlier_probabilities", (5, 3.0), HALVES), ("dynamic_window_outlier_factor", (5, 1.1), GRID_1_20)])
@pytest.mark.parametrize("metric", ["manhattan", "chebyshev"])
@pytest.mark.parametrize("dtype, powers", [(np.float64, (-1067, -1060, -1030, -1028, 1016)),
                                           (np.float32, (-142, -140, -130, 116))])
def test_scores_at_exact_subnormal_distances_are_those_at_1x(name, args, x, metric, dtype, powers):
    def run(y):
        return call(name, y, *args, distance=metric, index=vp_tree(y, metric))[0]
    x = x.astype(dtype)
    want = run(x)
    assert np.ptp(want) > 0.1
    for p in powers:
        np.testing.assert_array_equal(run(x * dtype(2.0 ** p)), want, err_msg=f"2^{p}")


# The same with one far row among the integers: subnormal k-distances
# overflow ISOS's reciprocal, COF's weighted edges, LDOF's means and
# variance of volume's radii (k-distance times the unit ball's root) round
# among the subnormal numbers in data units, and INFLO must sum its ratios
# in the order it sums them at 1x. Near the top the same sums and radii
# overflow and INFLO's reciprocals underflow in data units; the far row's
# manhattan distances (up to 900) stay finite up to 2^1014 (float32 2^118).
FAR_ROW = np.random.default_rng(7).integers(-50, 50, (80, 3)).astype(float)
FAR_ROW[79] = [300, -250, 200]


@pytest.mark.parametrize("name, args", [
    ("intrinsic_stochastic_outlier_selection", (6,)), ("connectivity_outlier_factor", (5,)),
    ("local_density_outlier_factor", (5,)), ("variance_of_volume", (5,)), ("influence_outlier", (5, 1.0))])
@pytest.mark.parametrize("metric", ["manhattan", "chebyshev"])
@pytest.mark.parametrize("dtype, powers", [(np.float64, (-1072, -1070, -1050, -1030, 1000, 1014)),
                                           (np.float32, (-145, -140, -130, -126, 118))])
def test_scores_beside_a_far_row_at_exact_subnormal_distances_are_those_at_1x(name, args, metric, dtype, powers):
    def run(y):
        fn = getattr(_vorq, f"{name}_{SUFFIX[dtype]}")
        return fn(y, *args, distance=metric, index=vp_tree(y, metric))[0]
    x = FAR_ROW.astype(dtype)
    want = run(x)
    assert np.argmax(want) == 79 and len(np.unique(want)) > 50
    for p in powers:
        np.testing.assert_array_equal(run(x * dtype(2.0 ** p)), want, err_msg=f"2^{p}")


def exact_lof(x, krefer, kreach, reach):
    """LOF's definition in exact rationals over manhattan distances of the
    data's exact values: densities over the first kreach neighbours (with
    reachability distances or plain ones), their mean over the first krefer
    compared with the point's own; rounded to the data's type."""
    rows = [[Fraction(float(v)) for v in row] for row in x]
    n = len(rows)
    dist = [[sum(abs(a - b) for a, b in zip(rows[p], rows[o])) for o in range(n)] for p in range(n)]
    ids = [sorted((o for o in range(n) if o != p), key=lambda o: (dist[p][o], o))[:max(krefer, kreach)]
           for p in range(n)]
    kd = [dist[o][ids[o][kreach - 1]] for o in range(n)]
    density = [kreach / sum(max(dist[p][o], kd[o]) if reach else dist[p][o] for o in ids[p][:kreach])
               for p in range(n)]
    scores = [sum(density[o] for o in ids[p][:krefer]) / krefer / density[p] for p in range(n)]
    with np.errstate(over="ignore"):  # past the largest number: +inf
        return np.array([float(s) if s < 2 ** 1024 else INF for s in scores]).astype(x.dtype)


# One neighbour 2^126 (float64: 2^1022) times denser than the point: the
# sum of the neighbours' densities, taken in the unit of the point's own,
# passes the largest number (row 3 would score +inf) though their mean over
# the point's density fits. One binade further down the score itself does
# not.
@pytest.mark.parametrize("name, args, krefer_kreach_reach", [
    ("local_outlier_factor", (2,), (2, 2, True)),
    ("simplified_lof", (2,), (2, 2, False)),
    ("flexible_lof", (2, 2), (2, 2, True)),
    ("flexible_lof", (2, 1), (2, 1, True)),
])
@pytest.mark.parametrize("dtype, low", [(np.float32, -126), (np.float32, -127),
                                        (np.float64, -1022), (np.float64, -1023)])
def test_lof_forms_where_one_neighbour_is_far_denser(name, args, krefer_kreach_reach, dtype, low):
    x = np.array([0.0, 2.0 ** low, 2.0 ** (low + 1), -10.0, -16.0, -22.0], dtype)[:, None]
    got = call(name, x, *args, distance="manhattan", index=vp_tree(x, "manhattan"))[0]
    want = exact_lof(x, *krefer_kreach_reach)
    np.testing.assert_allclose(got, want, rtol=4 * np.finfo(dtype).eps)
    assert np.isfinite(got[3]) == (low in (-126, -1022))


@pytest.mark.parametrize("k", [5, 20])
def test_lof_equals_scikit_learn(k):
    rng = np.random.default_rng(SEED)
    x = np.concatenate([rng.normal(size=(400, 5)), rng.uniform(-6, 6, size=(20, 5))])
    scores, meta = call("local_outlier_factor", x, k)
    ref = -LocalOutlierFactor(n_neighbors=k, algorithm="kd_tree").fit(x).negative_outlier_factor_
    np.testing.assert_allclose(scores, ref, rtol=1e-8)
    assert meta["label"] == "LOF" and meta["baseline"] == 1.0


def test_meta_of_each_detector():
    x = np.random.default_rng(1).normal(size=(30, 2))
    want = {"local_outlier_factor": ("LOF", 1.0, INF), "simplified_lof": ("SimplifiedLOF", 0.0, INF),
            "flexible_lof": ("FlexibleLOF", 0.0, INF), "local_outlier_probabilities": ("LoOP", 0.0, 1.0),
            "influence_outlier": ("INFLO", 1.0, INF), "local_density_factor": ("LDF", 0.0, INF),
            "simple_kernel_density_lof": ("KDLOF", 0.0, INF), "kdeos": ("KDEOS", 0.0, INF),
            "dynamic_window_outlier_factor": ("DWOF", 0.0, INF)}
    args = {"flexible_lof": (3, 3), "local_outlier_probabilities": (3, 3.0), "influence_outlier": (3, 1.0),
            "local_density_factor": (3, 1.0, 0.1, "gaussian"), "simple_kernel_density_lof": (3, 1.0, "gaussian"),
            "kdeos": (2, 4), "dynamic_window_outlier_factor": (3, 2.0)}
    for name, (label, baseline, top) in want.items():
        _, meta = call(name, x, *args.get(name, (3,)))
        assert (meta["label"], meta["baseline"], meta["theoretical_maximum"], meta["ascending"]) == \
            (label, baseline, top, name == "dynamic_window_outlier_factor")


# ---------------------------------------------------------------- edges

ROW = np.array([[0.0, 0.0]])
DUPS = np.array([[0.0, 0.0], [0.0, 0.0], [3.0, 4.0]])   # A, B identical, C elsewhere
SAME = np.zeros((6, 2))
TWO = np.array([[0.0, 0.0], [3.0, 4.0]])
IDENTICAL = np.full((7, 4), 2.5)


@pytest.mark.parametrize("name, x, args, scores, lo_hi", [
    ("simplified_lof", ROW[:0], (3,), [], (0, 0)),
    ("simplified_lof", ROW, (3,), [1.0], (1, 1)),
    ("simplified_lof", DUPS, (0,), [1, 1, 1], (1, 1)),
    ("simplified_lof", DUPS, (1,), [1, 1, INF], (1, INF)),
    ("local_outlier_factor", ROW[:0], (3,), [], (0, 0)),
    ("local_outlier_factor", ROW, (3,), [1.0], (1, 1)),
    ("local_outlier_factor", DUPS, (1,), [1, 1, INF], (1, INF)),
    ("local_outlier_factor", SAME, (10,), [1] * 6, (1, 1)),
    ("flexible_lof", ROW, (2, 2), [1.0], (1, 1)),
    ("flexible_lof", DUPS, (0, 0), [1, 1, 1], (1, 1)),
    ("flexible_lof", DUPS, (0, 2), [1, 1, 1], (1, 1)),
    ("flexible_lof", DUPS, (2, 0), [1, 1, 1], (1, 1)),
    ("local_outlier_probabilities", ROW[:0], (3, 3.0), [], (0, 0)),
    ("local_outlier_probabilities", ROW, (3, 3.0), [0.0], (0, 0)),
    ("local_outlier_probabilities", SAME, (3, 3.0), [0] * 6, (0, 0)),
    ("local_outlier_probabilities", DUPS, (1, float("nan")), [0, 0, 0], (0, 0)),
    ("local_density_factor", ROW, (3, 1.0, 1.0, "gaussian"), [1.0], (1, 1)),
    ("local_density_factor", TWO, (1, 2.0, 1.0, "gaussian"), [0.5, 0.5], (0.5, 0.5)),
    ("local_density_factor", TWO, (4, 1.0, 1.0, "triangular"), [0, 0], (0, 0)),
    ("local_density_factor", SAME, (2, 1.0, 1.0, "cosine"), [1] * 6, (1, 1)),
    ("simple_kernel_density_lof", DUPS, (0, 1.0, "gaussian"), [1, 1, 1], (1, 1)),
    ("simple_kernel_density_lof", TWO, (1, 5.0, "epanechnikov"), [1, 1], (1, 1)),
    ("simple_kernel_density_lof", SAME, (3, 5.0, "biweight"), [1] * 6, (1, 1)),
    ("kdeos", ROW[:0], (2, 5), [], (0, 0)),
    ("kdeos", ROW, (2, 5), [0.5], (0.5, 0.5)),
    ("kdeos", DUPS, (3, 9), [0.5] * 3, (0.5, 0.5)),
    ("kdeos", SAME, (1, 3), [0.5] * 6, (0.5, 0.5)),
    # equal densities whose mean rounds away from them
    ("kdeos", IDENTICAL, (1, 3), [0.5] * 7, (0.5, 0.5)),
    ("kdeos", IDENTICAL, (1, 3, "gaussian", 3.0), [0.5] * 7, (0.5, 0.5)),
    ("kdeos", IDENTICAL, (1, 3, "uniform", 3.0), [0.5] * 7, (0.5, 0.5)),
    ("kdeos", IDENTICAL, (1, 3, "epanechnikov", 3.0), [0.5] * 7, (0.5, 0.5)),
    ("dynamic_window_outlier_factor", ROW[:0], (3, 1.5), [], (0, 0)),
    ("dynamic_window_outlier_factor", ROW, (3, 1.5), [0.0], (0, 0)),
    ("dynamic_window_outlier_factor", DUPS, (1, 1.5), [0, 0, 0], (0, 0)),
    ("dynamic_window_outlier_factor", SAME, (3, 1.5), [0] * 6, (0, 0)),
    ("dynamic_window_outlier_factor", DUPS, (2, float("nan")), [0, 0, 0], (0, 0)),
    ("influence_outlier", ROW[:0], (3, 1.0), [], (0, 0)),
    ("influence_outlier", ROW, (3, 1.0), [1.0], (1, 1)),
    ("influence_outlier", DUPS, (0, 1.0), [1, 1, 1], (1, 1)),
    ("influence_outlier", DUPS, (1, 2.0), [1, 1, INF], (1, INF)),
])
def test_edge_cases(name, x, args, scores, lo_hi):
    got, meta = call(name, x, *args)
    assert got.tolist() == scores
    assert (meta["minimum"], meta["maximum"]) == lo_hi


@pytest.mark.parametrize("name, args", [("local_outlier_factor", (0,)),
                                        ("local_outlier_probabilities", (0, 1.0))])
def test_k_zero_is_refused_where_there_is_no_result(name, args):
    for x in (ROW[:0], ROW, DUPS):
        with pytest.raises(ValueError, match="^k must be greater than 0$"):
            call(name, x, *args)


def test_kdeos_defaults_and_none():
    x = np.random.default_rng(6).normal(size=(50, 3))
    index = _vorq.build_kd_tree_f64(x)
    a = _vorq.kdeos_f64(x, 2, 6, distance="euclidean", index=index)[0]
    b = _vorq.kdeos_f64(x, 2, 6, "Gaussian", 0.0, 1.0, None, distance="euclidean", index=index)[0]
    np.testing.assert_array_equal(a, b)
    np.testing.assert_array_equal(a, _vorq.kdeos_f64(x, 2, 6, idim=0, distance="euclidean", index=index)[0])
    for kw in ("kernel", "min_bandwidth", "scale"):
        with pytest.raises(TypeError, match=f"argument '{kw}'"):
            _vorq.kdeos_f64(x, 2, 6, **{kw: None}, distance="euclidean", index=index)
    with pytest.raises(TypeError, match="distance"):  # a positional name is the kernel
        _vorq.kdeos_f64(x, 2, 6, "euclidean", index=index)


@pytest.mark.parametrize("kw, refusal", [
    *[({"scale": v}, "^scale must be positive and finite, got ") for v in (-1.0, 0.0, math.nan, INF, -INF)],
    *[({"min_bandwidth": v}, "^min_bandwidth must be non-negative and finite, got ")
      for v in (-1.0, math.nan, INF, -INF)],
])
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_kdeos_refuses_a_meaningless_scale_or_min_bandwidth(kw, refusal, dtype):
    # Taken as given, they would score every point 0.5, or act as no floor.
    fn = getattr(_vorq, f"kdeos_{SUFFIX[dtype]}")
    for x in (ROW[:0], TIES):
        x = x.astype(dtype)
        index = getattr(_vorq, f"build_kd_tree_{SUFFIX[dtype]}")(x)
        with pytest.raises(ValueError, match=refusal):
            fn(x, 2, 6, **kw, distance="euclidean", index=index)


def test_dwof_refuses_a_window_that_cannot_grow_and_ranks_inliers_high():
    x = np.random.default_rng(7).normal(size=(60, 2))
    index32 = _vorq.build_kd_tree_f32(x.astype(np.float32))
    for delta in (1.0, 0.5, -2.0, 1 + 1e-9):  # 1 + 1e-9 is 1 in float32
        with pytest.raises(ValueError, match="^delta must be greater than 1"):
            _vorq.dynamic_window_outlier_factor_f32(x.astype(np.float32), 5, delta, "euclidean", index=index32)
    rng = np.random.default_rng(8)
    y = np.concatenate([rng.normal(size=(200, 3)), rng.uniform(-9, 9, size=(10, 3))])
    scores, meta = call("dynamic_window_outlier_factor", y, 8, 1.2)
    assert meta["ascending"] is True
    assert scores[200:].mean() < np.percentile(scores[:200], 10)


# -------------------------------------------------------------- entries

X = np.random.default_rng(2).normal(size=(40, 3))
KD32 = _vorq.build_kd_tree_f32(X.astype(np.float32))


@pytest.mark.parametrize("name, args", [
    ("local_outlier_factor", (3,)), ("simplified_lof", (3,)), ("flexible_lof", (3, 2)),
    ("local_outlier_probabilities", (3, 1.0)), ("influence_outlier", (3, 1)),
])
def test_entry_index_checks(name, args):
    fn = getattr(_vorq, f"{name}_f64")
    with pytest.raises(TypeError):
        fn(X, *args, "euclidean", _vorq.build_kd_tree_f64(X))
    with pytest.raises(TypeError, match="argument 'index': the index holds float32"):
        fn(X, *args, "euclidean", index=KD32)
    if name != "influence_outlier":  # INFLO searches even a single point
        assert fn(X[:1], *args, "euclidean", index=KD32)[0].shape == (1,)
    assert fn(X[:0], *args, "euclidean", index=KD32)[0].shape == (0,)


def test_scores_do_not_depend_on_the_thread_count():
    code = """
        import hashlib, numpy as np, _vorq
        x = np.random.default_rng(4).normal(size=(800, 4))
        idx = _vorq.build_vp_tree_f64(x, seed=1)
        h = hashlib.sha256()
        for name, args in (("local_outlier_factor", (9,)), ("simplified_lof", (9,)),
                           ("flexible_lof", (9, 5)), ("local_outlier_probabilities", (9, 3.0)),
                           ("influence_outlier", (9, 1.0)), ("local_density_factor", (9, 1.0, 0.1, "gaussian")),
                           ("simple_kernel_density_lof", (9, 1.0, "gaussian")),
                           ("dynamic_window_outlier_factor", (9, 2.0))):
            h.update(getattr(_vorq, name + "_f64")(x, *args, "euclidean", index=idx)[0].tobytes())
        h.update(_vorq.kdeos_f64(x, 3, 9, distance="euclidean", index=idx)[0].tobytes())
        print(h.hexdigest())
    """
    assert run_python(code, OMP_NUM_THREADS=1) == run_python(code, OMP_NUM_THREADS=8)


# Powers of two scale the distances of these metrics exactly, down to where
# r * A underflows (f64 below about 1e-162, f32 below 1e-19) and into the
# subnormals; the windows then start from the scaled smallest distance.
@pytest.mark.parametrize("dtype, scale", [(np.float64, 2.0 ** -1000), (np.float64, 2.0 ** -560),
                                          (np.float32, 2.0 ** -70), (np.float32, 2.0 ** -100)])
@pytest.mark.parametrize("metric", ["manhattan", "chebyshev"])
def test_dwof_does_not_depend_on_the_scale_of_tiny_data(dtype, scale, metric):
    def run(x):
        index = getattr(_vorq, f"build_vp_tree_{SUFFIX[dtype]}")(x, metric)
        return call("dynamic_window_outlier_factor", x, 4, 1.25, distance=metric, index=index)[0]
    x = np.random.default_rng(11).integers(0, 40, size=(40, 2)).astype(dtype)
    np.testing.assert_array_equal(run(x * dtype(scale)), run(x))


@pytest.mark.parametrize("x", [np.array([[1.0], [2.0], [4.0], [8.0]]) * 5e-324,   # windows stuck in the subnormals
                               np.array([[1.0], [2.0], [4.0], [8.0]]) * 1e-300])
@pytest.mark.parametrize("metric", ["manhattan", "chebyshev", "jensen_shannon", "jeffrey"])
def test_dwof_ends_where_no_window_can_grow(x, metric):
    scores, meta = call("dynamic_window_outlier_factor", x, 2, 1.1, distance=metric,
                        index=_vorq.build_vp_tree_f64(x, metric))
    assert np.isfinite(scores).all() and meta["minimum"] >= 0


def stray_rows(kind):
    x = np.random.default_rng(SEED).normal(size=(80, 3))
    x[:4] *= 5
    if kind == "duplicates":
        x[40:60] = x[:20]
    elif kind == "two far rows":
        x[7, 1], x[30, 2] = 1e12, -1e8
    elif kind == "sentinel group":
        x[::7, 0] = 1e4
    else:
        x[7, 1] = float(kind)
    return x


# Iterations in which no window reaches another cluster are taken without
# their searches: they must add what the searches would, and the first one
# that merges must still be found, far rows and groups of them included.
@pytest.mark.parametrize("kind", ["duplicates", "1e3", "1e20", "1e200", "two far rows", "sentinel group"])
@pytest.mark.parametrize("delta", [1.05, 1.3, 2.0])
def test_dwof_with_stray_rows_matches_its_transcription(kind, delta):
    x = stray_rows(kind)
    with np.errstate(over="ignore"):  # the windows pass the largest number
        want = np_dwof(x, 5, delta)
    for build in (_vorq.build_vp_tree_f64, _vorq.build_cover_tree_f64, _vorq.build_kd_tree_f64):
        np.testing.assert_allclose(call("dynamic_window_outlier_factor", x, 5, delta, index=build(x))[0],
                                   want, rtol=1e-12, err_msg=build.__name__)


def test_dwof_refuses_a_nan_point_instead_of_growing_its_windows():
    # A NaN row never merges, so the windows would grow until they
    # overflow: it is refused before any window grows.
    x = np.random.default_rng(SEED).normal(size=(150, 3))
    x[:5] *= 6
    with_nan = np.vstack([x, np.full((1, 3), np.nan)])
    with pytest.raises(ValueError, match="^data must contain only finite values, found nan at row 150, column 0$"):
        call("dynamic_window_outlier_factor", with_nan, 6, 1.3, index=_vorq.build_vp_tree_f64(with_nan))


# Subnormal k-distances overflow 1 / d, huge ones leave it subnormal; the
# score is a mean of ratios of k-distances and does not depend on the scale.
@pytest.mark.parametrize("scale", [2.0 ** -1070, 2.0 ** -1040])
@pytest.mark.parametrize("m", [1.0, 0.6])
def test_inflo_does_not_depend_on_the_scale(scale, m):
    x = np.random.default_rng(12).integers(0, 30, size=(80, 2)).astype(float)
    def run(x):
        return call("influence_outlier", x, 5, m, distance="manhattan", index=_vorq.build_vp_tree_f64(x, "manhattan"))[0]
    np.testing.assert_allclose(run(x * scale), run(x), rtol=1e-13)


def draw_with_far_rows(far, dtype=np.float64, shift=0.0, rows=(3,)):
    """40 normal rows in 2-d (the third draw of seed 1) plus `shift`, the
    given rows set to (far, far), (-far, far), ...: under "euclidean" a far
    row's distances come out +inf where their squares pass the largest
    number."""
    rng = np.random.default_rng(1)
    rng.normal(size=(40, 2))
    rng.normal(size=(40, 2))
    x = rng.normal(size=(40, 2)) + shift
    for j, row in enumerate(rows):
        x[row] = (far if j % 2 == 0 else -far, far)
    return x.astype(dtype)


# A k-distance of +inf counts in every influence space that holds it,
# adding its reciprocal 0: the rows the far row lists score below their
# score over the finite members alone (in the first case rows 0 and 1 score
# 0.9944 and 0.7205, not 1.3258 and 0.9006). A row whose own k-distance and whole influence space are +inf
# has ratios of +inf to +inf only, which score as alike: 1 (not +inf).
@pytest.mark.parametrize("x, k, m, pinned", [
    pytest.param(draw_with_far_rows(1.5e308), 2, 1.0, {0: 0.99436814, 1: 0.72047341, 3: INF}, id="far row"),
    pytest.param(draw_with_far_rows(1.5e308, shift=1e6), 2, 1.0, {3: INF}, id="far row, shifted 1e6"),
    pytest.param(draw_with_far_rows(1e20, np.float32), 2, 1.0, {0: 0.99436814, 1: 0.72047341, 3: INF},
                 id="far row, float32"),
    pytest.param(draw_with_far_rows(1e20, np.float32, 100.0), 2, 1.0, {3: INF}, id="far row, float32 shifted 100"),
    pytest.param(np.arange(6.0)[:, None] * 2e154, 1, 2.0, dict.fromkeys(range(6), 1.0), id="every row far"),
    pytest.param((np.arange(6.0)[:, None] * 2e19).astype(np.float32), 1, 2.0, dict.fromkeys(range(6), 1.0),
                 id="every row far, float32"),
])
def test_inflo_counts_infinite_k_distances(x, k, m, pinned):
    got = call("influence_outlier", x, k, m, index=vp_tree(x, "euclidean"))[0]
    np.testing.assert_allclose(got, np_inflo(x, k, m), rtol=1e-12 if x.dtype == np.float64 else 1e-6)
    np.testing.assert_allclose(got[list(pinned)], list(pinned.values()), rtol=1e-6)


# A far row's distance sums are +inf at every size, so its bandwidth is
# infinite: its kernel adds 0 to every density in its list (every row, all
# tied at +inf), its own too, and the other rows score as they do without
# it, bit for bit.
@pytest.mark.parametrize("x, far", [
    pytest.param(draw_with_far_rows(1.5e308), [3], id="f64"),
    pytest.param(draw_with_far_rows(1e200), [3], id="f64, 1e200"),
    pytest.param(draw_with_far_rows(1.5e308, shift=1e6), [3], id="f64 shifted 1e6"),
    pytest.param(draw_with_far_rows(1.5e308, rows=(3, 17)), [3, 17], id="f64, two far rows"),
    pytest.param(draw_with_far_rows(1e20, np.float32), [3], id="f32"),
    pytest.param(draw_with_far_rows(1e20, np.float32, 100.0), [3], id="f32 shifted 100"),
])
@pytest.mark.parametrize("args", [(2, 5), (1, 8, "gaussian", 0.1, 2.0)])
def test_kdeos_row_at_an_infinite_distance_adds_nothing(x, far, args):
    rest = np.delete(np.arange(len(x)), far)
    got = call("kdeos", x, *args, index=vp_tree(x, "euclidean"))[0]
    alone = call("kdeos", x[rest], *args, index=vp_tree(x[rest], "euclidean"))[0]
    np.testing.assert_array_equal(got[rest], alone)


def test_ctrl_c_ends_slowly_growing_windows():
    run = ctrl_c("x = np.random.default_rng(0).normal(size=(300, 2))\nindex = _vorq.build_kd_tree_f64(x)",
                 '_vorq.dynamic_window_outlier_factor_f64(x, 5, 1 + 1e-9, "euclidean", index=index)', delay=0.5)
    assert run.prompt, run
