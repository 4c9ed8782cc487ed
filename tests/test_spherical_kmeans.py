"""Spherical k-means (Lloyd) on dense arrays and CSR matrices: against a
NumPy reference of the iteration, dense against CSR bit for bit, ties, the
stop rules, errors and Ctrl-C."""
import numpy as np
import pytest
import scipy.sparse as sp

import _vorq
from _vorq import KMeansParams

from conftest import ctrl_c

SUFFIX = {np.float32: "f32", np.float64: "f64"}


def dense(dtype):
    return getattr(_vorq, f"spherical_lloyd_{SUFFIX[dtype]}")


def sparse(dtype):
    return getattr(_vorq, f"spherical_lloyd_sparse_{SUFFIX[dtype]}")


def unit_rows(x):
    x = np.array(x, dtype=np.float64)
    q = np.einsum("ij,ij->i", x, x)
    ok = q > 0
    x[ok] *= (1.0 / np.sqrt(q[ok]))[:, None]
    return x


def reference(x, init, max_iter, tol):
    """The iteration written out in NumPy (float64): unit initial centres,
    running sums changed by the moves only, empty clusters kept, the current
    label winning ties, the relative shift test before each reassignment."""
    x = np.asarray(x, dtype=np.float64)
    n, k = len(x), len(init)
    c = unit_rows(init)
    sims = x @ c.T
    labels = np.argmax(sims, axis=1) if k else np.zeros(n, dtype=np.int64)
    objective = sims[np.arange(n), labels].sum() if n else 0.0
    counts = np.bincount(labels, minlength=k)
    sums = np.zeros_like(c)
    np.add.at(sums, labels, x)
    n_iter = 1
    while max_iter >= 2:
        old = c.copy()
        full = counts != 0
        c[full] = unit_rows(sums[full] * (1.0 / counts[full])[:, None])
        n_iter += 1
        if tol > 0:
            norm = np.sqrt((old ** 2).sum())
            shift = np.sqrt(((c - old) ** 2).sum())
            if (shift if norm == 0 else shift / norm) <= tol:
                break
        sims = x @ c.T
        best = np.argmax(sims, axis=1)
        top = sims[np.arange(n), best]
        keep = sims[np.arange(n), labels] == top
        new = np.where(keep, labels, best)
        objective = top.sum() if n else 0.0
        moved = new != labels
        np.add.at(sums, labels[moved], -x[moved])
        np.add.at(sums, new[moved], x[moved])
        counts = np.bincount(new, minlength=k)
        labels = new
        if not moved.any() or n_iter == max_iter:
            break
    return c, labels, n_iter, -objective


def directions(n, d, k, seed, dtype=np.float64):
    """Unit rows around k random directions: continuous, so no ties."""
    rng = np.random.default_rng(seed)
    axes = unit_rows(rng.standard_normal((k, d)))
    x = axes[rng.integers(0, k, n)] + 0.6 * rng.standard_normal((n, d))
    return unit_rows(x).astype(dtype)


# ---- against the reference ---------------------------------------------------------

@pytest.mark.parametrize("n, d, k, max_iter, tol", [
    (400, 2, 3, 50, 0.0),
    (500, 3, 5, 50, 1e-4),
    (600, 13, 6, 100, 0.0),
    (600, 40, 8, 3, float("nan")),
    (300, 77, 4, 100, -1.0),
    (300, 5, 4, 1, 0.0),
    (300, 5, 4, 2, 0.0),
    (300, 9, 5, 100, 0.3),
])
@pytest.mark.parametrize("form", ["dense", "sparse"])
def test_matches_the_reference_from_fixed_centres(n, d, k, max_iter, tol, form):
    x = directions(n, d, k, seed=n + d)
    init = x[np.random.default_rng(d).choice(n, k, replace=False)] * 3.0  # not unit length
    init[-1] = 0.0  # a zero centre: empty until it has members, then kept
    params = KMeansParams(k, init=init, max_iter=max_iter, tol=tol)
    got = (dense if form == "dense" else sparse)(np.float64)(x if form == "dense" else sp.csr_matrix(x), params)
    c, labels, n_iter, value = reference(x, init, max_iter, tol)
    assert got[2] == n_iter
    np.testing.assert_array_equal(got[1], labels)
    assert got[3] == pytest.approx(value, rel=1e-12)
    np.testing.assert_allclose(got[0], c, rtol=1e-12, atol=1e-14)
    assert got[4] is None
    assert got[1].dtype == np.int64 and got[0].dtype == np.float64


