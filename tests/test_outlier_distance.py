"""Distance-based, sampling and baseline outlier detectors: the baselines
and DB-outlier against NumPy and SciPy, isolation forest against
scikit-learn, LOCI against a NumPy transcription of its definition, and
how soon the long ones answer Ctrl-C."""
import numpy as np
import pytest
from scipy.spatial import cKDTree
from scipy.spatial.distance import cdist

import _vorq
from conftest import counting_thread_ratio, ctrl_c

SEED = 20261213
INF = float("inf")
SUFFIX = {np.float32: "f32", np.float64: "f64"}


def fn(name, x):
    return getattr(_vorq, f"{name}_{SUFFIX[x.dtype.type]}")


def kd(x):
    return fn("build_kd_tree", x)(x)


# ---------------------------------------------------------------- baselines

def test_baseline_meta_and_empty_data():
    want = {"zero": "Random outlier score", "random": "Random outlier score",
            "distance_from_center": "Distance from center", "distance_from_origin": "Distance from origin"}
    for name, label in want.items():
        for x in (np.zeros((0, 3)), np.random.default_rng(0).normal(size=(7, 3))):
            args = ("euclidean",) if name.startswith("distance") else ()
            scores, meta = fn(name, x)(x, *args)
            assert scores.shape == (len(x),)
            assert (meta["label"], meta["baseline"], meta["ascending"], meta["theoretical_minimum"],
                    meta["theoretical_maximum"]) == (label, 0.0, False, 0.0, INF)
            if len(x) == 0:
                assert (meta["minimum"], meta["maximum"]) == (0.0, 0.0)
    assert _vorq.zero_f32(np.ones((4, 2), np.float32))[0].tolist() == [0.0] * 4


def test_random_scores_depend_on_the_seed_and_n_only():
    x = np.random.default_rng(1).normal(size=(2000, 2))
    a, _ = _vorq.random_f64(x)
    assert np.array_equal(a, _vorq.random_f64(x, None)[0])
    assert np.array_equal(a, _vorq.random_f64(x, seed=0)[0])
    assert np.array_equal(a, _vorq.random_f64(x * 3 + 1)[0])
    b, _ = _vorq.random_f64(x, 2**64 - 1)
    assert not np.array_equal(a, b)
    assert 0 <= a.min() and a.max() < 1 and abs(a.mean() - 0.5) < 0.03
    assert np.array_equal(_vorq.random_f32(x.astype(np.float32), 7)[0],
                          _vorq.random_f64(x, 7)[0].astype(np.float32))
    with pytest.raises(OverflowError):
        _vorq.random_f64(x, -1)
    with pytest.raises(TypeError):
        _vorq.random_f64(x, 1.5)


@pytest.mark.parametrize("distance, metric", [("euclidean", "euclidean"), ("MANHATTAN", "cityblock"),
                                              ("chebyshev", "chebyshev")])
def test_distance_baselines_equal_numpy(distance, metric):
    x = np.random.default_rng(2).normal(size=(50, 4)) + 1
    center, _ = _vorq.distance_from_center_f64(x, distance)
    np.testing.assert_allclose(center, cdist(x, x.mean(0)[None])[:, 0] if metric == "euclidean"
                               else cdist(x, x.mean(0)[None], metric)[:, 0], rtol=1e-12)
    origin, _ = _vorq.distance_from_origin_f64(np.asfortranarray(x)[::-1], distance)
    np.testing.assert_allclose(origin, cdist(x[::-1], np.zeros((1, 4)), metric)[:, 0], rtol=1e-12)
    c32, _ = _vorq.distance_from_center_f32(x.astype(np.float32), distance)
    np.testing.assert_allclose(c32, center, rtol=1e-5)


def test_distance_baseline_edges():
    row = np.array([[1.5, -2.0]])
    assert _vorq.distance_from_center_f64(row, "euclidean")[0].tolist() == [0.0]
    x = np.array([[0.0, np.nan], [3.0, 4.0]])
    # A NaN would spread through the centre to every score.
    for baseline in (_vorq.distance_from_center_f64, _vorq.distance_from_origin_f64):
        with pytest.raises(ValueError, match="^data must contain only finite values, found nan at row 0, column 1$"):
            baseline(x, "euclidean")
    assert _vorq.distance_from_origin_f64(np.zeros((3, 0)), "l2")[0].tolist() == [0.0] * 3
    with pytest.raises(ValueError, match="unknown distance 'nope'"):
        _vorq.distance_from_origin_f64(x, "NOPE")
    with pytest.raises(TypeError):
        _vorq.distance_from_origin_f64(x.astype(np.float32), "euclidean")


