"""Hierarchical clustering core: SLINK and CLINK from data and precomputed
distances, the MergeHistory classes with their cuts, and the entry's argument
handling. SciPy (and fastcluster where installed) are the single-link
oracles; CLINK is checked on its worked examples and on the complete-link
height of every merge."""
import ast

import numpy as np
import pytest
from scipy.cluster import hierarchy
from scipy.spatial import distance as sd

import _vorq
from conftest import ctrl_c, unconnectable_data

SEED = 20241213
DTYPES = (np.float32, np.float64)
SUFFIX = {np.float32: "f32", np.float64: "f64"}
INF, NAN = np.inf, np.nan


def fn(name, dtype):
    return getattr(_vorq, f"{name}_{SUFFIX[dtype]}")


def linkage_of(history):
    return history.to_scipy_linkage().astype(np.float64)


def rows_of(history):
    return [history.row(i)[:4] for i in range(len(history))]


def first_appearance(labels):
    """Labels renumbered 0, 1, ... in order of first appearance."""
    _, first, inverse = np.unique(labels, return_index=True, return_inverse=True)
    rank = np.empty(len(first), dtype=np.int64)
    rank[np.argsort(first)] = np.arange(len(first))
    return rank[inverse]


# ------------------------------------------------------------ single link

@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("metric,scipy_metric", [("euclidean", "euclidean"),
                                                 ("manhattan", "cityblock"),
                                                 ("chebyshev", "chebyshev")])
def test_slink_has_scipy_and_fastcluster_cophenetic_distances(dtype, metric, scipy_metric):
    rng = np.random.default_rng(SEED)
    x = rng.normal(size=(150, 5))
    y = sd.pdist(x, scipy_metric).astype(dtype)
    want = hierarchy.cophenet(hierarchy.linkage(y.astype(np.float64), "single"))
    z = linkage_of(fn("slink", dtype)(y, "precomputed"))
    assert hierarchy.is_valid_linkage(z)
    np.testing.assert_array_equal(hierarchy.cophenet(z), want)  # bit for bit
    try:
        import fastcluster
    except ImportError:
        fastcluster = None
    if fastcluster is not None:
        np.testing.assert_array_equal(
            hierarchy.cophenet(fastcluster.linkage(y.astype(np.float64), "single")), want)
    # Data path: the same hierarchy up to the rounding of the distances.
    zd = linkage_of(fn("slink", dtype)(x.astype(dtype), metric))
    assert hierarchy.is_valid_linkage(zd)
    rtol = 1e-12 if dtype is np.float64 else 1e-5
    np.testing.assert_allclose(hierarchy.cophenet(zd), want, rtol=rtol)


@pytest.mark.parametrize("dtype", DTYPES)
def test_cuts_match_fcluster(dtype):
    rng = np.random.default_rng(SEED + 1)
    x = np.concatenate([rng.normal(c, 0.6, size=(40, 3)) for c in (0, 4, 9)]).astype(dtype)
    h = fn("slink", dtype)(x, "euclidean")
    z = linkage_of(h)
    heights = np.sort(z[:, 2])
    assert np.all(np.diff(heights) > 0)  # distinct heights: both cuts are defined
    for a, b in zip(heights[::7], heights[1::7]):
        t = (a + b) / 2  # strictly between heights (SciPy keeps merges at t)
        want = first_appearance(hierarchy.fcluster(z, t, "distance"))
        np.testing.assert_array_equal(h.cut_by_height(t), want)
    for k in (1, 2, 3, 5, 17, 119, 120):
        want = first_appearance(hierarchy.fcluster(z, k, "maxclust"))
        np.testing.assert_array_equal(h.cut_by_number_of_clusters(k), want)
        np.testing.assert_array_equal(h.cut_by_number_of_clusters(k),
                                      first_appearance(hierarchy.cut_tree(z, n_clusters=k)[:, 0]))
    np.testing.assert_array_equal(h.cut_by_number_of_clusters(10**6), np.arange(120))


@pytest.mark.parametrize("name", ["slink", "clink"])
@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("metric,scipy_metric", [("euclidean", "euclidean"),
                                                 ("sqeuclidean", "sqeuclidean"),
                                                 ("manhattan", "cityblock")])
def test_condensed_square_and_data_give_one_history(name, dtype, metric, scipy_metric):
    # Small integers: many tied distances, computed exactly by both sides.
    rng = np.random.default_rng(SEED + 2)
    x = rng.integers(0, 4, size=(60, 3)).astype(dtype)
    x[30:40] = x[:10]  # duplicate rows
    y = sd.pdist(x.astype(np.float64), scipy_metric).astype(dtype)
    f = fn(name, dtype)
    want = f(x, metric).to_scipy_linkage()
    np.testing.assert_array_equal(f(y, "precomputed").to_scipy_linkage(), want)
    np.testing.assert_array_equal(f(sd.squareform(y), "PreComputed").to_scipy_linkage(), want)
    # Any layout of the data reads the same logical rows.
    for view in (np.asfortranarray(x), np.ascontiguousarray(x[::-1])[::-1],
                 np.ascontiguousarray(x[:, ::-1])[:, ::-1], np.repeat(x, 2, axis=1)[:, ::2]):
        np.testing.assert_array_equal(f(view, metric).to_scipy_linkage(), want)


# ------------------------------------------------------------ worked examples

def line(values):
    x = np.array(values, dtype=np.float64)
    return sd.pdist(x[:, None])


