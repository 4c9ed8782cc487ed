"""HDBSCAN from the data: core distances against scikit-learn's neighbours,
Prim and SLINK against SciPy's single linkage of the dense mutual-reachability
matrix, the extractions against scikit-learn's HDBSCAN and SciPy's fcluster,
the layouts and edge cases of the hierarchy classes, and the entry errors."""

import ast

import numpy as np
import pytest
from scipy.cluster import hierarchy
from scipy.spatial import distance as sd
from sklearn.cluster import HDBSCAN
from sklearn.metrics import adjusted_rand_score, roc_auc_score
from sklearn.neighbors import NearestNeighbors

import _vorq
from conftest import ctrl_c, unconnectable_data

SEED = 20241215
DTYPES = (np.float32, np.float64)
SUFFIX = {np.float32: "f32", np.float64: "f64"}
CONSTRUCTIONS = ("hdbscan_prim", "slink_hdbscan")
INF = np.inf


def construct(name, x, min_points, metric="euclidean"):
    return getattr(_vorq, f"{name}_{SUFFIX[x.dtype.type]}")(x, min_points, metric)


def mutual_reachability_linkage(x, core, metric):
    d = sd.squareform(sd.pdist(x.astype(np.float64), metric))
    mr = np.maximum(d, np.maximum(core[:, None], core[None, :]))
    np.fill_diagonal(mr, 0)
    return hierarchy.linkage(sd.squareform(mr, checks=False), "single")


def blobs_with_noise(seed=SEED):
    rng = np.random.default_rng(seed)
    centers = np.array([[0, 0], [6, 6], [0, 8], [9, 0]], float)
    x = np.vstack([c + rng.normal(scale=0.6, size=(120, 2)) for c in centers])
    noise = rng.uniform(-4, 13, size=(40, 2))
    return np.vstack([x, noise]), np.r_[np.repeat(np.arange(4), 120), np.full(40, -1)]


def labels_of(extraction, n):
    """Node i >= 1 is label i - 1, node 0 (the top node) noise."""
    labels = np.full(n, -1)
    for i, node in enumerate(extraction["hierarchy"]["nodes"]):
        if i > 0:
            labels[node["members"]] = i - 1
    return labels


# ------------------------------------------------------------ constructions

@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("metric,scipy_metric", [("euclidean", "euclidean"),
                                                 ("manhattan", "cityblock")])
@pytest.mark.parametrize("min_points", [1, 4, 9])
def test_constructions_give_mutual_reachability_single_link(dtype, metric, scipy_metric,
                                                            min_points):
    x = np.random.default_rng(SEED).normal(size=(120, 3)).astype(dtype)
    want_core = NearestNeighbors(n_neighbors=min_points, metric=scipy_metric).fit(
        x.astype(np.float64)).kneighbors(x.astype(np.float64))[0][:, -1]
    rtol = 1e-5 if dtype == np.float32 else 1e-12
    z = mutual_reachability_linkage(x, want_core, scipy_metric)
    for name in CONSTRUCTIONS:
        h = construct(name, x, min_points, metric)
        assert h.core_distances().dtype == dtype
        np.testing.assert_allclose(h.core_distances(), want_core, rtol=rtol)
        got = h.to_scipy_linkage()
        assert got.dtype == dtype and got.shape == (119, 4) and got[-1, 3] == 120
        np.testing.assert_allclose(got[:, 2], np.sort(z[:, 2]), rtol=rtol)
        np.testing.assert_allclose(hierarchy.cophenet(got.astype(np.float64)),
                                   hierarchy.cophenet(z), rtol=rtol)


@pytest.mark.parametrize("dtype", DTYPES)
def test_prim_and_slink_agree_row_by_row_in_general_position(dtype):
    x = np.random.default_rng(SEED).normal(size=(90, 2)).astype(dtype)
    for min_points in (1, 2):
        a = construct("hdbscan_prim", x, min_points).to_scipy_linkage()
        b = construct("slink_hdbscan", x, min_points).to_scipy_linkage()
        np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("name", CONSTRUCTIONS)
