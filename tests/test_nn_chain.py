"""The NN-chain family: matrix NN-chain against Muellner and SciPy,
geometric NN-chain against SciPy and the matrix form, incremental NN-chain
against the geometric one over both tree kinds, the worked examples, the
inversion warning, name and error tables, and Ctrl-C."""

import heapq

import numpy as np
import pytest
from scipy.cluster import hierarchy
from scipy.spatial import distance as sd

import _vorq
from conftest import ctrl_c

SEED = 20261213
DTYPES = (np.float32, np.float64)
SUFFIX = {np.float32: "f32", np.float64: "f64"}
RTOL = {np.float32: 2e-5, np.float64: 1e-12}
TREES = ("vp_tree", "cover_tree")
CENTRE_LINKAGES = ("average", "centroid", "ward", "minimum_sum_squares", "minimum_variance",
                   "minimum_variance_increase")
WARNING = ("Detected an inversion in the clustering. NNChain on irreducible linkages may yield "
           "different results.\n")


def fn(name, dtype):
    return getattr(_vorq, f"{name}_{SUFFIX[np.dtype(dtype).type]}")


def nn_chain(x, linkage, distance="euclidean"):
    return fn("nn_chain", x.dtype)(x, linkage, distance)


def geometric(x, linkage):
    return fn("geometric_nn_chain", x.dtype)(x, linkage)


def incremental(x, linkage, tree="vp_tree"):
    index = fn(f"build_{tree}", x.dtype)(x, "euclidean")
    return fn("incremental_nn_chain", x.dtype)(x, linkage, index)


def rows_of(history):
    return [tuple(history.row(i)[:4]) for i in range(len(history))]


def cophenetic(z):
    if not isinstance(z, np.ndarray):
        z = z.to_scipy_linkage()
    return hierarchy.cophenet(np.asarray(z, dtype=np.float64))


def assert_same_tree(got, want, rtol):
    """Same hierarchy: equal cophenetic matrices and heights."""
    g = np.asarray(got.to_scipy_linkage() if not isinstance(got, np.ndarray) else got, np.float64)
    w = np.asarray(want.to_scipy_linkage() if not isinstance(want, np.ndarray) else want, np.float64)
    np.testing.assert_allclose(cophenetic(g), cophenetic(w), rtol=rtol)
    np.testing.assert_allclose(np.sort(g[:, 2]), np.sort(w[:, 2]), rtol=rtol)


def random_data(dtype, n=80, d=3, seed=SEED):
    return np.random.default_rng(seed).random((n, d)).astype(dtype)


def line(values, dtype=np.float64):
    return np.asarray(values, dtype=dtype).reshape(-1, 1)


# ------------------------------------------------------------ equivalence

@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("linkage,scipy_method", [
    ("single", "single"), ("complete", "complete"), ("average", "average"),
    ("weighted_average", "weighted"), ("ward", "ward"),
    ("minimum_sum_squares", None), ("minimum_variance", None)])
def test_nn_chain_equals_muellner_and_scipy(dtype, linkage, scipy_method):
    x = random_data(dtype)
    got = nn_chain(x, linkage)
    assert_same_tree(got, fn("muellner", dtype)(x, linkage, "euclidean"), RTOL[dtype])
    if scipy_method:
        assert_same_tree(got, hierarchy.linkage(x.astype(np.float64), scipy_method), RTOL[dtype])
    # The precomputed path (float32 distances round differently).
    cond = sd.pdist(x.astype(np.float64)).astype(dtype)
    assert_same_tree(nn_chain(cond, linkage, "PreComputed"), got, RTOL[dtype])


@pytest.mark.parametrize("dtype", DTYPES)
def test_geometric_equals_scipy_and_the_matrix_form(dtype):
    x = random_data(dtype)
    x64 = x.astype(np.float64)
    rtol = RTOL[dtype]
    assert_same_tree(geometric(x, "ward"), hierarchy.linkage(x64, "ward"), rtol)
    assert_same_tree(geometric(x, "average"),
                     hierarchy.linkage(sd.pdist(x64, "sqeuclidean"), "average"), rtol)
    for linkage in ("centroid", "ward", "minimum_sum_squares", "minimum_variance"):
        assert_same_tree(geometric(x, linkage), nn_chain(x, linkage), rtol)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("tree", TREES)
@pytest.mark.parametrize("linkage", ["ward", "average"])
def test_incremental_equals_geometric(dtype, tree, linkage):
    x = random_data(dtype, n=300, d=2)
    assert_same_tree(incremental(x, linkage, tree), geometric(x, linkage), RTOL[dtype])


# A stray row far from the rest meets every cluster in its search, so its
# nearest is found by a scan of the live clusters from then on: the tree is
# that of either index's search and of the index-free form.
@pytest.mark.parametrize("linkage", ["ward", "average"])
@pytest.mark.parametrize("far", [1e8, -1e12])
def test_incremental_with_a_stray_row_equals_geometric(linkage, far):
    x = (random_data(np.float32, n=400, d=4) + 30).astype(np.float32)
    x[3, 1] = far
    cover = rows_of(incremental(x, linkage, "cover_tree"))
    assert cover == rows_of(incremental(x, linkage, "vp_tree"))
    assert_same_tree(incremental(x, linkage, "cover_tree"), geometric(x, linkage), RTOL[np.float32])


