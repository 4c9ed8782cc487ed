"""External cluster comparison: scikit-learn and SciPy where they compute the
same thing, NumPy transcriptions of the definitions otherwise, and
hand-worked cases."""
import itertools
import math

import numpy as np
import pytest
from scipy.optimize import linear_sum_assignment
from sklearn.metrics import (adjusted_mutual_info_score, adjusted_rand_score,
                             fowlkes_mallows_score, mutual_info_score,
                             normalized_mutual_info_score)
from sklearn.metrics.cluster import contingency_matrix, pair_confusion_matrix

import _vorq
from conftest import counting_thread_ratio, ctrl_c

FUNCTIONS = ["pair_counting", "entropy_measures", "bcubed", "set_matching_purity",
             "pair_sets_index", "maximum_matching_accuracy"]
LN2 = math.log(2)


def call(name, l1, l2, **kw):
    return getattr(_vorq, name)(np.asarray(l1, np.int64), np.asarray(l2, np.int64), **kw)


def close(a, b, tol=1e-12):
    return abs(a - b) <= tol * max(1.0, abs(b))


def random_labels(rng, n, k1, k2):
    """Two related labellings with at least two clusters each, labels
    arbitrary int64 values."""
    l1 = rng.integers(0, k1, n)
    l2 = np.where(rng.random(n) < 0.6, l1 % k2, rng.integers(0, k2, n))
    l1[:2], l2[:2] = [0, 1], [1, 0]
    names1 = rng.integers(-2**62, 2**62, k1)
    names2 = rng.integers(-2**62, 2**62, k2)
    return names1[l1], names2[l2 % k2]


# ---------------------------------------------------------------------------
# Worked cases: (function, labels1, labels2, options, expected subset).

X1, X2 = [0, 0, 1, 1], [0, 1, 0, 1]
Y1, Y2 = [0, 0, 0, 1, 1, 2], [5, 5, 7, 7, 7, 7]
NOISE = [0, 0, 0, 1, 1]