# ---------------------------------------------------------------- DB-outlier

@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_db_outlier_counts_equal_query_ball_point(dtype):
    x = np.random.default_rng(3).normal(size=(400, 3)).astype(dtype)
    x[:20] = x[20:40]  # duplicates count each
    d = 0.45
    counts = cKDTree(x.astype(np.float64)).query_ball_point(x.astype(np.float64), float(dtype(d)),
                                                            return_length=True)
    scores, meta = fn("db_outlier_score", x)(x, d, "euclidean", index=kd(x))
    np.testing.assert_allclose(scores, (1 - counts / len(x)).astype(dtype), rtol=1e-6)
    assert meta["label"] == "DBOutlierScore" and meta["baseline"] == 0.0
    for p in (0.99, 0.995, 0.9):
        flags, meta = fn("db_outlier_detection", x)(x, d, p, "euclidean", index=kd(x))
        assert flags.tolist() == (counts < np.floor((1 - p) * len(x))).astype(float).tolist()
        assert meta["label"] == "DBOutlierDetection"


@pytest.mark.parametrize("n, p, flagged", [
    (100, 0.95, 4), (100, 0.9, 8), (10, 0.9, None), (100, 1.0, None), (100, 1.5, None),
    (100, float("nan"), None), (100, 0.0, 100), (100, -0.5, 100),
])
def test_db_outlier_thresholds(n, p, flagged):
    # d = 0 on distinct points: every count is 1 except row 0's, which has
    # flagged - 1 copies, so only thresholds above `flagged` flag it
    x = np.arange(float(n))[:, None]
    if flagged is not None and flagged < n:
        x[1:flagged] = x[0]
    got, _ = _vorq.db_outlier_detection_f64(x, 0.0, p, "euclidean", index=kd(x))
    t = max(0, int(np.floor((1 - p) * n))) if p == p else 0
    counts = np.array([np.sum(x[:, 0] == v) for v in x[:, 0]])
    assert got.tolist() == (counts < t).astype(float).tolist()


def test_db_outlier_edges():
    empty = np.zeros((0, 2))
    kd32 = _vorq.build_kd_tree_f32(np.zeros((3, 2), np.float32))
    s, meta = _vorq.db_outlier_detection_f64(empty, 1.0, 0.5, "euclidean", index=kd32)
    assert s.shape == (0,) and (meta["baseline"], meta["minimum"], meta["maximum"]) == (1.0, 0.0, 0.0)
    s, meta = _vorq.db_outlier_score_f64(empty, 1.0, "euclidean", index=kd32)
    assert s.shape == (0,) and meta["baseline"] == 0.0
    x = np.array([[0.0, 0.0], [1.0, 0.0], [5.0, 0.0]])
    assert _vorq.db_outlier_score_f64(x, -1.0, "euclidean", index=kd(x))[0].tolist() == [1.0] * 3
    assert _vorq.db_outlier_score_f64(x, 0.0, "euclidean", index=kd(x))[0].tolist() == [1 - 1 / 3] * 3
    assert _vorq.db_outlier_score_f64(x, 5.0, "euclidean", index=kd(x))[0].tolist() == [0.0] * 3
    assert _vorq.db_outlier_score_f64(x[:1], 0.0, "euclidean", index=kd(x[:1]))[0].tolist() == [0.0]
    # the float32 radius is the float32 nearest to d
    y = np.array([[0.0], [0.1]], np.float32)
    assert _vorq.db_outlier_score_f32(y, 0.1, "euclidean", index=kd(y))[0].tolist() == [0.0, 0.0]
    with pytest.raises(TypeError):
        _vorq.db_outlier_score_f64(x, "1", "euclidean", index=kd(x))
    with pytest.raises(TypeError):
        _vorq.db_outlier_score_f64(x, 1.0, "euclidean", index=kd32)


