"""The README and the documents under docs/ describe the module as it is:
the reference's list of families matches `_vorq.__all__`, every `_vorq.NAME`
they mention exists, the usage example and the worked examples run as
written, and the examples their texts quote hold."""
import pathlib
import re
import textwrap

import numpy as np
import pytest

import _vorq
import hash_tables
import text_figures

ROOT = pathlib.Path(__file__).parent.parent
README = (ROOT / "README.md").read_text()
# The per-family reference the README links to.
REFERENCE = (ROOT / "docs" / "reference.md").read_text()
# The measurement notes the README's caveats link to.
DOCS = "\n".join(p.read_text() for p in sorted((ROOT / "docs").glob("*.md")))
TEXT = README + "\n" + DOCS


def section(start, end, text=README):
    return text[text.index(start):text.index(end, text.index(start))]


def code_blocks(start, end, text=README):
    """The indented code blocks of a section, dedented."""
    blocks = re.findall(r"((?:^ {4}.*\n|^\n)+)", section(start, end, text), flags=re.M)
    return [textwrap.dedent(b) for b in blocks if b.strip()]


def run(code):
    namespace = {}
    exec(compile(code, "README.md", "exec"), namespace)
    return namespace


@pytest.fixture(scope="module")
def worked_examples():
    # The worked examples run in order, as one script.
    return run("\n".join(code_blocks("## Worked examples", "## Layout")))


def families(names):
    return {re.sub(r"_[fi](32|64)$", "", n) for n in names}


def test_family_list_matches_the_registered_names():
    listed = set(re.findall(r"`([A-Za-z_]\w*)`",
                            section("## The families", "`help()` and `inspect.signature` show", REFERENCE)))
    registered = families(_vorq.__all__)
    methods = {m for n in _vorq.__all__ if isinstance(getattr(_vorq, n), type)
               for m in dir(getattr(_vorq, n)) if not m.startswith("__")}
    assert registered - listed == set(), "registered but not in the reference"
    assert listed - registered - methods - {"_f32", "_f64", "_i32", "_i64"} == set(), "in the reference but not registered"


def test_every_module_attribute_named_exists():
    named = set(re.findall(r"_vorq\.([A-Za-z_]\w*)", TEXT))
    assert named and {n for n in named if not hasattr(_vorq, n)} == set()


def test_usage_example_runs_as_written():
    code = [b for b in code_blocks("## Calling the module", "## The families", REFERENCE) if "import" in b]
    assert len(code) == 1
    namespace = run(code[0])
    assert namespace["ids"].shape == (10_000, 10)
    assert namespace["centers"].shape == (5, 8)


def test_reference_condensed_order_block_runs_alone():
    # A reader copies the block by itself: it must define what it uses.
    blocks = code_blocks("## Condensed orders", "\0", REFERENCE + "\0")
    assert len(blocks) == 1
    ns = run(blocks[0])
    from scipy.spatial.distance import pdist
    np.testing.assert_allclose(ns["scipy_order"], pdist(ns["sample"]))
    np.testing.assert_array_equal(ns["back"], ns["ours"])


def test_worked_examples_run_in_order(worked_examples):
    ns = worked_examples
    n = len(ns["blobs"])
    assert ns["centers"].shape == (4, 20) and ns["soft"].shape == (n, 3)
    assert len(ns["covariances"]) == 3 and ns["covariances"][0].shape == (2, 2)
    assert ns["hdbscan_labels"].shape == (n,) and ns["hdbscan_labels"].max() >= 1
    np.testing.assert_array_equal(ns["back"], ns["ours"])
    from scipy.spatial.distance import pdist
    np.testing.assert_allclose(ns["scipy_order"], pdist(ns["sample"]))
    assert 0.0 <= ns["auroc"] <= 1.0 and ns["adjusted_rand"] > 0.5


def test_worked_example_kmeans_finds_the_three_blobs(worked_examples):
    # The example's start, and the trimmed and fuzzy runs that share it,
    # must find the three blobs (a seed that merges two of them would
    # teach the wrong picture); the loop over seeds keeps the least cost.
    from sklearn.cluster import KMeans
    from sklearn.metrics import adjusted_rand_score
    ns = worked_examples
    blobs, params, truth = ns["blobs"], ns["params"], np.repeat([0, 1, 2], 300)
    least = KMeans(3, n_init=10, random_state=0).fit(blobs).inertia_
    _, labels, _, value_a, _ = _vorq.lloyd_f64(blobs, params)
    assert adjusted_rand_score(truth, labels) == 1 and value_a == pytest.approx(least, rel=1e-9)
    assert adjusted_rand_score(truth, _vorq.tkmeans_f64(blobs, params, 0.05)[1]) > 0.99
    assert adjusted_rand_score(truth, _vorq.fuzzy_lloyd_f64(blobs, params, 2.0)[2]) == 1
    assert ns["value_a"] == pytest.approx(least, rel=1e-9)


def test_geographic_recipe_gives_haversine_dbscan_labels(worked_examples):
    # Unit vectors under "arccosine" with eps = distance / radius must label
    # the points as DBSCAN with the haversine distance does: the same
    # clusters, numbered alike, and the same noise.
    from sklearn.cluster import DBSCAN
    ns = worked_examples
    points = np.column_stack([ns["lat"], ns["lon"]])
    expected = DBSCAN(eps=ns["eps"], min_samples=5, metric="haversine").fit(points).labels_
    assert (expected == -1).any() and expected.max() >= 1  # noise and two clusters at least
    np.testing.assert_array_equal(ns["geo_labels"], expected)


def test_quick_start_runs_as_written():
    code = code_blocks("## Quick start", "## Choosing a family")
    assert len(code) == 1
    ns = run(code[0])
    # It clusters, searches and scores what it says: three clusters of 200
    # rows, the query rows are their own nearest neighbours.
    assert ns["centers"].shape == (3, 2) and sorted(np.bincount(ns["labels"])) == [200, 200, 200]
    np.testing.assert_array_equal(ns["ids"][:, 0], [0, 1, 2])
    assert set(ns["db_labels"]) == {-1, 0, 1, 2} and ns["scores"].shape == (600,)
    assert ns["meta"]["ascending"] is False


def test_calling_lines_run_as_written():
    # Each family's calling line runs on small data with the names the
    # section gives (x, tree, p) and ones a reader would pick.
    rows = re.findall(r"^\| [^|]+ \| (.+) \|$", section("## Calling each family", "## Worked examples"), flags=re.M)
    calls = [c for row in rows[1:] for c in re.findall(r"`([^`]+)`", row) if "_vorq." in c]
    assert len(calls) >= 20
    import scipy.sparse
    rng = np.random.default_rng(0)
    x = np.vstack([rng.normal(c, 1.0, (40, 2)) for c in (0, 6, 12)])
    unit_rows = x / np.linalg.norm(x, axis=1, keepdims=True)
    namespace = {"_vorq": _vorq, "np": np, "x": x, "tree": _vorq.build_vp_tree_f64(x, "euclidean"),
                 "p": _vorq.KMeansParams(k=3, seed=1), "m": 2.0, "power": 2.0, "alpha": 0.1,
                 "unit_rows": unit_rows, "csr": scipy.sparse.csr_matrix(unit_rows), "k": 3, "delta": 1e-6,
                 "miniter": 1, "maxiter": 20, "hard": False, "prior": 0.0, "return_soft": False,
                 "min_log_likelihood": -np.inf, "noise_ratio": 0.0, "variant": "", "seed": 1, "queries": x[:2],
                 "eps": 1.0, "min_points": 5, "min_cluster_size": 10,
                 "condensed": _vorq._compute_pairwise_distances_condensed_f64(x, "euclidean"),
                 "start_medoids": np.array([0, 40, 80], dtype=np.uint64), "max_iter": 10,
                 "a": np.repeat(np.arange(3), 40), "b": np.repeat(np.arange(3), 40),
                 "labels": np.repeat(np.arange(3), 40), "scores": rng.random(120),
                 "truth": (np.arange(120) < 5).astype(np.uint8)}
    from scipy.cluster.hierarchy import linkage
    namespace["z1"], namespace["z2"] = linkage(x, "single"), linkage(x, "average")
    for call in calls:
        exec(call, namespace)


def test_hdbscan_row_order_example_holds():
    # The measurement notes' example of GLOSH scores decided by the order of rows
    # whose merges tie; copied from the text so that a change to either
    # shows.
    assert "scores rows 0 and 3 0.0, where the original order scores them 0.0576" in " ".join(TEXT.split())
    x = np.array([[.77121936, 1.150088], [.73549421, 1.44796475], [5.00330857, 3.5769702],
                  [4.94261484, 5.48261705], [5.41518843, 4.39920874]])
    p = [0, 1, 2, 4, 3]
    permuted = _vorq.hdbscan_prim_f64(x[p], 5, "euclidean").extract_hdbscan(2, False)["glosh"][np.argsort(p)]
    original = _vorq.hdbscan_prim_f64(x, 5, "euclidean").extract_hdbscan(2, False)["glosh"]
    assert permuted[[0, 3]].tolist() == [0.0, 0.0]
    np.testing.assert_allclose(original[[0, 3]], 0.0576, atol=5e-5)
    np.testing.assert_array_equal(np.delete(permuted, [0, 3]), np.delete(original, [0, 3]))


def test_metric_names_and_aliases_listed_are_accepted():
    # Every name and alias the README lists computes its metric, in upper
    # and lower case alike.
    text = " ".join(section("- Distances:", "There is no haversine", REFERENCE).split())
    listed = re.findall(r"([a-z_]+)(?: \(([a-z0-9_, ]+)\))?[,.]", text.split("brackets):")[1])
    assert len(listed) == 15
    x = np.abs(np.random.default_rng(0).standard_normal((6, 4))) + 0.1
    for name, aliases in listed:
        expected = _vorq._compute_pairwise_distances_f64(x, name)
        for alias in [name] + [a.strip() for a in aliases.split(",") if a.strip()]:
            for spelling in (alias, alias.upper(), alias.title()):
                np.testing.assert_array_equal(
                    _vorq._compute_pairwise_distances_f64(x, spelling), expected, err_msg=spelling)


def nan_row_clusters_with_noise():
    y = np.array([[0, 0], [0.1, 0], [5, 5], [5.1, 5], [5.2, 5.1], [np.nan, 0]])
    with_nan = _vorq.hdbscan_prim_f64(y, 2, "euclidean")
    assert with_nan.extract_clusters_with_noise(2, 1).tolist() == [0, 0, 0, 0, 0, 1]
    without = _vorq.hdbscan_prim_f64(y[:5], 2, "euclidean")
    assert without.extract_clusters_with_noise(2, 1).tolist() == [1, 1, 0, 0, 0]
    top = with_nan.extract_simplified(2)["nodes"][-1]
    assert top["distance"] == np.inf and top["members"].tolist() == [5]


def squares_overflow_and_underflow():
    f32 = _vorq._compute_pairwise_distances_f32
    for metric in ("euclidean", "sqeuclidean", "chi", "chi_squared"):
        assert f32(np.array([[1e20], [0]], np.float32), metric)[0, 1] == np.inf, metric
    assert f32(np.array([[1e-23], [0]], np.float32), "euclidean")[0, 1] == 0


def sums_overflow():
    x = np.vstack([np.full(8, 5e37), np.full(8, 2.5e37)]).astype(np.float32)
    assert _vorq._compute_pairwise_distances_f32(x, "braycurtis")[0, 1] == 0
    assert _vorq._compute_pairwise_distances_f32(x, "histogram_intersection")[0, 1] == 1
    np.testing.assert_allclose(_vorq._compute_pairwise_distances_f64(x.astype(np.float64), "braycurtis")[0, 1], 1 / 3)


def cosine_copies_at_eps_0():
    x = np.random.default_rng(0).standard_normal((50, 7))
    y = np.vstack([x, x])
    noise = {m: np.mean(_vorq.dbscan_f64(y, 0.0, 2, m, index=_vorq.build_vp_tree_f64(y, m)) == -1)
             for m in ("cosine", "arccosine")}
    assert noise == {"cosine": 0.3, "arccosine": 0.0}


