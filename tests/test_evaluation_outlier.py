"""Outlier-ranking measures: scikit-learn where it computes the same thing,
otherwise NumPy transcriptions written from the measures' definitions
(expected values over the orders inside tie groups), and hand-worked cases."""
import itertools
import math

import numpy as np
import pytest
from sklearn.metrics import (auc, average_precision_score, dcg_score, ndcg_score,
                             precision_recall_curve, roc_auc_score)

import _vorq
from conftest import counting_thread_ratio, ctrl_c

NAN = float("nan")
INF = float("inf")
PAIR_MEASURES = [
    "outlier_auroc", "outlier_adjusted_auroc", "outlier_auprc", "outlier_adjusted_auprc",
    "outlier_prg_auc", "outlier_adjusted_auprgc", "outlier_r_precision",
    "outlier_adjusted_r_precision", "outlier_maximum_f1", "outlier_adjusted_maximum_f1",
    "outlier_average_precision", "outlier_adjusted_average_precision", "outlier_dcg",
    "outlier_ndcg", "outlier_adjusted_dcg",
]
# Return before comparing the lengths when no label is an outlier.
EARLY_RETURN = {"outlier_r_precision", "outlier_adjusted_r_precision", "outlier_ndcg",
                "outlier_adjusted_dcg"}


def call(name, scores, labels, *rest):
    return getattr(_vorq, name)(np.asarray(scores, np.float64), np.asarray(labels, np.uint8), *rest)


def close(a, b, tol=1e-12):
    if math.isnan(b):
        return math.isnan(a)
    return abs(a - b) <= tol * max(1.0, abs(b))


# ---------------------------------------------------------------------------
# NumPy transcriptions.

def groups(scores, labels):
    """(size, outliers) of each group of equal scores, best score first, all
    NaN scores one last group."""
    s = np.asarray(scores, np.float64)
    y = np.asarray(labels) != 0
    finite = ~np.isnan(s)
    out = []
    for v in np.unique(s[finite])[::-1]:
        mask = finite & (s == v)
        out.append((int(mask.sum()), int(y[mask].sum())))
    if (~finite).any():
        out.append((int((~finite).sum()), int(y[~finite].sum())))
    return out


def position_chances(scores, labels):
    """The chance that each rank holds an outlier over random orders inside
    the groups."""
    return np.concatenate([np.full(s, j / s) for s, j in groups(scores, labels)] or [np.zeros(0)])


def curve(scores, labels):
    g = np.array(groups(scores, labels), dtype=np.int64).reshape(-1, 2)
    n, p = int(g[:, 0].sum()), int(g[:, 1].sum())
    if n == 0:
        return np.array([0.0]), np.array([1.0])
    if p == 0:
        return np.array([0.0, 1.0]), np.array([0.0, 0.0])
    c, tp = np.cumsum(g[:, 0]), np.cumsum(g[:, 1])
    return np.r_[0.0, tp / p], np.r_[1.0, tp / c]


def trapezoid(x, y):
    return float(np.sum((y[:-1] + y[1:]) * np.diff(x) * 0.5)) if len(x) >= 2 else 0.0


def prevalence(x, p, n):
    pi = p / n if n else NAN
    return 0.0 if pi >= 1 else (x - pi) / (1 - pi)