# ---------------------------------------------------------------- isolation forest

def planted(n=1000, d=4, outliers=30, seed=SEED):
    rng = np.random.default_rng(seed)
    x = np.concatenate([rng.normal(size=(n - outliers, d)), rng.uniform(-7, 7, size=(outliers, d))])
    return x, np.r_[np.zeros(n - outliers), np.ones(outliers)].astype(np.uint8)


def test_isolation_forest_ranks_like_scikit_learn():
    from scipy.stats import spearmanr
    from sklearn.ensemble import IsolationForest
    x, labels = planted()
    ours, meta = _vorq.isolation_forest_f64(x, 200, 256, 3)
    assert (meta["label"], meta["theoretical_maximum"], meta["ascending"]) == ("IsolationForest", INF, False)
    assert 0 < ours.min() and ours.max() < 1
    peer = -IsolationForest(n_estimators=200, max_samples=256, random_state=0).fit(x).score_samples(x)
    assert abs(_vorq.outlier_auroc(ours, labels) - _vorq.outlier_auroc(peer, labels)) < 0.02
    assert spearmanr(ours, peer).statistic >= 0.9


def test_isolation_forest_is_a_function_of_its_seed():
    x, _ = planted(300)
    a, _ = _vorq.isolation_forest_f64(x, 20, 64, None)
    assert np.array_equal(a, _vorq.isolation_forest_f64(x, 20, 64, 0)[0])
    assert np.array_equal(a, _vorq.isolation_forest_f64(np.asfortranarray(x), 20, 64, 0)[0])
    assert not np.array_equal(a, _vorq.isolation_forest_f64(x, 20, 64, 1)[0])
    s32, _ = _vorq.isolation_forest_f32(x.astype(np.float32), 20, 64, 0)
    assert s32.dtype == np.float32 and np.corrcoef(s32, a)[0, 1] > 0.9


def c(m):
    return 2 * (np.log(m - 1) + 0.5772156649015329) - 2 * (m - 1) / m


def test_isolation_forest_edges():
    for x, sub in ((np.zeros((0, 3)), 256), (np.zeros((0, 3)), 0)):
        s, meta = _vorq.isolation_forest_f64(x, 10, sub, None)
        assert s.shape == (0,) and (meta["minimum"], meta["maximum"], meta["theoretical_maximum"]) == (0, 0, 1.0)
    with pytest.raises(ValueError, match="subsample_size must be at least 2"):
        _vorq.isolation_forest_f64(np.zeros((5, 2)), 10, 1, None)
    assert _vorq.isolation_forest_f64(np.ones((1, 2)), 5, 256, 0)[0].tolist() == [0.0]
    same, _ = _vorq.isolation_forest_f64(np.ones((40, 3)), 5, 16, 0)
    np.testing.assert_allclose(same, 2 ** (-(1 + c(16)) / c(16)), rtol=1e-15)
    nan, meta = _vorq.isolation_forest_f64(np.random.default_rng(0).normal(size=(9, 2)), 0, 4, 0)
    assert np.isnan(nan).all() and (meta["minimum"], meta["maximum"]) == (0.0, 0.0)
    assert c(2) == 0.15443132980306573 and c(256) == 10.244770920119917
    # A point split off at the root of every tree has h = 2 (one edge, plus 1):
    # the most a point scores, 0.873 at m = 256.
    far = np.vstack([np.random.default_rng(1).normal(size=(255, 2)), [[1000.0, 1000.0]]])
    s, _ = _vorq.isolation_forest_f64(far, 50, 256, 0)
    assert s[-1] == pytest.approx(2 ** (-2 / c(256)), rel=1e-6) and round(s[-1], 3) == 0.873
    assert s[:-1].max() < s[-1]
    with pytest.raises(OverflowError):
        _vorq.isolation_forest_f64(np.zeros((5, 2)), -1, 4, None)


# Many trees over small samples, and trees over every row (the build of a
# node polls too).
LONG_FORESTS = {
    "many trees": "_vorq.isolation_forest_f64(x, 200 * scale, 256, 1)",
    "deep trees": "_vorq.isolation_forest_f32(x.astype(np.float32), 12 * scale, len(x), 1)",
}


