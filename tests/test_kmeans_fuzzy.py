"""Fuzzy c-means, k-harmonic means and trimmed k-means: entries and their
checks, NumPy references that follow each algorithm step by step, trimmed
k-means against Lloyd, the kept-count rule, thread counts and Ctrl-C."""
import math

import numpy as np
import pytest

import _vorq
from conftest import ctrl_c
from _vorq import KMeansParams

FUNCS = {"fuzzy_lloyd": "m", "kharmonic": "p", "tkmeans": "alpha"}
DEFAULT = {"fuzzy_lloyd": 2.0, "kharmonic": 3.5, "tkmeans": 0.1}


def fn(name, dtype):
    return getattr(_vorq, f"{name}_{'f32' if dtype == np.float32 else 'f64'}")


def blobs(n, d, k=4, seed=0, dtype=np.float64, spread=8.0):
    rng = np.random.default_rng(seed)
    centres = rng.uniform(-spread, spread, (k, d))
    return (centres[rng.integers(0, k, n)] + rng.standard_normal((n, d))).astype(dtype)


def start_from(x, k, seed):
    """A fixed initial array: k distinct data rows, nudged off the points."""
    rng = np.random.default_rng(seed)
    return (x[rng.choice(len(x), k, replace=False)] + 0.25).astype(x.dtype)


def sq_dist(x, c):
    return ((x[:, None, :] - c[None, :, :]) ** 2).sum(-1)


def assert_close(got, want, x):
    scale = np.abs(x).max() if x.size else 1.0
    np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-12 * scale)


# ---- NumPy references ---------------------------------------------------------

def fuzzy_ref(x, c0, m, max_iter):
    n, k = len(x), len(c0)
    c = c0.astype(np.float64).copy()
    labels = sq_dist(x, c).argmin(1) if n else np.zeros(0, np.int64)
    u = np.zeros((n, k))
    u[np.arange(n), labels] = 1.0
    if max_iter == 0:
        return c, u, labels, 0, 0.0
    e = 1.0 / (m - 1.0)
    n_iter = 0
    while True:
        w = u ** m
        total = w.sum(0)
        for j in range(k):
            if total[j] != 0:
                c[j] = (w[:, j, None] * x).sum(0) * (1.0 / total[j])
        n_iter += 1
        if n == 0:
            return c, u, labels, n_iter, 0.0
        d2 = sq_dist(x, c)
        zero = d2 == 0
        with np.errstate(divide="ignore", invalid="ignore"):
            u = 1.0 / ((d2[:, :, None] / d2[:, None, :]) ** e).sum(2)
        hit = zero.any(1)
        last_zero = k - 1 - zero[:, ::-1].argmax(1)
        u[hit] = 0.0
        u[hit, last_zero[hit]] = 1.0
        new = u.argmax(1)
        objective = float(np.where(hit[:, None], 0.0, u ** m * d2).sum())
        changed = (new != labels).any()
        labels = new
        if not changed or n_iter >= max_iter:
            return c, u, labels, n_iter, objective


def kharmonic_ref(x, c0, p, tol, max_iter):
    n, k = len(x), len(c0)
    c = c0.astype(np.float64).copy()
    dist = np.zeros((n, k))
    previous, reported, n_iter = np.inf, np.inf, max_iter
    with np.errstate(divide="ignore", invalid="ignore"):
        for t in range(1, max_iter + 1):
            dist = np.sqrt(sq_dist(x, c))
            pos = dist > 0
            objective = float((k / np.where(pos, dist ** -p, np.inf).sum(1)).sum())
            if tol > abs(previous - objective):
                n_iter, reported = t, previous if objective == 0 else objective
                break
            a = np.where(pos, dist ** -p, 0.0)
            b = np.where(pos, dist ** -(p + 2), 0.0)
            s1, s2 = a.sum(1), b.sum(1)
            w = np.where(s1 * s1 > 0, s2 / (s1 * s1), 0.0)
            q = np.where(s2[:, None] > 0, b / s2[:, None], b) * w[:, None]
            total = q.sum(0)
            c = q.T @ x
            c[total > 0] *= (1.0 / total[total > 0])[:, None]
            previous = reported = objective
    labels = dist.argmin(1) if max_iter else np.zeros(n, np.int64)
    return c, labels, n_iter, reported