@pytest.mark.parametrize("tree", TREES)
@pytest.mark.parametrize("linkage,power", [("ward", 1), ("average", 2)])
@pytest.mark.parametrize("exponent", [-10, 10])
def test_incremental_scales_exactly(tree, linkage, power, exponent):
    x = random_data(np.float64, n=200, d=2)
    base = incremental(x, linkage, tree)
    scaled = incremental(x * 2.0**exponent, linkage, tree)
    assert [r[:2] + r[3:] for r in rows_of(scaled)] == [r[:2] + r[3:] for r in rows_of(base)]
    assert np.array_equal(scaled.distance(), base.distance() * 2.0**(exponent * power))


def test_layouts_read_the_logical_rows():
    x = random_data(np.float64, n=40, d=6)
    want = {name: rows_of(f(x)) for name, f in [
        ("nn", lambda a: nn_chain(a, "average")),
        ("geo", lambda a: geometric(a, "ward")),
    ]}
    for view, copy in [(np.asfortranarray(x), x), (x[:, ::2], np.ascontiguousarray(x[:, ::2])),
                       (x[:, ::-1], np.ascontiguousarray(x[:, ::-1]))]:
        assert rows_of(nn_chain(view, "average")) == rows_of(nn_chain(copy, "average"))
        assert rows_of(geometric(view, "ward")) == rows_of(geometric(copy, "ward"))
        assert rows_of(incremental(view, "ward")) == rows_of(incremental(copy, "ward"))
    assert rows_of(nn_chain(np.asfortranarray(x), "average")) == want["nn"]


# ------------------------------------------------------------ worked examples

@pytest.mark.parametrize("dtype", DTYPES)
def test_chain_order_is_sorted_and_renumbered(dtype):
    h = nn_chain(line([0, 1, 10, 10.5], dtype), "single")
    assert rows_of(h) == [(2, 3, 0.5, 2), (0, 1, 1.0, 2), (5, 4, 9.0, 4)]


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("linkage", ["single", "complete", "average", "weighted_average",
                                     "centroid", "median", "ward", "minimum_sum_squares",
                                     "minimum_variance", "minimum_variance_increase"])
def test_small_inputs(dtype, linkage, capfd):
    assert len(nn_chain(line([3], dtype), linkage)) == 0
    assert rows_of(nn_chain(line([1, 4], dtype), linkage)) == [(0, 1, 3.0, 2)]
    assert rows_of(nn_chain(line([1, 4], dtype), linkage, "sqeuclidean")) == [(0, 1, 9.0, 2)]
    if linkage == "single":
        tie = np.ones(3, dtype)  # three objects all at 1
        assert rows_of(nn_chain(tie, "single", "precomputed")) == [(0, 1, 1.0, 2), (2, 3, 1.0, 3)]
    assert capfd.readouterr().err == ""


SEVEN = np.array([(9, 1), (4, 9), (1, 7), (1, 1), (0, 4), (6, 5), (1, 6)], dtype=np.float64)


def test_inversion_warns_once_per_run(capfd):
    for _ in range(2):
        h = nn_chain(SEVEN, "minimum_variance_increase")
        assert len(h) == 6 and h.size()[-1] == 7
        assert capfd.readouterr().err == WARNING
    # The line does not mean the merges differ: these agree with Muellner's.
    assert_same_tree(h, fn("muellner", np.float64)(SEVEN, "minimum_variance_increase", "euclidean"),
                     RTOL[np.float64])
    # Centroid on many points inverts without the chain meeting a merged
    # cluster: no line.
    x = random_data(np.float64, n=300, d=2)
    h = nn_chain(x, "centroid")
    assert len(h) == 299 and h.size()[-1] == 300
    assert capfd.readouterr().err == ""


# Under Chebyshev distances the chain meets a cluster merged away while it
# lay in the chain; the eight Gaussian points merge differently from
# Muellner's with no such meeting, so nothing is written.
CHEBYSHEV_MEETS = np.random.default_rng(72).random((20, 3))
GAUSS_DIFFERS = np.random.default_rng(27).standard_normal((8, 2))


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("linkage", ["centroid", "median"])
def test_irreducible_linkages_warn_only_on_a_retired_chain_entry(dtype, linkage, capfd):
    x = CHEBYSHEV_MEETS.astype(dtype)
    h = nn_chain(x, linkage, "chebyshev")
    assert len(h) == 19 and h.size()[-1] == 20
    assert capfd.readouterr().err == WARNING
    x = GAUSS_DIFFERS.astype(dtype)
    got = nn_chain(x, linkage).distance()
    want = fn("muellner", dtype)(x, linkage, "euclidean").distance()
    assert got[:3] == pytest.approx(want[:3], rel=RTOL[dtype])
    assert not np.allclose(np.sort(got), np.sort(want), rtol=1e-3)
    assert capfd.readouterr().err == ""


MATRIX_LINKAGES = ("single", "complete", "average", "weighted_average", "centroid", "median", "ward",
                   "minimum_sum_squares", "minimum_variance", "minimum_variance_increase")