@pytest.mark.parametrize("case", list(LONG_FORESTS))
def test_ctrl_c_stops_isolation_forest_promptly(case):
    run = ctrl_c("x = np.random.default_rng(0).random((300_000, 8))", LONG_FORESTS[case],
                 "len(_vorq.isolation_forest_f64(x[:9], 2, 4, 1)[0]) == 9", delay=0.3)
    assert run.prompt, run
    assert run.after == "True"


def test_other_threads_run_during_isolation_forest():
    ratio = counting_thread_ratio("x = np.random.default_rng(0).random((300_000, 8))", LONG_FORESTS["many trees"])
    assert ratio >= 0.25


# ---------------------------------------------------------------- LOCI

def np_loci(x, rmax, nmin, alpha):
    """LOCI from its definition: critical radii per point (distances, and
    distances over alpha, within rmax), alpha-counts by binary search."""
    import bisect
    dist = cdist(x, x)
    order = [np.argsort(dist[p], kind="stable") for p in range(len(x))]
    lists = [[(dist[p, q], q) for q in order[p] if dist[p, q] <= rmax] for p in range(len(x))]
    crit = []
    for lst in lists:
        entries = []
        for j, (d, _) in enumerate(lst, 1):
            if j < len(lst) and lst[j][0] == d:
                continue
            entries.append((d, j))
            if alpha != 1 and rmax >= d / alpha:
                entries.append((d / alpha, None))
        entries.sort(key=lambda e: e[0])  # stable
        prev, out = 0, []
        for r, c in entries:
            prev = prev if c is None else c
            out.append((r, prev))
        crit.append(out)

    def count(c, x_):
        i = bisect.bisect_right([r for r, _ in c], x_)
        return c[i - 1][1] if i else 0

    scores = []
    for p, c in enumerate(crit):
        if (c[-1][1] if c else 0) < nmin:
            scores.append(INF)
            continue
        best = 0.0
        for r, cnt in c:
            if cnt < nmin:
                continue
            vals = np.array([count(crit[q], alpha * r) for d, q in lists[p] if d <= r], float)
            if len(vals) == 0:
                continue
            with np.errstate(invalid="ignore", divide="ignore"):
                dev = (vals.mean() - count(c, alpha * r)) / vals.std()
            best = max(best, 0.0 if np.isnan(dev) else dev)
        scores.append(best)
    return np.array(scores)


@pytest.mark.parametrize("rmax, nmin, alpha", [(2.0, 5, 0.5), (1.2, 3, 0.25), (10.0, 20, 1.0), (0.6, 4, 0.5)])
def test_loci_matches_its_transcription(rmax, nmin, alpha):
    rng = np.random.default_rng(SEED)
    x = np.concatenate([rng.normal(size=(45, 2)), rng.uniform(-4, 4, size=(5, 2))])
    x[:4] = x[4]  # exact duplicates
    got, meta = _vorq.local_correlation_integral_f64(x, rmax, nmin, alpha, "euclidean", index=kd(x))
    np.testing.assert_allclose(got, np_loci(x, rmax, nmin, alpha), rtol=1e-12)
    assert (meta["label"], meta["baseline"], meta["theoretical_maximum"]) == ("LOCI", 0.0, INF)
    g32, _ = _vorq.local_correlation_integral_f32(x.astype(np.float32), rmax, nmin, alpha, "euclidean",
                                                  index=kd(x.astype(np.float32)))
    assert np.isinf(g32).tolist() == np.isinf(got).tolist()


def test_loci_edges():
    f = _vorq.local_correlation_integral_f64
    one = np.zeros((1, 2))
    assert f(one, 1.0, 1, 0.5, "euclidean", index=kd(one))[0].tolist() == [0.0]
    s, meta = f(one, 1.0, 2, 0.5, "euclidean", index=kd(one))
    assert s.tolist() == [INF] and (meta["minimum"], meta["maximum"]) == (0.0, 0.0)
    x = np.array([[0.0], [0.0], [5.0]])
    assert f(x, -1.0, 1, 0.5, "euclidean", index=kd(x))[0].tolist() == [INF] * 3
    assert f(x, -1.0, 0, 0.5, "euclidean", index=kd(x))[0].tolist() == [0.0] * 3
    assert f(x, 0.0, 2, 0.5, "euclidean", index=kd(x))[0].tolist() == [0.0, 0.0, INF]
    assert f(x[:0], 1.0, 2, 0.5, "euclidean", index=kd(x))[0].shape == (0,)