def arccosine_errors():
    # Bits of the 256-bit bodies with FMA, which the README's figures come from.
    if hash_tables.kernel_path(hash_tables._cpu_flags()) != "avx+fma":
        pytest.skip("arccosine_errors: the quoted bits are those of the AVX+FMA bodies")
    f64 = _vorq._compute_pairwise_distances_f64
    i = np.arange(1024)
    b = 0.25 + np.floor(3.6 * ((i * 0.6180339887498949) % 1.0) * 2.0**44) * 2.0**-44 + 2.0**-45 + 2.0**-51
    assert f64(np.vstack([np.ones(1024), b]), "arccosine")[0, 1] == 0.4697955354744282
    pairs = {0.45522202912152115: [[0.76194619307744, 0.7441129042742405],
                                   [3.3217185646833047, 9.330474913897813]],
             5.7893233454921315e-11: [[9.718287959148287e-32, 7.473216036201891e-31],
                                      [3.655093838662286e+29, 2.81071172372153e+30]]}
    for value, x in pairs.items():
        assert f64(np.array(x), "arccosine")[0, 1] == value
    # The worst pairs measured, on both paths and below the rows' rounding.
    near = [[float.fromhex("0x1.5f8a7af8514eap+0"), float.fromhex("-0x1.2bc87d57a2e5bp-3")],
            [float.fromhex("0x1.a4d727afadc01p-1"), float.fromhex("-0x1.7910ee57e6076p-3")]]
    assert f64(np.array(near), "arccosine")[0, 1] == 0.11416342211380623
    floor = [[2, 51, 11, 43, 11, 2.2191529902145295e-168], [14, 357, 77, 301, 77, 1.2321267348653806e-167]]
    assert round(f64(np.array(floor), "arccosine")[0, 1], 34) == 5.65e-32
    f32 = _vorq._compute_pairwise_distances_f32
    assert f32(np.array([[0.98009473, 0.5879454], [2.0096848, 0.18005848]], np.float32),
               "arccosine")[0, 1] == np.float32(0.45097908)
    assert f32(np.array([[-0.5569834, -0.43697813], [-0.24301052, -0.5047822]], np.float32),
               "arccosine")[0, 1] == np.float32(0.4568798)


def cosine_magnitudes():
    x = np.array([[1e20, 2e20], [1, 1]], np.float32)
    assert _vorq._compute_pairwise_distances_f32(x, "arccosine")[0, 1] == np.float32(0.32175055)
    assert _vorq._compute_pairwise_distances_f32(x, "cosine")[0, 1] == np.float32(0.051316738)
    f64 = _vorq._compute_pairwise_distances_f64
    assert f64(np.array([[1e-170, 0], [0, 1]]), "arccosine")[0, 1] == np.pi / 2
    assert f64(np.array([[5e-324, 1e-323], [1e-323, 5e-324]]), "arccosine")[0, 1] == 0.6435011087932847


def cosine_zero_row():
    from sklearn.cluster import DBSCAN
    rng = np.random.default_rng(0)
    X = np.vstack([rng.normal([10, 0, 0], .5, (100, 3)), rng.normal([0, 10, 0], .5, (100, 3)),
                   np.zeros((1, 3))])
    want = np.repeat([0, 1, -1], [100, 100, 1])
    np.testing.assert_array_equal(DBSCAN(eps=0.01, min_samples=5, metric="cosine").fit_predict(X), want)
    for build, kw in ((_vorq.build_vp_tree_f64, {}), (_vorq.build_cover_tree_f64, {}),
                      (_vorq.build_linear_scan_f64, {"precompute": 5})):
        labels = _vorq.dbscan_f64(X, 0.01, 5, "cosine", index=build(X, "cosine", **kw))
        np.testing.assert_array_equal(labels, want)

    def clusters(h):
        nodes = h.extract_hdbscan(5, False)["hierarchy"]["nodes"][1:]
        return sorted(len(node["members"]) for node in nodes), any(200 in node["members"] for node in nodes)
    hierarchies = [_vorq.hdbscan_prim_f64(X, 5, "cosine"), _vorq.slink_hdbscan_f64(X, 5, "cosine")]
    for build in (_vorq.build_vp_tree_f64, _vorq.build_cover_tree_f64):
        hierarchies.append(_vorq.boruvka_searchers_hdbscan_f64(X, 5, distance="arccosine",
                                                               index=build(X, "arccosine")))
    for h in hierarchies:
        assert clusters(h) == ([100, 100], False)
    edge = _vorq._compute_pairwise_distances_f64(np.array([[0, 0], [0, 0], [3, 4], [np.inf, 0]]), "arccosine")
    assert edge[0, 1] == 0 and edge[0, 2] == np.pi / 2 and np.isnan(edge[0, 3])



def cosine_zero_rows_cluster():
    # Six zero rows are copies of each other: a cluster of their own, where
    # scikit-learn, whose zero rows are 1 apart, labels them noise.
    from sklearn.cluster import DBSCAN, HDBSCAN
    rng = np.random.default_rng(0)
    Z = np.vstack([rng.normal([10, 0, 0], .5, (100, 3)), rng.normal([0, 10, 0], .5, (100, 3)),
                   np.zeros((6, 3))])
    for sk in (DBSCAN(eps=0.01, min_samples=5, metric="cosine"),
               HDBSCAN(min_cluster_size=5, min_samples=5, metric="cosine", copy=True)):
        assert (sk.fit(Z).labels_[200:] == -1).all()
    for build in (_vorq.build_vp_tree_f64, _vorq.build_cover_tree_f64):
        labels = _vorq.dbscan_f64(Z, 0.01, 5, "cosine", index=build(Z, "cosine"))
        np.testing.assert_array_equal(labels, np.repeat([0, 1, 2], [100, 100, 6]))
    hierarchies = [f(Z, 5, m) for f in (_vorq.hdbscan_prim_f64, _vorq.slink_hdbscan_f64)
                   for m in ("cosine", "arccosine")]
    for build in (_vorq.build_vp_tree_f64, _vorq.build_cover_tree_f64):
        hierarchies.append(_vorq.boruvka_searchers_hdbscan_f64(Z, 5, distance="arccosine",
                                                               index=build(Z, "arccosine")))
    for h in hierarchies:
        nodes = h.extract_hdbscan(5, False)["hierarchy"]["nodes"][1:]
        assert sorted(len(node["members"]) for node in nodes) == [6, 100, 100]
        assert any(set(node["members"]) == set(range(200, 206)) for node in nodes)

def arccosine_near_float32():
    pair = np.array([[float.fromhex("0x1.ed8c2cp+58"), float.fromhex("0x1.e66ffp+61")],
                     [float.fromhex("0x1.7a02c4p+60"), float.fromhex("0x1.39767ep+61")]], np.float32)
    assert _vorq._compute_pairwise_distances_f32(pair, "arccosine")[0, 1] == np.float32(0.41643912)


def arccosine_near_float32_floor():
    near = np.array([[4, 11, 8 * 2**-149], [12, 33, 25 * 2**-149]], np.float32)
    assert _vorq._compute_pairwise_distances_f32(near, "arccosine")[0, 1] == np.float32(1.6994678e-23)


def multiples_with_subnormal_copies():
    a = np.array([float.fromhex("0x1.8p+100"), float.fromhex("0x1.802p-49")], np.float32)
    assert _vorq._compute_pairwise_distances_f32(np.array([a, 7 * a]), "arccosine")[0, 1] == 0


def arccosine_just_above_the_margin():
    if hash_tables.kernel_path(hash_tables._cpu_flags()) != "avx+fma":
        pytest.skip("arccosine_just_above_the_margin: the quoted bits are those of the AVX+FMA bodies")
    x = np.array([np.full(1024, float.fromhex("0x1.00000000001p-516")), np.arange(2, 1026)])
    assert _vorq._compute_pairwise_distances_f64(x, "arccosine")[0, 1] == 0.5223327595221879


def kmeans_tol_against_scikit_learn():
    from sklearn.cluster import KMeans
    from sklearn.datasets import make_blobs
    x, _ = make_blobs(20000, 16, centers=8, random_state=0)
    # The shift test does not move with the origin: the same passes at +1000.
    for shift, ours in ((0.0, 21), (1000.0, 21)):
        for tol, want in ((1e-4, ours), (0.0, 21)):
            params = _vorq.KMeansParams(8, max_iter=300, tol=tol, init=(x + shift)[:8].copy())
            assert _vorq.lloyd_f64(x + shift, params)[2] == want, (shift, tol)
    text_figures.pinned_peer("scikit-learn", "kmeans_tol_against_scikit_learn")
    for shift, theirs in ((0.0, 6), (1000.0, 6)):
        y = x + shift
        km = KMeans(8, init=y[:8], n_init=1, algorithm="lloyd", tol=1e-4, max_iter=300).fit(y)
        assert km.n_iter_ == theirs, shift


def kmeans_tol_beside_a_far_cluster():
    from sklearn.cluster import KMeans
    from sklearn.datasets import make_blobs
    x = np.vstack([make_blobs(2000, 2, centers=5, random_state=0)[0],
                   np.random.default_rng(0).normal(size=(200, 2)) + 1e4])
    init = x[[0, 1, 2, 3, 4, 2000]].copy()
    early = _vorq.lloyd_f64(x, _vorq.KMeansParams(6, tol=1e-4, init=init))
    full = _vorq.lloyd_f64(x, _vorq.KMeansParams(6, tol=0.0, init=init))
    assert (early[2], full[2], round(early[3] / full[3], 2)) == (3, 14, 1.64)
    text_figures.pinned_peer("scikit-learn", "kmeans_tol_beside_a_far_cluster")
    assert KMeans(6, init=init, n_init=1, algorithm="lloyd", tol=1e-4).fit(x).n_iter_ == 1


def kmeans_tol_beside_a_missing_value_code():
    # One row at -9999 is a far cluster of one: k-means++ with seed 2 starts
    # a centre on it, and it keeps that centre.
    from sklearn.datasets import make_blobs
    x = make_blobs(2000, 4, centers=3, cluster_std=1.5, random_state=2)[0]
    x[1000] = -9999.0
    params = lambda tol, max_iter=300: _vorq.KMeansParams(3, tol=tol, seed=2, init="kmeans++", max_iter=max_iter)
    assert (_vorq.lloyd_f64(x, params(0.0, 0))[0] == -9999.0).all(axis=1).sum() == 1
    early, full = _vorq.lloyd_f64(x, params(1e-4)), _vorq.lloyd_f64(x, params(0.0))
    assert (early[2], full[2], round(early[3] / full[3], 2)) == (3, 7, 1.61)
    for got in (early, full):
        assert (got[1] == got[1][1000]).sum() == 1


def init_none_is_random():
    x = quick_start_rows(dtype=np.float64)
    for seed in (0, 5):
        got = _vorq.lloyd_f64(x, _vorq.KMeansParams(k=3, seed=seed))
        want = _vorq.lloyd_f64(x, _vorq.KMeansParams(k=3, seed=seed, init="random"))
        plus = _vorq.lloyd_f64(x, _vorq.KMeansParams(k=3, seed=seed, init="kmeans++"))
        assert np.array_equal(got[0], want[0]) and not np.array_equal(got[0], plus[0])


def elkan_near_a_float32_tie():
    from sklearn.datasets import make_blobs
    x = make_blobs(3000, 2, centers=4, cluster_std=1.0, random_state=17)[0]
    x = (x + 1e6).astype(np.float32)
    x[0] = 0
    p = _vorq.KMeansParams(4, seed=0, init="random", tol=0.0)
    lloyd = _vorq.lloyd_f32(x, p)[1]
    # The drawn start: the zero row's squares to two of its centres differ
    # and their float32 roots do not.
    start = _vorq.lloyd_f32(x, _vorq.KMeansParams(4, seed=0, init="random", tol=0.0, max_iter=1))[0]
    sq = (start.astype(np.float32) ** 2).sum(axis=1, dtype=np.float32)
    for name in ("elkan_f32", "simp_elkan_f32"):
        got = getattr(_vorq, name)(x, p)[1]
        a, b = lloyd[0], got[0]
        assert a != b and sq[a] != sq[b] and np.sqrt(sq[a]) == np.sqrt(sq[b])
        assert (got != lloyd).sum() == 751
        # The same clusters otherwise, those two numbered the other way round.
        assert np.array_equal(np.where(lloyd == a, b, np.where(lloyd == b, a, lloyd))[1:], got[1:])
    for name in ("hamerly_f32", "simp_hamerly_f32", "exponion_f32", "shallot_f32"):
        assert np.array_equal(getattr(_vorq, name)(x, p)[1], lloyd)


def abod_against_pyod():
    from scipy.stats import spearmanr
    from sklearn.datasets import load_iris, load_wine, make_blobs
    abod = pytest.importorskip("pyod.models.abod", reason="abod_against_pyod: PyOD's ABOD needs pyod")
    text_figures.pinned_peer("pyod", "abod_against_pyod")
    linear, poly2 = [], []
    for x in (make_blobs(500, 3, centers=4, random_state=0)[0], load_iris().data, load_wine().data):
        x = np.ascontiguousarray(x, dtype=np.float64)
        tree = _vorq.build_kd_tree_f64(x, "euclidean")
        for k in (5, 10):
            theirs = -abod.ABOD(n_neighbors=k, method="fast").fit(x).decision_scores_
            for kernel, rhos in (("linear", linear), ("poly2", poly2)):
                ours = _vorq.fast_angle_based_outlier_detection_f64(x, k, kernel, distance="euclidean", index=tree)[0]
                rhos.append(spearmanr(ours, theirs)[0])
    assert (round(min(linear), 2), round(max(linear), 3)) == (0.97, 0.997)
    assert (round(min(poly2), 2), round(max(poly2), 2)) == (0.59, 0.92)


