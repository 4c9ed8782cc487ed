"""The connectivity, distance and baseline kNN detectors: kNN, weighted kNN
and COF against PyOD, every detector against a NumPy transcription of its
definition, the edge cases as a table, k = 0 refusals and thread-count
independence."""
import math

import numpy as np
import pytest
from scipy.spatial.distance import cdist
from scipy.special import gammaln, logsumexp
from scipy.stats import spearmanr

import _vorq
from conftest import ctrl_c, run_python

SEED = 20261213
INF = float("inf")
SUFFIX = {np.float32: "f32", np.float64: "f64"}


def call(name, x, *args, index=None, distance="euclidean"):
    fn = getattr(_vorq, f"{name}_{SUFFIX[x.dtype.type]}")
    if index is None:
        index = getattr(_vorq, f"build_kd_tree_{SUFFIX[x.dtype.type]}")(x)
    return fn(x, *args, distance, index=index)


def knn(x, k):
    """Brute-force neighbours without the point itself, ties by index."""
    k = min(k, len(x) - 1)
    d = cdist(x, x)
    np.fill_diagonal(d, INF)
    ids = np.argsort(d, axis=1, kind="stable")[:, :k]
    return ids, np.take_along_axis(d, ids, 1), d


# ---------------------------------------------------------- transcriptions

def np_cof(x, k):
    ids, dist, full = knn(x, k)
    keff = ids.shape[1]
    acd = np.zeros(len(x))
    for p in range(len(x)):
        members = [p] + list(ids[p])
        cost = [None] + list(full[p, ids[p]])
        acsum = 0.0
        for j in range(1, keff + 1):
            cands = [i for i in range(len(members)) if cost[i] is not None]
            i = min(cands, key=lambda i: (cost[i], i))
            acsum += cost[i] * (keff + 1 - j)
            q, cost[i] = members[i], None
            for r in range(len(members)):
                if cost[r] is not None:
                    cost[r] = min(cost[r], np.linalg.norm(x[q] - x[members[r]]))
        acd[p] = acsum / (keff * (keff + 1) / 2)
    return acd * (keff + 1) / acd[ids].sum(1)


def np_odin(x, k):
    ids, _, _ = knn(x, k)
    return np.bincount(ids.ravel(), minlength=len(x)) * (1.0 / ids.shape[1])


def np_lic(x, k):
    _, d, _ = knn(x, k)
    return d[:, -1] + d.sum(1) / d.shape[1]


def np_ldof(x, k):
    ids, d, full = knn(x, k)
    out = []
    for p in range(len(x)):
        nb = ids[p]
        inner = [full[a, b] for a in nb for b in nb if a < b]
        out.append(d[p].mean() / np.mean(inner) if inner and np.mean(inner) > 0 else 1.0)
    return np.array(out)


def np_knndd(x, k):
    ids, d, _ = knn(x, k)
    return d[:, -1] / d[ids[:, -1], -1]


def np_vov(x, k):
    ids, d, _ = knn(x, k)
    dim = x.shape[1]
    # volumes as logarithms throughout: exact whether or not kd^dim fits
    ln_v = dim * (np.log(d[:, -1]) - gammaln(dim / 2 + 1) / dim + 0.5 * math.log(math.pi))
    v = len(x) * np.exp(ln_v - logsumexp(ln_v))
    groups = np.concatenate([v[:, None], v[ids]], axis=1)
    return groups.var(axis=1, ddof=1)


CASES = [
    ("connectivity_outlier_factor", 6, np_cof),
    ("connectivity_outlier_factor", 1, np_cof),
    ("outlier_detection_independence_neighbor", 7, np_odin),
    ("local_isolation_coefficient", 7, np_lic),
    ("local_density_outlier_factor", 6, np_ldof),
    ("k_nearest_neighbors_outlier", 7, lambda x, k: knn(x, k)[1][:, -1]),
    ("weighted_knn", 7, lambda x, k: knn(x, k)[1].sum(1)),
    ("k_nearest_neighbors_distance_deviation", 7, np_knndd),
    ("variance_of_volume", 7, np_vov),
    ("variance_of_volume", 500, np_vov),
]


@pytest.mark.parametrize("name, k, reference", CASES)
def test_detectors_match_their_transcription(name, k, reference):
    x = np.random.default_rng(SEED).normal(size=(120, 3))
    x[:5] *= 6
    scores, meta = call(name, x, k)
    want = reference(x, k)
    np.testing.assert_allclose(scores, want, rtol=1e-11, atol=1e-14)
    assert meta["minimum"] == scores.min() and meta["maximum"] == scores.max()
    s32, _ = call(name, x.astype(np.float32), k)
    assert s32.dtype == np.float32
    np.testing.assert_allclose(s32, want, rtol=3e-4, atol=1e-6)