# Single passes over hundreds of millions of values, seconds on one core:
# without polls they would run on long after the signal.
@pytest.mark.parametrize("setup, call, check", [
    ("x = np.empty((200_000_000 * scale, 0))", "_vorq.random_f64(x, 1)",
     "_vorq.random_f64(x[:5], 1)[0].shape == (5,)"),
    ("x = np.random.default_rng(0).random((60_000_000 * scale, 4))", '_vorq.distance_from_center_f64(x, "jensen_shannon")',
     '_vorq.distance_from_center_f64(x[:5], "jensen_shannon")[0].shape == (5,)'),
], ids=["random", "distance_from_center"])
def test_ctrl_c_stops_the_baselines(setup, call, check):
    run = ctrl_c(setup, call, check, delay=0.15, OMP_NUM_THREADS=1)
    assert run.prompt, run
    assert run.after == "True", run


def test_ctrl_c_stops_distance_from_center_before_its_distances():
    # On one column, setting up the distances' output takes as long as
    # reading the rows twice: from about a fifth to a half into the call
    # (`own`, its processor time, timed first), with the finite check and
    # the mean's pass before it. Two calls in a row let the signal come 0.3
    # `own` in, inside that stretch, while the reference outlasts four
    # times the delay; a stop that waited for the distances' loop would
    # come a quarter of `own` late.
    setup = """
        x = np.random.default_rng(0).random((80_000_000 * scale, 1))
        t0 = time.process_time()
        _vorq.distance_from_center_f64(x, "euclidean")
        own = time.process_time() - t0
    """
    call = '_vorq.distance_from_center_f64(x, "euclidean")\n_vorq.distance_from_center_f64(x, "euclidean")'
    run = ctrl_c(setup, call, 'own if _vorq.distance_from_center_f64(x[:5], "euclidean")[0].shape == (5,) else -1',
                 delay="0.3 * own", OMP_NUM_THREADS=1)
    assert run.prompt and float(run.after) > 0, run
    assert run.cpu_latency < float(run.after) / 10, run


def test_ctrl_c_stops_loci_inside_a_point():
    # Within rmax of 4,000 others, one point's counts take longer than the
    # neighbourhoods and sorts of all points together (`rest`, what
    # nmin = 10**9 leaves of the call, timed first), so the signal, sent
    # once that part is surely over, lands while four points are in work.
    # A stop that waited for them would come seconds late. The call itself
    # would run for most of an hour: only the latency can tell, in processor
    # time against `rest`'s, which a busy machine does not change.
    setup = """
        x = np.random.default_rng(0).random((4000, 4))
        index = _vorq.build_kd_tree_f64(x)
        t0 = time.process_time()
        _vorq.local_correlation_integral_f64(x, 100.0, 10**9, 0.5, "euclidean", index=index)
        rest = time.process_time() - t0
    """
    run = ctrl_c(setup, '_vorq.local_correlation_integral_f64(x, 100.0, 20, 0.5, "euclidean", index=index)',
                 "rest", delay="1.5 * rest + 0.2", OMP_NUM_THREADS=4)
    assert run.prompt and run.cpu_latency < float(run.after) / 2, run


def test_ctrl_c_stops_isolation_forest():
    # The call keeps the interpreter lock; the helper's signal comes from
    # outside, as a terminal's would.
    run = ctrl_c("x = np.random.default_rng(0).normal(size=(100000, 4))",
                 "_vorq.isolation_forest_f64(x, 100000, 256, 0)", delay=0.5)
    assert run.prompt, run


# ---------------------------------------------------------------- aLOCI

def aloci(x, nmin=20, alpha=4, g=1, seed=None, distance="euclidean"):
    return fn("approximate_local_correlation_integral", x)(x, nmin, alpha, g, seed, distance=distance)