def test_float32_agrees_with_the_reference_within_its_precision():
    x = directions(500, 16, 5, seed=2)
    init = x[:5].copy()
    got = dense(np.float32)(x.astype(np.float32), KMeansParams(5, init=init.astype(np.float32), max_iter=50))
    c, labels, n_iter, value = reference(x, init, 50, 0.0)
    assert got[0].dtype == np.float32
    assert (got[1] == labels).mean() > 0.99
    assert got[3] == pytest.approx(value, rel=1e-4)


def test_rows_are_used_as_they_are():
    x = directions(300, 6, 3, seed=4) * np.random.default_rng(1).uniform(0.5, 4.0, (300, 1))
    init = x[:3].copy()
    got = dense(np.float64)(x, KMeansParams(3, init=init, max_iter=30))
    c, labels, n_iter, value = reference(x, init, 30, 0.0)
    np.testing.assert_array_equal(got[1], labels)
    assert got[3] == pytest.approx(value, rel=1e-12)
    assert abs(got[3]) > 300  # weighted rows: beyond what unit rows could give


# ---- ties, exact data --------------------------------------------------------------

@pytest.mark.parametrize("form", ["dense", "sparse"])
def test_current_label_wins_a_tie_and_the_first_pass_takes_the_lowest_index(form):
    # Point (1, 1) starts in cluster 1 (diagonal centre); after one update the
    # two centres are mirror images, (1, 1) ties exactly between them and
    # stays in cluster 1.
    x = np.array([[4, 1], [1, 0], [1, 1], [0, 4]], dtype=np.float64)
    init = np.array([[1, 0], [1, 1]], dtype=np.float64)
    run = dense(np.float64) if form == "dense" else lambda a, p: sparse(np.float64)(sp.csr_matrix(a), p)
    c, labels, n_iter, _, _ = run(x, KMeansParams(2, init=init, max_iter=10))
    assert labels.tolist() == [0, 0, 1, 1] and n_iter == 2
    assert c[0, 0] == c[1, 1] and c[0, 1] == c[1, 0]
    # In the first pass a tie goes to the lowest index.
    _, labels, n_iter, value, _ = run(np.array([[1.0, 1.0]]), KMeansParams(2, init=np.eye(2), max_iter=1))
    assert labels.tolist() == [0] and n_iter == 1 and value == -1.0


# ---- dense and CSR agree bit for bit ----------------------------------------------

def sparse_data(n, d, dtype, seed):
    rng = np.random.default_rng(seed)
    m = sp.random(n, d, density=0.35, format="csr", random_state=seed, dtype=np.float64)
    m.data = rng.standard_normal(m.nnz)
    m.data[::7] = 0.0  # explicit zeros stay stored
    m = m.astype(dtype)
    m.indptr[:] = m.indptr  # rows 0, 5, 10, ... are made empty below
    empty = np.zeros(n, dtype=bool)
    empty[::5] = True
    keep = np.repeat(~empty, np.diff(m.indptr))
    counts = np.diff(m.indptr) * ~empty
    m = sp.csr_matrix((m.data[keep], m.indices[keep], np.concatenate([[0], np.cumsum(counts)])), shape=(n, d))
    return m


@pytest.mark.parametrize("d", [2, 3, 5, 13, 40, 77])
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_dense_and_csr_forms_give_the_same_bits(d, dtype):
    m = sparse_data(240, d, dtype, seed=d)
    assert m.has_canonical_format and (m.data == 0).any() and (np.diff(m.indptr) == 0).any()
    for params in (KMeansParams(4, seed=3, max_iter=12), KMeansParams(4, init="kmeans++", seed=5, tol=1e-6, max_iter=12)):
        a = dense(dtype)(m.toarray(), params)
        b = sparse(dtype)(m, params)
        for u, v in zip(a[:3], b[:3]):
            np.testing.assert_array_equal(u, v)
        assert a[3] == b[3]


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_unsorted_and_repeated_columns_read_the_last_stored_value(dtype):
    rng = np.random.default_rng(8)
    rows, d = [], 9
    indices, values, indptr = [], [], [0]
    x = np.zeros((60, d))
    for i in range(60):
        cols = rng.permutation(d)[:4]
        vals = rng.standard_normal(4)
        cols = np.append(cols, cols[0])  # column repeated, later value wins
        vals = np.append(vals, 2.5)
        for c, v in zip(cols, vals):
            x[i, c] = v
        indices += list(cols)
        values += list(vals)
        indptr.append(len(indices))
    m = sp.csr_matrix((np.array(values, dtype=dtype), np.array(indices, dtype=np.int64), np.array(indptr)),
                      shape=(60, d))
    params = KMeansParams(3, init="first", max_iter=30)
    a = dense(dtype)(x.astype(dtype), params)
    b = sparse(dtype)(m, params)
    for u, v in zip(a[:4], b[:4]):
        np.testing.assert_array_equal(u, v)