def reference(name, scores, labels):
    y = np.asarray(labels) != 0
    n, p = len(y), int(y.sum())
    chance = position_chances(scores, labels)
    discounts = 1.0 / np.log2(np.arange(2, n + 2))
    g = np.array(groups(scores, labels), dtype=np.int64).reshape(-1, 2)
    if name in ("outlier_r_precision", "outlier_adjusted_r_precision"):
        rp = float(np.sum(chance[:p]) / p) if p else 0.0
        return rp if name == "outlier_r_precision" else prevalence(rp, p, n)
    if name in ("outlier_maximum_f1", "outlier_adjusted_maximum_f1"):
        f1 = 0.0
        if p:
            tp, c = np.cumsum(g[:, 1]), np.cumsum(g[:, 0])
            prec, rec = tp / c, tp / p
            ok = (prec > 0) & (rec > 0)
            f1 = float(np.max(2 * prec[ok] * rec[ok] / (prec[ok] + rec[ok]), initial=0.0))
        return f1 if name == "outlier_maximum_f1" else prevalence(f1, p, n)
    if name in ("outlier_prg_auc", "outlier_adjusted_auprgc"):
        r, q = curve(scores, labels)
        keep = (r < 1) & (q < 1)
        area = trapezoid(r[keep] / (1 - r[keep]), q[keep] / (1 - q[keep]))
        return area if name == "outlier_prg_auc" else 2 * (area - 0.5)
    if name in ("outlier_auprc", "outlier_adjusted_auprc"):
        area = trapezoid(*curve(scores, labels))
        return area if name == "outlier_auprc" else prevalence(area, p, n)
    if name in ("outlier_auroc", "outlier_adjusted_auroc"):
        if n == 0:
            a = 0.0
        elif p in (0, n):
            a = 0.5
        else:
            above = np.r_[0, np.cumsum(g[:, 1])[:-1]]
            neg = g[:, 0] - g[:, 1]
            a = float(np.sum(g[:, 1] * neg * 0.5 + above * neg) / ((n - p) * p))
        return a if name == "outlier_auroc" else 2 * a - 1
    if name in ("outlier_average_precision", "outlier_adjusted_average_precision"):
        ap = mean_ap_over_tie_orders(scores, labels)
        return ap if name == "outlier_average_precision" else prevalence(ap, p, n)
    dcg = float(np.sum(chance * discounts))
    if name == "outlier_dcg":
        return dcg
    ideal = float(np.sum(discounts[:p]))
    ndcg = min(1.0, max(0.0, dcg / ideal)) if p else 0.0
    if name == "outlier_ndcg":
        return ndcg
    e = p / n * float(np.sum(discounts)) / ideal if p else 0.0
    return 0.0 if e >= 1 else min((ndcg - e) / (1 - e), 1.0)


def precision_at_k(scores, labels, k):
    return float(np.sum(position_chances(scores, labels)[:k]) / k)


def strict_ap(y):
    """Average precision of labels given in rank order."""
    y = np.asarray(y, bool)
    if not y.any():
        return 0.0
    hits = np.cumsum(y)
    return float(np.mean((hits / np.arange(1, len(y) + 1))[y]))


def mean_ap_over_tie_orders(scores, labels):
    """Average precision averaged over every order inside every tie group
    (enumerated: small inputs only)."""
    s = np.asarray(scores, np.float64)
    y = np.asarray(labels) != 0
    nan = np.isnan(s)
    ranked = sorted(range(len(s)), key=lambda i: (nan[i], 0.0 if nan[i] else -s[i]))
    blocks = []
    for i in ranked:
        if blocks and (s[i] == s[blocks[-1][0]] or (nan[i] and nan[blocks[-1][0]])):
            blocks[-1].append(i)
        else:
            blocks.append([i])
    total, count = 0.0, 0
    for orders in itertools.product(*[itertools.permutations(b) for b in blocks]):
        ranked = [i for block in orders for i in block]
        total += strict_ap(y[ranked])
        count += 1
    return total / count if count else 0.0


# ---------------------------------------------------------------------------
# Worked cases.

S4, L4 = [0.9, 0.8, 0.7, 0.6], [1, 0, 1, 0]
TIE, LTIE = [0.9, 0.5, 0.5, 0.1], [1, 1, 0, 0]
NANS, LNANS = [3.0, NAN, 2.0, NAN], [0, 1, 1, 0]
FLAT, LFLAT = [0.5] * 4, [1, 0, 0, 1]
BLOCKS, LBLOCKS = [1.0] * 20 + [0.0] * 80, [1] * 3 + [0] * 17 + [1] * 7 + [0] * 73
LOG3 = 1 / math.log2(3)