def test_worked_examples_and_edge_cases(name, dtype):
    x = np.array([[0.0], [1.0], [3.0], [4.0]], dtype)
    h = construct(name, x, 1)
    assert h.to_scipy_linkage().tolist() == [[0, 1, 1, 2], [2, 3, 1, 2], [4, 5, 2, 4]]
    assert h.core_distances().tolist() == [0, 0, 0, 0]
    # Core distances: three duplicates, the farthest point at min_points = n.
    assert construct(name, np.zeros((3, 2), dtype), 3).core_distances().tolist() == [0, 0, 0]
    assert construct(name, x, 4).core_distances().tolist() == [4, 3, 3, 4]
    # One point; more min_points than points: n - 1 merges at +inf.
    one = construct(name, x[:1], 2)
    assert one.core_distances().tolist() == [INF] and one.to_scipy_linkage().shape == (0, 4)
    far = construct(name, x, 5).to_scipy_linkage()
    assert far.shape == (3, 4) and np.all(far[:, 2] == INF) and far[-1, 3] == 4
    e = construct(name, x, 5).extract_hdbscan(2, False)
    assert np.all(np.isnan(e["glosh"]))


@pytest.mark.parametrize("name", CONSTRUCTIONS)
@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("metric,min_points", [("euclidean", 5), ("chebyshev", 1), ("chebyshev", 5)])
def test_a_nan_row_joins_at_infinity_and_changes_no_finite_row(name, dtype, metric, min_points):
    # Its core distance is NaN; ignoring a NaN operand made each of its
    # mutual reachabilities the other point's core distance, and the row a
    # hub that bridged the two blobs. A metric that skipped NaN coordinates
    # put the row at 0 from every row, so everything merged at 0.
    rng = np.random.default_rng(SEED)
    two = np.vstack([rng.standard_normal((50, 2)), rng.standard_normal((50, 2)) + 20]).astype(dtype)
    with_nan = np.vstack([two, np.full((1, 2), np.nan, dtype)])
    clean = construct(name, two, min_points, metric)
    h = construct(name, with_nan, min_points, metric)
    heights = h.to_scipy_linkage()[:, 2]
    assert heights[-1] == INF
    np.testing.assert_array_equal(heights[:-1], clean.to_scipy_linkage()[:, 2])
    assert heights[-2] > 15  # the blobs stay apart
    got = labels_of(h.extract_hdbscan(10, False), len(with_nan))
    want = labels_of(clean.extract_hdbscan(10, False), len(two))
    assert got[-1] == -1 and len(set(want)) == 2
    np.testing.assert_array_equal(got[:-1], want)
    # The top node holds the noise alone: every point is a member of one node.
    for hierarchical in (False, True):
        nodes = h.extract_hdbscan(10, hierarchical)["hierarchy"]["nodes"]
        members = np.concatenate([node["members"] for node in nodes])
        np.testing.assert_array_equal(np.sort(members), np.arange(len(with_nan)))
    # As over a search index, which never meets a NaN distance.
    index = getattr(_vorq, f"build_vp_tree_{SUFFIX[dtype]}")(with_nan, metric, seed=1)
    over = getattr(_vorq, f"heap_of_searchers_hdbscan_{SUFFIX[dtype]}")(with_nan, min_points,
                                                                        distance=metric, index=index)
    np.testing.assert_array_equal(labels_of(over.extract_hdbscan(10, False), len(with_nan)), got)


# ------------------------------------------------------------ extraction