def test_int32_and_int64_indices_and_layouts_agree():
    m = sparse_data(300, 20, np.float64, seed=1)
    wide = sp.csr_matrix((m.data, m.indices.astype(np.int64), m.indptr.astype(np.int64)), shape=m.shape)
    params = KMeansParams(5, seed=9, max_iter=12)
    a = sparse(np.float64)(m, params)
    b = sparse(np.float64)(wide, params)
    x = m.toarray()
    c = dense(np.float64)(np.asfortranarray(x), params)
    e = dense(np.float64)(np.ascontiguousarray(x[::-1])[::-1], params)
    for other in (b, c, e):
        for u, v in zip(a[:4], other[:4]):
            np.testing.assert_array_equal(u, v)


# ---- stop rules and odd sizes ----------------------------------------------------

@pytest.mark.parametrize("form", ["dense", "sparse"])
@pytest.mark.parametrize("init", ["random", "first", "fixed"])
@pytest.mark.parametrize("max_iter, n_iter", [(1, 1), (5, 2)])
def test_no_rows(form, init, max_iter, n_iter):
    x = np.zeros((0, 3))
    if init == "fixed":
        k, params = 2, KMeansParams(2, init=np.array([[3.0, 4, 0], [0, 0, 0]]), max_iter=max_iter)
    else:
        k, params = 0, KMeansParams(0, init=init, max_iter=max_iter)
    data = x if form == "dense" else sp.csr_matrix(x)
    c, labels, got_iter, value, none = (dense if form == "dense" else sparse)(np.float64)(data, params)
    assert labels.shape == (0,) and labels.dtype == np.int64 and got_iter == n_iter and none is None
    assert value == 0.0 and np.signbit(value)
    expected = [[0.6, 0.8, 0.0], [0, 0, 0]] if init == "fixed" else np.zeros((0, 3))
    np.testing.assert_allclose(c, expected, rtol=1e-15)


def test_zero_columns_put_every_row_in_cluster_0():
    c, labels, n_iter, value, _ = dense(np.float64)(np.zeros((5, 0)), KMeansParams(2, init="first", max_iter=4))
    assert c.shape == (2, 0) and labels.tolist() == [0] * 5 and n_iter == 2
    assert value == 0.0


def test_same_result_for_the_same_arguments():
    x = directions(1000, 24, 6, seed=12)
    p = KMeansParams(6, seed=4, tol=1e-8, max_iter=15)
    a, b = dense(np.float64)(x, p), dense(np.float64)(x, p)
    for u, v in zip(a[:4], b[:4]):
        np.testing.assert_array_equal(u, v)


# ---- errors ------------------------------------------------------------------------

def five_rows():
    return np.arange(10.0).reshape(5, 2) + 1.0


@pytest.mark.parametrize("form", ["dense", "sparse"])
@pytest.mark.parametrize("params, message", [
    (KMeansParams(0), "k must be at least 1, got 0"),
    (KMeansParams(0, init=np.zeros((0, 2))), "k must be at least 1, got 0"),
    (KMeansParams(6), "initialization 'random' needs 1 <= k <= n"),
    (KMeansParams(6, init="first"), "initialization 'first' needs 1 <= k <= n"),
    (KMeansParams(6, init="kmeans++"), "initialization 'kmeans\\+\\+' needs 1 <= k <= n"),
    (KMeansParams(6, init="kgeometric++"), "initialization 'kgeometric\\+\\+' needs 1 <= k <= n"),
    (KMeansParams(2, init="KMeans++"), "^unknown initialization method 'KMeans\\+\\+'"),
    (KMeansParams(2, init=np.zeros((2, 3))), "^init array must have shape"),
])
def test_value_errors_before_any_work(form, params, message):
    x = five_rows()
    with pytest.raises(ValueError, match=message):
        if form == "dense":
            dense(np.float64)(x, params)
        else:
            sparse(np.float64)(sp.csr_matrix(x), params)


@pytest.mark.parametrize("call, error, message", [
    (lambda: dense(np.float64)(five_rows().astype(np.float32), KMeansParams(2)), TypeError, "^argument 'data': "),
    (lambda: dense(np.float64)(five_rows(), {"k": 2}), TypeError, "^argument 'params': "),
    (lambda: sparse(np.float64)(sp.csc_matrix(five_rows()), KMeansParams(2)), ValueError,
     "^data must be a scipy.sparse.csr_matrix"),
    (lambda: sparse(np.float32)(sp.csr_matrix(five_rows()), KMeansParams(2)), TypeError, None),
    # the parameters are checked before the matrix is read
    (lambda: sparse(np.float64)(five_rows(), None), TypeError, "^argument 'params': "),
])
def test_type_errors(call, error, message):
    with pytest.raises(error, match=message):
        call()


