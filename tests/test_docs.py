"""help() explains every public name: a description after the signature line
that names every parameter of the signature; and what the texts claim about
odd arguments, options and results holds."""
import inspect
import re

import numpy as np
import pytest
from scipy.spatial.distance import pdist, squareform
from scipy.stats import spearmanr

import _vorq
import text_figures


def _description(doc):
    doc = doc or ""
    return doc.split("\n--\n\n", 1)[1] if "\n--\n\n" in doc else doc


def _callables():
    for name in _vorq.__all__:
        obj = getattr(_vorq, name)
        if isinstance(obj, type):
            for attr, member in vars(obj).items():
                if not attr.startswith("_") and callable(member):
                    yield f"{name}.{attr}", getattr(obj, attr)
        else:
            yield name, obj


@pytest.mark.parametrize("name", [n for n in _vorq.__all__ if isinstance(getattr(_vorq, n), type)])
def test_every_class_has_a_description(name):
    assert (getattr(_vorq, name).__doc__ or "").strip(), name


@pytest.mark.parametrize("name,obj", list(_callables()), ids=lambda v: v if isinstance(v, str) else "")
def test_every_function_and_method_describes_its_parameters(name, obj):
    text = _description(obj.__doc__)
    assert text.strip(), f"{name} has no description"
    # The signature line stays what it was: help() still shows the call.
    params = [p for p in inspect.signature(obj).parameters if p != "self"]
    missing = [p for p in params if not re.search(rf"\b{re.escape(p)}\b", text)]
    assert not missing, f"{name} does not describe {missing}"


def test_pairs_share_their_text():
    # The k-medoids texts name their element type in their first line.
    for name in (n for n in _vorq.__all__ if not n.startswith("_") or "pairwise" in n):
        if name.endswith("_f32") and name[:-4] + "_f64" in _vorq.__all__:
            a, b = getattr(_vorq, name), getattr(_vorq, name[:-4] + "_f64")
            assert _description(a.__doc__) == _description(b.__doc__), name


def test_param_lines_follow_the_signature():
    # A reader matches ":param" lines to positional arguments by their order.
    for name, obj in _callables():
        documented = re.findall(r"^:param (\w+):", obj.__doc__ or "", re.M)
        if documented:
            params = [p for p in inspect.signature(obj).parameters if p != "self"]
            assert documented == params, name


_RNG = np.random.default_rng(7)
_X = _RNG.random((40, 2))
_CONDENSED = pdist(_X)


@pytest.mark.parametrize("name", [n for n in _vorq.__all__
                                  if ":param dist:" in (getattr(_vorq, n).__doc__ or "")])
def test_kmedoids_dist_text_names_the_form_taken(name):
    fn = getattr(_vorq, name)
    condensed = "condensed" in re.search(r":param dist: (.*)", fn.__doc__).group(1)
    dtype = {"f32": np.float32, "f64": np.float64, "i32": np.int32, "i64": np.int64}[name[-3:]]
    args = {"meds": np.array([0, 1, 2], dtype=np.uint64), "max_iter": 5, "seed": 1, "n_cpu": 1,
            "k": 3, "assi": np.arange(40, dtype=np.uint64) % 3, "samples": False, "minimum_k": 2}
    rest = [args[p] for p in list(inspect.signature(fn).parameters)[1:]]
    taken, refused = (_CONDENSED, squareform(_CONDENSED)) if condensed else (squareform(_CONDENSED), _CONDENSED)
    fn((taken * 100).astype(dtype), *rest)
    with pytest.raises(TypeError, match="argument 'dist'"):
        fn((refused * 100).astype(dtype), *rest)


def test_external_measures_read_only_the_options_they_name():
    a = _RNG.integers(-1, 4, 60)
    b = _RNG.integers(-1, 4, 60)
    noise = {"break_noise_clusters": True, "noise_label1": -1, "noise_label2": -1}
    reads = {"pair_counting": {"self_pairing", "noise"}, "bcubed": {"self_pairing"},
             "entropy_measures": set(), "set_matching_purity": set(), "pair_sets_index": set(),
             "maximum_matching_accuracy": set()}
    for name, options in reads.items():
        fn = getattr(_vorq, name)
        plain = fn(a, b)
        # A noise label does nothing without break_noise_clusters.
        assert fn(a, b, noise_label1=-1, noise_label2=-1) == plain, name
        assert (fn(a, b, **noise) != plain) == ("noise" in options), name
        assert (fn(a, b, self_pairing=True) != plain) == ("self_pairing" in options), name


def test_optics_reachability_is_indexed_by_point():
    sklearn_cluster = pytest.importorskip("sklearn.cluster")
    x = np.vstack([_RNG.normal(0, 0.3, (30, 2)), _RNG.normal(3, 0.5, (30, 2)),
                   _RNG.uniform(-2, 5, (10, 2))])
    r = _vorq.optics_f64(x, 10.0, 5, "euclidean", index=_vorq.build_vp_tree_f64(x, "euclidean"))
    sk = sklearn_cluster.OPTICS(min_samples=5, max_eps=10.0).fit(x)
    assert (r.ordering() == sk.ordering_).all()
    np.testing.assert_allclose(r.reachability(), sk.reachability_, rtol=1e-12, atol=0)


def _outlier(name, *args, **kw):
    x = np.vstack([_X, [[3.0, 3.0]]])
    if name != "approximate_local_correlation_integral":
        kw["index"] = _vorq.build_vp_tree_f64(x, "euclidean")
    return getattr(_vorq, name + "_f64")(x, *args, distance="euclidean", **kw)


@pytest.mark.parametrize("name, args", [
    ("dynamic_window_outlier_factor", (5, 1.5)),
    ("outlier_detection_independence_neighbor", (5,)),
    ("fast_angle_based_outlier_detection", (5,)),
    ("local_outlier_factor", (5,)),
])
def test_meta_ascending_is_the_one_the_help_gives(name, args):
    # Every mention agrees with the meta the call returns.
    said = set(re.findall(r"ascending \(?(True|False)", getattr(_vorq, name + "_f64").__doc__))
    assert said == {str(_outlier(name, *args)[1]["ascending"])}


def _kmeans(name, k, extra, init_shift=0.01):
    return getattr(_vorq, name + "_f64")(
        _X, _vorq.KMeansParams(k, max_iter=5, tol=0.0, init=_X[:k] + init_shift), *extra)


def _ldf(h, c, x=None):
    x = np.vstack([_X, [[3.0, 3.0]]]) if x is None else x
    idx = _vorq.build_vp_tree_f64(x, "euclidean")
    return _vorq.local_density_factor_f64(x, 5, h, c, "gaussian", "euclidean", index=idx)[0]


def _prg(order):
    labels = np.zeros(1000, np.uint8)
    labels[:100] = 1
    scores = np.asarray(order, float)
    return _vorq.outlier_prg_auc(scores, labels), _vorq.outlier_adjusted_auprgc(scores, labels)


_X3 = _RNG.random((40, 3))
_TWO_GROUPS = np.array([[0, 0], [0.1, 0], [5, 5], [5.1, 5], [5.2, 5.1]])


def _hdbscan(*rows):
    return _vorq.hdbscan_prim_f64(np.vstack([_TWO_GROUPS, *rows]), 2, "euclidean")


def _em_variance_floor():
    # Each Gaussian EM help's figures, from the call it quotes, in both dtypes.
    import itertools
    from sklearn.datasets import make_blobs
    x, _ = make_blobs(n_samples=200, centers=3, random_state=0)
    for kind in ("diagonal", "spherical", "multivariate"):
        said = re.search(r"get (\d+) of their 200 labels moved", " ".join(
            getattr(_vorq, f"{kind}_em_f64").__doc__.split()))
        for fn in (getattr(_vorq, f"{kind}_em_f64"), getattr(_vorq, f"{kind}_em_f32")):
            dtype = np.float32 if fn.__name__.endswith("f32") else np.float64
            fit = lambda y: fn(y.astype(dtype), 3, 0.0, 100, 100, False, 0.0, False, -np.inf, 0.0, "", 0)
            a, b = fit(x)[3], fit(x * 2.0 ** -18)[3]
            moved = min(int((np.array(p)[b] != a).sum()) for p in itertools.permutations(range(3)))
            if said is None or moved != int(said.group(1)):
                return False
            if np.abs(fit(x * 2.0 ** -30)[0] - 1 / 3).max() > 3e-7:
                return False
    return True