@pytest.mark.parametrize("name", CONSTRUCTIONS)
@pytest.mark.parametrize("min_points,min_cluster_size", [(5, 15), (10, 30)])
def test_extract_hdbscan_finds_scikit_learns_clusters(name, min_points, min_cluster_size):
    x, truth = blobs_with_noise()
    want = HDBSCAN(min_samples=min_points, min_cluster_size=min_cluster_size, copy=True).fit(x).labels_
    h = construct(name, x, min_points)
    e = h.extract_hdbscan(min_cluster_size, False)
    got = labels_of(e, len(x))
    assert got.max() == want.max() == 3
    assert adjusted_rand_score(want, got) >= 0.95
    # GLOSH ranks the uniform noise first.
    assert roc_auc_score(truth == -1, e["glosh"]) >= 0.9
    assert np.all((e["glosh"] >= 0) & (e["glosh"] <= 1))
    # Hierarchical mode: the same nodes, the clusters under the top node.
    eh = h.extract_hdbscan(min_cluster_size, True)
    k = len(e["hierarchy"]["nodes"])
    assert e["hierarchy"]["roots"].tolist() == list(range(k))
    assert eh["hierarchy"]["roots"].tolist() == [0]
    assert eh["hierarchy"]["nodes"][0]["children"].tolist() == list(range(1, k))
    for a, b in zip(e["hierarchy"]["nodes"], eh["hierarchy"]["nodes"]):
        assert a["distance"] == b["distance"]
        np.testing.assert_array_equal(a["members"], b["members"])
        assert a["children"].size == 0
    np.testing.assert_array_equal(e["glosh"], eh["glosh"])


def test_glosh_cases():
    # Two tight pairs far apart; point 4 joins the first pair as a fragment.
    x = np.array([[0.0], [0.1], [10.0], [10.1], [4.0]])
    h = construct("hdbscan_prim", x, 2)
    e = h.extract_hdbscan(2, False)
    assert sorted(sorted(n["members"].tolist()) for n in e["hierarchy"]["nodes"]) == \
        [[], [0, 1, 4], [2, 3]]
    core = h.core_distances()
    # The first pair's f is its smallest distance, 0.1: members whose core
    # distance does not exceed it score 0, point 4 scores 1 - f / core.
    assert e["glosh"][:4].tolist() == [0, 0, 0, 0]
    assert e["glosh"][4] == pytest.approx(1 - 0.1 / core[4])
    # f = 0: a positive core distance scores 1, a zero one 0.
    x = np.array([[0.0], [0.0], [0.0], [3.0]])
    e = construct("hdbscan_prim", x, 2).extract_hdbscan(2, False)
    assert e["glosh"].tolist() == [0, 0, 0, 1]


# Every HDBSCAN form: from the data, or over each tree kind.
INDEX_FORMS = ("buffered_search", "lazy_buffered_search", "restarting_search",
               "boruvka_searchers", "heap_of_searchers")
HDBSCAN_FORMS = [(name, None) for name in CONSTRUCTIONS] + [
    (name, tree) for name in INDEX_FORMS for tree in ("vp_tree", "cover_tree")]


def construct_form(name, tree, x, min_points):
    if tree is None:
        return construct(name, x, min_points)
    sfx = SUFFIX[x.dtype.type]
    index = getattr(_vorq, f"build_{tree}_{sfx}")(x, "euclidean")
    f = getattr(_vorq, f"{name}_hdbscan_{sfx}")
    slack = (3,) if "buffered" in name else ()
    return f(x, min_points, *slack, distance="euclidean", index=index)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("name,tree", HDBSCAN_FORMS)