def very_wide_csr(dtype=np.float64):
    """30 rows of at most one 1 each, in 2**40 columns."""
    indptr = np.repeat(np.arange(4), [1, 10, 10, 10])
    return sp.csr_matrix((np.ones(3, dtype), np.array([0, 5, 2**40 - 1]), indptr), shape=(30, 2**40))


@pytest.mark.parametrize("name", ["spherical_lloyd_sparse", "spherical_simp_elkan_sparse",
                                  "spherical_hamerly_sparse"])
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_centres_too_large_to_allocate_are_named(name, dtype):
    f = getattr(_vorq, f"{name}_{SUFFIX[dtype]}")
    text = f"cannot allocate the centres: k \u00d7 d = 2 \u00d7 {2**40} {np.dtype(dtype).name} values"
    with pytest.raises(MemoryError) as raised:
        f(very_wide_csr(dtype), KMeansParams(2))
    assert str(raised.value) == text


def test_signatures():
    for name in ("spherical_lloyd", "spherical_lloyd_sparse"):
        for suffix in ("f32", "f64"):
            f = getattr(_vorq, f"{name}_{suffix}")
            assert f.__text_signature__ == "(data, params)" and f"{name}_{suffix}" in _vorq.__all__
    assert _vorq.spherical_lloyd_f64(data=five_rows(), params=KMeansParams(2))[1].shape == (5,)


# ---- Ctrl-C ------------------------------------------------------------------------

LONG = "x = np.random.default_rng(0).random((60_000, 64))"
# The pruning forms settle fast on those rows: these take seconds.
LONG_PRUNED = ("x = np.random.default_rng(0).standard_normal((40_000 * scale, 256))\n"
               "x /= np.linalg.norm(x, axis=1, keepdims=True)")


@pytest.mark.parametrize("setup, call", [
    (LONG, "_vorq.spherical_lloyd_f64(x, p)"),
    (LONG, "_vorq.spherical_lloyd_sparse_f64(scipy.sparse.csr_matrix(x), p)"),
    (LONG_PRUNED, "_vorq.spherical_elkan_f64(x, p)"),
    (LONG_PRUNED, "_vorq.spherical_simp_hamerly_sparse_f64(m, p)"),
])
def test_ctrl_c_stops_a_long_call(setup, call):
    run = ctrl_c(f"import scipy.sparse\n{setup}\nm = scipy.sparse.csr_matrix(x)\n"
                 "p = _vorq.KMeansParams(400, max_iter=10**6, tol=0.0, seed=1)", call,
                 "_vorq.spherical_lloyd_f64(x[:50], _vorq.KMeansParams(2, init='first'))[2] >= 1")
    assert run.prompt, run
    assert run.after == "True"


# ---- the pruning forms give Lloyd's answer ------------------------------------------

PRUNING = ["spherical_elkan", "spherical_simp_elkan", "spherical_hamerly", "spherical_simp_hamerly"]
# The forms whose shift test follows their pass (the others test it before, as Lloyd does).
SHIFT_AFTER_PASS = {"spherical_elkan", "spherical_simp_elkan", "spherical_hamerly"}


def on_circle(degrees):
    a = np.radians(degrees)
    return np.stack([np.cos(a), np.sin(a)], axis=1)


def pruning(name, form, dtype):
    f = getattr(_vorq, f"{name}{'_sparse' if form == 'sparse' else ''}_{SUFFIX[dtype]}")
    return f if form == "dense" else (lambda x, p: f(sp.csr_matrix(x), p))


@pytest.mark.parametrize("name", PRUNING)
@pytest.mark.parametrize("form", ["dense", "sparse"])
@pytest.mark.parametrize("case", ["moves past the bound angle", "moves past 90 degrees", "d=3 k=20", "d=16 k=7 f32",
                                  "d=40 k=30"])
def test_pruning_forms_return_lloyds_labels_centres_and_n_iter(name, form, case):
    dtype = np.float32 if "f32" in case else np.float64
    if case == "moves past the bound angle":
        # A centre that moves farther than a bound's angle: the bound must
        # open up to the end of its range, or the point keeps a wrong label.
        x, params = on_circle([175, 148, 255, 289, 85]), KMeansParams(3, init=on_circle([124, 32, 182]), tol=0.0)
    elif case == "moves past 90 degrees":
        # The other centres' upper bound: a negative bound and a move of more
        # than 90 degrees both need the exact angle rule.
        x, params = on_circle([60, 15, 0]), KMeansParams(2, init=on_circle([180, 185]), tol=0.0)
    else:
        d, k = int(case.split()[0][2:]), int(case.split()[1][2:])
        x, params = directions(500, d, k, seed=d * k).astype(dtype), KMeansParams(k, seed=d, tol=0.0, max_iter=12)
    want = dense(dtype)(x, params)
    got = pruning(name, form, dtype)(x, params)
    np.testing.assert_array_equal(got[1], want[1])
    assert got[2] == want[2] and got[3] is None and got[4] is None
    np.testing.assert_allclose(got[0], want[0], rtol=1e-5 if dtype == np.float32 else 1e-12, atol=1e-6)
    if case == "moves past the bound angle":
        assert want[1].tolist() == [2, 2, 1, 1, 0] and want[2] == 4
    if case == "moves past 90 degrees":
        assert want[1].tolist() == [0, 1, 1] and want[2] == 3


