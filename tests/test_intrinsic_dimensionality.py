"""Intrinsic dimensionality: the estimator registry, every estimator on its
worked examples and on NumPy transcriptions, local intrinsic dimensionality
and IDOS through their entries (the inline outlier frame)."""
import math

import numpy as np
import pytest

import _vorq
import _vorq_testing as t
from conftest import ctrl_c, run_python

SEED = 20261213
NAN, INF = float("nan"), float("inf")
VALID = "hill, agg_hill, mom, lmoments, pwm, pwm2, rv, ged, tightlid, alid, zipf, rabid, abid"
ROOTS = [math.sqrt(i) for i in range(11)]
LINE = list(range(11))


def same(got, want, rel=1e-7):
    if isinstance(want, float) and math.isnan(want):
        return math.isnan(got)
    if math.isinf(want):
        return got == want
    return got == pytest.approx(want, rel=rel, abs=1e-15)


# ---------------------------------------------------------------- registry

@pytest.mark.parametrize("name, same_as", [
    ("HILL", "hill"), ("Hill_ID", "hill"), ("TIGHT_LID", "tightlid"), ("Aggregated_Hill", "agg_hill"),
    ("ABID", "abid"), ("method_of_moments", "mom"), ("lmoments_estimator", "lmoments"),
    ("probability_weighted_moments", "pwm"), ("probability_weighted_moments_2", "pwm2"),
    ("Regularly_Varying", "rv"), ("generalized_expansion_dimension", "ged"), ("zipf_id", "zipf"),
    ("ALID", "alid"), ("RaBiD", "rabid"),
])
def test_estimator_names_and_synonyms(name, same_as):
    x = np.random.default_rng(1).normal(size=(60, 3))
    index = _vorq.build_kd_tree_f64(x)
    a = _vorq.local_intrinsic_dimensionality_f64(x, 6, name, distance="euclidean", index=index)[0]
    b = _vorq.local_intrinsic_dimensionality_f64(x, 6, same_as, distance="euclidean", index=index)[0]
    np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("name, lowered", [
    ("hill ", "hill "), (" hill", " hill"), ("Tight-LID", "tight-lid"), ("alid_id", "alid_id"),
    ("rabid_id", "rabid_id"), ("", ""), ("MLE", "mle"),
])
def test_unknown_estimators_quote_the_lowered_name(name, lowered):
    x = np.zeros((3, 2))
    with pytest.raises(ValueError) as e:
        _vorq.local_intrinsic_dimensionality_f64(x, 2, name, distance="euclidean",
                                                 index=_vorq.build_kd_tree_f64(x))
    assert str(e.value) == f"unknown ID estimator '{lowered}', valid values are: {VALID}"


# ------------------------------------------------------- worked examples