SET_LINKAGES = ("single", "complete", "average", "ward", "minimum_sum_squares", "minimum_variance",
                "minimum_variance_increase", "minimax", "hausdorff", "medoid", "minimum_sum",
                "minimum_sum_increase")
# The linkages the README names as inverting: with them a merge can lie below
# one that formed its clusters.
INVERTING = {"centroid", "median", "minimum_variance_increase", "hausdorff", "medoid",
             "minimum_sum_increase"}
FORMS = {
    "nn_chain": (MATRIX_LINKAGES, nn_chain),
    "geometric_nn_chain": (CENTRE_LINKAGES, geometric),
    "incremental_nn_chain": (CENTRE_LINKAGES, incremental),
    "set_nn_chain": (SET_LINKAGES, lambda x, linkage: fn("set_nn_chain", x.dtype)(x, linkage, "euclidean")),
}


def inversions(history):
    """Merges below one that formed one of their clusters."""
    n, height = len(history) + 1, history.distance()
    return sum(any(c >= n and height[j] < height[c - n] for c in pair)
               for j, pair in enumerate(zip(history.idx1(), history.idx2())))


@pytest.mark.parametrize("form, linkage", [(f, l) for f, (links, _) in FORMS.items() for l in links])
def test_heights_only_rise_unless_the_linkage_inverts(form, linkage):
    # Points in general position: no rounding-level inversions of coinciding points.
    count = sum(inversions(FORMS[form][1](random_data(np.float64, n=200, seed=seed), linkage))
                for seed in (0, 1))
    assert (count > 0) == (linkage in INVERTING), count


@pytest.mark.parametrize("dtype", DTYPES)
def test_geometric_centroid_cases(dtype):
    assert rows_of(geometric(line([0, 1, 2, 3], dtype), "centroid")) == [
        (0, 1, 1.0, 2), (2, 3, 1.0, 2), (4, 5, 2.0, 4)]
    h = geometric(np.array([(0, 0), (2, 0), (1, 1.5)], dtype), "centroid")
    assert [r[:2] + r[3:] for r in rows_of(h)] == [(0, 2, 2), (1, 3, 3)]
    assert list(h.distance()) == [np.sqrt(dtype(3.25)), np.sqrt(dtype(2.8125))]


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("linkage,heights", [
    ("average", (4, 4, 102)), ("centroid", (2, 2, 10)), ("ward", (2, 2, np.sqrt(200))),
    ("minimum_sum_squares", (2, 2, np.sqrt(208))), ("minimum_variance", (2, 2, np.sqrt(104))),
    ("minimum_variance_increase", (2, 2, np.sqrt(101)))])
def test_centre_linkage_table(dtype, linkage, heights):
    x = line([0, 2, 10, 12], dtype)
    want = [(0, 1, 2), (2, 3, 2), (4, 5, 4)]
    runs = [geometric(x, linkage)] + [incremental(x, linkage, t) for t in TREES]
    for h in runs:
        assert [r[:2] + r[3:] for r in rows_of(h)] == want
        np.testing.assert_array_equal(h.distance(), np.asarray(heights, dtype))


@pytest.mark.parametrize("dtype", DTYPES)
def test_degenerate_centre_inputs(dtype):
    n = 5
    chain = [(0, 1, 0.0, 2)] + [(k, n + k - 2, 0.0, k + 1) for k in range(2, n)]
    for linkage in CENTRE_LINKAGES:
        assert rows_of(geometric(np.ones((n, 2), dtype), linkage)) == chain
        assert rows_of(geometric(np.ones((n, 0), dtype), linkage)) == chain
    # Incremental: the worked ward example, one row, two points.
    h = incremental(line([0, 1, 3], dtype), "ward")
    assert [r[:2] + r[3:] for r in rows_of(h)] == [(0, 1, 2), (2, 3, 3)]
    np.testing.assert_allclose(h.distance(), [1.0, np.sqrt(25 / 3)], rtol=RTOL[dtype])
    assert len(incremental(line([5], dtype), "ward")) == 0
    for linkage in CENTRE_LINKAGES:
        want = 4.0 if linkage == "average" else 2.0
        assert rows_of(incremental(line([1, 3], dtype), linkage)) == [(0, 1, want, 2)]
        assert rows_of(geometric(line([1, 3], dtype), linkage)) == [(0, 1, want, 2)]


# ------------------------------------------------------------ ties and the ends of the range

# Copies must merge at exactly 0, so that the row rule, not a rounding
# leftover, decides among them; then one history comes out over every tree,
# seed and unit. The digits and the integer grid are tie-heavy sets on
# which a leftover above 0 parts the vantage-point seeds and the cover tree.
DIGITS = np.array([int(c) for c in "22203211112123030222112031132301110323132330232133001032003"],
                  float)[:, None]
GRID = np.random.default_rng(0).integers(0, 4, (500, 3)).astype(float)
HALVES = np.random.default_rng(0).integers(0, 9, (500, 3)) / 2
INDEXES = [("vp_tree", 0), ("vp_tree", 2), ("vp_tree", 5), ("cover_tree", None)]


def indexed(x, linkage, tree, seed):
    build = fn(f"build_{tree}", x.dtype)
    index = build(x, "euclidean") if seed is None else build(x, "euclidean", seed)
    return fn("incremental_nn_chain", x.dtype)(x, linkage, index)