WORKED = [
    ("pair_counting", X1, X2, {}, dict(
        in_both=0, in_first=4, in_second=4, in_none=4, f1=0.0, precision=0.0, recall=0.0,
        fowlkes_mallows=0.0, rand_index=1 / 3, adjusted_rand_index=-0.5, jaccard=0.0, mirkin=8)),
    ("pair_counting", X1, X2, {"self_pairing": True}, dict(
        in_both=4, in_first=4, in_second=4, in_none=4, f1=0.5, precision=0.5, recall=0.5,
        fowlkes_mallows=0.5, rand_index=0.5, adjusted_rand_index=0.0, jaccard=1 / 3, mirkin=8)),
    ("pair_counting", X1, X1, {}, dict(
        in_both=4, in_first=0, in_second=0, in_none=8, f1=1.0, precision=1.0, recall=1.0,
        fowlkes_mallows=1.0, rand_index=1.0, adjusted_rand_index=1.0, jaccard=1.0, mirkin=0)),
    ("pair_counting", NOISE, NOISE, {"noise_label1": 0, "break_noise_clusters": True}, dict(
        in_both=2, in_first=0, in_second=6, in_none=12, precision=0.25, recall=1.0, f1=0.4,
        rand_index=0.7, jaccard=0.25, mirkin=6)),
    ("pair_counting", NOISE, NOISE, {"noise_label1": 0}, dict(
        in_both=8, in_first=0, in_second=0, in_none=12)),
    ("pair_counting", NOISE, NOISE, {"noise_label1": 0, "break_noise_clusters": True,
                                     "self_pairing": True},
     dict(in_both=7, in_first=0, in_second=6, in_none=12)),
    ("pair_counting", NOISE, NOISE, {"noise_label1": 0, "noise_label2": 1,
                                     "break_noise_clusters": True, "self_pairing": True},
     dict(in_both=5, in_first=2, in_second=6, in_none=12)),
    ("pair_counting", [7], [7], {}, dict(
        in_both=0, in_first=0, in_second=0, in_none=0, f1=0.0, precision=0.0, recall=0.0,
        fowlkes_mallows=0.0, rand_index=0.0, adjusted_rand_index=0.0, jaccard=0.0, mirkin=0)),
    ("pair_counting", [7], [7], {"self_pairing": True}, dict(
        in_both=1, in_first=0, in_second=0, in_none=0, f1=1.0, precision=1.0, recall=1.0,
        fowlkes_mallows=1.0, rand_index=1.0, adjusted_rand_index=0.0, jaccard=1.0, mirkin=0)),
    # The order of operations of the adjusted Rand index decides these two.
    ("pair_counting", [3] * 4, [3] * 4, {}, dict(in_both=12, adjusted_rand_index=1.0)),
    ("pair_counting", [3] * 5, [3] * 5, {}, dict(in_both=20, adjusted_rand_index=0.0)),
    ("entropy_measures", X1, X2, {}, dict(
        entropy_first=LN2, entropy_second=LN2, entropy_joint=2 * LN2, mutual_information=0.0,
        variation_of_information=2 * LN2, expected_mutual_information=LN2 / 3,
        conditional_entropy_first=LN2, conditional_entropy_second=LN2, upper_bound_mi=LN2,
        upper_bound_vi=2 * LN2, joint_nmi=0.0, min_nmi=0.0, max_nmi=0.0, arithmetic_nmi=0.0,
        geometric_nmi=0.0, normalized_vi=1.0)),
    ("entropy_measures", X1, X1, {}, dict(
        entropy_first=LN2, entropy_second=LN2, entropy_joint=LN2, mutual_information=LN2,
        variation_of_information=0.0, conditional_entropy_first=0.0,
        conditional_entropy_second=0.0, expected_mutual_information=LN2 / 3, joint_nmi=1.0,
        min_nmi=1.0, max_nmi=1.0, arithmetic_nmi=1.0, geometric_nmi=1.0, normalized_vi=0.0)),
    ("entropy_measures", Y1, Y2, {}, dict(
        entropy_first=1.0114042647, entropy_second=0.6365141683, entropy_joint=1.3296613489,
        mutual_information=0.3182570841, expected_mutual_information=0.2586823355,
        upper_bound_vi=math.log(6), min_nmi=0.5)),
    ("entropy_measures", [0] * 6 + [1] * 2, [0] * 7 + [1], {}, dict(
        expected_mutual_information=0.0800077825, upper_bound_vi=2 * LN2)),
    ("entropy_measures", [4] * 4, X2, {}, dict(
        entropy_first=0.0, mutual_information=0.0, upper_bound_mi=0.0, min_nmi=0.0,
        geometric_nmi=0.0, joint_nmi=0.0, max_nmi=0.0, arithmetic_nmi=0.0, normalized_vi=1.0)),
    ("bcubed", X1, X2, {}, dict(precision=0.0, recall=0.0, f1=0.0)),
    ("bcubed", X1, X2, {"self_pairing": True}, dict(precision=0.5, recall=0.5, f1=0.5)),
    ("bcubed", [1] * 4, [1, 1, 2, 2], {}, dict(precision=1.0, recall=1 / 3, f1=0.5)),
    ("bcubed", [1] * 4, [1, 1, 2, 2], {"self_pairing": True},
     dict(precision=1.0, recall=0.5, f1=2 / 3)),
    ("bcubed", Y1, Y2, {}, dict(precision=4 / 9, recall=0.5, f1=8 / 17)),
    ("bcubed", [0, 1, 2], [0, 1, 2], {}, dict(precision=0.0, recall=0.0, f1=0.0)),
    ("bcubed", [0, 1, 2], [0, 1, 2], {"self_pairing": True}, dict(precision=1.0, recall=1.0, f1=1.0)),
    ("bcubed", [9], [9], {"self_pairing": True}, dict(precision=1.0, recall=1.0, f1=1.0)),
    ("set_matching_purity", X1, X2, {}, dict(purity=0.5, inverse_purity=0.5, f_first=0.5,
                                            f_second=0.5)),
    ("set_matching_purity", [1] * 4, [1, 1, 2, 2], {}, dict(
        purity=0.5, inverse_purity=1.0, f_first=2 / 3, f_second=2 / 3)),
    ("set_matching_purity", Y1, Y2, {}, dict(purity=5 / 6, inverse_purity=2 / 3,
                                            f_first=31 / 45, f_second=32 / 45)),
    ("set_matching_purity", [0, 1, 2], [0, 1, 2], {}, dict(
        purity=1.0, inverse_purity=1.0, f_first=1.0, f_second=1.0)),
    ("pair_sets_index", X1, X2, {}, dict(simplified_psi=0.0, psi=0.0)),
    ("pair_sets_index", X1, X1, {}, dict(simplified_psi=1.0, psi=1.0)),
    ("pair_sets_index", [3] * 3, [4] * 3, {}, dict(simplified_psi=1.0, psi=1.0)),
    ("pair_sets_index", Y1, Y2, {}, dict(simplified_psi=1 / 12, psi=4 / 15)),
    ("pair_sets_index", [0] * 9 + [1], [0] * 10, {}, dict(simplified_psi=0.0, psi=0.8 / 1.9)),
    ("pair_sets_index", [1] * 4, [1, 1, 2, 2], {}, dict(simplified_psi=0.0, psi=0.0)),
    ("pair_sets_index", [0, 1, 2], [0, 1, 2], {}, dict(simplified_psi=1.0, psi=1.0)),
]

