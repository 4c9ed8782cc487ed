"""Single link over a search index: the five spanning-tree searchers against
SLINK (and SciPy's single linkage) on random and tied small-integer data,
their worked examples, completion of points the searches cannot connect,
and the entry's argument checks."""

import numpy as np
import pytest
from scipy.cluster import hierarchy
from scipy.spatial import distance as sd

import _vorq
from conftest import (CURSOR_METRICS, FAR_SHAPES, ctrl_c, cursor_rounding_data, far_rows,
                      run_python)

SEED = 20241214
DTYPES = (np.float32, np.float64)
SUFFIX = {np.float32: "f32", np.float64: "f64"}
INF = np.inf
TREES = ("vp_tree", "cover_tree")
PLAIN = ("boruvka_searchers", "heap_of_searchers", "restarting_search")
SLACKED = ("buffered_search", "lazy_buffered_search")
SEARCHERS = PLAIN + SLACKED


def build(tree, x, metric="euclidean"):
    return getattr(_vorq, f"build_{tree}_{SUFFIX[x.dtype.type]}")(x, metric)


def single_link(name, x, index, metric="euclidean", slack=3):
    f = getattr(_vorq, f"{name}_single_link_{SUFFIX[x.dtype.type]}")
    return f(x, slack, index, metric) if name in SLACKED else f(x, index, metric)


def rows_of(history):
    return [history.row(i)[:4] for i in range(len(history))]


def cophenetic(history):
    return hierarchy.cophenet(history.to_scipy_linkage().astype(np.float64))


def same_partition(a, b):
    """Equal up to renaming the labels."""
    pairs = set(zip(a.tolist(), b.tolist()))
    return len(pairs) == len(set(a.tolist())) == len(set(b.tolist()))


def data(kind, dtype, n=150, d=3):
    rng = np.random.default_rng(SEED)
    if kind == "random":
        return rng.normal(size=(n, d)).astype(dtype)
    return rng.integers(0, 4, size=(n, d)).astype(dtype)  # many ties and duplicates


# ------------------------------------------------------------ equivalence

@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("kind", ["random", "tied"])
@pytest.mark.parametrize("metric,scipy_metric", [("euclidean", "euclidean"),
                                                 ("manhattan", "cityblock"),
                                                 ("chebyshev", "chebyshev")])
def test_searchers_give_slink_hierarchy(dtype, kind, metric, scipy_metric):
    x = data(kind, dtype)
    want = _vorq.__dict__[f"slink_{SUFFIX[dtype]}"](x, metric)
    want_coph = cophenetic(want)
    scipy_heights = np.sort(hierarchy.linkage(sd.pdist(x.astype(np.float64), scipy_metric),
                                              "single")[:, 2])
    for tree in TREES:
        index = build(tree, x, metric)
        for name in SEARCHERS:
            for slack in ((1, 4) if name in SLACKED else (None,)):
                got = single_link(name, x, index, metric, slack)
                where = f"{name} over {tree}, slack {slack}"
                assert len(got) == len(x) - 1, where
                np.testing.assert_array_equal(cophenetic(got), want_coph, err_msg=where)
                np.testing.assert_allclose(np.sort(got.distance()), scipy_heights,
                                           rtol=1e-6 if dtype == np.float32 else 1e-12,
                                           err_msg=where)
                for k in (1, 2, 5, 17, len(x)):
                    assert same_partition(got.cut_by_number_of_clusters(k),
                                          want.cut_by_number_of_clusters(k)), (where, k)
                for h in np.unique(want.distance())[:6]:
                    assert same_partition(got.cut_by_height(h), want.cut_by_height(h)), (where, h)


