"""DBSCAN, parallel DBSCAN and OPTICS over a SearchIndex, the OPTICS result
classes and Xi extraction, against scikit-learn on precomputed distances."""
import numpy as np
import pytest
from scipy.sparse.csgraph import connected_components
from scipy.spatial.distance import cdist
from sklearn.cluster import DBSCAN, OPTICS, cluster_optics_xi
from sklearn.metrics import adjusted_rand_score

import _vorq
from conftest import ctrl_c, run_python

BUILDERS = {
    "kd": lambda x, sfx: getattr(_vorq, f"build_kd_tree_{sfx}")(x),
    "vp": lambda x, sfx: getattr(_vorq, f"build_vp_tree_{sfx}")(x, seed=3),
    "cover": lambda x, sfx: getattr(_vorq, f"build_cover_tree_{sfx}")(x),
    "linear": lambda x, sfx: getattr(_vorq, f"build_linear_scan_{sfx}")(x, precompute=1),
}
SFX = {np.float32: "f32", np.float64: "f64"}


def index_for(x, kind="kd"):
    return BUILDERS[kind](x, SFX[x.dtype.type])


def call(name, x, eps, m, kind="kd", distance="euclidean", **kw):
    kw.setdefault("index", index_for(x, kind))
    return getattr(_vorq, f"{name}_{SFX[x.dtype.type]}")(x, eps, m, distance, **kw)


@pytest.fixture(scope="module")
def blobs():
    """Three blobs of different density and uniform noise; continuous, so no
    pair distance lies within rounding of the radii used."""
    rng = np.random.default_rng(7)
    return np.concatenate([rng.normal(0, 0.6, (90, 2)), rng.normal(5, 1.0, (90, 2)),
                           rng.normal((0, 6), 0.3, (40, 2)), rng.uniform(-4, 10, (40, 2))])


@pytest.fixture(scope="module")
def grid():
    """Small integers with many duplicates and equal distances; the radii
    used lie between two distance values, so float32 answers exactly too."""
    rng = np.random.default_rng(11)
    return rng.integers(0, 9, size=(160, 2)).astype(np.float64)


RADII = [(0.45, 4), (0.7, 6), (1.2, 15)]


@pytest.mark.parametrize("kind", list(BUILDERS))
@pytest.mark.parametrize("eps,m", RADII)
def test_dbscan_equals_sklearn(blobs, kind, eps, m):
    ref = DBSCAN(eps=eps, min_samples=m, metric="precomputed").fit(cdist(blobs, blobs)).labels_
    np.testing.assert_array_equal(call("dbscan", blobs, eps, m, kind), ref)


def test_dbscan_equals_sklearn_on_large_dense_clusters():
    # Wide frontiers: the candidates leave in batches answered on the pool.
    rng = np.random.default_rng(5)
    x = np.concatenate([rng.normal(0, 1, (4000, 3)), rng.normal(5, 1, (3000, 3)),
                        rng.uniform(-4, 9, (500, 3))])
    ref = DBSCAN(eps=0.45, min_samples=25, algorithm="kd_tree").fit(x).labels_
    assert len(set(ref)) == 3
    np.testing.assert_array_equal(call("dbscan", x, 0.45, 25), ref)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("eps,m", [(1.5, 1), (1.5, 6), (2.1, 9), (0.0, 3)])
def test_dbscan_exact_on_tied_integer_data(grid, dtype, eps, m):
    # sklearn refuses eps = 0; on integers any radius below 1 means the same.
    ref = DBSCAN(eps=max(eps, 0.5), min_samples=m, metric="precomputed").fit(cdist(grid, grid)).labels_
    x = grid.astype(dtype)
    for kind in BUILDERS:
        np.testing.assert_array_equal(call("dbscan", x, eps, m, kind), ref, err_msg=kind)


def parallel_reference(x, eps, m):
    """Core points and their clusters as sklearn finds them; a border point
    takes the cluster of the nearest core point in its neighbourhood."""
    d = cdist(x, x)
    labels = DBSCAN(eps=eps, min_samples=m, metric="precomputed").fit(d).labels_.copy()
    core = (d <= eps).sum(axis=1) >= m
    for i in np.flatnonzero(~core):
        near = np.flatnonzero((d[i] <= eps) & core)
        labels[i] = labels[near[np.argmin(d[i, near])]] if near.size else -1
    return labels