def test_glosh_scores_a_nan_row_as_the_top_outlier(name, tree, dtype):
    # Its core distance is NaN, which made h NaN and the score 0, that of a
    # point deep inside a cluster, while the hierarchy joins it at +inf.
    rng = np.random.default_rng(SEED)
    blobs = np.vstack([rng.normal(size=(100, 2)), rng.normal(size=(100, 2)) + [8, 0]])
    x = np.vstack([blobs, [[np.nan, 0], [30, 30]]]).astype(dtype)
    nan_row, far = 200, 201
    h = construct_form(name, tree, x, 5)
    without = construct_form(name, tree, np.delete(x, nan_row, axis=0), 5)
    assert np.isnan(h.core_distances()[nan_row])
    for min_cluster_size in (2, 5, 20):
        e = h.extract_hdbscan(min_cluster_size, False)
        glosh = e["glosh"]
        assert labels_of(e, len(x))[nan_row] == -1
        assert glosh[nan_row] == 1 and glosh.dtype == dtype
        assert 0.9 < glosh[far] < 1 and np.all(np.delete(glosh, nan_row) < 1)
        # Every finite row keeps the score it has without the NaN row.
        want = without.extract_hdbscan(min_cluster_size, False)["glosh"]
        np.testing.assert_array_equal(np.delete(glosh, nan_row), want)
        np.testing.assert_array_equal(h.extract_hdbscan(min_cluster_size, True)["glosh"], glosh)
    # More min_points than points: every other core distance +inf and score
    # NaN; the NaN row keeps NaN and 1.
    h = construct_form(name, tree, x, len(x) + 1)
    core = h.core_distances()
    assert np.isnan(core[nan_row]) and np.all(np.delete(core, nan_row) == INF)
    glosh = h.extract_hdbscan(5, False)["glosh"]
    assert glosh[nan_row] == 1 and np.all(np.isnan(np.delete(glosh, nan_row)))


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("name,tree", HDBSCAN_FORMS)
def test_a_nan_row_is_infinitely_far_for_the_other_rows_core_distances(name, tree, dtype):
    # With fewer finite rows than min_points, a finite row's min_points-th
    # neighbour was the NaN row: its core distance became NaN and every
    # point scored 1 (the index forms also joined the finite rows at finite
    # heights). Without the NaN row those rows have core distance +inf and
    # score NaN, so they must here too; only the NaN row scores 1.
    x = np.array([[0, 0], [.1, 0], [0, .1], [5, 5], [5.1, 5], [np.nan, np.nan]], dtype)
    h = construct_form(name, tree, x, 6)
    alone = construct_form(name, tree, x[:5], 6)
    np.testing.assert_array_equal(h.core_distances(), [INF] * 5 + [np.nan])
    assert np.all(h.to_scipy_linkage()[:, 2] == INF)
    glosh = h.extract_hdbscan(2, False)["glosh"]
    assert glosh[5] == 1
    np.testing.assert_array_equal(glosh[:5], alone.extract_hdbscan(2, False)["glosh"])
    assert np.all(np.isnan(glosh[:5]))

    # 80 finite rows and a NaN row among them or at an end: at every
    # min_points and min_cluster_size the finite rows keep the bits they have
    # alone, core distances, heights, scores and labels, and the NaN row is
    # noise scoring 1 (min_points 81 = n is the case above, 82 > n makes
    # every other core +inf; from min_cluster_size 81 on, the NaN row's join
    # at +inf must not close the only group nor score the rest NaN).
    rng = np.random.default_rng(SEED)
    finite = np.vstack([rng.normal(size=(40, 2)), rng.normal(size=(40, 2)) + [6, 0]]).astype(dtype)
    for at in (40, 80):
        x = np.insert(finite, at, np.nan, axis=0)
        for min_points in (1, 5, 80, 81, 82):
            h = construct_form(name, tree, x, min_points)
            alone = construct_form(name, tree, finite, min_points)
            where = f"NaN row {at}, min_points {min_points}"
            core = h.core_distances()
            np.testing.assert_array_equal(np.delete(core, at), alone.core_distances(), where)
            assert np.isnan(core[at]), where
            heights = np.sort(h.to_scipy_linkage()[:, 2])
            assert heights[-1] == INF, where
            np.testing.assert_array_equal(heights[:-1], np.sort(alone.to_scipy_linkage()[:, 2]),
                                          where)
            for min_cluster_size in (1, 2, 5, 20, 80, 81, 82, 200):
                for hierarchical in (False, True):
                    e = h.extract_hdbscan(min_cluster_size, hierarchical)
                    want = alone.extract_hdbscan(min_cluster_size, hierarchical)
                    case = f"{where}, min_cluster_size {min_cluster_size}"
                    np.testing.assert_array_equal(np.delete(e["glosh"], at), want["glosh"], case)
                    assert e["glosh"][at] == 1, case
                    labels = labels_of(e, len(x))
                    np.testing.assert_array_equal(np.delete(labels, at),
                                                  labels_of(want, len(finite)), case)
                    assert labels[at] == -1, case


