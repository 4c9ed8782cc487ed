"""HDBSCAN over a search index: the five cursor constructions against Prim on
the data (heights, cophenetic matrices, rows, extractions), core distances
through every kind of index against scikit-learn's neighbours, the edge
cases of one or two points, duplicates and min_points beyond n, and the
entries' argument checks."""

import ast

import numpy as np
import pytest
from scipy.cluster import hierarchy
from sklearn.cluster import HDBSCAN
from sklearn.metrics import adjusted_rand_score
from sklearn.neighbors import NearestNeighbors

import _vorq
from conftest import (CURSOR_METRICS, FAR_SHAPES, ctrl_c, cursor_rounding_data, far_rows,
                      run_python)

SEED = 20241215
DTYPES = (np.float32, np.float64)
SUFFIX = {np.float32: "f32", np.float64: "f64"}
INF = np.inf
TREES = ("vp_tree", "cover_tree")
SLACKED = ("buffered_search", "lazy_buffered_search")
NAMES = SLACKED + ("restarting_search", "boruvka_searchers", "heap_of_searchers")


def sfx(x):
    return SUFFIX[x.dtype.type]


def build(kind, x, metric="euclidean", precompute=None):
    return getattr(_vorq, f"build_{kind}_{sfx(x)}")(x, metric, precompute=precompute)


def construct(name, x, min_points, index, metric="euclidean", slack=3):
    f = getattr(_vorq, f"{name}_hdbscan_{sfx(x)}")
    if name in SLACKED:
        return f(x, min_points, slack, distance=metric, index=index)
    return f(x, min_points, distance=metric, index=index)


def prim(x, min_points, metric="euclidean"):
    return getattr(_vorq, f"hdbscan_prim_{sfx(x)}")(x, min_points, metric)


def linkage(h):
    return h.to_scipy_linkage().astype(np.float64)


def data(kind, dtype, n=120, d=3):
    if kind in FAR_SHAPES:  # one row far out, or rows at +inf from every other
        return far_rows(kind, dtype, n, d)
    rng = np.random.default_rng(SEED)
    if kind == "random":
        return rng.normal(size=(n, d)).astype(dtype)
    return rng.integers(0, 4, size=(n, d)).astype(dtype)  # ties and duplicates


def variants(name):
    return [(tree, s) for tree in TREES for s in ((1, 4, 10**6) if name in SLACKED else (None,))]


# ------------------------------------------------------------ equivalence

@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("kind", ["random", "tied", *FAR_SHAPES])
@pytest.mark.parametrize("name", NAMES)
def test_constructions_give_prims_hierarchy(name, kind, dtype):
    x = data(kind, dtype)
    for min_points in (1, 2, 6):
        want = prim(x, min_points)
        want_z = linkage(want)
        want_coph = hierarchy.cophenet(want_z)
        for tree, slack in variants(name):
            got = construct(name, x, min_points, build(tree, x), slack=slack)
            where = f"{tree}, slack {slack}, min_points {min_points}"
            np.testing.assert_array_equal(got.core_distances(), want.core_distances(), where)
            z = linkage(got)
            np.testing.assert_array_equal(np.sort(z[:, 2]), np.sort(want_z[:, 2]), where)
            np.testing.assert_array_equal(hierarchy.cophenet(z), want_coph, where)
            if kind == "random" and min_points <= 2:
                # Distinct edge weights: one tree, the same rows and clusters.
                np.testing.assert_array_equal(z, want_z, where)
                a, b = got.extract_hdbscan(4, False), want.extract_hdbscan(4, False)
                np.testing.assert_array_equal(a["glosh"], b["glosh"])
                assert len(a["hierarchy"]["nodes"]) == len(b["hierarchy"]["nodes"])
                for m, w in zip(a["hierarchy"]["nodes"], b["hierarchy"]["nodes"]):
                    np.testing.assert_array_equal(m["members"], w["members"])


# Cases where, before the cursors allowed for rounding in their lower bound
# and before arc cosine was accurate near 0, some construction lost an edge of the minimum spanning tree (per metric:
# kind, seed, n), besides a few that never failed.
ROUNDING_CASES = [(metric, *case) for metric in CURSOR_METRICS for case in {
    "euclidean": [("line", 3, 30), ("line", 6, 30)],
    "sqeuclidean": [("line", 6, 30)],
    "manhattan": [("blobs", 1, 10), ("blobs", 7, 30), ("line", 4, 30)],
    "chebyshev": [("gauss", 7, 30), ("line", 9, 30)],
    "arccosine": [("integers", 1, 10), ("integers", 3, 30), ("blobs", 0, 30), ("gauss", 1, 30),
                  ("near_duplicates", 5, 10), ("near_duplicates", 9, 10), ("ray", 1, 13),
                  ("near_opposites", 3, 10), ("near_opposites", 7, 13)],
    "canberra": [("gauss", 0, 30)],
    "hellinger": [("gauss", 26, 30), ("blobs", 9, 30)],
    "clark": [("gauss", 0, 30)],
    "chi": [("integers", 0, 30)],
    "histogram_intersection": [("integers", 14, 30)],
}[metric]]


