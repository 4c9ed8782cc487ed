"""Set AGNES over the set-linkage layer: the linkages it shares with AGNES
against agnes_* and SciPy, the prototype linkages against a slow NumPy
set-AGNES reference, Hausdorff against SciPy's directed Hausdorff distance,
worked examples, input layouts, the set-linkage name table and Ctrl-C."""
import numpy as np
import pytest
from scipy.cluster import hierarchy
from scipy.spatial import distance as sd

import _vorq
from conftest import ctrl_c

SEED = 20261213
DTYPES = (np.float32, np.float64)
SUFFIX = {np.float32: "f32", np.float64: "f64"}
INF = np.inf
SET_LINKAGES = ("single", "complete", "group_average", "ward", "minimum_sum_squares",
                "minimum_variance", "minimum_variance_increase", "minimax", "hausdorff",
                "medoid", "minimum_sum", "minimum_sum_increase")
PROTOTYPED = {"complete", "minimax", "medoid", "minimum_sum", "minimum_sum_increase"}
SSE = ("ward", "minimum_sum_squares", "minimum_variance", "minimum_variance_increase")
UNSUPPORTED = ("unsupported set linkage: expected one of single, complete, average, group_average, "
               "ward, minimum_sum_squares, minimum_variance, minimum_variance_increase, minimax, "
               "hausdorff, medoid, minimum_sum, minimum_sum_increase")


SET_ALGORITHMS = ("set_agnes", "set_anderberg", "set_muellner", "set_nn_chain")


def set_agnes(dtype, name="set_agnes"):
    return getattr(_vorq, f"{name}_{SUFFIX[dtype]}")


def rows_of(h):
    return [tuple(h.row(i)[:4]) for i in range(len(h))]


def protos(h):
    p = h.prototype()
    return None if p is None else list(p)


def columns(h):
    return np.array(h.idx1()), np.array(h.idx2()), np.array(h.size()), np.array(h.distance())


# ------------------------------------------------------- slow reference

def reference_set_agnes(D, linkage):
    """Set AGNES from a full distance table D (its diagonal is d(c, c)):
    kernels written from their definitions, candidates in the order A then
    B, the first of equal candidates winning, early abandoning. Returns rows
    (id1, id2, height, size, prototype)."""
    n = len(D)
    members = [[i] for i in range(n)]
    proto, cost, ids = list(range(n)), [0.0] * n, list(range(n))

    def minimax(A, B):
        best, p = INF, A[0]
        for c in A + B:
            m, dropped = 0.0, False
            for x in A + B:
                if D[c, x] > m:
                    m = D[c, x]
                    if m >= best:
                        dropped = True
                        break
            if not dropped and m < best:
                best, p = m, c
        return p, best

    def medoid(L):
        best, p = INF, L[0]
        for c in L:
            s = 0.0
            for x in L:
                if x == c:
                    continue
                s += D[c, x]
                if s >= best:
                    break
            if s < best:
                best, p = s, c
        return p

    def min_sum(A, B):
        if len(A) == 1 and len(B) == 1:
            return A[0], D[A[0], B[0]]
        best, p = INF, A[0]
        for own, other in ((A, B), (B, A)):
            for c in own:
                s, dropped = 0.0, False
                for x in other + own:
                    s += D[c, x]
                    if s >= best:
                        dropped = True
                        break
                if not dropped and s < best:
                    best, p = s, c
        return p, best

    def value(i, j):
        A, B = members[i], members[j]
        if linkage == "minimax":
            return minimax(A, B)[1]
        if linkage == "medoid":
            return D[proto[i], proto[j]]
        if linkage == "minimum_sum":
            return min_sum(A, B)[1]
        return min_sum(A, B)[1] - (cost[i] + cost[j])

    table = {(b, c): value(b, c) for b in range(1, n) for c in range(b)}
    out = []
    for _ in range(n - 1):
        best, pair = INF, None
        for (r, c), v in sorted(table.items()):
            if ids[r] is not None and ids[c] is not None and v < best:
                best, pair = v, (r, c)
        r, c = pair
        R, K = members[r], members[c]
        if linkage == "minimax":
            p = minimax(R, K)[0]
        elif linkage == "medoid":
            p = medoid(R + K)
        else:
            p, s = min_sum(R, K)
            cost[c] = s
        out.append((min(ids[r], ids[c]), max(ids[r], ids[c]), best, len(R) + len(K), p))
        ids[c], ids[r] = n + len(out) - 1, None
        members[c], members[r] = K + R, []
        proto[c] = p
        for k in range(n):
            if k != c and ids[k] is not None:
                table[max(c, k), min(c, k)] = value(max(c, k), min(c, k))
    return out


