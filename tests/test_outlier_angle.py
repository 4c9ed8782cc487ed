"""Angle, subspace and correlation detectors: ABOD, FastABOD, LB-ABOD, SOD
and COP against NumPy transcriptions of their definitions, against PyOD
where the algorithms agree, their edge cases and option errors as tables,
and thread-count independence."""
import os
import re
import sys
from decimal import Decimal, localcontext
from fractions import Fraction

import numpy as np
import pytest
from scipy.special import gammainc
from scipy.stats import spearmanr
from sklearn.metrics import roc_auc_score
from sklearn.neighbors import NearestNeighbors

import _vorq
from conftest import ctrl_c, run_python

INF = float("inf")
SUFFIX = {np.float32: "f32", np.float64: "f64"}
DEGREE = {"linear": 1, "poly2": 2, "poly3": 3}


def fn(name, x):
    return getattr(_vorq, f"{name}_{SUFFIX[x.dtype.type]}")


def kd(x):
    if x.shape[1] == 0:  # a kd-tree needs a dimension
        return fn("build_vp_tree", x)(x, seed=1)
    return fn("build_kd_tree", x)(x)


def data(n, d=3, seed=0):
    return np.random.default_rng(seed).normal(size=(n, d))


def grid_blobs(n=40, d=3, seed=11):
    """Two blobs and four strays on a 2^-10 grid, so that every copy scaled
    by a power of two is exact."""
    rng = np.random.default_rng(seed)
    x = np.concatenate([rng.normal(size=(n // 2, d)), 4 + rng.normal(size=(n - n // 2 - 4, d)),
                        rng.uniform(-8, 12, size=(4, d))])
    return np.round(x * 1024) / 1024


def neighbours(x, k, include_self=False):
    """k nearest rows of every row (distinct continuous data: no ties)."""
    if k == 0:
        return np.zeros((len(x), 0), dtype=int)
    ids = NearestNeighbors(n_neighbors=k + 1).fit(x).kneighbors(x, return_distance=False)
    if include_self:
        return ids[:, :k]
    return np.array([[j for j in row if j != i][:k] for i, row in enumerate(ids)])


# ---------------------------------------------------------- transcriptions

def np_angle_variance(kmat, a, cands):
    kaa = kmat[a, a]
    c = np.array([g for g in cands if g != a], dtype=int)
    d2 = kaa + kmat[c, c] - 2 * kmat[a, c]
    c, d2 = c[d2 > 0], d2[d2 > 0]
    if len(c) < 2:
        return INF
    i, j = np.triu_indices(len(c), 1)
    inv = 1 / (d2[i] * d2[j])
    x = inv * (kmat[c[i], c[j]] - kmat[a, c[i]] - kmat[a, c[j]] + kaa)
    w = np.sqrt(inv)
    mean = (w * x).sum() / w.sum()
    v = (w * (x - mean) ** 2).sum() / w.sum()
    return v if v > 0 else INF


def kernel_matrix(x, kernel):
    return (x @ x.T) ** DEGREE[kernel]


def np_abod(x, kernel):
    k = kernel_matrix(x, kernel)
    return np.array([np_angle_variance(k, a, range(len(x))) for a in range(len(x))])


def np_fast_abod(x, k, kernel):
    km, ids = kernel_matrix(x, kernel), neighbours(x, k)
    return np.array([np_angle_variance(km, a, ids[a]) for a in range(len(x))])


def np_lb_abod(x, k, l, kernel="linear"):
    km, n = kernel_matrix(x, kernel), len(x)
    lb = np.full(n, INF)
    kk = min(k, n - 1)
    for a in range(n):
        others = np.array([b for b in range(n) if b != a])
        d = km[a, a] + km[others, others] - 2 * km[a, others]
        pos = d > 0
        s1, s2 = np.sqrt(1 / d[pos]).sum(), (1 / d[pos]).sum()
        order = others[np.argsort(d, kind="stable")][:kk]
        if kk < 2 or s1 * s1 <= 0:
            continue
        t0 = t1 = t2 = 0.0
        for i in range(kk):
            for j in range(i + 1, kk):
                b, c = order[i], order[j]
                db, dc = km[a, a] + km[b, b] - 2 * km[a, b], km[a, a] + km[c, c] - 2 * km[a, c]
                if db <= 0 or dc <= 0:
                    continue
                om = 1 / (db * dc)
                v = (km[b, c] - km[a, b] - km[a, c] + km[a, a]) * om
                t2 += v * v * np.sqrt(om)
                t1 += v * np.sqrt(om)
                t0 += om
        q = s1 * s1
        m = (2 * t1 + s2 * s2 - 2 * t0) / q
        lb[a] = 2 * t2 / q - m * m
    scores, top = lb.copy(), []
    cap = min(n, l)
    for a in np.argsort(lb, kind="stable") if cap else []:
        if len(top) == cap and lb[a] > max(top):
            break
        scores[a] = np_angle_variance(km, a, range(n))
        if len(top) < cap:
            top.append(scores[a])
        elif max(top) > scores[a]:
            top[top.index(max(top))] = scores[a]
    return lb, scores


def np_sod(x, k, alpha):
    n = len(x)
    kk = min(k, n - 1)
    if kk == 0:
        return np.zeros(n)
    ids = neighbours(x, kk, include_self=True)
    out = np.zeros(n)
    for i in range(n):
        shared = sorted(((-len(set(ids[i]) & set(ids[u])), u) for u in range(n) if u != i))
        if len(shared) > kk:
            t = shared[kk - 1][0]
            shared = [p for p in shared if p[0] <= t]
        ref = x[[u for _, u in shared]]
        mean, var = ref.mean(0), ref.var(0)
        sub = var < var.mean() * alpha
        dist = ((x[i] - mean)[sub] ** 2).sum()
        out[i] = np.sqrt(dist) / sub.sum() if sub.any() and dist > 0 else 0.0
    return out


def gamma_fit(v):
    mean = v.mean()
    s = np.log(mean) - np.log(v).mean()
    a = (3 - s + np.sqrt((s - 3) ** 2 + 24 * s)) / (12 * s) if s > 0 else 1.0
    return a, a / mean


def np_cop(x, k, expect, dist="chi2"):
    n, d = x.shape
    kk = min(k, n - 1)
    ids = neighbours(x, kk)
    out = np.zeros(n)
    for i in range(n):
        if kk < 2:
            continue
        nb = x[ids[i]]
        mu = nb.mean(0)
        y = nb - mu
        lam, vec = np.linalg.eigh(y.T @ y / len(nb))
        order = np.argsort(-lam, kind="stable")
        lam, vec = np.maximum(lam[order], 1e-12), vec[:, order]
        cum = np.cumsum((vec.T @ (x[i] - mu)) ** 2 / lam)
        shape, rate = np.arange(1, d + 1) / 2, np.full(d, 0.5)
        if dist == "gamma":
            w = np.cumsum((y @ vec) ** 2 / lam, axis=1)
            s = min(len(nb), max(1, int(np.floor(0.85 * len(nb)))))
            for j in range(d):
                v = np.sort(w[:, j])[:s]
                v = v[(v > 0) & np.isfinite(v)]
                shape[j], rate[j] = gamma_fit(v) if len(v) else (1.0, 0.5)
        p = 1 - np.where(cum <= 0, 0.0, gammainc(shape, rate * cum))
        pmin = p.min()
        out[i] = np.clip((1 - pmin) * expect / (pmin + expect), 0, 1)
    return out


# ------------------------------------------------------------- agreement

X = data(24, 3)


@pytest.mark.parametrize("kernel", ["linear", "poly2", "poly3"])
def test_abod_and_fast_abod_match_their_transcription(kernel):
    got = _vorq.angle_based_outlier_detection_f64(X, kernel, distance="euclidean")[0]
    np.testing.assert_allclose(got, np_abod(X, kernel), rtol=1e-9)
    got = _vorq.fast_angle_based_outlier_detection_f64(X, 8, kernel, distance="euclidean", index=kd(X))[0]
    np.testing.assert_allclose(got, np_fast_abod(X, 8, kernel), rtol=1e-9)
    # Every other point a neighbour: exact ABOD up to the order of the pairs.
    full = _vorq.fast_angle_based_outlier_detection_f64(X, 100, kernel, distance="euclidean", index=kd(X))[0]
    exact = _vorq.angle_based_outlier_detection_f64(X, kernel, distance="manhattan")[0]
    np.testing.assert_allclose(full, exact, rtol=1e-9)


def test_float32_abod_is_close_to_float64():
    x32 = X.astype(np.float32)
    got = _vorq.angle_based_outlier_detection_f32(x32, "linear", distance="euclidean")[0]
    assert got.dtype == np.float32
    np.testing.assert_allclose(got, np_abod(x32.astype(np.float64), "linear"), rtol=1e-3)


@pytest.mark.parametrize("k, l", [(5, 0), (5, 3), (4, 7), (1, 2), (30, 100)])
def test_lb_abod_matches_its_transcription(k, l):
    lb, expected = np_lb_abod(X, k, l)
    np.testing.assert_allclose(_vorq.lb_abod_f64(X, k, l, "euclidean")[0], expected, rtol=1e-8)
    got = _vorq.lb_abod_kernel_f64(X, k, l, "linear", distance="cosine")[0]
    np.testing.assert_allclose(got, expected, rtol=1e-8)
    if l == 0:
        np.testing.assert_allclose(got, lb, rtol=1e-8)


def test_lb_abod_takes_the_lower_row_among_equal_distances():
    # Row 0 has row 1 nearest and rows 2, 3 and 4 at distance 1: its second
    # neighbour is row 2. Taking row 4 instead gives -0.6756 for -1.9183.
    x = np.array([[0, 0], [0.5, 0.1], [1, 0], [0, 1], [-1, 0], [3, 3], [-2, 5], [4, -1]], dtype=float)
    lb = np_lb_abod(x, 2, 0)[0]
    got = _vorq.lb_abod_f64(x, 2, 0, "euclidean")[0]
    np.testing.assert_allclose(got, lb, rtol=1e-12)
    assert got[0] == pytest.approx(-1.9183, abs=1e-4)


@pytest.mark.parametrize("kernel", ["linear", "poly2", "poly3"])
def test_lb_abod_refining_every_point_is_exact_abod(kernel):
    got = _vorq.lb_abod_kernel_f64(X, 5, len(X), kernel, distance="euclidean")[0]
    exact = _vorq.angle_based_outlier_detection_f64(X, kernel, distance="euclidean")[0]
    np.testing.assert_array_equal(got, exact)
    got = _vorq.lb_abod_kernel_f64(X, 5, len(X), distance="euclidean")[0]
    np.testing.assert_array_equal(got, _vorq.angle_based_outlier_detection_f64(X, distance="euclidean")[0])


@pytest.mark.parametrize("k, alpha", [(5, 0.8), (8, 1.1), (1, 0.8), (3, 2.0), (40, 1.0)])
def test_sod_matches_its_transcription(k, alpha):
    x = data(30, 4, seed=2)
    got = _vorq.subspace_outlier_degree_f64(x, k, alpha, "euclidean", index=kd(x))[0]
    np.testing.assert_allclose(got, np_sod(x, k, alpha), rtol=1e-10, atol=1e-14)


def exact_sod(x, k, alpha):
    """SOD in rationals, every sum exact, the square root rounded once; the
    neighbour lists by the manhattan distances as doubles give them (ties by
    row, every row tied with the k-th kept, each row in its own list): a
    far row's distances to all others tie, and a tie past the k-th entry
    whose rows lie within 2^-26 of its distance of one another, not all
    copies, is the rounding's, left out of the list."""
    n, d = x.shape
    kk = min(k, n - 1)
    rows = [[Fraction(v) for v in r] for r in x.tolist()]
    ids = []
    table = np.abs(x[:, None, :] - x[None, :, :]).sum(axis=2)
    for a in table:
        dist = sorted(zip(a.tolist(), range(n)))
        far = dist[kk - 1][0]
        ids.append({j for dd, j in dist if dd <= far})
        tied = [j for dd, j in dist if dd == far]
        spread = table[tied[0], tied].max()
        if len(ids[-1]) > kk and 0 < spread <= far * 2.0 ** -26:
            ids[-1] -= set(tied)
    out = []
    for i in range(n):
        shared = sorted((-len(ids[i] & ids[u]), u) for u in range(n) if u != i)
        if len(shared) > kk:
            shared = [p for p in shared if p[0] <= shared[kk - 1][0]]
        ref = [rows[u] for _, u in shared]
        mean = [sum(col) / len(ref) for col in zip(*ref)]
        var = [sum((v - m) ** 2 for v in col) / len(ref) for col, m in zip(zip(*ref), mean)]
        tau = sum(var) / d * Fraction(alpha)
        sub = [j for j in range(d) if var[j] < tau]
        dist = sum((rows[i][j] - mean[j]) ** 2 for j in sub)
        if not sub or dist == 0:
            out.append(0.0)
            continue
        with localcontext() as ctx:
            ctx.prec = 60
            out.append(float((Decimal(dist.numerator) / Decimal(dist.denominator)).sqrt() / len(sub)))
    return np.array(out)


def far_value(spread=1.0):
    x = np.random.default_rng(5).normal(0, 1, (60, 3)) * [spread, 1.0, 1.0]
    x[59, 0] = 1e170  # a sentinel left in the data
    return x


def columns_apart():
    rng = np.random.default_rng(5)
    return np.c_[rng.normal(0, 10, 60) * 2.0 ** 270, rng.normal(0, 1, 60) * 2.0 ** -270]


# Float64 only: float32 coordinates span too few binades for their squares
# to leave the double range in which the sums run.
@pytest.mark.parametrize("x", [pytest.param(far_value(), id="one far value"),
                               # The far row's own reference set varies too
                               # much along its far coordinate for it to count.
                               pytest.param(far_value(10.0), id="one far value, its column wide"),
                               pytest.param(columns_apart(), id="columns 2^540 apart")])
def test_sod_of_data_spanning_many_binades_is_exact(x):
    got = _vorq.subspace_outlier_degree_f64(x, 6, 1.1, "manhattan", index=_vorq.build_vp_tree_f64(x, "manhattan"))[0]
    want = exact_sod(x, 6, 1.1)
    assert (want > 0).all() and np.isfinite(want).all()
    np.testing.assert_allclose(got, want, rtol=1e-12, atol=0)


@pytest.mark.parametrize("k, d, expect, dist", [
    (10, 3, 0.1, "chi2"), (15, 4, 0.5, "GAMMA"), (6, 2, 0.1, "gamma"), (3, 4, 0.1, "chi2"),
    (2, 1, 0.2, "Chi-Squared"), (40, 3, 0.1, "gamma"),
])
def test_cop_matches_eigh_and_gammainc(k, d, expect, dist):
    x = data(35, d, seed=3)
    got = _vorq.correlation_outlier_probabilities_f64(x, k, expect, dist, "euclidean", index=kd(x))
    np.testing.assert_allclose(got[0], np_cop(x, k, expect, dist.lower()), rtol=1e-8, atol=1e-8)
    assert got[1]["label"] == "COP" and got[1]["theoretical_maximum"] == 1.0
    x32 = x.astype(np.float32)
    got32 = _vorq.correlation_outlier_probabilities_f32(x32, k, expect, dist, "euclidean", index=kd(x32))[0]
    x64 = x32.astype(np.float64)  # the same values: the same 64-bit score, rounded once
    wide = _vorq.correlation_outlier_probabilities_f64(x64, k, expect, dist, "euclidean", index=kd(x64))[0]
    np.testing.assert_array_equal(got32, wide.astype(np.float32))


# ------------------------------------------------------------------ peers

def planted(n=150, d=4, outliers=8, seed=5):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, d))
    x[:outliers] = rng.uniform(4, 6, size=(outliers, d)) * rng.choice([-1, 1], size=(outliers, d))
    y = np.zeros(n)
    y[:outliers] = 1
    return x, y


