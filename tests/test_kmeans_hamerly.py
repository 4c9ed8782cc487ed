"""Hamerly, simplified Hamerly and Shallot k-means: the bounds algorithms must
return what Lloyd returns from the same start on data in general position,
keep the shared stop rules, and survive data whose distances overflow."""
import numpy as np
import pytest

import _vorq
from _vorq import KMeansParams
from conftest import ctrl_c

FORMS = ["hamerly", "simp_hamerly", "shallot", "elkan", "simp_elkan", "exponion"]
DTYPES = [np.float32, np.float64]


def fn(form, dtype):
    return getattr(_vorq, f"{form}_{'f32' if dtype == np.float32 else 'f64'}")


def jittered_blobs(n, d, k, seed, dtype=np.float64):
    """Blobs with continuous noise: no exact or near ties between distances."""
    rng = np.random.default_rng(seed)
    centres = rng.normal(size=(k, d)) * 3.0
    x = centres[rng.integers(0, k, n)] + rng.normal(size=(n, d))
    return x.astype(dtype)


def forms_parting_from_lloyd(x, dtype, params):
    """The bound-keeping forms whose labels or passes differ from Lloyd's
    from the same start: {form: (labels differing, its passes, Lloyd's)}."""
    _, lloyd_labels, lloyd_passes, _, _ = fn("lloyd", dtype)(x, params())
    differ = {}
    for form in FORMS:
        _, labels, passes, _, _ = fn(form, dtype)(x, params())
        if passes != lloyd_passes or not np.array_equal(labels, lloyd_labels):
            differ[form] = (int((labels != lloyd_labels).sum()), passes, lloyd_passes)
    return differ


def numpy_lloyd(x, init, max_iter):
    """Plain Lloyd: nearest centre, then means (an empty cluster keeps its
    centre); the initial assignment counts as the first iteration."""
    c = init.astype(np.float64).copy()
    x = x.astype(np.float64)

    def assign(c):
        return ((x[:, None, :] - c[None, :, :]) ** 2).sum(axis=2).argmin(axis=1)

    labels, n_iter = assign(c), 1
    while n_iter < max_iter:
        for j in range(len(c)):
            members = labels == j
            if members.any():
                c[j] = x[members].mean(axis=0)
        n_iter += 1
        new = assign(c)
        moved = (new != labels).any()
        labels = new
        if not moved:
            break
    return c, labels, n_iter


# ---- the oracle: Lloyd from the same start -------------------------------------------

# d crosses the scalar/vector switch (3/4), the 4-lane and 8-lane tails and
# float32's 32-value block; n crosses Shallot's serial/parallel switch (1024).
CASES = [(2, 7, 3000), (3, 12, 800), (4, 5, 2000), (9, 20, 700), (17, 30, 1500), (33, 9, 900)]


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("start", ["fixed", "kmeans++"])
@pytest.mark.parametrize("d, k, n", CASES)
def test_same_result_as_lloyd_from_the_same_start(form, start, d, k, n):
    x = jittered_blobs(n, d, k, seed=100 * d + k)
    rng = np.random.default_rng(d)
    init = x[rng.choice(n, k, replace=False)] + 0.01 * rng.normal(size=(k, d))
    choice = init if start == "fixed" else "kmeans++"
    for dtype in DTYPES:
        xd = x.astype(dtype)
        params = lambda: KMeansParams(k, max_iter=200, tol=0.0, seed=5,
                                      init=choice if start != "fixed" else init.astype(dtype))
        c, labels, n_iter, value_a, value_b = fn(form, dtype)(xd, params())
        assert value_a is None and value_b is None
        assert c.dtype == dtype and c.shape == (k, d) and labels.dtype == np.int64
        if hasattr(_vorq, "lloyd_f64"):
            lc, ll, li, _, _ = fn("lloyd", dtype)(xd, params())
            np.testing.assert_array_equal(labels, ll)
            assert n_iter == li
            tol = 1e-12 if dtype == np.float64 else 1e-5
            np.testing.assert_allclose(c, lc, rtol=tol, atol=tol)
        if start == "fixed" and dtype == np.float64:
            rc, rl, ri = numpy_lloyd(x, init, 200)
            np.testing.assert_array_equal(labels, rl)
            assert n_iter == ri
            np.testing.assert_allclose(c, rc, rtol=1e-12, atol=1e-12)


