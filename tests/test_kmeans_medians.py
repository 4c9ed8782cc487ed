"""k-medians, k-geometric medians and the two k-geometric forms: entries,
NumPy references that follow each algorithm step by step in the element
type, the equivalence of the two k-geometric forms, and a geometric median
from SciPy's optimiser."""
import numpy as np
import pytest
from scipy.optimize import minimize

import _vorq
from _vorq import KMeansParams
from conftest import ctrl_c

FUNCS = ["kmedians", "kgmedians", "kgeometric", "kgeometric_sh"]
EXTRA = {"kmedians": (), "kgmedians": (0.5, 0.75), "kgeometric": (3,), "kgeometric_sh": (3,)}


def run(name, dtype, x, k, extra=None, **params):
    fn = getattr(_vorq, f"{name}_{'f32' if dtype == np.float32 else 'f64'}")
    return fn(x, KMeansParams(k, **params), *(EXTRA[name] if extra is None else extra))


def blobs(n, d, k=4, seed=0, dtype=np.float64):
    rng = np.random.default_rng(seed)
    centres = rng.uniform(-10, 10, (k, d))
    return (centres[rng.integers(0, k, n)] + rng.standard_normal((n, d))).astype(dtype)


# ---- entries ----------------------------------------------------------------

@pytest.mark.parametrize("name", FUNCS)
def test_signatures(name):
    extra = {"kmedians": "", "kgmedians": ", gamma, alpha"}.get(name, ", steps")
    for suffix in ("f32", "f64"):
        fn = getattr(_vorq, f"{name}_{suffix}")
        assert fn.__text_signature__ == f"(data, params{extra})"
        assert f"{name}_{suffix}" in _vorq.__all__


@pytest.mark.parametrize("call, error, message", [
    (lambda p: _vorq.kmedians_f32(np.zeros((4, 2)), p), TypeError, "argument 'data'"),
    (lambda p: _vorq.kmedians_f64(np.zeros((4, 2), np.float32), p), TypeError, "argument 'data'"),
    (lambda p: _vorq.kmedians_f64([[0.0, 1.0]], p), TypeError, "argument 'data'"),
    (lambda p: _vorq.kmedians_f64(np.zeros(4), p), TypeError, "argument 'data'"),
    (lambda p: _vorq.kmedians_f64([[0.0]], "params"), TypeError, "argument 'data'"),
    (lambda p: _vorq.kgeometric_f64(np.zeros((4, 2)), None, 1), TypeError, "argument 'params'"),
    (lambda p: _vorq.kgmedians_f64(np.zeros((4, 2)), p, "x", 1.0), TypeError, "argument 'gamma'"),
    (lambda p: _vorq.kgmedians_f64(np.zeros((4, 2)), p, 1.0, None), TypeError, "argument 'alpha'"),
    (lambda p: _vorq.kgeometric_f64(np.zeros((4, 2)), p, 3.0), TypeError, "argument 'steps'"),
    (lambda p: _vorq.kgeometric_sh_f64(np.zeros((4, 2)), p, -1), OverflowError,
     "argument 'steps': can't convert negative int to unsigned"),
    (lambda p: _vorq.kgeometric_f64(np.zeros((4, 2)), p, 2 ** 64), OverflowError, "argument 'steps': int too big"),
    (lambda p: _vorq.kgeometric_f64(np.zeros((4, 2)), p), TypeError, "kgeometric_f64() missing"),
    (lambda p: _vorq.kgeometric_f64(np.zeros((4, 2)), p, steps=1, gamma=2), TypeError,
     "kgeometric_f64() got an unexpected keyword argument 'gamma'"),
])
def test_argument_errors(call, error, message):
    with pytest.raises(error) as info:
        call(KMeansParams(2))
    assert str(info.value).startswith(message), str(info.value)