# Values outside the usual ranges do what the help says.
HELP_CLAIMS = {
    "kgeometric steps 0 keeps init": lambda: all(
        (_kmeans(n, 3, (0,))[0] == _X[:3] + 0.01).all() for n in ("kgeometric", "kgeometric_sh")),
    "kgmedians negative gamma moves away": lambda:
        _kmeans("kgmedians", 3, (-0.3, 0.5))[3] > _kmeans("kgmedians", 3, (0.0, 0.5))[3],
    "ldf h 0 scores 0": lambda: (_ldf(0.0, 0.1) == 0).all(),
    "ldf negative h even d is -h": lambda: (_ldf(-0.7, 0.1) == _ldf(0.7, 0.1)).all(),
    "ldf negative h odd d scores 0": lambda: (_ldf(-0.7, 0.1, _X3) == 0).all(),
    "ldf c bounds by 1/c": lambda: _ldf(1.0, 2.0).max() <= 0.5,
    "ldf c 0 unbounded": lambda: _ldf(1.0, 0.0).max() > 1.0,
    "ldf negative c sparsest 0": lambda: _ldf(1.0, -1.0)[-1] == 0 and _ldf(1.0, 0.1).argmax() == 40,
    "loop m 0 is a scale of 1, not m 1": lambda: (
        _outlier("local_outlier_probabilities", 5, 0.0)[0] != _outlier("local_outlier_probabilities", 5, 1.0)[0]).any(),
    "loop m nan or inf scores 0": lambda: all(
        (_outlier("local_outlier_probabilities", 5, m)[0] == 0).all() for m in (np.nan, np.inf)),
    "kdeos kmax below kmin": lambda: (_outlier("kdeos", 6, 2)[0] == _outlier("kdeos", 6, 6)[0]).all(),
    "kdeos identical rows score 0.5": lambda: all(
        (_vorq.kdeos_f64(np.full((7, 4), 2.5), 1, 3, kernel, mb, distance="euclidean",
                         index=_vorq.build_vp_tree_f64(np.full((7, 4), 2.5), "euclidean"))[0] == 0.5).all()
        for kernel, mb in (("gaussian", 0.0), ("gaussian", 3.0), ("uniform", 3.0))),
    "lazy slack >= 1 alike": lambda: len({
        _vorq.lazy_buffered_search_single_link_f64(
            _X, s, _vorq.build_vp_tree_f64(_X, "euclidean"), "euclidean").to_scipy_linkage().tobytes()
        for s in (1, 2, 50)}) == 1,
    "prg perfect ranking": lambda: _prg(np.arange(1000, 0, -1)) == (0.0, -1.0),
    "prg reversed above perfect": lambda: _prg(np.arange(1000))[0] > 1.0,
    "prg one inlier on top": lambda: _prg(np.r_[np.arange(1000, 900, -1), 2000, np.arange(900, 1, -1)])[0] > 1000,
    # The worked example: a NaN row takes a cluster of its own, as a far row does.
    "hdbscan nan row is a far point": lambda: (
        _hdbscan([np.nan, 0]).extract_clusters_with_noise(2, 1).tolist()
        == _hdbscan([1e6, 0]).extract_clusters_with_noise(2, 1).tolist() == [0, 0, 0, 0, 0, 1]
        and _hdbscan().extract_clusters_with_noise(2, 1).tolist() == [1, 1, 0, 0, 0]),
    "em variance floor moves labels": _em_variance_floor,
    "hdbscan nan row makes the top node inf": lambda: (lambda tree: tree["nodes"][tree["roots"][0]]["distance"])(
        _hdbscan([np.nan, 0]).extract_simplified(2)) == np.inf,
}


@pytest.mark.parametrize("claim", HELP_CLAIMS)
def test_help_claims(claim):
    assert HELP_CLAIMS[claim]()


@pytest.mark.parametrize("name", ["lloyd", "lloyd_blas", "elkan", "simp_elkan", "hamerly", "simp_hamerly",
                                  "exponion", "shallot"])
def test_kmeans_tol_compares_the_shift_with_the_centres_spread(name):
    # A NumPy Lloyd records every update's ||C - C_old|| / ||C_old - m_old||.
    # A tol between an update's value and every earlier one stops the run
    # right after that update, while points still move. The offset keeps
    # ||C_old|| far from the spread, so a norm about the origin, an absolute
    # shift or scikit-learn's squared shift against the variance would stop
    # elsewhere.
    x = np.random.default_rng(5).normal(size=(2000, 3)) + 5.0
    c = x[:6].copy()
    labels = ((x[:, None] - c[None]) ** 2).sum(2).argmin(1)
    relative, moved = [], []
    while not moved or moved[-1]:
        new = np.array([x[labels == j].mean(0) for j in range(6)])
        relative.append(np.linalg.norm(new - c) / np.linalg.norm(c - c.mean(0)))
        c = new
        nearest = ((x[:, None] - c[None]) ** 2).sum(2).argmin(1)
        moved.append((nearest != labels).sum())
        labels = nearest
    u = next(u for u in range(2, len(relative)) if relative[u] < 0.5 * min(relative[:u]) and moved[u])
    tol = np.sqrt(relative[u] * min(relative[:u]))
    n_iter = getattr(_vorq, name + "_f64")(x, _vorq.KMeansParams(6, tol=tol, init=x[:6].copy()))[2]
    assert n_iter == u + 2  # the opening pass and u + 1 updates


def test_complete_prototype_is_an_end_of_the_farthest_pair():
    d = squareform(_CONDENSED)
    for source, distance in ((_X, "euclidean"), (_CONDENSED, "precomputed")):
        h = _vorq.set_muellner_f64(source, "complete", distance)
        members = {i: [i] for i in range(40)}
        for j, (a, b, height, proto) in enumerate(zip(h.idx1(), h.idx2(), h.distance(), h.prototype())):
            ma, mb = members.pop(a), members.pop(b)
            block = d[np.ix_(ma, mb)]
            ends = [(ma[i], mb[k]) for i, k in zip(*np.nonzero(block == block.max()))]
            assert block.max() == pytest.approx(height, rel=1e-12)
            assert any(proto in e for e in ends), (j, proto, ends)
            members[40 + j] = ma + mb


def _digits_with_a_nan_row():
    from sklearn.datasets import load_digits
    x = load_digits().data.astype(np.float64)
    return x, np.vstack([x, np.full((1, 64), np.nan)])


def _hdbscan_labels(result):
    labels = np.full(len(result["glosh"]), -1)
    for i, node in enumerate(result["hierarchy"]["nodes"][1:]):
        labels[node["members"]] = i
    return labels


def _nan_row_changes_nothing():
    x, with_nan = _digits_with_a_nan_row()

    def index_form(name, tree):
        def run(y, min_points, metric):
            f = getattr(_vorq, f"{name}_hdbscan_f64")
            slack = (3,) if "buffered" in name else ()
            return f(y, min_points, *slack, distance=metric,
                     index=getattr(_vorq, f"build_{tree}_f64")(y, metric))
        return run
    forms = [(dtype, getattr(_vorq, f"{form}_{sfx}")) for dtype, sfx in ((np.float32, "f32"), (np.float64, "f64"))
             for form in ("hdbscan_prim", "slink_hdbscan")]
    forms += [(np.float64, index_form(name, "cover_tree")) for name in
              ("boruvka_searchers", "heap_of_searchers", "restarting_search", "buffered_search",
               "lazy_buffered_search")]
    forms += [(np.float64, index_form("boruvka_searchers", "vp_tree"))]
    for dtype, fn in forms:
        a = fn(x.astype(dtype), 5, "euclidean").extract_hdbscan(5, False)
        b = fn(with_nan.astype(dtype), 5, "euclidean").extract_hdbscan(5, False)
        np.testing.assert_array_equal(_hdbscan_labels(b)[:-1], _hdbscan_labels(a))
        np.testing.assert_array_equal(b["glosh"][:-1], a["glosh"])
        assert b["glosh"][-1] == 1 and _hdbscan_labels(b)[-1] == -1


def _lloyd_naive_counts_passes():
    from sklearn.datasets import make_blobs
    x, _ = make_blobs(20000, 16, centers=8, random_state=0)
    for shift, naive, lloyd in ((0.0, 20, 21), (1000.0, 20, 21)):
        y = x + shift
        for tol, want in ((1e-4, (naive, lloyd)), (0.0, (21, 21))):
            params = _vorq.KMeansParams(8, max_iter=300, tol=tol, init=y[:8].copy())
            got = _vorq.lloyd_naive_f64(y, params), _vorq.lloyd_f64(y, params)
            assert (got[0][2], got[1][2]) == want, (shift, tol)
            np.testing.assert_array_equal(got[0][1], got[1][1])
    # Ended by max_iter, both count alike.
    params = _vorq.KMeansParams(8, max_iter=5, tol=0.0, init=x[:8].copy())
    assert _vorq.lloyd_naive_f64(x, params)[2] == _vorq.lloyd_f64(x, params)[2] == 5


def _von_mises_fisher_wants_unit_rows():
    import scipy.sparse
    from sklearn.preprocessing import normalize
    rng = np.random.default_rng(0)
    topics = rng.dirichlet(np.full(100, 0.1), 3)
    counts = np.vstack([rng.multinomial(50, topics[t]) for t in np.repeat([0, 1, 2], 100)]).astype(float)
    unit = normalize(counts)

    def fit(rows):
        return _vorq.von_mises_fisher_em_sparse_f64(scipy.sparse.csr_matrix(rows), 3,
                                                    1e-8, 0, 100, False, 0.0, False, -1e6, 0.0, 1.0, 0)
    _, _, kappa, labels, *_ = fit(unit)
    np.testing.assert_allclose(sorted(kappa), [459.65, 525.07, 1139.53], rtol=1e-4)
    assert all(len(set(labels[t * 100:(t + 1) * 100])) == 1 for t in range(3)) and len(set(labels)) == 3
    _, _, kappa, half, *_ = fit(0.5 * unit)
    np.testing.assert_array_equal(half, labels)
    assert 56 <= kappa.min() and kappa.max() <= 62
    for factor in (1.5, 2, 4, 9):
        _, _, kappa, one, *_ = fit(factor * unit)
        assert len(set(one)) == 1 and ((kappa == 0).all() or factor < 2), factor


def _vov_inliers_at_zero():
    from sklearn.datasets import make_blobs

    def zeros(d, sfx):
        x = np.vstack([make_blobs(n_samples=190, n_features=d, random_state=0)[0],
                       np.random.default_rng(0).uniform(-20, 20, (10, d))])
        x = x.astype(np.float32 if sfx == "f32" else np.float64)
        s = getattr(_vorq, f"variance_of_volume_{sfx}")(
            x, 10, "euclidean", index=getattr(_vorq, f"build_vp_tree_{sfx}")(x, "euclidean"))[0]
        assert set(np.argsort(-s, kind="stable")[:10]) == set(range(190, 200))
        return int((s[:190] == 0).sum())
    assert [zeros(d, "f32") for d in (22, 23, 25)] == [0, 78, 190]
    assert [zeros(d, "f64") for d in (161, 162)] == [0, 2] and 181 <= zeros(166, "f64") <= 190