# ------------------------------------------------------------ oracles

@pytest.mark.parametrize("linkage,metric", [
    ("single", "euclidean"), ("complete", "manhattan"), ("average", "euclidean"),
    ("ward", "euclidean"), ("minimum_sum_squares", "sqeuclidean"),
    ("minimum_variance", "euclidean"), ("minimum_variance_increase", "sqeuclidean"),
    ("ward", "precomputed")])
def test_shared_linkages_equal_agnes(linkage, metric):
    rng = np.random.default_rng(SEED)
    x = rng.normal(size=(45, 3))
    data = sd.pdist(x) if metric == "precomputed" else x
    got = columns(_vorq.set_agnes_f64(data, linkage, metric))
    want = columns(_vorq.agnes_f64(data, linkage, metric))
    for g, w in zip(got[:3], want[:3]):
        np.testing.assert_array_equal(g, w)
    if linkage in ("single", "complete"):
        np.testing.assert_array_equal(got[3], want[3])
    else:
        np.testing.assert_allclose(got[3], want[3], rtol=1e-12)
    if metric == "euclidean" and linkage in ("single", "average", "ward"):
        z = hierarchy.linkage(x, linkage)
        np.testing.assert_allclose(_vorq.set_agnes_f64(x, linkage, metric).to_scipy_linkage()[:, 2],
                                   z[:, 2], rtol=1e-12)


@pytest.mark.parametrize("source", ["precomputed", "euclidean"])
@pytest.mark.parametrize("linkage", ["minimax", "medoid", "minimum_sum", "minimum_sum_increase"])
def test_prototype_linkages_match_the_slow_reference(linkage, source):
    rng = np.random.default_rng(SEED + 1)
    x = rng.normal(size=(24, 2))
    D = sd.squareform(sd.pdist(x))
    data = sd.pdist(x) if source == "precomputed" else x
    h = _vorq.set_agnes_f64(data, linkage, source)
    want = reference_set_agnes(D, linkage)
    assert rows_of(h)[:] and [r[:2] + r[3:4] for r in rows_of(h)] == \
        [(a, b, s) for a, b, _, s, _ in want]
    np.testing.assert_allclose(np.array(h.distance()), [w[2] for w in want], rtol=1e-12)
    np.testing.assert_array_equal(np.array(h.prototype()), [w[4] for w in want])


@pytest.mark.parametrize("dtype", DTYPES)
def test_hausdorff_heights_are_hausdorff_distances_of_the_merged_sets(dtype):
    x = np.random.default_rng(SEED + 2).normal(size=(40, 3)).astype(dtype)
    h = set_agnes(dtype)(x, "hausdorff", "euclidean")
    assert h.prototype() is None
    sets = {i: [i] for i in range(len(x))}
    xd = x.astype(np.float64)
    for k, (a, b, height, size) in enumerate(rows_of(h)):
        A, B = sets.pop(a), sets.pop(b)
        want = max(sd.directed_hausdorff(xd[A], xd[B])[0], sd.directed_hausdorff(xd[B], xd[A])[0])
        np.testing.assert_allclose(height, want, rtol=1e-12 if dtype is np.float64 else 1e-5)
        sets[len(x) + k] = A + B
        assert size == len(A) + len(B)


# ------------------------------------------------------- worked examples

