"""Stochastic outlier selection: SOS against a NumPy transcription and PyOD,
kNN-SOS against SOS where both bind all points, ISOS against a reference
built on the LID estimates, edge cases as a table, errors and thread-count
independence."""
import math

import numpy as np
import pytest
from scipy.spatial.distance import cdist

import _vorq
from conftest import ctrl_c, run_python

SUFFIX = {np.float32: "f32", np.float64: "f64"}


def kd(x):
    return getattr(_vorq, f"build_kd_tree_{SUFFIX[x.dtype.type]}")(x)


def call(name, x, *args, distance="euclidean"):
    return getattr(_vorq, f"{name}_{SUFFIX[x.dtype.type]}")(x, *args, distance, index=kd(x))


def np_affinities(d, perplexity, relative=False):
    """An evaluation whose weight sum leaves the normal range (every weight
    underflows, or overflows at negative distances) weighs relative to the
    nearest candidate, exp(-(d - min d) beta): the same values in exact
    arithmetic. `relative` does so in every evaluation."""
    target = math.log(perplexity) if perplexity > 0 else 0.0
    pos = d[(d > 0) & np.isfinite(d)]
    if len(pos) >= 2 and pos.sum() > 0:
        beta = (len(pos) - 1) * (perplexity * (0.5 / pos.sum()))
    else:  # relative to the only positive distance, if there is one
        beta = 1 / pos[0] if len(pos) else 1.0
    lower, upper = -math.inf, math.inf
    tiny, huge = np.finfo(float).tiny, np.finfo(float).max
    for it in range(50):
        with np.errstate(all="ignore"):  # weights at the edge of the range
            w = np.exp(-d * beta)
            z = w.sum()
            if (relative or z < tiny or z > huge) and beta > 0 and np.isfinite(d.min()):
                shifted = d - d.min()
                w = np.exp(-shifted * beta)
                p = w * (1 / w.sum())
                h = (shifted * p).sum() * beta + math.log(w.sum())
            elif z <= 0:
                p, h = w, -math.inf
            else:
                p = w * (1 / z)
                h = (d * p).sum() * beta + math.log(z)
        delta = h - target
        if abs(delta) < 1e-5 or it == 49:
            return p
        if delta > 0:
            lower = beta
            beta = beta + beta if math.isinf(upper) else (beta + upper) * 0.5
        else:
            upper = beta
            beta = beta * 0.5 if math.isinf(lower) else (beta + lower) * 0.5


def np_sos(x, perplexity, relative=False):
    n = len(x)
    d = cdist(x, x)
    acc = np.ones(n)
    for i in range(n):
        others = np.array([j for j in np.argsort(d[i], kind="stable") if j != i], dtype=int)
        a = np_affinities(d[i, others], perplexity, relative)
        if len(a) and a.sum() > 0:
            for j, aj in zip(others, a):
                if aj > 0:
                    acc[j] *= 1 - aj / a.sum()
    return acc


X = np.random.default_rng(3).normal(size=(60, 3))


@pytest.mark.parametrize("perplexity", [2.0, 10.0, 30.0, 100.0, 0.0])
def test_sos_matches_its_transcription(perplexity):
    got = call("stochastic_outlier_selection", X, perplexity)[0]
    np.testing.assert_allclose(got, np_sos(X, perplexity), rtol=1e-12, atol=1e-12)


def test_sos_matches_pyod():
    sos = pytest.importorskip("pyod.models.sos")
    for p in (5.0, 20.0):
        theirs = sos.SOS(perplexity=p, metric="euclidean").fit(X).decision_scores_
        np.testing.assert_allclose(call("stochastic_outlier_selection", X, p)[0], theirs, atol=1e-4)