def test_abod_and_fast_abod_rank_like_pyod():
    pyod_abod = pytest.importorskip("pyod.models.abod")
    x = data(50, 3, seed=7)
    ours = _vorq.angle_based_outlier_detection_f64(x, "linear", distance="euclidean")[0]
    theirs = -pyod_abod.ABOD(method="default").fit(x).decision_scores_
    finite = np.isfinite(ours)
    assert spearmanr(ours[finite], theirs[finite]).statistic >= 0.95
    k = 10
    ours = _vorq.fast_angle_based_outlier_detection_f64(x, k, "linear", distance="euclidean", index=kd(x))[0]
    theirs = -pyod_abod.ABOD(method="fast", n_neighbors=k + 1).fit(x).decision_scores_
    finite = np.isfinite(ours)
    assert spearmanr(ours[finite], theirs[finite]).statistic >= 0.95


def sod_planted():
    """Inliers vary little in the last two columns; the outliers stray there."""
    rng = np.random.default_rng(6)
    x = rng.normal(size=(200, 5)) * [1, 1, 1, 0.05, 0.05]
    x[:10, 3:] = rng.uniform(0.4, 0.8, size=(10, 2)) * rng.choice([-1, 1], size=(10, 2))
    y = np.zeros(len(x))
    y[:10] = 1
    return x, y