MMA = [(X1, X2, 0.5), (X1, X1, 1.0), ([3] * 3, [4] * 3, 1.0), (Y1, Y2, 2 / 3),
       ([0] * 9 + [1], [0] * 10, 0.9), ([1] * 4, [1, 1, 2, 2], 0.5), ([0, 1, 2], [0, 1, 2], 1.0)]

INT_KEYS = {"in_both", "in_first", "in_second", "in_none", "mirkin"}
KEYS = {
    "pair_counting": ["in_both", "in_first", "in_second", "in_none", "f1", "precision", "recall",
                      "fowlkes_mallows", "rand_index", "adjusted_rand_index", "jaccard", "mirkin"],
    "entropy_measures": [
        "entropy_first", "entropy_second", "entropy_joint", "mutual_information",
        "variation_of_information", "expected_mutual_information", "conditional_entropy_first",
        "conditional_entropy_second", "upper_bound_mi", "upper_bound_vi", "joint_nmi", "min_nmi",
        "max_nmi", "arithmetic_nmi", "geometric_nmi", "normalized_vi"],
    "bcubed": ["precision", "recall", "f1"],
    "set_matching_purity": ["purity", "inverse_purity", "f_first", "f_second"],
    "pair_sets_index": ["simplified_psi", "psi"],
}


@pytest.mark.parametrize("name, l1, l2, options, expected", WORKED)
def test_worked_cases(name, l1, l2, options, expected):
    got = call(name, l1, l2, **options)
    assert list(got) == KEYS[name]
    for key, value in got.items():
        assert type(value) is (int if key in INT_KEYS else float), key
    for key, value in expected.items():
        assert close(got[key], value, 1e-9 if "entropy" in name else 1e-14), (key, got[key], value)


@pytest.mark.parametrize("l1, l2, expected", MMA)
def test_maximum_matching_accuracy_worked_cases(l1, l2, expected):
    got = call("maximum_matching_accuracy", l1, l2)
    assert type(got) is float and close(got, expected, 1e-15)


@pytest.mark.parametrize("name", FUNCTIONS)
def test_empty_input_gives_zeros(name):
    got = call(name, [], [])
    values = [got] if isinstance(got, float) else list(got.values())
    assert all(v == 0 for v in values)


def test_labels_only_matter_by_first_occurrence_and_views_are_read_in_order():
    rng = np.random.default_rng(3)
    l1, l2 = random_labels(rng, 300, 5, 4)
    renamed1 = (l1 * 7 + 3) ^ 0x55
    base = np.zeros((2, l2.size), np.int64)
    base[0] = l2[::-1]
    views = [(renamed1, l2), (l1[::-1][::-1].copy(), base[0][::-1]), (l1[::2], l2[::2])]
    for name in FUNCTIONS:
        plain = call(name, l1, l2)
        assert call(name, views[0][0], views[0][1]) == plain
        assert call(name, *views[1]) == plain
        assert call(name, *views[2]) == call(name, l1[::2].copy(), l2[::2].copy())
    assert call("pair_counting", [10, -4, 10], [0, 1, 0]) == call("pair_counting", [0, 1, 0], [0, 1, 0])


