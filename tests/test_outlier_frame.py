"""The outlier framework: the result record and its Python form, the option
parsers and the polynomial kernel, the neighbourhoods of all points over
every index kind, and the entry frame (worker and inline forms) through two
stand-in detectors of the test-only extension."""
import numpy as np
import pytest
from scipy.spatial import cKDTree
from scipy.spatial.distance import cdist

import _vorq
import _vorq_testing as t
from conftest import ctrl_c, run_python

SEED = 20261213
SUFFIX = {np.float32: "f32", np.float64: "f64"}
META_KEYS = ["label", "ascending", "baseline", "minimum", "maximum",
             "theoretical_minimum", "theoretical_maximum"]
INF, NAN = float("inf"), float("nan")


def build(kind, x, metric="euclidean"):
    s = SUFFIX[x.dtype.type]
    if kind == "kd":
        return getattr(_vorq, f"build_kd_tree_{s}")(x, distance=metric)
    if kind == "vp":
        return getattr(_vorq, f"build_vp_tree_{s}")(x, distance=metric, seed=3)
    if kind == "cover":
        return getattr(_vorq, f"build_cover_tree_{s}")(x, distance=metric)
    if kind == "scan":
        return getattr(_vorq, f"build_linear_scan_{s}")(x, distance=metric)
    # a precomputed linear scan: stored lists answer the small k, a scan the rest
    return getattr(_vorq, f"build_linear_scan_{s}")(x, distance=metric, precompute=4)