def test_sod_finds_planted_outliers_as_pyod_does():
    pytest.importorskip("pyod")
    x, y = sod_planted()
    ours = _vorq.subspace_outlier_degree_f64(x, 20, 0.8, "euclidean", index=kd(x))[0]
    # PyOD's SOD in plain Python: compiling it would take longer than the test.
    theirs = float(run_python("""
        import numpy as np
        from pyod.models.sod import SOD
        from sklearn.metrics import roc_auc_score
        from test_outlier_angle import sod_planted
        x, y = sod_planted()
        print(roc_auc_score(y, SOD(n_neighbors=20, ref_set=10, alpha=0.8).fit(x).decision_scores_))
    """, NUMBA_DISABLE_JIT=1,
                                  PYTHONPATH=os.pathsep.join([os.path.dirname(__file__), *sys.path])))
    assert roc_auc_score(y, ours) >= 0.95 and theirs >= 0.95


def test_outliers_score_as_the_flag_says():
    x, y = planted(n=80)
    for name, scores in [
        ("abod", _vorq.angle_based_outlier_detection_f64(x, "linear", distance="euclidean")),
        ("lbabod", _vorq.lb_abod_f64(x, 10, 10, "euclidean")),
        ("cop", _vorq.correlation_outlier_probabilities_f64(x, 15, 0.1, "chi2", "euclidean", index=kd(x))),
    ]:
        s = scores[0] if not scores[1]["ascending"] else -scores[0]
        assert roc_auc_score(y, s) >= 0.9, name


# ------------------------------------------------------------ edge cases

def run(name, x, *args):
    idx = kd(x)
    f = fn(name, x)
    if name == "angle_based_outlier_detection":
        return f(x, *args, distance="euclidean")
    if name in ("lb_abod",):
        return f(x, *args, "euclidean")
    if name == "lb_abod_kernel":
        return f(x, *args, distance="euclidean")
    if name == "fast_angle_based_outlier_detection":
        return f(x, *args, distance="euclidean", index=idx)
    return f(x, *args, "euclidean", index=idx)


SAME = np.ones((6, 2))
LINE4 = np.array([[0.0, 0], [1, 0.5], [3, -1], [-2, 2]])
EDGES = [
    ("angle_based_outlier_detection", np.zeros((0, 3)), (), []),
    ("angle_based_outlier_detection", data(3), (), [INF] * 3),
    ("angle_based_outlier_detection", np.zeros((5, 0)), (), [INF] * 5),
    ("angle_based_outlier_detection", SAME, ("linear",), [INF] * 6),
    ("fast_angle_based_outlier_detection", data(6), (2,), [INF] * 6),
    ("fast_angle_based_outlier_detection", data(2), (5,), [INF] * 2),
    ("fast_angle_based_outlier_detection", np.zeros((0, 2)), (3,), []),
    ("lb_abod", np.zeros((0, 2)), (3, 3), []),
    ("lb_abod", data(2), (3, 3), [INF] * 2),
    ("lb_abod", data(3), (3, 1), [INF] * 3),
    ("lb_abod", data(6), (1, 0), [INF] * 6),
    ("lb_abod", SAME, (3, 2), [INF] * 6),
    ("lb_abod_kernel", np.zeros((4, 0)), (3, 9), [INF] * 4),
    ("subspace_outlier_degree", np.zeros((0, 2)), (3, 0.8), []),
    ("subspace_outlier_degree", data(1), (3, 0.8), [0.0]),
    ("subspace_outlier_degree", data(6), (0, 0.8), [0.0] * 6),
    ("subspace_outlier_degree", data(6), (3, -1.0), [0.0] * 6),
    ("subspace_outlier_degree", np.zeros((5, 0)), (3, 0.8), [0.0] * 5),
    ("correlation_outlier_probabilities", np.zeros((0, 2)), (3, 0.1, "chi2"), []),
    ("correlation_outlier_probabilities", data(6), (1, 0.1, "chi2"), [0.0] * 6),
    ("correlation_outlier_probabilities", data(1), (3, 0.1, "gamma"), [0.0]),
    ("correlation_outlier_probabilities", np.zeros((5, 0)), (3, 0.1, "chi2"), [0.0] * 5),
    ("correlation_outlier_probabilities", SAME, (3, 0.1, "gamma"), [0.0] * 6),
]


