"""SearchIndex: the eight builders, knn and radius_search against brute force,
SciPy and scikit-learn oracles, layouts, the checks of data against the index,
and the argument and error texts."""
import os

import numpy as np
import pytest
from scipy.cluster.hierarchy import linkage as scipy_linkage
from scipy.spatial import cKDTree
from scipy.spatial import distance as sd

import _vorq
from conftest import far_rows

SEED = 20240611
KINDS = ("kd", "vp", "cover", "linear")
DTYPES = (np.float32, np.float64)
SUFFIX = {np.float32: "f32", np.float64: "f64"}
KD_METRICS = ("euclidean", "sqeuclidean", "manhattan")
SCIPY_NAME = {"euclidean": "euclidean", "sqeuclidean": "sqeuclidean",
              "manhattan": "cityblock", "chebyshev": "chebyshev"}
VALID = ("euclidean, sqeuclidean, manhattan, chebyshev, cosine, arccosine, canberra, "
         "braycurtis, hellinger, clark, chi, chi_squared, jensen_shannon, jeffrey, "
         "histogram_intersection")


def builder(kind, dtype):
    name = {"kd": "kd_tree", "vp": "vp_tree", "cover": "cover_tree", "linear": "linear_scan"}[kind]
    return getattr(_vorq, f"build_{name}_{SUFFIX[dtype]}")


def build(kind, x, metric="euclidean", precompute=None):
    return builder(kind, x.dtype.type)(x, distance=metric, precompute=precompute)