@pytest.mark.parametrize("kind", list(BUILDERS))
@pytest.mark.parametrize("eps,m", RADII)
def test_parallel_dbscan_takes_the_nearest_core_for_borders(blobs, kind, eps, m):
    np.testing.assert_array_equal(call("parallel_dbscan", blobs, eps, m, kind),
                                  parallel_reference(blobs, eps, m))


def test_border_rules_differ_as_documented():
    # 0.5 is a border point of both clusters: 0.3 from cluster 0's core
    # point 0.2, 0.2 from cluster 1's core point 0.7.
    x = np.array([0, 0.05, 0.1, 0.2, 0.5, 0.7, 0.9, 0.95, 1.0])[:, None]
    assert call("dbscan", x, 0.31, 4).tolist() == [0, 0, 0, 0, 0, 1, 1, 1, 1]
    assert call("parallel_dbscan", x, 0.31, 4).tolist() == [0, 0, 0, 0, 1, 1, 1, 1, 1]


def test_parallel_dbscan_does_not_depend_on_the_pool_size(blobs):
    code = f"""
        import numpy as np, _vorq
        x = np.random.default_rng(7).normal(size=(3000, 3))
        idx = _vorq.build_vp_tree_f64(x, seed=1)
        print(_vorq.parallel_dbscan_f64(x, 0.3, 5, 'euclidean', index=idx).tolist())
    """
    one = run_python(code, OMP_NUM_THREADS=1)
    assert one == run_python(code, OMP_NUM_THREADS=4)
    assert len(set(eval(one))) > 3


def far_apart(blobs, dtype):
    """The blobs with distances that overflow to +inf: in float32 the first
    blob moved 3e19 away, in float64 five rows moved to +-1e200."""
    x = blobs.astype(dtype)
    if dtype == np.float32:
        x[:90] += np.float32(3e19)
    else:
        x[[0, 100, 200, 210, 250]] = [[1e200, 0], [-1e200, 0], [0, 1e200], [0, -1e200], [1e200, 1e200]]
    return x


@pytest.mark.parametrize("kind", ["kd", "vp", "cover"])
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("eps", [np.inf, 1e300])
@pytest.mark.parametrize("m", [1, 5, 400])
@pytest.mark.parametrize("overflow", [False, True])
def test_optics_labels_at_an_infinite_radius_are_dbscans(blobs, kind, dtype, eps, m, overflow):
    # Every point without a predecessor has reachability +inf, which is not
    # above an eps of +inf (1e300 rounds to it in float32): those roots were
    # read as reachable, and no cluster was ever opened. A neighbour at
    # distance +inf is within an eps of +inf too: it is reached at +inf from
    # its predecessor instead of staying a root that opens a cluster.
    x = far_apart(blobs, dtype) if overflow else blobs.astype(dtype)
    r = call("optics", x, eps, m, kind)
    got = r.labels()
    np.testing.assert_array_equal(got, call("dbscan", x, eps, m, kind))
    if overflow and dtype == np.float64 and eps != np.inf:
        return  # 1e300 is finite in float64: the far rows are no neighbours
    assert set(got.tolist()) == ({0} if m <= len(x) else {-1})
    # One root, and every other point reached from a core point before it.
    pred, order = r.predecessor(), r.ordering()
    position = np.argsort(order)
    roots = pred < 0
    assert roots.sum() == (1 if m <= len(x) else len(x))
    assert np.isinf(r.reachability()[roots]).all()
    assert (position[pred[~roots]] < position[~roots]).all()
    assert not np.isnan(r.core_distance()[pred[~roots]]).any()