def lof_against_scikit_learn_with_ties():
    from sklearn.datasets import load_digits, load_iris
    from sklearn.neighbors import LocalOutlierFactor
    text_figures.pinned_peer("scikit-learn", "lof_against_scikit_learn_with_ties")
    largest = {}
    for name, x in (("iris", load_iris().data), ("digits", load_digits().data)):
        x = np.ascontiguousarray(x, dtype=np.float64)
        ours = _vorq.local_outlier_factor_f64(x, 10, "euclidean", index=_vorq.build_kd_tree_f64(x, "euclidean"))[0]
        largest[name] = round(float(np.abs(ours + LocalOutlierFactor(n_neighbors=10).fit(x).negative_outlier_factor_).max()), 3)
    # scikit-learn's brute-force distances on the digits (64 columns) order
    # its tied neighbours by its thread count: 0.014 at 1 thread, 0.041 at 2,
    # 0.029 at 3 to 6, 0.016 at 8.
    assert largest["iris"] == 0.035 and 0.014 <= largest["digits"] <= 0.041, largest


def index_refusal_texts():
    x = np.random.default_rng(0).normal(size=(30, 3))
    tree = _vorq.build_kd_tree_f64(x, "euclidean")
    own = "KdTree does not support distance 'cosine'; supported: euclidean, sqeuclidean, manhattan"
    for call in (lambda: tree.knn(x, x[:2], "cosine", 3, False), lambda: tree.radius_search(x, x[:2], "cosine", 1.0, False)):
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == own
    with pytest.raises(ValueError) as e:
        _vorq.dbscan_f64(x, 0.5, 5, "cosine", index=tree)
    assert str(e.value) == ("argument 'index': the index was built with distance 'euclidean' and cannot search "
                            "with 'cosine'; build an index for that distance")
    scan = _vorq.build_linear_scan_f64(x, "euclidean")
    ids = scan.knn(x, x[:2], "euclidean", 3, False)[0]
    np.testing.assert_array_equal(ids, _vorq.build_vp_tree_f64(x, "euclidean").knn(x, x[:2], "euclidean", 3, False)[0])
    assert len(scan.radius_search(x, x[:2], "euclidean", 1.0, False)[0]) == 2
    with pytest.raises(ValueError):
        _vorq.local_outlier_factor_f64(x, 5, "euclidean", index=scan)


def kmedoids_suffix_counts():
    def names(suffix):
        return {n[:-4] for n in _vorq.__all__ if n.endswith(suffix) and n.startswith("_")
                and "pairwise" not in n}
    assert (len(names("_f64")), len(names("_i32")), len(names("_i64"))) == (15, 10, 7)
    assert names("_i64") < names("_i32") < names("_f64") == names("_f32")


def jeffrey_without_shared_support():
    x = np.array([[1.0, 0, 0], [0, 2, 0]])
    assert _vorq._compute_pairwise_distances_f64(x, "jeffrey")[0, 1] == 0
    assert _vorq._compute_pairwise_distances_f32(x.astype(np.float32), "jeffrey")[0, 1] == 0
    assert round(_vorq._compute_pairwise_distances_f64(x + 1e-3, "jeffrey")[0, 1], 1) == 22.1


def distance_from_origin_without_direction():
    x = np.random.default_rng(0).standard_normal((50, 3))
    for metric in ("cosine", "arccosine"):
        for fn, t in ((_vorq.distance_from_origin_f64, np.float64), (_vorq.distance_from_origin_f32, np.float32)):
            want = np.float64(1.0 if metric == "cosine" else np.pi / 2).astype(t)
            assert (fn(x.astype(t), metric)[0] == want).all(), metric
            assert fn(np.zeros((1, 3), t), metric)[0][0] == 0, metric
        assert len(np.unique(_vorq.distance_from_center_f64(x, metric)[0])) == 50, metric


def vov_zeros(d, dtype, far_rows=True):
    from sklearn.datasets import make_blobs
    x = make_blobs(n_samples=190, n_features=d, random_state=0)[0]
    if far_rows:
        x = np.vstack([x, np.random.default_rng(0).uniform(-20, 20, (10, d))])
    x = x.astype(dtype)
    sfx = "f32" if dtype == np.float32 else "f64"
    tree = getattr(_vorq, f"build_vp_tree_{sfx}")(x, "euclidean")
    scores = getattr(_vorq, f"variance_of_volume_{sfx}")(x, 10, "euclidean", index=tree)[0]
    if far_rows:
        assert set(np.argsort(-scores, kind="stable")[:10]) == set(range(190, 200)), (d, sfx)
    return int((scores == 0).sum())


def variance_of_volume_in_many_dimensions():
    assert [vov_zeros(d, np.float32) for d in (22, 23, 25, 32)] == [0, 78, 190, 190]
    assert [vov_zeros(d, np.float64) for d in (161, 162)] == [0, 2]
    assert all(181 <= vov_zeros(d, np.float64) <= 190 for d in range(166, 172))
    assert vov_zeros(256, np.float32, False) == vov_zeros(1024, np.float64, False) == 0


def hdbscan_labels(hierarchy, c):
    nodes = hierarchy.extract_hdbscan(c, False)["hierarchy"]["nodes"]
    labels = np.full(hierarchy.core_distances().shape[0], -1)
    for i, node in enumerate(nodes[1:]):
        labels[node["members"]] = i
    return labels


def hdbscan_against_scikit_learn():
    from sklearn.cluster import HDBSCAN
    from sklearn.datasets import load_digits
    from sklearn.metrics import adjusted_rand_score
    text_figures.pinned_peer("scikit-learn", "hdbscan_against_scikit_learn")
    x = load_digits().data.astype(np.float64)
    ours = _vorq.hdbscan_prim_f64(x, 5, "euclidean")
    ari = {(c, m): adjusted_rand_score(hdbscan_labels(ours, c),
                                       HDBSCAN(min_cluster_size=c, min_samples=m, copy=True).fit(x).labels_)
           for c in (5, 10, 20) for m in (4, 5, 6)}
    # scikit-learn's tied merges follow NumPy's sort, whose SIMD kernels
    # order equal keys per instruction set: one triple per kernel (AVX-512,
    # AVX2, none).
    assert [round(ari[c, 5], 3) for c in (5, 10, 20)] in ([0.992, 0.991, 0.991], [0.978, 0.989, 0.990],
                                                         [0.985, 0.981, 0.981])
    assert all(0.815 <= ari[c, 4] < 0.845 and 0.785 <= ari[c, 6] < 0.835 for c in (5, 10, 20))


def hdbscan_stability_against_the_peers():
    from sklearn.cluster import HDBSCAN
    from sklearn.datasets import load_wine, make_blobs
    from sklearn.metrics import adjusted_rand_score
    from sklearn.preprocessing import StandardScaler
    x = make_blobs(1000, 2, centers=3, random_state=0)[0]
    tree = _vorq.build_vp_tree_f64(x, "euclidean")

    def ours(m, c, data=x, index=tree):
        return hdbscan_labels(_vorq.boruvka_searchers_hdbscan_f64(data, m, distance="euclidean", index=index), c)

    def counts(labels):
        return len(set(labels.tolist()) - {-1}), int((labels == -1).sum())

    def sk_model(m, c, data=x):
        return HDBSCAN(min_cluster_size=c, min_samples=m, copy=True).fit(data)

    def sk(m, c, data=x):
        return sk_model(m, c, data).labels_
    wine = StandardScaler().fit_transform(load_wine().data)
    wine_tree = _vorq.build_vp_tree_f64(wine, "euclidean")
    assert counts(ours(5, 5)) == (2, 82) and counts(ours(3, 5, wine, wine_tree)) == (4, 49)
    # The rest compares with the peers' labels, whose figures are theirs and
    # move with the order NumPy's sort gives their tied merges (its SIMD
    # kernels differ per instruction set): each is checked by its range
    # over an AVX-512 processor, an AVX2 one and NumPy's dispatch off.
    text_figures.pinned_peer("scikit-learn", "hdbscan_stability_against_the_peers")
    clusters, noise = counts(sk(5, 5))
    assert clusters in (46, 47) and 499 <= noise <= 518
    assert round(adjusted_rand_score(ours(5, 5), sk(5, 5)), 2) == -0.08
    models = {(c, m): sk_model(m, c) for m in (3, 5, 10) for c in range(2, 21)}
    ari = {(c, m): adjusted_rand_score(ours(m, c), models[c, m].labels_) for m in (3, 5, 10) for c in range(2, 21)}
    below = {key: round(v, 2) for key, v in ari.items() if v < 0.9}
    assert len(ari) == 57 and 16 <= len(below) <= 19 and 31 <= sum(v >= 0.99 for v in ari.values()) <= 33
    assert 14 <= sum(v == 1 for v in ari.values()) <= 27
    # Below 0.9 on every setting.
    assert {(c, 5) for c in (2, 3, 4, 5, 8)} | {(c, 3) for c in (2, 3, 6, 11, 13, 14, 18, 19, 20)} <= set(below)
    assert (below[6, 3], below[13, 3]) == (-0.04, 0.62) and 0.36 <= below[8, 5] <= 0.40
    assert below[11, 3] in (0.55, 0.56) and all(below[c, 3] == 0.55 for c in (18, 19, 20))
    assert all(below[c, 5] == -0.08 for c in (2, 3, 4, 5)) and all(0.78 <= below[c, 3] <= 0.89 for c in (2, 3))
    assert 0.33 <= ari[2, 10] <= 0.999
    assert counts(sk(3, 5, wine)) == (2, 39)
    # The heights are scikit-learn's; where the labels part, the selection
    # and the order of tied merges part them.
    trees = {m: _vorq.boruvka_searchers_hdbscan_f64(x, m, distance="euclidean", index=tree).to_scipy_linkage()
             for m in (3, 5, 10)}
    for m, z in trees.items():
        theirs = models[2, m]._single_linkage_tree_["value"]
        assert np.abs(np.sort(z[:, 2]) - np.sort(theirs)).max() <= 1.2e-16, m
    hdbscan = pytest.importorskip("hdbscan", reason="hdbscan_stability_against_the_peers: the hdbscan package")
    text_figures.pinned_peer("hdbscan", "hdbscan_stability_against_the_peers")
    from hdbscan._hdbscan_tree import compute_stability, condense_tree, get_clusters

    def peers_selection(z, c):
        condensed = condense_tree(np.asarray(z, dtype=np.float64), c)
        return get_clusters(condensed, compute_stability(condensed))[0]
    rule = {(c, m): peers_selection(trees[m], c) for m in (3, 5, 10) for c in range(2, 21)}
    for (c, m), model in models.items():
        # The peers' selection on scikit-learn's own tree is scikit-learn's.
        own = model._single_linkage_tree_
        z = np.column_stack([own["left_node"], own["right_node"], own["value"], own["cluster_size"]]).astype(float)
        assert adjusted_rand_score(peers_selection(z, c), model.labels_) == 1, (c, m)
    as_ours = {key for key, labels in rule.items() if adjusted_rand_score(labels, ours(key[1], key[0])) == 1}
    as_theirs = {key for key, labels in rule.items() if adjusted_rand_score(labels, models[key].labels_) == 1}
    assert len(as_ours) == 38 and 17 <= len(as_theirs) <= 31 and {(c, 10) for c in range(2, 21)} <= as_ours
    assert counts(rule[5, 5]) == (44, 528) and 0.90 <= adjusted_rand_score(rule[5, 5], sk(5, 5)) <= 0.96
    assert (2, 10) in as_ours
    assert {(c, 3) for c in (18, 19, 20)} <= as_theirs
    assert round(adjusted_rand_score(rule[5, 3], ours(3, 5)), 3) == 0.993
    assert 0.895 <= adjusted_rand_score(rule[5, 3], sk(3, 5)) <= 0.955
    package = hdbscan.HDBSCAN(min_cluster_size=5, min_samples=4).fit(x)
    clusters, noise = counts(package.labels_)
    assert 45 <= clusters <= 47 and 508 <= noise <= 521
    np.testing.assert_allclose(np.sort(trees[5][:, 2]), np.sort(package.single_linkage_tree_.to_numpy()[:, 2]),
                               rtol=1e-12, atol=0)
    # At min_samples 9 the package's default algorithm gives other heights,
    # its generic one ours.
    default, generic = (hdbscan.HDBSCAN(min_cluster_size=20, min_samples=9, algorithm=a).fit(x) for a in ("best", "generic"))
    gap = np.abs(np.sort(default.single_linkage_tree_.to_numpy()[:, 2]) - np.sort(trees[10][:, 2]))
    assert (gap > 1e-12).sum() == 173 and round(gap.max(), 4) == 0.002
    np.testing.assert_allclose(np.sort(generic.single_linkage_tree_.to_numpy()[:, 2]), np.sort(trees[10][:, 2]),
                               rtol=1e-12, atol=0)
    assert round(adjusted_rand_score(ours(10, 20), generic.labels_), 3) >= 0.997
    assert counts(hdbscan.HDBSCAN(min_cluster_size=5, min_samples=2).fit(wine).labels_) == (2, 39)