@pytest.mark.parametrize("dtype", DTYPES)
def test_every_form_joins_at_infinity_in_one_order(dtype):
    # SLINK joined what nothing finite connects (NaN rows, rows holding
    # +-inf, distances that overflow) in the order of its pointers, every
    # other form in the order of the clusters' smallest rows: on the
    # overflowing rows its labels were [1 0 1 1 1 1 0] with GLOSH NaN for
    # rows 1 and 6, everyone else's all noise scoring 1.
    for case, x in unconnectable_data(dtype):
        for min_points in (1, 3):
            want = construct("slink_hdbscan", x, min_points)
            extractions = {(size, hierarchical): want.extract_hdbscan(size, hierarchical)
                           for size in (2, 3) for hierarchical in (False, True)}
            for name, tree in HDBSCAN_FORMS:
                if name == "slink_hdbscan":
                    continue
                h = construct_form(name, tree, x, min_points)
                where = f"{case}, min_points {min_points}: {name} over {tree}"
                np.testing.assert_array_equal(h.to_scipy_linkage(), want.to_scipy_linkage(), where)
                np.testing.assert_array_equal(h.core_distances(), want.core_distances(), where)
                for (size, hierarchical), e in extractions.items():
                    got = h.extract_hdbscan(size, hierarchical)
                    at = f"{where}, min_cluster_size {size}, hierarchical {hierarchical}"
                    np.testing.assert_array_equal(labels_of(got, len(x)), labels_of(e, len(x)), at)
                    np.testing.assert_array_equal(got["glosh"], e["glosh"], at)


def test_extract_layouts_and_edge_cases():
    one = construct("hdbscan_prim", np.zeros((1, 2)), 1)
    e = one.extract_hdbscan(3, True)
    assert e["hierarchy"]["nodes"] == [] and e["hierarchy"]["roots"].dtype == np.int64
    assert e["hierarchy"]["roots"].size == 0 and e["glosh"].tolist() == [0.0]
    s = one.extract_simplified(1)
    assert list(s) == ["nodes", "roots"] and s["nodes"] == [] and s["roots"].size == 0
    assert one.extract_clusters_with_noise(4, 9).tolist() == [0]

    x = np.array([[0.0], [1.0], [3.0], [4.0]], np.float32)
    h = construct("hdbscan_prim", x, 1)
    # More min_cluster_size than points: one node with every point.
    e = h.extract_hdbscan(9, False)
    assert list(e) == ["hierarchy", "glosh"] and e["glosh"].dtype == np.float32
    [node] = e["hierarchy"]["nodes"]
    assert list(node) == ["distance", "members", "children"]
    assert sorted(node["members"].tolist()) == [0, 1, 2, 3] and node["distance"] == 2.0
    assert e["glosh"].tolist() == [0, 0, 0, 0]
    s = h.extract_simplified(9)
    assert len(s["nodes"]) == 1 and s["roots"].tolist() == [0]
    # The second child's members come first when two fragments meet.
    assert s["nodes"][0]["members"].tolist() == [2, 3, 0, 1]
    assert h.extract_clusters_with_noise(2, 9).tolist() == [-1] * 4
    # min_cluster_size 1: every merge closes two nodes, 2n - 1 nodes.
    s = h.extract_simplified(1)
    assert len(s["nodes"]) == 7 and s["roots"].tolist() == [6]
    # Two points close first then second; two clusters close second child first.
    assert [n["members"].tolist() for n in s["nodes"][:4]] == [[0], [1], [2], [3]]
    assert [n["children"].tolist() for n in s["nodes"][4:]] == [[2, 3], [0, 1], [4, 5]]
    # Ten points, min_cluster_size 2, 8 clusters wanted: no merge applied.
    ten = construct("hdbscan_prim", np.arange(10.0)[:, None] ** 1.5, 1)
    assert ten.extract_clusters_with_noise(8, 2).tolist() == [-1] * 10


@pytest.mark.parametrize("k", [1, 2, 3, 7, 40])
def test_clusters_with_noise_min_size_one_is_maxclust(k):
    x = np.random.default_rng(SEED).normal(size=(40, 2))
    h = construct("slink_hdbscan", x, 1)
    want = hierarchy.fcluster(h.to_scipy_linkage(), k, "maxclust")
    got = h.extract_clusters_with_noise(k, 1)
    assert len(set(got)) == len(set(want)) == k
    assert len(set(zip(got, want))) == k