def pair_values(n, pairs):
    """A SciPy-order vector of n points from {(i, j): d}."""
    square = np.zeros((n, n))
    for (i, j), d in pairs.items():
        square[i, j] = square[j, i] = d
    return sd.squareform(square, checks=False)


EQUAL4 = pair_values(4, {(i, j): 1.0 for i in range(4) for j in range(i)})
CHAIN4 = [(0, 3, 1.0, 2), (1, 4, 1.0, 3), (2, 5, 1.0, 4)]
INF_CHAIN4 = [(0, 3, INF, 2), (1, 4, INF, 3), (2, 5, INF, 4)]
# Single link joins what nothing finite connects as each of its forms does:
# the clusters in the order of their smallest points, into point 0's.
INF_JOINS4 = [(0, 1, INF, 2), (2, 4, INF, 3), (3, 5, INF, 4)]
NAN3 = pair_values(3, {(1, 0): 1.0, (2, 0): 1.0, (2, 1): NAN})

EXAMPLES = [
    ("slink", line([0, 1, 3, 3.5]), [(2, 3, 0.5, 2), (0, 1, 1.0, 2), (4, 5, 2.0, 4)]),
    ("slink", line([0, 1, 3, 3.5]) ** 2, [(2, 3, 0.25, 2), (0, 1, 1.0, 2), (4, 5, 4.0, 4)]),
    ("slink", EQUAL4, CHAIN4),
    ("slink", np.full(6, NAN), INF_JOINS4),
    ("slink", np.full(6, INF), INF_JOINS4),
    ("slink", NAN3, [(0, 2, 1.0, 2), (1, 3, INF, 3)]),
    ("slink", np.array([2.5]), [(0, 1, 2.5, 2)]),
    ("clink", line([0, 1, 3, 3.5]), [(0, 1, 1.0, 2), (2, 4, 3.0, 3), (3, 5, 3.5, 4)]),
    ("clink", line([3.5, 3, 1, 0]), [(0, 1, 0.5, 2), (2, 4, 2.5, 3), (3, 5, 3.5, 4)]),
    ("clink", EQUAL4, CHAIN4),
    ("clink", np.full(6, NAN), INF_CHAIN4),
    ("clink", np.full(6, INF), INF_CHAIN4),
    ("clink", NAN3, [(0, 1, 1.0, 2), (2, 3, INF, 3)]),
    ("clink", np.array([2.5]), [(0, 1, 2.5, 2)]),
]


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("name,y,rows", EXAMPLES)
def test_worked_examples(name, y, rows, dtype):
    assert rows_of(fn(name, dtype)(y.astype(dtype), "precomputed")) == rows


@pytest.mark.parametrize("dtype", DTYPES)
def test_clink_heights_are_complete_link_heights(dtype):
    rng = np.random.default_rng(SEED + 3)
    x = rng.random((70, 4)).astype(dtype)
    h = fn("clink", dtype)(x, "euclidean")
    z = linkage_of(h)
    assert hierarchy.is_valid_linkage(z)
    d = fn("_compute_pairwise_distances", dtype)(x, "euclidean")  # the metric's own values
    members = [[i] for i in range(70)]
    for a, b, height, size in z:
        left, right = members[int(a)], members[int(b)]
        assert len(left) + len(right) == size
        assert height == d[np.ix_(left, right)].max()
        members.append(left + right)
    # Not the exact complete-linkage agglomeration in general, but the same
    # kind of tree: every cut is a partition into the requested count.
    assert len(set(h.cut_by_number_of_clusters(7))) == 7


# ------------------------------------------------------------ the classes

@pytest.mark.parametrize("dtype", DTYPES)
def test_merge_history_methods(dtype):
    h = fn("slink", dtype)(line([0, 1, 3, 3.5]).astype(dtype), "precomputed")
    cls = getattr(_vorq, f"MergeHistory{SUFFIX[dtype].upper()}")
    assert type(h) is cls and len(h) == 3 and bool(h)
    assert h.row(0) == (2, 3, 0.5, 2, None) and h.row(idx=2) == (4, 5, 2.0, 4, None)
    table = {"idx1": ([2, 0, 4], np.int64), "idx2": ([3, 1, 5], np.int64),
             "distance": ([0.5, 1.0, 2.0], dtype), "size": ([2, 2, 4], np.int64)}
    for method, (values, want_dtype) in table.items():
        got = getattr(h, method)()
        assert got.dtype == want_dtype and got.flags.writeable
        np.testing.assert_array_equal(got, values)
    assert h.prototype() is None
    z = h.to_scipy_linkage()
    assert z.dtype == dtype and z.shape == (3, 4) and z.flags.c_contiguous
    np.testing.assert_array_equal(z[:, 2], h.distance())
    assert h.cut_by_height(threshold=1).tolist() == [0, 1, 2, 2]
    assert h.cut_by_number_of_clusters(k=2).tolist() == [0, 0, 1, 1]
    for sig in ("row($self, idx)", "idx1($self)", "to_scipy_linkage($self)",
                "cut_by_number_of_clusters($self, k)", "cut_by_height($self, threshold)"):
        name = sig.split("(")[0]
        assert getattr(cls, name).__text_signature__ == f"({sig.split('(')[1]}"