# Rows whose weights all underflow at the beta the search needs (unless
# weighed relative to the nearest candidate their scores are NaN, or they
# bind nobody): nearly equidistant wide rows, and
# a perplexity below 1, which drives beta up until every weight vanishes.
# The reference weighs relative to the nearest candidate throughout.
@pytest.mark.parametrize("x, perplexity", [
    (np.random.default_rng(1).random((20, 10000)), 4.5),
    (np.random.default_rng(1).random((20, 10000)) * 1e-3, 4.5),
    (X, 0.5),
])
def test_sos_stays_finite_where_every_weight_underflows(x, perplexity):
    got = _vorq.stochastic_outlier_selection_f64(x, perplexity, "euclidean", index=_vorq.build_vp_tree_f64(x))[0]
    np.testing.assert_allclose(got, np_sos(x, perplexity, relative=True), rtol=1e-9, atol=1e-12)
    assert ((got >= 0) & (got <= 1)).all()


@pytest.mark.parametrize("metric", ["cosine", "arccosine"])
def test_sos_of_equal_float32_rows(metric):
    # Rounding leaves the distances of equal rows slightly off 0 (negative
    # for cosine): every row binds the others uniformly all the same.
    x = np.repeat(np.random.default_rng(3).random((1, 7)).astype(np.float32), 8, axis=0)
    got = _vorq.stochastic_outlier_selection_f32(x, 3.0, metric, index=_vorq.build_vp_tree_f32(x, metric))[0]
    np.testing.assert_allclose(got, (1 - 1 / 7) ** 7, rtol=1e-6)


def test_ctrl_c_stops_sos():
    # Seconds of work over 6,000 points: a call that ignored the signal
    # would end long after it.
    setup = """
        x = np.random.default_rng(0).normal(size=(int(6_000 * scale ** 0.5), 8))
        index, small = _vorq.build_vp_tree_f64(x), _vorq.build_vp_tree_f64(x[:40])
    """
    call = '_vorq.stochastic_outlier_selection_f64({}, 30.0, "euclidean", index={})'
    run = ctrl_c(setup, call.format("x", "index"), f"{call.format('x[:40]', 'small')}[0].shape == (40,)",
                 delay=0.3, OMP_NUM_THREADS=2)
    assert run.prompt, run
    assert run.after == "True", run


@pytest.mark.parametrize("n", [5, 20, 61])
def test_knn_sos_over_all_points_is_a_transform_of_sos(n):
    x = np.random.default_rng(n).normal(size=(n, 2))
    sos = call("stochastic_outlier_selection", x, (n - 1) / 3)[0]
    knn = call("k_nearest_neighbors_sos", x, n - 1)[0]
    expected = 1 / (1 + 99 * np.exp(-math.log((n - 1) / 3) * (1 + np.log(sos))))
    np.testing.assert_allclose(knn, expected, rtol=1e-9)


def np_isos(x, k, estimates):
    n = len(x)
    kk = min(k, n - 1)
    p = k / 3
    scale = math.log(p) if p > 1 else 0.1
    d = cdist(x, x)
    acc = np.ones(n)
    for i in range(n):
        nb = [j for j in np.argsort(d[i], kind="stable") if j != i][:kk]
        dist = d[i, nb]
        e = estimates[i]
        if np.isfinite(e):
            dist = (dist * (1 / dist.max())) ** (e * 0.5)
        a = np_affinities(dist, p)
        if a.sum() > 0:
            for j, aj in zip(nb, a):
                if not aj / a.sum() > 0:
                    break
                acc[j] += math.log1p(-aj / a.sum())
    return 1 / (np.exp(-acc * scale) * 99 + 1)


@pytest.mark.parametrize("k", [4, 10, 25, 59])
def test_isos_matches_a_reference_built_on_lid(k):
    idx = kd(X)
    lid = _vorq.local_intrinsic_dimensionality_f64(X, k, "hill", distance="euclidean", index=idx)[0]
    got = _vorq.intrinsic_stochastic_outlier_selection_f64(X, k, "Hill", distance="euclidean", index=idx)
    np.testing.assert_allclose(got[0], np_isos(X, k, lid), rtol=1e-12)
    assert got[1]["label"] == "ISOS"