def pairs_and_sizes(history):
    return [r[:2] + r[3:] for r in rows_of(history)]


def scan_incremental(x, linkage):
    """The incremental NN-chain with every nearest cluster found by a scan of
    all clusters, in the element type's arithmetic and the formulas' order
    (rows of at most three columns, where the merged centre rounds twice):
    no tree, so no order in which points come."""
    T = x.dtype.type
    n, d = x.shape
    parent, setsize = list(range(n)), [1] * n

    def find(p):
        while parent[p] != p:
            parent[p] = parent[parent[p]]
            p = parent[p]
        return p

    centre = {p: x[p].copy() for p in range(n)}
    size, stat, first = {p: 1 for p in range(n)}, {p: T(0) for p in range(n)}, {p: p for p in range(n)}
    cid = {p: p for p in range(n)}  # cluster id by root
    merges = []

    def sq(a, b):
        acc = T(0)
        for i in range(d):
            diff = centre[a][i] - centre[b][i]
            acc = acc + diff * diff
        return acc

    def value(a, b, s2=None):
        s2 = sq(a, b) if s2 is None else s2
        qn, cn, qs, cs = T(size[a]), T(size[b]), stat[a], stat[b]
        N, w = qn + cn, (qn * cn) / (qn + cn)
        if linkage == "average":
            return (s2 + qs) + cs
        if linkage == "centroid":
            return s2
        if linkage == "ward":
            return w * s2
        if linkage == "minimum_sum_squares":
            return (w * s2) + (cs + qs)
        if linkage == "minimum_variance":
            return ((w * s2) + ((cn * cs) + (qs * qn))) / N
        qm1, cm1 = qn + T(-1), cn + T(-1)
        return ((qm1 * cn) * cs + ((cm1 * qn) * qs + (qn * cn) * s2)) / (N * N)

    def nearest(a, b, best):
        winner = b
        for c in range(n):
            if parent[c] != c or c in (a, b):
                continue
            v = value(a, c)
            if v < best or (v == best and winner != b and first[c] < first[winner]):
                best, winner = v, c
        return winner, best

    def merge(a, b):
        s2 = sq(a, b)
        qn, cn, qs, cs = T(size[a]), T(size[b]), stat[a], stat[b]
        N, w, D = qn + cn, (qn * cn) / (qn + cn), value(a, b, s2)
        height = {"average": D, "centroid": np.sqrt(s2), "ward": np.sqrt((s2 * w) + (s2 * w)),
                  "minimum_sum_squares": np.sqrt(D + D)}.get(linkage, np.sqrt(D * T(4)))
        s = {"average": ((qn * cn) * D + ((cn * cn) * cs + (qn * qn) * qs)) / (N * N),
             "centroid": T(0), "ward": w * s2, "minimum_sum_squares": (cs + qs) + w * s2}.get(linkage, D)
        if np.array_equal(centre[a], centre[b]):
            c = centre[a].copy()
        else:
            W = T(size[a]) + T(size[b])
            c = centre[b] * (T(size[b]) / W) + centre[a] * (T(size[a]) / W)
        merges.append((min(cid[a], cid[b]), max(cid[a], cid[b]), height, size[a] + size[b]))
        r, o = (b, a) if setsize[a] < setsize[b] else (a, b)
        parent[o] = r
        setsize[r] += setsize[o]
        centre[r], size[r], stat[r], first[r] = c, size[a] + size[b], s, min(first[a], first[b])
        cid[r] = n + len(merges) - 1
        return r

    chain = []
    while len(merges) + 1 < n:
        if len(chain) <= 1:
            roots = [p for p in range(n) if parent[p] == p]
            a, b = roots[0], roots[1]
            chain = [a]
        else:
            a, b = find(chain[-2]), find(chain[-1])
            if a == b:
                del chain[-2:]
                continue
            chain.pop()
        v = value(a, b)
        while True:
            c, v = nearest(a, b, v)
            chain.append(c)
            if len(chain) >= 3 and find(chain[-3]) == c:
                break
            a, b = c, a
        merged = merge(a, c)
        del chain[-3:]
        chain.append(merged)
    return sort_history(merges, n)