def test_a_float32_linkage_needs_astype_for_dendrogram_as_the_help_says():
    x = np.random.default_rng(SEED).random((20, 2)).astype(np.float32)
    for z in (_vorq.muellner_f32(x, "ward", "euclidean").to_scipy_linkage(),
              _vorq.hdbscan_prim_f32(x, 3, "euclidean").to_scipy_linkage()):
        assert z.dtype == np.float32
        assert hierarchy.fcluster(z, 3, "maxclust").max() == 3 and len(hierarchy.cophenet(z)) == 190
        for refuses in (lambda a: hierarchy.dendrogram(a, no_plot=True),
                        lambda a: hierarchy.is_valid_linkage(a, throw=True)):
            with pytest.raises(TypeError, match="must contain doubles"):
                refuses(z)
            refuses(z.astype(np.float64))


@pytest.mark.parametrize("dtype", DTYPES)
def test_history_of_one_point(dtype):
    h = fn("clink", dtype)(np.zeros((1, 3), dtype), "euclidean")
    assert len(h) == 0 and not h
    for method in ("idx1", "idx2", "distance", "size"):
        assert getattr(h, method)().shape == (0,)
    assert h.prototype() is None and h.to_scipy_linkage().shape == (0, 4)
    assert h.cut_by_height(0.0).tolist() == [0] and h.cut_by_number_of_clusters(5).tolist() == [0]
    with pytest.raises(IndexError, match="^row index out of range$"):
        h.row(0)
    assert len(fn("slink", dtype)(np.zeros((1, 1), dtype), "precomputed")) == 0


@pytest.mark.parametrize("call,exc,text", [
    (lambda h: h.row(3), IndexError, "row index out of range"),
    (lambda h: h.cut_by_number_of_clusters(0), ValueError, "k must be positive, got 0"),
    (lambda h: h.cut_by_number_of_clusters(-1), OverflowError, None),
    (lambda h: h.row(-1), OverflowError, None),
    (lambda h: h.row("0"), TypeError, "argument 'idx'"),
    (lambda h: h.cut_by_height("x"), TypeError, "argument 'threshold'"),
    (lambda h: h.cut_by_height(), TypeError, "missing 1 required positional argument: 'threshold'"),
    (lambda h: h.idx1(1), TypeError, "takes 0 positional arguments but 1 was given"),
    (lambda h: _vorq.MergeHistoryF64.row(_vorq.MergeHistoryF32, 0), TypeError, None),
    (lambda h: _vorq.MergeHistoryF64(), TypeError, None),
])
def test_method_errors(call, exc, text):
    h = _vorq.slink_f64(line([0, 1, 3, 3.5]), "precomputed")
    with pytest.raises(exc) as info:
        call(h)
    if text is not None:
        assert text in str(info.value)


def test_f32_threshold_is_rounded_to_f32():
    h = _vorq.slink_f32(np.array([0.1], np.float32), "precomputed")
    assert h.distance()[0] == np.float32(0.1) and h.row(0)[2] == float(np.float32(0.1))
    assert h.cut_by_height(0.1).tolist() == [0, 1]  # the merge at 0.1 (as f32) is left out
    assert _vorq.slink_f64(np.array([0.1]), "precomputed").cut_by_height(0.1).tolist() == [0, 1]
    assert h.cut_by_height(1e300).tolist() == [0, 0]


# ------------------------------------------------------------ precomputed input