def glosh_against_the_package():
    hdbscan = pytest.importorskip("hdbscan", reason="glosh_against_the_package: the hdbscan package")
    text_figures.pinned_peer("hdbscan", "glosh_against_the_package")
    from sklearn.datasets import load_digits
    digits = load_digits().data.astype(np.float64)
    equal, close, largest = {}, {}, {}
    for jitter in (False, True):
        x = digits + (np.random.default_rng(0).uniform(-1e-3, 1e-3, digits.shape) if jitter else 0)
        hierarchy = _vorq.hdbscan_prim_f64(x, 5, "euclidean")
        for c in (5, 10, 20):
            d = np.abs(hierarchy.extract_hdbscan(c, False)["glosh"]
                       - hdbscan.HDBSCAN(min_cluster_size=c, min_samples=4).fit(x).outlier_scores_)
            equal[jitter, c], close[jitter, c], largest[jitter, c] = (
                round(100 * np.mean(d == 0)), round(100 * np.mean(d <= 1e-12)), d.max())
    assert [equal[False, c] for c in (5, 10, 20)] == [31, 29, 33]
    assert [close[False, c] for c in (5, 10, 20)] == [66, 65, 72]
    # The package orders tied merges with NumPy's sort, so which of the
    # digits' scores part the most moves with its SIMD kernels: 0.42, 0.32,
    # 0.39 (0.56, 0.40, 0.40 jittered) on an AVX-512 processor, the other
    # way round with AVX2 or none; the range holds on each.
    assert all(0.315 <= v <= 0.565 for v in largest.values()), largest
    assert round(max(largest.values()), 2) == 0.56


def kmeans_plus_plus_seeding():
    from sklearn.cluster import KMeans, kmeans_plusplus
    from sklearn.datasets import make_blobs
    x = make_blobs(20_000, 16, centers=10, random_state=0)[0]
    least = KMeans(10, n_init=10, random_state=0).fit(x).inertia_
    ratio = [_vorq.lloyd_f64(x, _vorq.KMeansParams(k=10, seed=s, init="kmeans++"))[3] / least for s in range(10)]
    assert [s for s, r in enumerate(ratio) if r < 1 + 1e-9] == [2, 8]
    assert round(min(r for r in ratio if r > 1.01), 1) == 2.7 and round(max(ratio), 1) == 4.5
    assert all(KMeans(10, n_init=1, random_state=s).fit(x).inertia_ < least * (1 + 1e-9) for s in range(10))
    assert all(_vorq.lloyd_f64(x, _vorq.KMeansParams(k=10, init=kmeans_plusplus(x, 10, random_state=s)[0]))[3]
               < least * (1 + 1e-9) for s in range(10))
    big = make_blobs(200_000, 16, centers=10, random_state=0)[0]
    best = [_vorq.lloyd_f64(big, _vorq.KMeansParams(k=10, seed=s, init="kmeans++"))[3] for s in range(10)]
    assert f"{min(best[:4]):.3g}" == "7.17e+06" and f"{min(best):.4g}" == "3.197e+06"
    assert f"{KMeans(10, n_init=1, random_state=0).fit(big).inertia_:.4g}" == "3.197e+06"


def worked_example_seeds():
    from sklearn.metrics import adjusted_rand_score
    rng = np.random.default_rng(0)
    blobs = np.concatenate([c + rng.standard_normal((300, 2)) for c in ([0, 0], [8, 0], [4, 7])])
    runs = {s: _vorq.lloyd_f64(blobs, _vorq.KMeansParams(k=3, max_iter=100, tol=1e-4, seed=s, init="kmeans++"))
            for s in range(10)}
    assert {s: round(r[3], 1) for s, r in runs.items()} == {s: 11246.8 if s == 1 else 1780.2 for s in range(10)}
    assert round(adjusted_rand_score(np.repeat([0, 1, 2], 300), runs[1][1]), 3) == 0.445


def quick_start_rows(factor=1.0, dtype=np.float32):
    rng = np.random.default_rng(0)
    return (np.vstack([rng.normal(c, 1.0, (200, 2)) for c in (0, 6, 12)]) * factor).astype(dtype)


def past_the_limits():
    from scipy.spatial.distance import pdist
    params = _vorq.KMeansParams(k=3, seed=1, init="kmeans++")
    constant = [("local_outlier_probabilities", (10, 3.0)), ("connectivity_outlier_factor", (10,)),
                ("influence_outlier", (10, 10)), ("local_density_outlier_factor", (10,)),
                ("stochastic_outlier_selection", (10.0,)), ("subspace_outlier_degree", (10, 0.8)),
                ("dynamic_window_outlier_factor", (10, 1.5)),
                # The parameters the text names.
                ("influence_outlier", (10, 1)), ("stochastic_outlier_selection", (30.0,)),
                ("dynamic_window_outlier_factor", (10, 1.1))]
    for factor, noise, sizes, inertia, lof in ((1e25, [-1], [598, 1, 1], np.inf, np.nan),
                                               (1e-25, [0], [600, 0, 0], 0.0, 1.0)):
        y = quick_start_rows(factor)
        tree = _vorq.build_vp_tree_f32(y, "euclidean")
        assert np.unique(_vorq.dbscan_f32(y, 0.5 * factor, 5, "euclidean", index=tree)).tolist() == noise
        scores, meta = _vorq.local_outlier_factor_f32(y, 10, "euclidean", index=tree)
        np.testing.assert_array_equal(scores, np.full(600, lof, np.float32))
        assert (meta["minimum"], meta["maximum"]) == ((0.0, 0.0) if factor > 1 else (1.0, 1.0))
        _, labels, _, cost, _ = _vorq.lloyd_f32(y, params)
        assert sorted(np.bincount(labels, minlength=3), reverse=True) == sizes and cost == inertia
        for h in (_vorq.hdbscan_prim_f32(y, 10, "euclidean"),
                  _vorq.boruvka_searchers_hdbscan_f32(y, 10, distance="euclidean", index=tree)):
            assert len(h.extract_hdbscan(20, False)["hierarchy"]["nodes"]) == 1, factor
        for name, args in constant + [("db_outlier_score", (0.5 * factor,))]:
            s = getattr(_vorq, name + "_f32")(y, *args, distance="euclidean", index=tree)[0]
            assert len(np.unique(s)) == 1, (name, factor)
        odin = _vorq.outlier_detection_independence_neighbor_f32(y, 10, "euclidean", index=tree)[0]
        np.testing.assert_array_equal(odin, np.float32([59.9] * 10 + [1] + [0] * 589))
        condensed = pdist(y.astype(np.float64)).astype(np.float32)
        for linkage in ("centroid", "median", "ward", "minimum_sum_squares", "minimum_variance",
                        "minimum_variance_increase"):
            if factor > 1:
                with pytest.raises(RuntimeError, match="no merge candidate found"):
                    _vorq.muellner_f32(condensed, linkage, "precomputed")
            else:
                assert (_vorq.muellner_f32(condensed, linkage, "precomputed").distance() == 0).all()


def linkages_at_the_ends_of_the_range():
    # The first factor at which a height is inf or the run raises, each
    # checked on either side of the two digits the text gives.
    x = np.random.default_rng(0).standard_normal((80, 3))

    def outcome(fn, linkage, s, dtype, metric="euclidean"):
        try:
            heights = fn((x * s).astype(dtype), linkage, metric).distance()
        except RuntimeError as error:
            assert "no merge candidate found" in str(error)
            return "error"
        return "inf" if np.isinf(heights).any() else "finite"
    for name, linkage, dtype, metric, s, first in (
            ("muellner", "minimum_sum_squares", np.float32, "euclidean", 1.2e18, "inf"),
            ("muellner", "minimum_variance", np.float32, "euclidean", 3.0e18, "error from finite"),
            ("muellner", "median", np.float32, "euclidean", 3.0e18, "inf"),
            ("muellner", "ward", np.float32, "euclidean", 2.5e18, "inf"),
            ("muellner", "ward", np.float32, "euclidean", 2.6e18, "error"),
            ("muellner", "minimum_sum_squares", np.float32, "euclidean", 1.4e18, "error"),
            ("agnes", "minimum_sum_squares", np.float64, "euclidean", 8.6e152, "inf"),
            ("anderberg", "median", np.float64, "euclidean", 2.2e153, "inf"),
            ("nn_chain", "minimum_sum_squares", np.float64, "euclidean", 9.9e152, "error"),
            ("set_muellner", "ward", np.float32, "euclidean", 1.3e17, "inf"),
            ("set_nn_chain", "ward", np.float64, "euclidean", 9.6e151, "inf")):
        fn = getattr(_vorq, f"{name}_{'f32' if dtype == np.float32 else 'f64'}")
        before = "inf" if first == "error" else "finite"
        first = first.split()[0]
        half = 0.05 * 10.0 ** np.floor(np.log10(s))
        assert outcome(fn, linkage, s - half, dtype, metric) == before, (name, linkage, dtype, s)
        assert outcome(fn, linkage, s + half, dtype, metric) == first, (name, linkage, dtype, s)
    # The summing linkages: finite under chebyshev wherever the rows are;
    # under manhattan up to 2^1020 (float32 2^124), where complete is too.
    for name, linkage in (("muellner", "average"), ("agnes", "weighted_average"), ("set_agnes", "group_average")):
        for sfx, dtype, s, e in (("f64", np.float64, 2.2e307, 1020), ("f32", np.float32, 4.2e37, 124)):
            fn = getattr(_vorq, f"{name}_{sfx}")
            assert outcome(fn, linkage, s, dtype, "chebyshev") == "finite", (name, dtype)
            for k, want in ((e, "finite"), (e + 1, "inf")):
                assert outcome(fn, linkage, 2.0 ** k, dtype, "manhattan") == want, (name, dtype, k)
                assert outcome(getattr(_vorq, f"agnes_{sfx}"), "complete", 2.0 ** k, dtype, "manhattan") == want
    # Exact to the last subnormal, or not, on integer rows under manhattan.
    z = np.random.default_rng(7).integers(-50, 50, (80, 3)).astype(float)

    def scaled_exactly(fn, linkage, e, dtype=np.float64):
        base, h = fn(z.astype(dtype), linkage, "manhattan"), fn(np.ldexp(z, e).astype(dtype), linkage, "manhattan")
        same_merges = (base.idx1() == h.idx1()).all() and (base.idx2() == h.idx2()).all()
        return same_merges, same_merges and (h.distance() == np.ldexp(base.distance(), e).astype(dtype)).all()
    for name in ("agnes", "anderberg", "muellner", "nn_chain", "set_agnes", "set_anderberg", "set_muellner", "set_nn_chain"):
        fn = getattr(_vorq, f"{name}_f64")
        assert scaled_exactly(fn, "ward", -514) == (True, True) and scaled_exactly(fn, "ward", -536)[0], name
        assert scaled_exactly(fn, "single", -1074) == (True, True) and scaled_exactly(fn, "complete", -1074) == (True, True)
    assert not scaled_exactly(_vorq.muellner_f64, "ward", -537)[0]
    assert scaled_exactly(_vorq.muellner_f32, "ward", -66, np.float32) == (True, True)
    assert not scaled_exactly(_vorq.muellner_f32, "ward", -74, np.float32)[0]
    assert scaled_exactly(_vorq.set_muellner_f64, "medoid", -1074) == (True, True)
    # The set medoid and minimum_sum_increase where the sum of the rows'
    # distances (minimum_sum's top height) passes the largest number, from
    # 2^1017 under manhattan and 2^1018 under chebyshev: the merges and
    # prototypes of 1x and its heights times 2^e, until a distance (medoid,
    # manhattan) or the top heights (minimum_sum_increase) no longer fit.
    for metric, e in (("manhattan", 1017), ("chebyshev", 1018)):
        total = _vorq.set_muellner_f64(x, "minimum_sum", metric).distance().max()
        with np.errstate(over="ignore"):
            assert np.isfinite(np.ldexp(total, e - 1)) and np.isinf(np.ldexp(total, e)), metric

    def same_as_1x(linkage, metric, e, dtype):
        fn = _vorq.set_muellner_f64 if dtype == np.float64 else _vorq.set_muellner_f32
        base, h = fn(x.astype(dtype), linkage, metric), fn(np.ldexp(x, e).astype(dtype), linkage, metric)
        same_merges = ((base.idx1() == h.idx1()).all() and (base.idx2() == h.idx2()).all()
                       and list(base.prototype()) == list(h.prototype()))
        with np.errstate(over="ignore"):
            want = np.ldexp(base.distance().astype(float), e).astype(dtype)
        return same_merges, same_merges and (h.distance() == want).all()
    tops = [_vorq.set_muellner_f64(x, "minimum_sum_increase", m).distance().max() for m in ("manhattan", "chebyshev")]
    assert 24 < tops[0] < 25 and 16 < tops[1] < 17, tops
    for dtype, shift in ((np.float64, 0), (np.float32, -896)):
        assert same_as_1x("medoid", "manhattan", 1021 + shift, dtype) == (True, True)
        fn = _vorq.set_muellner_f64 if dtype == np.float64 else _vorq.set_muellner_f32
        assert np.isinf(fn(np.ldexp(x, 1022 + shift).astype(dtype), "medoid", "manhattan").distance()).any()
        assert same_as_1x("medoid", "chebyshev", 1022 + shift, dtype) == (True, True)
        for metric in ("manhattan", "chebyshev"):
            assert same_as_1x("minimum_sum_increase", metric, 1019 + shift, dtype) == (True, True), (metric, dtype)
        assert not same_as_1x("minimum_sum_increase", "manhattan", 1020 + shift, dtype)[0]
        assert same_as_1x("minimum_sum_increase", "chebyshev", 1020 + shift, dtype) == (True, True)
        assert not same_as_1x("minimum_sum_increase", "chebyshev", 1021 + shift, dtype)[0]
    # HDBSCAN: exact merges, other labels and GLOSH from 2^-1027 (float32 2^-130).
    for sfx, dtype, e in (("f64", np.float64, -1027), ("f32", np.float32, -130)):
        fn = getattr(_vorq, f"hdbscan_prim_{sfx}")
        h0, h1 = fn(z.astype(dtype), 5, "manhattan"), fn(np.ldexp(z, e).astype(dtype), 5, "manhattan")
        above = fn(np.ldexp(z, e + 1).astype(dtype), 5, "manhattan").extract_hdbscan(5, False)
        z0 = h0.to_scipy_linkage()
        np.testing.assert_array_equal(h1.to_scipy_linkage(), np.column_stack(
            [z0[:, :2], np.ldexp(z0[:, 2], e).astype(dtype), z0[:, 3]]).astype(dtype))
        r0, r1 = h0.extract_hdbscan(5, False), h1.extract_hdbscan(5, False)
        np.testing.assert_array_equal(above["glosh"], r0["glosh"])
        labels0, labels1 = hdbscan_labels(h0, 5), hdbscan_labels(h1, 5)
        assert (labels0.max(), labels1.max(), int((labels0 != labels1).sum())) == (3, 1, 28), sfx
        assert round(float(np.abs(r1["glosh"] - r0["glosh"]).max()), 3) == 0.324, sfx