def concentrated(n, d, spread, seed, dtype):
    """Unit rows whose directions lie within a few degrees of (1, ..., 1)."""
    x = (np.random.default_rng(seed).normal(size=(n, d)) * spread + 1).astype(dtype)
    return (x / np.sqrt(np.einsum("ij,ij->i", x, x))[:, None].astype(dtype)).astype(dtype)


@pytest.mark.parametrize("name", PRUNING)
@pytest.mark.parametrize("form", ["dense", "sparse"])
@pytest.mark.parametrize("n, d, spread, k, seed, dtype", [(500, 3, 0.01, 5, 4, np.float32),
                                                          (1000, 8, 0.03, 5, 1, np.float32),
                                                          (600, 16, 0.01, 4, 2, np.float32),
                                                          (600, 16, 1e-6, 4, 2, np.float64)])
def test_pruning_forms_follow_lloyd_on_concentrated_directions(name, form, n, d, spread, k, seed, dtype):
    # Similarities near 1, whose gaps are a few dozen units in the last
    # place: a bound that rounds by more (or a centre's move read from its
    # cosine) leaves rows off their most similar centre and stops early.
    x = concentrated(n, d, spread, seed, dtype)
    params = lambda: KMeansParams(k, init="random", seed=seed, tol=0.0, max_iter=300)
    want = dense(dtype)(x, params())
    got = pruning(name, form, dtype)(x, params())
    np.testing.assert_array_equal(got[1], want[1])
    assert got[2] == want[2]
    np.testing.assert_array_equal(got[0], want[0])


@pytest.mark.parametrize("name", PRUNING)
def test_pruning_forms_test_the_shift_where_their_loop_does(name):
    x = directions(500, 8, 6, seed=21)
    for tol in (5e-3,):
        got = pruning(name, "dense", np.float64)(x, KMeansParams(6, seed=2, tol=tol, max_iter=30))
        assert got[2] < 30
        if name in SHIFT_AFTER_PASS:
            want = dense(np.float64)(x, KMeansParams(6, seed=2, tol=0.0, max_iter=got[2]))
        else:
            want = dense(np.float64)(x, KMeansParams(6, seed=2, tol=tol, max_iter=30))
            assert got[2] == want[2]
        np.testing.assert_array_equal(got[1], want[1])
        np.testing.assert_allclose(got[0], want[0], rtol=1e-12, atol=1e-14)


@pytest.mark.parametrize("name", PRUNING)
@pytest.mark.parametrize("form", ["dense", "sparse"])
def test_pruning_forms_refuse_k_0_at_any_n(name, form):
    for x in (np.zeros((0, 3)), five_rows()):
        with pytest.raises(ValueError, match="k must be at least 1, got 0"):
            pruning(name, form, np.float64)(x, KMeansParams(0, init="first"))
    with pytest.raises(ValueError, match="initialization 'first' needs 1 <= k <= n"):
        pruning(name, form, np.float64)(five_rows(), KMeansParams(6, init="first"))


@pytest.mark.parametrize("name", PRUNING)
def test_pruning_forms_max_iter_1_and_k_1(name):
    x = directions(200, 5, 3, seed=1)
    got = pruning(name, "dense", np.float64)(x, KMeansParams(3, init=x[:3].copy(), max_iter=1))
    want = dense(np.float64)(x, KMeansParams(3, init=x[:3].copy(), max_iter=1))
    np.testing.assert_array_equal(got[1], want[1])
    np.testing.assert_array_equal(got[0], want[0])
    assert got[2] == 1
    c, labels, n_iter, _, _ = pruning(name, "dense", np.float64)(x, KMeansParams(1, max_iter=10))
    assert labels.tolist() == [0] * 200 and n_iter == 2


# ---- the pruning forms need unit rows -----------------------------------------------