def test_options_change_only_the_measures_that_read_them():
    rng = np.random.default_rng(4)
    l1, l2 = random_labels(rng, 200, 4, 3)
    noise1, noise2 = int(l1[0]), int(l2[5])
    combos = [dict(self_pairing=s, break_noise_clusters=b, noise_label1=n1, noise_label2=n2)
              for s, b, n1, n2 in itertools.product([False, True], [False, True],
                                                    [None, noise1], [None, noise2])]
    for name in ["entropy_measures", "set_matching_purity", "pair_sets_index",
                 "maximum_matching_accuracy"]:
        base = call(name, l1, l2)
        assert all(call(name, l1, l2, **c) == base for c in combos), name
    for c in combos:
        assert call("bcubed", l1, l2, **c) == call("bcubed", l1, l2, self_pairing=c["self_pairing"])
    # A noise label that does not occur marks nothing; -1 is an ordinary label.
    assert (call("pair_counting", l1, l2, break_noise_clusters=True, noise_label1=12345)
            == call("pair_counting", l1, l2))
    with_minus = np.where(l1 == noise1, -1, l1)
    broken = call("pair_counting", with_minus, l2, break_noise_clusters=True, noise_label1=-1)
    assert broken == call("pair_counting", l1, l2, break_noise_clusters=True,
                          noise_label1=np.int64(noise1))
    assert broken != call("pair_counting", l1, l2)


# ---------------------------------------------------------------------------
# Oracles on random labellings.

def pair_sets_reference(c):
    """The pair sets index from a contingency matrix, with SciPy's optimum."""
    a, b = c.sum(1), c.sum(0)
    k = max(c.shape)
    sim = c / np.maximum(a[:, None], b[None, :])
    rows, cols = linear_sum_assignment(sim, maximize=True)
    s = float(sim[rows, cols].sum())
    m = min(c.shape)
    sa, sb = np.sort(a)[:m].astype(float), np.sort(b)[:m].astype(float)
    e = float(np.sum(sa * sb / c.sum() / np.maximum(sa, sb)))
    simplified = 0.0 if k - 1 <= 0 or s < 1 else (s - 1) / (k - 1)
    psi = 0.0 if k - e <= 0 or s < e else (s - e) / (k - e)
    return simplified, psi


def bcubed_reference(c, self_pairing):
    s = 0 if self_pairing else 1
    a, b, n = c.sum(1), c.sum(0), c.sum()
    x = np.where(c > s, c, 0).astype(float)
    t = np.where(c > s, (x - s) * x, 0.0)
    with np.errstate(divide="ignore", invalid="ignore"):
        recall = np.sum(np.where(c > s, t / (a[:, None] - s), 0.0)) / n
        precision = np.sum(np.where(c > s, t / (b[None, :] - s), 0.0)) / n
    f1 = 2 * precision * recall / (precision + recall) if precision + recall else 0.0
    return precision, recall, f1


def purity_reference(c):
    a, b, n = c.sum(1), c.sum(0), c.sum()
    f = 2 * c / (a[:, None] + b[None, :])
    return (c.max(1).sum() / n, c.max(0).sum() / n, (f.max(1) * a).sum() / n,
            (f.max(0) * b).sum() / n)