# Cases where a searcher loses an edge of the minimum spanning tree unless
# the cursors allow for rounding in their lower bound, arc cosine is
# accurate near 0 and the heap of searchers does not take distance 0 for
# identical rows (listed per metric: kind, seed, n), besides a few others.
ROUNDING_CASES = [(metric, *case) for metric in CURSOR_METRICS for case in {
    "euclidean": [("line", 0, 30), ("integers", 0, 30)],
    "sqeuclidean": [("line", 0, 30), ("line", 6, 30)],
    "manhattan": [("gauss", 34, 10), ("blobs", 1, 10), ("gauss", 6, 30), ("line", 3, 30)],
    "chebyshev": [("blobs", 19, 30), ("gauss", 7, 30), ("line", 9, 30)],
    "arccosine": [("integers", 1, 10), ("integers", 3, 10), ("blobs", 18, 30), ("blobs", 0, 30),
                  ("blobs", 24, 10), ("near_duplicates", 30, 8), ("near_duplicates", 5, 10),
                  ("near_duplicates", 11, 10), ("ray", 1, 13), ("ray", 28, 13),
                  ("near_opposites", 3, 10), ("near_opposites", 7, 13)],
    "canberra": [("gauss", 0, 30)],
    "hellinger": [("gauss", 14, 30), ("gauss", 26, 30), ("blobs", 25, 30)],
    "clark": [("gauss", 0, 30)],
    "chi": [("integers", 0, 30)],
    "histogram_intersection": [("integers", 14, 30), ("big_integers", 112, 10)],
}[metric]]


@pytest.mark.parametrize("metric,kind,seed,n", ROUNDING_CASES)
def test_rounding_never_loses_a_spanning_tree_edge(metric, kind, seed, n):
    """All five searchers give SLINK's heights bit for bit (the weights of a
    minimum spanning tree are unique) where a computed distance lies a
    rounding error below the bound the cursor derived for it."""
    for dtype in DTYPES:
        x = cursor_rounding_data(metric, kind, seed, n, dtype)
        want = np.sort(_vorq.__dict__[f"slink_{SUFFIX[dtype]}"](x, metric).distance())
        for tree in TREES:
            index = build(tree, x, metric)
            for name in SEARCHERS:
                for slack in ((1, 4) if name in SLACKED else (None,)):
                    got = np.sort(single_link(name, x, index, metric, slack).distance())
                    np.testing.assert_array_equal(
                        got, want, err_msg=f"{name} over {tree}, {dtype.__name__}, slack {slack}")


def sqeuclidean_grids(dtype, count=24):
    """The fixture whose squared Euclidean distances are exact where the
    rounded Euclidean ones squared are not (2 against 2.0000000000000004),
    then small integer grids, ties everywhere."""
    yield np.array([[0, 0], [1, 1], [3, 3]], dtype)
    rng = np.random.default_rng(SEED)
    for _ in range(count):
        n, d, top = rng.integers(5, 40), rng.integers(1, 4), rng.integers(2, 6)
        yield rng.integers(0, top, size=(n, d)).astype(dtype)


@pytest.mark.parametrize("dtype", DTYPES)
def test_sqeuclidean_gives_slinks_rows(dtype):
    """Every edge weighs the metric's own squared distance, as SLINK's do:
    the same rows, bit for bit, from every searcher over both trees."""
    for case, x in enumerate(sqeuclidean_grids(dtype)):
        want = rows_of(_vorq.__dict__[f"slink_{SUFFIX[dtype]}"](x, "sqeuclidean"))
        for tree in TREES:
            index = build(tree, x, "sqeuclidean")
            for name in SEARCHERS:
                for slack in ((1, 3) if name in SLACKED else (None,)):
                    got = rows_of(single_link(name, x, index, "sqeuclidean", slack))
                    assert got == want, f"case {case}: {name} over {tree}, slack {slack}"


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("shape", FAR_SHAPES)
def test_far_rows_give_slinks_rows(shape, dtype):
    """SLINK's rows, bit for bit, from every searcher over both trees, with
    one row far from all others or rows at +inf from every other."""
    x = far_rows(shape, dtype)
    want = rows_of(_vorq.__dict__[f"slink_{SUFFIX[dtype]}"](x, "euclidean"))
    for tree in TREES:
        index = build(tree, x)
        for name in SEARCHERS:
            for slack in ((1, 3) if name in SLACKED else (None,)):
                got = rows_of(single_link(name, x, index, "euclidean", slack))
                assert got == want, f"{name} over {tree}, slack {slack}"


def test_any_layout_reads_the_same_rows():
    x = data("random", np.float64)
    index = build("vp_tree", x)
    want = rows_of(single_link("heap_of_searchers", x, index))
    for view in (np.asfortranarray(x), np.repeat(x, 2, axis=1)[:, ::2]):
        for name in SEARCHERS:
            assert rows_of(single_link(name, view, index)) == want