def test_pruning_forms_refuse_raw_rows_and_agree_with_lloyd_once_normalised():
    # Raw pixel counts: the bounds, which hold for unit rows only, once put
    # every digit in one cluster after two passes.
    from sklearn.datasets import load_digits
    from sklearn.preprocessing import normalize

    x = load_digits().data
    params = KMeansParams(10, seed=1, init="kmeans++", tol=0.0)
    u = normalize(x)
    want = dense(np.float64)(u, params)
    assert len(np.unique(want[1])) == 10
    for name in PRUNING:
        for form in ("dense", "sparse"):
            for dtype in (np.float32, np.float64):
                with pytest.raises(ValueError) as e:
                    pruning(name, form, dtype)(x.astype(dtype), params)
                assert str(e.value) == (
                    f"row 0 of data has squared length {int((x[0] ** 2).sum())}: the Elkan and Hamerly forms "
                    "of spherical k-means need rows of unit length (or zero rows); normalise the rows first, "
                    "for example with sklearn.preprocessing.normalize"), (name, form, dtype)
            got = pruning(name, form, np.float64)(u, params)
            np.testing.assert_array_equal(got[1], want[1])
            assert got[2] == want[2]
    # The Lloyd forms keep taking the rows as they are.
    assert dense(np.float64)(x, params)[2] >= 1 and sparse(np.float64)(sp.csr_matrix(x), params)[2] >= 1


def scaled_rows(n, d, dtype, seed):
    """Rows of many scales normalised by scikit-learn in `dtype` (its norms
    below 10 eps are left alone, so the scales stay above that)."""
    from sklearn.preprocessing import normalize

    rng = np.random.default_rng(seed)
    x = rng.standard_normal((n, d)) * np.exp(rng.uniform(-8, 8, (n, 1)))
    x[1] = 0.7  # one value repeated: the sum of squares behind the norm rounds the most
    u = normalize(x.astype(dtype))
    assert u.dtype == dtype
    return u


@pytest.mark.parametrize("dtype, off", [(np.float32, 2e-3), (np.float64, 1e-9)])
@pytest.mark.parametrize("d", [1, 3, 64, 3000])
@pytest.mark.parametrize("form", ["dense", "sparse"])
def test_unit_length_within_the_rounding_of_the_element_type(dtype, off, d, form):
    u = scaled_rows(60, d, dtype, seed=d)
    u[4] = 0.0  # zero rows are allowed
    u[5] = -0.0
    params = KMeansParams(2, init="first", max_iter=2)
    f = pruning("spherical_hamerly", form, dtype)
    assert f(u, params)[2] >= 1
    # Off unit length by far more than rounding: refused, naming the first such
    # row; a NaN or an infinity is refused as in every form, naming its cell.
    for row, scale, text in ((7, np.sqrt(1 + off), "^row 7 of data has squared length "),
                             (9, np.sqrt(1 - off), "^row 9 of data has squared length "),
                             (7, np.nan, "^data must contain only finite values, found nan at row 7, column 0$"),
                             (7, np.inf, "^data must contain only finite values, found -?inf at row 7, column 0$")):
        bad = u.copy()
        bad[row] *= dtype(scale)
        bad[row + 13] *= 2
        with pytest.raises(ValueError, match=text):
            f(bad, params)
    # Not zero rows, however small (also where the square underflows double).
    for value in (1e-20, 1e-200)[:1 if dtype == np.float32 else 2]:
        tiny = u.copy()
        tiny[3] = value
        with pytest.raises(ValueError, match="^row 3 of data has squared length [1-9]"):
            f(tiny, params)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_a_repeated_column_counts_with_its_last_stored_value(dtype):
    # Row 0 stores column 1 twice, (3, 4) then 0.8: the row read is (0.6, 0.8).
    # Row 1 is (0.6, 0.8) stored out of order.
    m = sp.csr_matrix((np.array([0.6, 3.0, 0.8, 0.8, 0.6], dtype), np.array([0, 1, 1, 1, 0]),
                       np.array([0, 3, 5])), shape=(2, 2))
    params = KMeansParams(1, init="first", max_iter=2)
    for name in PRUNING:
        got = getattr(_vorq, f"{name}_sparse_{SUFFIX[dtype]}")(m, params)
        assert got[1].tolist() == [0, 0]
    m.data[2] = 4.0  # now the last stored value of column 1 is 4
    with pytest.raises(ValueError, match="^row 0 of data has squared length 16.36"):
        getattr(_vorq, f"spherical_elkan_sparse_{SUFFIX[dtype]}")(m, params)


# ---- centres at every magnitude --------------------------------------------------------

FOUR_ROWS = np.array([[1, 0], [1, .1], [0, 1], [.1, 1]])


def three_blobs():
    """Three blobs on a 2^-10 grid, so that every power of two below scales
    them exactly."""
    from sklearn.datasets import make_blobs

    x, _ = make_blobs(200, 3, centers=3, random_state=0)
    return np.round(x * 1024) / 1024


