"""Mixture-model EM: diagonal, spherical and full-covariance Gaussians in
three accumulation forms, and von Mises-Fisher mixtures on CSR rows.

Oracles: NumPy for the initial statistics, scikit-learn's GaussianMixture
started from our initial model for whole fits (the forms coincide there),
and the fits' own invariants."""
import warnings

import numpy as np
import pytest
import scipy.sparse as sp

import _vorq
from conftest import ctrl_c, run_python

KINDS = ["diagonal", "spherical", "multivariate"]
VARIANTS = ["standard", "two_pass", "textbook"]
MIN_VAR = 1e-10


def fit(kind, x, k, *, maxiter=50, miniter=0, delta=1e-8, hard=False, prior=0.0, soft=False,
        min_ll=-np.inf, noise=0.0, variant="standard", seed=0, f32=False):
    f = getattr(_vorq, f"{kind}_em_{'f32' if f32 else 'f64'}")
    return f(x, k, delta, miniter, maxiter, hard, prior, soft, min_ll, noise, variant, seed)


def vmf(x, k, *, maxiter=50, init_kappa=1.0, seed=0, f32=False, **kw):
    f = getattr(_vorq, f"von_mises_fisher_em_sparse_{'f32' if f32 else 'f64'}")
    return f(x, k, kw.get("delta", 1e-8), 0, maxiter, kw.get("hard", False), 0.0,
             kw.get("soft", False), kw.get("min_ll", -1e6), kw.get("noise", 0.0), init_kappa, seed)


