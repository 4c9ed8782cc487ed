"""Lloyd's k-means in its three forms (parallel, BLAS-backed, naive) against
SciPy's kmeans2 and scikit-learn's KMeans, with their stop rules, edge cases,
layouts, threads and interrupts."""
import threading
import time

import numpy as np
import pytest
from scipy.cluster.vq import kmeans2
from sklearn.cluster import KMeans

import _vorq
from _vorq import KMeansParams

FORMS = ["lloyd", "lloyd_blas", "lloyd_naive"]
DTYPES = [np.float32, np.float64]


def fn(form, dtype):
    return getattr(_vorq, f"{form}_{'f32' if dtype == np.float32 else 'f64'}")


def blobs(n=600, d=5, k=4, seed=3, dtype=np.float64):
    """Overlapping Gaussian blobs: continuous values, so no distance ties."""
    rng = np.random.default_rng(seed)
    centres = rng.standard_normal((k, d)) * 3.0
    x = centres[rng.integers(0, k, n)] + rng.standard_normal((n, d))
    return x.astype(dtype)


def start(x, k, seed=11):
    rng = np.random.default_rng(seed)
    return x[rng.choice(len(x), k, replace=False)].copy()


def run(form, x, k, **params):
    return fn(form, x.dtype.type)(x, KMeansParams(k, **params))


def assert_close(a, b, x, dtype):
    if dtype == np.float64:
        np.testing.assert_allclose(a, b, rtol=1e-12, atol=1e-12 * np.abs(x).max())
    else:
        np.testing.assert_allclose(a, b, rtol=1e-5, atol=1e-5 * np.abs(x).max())


def inertia(x, centres, labels):
    x64, c64 = x.astype(np.float64), centres.astype(np.float64)
    return ((x64 - c64[labels]) ** 2).sum()


# ---- agreement with SciPy and scikit-learn ----------------------------------

@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("d, m", [(2, 3), (5, 4), (37, 2)])
def test_fixed_iterations_match_kmeans2(form, dtype, d, m):
    x = blobs(d=d, dtype=dtype)
    c0 = start(x, 4)
    centres_m, labels_m = kmeans2(x, c0, iter=m, minit="matrix")
    if form == "lloyd_naive":
        # m passes and m updates: the labels are one update behind the centres.
        centres, labels, n_iter, _, value_b = run(form, x, 4, max_iter=m, tol=0.0, init=c0)
        expected_labels = labels_m
    else:
        # The opening pass plus m updates, each followed by a reassignment.
        centres, labels, n_iter, _, value_b = run(form, x, 4, max_iter=m + 1, tol=0.0, init=c0)
        expected_labels = kmeans2(x, c0, iter=m + 1, minit="matrix")[1]
    assert n_iter == (m if form == "lloyd_naive" else m + 1)
    assert value_b is None
    assert centres.dtype == dtype and labels.dtype == np.int64
    np.testing.assert_array_equal(labels, expected_labels)
    assert_close(centres, centres_m, x, dtype)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("form", FORMS)
def test_convergence_matches_sklearn_and_value_a_is_the_inertia(form, dtype):
    x = blobs(n=1500, d=6, k=5, seed=8, dtype=dtype)
    c0 = start(x, 5, seed=2)
    ref = KMeans(5, init=c0, n_init=1, algorithm="lloyd", tol=0, max_iter=300).fit(x)
    centres, labels, n_iter, value_a, _ = run(form, x, 5, max_iter=300, tol=0.0, init=c0)
    np.testing.assert_array_equal(labels, ref.labels_)
    assert 2 <= n_iter < 300
    assert_close(centres, ref.cluster_centers_, x, dtype)
    exact = inertia(x, centres, labels)
    if dtype == np.float32:
        assert value_a == pytest.approx(exact, rel=1e-4)
    elif form == "lloyd_blas":
        # Distances come from |x|^2 + |c|^2 - 2 x.c: the error scales with the norms.
        bound = 8 * np.finfo(np.float64).eps * (
            (x ** 2).sum() + (centres[labels] ** 2).sum())
        assert abs(value_a - exact) <= bound
    else:
        assert value_a == pytest.approx(exact, rel=1e-10)