WORKED = [
    ("outlier_auroc", S4, L4, 0.75),
    ("outlier_adjusted_auroc", S4, L4, 0.5),
    ("outlier_auprc", S4, L4, 19 / 24),
    ("outlier_adjusted_auprc", S4, L4, 0.5833333333333333),
    ("outlier_prg_auc", S4, L4, 0.0),
    ("outlier_adjusted_auprgc", S4, L4, -1.0),
    ("outlier_r_precision", S4, L4, 0.5),
    ("outlier_adjusted_r_precision", S4, L4, 0.0),
    ("outlier_maximum_f1", S4, L4, 0.8),
    ("outlier_adjusted_maximum_f1", S4, L4, 0.6),
    ("outlier_average_precision", S4, L4, 5 / 6),
    ("outlier_adjusted_average_precision", S4, L4, 2 / 3),
    ("outlier_dcg", S4, L4, 1.5),
    ("outlier_ndcg", S4, L4, 0.9197207891481876),
    ("outlier_adjusted_dcg", S4, L4, 0.6260502503574239),
    ("outlier_dcg", S4, [0, 1, 0, 1], 1.0616063116448506),
    ("outlier_ndcg", S4, [0, 1, 0, 1], 0.6509209298071326),
    ("outlier_adjusted_dcg", S4, [0, 1, 0, 1], -0.6260502503574239),
    ("outlier_auroc", [5, 4, 3, 2, 1], [0, 1, 0, 1, 0], 0.5),
    ("outlier_auprc", [5, 4, 3, 2, 1], [0, 1, 0, 1, 0], 1 / 3),
    ("outlier_prg_auc", [5, 4, 3, 2, 1], [0, 1, 0, 1, 0], 0.5),
    ("outlier_adjusted_auprgc", [5, 4, 3, 2, 1], [0, 1, 0, 1, 0], 0.0),
    ("outlier_prg_auc", [0.8, 0.7, 0.6, 0.5, 0.4, 0.3], [0, 1, 0, 1, 1, 0], 1.375),
    ("outlier_adjusted_auprgc", [0.8, 0.7, 0.6, 0.5, 0.4, 0.3], [0, 1, 0, 1, 1, 0], 1.75),
    ("outlier_auroc", TIE, LTIE, 0.875),
    ("outlier_r_precision", TIE, LTIE, 0.75),
    ("outlier_maximum_f1", TIE, LTIE, 0.8),
    ("outlier_average_precision", TIE, LTIE, 11 / 12),
    ("outlier_dcg", TIE, LTIE, 1 + (LOG3 + 0.5) / 2),
    ("outlier_average_precision", [0.9, 0.5, 0.5, 0.5, 0.1], [0, 1, 0, 0, 1], 0.38055555555555554),
    ("outlier_auroc", NANS, LNANS, 0.375),
    ("outlier_dcg", NANS, LNANS, 1.0962680326081542),
    ("outlier_auroc", FLAT, LFLAT, 0.5),
    ("outlier_auprc", FLAT, LFLAT, 0.75),
    ("outlier_maximum_f1", FLAT, LFLAT, 2 / 3),
    ("outlier_average_precision", FLAT, LFLAT, 49 / 72),
    ("outlier_adjusted_dcg", FLAT, LFLAT, 0.0),
    # -0.0 and +0.0 tie; label bytes other than 1 are outliers.
    ("outlier_auroc", [-0.0, 0.0, 1.0], [0, 255, 2], 0.75),
    ("outlier_auroc", [INF, 1.0, -INF, NAN], [1, 0, 1, 0], 0.75),
    # Two blocks of ties, 20 ones with 3 of the 10 outliers and 80 zeros: the
    # curve measures take each block as one step (orders inside them give
    # 0.143, 0.264 and 1.17 on average).
    ("outlier_auprc", BLOCKS, LBLOCKS, 0.26),
    ("outlier_maximum_f1", BLOCKS, LBLOCKS, 0.2),
    ("outlier_prg_auc", BLOCKS, LBLOCKS, 0.0),
    ("outlier_auprc", [0.0] * 100, LBLOCKS, 0.55),
]