def kept_ref(n, alpha, dtype):
    a = np.float32(alpha)
    a = np.float32(0) if a < 0 else a
    if a >= 1:
        return max(n - int(np.floor(a)), 0) if np.isfinite(a) else 0
    f = np.float32(1) if np.isnan(a) else a
    kept = np.floor((dtype(1) - dtype(f)) * dtype(n))
    return min(int(kept), n)


def tkmeans_ref(x, c0, alpha, tol, max_iter):
    n, k = len(x), len(c0)
    c = c0.astype(np.float64).copy()
    kept = kept_ref(n, alpha, np.float64)
    previous = None
    p = 0
    while True:
        d2 = sq_dist(x, c)
        labels = d2.argmin(1)
        dist = d2[np.arange(n), labels]
        cost = float(dist.sum())
        mask = np.zeros(n, bool)
        mask[np.argsort(dist, kind="stable")[:kept]] = True
        if previous is not None and (labels == previous[0]).all() and (mask == previous[1]).all():
            break
        previous = labels, mask
        old = c.copy()
        for j in range(k):
            members = mask & (labels == j)
            c[j] = x[members].sum(0) * (1.0 / members.sum()) if members.any() else 0.0
        if tol > 0:
            shift, norm = np.linalg.norm(c - old), np.linalg.norm(old)
            if (shift / norm if norm != 0 else shift) <= tol:
                break
        if p + 1 >= max_iter:
            break
        p += 1
    return c, labels, p + 1, cost


# ---- entries ----------------------------------------------------------------

def test_signatures_and_registration():
    for name, extra in FUNCS.items():
        for suffix in ("f32", "f64"):
            f = getattr(_vorq, f"{name}_{suffix}")
            assert f.__text_signature__ == f"(data, params, {extra})"
            assert f"{name}_{suffix}" in _vorq.__all__


@pytest.mark.parametrize("name", FUNCS)
def test_argument_errors_name_the_argument(name):
    x = np.zeros((4, 2))
    for call, argument in [
        (lambda: fn(name, np.float32)(x, KMeansParams(2), 2.0), "data"),
        (lambda: fn(name, np.float64)(x, None, 2.0), "params"),
        (lambda: fn(name, np.float64)(x, KMeansParams(2), "2"), FUNCS[name]),
    ]:
        with pytest.raises(TypeError, match=f"argument '{argument}'"):
            call()
    with pytest.raises(TypeError, match="missing"):
        fn(name, np.float64)(x, KMeansParams(2))
    # By keyword, and an int for the float (trimming 2 of the 4 points keeps k = 2).
    x = x + np.arange(4)[:, None]
    params = KMeansParams(2, init="first")
    value = 2 if name == "tkmeans" else 3
    by_keyword = fn(name, np.float64)(data=x, params=params, **{FUNCS[name]: value})
    np.testing.assert_array_equal(by_keyword[0], fn(name, np.float64)(x, params, float(value))[0])


F32, F64 = np.float32, np.float64