@pytest.mark.parametrize("form", FORMS)
def test_kmeanspp_start_is_the_seeded_centres(form):
    # The ++ seeding hands its nearest-centre state to the opening pass; the
    # run from it equals the run from those centres given explicitly.
    x = blobs(n=500, seed=5)
    seeded = run(form, x, 4, init="kmeans++", seed=9, max_iter=300, tol=0.0)
    c0 = run("lloyd", x, 4, init="kmeans++", seed=9, max_iter=1)[0]
    fixed = run(form, x, 4, init=c0, max_iter=300, tol=0.0)
    np.testing.assert_array_equal(seeded[1], fixed[1])
    np.testing.assert_allclose(seeded[0], fixed[0], rtol=1e-13)


@pytest.mark.parametrize("init", ["kmeans++", "kgeometric++", "first", "random"])
def test_opening_pass_labels_counts_and_cost(init):
    # max_iter = 1 returns the opening pass alone: the seeded centres, every
    # point at its nearest one, and the summed squared distances.
    x = blobs(n=700, d=7, seed=4)
    centres, labels, n_iter, value_a, _ = run("lloyd", x, 6, init=init, seed=3, max_iter=1)
    dist = ((x[:, None, :] - centres[None]) ** 2).sum(axis=2)
    assert n_iter == 1
    np.testing.assert_array_equal(labels, dist.argmin(axis=1))
    assert value_a == pytest.approx(dist.min(axis=1).sum(), rel=1e-12)
    if init == "first":
        np.testing.assert_array_equal(centres, x[:6])


def test_reassignment_distances_are_the_one_pair_kernel(python_in_subprocess):
    # On one thread, Lloyd's first update equals naive Lloyd's (sums in point
    # order from +0, times the reciprocal count), so at max_iter = 2 both
    # measure the same centres and must report the same cost to the bit: the
    # blocked reassignment keeps every addition of the one-pair kernel.
    out = python_in_subprocess("""
        import numpy as np, _vorq
        rng = np.random.default_rng(7)
        for dtype in (np.float32, np.float64):
            for d in (3, 4, 5, 8, 13, 16, 31, 32, 37, 70):
                for k in (1, 5, 11, 24):
                    x = (rng.standard_normal((400, d)) * 3).astype(dtype)
                    p = _vorq.KMeansParams(k, max_iter=2, tol=0.0, init="first")
                    suffix = "f32" if dtype == np.float32 else "f64"
                    a = getattr(_vorq, "lloyd_" + suffix)(x, p)
                    b = getattr(_vorq, "lloyd_naive_" + suffix)(x, p)
                    same = a[3] == b[3] and (a[1] == b[1]).all()
                    print(suffix, d, k, same)
    """, OMP_NUM_THREADS=1)
    bad = [line for line in out.splitlines() if not line.endswith("True")]
    assert not bad


# ---- stop rules and ends ------------------------------------------------------

@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("max_iter", [0, 1])
def test_no_update_for_max_iter_below_two(form, max_iter):
    x = blobs(n=200)
    c0 = start(x, 3)
    centres, labels, n_iter, value_a, _ = run(form, x, 3, init=c0, max_iter=max_iter)
    nearest = ((x[:, None] - c0[None]) ** 2).sum(axis=2).argmin(axis=1)
    if form == "lloyd_naive" and max_iter == 0:
        assert (n_iter, value_a) == (0, np.inf)
        np.testing.assert_array_equal(labels, np.full(200, 3))
        np.testing.assert_array_equal(centres, c0)
    elif form == "lloyd_naive":
        # One pass and one update: centres are the means of the labelled points.
        assert n_iter == 1
        np.testing.assert_array_equal(labels, nearest)
        means = np.array([x[labels == j].mean(axis=0) for j in range(3)])
        np.testing.assert_allclose(centres, means, rtol=1e-13)
    else:
        assert n_iter == 1
        np.testing.assert_array_equal(labels, nearest)
        np.testing.assert_array_equal(centres, c0)