def timings_quoted_from_the_tables():
    # The README quotes one time of each table of measured times: the
    # figures must be the tables' (times are printed by bench/, never
    # asserted).
    assert "| 8 | 13.5 | 1.8 | 16.7 | 6.4 |" in REFERENCE
    # ...measured at one thread of the AVX-512 Xeon, as the README says.
    lof = REFERENCE[:REFERENCE.index("| 8 | 13.5 | 1.8 | 16.7 | 6.4 |")]
    lof = lof[lof.rindex("Times in seconds"):]
    assert lof.startswith("Times in seconds, one thread") and "Intel Xeon with AVX-512" in lof
    row = re.search(r"^\| 100,000, 8, 100 \| 56 \| ([\d,]+) \|(?: [\d,]+ \|){6} ([\d,]+) \|$", DOCS, flags=re.M)
    lloyd, shallot = (float(v.replace(",", "")) for v in row.groups())
    assert round(lloyd / shallot, 1) == 1.8
    assert "| 40,000 | 0.13 s | 0.25 s | 4.0 s | 10 s | 11 s |" in DOCS


MATRIX_FORMS = ["agnes", "anderberg", "muellner", "nn_chain"]
SET_FORMS = ["set_" + f for f in MATRIX_FORMS]


def small_end_cells():
    """{(function, linkage, dtype): (exponent exact down to, exponent merges
    change from or None)} from the small-end columns of the linkage table."""
    table = section("| linkage | inf height / error", "\n\n", DOCS)
    cells = {}
    for label, *columns in re.findall(r"^\| ([^|]+) \| [^|]+ \| [^|]+ \| ([^|]+) \| ([^|]+) \|$", table, flags=re.M)[1:]:
        if label.startswith("set "):
            runs = [(f, link) for link in label[4:].split(", ") for f in SET_FORMS]
        else:
            link, sets = re.match(r"(\w+)(?: \(set: (.*)\))?", label).groups()
            runs = [(f, link) for f in MATRIX_FORMS]
            runs += [(f, s) for s in (sets or "").split(", ") if s for f in SET_FORMS]
        for dtype, column in zip((np.float32, np.float64), columns):
            values = []
            for part in column.split(" / "):
                default = re.match(r"(2\^-\d+|never)", part).group(1)
                named = {}
                for group in re.findall(r"\(([^)]*)\)", part)[0].split("; ") if "(" in part else []:
                    for name in re.findall(r"`(\w+)`", group):
                        named[name] = group.split()[-1]
                values.append((default, named))
            for f, link in runs:
                exact, change = (named.get(f, default) for default, named in values)
                cells[f, link, dtype] = (int(exact[2:]), None if change == "never" else int(change[2:]))
    return cells


def linkage_small_end_table():
    # Every small-end cell, per form: exact at the exponent given and not
    # one binade below (unless that is the last subnormal); the merges of
    # 1x one binade above the change and other merges at it.
    z = np.random.default_rng(7).integers(-50, 50, (80, 3)).astype(float)
    cells = small_end_cells()
    assert len(cells) == 2 * (8 + 8 + 12 + 7 * 4 + 5 * 4 + 4 * 4), len(cells)
    for (name, link, dtype), (exact, change) in cells.items():
        fn = getattr(_vorq, f"{name}_{'f32' if dtype == np.float32 else 'f64'}")
        base = fn(z.astype(dtype), link, "manhattan")
        last = -149 if dtype == np.float32 else -1074

        def at(e):
            h = fn(np.ldexp(z, e).astype(dtype), link, "manhattan")
            same = (h.idx1() == base.idx1()).all() and (h.idx2() == base.idx2()).all()
            want = np.ldexp(base.distance().astype(float), e)
            return same, same and (h.distance().astype(float) == want).all() \
                and (np.ldexp(want, -e) == base.distance().astype(float)).all()
        case = (name, link, dtype.__name__)
        assert at(exact)[1], case
        assert exact == last or not at(exact - 1)[1], case
        if change is None:
            assert at(last)[0], case
        else:
            assert at(change + 1)[0] and not at(change)[0], case


def dbscan_on_dense_2d_data():
    from sklearn.cluster import DBSCAN
    from sklearn.datasets import make_blobs
    x = make_blobs(100_000, 2, centers=10, random_state=0)[0]
    tree = _vorq.build_kd_tree_f64(x, "euclidean")
    np.testing.assert_array_equal(_vorq.dbscan_f64(x, 0.3, 10, "euclidean", index=tree),
                                  DBSCAN(eps=0.3, min_samples=10).fit(x).labels_)
    ids, _ = tree.radius_search(x, x, "euclidean", 0.3, False)
    assert round(np.mean([len(i) for i in ids])) == 243


def kgmedians_gamma_in_data_units():
    x = quick_start_rows(dtype=np.float64)
    params = _vorq.KMeansParams(k=3, seed=1, init="kmeans++")
    base = _vorq.kgmedians_f64(x, params, 0.5, 0.5)[1]
    assert (_vorq.kgmedians_f64(x * 2.0**10, params, 0.5, 0.5)[1] != base).sum() == 208
    assert len(np.unique(_vorq.kgmedians_f64(x * 2.0**-10, params, 0.5, 0.5)[1])) == 1
    for e in (10, -10):
        np.testing.assert_array_equal(_vorq.kgmedians_f64(x * 2.0**e, params, 0.5 * 2.0**(e / 2), 0.5)[1], base)


def em_variance_floor():
    import itertools
    from sklearn.datasets import make_blobs
    from sklearn.mixture import GaussianMixture
    x, _ = make_blobs(n_samples=200, centers=3, random_state=0)

    def moved(a, b):  # under the best matching of the components
        return min(int((np.array(p)[a] != b).sum()) for p in itertools.permutations(range(3)))

    for kind, counts in (("diagonal", (0, 2, 129)), ("spherical", (0, 2, 129)), ("multivariate", (1, 38, 109))):
        for dtype, close in ((np.float64, 1e-8), (np.float32, 3e-7)):
            fn = getattr(_vorq, f"{kind}_em_{'f32' if dtype == np.float32 else 'f64'}")
            fit = lambda y: fn(y.astype(dtype), 3, 0.0, 100, 100, False, 0.0, False, -np.inf, 0.0, "", 0)
            base = fit(x)[3]
            assert tuple(moved(fit(x * 2.0 ** p)[3], base) for p in (-16, -17, -18)) == counts, (kind, dtype)
            assert np.abs(fit(x * 2.0 ** -30)[0] - 1 / 3).max() <= close
            # The remedy: a power of two brings the spread back into [0.5, 1).
            tiny = x * 2.0 ** -18
            e = np.frexp(tiny.std())[1]
            y = np.ldexp(tiny, -e)
            assert 0.5 <= y.std() < 1
            fitted = fit(y)
            assert moved(fitted[3], base) == 0
            want = np.array(fit(x)[1]) * 2.0 ** -18
            np.testing.assert_allclose(np.array(fitted[1]) * 2.0 ** e, want, rtol=1e-5,
                                       atol=1e-5 * np.abs(want).max())
    text_figures.pinned_peer("scikit-learn", "em_variance_floor")
    for covariance_type, count in (("diag", 63), ("spherical", 71), ("full", 75)):
        fit = lambda y: GaussianMixture(3, covariance_type=covariance_type, random_state=0).fit(y).predict(y)
        assert moved(fit(x * 2.0 ** -10), fit(x)) == count, covariance_type



def angle_scores_in_float32():
    from sklearn.metrics import roc_auc_score
    rng = np.random.default_rng(0)
    x = np.vstack([rng.normal(0, 1, (195, 5)), rng.uniform(-8, 8, (5, 5))])
    truth = np.r_[np.zeros(195), np.ones(5)]
    zeros, auroc = [], {}
    for s in (1, 1e5, 1e6):
        for dtype, sfx in ((np.float32, "f32"), (np.float64, "f64")):
            y = (x * s).astype(dtype)
            scores = getattr(_vorq, f"fast_angle_based_outlier_detection_{sfx}")(
                y, 10, distance="euclidean", index=getattr(_vorq, f"build_kd_tree_{sfx}")(y))[0]
            if sfx == "f32":
                zeros.append(int((scores == 0).sum()))
            auroc[s, sfx] = round(roc_auc_score(truth, -scores.astype(np.float64)), 2)
    assert zeros == [0, 13, 200]
    assert auroc[1e6, "f32"] == 0.5 and all(auroc[s, "f64"] == 1.0 for s in (1, 1e5, 1e6))


def seeding_per_dtype():
    from sklearn.datasets import make_blobs
    from sklearn.metrics import adjusted_rand_score
    differ = {}
    for init in ("random", "kmeans++", "kgeometric++"):
        ari = []
        for s in range(10):
            x = make_blobs(2000, centers=5, n_features=4, random_state=s)[0]
            params = _vorq.KMeansParams(k=5, seed=1, init=init, max_iter=100)
            a, b = _vorq.lloyd_f64(x, params), _vorq.lloyd_f32(x.astype(np.float32), params)
            ari.append(adjusted_rand_score(a[1], b[1]))
            start = _vorq.KMeansParams(k=5, seed=1, init=init, max_iter=0)
            c64, c32 = _vorq.lloyd_f64(x, start)[0], _vorq.lloyd_f32(x.astype(np.float32), start)[0]
            np.testing.assert_allclose(c32[0], c64[0], rtol=1e-6)
            if init == "kgeometric++" and s == 3:
                # The remedy: the float64 start given to float32.
                given = _vorq.KMeansParams(k=5, init=c64.astype(np.float32), max_iter=100)
                assert adjusted_rand_score(_vorq.lloyd_f32(x.astype(np.float32), given)[1], a[1]) == 1
        differ[init] = sorted(round(a, 2) for a in ari if a < 1)
    assert differ == {"random": [], "kmeans++": [0.72, 0.72, 0.9],
                      "kgeometric++": [0.4, 0.45, 0.54, 0.72, 0.72, 0.9]}
    # No later centre at the same position; as sets, a few share one row.
    shared = {}
    for init in ("kmeans++", "kgeometric++"):
        for s in range(10):
            x = make_blobs(2000, centers=5, n_features=4, random_state=s)[0]
            start = _vorq.KMeansParams(k=5, seed=1, init=init, max_iter=0)
            rows = [[int(((x - c) ** 2).sum(1).argmin()) for c in centres]
                    for centres in (_vorq.lloyd_f64(x, start)[0], _vorq.lloyd_f32(x.astype(np.float32), start)[0])]
            assert all(a != b for a, b in zip(rows[0][1:], rows[1][1:])), (init, s)
            if set(rows[0][1:]) & set(rows[1][1:]):
                shared.setdefault(init, []).append((s, sorted(set(rows[0][1:]) & set(rows[1][1:]))))
    assert {i: [s for s, _ in v] for i, v in shared.items()} == {"kmeans++": [8], "kgeometric++": [1, 7, 8]}
    assert shared["kmeans++"] == [(8, [1944])]