def two_clusters_with_outliers(seed=SEED):
    rng = np.random.default_rng(seed)
    x = np.concatenate([rng.normal(size=(400, 2)), rng.normal(size=(400, 2)) + 10,
                        rng.uniform(-5, 15, size=(15, 2))])
    return x, np.r_[np.zeros(800), np.ones(15)]


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("g", [1, 4])
def test_aloci_finds_planted_outliers(dtype, g):
    from sklearn.metrics import roc_auc_score
    x, y = two_clusters_with_outliers()
    s, meta = aloci(x.astype(dtype), g=g, seed=3)
    assert s.dtype == dtype and (s >= 0).all()
    assert roc_auc_score(y, s) > 0.9
    assert (meta["label"], meta["theoretical_maximum"], meta["maximum"]) == ("aLOCI", INF, s.max())


def test_aloci_seeds_and_distance_name():
    x, _ = two_clusters_with_outliers()
    one = aloci(x, g=1, seed=5)[0]
    assert np.array_equal(one, aloci(x, g=1, seed=99)[0])  # nothing is drawn for one grid
    assert np.array_equal(aloci(x, g=3)[0], aloci(x, g=3, seed=0)[0])
    assert np.array_equal(aloci(x, g=3, seed=7)[0], aloci(x, g=3, seed=7, distance="manhattan")[0])
    assert not np.array_equal(aloci(x, g=3, seed=7)[0], aloci(x, g=3, seed=8)[0])
    assert aloci(x, g=0)[0].tolist() == [0.0] * len(x)


@pytest.mark.parametrize("g", [1, 3])
def test_aloci_identical_points_and_near_duplicates(g):
    assert aloci(np.ones((7, 3)), nmin=2, g=g)[0].tolist() == [0.0] * 7
    assert aloci(np.ones((1, 2)), g=g)[0].tolist() == [0.0]
    # Hundreds of points 1e-12 apart must not nest without end; the scattered
    # points stand out against them.
    rng = np.random.default_rng(SEED)
    x = np.concatenate([1e-12 * np.arange(300)[:, None] * np.ones((1, 3)), rng.normal(size=(30, 3)) * 5])
    s = aloci(x, nmin=5, alpha=3, g=g)[0]
    assert np.isfinite(s).all() and s[300:].mean() > s[:300].mean()


@pytest.mark.parametrize("dtype, powers", [(np.float32, (-120, -60, 60, 100)),
                                           (np.float64, (-1000, -60, 60, 1000))], ids=["f32", "f64"])
def test_aloci_scores_do_not_depend_on_the_unit(dtype, powers):
    # On a 2^-10 grid every scaled copy is exact (down into the subnormal
    # numbers). Points "identical" within a distance in data units, or
    # squared distances beyond the range, would change the cells.
    x, _ = two_clusters_with_outliers()
    x = np.round(x[::4] * 1024) / 1024
    want = aloci(x.astype(dtype), nmin=4, alpha=3, g=3, seed=5)[0]
    assert want.max() > 0
    for k in powers:
        got = aloci((x * 2.0 ** k).astype(dtype), nmin=4, alpha=3, g=3, seed=5)[0]
        np.testing.assert_array_equal(got, want, err_msg=f"data times 2^{k}")


def test_aloci_refusals():
    with pytest.raises(ValueError, match="up to 32 dimensions"):
        aloci(np.zeros((3, 33)))
    assert aloci(np.zeros((0, 33)))[0].shape == (0,)
    for bad in (np.nan, np.inf):
        x = np.zeros((4, 2))
        x[1, 1] = bad
        with pytest.raises(ValueError, match="finite"):
            aloci(x)
    with pytest.raises(ValueError):
        aloci(np.zeros((3, 2)), distance="nope")
    with pytest.raises(OverflowError):
        aloci(np.zeros((3, 2)), nmin=-1)
    with pytest.raises(TypeError):
        aloci(np.zeros((3, 2)), g=1.5)


def test_ctrl_c_stops_aloci():
    run = ctrl_c("x = np.random.default_rng(0).normal(size=(200000, 3))",
                 '_vorq.approximate_local_correlation_integral_f64(x, 4, 4, 8, distance="euclidean")',
                 delay=0.5)
    assert run.prompt, run