@pytest.mark.parametrize("metric,kind,seed,n", ROUNDING_CASES)
def test_rounding_never_loses_a_spanning_tree_edge(metric, kind, seed, n):
    """All five constructions give Prim's heights bit for bit where a
    computed distance lies a rounding error below the bound the cursor
    derived for it."""
    for dtype in DTYPES:
        x = cursor_rounding_data(metric, kind, seed, n, dtype)
        for min_points in (1, 3):
            want = np.sort(linkage(prim(x, min_points, metric))[:, 2])
            for tree in TREES:
                index = build(tree, x, metric)
                for name in NAMES:
                    for slack in ((1, 4) if name in SLACKED else (None,)):
                        got = np.sort(linkage(construct(name, x, min_points, index, metric, slack))[:, 2])
                        np.testing.assert_array_equal(
                            got, want,
                            err_msg=f"{name} over {tree}, {dtype.__name__}, slack {slack}, "
                                    f"min_points {min_points}")


@pytest.mark.parametrize("name", NAMES)
def test_clusters_match_scikit_learn_on_separated_blobs(name):
    rng = np.random.default_rng(SEED)
    centers = np.array([[0, 0], [8, 8], [0, 10]], float)
    x = np.vstack([c + rng.normal(scale=0.5, size=(80, 2)) for c in centers])
    want = HDBSCAN(min_samples=5, min_cluster_size=15, copy=True).fit(x).labels_
    got = construct(name, x, 5, build("cover_tree", x)).extract_clusters_with_noise(3, 15)
    assert adjusted_rand_score(want, got) >= 0.95


def extraction_of(h, min_cluster_size):
    e = h.extract_hdbscan(min_cluster_size, False)
    return e["glosh"].tolist(), [m["members"].tolist() for m in e["hierarchy"]["nodes"]]


def sqeuclidean_grids(dtype, count=10):
    """Six points whose rows and GLOSH scores (0.6 against
    0.5999999999999999) go astray when an edge weighs the rounded Euclidean
    distance squared while the core distances are exact squares, then small
    integer grids."""
    yield np.array([[3, 2], [2, 1], [1, 0], [0, 0], [0, 3], [2, 3]], dtype)
    rng = np.random.default_rng(SEED)
    for _ in range(count):
        n, d, top = rng.integers(5, 40), rng.integers(1, 4), rng.integers(2, 6)
        yield rng.integers(0, top, size=(n, d)).astype(dtype)


@pytest.mark.parametrize("dtype", DTYPES)
def test_sqeuclidean_gives_prims_rows_and_clusters(dtype):
    """Edges weigh the metric's own squared distance, as the core distances
    do: Prim's rows, clusters and GLOSH from every construction."""
    for case, x in enumerate(sqeuclidean_grids(dtype)):
        for min_points in (2, 3):
            want = prim(x, min_points, "sqeuclidean")
            want_z, want_e = linkage(want), extraction_of(want, 2)
            for name in NAMES:
                for tree, slack in zip(TREES, (1, 4) if name in SLACKED else (None, None)):
                    got = construct(name, x, min_points, build(tree, x, "sqeuclidean"),
                                    "sqeuclidean", slack)
                    where = f"case {case}: {name} over {tree}, slack {slack}, min_points {min_points}"
                    np.testing.assert_array_equal(linkage(got), want_z, where)
                    assert extraction_of(got, 2) == want_e, where


# ------------------------------------------------------------ core distances

@pytest.mark.parametrize("precompute", [None, 3, 8])
@pytest.mark.parametrize("tree", TREES)
@pytest.mark.parametrize("kind", ["random", "tied"])
def test_core_distances_through_the_index(kind, tree, precompute):
    # Stored lists answer when min_points <= precompute, the tree otherwise.
    x = data(kind, np.float64, n=60)
    index = build(tree, x, precompute=precompute)
    for min_points in (1, 5):
        want = NearestNeighbors(n_neighbors=min_points).fit(x).kneighbors(x)[0][:, -1]
        for name in ("heap_of_searchers", "lazy_buffered_search"):
            h = construct(name, x, min_points, index)
            np.testing.assert_allclose(h.core_distances(), want, rtol=1e-12, atol=1e-12)