@pytest.mark.parametrize("name", FUNCS)
@pytest.mark.parametrize("k, init, n, message", [
    (0, None, 5, "k must be at least 1"),
    (6, "first", 5, "is larger than the number of points"),
    (2, "nope", 5, "unknown initialization method 'nope'"),
    (2, np.zeros((3, 2)), 5, "init array must have shape (k, d) = (2, 2), got (3, 2)"),
])
def test_value_errors_before_any_work(name, k, init, n, message):
    with pytest.raises(ValueError, match=message.replace("(", r"\(").replace(")", r"\)")):
        run(name, np.float64, np.zeros((n, 2)), k, init=init)


@pytest.mark.parametrize("name", FUNCS)
def test_any_layout_gives_the_same_result(name):
    base = blobs(200, 5, seed=3)
    views = [np.asfortranarray(base), np.ascontiguousarray(base.T).T, base[::-1][::-1],
             np.ascontiguousarray(base[::-1])[::-1], np.repeat(base, 2, axis=1)[:, ::2]]
    expected = run(name, np.float64, base, 4, seed=5, init="kmeans++")
    for v in views:
        np.testing.assert_array_equal(v, base)
        got = run(name, np.float64, v, 4, seed=5, init="kmeans++")
        for a, b in zip(got, expected):
            np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("name", FUNCS)
def test_result_shape_and_types(name):
    for dtype in (np.float32, np.float64):
        c, labels, n_iter, value_a, value_b = run(name, dtype, blobs(100, 3, dtype=dtype), 3, seed=1)
        assert c.dtype == dtype and c.shape == (3, 3) and c.flags.writeable
        assert labels.dtype == np.int64 and labels.shape == (100,)
        assert type(n_iter) is int and type(value_a) is float and value_b is None


# ---- shared edge cases -------------------------------------------------------

@pytest.mark.parametrize("name", FUNCS)
@pytest.mark.parametrize("max_iter", [0, 1])
def test_no_update_below_two_iterations(name, max_iter):
    x = blobs(50, 2, seed=4)
    c, labels, n_iter, _, _ = run(name, np.float64, x, 3, init="first", max_iter=max_iter)
    assert n_iter == 1
    if name != "kgmedians":  # which streams one iteration anyway
        np.testing.assert_array_equal(c, x[:3])


@pytest.mark.parametrize("name", FUNCS)
def test_no_points_with_a_fixed_start(name):
    init = np.array([[1.0, 2.0], [3.0, 4.0]])
    c, labels, n_iter, value_a, _ = run(name, np.float64, np.zeros((0, 2)), 2, init=init, tol=1e-4)
    np.testing.assert_array_equal(c, init)
    assert labels.shape == (0,) and value_a == 0.0
    assert n_iter == (1 if name == "kgmedians" else 2)


@pytest.mark.parametrize("name", FUNCS)
def test_zero_columns(name):
    c, labels, n_iter, value_a, _ = run(name, np.float64, np.zeros((4, 0)), 2, init="first", tol=1e-4)
    assert c.shape == (2, 0) and labels.tolist() == [0, 0, 0, 0]
    if name == "kgmedians":
        assert n_iter == 1 and np.isnan(value_a)  # every scaled distance is 0 / 0
    else:
        assert n_iter == 2 and value_a == 0.0


# ---- k-medians ----------------------------------------------------------------