def sort_history(merges, n):
    """Children first, lower heights first, then the older merge; ids
    renumbered. Unchanged when the heights never decrease."""
    m = len(merges)
    if all(merges[j][2] >= merges[j - 1][2] for j in range(1, m)):
        return merges
    pending, parent = [0] * m, [None] * m
    for j, (i1, i2, _, _) in enumerate(merges):
        for c in (i1, i2):
            if c >= n:
                pending[j] += 1
                parent[c - n] = j
    heap = [(merges[j][2], j) for j in range(m) if pending[j] == 0]
    heapq.heapify(heap)
    order = []
    while heap:
        _, j = heapq.heappop(heap)
        order.append(j)
        p = parent[j]
        if p is not None:
            pending[p] -= 1
            if pending[p] == 0:
                heapq.heappush(heap, (merges[p][2], p))
    new = {}
    out = []
    for k, j in enumerate(order):
        i1, i2, h, s = merges[j]
        out.append((i1 if i1 < n else n + new[i1 - n], i2 if i2 < n else n + new[i2 - n], h, s))
        new[j] = k
    return out


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("linkage", CENTRE_LINKAGES)
@pytest.mark.parametrize("tree,seed", INDEXES)
def test_copies_merge_at_zero_in_row_order(dtype, linkage, tree, seed):
    n = 60
    h = indexed(np.full((n, 2), 2.5, dtype), linkage, tree, seed)
    assert rows_of(h) == [(0, 1, 0.0, 2)] + [(k, n + k - 2, 0.0, k + 1) for k in range(2, n)]


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("linkage", CENTRE_LINKAGES)
def test_piles_of_copies_merge_at_zero_first(dtype, linkage):
    # Small integers in float32: a centre that moved off its copies by a
    # rounding would merge them at a leftover such as 5.7e-14, not at 0.
    x = np.random.default_rng(2).integers(0, 4, (200, 2)).astype(dtype)
    copies = len(x) - len(np.unique(x, axis=0))
    heights = indexed(x, linkage, "vp_tree", 0).distance()
    assert np.all(heights[:copies] == 0)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("linkage", ["average", "ward"])
@pytest.mark.parametrize("d", [1, 2, 3])
def test_tied_data_give_the_scans_history(dtype, linkage, d):
    for seed in (0, 1):
        x = np.random.default_rng(seed).integers(0, 4, (60, d)).astype(dtype)
        want = [(a, b, float(h), s) for a, b, h, s in scan_incremental(x, linkage)]
        for tree, tree_seed in INDEXES:
            assert rows_of(indexed(x, linkage, tree, tree_seed)) == want, (seed, tree, tree_seed)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("linkage", sorted(set(CENTRE_LINKAGES) - INVERTING))
def test_no_inversions_among_copies(dtype, linkage):
    # Copies merge at 0: a rounding leftover could lie above a later merge
    # of the cluster they form.
    x = np.random.default_rng(2).integers(0, 4, (300, 2)).astype(dtype)
    assert inversions(indexed(x, linkage, "vp_tree", 0)) == 0


# As far as the searcher's squared distances stay in range.
UNITS = {np.float32: (-60, -20, 20, 60), np.float64: (-300, -60, 60, 300)}


# Average and ward, whose searches are exact: the other linkages' bounds
# may miss a nearer cluster, wherever a tree happens to put it.
@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("linkage", ["average", "ward"])
@pytest.mark.parametrize("name", ["digits", "grid", "halves"])
def test_one_history_over_every_tree_seed_and_unit(dtype, linkage, name):
    x = {"digits": DIGITS, "grid": GRID, "halves": HALVES}[name].astype(dtype)
    power = 2 if linkage == "average" else 1
    base = indexed(x, linkage, "vp_tree", 0)
    for tree, seed in INDEXES[1:]:
        h = indexed(x, linkage, tree, seed)
        assert rows_of(h) == rows_of(base), (tree, seed)
    for k in UNITS[dtype]:
        scaled = np.ldexp(x, k).astype(dtype)
        for tree, seed in INDEXES[::3]:
            h = indexed(scaled, linkage, tree, seed)
            assert pairs_and_sizes(h) == pairs_and_sizes(base), (k, tree)
            assert np.array_equal(h.distance(), np.ldexp(base.distance(), power * k)), (k, tree)


# Data whose parts lie hundreds of binades apart, where no one unit holds the
# squares of both: a far sentinel among rows at 1e-100, two groups at 2^-400
# and 2^400, float32 groups at 2^-40 and 2^62. Nothing merges at 0 (there
# are no copies), and the hierarchy is SciPy's (average: the mean squared
# distance) and the matrix form's. The float64 groups also give one history
# at 2^-100 and 2^100 times their unit, as far as the searcher's squared
# distances stay in range.
def _spans():
    rng = np.random.default_rng(3)
    sentinel = np.vstack([rng.normal(size=(60, 2)) * 1e-100, [[1e150, 0.0]]])
    rng = np.random.default_rng(0)
    groups = np.vstack([rng.normal(size=(40, 2)) * 2.0**-400, rng.normal(size=(40, 2)) * 2.0**400])
    rng = np.random.default_rng(1)
    groups32 = np.vstack([rng.normal(size=(40, 2)) * 2.0**-40,
                          rng.normal(size=(40, 2)) * 2.0**60 + 3 * 2.0**60]).astype(np.float32)
    return {"sentinel": (sentinel, ()), "groups": (groups, (-100, 100)), "groups32": (groups32, ())}


SPANS = _spans()


def merged_clusters(z, n):
    members, out = {i: frozenset([i]) for i in range(n)}, set()
    for k, (a, b) in enumerate(np.asarray(z)[:, :2].astype(int)):
        members[n + k] = members[a] | members[b]
        out.add(members[n + k])
    return out