def _others(name, d, far, column, sfx, *args):
    """The scores of every row but row 30, which holds the far value."""
    rng = np.random.default_rng(5)
    c = rng.normal(size=(8, d)) * 6
    x = c[rng.integers(0, 8, 1200)] + 1.5 * rng.normal(size=(1200, d))
    if far is not None:
        x[30, column] = far
    x = x.astype(np.float32 if sfx == "f32" else np.float64)
    index = getattr(_vorq, f"build_vp_tree_{sfx}")(x, "euclidean")
    s = getattr(_vorq, f"{name}_{sfx}")(x, *args, "euclidean", index=index)[0]
    return np.delete(s, 30)


def _vov_far_value_sets_the_others_to_zero():
    # From the magnitude the help gives, and not one power of ten below.
    def all_zero(d, far, sfx):
        return (_others("variance_of_volume", d, far, 0, sfx, 8) == 0).all()
    return all([not all_zero(d, f / 10, sfx) and all_zero(d, f, sfx)
                for d, f, sfx in ((2, 1e83, "f64"), (4, 1e42, "f64"), (8, 1e22, "f64"),
                                  (2, 1e14, "f32"), (4, 1e7, "f32"), (8, 1e4, "f32"))])


def _loop_far_value_divides_the_others():
    def others(far, sfx):
        return _others("local_outlier_probabilities", 4, far, 1, sfx, 8, 3.0)
    without, with_far = others(None, "f64"), others(1e20, "f64")
    return (round(without.max(), 2) == 0.94 and f"{with_far.max():.1e}" == "2.4e-19"
            and (others(1e150, "f64") > 0).any() and (others(1e155, "f64") == 0).all()
            and (others(1e18, "f32") > 0).any() and (others(1e20, "f32") == 0).all())


def _origin_has_no_direction():
    x = np.vstack([_RNG.standard_normal((30, 3)), np.zeros((1, 3))])
    return all((_vorq.distance_from_origin_f64(x, m)[0] == np.append(np.full(30, v), 0)).all()
               for m, v in (("cosine", 1.0), ("arccosine", np.pi / 2)))


def _angle_rows():
    rng = np.random.default_rng(0)
    return np.vstack([rng.normal(0, 1, (195, 5)), rng.uniform(-8, 8, (5, 5))])


def _angle_scores_keep_their_order_in_range():
    # Unit-spread rows times 2^e: inside the range the help gives, every
    # score is positive, finite and in its order; one power of two beyond
    # either end, not.
    x = _angle_rows()

    def fast(e, kernel, sfx):
        y = np.ldexp(x, e).astype(np.float32 if sfx == "f32" else np.float64)
        index = getattr(_vorq, f"build_kd_tree_{sfx}")(y)
        return getattr(_vorq, f"fast_angle_based_outlier_detection_{sfx}")(
            y, 10, kernel, distance="euclidean", index=index)[0].astype(np.float64)

    def kept(e, kernel, sfx):
        s = fast(e, kernel, sfx)
        return bool(np.isfinite(s).all() and (s > 0).all()
                    and (np.argsort(s, kind="stable") == np.argsort(fast(0, kernel, sfx), kind="stable")).all())

    for kernel, lo, hi in (("linear", -32, 29), ("poly2", -16, 13), ("poly3", -10, 7)):
        assert kept(lo, kernel, "f32") and kept(hi, kernel, "f32"), kernel
        assert not kept(lo - 1, kernel, "f32") and not kept(hi + 1, kernel, "f32"), kernel
    for kernel, lo, hi in (("poly2", -128, 129), ("poly3", -85, 84)):
        assert kept(lo, kernel, "f64") and kept(hi, kernel, "f64"), kernel
        assert not kept(lo - 1, kernel, "f64") and not kept(hi + 1, kernel, "f64"), kernel
    y = (x * 1e6).astype(np.float32)
    scores = _vorq.fast_angle_based_outlier_detection_f32(
        y, 10, distance="euclidean", index=_vorq.build_kd_tree_f32(y))[0]
    return (scores == 0).all()


def _angle_kernels_read_the_origin():
    # The 310 rows of the measurement notes and the same rows plus 1.0:
    # "linear" keeps every score to its rounding, the polynomial kernels move
    # them (largest factor between the two, Spearman correlation).
    rng = np.random.default_rng(3)
    g = np.vstack([rng.normal(size=(300, 4)), rng.normal(size=(10, 4)) * 4])

    def fast(x, kernel):
        index = _vorq.build_vp_tree_f64(x, "euclidean")
        return _vorq.fast_angle_based_outlier_detection_f64(x, 10, kernel, distance="euclidean", index=index)[0]

    moved = {}
    for kernel in ("linear", "poly2", "poly3"):
        a, b = fast(g, kernel), fast(g + 1.0, kernel)
        moved[kernel] = (np.maximum(a / b, b / a).max(), spearmanr(a, b).statistic)
    return (moved["linear"][0] < 1 + 1e-12 and round(moved["poly2"][0]) == 313 and round(moved["poly2"][1], 3) == 0.805
            and float(f"{moved['poly3'][0]:.1e}") == 8.5e4 and round(moved["poly3"][1], 2) == 0.70)


def _cof_rows():
    rng = np.random.default_rng(0)
    return np.vstack([rng.normal(0, 1, (195, 3)), rng.uniform(-8, 8, (5, 3))])


def _published_cof(x, k):
    # The published factor from its definition: the set-based nearest path
    # through each point's k nearest neighbours, its cost edges weighted
    # 2 (k + 1 - i) / (k (k + 1)), over the mean of the neighbours' own.
    d = squareform(pdist(x))
    order = np.argsort(d, axis=1, kind="stable")
    neighbours = [o[o != i][:k] for i, o in enumerate(order)]
    chaining = np.empty(len(x))
    for p, rest in enumerate(neighbours):
        inside, rest, cost = [p], list(rest), []
        while rest:
            block = d[np.ix_(inside, rest)]
            j = int(np.argmin(block.min(0)))
            cost.append(block[:, j].min())
            inside.append(rest.pop(j))
        chaining[p] = sum(2 * (k + 1 - i) / (k * (k + 1)) * c for i, c in enumerate(cost, 1))
    return np.array([k * chaining[p] / chaining[n].sum() for p, n in enumerate(neighbours)])


def _cof_is_the_published_factor_times_k_plus_1_over_k():
    x = _cof_rows()
    for k in (2, 5, 10):
        ours = _vorq.connectivity_outlier_factor_f64(x, k, "euclidean",
                                                     index=_vorq.build_vp_tree_f64(x, "euclidean"))[0]
        np.testing.assert_allclose(ours, _published_cof(x, k) * (k + 1) / k, rtol=1e-12)


def _full_covariance_em_in_many_dimensions():
    import warnings
    from sklearn.datasets import make_blobs
    from sklearn.decomposition import PCA
    from sklearn.metrics import adjusted_rand_score
    from sklearn.mixture import GaussianMixture
    x, truth = make_blobs(300, centers=3, n_features=32, random_state=0)
    fit = lambda y, s, it: _vorq.multivariate_em_f64(y, 3, 1e-6, 1, it, False, 0.0, False, -np.inf, 0.0, "", s)
    assert np.mean([adjusted_rand_score(truth, fit(x, s, 500)[3]) for s in range(10)]) < 0.05
    for s in (0, 1):
        start = fit(x, s, 0)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            theirs = GaussianMixture(3, covariance_type="full", weights_init=np.full(3, 1 / 3),
                                     means_init=np.array(start[1]), precisions_init=np.linalg.inv(np.array(start[2])),
                                     reg_covar=1e-10, tol=1e-6, max_iter=500).fit(x).predict(x)
        assert adjusted_rand_score(fit(x, s, 500)[3], theirs) == 1
    z = PCA(2, random_state=0).fit_transform(x)
    return np.mean([adjusted_rand_score(truth, fit(z, s, 500)[3]) for s in range(10)]) > 0.99


def _seedings_per_dtype():
    from sklearn.datasets import make_blobs
    x = make_blobs(2000, centers=5, n_features=4, random_state=3)[0]
    for init in ("random", "kmeans++", "kgeometric++"):
        start = _vorq.KMeansParams(k=5, seed=1, init=init, max_iter=0)
        c64, c32 = _vorq.lloyd_f64(x, start)[0], _vorq.lloyd_f32(x.astype(np.float32), start)[0]
        same = np.isclose(c64, c32, rtol=1e-6).all(1)
        assert same[0] and same[1:].all() == (init == "random"), init


def _pyod_cof_is_the_published_factor_at_k_2_only():
    cof = pytest.importorskip("pyod.models.cof", reason="PyOD's COF comparison needs pyod")
    text_figures.pinned_peer("pyod", "_pyod_cof_is_the_published_factor_at_k_2_only")
    x = _cof_rows()
    ratio = {k: cof.COF(n_neighbors=k).fit(x).decision_scores_ / _published_cof(x, k) for k in (2, 5, 10, 20)}
    np.testing.assert_allclose(ratio[2], 1, rtol=1e-12)
    assert all(0.88 <= ratio[k].min() < 0.92 and 1.2 < ratio[k].max() <= 1.32 for k in (5, 10, 20))