@pytest.mark.parametrize("form", FORMS)
def test_shift_test_returns_centres_one_update_ahead(form):
    x = blobs(n=800, seed=12)
    c0 = start(x, 4)
    nearest = ((x[:, None] - c0[None]) ** 2).sum(axis=2).argmin(axis=1)
    # Any first update passes a huge tol: the labels and the cost are those of
    # the opening pass, the centres are their means.
    centres, labels, n_iter, value_a, _ = run(form, x, 4, init=c0, tol=1e6, max_iter=300)
    assert n_iter == (1 if form == "lloyd_naive" else 2)
    np.testing.assert_array_equal(labels, nearest)
    means = np.array([x[labels == j].mean(axis=0) for j in range(4)])
    np.testing.assert_allclose(centres, means, rtol=1e-12)
    assert value_a == pytest.approx(inertia(x, c0, labels), rel=1e-12)
    # A NaN or negative tol switches the test off.
    for tol in (np.nan, -1.0):
        assert run(form, x, 4, init=c0, tol=tol)[2] == run(form, x, 4, init=c0, tol=0.0)[2]



@pytest.mark.parametrize("name", ["lloyd", "lloyd_naive", "elkan", "hamerly", "macqueen"])
def test_shift_test_at_magnitudes_where_the_squared_norm_overflows(name):
    # Three float32 blobs 1000 from the origin on a 2^-10 grid, times 2^58:
    # the squared Frobenius norm of the centres (about 2^140) overflows while
    # every point's distances stay in range. The relative shift test once
    # divided by an infinite norm and stopped after the first update.
    from sklearn.datasets import make_blobs

    x, _ = make_blobs(300, 8, centers=3, random_state=0)
    x = (np.round(x * 1024) / 1024 + 1000).astype(np.float32)
    f = getattr(_vorq, f"{name}_f32")
    params = KMeansParams(3, init="first", tol=1e-4, max_iter=100)
    want, got = f(x, params), f(x * np.float32(2.0 ** 58), params)
    assert want[2] > 2
    assert got[2] == want[2]
    np.testing.assert_array_equal(got[1], want[1])
    np.testing.assert_array_equal(got[0], want[0] * np.float32(2.0 ** 58))

@pytest.mark.parametrize("form", FORMS)
def test_single_cluster_takes_the_mean_and_stops_at_two(form):
    x = blobs(n=100)
    centres, labels, n_iter, value_a, _ = run(form, x, 1, init="first", tol=0.0)
    assert n_iter == 2
    np.testing.assert_array_equal(labels, np.zeros(100))
    np.testing.assert_allclose(centres[0], x.mean(axis=0), rtol=1e-13)
    assert value_a == pytest.approx(((x - x.mean(axis=0)) ** 2).sum(), rel=1e-12)


@pytest.mark.parametrize("dtype, expected, expected_blas", [
    (np.float64, 1.6666666666666665, 5 / 3),
    # Float32 sums are kept in double and the mean rounded to float32 once:
    # 5 * (1 / 3) and 5 / 3 both round to float32's nearest 5 / 3.
    (np.float32, 1.6666666269302368, 1.6666666269302368),
])
def test_mean_is_reciprocal_times_sum_except_blas(dtype, expected, expected_blas):
    x = np.array([[1.0], [2.0], [2.0], [50.0]], dtype=dtype)
    c0 = np.array([[0.0], [50.0]], dtype=dtype)
    for form in FORMS:
        centres = run(form, x, 2, init=c0, tol=0.0, max_iter=2)[0]
        want = expected_blas if form == "lloyd_blas" else expected
        assert float(centres[0, 0]) == want, form


def test_ties_go_to_the_lowest_centre_and_empty_clusters_keep_theirs():
    # Centres 0 and 1 coincide: every near point takes 0 and cluster 1 stays empty.
    x = np.array([[1.0, 0.0], [-1.0, 0.0], [0.0, 1.0], [0.0, -1.0], [9.0, 9.0], [10.0, 9.0]])
    c0 = np.array([[0.0, 0.0], [0.0, 0.0], [9.5, 9.0]])
    for form in FORMS:
        centres, labels, n_iter, *_ = run(form, x, 3, init=c0, tol=0.0)
        np.testing.assert_array_equal(labels, [0, 0, 0, 0, 2, 2])
        np.testing.assert_array_equal(centres[:2], c0[:2])
        assert n_iter == 2