CASES = {
    "hill": [([0, 1, 2], 1 / math.log(2)), ([0, 1, 2, 3], 1.3297188), (ROOTS, 2.2723146),
             ([0, 2, 2], NAN), ([0, 1, INF], NAN), ([0, 1], NAN), ([0, 0, 0, 0, 1], NAN), ([], NAN)],
    "agg_hill": [([0, 1, 2], 2.8853901), ([0, 1, 2, 3], 2.0758575), (ROOTS, 2.7225140),
                 ([0, 2, 2], NAN), ([0, 1, INF], NAN), ([0, 0, 0, 0, 1], NAN)],
    "mom": [([0, 1, 2], NAN), ([0, 1, 2, 3], 1.0), ([0, 1, 2, 3, 4], 1.0), (LINE, 1.0),
            (ROOTS, 2.1089086), ([0, 2, 2], NAN), ([0, 2, 2, 2], INF), ([0, 1, INF], NAN)],
    "pwm": [([0, 1, 2], 1.0), ([0, 1, 2, 3], 0.625), ([0, 1, 2, 3, 4], 0.7), (LINE, 0.8636364),
            (ROOTS, 1.7766242), ([0, 2, 2], INF), ([0, 2, 2, 2], INF), ([0, 1, INF], 0.0),
            ([0, 0, 0, 0, 1], NAN)],
    "pwm2": [([0, 1, 2], 1.0), ([0, 1, 2, 3], 1.0), ([0, 1, 2, 3, 4], 5 / 9), (LINE, 0.7777778),
             (ROOTS, 1.5936852), ([0, 2, 2], INF), ([0, 2, 2, 2], INF), ([0, 1, INF], NAN)],
    "lmoments": [([0, 1, 2], NAN), ([0, 1, 2, 3], 4 / 3), ([0, 1, 2, 3, 4], 1.25), (LINE, 1.1),
                 ([0, 1, 2, 3, 5], 0.9730769), (ROOTS, 2.2361384), ([0, 2, 2, 2], -10.5),
                 ([0, 1, INF], NAN), ([0, 1, 2, INF], NAN)],
    # equal usable distances give NaN (a zero slope up to rounding)
    "zipf": [([0, 1, 2], math.log2(8 / 3)), ([0, 1, 2, 3], 1.3458028), ([0, 1, 2, 3, 5], 1.1657690),
             (LINE, 1.1865980), (ROOTS, 2.3731961), ([0, 1, INF], -INF), ([0, 2, 2, 2], NAN),
             ([0, 2, 2], NAN), ([0, 0, 0, 0, 1], NAN)],
    "rv": [([0, 1, 2], 1.0), ([0, 1, 2, 3], NAN), ([0, 1, 2, 3, 5], 0.6872805), (LINE, 1.0),
           (ROOTS, 2.0), ([0, 1, INF], NAN), ([0, 2, 2], NAN)],
    "ged": [([0, 0, 1], NAN), ([0, 1, 2], 1.0), ([0, 1, 2, 2], NAN), ([0, 1, 2, 3, 3], 1.3547556),
            ([0, 1, 2, INF], NAN), (LINE, 1.0), (ROOTS, 2.0), ([0], NAN)],
}


@pytest.mark.parametrize("estimator, distances, want",
                         [(e, d, w) for e, rows in CASES.items() for d, w in rows])
def test_worked_examples(estimator, distances, want):
    d = np.array(distances, dtype=np.float64)
    assert same(t.id_of_distances_f64(estimator, d), want)


@pytest.mark.parametrize("estimator", list(CASES))
def test_float32_distances_are_widened(estimator):
    x = np.sqrt(np.arange(12, dtype=np.float32)).reshape(-1, 1)
    index = _vorq.build_kd_tree_f32(x)
    got = t.id_estimate_f32(x, 0, 9, estimator, index=index)
    want = t.id_of_distances_f64(estimator, x[:9, 0].astype(np.float64))
    assert same(got, want, rel=0 if estimator != "pwm" else 1e-7)


def test_only_the_first_n_distances_count():
    x = np.array([[0.0], [1], [2], [2], [2], [3]])
    index = _vorq.build_kd_tree_f64(x)
    assert t.id_estimate_f64(x, 0, 3, "hill", index=index) == pytest.approx(1 / math.log(2))
    assert t.id_estimate_f64(x, 0, 3, "agg_hill", index=index) == pytest.approx(2 / math.log(2))