@pytest.mark.parametrize("kind", list(BUILDERS))
@pytest.mark.parametrize("eps,m", [(0.45, 4), (0.7, 6), (1.2, 15), (np.inf, 5)])
def test_optics_equals_sklearn(blobs, kind, eps, m):
    sk = OPTICS(min_samples=m, max_eps=eps, cluster_method="dbscan", eps=eps,
                metric="precomputed").fit(cdist(blobs, blobs))
    r = call("optics", blobs, eps, m, kind)
    np.testing.assert_array_equal(r.ordering(), sk.ordering_)
    np.testing.assert_array_equal(r.predecessor(), sk.predecessor_)
    # At an infinite radius every point is a core point of one cluster, as
    # DBSCAN finds (the peer calls them all noise there).
    np.testing.assert_array_equal(r.labels(), sk.labels_ if np.isfinite(eps) else call("dbscan", blobs, eps, m, kind))
    np.testing.assert_allclose(r.reachability(), sk.reachability_, rtol=1e-12, atol=1e-15)
    core = r.core_distance()
    np.testing.assert_allclose(np.where(np.isnan(core), np.inf, core), sk.core_distances_,
                               rtol=1e-12, atol=1e-15)


def test_optics_float32_and_dbscan_labels_agree_on_tied_data(grid):
    # Ties in reachability are expanded smaller point first, in both types.
    r64 = call("optics", grid, 1.5, 4)
    r32 = call("optics", grid.astype(np.float32), 1.5, 4)
    for name in ["ordering", "predecessor", "labels"]:
        np.testing.assert_array_equal(getattr(r32, name)(), getattr(r64, name)())
    np.testing.assert_allclose(r32.reachability(), r64.reachability(), rtol=1e-6)
    # Clusters at the generating radius are DBSCAN's up to border points.
    db = call("dbscan", grid, 1.5, 4)
    core = ~np.isnan(r64.core_distance())
    assert adjusted_rand_score(db[core], r64.labels()[core]) == 1.0


def test_result_accessors(blobs):
    r = call("optics", blobs.astype(np.float32), 0.7, 6)
    assert type(r) is _vorq.OpticsResultF32
    order = r.ordering()
    assert order.dtype == np.int64 and sorted(order) == list(range(len(blobs)))
    dtypes = {"reachability": np.float32, "core_distance": np.float32, "predecessor": np.int64,
              "labels": np.int64, "ordering": np.int64}
    for name, dtype in dtypes.items():
        a, b = getattr(r, name)(), getattr(r, name)()
        assert a.dtype == dtype and a.shape == (len(blobs),) and a.flags.writeable
        assert a is not b
        a[:] = 0
        np.testing.assert_array_equal(b, getattr(r, name)())
    roots = r.predecessor() == -1
    assert np.isinf(r.reachability()[roots]).all() and np.isfinite(r.reachability()[~roots]).all()
    with pytest.raises(TypeError):
        r.labels(1)
    with pytest.raises(TypeError):
        _vorq.OpticsResultF64()
    assert r.extract_xi.__text_signature__ == "($self, xi, min_points)"


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_xi_agrees_with_sklearn_on_our_plot(dtype):
    # Well separated: the two methods differ only at nested clusters, which
    # loose blobs grow from chance fluctuations.
    rng = np.random.default_rng(4)
    x = np.concatenate([rng.normal(c, 0.3, (80, 2))
                        for c in [(0, 0), (6, 0), (0, 6), (6, 6)]]).astype(dtype)
    r = call("optics", x, np.inf, 10)
    ours = r.extract_xi(0.1, 10)
    theirs, _ = cluster_optics_xi(reachability=r.reachability().astype(np.float64),
                                  predecessor=r.predecessor(), ordering=r.ordering(),
                                  min_samples=10, min_cluster_size=10, xi=0.1)
    kept = theirs >= 0
    assert kept.sum() > 250 and len(set(ours[kept])) >= 4
    assert adjusted_rand_score(theirs[kept], ours[kept]) >= 0.9


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("kind", list(BUILDERS))
@pytest.mark.parametrize("nan_row", [[np.nan, 1.0], [np.nan, np.nan]])
def test_a_nan_row_is_noise_and_changes_no_other_row(blobs, dtype, kind, nan_row):
    # As the help texts say: the NaN row is noise, its OPTICS reachability
    # +inf and core distance NaN, and every finite row keeps what it has
    # without it (point ids shifted past the inserted row). eps = inf too:
    # a NaN distance is not within even an infinite radius.
    at = 100
    finite = blobs.astype(dtype)
    x = np.insert(finite, at, nan_row, axis=0)
    others = np.delete(np.arange(len(x)), at)
    shift = lambda ids: np.where(ids >= at, ids + 1, ids)
    for eps, m in [(0.7, 6), (0.45, 1), (np.inf, 4)]:
        for name in ("dbscan", "parallel_dbscan"):
            with_nan, alone = call(name, x, eps, m, kind), call(name, finite, eps, m, kind)
            assert with_nan[at] == -1, (name, eps, m)
            np.testing.assert_array_equal(with_nan[others], alone)
        r, ref = call("optics", x, eps, m, kind), call("optics", finite, eps, m, kind)
        assert r.reachability()[at] == np.inf and np.isnan(r.core_distance()[at])
        assert r.predecessor()[at] == -1 and r.labels()[at] == -1
        order = r.ordering()
        np.testing.assert_array_equal(order[order != at], shift(ref.ordering()))
        np.testing.assert_array_equal(r.reachability()[others], ref.reachability())
        np.testing.assert_array_equal(r.core_distance()[others], ref.core_distance())
        pred = ref.predecessor()
        np.testing.assert_array_equal(r.predecessor()[others], np.where(pred >= 0, shift(pred), pred))
        np.testing.assert_array_equal(r.labels()[others], ref.labels())
    # min_points = 0 makes every point a core point: the NaN row is a
    # cluster of its own, and the finite rows' clusters are unchanged.
    with_nan, alone = call("dbscan", x, 0.7, 0, kind), call("dbscan", finite, 0.7, 0, kind)
    assert adjusted_rand_score(with_nan[others], alone) == 1.0
    assert (with_nan == with_nan[at]).sum() == 1 and with_nan.max() == alone.max() + 1