def test_naive_empty_cluster_becomes_zero_and_is_reported(python_in_subprocess):
    out = python_in_subprocess("""
        import numpy as np, sys, _vorq
        x = np.array([[0.0, 0.0], [1.0, 0.0], [0.0, 1.0], [9.0, 9.0], [10.0, 9.0]])
        c0 = np.array([[0.5, 0.5], [0.5, 0.5], [9.5, 9.0]])
        c, l, n_iter, a, b = _vorq.lloyd_naive_f64(x, _vorq.KMeansParams(3, max_iter=1, init=c0))
        sys.stdout.flush()
        print(l.tolist(), c[1].tolist(), n_iter)
    """)
    lines = out.splitlines()
    assert lines == ["Cluster has become empty, not handled in naive implementation!",
                     "[0, 0, 0, 2, 2] [0.0, 0.0] 1"]


@pytest.mark.parametrize("form", FORMS)
def test_no_points_with_fixed_centres(form):
    c0 = np.arange(6.0).reshape(3, 2)
    centres, labels, n_iter, value_a, _ = run(form, np.empty((0, 2)), 3, init=c0)
    assert labels.shape == (0,) and value_a in (0.0, np.inf)
    np.testing.assert_array_equal(centres, c0)


@pytest.mark.exhausts_memory
@pytest.mark.parametrize("form", ["lloyd", "lloyd_blas"])
def test_sizes_beyond_memory_raise_memory_error(form):
    # Zero columns keep the inputs empty; n * k = 2^65 does not fit a word.
    x = np.empty((2 ** 44, 0))
    c0 = np.empty((2 ** 21, 0))
    with pytest.raises(MemoryError):
        run(form, x, 2 ** 21, init=c0)


# ---- input layouts, threads, determinism ---------------------------------------

@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("form", FORMS)
def test_layouts_give_identical_results(form, dtype):
    x = blobs(n=300, d=9, dtype=dtype)
    c0 = start(x, 5)
    base = run(form, x, 5, init=c0, tol=0.0)
    big = np.zeros((600, 20), dtype=dtype)
    big[::2, 1:19:2] = x
    for view in (np.asfortranarray(x), big[::2, 1:19:2], x[::-1][::-1],
                 np.flip(np.flip(x, 0).copy(), 0)):
        out = run(form, view, 5, init=c0, tol=0.0)
        for a, b in zip(base, out):
            np.testing.assert_array_equal(a, b)


def test_runs_repeat_exactly_and_thread_counts_agree(python_in_subprocess):
    code = """
        import numpy as np, _vorq
        rng = np.random.default_rng(1)
        x = rng.standard_normal((5003, 12)) + rng.integers(0, 6, (5003, 1)) * 2.0
        outs = []
        for form in ["lloyd_f64", "lloyd_blas_f64", "lloyd_f32"]:
            data = x.astype(np.float32) if form.endswith("32") else x
            for _ in range(2):
                c, l, n_iter, a, _ = getattr(_vorq, form)(
                    data, _vorq.KMeansParams(8, init="kmeans++", seed=4, tol=0.0))
                outs.append(c.tobytes().hex() + " " + l.tobytes().hex() + f" {n_iter} {a!r}")
        print("\\n".join(outs))
    """
    runs = {t: python_in_subprocess(code, OMP_NUM_THREADS=t).splitlines() for t in (1, 3, 8)}
    for lines in runs.values():
        assert lines[0] == lines[1] and lines[2] == lines[3] and lines[4] == lines[5]
    # Other thread counts change only the last bits of sums; labels agree.
    labels = {t: [line.split()[1] for line in lines] for t, lines in runs.items()}
    assert labels[1] == labels[3] == labels[8]


def test_fewer_points_than_threads(python_in_subprocess):
    out = python_in_subprocess("""
        import numpy as np, _vorq
        x = np.array([[0.0, 0.0, 0, 0], [0.1, 0, 0, 0], [5, 5, 5, 5], [5.2, 5, 5, 5], [9, 0, 0, 0]])
        for form in ("lloyd_f64", "lloyd_naive_f64"):
            c, l, n_iter, a, _ = getattr(_vorq, form)(x, _vorq.KMeansParams(3, init="first", tol=0.0))
            print(l.tolist(), c.tolist())
    """, OMP_NUM_THREADS=8)
    parallel, serial = out.splitlines()
    assert parallel == serial
    assert parallel.startswith("[0, 0, 2, 2, 1] ")