@pytest.mark.parametrize("points, n, estimator, want", [
    ([[0, 0], [1, 0], [2, 0]], 1, "tightlid", NAN),
    ([[0, 0], [1, 0], [2, 0]], 2, "tightlid", -1 / math.log(0.25)),
    ([[0, 0], [1, 0], [0, 1], [2, 0]], 3, "tightlid", 0.7730589),
    ([[0, 0], [1, 0], [0, 1], [-1, 0]], 3, "tightlid", 1.0),
    ([[0, 0], [0, 0], [0, 0], [1, 0]], 2, "tightlid", NAN),
    ([[0, 0], [1, 0], [2, 0], [3, 0]], 3, "alid", 4 / math.log(2)),
    ([[0, 0], [1, 0], [2, 0], [3, 0]], 1, "alid", NAN),
    ([[0, 0], [1, 0], [2, 0]], 2, "abid", (1.0, 2, 1.0)),
    ([[0, 0], [1, 0], [2, 0]], 2, "rabid", (2.0, 2, 1.0)),
    ([[0, 0], [1, 0]], 1, "abid", (NAN, 1, 0.0)),
    ([[0, 0], [1, 0], [1, 0]], 2, "rabid", (NAN, 2, 0.0)),
    ([[0, 0], [0, 0], [0, 0], [1, 0]], 2, "abid", (NAN, 0, 0.0)),
])
def test_neighbourhood_geometry_examples(points, n, estimator, want):
    x = np.array(points, dtype=np.float64)
    got = t.id_estimate_f64(x, 0, n, estimator, index=_vorq.build_kd_tree_f64(x))
    if isinstance(want, tuple):
        assert same(got[0], want[0]) and got[1:] == want[1:]
    else:
        assert same(got, want)


def test_median_and_lmoments():
    assert t.median_of(np.array([3.0, 1, 2])) == 2
    assert t.median_of(np.array([4.0, 1, 3, 2])) == 2.5
    for v in ([1, NAN], [NAN, 1], []):
        assert math.isnan(t.median_of(np.array(v, dtype=float)))
    assert t.median_of(np.array([2, 1, NAN])) == 2
    rng = np.random.default_rng(SEED)
    for size in range(1, 60):
        v = rng.normal(size=size)
        assert t.median_of(v.copy()) == pytest.approx(np.median(v), rel=1e-15)
    assert t.sample_lmoments(np.array([1.0, 2, 3])) == pytest.approx((2.0, -2 / 3))


# ------------------------------------------------- NumPy transcriptions

def np_hill(d):
    w = d[-1]
    return -(len(d) - 1) / np.sum(np.log(d[:-1] / w))


def np_agg_hill(d):
    logs = np.log(d)
    acc = sum(logs[:j].mean() - logs[j] for j in range(1, len(d)))
    return -len(d) / acc


def np_mom(d):
    mean = d[:-1].mean()
    return mean / (d[-1] - mean)


def np_pwm(d):
    j = np.arange(1, len(d))
    q = np.sum(j * d[:-1]) / (len(d) * d[-1] * (len(d) - 1))
    return q / (1 - 2 * q)


def np_lmoments(d):
    n = len(d)
    b0 = d.mean()
    b1 = np.sum((n - 1 - np.arange(n)) * d) / (n * (n - 1))
    l1, l2 = b0, 2 * b1 - b0
    return (l1 * l1 / l2 - l1) * -0.5 / d[-1]


def np_zipf(d):
    m = len(d)
    x = np.log((0.6 + m) / (np.arange(m) + 0.6))
    return -1 / np.polyfit(x, np.log(d), 1)[0]


def np_ged(d):
    logs = np.log(d)
    ranks = np.log(np.arange(1, len(d) + 1))
    per_rank = [np.median((ranks[i] - ranks[i + 1:]) / (logs[i] - logs[i + 1:])) for i in range(len(d) - 1)]
    return np.median(per_rank)


def np_abid(x, nbrs, i):
    v = x[nbrs] - x[i]
    v /= np.linalg.norm(v, axis=1)[:, None]
    c = (v @ v.T) ** 2
    s = (c.sum() - np.trace(c)) / 2
    k = len(nbrs)
    return k * k / (2 * s + k)


NUMPY = {"hill": np_hill, "agg_hill": np_agg_hill, "mom": np_mom, "pwm": np_pwm,
         "lmoments": np_lmoments, "zipf": np_zipf, "ged": np_ged}