def test_worked_examples():
    line = np.array([[0.0], [1.0], [3.0]])
    heights = {"ward": 2.886751345948129, "minimum_sum_squares": 3.0550504633038935,
               "minimum_variance": 2.494438257849294, "minimum_variance_increase": 2.357022603955158}
    for linkage, h2 in heights.items():
        h = _vorq.set_agnes_f64(line, linkage, "euclidean")
        assert rows_of(h)[0] == (0, 1, 1.0, 2)
        np.testing.assert_allclose(h.row(1)[2], h2, rtol=1e-12)
    # sqeuclidean: no square root (first merge at d^2 = 1, second at 2 * 25/6).
    np.testing.assert_allclose(_vorq.set_agnes_f64(line, "ward", "sqeuclidean").distance(), [1.0, 25 / 3])
    # Hausdorff of {0, 1} and {5}: 5.
    assert rows_of(_vorq.set_agnes_f64(np.array([[0.0], [1.0], [5.0]]), "hausdorff", "euclidean")) == \
        [(0, 1, 1.0, 2), (2, 3, 5.0, 3)]
    # Two points: the removed slot's point (1) is the prototype of the four
    # medoid-style linkages; complete keeps point 0 at a positive distance,
    # point 1 at distance 0.
    two = np.array([[0.0], [3.0]])
    for linkage in PROTOTYPED:
        h = _vorq.set_agnes_f64(two, linkage, "euclidean")
        assert rows_of(h) == [(0, 1, 3.0, 2)]
        assert list(h.prototype()) == [0 if linkage == "complete" else 1]
    assert list(_vorq.set_agnes_f64(np.zeros((2, 1)), "complete", "euclidean").prototype()) == [1]
    # Equal distances under single link: (1, 0) first, then 2 with cluster 3.
    assert rows_of(_vorq.set_agnes_f64(np.ones(3), "single", "precomputed")) == \
        [(0, 1, 1.0, 2), (2, 3, 1.0, 3)]
    # medoid: A = {2} against B = {0, 1}, all distances equal -> medoid 2.
    h = _vorq.set_agnes_f64(np.array([1.0, 1.0, 1.0]), "minimum_sum", "precomputed")
    assert list(h.prototype()) == [1, 2]


def test_two_groups_at_infinity_merge_last():
    d = np.array([[0, 1, INF, INF], [1, 0, INF, INF], [INF, INF, 0, 2], [INF, INF, 2, 0.0]])
    for linkage in SET_LINKAGES:
        h = _vorq.set_agnes_f64(d, linkage, "precomputed")
        assert h.row(2)[2] == INF and h.row(2)[3] == 4, linkage


# ----------------------------------------------------- layouts and paths

@pytest.mark.parametrize("name", SET_ALGORITHMS)
@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("linkage", SET_LINKAGES)
def test_data_and_precomputed_agree_on_integer_points(linkage, dtype, name):
    # Integer points on a line: exact distances and many ties, so the data
    # path, the condensed vector and the square matrix must give one history.
    x = np.random.default_rng(SEED + 3).integers(0, 12, size=(30, 1)).astype(dtype)
    f = set_agnes(dtype, name)
    want = f(x, linkage, "euclidean")
    y = sd.pdist(x).astype(dtype)
    for h in (f(y, linkage, "precomputed"), f(sd.squareform(y), linkage, "PRECOMPUTED")):
        assert rows_of(h) == rows_of(want)
        assert protos(h) == protos(want)
    assert (want.prototype() is not None) == (linkage in PROTOTYPED)


@pytest.mark.parametrize("dtype", DTYPES)
def test_layouts_give_one_history(dtype):
    x = np.random.default_rng(SEED + 4).normal(size=(20, 3)).astype(dtype)
    f = set_agnes(dtype)
    want = rows_of(f(x, "minimax", "euclidean"))
    for view in (np.asfortranarray(x), np.ascontiguousarray(x[::-1])[::-1],
                 np.repeat(x, 2, axis=1)[:, ::2]):
        assert rows_of(f(view, "minimax", "euclidean")) == want
    y = sd.squareform(sd.pdist(x)).astype(dtype)
    want = rows_of(f(y, "average", "precomputed"))
    for view in (np.asfortranarray(y), np.repeat(y, 2, axis=0)[::2], sd.squareform(y)[::-1].copy()[::-1]):
        assert rows_of(f(view, "average", "precomputed")) == want