def test_clusters_with_noise_on_blobs():
    x, truth = blobs_with_noise()
    h = construct("hdbscan_prim", x, 5)
    got = h.extract_clusters_with_noise(4, 40)
    assert sorted(set(got)) == [-1, 0, 1, 2, 3]
    inside = truth >= 0
    assert adjusted_rand_score(truth[inside], got[inside]) >= 0.95


def test_a_long_chain_extracts_without_recursion():
    # Gaps that grow along the line: every merge adds one point to one chain,
    # so the cluster tree is n - 1 deep with min_cluster_size 1.
    n = 6_000
    x = np.cumsum(1.0 + np.arange(n) * 1e-4)[:, None]
    h = construct("slink_hdbscan", x, 1)
    e = h.extract_hdbscan(1, True)
    assert sum(len(node["members"]) for node in e["hierarchy"]["nodes"]) == n
    s = h.extract_simplified(1)
    assert len(s["nodes"]) == 2 * n - 1
    assert len(set(h.extract_clusters_with_noise(5, 1).tolist())) == 5


# ------------------------------------------------------------ entry

X = np.array([[0.0, 1.0], [1.0, 0.0], [2.0, 2.0]])
P = _vorq.hdbscan_prim_f64
H = P(X, 2, "euclidean")

ERRORS = [
    (lambda: P(X.astype(np.float32), 2, "euclidean"), TypeError, "argument 'data'"),
    (lambda: P(X.tolist(), 2, "euclidean"), TypeError, "argument 'data'"),
    (lambda: P(X, 2.0, "euclidean"), TypeError, "argument 'min_points'"),
    (lambda: P(X, -1, "euclidean"), OverflowError, ""),
    (lambda: P(X, 2, 3), TypeError, "argument 'distance'"),
    (lambda: P(X, 2, "precomputed"), ValueError, "unknown distance 'precomputed'"),
    (lambda: P(X[:0], 0, "euclidean"), ValueError, "number of points must be positive"),
    (lambda: P(X, 0, "euclidean"), ValueError, "min_points must be greater than 0"),
    (lambda: _vorq.slink_hdbscan_f32(X, 2, "euclidean"), TypeError, "argument 'data'"),
    (lambda: H.extract_hdbscan(0, False), ValueError, "min_cluster_size must be positive"),
    (lambda: H.extract_hdbscan(2, "yes"), TypeError, "hierarchical"),
    (lambda: H.extract_simplified(0), ValueError, "min_cluster_size must be positive"),
    (lambda: H.extract_clusters_with_noise(0, 0), ValueError, "num_clusters must be positive"),
    (lambda: H.extract_clusters_with_noise(2, 0), ValueError, "min_cluster_size must be positive"),
    (lambda: H.extract_clusters_with_noise(2, -1), OverflowError, ""),
    (lambda: _vorq.HdbscanHierarchyF64(), TypeError, ""),
]


@pytest.mark.parametrize("call,exc,text", ERRORS)
def test_entry_errors(call, exc, text):
    with pytest.raises(exc) as info:
        call()
    assert text in str(info.value)


def test_keywords_and_signatures():
    h = P(data=X, min_points=2, distance="EUCLIDEAN")
    np.testing.assert_array_equal(h.to_scipy_linkage(), H.to_scipy_linkage())
    assert P.__text_signature__ == "(data, min_points, distance)"
    assert H.extract_clusters_with_noise(num_clusters=1, min_cluster_size=2).tolist() == [0, 0, 0]
    a, b = H.core_distances(), H.core_distances()
    a[0] = 99
    assert b[0] != 99 and H.core_distances()[0] != 99


@pytest.mark.parametrize("name", CONSTRUCTIONS)
def test_ctrl_c_raises_keyboard_interrupt_and_the_next_call_works(name):
    run = ctrl_c("x = np.random.default_rng(0).random((80_000, 8))", f'_vorq.{name}_f64(x, 5, "euclidean")',
                 f'_vorq.{name}_f64(x[:30], 3, "euclidean").to_scipy_linkage().shape == (29, 4)')
    assert run.stopped and run.error == "", run
    assert run.prompt, run
    assert run.after == "True"