@pytest.mark.parametrize("estimator", list(NUMPY) + ["abid", "rabid"])
def test_lid_matches_numpy_formulas(estimator):
    x = np.random.default_rng(SEED).normal(size=(120, 4))
    k = 9
    index = _vorq.build_kd_tree_f64(x)
    scores, meta = _vorq.local_intrinsic_dimensionality_f64(x, k, estimator, distance="euclidean",
                                                            index=index)
    if estimator in NUMPY:
        _, d = index.knn(x, x, "euclidean", k, True)
        want = [NUMPY[estimator](row) for row in d]
    else:
        ids, _ = index.knn(x, x, "euclidean", k + 1, True)
        abid = np.array([np_abid(x, ids[i], i) for i in range(len(x))])
        k1 = k + 1
        want = abid if estimator == "abid" else k1 * k1 / (k1 * k1 / abid - k1)
    want = np.where(np.isfinite(want) & (np.array(want) > 0), want, 0.0)
    np.testing.assert_allclose(scores, want, rtol=1e-9)
    assert meta["label"] == "LID" and meta["minimum"] == scores.min()


@pytest.mark.parametrize("estimator", ["agg_hill", "zipf", "ged"])
def test_logarithms_of_distances_beyond_the_range_of_their_ratios(estimator):
    # The smallest distances are below 2^-1022 of the largest: taken
    # relative to it they would vanish, yet each counts with its logarithm.
    d = np.ldexp(1.0, [-1070, -1000, -600, -3, 0, 500, 1000])
    got = t.id_of_distances_f64(estimator, np.concatenate([[0.0], d]))
    assert got == pytest.approx(NUMPY[estimator](d), rel=1e-12)


@pytest.mark.parametrize("estimator", ["hill", "agg_hill", "mom"])
@pytest.mark.parametrize("shape", ["cube", "gauss"])
def test_flat_five_dimensional_data(estimator, shape):
    rng = np.random.default_rng(SEED)
    z = rng.uniform(size=(5000, 5)) if shape == "cube" else rng.normal(size=(5000, 5))
    x = z @ rng.normal(size=(5, 10))
    scores, _ = _vorq.local_intrinsic_dimensionality_f64(x, 20, estimator, distance="euclidean",
                                                         index=_vorq.build_kd_tree_f64(x))
    assert abs(np.median(scores) - 5) <= 1.0


# ------------------------------------------------------------ magnitudes

def grid_blobs():
    """Three blobs in the plane on a 2^-10 grid: scaled by a power of two,
    every distance scales exactly, far from the metrics' limits."""
    rng = np.random.default_rng(SEED)
    x = np.vstack([c + rng.normal(size=(60, 2)) for c in ([0, 0], [6, 1], [2, 7])])
    return np.round(x * 1024) / 1024


# Every estimate is the same bits at every power of two where the metric's
# distances are: TightLID and the angle statistic take fourth powers of
# distances, the L-moments a square, and aggregated Hill, Zipf and GED
# logarithms of distances (which would shift by k ln 2 at 2^k and round
# differently), so each neighbourhood is taken relative to its largest
# distance first. float64 euclidean squares differences (up to ~2^510 and
# down to ~2^-510), manhattan only sums them; float32 euclidean differences
# stay between 2^-63 and 2^64.
SCALE_EXACT = ["hill", "agg_hill", "mom", "lmoments", "pwm", "pwm2", "rv", "ged", "tightlid", "alid", "zipf",
               "rabid", "abid"]