@pytest.mark.parametrize("name, x, args, expected", EDGES)
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_edge_cases(name, x, args, expected, dtype):
    scores, meta = run(name, np.ascontiguousarray(x, dtype=dtype), *args)
    assert scores.dtype == dtype
    np.testing.assert_array_equal(scores, np.array(expected, dtype=dtype))
    if not np.isfinite(scores).any():
        assert meta["minimum"] == meta["maximum"] == 0.0


def test_abod_with_four_points_and_mixed_infinities():
    scores, meta = _vorq.angle_based_outlier_detection_f64(LINE4, "linear", distance="euclidean")
    assert np.all(np.isfinite(scores)) and np.all(scores > 0)
    x = np.vstack([data(6), data(1, seed=9)[[0] * 5]])  # five copies see only six others
    scores, meta = _vorq.angle_based_outlier_detection_f64(x, "linear", distance="euclidean")
    assert np.isfinite(scores[:6]).all() and np.isfinite(scores[6:]).all()
    scores, meta = _vorq.fast_angle_based_outlier_detection_f64(x, 6, "linear", distance="euclidean",
                                                                 index=kd(x))
    assert np.isinf(scores[6:]).all() and meta["maximum"] == INF
    assert meta["minimum"] == scores[np.isfinite(scores)].min()


@pytest.mark.parametrize("scale", [2.0 ** -60, 1.0, 2.0 ** 60], ids=["2^-60", "1", "2^60"])
@pytest.mark.parametrize("row", [[0.0, 0.0], [0.1, 0.2]], ids=["zeros", "rounded-mean"])
def test_cop_degenerate_neighbourhoods(scale, row):
    # Coinciding neighbours span no direction, whatever the unit: any
    # deviation from them is certain, none is none. Copies of [0.1, 0.2]
    # do not centre to zeros (their sum rounds); that is no spread either.
    x = np.vstack([np.tile(row, (7, 1)), np.add(row, 3.0)]) * scale
    for dist in ("chi2", "gamma"):
        scores = _vorq.correlation_outlier_probabilities_f64(x, 6, 0.1, dist, "euclidean", index=kd(x))[0]
        assert scores[7] == 1.0 and (scores[:7] == 0).all(), dist
    # expect 0: score 0, except 0/0 where the tail probability is 0.
    scores = _vorq.correlation_outlier_probabilities_f64(x, 6, 0.0, "chi2", "euclidean", index=kd(x))[0]
    assert np.isnan(scores[7]) and (scores[:7] == 0).all()


@pytest.mark.parametrize("dtype, powers", [(np.float32, (-40, -24, 24, 40)),
                                           (np.float64, (-480, -240, 240, 480))], ids=["f32", "f64"])
@pytest.mark.parametrize("k, dist", [(8, "chi2"), (8, "gamma"), (2, "chi2")], ids=["chi2", "gamma", "flat"])
def test_cop_scores_do_not_depend_on_the_unit(dtype, powers, k, dist):
    # "flat": two neighbours span one of three directions, so the other
    # eigenvalues are raised to the floor. A floor in data units, or the
    # solver's own rescaling of matrices far from 1, would move the scores.
    x = grid_blobs()

    def cop(power):
        y = (x * 2.0 ** power).astype(dtype)
        return fn("correlation_outlier_probabilities", y)(y, k, 0.1, dist, "euclidean", index=kd(y))[0]

    want = cop(0)
    assert want.max() > 0.5
    for power in powers:
        np.testing.assert_array_equal(cop(power), want, err_msg=f"data times 2^{power}")


ANGLE_CALLS = [  # name, arguments after the data, the kernel's degree
    ("angle_based_outlier_detection", ("linear",), 1), ("angle_based_outlier_detection", ("poly2",), 2),
    ("angle_based_outlier_detection", ("poly3",), 3), ("fast_angle_based_outlier_detection", (8, "poly2"), 2),
    ("lb_abod", (6, 0), 1), ("lb_abod", (6, 5), 1), ("lb_abod_kernel", (6, 5, "poly3"), 3),
]


@pytest.mark.parametrize("name, args, degree", ANGLE_CALLS)
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_angle_scores_scale_by_their_power_wherever_they_are_normal(name, args, degree, dtype):
    # Data 2^k x score 2^(-4 degree k) times x, exactly. Checked out to the
    # powers where the most extreme score leaves the normal numbers: the
    # statistic's sums (inverse cubes of squared distances) are formed in
    # each point's unit, so they do not leave the range before.
    x = grid_blobs()
    want = run(name, x.astype(dtype), *args)[0]
    size = np.log2(np.abs(want[np.isfinite(want) & (want != 0)]))
    info, step = np.finfo(dtype), 4 * degree
    lowest = int(np.floor((size.max() - np.log2(info.max)) / step)) + 1
    highest = int(np.floor((size.min() - np.log2(info.tiny)) / step))
    assert lowest < -2 and highest > 2
    for k in (lowest, -1, 1, highest):
        got = run(name, (x * 2.0 ** k).astype(dtype), *args)[0]
        np.testing.assert_array_equal(got, np.ldexp(want, -step * k), err_msg=f"data times 2^{k}")


# ------------------------------------------------------- one far value

def far_row(v, dtype=np.float64, n=60, d=3):
    """Standard normal rows with one far value in the last row, set after the
    cast (in float32 a value of float32)."""
    x = np.random.default_rng(5).normal(0, 1, (n, d)).astype(dtype)
    x[n - 1, 0] = v
    return x