# Empty input, no outlier (n = 3) and only outliers (n = 3).
DEGENERATE = {
    "outlier_auroc": (0.0, 0.5, 0.5),
    "outlier_adjusted_auroc": (-1.0, 0.0, 0.0),
    "outlier_auprc": (0.0, 0.0, 1.0),
    "outlier_adjusted_auprc": (NAN, 0.0, 0.0),
    "outlier_prg_auc": (0.0, 0.0, 0.0),
    "outlier_adjusted_auprgc": (-1.0, -1.0, -1.0),
    "outlier_r_precision": (0.0, 0.0, 1.0),
    "outlier_adjusted_r_precision": (NAN, 0.0, 0.0),
    "outlier_maximum_f1": (0.0, 0.0, 1.0),
    "outlier_adjusted_maximum_f1": (NAN, 0.0, 0.0),
    "outlier_average_precision": (0.0, 0.0, 1.0),
    "outlier_adjusted_average_precision": (NAN, 0.0, 0.0),
    "outlier_dcg": (0.0, 0.0, 1 + LOG3 + 0.5),
    "outlier_ndcg": (0.0, 0.0, 1.0),
    "outlier_adjusted_dcg": (0.0, 0.0, 0.0),
}


@pytest.mark.parametrize("name, scores, labels, expected", WORKED)
def test_worked_cases(name, scores, labels, expected):
    got = call(name, scores, labels)
    assert type(got) is float
    assert close(got, expected, 1e-15), (got, expected)


@pytest.mark.parametrize("name", PAIR_MEASURES)
def test_empty_and_single_class_inputs(name):
    empty, none, every = DEGENERATE[name]
    assert close(call(name, [], []), empty, 1e-15)
    assert close(call(name, [0.3, 0.1, 0.2], [0, 0, 0]), none, 1e-15)
    assert close(call(name, [0.3, 0.1, 0.2], [1, 7, 1]), every, 1e-15)


@pytest.mark.parametrize("scores, labels, recall, precision", [
    (S4, L4, [0, 0.5, 0.5, 1, 1], [1, 1, 0.5, 2 / 3, 0.5]),
    ([5, 4, 3, 2, 1], [0, 1, 0, 1, 0], [0, 0, 0.5, 0.5, 1, 1], [1, 0, 0.5, 1 / 3, 0.5, 0.4]),
    (TIE, LTIE, [0, 0.5, 1, 1], [1, 1, 2 / 3, 0.5]),
    ([], [], [0.0], [1.0]),
    ([1.0, 2.0], [0, 0], [0.0, 1.0], [0.0, 0.0]),
    (FLAT, LFLAT, [0, 1], [1, 0.5]),
])
def test_pr_curve(scores, labels, recall, precision):
    got = call("outlier_pr_curve", scores, labels)
    assert list(got) == ["recall", "precision"]
    assert all(a.dtype == np.float64 and a.ndim == 1 for a in got.values())
    np.testing.assert_allclose(got["recall"], recall, rtol=1e-15)
    np.testing.assert_allclose(got["precision"], precision, rtol=1e-15)


@pytest.mark.parametrize("scores, labels, expected", [
    (S4, L4, [1.0, 0.5, 2 / 3, 0.5]),
    (TIE, LTIE, [1.0, 0.75, 2 / 3, 0.5]),
    ([0.9, 0.5, 0.5, 0.5, 0.1], [0, 1, 0, 0, 1], [0, 1 / 6, 2 / 9, 1 / 4, 0.4]),
    (FLAT, LFLAT, [0.5] * 4),
])
def test_precision_at_every_k(scores, labels, expected):
    got = [call("outlier_precision_at_k", scores, labels, k) for k in range(1, len(scores) + 1)]
    np.testing.assert_allclose(got, expected, rtol=1e-15, atol=1e-16)


# ---------------------------------------------------------------------------
# Oracles on random data.

def random_case(rng, n, distinct):
    """Scores with many ties (or distinct ones) over a wide range of
    magnitudes and both signs, so that every digit of the sort matters."""
    if distinct:
        scores = rng.standard_normal(n) * 10.0 ** rng.integers(-30, 30, n)
    else:
        scores = rng.integers(-20, 20, n) * 10.0 ** rng.integers(-3, 4, n)
    labels = (rng.random(n) < rng.uniform(0.05, 0.6)).astype(np.uint8)
    labels[rng.integers(n)] = 1
    labels[rng.integers(n)] = 0
    if labels.all() or not labels.any():
        labels[0] ^= 1
    return scores, labels