@pytest.mark.parametrize("dtype, metric, powers", [
    (np.float64, "euclidean", [-480, -300, -100, 100, 260, 480]),
    (np.float64, "manhattan", [-1000, -600, 600, 1010]),
    (np.float32, "euclidean", [-48, -20, 20, 56]),
])
def test_estimates_do_not_depend_on_the_data_unit(dtype, metric, powers):
    sfx = "f32" if dtype == np.float32 else "f64"
    lid = getattr(_vorq, f"local_intrinsic_dimensionality_{sfx}")
    idos = getattr(_vorq, f"intrinsic_dimensionality_outlier_score_{sfx}")

    def scores(power):
        x = (grid_blobs() * 2.0 ** power).astype(dtype)
        index = getattr(_vorq, f"build_vp_tree_{sfx}")(x, distance=metric, seed=3)
        out = {e: lid(x, 9, e, distance=metric, index=index)[0] for e in SCALE_EXACT}
        out.update({f"idos {e}": idos(x, 6, 8, e, distance=metric, index=index)[0]
                    for e in ("agg_hill", "ged", "tightlid", "zipf", "abid", "rabid")})
        return out

    base = scores(0)
    assert all((v > 0).mean() > 0.9 for v in base.values())
    for power in powers:
        got = scores(power)
        for name, want in base.items():
            np.testing.assert_array_equal(got[name], want, err_msg=f"{name} at 2^{power}")


# ---------------------------------------------------------------- entries

X = np.random.default_rng(3).normal(size=(80, 3))
KD = _vorq.build_kd_tree_f64(X)
KD32 = _vorq.build_kd_tree_f32(X.astype(np.float32))


def test_lid_entry_defaults_types_and_empty_data():
    lid = _vorq.local_intrinsic_dimensionality_f64
    a = lid(X, 7, distance="euclidean", index=KD)[0]
    for name in (None, "agg_hill", "AGG_HILL", "aggregated_hill"):
        np.testing.assert_array_equal(lid(X, 7, name, distance="euclidean", index=KD)[0], a)
    s32, meta = _vorq.local_intrinsic_dimensionality_f32(X.astype(np.float32), 7, distance="euclidean",
                                                          index=KD32)
    assert s32.dtype == np.float32 and type(meta["maximum"]) is float
    np.testing.assert_allclose(s32, a, rtol=1e-4)
    empty = np.zeros((0, 3))
    for fn in (lambda i: lid(empty, 3, distance="euclidean", index=i),
               lambda i: _vorq.intrinsic_dimensionality_outlier_score_f64(empty, 3, 3, distance="euclidean",
                                                                          index=i)):
        scores, meta = fn(KD32)  # never queried
        assert scores.shape == (0,) and scores.dtype == np.float64
        assert meta["minimum"] == meta["maximum"] == 0.0 and meta["theoretical_maximum"] == INF


@pytest.mark.parametrize("call, error, message", [
    (lambda: _vorq.local_intrinsic_dimensionality_f64(X, 3, None, "euclidean", KD), TypeError, "positional"),
    (lambda: _vorq.local_intrinsic_dimensionality_f64(X, 3, distance="bad", index=KD), ValueError,
     "unknown distance 'bad'"),
    (lambda: _vorq.local_intrinsic_dimensionality_f64(X, 3, "bad", distance="bad", index=KD), ValueError,
     "unknown distance 'bad'"),
    (lambda: _vorq.local_intrinsic_dimensionality_f64(X, 3, distance="precomputed", index=KD), ValueError,
     "unknown distance 'precomputed'"),
    (lambda: _vorq.local_intrinsic_dimensionality_f64(X, 3, 5, distance="euclidean", index=KD), TypeError,
     "argument 'estimator'"),
    (lambda: _vorq.local_intrinsic_dimensionality_f32(X, 3, distance="euclidean", index=KD32), TypeError,
     "argument 'data'"),
    (lambda: _vorq.local_intrinsic_dimensionality_f64(X, 3, distance="euclidean", index=KD32), TypeError,
     "argument 'index'"),
    (lambda: _vorq.intrinsic_dimensionality_outlier_score_f64(X, 3, -1, distance="euclidean", index=KD),
     OverflowError, ""),
    (lambda: _vorq.intrinsic_dimensionality_outlier_score_f64(X, 3, 3, "BAD", distance="euclidean",
                                                              index=KD), ValueError,
     f"unknown ID estimator 'bad', valid values are: {VALID}"),
])
def test_entry_errors(call, error, message):
    with pytest.raises(error) as e:
        call()
    assert message in str(e.value)