def tie_data(n=120, d=3, dtype=np.float64, seed=SEED):
    """Small integers: many tied distances and duplicate rows."""
    rng = np.random.default_rng(seed)
    x = rng.integers(0, 4, size=(n, d)).astype(dtype)
    x[n // 2::7] = x[:len(x[n // 2::7])]
    return x


# ---------------------------------------------------------------- the result

@pytest.mark.parametrize("scores, lo, hi", [
    ([3, NAN, 1], 1, 3),
    ([], 0, 0),
    ([NAN, NAN], 0, 0),
    ([INF, INF], 0, 0),
    ([-INF, INF], 0, 0),
    ([1, INF], 1, INF),
    ([-INF, 2], -INF, 2),
    ([-0.5], -0.5, -0.5),
])
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_result_range_and_meta(scores, lo, hi, dtype):
    values = np.array(scores, dtype=dtype)
    arr, meta = getattr(t, f"outlier_result_{SUFFIX[dtype]}")(values, "LOF")
    assert list(meta) == META_KEYS
    assert meta == {"label": "LOF", "ascending": False, "baseline": 0.0, "minimum": lo,
                    "maximum": hi, "theoretical_minimum": 0.0, "theoretical_maximum": INF}
    assert all(type(meta[k]) is float for k in META_KEYS[2:])
    assert arr.dtype == dtype and arr.shape == (len(scores),)
    np.testing.assert_array_equal(arr, values)


def test_result_array_is_writeable_and_keeps_its_buffer_and_float32_widens_exactly():
    arr, meta = t.outlier_result_f32(np.array([0.1, 0.5], dtype=np.float32), "LID")
    assert meta["minimum"] == float(np.float32(0.1)) != 0.1
    assert arr.flags.writeable and arr.base is not None
    arr[0] = 7
    del meta
    assert arr.tolist() == [7.0, 0.5]


# ---------------------------------------------------------------- parsers

DENSITY = "valid values are: uniform, triangular, epanechnikov, biweight, triweight, cosine, gaussian"


@pytest.mark.parametrize("parser, name, value", [
    ("density", "uniform", 0), ("density", "Triangular", 1), ("density", "EPANECHNIKOV", 2),
    ("density", "biweight", 3), ("density", "TriWeight", 4), ("density", "cosine", 5),
    ("density", "Gaussian", 6), ("density", "epanechni\u212aov", 2),
    ("abod", "linear", 1), ("abod", "POLY2", 2), ("abod", "Poly3", 3),
    ("cop", "chi2", 0), ("cop", "CHISQ", 0), ("cop", "Chi_Squared", 0), ("cop", "chi-squared", 0),
    ("cop", "GAMMA", 1),
])
def test_parsers_accept(parser, name, value):
    assert t.parse_option(parser, name) == value


@pytest.mark.parametrize("parser, name, message", [
    ("density", "gaussian ", f"unknown kernel 'gaussian ', {DENSITY}"),
    ("density", "", f"unknown kernel '', {DENSITY}"),
    ("density", "BOX", f"unknown kernel 'box', {DENSITY}"),
    ("density", "\u03a3A\u03a3", f"unknown kernel '\u03c3a\u03c2', {DENSITY}"),
    ("abod", "poly4", "unknown ABOD kernel 'poly4', valid values: poly2, poly3, linear"),
    ("abod", "Gaussian", "unknown ABOD kernel 'gaussian', valid values: poly2, poly3, linear"),
    ("cop", "chi squared", "unknown COP distribution 'chi squared', valid values are 'chi2' or 'gamma'"),
    ("cop", "Normal", "unknown COP distribution 'normal', valid values are 'chi2' or 'gamma'"),
])
def test_parsers_reject_with_the_lowered_name(parser, name, message):
    with pytest.raises(ValueError) as e:
        t.parse_option(parser, name)
    assert str(e.value) == message


@pytest.mark.parametrize("dtype, rtol", [(np.float32, 1e-6), (np.float64, 1e-14)])
@pytest.mark.parametrize("body", ["auto", "avx_fma", "scalar"])
def test_polynomial_similarity_is_the_powered_dot_product(dtype, rtol, body):
    fn = getattr(t, f"poly_similarity_{SUFFIX[dtype]}")
    if fn(np.ones(1, dtype), np.ones(1, dtype), "linear", body) is None:
        pytest.skip("no AVX and FMA on this processor")
    rng = np.random.default_rng(SEED)
    for length in (0, 1, 3, 4, 7, 8, 9, 16, 33):
        # positive entries keep the sum away from cancellation
        x = rng.uniform(0.5, 1.5, length).astype(dtype)
        y = rng.uniform(0.5, 1.5, length + 2).astype(dtype)
        dot = float(x.astype(np.float64) @ y[:length].astype(np.float64))
        for name, degree in (("linear", 1), ("poly2", 2), ("poly3", 3)):
            got = fn(x, y, name, body)
            assert got == pytest.approx(dot ** degree, rel=rtol, abs=0), (length, name)
    # a negative dot product stays negative at odd degrees
    assert fn(np.array([1, 2], dtype), np.array([-3, 1], dtype), "poly3", body) == -1.0
    assert fn(np.array([1, 2], dtype), np.array([-3, 1], dtype), "poly2", body) == 1.0


def test_polynomial_bodies_sum_in_their_own_orders():
    # In float32 the plain order computes (1e8 + 1) - 1e8 = 0; the eight-lane
    # body cancels 1e8 against -1e8 in lane 0 and keeps lane 1's 1.
    x = np.zeros(16, dtype=np.float32)
    x[0], x[1], x[8] = 1e8, 1, -1e8
    y = np.ones(16, dtype=np.float32)
    assert t.poly_similarity_f32(x, y, "linear", "scalar") == 0.0
    assert t.poly_similarity_f32(x, y, "linear", "avx_fma") in (None, 1.0)


# ---------------------------------------------------------- neighbourhoods

def unpadded(ids, dists):
    keep = ids >= 0
    return [row[m] for row, m in zip(ids, keep)], [row[m] for row, m in zip(dists, keep)]


@pytest.mark.parametrize("kind", ["kd", "vp", "cover", "precomputed"])
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("k", [0, 1, 3, 6])
def test_knn_without_self_equals_the_index_answer(kind, dtype, k):
    x = tie_data(dtype=dtype)
    index = build(kind, x)
    fn = getattr(t, f"neighborhoods_{SUFFIX[dtype]}")
    want_ids, want_d = unpadded(*index.knn(x, x, "euclidean", k, True))
    ids, dists, _ = fn(x, "euclidean", "knn", k + 1, False, k, index=index)
    only_ids, _, _ = fn(x, "euclidean", "ids", k + 1, False, k, index=index)
    kd_ids, kd_d, kdist = fn(x, "euclidean", "kdist", k + 1, False, k, index=index)
    for i in range(len(x)):
        np.testing.assert_array_equal(ids[i], want_ids[i])
        np.testing.assert_array_equal(dists[i], want_d[i])
        np.testing.assert_array_equal(only_ids[i], want_ids[i])
        np.testing.assert_array_equal(kd_ids[i], want_ids[i])
        assert kdist[i] == (want_d[i][-1] if len(want_d[i]) else 0)


def brute_with_ties(x, query_k, metric="euclidean"):
    dist = cdist(x, x, metric)
    out = []
    for i in range(len(x)):
        order = np.lexsort((np.arange(len(x)), dist[i]))
        if query_k == 0:
            out.append(order[:0])
            continue
        kth = dist[i, order[min(query_k, len(x)) - 1]]
        out.append(order[dist[i, order] <= kth])
    return out, dist


@pytest.mark.parametrize("kind", ["kd", "vp", "cover", "precomputed"])
@pytest.mark.parametrize("query_k", [0, 1, 2, 5, 200])
def test_knn_with_self_is_the_brute_force_extended_by_ties(kind, query_k):
    x = tie_data()
    index = build(kind, x)
    want, dist = brute_with_ties(x, query_k)
    ids, dists, kdist = t.neighborhoods_f64(x, "euclidean", "kdist", query_k, True, 0, index=index)
    if 1 <= query_k < len(x):
        assert any(len(w) > query_k for w in want)  # the data has ties to keep
    for i in range(len(x)):
        np.testing.assert_array_equal(ids[i], want[i])
        np.testing.assert_allclose(dists[i], dist[i, want[i]], rtol=1e-12)
        assert kdist[i] == (dists[i][-1] if len(want[i]) else 0)


@pytest.mark.parametrize("kind", ["kd", "vp", "cover", "precomputed"])
@pytest.mark.parametrize("include_self", [False, True])
@pytest.mark.parametrize("radius", [0.0, 1.0, 1.5])
def test_range_neighborhoods_equal_query_ball_point(kind, include_self, radius):
    x = tie_data()
    ids, dists, _ = t.neighborhoods_f64(x, "euclidean", "range", radius, include_self, index=build(kind, x))
    balls = cKDTree(x).query_ball_point(x, radius)
    for i, ball in enumerate(balls):
        want = set(ball) - (set() if include_self else {i})
        assert set(ids[i].tolist()) == want and len(ids[i]) == len(want)
        assert np.all(np.diff(dists[i]) >= 0)


def test_duplicates_stay_and_the_cut_keeps_keep_k():
    x = np.array([[0.0], [0.0], [0.0], [1.0], [5.0]])
    index = build("kd", x)
    ids, dists, kdist = t.neighborhoods_f64(x, "euclidean", "kdist", 3, False, 2, index=index)
    assert [r.tolist() for r in ids] == [[1, 2], [0, 2], [0, 1], [0, 1], [3, 0]]
    assert kdist.tolist() == [0, 0, 0, 1, 5]
    ids, _, kdist = t.neighborhoods_f64(x, "euclidean", "kdist", 3, False, 0, index=index)
    assert all(len(r) == 0 for r in ids) and kdist.tolist() == [0] * 5
    ids, _, _ = t.neighborhoods_f64(x, "euclidean", "knn", 50, False, 50, index=index)
    assert [len(r) for r in ids] == [4] * 5


def test_a_stop_request_set_beforehand_fails_every_operation_but_on_no_points():
    x = tie_data(n=20)
    index = build("vp", x)
    t.set_interrupt(True)
    try:
        for op, size in (("knn", 3), ("ids", 3), ("kdist", 3), ("range", 1.0)):
            with pytest.raises(RuntimeError, match="^interrupted$"):
                t.neighborhoods_f64(x, "euclidean", op, size, False, 2, index=index)
        empty = np.zeros((0, 3))
        assert t.neighborhoods_f64(empty, "euclidean", "knn", 3, False, 2,
                                   index=build("kd", empty))[0] == []
    finally:
        t.set_interrupt(False)


def test_neighborhoods_do_not_depend_on_the_thread_count():
    code = """
        import hashlib, numpy as np, _vorq, _vorq_testing as t
        x = np.random.default_rng(5).integers(0, 6, size=(3000, 4)).astype(np.float64)
        h = hashlib.sha256()
        for index in (_vorq.build_vp_tree_f64(x, seed=1), _vorq.build_kd_tree_f64(x)):
            for op, size in (("kdist", 8), ("range", 2.0)):
                ids, dists, kd = t.neighborhoods_f64(x, "euclidean", op, size, False, 7, index=index)
                for a in ids + dists:
                    h.update(a.tobytes())
        print(h.hexdigest())
    """
    assert run_python(code, OMP_NUM_THREADS=1) == run_python(code, OMP_NUM_THREADS=8)


# ---------------------------------------------------------------- the frame

def expected_kdist(x, k):
    if k == 0 or len(x) < 2:
        return np.zeros(len(x))
    kk = min(k, len(x) - 1)
    _, d = _vorq.build_kd_tree_f64(x.astype(np.float64)).knn(x.astype(np.float64), x.astype(np.float64),
                                                               "euclidean", kk, True)
    return d[:, kk - 1]


FRAMES = {
    "worker": lambda s, x, k, **kw: getattr(t, f"outlier_kdist_{s}")(x, k, "euclidean", **kw),
    "inline": lambda s, x, k, **kw: getattr(t, f"outlier_kdist_inline_{s}")(x, k, distance="euclidean", **kw),
}


@pytest.mark.parametrize("frame", list(FRAMES))
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("kind", ["kd", "vp", "cover", "precomputed"])
def test_frame_runs_the_body_over_any_index_and_layout(frame, dtype, kind):
    x = np.random.default_rng(SEED).normal(size=(150, 5)).astype(dtype)
    index = build(kind, x)
    want = expected_kdist(x, 4)
    rtol = 1e-5 if dtype == np.float32 else 1e-12
    for layout in (x, np.asfortranarray(x)):
        scores, meta = FRAMES[frame](SUFFIX[dtype], layout, 4, index=index)
        assert scores.dtype == dtype and list(meta) == META_KEYS
        np.testing.assert_allclose(scores, want, rtol=rtol)
        assert meta["label"] == "kdist" and meta["baseline"] == 1.0
        assert meta["minimum"] == float(scores.min()) and meta["maximum"] == float(scores.max())


@pytest.mark.parametrize("frame", list(FRAMES))
def test_frame_without_a_search_ignores_the_index(frame):
    x64 = np.random.default_rng(1).normal(size=(30, 2))
    wrong = build("scan", x64.astype(np.float32))  # other element type, plain scan, other shape
    for x, k in ((x64[:1], 5), (x64, 0), (x64[:0], 3)):
        scores, meta = FRAMES[frame]("f64", x, k, index=wrong)
        assert scores.tolist() == [0.0] * len(x) and meta["minimum"] == meta["maximum"] == 0.0


X = np.random.default_rng(2).normal(size=(40, 3))
X32 = X.astype(np.float32)
KD = _vorq.build_kd_tree_f64(X)
KD32 = _vorq.build_kd_tree_f32(X32)
VP = _vorq.build_vp_tree_f64(X, distance="manhattan")
SCAN = _vorq.build_linear_scan_f64(X)


@pytest.mark.parametrize("call, error, message", [
    (lambda: t.outlier_kdist_f64(X, 3, "euclidean", KD), TypeError, "positional argument"),
    (lambda: t.outlier_kdist_f64(X, 3, "euclidean"), TypeError, "index"),
    (lambda: t.outlier_kdist_f32(X, 3, "euclidean", index=KD32), TypeError, "argument 'data'"),
    (lambda: t.outlier_kdist_f64(X, "3", "euclidean", index=KD), TypeError, "argument 'k'"),
    (lambda: t.outlier_kdist_f64(X, -1, "euclidean", index=KD), OverflowError, ""),
    (lambda: t.outlier_kdist_f64(X, -1, 5, index=3), OverflowError, ""),
    (lambda: t.outlier_kdist_f64(X, 3, 5, index=3), TypeError, "argument 'distance'"),
    (lambda: t.outlier_kdist_f64(X, 3, "nope", index=3), TypeError, "argument 'index': 'int' object"),
    (lambda: t.outlier_kdist_f64(X, 3, "nope", index=KD), ValueError, "unknown distance 'nope'"),
    (lambda: t.outlier_kdist_f64(X, 3, "euclidean", index=KD32), TypeError,
     "argument 'index': the index holds float32 data"),
    (lambda: t.outlier_kdist_f64(X, 3, "euclidean", index=SCAN), ValueError,
     "argument 'index': LinearScan SearchIndex cannot be used for outlier kNN; use VPTree, CoverTree or KdTree, "
     "or a LinearScan built with precompute"),
    (lambda: t.outlier_kdist_f64(X[:30], 3, "euclidean", index=KD), ValueError, "shape"),
    (lambda: t.outlier_kdist_f64(X, 3, "euclidean", index=VP), ValueError, "built with distance 'manhattan'"),
    (lambda: t.outlier_kdist_inline_f64(X, 3, None, distance="euclidean", index=KD), TypeError,
     "argument 'kernel'"),
    (lambda: t.outlier_kdist_inline_f64(X, 3, "euclidean", index=KD), TypeError, "distance"),
    (lambda: t.outlier_kdist_inline_f64(X, 3, "box", distance="nope", index=KD), ValueError,
     "unknown distance 'nope'"),
    (lambda: t.outlier_kdist_inline_f64(X, 3, "BOX", distance="euclidean", index=KD), ValueError,
     f"unknown kernel 'box', {DENSITY}"),
])
def test_frame_errors(call, error, message):
    with pytest.raises(error) as e:
        call()
    assert message in str(e.value)
    # the borrows were released: the same objects serve the next call
    assert len(t.outlier_kdist_f64(X, 3, "euclidean", index=KD)[0]) == len(X)


def test_frame_signatures_and_inline_defaults():
    assert t.outlier_kdist_f32.__text_signature__ == "(data, k, distance, *, index)"
    a = t.outlier_kdist_inline_f64(X, 3, distance="euclidean", index=KD)
    b = t.outlier_kdist_inline_f64(X, 3, "Gaussian", distance="EUCLIDEAN", index=KD)
    np.testing.assert_array_equal(a[0], b[0])


def test_frame_results_do_not_depend_on_the_thread_count():
    code = """
        import hashlib, numpy as np, _vorq, _vorq_testing as t
        x = np.random.default_rng(4).normal(size=(4000, 6))
        index = _vorq.build_cover_tree_f64(x)
        a = t.outlier_kdist_f64(x, 7, "euclidean", index=index)[0]
        b = t.outlier_kdist_inline_f64(x, 7, distance="euclidean", index=index)[0]
        print(hashlib.sha256(a.tobytes() + b.tobytes()).hexdigest())
    """
    assert run_python(code, OMP_NUM_THREADS=1) == run_python(code, OMP_NUM_THREADS=8)


@pytest.mark.parametrize("call", [
    't.outlier_kdist_f64(x, 10, "euclidean", index=index)',
    't.outlier_kdist_inline_f64(x, 10, distance="euclidean", index=index)',
])
def test_ctrl_c_stops_a_long_neighbourhood_phase(call):
    run = ctrl_c("import _vorq_testing as t\nx = np.random.default_rng(0).random((int(16_000 * scale ** 0.5), 64))\n"
                 "index = _vorq.build_kd_tree_f64(x)", call,
                 'len(t.outlier_kdist_f64(x[:50], 2, "euclidean", index=_vorq.build_kd_tree_f64(x[:50]))[0])',
                 delay=0.5)
    assert run.prompt, run
    assert run.after == "50"


# ---- non-finite data ---------------------------------------------------------------

def _detectors():
    """Every detector once, with arguments from the hash table's cases: (name,
    call over data and an index built on it)."""
    from outlier_hashes import INDEXED, PLAIN
    seen = {}
    for name, args in INDEXED:
        seen.setdefault(name, lambda fn, x, index, args=args: fn(x, *args, distance="euclidean", index=index))
    for name, args, kwargs in PLAIN:
        seen.setdefault(name, lambda fn, x, index, args=args, kwargs=kwargs: fn(x, *args, **kwargs))
    return seen


DETECTORS = _detectors()


def test_the_non_finite_table_covers_every_detector():
    # A detector is what the module documents as returning the outlier
    # result, (scores, meta): every one the module builds, whatever its name.
    scored = {n.rsplit("_", 1)[0] for n in _vorq.__all__
              if n.endswith("_f64") and "Returns (scores, meta)" in (getattr(_vorq, n).__doc__ or "")}
    assert scored == set(DETECTORS)


@pytest.mark.parametrize("name", sorted(set(DETECTORS) - {"zero", "random"}))
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("bad, shown", [(NAN, "nan"), (INF, "inf"), (-INF, "-inf")])
def test_detectors_refuse_non_finite_data_naming_its_place(name, dtype, bad, shown):
    # A NaN row would sit in finite rows' neighbourhoods (scores of +inf)
    # and get an inlier's score itself: it is refused before any work, also
    # where the index is built over the same data.
    x = np.random.default_rng(SEED).normal(size=(40, 3)).astype(dtype)
    x[23, 2] = bad
    x[31] = NAN  # later in row-major order: never the one named
    index = build("kd", x)
    fn = getattr(_vorq, f"{name}_{SUFFIX[dtype]}")
    with pytest.raises(ValueError) as e:
        DETECTORS[name](fn, x, index)
    assert str(e.value) == f"data must contain only finite values, found {shown} at row 23, column 2"


# The detectors over an index, with the words that name their search in the
# refusal of a plain linear scan.
INDEXED_DETECTORS = {
    name: ("intrinsic dimensionality" if name == "local_intrinsic_dimensionality" else "outlier") +
    (" range search" if name in ("db_outlier_score", "db_outlier_detection", "local_correlation_integral")
     else " kNN")
    for name in DETECTORS if "index" in getattr(_vorq, f"{name}_f64").__text_signature__}


@pytest.mark.parametrize("name", sorted(INDEXED_DETECTORS))
def test_a_plain_linear_scan_is_refused_naming_the_kinds_that_answer(name):
    x = np.random.default_rng(SEED).normal(size=(40, 3))
    fn = getattr(_vorq, f"{name}_f64")
    with pytest.raises(ValueError) as e:
        DETECTORS[name](fn, x, build("scan", x))
    assert str(e.value) == (f"argument 'index': LinearScan SearchIndex cannot be used for "
                            f"{INDEXED_DETECTORS[name]}; use VPTree, CoverTree or KdTree, or a "
                            "LinearScan built with precompute")
    for kind in ("vp", "cover", "kd", "precomputed"):  # each kind named answers
        scores, _ = DETECTORS[name](fn, x, build(kind, x))
        assert scores.shape == (40,)


@pytest.mark.parametrize("name", ["zero", "random"])
def test_baselines_that_read_no_value_take_anything(name):
    x = np.full((5, 2), NAN)
    scores, _ = DETECTORS[name](getattr(_vorq, f"{name}_f64"), x, None)
    assert scores.shape == (5,) and np.isfinite(scores).all()