@pytest.mark.parametrize("n, distinct, seed", [
    (2, False, 1), (7, False, 2), (60, False, 3), (500, True, 4), (5000, False, 5),
    (5000, True, 6), (40_000, False, 7),
])
def test_against_scikit_learn(n, distinct, seed):
    rng = np.random.default_rng(seed)
    s, lab = random_case(rng, n, distinct)
    y = lab != 0
    assert close(_vorq.outlier_auroc(s, lab), roc_auc_score(y, s))
    prec, rec, _ = precision_recall_curve(y, s)
    got = _vorq.outlier_pr_curve(s, lab)
    np.testing.assert_allclose(got["recall"], rec[::-1], rtol=1e-12, atol=1e-15)
    np.testing.assert_allclose(got["precision"], prec[::-1], rtol=1e-12, atol=1e-15)
    assert close(_vorq.outlier_auprc(s, lab), auc(rec, prec))
    f1 = np.where(prec + rec > 0, 2 * prec * rec / np.where(prec + rec > 0, prec + rec, 1), 0)
    assert close(_vorq.outlier_maximum_f1(s, lab), float(f1.max()))
    assert close(_vorq.outlier_ndcg(s, lab), ndcg_score([y], [s]))
    assert close(_vorq.outlier_dcg(s, lab), dcg_score([y], [s]))
    if distinct:
        assert close(_vorq.outlier_average_precision(s, lab), average_precision_score(y, s))


@pytest.mark.parametrize("seed", range(12))
def test_against_transcriptions_with_ties_nan_and_infinities(seed):
    rng = np.random.default_rng(100 + seed)
    n = int(rng.integers(1, 9))
    s = rng.choice([NAN, INF, -INF, 0.0, -0.0, 1.0, 2.0, 2.0, 3.0], n)
    lab = (rng.random(n) < 0.5).astype(np.uint8) * rng.choice([1, 2, 255], n).astype(np.uint8)
    for name in PAIR_MEASURES:
        assert close(call(name, s, lab), reference(name, s, lab)), name
    for k in range(1, n + 1):
        assert close(call("outlier_precision_at_k", s, lab, k), precision_at_k(s, lab, k))


def test_average_precision_is_the_mean_over_orders_inside_tie_groups():
    rng = np.random.default_rng(11)
    for _ in range(30):
        n = int(rng.integers(2, 9))
        s = rng.integers(0, 3, n).astype(np.float64)
        lab = rng.integers(0, 2, n).astype(np.uint8)
        assert close(_vorq.outlier_average_precision(s, lab), mean_ap_over_tie_orders(s, lab))


def mean_over_tie_orders(name, scores, labels, *rest):
    """`name` averaged over every order inside every tie group, each order
    handed over as distinct scores (small inputs only)."""
    s = np.asarray(scores, np.float64)
    blocks = [np.flatnonzero(s == v) for v in np.unique(s)[::-1]]
    values = []
    for orders in itertools.product(*[itertools.permutations(b) for b in blocks]):
        distinct = np.empty(len(s))
        distinct[np.concatenate(orders)] = np.arange(len(s), 0, -1)
        values.append(call(name, distinct, labels, *rest))
    return float(np.mean(values))


# The help's two ways with a block of tied scores: the measures of a ranking
# are the value expected over the orders inside it, those of the
# precision-recall curve take it whole, as one step.
TIE_EXPECTATION = "Tied scores count as one block: the value is the expectation over their orders."
TIED_SCORES, TIED_LABELS = [3, 3, 3, 2, 2, 1, 1, 1], [1, 0, 0, 1, 1, 0, 1, 0]


@pytest.mark.parametrize("name, rest", [(n, ()) for n in PAIR_MEASURES] +
                         [("outlier_precision_at_k", (k,)) for k in (2, 4, 7)])
def test_ties_are_treated_as_the_help_says(name, rest):
    said = TIE_EXPECTATION in " ".join(getattr(_vorq, name).__doc__.split())
    got = call(name, TIED_SCORES, TIED_LABELS, *rest)
    assert close(got, mean_over_tie_orders(name, TIED_SCORES, TIED_LABELS, *rest)) == said, got
    if not said:  # one step per block: the value of the block curve
        assert close(got, reference(name, TIED_SCORES, TIED_LABELS)), got