@pytest.mark.parametrize("name, dtype, k, init, x, message", [
    ("fuzzy_lloyd", F64, 2, None, 1.0, "fuzziness exponent must be > 1"),
    ("fuzzy_lloyd", F64, 2, None, 0.5, "fuzziness exponent must be > 1"),
    ("fuzzy_lloyd", F64, 2, None, np.nan, "fuzziness exponent must be > 1"),
    ("fuzzy_lloyd", F64, 2, None, -np.inf, "fuzziness exponent must be > 1"),
    ("fuzzy_lloyd", F32, 2, None, 1 + 1e-9, "fuzziness exponent must be > 1"),
    ("fuzzy_lloyd", F64, 2, None, 1 + 1e-9, None),
    ("kharmonic", F64, 2, None, 0.0, "p must be > 0, got 0$"),
    ("kharmonic", F64, 2, None, -1.0, "p must be > 0, got -1$"),
    ("kharmonic", F64, 2, None, np.nan, "p must be > 0, got nan"),
    ("kharmonic", F32, 2, None, 1e-50, "p must be > 0, got 1e-50, which rounds to 0 in float32"),
    ("kharmonic", F64, 2, None, 1e-50, None),
    ("kharmonic", F64, 2, None, np.inf, None),
    ("tkmeans", F64, 2, None, np.nan, r"alpha must be a share .* from 1 to 3, .*; got nan$"),
    ("tkmeans", F64, 2, None, -3.0, r"alpha must be a share .*; got -3$"),
    ("fuzzy_lloyd", F64, 0, None, 2.0, "k must be at least 1"),
    ("kharmonic", F32, 0, "first", 2.0, "k must be at least 1"),
    ("tkmeans", F64, 0, np.zeros((0, 2)), 0.0, "k must be at least 1"),
    ("fuzzy_lloyd", F32, 6, "first", 2.0, r"k = 6 is larger than the number of points \(5\)"),
    ("kharmonic", F64, 6, "random", 2.0, r"k = 6 is larger than the number of points \(5\)"),
    ("tkmeans", F64, 6, "kmeans++", 0.0, r"k = 6 is larger than the number of points \(5\)"),
    ("tkmeans", F64, 2, "nope", 0.0, "unknown initialization method 'nope'"),
    ("fuzzy_lloyd", F64, 2, np.zeros((3, 2)), 0.5, r"init array must have shape \(k, d\)"),
])
def test_value_errors_before_any_work(name, dtype, k, init, x, message):
    data = np.arange(10, dtype=dtype).reshape(5, 2) ** 2
    if isinstance(init, np.ndarray):
        init = init.astype(dtype)
    call = lambda: fn(name, dtype)(data, KMeansParams(k, init=init, max_iter=5), x)  # noqa: E731
    if message is None:
        call()
    else:
        # The initialisation is resolved first: a bad init wins over a bad m.
        with pytest.raises(ValueError, match=message):
            call()


def test_non_finite_data_is_refused():
    x = blobs(20, 3)
    x[4, 1] = np.nan
    for name in FUNCS:
        with pytest.raises(ValueError, match="found nan at row 4, column 1"):
            fn(name, np.float64)(x, KMeansParams(2), DEFAULT[name])


@pytest.mark.parametrize("name", FUNCS)
def test_any_layout_gives_the_same_result(name):
    base = blobs(150, 5, seed=3)
    params = KMeansParams(4, seed=5, init="kmeans++", max_iter=20)
    expected = fn(name, np.float64)(base, params, DEFAULT[name])
    for view in (np.asfortranarray(base), base[::-1][::-1], np.repeat(base, 2, axis=1)[:, ::2]):
        got = fn(name, np.float64)(view, params, DEFAULT[name])
        for a, b in zip(got, expected):
            np.testing.assert_array_equal(a, b)


# ---- fuzzy c-means ------------------------------------------------------------