def test_odd_inputs():
    x = np.array([[0.0, 0], [0, 0], [0, 0.5], [5, 5], [np.nan, 1]])
    # min_points = 0: every point is core, clusters are connected components;
    # the NaN row has no neighbour at all and forms a cluster of its own.
    assert call("dbscan", x, 0.6, 0, "vp").tolist() == [0, 0, 0, 1, 2]
    # min_points = 1: only the empty neighbourhood is noise.
    assert call("parallel_dbscan", x, 0.6, 1, "vp").tolist() == [0, 0, 0, 1, -1]
    # eps = 0 (also given as -0.0, which a kd-tree would read as no radius):
    # duplicates only.
    for eps in [0.0, -0.0, 0]:
        assert call("dbscan", x, eps, 2, "kd").tolist() == [0, 0, -1, -1, -1]
    r = call("optics", x, -0.0, 1, "kd")
    assert r.core_distance()[:4].tolist() == [0, 0, 0, 0] and np.isnan(r.core_distance()[4])
    # More points required than exist: every point is noise, in index order.
    r = call("optics", x, 10.0, 6)
    assert r.ordering().tolist() == [0, 1, 2, 3, 4] and (r.labels() == -1).all()
    assert np.isinf(r.reachability()).all() and (r.predecessor() == -1).all()
    assert (call("parallel_dbscan", x, 10.0, 6) == -1).all()
    # Float32 rounds a huge eps to infinity: everything within reach.
    assert call("dbscan", x[:4].astype(np.float32), 1e300, 4).tolist() == [0, 0, 0, 0]


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("kind", ["vp", "cover", "linear"])
def test_arccosine_keeps_exact_duplicates_together(kind, dtype):
    """Deduplicating embeddings: every row and its copy form a cluster at a
    radius far below any other angle (the arc cosine of the similarity put
    a third of the copies sqrt(eps) apart)."""
    x = np.random.default_rng(0).normal(size=(200, 64)).astype(dtype)
    xx = np.vstack([x, x])
    build = {"vp": "build_vp_tree", "cover": "build_cover_tree", "linear": "build_linear_scan"}[kind]
    index = getattr(_vorq, f"{build}_{SFX[dtype]}")(xx, "arccosine", **(
        {"precompute": 2} if kind == "linear" else {}))
    for name in ("dbscan", "parallel_dbscan"):
        labels = getattr(_vorq, f"{name}_{SFX[dtype]}")(xx, 1e-4, 2, "arccosine", index=index)
        assert (labels[:200] == labels[200:]).all() and (labels >= 0).all(), name
        assert len(np.unique(labels)) == 200, name