# ------------------------------------------------------------ worked examples

def line(values, dtype=np.float64):
    return np.array(values, dtype=dtype)[:, None]


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("tree", TREES)
@pytest.mark.parametrize("name", SEARCHERS)
def test_worked_examples(name, tree, dtype):
    x = line([0, 1, 3, 3.5], dtype)
    assert rows_of(single_link(name, x, build(tree, x), slack=1)) == \
        [(2, 3, 0.5, 2), (0, 1, 1.0, 2), (4, 5, 2.0, 4)]
    # Point 0's second search starts at distance 1 and still finds its
    # other neighbour at distance 1. Equal heights merge as SLINK lists
    # them, whichever of the equal edges a search found.
    x = line([0, -1, 1], dtype)
    assert rows_of(single_link(name, x, build(tree, x), slack=1)) == [(0, 2, 1.0, 2), (1, 3, 1.0, 3)]
    # Duplicates: one point, then two far-apart clusters of them.
    x = line([5.0] * 5, dtype)
    assert rows_of(single_link(name, x, build(tree, x))) == \
        [(0, 4, 0.0, 2), (1, 5, 0.0, 3), (2, 6, 0.0, 4), (3, 7, 0.0, 5)]
    x = line([0, 9, 0, 9, 0], dtype)
    assert rows_of(single_link(name, x, build(tree, x))) == \
        [(0, 4, 0.0, 2), (1, 3, 0.0, 2), (2, 5, 0.0, 3), (6, 7, 9.0, 5)]
    for x in (line([0, -1, 1], dtype), line([0, 9, 0, 9, 0], dtype), data("tied", dtype)):
        assert rows_of(single_link(name, x, build(tree, x), slack=1)) == \
            rows_of(_vorq.__dict__[f"slink_{SUFFIX[dtype]}"](x, "euclidean"))
    x = line([2.5], dtype)
    assert rows_of(single_link(name, x, build(tree, x))) == []


@pytest.mark.parametrize("name", SEARCHERS)
def test_points_only_infinitely_or_nan_far_are_joined_at_infinity(name):
    # Row 2 is NaN away from everything, row 3 infinitely far (inf - inf is
    # NaN against itself only).
    x = np.array([[0.0], [1.0], [np.nan], [np.inf], [2.0]])
    for tree in TREES:
        h = single_link(name, x, build(tree, x))
        assert len(h) == 4
        assert rows_of(h)[:2] == [(0, 4, 1.0, 2), (1, 5, 1.0, 3)]
        assert np.all(h.distance()[2:] == INF)
        assert h.cut_by_number_of_clusters(3).tolist() == [0, 0, 1, 2, 0]
        z = h.to_scipy_linkage()
        assert z[-1, 3] == 5


# ------------------------------------------------------------ entry

X32 = np.array([[0.0, 0.0], [1.0, 0.0], [0.0, 2.0]], np.float32)
X64 = X32.astype(np.float64)
VP64 = _vorq.build_vp_tree_f64(X64, "euclidean")
F = _vorq.buffered_search_single_link_f64
L = _vorq.lazy_buffered_search_single_link_f64
H = _vorq.heap_of_searchers_single_link_f64
NOT_METRIC = "index's tree does not order points by that distance"