def _kdeos_floor_is_min_bandwidth_times_scale():
    # The sums from their definition, with the floor where the help puts it
    # and where it does not.
    from test_outlier import np_kdeos
    x = np.random.default_rng(0).normal(size=(40, 2))
    ours = _vorq.kdeos_f64(x, 1, 4, "gaussian", 0.5, 3.0, distance="euclidean",
                           index=_vorq.build_vp_tree_f64(x, "euclidean"))[0]
    np.testing.assert_allclose(ours, np_kdeos(x, 1, 4, "gaussian", 0.5, 3.0), rtol=0, atol=1e-13)
    assert np.abs(ours - np_kdeos(x, 1, 4, "gaussian", 0.5 / 3.0, 3.0)).max() > 0.3


def _quick_start_blobs():
    rng = np.random.default_rng(0)
    x = np.vstack([rng.normal(c, 1.0, (200, 2)) for c in (0, 6, 12)])
    y = x.copy()
    y[5, 1] = np.nan
    return x, y, np.repeat(np.arange(3), 200).astype(np.int64)


def _nan_row_changes(measure, value):
    def check():
        x, y, labels = _quick_start_blobs()
        before, after = (value(getattr(_vorq, measure)(z, labels)) for z in (x, y))
        said = re.search(r"\(.*?([\d.]+) becomes ([\d.]+)", " ".join(getattr(_vorq, measure).__doc__.split()))
        return all(round(got, len(text.split(".")[1])) == float(text)
                   for got, text in zip((before, after), said.groups()))
    return check


def _nan_row_makes_nan(measure, value):
    def check():
        x, y, labels = _quick_start_blobs()
        return np.isfinite(value(getattr(_vorq, measure)(x, labels))) and np.isnan(value(getattr(_vorq, measure)(y, labels)))
    return check


def _silhouette_nan_row():
    _, y, labels = _quick_start_blobs()
    values = _vorq.silhouette_score(y, labels)["values"]
    return values[5] == 0 and np.isnan(values[labels == 0]).sum() == 199


def _cophenetic_corr_in_one_pass():
    from scipy.cluster.hierarchy import cophenet, linkage
    x = np.random.default_rng(0).normal(0, 1, (60, 3))
    a, b = linkage(x, "single"), linkage(x, "average")
    exact = np.corrcoef(cophenet(a), cophenet(b))[0, 1]
    assert abs(_vorq.cophenetic_corr(a, b) - exact) < 1e-12
    a[:, 2] += 1e3
    b[:, 2] += 1e3
    assert round(abs(_vorq.cophenetic_corr(a, b) - exact) / exact, 8) == 3.4e-7
    a[:, 2] += 1e6 - 1e3
    b[:, 2] += 1e6 - 1e3
    assert (round(_vorq.cophenetic_corr(a, b), 3), round(exact, 3)) == (0.338, 0.418)
    a[:, 2] = 2.0
    c = b.copy()
    c[0, 2] = np.nan
    return _vorq.cophenetic_corr(a, b) == 0.0 and np.isnan(_vorq.cophenetic_corr(c, b))


def _rabid_on_copies():
    x = np.repeat(np.random.default_rng(0).normal(0, 1, (20, 3)), 5, axis=0)
    tree = _vorq.build_vp_tree_f64(x, "euclidean")
    rabid, abid = (_vorq.local_intrinsic_dimensionality_f64(x, 10, e, distance="euclidean", index=tree)[0]
                   for e in ("rabid", "abid"))
    return round(rabid.max(), -5) == 1.6e6 and abid.max() < 7


def _incremental_nn_chain_against_muellner():
    # Sets whose 5-cluster cut equals muellner's, per linkage and index,
    # and the least adjusted Rand index, as the help gives them.
    from sklearn.metrics import adjusted_rand_score
    same, least = {}, {}
    for s in range(20):
        x = np.random.default_rng(s).standard_normal((50, 2))
        trees = {"vp0": _vorq.build_vp_tree_f64(x, "euclidean", seed=0),
                 "vp1": _vorq.build_vp_tree_f64(x, "euclidean", seed=1),
                 "cover": _vorq.build_cover_tree_f64(x, "euclidean")}
        for linkage in ("centroid", "minimum_sum_squares", "minimum_variance", "minimum_variance_increase"):
            want = _vorq.muellner_f64(x, linkage, "euclidean").cut_by_number_of_clusters(5)
            for name, tree in trees.items():
                ari = adjusted_rand_score(
                    want, _vorq.incremental_nn_chain_f64(x, linkage, tree).cut_by_number_of_clusters(5))
                same[linkage, name] = same.get((linkage, name), 0) + (ari > 1 - 1e-12)
                least[linkage] = min(least.get(linkage, 1.0), ari)
    counts = {linkage: [same[linkage, name] for name in ("vp0", "vp1", "cover")]
              for linkage in ("centroid", "minimum_sum_squares", "minimum_variance", "minimum_variance_increase")}
    return (counts == {"centroid": [19, 19, 18], "minimum_sum_squares": [6, 9, 19], "minimum_variance": [8, 5, 18],
                       "minimum_variance_increase": [4, 3, 5]}
            and [round(least[k], 2) for k in ("minimum_sum_squares", "minimum_variance_increase")] == [0.24, 0.03]
            and round(min(least["minimum_variance"], 1.0), 2) == 0.37)


def _pbm_keeps_noise_in_its_centre():
    _, y, labels = _quick_start_blobs()
    noise = labels.copy()
    noise[5] = -1
    return np.isnan(_vorq.pbm(y, noise, noise_label=-1, noise_handling="ignore"))


def _lof_takes_k_of_n_as_n_minus_1():
    x = np.random.default_rng(0).normal(size=(8, 2))
    tree = _vorq.build_vp_tree_f64(x, "euclidean")
    scores = [_vorq.local_outlier_factor_f64(x, k, "euclidean", index=tree)[0] for k in (7, 8, 20)]
    return (scores[0] == scores[1]).all() and (scores[0] == scores[2]).all()


def _kmeans_without_columns():
    z = np.zeros((10, 0))
    for name in ("lloyd", "lloyd_blas", "elkan", "simp_elkan", "hamerly", "simp_hamerly", "exponion", "shallot",
                 "macqueen", "hartigan_wong", "hartigan_wong_quick", "kmedians"):
        for init in ("random", "first", "kmeans++", "kgeometric++"):
            for sfx, dtype in (("f32", np.float32), ("f64", np.float64)):
                fn = getattr(_vorq, f"{name}_{sfx}")
                if "Data without columns (d = 0) is taken without complaint" not in " ".join(fn.__doc__.split()):
                    return False
                if len(set(fn(z.astype(dtype), _vorq.KMeansParams(k=2, init=init))[1].tolist())) != 1:
                    return False
    return True


def _vp_tree_without_columns():
    z = np.zeros((6, 0))
    ids, dists = _vorq.build_vp_tree_f64(z, "euclidean").knn(z, z, "euclidean", 3, True)
    return (dists == 0).all() and (ids >= 0).all()


def _one_point_clusters_left_out(measure, value):
    # Under "ignore" the measure gives what it gives without the two rows.
    def check():
        x, blobs, one = text_figures.one_point_blobs()
        keep = (one == blobs)
        return value(getattr(_vorq, measure)(x, one)) == pytest.approx(
            value(getattr(_vorq, measure)(x[keep], blobs[keep])), rel=1e-12, abs=1e-15)
    return check


def _pbm_noise_in_the_centre():
    _, _, labels = _quick_start_blobs()
    x = _quick_start_blobs()[0]
    noise = labels.copy()
    noise[:10] = -1
    return (round(_vorq.pbm(x, noise, noise_label=-1, noise_handling="ignore"), 2),
            round(_vorq.pbm(x[10:], labels[10:]), 2)) == (788.42, 787.89)


def _slink_keeps_a_nan_it_holds():
    x = np.array([[2.0], [1.0], [0.0], [-2.0]])
    ours = _vorq.slink_f64(x, "chi").distance()
    single = [f(x, 1, "chi").to_scipy_linkage()[:, 2].tolist() for f in (_vorq.hdbscan_prim_f64, _vorq.slink_hdbscan_f64)]
    condensed = _vorq.slink_f64(np.array([np.nan, 5.0, 2.0, np.nan, 4.0, np.nan]), "precomputed")
    return (ours[-1] == np.inf and single[0] == single[1]
            and np.round(single[0], 3).tolist() == [0.0, 0.577, 1.0]
            and condensed.distance()[-1] == np.inf and 2 in (condensed.idx1()[-1], condensed.idx2()[-1]))


ANGLE_ORIGIN = ("Under \"linear\" they are the differences' own angles, so an offset of the data moves no score "
                "beyond the rounding of the shifted rows themselves (rows of unit spread keep their ranking up to "
                "an offset of 1e12 in float64 and 1e4 in float32). Under \"poly2\" and \"poly3\" the similarity "
                "(x . y)^p depends on the origin by definition: shifted rows give other angles, computed as "
                "precisely (the 310 rows of docs/measurements.md shifted by 1.0 move FastABOD's scores, k 10, by "
                "factors up to 313 with poly2, Spearman correlation 0.805 with the scores before, and up to 8.5e4 "
                "with poly3, 0.70)")