# Eight copies and a row beside them: the copies' lists hold one positive
# distance, and perplexity 8 / 3 cannot be met, so the search for beta runs
# all its steps and where it starts decides where it ends.
PILE = np.vstack([np.zeros((8, 2)), [[0.5, 0.0]], np.random.default_rng(0).normal(3, 1, (30, 2))])


@pytest.mark.parametrize("dtype, powers, metric", [
    pytest.param(np.float64, (-480, -60, -50, 50, 480), "euclidean", id="f64"),
    # Sums of absolute differences reach the ends of the range, where a
    # search run in data units would leave it.
    pytest.param(np.float64, (-1000, -980, 1000), "manhattan", id="f64-manhattan"),
    pytest.param(np.float32, (-48, -40, 40), "euclidean", id="f32")])
@pytest.mark.parametrize("estimator", [None, "mom"])
def test_a_pile_of_copies_binds_alike_in_every_unit(estimator, dtype, powers, metric):
    def run(x):
        if estimator is None:
            return call("k_nearest_neighbors_sos", x, 8, distance=metric)[0]
        return getattr(_vorq, f"intrinsic_stochastic_outlier_selection_{SUFFIX[dtype]}")(
            x, 8, estimator, distance=metric, index=kd(x))[0]
    x = PILE.astype(dtype)
    want = run(x)
    if estimator is None and metric == "euclidean" and dtype == np.float64:  # raw distances: ISOS without estimates
        np.testing.assert_allclose(want, np_isos(x, 8, np.full(len(x), np.nan)), rtol=1e-12)
    for p in powers:
        np.testing.assert_array_equal(run(np.ldexp(x, p).astype(dtype)), want, err_msg=f"2^{p}")


def test_isos_default_estimator_and_edges():
    idx = kd(X)
    f = _vorq.intrinsic_stochastic_outlier_selection_f64
    a = f(X, 8, distance="euclidean", index=idx)[0]
    np.testing.assert_array_equal(a, f(X, 8, None, distance="euclidean", index=idx)[0])
    np.testing.assert_array_equal(a, f(X, 8, "AGG_HILL", distance="euclidean", index=idx)[0])
    assert (f(X, 0, distance="euclidean", index=idx)[0] == 0).all()
    one = np.ones((1, 2))
    assert f(one, 5, distance="euclidean", index=kd(one))[0].tolist() == [0.0]
    empty = np.zeros((0, 2))
    scores, meta = f(empty, 5, distance="euclidean", index=kd(empty))
    assert scores.shape == (0,) and meta["minimum"] == meta["maximum"] == 0.0
    # k <= 3 gives L = 0.1: a far point that no one nominates.
    x = np.vstack([np.random.default_rng(2).normal(size=(20, 2)), [[40.0, 40.0]]])
    for est in ("hill", "mom", "abid"):
        assert f(x, 3, est, distance="euclidean", index=kd(x))[0][-1] == pytest.approx(ISOLATED_K1, rel=1e-12)
    with pytest.raises(ValueError, match="unknown ID estimator ' hill', valid values are: hill, agg_hill"):
        f(X, 3, " hill", distance="euclidean", index=idx)
    with pytest.raises(ValueError, match="unknown distance 'nope'"):
        f(X, 3, "foo", distance="nope", index=idx)
    with pytest.raises(TypeError, match="estimator"):
        f(X, 3, 5, distance="euclidean", index=idx)