def exact_angle_variance(x, a, cands, degree, digits=400):
    """The statistic's definition: kernel values and squared distances exact
    (rationals), the pairs' values, weights, mean and variance to `digits`
    significant digits, enough for a point far beyond its candidates, whose
    pair values agree to the inverse of its distance. A Decimal, or inf."""
    rows = [[Fraction(float(v)) for v in row] for row in np.asarray(x, dtype=np.float64)]
    memo = {}

    def k(i, j):
        if (i, j) not in memo:
            memo[i, j] = memo[j, i] = sum((p * q for p, q in zip(rows[i], rows[j])), Fraction(0)) ** degree
        return memo[i, j]

    kaa = k(a, a)
    kept = [(g, kaa + k(g, g) - 2 * k(a, g)) for g in cands if g != a]
    kept = [(g, d2) for g, d2 in kept if d2 > 0]
    with localcontext() as ctx:
        ctx.prec = digits
        dec = lambda f: Decimal(f.numerator) / Decimal(f.denominator)
        xs, ws = [], []
        pairs = [(kept[i], kept[j]) for i in range(len(kept)) for j in range(i + 1, len(kept))]
        for (b, db), (c, dc) in pairs:
            prod = dec(db * dc)
            xs.append(dec(k(b, c) - k(a, b) - k(a, c) + kaa) / prod)
            ws.append(1 / prod.sqrt())
        if not ws:
            return INF
        mean = sum(w * v for w, v in zip(ws, xs)) / sum(ws)
        var = sum(w * (v - mean) ** 2 for w, v in zip(ws, xs)) / sum(ws)
        return var if var > 0 else INF


def assert_definition(got, want, dtype, rtol):
    """A score of the element type against the definition's value: within
    rtol (and half the least subnormal number), positive wherever the value
    is at least the least subnormal number, 0 only below it."""
    tiny = Decimal(float(np.finfo(dtype).smallest_subnormal))
    got = Decimal(float(got))
    assert abs(got - want) <= Decimal(float(rtol)) * want + tiny / 2, (got, want)
    assert (got > 0) == (want >= tiny) or want < tiny, (got, want)


FAR = [(np.float64, v) for v in (1e20, 1e50, 1e70, 1e78, 1e150, 1e300)] + \
      [(np.float32, v) for v in (1e6, 1e8, 1e20, 1e38)]
RTOL = {np.float64: 1e-12, np.float32: 1e-5}


@pytest.mark.parametrize("dtype, v", FAR, ids=[f"{d.__name__}-{v:g}" for d, v in FAR])
@pytest.mark.parametrize("metric", ["euclidean", "manhattan", "chebyshev"])
@pytest.mark.parametrize("kernel", ["linear", "poly2"])
def test_fast_abod_with_one_far_value(dtype, v, metric, kernel):
    # The far row is in no ordinary row's 8 neighbours: their scores are
    # those of the ordinary rows alone, bit for bit. Its own, which falls as
    # v^-6 (linear) and v^-12 (poly2), is the least: the definition's value,
    # and 0 only where that is below the least subnormal number.
    x = far_row(v, dtype)
    index = fn("build_vp_tree", x)(x, metric)
    got = fn("fast_angle_based_outlier_detection", x)(x, 8, kernel, distance=metric, index=index)[0]
    ids = index.knn(x, x, metric, 8, True)[0]
    assert 59 not in ids[:59]
    alone = x[:59]
    want = fn("fast_angle_based_outlier_detection", x)(
        alone, 8, kernel, distance=metric, index=fn("build_vp_tree", x)(alone, metric))[0]
    np.testing.assert_array_equal(got[:59], want)
    assert_definition(got[59], exact_angle_variance(x, 59, ids[59], DEGREE[kernel]), dtype, RTOL[dtype])
    assert got[59] < got[:59].min()


FAR_EXACT = [(np.float64, 1e20), (np.float64, 1e150), (np.float32, 1e8), (np.float32, 1e30)]
EXACT_CALLS = [  # name, arguments after the data (l = 60 refines every point), kernel
    ("angle_based_outlier_detection", ("linear",), "linear"), ("angle_based_outlier_detection", ("poly2",), "poly2"),
    ("lb_abod", (8, 60), "linear"), ("lb_abod_kernel", (8, 60, "poly2"), "poly2"),
]


@pytest.mark.parametrize("dtype, v", FAR_EXACT, ids=[f"{d.__name__}-{v:g}" for d, v in FAR_EXACT])
@pytest.mark.parametrize("name, args, kernel", EXACT_CALLS, ids=[f"{c[0]}-{c[2]}" for c in EXACT_CALLS])
def test_exact_abod_with_one_far_value(dtype, v, name, args, kernel):
    # Every row sees the far one, whose pairs change an ordinary row's
    # variance by about 1/v: the scores of the ordinary rows alone to within
    # their rounding, and the definition's value for row 0 and the far row.
    x = far_row(v, dtype)
    got = run(name, x, *args)[0]
    alone = run(name, x[:59], *args)[0]
    np.testing.assert_allclose(got[:59], alone, rtol=4 * np.finfo(dtype).eps)
    every = range(60)
    assert_definition(got[0], exact_angle_variance(x, 0, every, DEGREE[kernel]), dtype, 1e3 * np.finfo(dtype).eps)
    assert_definition(got[59], exact_angle_variance(x, 59, every, DEGREE[kernel]), dtype, RTOL[dtype])
    assert got[59] < got[:59].min()


@pytest.mark.parametrize("dtype, v", FAR_EXACT, ids=[f"{d.__name__}-{v:g}" for d, v in FAR_EXACT])
@pytest.mark.parametrize("name, kernel", [("lb_abod", ()), ("lb_abod_kernel", ("poly2",))])
def test_lb_abod_bounds_with_one_far_value(dtype, v, name, kernel):
    # The far row adds terms of about 1/v to an ordinary row's bound (it is
    # in no ordinary row's 8 nearest): the bounds of the ordinary rows alone
    # (l = 0). With l = 5 every ordinary score is its bound or its exact
    # score, and the far row, whose bound comes before every positive one,
    # is refined: the least score.
    x = far_row(v, dtype)
    bounds = run(name, x, 8, 0, *kernel)[0]
    np.testing.assert_allclose(bounds[:59], run(name, x[:59], 8, 0, *kernel)[0], rtol=4 * np.finfo(dtype).eps)
    got = run(name, x, 8, 5, *kernel)[0]
    exact = run(name, x[:59], 8, 59, *kernel)[0]
    assert np.isfinite(got).all()
    near = lambda a, b: np.isclose(a, b, rtol=4 * np.finfo(dtype).eps, atol=0)
    assert (near(got[:59], bounds[:59]) | near(got[:59], exact)).all()
    assert got[59] < got[:59].min() and got[59] >= 0


def binades_apart(which):
    """Rows hundreds of binades apart: small rows, a far one and two copies of
    one farther still, and a zero row (its score is the definition's, 0 for
    the copies); or a zero row with two rows 2^330 closer to it than the
    rest, whose one pair outweighs all the others (their scores pass the
    largest number)."""
    if which == "far and farther":
        x = np.random.default_rng(2).normal(size=(8, 3)) * 1e-3
        x[5] = [1e49, 2e49, 5e49]
        x[6] = x[7] = [1e186, -1e186, 3e185]
        x[4] = 0
    else:
        x = np.random.default_rng(3).normal(size=(7, 4)) * 1e-6
        x[2] = 0
        x[5] *= 1e-99
        x[6] *= 1e-97
    return x


