"""Pairwise-distance functions: names, agreement with SciPy and NumPy
formulas, layouts, shapes, errors and threading."""
import math
from fractions import Fraction

import numpy as np
import pytest
from scipy.spatial import distance as sd

import _vorq
from conftest import counting_thread_ratio

SQUARE = {np.float32: _vorq._compute_pairwise_distances_f32,
          np.float64: _vorq._compute_pairwise_distances_f64}
CONDENSED = {np.float32: _vorq._compute_pairwise_distances_condensed_f32,
             np.float64: _vorq._compute_pairwise_distances_condensed_f64}
VALID = ("euclidean, sqeuclidean, manhattan, chebyshev, cosine, arccosine, canberra, "
         "braycurtis, hellinger, clark, chi, chi_squared, jensen_shannon, jeffrey, "
         "histogram_intersection")


def lower_triangle(square):
    """The condensed (lower-triangle, row by row) order of a square matrix."""
    i, j = np.tril_indices(square.shape[0], -1)
    return square[i, j]


def scipy_condensed(x, metric, **kw):
    """SciPy's pdist re-ordered into this module's condensed order."""
    return lower_triangle(sd.squareform(sd.pdist(x, metric, **kw), checks=False))


# ---- NumPy formulas of the metrics' own rules, one pair at a time ------------

def _ratio(num, den):
    return 0.0 if den == 0 else num / den


def _exact(row):
    """A row as integers: every value times 2**1100 (exact for any double)."""
    return np.array([int(Fraction(float(v)) * 2 ** 1100) for v in row], dtype=object)