# ---- rows whose squared distances overflow ---------------------------------------------

F32_FILL = np.float32(9.96921e36)  # netCDF's default float fill value


@pytest.mark.parametrize("dtype, values", [
    (np.float32, (F32_FILL,)), (np.float32, (F32_FILL,) * 5),
    (np.float64, (1e200,)), (np.float64, (-1e250,)), (np.float64, (1.5e308,)),
    (np.float64, (1e200, -1e250, 1.5e308)),
], ids=["f32-fill", "f32-5-fills", "f64-1e200", "f64--1e250", "f64-1.5e308", "f64-three"])
@pytest.mark.parametrize("start", ["random", "kmeans++", "rows"])
def test_rows_past_the_squares_range_leave_lloyds_labels_and_passes(dtype, values, start):
    # A row whose squared distance to every ordinary centre overflows drags
    # the centre it joins out of the ordinary rows' reach: their distances
    # to it, and the bounds and half distances drawn from them, become +inf.
    # Lloyd moves those rows on; no bound may keep one there.
    n, k = 300, 5
    x = jittered_blobs(n, 3, 4, seed=21, dtype=dtype)
    x[np.linspace(0, n - 1, len(values) + 2).astype(int)[1:-1]] = np.array(values, dtype)[:, None]
    rows = x[np.random.default_rng(1).choice(n, k, replace=False)]
    params = lambda: KMeansParams(k, init=rows.copy() if start == "rows" else start, seed=1)
    assert forms_parting_from_lloyd(x, dtype, params) == {}


@pytest.mark.parametrize("dtype, r, seed", [(np.float32, 2e19, s) for s in (5, 13, 42)] +
                         [(np.float64, 1.3e154, s) for s in (3, 17, 32)],
                         ids=["f32-5", "f32-13", "f32-42", "f64-3", "f64-17", "f64-32"])
def test_rows_a_step_measures_again_past_the_squares_range_keep_lloyds_passes(dtype, r, seed):
    # Eighteen rows spread over the whole range of the squares, half of
    # them drawn in 20 times: a step that measures a row again finds its
    # other centre's square past the largest number, and the lower bound it
    # stores must be finite (capped) as the opening pass's are, or the row
    # never leaves when that centre comes back: with the cap dropped in one
    # body's step its form stops after 3 or 4 passes where Lloyd takes 4 to 7.
    rng = np.random.default_rng(seed)
    x = rng.uniform(-r, r, (18, 2))
    x[:9] *= 0.05
    x = x.astype(dtype)
    params = lambda: KMeansParams(2, init="random", seed=seed, tol=0.0)
    assert fn("lloyd", dtype)(x, params())[2] >= 4
    assert forms_parting_from_lloyd(x, dtype, params) == {}


@pytest.mark.parametrize("dtype, r, far", [(np.float32, 1.3e19, F32_FILL), (np.float64, 1.3e154, 1e200)],
                         ids=["f32", "f64"])
def test_a_row_without_a_centre_below_inf_joins_centre_zero_as_in_lloyd(dtype, r, far):
    # Row 1 starts on centre 1 (r away, a finite square); the step moves
    # that centre to -r/2, 1.5 r away, and the square overflows as the one
    # to centre 0 does. Lloyd's scan, finding nothing below +inf, keeps
    # centre 0, and so must every form.
    x = np.zeros((5, 3), dtype)
    x[0, 1], x[1, 0], x[2:, 0] = far, r, -r
    init = np.array([[0, far, 0], [0, 0, 0]], dtype)
    with np.errstate(over="ignore"):
        assert np.isfinite(np.square(x[1] - init[1]).sum()) and np.isinf(np.square(1.5 * x[1]).sum())
    _, lloyd_labels, lloyd_passes, _, _ = fn("lloyd", dtype)(x, KMeansParams(2, init=init, tol=0.0))
    np.testing.assert_array_equal(lloyd_labels, [0, 0, 1, 1, 1])
    for form in FORMS:
        _, labels, passes, _, _ = fn(form, dtype)(x, KMeansParams(2, init=init, tol=0.0))
        np.testing.assert_array_equal(labels, lloyd_labels, err_msg=form)
        assert passes == lloyd_passes, form