@pytest.mark.parametrize("which", ["far and farther", "one pair outweighs"])
@pytest.mark.parametrize("kernel", ["linear", "poly2"])
def test_abod_of_rows_many_binades_apart_is_the_definition(which, kernel):
    x = binades_apart(which)
    got = _vorq.angle_based_outlier_detection_f64(x, kernel, distance="euclidean")[0]
    for a in range(len(x)):
        want = exact_angle_variance(x, a, range(len(x)), DEGREE[kernel])
        if want > Decimal(float(np.finfo(np.float64).max)):
            assert got[a] == INF, a
        else:
            assert_definition(got[a], want, np.float64, 1e-9)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_poly2_abod_of_a_row_and_its_near_opposite_is_the_definition(dtype):
    # (x . y)^2 maps v and -v to one point: -v (1 + 1e-9) is then v's nearest
    # candidate, at a kernel distance near 0, which the expansion from the
    # differences to v (of length 2|v|) loses in its cancellation unless the
    # candidate is taken as v (1 + 1e-9). Without that, float64 erred by 1.0.
    x = np.random.default_rng(4).normal(size=(12, 3))
    x[11] = -x[10] * (1 + 1e-9)
    x = x.astype(dtype)
    got = fn("angle_based_outlier_detection", x)(x, "poly2", distance="euclidean")[0]
    rtol = {np.float64: 1e-9, np.float32: 1e-3}[dtype]
    for a in range(12):
        assert_definition(got[a], exact_angle_variance(x, a, range(12), 2, digits=60), dtype, rtol)


# ------------------------------------------------------ data far from 0

OFFSETS = [(np.float64, o) for o in (0, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e10, 1e12)] + \
          [(np.float32, o) for o in (0, 10, 1e2, 1e3, 1e4)]


def offset_tolerance(x, a, cands, degree):
    """The error that rounding the shifted rows already carries, for point a
    over `cands`: each coordinate of a row is known to eps |row| / 2, which
    moves a difference to a candidate by up to eps max|x| sqrt(d) relative to
    the nearest candidate's distance r. x = <u, v> / (|u|^2 |v|^2) moves by
    up to 4 such parts (2 per squared length, 1 per difference in the
    product, doubled for the cosine's own condition) and the variance of x by
    twice that; under (x . y)^p every factor of the kernel's difference is
    of the order of |row|^(p - 1) |u|, the same relative part. A floor of
    2^7 eps for the arithmetic's own rounding at offset 0."""
    eps = float(np.finfo(x.dtype).eps)
    y = x.astype(np.float64)
    r = min(np.linalg.norm(y[g] - y[a]) for g in cands if g != a)
    return 8 * eps * np.abs(y).max() * np.sqrt(x.shape[1]) / r + 2 ** 7 * eps


@pytest.mark.parametrize("dtype, offset", OFFSETS, ids=[f"{d.__name__}-{o:g}" for d, o in OFFSETS])
@pytest.mark.parametrize("kernel", ["linear", "poly2", "poly3"])
def test_angle_scores_of_data_far_from_the_origin_are_the_definition(dtype, offset, kernel):
    # The issue's rows moved away from 0: every score against the definition
    # in exact arithmetic on the rows as stored, within what the rows' own
    # rounding allows. Kernel values of the rows as given grow with the
    # offset while the angles do not; their cancellation cost float64 every
    # digit from an offset of 1e8 and float32 from 1e3 (scores inf or 0),
    # and in float64 a relative error of 0.02 at 1e6. Exact ABOD (and LB-ABOD
    # refining every point) over 12 of the rows, FastABOD over 29 (k 8, its
    # own neighbours).
    x = (np.random.default_rng(1).normal(size=(29, 3)) + offset).astype(dtype)
    index = fn("build_vp_tree", x)(x, "euclidean")
    ids = [[j for j in row if j != i][:8] for i, row in enumerate(index.knn(x, x, "euclidean", 9, True)[0])]
    fast = fn("fast_angle_based_outlier_detection", x)(x, 8, kernel, distance="euclidean", index=index)[0]
    small = x[:12]
    exact = fn("angle_based_outlier_detection", x)(small, kernel, distance="euclidean")[0]
    refined = fn("lb_abod_kernel", x)(small, 4, 12, kernel, distance="euclidean")[0]
    np.testing.assert_array_equal(refined, exact)
    for rows, scores, cands in ((x, fast, ids), (small, exact, [range(12)] * 12)):
        for a in range(len(rows)):
            want = exact_angle_variance(rows, a, cands[a], DEGREE[kernel], digits=40)
            assert want < INF
            assert_definition(scores[a], want, dtype, offset_tolerance(rows, a, cands[a], DEGREE[kernel]))


def issue_rows():
    """300 standard normal rows in 4 columns and, last, 10 outliers."""
    rng = np.random.default_rng(3)
    return np.vstack([rng.normal(size=(300, 4)), rng.normal(size=(10, 4)) * 4])


SHIFTED = [(np.float64, o) for o in (1e6, 1e7, 1e8, 1e10, 1e12)] + [(np.float32, o) for o in (1e2, 1e3, 1e4)]
# The linear kernel's angles are those of the rows' differences, which an
# offset does not move; those of (x . y)^p move with the origin (at a large
# offset they tend to the linear kernel's ranking), so the polynomial kernels
# are held to the definition on the shifted rows above instead.
RANKED = [("fast_angle_based_outlier_detection", (10, "linear")), ("angle_based_outlier_detection", ("linear",)),
          ("lb_abod", (10, 10)), ("lb_abod_kernel", (10, 10, "linear"))]


@pytest.mark.parametrize("dtype, offset", SHIFTED, ids=[f"{d.__name__}-{o:g}" for d, o in SHIFTED])
@pytest.mark.parametrize("name, args", RANKED, ids=[n for n, _ in RANKED])
def test_shifted_data_keep_their_ranking(dtype, offset, name, args):
    # The help's and the measurement notes' promise: rows of unit spread keep
    # their ranking up to an offset of 1e12 (float64) and 1e4 (float32)
    # (Spearman above 0.9999), where the rounding of the
    # shifted rows (1e-4 and 1e-3 of the spread) is all that moves a score.
    g = issue_rows()
    want = run(name, g.astype(dtype), *args)[0]
    got = run(name, (g + offset).astype(dtype), *args)[0]
    assert np.isfinite(got).all()
    assert spearmanr(got, want).statistic > 0.9999
    assert set(np.argsort(got, kind="stable")[:10]) == set(range(300, 310))


FLOAT_OFFSETS = (1e2, 1e4, 1e5, 1e6)