# ---- entry errors, borrow guard, interrupts --------------------------------------

@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("data, params, error, message", [
    (np.zeros((5, 2)), KMeansParams(0), ValueError, None),
    (np.zeros((5, 2)), KMeansParams(6), ValueError, None),
    (np.zeros((5, 2), dtype=np.float32), KMeansParams(2), TypeError, "^argument 'data': "),
    (np.zeros(5), KMeansParams(2), TypeError, "^argument 'data': "),
    (np.zeros((5, 2)), {"k": 2}, TypeError, "^argument 'params': "),
    (np.zeros((5, 2)), KMeansParams(2, init="KMeans++"), ValueError, "^unknown initialization"),
])
def test_entry_errors(form, data, params, error, message):
    with pytest.raises(error, match=message):
        getattr(_vorq, f"{form}_f64")(data, params)


def test_signatures():
    for form in FORMS:
        for suffix in ("f32", "f64"):
            f = getattr(_vorq, f"{form}_{suffix}")
            assert f.__text_signature__ == "(data, params)"
            assert f"{form}_{suffix}" in _vorq.__all__


@pytest.mark.parametrize("form", FORMS)
def test_params_are_borrowed_during_the_call(form):
    x = blobs(n=200_000, d=8, seed=1)
    p = KMeansParams(40, init="first", max_iter=25 if form != "lloyd_naive" else 3, tol=0.0)
    outcome = {}

    def call():
        outcome["result"] = fn(form, np.float64)(x, p)

    worker = threading.Thread(target=call)
    worker.start()
    refused = 0
    while worker.is_alive():
        try:
            p.k = 40
        except RuntimeError as e:
            assert str(e) == "Already borrowed"
            refused += 1
        time.sleep(0.001)
    worker.join()
    assert refused > 0
    assert outcome["result"][0].shape == (40, 8)
    p.k = 7  # free again once the call has ended
    assert p.k == 7


# ---- data away from the origin ----------------------------------------------

# Every body that stops on the relative centre shift, with its extra arguments.
SHIFT_TESTED = [
    ("lloyd", ()), ("lloyd_naive", ()), ("lloyd_blas", ()), ("elkan", ()), ("simp_elkan", ()),
    ("hamerly", ()), ("simp_hamerly", ()), ("exponion", ()), ("shallot", ()), ("tkmeans", (0.1,)),
    ("macqueen", ()), ("hartigan_wong", ()), ("hartigan_wong_quick", ()), ("kmedians", ()),
    ("kgmedians", (0.5, 0.3)), ("kgeometric", (3,)), ("kgeometric_sh", (3,)),
]


def within_cluster_ss(x, labels):
    return sum(((x[labels == j] - x[labels == j].mean(axis=0)) ** 2).sum() for j in np.unique(labels))


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("name, extra", SHIFT_TESTED)
def test_shift_test_does_not_move_with_the_origin(name, extra, dtype):
    # The shift was once measured against the centres' distance from 0: at
    # an offset of 10,000 every step looked small and the runs stopped after
    # 2 or 3 passes, 34 % above the sum of squares of the data at 0. Float64
    # stores these rows to 1e-12 and runs the same passes; float32 rounds
    # them by up to 5e-4, which may move the last passes but not the labels'
    # sum of squares.
    from sklearn.datasets import make_blobs

    x, _ = make_blobs(5000, 4, centers=8, random_state=5)
    x -= x.mean(axis=0)
    f = getattr(_vorq, f"{name}_{'f32' if dtype == np.float32 else 'f64'}")
    params = KMeansParams(8, init="random", seed=11)
    at_zero = f(x.astype(dtype), params, *extra)
    assert at_zero[2] > 4
    for offset in (300.0, 10_000.0):
        got = f((x + offset).astype(dtype), params, *extra)
        if dtype == np.float64:
            assert got[2] == at_zero[2], offset
            np.testing.assert_array_equal(got[1], at_zero[1])
        else:
            assert got[2] >= at_zero[2] - 2, offset
            assert within_cluster_ss(x, got[1]) == pytest.approx(within_cluster_ss(x, at_zero[1]), rel=1e-4)