def test_variance_of_volume_beyond_the_double_range():
    # Every kd^d times the unit-ball volume leaves the double range (at
    # 1,100 dimensions the volumes of one kd binade alone span more than
    # it); the scores must still be those of the exact volumes.
    for dim in (400, 1100):
        x = np.random.default_rng(SEED).normal(size=(60, dim))
        x[:3] *= 3
        scores, _ = call("variance_of_volume", x, 5)
        np.testing.assert_allclose(scores, np_vov(x, 5), rtol=1e-8, atol=1e-14)
        assert scores.std() > 0 and scores[:3].min() > np.median(scores)
    # a scale that overflows only some volumes
    y = np.random.default_rng(1).normal(size=(50, 4)) * np.r_[np.ones(49), 1e90][:, None]
    np.testing.assert_allclose(call("variance_of_volume", y, 3)[0], np_vov(y, 3), rtol=1e-8, atol=1e-300)


def test_ldof_pair_order_and_the_line_example():
    x = np.array([[0.0], [1.0], [3.0]])
    assert call("local_density_outlier_factor", x, 2)[0].tolist() == [1.0, 0.5, 2.5]


def pyod_scores(model, x):
    return model.fit(x).decision_scores_


@pytest.mark.parametrize("k", [1, 5, 12])
def test_knn_scores_equal_pyod(k):
    from pyod.models.knn import KNN
    x = np.random.default_rng(SEED + k).normal(size=(300, 4))
    got, meta = call("k_nearest_neighbors_outlier", x, k)
    want = pyod_scores(KNN(n_neighbors=k, method="largest", algorithm="ball_tree"), x)
    np.testing.assert_allclose(got, want, rtol=1e-12)
    got, _ = call("weighted_knn", x, k)
    want = pyod_scores(KNN(n_neighbors=k, method="mean", algorithm="ball_tree"), x)
    np.testing.assert_allclose(got, k * want, rtol=1e-12)
    assert meta["label"] == "kNN Outlier Score"


@pytest.mark.parametrize("k", [2, 5, 10])  # PyOD refuses k = 1
def test_cof_against_pyod(k):
    from pyod.models.cof import COF
    rng = np.random.default_rng(SEED + k)
    x = np.concatenate([rng.normal(size=(300, 6)), rng.uniform(-6, 6, size=(15, 6))])
    got, _ = call("connectivity_outlier_factor", x, k)
    want = pyod_scores(COF(n_neighbors=k), x)
    if k <= 2:  # the chains agree only while they hold at most two edges
        np.testing.assert_allclose(got, (k + 1) / k * want, rtol=1e-10)
    else:
        assert spearmanr(got, want).statistic >= 0.9


def test_meta_of_each_detector():
    x = np.random.default_rng(1).normal(size=(30, 2))
    want = {"connectivity_outlier_factor": ("COF", 1.0, False),
            "outlier_detection_independence_neighbor": ("ODIN", 0.0, True),
            "local_isolation_coefficient": ("LIC", 0.0, False),
            "local_density_outlier_factor": ("LDOF", 0.0, False),
            "k_nearest_neighbors_outlier": ("kNN Outlier Score", 0.0, False),
            "weighted_knn": ("WeightedKNN", 0.0, False),
            "k_nearest_neighbors_distance_deviation": ("kNNDensityDiff", 0.0, False),
            "variance_of_volume": ("VarianceOfVolume", 0.0, False)}
    for name, (label, baseline, ascending) in want.items():
        _, meta = call(name, x, 3)
        assert (meta["label"], meta["baseline"], meta["ascending"], meta["theoretical_minimum"],
                meta["theoretical_maximum"]) == (label, baseline, ascending, 0.0, INF)


# ---------------------------------------------------------------- edges

ROW = np.array([[0.0, 0.0]])
DUPS = np.array([[0.0, 0.0], [0.0, 0.0], [3.0, 4.0]])   # A, B identical, C elsewhere
SAME = np.zeros((6, 2))
TWO = np.array([[0.0, 0.0], [3.0, 4.0]])
FIFTY = np.arange(100.0).reshape(50, 2)

COF, ODIN, LIC, LDOF = ("connectivity_outlier_factor", "outlier_detection_independence_neighbor",
                        "local_isolation_coefficient", "local_density_outlier_factor")
KNN, WKNN, KNNDD, VOV = ("k_nearest_neighbors_outlier", "weighted_knn",
                         "k_nearest_neighbors_distance_deviation", "variance_of_volume")