def accurate_angle(a, b):
    """The angle between two rows, from the exact products
    |a|^2 |b|^2 sin^2 = |a|^2 |b|^2 - (a.b)^2 and |a| |b| cos = a.b
    (integers), so it is good to the last place however near 0 or pi; a zero
    row is at a right angle from every other row and 0 from a zero row."""
    ia, ib = _exact(a), _exact(b)
    na, nb, dot = int(ia @ ia), int(ib @ ib), int(ia @ ib)
    if na == 0 or nb == 0:
        return np.longdouble(0) if na == nb else np.arctan2(np.longdouble(1), 0)
    cross = na * nb - dot * dot
    p = max(0, 100 - cross.bit_length() // 2)
    sin, cos = math.isqrt(cross << (2 * p)), dot << p
    t = max(0, max(sin.bit_length(), abs(cos).bit_length()) - 120)
    return np.arctan2(np.longdouble(str(sin >> t)), np.longdouble(str(cos >> t)))


def ref_pair(metric, a, b):
    if np.isnan(a).any() or np.isnan(b).any():
        return np.nan  # a NaN coordinate in either row, in every metric
    with np.errstate(all="ignore"):
        if metric == "arccosine":
            return float(accurate_angle(a, b))
        if metric == "hellinger":
            pa, pb = np.where(a > 0, a, 0), np.where(b > 0, b, 0)
            return np.sqrt(0.5 * np.sum((np.sqrt(pa) - np.sqrt(pb)) ** 2))
        if metric in ("chi", "chi_squared"):
            den = a + b
            keep = den != 0
            s = np.sum((a - b)[keep] ** 2 / den[keep])
            return np.sqrt(s) if metric == "chi" else s
        if metric == "clark":
            den = np.abs(a) + np.abs(b)
            keep = den != 0
            return np.sqrt(np.sum((np.abs(a - b)[keep] / den[keep]) ** 2))
        if metric == "jensen_shannon":
            m = (a + b) * 0.5
            s = 0.0
            for p, q, mm in zip(a, b, m):
                if p > 0 and mm > 0:
                    s += p * np.log(p / mm)
                if q > 0 and mm > 0:
                    s += q * np.log(q / mm)
            return 0.5 * s
        if metric == "jeffrey":
            keep = (a > 0) & (b > 0)
            x, y = a[keep], b[keep]
            return np.sum(x * np.log(x / y) + y * np.log(y / x))
        if metric == "histogram_intersection":
            smax = np.sum(np.fmax(a, b))
            return 0.0 if smax == 0 else 1 - np.sum(np.fmin(a, b)) / smax
        if metric == "canberra":
            den = np.abs(a) + np.abs(b)
            keep = den != 0
            return np.sum(np.abs(a - b)[keep] / den[keep])
        if metric == "braycurtis":
            return _ratio(np.sum(np.abs(a - b)), np.sum(np.abs(a + b)))
        if metric == "cosine":
            if not a.any() or not b.any():
                return float(a.any() or b.any())  # a zero row: orthogonal, 0 from a zero row
            return 1 - (a @ b) / (np.sqrt(a @ a) * np.sqrt(b @ b))
        if metric == "chebyshev":
            return np.abs(a - b).max(initial=0.0)
        if metric == "manhattan":
            return np.sum(np.abs(a - b))
        if metric in ("euclidean", "sqeuclidean"):
            s = np.sum((a - b) ** 2)
            return np.sqrt(s) if metric == "euclidean" else s
    raise AssertionError(metric)


def ref_condensed(x, metric):
    x = x.astype(np.float64)
    n = len(x)
    return np.array([ref_pair(metric, x[i], x[j]) for i in range(n) for j in range(i)])


def assert_close(got, want, dtype):
    rtol = 1e-5 if dtype == np.float32 else 1e-12
    atol = 1e-5 if dtype == np.float32 else 1e-13
    np.testing.assert_allclose(got, want, rtol=rtol, atol=atol, equal_nan=True)


# ---- names ----------------------------------------------------------------------

NAMES = {
    "euclidean": ["euclidean", "l2", "EUCLIDEAN", "Euclidean", "L2"],
    "sqeuclidean": ["sqeuclidean", "squared_euclidean", "SQUARED_EUCLIDEAN"],
    "manhattan": ["manhattan", "cityblock", "l1", "CityBlock"],
    "chebyshev": ["chebyshev", "chessboard", "linf", "LINF"],
    "cosine": ["cosine", "COSINE"],
    "arccosine": ["arccosine", "angular"],
    "canberra": ["canberra"],
    "braycurtis": ["braycurtis", "bray_curtis"],
    "hellinger": ["hellinger"],
    "clark": ["clark", "CLAR\u212a"],  # the Kelvin sign lower-cases to k
    "chi": ["chi"],
    "chi_squared": ["chi_squared", "chi2", "chisquared"],
    "jensen_shannon": ["jensen_shannon", "jensenshannon", "js", "JS"],
    "jeffrey": ["jeffrey", "jeffreys", "JEFFREYS"],
    "histogram_intersection": ["histogram_intersection", "intersection"],
}


def test_every_name_and_case_variant_resolves():
    rng = np.random.default_rng(1)
    x = rng.random((6, 5)) + 0.1
    x[0, 0] = -0.5  # makes chi, hellinger and the log metrics differ from each other
    results = {}
    for canonical, names in NAMES.items():
        want = _vorq._compute_pairwise_distances_condensed_f64(x, canonical)
        for name in names:
            np.testing.assert_array_equal(
                _vorq._compute_pairwise_distances_condensed_f64(x, name), want, err_msg=name)
        results[canonical] = want
    # Fifteen distinct metrics.
    distinct = {tuple(np.round(v, 12)) for v in results.values()}
    assert len(distinct) == 15


@pytest.mark.parametrize("name, shown", [
    ("minkowski", "minkowski"), ("Foo", "foo"), (" euclidean", " euclidean"),
    ("euclidean ", "euclidean "), ("", ""), ("precomputed", "precomputed"),
    ("PRECOMPUTED", "precomputed"), ("\u0130", "i\u0307"),
])
def test_unknown_names_raise_value_error_listing_valid_names(name, shown):
    for f in (_vorq._compute_pairwise_distances_f32, _vorq._compute_pairwise_distances_condensed_f64):
        dtype = np.float32 if f.__name__.endswith("f32") else np.float64
        with pytest.raises(ValueError) as e:
            f(np.zeros((3, 2), dtype), name)
        assert str(e.value) == f"unknown distance '{shown}', valid options are: {VALID}"


def test_argument_errors():
    x32, x64 = np.zeros((3, 2), np.float32), np.zeros((3, 2))
    f32, c64 = _vorq._compute_pairwise_distances_f32, _vorq._compute_pairwise_distances_condensed_f64
    cases = [
        (lambda: f32(x64, "euclidean"), "argument 'data': "),        # no conversion
        (lambda: f32(x32[0], "euclidean"), "argument 'data': "),     # one dimension
        (lambda: f32([[1.0, 2.0]], "euclidean"), "argument 'data': "),
        (lambda: c64(x64, 3), "argument 'distance': 'int' object is not an instance of 'str'"),
        (lambda: c64(x64, None), "argument 'distance': "),
        (lambda: c64(x64), "distance"),
        (lambda: c64(x64, "euclidean", 1), ""),
        (lambda: c64(data=x64, distance="euclidean", extra=1), ""),
    ]
    for call, text in cases:
        with pytest.raises(TypeError) as e:
            call()
        assert str(e.value).startswith(text) or text in str(e.value), str(e.value)
    # Keywords are accepted.
    np.testing.assert_array_equal(c64(distance="l1", data=x64), np.zeros(3))


def test_functions_are_bound_and_documented():
    for f in list(SQUARE.values()) + list(CONDENSED.values()):
        assert f.__self__ is _vorq
        assert f.__name__ in _vorq.__all__
        assert f.__text_signature__ == "(data, distance)"


# ---- agreement with SciPy ------------------------------------------------------

SCIPY_METRICS = [("euclidean", "euclidean"), ("sqeuclidean", "sqeuclidean"),
                 ("manhattan", "cityblock"), ("chebyshev", "chebyshev"), ("cosine", "cosine"),
                 ("canberra", "canberra"), ("braycurtis", "braycurtis")]


@pytest.mark.parametrize("metric", ["euclidean", "sqeuclidean", "manhattan", "chebyshev"])
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_exact_on_small_integers(metric, dtype):
    rng = np.random.default_rng(2)
    x = rng.integers(-9, 10, size=(41, 19)).astype(dtype)
    scipy_name = dict(SCIPY_METRICS)[metric]
    want = sd.cdist(x.astype(np.float64), x.astype(np.float64), scipy_name)
    sq = SQUARE[dtype](x, metric)
    assert sq.dtype == dtype and sq.shape == (41, 41) and sq.flags.c_contiguous and sq.flags.writeable
    np.testing.assert_array_equal(sq, want.astype(dtype))
    np.testing.assert_array_equal(CONDENSED[dtype](x, metric), lower_triangle(want).astype(dtype))


@pytest.mark.parametrize("metric, scipy_name", SCIPY_METRICS)
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("d", [3, 16, 37])
def test_agrees_with_scipy_on_continuous_data(metric, scipy_name, dtype, d):
    rng = np.random.default_rng(3 + d)
    x = (rng.random((203, d)) * 4 - 1).astype(dtype)  # 203 rows: several bands and a partial one
    x64 = x.astype(np.float64)
    want = sd.cdist(x64, x64, scipy_name)
    sq = SQUARE[dtype](x, metric)
    off = ~np.eye(len(x), dtype=bool)
    assert_close(sq[off], want[off], dtype)
    # The diagonal is the metric's own value of (row, row): 0 up to rounding.
    np.testing.assert_allclose(np.diag(sq), 0, atol=1e-5 if dtype == np.float32 else 1e-12)
    assert_close(CONDENSED[dtype](x, metric), lower_triangle(want), dtype)
    np.testing.assert_array_equal(sq, sq.T)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_jensen_shannon(dtype):
    rng = np.random.default_rng(4)
    p = rng.random((30, 12)) + 0.05
    p /= p.sum(axis=1, keepdims=True)
    p = p.astype(dtype)
    got = CONDENSED[dtype](p, "jensen_shannon")
    p64 = p.astype(np.float64)
    want = np.array([sd.jensenshannon(p64[i], p64[j]) ** 2 for i in range(30) for j in range(i)])
    assert_close(got, want, dtype)
    # Unnormalised rows, with zeros: the metric's own formula.
    q = (rng.random((12, 7)) * 3).astype(dtype)
    q[q < 0.5] = 0
    assert_close(CONDENSED[dtype](q, "js"), ref_condensed(q, "jensen_shannon"), dtype)


# ---- the remaining metrics, zero rows and NaN against NumPy formulas ---------------

ALL_METRICS = list(NAMES)


def special_rows(dtype):
    rng = np.random.default_rng(5)
    x = rng.random((16, 11)) * 3 - 0.5
    x[0] = 0                         # a zero row
    x[1] = 0
    x[2, :4] = 0                     # zeros in both rows of some pairs
    x[3, 1] = -x[4, 1]               # a_i = -b_i: chi skips, braycurtis sees 0
    x[5, 2] = np.nan                 # NaN coordinates
    x[6, [0, 3]] = np.nan
    x[7] = np.nan
    return x.astype(dtype)


@pytest.mark.parametrize("metric", ALL_METRICS)
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_metrics_follow_their_rules_on_zeros_and_nan(metric, dtype):
    x = special_rows(dtype)
    got = CONDENSED[dtype](x, metric)
    want = ref_condensed(x, metric)
    if dtype == np.float32:
        np.testing.assert_allclose(got, want, rtol=2e-4, atol=2e-5, equal_nan=True)
    else:
        np.testing.assert_allclose(got, want, rtol=1e-11, atol=1e-13, equal_nan=True)
    # The square form holds the same pairs (computed with the smaller row first).
    sq = SQUARE[dtype](x, metric)
    np.testing.assert_array_equal(sq, sq.T)
    np.testing.assert_allclose(lower_triangle(sq), got, rtol=1e-5, atol=1e-6, equal_nan=True)


def test_documented_zero_rules():
    x = np.array([[0.0, 0.0, 0.0], [0.0, 0.0, 0.0], [1.0, np.nan, 2.0]])
    f = _vorq._compute_pairwise_distances_condensed_f64
    assert f(x, "canberra")[0] == 0 and f(x, "clark")[0] == 0
    assert f(x, "braycurtis")[0] == 0 and f(x, "histogram_intersection")[0] == 0
    assert f(x, "cosine")[0] == 0 and f(x, "arccosine")[0] == 0
    assert f(x, "hellinger")[0] == 0


def arccosine_rows(dtype, d):
    """Rows with their exact copies, exact multiples (small integers by 3
    and -5, other rows by 2**-3 and -1, rows (c, ..., c) by any c: angle 0 or
    pi between rows that differ), near duplicates a few thousand units in the
    last place apart in angle, and rows at every other angle."""
    rng = np.random.default_rng(d)
    x = rng.standard_normal((24, d))
    x[6:9] = rng.integers(-9, 10, (3, d))
    x[15:18] = rng.integers(-9, 10, (3, d))
    x[18:21] = rng.uniform(0.01, 9, (3, 1))
    tiny = 3e-4 if dtype == np.float32 else 3e-9
    near = x[:6] * rng.uniform(0.5, 2, (6, 1)) + tiny * rng.standard_normal((6, d))
    ray = np.full((3, d), [[0.05], [2.05], [8.05]])
    x = np.vstack([x, x[:6], 3 * x[6:9], 2.0 ** -3 * x[9:12], -x[12:15], -5 * x[15:18], ray, near,
                   -near[:3]]).astype(dtype)
    return x


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("d", [2, 3, 64, 384])
def test_arccosine_is_accurate_near_zero_and_pi(dtype, d):
    """A row is at exactly 0 from itself and from its copies, an exact
    multiple exactly 0 or pi away, and every angle, however small, good to a
    few units in its own last place (the arc cosine of the similarity put a
    row sqrt(eps) from its copy)."""
    x = arccosine_rows(dtype, d)
    sq = SQUARE[dtype](x, "arccosine")
    np.testing.assert_array_equal(np.diag(sq), 0)
    np.testing.assert_array_equal(lower_triangle(sq), CONDENSED[dtype](x, "arccosine"))
    pi = dtype(np.pi)
    for copy, of, scale in [(24, 0, 1), (30, 6, 3), (33, 9, 2.0 ** -3), (36, 12, -1), (39, 15, -5),
                            (42, 18, 1)]:
        for k in range(3):
            assert sq[copy + k, of + k] == (0 if scale > 0 else pi), (copy + k, scale)
    i, j = np.tril_indices(len(x), -1)
    want = np.array([accurate_angle(x[a], x[b]) for a, b in zip(i, j)])
    eps = np.finfo(dtype).eps
    exact = want < 64 * np.finfo(np.longdouble).eps  # 0 but for the reference's own rounding
    assert (sq[i, j][exact] == 0).all()
    err = np.abs(sq[i, j][~exact] - want[~exact]) / (want[~exact] * eps)
    assert err.max() <= 8, float(err.max())
    # Through a tree: the nearest other row of a copied row is its copy, at 0.
    build = getattr(_vorq, f"build_vp_tree_{'f32' if dtype == np.float32 else 'f64'}")
    ids, dists = build(x, "arccosine").knn(x, x[:6], "arccosine", 1, True)
    np.testing.assert_array_equal(dists, 0)
    np.testing.assert_array_equal(ids[:, 0], np.arange(24, 30))


# Pairs near pi, near 0 below the rows' own rounding, and on the arc cosine
# side, each against the exact angle; then generated pairs of every kind.
ARCCOSINE_PAIRS = [
    (np.float32, [-1.1032397747039795, 0.004057968966662884],
     [13.707985877990723, -0.05042111501097679]),
    (np.float32, [1, 1, 1, 0], [-5, -5, -5, -1e-10]),
    (np.float64, [1, 1, 1, 0], [-5, -5, -5, -1e-23]),
    (np.float64, [-1.2020101411255886, -0.4002473600996896],
     [-3.6060304233767657, -1.2007420802990687]),
    (np.float64, [0.76194619307744, 0.7441129042742405],
     [3.3217185646833047, 9.330474913897813]),
    # Norms near the limits of the norm sums: the sum of the unit rows must
    # neither overflow nor underflow on the way.
    (np.float64, [1.3e154, 0], [1.3e154, 1.3e151]),
    (np.float64, [-1.3e154, 0], [1.3e154, 1.3e151]),
    (np.float64, [1e-155, 0], [1e-155, 1e-156]),
    (np.float32, [1.8e19, 0], [1.8e19, 1.8e16]),
    (np.float32, [1e-19, 0], [-1e-19, 1e-20]),
]


def generated_arccosine_pairs(dtype, d, count=60):
    """Rounded multiples fl(k a) and fl(-k a) (rarely exact multiples), rows
    a small angle from a multiple or from its negative, and random pairs."""
    rng = np.random.default_rng(d)
    pairs = []
    for _ in range(count):
        a = rng.standard_normal(d)
        k = rng.uniform(0.5, 20) * rng.choice([-1, 1])
        tiny = 10.0 ** rng.uniform(-12, -1) * rng.standard_normal(d)
        for b in (k * a, k * a + tiny, rng.standard_normal(d)):
            pairs.append((a.astype(dtype), b.astype(dtype)))
    return pairs


def assert_arccosine_accurate(dtype, pairs):
    """Within 4 units in the last place of the exact angle where
    |similarity| > 0.9 (32 on the arc cosine side, whose rounding the arc
    cosine amplifies), plus 2**-100 absolute for angles below the rows' own
    rounding; exactly 0 or pi for exact multiples and 0 for no other pair."""
    suffix = "f32" if dtype == np.float32 else "f64"
    pi = dtype(np.pi)
    for a, b in pairs:
        x = np.array([a, b], dtype)
        got = SQUARE[dtype](x, "arccosine")[0, 1]
        # The fill, its mirror and the metric object behind the indexes.
        index = _vorq.__dict__[f"build_vp_tree_{suffix}"](x, "arccosine")
        _, through_index = index.knn(x, x, "arccosine", 1, True)
        np.testing.assert_array_equal(through_index[:, 0], [got, got])
        want = accurate_angle(a, b)
        ia, ib = _exact(a), _exact(b)
        if not ia.any() and not ib.any():
            assert got == 0
            continue
        parallel = ia.any() and ib.any() and int(ia @ ia) * int(ib @ ib) == int(ia @ ib) ** 2
        assert got in (0, pi) if parallel else got > 0, (a, b, got, want)
        near = min(want, np.pi - want) < np.arccos(0.9)
        bound = (4 if near else 32) * np.spacing(dtype(want)) + 2.0 ** -100
        assert abs(np.longdouble(got) - want) <= bound, (a, b, got, want)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("d", [0, 2, 3, 8, 64])
def test_arccosine_pairs_against_the_exact_angle(dtype, d):
    """Near pi the sum of the unit rows is the small vector, and projecting
    the difference off it gave 0 for opposite rows; a test of exact
    multiples on rounded products put rows that are not multiples at 0."""
    if d == 0:
        pairs = [(np.array(a, dtype), np.array(b, dtype)) for t, a, b in ARCCOSINE_PAIRS
                 if t == dtype]
    else:
        pairs = generated_arccosine_pairs(dtype, d)
    assert_arccosine_accurate(dtype, pairs)


# Exact multiples whose copies scaled into range round a coordinate among
# the subnormal numbers, so that the copies are not multiples: a small
# positive angle before the test of exact multiples read the rows as given.
_HUGE32 = [float.fromhex("0x1.8p+100"), float.fromhex("0x1.802p-49")]
_HUGE64 = [float.fromhex("0x1.8p+1000"), float.fromhex("0x1.18p-69"), float.fromhex("0x1.2fp+999")]
_UNIT64 = [-float.fromhex("0x1.b78p-1"), 925 * 2.0 ** -1074, float.fromhex("0x1.01p-1")]

# Rows whose norm sums overflow, or underflow to 0 or to subnormal numbers,
# in the element type, at both ends of each range, against rows of every
# magnitude: plausible wrong angles (a right angle, a zero row, a few
# digits) before the rows were measured scaled. Also exact multiples among
# them, rows of normal norm whose products underflow, which passed the
# test of exact multiples, and zero rows, at a right angle from every row
# but a zero row.
MAGNITUDE_PAIRS = [
    (np.float32, _HUGE32, [7 * v for v in _HUGE32]),
    (np.float32, _HUGE32, [-7 * v for v in _HUGE32]),
    (np.float64, _HUGE64, [3 * v for v in _HUGE64]),
    (np.float64, _UNIT64, [3 * 2.0 ** 1000 * v for v in _UNIT64]),
    (np.float32, [0, 0, 0], [0, -0.0, 0]),
    (np.float32, [0, 0, 0], [1e-30, 0, 0]),
    (np.float32, [1e20, 2e20], [1, 1]),
    (np.float32, [1.3e19, 0], [1.3e19, 1e15]),
    (np.float32, [1e30, 1e30], [-1e30, 1.1e30]),
    (np.float32, [3e38, 3e38], [3e38, 2.9e38]),
    (np.float32, [3e38, -1e38], [-3e38, 1.0000001e38]),
    (np.float32, [1e-23, 0], [0, 1]),
    (np.float32, [2.7e-23, 0], [1, 1]),
    (np.float32, [1e-45, 3e-45], [3e38, -1e38]),
    (np.float32, [1e-40, 0], [-1e-40, 1e-45]),
    (np.float32, [1e-30, 2e-30, 3e-30], [-2e-30, -4e-30, -6e-30]),
    (np.float32, [1e25, 3e25, 0, 0], [0, 0, 1e-25, 1e-25]),
    (np.float64, [1e200, 0], [1, 0]),
    (np.float64, [1e200, 0], [-1, 0]),
    (np.float64, [1e300, 1e300, 1e300], [1e300, -1e300, 5e299]),
    (np.float64, [1.7e308, 1.7e308], [1.7e308, 1.6e308]),
    (np.float64, [1.2e154, 0], [-1.2e154, 1e139]),
    (np.float64, [1e300, 3e300], [-2e300, -6e300]),
    (np.float64, [1e-170, 0], [0, 1]),
    (np.float64, [1e-160, 1e-161], [1, 0.2]),
    (np.float64, [5e-324, 1e-323], [1e-323, 5e-324]),
    (np.float64, [5e-324, 1e-323], [1e-323, 2e-323]),
    (np.float64, [5e-324, 0], [1.7e308, 1e300]),
    (np.float64, [2.0 ** -505, 3 * 2.0 ** -569], [1.5 * 2.0 ** -505, 2.0 ** -567]),
    (np.float64, [1e-200, 1e-200], [1e-200, 1.0000000000000002e-200]),
    (np.float64, [1e-300, 0, 1e-300], [0, 0, 0]),
]


def accurate_cosine_distance(a, b):
    """1 - a.b / (|a| |b|) from the exact products; a zero row is 1 from
    every other row and 0 from a zero row."""
    ia, ib = _exact(a), _exact(b)
    na, nb, dot = int(ia @ ia), int(ib @ ib), int(ia @ ib)
    if na == 0 or nb == 0:
        return float(na != nb)
    norms = math.isqrt(na * nb << 240)
    return float(Fraction((norms - (dot << 120)), norms))


# Rows (v, ..., v) against (2, ..., d + 1) with norm sums just above the
# least normal number: their squares are subnormal and rounded, which put
# the angle 31 to 892 units in the last place off.
JUST_ABOVE = [(np.float64, 16, "0x1.0000000000004p-513"), (np.float64, 1024, "0x1.00000000001p-516"),
              (np.float32, 16, "0x1.000008p-65"), (np.float32, 1024, "0x1.0002p-68")]


def two_blobs_and_a_zero_row(dtype):
    rng = np.random.default_rng(0)
    return np.vstack([rng.normal([10, 0, 0], .5, (100, 3)), rng.normal([0, 10, 0], .5, (100, 3)),
                      np.zeros((1, 3))]).astype(dtype)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_cosine_and_arccosine_at_the_ends_of_the_range(dtype):
    pairs = [(np.array(a, dtype), np.array(b, dtype)) for t, a, b in MAGNITUDE_PAIRS if t == dtype]
    just_above = [(np.full(d, float.fromhex(v), dtype), np.arange(2, d + 2, dtype=dtype))
                  for t, d, v in JUST_ABOVE if t == dtype]
    assert_arccosine_accurate(dtype, pairs + just_above)
    suffix = "f32" if dtype == np.float32 else "f64"
    eps = np.finfo(dtype).eps
    # Those rows give the bits of the same rows scaled into [1, 2).
    for a, b in just_above:
        x = np.array([a, b])
        scaled = np.array([a * dtype(2.0 ** -np.frexp(a[0])[1] * 2), b])
        for metric in ("cosine", "arccosine"):
            assert SQUARE[dtype](x, metric)[0, 1] == SQUARE[dtype](scaled, metric)[0, 1]
    for a, b in pairs + just_above:
        x = np.array([a, b], dtype)
        got = SQUARE[dtype](x, "cosine")
        index = _vorq.__dict__[f"build_vp_tree_{suffix}"](x, "cosine")
        _, through_index = index.knn(x, x, "cosine", 2, False)
        np.testing.assert_array_equal(np.sort(through_index, axis=1), np.sort(got, axis=1))
        assert CONDENSED[dtype](x[::-1].copy(), "cosine")[0] == got[0, 1]
        want = accurate_cosine_distance(a, b)
        assert abs(float(got[0, 1]) - want) <= 4 * eps, (a, b, got[0, 1], want)
    # All of them together, padded with zeros: every index and the
    # condensed fill give the square fill's bits.
    x = np.array([np.pad(r, (0, 4 - len(r))) for pair in pairs for r in pair], dtype)
    rows = np.arange(len(x))[:, None]
    for metric in ("cosine", "arccosine"):
        sq = SQUARE[dtype](x, metric)
        np.testing.assert_array_equal(CONDENSED[dtype](x, metric), lower_triangle(sq))
        for kind, kw in (("vp_tree", {}), ("cover_tree", {}), ("linear_scan", {"precompute": 5})):
            index = _vorq.__dict__[f"build_{kind}_{suffix}"](x, metric, **kw)
            ids, d = index.knn(x, x, metric, len(x), False)
            np.testing.assert_array_equal(d, sq[rows, ids], err_msg=f"{metric} {kind}")
    # A zero row, as an empty document of a TF-IDF matrix, joined every
    # cluster at 0; orthogonal to every row, it is noise, as scikit-learn's
    # DBSCAN(metric="cosine") has it.
    x = two_blobs_and_a_zero_row(dtype)
    want = np.repeat([0, 1, -1], [100, 100, 1])
    for kind, kw in (("vp_tree", {}), ("cover_tree", {}), ("linear_scan", {"precompute": 5})):
        index = _vorq.__dict__[f"build_{kind}_{suffix}"](x, "cosine", **kw)
        labels = _vorq.__dict__[f"dbscan_{suffix}"](x, 0.01, 5, "cosine", index=index)
        np.testing.assert_array_equal(labels, want, err_msg=kind)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_arccosine_opposite_rows_are_far_apart_in_searches(dtype):
    """Opposite rows at 0 put two rows pi apart in one DBSCAN cluster and
    broke the triangle inequality the VP tree prunes by."""
    x = np.array([[-1.2577366828918457, 2.5740232467651367],
                  [0.4817979633808136, 0.6435466408729553],
                  [-0.2079266756772995, 0.058287084102630615],
                  [-1.1032397747039795, 0.004057968966662884],
                  [13.707985877990723, -0.05042111501097679]], dtype)
    suffix = "f32" if dtype == np.float32 else "f64"
    index = _vorq.__dict__[f"build_vp_tree_{suffix}"](x, "arccosine", seed=0)
    ids, _ = index.radius_search(x, x[2:3], "arccosine", 0.3, False)
    np.testing.assert_array_equal(ids[0], [2, 3])
    labels = _vorq.__dict__[f"dbscan_{suffix}"](x[3:], 1e-6, 2, "arccosine",
                                                index=_vorq.__dict__[f"build_vp_tree_{suffix}"](
                                                    x[3:], "arccosine"))
    np.testing.assert_array_equal(labels, [-1, -1])


@pytest.mark.parametrize("metric", ALL_METRICS)
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_every_metric_is_symmetric_to_the_bit_in_every_path(metric, dtype):
    """d(a, b) == d(b, a) to the bit: the fill over the reversed rows and a
    search from either side through each index kind give the fill's values
    (a sum that depended on the argument order put one point within eps of
    another and not the reverse)."""
    rng = np.random.default_rng(5)
    x = rng.random((40, 7)) + 0.01
    x[x < 0.1] = 0  # the zero rules of the divergences
    x = x.astype(dtype)
    sq = SQUARE[dtype](x, metric)
    np.testing.assert_array_equal(SQUARE[dtype](x[::-1].copy(), metric)[::-1, ::-1], sq)
    suffix = "f32" if dtype == np.float32 else "f64"
    rows = np.arange(len(x))[:, None]
    for kind, kw in (("vp_tree", {}), ("cover_tree", {}), ("linear_scan", {"precompute": 5})):
        index = _vorq.__dict__[f"build_{kind}_{suffix}"](x, metric, **kw)
        ids, d = index.knn(x, x, metric, len(x), False)
        np.testing.assert_array_equal(d, sq[rows, ids], err_msg=kind)


def test_jensen_shannon_neighbourhoods_at_a_pair_distance_are_mutual():
    x = np.array([[0.1380111547653753, 0.1424734043039113, 0.4982958553102974],
                  [0.1234300820071278, 0.42496856121277765, 0.30311653843663927]])
    eps = SQUARE[np.float64](x, "jensen_shannon")[0, 1]
    index = _vorq.build_vp_tree_f64(x, "jensen_shannon")
    ids, _ = index.radius_search(x, x, "jensen_shannon", eps, False)
    assert [sorted(i) for i in ids] == [[0, 1], [0, 1]]
    labels = _vorq.parallel_dbscan_f64(x, eps, 2, "jensen_shannon", index=index)
    np.testing.assert_array_equal(labels, [0, 0])


def rows_with_nan(dtype):
    """Twelve positive rows (every metric finite and non-zero between them),
    then a copy of row 0 with one NaN, which a metric that skipped the NaN
    would put at a tiny distance from row 0, and an all-NaN row, which one
    would put at 0 (or 1, hellinger) from every row."""
    x = np.random.default_rng(10).uniform(0.1, 2.0, (14, 9))
    x[12] = x[0]
    x[12, 4] = np.nan
    x[13] = np.nan
    return x.astype(dtype)


@pytest.mark.parametrize("metric", ALL_METRICS)
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_a_nan_coordinate_in_either_row_gives_nan(metric, dtype):
    # Nine columns: the vector bodies' full blocks and a scalar tail, with
    # the NaN in a block.
    x = rows_with_nan(dtype)
    finite = x[:12]
    sq, cd = SQUARE[dtype](x, metric), CONDENSED[dtype](x, metric)
    assert np.isnan(sq[12:]).all() and np.isnan(sq[:, 12:]).all()
    np.testing.assert_array_equal(sq[:12, :12], SQUARE[dtype](finite, metric))
    assert np.isnan(cd[66:]).all()  # the pairs of rows 12 and 13
    np.testing.assert_array_equal(cd[:66], CONDENSED[dtype](finite, metric))
    # The NaN at each position of a block and of the tail, in either row.
    for col in range(9):
        y = finite[:2].copy()
        y[col % 2, col] = np.nan
        assert np.isnan(CONDENSED[dtype](y, metric)).all(), col
    # The indexes: the finite rows' neighbours are the finite rows, with the
    # same distances; the NaN rows come last, at NaN, in row order.
    suffix = "f32" if dtype == np.float32 else "f64"
    want_i, want_d = _vorq.__dict__[f"build_linear_scan_{suffix}"](finite, metric).knn(
        finite, finite, metric, 5, True)
    for kind in ("vp_tree", "cover_tree", "linear_scan"):
        for precompute in (None, 3):
            index = _vorq.__dict__[f"build_{kind}_{suffix}"](x, metric, precompute=precompute)
            i, d = index.knn(x, finite, metric, 5, True)
            np.testing.assert_array_equal(i, want_i, err_msg=f"{kind} {precompute}")
            np.testing.assert_array_equal(d, want_d, err_msg=f"{kind} {precompute}")
            i, d = index.knn(x, x, metric, 14, False)
            assert (i[:12, 12:] == [12, 13]).all() and np.isnan(d[:12, 12:]).all(), kind
            assert not np.isnan(d[:12, :12]).any(), kind
            assert (i[12:] == np.arange(14)).all() and np.isnan(d[12:]).all(), kind


# ---- shapes and layouts -------------------------------------------------------------

@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_small_shapes(dtype):
    sq, cd = SQUARE[dtype], CONDENSED[dtype]
    for n, d in [(0, 3), (0, 0)]:
        assert sq(np.zeros((n, d), dtype), "euclidean").shape == (0, 0)
        assert cd(np.zeros((n, d), dtype), "euclidean").shape == (0,)
    one = np.array([[3.0, 4.0]], dtype)
    np.testing.assert_array_equal(sq(one, "euclidean"), [[0]])
    np.testing.assert_array_equal(sq(np.array([[1.0, 0.0]], dtype), "canberra"), [[0]])
    assert cd(one, "euclidean").shape == (0,)
    four = np.array([[0, 0], [3, 4], [6, 8], [9, 12]], dtype)
    np.testing.assert_array_equal(cd(four, "euclidean"), [5, 10, 5, 15, 10, 5])
    np.testing.assert_array_equal(cd(np.zeros((5, 0), dtype), "cosine"), np.zeros(10))
    assert cd(four, "euclidean").dtype == dtype


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("metric", ["euclidean", "cosine", "canberra", "jeffrey"])
def test_any_layout_gives_the_contiguous_result(dtype, metric):
    rng = np.random.default_rng(6)
    base = rng.random((70, 24)).astype(dtype)
    views = [np.asfortranarray(base[:, :9]), base[::2, ::3], base[::-1, ::-2], base[5:40, 3:20]]
    for v in views:
        c = np.ascontiguousarray(v)
        np.testing.assert_array_equal(SQUARE[dtype](v, metric), SQUARE[dtype](c, metric))
        np.testing.assert_array_equal(CONDENSED[dtype](v, metric), CONDENSED[dtype](c, metric))


# Rows of a hundred thousand values: the fills test for a stop every pair or
# two inside a block of partners, and every pair is still written once.
@pytest.mark.parametrize("metric", ["euclidean", "cosine"])
def test_rows_of_many_values(metric):
    x = np.random.default_rng(10).random((11, 100_000))
    want = sd.cdist(x, x, metric)
    np.testing.assert_allclose(_vorq._compute_pairwise_distances_f64(x, metric), want, rtol=1e-12, atol=1e-15)
    np.testing.assert_allclose(_vorq._compute_pairwise_distances_condensed_f64(x, metric), want[np.tril_indices(len(x), -1)],
                               rtol=1e-12, atol=1e-15)


def test_misaligned_input():
    base = np.random.default_rng(7).random((9, 5))
    buf = np.zeros(base.size * 8 + 1, np.uint8)
    mis = buf[1:].view(np.float64).reshape(9, 5)
    mis[...] = base
    assert not mis.flags.aligned
    np.testing.assert_array_equal(_vorq._compute_pairwise_distances_f64(mis, "manhattan"),
                                  _vorq._compute_pairwise_distances_f64(base, "manhattan"))


# ---- threads ---------------------------------------------------------------------------

def test_results_do_not_depend_on_the_thread_count(python_in_subprocess):
    code = """
        import numpy as np, _vorq
        x = np.random.default_rng(8).random((700, 21)).astype(np.float32)
        out = [_vorq._compute_pairwise_distances_condensed_f32(x, m) for m in
               ("euclidean", "cosine", "jensen_shannon")]
        out.append(_vorq._compute_pairwise_distances_f64(x.astype(np.float64), "canberra").ravel())
        import hashlib
        print(hashlib.sha256(b"".join(o.tobytes() for o in out)).hexdigest())
    """
    one = python_in_subprocess(code, OMP_NUM_THREADS=1)
    three = python_in_subprocess(code, OMP_NUM_THREADS=3)
    assert one == three


def test_the_interpreter_lock_is_released_during_the_fill():
    # A second or so of Jensen-Shannon on two threads, hundreds of the
    # interpreter's switch intervals: held throughout, the lock would leave
    # the counting thread next to nothing.
    ratio = counting_thread_ratio("x = np.random.default_rng(9).random((3000, 32))",
                                  '_vorq._compute_pairwise_distances_condensed_f64(x, "jensen_shannon")',
                                  OMP_NUM_THREADS=2)
    assert ratio >= 0.25, ratio