@pytest.mark.parametrize("dtype, offsets", [
    (np.float64, (1e4, 1e6, 1e8, 1e10)),
    (np.float32, (10.0, 300.0, 3000.0, 10_000.0)),
])
def test_blas_labels_are_the_direct_distances_at_any_offset(dtype, offsets):
    # |x|^2 - 2 x.c + |c|^2 about the origin cancels the digits that decide a
    # label once the offset nears spread / sqrt(eps): float64 at 1e8 and
    # float32 at 3,000 labelled hundreds of these points unlike the direct
    # distances. The first pass (the given centres) and the second (their
    # means) must give the naive form's labels; float64 keeps them to the
    # end, while float32 sums of rows far from 0 may differ between the
    # forms by their order of addition.
    from sklearn.datasets import make_blobs

    x, _ = make_blobs(4000, 8, centers=6, random_state=2)
    x -= x.mean(axis=0)
    blas, naive = fn("lloyd_blas", dtype), fn("lloyd_naive", dtype)
    for offset in offsets:
        y = (x + offset).astype(dtype)
        for max_iter in (1, 2) if dtype == np.float32 else (1, 2, 100):
            params = KMeansParams(6, init=y[:6].copy(), max_iter=max_iter, tol=0.0)
            np.testing.assert_array_equal(blas(y, params)[1], naive(y, params)[1], err_msg=f"{offset} {max_iter}")


@pytest.mark.parametrize("dtype, far, shape, offset", [
    (np.float64, 1e300, "row", 0.0), (np.float64, 1e200, "value", 0.0), (np.float64, -1.7e308, "value", 0.0),
    (np.float64, 6e153, "row", 0.0),
    (np.float32, 3e38, "row", 0.0), (np.float32, -3e38, "value", 0.0),
    (np.float64, -1e250, "value", 1e8), (np.float64, 1e20, "row", 1e6),
    (np.float32, 9.97e36, "value", 1e4), (np.float32, 1e8, "value", 1e3),
    (np.float64, 1e20, "pair", 0.0), (np.float64, -1e150, "pair", 1e8), (np.float32, 1e8, "pair", 1e3),
])
@pytest.mark.parametrize("far_centre", [0, 3])
def test_blas_matches_naive_with_a_far_row(dtype, far, shape, offset, far_centre):
    # One fill value among ordinary rows: its own centre holds it at distance
    # 0, while |x|^2 and |c|^2 pass the largest number, where the product
    # form gives NaN or +inf terms, a NaN cost, and labels taken from centre
    # 0. Among rows at an offset, a far value that set its column's reference
    # point to 0 would cost the other rows their digits to cancellation
    # (float64 at 1e8: 278 labels and the cost 19 % off). Two far rows near
    # each other ("pair": whole rows, 2^-20 of their value apart in column 0)
    # are a cluster whose distances lie below the rounding of the product
    # form at their magnitude (float64 at 1e20: a cost 16 times too large).
    from sklearn.datasets import make_blobs

    x, _ = make_blobs(1500, 3, centers=5, random_state=1)
    x = (x + offset).astype(dtype)
    if shape == "value":
        x[7, 1] = far
    else:
        x[7] = far
    if shape == "pair":
        x[8] = far
        x[8, 0] = dtype(far) * dtype(1 + 2.0**-20)
    start_rows = [1, 2, 3, 4]
    start_rows.insert(far_centre, 7)
    for max_iter in (1, 50):
        blas, naive = (run(form, x, 5, init=x[start_rows].copy(), max_iter=max_iter, tol=0.0)
                       for form in ("lloyd_blas", "lloyd_naive"))
        np.testing.assert_array_equal(blas[1], naive[1], err_msg=str(max_iter))
        assert np.isfinite(naive[3])
        assert blas[3] == pytest.approx(naive[3], rel=1e-4 if dtype == np.float32 else 1e-10)