# Figures the help quotes, copied from it so that a change to either shows.
HELP_QUOTES = [
    ("HdbscanHierarchyF64.extract_hdbscan", "gets exactly the label and score it gets without the NaN rows, from every form",
     _nan_row_changes_nothing),
    ("lloyd_naive_f64", "tol=1e-4 stops lloyd_naive after 20 iterations (lloyd after 21)",
     _lloyd_naive_counts_passes),
    ("von_mises_fisher_em_sparse_f64", "gives the three topics with kappa 460, 525 and 1,140",
     _von_mises_fisher_wants_unit_rows),
    ("variance_of_volume_f64", "give inliers 0 from d = 23 in float32 (78 of 190; all 190 from d = 25)",
     _vov_inliers_at_zero),
    ("variance_of_volume_f64", "score is 0 from 1e83 at d = 2, 1e42 at d = 4, 1e22 at d = 8 in float64, "
     "from 1e14, 1e7 and 1e4 in float32", _vov_far_value_sets_the_others_to_zero),
    ("local_outlier_probabilities_f64", "largest score 0.94 without a far row, 2.4e-19 with x[30, 1] = 1e20",
     _loop_far_value_divides_the_others),
    ("fast_angle_based_outlier_detection_f32", "2^-10 to 2^7 (poly3) in float32; 2^-256 to 2^261, "
     "2^-128 to 2^129 and 2^-85 to 2^84 in float64", _angle_scores_keep_their_order_in_range),
    ("angle_based_outlier_detection_f64", ANGLE_ORIGIN, _angle_kernels_read_the_origin),
    ("fast_angle_based_outlier_detection_f32", ANGLE_ORIGIN, _angle_kernels_read_the_origin),
    ("lb_abod_kernel_f64", ANGLE_ORIGIN, _angle_kernels_read_the_origin),
    ("connectivity_outlier_factor_f64", "The score is the published connectivity-based outlier factor "
     "times (k + 1)/k, exactly", _cof_is_the_published_factor_times_k_plus_1_over_k),
    ("multivariate_em_f64", "0.34 to 0.43 at d = 16 (maxiter 20 to 500), 0.04 at d = 32 and 0.01 at d = 64. "
     "scikit-learn's GaussianMixture started from it gives the same labels", _full_covariance_em_in_many_dimensions),
    ("lloyd_f64", "A seed draws the same \"random\" rows in float32 and float64, but \"kmeans++\" and "
     "\"kgeometric++\" only the same first centre", _seedings_per_dtype),
    ("connectivity_outlier_factor_f64", "PyOD's COF equals the published factor at k = 2 (ours is it times 1.5) "
     "and differs from it for larger k: by factors 0.88 to 1.31", _pyod_cof_is_the_published_factor_at_k_2_only),
    ("kdeos_f64", "> 0 sets the smallest bandwidth used to min_bandwidth * scale",
     _kdeos_floor_is_min_bandwidth_times_scale),
    ("kdeos_f64", "(the point itself is the first entry, so k - 1 copies of it are enough)",
     lambda: (_vorq.kdeos_f64(np.full((7, 4), 2.5), 3, 3, distance="euclidean",
                              index=_vorq.build_vp_tree_f64(np.full((7, 4), 2.5), "euclidean"))[0] == 0.5).all()),
    ("silhouette_score", "its own coefficient is 0.0, every other member of its cluster gets NaN",
     _silhouette_nan_row),
    ("simplified_silhouette_score", "A row with a NaN coordinate is not refused",
     _nan_row_makes_nan("simplified_silhouette_score", lambda r: r["mean"])),
    ("davies_bouldin", "(one NaN row among 600: 0.292 becomes 0.190)", _nan_row_changes("davies_bouldin", float)),
    ("variance_ratio", "A row with a NaN coordinate is not refused: the value is NaN",
     _nan_row_makes_nan("variance_ratio", float)),
    ("pbm", "A row with a NaN coordinate is not refused: the value is NaN", _nan_row_makes_nan("pbm", float)),
    ("pbm", "the value is NaN, with noise_handling \"ignore\" too, as the overall centre is taken over every row, "
     "noise included", _pbm_keeps_noise_in_its_centre),
    ("incremental_nn_chain_f64", "gave muellner's labels with centroid on 18 to 19 sets over any index; with "
     "minimum_sum_squares on 19 over a cover tree, 6 and 9 over VP trees of seeds 0 and 1 (adjusted Rand index "
     "down to 0.24); with minimum_variance on 18 against 8 and 5 (down to 0.37); with minimum_variance_increase "
     "on 3 to 5 over any index (down to 0.03)", _incremental_nn_chain_against_muellner),
    ("local_outlier_factor_f64", "a k of n or more is taken as n - 1 (every other point), without a warning",
     _lof_takes_k_of_n_as_n_minus_1),
    ("lloyd_f64", "Data without columns (d = 0) is taken without complaint: every distance is 0, so every point "
     "lands in one cluster", _kmeans_without_columns),
    ("build_vp_tree_f64", "Rows without columns (d = 0) are taken without complaint: every distance is 0",
     _vp_tree_without_columns),
    ("squared_error_stats", "not refused: every value is NaN",
     _nan_row_makes_nan("squared_error_stats", lambda r: r["rmsd"])),
    ("cluster_radius_stats", "(weighted 3.81 becomes 2.52)",
     _nan_row_changes("cluster_radius_stats", lambda r: r["weighted"])),
    ("c_index_score", "(0.0002 becomes 1.0, the worst)", _nan_row_changes("c_index_score", float)),
    ("concordance", "(gamma 0.99994 becomes 0.9932)", _nan_row_changes("concordance", lambda r: r["gamma"])),
    ("dbcv_score", "(0.86289 becomes 0.86292)", _nan_row_changes("dbcv_score", float)),
    ("cophenetic_corr", "shifted by 1e3 agree with NumPy's corrcoef to 3.4e-7 (relative), shifted by 1e6 not "
     "at all (0.338 for 0.418)", _cophenetic_corr_in_one_pass),
    ("local_intrinsic_dimensionality_f64", "(1.6e6 on 20 rows of 3 columns each repeated 5 times, k = 10, where "
     "\"abid\" stays below 7)", _rabid_on_copies),
    ("distance_from_origin_f64", "\"arccosine\" the origin has no direction: every point scores 1 (cosine) or pi/2 (arccosine), a zero point 0",
     _origin_has_no_direction),
    ("silhouette_score", "two such among three blobs of 100 give a mean of 0.833 here and 0.129 there; with "
     "\"singletons\" 0.12979 (scikit-learn 0.128925, which counts the two zeros)", text_figures.one_point_clusters),
    ("davies_bouldin", "two such among three blobs of 100 give 0.138 here and 1.575 there. \"singletons\" gives "
     "scikit-learn's value", text_figures.one_point_clusters),
    ("variance_ratio", "two such among three blobs of 100 give 6,327.2 here and 3,158.8 there. \"singletons\" gives "
     "scikit-learn's value", text_figures.one_point_clusters),
    ("silhouette_score", "it is not scored (its value is 0.0 and it stays out of the mean) and under \"ignore\" it is "
     "no point's nearest cluster either", _one_point_clusters_left_out("silhouette_score", lambda r: r["mean"])),
    ("simplified_silhouette_score", "it is not scored (0.0, out of the mean) and under \"ignore\" it is no point's "
     "nearest cluster", _one_point_clusters_left_out("simplified_silhouette_score", lambda r: r["mean"])),
    ("c_index_score", "under \"ignore\" it is left out entirely, its distances to the others too",
     _one_point_clusters_left_out("c_index_score", float)),
    ("concordance", "under \"ignore\" it takes no part in the comparisons",
     _one_point_clusters_left_out("concordance", lambda r: r["gamma"])),
    ("squared_error_stats", "it counts with an error of 0 under every noise_handling", text_figures.one_point_clusters),
    ("variance_ratio", "unless no cluster has any scatter: a labelling whose every cluster is one repeated value (or "
     "whose within-cluster sum of squares underflows to 0) gives 0.0, the worst value, where scikit-learn gives 1.0.",
     text_figures.variance_ratio_without_scatter),
    ("SearchIndex.knn", "Where fewer than k rows are there, the padding (id -1, distance inf) comes after every row "
     "found, NaN included.", text_figures.knn_padding_after_nan),
    ("pbm", "the README's 600 quick-start rows with rows 0-9 labelled noise give 788.42, without those rows 787.89",
     _pbm_noise_in_the_centre),
    ("slink_f64", "the last merge is at +inf, where hdbscan_prim and slink_hdbscan at min_points 1 give the "
     "single-link merges 0, 0.577 and 1; with the condensed vector [nan, 5, 2, nan, 4, nan] row 2 joins at +inf",
     _slink_keeps_a_nan_it_holds),
]


@pytest.mark.parametrize("name", ["silhouette_score", "simplified_silhouette_score", "davies_bouldin",
                                  "variance_ratio", "pbm", "squared_error_stats", "cluster_radius_stats",
                                  "c_index_score", "concordance", "dbcv_score"])
def test_internal_measures_say_what_becomes_of_a_one_point_cluster(name):
    assert "A cluster of one point" in " ".join(getattr(_vorq, name).__doc__.split())


@pytest.mark.parametrize("name, quoted, check", HELP_QUOTES, ids=[q[0] for q in HELP_QUOTES])
def test_figures_quoted_in_the_help_hold(name, quoted, check):
    obj = _vorq
    for part in name.split("."):
        obj = getattr(obj, part)
    assert quoted in " ".join(obj.__doc__.split())
    assert check() is not False