def test_transcriptions_on_a_large_tied_ranking():
    rng = np.random.default_rng(12)
    s, lab = random_case(rng, 30_000, False)
    s[rng.random(s.size) < 0.01] = NAN
    for name in PAIR_MEASURES:
        if "average_precision" not in name:
            assert close(call(name, s, lab), reference(name, s, lab), 1e-11), name
    for k in (1, 77, 15_000, 30_000):
        assert close(call("outlier_precision_at_k", s, lab, k), precision_at_k(s, lab, k), 1e-11)


def expected_ap(scores, labels):
    """Average precision expected over the orders inside each group, rank by
    rank: rank r of a group of s points with j outliers holds one with chance
    j/s, and then (r-1)(j-1)/(s-1) of the group's others are expected above."""
    g = np.array(groups(scores, labels), dtype=np.int64).reshape(-1, 2)
    total = int(g[:, 1].sum())
    ap, c, p = 0.0, 0, 0
    for s, j in g:
        if j:
            r = np.arange(1, s + 1)
            above = p + 1 + ((r - 1) * (j - 1) / (s - 1) if s > 1 else 0.0)
            ap += float(np.sum(above / (c + r))) * j / s / total
        c, p = c + s, p + j
    return ap


def long_tie_groups():
    """Groups of tied scores (a NaN group among them) several times longer
    than a walk runs between two stop tests: each must still count whole."""
    rng = np.random.default_rng(14)
    s = rng.choice([3.0, 2.0, NAN, -0.0, 0.0, 1.0], 400_000, p=[0.45, 0.2, 0.2, 0.05, 0.05, 0.05])
    return s, (rng.random(s.size) < 0.4).astype(np.uint8)


@pytest.mark.parametrize("name", PAIR_MEASURES)
def test_tie_groups_longer_than_a_poll_block_count_whole(name):
    s, lab = long_tie_groups()
    if "average_precision" in name:
        ap = expected_ap(s, lab)
        want = ap if name == "outlier_average_precision" else prevalence(ap, int(lab.sum()), len(lab))
    else:
        want = reference(name, s, lab)
    assert close(call(name, s, lab), want, 1e-11), name


def test_precision_at_k_inside_a_tie_group_longer_than_a_poll_block():
    s, lab = long_tie_groups()
    for k in (1, 70_000, 179_999, 250_001, 330_000, len(s)):
        assert close(call("outlier_precision_at_k", s, lab, k), precision_at_k(s, lab, k), 1e-11), k


def test_any_stride_is_read_in_index_order():
    rng = np.random.default_rng(13)
    s, lab = random_case(rng, 3000, False)
    base = np.empty(2 * s.size)
    base[::2] = s
    byte_base = np.zeros(3 * lab.size, np.uint8)
    byte_base[::3] = lab
    views = [(s[::-1], lab[::-1]), (base[::2], byte_base[::3]), (base[::2][::-1], lab[::-1].copy())]
    for vs, vl in views:
        for name in ("outlier_auroc", "outlier_average_precision", "outlier_dcg"):
            assert call(name, vs, vl) == call(name, np.ascontiguousarray(vs), np.ascontiguousarray(vl))
    # A misaligned float64 view.
    raw = np.zeros(s.size * 8 + 1, np.uint8)[1:].view(np.float64)
    raw[:] = s
    assert _vorq.outlier_auroc(raw, lab) == _vorq.outlier_auroc(s, lab)


# ---------------------------------------------------------------------------
# Errors.

@pytest.mark.parametrize("scores, labels, argument", [
    (np.zeros(3, np.float32), np.zeros(3, np.uint8), "scores"),
    (np.zeros((3, 1)), np.zeros(3, np.uint8), "scores"),
    ([0.1, 0.2], np.zeros(2, np.uint8), "scores"),
    (np.zeros(3), np.zeros(3, bool), "labels"),
    (np.zeros(3), np.zeros(3, np.int64), "labels"),
    (np.zeros(3), np.zeros(3, np.int8), "labels"),
    (np.zeros(3, np.float32), np.zeros(3, bool), "scores"),
])
def test_wrong_arrays_name_the_argument(scores, labels, argument):
    for name in ("outlier_auroc", "outlier_ndcg"):
        with pytest.raises(TypeError, match=f"argument '{argument}'"):
            getattr(_vorq, name)(scores, labels)