def em_log_likelihood_floor_in_data_units():
    from sklearn.datasets import load_breast_cancer
    x = load_breast_cancer().data
    for floor, want in ((-100.0, [17, 0, 18, 207]), (-np.inf, [0, 0, 0, 0])):
        fit = lambda y: _vorq.diagonal_em_f64(y, 2, 1e-6, 1, 200, False, 0.0, False, floor, 0.0, "", 1)[3]
        base = fit(x)
        moved = [int(min((fit(x * s) != base).sum(), (fit(x * s) != 1 - base).sum())) for s in (0.5, 2, 8, 1024)]
        assert moved == want, floor


def von_mises_fisher_on_unit_rows():
    import scipy.sparse
    from sklearn.metrics import adjusted_rand_score
    from sklearn.preprocessing import normalize
    rng = np.random.default_rng(0)
    topics = rng.dirichlet(np.full(600, 0.1), 3)
    truth = np.repeat([0, 1, 2], 1000)
    counts = np.vstack([rng.multinomial(50, topics[t]) for t in truth]).astype(float)
    for rows, want in ((normalize(counts), 1.0), (counts, 0.0)):
        for seed in (0, 1, 2):
            labels = _vorq.von_mises_fisher_em_sparse_f64(scipy.sparse.csr_matrix(rows), 3, 1e-8, 0, 100, False,
                                                          0.0, False, -1e6, 0.0, 1.0, seed)[3]
            assert adjusted_rand_score(truth, labels) == want and (want or len(set(labels)) == 1), seed
    spherical = [adjusted_rand_score(truth, _vorq.spherical_lloyd_sparse_f64(
        scipy.sparse.csr_matrix(normalize(counts)), _vorq.KMeansParams(k=3, seed=s, init="kmeans++"))[1])
        for s in (0, 1, 2)]
    assert [round(a, 2) for a in spherical] == [0.44, 1.0, 1.0]


def isolation_forest_against_scikit_learn():
    from sklearn.datasets import load_breast_cancer
    from sklearn.ensemble import IsolationForest
    x = load_breast_cancer().data
    assert round(float(_vorq.isolation_forest_f64(x, 100, 256, 0)[0].mean()), 2) == 0.40
    text_figures.pinned_peer("scikit-learn", "isolation_forest_against_scikit_learn")
    assert round(float(-IsolationForest(random_state=0).fit(x).score_samples(x).mean()), 3) == 0.424


def calls_for_users_of_the_peers():
    from sklearn.cluster import DBSCAN, HDBSCAN, KMeans
    from sklearn.datasets import make_blobs
    from sklearn.metrics import adjusted_rand_score
    from sklearn.neighbors import LocalOutlierFactor
    x = make_blobs(1000, 2, centers=3, random_state=0)[0]
    # The table's indexes: a k-d tree for DBSCAN, LOF and PyOD's lines, a
    # VP tree for HDBSCAN, which takes no k-d tree.
    tree, vp = _vorq.build_kd_tree_f64(x, "euclidean"), _vorq.build_vp_tree_f64(x, "euclidean")
    with pytest.raises(ValueError):
        _vorq.boruvka_searchers_hdbscan_f64(x, 5, distance="euclidean", index=tree)
    for eps, m in ((0.3, 5), (0.5, 10)):
        labels = _vorq.dbscan_f64(x, eps, m, "euclidean", index=tree)
        assert labels.dtype == np.int64
        np.testing.assert_array_equal(labels, DBSCAN(eps=eps, min_samples=m).fit(x).labels_)
    # The labels block under the table gives the worked examples' labels.
    block = code_blocks("## Coming from scikit-learn", "## Caveats")
    assert len(block) == 1
    for c, m in ((10, 5), (20, 10)):
        ns = {"_vorq": _vorq, "np": np, "x": x, "vp": vp, "c": c, "m": m}
        exec(block[0], ns)
        np.testing.assert_array_equal(ns["labels"], hdbscan_labels(
            _vorq.boruvka_searchers_hdbscan_f64(x, m, distance="euclidean", index=vp), c))
    for k, largest in ((5, 6.6e-10), (10, 5e-10), (20, 5e-10)):
        lof = _vorq.local_outlier_factor_f64(x, k, "euclidean", index=tree)[0]
        difference = np.abs(lof + LocalOutlierFactor(n_neighbors=k).fit(x).negative_outlier_factor_).max()
        assert difference <= largest * 1.01 and (k != 5 or difference > 0.99 * largest), (k, difference)
    runs = [_vorq.lloyd_f64(x, _vorq.KMeansParams(k=3, seed=s, init="kmeans++")) for s in range(10)]
    centers, labels, _, inertia, _ = min(runs, key=lambda r: r[3])
    km = KMeans(3, n_init=10, random_state=0).fit(x)
    assert adjusted_rand_score(labels, km.labels_) == 1 and inertia == pytest.approx(km.inertia_, rel=1e-12)
    new = np.random.default_rng(1).normal(0, 5, (50, 2))
    nearest = _vorq.build_kd_tree_f64(centers).knn(centers, new, "euclidean", 1, False)[0][:, 0]
    np.testing.assert_array_equal(nearest, KMeans(3, init=centers, n_init=1).fit(x).predict(new))
    knn = pytest.importorskip("pyod.models.knn", reason="calls_for_users_of_the_peers: PyOD's KNN needs pyod")
    for k in (5, 10):
        mean = _vorq.weighted_knn_f64(x, k, "euclidean", index=tree)[0] / k
        largest = _vorq.k_nearest_neighbors_outlier_f64(x, k, "euclidean", index=tree)[0]
        np.testing.assert_allclose(mean, knn.KNN(n_neighbors=k, method="mean").fit(x).decision_scores_, rtol=0, atol=3e-16)
        np.testing.assert_allclose(largest, knn.KNN(n_neighbors=k, method="largest").fit(x).decision_scores_,
                                   rtol=0, atol=3e-16)
    # How far the HDBSCAN lines agree is the peers' figure as much as ours.
    text_figures.pinned_peer("scikit-learn", "calls_for_users_of_the_peers")
    # Their tied merges follow NumPy's sort, whose order moves with its SIMD
    # kernels: the ranges hold on an AVX-512 processor, an AVX2 one and with
    # NumPy's dispatch off; our noise count is ours on every one.
    for c, m, agree, noise in ((10, 5, (0.67, 0.993), (202, 192, 291)), (20, 10, (0.997, 1), (396, 396, 396))):
        ours = hdbscan_labels(_vorq.boruvka_searchers_hdbscan_f64(x, m, distance="euclidean", index=vp), c)
        theirs = HDBSCAN(min_cluster_size=c, min_samples=m, copy=True).fit(x).labels_
        assert agree[0] <= adjusted_rand_score(ours, theirs) <= agree[1] and (ours == -1).sum() == noise[0]
        assert noise[1] <= (theirs == -1).sum() <= noise[2]
    hdbscan = pytest.importorskip("hdbscan", reason="calls_for_users_of_the_peers: the hdbscan package")
    text_figures.pinned_peer("hdbscan", "calls_for_users_of_the_peers")
    for c, m, agree, noise in ((10, 4, (0.676, 0.997), (202, 192, 291)), (20, 9, (0.505, 0.515), (396, 199, 199))):
        ours = hdbscan_labels(_vorq.boruvka_searchers_hdbscan_f64(x, m + 1, distance="euclidean", index=vp), c)
        theirs = hdbscan.HDBSCAN(min_cluster_size=c, min_samples=m).fit(x).labels_
        assert agree[0] <= adjusted_rand_score(ours, theirs) <= agree[1] and (ours == -1).sum() == noise[0]
        assert noise[1] <= (theirs == -1).sum() <= noise[2]


def extract_xi_labels_every_point_of_a_kept_cluster():
    from sklearn.cluster import OPTICS
    code = "\n".join(code_blocks("## Worked examples", "## Layout"))
    ns = run(code[:code.index("xi_labels = optics.extract_xi(0.05, 5)")] + "xi_labels = optics.extract_xi(0.05, 5)")
    labels = ns["xi_labels"]
    assert (len(labels), len(set(labels.tolist())), (labels == -1).sum()) == (900, 68, 0)
    text_figures.pinned_peer("scikit-learn", "extract_xi_labels_every_point_of_a_kept_cluster")
    assert (OPTICS(max_eps=2.0, min_samples=5, xi=0.05).fit(ns["blobs"]).labels_ == -1).sum() == 524


def kmeans_max_iter_counts_the_first_assignment():
    from sklearn.cluster import KMeans
    from sklearn.datasets import make_blobs
    x = make_blobs(3000, 4, centers=8, cluster_std=2.5, random_state=1)[0]
    for m in (1, 2, 5):
        theirs = KMeans(8, init=x[:8], n_init=1, max_iter=m, tol=0.0, algorithm="lloyd").fit(x)
        ours = _vorq.lloyd_f64(x, _vorq.KMeansParams(k=8, max_iter=m + 1, tol=0.0, init=x[:8]))
        assert ours[2] == theirs.n_iter_ + 1 and (ours[1] == theirs.labels_).all(), m
        assert (_vorq.lloyd_f64(x, _vorq.KMeansParams(k=8, max_iter=m, tol=0.0, init=x[:8]))[1] != theirs.labels_).any()


def dtype_errors_keep_the_fix_in_the_note():
    with pytest.raises(TypeError) as e:
        _vorq.lloyd_f64(np.zeros((4, 2), np.float32), _vorq.KMeansParams(2))
    assert str(e.value) == "argument 'data': 'ndarray' object is not an instance of 'ndarray'"
    assert "astype(np.float64)" in e.value.__notes__[0] and "astype" not in str(e.value)


KMEANS_FORMS = ["lloyd", "lloyd_blas", "lloyd_naive", "elkan", "simp_elkan", "hamerly", "simp_hamerly",
                "exponion", "shallot", "macqueen", "hartigan_wong", "hartigan_wong_quick"]
KMEANS_STARTS = ["random", "first", "kmeans++", "kgeometric++"]


def kmeans_labels_moved(e, sfx):
    """{(form, start): labels moved} on the Quick start's rows times 2^e."""
    x = quick_start_rows(dtype=np.float32 if sfx == "f32" else np.float64)
    moved = {}
    for form in KMEANS_FORMS:
        fn = getattr(_vorq, f"{form}_{sfx}")
        for start in KMEANS_STARTS:
            params = _vorq.KMeansParams(k=3, seed=1, init=start)
            moved[form, start] = int((fn(np.ldexp(x, e), params)[1] != fn(x, params)[1]).sum())
    return moved


def kmeans_where_the_unit_starts_to_matter():
    for sfx, ends in (("f64", (-511, 500, -535, 505)), ("f32", (-63, 20, -73, 55))):
        for e in ends:
            assert set(kmeans_labels_moved(e, sfx).values()) == {0}, (sfx, e)
    for sfx, e in (("f64", -536), ("f64", 506), ("f32", -74), ("f32", 56)):
        assert set(kmeans_labels_moved(e, sfx).values()) != {0}, (sfx, e)
    for sfx, e, pairs, most in (("f64", -540, 48, 600), ("f64", 506, 1, 400), ("f64", 509, 12, 600),
                                ("f32", -80, 48, 400), ("f32", 60, 36, 600)):
        moved = [m for m in kmeans_labels_moved(e, sfx).values() if m]
        assert (len(moved), max(moved)) == (pairs, most), (sfx, e)
    x = quick_start_rows(dtype=np.float64)
    params = _vorq.KMeansParams(k=3, seed=1, init="kmeans++")
    assert {form for (form, start), m in kmeans_labels_moved(509, "f64").items() if m and start != "first"} == set()
    for form in ("lloyd", "lloyd_blas", "lloyd_naive"):
        fn = getattr(_vorq, f"{form}_f64")
        _, labels, _, inertia, _ = fn(np.ldexp(x, 509), params)
        assert (labels == fn(x, params)[1]).all() and inertia == np.inf, form


def evaluation_measures(x, labels):
    return [round(float(v), 4) for v in (
        _vorq.silhouette_score(x, labels)["mean"], _vorq.davies_bouldin(x, labels), _vorq.c_index_score(x, labels),
        _vorq.concordance(x, labels)["gamma"], _vorq.dbcv_score(x, labels), _vorq.variance_ratio(x, labels))]


def evaluation_where_the_unit_starts_to_matter():
    x = quick_start_rows(dtype=np.float64)
    blobs = np.repeat(np.arange(3), 200).astype(np.int64)
    nan = float("nan")
    want = {0: [0.7886, 0.2919, 0.0002, 0.9999, 0.8629, 7498.3782], 509: [0.0, 0.0, 0.0, 0.9999, 0.8629, np.inf],
            1000: [0.0, 0.0, 1.0, 0.0, nan, nan], -540: [0.9994, 0.0, 0.0002, 0.9999, nan, 0.0]}
    for e, values in want.items():
        np.testing.assert_array_equal(evaluation_measures(np.ldexp(x, e), blobs), values, err_msg=str(e))
    for e in [*range(-511, 501, 13), 500]:
        assert evaluation_measures(np.ldexp(x, e), blobs) == want[0], e