ERRORS = [
    (lambda: H(X64.tolist(), VP64, "euclidean"), TypeError,
     "argument 'data': 'list' object is not an instance of 'ndarray'"),
    (lambda: H(X32, VP64, "euclidean"), TypeError,
     "argument 'data': 'ndarray' object is not an instance of 'ndarray'"),
    (lambda: H(X64[0], VP64, "euclidean"), TypeError, "argument 'data'"),
    (lambda: F(X64, 2.0, VP64, "euclidean"), TypeError, "argument 'slack'"),
    (lambda: F(X64, -1, VP64, "euclidean"), OverflowError, ""),
    (lambda: H(X64, X64, "euclidean"), TypeError,
     "argument 'index': 'ndarray' object is not an instance of 'SearchIndex'"),
    (lambda: H(X64, VP64, 3), TypeError,
     "argument 'distance': 'int' object is not an instance of 'str'"),
    (lambda: H(X64, VP64, " euclidean"), ValueError, "unknown distance ' euclidean'"),
    (lambda: H(X64, VP64, "precomputed"), ValueError, "unknown distance 'precomputed'"),
    (lambda: H(X64, VP64, "euclidean", 1), TypeError, "takes 3 positional arguments"),
    (lambda: H(X64[:0], VP64, "euclidean"), ValueError, "number of points must be positive"),
    (lambda: F(X64[:0], 0, VP64, "euclidean"), ValueError, "number of points must be positive"),
    (lambda: F(X64, 0, VP64, "euclidean"), ValueError, "slack must be positive"),
    (lambda: L(X64, 0, VP64, "euclidean"), ValueError, "slack must be positive"),
    # Every type check comes before the value checks.
    (lambda: F(X64, 0, X64, "euclidean"), TypeError, "argument 'index'"),
    (lambda: H(X64, _vorq.build_kd_tree_f64(X64), "euclidean"), ValueError,
     "argument 'index': KdTree does not support arbitrary distance metrics for priority search; "
     "use VPTree or CoverTree"),
    (lambda: H(X64, _vorq.build_linear_scan_f64(X64), "euclidean"), ValueError,
     "LinearScan index does not support priority search"),
    (lambda: H(X64, _vorq.build_vp_tree_f32(X32), "euclidean"), TypeError, "argument 'index'"),
    (lambda: H(X64[:2], VP64, "euclidean"), ValueError, "data has shape (2, 2)"),
    (lambda: H(X64, VP64, "manhattan"), ValueError, "built with distance 'euclidean'"),
    (lambda: H(X64, _vorq.build_vp_tree_f64(X64, "cosine"), "cosine"), ValueError, NOT_METRIC),
    (lambda: H(X64, _vorq.build_cover_tree_f64(X64, "braycurtis"), "braycurtis"), ValueError,
     NOT_METRIC),
    *[(lambda m=m: H(X64 + 1, _vorq.build_vp_tree_f64(X64 + 1, m), m), ValueError, NOT_METRIC)
      for m in ("chi_squared", "jensen_shannon", "jeffrey")],
    (lambda: H(np.array([[0.0], [-1.0]]),
               _vorq.build_vp_tree_f64(np.array([[0.0], [-1.0]]), "chi"), "chi"),
     ValueError, "breaks the condition"),
]


@pytest.mark.parametrize("call,exc,text", ERRORS)
def test_entry_errors(call, exc, text):
    with pytest.raises(exc) as info:
        call()
    assert text in str(info.value)


def test_keywords_case_and_signatures():
    want = rows_of(H(X64, VP64, "euclidean"))
    assert rows_of(H(data=X64, index=VP64, distance="EuClidean")) == want
    assert rows_of(F(data=X64, slack=True, index=VP64, distance="euclidean")) == want
    assert rows_of(L(X64, 2**64 - 1, VP64, "euclidean")) == want
    assert F.__text_signature__ == "(data, slack, index, distance)"
    assert H.__text_signature__ == "(data, index, distance)"
    assert H(X64, VP64, "euclidean").prototype() is None


def test_ctrl_c_stops_a_long_call_and_the_next_call_works():
    run = ctrl_c("x = np.random.default_rng(0).random((400_000, 3))\nix = _vorq.build_cover_tree_f64(x)",
                 '_vorq.buffered_search_single_link_f64(x, 4, ix, "euclidean")',
                 'len(_vorq.restarting_search_single_link_f64(x[:20], _vorq.build_vp_tree_f64(x[:20]), "euclidean")) == 19')
    assert run.prompt, run
    assert run.after == "True"


def test_boruvka_gives_the_same_merges_at_every_pool_size():
    # Components are searched on the pool; ties (integer data) must not let
    # the thread count pick other edges.
    code = """
        import hashlib, numpy as np, _vorq
        x = np.random.default_rng(%d).integers(0, 12, size=(3000, 2)).astype(float)
        for tree in ("vp_tree", "cover_tree"):
            ix = getattr(_vorq, f"build_{tree}_f64")(x, "euclidean")
            h = _vorq.boruvka_searchers_single_link_f64(x, ix, "euclidean")
            print(hashlib.sha1(h.to_scipy_linkage().tobytes()).hexdigest())
    """ % SEED
    one = run_python(code, OMP_NUM_THREADS=1)
    assert one == run_python(code, OMP_NUM_THREADS=4)