def ref_kmedians(x, c0, max_iter, tol):
    """The k-medians steps for d <= 3 in the element type: unfused sums in
    coordinate order, costs added in point order, stable sorts, the upper
    median, the current label kept on ties."""
    T = x.dtype.type
    n, d = x.shape
    C = c0.copy()
    tol = T(tol)

    def row_sums(v):  # (..., d) -> sum over the last axis in coordinate order
        s = v[..., 0]
        for l in range(1, d):
            s = s + v[..., l]
        return s

    def assign(C, old=None):
        diff = C[None, :, :] - x[:, None, :]
        man = row_sums(np.abs(diff))
        b = np.argmin(man, axis=1)
        if old is not None:
            keep = man[np.arange(n), old] == man[np.arange(n), b]
            b = np.where(keep, old, b)
        e = np.sqrt(row_sums(diff[np.arange(n), b] * diff[np.arange(n), b]))
        cost = T(0)
        for v in e:
            cost = T(cost + v)
        return b, cost

    def total_sq(rows):
        t = T(0)
        for r in rows:
            t = T(t + row_sums(r * r))
        return np.sqrt(t)

    labels, cost = assign(C)
    n_iter = 1
    if max_iter < 2:
        return C, labels, n_iter, cost
    while True:
        old_norm = total_sq(C) if tol > 0 else T(0)
        new = C.copy()
        for c in range(len(C)):
            members = x[labels == c]
            if len(members):
                srt = np.sort(members, axis=0, kind="stable")
                new[c] = srt[len(members) // 2]
        n_iter += 1
        stop = False
        if tol > 0:
            shift = total_sq(C - new)
            rel = shift if old_norm == 0 else shift / old_norm
            stop = rel <= tol
        C = new
        if stop:
            return C, labels, n_iter, cost
        new_labels, cost = assign(C, labels)
        changed = int((new_labels != labels).sum())
        labels = new_labels
        if changed == 0 or n_iter == max_iter:
            return C, labels, n_iter, cost


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("d, k, tol, seed", [(1, 3, 0.0, 0), (2, 4, 0.0, 1), (3, 5, 0.0, 2),
                                              (2, 3, 1e-3, 3), (3, 6, -1.0, 4)])
def test_kmedians_matches_reference_bit_for_bit(dtype, d, k, tol, seed):
    x = blobs(300, d, k=k, seed=seed, dtype=dtype)
    rng = np.random.default_rng(seed + 100)
    c0 = x[rng.choice(len(x), k, replace=False)] + dtype(0.25)
    ref = ref_kmedians(x, c0, 50, tol)
    c, labels, n_iter, cost, _ = run("kmedians", dtype, x, k, init=c0, max_iter=50, tol=tol)
    assert n_iter == ref[2], f"seed {seed}"
    np.testing.assert_array_equal(labels, ref[1])
    np.testing.assert_array_equal(c, ref[0])
    assert cost == float(ref[3])


@pytest.mark.parametrize("d", [4, 6, 11, 37])
def test_kmedians_labels_on_small_integer_data_with_ties(d):
    # Integer data: every Manhattan sum is exact whatever the order, so the
    # tie rules alone decide.
    rng = np.random.default_rng(d)
    x = rng.integers(-1, 3, (400, d)).astype(np.float64)
    x[(x == 0) & (rng.random(x.shape) < 0.5)] = -0.0  # medians that are zeros of either sign
    c0 = x[:6].copy()
    c0[5] = c0[0]  # duplicate start centre: the higher index gets no point at first
    ref = ref_kmedians(x, c0, 30, 0.0)
    for dtype in (np.float32, np.float64):
        c, labels, n_iter, cost, _ = run("kmedians", dtype, x.astype(dtype), 6, init=c0.astype(dtype),
                                         max_iter=30, tol=0.0)
        assert n_iter == ref[2]
        np.testing.assert_array_equal(labels, ref[1])
        np.testing.assert_array_equal(c, ref[0])
        np.testing.assert_array_equal(np.signbit(c), np.signbit(ref[0]))
        assert cost == pytest.approx(float(ref[3]), rel=1e-5)


@pytest.mark.parametrize("values, median", [
    ([1, 3], 3), ([1, 2, 10], 2), ([7], 7), ([4, 1, 3, 2], 3),
    # equal zeros keep their order, as in a stable sort
    ([0.0, -0.0], -0.0), ([-0.0, 0.0, 0.0], 0.0), ([-1, 0.0, -0.0, 5], -0.0), ([-0.0, 2, 0.0, -3], 0.0),
])
def test_kmedians_takes_the_upper_median(values, median):
    x = np.array(values, dtype=np.float64)[:, None]
    c, labels, n_iter, _, _ = run("kmedians", np.float64, x, 1, init="first", tol=0.0)
    assert c[0, 0] == median and np.signbit(c[0, 0]) == np.signbit(median) and n_iter == 2


@pytest.mark.parametrize("sign", [0.0, -0.0])
def test_kmedians_finds_the_median_zero_of_a_long_list(sign):
    # A cluster of 300,001 values: positives first, then negatives and zeros
    # by turns, so the negatives counted and the zero at the median's rank
    # lie in different blocks of the list, far past its start. That zero
    # alone has `sign`, every other zero the other one.
    m = 300_001
    x = np.ones(m)
    x[140_000::2] = -1.0
    zeros = np.arange(140_001, m, 2)
    x[zeros] = -sign
    rank = m // 2 - np.count_nonzero(x < 0)
    x[zeros[rank]] = sign
    c, labels, n_iter, _, _ = run("kmedians", np.float64, x[:, None], 1, init="first", tol=0.0)
    assert c[0, 0] == 0.0 and np.signbit(c[0, 0]) == np.signbit(sign) and n_iter == 2


def test_kmedians_cost_is_euclidean_and_empty_clusters_stay():
    x = np.array([[0.0, 0.0]])
    *_, cost, _ = run("kmedians", np.float64, x, 1, init=np.array([[3.0, 4.0]]), max_iter=1)
    assert cost == 5.0
    # Of the final labels and centres, as the help says (not the Manhattan sum).
    x = blobs(200, 3)
    c, labels, _, cost, _ = run("kmedians", np.float64, x, 3, seed=1)
    assert cost == pytest.approx(np.linalg.norm(x - c[labels], axis=1).sum(), rel=1e-12)
    x = np.array([[0.0, 0.0], [1.0, 0.0], [0.0, 1.0]])
    init = np.array([[0.0, 0.0], [100.0, 100.0]])
    c, labels, n_iter, _, _ = run("kmedians", np.float64, x, 2, init=init, tol=0.0)
    np.testing.assert_array_equal(c[1], [100.0, 100.0])
    assert labels.tolist() == [0, 0, 0]


def test_kmedians_stops_on_the_shift_with_the_previous_labels():
    x = np.array([[0.0], [1.0], [2.0], [10.0], [11.0], [12.0]])
    init = np.array([[0.0], [2.0]])
    c, labels, n_iter, cost, _ = run("kmedians", np.float64, x, 2, init=init, tol=1e9)
    assert n_iter == 2
    # 1 is as far from 0 as from 2 and joins the lower index: the upper
    # medians of {0, 1} and {2, 10, 11, 12}
    np.testing.assert_array_equal(c, [[1.0], [11.0]])
    assert labels.tolist() == [0, 0, 1, 1, 1, 1] and cost == 0 + 1 + 0 + 8 + 9 + 10


# ---- k-geometric medians ------------------------------------------------------

def ref_kgmedians(x, c0, max_iter, tol, gamma, alpha):
    T = x.dtype.type
    n, d = x.shape
    k = len(c0)
    gamma, alpha, tol = T(gamma), T(alpha), T(tol)
    scale = np.sqrt(T(d))

    def sq(a, b):
        s = T(-0.0)
        for l in range(d):
            diff = T(a[l] - b[l])
            s = T(s + diff * diff)
        return s

    def nearest(p, M):
        best, dist = 0, np.sqrt(sq(M[0], p)) / scale
        for j in range(1, k):
            dj = np.sqrt(sq(M[j], p)) / scale
            if dj < dist:
                best, dist = j, dj
        return best, dist

    def total(pairs):
        t = T(0)
        for a, b in pairs:
            t = T(t + sq(a, b))
        return np.sqrt(t)

    C = c0.copy()
    m = np.ones(k, T)
    P = T(np.inf)
    limit = max(max_iter, 1)
    t = 0
    while True:
        W, A = C.copy(), C.copy()
        for p in x:
            j, delta = nearest(p, W)
            if delta > 0:
                s = np.sqrt(delta) * T(m[j] ** alpha)
                if s > 0:
                    step = gamma / s
                    W[j] = ((p - W[j]) * step) + W[j]
            m[j] = m[j] + T(1)
            r = T(1) / m[j]
            A[j] = ((W[j] - A[j]) * r) + A[j]
        labels = np.zeros(n, np.int64)
        S = np.zeros(k, T)
        for i, p in enumerate(x):
            j, delta = nearest(p, A)
            labels[i] = j
            S[j] = S[j] + delta
        E = T(-0.0)
        for v in S:
            E = T(E + v)
        change = T(np.inf) if (np.isinf(P) or np.isnan(P)) else abs(P - E) / max(P, T(1))
        rel = T(np.inf)
        if tol > 0:
            # The shift against the centres' spread about their mean (rows
            # added in order); a spread of 0 leaves only a zero shift.
            mean = np.zeros(d, T)
            for c in C:
                mean = (mean + c).astype(T)
            mean = (mean / T(k)).astype(T)
            N = total((c, mean) for c in C)
            shift = total(zip(C, A))
            rel = (T(0) if shift == 0 else T(np.inf)) if N == 0 else shift / N
        C = A
        t += 1
        if tol > 0 and (tol >= rel or tol >= change):
            break
        P = E
        if t == limit:
            break
    return C, labels, t, E


@pytest.mark.parametrize("dtype, d, gamma, alpha, tol, max_iter", [
    (np.float64, 1, 0.5, 0.75, 0.0, 6),
    (np.float64, 2, 1.0, 0.5, 1e-3, 30),
    (np.float64, 3, 0.3, 0.0, 0.0, 4),
    (np.float64, 3, 2.0, 0.75, -1.0, 3),
    (np.float32, 2, 0.5, 1.0, 0.0, 5),  # powf is exact at alpha 0 and 1
    (np.float32, 3, 0.7, 0.0, 1e-2, 20),
])
def test_kgmedians_matches_reference(dtype, d, gamma, alpha, tol, max_iter):
    x = blobs(60, d, k=3, seed=d, dtype=dtype)
    c0 = x[[0, 1, 2]] + dtype(0.5)
    ref = ref_kgmedians(x, c0, max_iter, tol, gamma, alpha)
    c, labels, n_iter, cost, _ = _vorq.__dict__[f"kgmedians_{'f32' if dtype == np.float32 else 'f64'}"](
        x, KMeansParams(3, max_iter=max_iter, tol=tol, init=c0), gamma, alpha)
    assert n_iter == ref[2]
    np.testing.assert_array_equal(labels, ref[1])
    np.testing.assert_array_equal(c, ref[0])
    assert cost == float(ref[3])


def test_kgmedians_gamma_zero_keeps_the_start():
    x = blobs(80, 4, seed=9)
    c, labels, n_iter, cost, _ = run("kgmedians", np.float64, x, 3, extra=(0.0, 0.5), init="first", tol=1e-4)
    np.testing.assert_array_equal(c, x[:3])
    assert n_iter == 1
    dist = np.linalg.norm(x[:, None, :] - x[None, :3, :], axis=2)
    np.testing.assert_array_equal(labels, dist.argmin(axis=1))
    assert cost == pytest.approx(dist.min(axis=1).sum() / 2.0, rel=1e-12)  # divided by sqrt(4)


# ---- k-geometric ----------------------------------------------------------------

def ref_kgeometric(x, c0, max_iter, tol, steps):
    """k-geometric for d <= 3 from a fixed start (fewer than 1024 points, so
    the stored distances never exist): Weiszfeld in the form of Vardi and
    Zhang, every sum in point order and in the element type, finite data."""
    T = x.dtype.type
    n, d = x.shape
    k = len(c0)
    eps = np.sqrt(np.finfo(T).eps)
    tol = T(tol)

    def sq(a, b):
        diff = (a - b).astype(T)
        s = diff[0] * diff[0]
        for l in range(1, d):
            s = T(s + diff[l] * diff[l])
        return s

    def nearest(p, C, first):
        best, dist = first, sq(p, C[first])
        for j in range(k):
            if j != first and dist > sq(p, C[j]):
                best, dist = j, sq(p, C[j])
        return best, dist

    def norm(rows):
        t = T(0)
        for r in rows:
            t = T(t + sq(r, np.zeros(d, T)))
        return np.sqrt(t)

    C = c0.copy()
    labels = np.array([nearest(p, C, 0)[0] for p in x])
    n_iter = 1
    while max_iter >= 2:
        old_norm = norm(C) if tol > 0 else T(0)
        new = C.copy()
        for j in range(k):
            members = x[labels == j]
            if len(members) == 0:
                continue
            y = C[j].copy()
            for _ in range(steps):
                # The weighted sum and total weight in float64 for both
                # element types, the mean rounded to T once.
                num, r, den, eta = np.zeros(d), np.zeros(d, T), np.float64(0), 0
                dists = [np.sqrt(sq(p, y)) for p in members]
                # Coincidence: within eps times the power of two of the
                # members' mean distance.
                spread = T(0)
                for dist in dists:
                    spread = T(spread + dist)
                spread = T(spread / T(len(dists)))
                near = np.ldexp(eps, np.frexp(spread)[1] - 1) if spread > 0 else eps
                for p, dist in zip(members, dists):
                    if dist <= near:
                        eta += 1
                        continue
                    w = T(1) / dist
                    num = num + np.float64(w) * p.astype(np.float64)
                    r = r + (p - y) * w
                    den = den + np.float64(w)
                if den == 0:
                    continue
                mean = (num * (np.float64(1) / den)).astype(T)
                if eta == 0:
                    y = mean
                else:
                    rn = np.sqrt(sq(r, np.zeros(d, T)))
                    g = T(1)
                    if rn > eps and T(eta) / rn < 1:
                        g = T(eta) / rn
                    y = (T(1) - g) * mean + g * y
            new[j] = y
        n_iter += 1
        if tol > 0:
            shift = norm(C - new)
            if (shift if old_norm == 0 else shift / old_norm) <= tol:
                C = new
                break
        C = new
        new_labels = np.array([nearest(p, C, old)[0] for p, old in zip(x, labels)])
        changed = (new_labels != labels).any()
        labels = new_labels
        if not changed or n_iter == max_iter:
            break
    final = [nearest(p, C, 0) for p in x]
    cost = T(0)
    for _, s in final:
        cost = T(cost + np.sqrt(s))
    return C, np.array([b for b, _ in final]), n_iter, cost


@pytest.mark.parametrize("name", ["kgeometric", "kgeometric_sh"])
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("case", ["general", "on_points", "near_points"])
def test_kgeometric_matches_reference(name, dtype, case):
    if case == "general":
        x = blobs(120, 2, k=3, seed=11, dtype=dtype)
        c0 = x[:3] + dtype(0.5)
        steps, tol = 4, 0.0
    else:
        # Integer points, some repeated, and centres on data points: the
        # estimate sits on points, which then pull it back (eta > 0). Near
        # them: within the coincidence threshold, but at distances above 0.
        rng = np.random.default_rng(12)
        x = rng.integers(0, 5, (90, 3)).astype(dtype)
        near = 2.0 ** (-14 if dtype == np.float32 else -29) if case == "near_points" else 0.0
        c0 = x[:4] + dtype(near)
        steps, tol = 3, 1e-6
    ref = ref_kgeometric(x, c0, 20, tol, steps)
    c, labels, n_iter, cost, _ = run(name, dtype, x, len(c0), extra=(steps,), init=c0, max_iter=20, tol=tol)
    assert n_iter == ref[2]
    np.testing.assert_array_equal(labels, ref[1])
    if name == "kgeometric":
        np.testing.assert_array_equal(c, ref[0])
        assert cost == float(ref[3])
    else:  # its shift test sums rounded shifts: the same run, last bits aside
        np.testing.assert_allclose(c, ref[0], rtol=1e-5 if dtype == np.float32 else 1e-12)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("n, d, k, init", [
    (300, 2, 4, "random"), (500, 5, 6, "first"), (2500, 16, 8, "random"),
    (1500, 3, 5, "fixed"), (1200, 9, 7, "first"),
])
def test_both_k_geometric_forms_agree_exactly(dtype, n, d, k, init):
    x = blobs(n, d, k=k, seed=n + d, dtype=dtype)
    if init == "fixed":
        init = x[-k:] * dtype(0.9)
    for tol in (0.0, -1.0):
        a = run("kgeometric", dtype, x, k, extra=(2,), init=init, seed=3, tol=tol, max_iter=40)
        b = run("kgeometric_sh", dtype, x, k, extra=(2,), init=init, seed=3, tol=tol, max_iter=40)
        assert a[2] == b[2] and a[3] == b[3], (a[2], b[2], a[3], b[3])
        np.testing.assert_array_equal(a[1], b[1])
        np.testing.assert_array_equal(a[0], b[0])


@pytest.mark.parametrize("init", ["kmeans++", "kgeometric++"])
@pytest.mark.parametrize("n", [400, 3000])
def test_both_k_geometric_forms_agree_after_plus_plus_seeding(init, n):
    x = blobs(n, 6, k=5, seed=n)
    a = run("kgeometric", np.float64, x, 5, extra=(3,), init=init, seed=7, tol=0.0)
    b = run("kgeometric_sh", np.float64, x, 5, extra=(3,), init=init, seed=7, tol=0.0)
    np.testing.assert_array_equal(a[1], b[1])
    assert a[2] == b[2]
    np.testing.assert_allclose(a[0], b[0], rtol=1e-12, atol=0)
    assert a[3] == pytest.approx(b[3], rel=1e-12)


def test_k_geometric_cost_and_labels_are_those_of_the_final_centres():
    x = blobs(700, 4, seed=21)
    for name in ("kgeometric", "kgeometric_sh"):
        c, labels, n_iter, cost, value_b = run(name, np.float64, x, 4, extra=(2,), seed=2, tol=1e-3)
        dist = np.linalg.norm(x[:, None, :] - c[None, :, :], axis=2)
        np.testing.assert_array_equal(labels, dist.argmin(axis=1))
        assert cost == pytest.approx(dist.min(axis=1).sum(), rel=1e-12) and value_b is None


def test_k_geometric_centre_is_the_geometric_median():
    rng = np.random.default_rng(5)
    x = rng.standard_normal((60, 3)) * np.array([1.0, 3.0, 0.5]) + 2.0
    for name in ("kgeometric", "kgeometric_sh"):
        c, labels, n_iter, _, _ = run(name, np.float64, x, 1, extra=(1000,), init="first", tol=0.0)
        assert n_iter == 2 and (labels == 0).all()

        def cost(y):
            return np.linalg.norm(x - y, axis=1).sum()

        def grad(y):
            diff = y - x
            return (diff / np.linalg.norm(diff, axis=1)[:, None]).sum(axis=0)

        opt = minimize(cost, x.mean(axis=0), jac=grad, method="BFGS", options={"gtol": 1e-12})
        scale = x.std()
        assert np.abs(c[0] - opt.x).max() <= 1e-6 * scale, (c[0], opt.x)


@pytest.mark.parametrize("name", ["kgeometric", "kgeometric_sh"])
@pytest.mark.parametrize("tol", [1e-4, 0.0])
def test_zero_steps_never_move_the_centres(name, tol):
    x = blobs(1100, 3, seed=8)
    c, _, n_iter, _, _ = run(name, np.float64, x, 3, extra=(0,), init="first", tol=tol)
    np.testing.assert_array_equal(c, x[:3])
    assert n_iter == 2


# Powers of two where the squared distances of these blobs stay normal
# numbers: multiplying by them is exact, so nothing may change but the unit.
SCALES = [(np.float32, k) for k in (-48, -20, -12, 12, 20, 48)] + \
         [(np.float64, k) for k in (-480, -150, -30, 30, 150, 480)]


def grid_blobs(dtype, d=5):
    """Blobs on a 2^-10 grid: exact in both element types."""
    return (np.round(blobs(200, d, seed=21) * 1024) / 1024).astype(dtype)


@pytest.mark.parametrize("name", ["kgeometric", "kgeometric_sh"])
@pytest.mark.parametrize("dtype, k", SCALES)
@pytest.mark.parametrize("start", ["kmeans++", "near"])
def test_k_geometric_does_not_depend_on_the_unit(name, dtype, k, start):
    # Members near the estimate count as on it relative to their cluster's
    # distances, not within a fixed distance in data units. "near" starts
    # each centre a little off a data point, inside that threshold.
    x = grid_blobs(dtype)
    if start == "near":
        start = x[:4] + dtype(2.0 ** (-14 if dtype == np.float32 else -29))
    c0, l0, n0, cost0, _ = run(name, dtype, x, 4, init=start, seed=3, max_iter=30, tol=0.0)
    scaled = start if isinstance(start, str) else np.ldexp(start, k)
    c, labels, n_iter, cost, _ = run(name, dtype, np.ldexp(x, k), 4, init=scaled, seed=3, max_iter=30, tol=0.0)
    assert n_iter == n0
    np.testing.assert_array_equal(labels, l0)
    np.testing.assert_array_equal(c, np.ldexp(c0, k))
    assert cost == np.ldexp(cost0, k)


def test_k_geometric_results_do_not_depend_on_the_thread_count(python_in_subprocess):
    code = """
        import hashlib, numpy as np, _vorq
        rng = np.random.default_rng(4)
        x = rng.standard_normal((5000, 7)) + rng.integers(0, 6, (5000, 1)) * 3.0
        h = hashlib.sha256()
        for name in ("kgeometric_f64", "kgeometric_sh_f64", "kgeometric_f32", "kgeometric_sh_f32"):
            data = x.astype(np.float32) if name.endswith("32") else x
            c, labels, n_iter, cost, _ = getattr(_vorq, name)(data, _vorq.KMeansParams(6, seed=1, tol=0.0), 2)
            h.update(c.tobytes()); h.update(labels.tobytes()); h.update(repr((n_iter, cost)).encode())
        print(h.hexdigest())
    """
    outs = {python_in_subprocess(code, OMP_NUM_THREADS=t) for t in (1, 3, 8)}
    assert len(outs) == 1


@pytest.mark.parametrize("name", ["kgeometric_f64", "kgeometric_sh_f64", "kgeometric_f32", "kgeometric_sh_f32"])
def test_ctrl_c_stops_the_weiszfeld_steps(name):
    # 2**62 steps on 300 points would run for millennia: that the call
    # returns at all shows the steps read the stop request.
    dtype = "np.float32" if name.endswith("32") else "np.float64"
    run = ctrl_c(f"x = np.random.default_rng(0).standard_normal((300, 4)).astype({dtype})",
                 f"_vorq.{name}(x, _vorq.KMeansParams(3, seed=1), 2**62)",
                 f"_vorq.{name}(x, _vorq.KMeansParams(3, seed=1), 2)[2] >= 1", delay=0.5)
    assert run.prompt and run.after == "True", run


def test_interrupt_ends_a_long_kmedians_run():
    # The worker polls for signals once; the calling thread must not hold the
    # lock while it waits, or the call would never return.
    run = ctrl_c("x = np.random.default_rng(0).standard_normal((3_200_000 * scale, 8))",
                 "_vorq.kmedians_f64(x, _vorq.KMeansParams(64, max_iter=4, tol=0.0, seed=1))",
                 delay=0.2)
    assert run.prompt, run