@pytest.mark.parametrize("linkage", ["ward", "average"])
@pytest.mark.parametrize("name", sorted(SPANS))
def test_data_across_hundreds_of_binades_give_the_matrix_forms_hierarchy(name, linkage):
    x, units = SPANS[name]
    x64 = x.astype(np.float64)
    metric = "euclidean" if linkage == "ward" else "sqeuclidean"
    want = hierarchy.linkage(sd.pdist(x64, metric), linkage)
    matrix = [] if x.dtype == np.float32 else [nn_chain(x64, linkage, metric).to_scipy_linkage()]
    power = 2 if linkage == "average" else 1
    rtol = 1e-5 if x.dtype == np.float32 else 1e-12
    for tree, seed in INDEXES:
        h = indexed(x, linkage, tree, seed)
        z = h.to_scipy_linkage()
        assert np.all(z[:, 2] > 0), (tree, seed)
        for other in [want] + matrix:
            assert merged_clusters(z, len(x)) == merged_clusters(other, len(x)), (tree, seed)
            np.testing.assert_allclose(np.sort(z[:, 2]), np.sort(other[:, 2]), rtol=rtol)
        for k in units:
            scaled = indexed(np.ldexp(x, k), linkage, tree, seed)
            assert pairs_and_sizes(scaled) == pairs_and_sizes(h), (k, tree, seed)
            assert np.array_equal(scaled.distance(), np.ldexp(h.distance(), power * k)), (k, tree, seed)


# Two float32 rows a least subnormal number apart: their pair is formed in
# a unit 2^149 times the data's, where a statistic of 0 must stay 0 (not 0
# times infinity, NaN, which leaves "no merge candidate found" from 513
# rows of 64 columns, 33 of 1024). They merge first, at the height of their
# distance (average: its square, 0 in float32), and the rest is the history
# of the data with the two rows equal.
@pytest.mark.parametrize("linkage,first", [("average", 0.0), ("minimum_sum_squares", 2.0**-149)])
@pytest.mark.parametrize("n,d", [(513, 64), (33, 1024)])
def test_rows_a_least_subnormal_apart_merge_first(linkage, first, n, d):
    x = np.random.default_rng(0).normal(size=(n, d)).astype(np.float32)
    x[0, 0] = 0
    x[1] = x[0]
    copies = rows_of(incremental(x, linkage))
    x[1, 0] = np.float32(2.0**-149)
    got = rows_of(incremental(x, linkage))
    assert got[0] == (0, 1, first, 2)
    assert got[1:] == copies[1:]


def far_column(k, dtype):
    """Integer rows with the first column times 2^k."""
    rng = np.random.default_rng(3)
    x = np.column_stack([rng.permutation(200)[:80] - 100, rng.integers(-50, 50, 80),
                         rng.integers(-50, 50, 80)]).astype(float)
    return np.ldexp(x, [k, 0, 0]).astype(dtype)


def heights_by_cluster(history, n):
    """Each merged cluster (its set of rows) and the height it formed at:
    the hierarchy, whatever the order of merges at equal (infinite) heights."""
    members, out = {i: frozenset([i]) for i in range(n)}, {}
    for k, (a, b, h) in enumerate(zip(history.idx1(), history.idx2(), history.distance())):
        members[n + k] = members[a] | members[b]
        out[members[n + k]] = h
    return out


# One column far out: where its span passes about 2^511 (float32 2^63) the
# index's own distances pass the largest number, as the help says, and a
# search over them can miss the nearest clusters (ward at 2^510 would top
# out at 1.0981e156 for 1.92073e156), so the chain scans. The hierarchy is
# that at 2^64 (float32 2^30), its heights times 2^(k - 64) (average:
# squared), inf where those pass the largest number, as far as the
# differences of rows stay finite (2^1017, float32 2^120, the largest k for
# these rows).
FAR = [(np.float64, 64, k) for k in (505, 510, 700, 1017)] + [(np.float32, 30, k) for k in (57, 60, 100, 120)]


@pytest.mark.parametrize("linkage,power", [("ward", 1), ("average", 2)])
@pytest.mark.parametrize("dtype,base,k", FAR)
def test_a_far_column_gives_the_hierarchy_of_its_unit(dtype, base, k, linkage, power):
    for tree, seed in INDEXES[::3]:
        want = heights_by_cluster(indexed(far_column(base, dtype), linkage, tree, seed), 80)
        got = heights_by_cluster(indexed(far_column(k, dtype), linkage, tree, seed), 80)
        assert got.keys() == want.keys(), (tree, k)
        with np.errstate(over="ignore"):
            assert all(got[c] == np.ldexp(want[c], power * (k - base)).astype(dtype) for c in got), (tree, k)
    assert "diagonal of about 2^511 or\nmore (float32: 2^63)" in fn("incremental_nn_chain", dtype).__doc__


# The whole data far down: squared distances among the subnormal numbers,
# where the index's distances are off by up to sqrt(d/2) 2^-537 (float32
# 2^-74.5) beyond their rounding: a search that does not allow for that
# misses nearest clusters (average at 2^-540; float32 from 2^-80 under a
# VP tree). The help: the hierarchy and heights of 1x, times the power, as
# long as the centres stay normal numbers.
@pytest.mark.parametrize("linkage,power", [("ward", 1), ("average", 2)])
@pytest.mark.parametrize("dtype,k", [(np.float64, -540), (np.float64, -1000), (np.float32, -80),
                                     (np.float32, -100)])