# ---------------------------------------------------- names and errors

@pytest.mark.parametrize("name", SET_ALGORITHMS)
def test_names_and_entry_errors(name):
    f = set_agnes(np.float64, name)
    x = np.random.default_rng(SEED + 5).random((16, 2))
    for a, b in [("average", "group_average"), ("missq", "ward"), ("WARD", "ward"),
                 ("mnssq", "minimum_sum_squares"), ("mnvar", "minimum_variance"),
                 ("mivar", "minimum_variance_increase"), ("mnsum", "minimum_sum"),
                 ("MiSum", "minimum_sum_increase"), ("MiniMax", "minimax")]:
        ha, hb = f(x, a, "euclidean"), f(data=x, distance="euclidean", linkage=b)
        assert rows_of(ha) == rows_of(hb) and protos(ha) == protos(hb)
    cases = [
        ((x, "ward ", "euclidean"), ValueError, UNSUPPORTED + "; got 'ward '"),
        ((x, "", "euclidean"), ValueError, UNSUPPORTED + "; got ''"),
        ((x, "centroid", "euclidean"), ValueError, UNSUPPORTED + "; got 'centroid'"),
        ((x, "weighted_average", "euclidean"), ValueError, UNSUPPORTED + "; got 'weighted_average'"),
        ((x, "mínimax", "euclidean"), ValueError, UNSUPPORTED + "; got 'mínimax'"),
        ((None, "nope", "nope"), ValueError, UNSUPPORTED + "; got 'nope'"),
        ((x, 1, 2), TypeError, "argument 'linkage': 'int' object is not an instance of 'str'"),
        ((x, "ward", None), TypeError, "argument 'distance': 'None' is not an instance of 'str'"),
        ((None, "ward", "nope"), TypeError, "'None' is not an instance of 'ndarray'"),
        ((x.astype(np.float32), "ward", "euclidean"), TypeError, "'ndarray' object is not an instance of 'ndarray'"),
        ((x[:, 0], "ward", "euclidean"), TypeError, "'ndarray' object is not an instance of 'ndarray'"),
        ((sd.pdist(x), "ward", "precomputed "), TypeError, "'ndarray' object is not an instance of 'ndarray'"),
        ((x, "ward", "nope"), ValueError, None),
        ((np.zeros(2), "ward", "Precomputed"), ValueError,
         "condensed distance vector length 2 is not n*(n-1)/2 for any n>=2"),
        ((np.zeros((0, 2)), "ward", "euclidean"), ValueError, "number of points must be positive"),
        ((np.zeros((0, 0)), "ward", "precomputed"), ValueError, "number of points must be positive"),
    ]
    for args, exc, text in cases:
        with pytest.raises(exc) as info:
            f(*args)
        if text is not None:
            assert str(info.value) == text, args
    for linkage in SET_LINKAGES:
        h = f(x[:1], linkage, "euclidean")
        assert len(h) == 0 and h.prototype() is None
    assert f.__text_signature__ == "(data, linkage, distance)"
    names = ["agnes_f32", "set_agnes_f32", "set_agnes_f64", "set_anderberg_f32", "set_anderberg_f64",
             "set_muellner_f32", "set_muellner_f64", "set_nn_chain_f32", "set_nn_chain_f64"]
    assert [n for n in _vorq.__all__ if n in names] == names


@pytest.mark.exhausts_memory
def test_a_table_that_cannot_exist_is_a_memory_error():
    # Zero columns: the rows cost nothing, the n(n-1)/2 table cannot fit
    # (10^7) or overflows its size (10^10).
    for n in (10**7, 10**10):
        with pytest.raises(MemoryError):
            _vorq.set_agnes_f32(np.zeros((n, 0), np.float32), "single", "euclidean")