# ------------------------------------------------------------ edge cases

def line(values, dtype=np.float64):
    return np.array(values, dtype=dtype)[:, None]


@pytest.mark.parametrize("name", NAMES)
def test_small_and_degenerate_inputs(name):
    for tree in TREES:
        # One point: no merges.
        x = line([2.5])
        h = construct(name, x, 1, build(tree, x))
        assert len(linkage(h)) == 0 and h.core_distances().tolist() == [0.0]
        # Two points: one merge at their mutual reachability distance.
        x = line([0.0, 3.0])
        assert linkage(construct(name, x, 1, build(tree, x))).tolist() == [[0, 1, 3.0, 2]]
        assert linkage(construct(name, x, 2, build(tree, x))).tolist() == [[0, 1, 3.0, 2]]
        # Duplicates count separately: three identical points at core 0.
        x = line([5.0, 5.0, 5.0, 9.0])
        h = construct(name, x, 3, build(tree, x))
        assert h.core_distances().tolist() == [0.0, 0.0, 0.0, 4.0]
        assert linkage(h)[:, 2].tolist() == [0.0, 0.0, 4.0]
        # min_points beyond n: n - 1 merges at +inf.
        x = line([0.0, 1.0, 7.0])
        h = construct(name, x, 9, build(tree, x))
        assert np.all(h.core_distances() == INF)
        z = linkage(h)
        assert z.shape == (2, 4) and np.all(z[:, 2] == INF) and z[-1, 3] == 3


@pytest.mark.parametrize("name", NAMES)
def test_an_index_without_ordered_cursors_is_refused_at_every_size(name):
    # The forms that open no cursor for a single point accepted a k-d tree
    # and a linear scan with stored lists there, though every larger call
    # refuses them: all five forms refuse them at every n, min_points beyond
    # n included, with the same text.
    for n in (1, 2):
        x = line(np.arange(n) + 1.0)
        for min_points in (1, n + 1):
            with pytest.raises(ValueError) as info:
                construct(name, x, min_points, build("kd_tree", x))
            assert str(info.value) == ("argument 'index': KdTree does not support arbitrary "
                                       "distance metrics for priority search; use VPTree or CoverTree")
            for precompute in (None, 1):
                with pytest.raises(ValueError) as info:
                    construct(name, x, min_points, build("linear_scan", x, precompute=precompute))
                assert str(info.value) == ("argument 'index': LinearScan index does not support "
                                           "priority search; use VPTree or CoverTree")


# ------------------------------------------------------------ entry

X64 = np.array([[0.0, 0.0], [1.0, 0.0], [0.0, 2.0]])
X32 = X64.astype(np.float32)
VP64 = _vorq.build_vp_tree_f64(X64, "euclidean")
B = _vorq.buffered_search_hdbscan_f64
L = _vorq.lazy_buffered_search_hdbscan_f64
H = _vorq.heap_of_searchers_hdbscan_f64
E = dict(distance="euclidean", index=VP64)

ERRORS = [
    (lambda: H(X64, 2, "euclidean", VP64), TypeError, "takes 2 positional arguments"),
    (lambda: B(X64, 2, 1, "euclidean", index=VP64), TypeError, "positional argument"),
    (lambda: H(X64, 2, distance="euclidean"), TypeError, "'index'"),
    (lambda: H(X64, 2, **E, other=1), TypeError, "unexpected keyword argument 'other'"),
    (lambda: H(X32, 2, **E), TypeError, "argument 'data'"),
    (lambda: H(X64.tolist(), 2, **E), TypeError, "argument 'data'"),
    (lambda: H(X64, 2.0, **E), TypeError, "argument 'min_points'"),
    (lambda: H(X64, -1, **E), OverflowError, ""),
    (lambda: B(X64, 2, "1", **E), TypeError, "argument 'slack'"),
    (lambda: H(X64, 2, distance=3, index=VP64), TypeError, "argument 'distance'"),
    (lambda: H(X64, 2, distance="euclidean", index=X64), TypeError, "argument 'index'"),
    (lambda: H(X64, 2, distance="precomputed", index=VP64), ValueError, "unknown distance"),
    (lambda: H(X64[:0], 0, **E), ValueError, "number of points must be positive"),
    (lambda: H(X64, 0, **E), ValueError, "min_points must be greater than 0"),
    (lambda: B(X64, 2, 0, **E), ValueError, "slack must be positive"),
    (lambda: B(X64[:1], 1, 0, **E), ValueError, "slack must be positive"),
    (lambda: H(X64, 2, distance="euclidean", index=_vorq.build_vp_tree_f32(X32)), TypeError,
     "argument 'index'"),
    (lambda: H(X64, 2, distance="euclidean", index=_vorq.build_linear_scan_f64(X64)),
     ValueError, "LinearScan index does not support priority search"),
    (lambda: H(X64, 2, distance="manhattan", index=VP64), ValueError,
     "built with distance 'euclidean'"),
    (lambda: H(X64, 2, distance="cosine", index=_vorq.build_vp_tree_f64(X64, "cosine")),
     ValueError, "index's tree does not order points by that distance"),
    (lambda: H(X64[:2], 2, **E), ValueError, "data has shape (2, 2)"),
]