@pytest.mark.parametrize("fill", [0.0, -3000.0, 1e5])
def test_blas_float32_with_one_fill_row_among_rows_at_an_offset(fill):
    # Rows at 3,000 of spread about 20 and one fill row: the fill, 150 or
    # more spreads away, must decide neither the products' reference point
    # nor its grid, or the rows less it are hundreds from 0 and the product
    # form cancels the digits that decide their labels. The labels are
    # float64's and the naive form's, in the same number of passes.
    from sklearn.datasets import make_blobs

    x, _ = make_blobs(5000, 8, centers=12, cluster_std=1.5, random_state=7)
    x -= x.mean(axis=0)
    y = (x + 3000).astype(np.float32)
    y[4999] = fill
    init = y[np.random.default_rng(2).choice(5000, 12, replace=False)].copy()
    blas32, naive32, blas64 = (fn(name, dtype)(y.astype(dtype), KMeansParams(12, init=init.astype(dtype), tol=0.0))
                               for name, dtype in (("lloyd_blas", np.float32), ("lloyd_naive", np.float32),
                                                   ("lloyd_blas", np.float64)))
    for other in (naive32, blas64):
        np.testing.assert_array_equal(blas32[1], other[1])
        assert blas32[2] == other[2] < 300
    assert blas32[3] == pytest.approx(blas64[3], rel=1e-5)


@pytest.mark.parametrize("seed, d, offset, fill, blocks", [
    (776, 2, 1e4, 9.96921e36, [(100, 60)]),
    (1, 3, 3e3, -3.4e38, [(0, 150)]),
    (2, 8, 2e4, 3e38, [(450, 150)]),
    (3, 2, 1e4, -9.96921e36, [(30, 80), (330, 80)]),
    (0, 3, 1e4, 3e38, [(50, 30), (150, 30), (250, 30), (350, 30), (450, 30)]),
])
def test_blas_float32_beside_blocks_of_fill_rows(seed, d, offset, fill, blocks):
    # A stretch of rows recorded as a fill value fills a run of the evenly
    # spaced rows the reference point's spread is judged on, so every group
    # of that spread held a fill value: the spread reached the fill, the
    # products' point went to 0 and the product form cancelled the digits
    # that decide the labels (the first case: 300 passes, 224 labels off).
    # Beside the fill rows, as beside one, the labels and passes are the
    # direct distances'.
    rng = np.random.default_rng(seed)
    c = rng.normal(size=(4, d)) * 4.0
    x = (c[rng.integers(0, 4, 600)] + rng.normal(size=(600, d)) + offset).astype(np.float32)
    for begin, length in blocks:
        x[begin:begin + length] = np.float32(fill)
    ordinary = np.flatnonzero(x[:, 0] != np.float32(fill))
    init = x[[ordinary[5], ordinary[50], blocks[0][0] + 20, ordinary[150]]].copy()
    blas, lloyd, naive = (run(form, x, 4, init=init.copy(), tol=0.0) for form in ("lloyd_blas", "lloyd", "lloyd_naive"))
    for other in (lloyd, naive):
        np.testing.assert_array_equal(blas[1], other[1])
        assert blas[2] == other[2] < 300


# ---- float32 centres away from the origin -------------------------------------

# Every body whose centres are means (or weighted means) of the rows, with its
# extra arguments; the last three take the float64 body's centre as the answer.
MEAN_BODIES = [
    ("lloyd", ()), ("lloyd_blas", ()), ("lloyd_naive", ()), ("macqueen", ()), ("hartigan_wong", ()),
    ("hartigan_wong_quick", ()), ("hamerly", ()), ("simp_hamerly", ()), ("shallot", ()), ("elkan", ()),
    ("simp_elkan", ()), ("exponion", ()), ("tkmeans", (0.0,)), ("fuzzy_lloyd", (1.5,)),
    ("kgeometric", (3,)), ("kgeometric_sh", (3,)), ("kharmonic", (3.5,)),
]