@pytest.mark.parametrize("n, k1, k2, seed", [
    (3, 2, 2, 1), (9, 3, 2, 2), (60, 4, 7, 3), (500, 12, 9, 4), (3000, 40, 25, 5),
    (3000, 400, 150, 8),  # more clusters than points per cell: the sorted count
    (12_000, 30, 30, 6),
])
def test_against_scikit_learn_and_scipy(n, k1, k2, seed):
    rng = np.random.default_rng(seed)
    l1, l2 = random_labels(rng, n, k1, k2)
    pc = call("pair_counting", l1, l2)
    m = pair_confusion_matrix(l1, l2)
    assert (pc["in_both"], pc["in_first"], pc["in_second"], pc["in_none"]) == (
        m[1, 1], m[1, 0], m[0, 1], m[0, 0])
    assert close(pc["adjusted_rand_index"], adjusted_rand_score(l1, l2))
    assert close(pc["fowlkes_mallows"], fowlkes_mallows_score(l1, l2))

    em = call("entropy_measures", l1, l2)
    mi = em["mutual_information"]
    assert close(mi, mutual_info_score(l1, l2))
    for method in ["min", "max", "arithmetic", "geometric"]:
        assert close(em[f"{method}_nmi"], normalized_mutual_info_score(l1, l2, average_method=method))
    emi = em["expected_mutual_information"]
    if n <= 10_000:
        ami = (mi - emi) / ((em["entropy_first"] + em["entropy_second"]) / 2 - emi)
        assert close(ami, adjusted_mutual_info_score(l1, l2), 1e-10)
    else:
        assert emi == 0.0

    c = contingency_matrix(l1, l2)
    rows, cols = linear_sum_assignment(c, maximize=True)
    # The matched count is an exact integer: the accuracy is its quotient by N.
    assert call("maximum_matching_accuracy", l1, l2) == c[rows, cols].sum() / n
    psi = call("pair_sets_index", l1, l2)
    ref = pair_sets_reference(c)
    assert close(psi["simplified_psi"], ref[0]) and close(psi["psi"], ref[1])
    for self_pairing in (False, True):
        got = call("bcubed", l1, l2, self_pairing=self_pairing)
        ref = bcubed_reference(c, self_pairing)
        assert all(close(g, r) for g, r in zip(got.values(), ref))
    got = call("set_matching_purity", l1, l2)
    assert all(close(g, r) for g, r in zip(got.values(), purity_reference(c)))


def shuffled_names(rng, labels):
    names = rng.permutation(int(labels.max()) + 1) * 7 - 2**40
    return names[labels]