def test_min_points_zero_gives_connected_components(blobs):
    d = cdist(blobs, blobs)
    _, ref = connected_components(d <= 0.4, directed=False)
    ours = call("dbscan", blobs, 0.4, 0, "cover")
    assert adjusted_rand_score(ref, ours) == 1.0 and ours.min() == 0


def test_layouts_and_argument_forms(blobs):
    ref = call("dbscan", blobs, 0.7, 6)
    f32 = blobs.astype(np.float32)
    idx = index_for(f32)
    fortran = np.asfortranarray(f32)
    assert (_vorq.dbscan_f32(fortran, np.float32(0.7), 6, "EUCLIDEAN", index=idx) == ref).all()
    rev = blobs[::-1]
    idx = index_for(np.ascontiguousarray(rev), "vp")
    got = _vorq.optics_f64(data=rev, eps=0.7, min_points=6, distance="Euclidean", index=idx)
    want = call("optics", np.ascontiguousarray(rev), 0.7, 6, index=idx)
    assert (got.ordering() == want.ordering()).all() and (got.labels() == want.labels()).all()
    assert _vorq.dbscan_f64(blobs[:3], 1, 1, "euclidean", index=index_for(blobs[:3])).shape == (3,)


EMPTY64 = np.empty((0, 2))


@pytest.mark.parametrize("name", ["dbscan", "parallel_dbscan", "optics"])
def test_zero_rows_never_touch_the_index(name):
    other = _vorq.build_linear_scan_f32(np.empty((0, 2), np.float32))  # wrong type, no lists
    out = call(name, EMPTY64, 1.0, 1, index=other)
    if name == "optics":
        assert type(out) is _vorq.OpticsResultF64
        for acc in ["ordering", "reachability", "core_distance", "predecessor", "labels"]:
            assert getattr(out, acc)().shape == (0,)
        assert out.extract_xi(0.5, 2).dtype == np.int64 and out.extract_xi(0.5, 2).shape == (0,)
    else:
        assert out.dtype == np.int64 and out.shape == (0,)
    with pytest.raises(ValueError, match="^eps must be non-negative$"):
        call(name, EMPTY64, -1.0, 1, index=other)
    with pytest.raises(ValueError, match="^eps must be non-negative, not NaN$"):
        call(name, EMPTY64.astype(np.float32), np.nan, 1, index=other)


X = np.random.default_rng(1).normal(size=(30, 2))
IDX = _vorq.build_vp_tree_f64(X)


@pytest.mark.parametrize("args,kwargs,exc,match", [
    ((X, -1.0, 3, "euclidean"), {}, ValueError, "^eps must be non-negative$"),
    ((X, np.nan, 3, "euclidean"), {}, ValueError, "^eps must be non-negative, not NaN$"),
    ((X, -np.nan, 3, "euclidean"), {}, ValueError, "^eps must be non-negative, not NaN$"),
    ((X, -1e-50, 3, "euclidean"), {}, ValueError, "^eps must be non-negative$"),
    ((X, 1.0, -1, "euclidean"), {}, OverflowError, None),
    ((X, 1.0, 2.0, "euclidean"), {}, TypeError, "min_points"),
    ((X, "1", 2, "euclidean"), {}, TypeError, "eps"),
    ((X, 1.0, 2, 3), {}, TypeError, "distance"),
    ((X, 1.0, 2, "precomputed"), {}, ValueError, "unknown distance 'precomputed', valid"),
    ((X, 1.0, 2, "manhattan"), {}, ValueError, "built with distance 'euclidean'"),
    ((X.astype(np.float32), 1.0, 2, "euclidean"), {}, TypeError, "ndarray"),
    ((X[:, :1], 1.0, 2, "euclidean"), {}, ValueError, "shape"),
    ((X, 1.0, 2, "euclidean", IDX), {"index": None}, TypeError, "positional"),
    ((X, 1.0, 2, "euclidean"), {"index": None}, TypeError, "SearchIndex"),
    ((X, 1.0, 2, "euclidean"), {"index": _vorq.build_vp_tree_f32(X.astype(np.float32))},
     TypeError, "float32"),
    ((X, 1.0, 2, "euclidean"), {"index": _vorq.build_linear_scan_f64(X)}, ValueError,
     "LinearScan SearchIndex cannot be used"),
])
@pytest.mark.parametrize("name", ["dbscan_f64", "parallel_dbscan_f64", "optics_f64"])
def test_argument_errors(name, args, kwargs, exc, match):
    kwargs = {"index": IDX, **kwargs}
    if len(args) == 5:
        kwargs.pop("index")
    with pytest.raises(exc, match=match):
        getattr(_vorq, name)(*args, **kwargs)