def centred_blobs(seed=0, n=240, d=3, k=3, spread=0.6):
    """Well-separated clusters, centred, with independent columns inside each."""
    rng = np.random.default_rng(seed)
    centres = rng.normal(0, 4, (k, d))
    x = np.vstack([c + rng.normal(0, spread, (n // k, d)) * rng.uniform(0.5, 1.5, d) for c in centres])
    return x - x.mean(axis=0)


def shrunk(v, k, d):
    """The floor, the k^(-2/d) shrink and the floor again."""
    return np.maximum(np.maximum(v, MIN_VAR) * k ** (-2 / d), MIN_VAR)


def shrunk_covariance(c, k, d):
    """The same for a covariance: its diagonal floored, every entry shrunk."""
    c = c * k ** (-2 / d)
    np.fill_diagonal(c, shrunk(np.diag(c) / k ** (-2 / d), k, d))
    return c


# ---- initial models (maxiter = 0) -------------------------------------------

@pytest.mark.parametrize("variant", VARIANTS)
@pytest.mark.parametrize("kind", KINDS)
def test_initial_model_matches_numpy(kind, variant):
    x = np.random.default_rng(3).normal([1.0, -2.0, 0.5, 3.0], [1.0, 2.0, 0.5, 1.5], (300, 4))
    n, d = x.shape
    k, seed = 5, 11
    w, means, disp, labels, soft, it, ll = fit(kind, x, k, maxiter=0, variant=variant, seed=seed, soft=True)
    assert it == 0
    np.testing.assert_array_equal(w, np.full(k, 1 / k))
    seeded = _vorq.lloyd_f64(x, _vorq.KMeansParams(k, max_iter=0, seed=seed, init="random"))[0]
    np.testing.assert_array_equal(np.array(means), seeded)
    if kind == "diagonal":
        expect = shrunk(x.var(axis=0), k, d)
        for v in disp:
            np.testing.assert_allclose(v, expect, rtol=1e-12)
    elif kind == "spherical":
        np.testing.assert_allclose(disp, np.full(k, shrunk(x.var(axis=0).mean(), k, d)), rtol=1e-12)
    else:
        raw = np.cov(x.T, bias=True)
        assert (raw < 0).any()
        expect = shrunk_covariance(raw, k, d)
        for c in disp:
            np.testing.assert_allclose(c, expect, rtol=1e-12, atol=1e-14)
    # labels and soft assignments follow the initial responsibilities.
    assert soft.shape == (n, k) and soft.dtype == np.float64
    np.testing.assert_allclose(soft.sum(axis=1), 1.0, rtol=1e-12)
    np.testing.assert_array_equal(labels, np.argmax(soft, axis=1))
    assert labels.dtype == np.int64


@pytest.mark.parametrize("case", [
    # (kind, variant, rows, k, expected item 2 of every component)
    ("diagonal", "standard", [[1, 10], [2, 10], [3, 10], [4, 10]], 2, [0.625, MIN_VAR]),
    ("diagonal", "textbook", [[0], [2]], 1, [1.0]),
    ("spherical", "standard", [[1, 2], [3, 6], [5, 1]], 2, 11 / 6),
    ("spherical", "two_pass", [[1, 2], [3, 6], [5, 1]], 2, 11 / 6),
    ("spherical", "textbook", [[1, 2], [3, 6], [5, 1]], 2, 11 / 6),
    # a negative covariance stays: singular here, so it factors after its
    # ridge of 2e-10 / 2
    ("multivariate", "standard", [[0, 2], [2, 0]], 1, [[1 + 1e-10, -1], [-1, 1 + 1e-10]]),
    ("multivariate", "standard", [[0, 0], [2, 0], [0, 2], [2, 2]], 4, [[0.25, 0], [0, 0.25]]),
    # the two-pass start is the same scatter about the mean, not the
    # second moment about the origin (2 I here)
    ("multivariate", "two_pass", [[0, 2], [2, 0]], 1, [[1 + 1e-10, -1], [-1, 1 + 1e-10]]),
])
def test_initial_worked_examples(case):
    kind, variant, rows, k, expected = case
    out = fit(kind, np.array(rows, dtype=np.float64), k, maxiter=0, variant=variant)
    got = out[2] if kind == "spherical" else np.array(out[2])
    np.testing.assert_allclose(got, np.broadcast_to(expected, got.shape), rtol=1e-12)


def blobs32(dtype=np.float64):
    from sklearn.datasets import make_blobs
    return make_blobs(n_samples=300, centers=3, n_features=32, random_state=0)[0].astype(dtype)


@pytest.mark.parametrize("variant", VARIANTS)
def test_full_covariance_starts_from_the_data_covariance(variant):
    # The start keeps its negative covariances: floored to +1e-10 like the
    # variances, the matrix is indefinite from about 24 columns and the start
    # falls back to the identity in the data's unit.
    from scipy.stats import multivariate_normal
    x = blobs32()
    n, d = x.shape
    w, means, cov, labels, soft, it, ll = fit("multivariate", x, 3, maxiter=0, variant=variant, soft=True)
    expect = shrunk_covariance(np.cov(x.T, bias=True), 3, d)
    np.testing.assert_allclose(cov[0], expect, rtol=1e-10, atol=1e-12 * np.abs(expect).max())
    dens = np.column_stack([multivariate_normal(m, expect).logpdf(x) for m in means])
    want = np.exp(dens - dens.max(axis=1, keepdims=True))
    np.testing.assert_allclose(soft, want / want.sum(axis=1, keepdims=True), rtol=1e-6, atol=1e-9)


def test_full_covariance_labels_do_not_depend_on_the_data_unit():
    x = blobs32()
    call = lambda data, f32=False: fit("multivariate", data, 3, delta=0.0, miniter=20, maxiter=20, soft=True,
                                      f32=f32)
    base = call(x)
    # (down to where the variances, about 1 here, near the floor of 1e-10)
    for scaled in (x / 4, x * 4, x * 2.0 ** 30, x * 2.0 ** -10):
        np.testing.assert_array_equal(call(scaled)[3], base[3])
    np.testing.assert_array_equal(call(x.astype(np.float32), f32=True)[3], base[3])


@pytest.mark.parametrize("variant, rows", [
    # fewer rows than columns
    ("standard", np.random.default_rng(0).normal(size=(3, 5))),
    ("two_pass", np.random.default_rng(0).normal(size=(3, 5))),
])
def test_an_unfactored_start_keeps_the_data_scale(variant, rows):
    # Where no factor exists, the start is the square roots of the diagonal:
    # the log-likelihood at 2^k moves by -d k ln 2, as every density does.
    x = np.array(rows, dtype=np.float32)
    d = x.shape[1]
    ll = [fit("multivariate", x * 2.0 ** p, 1, maxiter=0, variant=variant, f32=True)[6] for p in (0, 3, -5)]
    assert ll[1] == pytest.approx(ll[0] - 3 * d * np.log(2), rel=1e-6)
    assert ll[2] == pytest.approx(ll[0] + 5 * d * np.log(2), rel=1e-6)


def offset_blobs():
    from sklearn.datasets import make_blobs
    x = make_blobs(3000, 3, centers=4, random_state=0)[0]
    return x - x.mean(axis=0)


@pytest.mark.parametrize("f32, offset", [(False, o) for o in (1, 10, 1e4, 1e8)] +
                                        [(True, o) for o in (1, 10, 100, 1e3)])
def test_two_pass_full_covariance_does_not_move_with_the_origin(f32, offset):
    # The start is the scatter about the column means: the fit at an offset
    # is the fit at 0 up to the rounding of the shifted rows. (A second
    # moment about 0 grows with the offset: at +1 it puts the weights 0.02
    # off, from +10 every mean about 1.1.)
    dtype = np.float32 if f32 else np.float64
    x = offset_blobs()
    run = lambda data, variant: fit("multivariate", data.astype(dtype), 4, delta=1e-10, miniter=3, maxiter=3,
                                    variant=variant, seed=3, f32=f32)
    want = run(x, "two_pass")
    got = run(x + offset, "two_pass")
    tol = 256 * np.finfo(dtype).eps * offset
    np.testing.assert_allclose(got[0], want[0], rtol=0, atol=tol)
    np.testing.assert_allclose(np.array(got[1], dtype=float) - offset, want[1], rtol=0, atol=tol)
    cov = np.array(want[2], dtype=float)
    np.testing.assert_allclose(got[2], cov, rtol=0, atol=tol * np.abs(cov).max())
    assert abs(got[6] - want[6]) <= tol * abs(want[6])


@pytest.mark.parametrize("f32, start, lost", [(False, 1e6, 3e7), (True, 1e2, 3e3)])
def test_textbook_loses_its_digits_where_its_help_says(f32, start, lost):
    # Raw moments cancel away from the origin, as the help warns: on blobs
    # of spread 1, a tenth of the way to where the help says labels start
    # to move none has moved, there some have, and where it says the fit
    # is lost, its adjusted Rand index against the fit at 0 is 0.7 or less
    # in every kind. The other forms keep the labels there.
    from sklearn.metrics import adjusted_rand_score
    dtype = np.float32 if f32 else np.float64
    x = offset_blobs()
    moved_at_start = []
    for kind in KINDS:
        fn = getattr(_vorq, f"{kind}_em_{'f32' if f32 else 'f64'}")
        doc = " ".join(fn.__doc__.split())
        assert ("E[x^2] - mean^2" in doc and "start to move from about 1e6 (float32: 100) times" in doc
                and "from about 3e7 (float32: 3,000) the fit is lost" in doc)
        labels = lambda variant, offset: fit(kind, (x + offset).astype(dtype), 4, delta=0.0, miniter=20,
                                             maxiter=20, variant=variant, seed=3, f32=f32)[3]
        at_0 = labels("textbook", 0.0)
        np.testing.assert_array_equal(labels("textbook", start / 10), at_0)
        moved_at_start.append(not np.array_equal(labels("textbook", start), at_0))
        assert adjusted_rand_score(at_0, labels("textbook", lost)) <= 0.7, kind
        for variant in ("standard", "two_pass"):
            assert adjusted_rand_score(labels(variant, 0.0), labels(variant, lost)) > 0.99, (kind, variant)
    assert any(moved_at_start)


def test_textbook_can_land_on_the_fit_again_where_its_help_says():
    # Past the offset where the fit is lost, a float32 run can still come
    # back to it by chance: the help names the two cases, on the rows
    # below, and one where it is lost.
    from sklearn.metrics import adjusted_rand_score
    rng = np.random.default_rng(5)
    x = np.vstack([rng.normal(c, 1.0, (3000, 3)) for c in ((0, 0, 0), (7, 0, 0), (0, 7, 2))])
    for kind, seed, lost, back in (("multivariate", 0, 3e3, 1e4), ("spherical", 1, 1e4, 5e4)):
        doc = " ".join(getattr(_vorq, f"{kind}_em_f32").__doc__.split())
        assert "on three blobs of 3,000 rows: multivariate at 1e4, spherical at 5e4" in doc
        labels = lambda offset: fit(kind, (x + offset).astype(np.float32), 3, maxiter=100, variant="textbook",
                                    seed=seed, f32=True)[3]
        at_0 = labels(0.0)
        assert adjusted_rand_score(at_0, labels(lost)) <= 0.7, kind
        assert adjusted_rand_score(at_0, labels(back)) >= 0.99, kind


def two_blobs_on_a_grid():
    # Two clusters six apart, rows in cluster order, on the 2^-10 grid
    # (stored exactly at every offset below in float64, to 1e4 in float32).
    rng = np.random.default_rng(0)
    x = np.vstack([rng.normal(size=(150, 3)), rng.normal(size=(150, 3)) + [6.0, 0, 0]])
    return np.round((x - x.mean(axis=0)) * 1024) / 1024


@pytest.mark.parametrize("f32, offset", [(False, o) for o in (1e4, 1e6, 1e8)] + [(True, o) for o in (1e3, 1e4)])
def test_standard_full_covariance_puts_no_weight_at_the_origin(f32, offset):
    # Responsibilities at or below 1e-10 count in a component's total as
    # points at its running mean, which starts at the first row of a larger
    # weight: the fit at an offset is the fit at 0 up to the rounding of the
    # shifted positions. (A mean started at 0 each M-step puts the share of
    # a component's first such rows at the origin: at +1e8 one entry of the
    # second component's covariance 2,204 times too large, the
    # log-likelihood -6.848525 against -4.837026.)
    dtype = np.float32 if f32 else np.float64
    x = two_blobs_on_a_grid()
    run = lambda data: _vorq.multivariate_em_f32(data, 2, 0.0, 20, 20, False, 0.0, False, -np.inf, 0.0, "", 2) \
        if f32 else _vorq.multivariate_em_f64(data, 2, 0.0, 20, 20, False, 0.0, False, -np.inf, 0.0, "", 2)
    want = run(x.astype(dtype))
    got = run((x + offset).astype(dtype))
    tol = 32 * np.finfo(dtype).eps * (1 + offset)
    np.testing.assert_array_equal(got[3], want[3])
    np.testing.assert_allclose(got[0], want[0], rtol=0, atol=tol)
    np.testing.assert_allclose(np.array(got[1], dtype=float) - offset, want[1], rtol=0, atol=tol)
    cov = np.array(want[2], dtype=float)
    np.testing.assert_allclose(got[2], cov, rtol=0, atol=tol * np.abs(cov).max())
    assert abs(got[6] - want[6]) <= tol * abs(want[6])


@pytest.mark.parametrize("passes", [0, 1])
@pytest.mark.parametrize("variant", ["standard", "two_pass"])
@pytest.mark.parametrize("kind", KINDS)
def test_float32_means_do_not_grow_their_error_with_the_offset(kind, variant, passes):
    # A float32 mean summed or run over the rows as given rounds at the
    # offset's magnitude at every row: over 5,000 integer rows at 1e5 the
    # one component's mean lands 229 ulp(1e5) off the exact mean in the
    # two-pass form (9 in the standard one) and its variance at 5.03 against
    # 2.005. Run on the rows less their reference point it stays within 4
    # ulp. (The start's variance is that of the whole data.)
    g = np.random.default_rng(8).integers(0, 5, size=(5000, 4)).astype(float)
    offset = 1e5
    y = (g + offset).astype(np.float32)
    exact = g.mean(axis=0) + offset
    variance = g.var(axis=0)
    fn = getattr(_vorq, f"{kind}_em_f32")
    r = fn(y, 1, 0.0, passes, passes, False, 0.0, False, -np.inf, 0.0, variant, 0)
    if passes:
        ulp = float(np.spacing(np.float32(offset)))
        assert np.abs(np.array(r[1][0], dtype=float) - exact).max() <= 4 * ulp
    spread = np.diag(np.array(r[2][0], dtype=float)) if kind == "multivariate" else np.array(r[2][0], dtype=float)
    np.testing.assert_allclose(spread, variance.mean() if kind == "spherical" else variance, rtol=1e-4)


@pytest.mark.parametrize("fill", [0.0, -1e5])
@pytest.mark.parametrize("variant", ["standard", "two_pass"])
@pytest.mark.parametrize("kind", KINDS)
def test_a_fill_row_first_does_not_decide_the_float32_point(kind, variant, fill):
    # The rows the float32 fit runs on are the rows less a point among the
    # ordinary rows, whichever row comes first: the integer rows at 1e5 of
    # the test above, row 0 a fill value, keep the one component's mean
    # within 4 ulp(1e5) of the stored rows' exact mean. Less row 0, every
    # other row would be summed at the offset's magnitude again (178 to 349
    # ulp off).
    y = (np.random.default_rng(8).integers(0, 5, size=(5000, 4)) + 1e5).astype(np.float32)
    y[0] = fill
    fn = getattr(_vorq, f"{kind}_em_f32")
    r = fn(y, 1, 0.0, 1, 1, False, 0.0, False, -np.inf, 0.0, variant, 0)
    ulp = float(np.spacing(np.float32(1e5)))
    assert np.abs(np.array(r[1][0], dtype=float) - y.astype(float).mean(axis=0)).max() <= 4 * ulp


@pytest.mark.parametrize("offset", [1e4, 1e6, 1e9])
def test_float64_runs_on_the_rows_as_given(offset):
    # float64 keeps the rows as given (only float32 moves them to their
    # reference point): one component in hard EM weighs every row 1, so its
    # mean is the running mean of the rows in order, (y - m) / t + m, pass
    # after pass, bit for bit. About the point it would land 1 to 8 ulp off
    # it here. Integer rows make the start's first step exact whichever row
    # is drawn.
    x = np.random.default_rng(3).integers(-50, 51, (300, 3)) + offset
    r = _vorq.spherical_em_f64(x, 1, 0.0, 3, 3, True, 0.0, False, -np.inf, 0.0, "standard", 0)
    assert r[5] == 3
    m = x[0].copy()
    for _ in range(3):
        for t, y in enumerate(x, start=1):
            m = (y - m) * (1.0 / t) + m
    np.testing.assert_array_equal(r[1][0], m)


def float32_fixture(name):
    """(rows, k). "six": six blobs of spread 1, 2,000 rows, where float32
    means kept at the offset put 1 to 131 labels off float64's at 1e5 and
    8 to 263 at 1e6 in every kind and form; "four" and "five": the rows
    that showed it first (multivariate 241 at 1e6, diagonal 277)."""
    from sklearn.datasets import make_blobs
    if name == "five":
        return make_blobs(8000, 4, centers=5, cluster_std=2.0, random_state=82)[0], 5
    n, k = {"six": (2000, 6), "four": (5000, 4)}[name]
    x = make_blobs(n, 2, centers=k, cluster_std=1.0, random_state=91)[0]
    return x - x.mean(axis=0), k


def float32_cases():
    for kind in KINDS:
        for variant in ("standard", "two_pass"):
            for o in (1e2, 1e3, 1e4, 1e5, 1e6):
                yield "six", kind, variant, o, None
            # A fill row at o from 2,000 rows gives the start a variance of
            # o^2 / 2,000: from o = 1e4 the components' densities then
            # differ by less than float32 resolves, and float32 parts from
            # float64 on a few rows at the origin too (the fill row at -1e4
            # among the rows at 0: 2 labels in multivariate).
            for o in (1e2, 1e3):
                for fill in ("0", "-o"):
                    yield "six", kind, variant, o, fill
    for variant in ("standard", "two_pass"):
        yield "four", "multivariate", variant, 1e6, None
        yield "five", "diagonal", variant, 1e6, None


@pytest.mark.parametrize("data, kind, variant, offset, fill",
                         [pytest.param(*c, id="-".join(f"{v:g}" if isinstance(v, float) else str(v) for v in c))
                          for c in float32_cases()])
def test_float32_fits_far_from_0_give_float64_labels(data, kind, variant, offset, fill):
    # float32 runs on the rows less their reference point, which a fill row
    # (0, or the offset's negative, in the middle) does not decide: its
    # labels are float64's on the same stored rows, and its means float64's
    # within a few units of the offset's last place.
    x, k = float32_fixture(data)
    s = (x + offset).astype(np.float32)
    if fill is not None:
        s[len(s) // 2] = 0.0 if fill == "0" else -offset
    run = lambda f32, rows: fit(kind, rows, k, maxiter=60, miniter=60, delta=0.0, variant=variant, f32=f32)
    got, want = run(True, s), run(False, s.astype(np.float64))
    assert (got[3] != want[3]).sum() == 0
    tol = 4 * float(np.spacing(np.float32(offset))) + 64 * np.finfo(np.float32).eps * np.abs(x).max()
    np.testing.assert_allclose(np.array(got[1], dtype=float), want[1], rtol=0, atol=tol)


# ---- whole fits against scikit-learn -----------------------------------------

SKLEARN_TYPE = {"diagonal": "diag", "spherical": "spherical", "multivariate": "full"}


@pytest.mark.parametrize("variant", VARIANTS)
@pytest.mark.parametrize("kind", KINDS)
def test_fit_matches_gaussian_mixture(kind, variant):
    from sklearn.mixture import GaussianMixture
    x = centred_blobs(seed=1)
    k, m = 3, 8
    start = fit(kind, x, k, maxiter=0, variant=variant, seed=4)
    ours = fit(kind, x, k, maxiter=m, miniter=m, variant=variant, seed=4)
    assert ours[5] == m
    if kind == "multivariate":
        precisions = np.array([np.linalg.inv(c) for c in start[2]])
    else:
        precisions = 1 / np.array(start[2])
    gm = GaussianMixture(k, covariance_type=SKLEARN_TYPE[kind], tol=0, reg_covar=0, n_init=1,
                         max_iter=m, weights_init=start[0], means_init=np.array(start[1]),
                         precisions_init=precisions)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        gm.fit(x)
    np.testing.assert_allclose(ours[0], gm.weights_, rtol=1e-8)
    np.testing.assert_allclose(np.array(ours[1]), gm.means_, rtol=1e-8, atol=1e-8 * np.abs(x).max())
    cov = np.array(ours[2])
    np.testing.assert_allclose(cov, gm.covariances_, rtol=1e-8, atol=1e-8 * np.abs(gm.covariances_).max())
    assert ours[6] == pytest.approx(gm.score(x), rel=1e-10)


def test_float32_fits_follow_float64():
    x = centred_blobs(seed=2)
    for kind in KINDS:
        a = fit(kind, x, 3, maxiter=10, miniter=10, seed=1)
        b = fit(kind, x.astype(np.float32), 3, maxiter=10, miniter=10, seed=1, f32=True)
        assert b[0].dtype == np.float32 and np.array(b[1]).dtype == np.float32
        assert np.array(b[2]).dtype == np.float32 and isinstance(b[6], float)
        np.testing.assert_array_equal(a[3], b[3])
        np.testing.assert_allclose(b[0], a[0], rtol=1e-4)
        np.testing.assert_allclose(np.array(b[2]), np.array(a[2]), rtol=1e-3, atol=1e-5)


# ---- settings ------------------------------------------------------------------

def test_hard_prior_and_noise():
    x = centred_blobs(seed=5, spread=0.3)
    truth = np.repeat(np.arange(3), 80)
    far = np.vstack([x, [[60.0, -60.0, 60.0]]])
    # a seed whose initial means lie in three different clusters
    seed = next(s for s in range(100)
                if len(set(truth[_row_ids(fit("diagonal", x, 3, maxiter=0, seed=s)[1], x)])) == 3)
    for kind in KINDS:
        hard = fit(kind, x, 3, hard=True, seed=seed)
        soft = fit(kind, x, 3, seed=seed)
        np.testing.assert_array_equal(hard[3], soft[3])
        # hard weights are the label shares
        np.testing.assert_allclose(hard[0], np.bincount(hard[3], minlength=3) / len(x), rtol=1e-12)
        # the noise component takes the far point (labelled k) and about
        # its target share of the others
        noisy = fit(kind, far, 3, noise=0.01, min_ll=-1e4, seed=seed)
        assert noisy[3][-1] == 3 and (noisy[3] == 3).sum() <= 0.03 * len(far)
        assert noisy[0].sum() < 1
        # a prior keeps the fit sane
        prior = fit(kind, x, 3, prior=2.0, seed=seed)
        assert np.isfinite(prior[6])
        np.testing.assert_array_equal(prior[3], soft[3])


def test_variant_text_and_seed():
    x = centred_blobs(seed=6)
    base = fit("diagonal", x, 3, seed=0)
    for text in ["Textbook", "textbook ", "two-pass", "", "standard"]:
        other = fit("diagonal", x, 3, variant=text, seed=None)
        np.testing.assert_array_equal(other[0], base[0])
        assert other[6] == base[6]
    # any memory order reads the same data
    f = fit("multivariate", np.asfortranarray(x), 3, seed=3)
    c = fit("multivariate", x, 3, seed=3)
    np.testing.assert_array_equal(f[0], c[0])
    np.testing.assert_array_equal(np.array(f[2]), np.array(c[2]))
    rev = fit("spherical", x[::-1][::-1], 3, seed=3)
    np.testing.assert_array_equal(rev[2], fit("spherical", x, 3, seed=3)[2])


@pytest.mark.parametrize("call, error, text", [
    (lambda x: fit("diagonal", x, 0), ValueError, "k must be at least 1, got 0"),
    (lambda x: fit("spherical", x[:2], 3), ValueError, "k = 3 is larger than the number of points (2)"),
    (lambda x: fit("multivariate", x[:0], 1), ValueError, "larger than the number of points (0)"),
    (lambda x: fit("diagonal", x[:, :0], 1), ValueError, "at least one column"),
    (lambda x: vmf(sp.csr_matrix((3, 0)), 1), ValueError, "at least one column"),
    (lambda x: vmf(sp.csr_matrix(x[:2]), 3), ValueError, "larger than the number of points (2)"),
    (lambda x: fit("diagonal", x, 3, f32=True), TypeError, "argument 'data'"),
    (lambda x: fit("diagonal", x, 3, hard=1), TypeError, "argument 'hard'"),
    (lambda x: fit("diagonal", x, 2.0), TypeError, "argument 'k'"),
    (lambda x: fit("diagonal", x, -1), OverflowError, ""),
    (lambda x: fit("diagonal", x, 3, variant=3), TypeError, "argument 'variant'"),
    (lambda x: vmf(sp.csc_matrix(x), 2), ValueError, "scipy.sparse.csr_matrix"),
    (lambda x: vmf(sp.csr_matrix(x.astype(np.float32)), 2), TypeError, ""),
    # d * d * k beyond any allocation (a zero-stride view: no memory behind it)
    (lambda x: fit("multivariate", np.broadcast_to(np.zeros(1), (2, 1 << 33)), 1), MemoryError,
     f"cannot allocate the covariance matrices: k \u00d7 d \u00d7 d = 1 \u00d7 {1 << 33} \u00d7 {1 << 33} "
     "float64 values, and as many for their Cholesky factors"),
    # a d x d matrix past any address space, though its size is a number
    (lambda x: fit("multivariate", np.broadcast_to(np.zeros(1), (2, 12_000_000)), 1), MemoryError,
     "cannot allocate the covariance matrices: k \u00d7 d \u00d7 d = 1 \u00d7 12000000 \u00d7 12000000 "
     "float64 values, and as many for their Cholesky factors"),
    # k means of 2**40 columns
    (lambda x: vmf(sp.csr_matrix((np.ones(1), [2**40 - 1], [0, 1, 1]), shape=(2, 2**40)), 2), MemoryError,
     f"cannot allocate the initial means: k \u00d7 d = 2 \u00d7 {2**40} float64 values"),
])
def test_refused_arguments(call, error, text):
    x = centred_blobs(seed=7, n=30)
    with pytest.raises(error) as e:
        call(x)
    assert text in str(e.value)


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("f32", [False, True])
@pytest.mark.parametrize("bad, shown", [(np.nan, "nan"), (np.inf, "inf"), (-np.inf, "-inf")])
def test_non_finite_data_is_refused_naming_its_place(kind, f32, bad, shown):
    # A fit over one such cell has NaN means and a likelihood that reads as
    # a fit: the data is refused, naming the first such cell.
    x = centred_blobs(seed=3, n=60).astype(np.float32 if f32 else np.float64)
    x[7, 1] = bad
    x[20, 0] = np.nan  # later in row-major order: never the one named
    for variant in VARIANTS:
        with pytest.raises(ValueError) as e:
            fit(kind, x, 2, f32=f32, variant=variant)
        assert str(e.value) == f"data must contain only finite values, found {shown} at row 7, column 1"
    with pytest.raises(ValueError, match="^k must be at least 1"):  # the shape comes first
        fit(kind, x, 0, f32=f32)


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("f32, far, inside", [(False, 1e200, 1e150), (False, -1e160, -1e150),
                                              (True, 9.97e36, 1e18), (True, -3e38, -1e18)])
def test_a_row_whose_squares_pass_the_range_is_refused_naming_it(kind, f32, far, inside):
    # One such row makes the data's variance +inf, the start of every
    # component: every weight would come back 0.0 and the log-likelihood
    # -inf, so the data is refused, naming the row.
    # Just inside the range the fit is a model, whatever it makes of the row.
    dtype = np.float32 if f32 else np.float64
    x = centred_blobs(seed=5, n=90).astype(dtype)
    for variant in VARIANTS:
        x[40, 1] = far
        with pytest.raises(ValueError) as e:
            fit(kind, x, 3, f32=f32, variant=variant)
        holds = str(np.float32(far) if f32 else far)
        assert str(e.value) == (
            f"data row 40 lies farthest from the column means (column 1 holds {holds}): the sums of squares that "
            f"the data's variance is formed from pass the largest {'float32' if f32 else 'float64'} number, and "
            "every component starts from that variance"), variant
        x[40, 1] = inside
        weights, *_, ll = fit(kind, x, 3, f32=f32, variant=variant)
        assert np.isfinite(ll) and (weights > 0).all() and weights.sum() == pytest.approx(1, rel=1e-5), variant


@pytest.mark.parametrize("f32", [False, True])
def test_von_mises_fisher_refuses_a_non_finite_stored_value(f32):
    dtype = np.float32 if f32 else np.float64
    x, _ = directions(seed=4)
    csr = sp.csr_matrix(x.astype(dtype))
    for bad, shown in [(np.nan, "nan"), (np.inf, "inf")]:
        m = csr.copy()
        at = m.indptr[5] + 1  # the second stored entry of row 5
        m.data[at] = bad
        with pytest.raises(ValueError) as e:
            vmf(m, 3, f32=f32)
        assert str(e.value) == f"data must contain only finite values, found {shown} at row 5, column {m.indices[at]}"
    # Storage order decides, not the column: row 1 stores column 3 (inf)
    # before column 1 (nan); values past the last row offset are no entries.
    m = sp.csr_matrix((np.array([1.0, np.inf, np.nan, np.nan], dtype), [0, 3, 1, 2], [0, 1, 3]), shape=(2, 4))
    with pytest.raises(ValueError, match="^data must contain only finite values, found inf at row 1, column 3$"):
        vmf(m, 1, f32=f32)
    tail = sp.csr_matrix((np.array([1.0, 0.5, np.nan], dtype), [0, 1, 2], [0, 1, 2]), shape=(2, 4))
    assert vmf(tail, 1, maxiter=2, f32=f32)[3].tolist() == [0, 0]


def test_keyword_call_and_numpy_scalars():
    x = centred_blobs(seed=8)
    r = _vorq.spherical_em_f64(seed=np.int64(1), variant="two_pass", noise_ratio=0.0, min_log_likelihood=-1e9,
                               return_soft=np.bool_(False), prior=0, hard=np.bool_(False), maxiter=5,
                               miniter=np.uint8(1), delta=1, k=np.int32(3), data=x)
    assert r[4] is None and r[2].shape == (3,)
    with pytest.raises(TypeError):
        _vorq.spherical_em_f64(x, 3, 0.0, 0, 5, False, 0.0, False, -1.0, 0.0, "")


# ---- von Mises-Fisher ----------------------------------------------------------

def directions(seed=0, per=60, d=20, k=3):
    rng = np.random.default_rng(seed)
    axes = np.eye(d)[rng.choice(d, k, replace=False)]
    x = np.vstack([a * 3 + rng.normal(0, 0.3, (per, d)) * (rng.random((per, d)) < 0.3) for a in axes])
    x /= np.linalg.norm(x, axis=1, keepdims=True)
    return x, np.repeat(np.arange(k), per)


def test_von_mises_fisher_recovers_directions():
    from sklearn.metrics import adjusted_rand_score
    x, truth = directions()
    csr = sp.csr_matrix(x)
    # a seed whose three drawn rows lie in three different clusters
    seed = next(s for s in range(100)
                if len(set(truth[_row_ids(vmf(csr, 3, maxiter=0, seed=s)[1], x)])) == 3)
    w, means, kappa, labels, soft, it, ll = vmf(csr, 3, init_kappa=5.0, seed=seed, soft=True)
    assert adjusted_rand_score(truth, labels) >= 0.95
    np.testing.assert_allclose(np.linalg.norm(np.array(means), axis=1), 1.0, rtol=1e-12)
    assert (kappa > 0).all() and kappa.shape == (3,)
    np.testing.assert_allclose(w.sum(), 1.0, rtol=1e-9)
    # int64 indices give the very same fit
    wide = sp.csr_matrix((csr.data, csr.indices.astype(np.int64), csr.indptr.astype(np.int64)), shape=csr.shape)
    again = vmf(wide, 3, init_kappa=5.0, seed=seed, soft=True)
    np.testing.assert_array_equal(again[2], kappa)
    np.testing.assert_array_equal(again[4], soft)
    assert again[6] == ll
    # the f32 twin agrees on the labels
    f32 = vmf(sp.csr_matrix(x.astype(np.float32)), 3, init_kappa=5.0, seed=seed, f32=True)
    assert f32[2].dtype == np.float32
    np.testing.assert_array_equal(f32[3], labels)


def _row_ids(means, x):
    """Which rows of x the initial (unit) means are."""
    return [int(np.argmin(np.linalg.norm(x - m, axis=1))) for m in means]


def test_von_mises_fisher_initial_model():
    x = sp.csr_matrix(np.array([[0.0, -3.0, 0.0], [2.0, 2.0, 1.0]]))
    for kappa0, expect in [(-1.0, 0.0), (np.nan, 0.0), (2.5, 2.5)]:
        w, means, kappa, *_ = vmf(x, 2, maxiter=0, init_kappa=kappa0)
        np.testing.assert_array_equal(kappa, [expect, expect])
        assert sorted(tuple(m) for m in means) == sorted([(0.0, -1.0, 0.0), (2 / 3, 2 / 3, 1 / 3)])


# ---- threads, Ctrl-C -------------------------------------------------------------

def test_results_do_not_depend_on_the_thread_count():
    code = """
        import numpy as np, _vorq, scipy.sparse as sp
        x = np.random.default_rng(0).normal(size=(4000, 12))
        out = []
        for kind in ['diagonal', 'spherical', 'multivariate']:
            for v in ['standard', 'two_pass', 'textbook']:
                r = getattr(_vorq, kind + '_em_f64')(x, 6, 0.0, 4, 4, False, 0.0, True, -1e9, 0.01, v, 1)
                out += [r[0].tobytes().hex(), np.asarray(r[2]).tobytes().hex(), r[4].tobytes().hex()]
                # float32 away from 0, where its means are gathered about a reference point
                r = getattr(_vorq, kind + '_em_f32')((x + 1e3).astype(np.float32), 6, 0.0, 4, 4, False, 0.0,
                                                     True, -1e9, 0.01, v, 1)
                out += [np.asarray(r[1]).tobytes().hex(), np.asarray(r[2]).tobytes().hex(), r[4].tobytes().hex()]
        r = _vorq.von_mises_fisher_em_sparse_f64(sp.csr_matrix(np.abs(x)), 6, 0.0, 4, 4, True, 0.0, True,
                                                  -1e9, 0.0, 1.0, 1)
        out += [r[2].tobytes().hex(), r[4].tobytes().hex()]
        import hashlib; print(hashlib.sha256(''.join(out).encode()).hexdigest())
    """
    assert run_python(code, OMP_NUM_THREADS=1) == run_python(code, OMP_NUM_THREADS=4)


def test_ctrl_c_stops_a_long_fit():
    run = ctrl_c("x = np.random.default_rng(0).normal(size=(200_000, 20))",
                 '_vorq.multivariate_em_f64(x, 40, 0.0, 10**6, 10**6, False, 0.0, False, -1e9, 0.0, "", 1)',
                 '_vorq.diagonal_em_f64(x[:50], 2, 0.0, 0, 3, False, 0.0, False, -1e9, 0.0, "", 1)[5] == 3')
    assert run.prompt and run.after == "True", run