# ---- stop rules and small cases --------------------------------------------------------

@pytest.mark.parametrize("form", FORMS)
def test_stop_rules(form):
    x = jittered_blobs(400, 3, 4, seed=7)
    init = x[[0, 100, 200, 300]].copy()
    initial = ((x[:, None] - init[None]) ** 2).sum(axis=2).argmin(axis=1)
    f = fn(form, np.float64)
    for max_iter in (0, 1):
        c, labels, n_iter, _, _ = f(x, KMeansParams(4, max_iter=max_iter, init=init))
        assert n_iter == 1
        np.testing.assert_array_equal(c, init)
        np.testing.assert_array_equal(labels, initial)
    # One update: the means of the initial clusters, labels from the step.
    c, labels, n_iter, _, _ = f(x, KMeansParams(4, max_iter=2, tol=0.0, init=init))
    means = np.array([x[initial == j].mean(axis=0) for j in range(4)])
    assert n_iter == 2
    np.testing.assert_allclose(c, means, rtol=1e-12)
    np.testing.assert_array_equal(labels, ((x[:, None] - means[None]) ** 2).sum(axis=2).argmin(axis=1))
    # A huge tol stops at the first shift test: centres updated, labels not.
    c, labels, n_iter, _, _ = f(x, KMeansParams(4, max_iter=50, tol=1e9, init=init))
    assert n_iter == 2
    np.testing.assert_allclose(c, means, rtol=1e-12)
    np.testing.assert_array_equal(labels, initial)
    # k = 1: the mean of all points, found in the first pass.
    c, labels, n_iter, _, _ = f(x, KMeansParams(1, max_iter=50, init="kmeans++"))
    assert n_iter == 2 and (labels == 0).all()
    np.testing.assert_allclose(c[0], x.mean(axis=0), rtol=1e-12)


@pytest.mark.parametrize("form", FORMS)
def test_fixed_start_with_empty_centres_and_with_no_points(form):
    x = np.array([[0.0, 0.0], [0.2, 0.1], [5.0, 5.0]])
    init = np.array([[0.0, 0.0], [5.0, 5.0], [100.0, 100.0], [-50.0, 3.0]])
    c, labels, n_iter, _, _ = fn(form, np.float64)(x, KMeansParams(4, tol=0.0, init=init))
    np.testing.assert_array_equal(labels, [0, 0, 1])
    np.testing.assert_allclose(c, [[0.1, 0.05], [5.0, 5.0], [100.0, 100.0], [-50.0, 3.0]])
    assert n_iter == 2
    c, labels, n_iter, _, _ = fn(form, np.float64)(np.zeros((0, 2)), KMeansParams(2, init=init[:2]))
    assert labels.shape == (0,) and n_iter == 2
    np.testing.assert_array_equal(c, init[:2])


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("k", [1, 3])
def test_points_without_a_finite_distance_take_centre_zero(form, dtype, k):
    # A finite row whose squared distances overflow: no centre is below
    # +inf, so the point joins centre 0 instead of failing.
    x = jittered_blobs(60, 3, 3, seed=3, dtype=dtype)
    x[9] = 3e19 if dtype == np.float32 else 1e155
    with np.errstate(over="ignore"):
        assert np.isinf(((x[9] - x[[0, 20, 40]]) ** 2).sum(axis=1)).all(), "fixture must overflow"
    c, labels, n_iter, _, _ = fn(form, dtype)(x, KMeansParams(k, init=x[[0, 20, 40][:k]].copy()))
    assert labels[9] == 0 and labels.shape == (60,) and c.shape == (k, 3)
    c, labels, _, _, _ = fn(form, dtype)(x, KMeansParams(k, init="kmeans++", seed=2))
    assert ((labels >= 0) & (labels < k)).all()