@pytest.mark.parametrize("d, k, m, max_iter", [
    (2, 3, 2.0, 300), (3, 4, 1.5, 300), (5, 4, 2.0, 300), (9, 5, 3.0, 7), (21, 3, 1.25, 300), (6, 4, 2.0, 1),
])
def test_fuzzy_matches_reference(d, k, m, max_iter):
    x = blobs(120, d, k=k, seed=d)
    c0 = start_from(x, k, d)
    centres, u, labels, n_iter, objective = _vorq.fuzzy_lloyd_f64(
        x, KMeansParams(k, init=c0, max_iter=max_iter, tol=0.5), m)
    rc, ru, rl, rn, ro = fuzzy_ref(x, c0, m, max_iter)
    assert n_iter == rn and (max_iter == 1 or 1 < n_iter < max_iter)
    np.testing.assert_array_equal(labels, rl)
    assert_close(centres, rc, x)
    np.testing.assert_allclose(u, ru, rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(objective, ro, rtol=1e-12)
    np.testing.assert_allclose(u.sum(1), 1.0, rtol=1e-12)
    assert labels.dtype == np.int64 and u.shape == (120, k) and u.dtype == np.float64


@pytest.mark.parametrize("name, x_value", [("fuzzy_lloyd", 2.0), ("kharmonic", 3.5), ("tkmeans", 0.25)])
def test_float32_follows_float64(name, x_value):
    x = blobs(200, 6, seed=11)
    c0 = start_from(x, 4, 2)
    r64 = fn(name, np.float64)(x, KMeansParams(4, init=c0, max_iter=25, tol=0.0), x_value)
    r32 = fn(name, np.float32)(x.astype(np.float32), KMeansParams(
        4, init=c0.astype(np.float32), max_iter=25, tol=0.0), np.float32(x_value))
    at = (0, 2, 4) if name == "fuzzy_lloyd" else (0, 1, 3)  # centres, labels, objective or cost
    (c64, l64, o64), (c32, l32, o32) = ([r[i] for i in at] for r in (r64, r32))
    assert c32.dtype == np.float32 and isinstance(o32, float)
    assert (l32 == l64).mean() > 0.99
    np.testing.assert_allclose(c32, c64, atol=1e-3)
    np.testing.assert_allclose(o32, o64, rtol=1e-4)


def test_fuzzy_without_iterations_keeps_the_hard_start():
    x = blobs(50, 3, seed=1)
    c0 = start_from(x, 3, 1)
    centres, u, labels, n_iter, objective = _vorq.fuzzy_lloyd_f64(x, KMeansParams(3, init=c0, max_iter=0), 2.0)
    np.testing.assert_array_equal(centres, c0)
    np.testing.assert_array_equal(labels, sq_dist(x, c0).argmin(1))
    np.testing.assert_array_equal(u, np.eye(3)[labels])
    assert (n_iter, objective) == (0, 0.0)


def test_fuzzy_points_on_centres_and_shared_centres():
    # Three centres on the first point: it takes the first one at the start;
    # after the update centres 1 and 2 (no weight) stay on it, so it goes to
    # the higher, and the second point has equal memberships in both.
    x = np.array([[4.0, 0.0], [1.0, 1.0]])
    c0 = np.array([[4.0, 0.0], [4.0, 0.0], [4.0, 0.0]])
    centres, u, labels, n_iter, objective = _vorq.fuzzy_lloyd_f64(x, KMeansParams(3, init=c0, max_iter=1), 2.0)
    np.testing.assert_array_equal(centres, [[2.5, 0.5], [4.0, 0.0], [4.0, 0.0]])
    assert list(labels) == [2, 0] and n_iter == 1
    np.testing.assert_array_equal(u[0], [0, 0, 1])
    assert u[1, 1] == u[1, 2] < u[1, 0]
    rc, ru, rl, rn, ro = fuzzy_ref(x, c0, 2.0, 1)
    np.testing.assert_allclose(u, ru, rtol=1e-12)
    np.testing.assert_allclose(objective, ro, rtol=1e-12)


def test_fuzzy_degenerate_shapes():
    c0 = np.array([[1.0, 2.0], [3.0, 4.0]])
    centres, u, labels, n_iter, objective = _vorq.fuzzy_lloyd_f64(
        np.zeros((0, 2)), KMeansParams(2, init=c0), 2.0)
    np.testing.assert_array_equal(centres, c0)
    assert u.shape == (0, 2) and labels.shape == (0,) and (n_iter, objective) == (1, 0.0)
    _, u, labels, n_iter, _ = _vorq.fuzzy_lloyd_f64(np.zeros((5, 0)), KMeansParams(3, init="first"), 2.0)
    # Every distance is zero: the first pass moves every point to the last centre.
    assert list(labels) == [2] * 5 and n_iter == 2
    np.testing.assert_array_equal(u, np.eye(3)[[2] * 5])


def test_fuzzy_ignores_tol():
    x = blobs(80, 4, seed=4)
    results = [_vorq.fuzzy_lloyd_f64(x, KMeansParams(3, seed=2, tol=tol), 2.0) for tol in (0.0, 1e-4, 10.0)]
    for r in results[1:]:
        for a, b in zip(r, results[0]):
            np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("dtype, far, column, d", [
    (np.float32, 9.97e36, 0, 3), (np.float32, 3e38, 1, 3), (np.float32, -3e38, 2, 5),
    (np.float64, 1e200, 0, 3), (np.float64, -1e250, 1, 3), (np.float64, 1e200, 4, 6),
])
@pytest.mark.parametrize("m", [2.0, 1.5])
def test_fuzzy_far_row_on_its_own_centre_leaves_the_others_as_without_it(dtype, far, column, d, m):
    # The far row's squared distance to every other centre passes the
    # largest number: the memberships formed inf / inf and every centre and
    # membership came back NaN. In the limit its membership elsewhere is 0
    # and the others' in its centre 0, so in float64 the ordinary rows keep
    # every bit they have without it. Float32 rows are measured from a
    # reference point that one far value switches off in its column, so
    # there the answer is the one of the same rows with the far value at
    # 1e18, whose squares stay in range and whose weights in the far centre
    # round to 0.
    y = (np.random.default_rng(8).normal(0, 1, (300, d)) + 1e4).astype(dtype)
    fuzzy = fn("fuzzy_lloyd", dtype)

    def run(value):
        row = np.full((1, d), 1e4, dtype)
        row[0, column] = value
        x = np.vstack([y, row]) if value is not None else y
        k = 3 if value is None else 4
        return row, fuzzy(x, KMeansParams(k, init=x[np.r_[0:3, len(x) - 1][:k]].copy(), max_iter=100, tol=0.0),
                          dtype(m))

    row, (centres, u, labels, n_iter, objective) = run(far)
    _, (c3, u3, l3, n3, o3) = run(None if dtype == np.float64 else np.copysign(1e18, far))
    np.testing.assert_array_equal(centres[:3], c3[:3])
    np.testing.assert_array_equal(centres[3], row[0])
    np.testing.assert_array_equal(u[:300, :3], u3[:300, :3])
    np.testing.assert_array_equal(u[:300, 3], 0)
    np.testing.assert_array_equal(u[300], [0, 0, 0, 1])
    np.testing.assert_array_equal(labels[:300], l3[:300])
    assert labels[300] == 3 and (n_iter, objective) == (n3, o3) and n3 > 1


@pytest.mark.parametrize("dtype, far", [(np.float32, 9.97e36), (np.float64, -1e250)])
def test_fuzzy_far_row_without_a_centre_of_its_own_stays_finite(dtype, far):
    # Every distance of the far row passes the range at the start: it joins
    # the first centre, pulls it out to itself as the definition does, and
    # holds it with membership 1; nothing comes back NaN.
    y = (np.random.default_rng(8).normal(0, 1, (300, 3)) + 1e4).astype(dtype)
    x = np.vstack([y, [[far, 1e4, 1e4]]]).astype(dtype)
    centres, u, labels, n_iter, objective = fn("fuzzy_lloyd", dtype)(
        x, KMeansParams(3, init=x[:3].copy(), max_iter=20, tol=0.0), dtype(2.0))
    assert np.isfinite(centres).all() and np.isfinite(u).all() and np.isfinite(objective)
    np.testing.assert_allclose(u.sum(1), 1.0, rtol=1e-5)
    np.testing.assert_array_equal(u[300], np.eye(3)[labels[300]])
    assert (u[:300, labels[300]] == 0).all()


def test_fuzzy_far_row_among_ordinary_rows_keeps_memberships_finite():
    # One float32 row whose square passes the range, beside a thousand rows
    # about 0 and centres there: the memberships are formed in the data's
    # unit, so none comes back NaN.
    x = np.vstack([np.random.default_rng(5).normal(0, 1, (999, 3)), [[3e19, 0, 0]]]).astype(np.float32)
    start = np.array([[-1, 0, 0], [1, 0, 0], [0, 1, 0]], np.float32)
    centres, u, labels, n_iter, objective = _vorq.fuzzy_lloyd_f32(
        x, KMeansParams(3, init=start, max_iter=3, tol=0.0), np.float32(2.0))
    assert np.isfinite(u).all() and np.isfinite(centres).all()
    np.testing.assert_allclose(u.sum(1), 1.0, rtol=1e-5)


# ---- k-harmonic means -----------------------------------------------------------

@pytest.mark.parametrize("d, k, p, tol, max_iter", [
    (2, 3, 2.0, 0.0, 12), (3, 4, 3.5, 0.0, 20), (6, 4, 3.5, 0.0, 20), (17, 3, 2.5, 0.0, 9),
    (5, 4, 3.0, 1e-3, 200), (5, 4, 1.0, 0.0, 1),
])
def test_kharmonic_matches_reference(d, k, p, tol, max_iter):
    x = blobs(100, d, k=k, seed=d + 1)
    c0 = start_from(x, k, d)
    centres, labels, n_iter, objective, b = _vorq.kharmonic_f64(
        x, KMeansParams(k, init=c0, max_iter=max_iter, tol=tol), p)
    rc, rl, rn, ro = kharmonic_ref(x, c0, p, tol, max_iter)
    assert b is None and n_iter == rn
    assert (n_iter < max_iter) == (tol > 0)
    np.testing.assert_array_equal(labels, rl)
    assert_close(centres, rc, x)
    np.testing.assert_allclose(objective, ro, rtol=1e-12)


def test_kharmonic_edge_runs():
    x = blobs(30, 2, seed=2)
    c0 = start_from(x, 3, 0)
    centres, labels, n_iter, objective, _ = _vorq.kharmonic_f64(x, KMeansParams(3, init=c0, max_iter=0), 2.0)
    np.testing.assert_array_equal(centres, c0)
    assert (list(labels), n_iter, objective) == ([0] * 30, 0, np.inf)
    # Infinite tol stops as soon as two objectives are finite.
    assert _vorq.kharmonic_f64(x, KMeansParams(3, init=c0, tol=np.inf), 2.0)[2] == 2
    # No points: the centres become zero, the objective 0 stops the second iteration.
    centres, labels, n_iter, objective, _ = _vorq.kharmonic_f64(np.zeros((0, 2)), KMeansParams(3, init=c0), 2.0)
    assert (n_iter, objective, labels.shape) == (2, 0.0, (0,))
    np.testing.assert_array_equal(centres, 0.0)
    # Every point on a centre: J = 0 reports the previous objective.
    pts = np.array([[0.0, 0.0], [5.0, 5.0]])
    centres, labels, n_iter, objective, _ = _vorq.kharmonic_f64(pts, KMeansParams(2, init=pts[::-1].copy(), tol=1.0), 2.0)
    assert list(labels) == [0, 1] and n_iter == 2 and objective == 0.0


@pytest.mark.parametrize("dtype, k", [(np.float32, k) for k in (-48, -30, -21, 20, 31, 48)] +
                         [(np.float64, k) for k in (-480, -151, 150, 480)])
def test_kharmonic_does_not_depend_on_the_unit(dtype, k):
    # Blobs on a 2^-10 grid times 2^k, exact wherever the squared distances
    # stay normal numbers. The powers D^-p and D^-(p + 2) alone would leave
    # the range far inside it; the memberships and weights must not change
    # at all, so the centres scale exactly. tol 0: the stop test compares
    # changes of the objective, which carries the unit to the power p.
    p = 3.5
    x = (np.round(blobs(200, 3, seed=21) * 1024) / 1024).astype(dtype)
    c0 = (np.round(start_from(x, 4, 5) * 1024) / 1024).astype(dtype)
    f = fn("kharmonic", dtype)
    c, labels, n_iter, objective, _ = f(x, KMeansParams(4, init=c0, max_iter=30, tol=0.0), p)
    cs, ls, ns, os_, _ = f(np.ldexp(x, k), KMeansParams(4, init=np.ldexp(c0, k), max_iter=30, tol=0.0), p)
    assert ns == n_iter
    np.testing.assert_array_equal(ls, labels)
    np.testing.assert_array_equal(cs, np.ldexp(c, k))
    # The objective scales by 2^(p k): exactly where p k is an integer, else
    # up to one rounding; checked where it is a normal number of the type.
    info = np.finfo(dtype)
    if info.minexp < np.log2(objective) + p * k < info.maxexp:
        whole = math.floor(p * k)
        want = math.ldexp(objective * 2.0 ** (p * k - whole), whole)
        if p * k == whole:
            assert os_ == want
        else:
            assert os_ == pytest.approx(want, rel=2 * float(info.eps))


# ---- trimmed k-means ---------------------------------------------------------------

@pytest.mark.parametrize("d, k, alpha, tol, max_iter", [
    (2, 3, 0.1, 0.0, 300), (3, 4, 0.25, 0.0, 300), (5, 4, 0.05, 0.0, 300), (18, 3, 7.0, 0.0, 300),
    (5, 4, 0.1, 1e-3, 300), (4, 3, 0.1, 0.0, 2), (4, 3, 0.1, 0.0, 0),
])
def test_tkmeans_matches_reference(d, k, alpha, tol, max_iter):
    x = blobs(150, d, k=k, seed=d + 2)
    x[:6] *= 6  # a few far points to trim
    c0 = start_from(x, k, d)
    centres, labels, n_iter, cost, b = _vorq.tkmeans_f64(x, KMeansParams(k, init=c0, max_iter=max_iter, tol=tol), alpha)
    rc, rl, rn, ro = tkmeans_ref(x, c0, alpha, tol, max_iter)
    assert b is None and n_iter == rn
    np.testing.assert_array_equal(labels, rl)
    assert_close(centres, rc, x)
    np.testing.assert_allclose(cost, ro, rtol=1e-12)


@pytest.mark.parametrize("alpha, n, kept32, kept64", [
    (0.25, 100, 75, 75), (0.2, 10, 8, 7), (0.1, 100, 90, 89), (0.0, 10, 10, 10), (-0.0, 10, 10, 10),
    (0.1, 200, 180, 179), (0.3, 200, 140, 139),  # the help's: tkmeans_f64 trims 21 and 61
    (1.0, 100, 99, 99), (0.98, 100, 1, 1), (2.7, 100, 98, 98), (99.0, 100, 1, 1), (99.9, 100, 1, 1),
])
def test_kept_count(alpha, n, kept32, kept64):
    # One pass and one update from a centre at 0 over the points 1..n: the
    # centre becomes the mean of the kept nearest points, (kept + 1) / 2.
    for dtype, kept in ((np.float32, kept32), (np.float64, kept64)):
        x = np.arange(1, n + 1, dtype=dtype)[:, None]
        centres, labels, n_iter, cost, _ = fn("tkmeans", dtype)(
            x, KMeansParams(1, init=np.zeros((1, 1), dtype), max_iter=1), alpha)
        assert centres[0, 0] == pytest.approx((kept + 1) / 2 if kept else 0.0, rel=1e-6), (dtype, kept)
        assert kept == kept_ref(n, alpha, dtype)
        assert n_iter == 1 and cost == float((x.astype(np.float64) ** 2).sum())


# (n, k, alpha, the text after "alpha must be "); "keeps" is the kept count
# the run would have had.
ALPHA_RANGE = "a share of the points to trim in [0, 1) or a number of points to trim from 1 to {}, " \
              "so that at least k = {} of the {} points remain; got "
REFUSED_ALPHAS = [
    (150, 3, 150.0, ALPHA_RANGE.format(147, 3, 150) + "150, which keeps 0"),
    (150, 3, 200.0, ALPHA_RANGE.format(147, 3, 150) + "200, which keeps 0"),
    (150, 3, 148.0, ALPHA_RANGE.format(147, 3, 150) + "148, which keeps 2"),
    (150, 3, np.nan, ALPHA_RANGE.format(147, 3, 150) + "nan"),
    (150, 3, -5.0, ALPHA_RANGE.format(147, 3, 150) + "-5"),
    (150, 3, -1e-300, ALPHA_RANGE.format(147, 3, 150) + "-1e-300"),
    (150, 3, -np.inf, ALPHA_RANGE.format(147, 3, 150) + "-inf"),
    (150, 3, np.inf, ALPHA_RANGE.format(147, 3, 150) + "inf, which keeps 0"),
    (150, 3, 1e300, ALPHA_RANGE.format(147, 3, 150) + "1e+300, which keeps 0"),
    (150, 3, 0.99, ALPHA_RANGE.format(147, 3, 150) + "0.99, which keeps 1"),
    (100, 1, 0.999, ALPHA_RANGE.format(99, 1, 100) + "0.999, which keeps 0"),
    (100, 1, 100.0, ALPHA_RANGE.format(99, 1, 100) + "100, which keeps 0"),
    (4, 4, 0.5, "0 (trim no point), as k = 4 needs every one of the 4 points; got 0.5, which keeps 2"),
    (4, 4, 1.0, "0 (trim no point), as k = 4 needs every one of the 4 points; got 1, which keeps 3"),
    (3, 5, 1.0, "0 (trim no point), as k = 5 needs every one of the 3 points; got 1, which keeps 2"),
]


@pytest.mark.parametrize("n, k, alpha, text", REFUSED_ALPHAS)
def test_tkmeans_refuses_an_alpha_that_leaves_fewer_than_k_points(n, k, alpha, text):
    x = np.arange(2.0 * n).reshape(n, 2)
    c0 = np.arange(2.0 * k).reshape(k, 2)
    for dtype in (np.float32, np.float64):
        with pytest.raises(ValueError) as e:
            fn("tkmeans", dtype)(x.astype(dtype), KMeansParams(k, init=c0.astype(dtype)), alpha)
        assert str(e.value) == "alpha must be " + text
    # The bounds themselves are taken; trimming nothing always is (k > n with a fixed init too).
    if n > k:
        for ok in (float(n - k), 0.0):
            fn("tkmeans", np.float64)(x, KMeansParams(k, init=c0, max_iter=2), ok)
    fn("tkmeans", np.float64)(x, KMeansParams(k, init=c0, max_iter=2), 0.0)


def test_tkmeans_keeps_exactly_k_points_at_the_largest_alpha():
    # 150 points on a line, 3 centres: trimming 147 keeps the 3 points nearest their centres.
    x = np.arange(150.0)[:, None]
    c0 = np.array([[10.0], [70.0], [130.0]])
    centres, *_ = _vorq.tkmeans_f64(x, KMeansParams(3, init=c0, max_iter=1), 147)
    np.testing.assert_array_equal(centres, c0)


def test_tkmeans_trims_the_higher_index_among_equal_distances():
    x = np.array([[0.0], [2.0], [-2.0], [1.0]])
    centres, *_ = _vorq.tkmeans_f64(x, KMeansParams(1, init=np.zeros((1, 1)), max_iter=1), 1.0)
    assert centres[0, 0] == pytest.approx(1.0)  # points 0, 1, 3 kept; the tied point 2 trimmed


def test_tkmeans_without_trimming_is_lloyd():
    for seed, d in ((0, 2), (1, 5), (2, 11)):
        x = blobs(300, d, k=5, seed=seed)
        c0 = start_from(x, 5, seed)
        params = KMeansParams(5, init=c0, tol=0.0)
        lc, ll, ln, _, _ = _vorq.lloyd_f64(x, params)
        tc, tl, tn, cost, _ = _vorq.tkmeans_f64(x, params, 0.0)
        assert 2 < tn < 300 and tn == ln
        np.testing.assert_array_equal(tl, ll)
        assert_close(tc, lc, x)
        np.testing.assert_allclose(cost, sq_dist(x, tc).min(1).sum(), rtol=1e-12)


def test_tkmeans_edge_runs():
    x = blobs(40, 2, seed=5)
    c0 = start_from(x, 3, 1)
    # max_iter 0 still makes one pass and one update; labels and cost of the start.
    centres, labels, n_iter, cost, _ = _vorq.tkmeans_f64(x, KMeansParams(3, init=c0, max_iter=0), 0.0)
    d2 = sq_dist(x, c0)
    assert n_iter == 1 and list(labels) == list(d2.argmin(1))
    np.testing.assert_allclose(cost, d2.min(1).sum(), rtol=1e-12)
    assert not np.array_equal(centres, c0)
    # A centre without inliers becomes the zero vector.
    far = np.vstack([c0[:2], [[1e6, 1e6]]])
    assert np.array_equal(_vorq.tkmeans_f64(x, KMeansParams(3, init=far, max_iter=1), 0.0)[0][2], [0, 0])
    # No points: zero centres, stopped by repetition in the second pass.
    centres, labels, n_iter, cost, _ = _vorq.tkmeans_f64(np.zeros((0, 2)), KMeansParams(3, init=c0), 0.1)
    assert (n_iter, cost, labels.shape) == (2, 0.0, (0,)) and not centres.any()


# ---- all three --------------------------------------------------------------------

def test_results_depend_only_on_the_thread_count(python_in_subprocess):
    code = """
        import hashlib, numpy as np, _vorq
        rng = np.random.default_rng(7)
        x = rng.standard_normal((3001, 6))
        h = hashlib.sha256()
        for f, a in ((_vorq.fuzzy_lloyd_f64, 2.0), (_vorq.kharmonic_f64, 3.5), (_vorq.tkmeans_f32, 0.1)):
            data = x.astype(np.float64 if f.__name__.endswith("64") else np.float32)
            for part in f(data, _vorq.KMeansParams(5, seed=3, max_iter=6, tol=0.0), a):
                h.update(part.tobytes() if isinstance(part, np.ndarray) else repr(part).encode())
        print(h.hexdigest())
    """
    assert len({python_in_subprocess(code, OMP_NUM_THREADS=t) for t in (1, 3, 8)}) == 1


@pytest.mark.parametrize("name, arg", [("fuzzy_lloyd", 2.0), ("kharmonic", 3.5), ("tkmeans", 0.1)])
def test_interrupt_stops_a_long_run(name, arg):
    run = ctrl_c("x = np.random.default_rng(0).standard_normal((200_000, 8))",
                 f"_vorq.{name}_f64(x, _vorq.KMeansParams(64, max_iter=100000, tol=0.0, seed=1), {arg})",
                 delay=0.3)
    assert run.prompt, run