def evaluation_measures_on_a_nan_row():
    x = quick_start_rows(dtype=np.float64)
    blobs = np.repeat(np.arange(3), 200).astype(np.int64)
    y = x.copy()
    y[5, 1] = np.nan
    keep = np.arange(600) != 5
    sil = _vorq.silhouette_score(y, blobs)
    assert np.isnan(sil["mean"]) and sil["values"][5] == 0 and np.isnan(sil["values"]).sum() == 199
    assert round(_vorq.davies_bouldin(y, blobs), 4) == 0.19 and round(_vorq.davies_bouldin(x[keep], blobs[keep]), 4) == 0.2923
    assert _vorq.c_index_score(y, blobs) == 1.0
    assert round(_vorq.concordance(y, blobs)["gamma"], 4) == 0.9932
    assert round(_vorq.cluster_radius_stats(y, blobs)["weighted"], 3) == 2.522
    assert round(_vorq.dbcv_score(y, blobs), 5) == 0.86292
    assert all(np.isnan(v) for v in (_vorq.variance_ratio(y, blobs), _vorq.pbm(y, blobs),
                                     *_vorq.squared_error_stats(y, blobs).values()))
    noise = blobs.copy()
    noise[5] = -1
    for fn in (_vorq.davies_bouldin, _vorq.c_index_score, lambda *a, **kw: _vorq.silhouette_score(*a, **kw)["mean"],
               lambda *a, **kw: _vorq.concordance(*a, **kw)["gamma"]):
        assert fn(y, noise, noise_label=-1) == pytest.approx(fn(x[keep], blobs[keep]), rel=1e-12)
    assert np.isnan(_vorq.pbm(y, noise, noise_label=-1, noise_handling="ignore"))
    finite_noise = blobs.copy()
    finite_noise[:10] = -1
    assert round(_vorq.pbm(x, finite_noise, noise_label=-1, noise_handling="ignore"), 2) == 788.42
    assert round(_vorq.pbm(x[10:], blobs[10:]), 2) == 787.89
    rng = np.random.default_rng(0)
    z = np.vstack([rng.normal(c, 1.0, (100, 2)) for c in (0, 1.5, 3)])
    three = np.repeat(np.arange(3), 100).astype(np.int64)
    w = z.copy()
    w[5] = np.nan
    got = _vorq.neighbor_consistency(w, three, 5)["per_element_average"]
    alone = _vorq.neighbor_consistency(z[np.arange(300) != 5], three[np.arange(300) != 5], 5)["per_element_average"]
    np.testing.assert_array_equal(np.delete(got, 5), alone)
    assert got[5] == 1.0


def cophenetic_correlation_digits():
    from scipy.cluster.hierarchy import cophenet, linkage
    x = np.random.default_rng(0).normal(0, 1, (60, 3))
    single, average = linkage(x, "single"), linkage(x, "average")
    error = {}
    for shift in (0.0, 1e3, 1e4, 1e5, 1e6):
        a, b = single.copy(), average.copy()
        a[:, 2] += shift
        b[:, 2] += shift
        exact = np.corrcoef(cophenet(a), cophenet(b))[0, 1]
        error[shift] = abs(_vorq.cophenetic_corr(a, b) - exact) / exact
    assert error[0.0] < 1e-12 and 3e-7 < error[1e3] < 4e-7 and 5e-6 < error[1e4] < 2e-5 and 2e-4 < error[1e5] < 4e-4
    a, b = single.copy(), average.copy()
    a[:, 2] += 1e6
    b[:, 2] += 1e6
    assert round(_vorq.cophenetic_corr(a, b), 3) == 0.338 and round(np.corrcoef(cophenet(a), cophenet(b))[0, 1], 3) == 0.418
    flat = single.copy()
    flat[:, 2] = 1.0
    assert _vorq.cophenetic_corr(flat, average) == 0.0
    for bad in (np.inf, np.nan):
        c = single.copy()
        c[-1, 2] = bad
        assert np.isnan(_vorq.cophenetic_corr(c, average))


def rabid_on_exact_copies():
    x = np.repeat(np.random.default_rng(0).normal(0, 1, (20, 3)), 5, axis=0)
    for sfx, dtype in (("f64", np.float64), ("f32", np.float32)):
        y = x.astype(dtype)
        tree = getattr(_vorq, f"build_vp_tree_{sfx}")(y, "euclidean")
        lid = getattr(_vorq, f"local_intrinsic_dimensionality_{sfx}")
        rabid = lid(y, 10, "rabid", distance="euclidean", index=tree)[0]
        abid = lid(y, 10, "abid", distance="euclidean", index=tree)[0]
        assert 1.55e6 < rabid.max() < 1.65e6 and abid.max() < 7, sfx


def outlier_detector_count():
    # Every detector returns (scores, meta), as does the LID estimate, which is none.
    detectors = {n[:-4] for n in _vorq.__all__
                 if n.endswith("_f64") and "(scores, meta)" in getattr(_vorq, n).__doc__}
    detectors -= {"local_intrinsic_dimensionality", "local_outlier_factor"}
    baselines = {"zero", "random", "distance_from_center", "distance_from_origin"}
    assert baselines <= detectors and (len(detectors), len(detectors - baselines)) == (35, 31)


def angle_call_as_printed():
    # The call as the text prints it, in float32 as it says.
    text = " ".join(DOCS.split())
    setup, call = re.search(r"with `(y = \(x \* s\)\.astype\(np\.float32\))`, `(fast_angle_based_outlier_detection_f32\(.*?\))` gives",
                            text).groups()
    rng = np.random.default_rng(0)
    namespace = {"np": np, "x": np.vstack([rng.normal(0, 1, (195, 5)), rng.uniform(-8, 8, (5, 5))]), "s": 1e6,
                 **{n: getattr(_vorq, n) for n in _vorq.__all__}}
    exec(setup, namespace)
    assert (eval(call, namespace)[0] == 0).all()