@pytest.mark.parametrize("form", FORMS)
def test_layouts_and_repeated_runs_agree(form):
    x = jittered_blobs(1500, 6, 8, seed=11)
    p = lambda: KMeansParams(8, init="kmeans++", seed=3, tol=0.0)
    ref = fn(form, np.float64)(x, p())
    for view in (np.asfortranarray(x), x[::-1][::-1], np.repeat(x, 2, axis=1)[:, ::2], x):
        out = fn(form, np.float64)(view, p())
        np.testing.assert_array_equal(out[0], ref[0])
        np.testing.assert_array_equal(out[1], ref[1])
        assert out[2] == ref[2]


def test_thread_counts_agree(python_in_subprocess):
    # The chunking follows the pool size, which may change the rounding of
    # the sums but not the clustering.
    code = """
        import numpy as np, _vorq
        rng = np.random.default_rng(4)
        x = rng.normal(size=(5000, 5)) + rng.integers(0, 6, (5000, 1)) * 4.0
        for form in %r:
            p = _vorq.KMeansParams(6, init="kmeans++", tol=0.0)
            c, l, it, _, _ = getattr(_vorq, form + "_f64")(x, p)
            print(repr((form, it, l.tolist(), c.tolist())))
    """ % (tuple(FORMS),)
    one = python_in_subprocess(code, OMP_NUM_THREADS=1).splitlines()
    three = python_in_subprocess(code, OMP_NUM_THREADS=3).splitlines()
    assert len(one) == len(three) == len(FORMS)
    for a, b in zip(map(eval, one), map(eval, three)):
        assert a[:3] == b[:3]
        np.testing.assert_allclose(a[3], b[3], rtol=1e-12)


# ---- entry -----------------------------------------------------------------------------

@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("data, params, error, message", [
    (np.zeros((5, 2)), KMeansParams(0), ValueError, None),
    (np.zeros((5, 2)), KMeansParams(6), ValueError, None),
    (np.zeros((5, 2), dtype=np.float32), KMeansParams(2),
     TypeError, "(?m)^argument 'data': 'ndarray' object is not an instance of 'ndarray'$"),
    ([[0.0, 1.0]], KMeansParams(1), TypeError, "^argument 'data': 'list' object"),
    (np.zeros((5, 2)), {"k": 2}, TypeError, "^argument 'params': 'dict' object"),
    (np.zeros((5, 2)), KMeansParams(2, init=np.zeros((2, 3))), ValueError,
     r"^init array must have shape \(k, d\) = \(2, 2\), got \(2, 3\)$"),
])
def test_entry_errors(form, data, params, error, message):
    with pytest.raises(error, match=message):
        fn(form, np.float64)(data, params)


def test_signatures_and_missing_argument():
    for form in FORMS:
        for suffix in ("f32", "f64"):
            f = getattr(_vorq, f"{form}_{suffix}")
            assert f.__text_signature__ == "(data, params)"
            assert f"{form}_{suffix}" in _vorq.__all__
    with pytest.raises(TypeError, match=r"^hamerly_f64\(\) missing 1 required positional argument: 'params'$"):
        _vorq.hamerly_f64(np.zeros((3, 2)))
    out = _vorq.shallot_f64(params=KMeansParams(1), data=np.ones((3, 2)))
    assert out[2] == 2


@pytest.mark.parametrize("form", FORMS)
def test_ctrl_c_ends_the_call(form):
    # Hundreds of iterations over data without clusters to settle into:
    # seconds of work, so a call that ran on past the signal would end
    # long after it.
    run = ctrl_c("x = np.random.default_rng(2).random((500_000, 8))\n"
                 "p = _vorq.KMeansParams(100, init='random', max_iter=10**6, tol=0.0, seed=1)",
                 f"_vorq.{form}_f64(x, p)",
                 f"_vorq.{form}_f64(x[:50], _vorq.KMeansParams(2, init='first'))[2] >= 1")
    assert run.prompt, run
    assert run.after == "True", run