def test_data_far_down_give_the_hierarchy_of_1x(dtype, k, linkage, power):
    x = far_column(0, dtype)
    for tree, seed in INDEXES[::3]:
        want = heights_by_cluster(indexed(x, linkage, tree, seed), 80)
        got = heights_by_cluster(indexed(np.ldexp(x, k).astype(dtype), linkage, tree, seed), 80)
        assert got.keys() == want.keys(), (tree, k)
        with np.errstate(under="ignore"):
            assert all(got[c] == np.ldexp(want[c], power * k).astype(dtype) for c in got), (tree, k)
    assert "data times a power of two give ward's and average's" in fn("incremental_nn_chain", dtype).__doc__


# ------------------------------------------------------------ names and errors

X64 = random_data(np.float64, n=12, d=2)
X32 = X64.astype(np.float32)
VP64 = _vorq.build_vp_tree_f64(X64, "euclidean")
NN, GEO, INC = _vorq.nn_chain_f64, _vorq.geometric_nn_chain_f64, _vorq.incremental_nn_chain_f64


def test_aliases_and_case():
    x = random_data(np.float64, n=40, d=2)
    pairs = [("average", "GROUP_Average"), ("ward", "MISSQ"), ("minimum_sum_squares", "mnssq"),
             ("minimum_variance", "mnVar"), ("minimum_variance_increase", "MIVAR")]
    for name, alias in pairs:
        assert rows_of(NN(x, alias, "euclidean")) == rows_of(NN(x, name, "euclidean"))
        assert rows_of(GEO(x, alias)) == rows_of(GEO(x, name))
        assert rows_of(INC(x, alias, _vorq.build_cover_tree_f64(x))) == rows_of(
            INC(x, name, _vorq.build_cover_tree_f64(x)))
    assert NN.__text_signature__ == "(data, linkage, distance)"
    assert GEO.__text_signature__ == "(data, linkage)"
    assert INC.__text_signature__ == "(data, linkage, index)"
    assert rows_of(INC(data=X64, linkage="ward", index=VP64)) == rows_of(INC(X64, "ward", VP64))


LINKAGE_ERR = "unsupported linkage: expected one of single, complete"
GEO_ERR = ("unsupported geometric linkage: expected one of average, group_average, centroid, ward, "
           "minimum_sum_squares, minimum_variance, minimum_variance_increase")
INC_ERR = "unsupported incremental linkage: expected one of average, group_average, centroid"

ERRORS = [
    (lambda: NN(X64, "ward ", "euclidean"), ValueError, LINKAGE_ERR),
    (lambda: NN(X64, "Wardd", "euclidean"), ValueError, "minimum_variance_increase; got 'Wardd'"),
    (lambda: NN(X64, "", "nonsense"), ValueError, LINKAGE_ERR),
    (lambda: NN(X64, 3, "euclidean"), TypeError, "argument 'linkage'"),
    (lambda: NN([[0.0]], "ward", "nonsense"), TypeError, "is not an instance of"),
    (lambda: NN(X64, "ward", "nonsense"), ValueError, "nonsense"),
    (lambda: NN(X64, "ward", "precomputed "), ValueError, ""),
    (lambda: _vorq.nn_chain_f32(X64, "ward", "euclidean"), TypeError, "is not an instance of"),
    (lambda: NN(np.zeros((0, 2)), "ward", "euclidean"), ValueError,
     "number of points must be positive"),
    (lambda: NN(np.zeros((0, 0)), "ward", "precomputed"), ValueError,
     "number of points must be positive"),
    (lambda: NN(np.zeros(4), "ward", "precomputed"), ValueError, "condensed distance vector length 4"),
    (lambda: GEO(X64, "single"), ValueError, GEO_ERR),
    (lambda: GEO(X64, "médian"), ValueError, GEO_ERR + "; got 'médian'"),
    (lambda: _vorq.geometric_nn_chain_f32(X64, "ward"), TypeError, "argument 'data'"),
    (lambda: GEO(np.zeros((0, 2)), "ward"), ValueError, "number of points must be positive"),
    (lambda: INC(X64, "median", VP64), ValueError, INC_ERR),
    (lambda: INC(X64, "weighted_average", VP64), ValueError, INC_ERR),
    (lambda: INC(X64, "Median", VP64), ValueError, "; got 'Median'"),
    (lambda: INC(X64, "ward", X64), TypeError, "argument 'index'"),
    (lambda: INC(np.zeros((0, 2)), "ward", VP64), ValueError, "number of points must be positive"),
    (lambda: INC(X64, "ward", _vorq.build_kd_tree_f64(X64)), ValueError, "KdTree"),
    (lambda: INC(X64, "ward", _vorq.build_linear_scan_f64(X64)), ValueError, "LinearScan"),
    (lambda: INC(X64, "ward", _vorq.build_vp_tree_f32(X32)), TypeError, "argument 'index'"),
    (lambda: INC(X64, "ward", _vorq.build_vp_tree_f64(X64, "manhattan")), ValueError,
     "built with distance 'manhattan'"),
    (lambda: INC(X64[:5], "ward", VP64), ValueError, "shape"),
]


@pytest.mark.parametrize("call,exc,text", ERRORS)
def test_entry_errors(call, exc, text):
    with pytest.raises(exc) as info:
        call()
    assert text in str(info.value)