def big_cells(table):
    """Labellings whose cells run longer than a walk between two stop tests,
    beside tens of thousands of clusters that regrow the label maps many
    times: few clusters (the dense table) or many (the sorted cell keys)."""
    rng = np.random.default_rng(21)
    n = 240_000
    big = rng.random(n) < 0.75
    l1 = np.where(big, rng.integers(0, 2, n), 2 + np.arange(n))
    l2 = np.where(big, 0, 2 + np.arange(n) // 3)
    if table == "dense":
        l1, l2 = l1 % 500, l2 % 480
    return shuffled_names(rng, l1), shuffled_names(rng, l2)


@pytest.mark.parametrize("table", ["dense", "sparse"])
def test_large_cells_and_many_clusters_match_scikit_learn(table):
    l1, l2 = big_cells(table)
    pc = call("pair_counting", l1, l2)
    m = pair_confusion_matrix(l1, l2)
    assert (pc["in_both"], pc["in_first"], pc["in_second"], pc["in_none"]) == (
        m[1, 1], m[1, 0], m[0, 1], m[0, 0])
    assert close(pc["adjusted_rand_index"], adjusted_rand_score(l1, l2))
    em = call("entropy_measures", l1, l2)
    assert close(em["mutual_information"], mutual_info_score(l1, l2), 1e-11)
    assert close(em["arithmetic_nmi"], normalized_mutual_info_score(l1, l2), 1e-11)


@pytest.mark.parametrize("n", [1200, 6000])
def test_expected_mutual_information_survives_tiny_first_probabilities(n):
    # Balanced halves on both sides: the first hypergeometric probability of
    # every pair lies far below the normal range.
    rng = np.random.default_rng(n)
    l1 = np.repeat([0, 1], n // 2)
    l2 = rng.permutation(l1)
    em = call("entropy_measures", l1, l2)
    mi, emi = em["mutual_information"], em["expected_mutual_information"]
    assert emi > 0
    ami = (mi - emi) / ((em["entropy_first"] + em["entropy_second"]) / 2 - emi)
    assert close(ami, adjusted_mutual_info_score(l1, l2), 1e-10)
    if n == 1200:
        assert 4.1e-4 < emi < 4.3e-4


def test_expected_mutual_information_stops_above_ten_thousand_points():
    l1 = np.arange(10_001) % 3
    l2 = np.arange(10_001) % 4
    assert call("entropy_measures", l1, l2)["expected_mutual_information"] == 0.0
    assert call("entropy_measures", l1[:-1], l2[:-1])["expected_mutual_information"] > 0.0


# ---------------------------------------------------------------------------
# Errors.

@pytest.mark.parametrize("args, kwargs, error, match", [
    ((np.zeros(3), np.zeros(3, np.int64)), {}, TypeError, "argument 'labels1'"),
    ((np.zeros(3, np.int64), np.zeros(3, np.int32)), {}, TypeError, "argument 'labels2'"),
    ((np.zeros(3, np.int64), [0, 1, 2]), {}, TypeError, "argument 'labels2'"),
    ((np.zeros((3, 1), np.int64), np.zeros(3, np.int64)), {}, TypeError, "argument 'labels1'"),
    ((np.zeros(3, bool), np.zeros(3, np.int64)), {}, TypeError, "argument 'labels1'"),
    ((np.zeros(3, np.int64), np.zeros(3, np.int64)), {"self_pairing": 1}, TypeError,
     "argument 'self_pairing'"),
    ((np.zeros(3, np.int64), np.zeros(3, np.int64)), {"self_pairing": None}, TypeError,
     "argument 'self_pairing'"),
    ((np.zeros(3, np.int64), np.zeros(3, np.int64)), {"break_noise_clusters": "yes"}, TypeError,
     "argument 'break_noise_clusters'"),
    ((np.zeros(3, np.int64), np.zeros(3, np.int64)), {"noise_label1": 1.5}, TypeError,
     "argument 'noise_label1'"),
    ((np.zeros(3, np.int64), np.zeros(3, np.int64)), {"noise_label2": "0"}, TypeError,
     "argument 'noise_label2'"),
    ((np.zeros(3, np.int64), np.zeros(3, np.int64)), {"noise_label1": 2**63}, OverflowError, None),
    ((np.zeros(3, np.int64), np.zeros(3, np.int64)), {"noise_label2": -2**63 - 1}, OverflowError,
     None),
    ((np.zeros(3, np.int64), np.zeros(2, np.int64)), {}, ValueError,
     "^label vectors must have equal length$"),
    # Argument errors come before the length check.
    ((np.zeros(3, np.int64), np.zeros(2, np.int64)), {"self_pairing": 0}, TypeError,
     "argument 'self_pairing'"),
    ((np.zeros(3, np.int64),), {}, TypeError, "missing 1 required positional argument: 'labels2'"),
])
@pytest.mark.parametrize("name", FUNCTIONS)
def test_argument_errors(name, args, kwargs, error, match):
    with pytest.raises(error, match=match):
        getattr(_vorq, name)(*args, **kwargs)


def test_signatures_and_keywords():
    for name in FUNCTIONS:
        assert getattr(_vorq, name).__text_signature__ == (
            "(labels1, labels2, self_pairing=False, break_noise_clusters=False, "
            "noise_label1=None, noise_label2=None)")
    got = _vorq.pair_counting(labels2=np.array(NOISE), labels1=np.array(NOISE),
                              self_pairing=np.bool_(True), break_noise_clusters=np.True_,
                              noise_label1=np.int32(0), noise_label2=None)
    assert got["in_both"] == 7


# ---------------------------------------------------------------------------
# Long calls: Ctrl-C and other Python threads.

# Many clusters build the table by sorting the points' cells, few count into
# a dense one (a cheap step per point: many points, one array for both).
MANY_CLUSTERS = """
rng, n = np.random.default_rng(0), 20_000_000 * scale
a = rng.integers(0, 400_000, n); b = rng.integers(0, 400_000, n)
"""
FEW_CLUSTERS = """
a = np.random.default_rng(0).integers(0, 50, 140_000_000 * scale); b = a
"""


@pytest.mark.parametrize("name, setup", [
    ("pair_counting", FEW_CLUSTERS),
    ("pair_counting", MANY_CLUSTERS),
    ("entropy_measures", MANY_CLUSTERS),
    ("bcubed", MANY_CLUSTERS),
    ("set_matching_purity", MANY_CLUSTERS),
])
def test_ctrl_c_stops_a_long_comparison_promptly(name, setup):
    run = ctrl_c(setup, f"_vorq.{name}(a, b)", f"len(_vorq.{name}(a[:9], b[:9])) > 0", delay=0.3)
    assert run.prompt, run
    assert run.after == "True"


def test_other_threads_run_during_a_long_matching():
    ratio = counting_thread_ratio(
        "rng = np.random.default_rng(0); a = rng.integers(0, 1200, 100_000); b = rng.integers(0, 1200, 100_000)",
        "_vorq.maximum_matching_accuracy(a, b)")
    assert ratio >= 0.25