@pytest.mark.parametrize("threads", [1, 3, 8])
def test_float32_single_centre_is_the_mean_within_a_few_ulp_of_the_offset(python_in_subprocess, threads):
    # A float32 sum of n rows at an offset loses digits in units of the
    # offset's ulp at every addition: on these grid rows such a sum puts the
    # centre 1.79 off the mean at 1e5 and 27.8 at 1e6 on one thread, and off
    # by other amounts at other thread counts. The rows with a stray row at
    # the origin are moved to a point among the others, which the stray row
    # does not decide.
    out = python_in_subprocess(f"""
        import numpy as np, _vorq
        bodies = {MEAN_BODIES!r}
        g = np.random.default_rng(8).integers(0, 5, size=(5000, 4)).astype(float)
        rng = np.random.default_rng(9)
        noisy = g + rng.integers(0, 1024, size=g.shape) / 1024
        for off in (1e3, 1e4, 1e5, 1e6):
            ulp = float(np.spacing(np.float32(off)))
            for kind, rows in (("grid", g), ("noisy", noisy), ("stray", np.vstack([g, np.zeros((1, 4)) - off]))):
                y = (rows + off).astype(np.float32)
                y64 = y.astype(np.float64)
                mean = y64.mean(axis=0)
                for name, extra in bodies:
                    p32 = _vorq.KMeansParams(1, init=y[:1].copy(), tol=0.0, max_iter=5)
                    p64 = _vorq.KMeansParams(1, init=y64[:1].copy(), tol=0.0, max_iter=5)
                    got = getattr(_vorq, name + "_f32")(y, p32, *extra)[0][0].astype(np.float64)
                    want = getattr(_vorq, name + "_f64")(y64, p64, *extra)[0][0] if name.startswith("k") else mean
                    err = np.abs(got - want).max() / ulp
                    if not err <= 4:
                        print(f"{{name}} {{kind}} {{off:g}}: {{err:.3g}} ulp")
    """, OMP_NUM_THREADS=threads)
    assert out == "", out


@pytest.mark.parametrize("name, extra", MEAN_BODIES)
def test_float32_labels_are_the_float64_labels_on_the_stored_rows(name, extra):
    # At 3,000 and 10,000 a float32 centre rounded to the offset's ulp
    # decides near-ties between centres that the rows themselves decide
    # (there an ARI of 0.991 and 0.992 against float64's labels): the bodies
    # measure the rows from a point among them, so the labels are float64's.
    from sklearn.datasets import make_blobs
    from sklearn.metrics import adjusted_rand_score

    x, _ = make_blobs(5000, 8, centers=12, cluster_std=1.5, random_state=7)
    x -= x.mean(axis=0)
    rows = np.random.default_rng(2).choice(5000, 12, replace=False)
    column = 2 if name == "fuzzy_lloyd" else 1
    # The soft bodies change memberships to the last pass: 30 passes each.
    passes = 30 if name in ("fuzzy_lloyd", "kharmonic") else 300
    for offset in (3000.0, 10_000.0):
        y = (x + offset).astype(np.float32)
        y64 = y.astype(np.float64)
        params = [KMeansParams(12, init=z[rows].copy(), tol=0.0, max_iter=passes) for z in (y, y64)]
        got = getattr(_vorq, f"{name}_f32")(y, params[0], *extra)
        want = getattr(_vorq, f"{name}_f64")(y64, params[1], *extra)
        assert adjusted_rand_score(got[column], want[column]) >= 0.999, offset


@pytest.mark.parametrize("name, extra", [("lloyd_naive", ()), ("tkmeans", (0.1,))])
def test_float32_emptied_centre_stays_at_the_origin_away_from_it(name, extra):
    # Rows far from 0 are measured from a point among them; a centre the
    # definition puts at the zero vector is still the zero vector.
    from sklearn.datasets import make_blobs

    x, _ = make_blobs(2000, 3, centers=4, random_state=4)
    x -= x.mean(axis=0)
    y = (x + 1000.0).astype(np.float32)
    centres = getattr(_vorq, f"{name}_f32")(y, KMeansParams(4, init=np.repeat(y[:1], 4, axis=0), tol=0.0), *extra)[0]
    empty = np.flatnonzero((centres == 0).all(axis=1))
    assert len(empty) >= 1
    assert (np.abs(centres[np.setdiff1d(np.arange(4), empty)] - 1000) < 20).all()