# ------------------------------------------------------------ away from the origin

def centred_grid_blobs(n, d, seed):
    """Six blobs of spread 0.3 in d columns, centred, on the 2^-8 grid: the
    rows plus 1e3 or 1e4 are stored exactly in float32, plus 1e9 in
    float64, and many merge costs lie closer than eps * offset."""
    rng = np.random.default_rng(seed)
    c = rng.normal(size=(6, d)) * 3
    x = c[rng.integers(0, 6, n)] + 0.3 * rng.normal(size=(n, d))
    return np.round((x - x.mean(0)) * 256) / 256


SHIFTED = centred_grid_blobs(500, 16, 4)
CENTRE_FORMS = {"geometric": geometric, "incremental/vp": incremental,
                "incremental/cover": lambda x, link: incremental(x, link, "cover_tree")}


def merges_unlike_at_0(run, rows, dtype, offsets):
    """Every centre linkage's merges and heights of rows + offset against
    those of the same stored rows at 0: one line per linkage and offset
    that differs."""
    faults = []
    for link in CENTRE_LINKAGES:
        want = run(rows.astype(dtype), link).to_scipy_linkage()
        for o in offsets:
            x = (rows + o).astype(dtype)
            assert np.array_equal(x.astype(np.float64) - o, rows)
            got = run(x, link).to_scipy_linkage()
            if not np.array_equal(got, want):
                faults.append(f"{link} at {o:g}: {int((got != want).any(axis=1).sum())} of {len(want)} merges differ")
    return faults


@pytest.mark.parametrize("dtype, offsets", [(np.float32, (1e3, 1e4)), (np.float64, (1e8, 1e9))], ids=["f32", "f64"])
@pytest.mark.parametrize("form", CENTRE_FORMS)
def test_centroid_forms_merge_the_shifted_rows_as_the_rows_at_0(form, dtype, offsets):
    """Centroids kept less a point near the rows' mean: at an offset on its
    grid, the merges and heights of the same stored rows at 0, bit for bit
    (formed at the offset, float32 centroids reorder many merges)."""
    faults = merges_unlike_at_0(CENTRE_FORMS[form], SHIFTED, dtype, offsets)
    assert not faults, "\n".join(faults)


@pytest.mark.parametrize("dtype, offset", [(np.float32, 1e3), (np.float64, 1e8)], ids=["f32", "f64"])
@pytest.mark.parametrize("fill", ["zero", "minus_offset", "1e5"])
@pytest.mark.parametrize("form", CENTRE_FORMS)
def test_one_fill_row_leaves_the_shifted_rows_merging_as_at_0(form, dtype, offset, fill):
    """One fill row among the rows at an offset (stored at 0, at -offset or
    at 1e5) decides neither the reference point nor its grid: the rows less
    it are the rows at 0, and the merges and heights are theirs, bit for
    bit (a point that took the fill would leave float32 centroids at 1e3
    at the offset)."""
    rows = SHIFTED[:300].copy()
    rows[123] = {"zero": 0.0, "minus_offset": -offset, "1e5": 1e5}[fill] - offset
    faults = merges_unlike_at_0(CENTRE_FORMS[form], rows, dtype, (offset,))
    assert not faults, "\n".join(faults)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("tree", TREES)
@pytest.mark.parametrize("linkage", ["ward", "average"])
def test_incremental_equals_geometric_where_the_moves_round(dtype, tree, linkage):
    """Columns far enough from 0 to be moved, not so far that every row
    less the reference point is exact (values 1.5 to 4.5 about a mean near
    4): the search measures the rows less that point over the bounds the
    index took of the rows as given, and still finds what the scan does."""
    rng = np.random.default_rng(SEED)
    x = 4.5 - 3 * rng.random((120, 3)) ** 6
    x[:, 1] *= 1 + 1 / 3
    x = x.astype(dtype)
    assert_same_tree(incremental(x, linkage, tree), geometric(x, linkage), RTOL[dtype])


# ------------------------------------------------------------ Ctrl-C

@pytest.mark.parametrize("setup, call", [
    ("x = np.random.default_rng(0).random((60_000, 8))", "_vorq.geometric_nn_chain_f64(x, 'ward')"),
    ("x = np.random.default_rng(0).random((int(12_000 * scale ** 0.5), 8))",
     "_vorq.nn_chain_f64(x, 'average', 'euclidean')"),
    # Past the index's range every nearest cluster comes from a scan of all
    # clusters; with gaps that shrink along a line the first chain runs
    # through every point before its first merge.
    ("x = np.ldexp(np.cumsum(0.9999 ** np.arange(int(6_000 * scale ** 0.5))), 600)[:, None]\n"
     "index = _vorq.build_vp_tree_f64(x, 'euclidean')", "_vorq.incremental_nn_chain_f64(x, 'ward', index)"),
], ids=["geometric", "matrix", "incremental_scan"])
def test_ctrl_c_stops_a_long_call_and_the_next_call_works(setup, call):
    run = ctrl_c(setup, call, 'len(_vorq.nn_chain_f64(np.arange(6.0).reshape(3, 2), "ward", "euclidean")) == 2',
                 delay=0.5)
    assert run.prompt, run
    assert run.after == "True"