@pytest.mark.parametrize("offset", FLOAT_OFFSETS, ids=[f"{o:g}" for o in FLOAT_OFFSETS])
@pytest.mark.parametrize("name, args", [("lb_abod", ()), ("lb_abod_kernel", ("linear",))])
def test_float32_bounds_of_rows_far_from_the_origin(offset, name, args):
    # Under the dot product the bound is one of differences, which are exact
    # between the stored rows and between those rows less the offset: the
    # same bounds bit for bit, each the transcription's on the rows less the
    # offset. Formed in the rows' unit, a bound's pair terms (which grow
    # like Q^-3) pass the largest float at 1e6 and would put row 13, the
    # most inlying, at +inf, where the same rows less 1e6 give 6.7158594.
    x = (np.random.default_rng(11).normal(size=(60, 3)) + offset).astype(np.float32)
    less = (x.astype(np.float64) - offset).astype(np.float32)
    assert (less.astype(np.float64) + offset == x).all()
    got = run(name, x, 10, 0, *args)[0]
    assert np.isfinite(got).all()
    np.testing.assert_array_equal(got, run(name, less, 10, 0, *args)[0])
    want = np_lb_abod(less.astype(np.float64), 10, 0)[0]
    np.testing.assert_allclose(got, want, rtol=1e-3, atol=1e-4 * np.abs(want).max())


# ------------------------------------------------- the ranges the help gives

def notes_rows():
    """The rows of the measurement notes: unit spread, 5 outliers."""
    rng = np.random.default_rng(0)
    return np.vstack([rng.normal(0, 1, (195, 5)), rng.uniform(-8, 8, (5, 5))])


def normal_rows():
    return np.random.default_rng(0).standard_normal((60, 3))


SHARED = ("angle_based_outlier_detection", "fast_angle_based_outlier_detection", "lb_abod_kernel")
RANGES = [  # rows, functions, kernel, dtype, the powers of two the help gives
    (notes_rows, SHARED, "linear", np.float32, -32, 29), (notes_rows, SHARED, "poly2", np.float32, -16, 13),
    (notes_rows, SHARED, "poly3", np.float32, -10, 7), (notes_rows, SHARED, "linear", np.float64, -256, 261),
    (notes_rows, SHARED, "poly2", np.float64, -128, 129), (notes_rows, SHARED, "poly3", np.float64, -85, 84),
    (normal_rows, SHARED, "linear", np.float32, -31, 33), (normal_rows, SHARED, "poly2", np.float32, -15, 16),
    (normal_rows, SHARED, "poly3", np.float32, -10, 10), (normal_rows, SHARED, "linear", np.float64, -255, 265),
    (normal_rows, SHARED, "poly2", np.float64, -127, 132), (normal_rows, SHARED, "poly3", np.float64, -85, 87),
    (notes_rows, ("lb_abod",), None, np.float32, -33, 31), (notes_rows, ("lb_abod",), None, np.float64, -257, 262),
    (normal_rows, ("lb_abod",), None, np.float32, -31, 33), (normal_rows, ("lb_abod",), None, np.float64, -255, 265),
]
@pytest.mark.parametrize("rows, names, kernel, dtype, lo, hi", RANGES,
                         ids=[f"{r[0].__name__}-{r[1][0]}-{r[2]}-{r[3].__name__}" for r in RANGES])
def test_scores_keep_their_order_over_the_range_the_help_gives(rows, names, kernel, dtype, lo, hi):
    # Rows times 2^e: at both ends every score of every function the text
    # speaks for is positive, finite and in its order; one power of two
    # beyond either end, some score of one of them is not. k 10 and l 5.
    x = rows()

    def scores(name, e):
        y = np.ldexp(x, e).astype(dtype)
        args = {"angle_based_outlier_detection": (kernel,), "fast_angle_based_outlier_detection": (10, kernel),
                "lb_abod_kernel": (10, 5, kernel), "lb_abod": (10, 5)}[name]
        return run(name, y, *args)[0]

    def kept(e):
        return [bool(np.isfinite(s).all() and (s > 0).all() and (np.argsort(s, kind="stable") == order).all())
                for s, order in ((scores(name, e), orders[name]) for name in names)]

    orders = {name: np.argsort(scores(name, 0), kind="stable") for name in names}
    assert all(kept(lo)) and all(kept(hi))
    assert not all(kept(lo - 1)) and not all(kept(hi + 1))


def help_ranges(names):
    """The ranges of RANGES for functions `names`, in the order the help
    gives them: the measurement notes' rows, then the 60 normal rows; float32
    before float64; linear, poly2, poly3."""
    order = {notes_rows: 0, normal_rows: 1}, {np.float32: 0, np.float64: 1}, {"linear": 0, "poly2": 1, "poly3": 2}
    rows = [r for r in RANGES if r[1] == names]
    rows.sort(key=lambda r: (order[0][r[0]], order[1][r[3]], order[2].get(r[2], 0)))
    return [(lo, hi) for *_, lo, hi in rows]


HELPS = [(f"{n}_{t}", SHARED) for n in SHARED for t in ("f32", "f64")] + \
        [(f"lb_abod_{t}", ("lb_abod",)) for t in ("f32", "f64")]


@pytest.mark.parametrize("name, names", HELPS, ids=[h[0] for h in HELPS])
def test_the_help_gives_those_ranges(name, names):
    # Every "2^a to 2^b" of the help, in its order, is a range of the table
    # that the test above checks, and every range of the table is there.
    doc = " ".join(getattr(_vorq, name).__doc__.split())
    quoted = [(int(a), int(b)) for a, b in re.findall(r"2\^(-?\d+) to 2\^(-?\d+)", doc)]
    assert quoted == help_ranges(names)
    # The rows it speaks of are in the measurement notes, not the README.
    assert "docs/measurements.md" in doc and "README" not in doc


def test_meta():
    x = data(10)
    cases = [
        (_vorq.angle_based_outlier_detection_f64(x, distance="euclidean"), "ABOD", True, INF),
        (run("fast_angle_based_outlier_detection", x, 4), "FastABOD", True, INF),
        (_vorq.lb_abod_f64(x, 4, 2, "euclidean"), "LBABOD", True, INF),
        (_vorq.lb_abod_kernel_f64(x, 4, 2, distance="euclidean"), "LBABOD", True, INF),
        (run("subspace_outlier_degree", x, 4, 0.8), "SOD", False, INF),
        (run("correlation_outlier_probabilities", x, 4, 0.1, "chi2"), "COP", False, 1.0),
    ]
    for (scores, meta), label, ascending, top in cases:
        assert list(meta) == ["label", "ascending", "baseline", "minimum", "maximum",
                              "theoretical_minimum", "theoretical_maximum"]
        assert (meta["label"], meta["ascending"], meta["theoretical_maximum"]) == (label, ascending, top)
        assert meta["baseline"] == meta["theoretical_minimum"] == 0.0
        assert meta["minimum"] == np.nanmin(scores) and meta["maximum"] == np.nanmax(scores)