@pytest.mark.parametrize("name, family", [
    ("dbscan_f64", "DBSCAN"), ("parallel_dbscan_f64", "parallel DBSCAN"), ("optics_f64", "OPTICS")])
def test_a_plain_linear_scan_is_refused_naming_the_family_and_the_kinds_it_takes(name, family):
    with pytest.raises(ValueError) as e:
        getattr(_vorq, name)(X, 1.0, 2, "euclidean", index=_vorq.build_linear_scan_f64(X))
    assert str(e.value) == (f"argument 'index': LinearScan SearchIndex cannot be used for {family} "
                            "range search; use VPTree, CoverTree or KdTree, or a LinearScan built "
                            "with precompute")
    # Each kind named answers.
    for index in (_vorq.build_vp_tree_f64(X), _vorq.build_cover_tree_f64(X),
                  _vorq.build_kd_tree_f64(X), _vorq.build_linear_scan_f64(X, precompute=5)):
        getattr(_vorq, name)(X, 1.0, 2, "euclidean", index=index)


def test_min_points_zero_and_missing_index():
    assert (_vorq.dbscan_f64(X, 0.0, 0, "euclidean", index=IDX) == np.arange(30)).all()
    for name in ["parallel_dbscan_f64", "optics_f64"]:
        with pytest.raises(ValueError, match="^min_points must be greater than 0$"):
            getattr(_vorq, name)(X, 1.0, 0, "euclidean", index=IDX)
        with pytest.raises(TypeError, match="index"):
            getattr(_vorq, name)(X, 1.0, 2, "euclidean")
    # -1e-50 is -0.0 in float32, which is accepted.
    x32 = X.astype(np.float32)
    assert _vorq.dbscan_f32(x32, -1e-50, 1, "euclidean", index=index_for(x32)).tolist() == list(range(30))


@pytest.mark.parametrize("xi,m,match", [
    (0.0, 2, "xi must be"), (1.0, 2, "xi must be"), (-0.1, 2, "xi must be"), (1.5, 2, "xi must be"),
    (np.nan, 2, "xi must be"), (0.5, 0, "min_points must be"), (0.0, 0, "xi must be"),
])
def test_extract_xi_errors(xi, m, match):
    r = call("optics", X, 1.0, 3, "vp", index=IDX)
    with pytest.raises(ValueError, match=match):
        r.extract_xi(xi, m)


def test_extract_xi_rounds_xi_in_float32():
    r32 = call("optics", X.astype(np.float32), 1.0, 3)
    r64 = call("optics", X, 1.0, 3)
    for xi in [1e-46, 1 - 2**-26]:  # 0 and 1 in float32, inside (0, 1) in float64
        with pytest.raises(ValueError, match=r"^xi must be in \(0, 1\)$"):
            r32.extract_xi(xi, 2)
        assert r64.extract_xi(xi, 2).shape == (30,)
    with pytest.raises(TypeError, match="min_points"):
        r64.extract_xi(0.5, "2")


@pytest.mark.parametrize("name", ["dbscan", "parallel_dbscan", "optics"])
def test_ctrl_c_stops_a_single_huge_cluster(name):
    # Every point sees every other: one cluster (one connected part) that
    # would take minutes to finish.
    run = ctrl_c("x = np.random.default_rng(0).random((60_000, 2))\nidx = _vorq.build_vp_tree_f64(x)",
                 f'_vorq.{name}_f64(x, 10.0, 5, "euclidean", index=idx)',
                 f'_vorq.{name}_f64(x[:50], 0.1, 2, "euclidean", index=_vorq.build_vp_tree_f64(x[:50])) is not None')
    assert run.prompt, run
    assert run.after == "True"