@pytest.mark.parametrize("name", ["spherical_lloyd", *PRUNING])
@pytest.mark.parametrize("form", ["dense", "sparse"])
@pytest.mark.parametrize("rows, dtype, scale", [
    ("four", np.float32, 1e20),
    ("blobs", np.float64, 2.0 ** 520), ("blobs", np.float64, 2.0 ** -600),
    ("blobs", np.float32, 2.0 ** 64), ("blobs", np.float32, 2.0 ** -80),
])
def test_centres_reach_unit_length_at_every_magnitude(name, form, rows, dtype, scale):
    # Lloyd's rows, or the given centres of the pruning forms (which take
    # unit rows only), times a factor at which a centre's squared length
    # overflows or underflows: the centres still come out of unit length, so
    # nothing changes but value_a, by the factor. Once every centre here
    # came back as 0 and most points changed their label.
    raw = FOUR_ROWS if rows == "four" else three_blobs()
    k = 2 if rows == "four" else 3
    lloyd = name == "spherical_lloyd"
    x = (raw if lloyd else unit_rows(raw)).astype(dtype)
    f = getattr(_vorq, f"{name}{'_sparse' if form == 'sparse' else ''}_{SUFFIX[dtype]}")

    def run(factor):
        data = (x * dtype(factor)) if lloyd else x
        init = "first" if lloyd else (raw[:k] * factor).astype(dtype)
        params = KMeansParams(k, init=init, tol=1e-4, max_iter=100)
        return f(sp.csr_matrix(data) if form == "sparse" else data, params)

    want, got = run(1.0), run(scale)
    assert len(np.unique(want[1])) == k
    np.testing.assert_array_equal(got[1], want[1])
    assert got[2] == want[2]
    np.testing.assert_allclose(np.linalg.norm(got[0].astype(np.float64), axis=1), 1.0, rtol=1e-6)
    if rows == "four":
        assert got[1].tolist() == [0, 0, 1, 1]
        np.testing.assert_allclose(got[0], want[0], rtol=1e-6)
    else:
        # A power of two changes no rounding: the same bits.
        np.testing.assert_array_equal(got[0], want[0])
    if lloyd:
        assert got[3] == pytest.approx(want[3] * scale, rel=1e-6 if rows == "four" else 0)
    else:
        assert got[3] is None


# ---- sums of rows near the largest number ------------------------------------------------

def top_of_range(case, dtype):
    if case == "three rows":
        return np.ldexp(np.array([[1e308, 1e307], [1e308, 2e307], [1e307, 1e308]]), -1000), KMeansParams(
            2, init="first", max_iter=10)
    if case == "two directions":
        return np.vstack([np.tile([1.0, 0.5], (20, 1)), np.tile([0.5, -1.0], (20, 1))]).astype(dtype), \
            KMeansParams(2, init="random", seed=1, max_iter=10)
    return np.random.default_rng(0).standard_normal((300, 5)).astype(dtype), KMeansParams(
        4, init="kmeans++", seed=3, max_iter=50, tol=0.0)


@pytest.mark.parametrize("case, dtype, power", [
    ("three rows", np.float64, 1000),
    ("two directions", np.float64, 1020), ("two directions", np.float32, 124),
    ("300 rows", np.float64, 1016), ("300 rows", np.float32, 122),
])
@pytest.mark.parametrize("form", ["dense", "fortran", "sparse"])
def test_sums_of_rows_near_the_largest_number(case, dtype, power, form):
    # The rows fit the type, their cluster sums do not: the labels, centres
    # and n_iter are those of the rows 2^-power times as large, and value_a
    # theirs times 2^power, infinite where that passes the largest number.
    # Once the centres came back NaN and every row joined one cluster.
    x, params = top_of_range(case, dtype)
    f = sparse(dtype) if form == "sparse" else dense(dtype)

    def run(data):
        return f({"dense": data, "fortran": np.asfortranarray(data), "sparse": sp.csr_matrix(data)}[form], params)

    want = run(x)
    with np.errstate(over="ignore"):
        big = np.ldexp(x, power).astype(dtype)
        want_value = np.ldexp(dtype(want[3]), power)
    assert np.isfinite(big).all()
    got = run(big)
    assert len(np.unique(want[1])) == params.k
    np.testing.assert_array_equal(got[1], want[1])
    np.testing.assert_array_equal(got[0], want[0])
    assert got[2] == want[2]
    assert got[3] == want_value
    if case == "three rows":
        assert got[1].tolist() == [0, 0, 1] and got[3] == -np.inf


# ---- subnormal rows ----------------------------------------------------------------