@pytest.mark.parametrize("name", ["lb_abod", "lb_abod_kernel"])
@pytest.mark.parametrize("rows, l", [(0, 0), (0, 3), (40, 0), (40, 3), (40, 40)])
def test_lb_abod_meta_bounds_every_score(name, rows, l):
    # Low scores are outliers whatever the size; without refinement (l = 0)
    # the scores are the lower bounds, mostly negative on this data.
    x = np.random.default_rng(0).normal(size=(rows, 3))
    args = (x, 5, l, "euclidean") if name == "lb_abod" else (x, 5, l, "linear")
    kw = {} if name == "lb_abod" else {"distance": "euclidean"}
    scores, meta = getattr(_vorq, f"{name}_f64")(*args, **kw)
    assert meta["ascending"] is True
    assert meta["theoretical_minimum"] == (-INF if l == 0 else 0.0)
    assert (scores >= meta["theoretical_minimum"]).all()
    if rows and l == 0:
        assert (scores < 0).any()


@pytest.mark.parametrize("call", ['_vorq.lb_abod_f64({}, 20, 10, "euclidean")',
                                  '_vorq.lb_abod_kernel_f64({}, 20, 10, distance="euclidean")'],
                         ids=["lb_abod", "lb_abod_kernel"])
def test_ctrl_c_stops_lb_abod(call):
    # Serial bounds, then exact statistics for every point refined: both
    # phases run to their end without polls. Seconds of work on one core,
    # so a call that ignored the signal would end long after it.
    run = ctrl_c("x = np.random.default_rng(0).normal(size=(int(1_500 * scale ** 0.5), 8))", call.format("x"),
                 f"{call.format('x[:30]')}[0].shape == (30,)", delay=0.2)
    assert run.prompt, run
    assert run.after == "True", run


# ---------------------------------------------------------------- errors

DIST_ERR = "unknown distance 'nope'"
KERNEL_ERR = r"unknown ABOD kernel 'rbf', valid values: poly2, poly3, linear"
X5 = data(5)
I5 = kd(X5)


@pytest.mark.parametrize("call, error, text", [
    (lambda: _vorq.angle_based_outlier_detection_f64(X5, "RBF", distance="euclidean"), ValueError, KERNEL_ERR),
    (lambda: _vorq.angle_based_outlier_detection_f64(X5, "RBF", distance="NOPE"), ValueError, DIST_ERR),
    (lambda: _vorq.angle_based_outlier_detection_f64(X5, None, distance="euclidean"), TypeError, "kernel"),
    (lambda: _vorq.angle_based_outlier_detection_f64(X5, "linear"), TypeError, "distance"),
    (lambda: _vorq.angle_based_outlier_detection_f32(X5, distance="euclidean"), TypeError, "data"),
    (lambda: _vorq.fast_angle_based_outlier_detection_f64(X5, 3, "rbf", distance="euclidean", index=I5),
     ValueError, KERNEL_ERR),
    (lambda: _vorq.fast_angle_based_outlier_detection_f64(X5, 3, "rbf", distance="nope", index=I5),
     ValueError, DIST_ERR),
    (lambda: _vorq.fast_angle_based_outlier_detection_f64(X5, -1, distance="euclidean", index=I5),
     OverflowError, None),
    (lambda: _vorq.lb_abod_f64(X5, 3, 2, "nope"), ValueError, DIST_ERR),
    (lambda: _vorq.lb_abod_f64(X5, 3, 2.5, "euclidean"), TypeError, "'l'"),
    (lambda: _vorq.lb_abod_f64(X5, 3, -2, "euclidean"), OverflowError, None),
    (lambda: _vorq.lb_abod_kernel_f64(X5, 3, 2, "Rbf", distance="nope"), ValueError, DIST_ERR),
    (lambda: _vorq.lb_abod_kernel_f64(X5, 3, 2, "Rbf", distance="euclidean"), ValueError, KERNEL_ERR),
    (lambda: _vorq.subspace_outlier_degree_f64(X5, 3, "a", "euclidean", index=I5), TypeError, "alpha"),
    (lambda: _vorq.subspace_outlier_degree_f64(X5, 3, 0.8, "nope", index=I5), ValueError, DIST_ERR),
    (lambda: _vorq.correlation_outlier_probabilities_f64(X5, 3, 0.1, " chi2", "euclidean", index=I5),
     ValueError, r"unknown COP distribution ' chi2', valid values are 'chi2' or 'gamma'"),
    (lambda: _vorq.correlation_outlier_probabilities_f64(X5, 3, 0.1, "GAUSS", "nope", index=I5),
     ValueError, DIST_ERR),
    (lambda: _vorq.correlation_outlier_probabilities_f64(X5, 3, 0.1, "GAUSS", "euclidean", index=I5),
     ValueError, "unknown COP distribution 'gauss'"),
    (lambda: _vorq.correlation_outlier_probabilities_f64(X5, 3, 0.1, 2, "euclidean", index=I5),
     TypeError, "dist"),
])
def test_errors(call, error, text):
    with pytest.raises(error, match=text):
        call()


def test_kernel_and_distance_names_fold_case():
    a = _vorq.angle_based_outlier_detection_f64(X, "POLY3", distance="L2")[0]
    b = _vorq.angle_based_outlier_detection_f64(X, "poly3", distance="cosine")[0]
    np.testing.assert_array_equal(a, b)
    a = _vorq.lb_abod_f64(X, 4, 3, "euclidean")[0]
    np.testing.assert_array_equal(a, _vorq.lb_abod_f64(X, 4, 3, "chebyshev")[0])


def test_scores_do_not_depend_on_the_thread_count():
    code = """
        import hashlib, numpy as np, _vorq
        x = np.random.default_rng(4).normal(size=(300, 4))
        idx = _vorq.build_vp_tree_f64(x, seed=1)
        h = hashlib.sha256()
        h.update(_vorq.angle_based_outlier_detection_f64(x[:80], distance="euclidean")[0].tobytes())
        h.update(_vorq.fast_angle_based_outlier_detection_f64(x, 9, distance="euclidean", index=idx)[0].tobytes())
        h.update(_vorq.subspace_outlier_degree_f64(x, 9, 0.8, "euclidean", index=idx)[0].tobytes())
        for dist in ("chi2", "gamma"):
            h.update(_vorq.correlation_outlier_probabilities_f64(x, 12, 0.1, dist, "euclidean", index=idx)[0].tobytes())
        print(h.hexdigest())
    """
    assert run_python(code, OMP_NUM_THREADS=1) == run_python(code, OMP_NUM_THREADS=4)


def test_ctrl_c_skips_the_rest_of_an_abod_run():
    run = ctrl_c("x = np.random.default_rng(0).normal(size=(int(1_200 * scale ** (1 / 3)), 3))",
                 '_vorq.angle_based_outlier_detection_f64(x, distance="euclidean")', delay=0.3)
    assert run.prompt, run