@pytest.mark.parametrize("length,n", [(1, 2), (3, 3), (6, 4), (45, 10)])
def test_condensed_lengths_and_order(length, n):
    # Make each SciPy position in turn the smallest: the first merge names it.
    pairs = [(i, j) for i in range(n) for j in range(i + 1, n)]
    assert len(pairs) == length
    for k in range(0, length, max(1, length // 7)):
        y = np.arange(2.0, 2.0 + length)
        y[k] = 1.0
        assert rows_of(_vorq.slink_f64(y, "precomputed"))[0][:3] == (*pairs[k], 1.0)


@pytest.mark.parametrize("data,exc,text", [
    (np.zeros(0), ValueError, "condensed distance vector length 0 is not n*(n-1)/2 for any n>=2"),
    (np.zeros(2), ValueError, "condensed distance vector length 2 is not n*(n-1)/2 for any n>=2"),
    (np.zeros(7), ValueError, "condensed distance vector length 7 is not n*(n-1)/2 for any n>=2"),
    (np.zeros((2, 3)), ValueError, "precomputed distance matrix must be square"),
    (np.zeros((0, 0)), ValueError, "number of points must be positive"),
    (np.float64(1.0), ValueError, "precomputed data must be a 1D condensed vector or 2D square matrix"),
    (np.zeros((2, 2, 2)), ValueError, "precomputed data must be a 1D condensed vector or 2D square matrix"),
    ([[0.0, 1.0], [1.0, 0.0]], AttributeError, None),
    (np.zeros(3, np.float32), TypeError, "'ndarray' object is not an instance of 'ndarray'"),
    (np.zeros((3, 3), np.int64), TypeError, "'ndarray' object is not an instance of 'ndarray'"),
])
def test_precomputed_errors(data, exc, text):
    with pytest.raises(exc) as info:
        _vorq.clink_f64(data, "precomputed")
    if text is not None:
        assert str(info.value) == text


@pytest.mark.parametrize("dtype", DTYPES)
def test_square_matrix_reads_only_its_lower_triangle(dtype):
    rng = np.random.default_rng(SEED + 4)
    y = rng.random(28).astype(dtype)
    square = sd.squareform(y)
    want = _vorq.slink_f64(y.astype(np.float64), "precomputed").to_scipy_linkage()
    junk = square.copy()
    junk[np.triu_indices(8)] = -5.0  # diagonal and upper triangle ignored
    for m in (junk, np.asfortranarray(junk), junk.T.copy().T, junk[::-1, ::-1][::-1, ::-1]):
        got = fn("slink", dtype)(m, "precomputed").to_scipy_linkage()
        np.testing.assert_array_equal(got.astype(np.float64), want.astype(dtype).astype(np.float64))
    # A strided or reversed condensed view reads its logical elements.
    long = np.zeros(2 * len(y), dtype)
    long[::2] = y
    np.testing.assert_array_equal(fn("slink", dtype)(long[::2], "precomputed").to_scipy_linkage(),
                                  fn("slink", dtype)(y, "precomputed").to_scipy_linkage())
    np.testing.assert_array_equal(fn("slink", dtype)(y[::-1].copy()[::-1], "precomputed").to_scipy_linkage(),
                                  fn("slink", dtype)(y, "precomputed").to_scipy_linkage())


# ------------------------------------------------------------ entry arguments

VALID = ("euclidean, sqeuclidean, manhattan, chebyshev, cosine, arccosine, canberra, "
         "braycurtis, hellinger, clark, chi, chi_squared, jensen_shannon, jeffrey, "
         "histogram_intersection")
X = np.arange(12.0).reshape(4, 3)


@pytest.mark.parametrize("args,kwargs,exc,text", [
    ((X, 5), {}, TypeError, "argument 'distance': 'int' object is not an instance of 'str'"),
    ((X.astype(np.float32), "euclidean"), {}, TypeError, "'ndarray' object is not an instance of 'ndarray'"),
    ((X.tolist(), "euclidean"), {}, TypeError, "'list' object is not an instance of 'ndarray'"),
    ((X.tolist(), "nope"), {}, TypeError, "'list' object is not an instance of 'ndarray'"),
    ((None, "euclidean"), {}, TypeError, "'None' is not an instance of 'ndarray'"),
    ((X[0], "euclidean"), {}, TypeError, "'ndarray' object is not an instance of 'ndarray'"),
    ((X, " precomputed"), {}, ValueError, f"unknown distance ' precomputed', valid options are: {VALID}"),
    ((X, "Nope"), {}, ValueError, f"unknown distance 'nope', valid options are: {VALID}"),
    ((np.zeros((0, 3)), "euclidean"), {}, ValueError, "number of points must be positive"),
    ((X, "euclidean", 1), {}, TypeError, "slink_f64() takes 2 positional arguments but 3 were given"),
    ((X,), {}, TypeError, "slink_f64() missing 1 required positional argument: 'distance'"),
    ((X, "euclidean"), {"data": X}, TypeError, "slink_f64() got multiple values for argument 'data'"),
    ((X, "euclidean"), {"metric": 1}, TypeError, "slink_f64() got an unexpected keyword argument 'metric'"),
])
def test_entry_errors(args, kwargs, exc, text):
    with pytest.raises(exc) as info:
        _vorq.slink_f64(*args, **kwargs)
    assert str(info.value) == text


def test_entries_are_registered_and_take_keywords():
    names = ["slink_f32", "slink_f64", "clink_f32", "clink_f64", "MergeHistoryF32", "MergeHistoryF64"]
    assert [n for n in _vorq.__all__ if n in names] == names
    assert _vorq.clink_f32.__text_signature__ == "(data, distance)"
    a = _vorq.slink_f64(distance="EUCLIDEAN", data=X).to_scipy_linkage()
    np.testing.assert_array_equal(a, _vorq.slink_f64(X, "euclidean").to_scipy_linkage())


@pytest.mark.parametrize("name", ["slink_f64", "clink_f64"])
def test_ctrl_c_stops_a_long_run_and_the_next_call_works(name):
    run = ctrl_c("x = np.random.default_rng(0).random((120_000, 32))", f'_vorq.{name}(x, "euclidean")',
                 f'len(_vorq.{name}(x[:5], "euclidean")) == 4', delay=0.5)
    assert run.prompt and run.after == "True", run


# ------------------------------------------------------------ matrix linkages

MATRIX = ("agnes", "anderberg", "muellner")
LINKAGES = ("single", "complete", "average", "weighted_average", "centroid", "median", "ward",
            "minimum_sum_squares", "minimum_variance", "minimum_variance_increase")
SCIPY_LINKAGE = {"single": "single", "complete": "complete", "average": "average",
                 "weighted_average": "weighted", "centroid": "centroid", "median": "median",
                 "ward": "ward"}


@pytest.mark.parametrize("name", MATRIX)
@pytest.mark.parametrize("linkage", list(SCIPY_LINKAGE))
def test_matrix_algorithms_match_scipy_and_fastcluster(name, linkage):
    rng = np.random.default_rng(SEED + 5)
    x = rng.random((80, 4))
    y = sd.pdist(x)
    want = hierarchy.linkage(y, SCIPY_LINKAGE[linkage])  # centroid, median: merge order, inversions
    try:
        import fastcluster
        np.testing.assert_array_equal(fastcluster.linkage(y, SCIPY_LINKAGE[linkage])[:, [0, 1, 3]],
                                      want[:, [0, 1, 3]])
    except ImportError:
        pass
    for z in (fn(name, np.float64)(y, linkage, "precomputed").to_scipy_linkage(),
              fn(name, np.float64)(x, linkage, "euclidean").to_scipy_linkage()):
        np.testing.assert_array_equal(z[:, [0, 1, 3]], want[:, [0, 1, 3]])
        np.testing.assert_allclose(z[:, 2], want[:, 2], rtol=1e-10)
    z32 = fn(name, np.float32)(x.astype(np.float32), linkage, "euclidean").to_scipy_linkage()
    np.testing.assert_allclose(z32[:, 2], want[:, 2], rtol=2e-5)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("linkage", LINKAGES)
def test_three_algorithms_agree_bit_for_bit_without_ties(linkage, dtype):
    x = np.random.default_rng(SEED + 6).random((60, 3)).astype(dtype)
    got = [fn(name, dtype)(x, linkage, "euclidean").to_scipy_linkage() for name in MATRIX]
    np.testing.assert_array_equal(got[0], got[1])
    np.testing.assert_array_equal(got[0], got[2])


def members_of(z, n):
    members = [[i] for i in range(n)]
    for a, b, _, _ in z:
        members.append(members[int(a)] + members[int(b)])
    return members


def ess(points):
    return ((points - points.mean(axis=0)) ** 2).sum()


@pytest.mark.parametrize("name", MATRIX)
def test_sum_of_squares_linkages_against_member_sets(name):
    x = np.random.default_rng(SEED + 7).random((40, 3))
    reference = {  # the height of merging A and B, from the points themselves
        "minimum_sum_squares": lambda a, b: np.sqrt(2 * ess(x[a + b])),
        "minimum_variance": lambda a, b: np.sqrt(4 * ess(x[a + b]) / len(a + b)),
        "minimum_variance_increase":
            lambda a, b: np.sqrt(4 * (ess(x[a + b]) - ess(x[a]) - ess(x[b])) / len(a + b)),
    }
    for linkage, height in reference.items():
        z = fn(name, np.float64)(x, linkage, "euclidean").to_scipy_linkage()
        members = members_of(z, len(x))
        for row, (a, b, h, _) in enumerate(z):
            np.testing.assert_allclose(h, height(members[int(a)], members[int(b)]), rtol=1e-9)


LINE_HEIGHTS = {  # the points 0, 1, 3, 10: heights of the second and third merges
    "single": (2, 7), "complete": (3, 10), "average": (2.5, 26 / 3), "weighted_average": (2.5, 8.25),
    "centroid": (2.5, 26 / 3), "median": (2.5, 8.25), "ward": (np.sqrt(25 / 3), np.sqrt(338 / 3)),
    "minimum_sum_squares": (np.sqrt(28 / 3), np.sqrt(122)),
    "minimum_variance": (np.sqrt(56 / 9), np.sqrt(61)),
    "minimum_variance_increase": (np.sqrt(50 / 9), np.sqrt(169 / 3)),
}


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("name", MATRIX)
def test_worked_linkage_examples(name, dtype):
    f = fn(name, dtype)
    rtol = 1e-12 if dtype is np.float64 else 1e-6
    x = np.array([[0.0], [1.0], [3.0], [10.0]], dtype)
    for linkage, (h2, h3) in LINE_HEIGHTS.items():
        got = rows_of(f(x, linkage, "euclidean"))
        assert [r[:2] for r in got] == [(0, 1), (2, 4), (3, 5)] and [r[3] for r in got] == [2, 3, 4]
        np.testing.assert_allclose([r[2] for r in got], [1.0, h2, h3], rtol=rtol)
        # Two points merge at their source value under every linkage and distance.
        for metric, value in (("euclidean", 3.0), ("sqeuclidean", 9.0), ("manhattan", 3.0)):
            assert rows_of(f(np.array([[1.0], [4.0]], dtype), linkage, metric)) == [(0, 1, value, 2)]
        assert rows_of(f(np.array([2.0], dtype), linkage, "precomputed")) == [(0, 1, 2.0, 2)]
    if dtype is np.float64:
        assert rows_of(f(x[:3], "ward", "euclidean")) == [(0, 1, 1.0, 2), (2, 3, 2.886751345948129, 3)]
        first = (1, 2) if name == "anderberg" else (0, 1)  # ties: the highest row
        assert rows_of(f(np.ones(3), "centroid", "precomputed")) == [
            (*first, 1.0, 2), (3 - sum(first), 3, 0.8660254037844386, 3)]


@pytest.mark.parametrize("name,y,rows", [
    # Ties: AGNES and Muellner take the first row, Anderberg the last.
    ("agnes", np.ones(3), [(0, 1, 1.0, 2), (2, 3, 1.0, 3)]),
    ("muellner", np.ones(3), [(0, 1, 1.0, 2), (2, 3, 1.0, 3)]),
    ("anderberg", np.ones(3), [(1, 2, 1.0, 2), (0, 3, 1.0, 3)]),
    # Nothing below +inf left: the first pair at +inf merges at +inf.
    ("agnes", np.array([1.0, INF, INF]), [(0, 1, 1.0, 2), (2, 3, INF, 3)]),
    ("anderberg", np.array([1.0, INF, INF]), [(0, 1, 1.0, 2), (2, 3, INF, 3)]),
    ("muellner", np.array([1.0, INF, INF]), [(0, 1, 1.0, 2), (2, 3, INF, 3)]),
    ("agnes", np.full(3, INF), [(0, 1, INF, 2), (2, 3, INF, 3)]),
])
def test_ties_and_infinity_with_single_link(name, y, rows):
    assert rows_of(fn(name, np.float64)(y, "single", "precomputed")) == rows


@pytest.mark.parametrize("name", MATRIX)
def test_squared_input_and_negative_values(name):
    f = fn(name, np.float64)
    x = np.random.default_rng(SEED + 8).random((30, 3))
    for linkage in ("ward", "centroid", "minimum_variance"):
        plain = f(x, linkage, "euclidean").distance()
        squared = f(x, linkage, "sqeuclidean").distance()
        np.testing.assert_allclose(squared, plain ** 2, rtol=1e-9)
    # Nothing is clamped: a negative precomputed value stays negative where
    # the linkage does not square it.
    y = np.array([-1.0, 2.0, 3.0])
    assert f(y, "single", "precomputed").distance()[0] == -1.0
    assert f(y, "ward", "precomputed").distance()[0] == 1.0


ALIASES = [("average", "group_average"), ("ward", "missq"), ("minimum_sum_squares", "mnssq"),
           ("minimum_variance", "mnvar"), ("minimum_variance_increase", "mivar"), ("ward", "WARD"),
           ("ward", "Ward")]
UNSUPPORTED = ("unsupported linkage: expected one of single, complete, average, group_average, "
               "weighted_average, centroid, median, ward, minimum_sum_squares, minimum_variance, "
               "minimum_variance_increase")


@pytest.mark.parametrize("name", MATRIX)
def test_linkage_names_and_entry_errors(name):
    f = fn(name, np.float64)
    x = np.random.default_rng(SEED + 9).random((25, 2))
    for a, b in ALIASES:
        np.testing.assert_array_equal(f(x, a, "euclidean").to_scipy_linkage(),
                                      f(data=x, distance="euclidean", linkage=b).to_scipy_linkage())
    cases = [
        ((x, "Ward ", "euclidean"), ValueError, UNSUPPORTED + "; got 'Ward '"),
        ((x, "", "euclidean"), ValueError, UNSUPPORTED + "; got ''"),
        ((x, "wärd", "euclidean"), ValueError, UNSUPPORTED + "; got 'wärd'"),
        (([1], "nope", "nope"), ValueError, UNSUPPORTED + "; got 'nope'"),
        ((x, 1, 2), TypeError, "argument 'linkage': 'int' object is not an instance of 'str'"),
        ((x, "ward", 2), TypeError, "argument 'distance': 'int' object is not an instance of 'str'"),
        ((sd.pdist(x), "ward", "precomputed "), TypeError, "'ndarray' object is not an instance of 'ndarray'"),
        ((x, "ward", "nope"), ValueError, f"unknown distance 'nope', valid options are: {VALID}"),
        ((x.astype(np.float32), "ward", "euclidean"), TypeError, "'ndarray' object is not an instance of 'ndarray'"),
        (([[0.0]], "ward", "precomputed"), AttributeError, None),
        ((np.zeros(2), "ward", "Precomputed"), ValueError,
         "condensed distance vector length 2 is not n*(n-1)/2 for any n>=2"),
        ((np.zeros((0, 2)), "ward", "euclidean"), ValueError, "number of points must be positive"),
        ((np.zeros((0, 0)), "ward", "PRECOMPUTED"), ValueError, "number of points must be positive"),
        ((x, "ward"), TypeError, f"{name}_f64() missing 1 required positional argument: 'distance'"),
    ]
    for args, exc, text in cases:
        with pytest.raises(exc) as info:
            f(*args)
        if text is not None:
            assert str(info.value) == text
    assert len(f(x[:1], "ward", "euclidean")) == 0 and len(f(np.zeros((1, 1)), "single", "precomputed")) == 0
    assert f.__text_signature__ == "(data, linkage, distance)"
    # Any layout of the data, no copy needed.
    want = f(x, "average", "euclidean").to_scipy_linkage()
    for view in (np.asfortranarray(x), np.ascontiguousarray(x[:, ::-1])[:, ::-1], np.repeat(x, 2, axis=1)[:, ::2]):
        np.testing.assert_array_equal(f(view, "average", "euclidean").to_scipy_linkage(), want)


@pytest.mark.parametrize("name, rows", [("agnes_f64", 4_000), ("anderberg_f32", 16_000), ("muellner_f32", 16_000)])
def test_ctrl_c_stops_the_matrix_algorithms(name, rows):
    dtype = "np.float32" if name.endswith("32") else "np.float64"
    run = ctrl_c(f"x = np.random.default_rng(0).random((int({rows} * scale ** 0.5), 4)).astype({dtype})",
                 f'_vorq.{name}(x, "single", "euclidean")', f'len(_vorq.{name}(x[:5], "ward", "euclidean")) == 4',
                 delay=0.3)
    assert run.prompt and run.after == "True", run


@pytest.mark.parametrize("name", ["muellner_f64", "anderberg_f64"])
def test_ctrl_c_stops_the_set_up_of_the_table(name):
    # Every chi distance NaN (distinct negative points): the call is the
    # table's fill alone, which then refuses the first pair. The signal lands
    # early in it. Wider rows lengthen the fill, not the table.
    setup = f"""
        x = np.repeat(-np.arange(1.0, 16_001.0)[:, None], 64 * scale, axis=1)
        def set_up():
            try:
                _vorq.{name}(x, "single", "chi")
            except ValueError:
                pass"""
    run = ctrl_c(setup, "set_up()", f'len(_vorq.{name}(np.zeros((3, 1)), "ward", "euclidean")) == 2',
                 delay=0.2)
    assert run.prompt and run.after == "True", run


# ------------------------------------------------------ non-finite input

SETS = ("set_agnes", "set_anderberg", "set_muellner", "set_nn_chain")
# Every entry that refuses non-finite input, each with a linkage under which
# a NaN row, let through, would merge into a false hierarchy.
REFUSING = [("agnes", "single"), ("anderberg", "complete"), ("muellner", "average"),
            ("nn_chain", "ward"), ("set_agnes", "average"), ("set_anderberg", "complete"),
            ("set_muellner", "minimax"), ("set_nn_chain", "medoid"),
            ("geometric_nn_chain", "ward"), ("incremental_nn_chain", "average")]


def two_blobs(dtype, n=10):
    rng = np.random.default_rng(SEED + 20)
    return np.vstack([rng.normal(size=(n, 2)), rng.normal(size=(n, 2)) + 20]).astype(dtype)


def hierarchy_of(name, x, linkage):
    f = fn(name, x.dtype.type)
    if name == "geometric_nn_chain":
        return f(x, linkage)
    if name == "incremental_nn_chain":
        return f(x, linkage, fn("build_vp_tree", x.dtype.type)(x, "euclidean"))
    return f(x, linkage, "euclidean")


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("value,shown", [(NAN, "nan"), (INF, "inf"), (-INF, "-inf")])
@pytest.mark.parametrize("name,linkage", REFUSING)
def test_non_finite_data_is_refused_at_its_first_position(name, linkage, value, shown, dtype):
    x = two_blobs(dtype)
    x[7, 1] = value
    x[12, 0] = NAN
    with pytest.raises(ValueError) as info:
        hierarchy_of(name, x, linkage)
    assert str(info.value) == f"data must contain only finite values, found {shown} at row 7, column 1"
    # Column-major data: the position is still the first in row-major order.
    with pytest.raises(ValueError, match="at row 7, column 1$"):
        hierarchy_of(name, np.asfortranarray(x), linkage)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("name", MATRIX + ("nn_chain",) + SETS)
def test_a_nan_precomputed_distance_is_refused_naming_its_pair(name, dtype):
    d = sd.squareform(sd.pdist(two_blobs(np.float64))).astype(dtype)
    f = fn(name, dtype)
    d[1, 3] = NAN  # the upper triangle of a matrix is not read
    assert len(f(d, "average", "precomputed")) == 19
    d[1, 3] = d[3, 1]
    for i, j in [(2, 9), (5, 6)]:
        d[i, j] = d[j, i] = NAN
    # The first value read: (6, 5) in the matrix's lower triangle, (2, 9) in
    # SciPy's order of the vector (its copy meets (5, 6) first).
    for data, pair in [(d, "(6, 5)"), (sd.squareform(d, checks=False), "(2, 9)")]:
        with pytest.raises(ValueError) as info:
            f(data, "average", "precomputed")
        assert str(info.value) == f"distances must not contain nan, found nan for the pair {pair}"


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("name", MATRIX + ("nn_chain",) + SETS)
def test_a_nan_distance_between_finite_rows_names_them_and_the_metric(name, dtype):
    # chi of a positive and a negative row (a negative total) is NaN. Rows
    # 100, 150 and 290 are NaN to every positive row; the parallel fill
    # meets the last band first, and the lowest pair is named.
    x = np.random.default_rng(SEED + 21).uniform(1, 2, size=(300, 3)).astype(dtype)
    x[[100, 150, 290]] = -10
    for linkage in ("average", "ward" if name in MATRIX + ("nn_chain",) else "minimax"):
        with pytest.raises(ValueError) as info:
            fn(name, dtype)(x, linkage, "chi")
        assert str(info.value) == "the chi distance between rows 0 and 100 is nan"
    # Negative rows alone are no error where chi stays a number.
    assert len(fn(name, dtype)(x[[100, 150, 290]], "average", "chi")) == 2


@pytest.mark.parametrize("name,linkage", [(n, "ward") for n in MATRIX + ("nn_chain",) + SETS] +
                         [("geometric_nn_chain", "minimum_variance_increase"),
                          ("incremental_nn_chain", "minimum_variance_increase")])
def test_nothing_merges_through_a_nan_value(name, linkage):
    # Infinities are accepted, but inf - inf gives NaN values: three pairs
    # infinitely far apart under ward, points whose squares overflow for the
    # geometric form, and for the incremental form, which squares in a unit
    # where they do not, points whose every difference overflows. No
    # hierarchy gets a NaN height.
    if name == "geometric_nn_chain":
        x = np.array([[1e308, 0], [-1e308, 0], [0, 1e308], [0, -1e308], [1, 1]])
        call = lambda: hierarchy_of(name, x, linkage)
    elif name == "incremental_nn_chain":
        x = np.array([[1e308, 1e308], [-1e308, -1e308], [1e308, -1e308]])
        call = lambda: hierarchy_of(name, x, linkage)
    else:
        d = np.full((6, 6), INF)
        for i in (0, 2, 4):
            d[i, i + 1] = d[i + 1, i] = 1.0
        np.fill_diagonal(d, 0)
        call = lambda: fn(name, np.float64)(d, linkage, "precomputed")
    with pytest.raises(RuntimeError, match="^no merge candidate found$"):
        call()


@pytest.mark.parametrize("dtype,far", [(np.float32, 9.97e36), (np.float64, 1e308)])
@pytest.mark.parametrize("name,linkage", [(n, "average") for n in MATRIX + ("nn_chain",) + SETS] +
                         [(n, "weighted_average") for n in MATRIX + ("nn_chain",)])
def test_a_far_row_joins_at_its_finite_average_distance(name, linkage, far, dtype):
    # Forty ordinary rows and one far row (a float32 fill value, 1e308): a size
    # times the far row's distance, or the sum of its distances, passes the
    # largest number, where the average (and the weighted one, of distances
    # that all round to about `far`) is finite.
    x = np.random.default_rng(SEED + 22).random((40, 3))
    x = np.vstack([x, [[far, 0.0, 0.0]]]).astype(dtype)
    got = fn(name, dtype)(x, linkage, "manhattan").to_scipy_linkage()
    to_far = np.abs(x[:-1].astype(np.float64) - x[-1].astype(np.float64)).sum(axis=1)
    want = np.mean(to_far / far) * far
    assert got[-1, 3] == 41 and np.isfinite(got[-1, 2])
    np.testing.assert_allclose(got[-1, 2], want, rtol=8 * np.finfo(dtype).eps)


@pytest.mark.parametrize("dtype,far", [(np.float32, 3e37), (np.float64, 1.5e307)])
@pytest.mark.parametrize("name", MATRIX + ("nn_chain",))
def test_a_precomputed_far_row_joins_at_its_average_where_a_size_times_it_overflows(name, far, dtype):
    # Forty ordinary points and one at `far` from each, about a twelfth of
    # the largest number: precomputed values bound the run's range with no
    # margin for a metric, so the plain average rule may run only while a
    # size times `far` fits. From ten points on it passes the largest
    # number where the average, `far`, does not.
    x = np.random.default_rng(5).random((40, 3))
    d = np.zeros((41, 41))
    d[:40, :40] = np.abs(x[:, None] - x[None]).sum(-1)
    d[40, :40] = d[:40, 40] = far
    got = fn(name, dtype)(d.astype(dtype), "average", "precomputed").to_scipy_linkage()
    assert got[-1, 3] == 41 and 40 in got[-1, :2]
    np.testing.assert_allclose(got[-1, 2], dtype(far), rtol=4 * np.finfo(dtype).eps)


@pytest.mark.parametrize("name", MATRIX + ("nn_chain",))
@pytest.mark.parametrize("linkage", ["centroid", "ward", "minimum_sum_squares", "minimum_variance",
                                     "minimum_variance_increase"])
def test_an_update_past_the_range_keeps_the_scaled_heights(name, linkage):
    # Two groups whose squared distances fit, at 2^511: a size times one
    # passes the largest number in the update though the new value fits,
    # and ward's last height squared passes it though the stored half
    # fits. The heights are those at 1x times the factor, bit for bit.
    x = np.random.default_rng(SEED + 23).random((40, 2)) * 1e-3
    x[:20, 0] += 0.55
    f = fn(name, np.float64)
    want = f(x, linkage, "euclidean").distance() * 2.0 ** 511
    np.testing.assert_array_equal(f(np.ldexp(x, 511), linkage, "euclidean").distance(), want)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("name", ["slink", "clink"])
def test_single_link_forms_join_a_nan_row_last_at_infinity(name, dtype):
    # As the index searchers and HDBSCAN do (their own tests): the finite
    # rows keep their merges.
    x = two_blobs(dtype)
    with_nan = np.vstack([x, np.full((1, 2), NAN, dtype)])
    clean, h = fn(name, dtype)(x, "euclidean"), fn(name, dtype)(with_nan, "euclidean")
    np.testing.assert_array_equal(h.distance()[:-1], clean.distance())
    assert h.row(len(h) - 1)[2:4] == (INF, 21) and 20 in h.row(len(h) - 1)[:2]
    labels = h.cut_by_number_of_clusters(3)
    np.testing.assert_array_equal(labels[:20], clean.cut_by_number_of_clusters(2))
    assert labels[20] == 2


INDEX_SINGLE_LINK = ("boruvka_searchers", "heap_of_searchers", "restarting_search",
                     "buffered_search", "lazy_buffered_search")


@pytest.mark.parametrize("dtype", DTYPES)
def test_every_single_link_form_joins_at_infinity_in_one_order(dtype):
    # What nothing finite connects (NaN rows, rows holding +-inf, distances
    # that overflow) SLINK joined in the order of its pointers, the index
    # forms in the order of the clusters' smallest rows: one history, one
    # set of rows, from every form.
    for case, x in unconnectable_data(dtype):
        want = fn("slink", dtype)(x, "euclidean").to_scipy_linkage()
        assert len(want) == len(x) - 1 and want[-1, 2] == INF, case
        for tree in ("vp_tree", "cover_tree"):
            index = fn(f"build_{tree}", dtype)(x, "euclidean")
            for name in INDEX_SINGLE_LINK:
                f = fn(f"{name}_single_link", dtype)
                got = f(x, 2, index, "euclidean") if "buffered" in name else f(x, index, "euclidean")
                np.testing.assert_array_equal(got.to_scipy_linkage(), want,
                                              err_msg=f"{case}: {name} over {tree}")