ISOLATED_K1 = 1 / (1 + 99 * math.exp(-0.1))
EDGES = [
    ("stochastic_outlier_selection", np.zeros((0, 2)), (5.0,), [], 0.0),
    ("stochastic_outlier_selection", np.ones((1, 2)), (5.0,), [1.0], 1.0),
    ("stochastic_outlier_selection", np.array([[0.0, 0], [1, 1]]), (5.0,), [0.0, 0.0], 0.0),
    ("stochastic_outlier_selection", np.ones((4, 2)), (5.0,), [(2 / 3) ** 3] * 4, (2 / 3) ** 3),
    ("k_nearest_neighbors_sos", np.zeros((0, 2)), (3,), [], 0.0),
    ("k_nearest_neighbors_sos", np.ones((1, 2)), (3,), [0.0], 0.0),
    ("k_nearest_neighbors_sos", X[:5], (0,), [0.0] * 5, 0.0),
    ("k_nearest_neighbors_sos", np.array([[0.0, 0], [1, 1]]), (4,), [0.0, 0.0], 0.0),
    # k = 1 asks for perplexity 1/3, below what one candidate can have: the
    # search doubles beta until the weight underflows, and relative to the
    # nearest candidate the weight stays 1, so each point binds its nearest
    # neighbour for sure and only the farthest point is left unbound.
    ("k_nearest_neighbors_sos", np.array([[0.0], [1.0], [3.0]]), (1,), [0.0, 0.0, ISOLATED_K1], 0.0),
]


@pytest.mark.parametrize("name, x, args, expected, minimum", EDGES)
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_edge_cases(name, x, args, expected, minimum, dtype):
    scores, meta = call(name, np.ascontiguousarray(x, dtype=dtype), *args)
    assert scores.dtype == dtype
    np.testing.assert_allclose(scores, np.array(expected, dtype=dtype), rtol=1e-6, atol=0)
    assert meta["label"] == ("SOS" if name.startswith("stochastic") else "kNNSOS")
    assert meta["ascending"] is False and meta["theoretical_maximum"] == math.inf
    assert meta["minimum"] == pytest.approx(minimum, rel=1e-6)


def test_knn_sos_scale_for_large_k():
    # k = 30: P = 10; a point nobody binds scores 1 / (1 + 99 / 10).
    x = np.vstack([np.random.default_rng(1).normal(size=(40, 2)), [[50.0, 50.0]]])
    assert call("k_nearest_neighbors_sos", x, 30)[0][-1] == pytest.approx(1 / 10.9, rel=1e-12)


def test_float32_narrows_the_64_bit_scores():
    x32 = X.astype(np.float32)
    got = call("stochastic_outlier_selection", x32, 10.0)[0]
    np.testing.assert_allclose(got, np_sos(x32.astype(np.float64), 10.0).astype(np.float32), rtol=1e-5)


@pytest.mark.parametrize("call_, error, text", [
    (lambda: _vorq.stochastic_outlier_selection_f64(X, "p", "euclidean", index=kd(X)), TypeError, "perplexity"),
    (lambda: _vorq.stochastic_outlier_selection_f64(X, 5.0, "nope", index=kd(X)), ValueError,
     "unknown distance 'nope'"),
    (lambda: _vorq.k_nearest_neighbors_sos_f64(X, -1, "euclidean", index=kd(X)), OverflowError, None),
    (lambda: _vorq.k_nearest_neighbors_sos_f64(X, 3, "euclidean", index=kd(X.astype(np.float32))),
     TypeError, "index"),
])
def test_errors(call_, error, text):
    with pytest.raises(error, match=text):
        call_()


def test_scores_do_not_depend_on_the_thread_count():
    code = """
        import hashlib, numpy as np, _vorq
        x = np.random.default_rng(4).normal(size=(700, 4))
        idx = _vorq.build_vp_tree_f64(x, seed=1)
        h = hashlib.sha256()
        h.update(_vorq.stochastic_outlier_selection_f64(x, 12.0, "euclidean", index=idx)[0].tobytes())
        h.update(_vorq.k_nearest_neighbors_sos_f64(x, 20, "euclidean", index=idx)[0].tobytes())
        for est in ("agg_hill", "alid", "rabid"):
            h.update(_vorq.intrinsic_stochastic_outlier_selection_f64(x, 20, est, distance="euclidean",
                                                                      index=idx)[0].tobytes())
        print(h.hexdigest())
    """
    assert run_python(code, OMP_NUM_THREADS=1) == run_python(code, OMP_NUM_THREADS=4)