@pytest.mark.parametrize("name, x, k, scores, lo_hi", [
    (COF, ROW[:0], 3, [], (0, 0)),
    (COF, ROW, 3, [1.0], (1, 1)),
    (COF, DUPS, 0, [1, 1, 1], (1, 1)),
    (COF, TWO, 5, [2.0, 2.0], (2, 2)),
    (COF, DUPS, 1, [1, 1, INF], (1, INF)),
    (ODIN, ROW[:0], 3, [], (0, 0)),
    (ODIN, ROW, 3, [0.0], (0, 0)),
    (ODIN, TWO, 4, [1.0, 1.0], (1, 1)),
    (ODIN, DUPS, 1, [2.0, 1.0, 0.0], (0, 2)),
    (ODIN, FIFTY, 60, [49 * (1 / 49)] * 50, (0.9999999999999999,) * 2),
    (LIC, ROW, 3, [0.0], (0, 0)),
    (LIC, DUPS, 0, [0, 0, 0], (0, 0)),
    (LIC, TWO, 1, [10.0, 10.0], (10, 10)),
    (LIC, SAME, 3, [0.0] * 6, (0, 0)),
    (LDOF, ROW[:0], 3, [], (0, 0)),
    (LDOF, DUPS, 0, [1, 1, 1], (1, 1)),
    (LDOF, TWO, 1, [1.0, 1.0], (1, 1)),
    (LDOF, DUPS, 2, [0.5, 0.5, 1.0], (0.5, 1)),  # C's neighbours coincide
    (KNN, ROW[:0], 3, [], (0, 0)),
    (KNN, ROW, 3, [0.0], (0, 0)),
    (KNN, DUPS, 1, [0.0, 0.0, 5.0], (0, 5)),
    (KNN, DUPS, 9, [5.0, 5.0, 5.0], (5, 5)),
    (WKNN, DUPS, 9, [5.0, 5.0, 10.0], (5, 10)),
    (KNNDD, ROW[:0], 3, [], (0, 0)),
    (KNNDD, DUPS, 0, [1, 1, 1], (1, 1)),
    (KNNDD, DUPS, 1, [1.0, 1.0, INF], (1, INF)),
    (KNNDD, SAME, 2, [1.0] * 6, (1, 1)),
    (VOV, ROW[:0], 3, [], (0, 0)),
    (VOV, ROW, 3, [1.0], (1, 1)),
    (VOV, DUPS, 0, [1, 1, 1], (1, 1)),
    (VOV, SAME, 2, [0.0] * 6, (0, 0)),
])
def test_edge_cases(name, x, k, scores, lo_hi):
    got, meta = call(name, x, k)
    assert got.tolist() == scores
    assert (meta["minimum"], meta["maximum"]) == lo_hi


def test_weighted_knn_of_a_single_point_is_negative_zero():
    scores, meta = call(WKNN, ROW, 3)
    assert math.copysign(1, scores[0]) == -1 and math.copysign(1, meta["minimum"]) == -1


def test_odin_f32_rounds_the_f64_product_once():
    assert call(ODIN, FIFTY.astype(np.float32), 60)[0].tolist() == [1.0] * 50


@pytest.mark.parametrize("name", [ODIN, KNN, WKNN])
def test_k_zero_is_refused_where_there_is_no_result(name):
    for x in (ROW[:0], ROW, DUPS):
        with pytest.raises(ValueError, match="^k must be greater than 0$"):
            call(name, x, 0)


@pytest.mark.parametrize("name, searches_alone", [(COF, False), (ODIN, False), (LIC, False), (LDOF, False),
                                                  (KNN, True), (WKNN, True), (KNNDD, True), (VOV, False)])
def test_entry_index_checks(name, searches_alone):
    x = np.random.default_rng(0).normal(size=(20, 2))
    kd32 = _vorq.build_kd_tree_f32(x.astype(np.float32))
    fn = getattr(_vorq, f"{name}_f64")
    with pytest.raises(TypeError, match="argument 'index': the index holds float32"):
        fn(x, 3, "euclidean", index=kd32)
    if searches_alone:
        with pytest.raises(TypeError):
            fn(x[:1], 3, "euclidean", index=kd32)
    else:
        assert fn(x[:1], 3, "euclidean", index=kd32)[0].shape == (1,)
    assert fn(x[:0], 3, "euclidean", index=kd32)[0].shape == (0,)


def test_scores_do_not_depend_on_the_thread_count():
    code = """
        import hashlib, numpy as np, _vorq
        x = np.random.default_rng(4).normal(size=(600, 4))
        idx = _vorq.build_vp_tree_f64(x, seed=1)
        h = hashlib.sha256()
        for name in ("connectivity_outlier_factor", "outlier_detection_independence_neighbor",
                     "local_isolation_coefficient", "local_density_outlier_factor",
                     "k_nearest_neighbors_outlier", "weighted_knn",
                     "k_nearest_neighbors_distance_deviation", "variance_of_volume"):
            h.update(getattr(_vorq, name + "_f64")(x, 9, "euclidean", index=idx)[0].tobytes())
        print(h.hexdigest())
    """
    assert run_python(code, OMP_NUM_THREADS=1) == run_python(code, OMP_NUM_THREADS=8)


def test_ctrl_c_stops_the_knn_queries():
    run = ctrl_c("x = np.random.default_rng(0).normal(size=(200000, 8))\nindex = _vorq.build_kd_tree_f64(x)",
                 '_vorq.weighted_knn_f64(x, 200, "euclidean", index=index)', delay=0.3, OMP_NUM_THREADS=2)
    assert run.prompt, run