def idos_reference(x, index, k_c, k_r, estimator):
    ids = _vorq.local_intrinsic_dimensionality_f64(x, k_c, estimator, distance="euclidean", index=index)[0]
    if k_r <= 1:
        return np.zeros(len(x))
    nbrs, _ = index.knn(x, x, "euclidean", k_r - 1, True)
    out = np.zeros(len(x))
    for p, row in enumerate(nbrs):
        inv = [1 / ids[o] for o in row if ids[o] > 0]
        out[p] = ids[p] * sum(inv) / len(row) if ids[p] > 0 else 0.0
    return out


@pytest.mark.parametrize("estimator", ["hill", "mom", "alid", "abid"])
@pytest.mark.parametrize("k_r", [0, 1, 2, 6])
def test_idos_matches_the_numpy_reference(estimator, k_r):
    x = np.random.default_rng(SEED).normal(size=(90, 3))
    x[5] = x[4]  # a duplicate pair
    index = _vorq.build_vp_tree_f64(x, seed=2)
    scores, meta = _vorq.intrinsic_dimensionality_outlier_score_f64(x, 6, k_r, estimator,
                                                                    distance="euclidean", index=index)
    np.testing.assert_allclose(scores, idos_reference(x, index, 6, k_r, estimator), rtol=1e-12)
    assert meta["label"] == "IDOS" and scores.dtype == np.float64
    s32, _ = _vorq.intrinsic_dimensionality_outlier_score_f32(x.astype(np.float32), 6, k_r, estimator,
                                                              distance="euclidean",
                                                              index=_vorq.build_vp_tree_f32(x.astype(np.float32), seed=2))
    assert s32.dtype == np.float64


def test_idos_pass_counts_neighbours_without_an_id():
    x = np.array([[0.0], [1.0], [2.0]])
    index = _vorq.build_kd_tree_f64(x)
    got = t.idos_point_scores_f64(x, np.array([2.0, 4.0, 0.0]), 3, index=index)
    assert got.tolist() == [0.25, 0.5 / 2 * 4, 0.0]


def test_scores_do_not_depend_on_the_thread_count():
    code = """
        import hashlib, numpy as np, _vorq
        x = np.random.default_rng(9).normal(size=(1200, 5))
        index = _vorq.build_cover_tree_f64(x)
        h = hashlib.sha256()
        for est in ("agg_hill", "ged", "tightlid", "alid"):
            h.update(_vorq.local_intrinsic_dimensionality_f64(x, 10, est, distance="euclidean", index=index)[0].tobytes())
            h.update(_vorq.intrinsic_dimensionality_outlier_score_f64(x, 10, 8, est, distance="euclidean",
                                                                       index=index)[0].tobytes())
        print(h.hexdigest())
    """
    assert run_python(code, OMP_NUM_THREADS=1) == run_python(code, OMP_NUM_THREADS=8)


@pytest.mark.parametrize("call", [
    '_vorq.local_intrinsic_dimensionality_f64(x, 300, "ged", distance="euclidean", index=index)',
    '_vorq.intrinsic_dimensionality_outlier_score_f64(x, 300, 5, "ged", distance="euclidean", index=index)',
    # leaves the process-wide stop flag set: the next LID and IDOS calls still run whole
    'index.knn(x, x, "euclidean", 3000, True)',
])
def test_ctrl_c_and_a_stop_flag_left_set(call):
    run = ctrl_c("x = np.random.default_rng(0).normal(size=(40_000, 5))\nindex = _vorq.build_kd_tree_f64(x)\n"
                 "small = x[:200]\nsi = _vorq.build_kd_tree_f64(small)", call,
                 '(len(_vorq.local_intrinsic_dimensionality_f64(small, 5, distance="euclidean", index=si)[0]), '
                 'len(_vorq.intrinsic_dimensionality_outlier_score_f64(small, 5, 5, distance="euclidean", index=si)[0]))',
                 delay=0.5)
    assert run.prompt, run
    assert run.after == "(200, 200)"