def test_angle_scores_range_on_other_rows_of_unit_spread():
    """The float32 ends the angle-based help gives for 60 standard normal
    rows in 3 columns: inside them every score is positive, finite and in
    its order at 1x; one binade beyond, some is not."""
    x0 = np.random.default_rng(0).standard_normal((60, 3))

    def keeps(kernel, e):
        y = (x0 * 2.0 ** e).astype(np.float32)
        one = x0.astype(np.float32)
        calls = [lambda z: _vorq.angle_based_outlier_detection_f32(z, kernel, distance="euclidean")[0],
                 lambda z: _vorq.fast_angle_based_outlier_detection_f32(
                     z, 10, kernel, distance="euclidean", index=_vorq.build_kd_tree_f32(z, "euclidean"))[0]]
        if kernel == "linear":
            calls.append(lambda z: _vorq.lb_abod_f32(z, 10, 5, "euclidean")[0])
        for call in calls:
            got, base = call(y), call(one)
            if not (np.isfinite(got).all() and (got > 0).all()):
                return False
            if (np.argsort(got, kind="stable") != np.argsort(base, kind="stable")).any():
                return False
        return True
    assert "2^-31 to 2^33, 2^-15" in " ".join(_vorq.fast_angle_based_outlier_detection_f32.__doc__.split())
    for kernel, low, high in (("linear", -31, 33), ("poly2", -15, 16), ("poly3", -10, 10)):
        assert keeps(kernel, low) and keeps(kernel, high), kernel
        assert not keeps(kernel, low - 1) and not keeps(kernel, high + 1), kernel


# ---- one far row: the figures docs/reference.md quotes, each called at its magnitude

def _reference_text():
    from pathlib import Path
    return " ".join((Path(__file__).parents[1] / "docs" / "reference.md").read_text().split())


def _blobs(n, centers, seed):
    from sklearn.datasets import make_blobs
    return make_blobs(n, 3, centers=centers, random_state=seed)[0]


def _with_row(x, row, dtype=np.float64):
    return np.vstack([x, [row]]).astype(dtype)


def _kharmonic_far_row_draws_every_centre():
    for seed in range(3):
        x = _blobs(500, 3, seed)
        for v, together, one_cluster, within in ((1e3, True, False, None), (3e3, True, True, None),
                                                   (1e6, True, True, 8.0)):
            y = _with_row(x, [v, 0, 0])
            centres, labels, *_ = _vorq.kharmonic_f64(
                y, _vorq.KMeansParams(4, init=y[[0, 1, 2, 500]].copy(), max_iter=300, tol=0.0), 3.5)
            assert (np.ptp(centres, axis=0) < 1e-9 * v).all() == together, (seed, v)
            assert (len(np.unique(labels)) == 1) == one_cluster, (seed, v)
            if within is not None:
                assert np.linalg.norm(centres - y[500], axis=1).max() < within, (seed, v)


def _sos(y):
    s = "f32" if y.dtype == np.float32 else "f64"
    index = getattr(_vorq, f"build_vp_tree_{s}")(y, "euclidean")
    return getattr(_vorq, f"stochastic_outlier_selection_{s}")(y, 30.0, "euclidean", index=index)[0].astype(float)


def _sos_scores_every_other_row_alike():
    x = _blobs(400, 4, 0)
    for dtype, v, alike in ((np.float64, 1e25, 0.3665), (np.float32, 3e19, 0.3674)):
        others = _sos(_with_row(x, [v, 0, 0], dtype))[:400]
        assert round(others.min(), 4) == round(others.max(), 4) == alike, dtype
    others = _sos(_with_row(x, [1e20, 0, 0]))[:400]
    assert (round(others.min(), 3), round(others.max(), 3)) == (0.347, 0.403)


def _sos_far_row_binds_each_other_row_by_one_over_n():
    # Rounded ties: every distance of the row at 1e20 is one value, and in
    # float32 from 1e10 the others' own bindings are those without it.
    x = _blobs(400, 4, 0)
    y = _with_row(x, [1e20, 0, 0])
    far = _vorq.build_vp_tree_f64(y, "euclidean").knn(y, y[400:], "euclidean", 401, False)[1][0]
    assert (far[1:] == far[1]).all()
    x32 = x.astype(np.float32)
    without = _sos(x32)
    for v in (1e10, 1e12):
        np.testing.assert_allclose(_sos(_with_row(x32, [v, 0, 0], np.float32))[:400] / without, 1 - 1 / 400,
                                   rtol=1e-5)
    # At 1e20 itself, on m equal rows where each binds the m - 1 others by
    # 1 / (m - 1): the far row's 1 / m is the only other factor.
    m = 40
    y = _with_row(np.tile([1.0, 2.0, 3.0], (m, 1)), [1e20, 0, 0])
    scores = _vorq.stochastic_outlier_selection_f64(y, 10.0, "euclidean",
                                                    index=_vorq.build_vp_tree_f64(y, "euclidean"))[0]
    np.testing.assert_allclose(scores[:m], (1 - 1 / (m - 1)) ** (m - 1) * (1 - 1 / m), rtol=1e-12)
    assert scores[m] == 1.0


def _aloci(y):
    return _vorq.approximate_local_correlation_integral_f64(y, 20, 4, 4, 0, distance="euclidean")[0]


def _aloci_far_row_reorders_every_score():
    for seed in range(3):
        x = _blobs(1000, 4, seed)
        without = _aloci(x)
        for v in (1e2, 1e16):
            rho = spearmanr(_aloci(_with_row(x, [v, 0, 0]))[:1000], without).correlation
            assert -0.27 <= round(rho, 2) <= 0.02, (seed, v, rho)


def _aloci_scores_every_row_alike_from_3e17():
    for seed in range(3):
        assert len(np.unique(_aloci(_with_row(_blobs(1000, 4, seed), [3e17, 0, 0])))) == 1, seed


def _em_far_row_takes_every_row_into_one_component():
    x = _blobs(800, 5, 0)
    for v in (1e18, 1e20):
        y = _with_row(x, [v, v, v])
        for kind in ("diagonal", "spherical", "multivariate"):
            for variant in ("standard", "two_pass", "textbook"):
                weights, _, _, labels, *_ = getattr(_vorq, f"{kind}_em_f64")(
                    y, 5, 1e-6, 0, 100, False, 0.0, False, -np.inf, 0.0, variant, 0)
                np.testing.assert_allclose(weights, 0.2, rtol=1e-6, err_msg=f"{kind} {variant} {v:g}")
                assert len(np.unique(labels)) == 1, (kind, variant, v)
    for dtype, v in ((np.float64, 1e200), (np.float32, 9.97e36)):
        with pytest.raises(ValueError, match="^data row 800 lies farthest"):
            getattr(_vorq, f"diagonal_em_{'f32' if dtype == np.float32 else 'f64'}")(
                _with_row(x, [v, 0, 0], dtype), 5, 1e-6, 0, 100, False, 0.0, False, -np.inf, 0.0, "standard", 0)


def _em_sums_of_squares_decide_the_refusal():
    # Every squared deviation and the variance are representable; their sum
    # over the rows is not. Every row is equally far: the first is named.
    for dtype, v in ((np.float64, 5e153), (np.float32, 1e19)):
        s = "f32" if dtype == np.float32 else "f64"
        x = np.zeros((1000, 2), dtype)
        x[:500, 0], x[500:, 0] = v, -v
        x[:, 1] = np.random.default_rng(0).normal(size=1000)
        assert np.isfinite(np.float64(v) ** 2) and np.float64(v) ** 2 < np.finfo(dtype).max, s
        for kind in ("diagonal", "spherical", "multivariate"):
            for variant in ("standard", "two_pass", "textbook"):
                with pytest.raises(ValueError, match="^data row 0 lies farthest from the column means"):
                    getattr(_vorq, f"{kind}_em_{s}")(x, 2, 0.0, 0, 5, False, 0.0, False, -np.inf, 0.0, variant, 0)


EM_KINDS = ("diagonal", "spherical", "multivariate")


def _six_blobs_about_0():
    from sklearn.datasets import make_blobs
    x = make_blobs(2000, 2, centers=6, random_state=91)[0]
    return x - x.mean(0)


def _em(kind, y, seed, maxiter=100):
    # maxiter 0: the responsibilities of the start.
    s = "f32" if y.dtype == np.float32 else "f64"
    return getattr(_vorq, f"{kind}_em_{s}")(y, 6, 1e-6, 0, maxiter, False, 0.0, maxiter == 0, -np.inf, 0.0,
                                            "standard", seed)


def _em_labels_moved(y):
    # Labels of float32 against float64 on the same stored rows, over the
    # three kinds and seeds 0 to 19.
    return {kind: [int((_em(kind, y, s)[3] != _em(kind, y.astype(np.float64), s)[3]).sum()) for s in range(20)]
            for kind in EM_KINDS}


def _em_float32_labels_far_from_0_as_at_0():
    x = _six_blobs_about_0()
    differ = []
    for offset in (0, 1e2, 1e4, 1e6, 1e7):
        moved = sum(_em_labels_moved((x + offset).astype(np.float32)).values(), [])
        differ.append((sum(m > 0 for m in moved), max(moved)))
    assert (min(d for d, _ in differ), max(d for d, _ in differ), max(m for _, m in differ)) == (17, 31, 190), differ