QUOTED_EXAMPLES = [
    ("`extract_xi` labels every point of a kept cluster with its innermost cluster, so below all 900 rows fall in "
     "68 clusters with no noise, where scikit-learn's `OPTICS(max_eps=2.0, min_samples=5, xi=0.05).labels_` has "
     "524 noise points", extract_xi_labels_every_point_of_a_kept_cluster),
    ("`max_iter` counts passes, the first assignment included, so `max_iter=m` makes m - 1 centre updates where "
     "scikit-learn's `KMeans(max_iter=m)` makes m: with `max_iter=m + 1`, from the same start and tol=0, the "
     "float64 labels of `lloyd` are scikit-learn's", kmeans_max_iter_counts_the_first_assignment),
    ("`max_iter` counts the first assignment as a pass, so `max_iter=m + 1` here makes the m centre updates of "
     "`KMeans(max_iter=m)` (the same float64 labels)", kmeans_max_iter_counts_the_first_assignment),
    ("whose one headline (\"'ndarray' object is not an instance of 'ndarray'\") is the same for every mistake: the "
     "fix is in its note (`e.__notes__`, shown with the traceback but not by `str(e)` or a one-line log)",
     dtype_errors_keep_the_fix_in_the_note),
    ("with \"kmeans++\" differ on 3 of the 10 sets (ARI 0.72 to 0.90) and with \"kgeometric++\" on 6 "
     "(ARI 0.40 to 0.90)", seeding_per_dtype),
    ("no later centre at the same position (as sets, a few share one: with \"kmeans++\" set 8 shares row 1944, "
     "with \"kgeometric++\" sets 1, 7 and 8 share one row each", seeding_per_dtype),
    ("the best of `lloyd_f64` over seeds 0 to 9 (\"kmeans++\") has the labels (adjusted Rand index 1) and the "
     "inertia of `KMeans(3, n_init=10, random_state=0)`", calls_for_users_of_the_peers),
    ("gives the labels of e = 0 for e from -511 to 500 in float64 and from -63 to 20 in float32 (on these rows "
     "in fact from -535 to 505 and from -73 to 55)", kmeans_where_the_unit_starts_to_matter),
    ("no k-means label moves from 2^-511 to 2^500 in float64 (2^-63 to 2^20 in float32)",
     kmeans_where_the_unit_starts_to_matter),
    ("| 1000 | 0.0 | 0.0 | 1.0 | 0.0 | NaN | NaN |", evaluation_where_the_unit_starts_to_matter),
    ("| `c_index_score` | 0.0002 | 1.0 | 0.0002 |", evaluation_measures_on_a_nan_row),
    ("with 1e3 added to every height of both to 3.4e-7, 1e4 to 1e-5, 1e5 to 3e-4, and with 1e6 it gives "
     "0.338 for 0.418", cophenetic_correlation_digits),
    ("the largest estimate is 1.6e6 in float64 and float32 alike, where \"abid\" stays below 7",
     rabid_on_exact_copies),
    ("`local_outlier_factor` and 35 more detectors (31 without the four baselines", outlier_detector_count),
    ("fast_angle_based_outlier_detection_f32(y, 10, distance=\"euclidean\", index=build_kd_tree_f32(y))` gives 0, "
     "13 and 200", angle_call_as_printed),
    ("moves 17, 0, 18 and 207 of the 569 labels at s = 0.5, 2, 8 and 1024 against s = 1; with -inf, none",
     em_log_likelihood_floor_in_data_units),
    ("With `rows = unit` every seed of 0, 1 and 2 finds the three topics", von_mises_fisher_on_unit_rows),
    ("`-IsolationForest(random_state=0).fit(x).score_samples(x)` averages 0.424", isolation_forest_against_scikit_learn),
    ("gives 0, 13 and 200 of the 200 scores 0 at s = 1, 1e5 and 1e6; at 1e6 the AUROC of the outliers is "
     "0.50, where float64 gives 1.00 at all three", angle_scores_in_float32),
    ("gives `[0, 0, 0, 0, 0, 1]` (`[1, 1, 0, 0, 0]` without the NaN row)", nan_row_clusters_with_noise),
    ("with seed 1 these blobs end at value_a 11,246.8, two blobs in one cluster, where seeds 0 and 2 to 9 "
     "reach 1,780.2", worked_example_seeds),
    ("seed 1 ends at 11,246.8 with two blobs in one cluster (adjusted Rand index 0.445 against the blobs)",
     worked_example_seeds),
    ("8 of seeds 0 to 9 end at 2.7 to 4.5 times the least inertia, which `KMeans(10, n_init=1)` reaches from "
     "every seed)", kmeans_plus_plus_seeding),
    ("On `make_blobs(200_000, 16, centers=10, random_state=0)` the best of seeds 0 to 3 is 7.17e6 against 3.197e6",
     kmeans_plus_plus_seeding),
    ("from seeds 2 and 8 of 0 to 9 and at 2.7 to 4.5 times it from the other 8", kmeans_plus_plus_seeding),
    ("reaches the least inertia from every seed 0 to 9 at both sizes", kmeans_plus_plus_seeding),
    ("at min_cluster_size 5 and min_points 5 it finds 2 clusters where scikit-learn's `HDBSCAN(min_cluster_size=5, "
     "min_samples=5)` finds 46 or 47 by processor (adjusted Rand index -0.08)", hdbscan_stability_against_the_peers),
    ("we find 2 clusters and 82 noise points; scikit-learn 46 / 47 / 46 clusters and 506 / 499 / 518 noise points "
     "(adjusted Rand index -0.08 on all three)", hdbscan_stability_against_the_peers),
    ("agree with scikit-learn's at an adjusted Rand index below 0.9 at 16 to 19 of 57 settings of c from 2 to 20 and "
     "m = 3, 5 and 10, by processor", hdbscan_stability_against_the_peers),
    ("the labels agree with scikit-learn's at 0.99 or more in 33 / 31 / 33, exactly in 14 / 27 / 19, and below 0.9 "
     "in 16 / 19 / 19", hdbscan_stability_against_the_peers),
    ("Below 0.9 on all three: -0.08 at (5, 5) and at min_cluster_size 2 to 4 with min_points 5, -0.04 at (6, 3), "
     "0.37 to 0.40 at (8, 5), 0.55 to 0.56 at (11, 3), 0.55 at (18 to 20, 3), 0.62 at (13, 3) and (14, 3), 0.78 "
     "to 0.89 at "
     "(2, 3) and (3, 3)", hdbscan_stability_against_the_peers),
    ("The peers' selection on our merges gives 44 clusters and 528 noise points on every setting (-0.08 against "
     "ours, 0.93 / 0.91 / 0.96 against scikit-learn's)", hdbscan_stability_against_the_peers),
    ("at min_cluster_size 5 and min_points 5, 2 clusters where the peers' selection on our merges finds 44",
     hdbscan_stability_against_the_peers),
    ("The peers' selection on our merges gives our labels exactly at 38 of the 57 settings (all 19 at min_points "
     "10) on every setting, where the order of tied merges is the whole difference, and scikit-learn's exactly at "
     "17 / 31 / 22", hdbscan_stability_against_the_peers),
    ("there 173 of the 999 sorted heights differ, by up to 0.0020", hdbscan_stability_against_the_peers),
    ("at 0.68 to 0.997 at (c, m) = (10, 4) (the package labels 192 to 291 points noise by processor, we 202",
     calls_for_users_of_the_peers),
    ("an adjusted Rand index of 0.997 to 1 at (20, 10), with as many noise points (396)", calls_for_users_of_the_peers),
    ("and at (c, m) = (10, 5) 0.992 on an AVX-512 processor (scikit-learn labels 192 points noise, we 202) but 0.67 "
     "with AVX2 or without NumPy's SIMD kernels (scikit-learn finds 5 or 6 clusters and labels 280 or 291 points "
     "noise)", calls_for_users_of_the_peers),
    ("4 clusters and 49 noise points here, 2 clusters and 39 noise points in scikit-learn and in the package",
     hdbscan_stability_against_the_peers),
    ("29 % (c = 10) to 33 % (c = 20) of the digits' scores are exactly equal, 65 % (c = 10) to 72 % (c = 20) "
     "equal to within 1e-12, and the largest difference is 0.32 to 0.56, with or without a jitter",
     glosh_against_the_package),
    ("LOF scores to 6.6e-10 (k = 5; 5e-10 at k = 10 and 20)", calls_for_users_of_the_peers),
    ("Not so `pbm`: it takes the overall centre over every row, noise included, so with \"ignore\" the NaN row "
     "still makes it NaN (and on finite rows noise still moves it: 788.42 with rows 0 to 9 labelled noise, "
     "787.89 without them)", evaluation_measures_on_a_nan_row),
    ("float32 `[1e20]` against `[0]` is inf under all four", squares_overflow_and_underflow),
    ("give `braycurtis` 0 and `histogram_intersection` 1 where the exact values are 1/3 and 1/2", sums_overflow),
    ("labels 30 % of the 100 rows noise", cosine_copies_at_eps_0),
    ("give 0.4697955354744282 in float64, 223 units below the exact 0.46979553547444060033",
     arccosine_errors),
    ("float32 `[1e20, 2e20]` is 0.32175055 from `[1, 1]` under arccosine (cosine 0.051316738)",
     cosine_magnitudes),
    ("finds the two clusters of 100 and labels the zero row noise, as scikit-learn's "
     "`DBSCAN(eps=0.01, min_samples=5, metric=\"cosine\")` does", cosine_zero_row),
    ("With 6 zero rows in place of the one (`np.zeros((6, 3))`) the same DBSCAN call puts the six in a "
     "third cluster", cosine_zero_rows_cluster),
    ("gives 0.41643912, 0.5066 units below the exact 0.41643913109767275", arccosine_near_float32),
    ("gives 0.11416342211380623, 3.57 units below the exact 0.114163422113806278", arccosine_errors),
    ("give 1.6994678e-23 where the angle is 4.0e-47", arccosine_near_float32_floor),
    ("float32 `a = [0x1.8p+100, 0x1.802p-49]` is 0 from `7 * a`", multiples_with_subnormal_copies),
    ("is 0.5223327595221879 from `np.arange(2, 1026)`", arccosine_just_above_the_margin),
    ("tol=1e-4 stops `lloyd` after 21 iterations and `KMeans(init=those rows, n_init=1, "
     "algorithm=\"lloyd\")` after 6 (with tol=0 both take 21; with every value plus 1000 the same, 21 and 6)",
     kmeans_tol_against_scikit_learn),
    ("tol=1e-4 stops `lloyd` after 3 iterations at 1.64 times the sum of squares that tol=0 reaches after 14 "
     "(scikit-learn's `KMeans` from the same start stops after 1)", kmeans_tol_beside_a_far_cluster),
    ("One row at a missing-value code is such a cluster: on `make_blobs(2000, 4, centers=3, cluster_std=1.5, "
     "random_state=2)` with row 1000 set to -9999, k = 3 and `init=\"kmeans++\"` with seed 2 (whose start takes that "
     "row), tol=1e-4 stops `lloyd` after 3 iterations at 1.61 times the sum of squares that tol=0 reaches after 7, "
     "the row alone in its cluster both times", kmeans_tol_beside_a_missing_value_code),
    ("`init=None`, the default, is `init=\"random\"` (k rows drawn at random), not k-means++", init_none_is_random),
    ("`elkan` in float32 puts the zero row on the other of two centres whose squared distances to it round to one "
     "root, and 751 labels differ from `lloyd`'s: those two clusters numbered the other way round",
     elkan_near_a_float32_tie),
    ("With `\"linear\"` the ranking is close to PyOD's (Spearman 0.97 to 0.997 against its `-decision_scores_` on "
     "`make_blobs(500, 3, centers=4, random_state=0)`, iris and wine at k = 5 and 10; `\"poly2\"` 0.59 to 0.92 "
     "there)", abod_against_pyod),
    ("with ties the two pick other neighbours (iris: 0.035 apart at most at k = 10, digits 0.014 to 0.041 as "
     "scikit-learn's thread count orders its tied distances;", lof_against_scikit_learn_with_ties),
    ("the tree's own `knn` and `radius_search` say \"KdTree does not support distance 'cosine'; supported: "
     "euclidean, sqeuclidean, manhattan\"", index_refusal_texts),
    ("`knn` and `radius_search` take any index, a plain linear scan too", index_refusal_texts),
    ("ten of the fifteen k-medoids functions also as `_i32`, seven of them as `_i64` too",
     kmedoids_suffix_counts),
    ("`[1, 0, 0]` and `[0, 2, 0]` give 0", jeffrey_without_shared_support),
    ("`distance_from_origin` gives every point the same score, 1 under cosine and pi/2 under arccosine", distance_from_origin_without_direction),
    ("78 of the 190 inliers' scores are 0 at d = 23 and all of them from d = 25",
     variance_of_volume_in_many_dimensions),
    ("the same labels agree at 0.992, 0.991 and 0.991 for c = 5, 10 and 20 on an AVX-512 processor (0.978, 0.989 "
     "and 0.990 with AVX2; 0.985, 0.981 and 0.981 without NumPy's SIMD kernels)", hdbscan_against_scikit_learn),
    ("gives cluster sizes [598, 1, 1] and inertia inf", past_the_limits),
    ("INFLO (k = 10, m = 1), LDOF (k = 10), SOS (`stochastic_outlier_selection`, perplexity 30)", past_the_limits),
    ("changes 208 of 600 labels on the rows times 2^10", kgmedians_gamma_in_data_units),
    ("a cluster of one point is left out (0.833 against scikit-learn's 0.129 with two such among three blobs)",
     text_figures.one_point_clusters),
    ("| `variance_ratio` | 6,327.2 | 3,158.8 | `calinski_harabasz_score` 3,158.8 | 6,347.2 |",
     text_figures.one_point_clusters),
    ("| `silhouette_score` mean | 0.833 | 0.12979 | `silhouette_score` 0.128925 | 0.834 |",
     text_figures.one_point_clusters),
    ("`variance_ratio` gives 6,327.2 where `calinski_harabasz_score` gives 3,158.8, `davies_bouldin` 0.138 against "
     "1.575, `silhouette_score` 0.833 against 0.129", text_figures.one_point_clusters),
    ("The radius answers hold 243 rows on average", dbscan_on_dense_2d_data),
    ("4 clusters become 2 and GLOSH moves by up to 0.324 from 2^-1027 (float32 2^-130) down",
     linkages_at_the_ends_of_the_range),
    ("| ward | 2.5e18 / 2.6e18 | 1.8e153 / 1.9e153 | 2^-66 / 2^-74 | 2^-515 / 2^-537 |",
     linkages_at_the_ends_of_the_range),
    ("the smallest 2^e down to which every height is exactly 2^e times the height at 1×, and the first at which a "
     "merge changes", linkage_small_end_table),
    ("with `noise_handling=\"singletons\"` those two give scikit-learn's `calinski_harabasz_score` and "
     "`davies_bouldin_score`, the silhouette 0.12979 against 0.12892", text_figures.one_point_clusters),
    ("`[[0], [0], [5], [5]]` labelled 0, 0, 1, 1 scores 0.0 (the criterion itself is +inf, scikit-learn's "
     "Calinski-Harabasz score gives 1.0)", text_figures.variance_ratio_without_scatter),
    ("all give 0.0 here and 1.0 there (`davies_bouldin` gives 0.0 and `silhouette_score` 1.0 on them, as "
     "scikit-learn does)", text_figures.variance_ratio_without_scatter),
    ("-1.8e-16 on the three blobs (labels by blob), -2.1e-16 with the two one-point clusters under \"ignore\"",
     text_figures.one_point_clusters),
    ("| `c_index_score` | -2.1e-16 | 0.0021 | | -1.8e-16 |", text_figures.one_point_clusters),
    ("the 6 nearest of row 0 are at 0, 1, inf, nan, inf and inf (ids 0, 3, 2, 1, -1, -1) over every kind of index",
     text_figures.knn_padding_after_nan),
    ("LOF over it took 1.8 s against 13.5 s over a VP tree on 50,000 rows of 8 columns, at one thread of an "
     "AVX-512 Xeon",
     timings_quoted_from_the_tables),
    ("`shallot` ran 1.8 times as fast as `lloyd` at d = 8 and k = 100 on one thread of an AVX-512 Xeon",
     timings_quoted_from_the_tables),
    ("On 40,000 rows of 3 columns at 8 threads Borůvka over a VP tree took 0.13 s where `hdbscan_prim` took 10 s",
     timings_quoted_from_the_tables),
    ("a first height is inf in `agnes`, `anderberg`, `muellner` and `nn_chain` from s = 1.2e18 (minimum_sum_squares) "
     "to 3.0e18 (centroid, median) in float32, from 8.6e152 to 2.2e153 in float64, and the error comes from "
     "1.4e18 (float32) and 9.9e152 (float64)", linkages_at_the_ends_of_the_range),
    ("under chebyshev every height is finite wherever the rows are (to s = 2.2e307, float32 4.2e37), under manhattan "
     "an inf height only from 2^1021 (float32 2^125)", linkages_at_the_ends_of_the_range),
    ("medoid and minimum_sum_increase keep the merges and prototypes of 1× and its heights times 2^e though a "
     "cluster's sum of distances passes the largest number from 2^1017 under manhattan and 2^1018 under chebyshev",
     linkages_at_the_ends_of_the_range),
    ("at min_points 5 and min_cluster_size 5, 4 clusters become 2 (28 of the 80 labels move) and GLOSH moves by up "
     "to 0.324 from 2^-1027 in float64 and 2^-130 in float32", linkages_at_the_ends_of_the_range),
    ("p = -16 moves 0, 0 and 1 of the 200 labels (diagonal, spherical, multivariate), p = -17 moves 2, 2 "
     "and 38, p = -18 moves 129, 129 and 109, and at p = -30 every weight is 1/3 (to within 1e-8 in "
     "float64, 3e-7 in float32)", em_variance_floor),
]


# What each check gave (None: it passed): several quotes share a check,
# which runs once.
_CHECKED = {}


@pytest.mark.parametrize("quoted, check", QUOTED_EXAMPLES, ids=[c.__name__ for _, c in QUOTED_EXAMPLES])
def test_examples_quoted_in_the_text_hold(quoted, check):
    # Copied from the README or docs/, so that a change to the text or to
    # the module shows.
    assert quoted in " ".join(TEXT.split())
    if check not in _CHECKED:
        try:
            check()
        except BaseException as e:
            _CHECKED[check] = e
            raise
        _CHECKED[check] = None
    elif _CHECKED[check] is not None:
        raise _CHECKED[check]


def _anchors(text):
    return {re.sub(r"[^\w\- ]", "", h.strip().lower()).replace(" ", "-")
            for h in re.findall(r"^#+ (.*)$", text, flags=re.M)}


def test_links_name_existing_sections():
    # Every link between the README and the files under docs/ names a file
    # and a heading there, and every link inside a file names one of its
    # headings.
    assert re.findall(r"\]\((docs/[\w.-]+\.md)(?:#([\w-]+))?\)", README)
    for path in [ROOT / "README.md"] + sorted((ROOT / "docs").glob("*.md")):
        text = path.read_text()
        for target, anchor in re.findall(r"\]\(((?:\.\./|docs/)?[\w.-]+\.md)(?:#([\w-]+))?\)", text):
            linked = (path.parent / target).resolve()
            assert linked.is_file(), (path.name, target)
            assert not anchor or anchor in _anchors(linked.read_text()), (path.name, target, anchor)
        for anchor in re.findall(r"\]\(#([\w-]+)\)", text):
            assert anchor in _anchors(text), (path.name, anchor)


def test_readme_is_a_guide():
    # At most 500 lines; its first sections tell a new user how to set up,
    # call and choose, before any reference.
    headings = re.findall(r"^## (.*)$", README, flags=re.M)
    assert len(README.splitlines()) <= 500
    assert headings[:4] == ["Set-up", "Quick start", "Choosing a family", "Which form"], headings
    assert "docs/reference.md" in README[:README.index("## Set-up")]