@pytest.mark.parametrize("name, linkage", [("set_agnes_f64", "average"), ("set_agnes_f64", "minimum_sum"),
                                           ("set_anderberg_f64", "single"), ("set_muellner_f32", "single"),
                                           ("set_nn_chain_f64", "minimax")])
def test_ctrl_c_stops_set_agnes(name, linkage):
    dtype = "np.float32" if name.endswith("32") else "np.float64"
    run = ctrl_c(f"x = np.random.default_rng(0).random((6_000, 4)).astype({dtype})",
                 f'_vorq.{name}(x, "{linkage}", "euclidean")', f'len(_vorq.{name}(x[:5], "{linkage}", "euclidean")) == 4',
                 delay=0.3)
    assert run.prompt and run.after == "True", run


# ------------------------------------------- set Anderberg and set Muellner

@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("linkage", SET_LINKAGES)
def test_three_set_algorithms_give_one_history(linkage, dtype):
    # Continuous data with a unique smallest value at every merge, so the
    # three pair choices meet. Minimax values tie even on distinct point
    # distances (two clusters can share the radius pair), hence a seed
    # without such a tie at a merge.
    x = np.random.default_rng(SEED + 7).normal(size=(40, 3)).astype(dtype)
    for data, metric in ((x, "euclidean"), (sd.pdist(x).astype(dtype), "precomputed")):
        want = set_agnes(dtype)(data, linkage, metric)
        for name in ("set_anderberg", "set_muellner"):
            h = set_agnes(dtype, name)(data, linkage, metric)
            assert rows_of(h) == rows_of(want) and protos(h) == protos(want), (name, metric)


@pytest.mark.parametrize("name", SET_ALGORITHMS)
def test_set_tie_rules_and_worked_examples(name):
    f = set_agnes(np.float64, name)
    # All values equal: Anderberg takes the last row with its largest
    # column, Muellner and AGNES the first pair.
    first = {"set_agnes": (0, 1), "set_anderberg": (3, 4), "set_muellner": (0, 1),
             "set_nn_chain": (0, 1)}[name]
    assert rows_of(f(np.ones(10), "single", "precomputed"))[0][:2] == first
    line = np.array([[0.0], [1.0], [3.0]])
    for linkage, rows, prototypes in [
            ("ward", [(0, 1, 1.0, 2), (2, 3, np.sqrt(25 / 3), 3)], None),
            ("complete", [(0, 1, 1.0, 2), (2, 3, 3.0, 3)], [0, 0]),
            ("minimax", [(0, 1, 1.0, 2), (2, 3, 2.0, 3)], [1, 1]),
            ("minimum_sum_increase", [(0, 1, 1.0, 2), (2, 3, 2.0, 3)], [1, 1])]:
        h = f(line, linkage, "euclidean")
        np.testing.assert_allclose(np.array(rows_of(h)), rows, rtol=1e-15)
        assert protos(h) == prototypes
    # Two points at a negative precomputed distance.
    for linkage in SET_LINKAGES:
        h = f(np.array([-2.0]), linkage, "precomputed")
        want = {"complete": 0.0, "minimax": 0.0, "hausdorff": 0.0}.get(
            linkage, 2.0 if linkage in SSE else -2.0)
        assert rows_of(h) == [(0, 1, want, 2)], linkage
        assert protos(h) == ([1] if linkage in PROTOTYPED else None)
    # Rows left at +inf keep a partner: the run ends with a merge at +inf.
    d = np.array([[0, 1, INF], [1, 0, 2], [INF, 2, 0.0]])
    assert rows_of(f(d, "complete", "precomputed")) == [(0, 1, 1.0, 2), (2, 3, INF, 3)]