def _em_float32_parts_from_float64_beside_one_far_row():
    x = _six_blobs_about_0()
    def far(o):
        y = x.astype(np.float32)
        y[1000] = -o / np.sqrt(2)
        return y
    # Every component starts from the whole data's variance, o^2/n once the
    # row is far.
    y = far(1e6).astype(np.float64)
    np.testing.assert_allclose(np.var(y, axis=0).sum(), 1e12 / 2000, rtol=1e-3)
    # The first responsibilities (maxiter 0): float64's spread over the
    # components against float32's error, medians over the seeds.
    others = np.arange(2000) != 1000
    first = {}
    for o in (1e4, 1e5, 3e5, 1e6, 3e6, 1e7):
        for kind in EM_KINDS:
            spread, error, equal = [], [], []
            for seed in range(20):
                a = _em(kind, far(o), seed, 0)[4][others].astype(np.float64)
                b = _em(kind, far(o).astype(np.float64), seed, 0)[4][others]
                spread.append(np.median(b.max(1) - b.min(1)))
                error.append(np.median(np.abs(a - b).max(1)) / spread[-1])
                equal.append((a.max(1) == a.min(1)).all())
            first[o, kind] = (float(f"{np.median(spread):.1g}"), float(f"{np.median(error):.2g}"), all(equal))
    for kind in ("diagonal", "spherical"):
        assert [first[o, kind][0] for o in (1e4, 1e6)] == [5e-3, 5e-7], kind
        assert [first[o, kind][1] for o in (1e4, 1e5, 3e5, 1e6)] == [2e-5, 0.0031, 0.035, 0.39], kind
    assert [first[o, "multivariate"][1] for o in (1e4, 1e5, 3e5, 1e6)] == [6.2e-6, 0.081, 0.67, 0.27]
    assert {first[o, "multivariate"][0] for o in (1e4, 1e5, 3e5, 1e6)} == {0.5}
    assert all(first[o, kind][2] == (o >= 3e6) for o, kind in first), first
    # Labels over three kinds and 20 seeds.
    apart, by_kind, most = {}, {}, {}
    for o in (0, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8):
        y = far(o)
        moved = _em_labels_moved(y)
        every = sum(moved.values(), [])
        apart[o] = sum(m > 200 for m in every)
        by_kind[o] = sum(m > 200 for m in moved["multivariate"])
        most[o] = max(every)
    assert list(apart.values()) == [0, 0, 2, 5, 12, 19, 29, 42], apart
    assert (by_kind[1e5], by_kind[1e7], by_kind[1e8]) == (12, 20, 20), by_kind
    assert most[1e7] == most[1e8] == 2000
    # The same geometry at an offset, the row at 0.
    y = (x + 1e5).astype(np.float32)
    y[1000] = 0
    assert int((_em("multivariate", y, 0)[3] != _em("multivariate", y.astype(np.float64), 0)[3]).sum()) == 1000


def _von_mises_fisher_float32_stops_before_its_components_part():
    import scipy.sparse
    from sklearn.datasets import make_blobs
    g = make_blobs(3000, 3, centers=2, random_state=1)[0] + 100
    u = g / np.linalg.norm(g, axis=1, keepdims=True)
    def fit(f, rows, delta, miniter, maxiter=100):
        return f(scipy.sparse.csr_matrix(rows), 2, delta, miniter, maxiter, False, 0.0, False, -1e6, 0.0, 1.0, 0)
    f64, f32 = _vorq.von_mises_fisher_em_sparse_f64, _vorq.von_mises_fisher_em_sparse_f32
    u32 = u.astype(np.float32)
    got = fit(f64, u, 1e-8, 0)
    assert (got[5], np.round(got[2]).tolist(), round(got[6], 3)) == (15, [25862, 28564], 6.679)
    for delta in (1e-8, 0.0):
        got = fit(f32, u32, delta, 0)
        assert (got[5], np.round(got[2]).tolist(), round(got[6], 3)) == (4, [2269, 2278], 4.89), delta
    got = fit(f32, u32, 1e-8, 10)
    assert (got[5], np.round(got[2]).tolist()) == (34, [25891, 28533])
    # Why: each iteration's value with the stop held off (miniter = maxiter).
    trace = lambda f, rows: np.array([fit(f, rows, 1e-8, t, t)[6] for t in range(1, 5)])
    ll64, ll32 = trace(f64, u), trace(f32, u32)
    gains = np.diff(ll64)
    assert (gains > 1e-6).all() and (gains < 2e-5).all(), gains
    assert 3e-4 < np.abs(ll32 - ll64).max() < 4e-4
    assert ll32.argmax() == 0


def _von_mises_fisher_float32_kappa_on_concentrated_directions():
    import scipy.sparse
    def kappas(c, k):
        g = np.random.default_rng(3).normal(0, 1, (3000, 3)) + c
        u = g / np.linalg.norm(g, axis=1, keepdims=True)
        run = lambda f, rows: f(scipy.sparse.csr_matrix(rows), k, 1e-8, 0, 100, False, 0.0, False, -1e6, 0.0, 1.0, 0)
        return (run(_vorq.von_mises_fisher_em_sparse_f64, u), run(_vorq.von_mises_fisher_em_sparse_f32,
                                                                  u.astype(np.float32)), 1 - np.linalg.norm(u.mean(0)))
    for c, want64, off, one_less_r in ((100, 3.0e4, (0.0, 0.001), 3.3e-5), (500, 7.5e5, (0.01, 0.015), None),
                                       (1000, 3.0e6, (0.065, 0.075), None), (1500, 6.8e6, (0.23, 0.25), None),
                                       (3000, 2.7e7, None, 3.7e-8)):
        a, b, r = kappas(c, 1)
        assert round(float(a[2][0]), -len(str(int(want64))) + 2) == want64, c
        if one_less_r is not None:
            assert f"{r:.1e}" == f"{one_less_r:.1e}", c
        if off is None:
            assert b[2][0] == 0, c
        else:
            assert off[0] <= abs(float(b[2][0]) / a[2][0] - 1) < off[1], c
    a, b, _ = kappas(1000, 2)
    np.testing.assert_allclose(a[0], [0.5, 0.5], atol=1e-6)
    assert sorted(np.round(b[0], 6).tolist()) == [0.0, 1.0]


def _kmeans_fill_rows_part_the_dtypes():
    # The float64 run's own centres of the fill rows, one an ulp off the
    # value, decide; float32's land on it.
    from sklearn.datasets import make_blobs
    fill = np.float32(9.96921e36)
    ulp = np.spacing(np.float64(fill))
    alike, apart = 0, []
    for s in range(4):
        x = make_blobs(5000, 3, centers=5, random_state=s)[0].astype(np.float32)
        for m in (500, 1000, 2000):
            rng = np.random.default_rng(s)
            y = x.copy()
            filled = np.zeros(5000, bool)
            filled[rng.choice(5000, m, replace=False)] = True
            y[filled, 0] = fill
            for k in (4, 6):
                init = y[rng.choice(5000, k, replace=False)]
                a = _vorq.lloyd_f32(y, _vorq.KMeansParams(k, init=init.copy(), tol=0.0))
                b = _vorq.lloyd_f64(y.astype(np.float64), _vorq.KMeansParams(k, init=init.astype(np.float64), tol=0.0))
                differ = a[1] != b[1]
                if not differ.any():
                    alike += 1
                    continue
                apart.append(int(differ.sum()))
                assert not (differ & ~filled).any(), (s, m, k)
                assert (a[0][:, 0] == fill).sum() >= 2 and len(np.unique(b[1][filled])) == 1, (s, m, k)
                off = b[0][np.abs(b[0][:, 0]) > 1e30, 0] - np.float64(fill)
                assert set(np.abs(off).tolist()) == {0.0, ulp}, (s, m, k, off)
    assert ulp == 1.1805916207174113e21 and float(f"{ulp * ulp:.2g}") == 1.4e42
    assert (alike, sorted(apart)) == (17, [191, 425, 602, 603, 867, 1191, 1596])


def _fuzzy_far_row_keeps_the_others():
    y = np.random.default_rng(8).normal(0, 1, (300, 3)) + 1e4
    x = _with_row(y, [1e200, 1e4, 1e4])
    params = lambda z, k: _vorq.KMeansParams(k, init=z[np.r_[0:3, len(z) - 1][:k]].copy(), max_iter=100, tol=0.0)
    with_far = _vorq.fuzzy_lloyd_f64(x, params(x, 4), 2.0)
    without = _vorq.fuzzy_lloyd_f64(y, params(y, 3), 2.0)
    np.testing.assert_array_equal(with_far[0][:3], without[0])
    np.testing.assert_array_equal(with_far[1][:300, :3], without[1])
    np.testing.assert_array_equal(with_far[2][:300], without[2])


def _block_at_the_largest_number_keeps_the_tree():
    # The cost ratios are the bench's; here the calls at that magnitude give
    # one spanning tree, whichever form finds it.
    from sklearn.datasets import make_blobs
    x = make_blobs(2500, 4, centers=12, cluster_std=1.5, random_state=0)[0]
    x[np.random.default_rng(9).choice(2500, 500, replace=False), 0] = np.finfo(np.float64).max
    index = _vorq.build_vp_tree_f64(x, "euclidean")
    heights = [np.sort(f(x, index, "euclidean").to_scipy_linkage()[:, 2])
               for f in (_vorq.boruvka_searchers_single_link_f64, _vorq.restarting_search_single_link_f64)]
    np.testing.assert_array_equal(heights[0], heights[1])


def _inflo_kdeos_far_row_at_an_infinite_distance():
    x = _blobs(300, 3, 0)
    for dtype, v in ((np.float64, 1e200), (np.float32, 9.97e36)):
        s = "f32" if dtype == np.float32 else "f64"
        y = _with_row(x, [v, 0, 0], dtype)
        build = getattr(_vorq, f"build_vp_tree_{s}")
        index = build(y, "euclidean")
        nearest = lambda metric, idx: idx.knn(y, y[300:], metric, 2, False)[1][0, 1]
        # The distance is representable, its square is not: euclidean +inf,
        # manhattan finite.
        with np.errstate(over="ignore"):
            assert np.isfinite(dtype(v)) and np.isinf(dtype(v) * dtype(v)), s
        assert np.isinf(nearest("euclidean", index)), s
        assert np.isfinite(nearest("manhattan", build(y, "manhattan"))), s
        inflo = getattr(_vorq, f"influence_outlier_{s}")(y, 5, 1.0, "euclidean", index=index)[0]
        assert inflo[300] == np.inf and np.isfinite(inflo[:300]).all(), s
        kdeos = getattr(_vorq, f"kdeos_{s}")
        alone = x.astype(dtype)
        np.testing.assert_array_equal(kdeos(y, 2, 6, distance="euclidean", index=index)[0][:300],
                                      kdeos(alone, 2, 6, distance="euclidean", index=build(alone, "euclidean"))[0])