@pytest.mark.parametrize("n", [1, 20])
@pytest.mark.parametrize("metric", ["cosine", "braycurtis", "chi_squared", "jensen_shannon", "jeffrey"])
@pytest.mark.parametrize("name", NAMES)
def test_the_metrics_no_tree_orders_are_refused(name, metric, n):
    # The help names these five; every other metric is a cursor metric. One
    # row is refused too, though some forms open no cursor for it.
    x = np.random.default_rng(SEED).random((n, 3)) + 0.1
    with pytest.raises(ValueError) as info:
        construct(name, x, 3, build("vp_tree", x, metric), metric)
    assert str(info.value) == (f"argument 'distance': HDBSCAN over a search index cannot use "
                               f"'{metric}': the index's tree does not order points by that "
                               "distance; use hdbscan_prim for it")
    assert metric not in CURSOR_METRICS and len(linkage(prim(x, 3, metric))) == n - 1


@pytest.mark.parametrize("call,exc,text", ERRORS)
def test_entry_errors(call, exc, text):
    with pytest.raises(exc) as info:
        call()
    assert text in str(info.value)


def test_keywords_slack_and_signatures():
    want = linkage(H(X64, 2, **E))
    assert np.array_equal(linkage(L(X64, 2, 0, **E)), want)  # lazy accepts slack 0
    assert np.array_equal(linkage(B(data=X64, min_points=2, slack=2**64 - 1, **E)), want)
    assert np.array_equal(linkage(H(X64, 2, distance="EuClidean", index=VP64)), want)
    assert B.__text_signature__ == "(data, min_points, slack, *, distance, index)"
    assert H.__text_signature__ == "(data, min_points, *, distance, index)"


@pytest.mark.parametrize("name", ["buffered_search", "boruvka_searchers"])
def test_ctrl_c_raises_keyboard_interrupt_and_the_next_call_works(name):
    extra = "4, " if name in SLACKED else ""
    run = ctrl_c("x = np.random.default_rng(0).random((300_000, 3))\nix = _vorq.build_cover_tree_f64(x)",
                 f'_vorq.{name}_hdbscan_f64(x, 5, {extra}distance="euclidean", index=ix)',
                 f'_vorq.{name}_hdbscan_f64(x[:30], 3, {extra}distance="euclidean", '
                 f'index=_vorq.build_vp_tree_f64(x[:30])).to_scipy_linkage().shape == (29, 4)')
    assert run.stopped and run.error == "", run
    assert run.prompt, run
    assert run.after == "True"


def test_boruvka_gives_the_same_hierarchy_at_every_pool_size():
    # Components are searched on the pool; ties (integer data) must not let
    # the thread count pick other edges.
    code = """
        import hashlib, numpy as np, _vorq
        x = np.random.default_rng(%d).integers(0, 12, size=(3000, 2)).astype(float)
        for tree in ("vp_tree", "cover_tree"):
            ix = getattr(_vorq, f"build_{tree}_f64")(x, "euclidean")
            h = _vorq.boruvka_searchers_hdbscan_f64(x, 6, distance="euclidean", index=ix)
            print(hashlib.sha1(h.to_scipy_linkage().tobytes()).hexdigest())
    """ % SEED
    one = run_python(code, OMP_NUM_THREADS=1)
    assert one == run_python(code, OMP_NUM_THREADS=4)
    x = np.random.default_rng(SEED).integers(0, 12, size=(3000, 2)).astype(float)
    want = np.sort(linkage(prim(x, 6))[:, 2])
    got = construct("boruvka_searchers", x, 6, build("cover_tree", x))
    np.testing.assert_array_equal(np.sort(linkage(got)[:, 2]), want)