@pytest.mark.parametrize("name", SET_ALGORITHMS)
@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("linkage", ["medoid", "minimum_sum_increase"])
def test_medoid_sums_past_the_largest_number(linkage, dtype, name):
    # From 2^1017 (float32 2^121) a cluster's sum of distances passes the
    # largest number, though no distance and no height does: the merges,
    # prototypes and heights are still those at 1x, the heights scaled.
    x = np.random.default_rng(0).standard_normal((80, 3))
    f = set_agnes(dtype, name)
    for metric in ("manhattan", "chebyshev"):
        base = f(x.astype(dtype), linkage, metric)
        for e in (1017, 1018) if dtype is np.float64 else (121, 122):
            h = f(np.ldexp(x, e).astype(dtype), linkage, metric)
            got, want = columns(h), columns(base)
            for k in range(3):
                np.testing.assert_array_equal(got[k], want[k], err_msg=f"{metric} 2^{e}")
            assert protos(h) == protos(base), (metric, e)
            np.testing.assert_array_equal(got[3], np.ldexp(want[3], e), err_msg=f"{metric} 2^{e}")


@pytest.mark.parametrize("name", SET_ALGORITHMS)
@pytest.mark.parametrize("dtype,far", [(np.float32, 8e36), (np.float64, 4e306)])
def test_group_average_of_two_far_groups_is_their_distance(far, dtype, name):
    # Two groups of twenty points `far` apart, about a fortieth of the
    # largest number: the last merge sums 400 values of `far`, which passes
    # the largest number though their mean does not. The plain sum may be
    # taken only where the run's values leave it room (their number squared
    # times the largest of them), not merely a size times it.
    x = np.random.default_rng(SEED + 8).random((40, 3))
    x[20:, 0] += far
    d = sd.squareform(sd.pdist(x, "cityblock")).astype(dtype)
    got = set_agnes(dtype, name)(d, "group_average", "precomputed").to_scipy_linkage()
    assert got[-1, 3] == 40
    # 400 additions, each rounding by at most half a unit in the last place.
    np.testing.assert_allclose(got[-1, 2], dtype(far), rtol=400 * np.finfo(dtype).eps)


# -------------------------------------------------------- set NN-chain

def pair_rows(h):
    return [(frozenset(r[:2]),) + tuple(r[2:4]) for r in rows_of(h)]


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("linkage", SET_LINKAGES)
def test_set_nn_chain_against_set_agnes(linkage, dtype):
    x = np.random.default_rng(SEED + 7).normal(size=(40, 3)).astype(dtype)
    for data, metric in ((x, "euclidean"), (sd.pdist(x).astype(dtype), "precomputed")):
        h = set_agnes(dtype, "set_nn_chain")(data, linkage, metric)
        z = h.to_scipy_linkage().astype(np.float64)
        if linkage in ("single", "complete", "group_average", "ward", "minimum_sum_squares"):
            # Reducible: the same merges, ids compared as pairs (the sort may
            # put the larger id first).
            want = set_agnes(dtype)(data, linkage, metric)
            assert pair_rows(h) == pair_rows(want) and protos(h) == protos(want)
        else:
            # Children first, sizes adding up; prototypes kept by the sort.
            assert hierarchy.is_valid_linkage(z) and z[-1, 3] == len(x)
            sizes = np.concatenate([np.ones(len(x)), z[:, 3]])
            np.testing.assert_array_equal(z[:, 3], sizes[z[:, 0].astype(int)] + sizes[z[:, 1].astype(int)])
            assert (h.prototype() is not None) == (linkage in PROTOTYPED)
            if linkage in PROTOTYPED:
                # Each prototype is a member of its row's cluster.
                members = {i: {i} for i in range(len(x))}
                for k, (a, b) in enumerate(z[:, :2].astype(int)):
                    members[len(x) + k] = members[a] | members[b]
                    assert h.prototype()[k] in members[len(x) + k]


def test_set_nn_chain_cases():
    f = _vorq.set_nn_chain_f64
    assert rows_of(f(np.ones(10), "single", "precomputed")) == \
        [(0, 1, 1.0, 2), (2, 5, 1.0, 3), (3, 6, 1.0, 4), (4, 7, 1.0, 5)]
    assert protos(f(np.zeros((2, 1)), "complete", "euclidean")) == [1]
    assert rows_of(f(np.array([[0.0], [3.0]]), "ward", "sqeuclidean")) == [(0, 1, 9.0, 2)]