def test_rejected_labels_note_the_wanted_dtype():
    with pytest.raises(TypeError) as e:
        _vorq.outlier_auroc(np.zeros(3), np.zeros(3, bool))
    assert e.value.__notes__ == [
        "expected a 1-D uint8 array; got a bool array: use labels.astype(np.uint8)"]


def test_lengths_are_compared_before_k_and_early_returns_skip_them():
    s, lab = np.array([0.5, 0.4]), np.array([1], np.uint8)
    mismatch = "^scores and labels mismatch: scores has length 2, labels has length 1$"
    for name in PAIR_MEASURES + ["outlier_pr_curve"]:
        with pytest.raises(ValueError, match=mismatch):
            getattr(_vorq, name)(s, lab)
    with pytest.raises(ValueError, match=mismatch):
        _vorq.outlier_precision_at_k(s, lab, 0)
    for name in EARLY_RETURN:
        assert getattr(_vorq, name)(s, np.array([0], np.uint8)) == 0.0
    assert math.isnan(_vorq.outlier_adjusted_r_precision(np.zeros(0), np.array([0], np.uint8)))


def test_precision_at_k_arguments():
    s, lab = np.array([0.5, 0.4, 0.1]), np.array([1, 0, 0], np.uint8)
    for k in (0, 4):
        with pytest.raises(ValueError) as e:
            _vorq.outlier_precision_at_k(s, lab, k)
        assert str(e.value) == f"k out of bounds: got {k}, valid 1 to 3 (the number of scores)"
    with pytest.raises(ValueError) as e:
        _vorq.outlier_precision_at_k(np.zeros(0), np.zeros(0, np.uint8), 1)
    assert str(e.value) == "k out of bounds: got 1, and no k is valid for empty scores"
    with pytest.raises(OverflowError):
        _vorq.outlier_precision_at_k(s, lab, -1)
    with pytest.raises(TypeError, match="argument 'k'"):
        _vorq.outlier_precision_at_k(s, lab, 1.0)
    assert _vorq.outlier_precision_at_k(labels=lab, k=np.int64(3), scores=s) == 1 / 3
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'k'"):
        _vorq.outlier_precision_at_k(s, lab)


def test_signatures():
    assert _vorq.outlier_precision_at_k.__text_signature__ == "(scores, labels, k)"
    for name in PAIR_MEASURES + ["outlier_pr_curve"]:
        assert getattr(_vorq, name).__text_signature__ == "(scores, labels)"
    with pytest.raises(TypeError, match="unexpected keyword argument 'k'"):
        _vorq.outlier_auroc(np.zeros(1), np.zeros(1, np.uint8), k=1)


# ---------------------------------------------------------------------------
# Long calls: Ctrl-C and other Python threads. Scores with many ties, so that
# the group walks are long too.

LONG_RANKING = """
rng, n = np.random.default_rng(0), 48_000_000 * scale
s = rng.integers(0, 10**6, n).astype(np.float64)
lab = (rng.random(n) < 0.1).astype(np.uint8)
"""
LONG_RANKING_CALLS = {
    "outlier_auroc": "_vorq.outlier_auroc(s, lab)",
    "outlier_pr_curve": "_vorq.outlier_pr_curve(s, lab)",
    "outlier_precision_at_k": "_vorq.outlier_precision_at_k(s, lab, n - n // 20)",
    "outlier_adjusted_average_precision": "_vorq.outlier_adjusted_average_precision(s, lab)",
    # The discount sum over every rank.
    "outlier_adjusted_dcg": "_vorq.outlier_adjusted_dcg(s, lab)",
}


@pytest.mark.parametrize("name", list(LONG_RANKING_CALLS))
def test_ctrl_c_stops_a_long_ranking_promptly(name):
    run = ctrl_c(LONG_RANKING, LONG_RANKING_CALLS[name], "_vorq.outlier_auroc(s[:9], lab[:9]) >= 0",
                 delay=0.3)
    assert run.prompt, run
    assert run.after == "True"


def test_other_threads_run_during_a_long_ranking():
    ratio = counting_thread_ratio(LONG_RANKING, LONG_RANKING_CALLS["outlier_adjusted_average_precision"])
    assert ratio >= 0.25