def three_directions():
    """Positive integers in [1, 15] around three directions: exact down to
    2^-1070 (and 2^-145 in float32)."""
    rng = np.random.default_rng(0)
    c = np.array([[12, 2, 2], [2, 12, 3], [3, 3, 12]])
    x = np.concatenate([np.clip(np.rint(cc * rng.uniform(0.5, 1.2, (30, 1)) + rng.integers(-1, 2, (30, 3))), 1, 15)
                        for cc in c])
    return x[rng.permutation(90)]


@pytest.mark.parametrize("dtype, powers", [(np.float64, (-1020, -1040, -1060, -1070)),
                                           (np.float32, (-100, -128, -140, -145))])
@pytest.mark.parametrize("init", ["first", "random", "kmeans++", "kgeometric++"])
@pytest.mark.parametrize("form", ["dense", "sparse"])
def test_subnormal_rows_give_the_labels_and_centres_of_normal_ones(dtype, powers, init, form):
    # Rows among the subnormal numbers, exact there: labels, centres and
    # n_iter are those of the rows as integers, and value_a theirs times the
    # power of two, rounded once. Once the centres drifted by 2e-12 at
    # 2^-1040 and 5e-3 at 2^-1070, where a label moved (float32: from 2^-128).
    x = three_directions()
    f = sparse(dtype) if form == "sparse" else dense(dtype)

    def run(data):
        return f(sp.csr_matrix(data) if form == "sparse" else data, KMeansParams(3, max_iter=50, seed=5, init=init))

    want = run(x.astype(dtype))
    assert len(np.unique(want[1])) == 3
    for power in powers:
        tiny = np.ldexp(x, power).astype(dtype)
        assert (np.ldexp(tiny.astype(np.float64), -power) == x).all()
        got = run(tiny)
        np.testing.assert_array_equal(got[1], want[1], err_msg=f"2^{power}")
        np.testing.assert_array_equal(got[0], want[0], err_msg=f"2^{power}")
        assert got[2] == want[2]
        assert dtype(got[3]) == np.ldexp(dtype(want[3]), power), f"2^{power}"


# ---- notes on a rejected matrix --------------------------------------------------------

def vmf(suffix):
    f = getattr(_vorq, f"von_mises_fisher_em_sparse_{suffix}")
    return lambda m: f(m, 2, 1e-5, 0, 10, False, 0.0, False, -1e9, 0.0, 1.0, 1)


SPARSE_ENTRIES = {
    **{f"{name}_sparse_{s}": (lambda f: lambda m: f(m, KMeansParams(2)))(getattr(_vorq, f"{name}_sparse_{s}"))
       for name in ["spherical_lloyd", *PRUNING] for s in ("f32", "f64")},
    "von_mises_fisher_em_sparse_f32": vmf("f32"), "von_mises_fisher_em_sparse_f64": vmf("f64"),
}
CSR_OF = "argument 'data': expected a scipy.sparse CSR matrix of {} values; got "
NOT_CSR = [
    # data, error, text, the note after CSR_OF (its {w} the entry's element type)
    (lambda w, o: sp.csr_matrix(five_rows().astype(o)), TypeError, "'ndarray' object is not an instance of 'ndarray'",
     "one of {o} values: use the _{s} function or data.astype(np.{w})"),
    (lambda w, o: sp.csr_matrix(five_rows().astype(np.int64)), TypeError,
     "'ndarray' object is not an instance of 'ndarray'", "one of int64 values: use data.astype(np.{w})"),
    (lambda w, o: "five rows", TypeError, "'builtin_function_or_method' object is not an instance of 'str'",
     "a str"),
    (lambda w, o: five_rows().astype(w), AttributeError, "'numpy.ndarray' object has no attribute 'format'",
     "a 2-D {w} array of shape (5, 2): use scipy.sparse.csr_matrix(data)"),
    (lambda w, o: five_rows().tolist(), AttributeError, "'list' object has no attribute 'format'",
     "a list: use scipy.sparse.csr_matrix(data)"),
    (lambda w, o: None, AttributeError, "'NoneType' object has no attribute 'format'", "None"),
    (lambda w, o: sp.csc_matrix(five_rows().astype(w)), ValueError,
     "data must be a scipy.sparse.csr_matrix (format='csr')", "a csc_matrix of format 'csc': use data.tocsr()"),
]


@pytest.mark.parametrize("entry", list(SPARSE_ENTRIES))
@pytest.mark.parametrize("case", range(len(NOT_CSR)))
def test_a_rejected_matrix_gets_a_note(entry, case):
    make, error, text, note = NOT_CSR[case]
    w, o, s = ("float32", "float64", "f64") if entry.endswith("f32") else ("float64", "float32", "f32")
    with pytest.raises(error) as e:
        SPARSE_ENTRIES[entry](make(getattr(np, w), getattr(np, o)))
    assert str(e.value) == text
    assert e.value.__notes__ == [CSR_OF.format(w) + note.format(w=w, o=o, s=s)]