def _kmeans_far_rows_keep_finite_centres_of_their_own():
    from sklearn.datasets import make_blobs
    rows = make_blobs(540, 2, centers=4, random_state=5)[0]
    bodies = ["lloyd", "lloyd_blas", "lloyd_naive", "macqueen", "hartigan_wong", "hartigan_wong_quick",
              "elkan", "simp_elkan", "hamerly", "simp_hamerly", "exponion", "shallot"]
    equal = np.vstack([rows, np.tile([1e200, 0.0], (60, 1))])
    pairs = np.vstack([rows, [[-1.5e308, -1.5e308]] * 2 + [[1.5e308, 1.5e308]] * 2])
    for name in bodies:
        f = getattr(_vorq, f"{name}_f64")
        c, labels, passes, _, _ = f(equal, _vorq.KMeansParams(4, init=equal[[0, 1, 2, 560]].copy(), tol=0.0))
        _, alone, alone_passes, _, _ = f(rows, _vorq.KMeansParams(3, init=rows[[0, 1, 2]].copy(), tol=0.0))
        assert (labels[540:] == 3).all() and (c[3] == [1e200, 0.0]).all(), name
        assert np.array_equal(labels[:540], alone) and passes == alone_passes, name
        with np.errstate(all="ignore"):
            c, labels, _, _, _ = f(pairs, _vorq.KMeansParams(4, init=pairs[[0, 1, 2, 540]].copy(), tol=0.0))
        assert np.isfinite(c).all() and (c[labels[540:]] == pairs[540:]).all(), name
        assert labels[540] == labels[541] != labels[542] == labels[543], name


FAR_ROW_QUOTES = [
    ("the four centres coincide from v = 1e3, all 501 rows are one cluster from v = 3e3, and at v = 1e6 every "
     "centre ends within 8 of the far row", _kharmonic_far_row_draws_every_centre),
    ("so a far row started on a centre of its own leaves the other rows' memberships, labels and centres as they "
     "are without it (in float64 to the bit)", _fuzzy_far_row_keeps_the_others),
    ("every other row scores 0.3665 (float32 0.3674, about 1/e) from v = 1e25 (float32 3e19); at 1e20 they lie "
     "between 0.347 and 0.403", _sos_scores_every_other_row_alike),
    ("it binds each of them by 1/(n - 1), its affinities normalised as every row's are, so each other row's score "
     "carries the factor 1 - 1/(n - 1): in float32 from 1e10 to 1e12, where the other rows' own bindings are still "
     "those without it, every other score is 0.9975 (1 - 1/400) times its score without the far row",
     _sos_far_row_binds_each_other_row_by_one_over_n),
    ("the other rows' scores keep nothing of their order without it from v = 100 on (Spearman -0.27 to 0.02 from "
     "100 to 1e16)", _aloci_far_row_reorders_every_score),
    ("and from 3e17 every row, the far one too, scores the same", _aloci_scores_every_row_alike_from_3e17),
    ("every kind and variant ends with weights 0.2 each and all 801 rows in one component from v = 1e18. The "
     "call raises ValueError where a sum that variance is formed from passes the largest number",
     _em_far_row_takes_every_row_into_one_component),
    ("One row at float64 1e200 (float32 9.97e36) does it, and so do 500 float64 rows at 5e153 and 500 at -5e153 "
     "(float32: 1e19 and -1e19), whose squared deviations and variance (2.5e307; float32 1e38) are representable. "
     "The error names the row farthest from the column means, the first of equally far rows (there row 0).",
     _em_sums_of_squares_decide_the_refusal),
    ("so on very concentrated directions its kappa parts from float64's: on the unit rows of "
     "`np.random.default_rng(3).normal(0, 1, (3000, 3)) + c`, k = 1, it is within 0.1% of float64's up to c = 100 "
     "(kappa 3.0e4, 1 - r = 3.3e-5), 1.2% off at c = 500 (7.5e5), 7% at c = 1,000 (3.0e6), 24% at c = 1,500 "
     "(6.8e6) and 0 at c = 3,000 (float64 2.7e7, 1 - r = 3.7e-8); at c = 1,000 with k = 2 and init_kappa 1 the "
     "weights are [0, 1] against float64's [0.5, 0.5]", _von_mises_fisher_float32_kappa_on_concentrated_directions),
    ("the labels part from float64's on the same stored rows far from it about as much as at 0, where float32's own "
     "rounding moves some (on the rows of the example below without its far row, at offsets 0, 1e2, 1e4, 1e6 and "
     "1e7: 17 to 31 of the 60 runs differ, by 190 of the 2,000 labels at most)", _em_float32_labels_far_from_0_as_at_0),
    ("Long before a far row takes every row into one component it parts float32 from float64, at 0 or at an offset "
     "alike: with it at distance o from the n other rows the whole data's variance, every component's start, is "
     "about o^2/n, so the components' log densities at a row differ by about "
     "the rows' spread squared over o^2/n, a gap that shrinks with o^2 where float32's rounding of a log density "
     "does not. On `make_blobs(2000, 2, centers=6, random_state=91)`, centred, with row 1000 moved to distance o "
     "along (-1, -1), k = 6 and seeds 0 to 19 (medians): the diagonal and spherical kinds' first responsibilities "
     "of a row spread over 5e-3 at o = 1e4 and 5e-7 at 1e6 in float64, and float32's are off them by 2e-5 of that "
     "spread at o = 1e4, 0.3% at 1e5, 3.5% at 3e5 and 39% at 1e6; the multivariate kind's (spread 0.5: its "
     "covariance is o^2/n along the far row and the rows' own across it) by 6e-6, 8%, 67% and 27%; at 3e6 and 1e7 "
     "float32 gives every row equal responsibilities in every component, in every kind and seed: its log densities "
     "round to one value. Over the 60 runs (three kinds, 20 seeds) the labels differ by more than 200 of the 2,000 "
     "in none at o = 0 and 100, 2 at 1e3, 5 at 1e4, 12 at 1e5, 19 at 1e6, 29 at 1e7 and 42 at 1e8, by up to every "
     "label (the multivariate kind in 12 of its 20 at 1e5 and in all 20 from 1e7). The same rows plus 1e5 with row 1000 at 0 part so too: "
     "float32 `multivariate_em` with seed 0 gives 1,000 labels unlike float64's", _em_float32_parts_from_float64_beside_one_far_row),
    ("init_kappa 1, seed 0, float64 gains 1e-6 to 2e-5 in each of its iterations 2 to 4, while float32's value lies "
     "up to 4e-4 off float64's and stays below its first iteration's, so float32 stops after 4 iterations (delta "
     "1e-8 or 0) at kappas 2,269 and 2,278 and a mean log-likelihood of 4.890, where float64 runs 15 to 25,862 and "
     "28,564 and 6.679; with miniter 10 float32 runs 34 to 25,891 and 28,533",
     _von_mises_fisher_float32_stops_before_its_components_part),
    ("and for rows that share a fill value in a column, whose float64 centres can err: float64 forms some of them an "
     "ulp off the value (1.2e21 at 9.97e36), a square (1.4e42) that outweighs the rows' other columns, so it gathers "
     "every such row on the one centre that lands on the value, where float32's centres (summed in float64, rounded "
     "once) land on it and split the rows by their other columns. With 500, 1,000 or 2,000 of the 5,000 rows of "
     "`make_blobs(5000, 3, centers=5, random_state=s)` set to 9.96921e36 in column 0, `rng = "
     "np.random.default_rng(s)` drawing them and then the k start rows for k = 4 and for k = 6, s = 0 to 3 and tol "
     "0, float32 and float64 `lloyd` label alike in 17 of the 24 runs; in the other 7 they differ on 191 to 1,596 of "
     "the 5,000 rows, all of them fill rows", _kmeans_fill_rows_part_the_dtypes),
    ("under \"euclidean\" a fill value such as 1e200, or 9.97e36 in float32, whose distances are representable but "
     "whose squares pass the largest number (under \"manhattan\" a distance is +inf only where it passes that "
     "number itself). `influence_outlier` scores such a row +inf and counts it, at 1/inf = 0, in the influence "
     "spaces of the rows it lists; under `kdeos` its bandwidth is infinite and its kernel adds 0 to every density, "
     "so no other row's score moves", _inflo_kdeos_far_row_at_an_infinite_distance),
    ("At the largest number (the same rows, one thread) the forms that bound a component's search cost more than "
     "those that search per point", _block_at_the_largest_number_keeps_the_tree),
    ("each of these bodies leaves the 60 rows on centre 3 at (1e200, 0) and the other rows with the labels and "
     "passes they take without them from rows 0 to 2", _kmeans_far_rows_keep_finite_centres_of_their_own),
]


@pytest.mark.parametrize("quoted, check", FAR_ROW_QUOTES, ids=[c.__name__ for _, c in FAR_ROW_QUOTES])
def test_far_row_figures_in_the_reference_hold(quoted, check):
    assert quoted in _reference_text()
    assert check() is not False