def grid_data(n, d, dtype, levels=4, seed=SEED):
    """Small integers with many equal distances and explicit duplicate rows."""
    rng = np.random.default_rng(seed)
    x = rng.integers(1, levels + 1, size=(n, d)).astype(dtype)
    x[n // 2::5] = x[:len(x[n // 2::5])]
    return x


def continuous_data(n, d, dtype=np.float64, seed=SEED, positive=False):
    rng = np.random.default_rng(seed)
    x = rng.uniform(0.1, 2.0, size=(n, d)) if positive else rng.normal(size=(n, d))
    return x.astype(dtype)


def brute_knn(dist, k, exclude_self):
    """First k entries of each distance row ordered by (distance, index), +inf
    after every finite distance and NaN after every number, the row's own
    index removed under exclude_self, padded with -1 and +inf."""
    nq, n = dist.shape
    idx = np.full((nq, k), -1, dtype=np.int64)
    out = np.full((nq, k), np.inf, dtype=dist.dtype)
    for i in range(nq):
        order = np.lexsort((np.arange(n), np.nan_to_num(dist[i], nan=0, posinf=0), ~np.isfinite(dist[i]),
                            np.isnan(dist[i])))
        if exclude_self:
            order = order[order != i]
        order = order[:k]
        idx[i, :len(order)] = order
        out[i, :len(order)] = dist[i, order]
    return idx, out


def cdist_as(q, x, metric):
    """SciPy's distances, rounded once to the data's element type (exact for
    small integers: sums are exact and the square root is rounded once)."""
    return sd.cdist(q.astype(np.float64), x.astype(np.float64), SCIPY_NAME[metric]).astype(x.dtype)


def kind_metric_cases(metrics):
    return [(kind, m) for kind in KINDS for m in metrics
            if kind != "kd" or m in KD_METRICS]


# ---------------------------------------------------------------------------
# knn against brute force

@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("precompute", [None, 4])
@pytest.mark.parametrize("kind,metric", kind_metric_cases(SCIPY_NAME))
def test_knn_exact_on_tied_integer_data(kind, metric, precompute, dtype):
    x = grid_data(150, 3, dtype)
    queries = np.vstack([x[:40], grid_data(25, 3, dtype, seed=SEED + 1)])
    index = build(kind, x, metric, precompute)
    dist = cdist_as(queries, x, metric)
    for k, exclude_self in [(1, False), (7, True), (7, False), (160, True)]:
        got_idx, got_dist = index.knn(x, queries, metric, k, exclude_self)
        want_idx, want_dist = brute_knn(dist, k, exclude_self)
        assert got_dist.dtype == dtype and got_idx.dtype == np.int64
        np.testing.assert_array_equal(got_idx, want_idx, err_msg=f"seed={SEED} k={k}")
        np.testing.assert_array_equal(got_dist, want_dist)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("metric", KD_METRICS)
def test_kd_knn_large_batch(metric, dtype):
    # A batch large enough to run in the order of the tree's leaves.
    x = grid_data(300, 3, dtype)
    queries = np.vstack([grid_data(800, 3, dtype, seed=SEED + 3), x[::-1]])
    index = build("kd", x, metric)
    dist = cdist_as(queries, x, metric)
    for k, exclude_self in [(1, False), (7, True), (305, False)]:
        got_idx, got_dist = index.knn(x, queries, metric, k, exclude_self)
        want_idx, want_dist = brute_knn(dist, k, exclude_self)
        np.testing.assert_array_equal(got_idx, want_idx, err_msg=f"seed={SEED} k={k}")
        np.testing.assert_array_equal(got_dist, want_dist)


@pytest.mark.parametrize("precompute", [None, 3])
@pytest.mark.parametrize("kind,metric", kind_metric_cases(SCIPY_NAME))
def test_knn_continuous_float64(kind, metric, precompute):
    x = continuous_data(400, 5)
    queries = np.vstack([x[::9], continuous_data(30, 5, seed=SEED + 2)])
    index = build(kind, x, metric, precompute)
    got_idx, got_dist = index.knn(x, queries, metric, 9, True)
    want_idx, want_dist = brute_knn(sd.cdist(queries, x, SCIPY_NAME[metric]), 9, True)
    np.testing.assert_array_equal(got_idx, want_idx, err_msg=f"seed={SEED}")
    np.testing.assert_allclose(got_dist, want_dist, rtol=1e-12, atol=1e-300)


@pytest.mark.parametrize("precompute", [None, 2])
@pytest.mark.parametrize("kind", ["vp", "cover", "linear"])
@pytest.mark.parametrize("metric", ["canberra", "clark", "arccosine"])
def test_knn_other_metrics_match_pairwise_function(kind, metric, precompute):
    x = continuous_data(300, 4, positive=True)
    index = build(kind, x, metric, precompute)
    got_idx, got_dist = index.knn(x, x, metric, 6, True)
    full = _vorq._compute_pairwise_distances_f64(x, metric)
    want_idx, want_dist = brute_knn(full, 6, True)
    np.testing.assert_array_equal(got_idx, want_idx, err_msg=f"seed={SEED}")
    np.testing.assert_allclose(got_dist, want_dist, rtol=1e-12)


@pytest.mark.parametrize("kind", KINDS)
def test_knn_shapes_and_padding(kind):
    x = grid_data(12, 2, np.float64)
    index = build(kind, x)
    i, d = index.knn(x, x, "euclidean", 0, True)
    assert i.shape == d.shape == (12, 0)
    i, d = index.knn(x, x[:0], "euclidean", 5, False)
    assert i.shape == d.shape == (0, 5) and i.dtype == np.int64
    i, d = index.knn(x, x[:3], "euclidean", 15, True)
    assert (i[:, 11:] == -1).all() and np.isinf(d[:, 11:]).all()
    assert all(r not in row for r, row in enumerate(i[:, :11]))
    assert i.flags.c_contiguous and d.flags.c_contiguous


def test_exclude_self_drops_only_the_row_number():
    x = np.array([[0.0], [0.0], [5.0], [9.0]])
    index = _vorq.build_vp_tree_f64(x)
    i, d = index.knn(x, x, "euclidean", 2, True)
    np.testing.assert_array_equal(i, [[1, 2], [0, 2], [3, 0], [2, 0]])
    # A query that is not the data still loses data point i in row i.
    q = np.array([[0.2], [4.0]])
    i, _ = index.knn(x, q, "euclidean", 2, True)
    np.testing.assert_array_equal(i, [[1, 2], [2, 0]])


@pytest.mark.exhausts_memory
def test_knn_huge_k():
    x = grid_data(10, 2, np.float64)
    index = _vorq.build_kd_tree_f64(x)
    for k in (2**31, 2**62):
        # The text says what could not be allocated.
        with pytest.raises(MemoryError, match=rf"^cannot allocate the kNN result: int64 indices "
                                              rf"and float64 distances of shape \(10, {k}\) each$"):
            index.knn(x, x, "euclidean", k, False)
    with pytest.raises(ValueError, match="too large"):
        index.knn(x, x[:0], "euclidean", 2**64 - 1, True)
    i, _ = index.knn(x, x[:0], "euclidean", 2**40, True)
    assert i.shape == (0, 2**40)


# ---------------------------------------------------------------------------
# radius_search against cKDTree

@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("precompute", [None, 3])
@pytest.mark.parametrize("kind,metric", kind_metric_cases(["euclidean", "manhattan", "chebyshev"]))
def test_radius_matches_ckdtree(kind, metric, precompute, dtype):
    p = {"euclidean": 2, "manhattan": 1, "chebyshev": np.inf}[metric]
    x64 = continuous_data(500, 3)
    q64 = np.vstack([x64[:30], continuous_data(20, 3, seed=SEED + 3)])
    x, q = x64.astype(dtype), q64.astype(dtype)
    r = 0.6
    index = build(kind, x, metric, precompute)
    got_idx, got_dist = index.radius_search(x, q, metric, r, True)
    assert len(got_idx) == len(got_dist) == len(q)
    want = cKDTree(x.astype(np.float64)).query_ball_point(q.astype(np.float64), r, p=p)
    full = sd.cdist(q.astype(np.float64), x.astype(np.float64), SCIPY_NAME[metric])
    for i, (gi, gd) in enumerate(zip(got_idx, got_dist)):
        assert gi.dtype == np.int64 and gd.dtype == dtype and len(gi) == len(gd)
        assert i not in gi
        # Points within float32 rounding of the radius may fall either way.
        near = set(np.flatnonzero(np.abs(full[i] - r) < 1e-5)) if dtype == np.float32 else set()
        assert set(gi) - near == (set(want[i]) - {i}) - near, f"row {i} seed={SEED}"
        assert (np.diff(gd) >= 0).all()
        np.testing.assert_allclose(gd, full[i, gi], rtol=1e-5 if dtype == np.float32 else 1e-12)


@pytest.mark.parametrize("kind", KINDS)
def test_radius_edges(kind):
    x = np.array([[0.0, 0.0], [3.0, 4.0], [0.0, 0.0], [6.0, 8.0]])
    index = build(kind, x)
    ids, ds = index.radius_search(x, x[:2], "euclidean", 5.0, False)
    assert sorted(ids[0]) == [0, 1, 2] and sorted(ids[1]) == [0, 1, 2, 3]
    assert list(ds[0]) == [0.0, 0.0, 5.0]
    ids, _ = index.radius_search(x, x, "euclidean", 0.0, True)
    assert [list(a) for a in ids] == [[2], [], [0], []]
    for radius in (-1.0, float("nan")):
        ids, ds = index.radius_search(x, x, "euclidean", radius, False)
        assert all(len(a) == 0 for a in ids) and all(len(a) == 0 for a in ds)
    ids, _ = index.radius_search(x, x[:1], "euclidean", -0.0, False)
    assert sorted(ids[0]) == ([] if kind == "kd" else [0, 2])
    ids, _ = index.radius_search(x, x[:1], "euclidean", float("inf"), False)
    assert sorted(ids[0]) == [0, 1, 2, 3]
    ids, ds = index.radius_search(x, x[:0], "euclidean", 1, False)
    assert ids == [] and ds == []


def test_radius_rounds_once_to_float32():
    x = np.array([[0.0], [1.0], [3e38]], np.float32)
    index = _vorq.build_kd_tree_f32(x)
    ids, ds = index.radius_search(x, x[:1], "euclidean", 1e300, False)
    assert list(ids[0]) == [0, 1, 2] and ds[0].dtype == np.float32
    ids, _ = index.radius_search(x, x[:1], "euclidean", 1.00000001, False)  # rounds to 1.0f
    assert list(ids[0]) == [0, 1]
    ids, _ = index.radius_search(x, x[:1], "euclidean", -1e300, False)
    assert list(ids[0]) == []


@pytest.mark.parametrize("kind", KINDS)
def test_radius_order_of_equal_distances(kind):
    x = np.array([[1.0], [0.0], [-1.0], [2.0], [-2.0]])
    ids, _ = build(kind, x).radius_search(x, x[1:2], "euclidean", 1.0, False)
    assert list(ids[0]) == [1, 0, 2]


# Thousands of queries: the pool takes them in blocks of many rows, each
# block gathering its rows' lists in one buffer, and every list must come
# back to its own query, in the tree's visiting order and in any other.
@pytest.mark.parametrize("exclude_self", [False, True])
@pytest.mark.parametrize("kind", KINDS)
def test_radius_lists_of_many_queries_go_to_their_own_rows(kind, exclude_self):
    x = continuous_data(4000, 2)
    index = build(kind, x)
    tree = cKDTree(x)
    for q in (x, x[::-1][:2500]):
        got_idx, got_dist = index.radius_search(x, q, "euclidean", 0.03, exclude_self)
        assert len(got_idx) == len(q)
        want = tree.query_ball_point(q, 0.03)
        for i, (gi, gd) in enumerate(zip(got_idx, got_dist)):
            w = set(want[i]) - ({i} if exclude_self and q is x else set())
            assert set(gi) == w, f"{kind}, query {i}"
            np.testing.assert_allclose(gd, np.sqrt(((x[gi] - q[i]) ** 2).sum(1)), rtol=1e-12)


# ------------------------------------------- equal distances over either tree

def tied_sets():
    """Data whose distances tie everywhere: a half-integer grid, small
    integers with duplicate rows, and two tied groups far apart."""
    rng = np.random.default_rng(4)
    pair = np.round(rng.normal(size=(60, 2)) * 2) / 2 + np.repeat(rng.integers(0, 2, (60, 1)) * 6.0, 2, axis=1)
    return {"half_grid": np.round(np.random.default_rng(SEED).normal(size=(200, 3)) * 2) / 2,
            "small_ints": grid_data(150, 3, np.float64),
            "two_groups": pair}


def hdbscan_answer(form):
    def run(x, index, scale):
        f = getattr(_vorq, f"{form}_hdbscan_{SUFFIX[x.dtype.type]}")
        slack = (3,) if "buffered" in form else ()
        h = f(x, 5, *slack, distance="euclidean", index=index)
        nodes = h.extract_hdbscan(5, False)["hierarchy"]["nodes"]
        z = h.to_scipy_linkage()
        return [list(node["members"]) for node in nodes], z[:, [0, 1, 3]], z[:, 2] / scale
    return run


def single_link_answer(form):
    def run(x, index, scale):
        f = getattr(_vorq, f"{form}_single_link_{SUFFIX[x.dtype.type]}")
        z = (f(x, 3, index, "euclidean") if "buffered" in form else f(x, index, "euclidean")).to_scipy_linkage()
        return z[:, [0, 1, 3]], z[:, 2] / scale
    return run


def nn_chain_answer(linkage, power):
    def run(x, index, scale):
        z = getattr(_vorq, f"incremental_nn_chain_{SUFFIX[x.dtype.type]}")(x, linkage, index).to_scipy_linkage()
        return z[:, [0, 1, 3]], z[:, 2] / scale**power
    return run


def query_answer(method):
    def run(x, index, scale):
        if method == "knn":
            ids, dists = index.knn(x, x, "euclidean", 7, False)
            return ids, dists / scale
        ids, dists = index.radius_search(x, x, "euclidean", 1.5 * scale, False)
        return [list(i) for i in ids], [d / scale for d in dists]
    return run


SEARCHER_FORMS = ("boruvka_searchers", "heap_of_searchers", "restarting_search", "buffered_search",
                  "lazy_buffered_search")
TIED_FAMILIES = {**{f"{f}_hdbscan": hdbscan_answer(f) for f in SEARCHER_FORMS},
                 **{f"{f}_single_link": single_link_answer(f) for f in SEARCHER_FORMS},
                 "incremental_nn_chain/average": nn_chain_answer("average", 2),
                 "incremental_nn_chain/ward": nn_chain_answer("ward", 1),
                 "knn": query_answer("knn"), "radius_search": query_answer("radius_search")}


@pytest.mark.parametrize("data", ["half_grid", "small_ints", "two_groups"])
@pytest.mark.parametrize("family", TIED_FAMILIES)
def test_ties_go_by_row_over_either_tree_at_every_unit(family, data):
    """Equal distances are decided by row number, so neither the tree nor the
    data's unit (a cover tree's levels move with it) changes labels, merges,
    heights or the order of neighbours."""
    answer = TIED_FAMILIES[family]
    base = tied_sets()[data]
    want = None
    for dtype in DTYPES:
        x0 = base.astype(dtype)
        for kind in ("vp", "cover"):
            for e in (0, 1, -1, 20, -20):
                x = np.ldexp(x0, e).astype(dtype)
                got = answer(x, build(kind, x), float(2.0**e))
                if want is None or kind == "vp" and e == 0:
                    want = got
                    where = f"{dtype.__name__}, vp tree, 2^0"
                    # An answer no tree computed: a scan's neighbours, and
                    # SciPy's single-link heights.
                    if family in ("knn", "radius_search"):
                        np.testing.assert_equal(got, answer(x, build("linear", x), 1.0))
                    elif family.endswith("_single_link"):
                        ref = scipy_linkage(x.astype(np.float64), "single")[:, 2]
                        np.testing.assert_allclose(np.sort(got[1]), ref, rtol=1e-6 if dtype == np.float32 else 1e-12)
                np.testing.assert_equal(got, want, err_msg=f"{kind} tree at 2^{e} against {where}")


def prim_spanning_tree(w):
    """A minimum spanning tree of a dense weight matrix, as (a, b, weight)."""
    n = len(w)
    inside = np.zeros(n, bool)
    inside[0] = True
    best, parent = w[0].copy(), np.zeros(n, int)
    edges = []
    for _ in range(n - 1):
        j = int(np.argmin(np.where(inside, np.inf, best)))
        edges.append((int(parent[j]), j, best[j]))
        inside[j] = True
        nearer = w[j] < best
        best, parent = np.where(nearer, w[j], best), np.where(nearer, j, parent)
    return edges


def merges_of_the_clusters_at_each_height(n, edges):
    """The merge rows (idx1, idx2, height, size) that the clusters at each
    (finite) height of a spanning tree define, whichever tree of equal
    weight it is, in the order of the pointer representation: at a height,
    the clusters below it, by their largest points, each join the cluster
    holding the largest point of the cluster they form there."""
    member = list(range(n))  # each point's cluster id so far
    size = [1] * (2 * n - 1)
    rows = []
    for h in sorted({e[2] for e in edges}):
        largest = {}  # cluster id below h -> its largest point
        for p in range(n):
            largest[member[p]] = p
        joined = {c: c for c in largest}

        def top(c):
            while joined[c] != c:
                c = joined[c]
            return c
        for a, b, w in edges:
            if w == h:
                joined[top(member[a])] = top(member[b])
        largest_at_h = {}
        for c, p in largest.items():
            largest_at_h[top(c)] = max(largest_at_h.get(top(c), p), p)
        below = list(member)
        for p in sorted(largest.values()):
            q = largest_at_h[top(below[p])]
            if p == q:
                continue
            ca, cb = member[p], member[q]
            c = n + len(rows)
            size[c] = size[ca] + size[cb]
            rows.append((min(ca, cb), max(ca, cb), h, size[c]))
            member = [c if m in (ca, cb) else m for m in member]
    return rows


@pytest.mark.parametrize("data", ["half_grid", "small_ints", "two_groups"])
def test_tied_heights_merge_by_the_clusters_they_form_in_every_form(data):
    """Among equal heights the spanning tree a search finds depends on where
    it stops; the merges must not: every single-link and HDBSCAN form, over
    either tree, gives the rows that the clusters at each height define, read
    here off a spanning tree that no search found; so do Prim's and SLINK."""
    x = tied_sets()[data].astype(np.float64)
    n, min_points = len(x), 5
    dist = sd.squareform(sd.pdist(x))
    core = np.sort(dist, axis=1)[:, min_points - 1]
    reach = np.maximum(dist, np.maximum.outer(core, core))
    want = {"single_link": merges_of_the_clusters_at_each_height(n, prim_spanning_tree(dist)),
            "hdbscan": merges_of_the_clusters_at_each_height(n, prim_spanning_tree(reach))}
    for family, history in (("hdbscan", _vorq.hdbscan_prim_f64(x, min_points, "euclidean")),
                            ("hdbscan", _vorq.slink_hdbscan_f64(x, min_points, "euclidean")),
                            ("single_link", _vorq.slink_f64(x, "euclidean"))):
        rows = [tuple(r) for r in history.to_scipy_linkage().tolist()]
        assert rows == [tuple(map(float, r)) for r in want[family]], family
    for kind in ("vp", "cover"):
        index = build(kind, x)
        for form in SEARCHER_FORMS:
            slack = (3,) if "buffered" in form else ()
            got = {"single_link": getattr(_vorq, f"{form}_single_link_f64")(x, *slack, index, "euclidean"),
                   "hdbscan": getattr(_vorq, f"{form}_hdbscan_f64")(x, min_points, *slack,
                                                                    distance="euclidean", index=index)}
            np.testing.assert_array_equal(got["hdbscan"].core_distances(), core)
            for family, history in got.items():
                rows = [tuple(r) for r in history.to_scipy_linkage().tolist()]
                assert rows == [tuple(map(float, r)) for r in want[family]], (family, form, kind)


def with_nan_rows(x):
    """x with a NaN row after every second row (every other one NaN in one
    column only), rows permuted; and where the finite rows went."""
    n = len(x)
    nan = np.full((n // 2, x.shape[1]), np.nan)
    nan[1::2] = x[:len(nan[1::2])]
    nan[1::2, 1] = np.nan
    order = np.random.default_rng(SEED).permutation(n + len(nan))
    xn = np.vstack([x, nan])[order]
    return xn, np.argsort(order)[:n]


@pytest.mark.parametrize("data", ["half_grid", "small_ints"])
@pytest.mark.parametrize("family", [f for f in TIED_FAMILIES if not f.startswith("incremental")])
def test_nan_rows_change_no_answer(family, data):
    """Every tree sets the rows holding a NaN aside: neighbours equal a
    scan's (NaN rows last where room is left), and the single-link and
    HDBSCAN forms give the finite rows the heights they have alone, the
    NaN rows joining at +inf, over either tree alike."""
    answer = TIED_FAMILIES[family]
    x, finite = with_nan_rows(tied_sets()[data])
    if family in ("knn", "radius_search"):
        want = answer(x, build("linear", x), 1.0)
        for kind in ("kd", "vp", "cover"):
            np.testing.assert_equal(answer(x, build(kind, x), 1.0), want, err_msg=kind)
        ids, _ = build("vp", x).knn(x, x, "euclidean", len(x), False)
        assert sorted(ids[finite[0], -(len(x) - len(finite)):]) == sorted(set(range(len(x))) - set(finite))
        return
    alone = x[np.sort(finite)]
    heights = np.sort(answer(alone, build("vp", alone), 1.0)[-1])
    got = {kind: answer(x, build(kind, x), 1.0) for kind in ("vp", "cover")}
    np.testing.assert_equal(got["vp"], got["cover"])
    h = np.sort(got["vp"][-1])
    np.testing.assert_array_equal(h[:len(heights)], heights)
    assert np.all(h[len(heights):] == np.inf)


# The resident memory a precomputed build keeps, in a fresh interpreter on
# one thread: 8,000 normal rows, with `nan_rows` rows holding a NaN mixed in.
HELD_BY_A_PRECOMPUTED_BUILD = """
import numpy as np
import _vorq

def resident():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096

rng = np.random.default_rng({seed})
x = rng.normal(size=(8000, 2))
nan = np.full(({nan_rows}, 2), np.nan)
nan[::2, 1] = 0.0
x = np.vstack([x, nan])[rng.permutation(len(x) + len(nan))]
before = resident()
index = _vorq.build_{kind}_f64(x, "euclidean", precompute=10)
print(resident() - before)
"""


@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="resident memory read from /proc")
@pytest.mark.parametrize("kind", ["kd_tree", "vp_tree", "cover_tree", "linear_scan"])
def test_nan_rows_keep_lists_as_short_as_finite_rows(kind, python_in_subprocess):
    """A NaN row is tied at NaN with every row: its stored list holds its
    first 10 rows, as a finite row's holds 10, so with 10 % NaN rows a
    precomputed build keeps at most 1.2 times what its finite rows keep
    alone (a list of every row would keep 16 bytes per row per NaN row)."""
    def held(nan_rows):
        code = HELD_BY_A_PRECOMPUTED_BUILD.format(seed=SEED, nan_rows=nan_rows, kind=kind)
        return int(python_in_subprocess(code, OMP_NUM_THREADS=1))
    finite, with_nan = held(0), held(800)
    assert with_nan <= 1.2 * finite, (kind, with_nan, finite)


# The resident memory a precomputed build keeps, and the most a family's
# call over an index without lists adds while it runs, in a fresh
# interpreter on one thread: 8,000 normal rows with `far` rows at +inf from
# every other row mixed in (their Euclidean distances overflow, or they hold
# an infinity).
HELD_WITH_ROWS_AT_INFINITY = """
import numpy as np
import _vorq

def resident():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096

def peak():
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmHWM"))

rng = np.random.default_rng({seed})
x = rng.normal(size=(8000, 2))
far = rng.normal(size=({far}, 2))
if "{shape}" == "overflow":
    far *= 1e200
else:
    far[::2, 0] = np.inf
    far[1::2, 1] = -np.inf
x = np.vstack([x, far])[rng.permutation(len(x) + len(far))]
build = _vorq.build_{kind}_f64
before = resident()
index = build(x, "euclidean", precompute=10)
held = resident() - before
searched = index if "{kind}" == "linear_scan" else build(x, "euclidean")
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")  # the peak restarts from here
start = peak()
if "{shape}" == "overflow":  # LOF refuses rows holding an infinity
    _vorq.local_outlier_factor_f64(x, 10, "euclidean", index=searched)
print(held, peak() - start)
"""


def clear_refs_writable():
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


@pytest.mark.skipif(not os.path.exists("/proc/self/statm") or not clear_refs_writable(),
                    reason="resident memory and its peak read from /proc")
@pytest.mark.parametrize("shape", ["overflow", "infinity"])
@pytest.mark.parametrize("kind", ["kd_tree", "vp_tree", "cover_tree", "linear_scan"])
def test_rows_at_infinity_keep_lists_as_short_as_finite_rows(kind, shape, python_in_subprocess):
    """A row at +inf from every other row is tied there with all of them:
    its list holds its k first rows by row number, as a finite row's holds
    its k nearest, so with 10 % such rows neither a precomputed build nor
    LOF's searches over an index (for finite rows far out: LOF refuses an
    infinity) keep more than 1.5 times what the finite rows alone do (every
    tie kept would be 16 bytes per row per such row)."""
    def measured(far):
        code = HELD_WITH_ROWS_AT_INFINITY.format(seed=SEED, far=far, shape=shape, kind=kind)
        return [int(v) for v in python_in_subprocess(code, OMP_NUM_THREADS=1).split()]
    (finite_held, finite_peak), (held, peak) = measured(0), measured(800)
    assert held <= 1.5 * finite_held, (kind, shape, "build", held, finite_held)
    assert peak <= 1.5 * max(finite_peak, 1 << 20), (kind, shape, "LOF", peak, finite_peak)


def rows_at_infinity(shape, dtype):
    """60 normal rows and rows far from them. "far_cluster": 24 rows around
    a point far out (their distances to the normal rows overflow to +inf,
    theirs to each other stay numbers); "overflow": 24 rows far out in every
    direction, their Euclidean distances to every other row +inf, two of
    them repeated (at 0); "infinity": rows holding an infinity of either
    sign, one in each column too, and a NaN row; "far_row" and
    "far_row_overflow": one value far out (see far_rows)."""
    if shape.startswith("far_row"):
        return far_rows(shape, dtype, n=84, d=2)
    rng = np.random.default_rng(SEED + 17)
    wide = dtype == np.float64
    x = rng.normal(size=(60, 2))
    if shape == "far_cluster":
        far = (1e160 if wide else 1e25) + rng.normal(size=(24, 2)) * (1e150 if wide else 2e18)
    elif shape == "overflow":
        far = rng.normal(size=(24, 2)) * (1e200 if wide else 1e30)
        far[5], far[17] = far[3], far[3]
    else:
        far = rng.normal(size=(24, 2))
        far[::3, 0] = np.inf
        far[1::3, 1] = -np.inf
        far[2::6] = np.inf
        far[11, 0] = np.nan
    order = np.random.default_rng(SEED).permutation(84)
    return np.vstack([x, far])[order].astype(dtype)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("shape", ["far_cluster", "overflow", "infinity", "far_row", "far_row_overflow",
                                   "far_rows_one_column"])
@pytest.mark.parametrize("precompute", [None, 6])
@pytest.mark.parametrize("kind,metric", kind_metric_cases(["euclidean", "sqeuclidean", "manhattan",
                                                           "chebyshev", "cosine"]))
def test_rows_at_infinity_are_found_as_brute_force_finds_them(kind, metric, precompute, shape, dtype):
    """Every kind finds exactly what the metric's own distances say, in the
    neighbour order (rows at +inf by row number, NaN last), for queries
    among the far rows, the normal rows and rows holding an infinity; and
    every row within a radius, a radius of +inf holding the rows at +inf."""
    x = rows_at_infinity(shape, dtype)
    extra = rows_at_infinity("infinity" if shape != "infinity" else "overflow", dtype)[::7]
    q = np.vstack([x, extra])
    pairwise = getattr(_vorq, f"_compute_pairwise_distances_{SUFFIX[dtype]}")
    with np.errstate(all="ignore"):
        dist = pairwise(np.vstack([x, q]), metric)[len(x):, :len(x)]
    index = build(kind, x, metric, precompute)
    for k, exclude_self in [(1, False), (4, True), (30, False), (len(x) + 2, True)]:
        got = index.knn(x, q, metric, k, exclude_self)
        want = brute_knn(dist, k, exclude_self)
        np.testing.assert_array_equal(got[0], want[0], err_msg=f"{kind} {metric} k={k} seed={SEED}")
        np.testing.assert_array_equal(got[1], want[1], err_msg=f"{kind} {metric} k={k}")
    finite = dist[np.isfinite(dist)]
    for r in (1.0, float(np.median(finite)), float(finite.max()), np.inf):
        ids, ds = index.radius_search(x, q, metric, r, False)
        for i, (gi, gd) in enumerate(zip(ids, ds)):
            want = np.flatnonzero(dist[i] <= r)
            want = want[np.lexsort((want, dist[i, want]))]
            np.testing.assert_array_equal(gi, want, err_msg=f"{kind} {metric} r={r} row {i}")
            np.testing.assert_array_equal(gd, dist[i, want])


@pytest.mark.parametrize("dtype", DTYPES)
def test_help_says_where_distances_are_no_number(dtype):
    """The help's overflow points and order hold: Euclidean distances are
    numbers up to the figure it gives and +inf past it, and +inf and NaN
    come after every number, NaN last, each in row order; it says what a
    stored list keeps there."""
    import re
    text = " ".join(_vorq.SearchIndex.knn.__doc__.split())
    found = re.search(r"Euclidean from about ([\d.e]+) in float64, ([\d.e]+) in float32", text)
    assert found, text
    top = float(found.group(1 if dtype == np.float64 else 2))
    x = np.array([[0.0, 0.0], [top * 0.995, 0.0], [np.inf, 0.0], [np.nan, 1.0], [top * 1.005, 0.0],
                  [-1.0, 0.0]], dtype)
    ids, dists = build("vp", x).knn(x, x[:1], "euclidean", 6, False)
    np.testing.assert_array_equal(ids, [[0, 5, 1, 2, 4, 3]])
    assert np.isfinite(dists[0, :3]).all() and (dists[0, 3:5] == np.inf).all() and np.isnan(dists[0, 5])
    for builder_name in ("build_vp_tree_f64", "build_linear_scan_f64"):
        said = " ".join(getattr(_vorq, builder_name).__doc__.split())
        assert ("where it is +inf or NaN, the list holds k rows, the first by row number" in said), said


F32_MAX = float(np.finfo(np.float32).max)
F32_OVERFLOW = F32_MAX + 2.0**103  # half a unit in the last place above: rounds up


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("radius,want", [
    (F32_MAX, [2, 0]),
    (F32_MAX * (1 + 2**-30), [2, 0]),
    (F32_OVERFLOW - 2.0**80, [2, 0]),
    (F32_OVERFLOW, [2, 0, 1]),
    (-F32_MAX * (1 + 2**-30), []),
])
def test_radius_rounds_to_nearest_float32_at_the_top(kind, radius, want):
    # Seen from row 2, row 0 lies at 3e38 and row 1 at +inf (the difference
    # overflows), so only a radius that rounds to infinity takes row 1.
    x = np.array([[0.0], [3e38], [-3e38]], np.float32)
    ids, _ = build(kind, x, "manhattan").radius_search(x, x[2:], "manhattan", radius, False)
    assert list(ids[0]) == want


# ---------------------------------------------------------------------------
# Trees answer what a scan answers: every metric, and data with infinities
# and NaN

ALL_METRICS = VALID.split(", ")


def assert_answers_as_scan(indexes, scan, x, q, metric, ks=(1, 6)):
    """knn lists equal exactly (NaN distances last); radius lists hold the
    same (distance, row) pairs in the same ascending distances (equal
    distances may come in search order). Radii sit at existing distances
    (ties on the boundary), between them, at 0 or a tiny negative value
    (cosine distances of parallel rows can be -1 ulp), at the largest finite
    value and at infinity."""
    cases = [(ks[0], True), (ks[1], False), (len(x) + 3, True)]
    want_knn = [scan.knn(x, q, metric, k, exclude_self) for k, exclude_self in cases]
    kth = want_knn[1][1][:, -1]
    kth = kth[np.isfinite(kth)]
    radii = [-1e-17 if metric == "cosine" else 0.0, float(kth[1]), float(np.median(kth)),
             float(np.finfo(x.dtype).max), np.inf]
    want_radius = [scan.radius_search(x, q, metric, r, False) for r in radii]
    for name, index in indexes.items():
        for (k, exclude_self), want in zip(cases, want_knn):
            got = index.knn(x, q, metric, k, exclude_self)
            np.testing.assert_array_equal(got[0], want[0], err_msg=f"{name} {metric} k={k} seed={SEED}")
            np.testing.assert_array_equal(got[1], want[1], err_msg=f"{name} {metric} k={k}")
        for r, want in zip(radii, want_radius):
            got = index.radius_search(x, q, metric, r, False)
            for row, (gi, gd, wi, wd) in enumerate(zip(*got, *want)):
                assert sorted(zip(gd.tolist(), gi.tolist())) == sorted(zip(wd.tolist(), wi.tolist())), \
                    f"{name} {metric} r={r} row {row} seed={SEED}"
                np.testing.assert_array_equal(gd, wd)


def metric_case_data(shape, dtype, seed=SEED):
    """Rows of 3 columns: non-negative "uniform" reals, tie-heavy small
    "integers" with duplicate rows, "signed" normals, integers with every
    ninth row zero, and two shapes whose distances lose their relative
    accuracy through cancellation: "near_parallel" rows (scaled copies of 15
    directions, slightly perturbed) and "offset" rows (small integers plus
    one million)."""
    rng = np.random.default_rng(seed)
    if shape == "uniform":
        x = rng.uniform(0.0, 1.0, (90, 3))
    elif shape == "signed":
        x = rng.normal(size=(90, 3))
    elif shape == "near_parallel":
        x = np.repeat(rng.uniform(1.0, 2.0, (15, 3)), 6, axis=0) * rng.uniform(0.5, 3.0, (90, 1))
        x += rng.normal(scale=1e-6, size=x.shape)
    elif shape == "offset":
        x = 1e6 + rng.integers(0, 3, (90, 3))
    else:
        x = rng.integers(0, 4, (90, 3)).astype(float)
        x[45::4] = x[:12]
        if shape == "zero_rows":
            x[::9] = 0
    return x.astype(dtype)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("shape", ["uniform", "integers", "signed", "zero_rows", "near_parallel",
                                   "offset"])
@pytest.mark.parametrize("metric", ALL_METRICS)
def test_trees_answer_as_scan_for_every_metric(metric, shape, dtype):
    x = metric_case_data(shape, dtype)
    # Query rows that break a metric's condition (a zero row, a negative
    # value) answer alone by a scan.
    odd = np.array([[0, 0, 0], [1, -1, 2]], dtype)
    q = np.vstack([x, metric_case_data(shape, dtype, SEED + 1)[:20], odd])
    indexes = {kind: build(kind, x, metric) for kind in ("vp", "cover")}
    assert_answers_as_scan(indexes, build("linear", x, metric), x, q, metric)


def nonfinite_data(shape, dtype):
    """60 non-negative rows in 2 columns with a NaN root row, with NaN and
    infinite rows and values, with some infinite values only (rows sharing
    one are at NaN distance for many metrics, but not from other rows), or
    with a chain of rows far out along a line, where the distances of rows
    far apart overflow to infinity and those of neighbours do not."""
    rng = np.random.default_rng(SEED + 11)
    x = np.abs(rng.normal(size=(60, 2)))
    if shape == "nan_root":
        x[0] = np.nan
    elif shape == "inf_values":
        x[[3, 8, 20, 41], 0] = np.inf
        x[[5, 30, 41], 1] = np.inf
    elif shape == "nan_and_inf":
        x[3] = np.nan
        x[[7, 20]] = np.inf
        x[11, 1] = -np.inf
        x[30, 0] = np.nan
    else:
        # Rows more than six links apart along the chain overflow.
        x[:16] = (1e19 if dtype == np.float32 else 1e154) * np.arange(16)[:, None] / 4 * [1, 0.5]
    return x.astype(dtype)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("shape", ["nan_root", "nan_and_inf", "inf_values", "overflow"])
@pytest.mark.parametrize("kind,metric", [
    (kind, m) for kind in ("kd", "vp", "cover")
    for m in KD_METRICS + ("chebyshev", "cosine", "canberra", "hellinger", "chi", "jensen_shannon",
                           "histogram_intersection")
    if kind != "kd" or m in KD_METRICS])
def test_trees_answer_as_scan_on_nonfinite_data(kind, metric, shape, dtype):
    x = nonfinite_data(shape, dtype)
    assert_answers_as_scan({kind: build(kind, x, metric)}, build("linear", x, metric), x, x,
                           metric, ks=(1, 5))


def test_tree_worked_examples():
    # Cosine: row 2 is nearer row 1 (0.0809) than row 0 (0.1056); rows 1
    # and 3 coincide.
    x = np.array([[1, 3], [5, 2], [5, 5], [5, 2]], float)
    for kind in ("vp", "cover"):
        i, _ = build(kind, x, "cosine").knn(x, x, "cosine", 1, True)
        assert i[:, 0].tolist() == [2, 3, 1, 1], kind
    # In float32 the distances from the first two rows overflow to infinity.
    x = np.array([[2e19], [-2e19], [0], [1], [5], [7], [9]], np.float32)
    for kind in ("kd", "vp", "cover"):
        ids, _ = build(kind, x).radius_search(x, x, "l2", 10.0, False)
        assert [sorted(a.tolist()) for a in ids] == [[0], [1]] + [[2, 3, 4, 5, 6]] * 5, kind
        ids, _ = build(kind, x).radius_search(x, x, "l2", np.inf, False)
        assert [sorted(a.tolist()) for a in ids] == [list(range(7))] * 7, kind


# ---------------------------------------------------------------------------
# Layouts, stored lists, and the checks of data against the index

@pytest.mark.parametrize("kind", KINDS)
def test_any_layout_gives_the_same_answer(kind):
    x = continuous_data(120, 4)
    index = build(kind, np.asfortranarray(x), precompute=3)
    want_idx, want_dist = index.knn(x, x, "euclidean", 5, True)
    wide = np.zeros((120, 9))
    wide[:, ::2][:, :4] = x
    for data in (np.asfortranarray(x), wide[:, ::2][:, :4], x[::-1][::-1]):
        for query in (np.asfortranarray(x), x[:, ::-1][:, ::-1].copy(order="F"), data):
            i, d = index.knn(data, query, "euclidean", 5, True)
            np.testing.assert_array_equal(i, want_idx)
            np.testing.assert_array_equal(d, want_dist)
            ids, _ = index.radius_search(data, query, "euclidean", 1.0, True)
            want, _ = index.radius_search(x, x, "euclidean", 1.0, True)
            assert all((a == b).all() for a, b in zip(ids, want))


@pytest.mark.parametrize("kind", KINDS)
def test_stored_lists_do_not_answer_point_queries(kind):
    x = grid_data(60, 2, np.float64)
    queries = grid_data(60, 2, np.float64, seed=SEED + 7)[::-1].copy()
    plain = build(kind, x)
    stored = build(kind, x, precompute=5)
    for k in (1, 3, 5):
        a = plain.knn(x, queries, "euclidean", k, False)
        b = stored.knn(x, queries, "euclidean", k, False)
        np.testing.assert_array_equal(a[0], b[0])
        np.testing.assert_array_equal(
            b[0], brute_knn(cdist_as(queries, x, "euclidean"), k, False)[0])


@pytest.mark.parametrize("precompute", [0, False, True, 1, 3, 1000])
@pytest.mark.parametrize("kind", KINDS)
def test_precompute_values_build(kind, precompute):
    x = grid_data(30, 2, np.float32)
    index = build(kind, x, precompute=precompute)
    i, _ = index.knn(x, x, "euclidean", 2, True)
    np.testing.assert_array_equal(i, brute_knn(cdist_as(x, x, "euclidean"), 2, True)[0])


def test_linear_scan_copy_and_plain_scan_of_any_data():
    x = continuous_data(50, 3)
    stored = _vorq.build_linear_scan_f64(x.copy(), precompute=4)
    import gc
    gc.collect()
    i, _ = stored.knn(x, x, "euclidean", 3, True)
    np.testing.assert_array_equal(i, brute_knn(sd.cdist(x, x), 3, True)[0])
    # A plain scan keeps only its metric: any data, and the call's metric.
    plain = _vorq.build_linear_scan_f64(x, "manhattan")
    other = continuous_data(20, 3, seed=SEED + 5)
    i, d = plain.knn(other, x[:4], "chebyshev", 2, False)
    np.testing.assert_array_equal(i, brute_knn(sd.cdist(x[:4], other, "chebyshev"), 2, False)[0])
    i, d = plain.knn(other[:0], x[:4], "euclidean", 2, False)
    assert (i == -1).all() and np.isinf(d).all()
    for method, args in (("knn", (2, False)), ("radius_search", (1.0, False))):
        with pytest.raises(ValueError, match="^unknown distance 'no such metric', valid options are: "):
            getattr(plain, method)(other, x[:4], "no such metric", *args)


# Every entry that takes data with an index, called as fn(data, index) with
# a plain form of its result; the kinds each accepts ("linear" is a linear
# scan with stored lists).
def _call(name, *args, **kwargs):
    return lambda sfx, x, index: getattr(_vorq, f"{name}_{sfx}")(x, *args, index=index, **kwargs)


SEARCHING = ("kd", "vp", "cover", "linear")
CURSORS = ("vp", "cover")
INDEX_ENTRIES = {
    "dbscan": (_call("dbscan", 0.5, 5, "euclidean"), SEARCHING),
    "parallel_dbscan": (_call("parallel_dbscan", 0.5, 5, "euclidean"), SEARCHING),
    "optics": (_call("optics", 0.5, 5, "euclidean"), SEARCHING),
    "local_outlier_factor": (_call("local_outlier_factor", 5, "euclidean"), SEARCHING),
    "db_outlier_score": (_call("db_outlier_score", 0.5, "euclidean"), SEARCHING),
    "local_intrinsic_dimensionality": (
        _call("local_intrinsic_dimensionality", 5, distance="euclidean"), SEARCHING),
    "boruvka_searchers_single_link": (
        _call("boruvka_searchers_single_link", distance="euclidean"), CURSORS),
    "buffered_search_single_link": (
        _call("buffered_search_single_link", 2, distance="euclidean"), CURSORS),
    "boruvka_searchers_hdbscan": (_call("boruvka_searchers_hdbscan", 5, distance="euclidean"), CURSORS),
    "lazy_buffered_search_hdbscan": (
        _call("lazy_buffered_search_hdbscan", 5, 2, distance="euclidean"), CURSORS),
    "incremental_nn_chain": (_call("incremental_nn_chain", "ward"), CURSORS),
    "SearchIndex.knn": (lambda sfx, x, index: index.knn(x, x[:7], "euclidean", 4, True), SEARCHING),
    "SearchIndex.radius_search": (
        lambda sfx, x, index: index.radius_search(x, x[:7], "euclidean", 0.5, False), SEARCHING),
}
OTHER_DATA_TEXT = ("index was built over other data: the values of 'data' differ from those the "
                   "index was built from (rebuild the index after changing the data)")


def plain_result(r):
    """Arrays of a result, for exact comparison."""
    if isinstance(r, (tuple, list)):
        return [plain_result(a) for a in r]
    if isinstance(r, dict):
        return {k: plain_result(a) for k, a in r.items()}
    if hasattr(r, "to_scipy_linkage"):
        return r.to_scipy_linkage()
    if hasattr(r, "reachability"):
        return [np.asarray(r.ordering()), np.asarray(r.reachability())]
    return np.asarray(r) if isinstance(r, np.ndarray) else r


def assert_same_result(a, b):
    a, b = plain_result(a), plain_result(b)
    if isinstance(a, list):
        assert len(a) == len(b)
        for x, y in zip(a, b):
            assert_same_result(x, y)
    elif isinstance(a, dict):
        assert a.keys() == b.keys()
        for k in a:
            assert_same_result(a[k], b[k])
    elif isinstance(a, np.ndarray):
        np.testing.assert_array_equal(a, b)
    else:
        assert a == b or (a != a and b != b)


def build_for(kind, x):
    return build(kind, x, precompute=3 if kind == "linear" else None)


def index_cases():
    return [(entry, kind) for entry, (_, kinds) in INDEX_ENTRIES.items() for kind in kinds]


# The bits of special values, per element type: a value written through an
# integer view keeps every bit (NumPy arithmetic may quiet or reorder them).
UINT = {np.float32: np.uint32, np.float64: np.uint64}
BITS = {
    np.float32: {"quiet_nan_with_payload": 0x7FC0_0ABC, "signalling_nan": 0x7F80_0001,
                 "negative_nan": 0xFFC0_0000, "ulp_above_zero": 0x0000_0001,
                 "ulp_below_negative_zero": 0x8000_0001},
    np.float64: {"quiet_nan_with_payload": 0x7FF8_0000_0000_0ABC,
                 "signalling_nan": 0x7FF0_0000_0000_0001, "negative_nan": 0xFFF8_0000_0000_0000,
                 "ulp_above_zero": 0x0000_0000_0000_0001,
                 "ulp_below_negative_zero": 0x8000_0000_0000_0001},
}
# Where the special-value cases put a zero, a negative zero and a NaN.
ZERO, NEGATIVE_ZERO, NAN = (5, 1), (9, 2), (11, 0)


@pytest.mark.parametrize("change", ["other_array", "centred_in_place", "last_value_in_place",
                                    "two_rows_swapped", "zero_one_ulp_up",
                                    "negative_zero_one_ulp_down", "nan_made_infinite"])
@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("entry,kind", index_cases())
def test_index_over_other_values_is_refused(entry, kind, dtype, change):
    call, _ = INDEX_ENTRIES[entry]
    x = continuous_data(200, 3, dtype)
    if change in ("zero_one_ulp_up", "negative_zero_one_ulp_down", "nan_made_infinite"):
        x[ZERO], x[NEGATIVE_ZERO], x[NAN] = 0.0, -0.0, np.nan
    index = build_for(kind, x)
    bits = x.view(UINT[dtype])
    if change == "other_array":
        x = continuous_data(200, 3, dtype, seed=SEED + 1)
    elif change == "centred_in_place":
        x -= x.mean(0)
    elif change == "last_value_in_place":
        x[-1, -1] = np.nextafter(x[-1, -1], dtype(np.inf))
    elif change == "two_rows_swapped":
        x[[7, 150]] = x[[150, 7]]  # the same values in another order
    elif change == "zero_one_ulp_up":
        # -0.0 and 0.0 fingerprint alike, their neighbours do not.
        bits[ZERO] = BITS[dtype]["ulp_above_zero"]
    elif change == "negative_zero_one_ulp_down":
        bits[NEGATIVE_ZERO] = BITS[dtype]["ulp_below_negative_zero"]
    else:
        x[NAN] = np.inf
    with pytest.raises(ValueError) as info:
        call(SUFFIX[dtype], x, index)
    assert str(info.value).endswith(OTHER_DATA_TEXT)


def outcome(call, sfx, x, index):
    """A call's plain result, or its exception's type and text."""
    try:
        return "result", plain_result(call(sfx, x, index))
    except ValueError as e:
        return "error", (type(e), str(e))


# Values that `==` finds equal to the build values but written with other
# bits: every distance is the same, so an index takes them.
def _positive_zeros(x, dtype):
    return x + dtype(0)  # -0.0 + 0.0 is 0.0


def _negative_zeros(x, dtype):
    y = x.copy()
    y[y == 0] = -0.0
    return y


def _nan_from_zero_over_zero(x, dtype):
    y = x.copy()
    with np.errstate(invalid="ignore"):
        y[np.isnan(y)] = np.zeros(1, dtype) / np.zeros(1, dtype)
    return y


def _nan_bits(name):
    def change(x, dtype):
        y = x.copy()
        y.view(UINT[dtype])[np.isnan(y)] = BITS[dtype][name]
        return y
    return change


EQUAL_VALUES = {
    "positive_zeros": (_positive_zeros, False),
    "negative_zeros": (_negative_zeros, False),
    "nan_from_zero_over_zero": (_nan_from_zero_over_zero, True),
    "quiet_nan_with_payload": (_nan_bits("quiet_nan_with_payload"), True),
    "signalling_nan": (_nan_bits("signalling_nan"), True),
    "negative_nan": (_nan_bits("negative_nan"), True),
}


@pytest.mark.parametrize("change", list(EQUAL_VALUES))
@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("entry,kind", index_cases())
def test_index_takes_equal_values_written_differently(entry, kind, dtype, change):
    call, _ = INDEX_ENTRIES[entry]
    rewrite, with_nan = EQUAL_VALUES[change]
    # Small integers as floats: 45 of them negative zeros in float64.
    x = np.round(np.random.default_rng(0).normal(size=(60, 4))).astype(dtype)
    assert np.signbit(x[x == 0]).sum() >= 30
    if with_nan:
        x[[3, 40], [2, 0]] = np.nan
    index = build_for(kind, x)
    y = rewrite(x, dtype)
    changed = x.view(UINT[dtype]) != y.view(UINT[dtype])
    assert changed.any() and np.all((x == y) | (np.isnan(x) & np.isnan(y)))
    # What the build values give, a result or a refusal of NaN data, which
    # comes after the check of the values.
    want = outcome(call, SUFFIX[dtype], x, index)
    got = outcome(call, SUFFIX[dtype], y, index)
    assert got[0] == want[0], got
    if want[0] == "error":
        assert got[1] == want[1] and not got[1][1].endswith(OTHER_DATA_TEXT)
    else:
        assert_same_result(got[1], want[1])


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("entry,kind", index_cases())
def test_index_takes_its_values_in_any_layout(entry, kind, dtype):
    call, _ = INDEX_ENTRIES[entry]
    x = continuous_data(200, 3, dtype)
    index = build_for(kind, x)
    want = call(SUFFIX[dtype], x, index)
    wide = np.zeros((400, 7), dtype)
    wide[::2, 1::2][:, :3] = x
    for data in (np.asfortranarray(x), x.copy(), wide[::2, 1::2][:, :3], x[::-1, ::-1][::-1, ::-1]):
        assert_same_result(call(SUFFIX[dtype], data, index), want)


# What a refused index's text names, by the kinds the entry takes.
TAKEN = {SEARCHING: "use VPTree, CoverTree or KdTree, or a LinearScan built with precompute",
         CURSORS: "use VPTree or CoverTree"}


@pytest.mark.parametrize("entry", [e for e in INDEX_ENTRIES if not e.startswith("SearchIndex.")])
def test_a_refused_index_names_the_kinds_that_answer(entry):
    call, kinds = INDEX_ENTRIES[entry]
    x = continuous_data(60, 3)
    for kind in kinds:
        call("f64", x, build_for(kind, x))
    refused = [build("linear", x)] + [build_for(k, x) for k in SEARCHING if k not in kinds]
    for index in refused:
        with pytest.raises(ValueError) as info:
            call("f64", x, index)
        assert str(info.value).startswith("argument 'index': ")
        assert str(info.value).endswith(TAKEN[kinds])


@pytest.mark.parametrize("dtype", DTYPES)
def test_fingerprint_covers_every_block_in_any_layout(dtype):
    # Enough values for the hash to split them among threads, in blocks that
    # start inside rows; the index is built from another layout.
    x = continuous_data(2_100, 1_000, dtype)
    index = builder("kd", dtype)(np.asfortranarray(x))
    want = index.knn(x, x[:5], "euclidean", 3, False)
    for data in (np.asfortranarray(x), x[::-1][::-1]):
        assert_same_result(index.knn(data, x[:5], "euclidean", 3, False), want)
    for row, col in [(0, 0), (32, 767), (32, 768), (1_048, 575), (2_099, 999)]:
        y = x.copy(order="F")
        y[row, col] = -y[row, col]
        with pytest.raises(ValueError, match="index was built over other data"):
            index.knn(y, x[:5], "euclidean", 3, False)


def test_kd_tree_answers_with_the_calls_metric():
    x = continuous_data(200, 3)
    index = _vorq.build_kd_tree_f64(x, "euclidean")
    i, d = index.knn(x, x, "MANHATTAN", 4, True)
    want_i, want_d = brute_knn(sd.cdist(x, x, "cityblock"), 4, True)
    np.testing.assert_array_equal(i, want_i)
    np.testing.assert_allclose(d, want_d, rtol=1e-12)


def test_a_precomputed_linear_scan_answers_with_the_calls_metric():
    # The build metric orders the stored lists alone.
    x = continuous_data(200, 3)
    scan = _vorq.build_linear_scan_f64(x, "manhattan", precompute=3)
    i, d = scan.knn(x, x[:20], "euclidean", 3, False)
    want_i, want_d = brute_knn(sd.cdist(x[:20], x), 3, False)
    np.testing.assert_array_equal(i, want_i)
    np.testing.assert_allclose(d, want_d, rtol=1e-12)
    _, d = scan.radius_search(x, x[:20], "euclidean", 0.3, False)
    for row, got in zip(sd.cdist(x[:20], x), d):
        np.testing.assert_allclose(got, np.sort(row[row <= 0.3]), rtol=1e-12)
    tree = _vorq.build_vp_tree_f64(x, "euclidean")
    for name, args in (("local_outlier_factor", (5,)), ("dbscan", (0.3, 4))):
        fn = getattr(_vorq, f"{name}_f64")
        assert_same_result(fn(x, *args, "euclidean", index=scan), fn(x, *args, "euclidean", index=tree))



SCAN_METRICS = ("euclidean", "manhattan", "cosine")


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("precompute", [None, 4])
@pytest.mark.parametrize("built", SCAN_METRICS)
@pytest.mark.parametrize("called", SCAN_METRICS)
def test_a_linear_scan_answers_under_the_metric_the_call_names(called, built, precompute, dtype):
    # Whatever it was built with: a plain scan once measured with its build
    # metric alone, whatever the call named.
    x = continuous_data(60, 4, dtype)
    q = np.vstack([x[:10], continuous_data(10, 4, dtype, seed=SEED + 3)])
    scan = build("linear", x, built, precompute)
    dist = sd.cdist(q.astype(np.float64), x.astype(np.float64), SCIPY_NAME.get(called, called))
    rtol, atol = (1e-5, 1e-6) if dtype == np.float32 else (1e-12, 1e-14)
    for k, exclude_self in [(1, False), (5, True)]:
        i, d = scan.knn(x, q, called, k, exclude_self)
        want_i, want_d = brute_knn(dist, k, exclude_self)
        np.testing.assert_array_equal(i, want_i, err_msg=f"k={k} seed={SEED}")
        np.testing.assert_allclose(d, want_d, rtol=rtol, atol=atol)
    # A radius midway between two distances near the lower third.
    r = float(np.mean(np.sort(dist, axis=None)[dist.size // 3:][:2]))
    ids, ds = scan.radius_search(x, q, called, r, False)
    for row, got_i, got_d in zip(dist, ids, ds):
        inside = np.flatnonzero(row <= r)
        np.testing.assert_array_equal(np.sort(got_i), inside)
        np.testing.assert_allclose(got_d, np.sort(row[inside]), rtol=rtol, atol=atol)


# Every family that takes an index, called as fn(sfx, data, metric, index).
# The nearest-neighbour chain measures Euclidean distances alone.
def _with_metric(name, *args, keyword=False):
    fn = lambda sfx: getattr(_vorq, f"{name}_{sfx}")
    if keyword:
        return lambda sfx, x, m, index: fn(sfx)(x, *args, distance=m, index=index)
    return lambda sfx, x, m, index: fn(sfx)(x, *args, m, index=index)


METRIC_FAMILIES = {
    "dbscan": _with_metric("dbscan", 0.6, 5),
    "parallel_dbscan": _with_metric("parallel_dbscan", 0.6, 5),
    "optics": _with_metric("optics", 0.6, 5),
    "local_outlier_factor": _with_metric("local_outlier_factor", 5),
    "k_nearest_neighbors_outlier": _with_metric("k_nearest_neighbors_outlier", 5),
    "db_outlier_score": _with_metric("db_outlier_score", 0.6),
    "local_intrinsic_dimensionality": _with_metric("local_intrinsic_dimensionality", 5,
                                                   keyword=True),
    "intrinsic_dimensionality_outlier_score": _with_metric(
        "intrinsic_dimensionality_outlier_score", 5, 5, keyword=True),
    "boruvka_searchers_hdbscan": _with_metric("boruvka_searchers_hdbscan", 5, keyword=True),
    "buffered_search_single_link":
        lambda sfx, x, m, index: getattr(_vorq, f"buffered_search_single_link_{sfx}")(x, 2, index, m),
    "incremental_nn_chain":
        lambda sfx, x, m, index: getattr(_vorq, f"incremental_nn_chain_{sfx}")(x, "ward", index),
}
# The cursor forms (HDBSCAN and single link over an index, at every n)
# refuse every k-d tree, so a metric it cannot search with shows nothing
# more there.
CALLED_METRICS = {name: KD_METRICS + ("cosine", "chebyshev") for name in METRIC_FAMILIES}
CALLED_METRICS.update({name: KD_METRICS for name in (
    "boruvka_searchers_hdbscan", "buffered_search_single_link")})
CALLED_METRICS["incremental_nn_chain"] = ("euclidean",)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("precompute", [None, 8])
@pytest.mark.parametrize("built", KD_METRICS)
@pytest.mark.parametrize("family,called", [(f, m) for f in METRIC_FAMILIES for m in CALLED_METRICS[f]])
def test_kd_tree_never_answers_under_another_metric_than_the_calls(family, called, built,
                                                                   precompute, dtype):
    # Positive rows, on which the metrics give other neighbourhoods (a
    # Euclidean DBSCAN at this eps clusters most points, a Manhattan one none).
    call = METRIC_FAMILIES[family]
    x = (np.abs(np.random.default_rng(0).normal(size=(300, 5))) + 0.05).astype(dtype)
    got = outcome(lambda sfx, x, index: call(sfx, x, called, index), SUFFIX[dtype], x,
                  build("kd", x, built, precompute))
    if called in KD_METRICS:
        # The answer of a tree built for the call's metric, bit for bit.
        reference = build("kd", x, called, precompute)
    else:
        # The refusal of a vantage-point tree built with the same metric.
        reference = build("vp", x, built, precompute)
    want = outcome(lambda sfx, x, index: call(sfx, x, called, index), SUFFIX[dtype], x, reference)
    if called not in KD_METRICS:
        assert want == ("error", (ValueError, f"argument 'index': the index was built with distance "
                                              f"'{built}' and cannot search with '{called}'; build an "
                                              f"index for that distance"))
    assert got[0] == want[0], got
    if got[0] == "error":
        assert got[1] == want[1]
    else:
        assert_same_result(got[1], want[1])

def test_vp_tree_accepts_aliases_of_its_metric():
    x = continuous_data(80, 3)
    index = _vorq.build_vp_tree_f64(x, "euclidean", seed=3)
    a = index.knn(x, x, "L2", 3, True)
    b = index.knn(x, x, "euclidean", 3, True)
    np.testing.assert_array_equal(a[0], b[0])


@pytest.mark.parametrize("seed", [0, 1, 2**64 - 1, True])
def test_seeds_build_equivalent_trees(seed):
    x = grid_data(90, 3, np.float64)
    for kind in ("vp", "cover"):
        index = builder(kind, np.float64)(x, None, seed)
        i, _ = index.knn(x, x, "euclidean", 4, False)
        np.testing.assert_array_equal(i, brute_knn(cdist_as(x, x, "euclidean"), 4, False)[0])


def test_empty_and_degenerate_builds():
    for dtype in DTYPES:
        kd = builder("kd", dtype)(np.zeros((0, 3), dtype), precompute=5)
        i, d = kd.knn(np.zeros((0, 3), dtype), np.ones((2, 3), dtype), "euclidean", 2, False)
        assert (i == -1).all() and np.isinf(d).all()
        builder("kd", dtype)(np.zeros((0, 0), dtype))
        vp = builder("vp", dtype)(np.zeros((4, 0), dtype))
        i, d = vp.knn(np.zeros((4, 0), dtype), np.zeros((1, 0), dtype), "euclidean", 2, False)
        np.testing.assert_array_equal(i, [[0, 1]])
        one = builder("cover", dtype)(np.ones((1, 2), dtype), precompute=1)
        i, d = one.knn(np.ones((1, 2), dtype), np.ones((1, 2), dtype), "euclidean", 2, False)
        np.testing.assert_array_equal(i, [[0, -1]])


# Every function that takes index=, called as fn(sfx, data, index) with
# small arguments that suit any number of rows.
def _family(name, *args, keyword_distance=True, **kwargs):
    if keyword_distance:
        kwargs["distance"] = "euclidean"
    return lambda sfx, x, index: getattr(_vorq, f"{name}_{sfx}")(x, *args, index=index, **kwargs)


def _single_link(name, *args):
    return lambda sfx, x, index: getattr(_vorq, f"{name}_single_link_{sfx}")(x, *args, index, "euclidean")


INDEX_FAMILIES = {
    "dbscan": _family("dbscan", 0.5, 3, "euclidean", keyword_distance=False),
    "parallel_dbscan": _family("parallel_dbscan", 0.5, 3, "euclidean", keyword_distance=False),
    "optics": _family("optics", 0.5, 3, "euclidean", keyword_distance=False),
    **{f"{f}_hdbscan": _family(f"{f}_hdbscan", 3, *((2,) if "buffered" in f else ()))
       for f in SEARCHER_FORMS},
    **{f"{f}_single_link": _single_link(f, *((2,) if "buffered" in f else ())) for f in SEARCHER_FORMS},
    "incremental_nn_chain": lambda sfx, x, index: getattr(_vorq, f"incremental_nn_chain_{sfx}")(
        x, "ward", index),
    "fast_angle_based_outlier_detection": _family("fast_angle_based_outlier_detection", 3),
    "correlation_outlier_probabilities": _family("correlation_outlier_probabilities", 3, 0.1, "chi2",
                                                 "euclidean", keyword_distance=False),
    "db_outlier_detection": _family("db_outlier_detection", 0.5, 0.5, "euclidean", keyword_distance=False),
    "db_outlier_score": _family("db_outlier_score", 0.5, "euclidean", keyword_distance=False),
    "dynamic_window_outlier_factor": _family("dynamic_window_outlier_factor", 3, 2.0, "euclidean",
                                             keyword_distance=False),
    "flexible_lof": _family("flexible_lof", 3, 3, "euclidean", keyword_distance=False),
    "intrinsic_dimensionality_outlier_score": _family("intrinsic_dimensionality_outlier_score", 3, 3),
    "influence_outlier": _family("influence_outlier", 3, 3, "euclidean", keyword_distance=False),
    **{name: _family(name, 3, "euclidean", keyword_distance=False)
       for name in ("k_nearest_neighbors_outlier", "k_nearest_neighbors_distance_deviation",
                    "k_nearest_neighbors_sos", "local_density_outlier_factor",
                    "local_isolation_coefficient", "local_outlier_factor",
                    "outlier_detection_independence_neighbor", "simplified_lof", "weighted_knn",
                    "connectivity_outlier_factor", "variance_of_volume")},
    "local_density_factor": _family("local_density_factor", 3, 1.0, 1.0, "gaussian", "euclidean",
                                    keyword_distance=False),
    "local_intrinsic_dimensionality": _family("local_intrinsic_dimensionality", 3),
    "local_correlation_integral": _family("local_correlation_integral", 1.0, 3, 0.5, "euclidean",
                                          keyword_distance=False),
    "local_outlier_probabilities": _family("local_outlier_probabilities", 3, 3.0, "euclidean",
                                           keyword_distance=False),
    "simple_kernel_density_lof": _family("simple_kernel_density_lof", 3, 1.0, "gaussian", "euclidean",
                                         keyword_distance=False),
    "subspace_outlier_degree": _family("subspace_outlier_degree", 3, 0.8, "euclidean",
                                       keyword_distance=False),
    "stochastic_outlier_selection": _family("stochastic_outlier_selection", 3.0, "euclidean",
                                            keyword_distance=False),
    "kdeos": _family("kdeos", 2, 3),
    "intrinsic_stochastic_outlier_selection": _family("intrinsic_stochastic_outlier_selection", 3),
}


def test_index_families_table_is_complete():
    """INDEX_FAMILIES holds every function that takes index=."""
    import inspect
    names = {n[:-4] for n in _vorq.__all__ if n.endswith("_f64")
             and "index" in inspect.signature(getattr(_vorq, n)).parameters}
    assert names == set(INDEX_FAMILIES)


def result_or_error(call):
    """A call's result in plain form, or its exception's type and text."""
    try:
        return plain_result(call())
    except Exception as e:  # the test compares the type and text
        return (type(e), str(e))


EMPTY_KINDS = [(kind, lists) for kind in KINDS for lists in (None, 3)]


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("kind,precompute", EMPTY_KINDS)
@pytest.mark.parametrize("empty", ["data", "queries"])
def test_no_rows_answer_as_the_trees_do(empty, kind, precompute, dtype):
    """Data of no rows and queries of no rows: knn gives (m, k) ids of -1 at
    +inf, radius_search m empty lists, and every function that takes index=
    answers as over a k-d tree (which builds over no rows; vantage-point and
    cover trees refuse no rows when built). Never an internal error."""
    sfx = SUFFIX[dtype]
    x = np.zeros((0, 3), dtype) if empty == "data" else grid_data(12, 3, dtype)
    q = np.ones((2, 3), dtype) if empty == "data" else np.zeros((0, 3), dtype)
    if empty == "data" and kind in ("vp", "cover"):
        with pytest.raises(ValueError, match="^Data set must contain at least one point.$"):
            build(kind, x, precompute=precompute)
        return
    index = build(kind, x, precompute=precompute)
    for k in (0, 2):
        ids, dists = index.knn(x, q, "euclidean", k, False)
        assert ids.shape == dists.shape == (len(q), k) and ids.dtype == np.int64 and dists.dtype == dtype
        if empty == "data":
            assert (ids == -1).all() and (dists == np.inf).all()
    for r in (1.0, np.inf):
        ids, dists = index.radius_search(x, q, "euclidean", r, True)
        assert len(ids) == len(dists) == len(q)
        assert all(len(i) == 0 and i.dtype == np.int64 and d.dtype == dtype for i, d in zip(ids, dists))
    if empty == "queries" or (kind == "linear" and precompute is None):
        return  # the families query the data's own rows, and refuse a plain scan
    reference = build("kd", x)
    for name, call in INDEX_FAMILIES.items():
        want = result_or_error(lambda: call(sfx, x, reference))
        got = result_or_error(lambda: call(sfx, x, index))
        if kind == "kd" and isinstance(want, tuple) and isinstance(want[0], type):
            assert not issubclass(want[0], (RuntimeError, SystemError)), (name, want)
        if name.endswith(("_hdbscan", "_single_link")) or name == "incremental_nn_chain":
            assert isinstance(got, tuple) and got[0] is ValueError, (name, got)
            continue
        if isinstance(want, tuple) and isinstance(want[0], type):
            assert got == want, name
        else:
            assert_same_result(got, want)


def test_freeing_indexes_releases_them():
    import weakref
    x = continuous_data(40, 2)
    ref = weakref.ref(x)
    for kind in KINDS:
        build(kind, x, precompute=2)
    del x
    assert ref() is None


# ---------------------------------------------------------------------------
# Argument and error texts

ARRAY = np.zeros((3, 2))
ARRAY32 = np.zeros((3, 2), np.float32)
NDARRAY_TEXT = "'ndarray' object is not an instance of 'ndarray'"
KD_TEXT = "KdTree does not support distance '{}'; supported: euclidean, sqeuclidean, manhattan"
UNKNOWN_TEXT = "unknown distance '{}', valid options are: " + VALID

BUILDER_ERRORS = [
    # (function, args, kwargs, exception, exact text)
    ("build_kd_tree_f64", (), {}, TypeError, None),
    ("build_kd_tree_f64", (ARRAY,), {"seed": 1}, TypeError, None),
    ("build_kd_tree_f64", ([[1.0]],), {}, TypeError, "argument 'data': 'list' object is not an instance of 'ndarray'"),
    ("build_kd_tree_f32", (ARRAY,), {}, TypeError, "argument 'data': " + NDARRAY_TEXT),
    ("build_vp_tree_f64", (np.zeros(3),), {}, TypeError, "argument 'data': " + NDARRAY_TEXT),
    ("build_kd_tree_f64", (ARRAY, 3), {}, TypeError, None),
    ("build_kd_tree_f64", (ARRAY, "Cosine"), {}, ValueError, KD_TEXT.format("cosine")),
    ("build_vp_tree_f64", (ARRAY, "Nope"), {}, ValueError, UNKNOWN_TEXT.format("nope")),
    ("build_vp_tree_f64", (ARRAY, "nope", -1), {}, OverflowError, None),
    ("build_cover_tree_f64", (ARRAY, "nope", 1.5), {}, TypeError, None),
    ("build_vp_tree_f64", (ARRAY, "nope"), {"precompute": 2.0}, TypeError, None),
    ("build_kd_tree_f64", (ARRAY, "nope", -3), {}, OverflowError, None),
    ("build_vp_tree_f64", (np.zeros((0, 2)),), {}, ValueError, "Data set must contain at least one point."),
    ("build_cover_tree_f32", (np.zeros((0, 2), np.float32),), {}, ValueError, "Data set must contain at least one point."),
    ("build_cover_tree_f64", (np.zeros((3, 0)),), {}, ValueError, "intrinsic_dim must be positive finite"),
    ("build_cover_tree_f64", (np.zeros((0, 0)),), {}, ValueError, "intrinsic_dim must be positive finite"),
    ("build_kd_tree_f64", (np.zeros((3, 0)),), {}, ValueError, "cannot index zero-dimensional points"),
    ("build_linear_scan_f64", (ARRAY32,), {}, TypeError, NDARRAY_TEXT),
    ("build_linear_scan_f64", ("x", "nope"), {}, TypeError, "'str' object is not an instance of 'ndarray'"),
    ("build_linear_scan_f64", (ARRAY, 1), {}, TypeError, None),
    ("build_linear_scan_f64", ("x",), {"precompute": -1}, OverflowError, None),
    ("build_linear_scan_f32", (ARRAY32, "Nope"), {}, ValueError, UNKNOWN_TEXT.format("nope")),
]


@pytest.mark.parametrize("name,args,kwargs,exc,text", BUILDER_ERRORS)
def test_builder_errors(name, args, kwargs, exc, text):
    with pytest.raises(exc) as info:
        getattr(_vorq, name)(*args, **kwargs)
    if text is not None:
        assert str(info.value) == text
    elif exc is TypeError and args and len(args) > 1:
        assert "argument '" in str(info.value)


X64 = np.arange(12.0).reshape(6, 2)
X32 = X64.astype(np.float32)

METHOD_ERRORS = [
    # (kind, precompute, method args, exception, text or None)
    ("kd", None, (X64, X64, "euclidean", 1), TypeError, None),
    ("kd", None, (X64, X64, 3, 1, True), TypeError, None),
    ("kd", None, (X64, X64, "euclidean", 1.0, True), TypeError, None),
    ("kd", None, (X64, X64, "euclidean", -1, True), OverflowError, None),
    ("kd", None, (X64, X64, "euclidean", 1, 1), TypeError, None),
    ("kd", None, (X32, X64, "nope", 1, True), TypeError, NDARRAY_TEXT),
    ("vp", None, (X64, X32, "nope", 1, True), TypeError, NDARRAY_TEXT),
    ("cover", 2, (X64, X64[0], "nope", 1, True), TypeError, NDARRAY_TEXT),
    ("vp", None, ([[1.0]], [[1.0]], "euclidean", 1, True), TypeError, "'list' object is not an instance of 'ndarray'"),
    # A plain linear scan converts the query first.
    ("linear", None, ("d", "q", "euclidean", 1, True), TypeError, "'str' object is not an instance of 'ndarray'"),
    ("linear", 2, ("d", [1], "euclidean", 1, True), TypeError, "'str' object is not an instance of 'ndarray'"),
    ("kd", None, (X64, X64, "Cosine", 1, True), ValueError, KD_TEXT.format("cosine")),
    ("vp", None, (X64, X64, "Nope", 1, True), ValueError, UNKNOWN_TEXT.format("nope")),
    ("linear", 2, (X64, X64, "nope", 1, True), ValueError, UNKNOWN_TEXT.format("nope")),
    ("kd", None, (X64[:5], X64, "euclidean", 1, True), ValueError,
     "data has shape (5, 2) but the index was built over data of shape (6, 2); pass the array the index was built from"),
    ("linear", 1, (np.zeros((6, 3)), X64, "euclidean", 1, True), ValueError, None),
    ("cover", None, (X64, np.zeros((2, 3)), "euclidean", 1, True), ValueError, "query has 3 columns but data has 2"),
    ("linear", None, (np.zeros((9, 3)), X64, "euclidean", 1, True), ValueError, "query has 2 columns but data has 3"),
    ("vp", None, (X64, X64, "manhattan", 1, True), ValueError,
     "the index was built with distance 'euclidean' and cannot search with 'manhattan'; build an index for that distance"),
    ("cover", 3, (X64, X64, "sqeuclidean", 1, True), ValueError, None),
]


@pytest.mark.parametrize("method,kind,precompute,args,exc,text", [
    (method,) + case for method in ("knn", "radius_search") for case in METHOD_ERRORS
    if method == "knn" or case[3] is not OverflowError])  # a negative radius is valid
def test_method_errors(method, kind, precompute, args, exc, text):
    if method == "radius_search" and len(args) == 5 and exc is TypeError and text is None \
            and isinstance(args[3], float):
        args = args[:3] + ("far",) + args[4:]  # a radius that is no number
    index = build(kind, X64, precompute=precompute)
    with pytest.raises(exc) as info:
        getattr(index, method)(*args)
    if text is not None:
        assert str(info.value) == text
    if exc is TypeError and text is None and len(args) == 5:
        assert str(info.value).startswith("argument '")


def test_method_keywords_and_signatures():
    index = _vorq.build_kd_tree_f64(X64)
    i, _ = index.knn(data=X64, query=X64, distance="euclidean", k=1, exclude_self=np.True_)
    assert list(i[:, 0]) == [1, 0, 1, 2, 3, 4]
    ids, _ = index.radius_search(X64, X64, "euclidean", radius=3, exclude_self=False)
    assert [len(a) for a in ids] == [2, 3, 3, 3, 3, 2]
    with pytest.raises(TypeError):
        index.knn(X64, X64, "euclidean", 1, True, bogus=1)
    with pytest.raises(TypeError):
        index.radius_search(X64, X64, "euclidean", "1", True)
    assert _vorq.SearchIndex.knn.__text_signature__ == "($self, data, query, distance, k, exclude_self)"
    assert _vorq.SearchIndex.radius_search.__text_signature__ == \
        "($self, data, query, distance, radius, exclude_self)"
    assert _vorq.build_vp_tree_f32.__text_signature__ == "(data, distance=None, seed=None, precompute=None)"
    assert _vorq.build_linear_scan_f64.__text_signature__ == "(data, distance=None, precompute=None)"
    with pytest.raises(TypeError):
        _vorq.SearchIndex()
    assert not hasattr(index, "__dict__")
    names = _vorq.__all__
    assert names.index("SearchIndex") == names.index("build_linear_scan_f64") + 1
