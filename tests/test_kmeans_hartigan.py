"""MacQueen's online k-means and the two Hartigan-Wong forms: bit-exact
agreement with a plain-Python reference of each algorithm on small-integer
data, the within-cluster sum of squares, comparison with Lloyd, stop rules,
edge cases, layouts, threads and interrupts."""
from fractions import Fraction

import numpy as np
import pytest

import _vorq
from _vorq import KMeansParams
from sklearn.datasets import load_iris

FORMS = ["macqueen", "hartigan_wong", "hartigan_wong_quick"]
DTYPES = [np.float32, np.float64]
UNTOUCHED = 2 ** 64 - 1
FIVE = [[3, 8], [4, 9], [9, 2], [9, 0], [0, 5]]


def fn(form, dtype):
    return getattr(_vorq, f"{form}_{'f32' if dtype == np.float32 else 'f64'}")


def run(form, x, k, **params):
    return fn(form, x.dtype.type)(x, KMeansParams(k, **params))


def blobs(n=600, d=5, k=4, seed=3, dtype=np.float64):
    """Overlapping Gaussian blobs: continuous values, so no distance ties."""
    rng = np.random.default_rng(seed)
    centres = rng.standard_normal((k, d)) * 3.0
    x = centres[rng.integers(0, k, n)] + rng.standard_normal((n, d))
    return x.astype(dtype)


def wcss(x, centres, labels):
    x64, c64 = x.astype(np.float64), centres.astype(np.float64)
    return ((x64 - c64[labels]) ** 2).sum()


def rounding(dtype):
    """Relative slack for values that running sums reach in the element type."""
    return 1e-12 if dtype == np.float64 else 1e-5


def assert_centres_are_means(x, centres, labels, initial=None):
    """Every centre with members is their mean; with `initial` given, every
    centre without members is still its initial one."""
    x64 = x.astype(np.float64)
    slack = rounding(x.dtype.type) * max(1.0, np.abs(x64).max())
    for j in range(centres.shape[0]):
        members = x64[labels == j]
        if len(members):
            np.testing.assert_allclose(centres[j], members.mean(axis=0), rtol=0, atol=slack,
                                       err_msg=f"centre {j}")
        elif initial is not None:
            np.testing.assert_array_equal(centres[j], initial[j], err_msg=f"centre {j}")


def largest_transfer_fall(x, labels, k):
    """The largest fall of the within-cluster sum of squares (in float64, with
    exact means) that moving one point to another cluster would give. A point
    alone in its cluster gains nothing by leaving; an empty cluster takes a
    point at no cost."""
    x64 = x.astype(np.float64)
    counts = np.bincount(labels, minlength=k).astype(np.float64)
    means = np.zeros((k, x.shape[1]))
    np.add.at(means, labels, x64)
    means[counts > 0] /= counts[counts > 0, None]
    dist = ((x64[:, None, :] - means[None]) ** 2).sum(axis=2)
    own = counts[labels]
    leave = np.where(own >= 2, dist[np.arange(len(x)), labels] * own / np.maximum(own - 1, 1), 0.0)
    fall = leave[:, None] - dist * counts / (counts + 1)
    fall[np.arange(len(x)), labels] = -np.inf
    return fall.max()


# ---- a plain-Python reference of the three bodies ------------------------------
#
# Every operation is one scalar operation of the element type T, in the order
# the algorithms define: distances as plain squares added left to right for
# d <= 3 (or, for float64 and 4 <= d < 16, the lane and chain kernels with
# exactly rounded fused multiply-adds), centres as sums times the reciprocal
# count, sums and reciprocal in float64. On small-integer data every sum is exact, so the opening pass does not
# depend on how it is chunked.

def fma(a, b, c):
    return np.float64(float(Fraction(a) * Fraction(b) + Fraction(c)))


def lane_distance(a, b):
    """float64, 4 <= d < 16: four lanes with fused steps, summed (l0+l2)+(l1+l3),
    then a fused scalar tail."""
    d = len(a)
    assert 4 <= d < 16
    lanes, j = [np.float64(0)] * 4, 0
    while j + 4 <= d:
        for lane in range(4):
            diff = a[j + lane] - b[j + lane]
            lanes[lane] = fma(diff, diff, lanes[lane])
        j += 4
    s = (lanes[0] + lanes[2]) + (lanes[1] + lanes[3])
    for u in range(j, d):
        s = fma(a[u] - b[u], a[u] - b[u], s)
    return s


def chain_distance(a, b):
    """The opening pass's table entry for d >= 4: one fused chain from +0."""
    s = np.float64(0)
    for u in range(len(a)):
        s = fma(a[u] - b[u], a[u] - b[u], s)
    return s


class Reference:
    def __init__(self, x, c0, dtype):
        T = self.T = dtype
        self.x = [[T(v) for v in row] for row in x]
        self.c = [[T(v) for v in row] for row in c0]
        self.n, self.k, self.d = len(x), c0.shape[0], c0.shape[1]
        small = self.d <= 3
        if not small:
            assert T is np.float64
        self.D = self.small_distance if small else lane_distance
        table = self.small_distance if small else chain_distance
        # Opening pass: nearest initial centre by a strict scan from centre 0.
        self.labels, self.counts = [], [0] * self.k
        # Running sums in float64 for both element types (float32 rows
        # widen exactly); a centre is rounded to the element type once.
        self.sums = [[np.float64(0)] * self.d for _ in range(self.k)]
        for p in self.x:
            best, best_d = 0, table(p, self.c[0])
            for j in range(1, self.k):
                dj = table(p, self.c[j])
                if best_d > dj:
                    best, best_d = j, dj
            self.labels.append(best)
            self.counts[best] += 1
            self.add(best, p)

    def small_distance(self, a, b):
        s = None
        for u in range(len(a)):
            diff = b[u] - a[u]
            s = diff * diff if s is None else s + diff * diff
        return self.T(0) if s is None else s

    def add(self, j, p):
        self.sums[j] = [s + np.float64(v) for s, v in zip(self.sums[j], p)]

    def subtract(self, j, p):
        self.sums[j] = [s - np.float64(v) for s, v in zip(self.sums[j], p)]

    def recentre(self, j):
        r = np.float64(1) / np.float64(self.counts[j])
        self.c[j] = [self.T(s * r) for s in self.sums[j]]

    def recentre_all(self):
        for j in range(self.k):
            if self.counts[j]:
                self.recentre(j)

    def cost(self):
        total = self.T(0)
        for p, l in zip(self.x, self.labels):
            total = total + self.D(p, self.c[l])
        return total

    def result(self, n_iter):
        return (np.array(self.c, dtype=self.T).reshape(self.k, self.d),
                np.array(self.labels, dtype=np.int64), n_iter, self.cost())


def macqueen_reference(x, c0, dtype, max_iter):
    r = Reference(x, c0, dtype)
    T, it = r.T, 1
    while max_iter >= 2:
        if it == 1:
            r.recentre_all()
        moved = 0
        for i, p in enumerate(r.x):
            a = r.labels[i]
            b, best = 0, r.D(p, r.c[0])
            for j in range(1, r.k):
                dj = r.D(p, r.c[j])
                if best > dj:
                    b, best = j, dj
            if b == a:
                continue
            if r.counts[a] <= 1:
                r.counts[a] = 0
                r.c[a] = [T(0)] * r.d
                r.sums[a] = [np.float64(0)] * r.d
            else:
                r.counts[a] -= 1
                r.subtract(a, p)
                r.recentre(a)
            r.counts[b] += 1
            r.add(b, p)
            r.recentre(b)
            r.labels[i] = b
            moved += 1
        it += 1
        if moved == 0 or it == max_iter:
            break
    return r.result(it)


def hartigan_wong_reference(x, c0, dtype, max_iter):
    r = Reference(x, c0, dtype)
    T, n, k = r.T, r.n, r.k
    join, leave = [T(0)] * k, [T(0)] * k

    def factors(j):
        c = T(r.counts[j])
        join[j] = c / (c + T(1))
        leave[j] = c / (c - T(1)) if r.counts[j] >= 2 else T(1e30)

    def transfer(i, f, t, p):
        r.counts[f] -= 1
        r.subtract(f, p)
        if r.counts[f]:
            r.recentre(f)
        r.counts[t] += 1
        r.add(t, p)
        r.recentre(t)
        r.labels[i], second[i] = t, f
        factors(f)
        factors(t)

    for j in range(k):
        factors(j)
    marks = [UNTOUCHED] * k
    gains, second = [], []
    for p, l in zip(r.x, r.labels):
        gains.append(r.D(p, r.c[l]) * leave[l])
        s, best = l, T(np.inf)
        for j in range(k):
            if j != l and r.D(p, r.c[j]) < best:
                s, best = j, r.D(p, r.c[j])
        second.append(s)

    it = 1
    while max_iter >= 2:
        if it == 1:
            r.recentre_all()
        it += 1
        moved = False  # optimal transfer
        for i, p in enumerate(r.x):
            l1 = r.labels[i]
            if r.counts[l1] == 1:
                continue
            gains[i] = r.D(p, r.c[l1]) * leave[l1]
            l2 = second[i]
            best, target = r.D(p, r.c[l2]) * join[l2], l2
            for j in range(k):
                if j not in (l1, l2) and r.D(p, r.c[j]) * join[j] < best:
                    best, target = r.D(p, r.c[j]) * join[j], j
            if best < gains[i]:
                transfer(i, l1, target, p)
                marks[l1] = marks[target] = i + 1
                gains[i] = best
                moved = True
        if not moved:
            break
        step = 0  # quick transfer
        while True:
            quick_moved = False
            for i, p in enumerate(r.x):
                l1, l2 = r.labels[i], second[i]
                if r.counts[l1] == 1 or (step < marks[l1] and step < marks[l2]):
                    continue
                dd = r.D(p, r.c[l2])
                if dd >= gains[i] / join[l2]:
                    continue
                transfer(i, l1, l2, p)
                marks[l1] = marks[l2] = step + n + 1
                gains[i] = dd * leave[l2]
                quick_moved = True
            if not quick_moved or step + 1 >= max_iter:
                break
            step += 1
        marks = [0] * k
        if it == max_iter:
            break
    return r.result(it)


def quick_reference(x, c0, dtype, max_iter):
    r = Reference(x, c0, dtype)
    T, k = r.T, r.k

    def runner_up(p, own):
        s, best = own, T(np.inf)
        for j in range(k):
            if j != own and best > r.D(p, r.c[j]):
                s, best = j, r.D(p, r.c[j])
        return s

    def leave_cost(dist, count):
        m = T(count)
        return (dist * m) / (m - T(1))

    def join_cost(dist, count):
        m = T(count)
        return (dist * m) / (m + T(1))

    def transfer(i, f, t, p):
        r.counts[f] -= 1
        r.subtract(f, p)
        r.recentre(f)
        r.counts[t] += 1
        r.add(t, p)
        r.recentre(t)
        r.labels[i] = t
        second[i] = runner_up(p, t)

    second = [runner_up(p, l) for p, l in zip(r.x, r.labels)]
    it = 1
    while max_iter >= 2:
        if it == 1:
            r.recentre_all()
        moved = 0
        for i, p in enumerate(r.x):
            l1 = r.labels[i]
            if r.counts[l1] < 2:
                continue
            l2 = second[i]
            a = leave_cost(r.D(p, r.c[l1]), r.counts[l1])
            gain = a - join_cost(r.D(p, r.c[l2]), r.counts[l2])
            if gain > 0:
                transfer(i, l1, l2, p)
                moved += 1
                continue
            best, target = gain, l2
            for j in range(k):
                if j not in (l1, l2):
                    g = a - join_cost(r.D(p, r.c[j]), r.counts[j])
                    if g > best:
                        best, target = g, j
            if target != l1 and best > 0:
                transfer(i, l1, target, p)
                moved += 1
        it += 1
        if moved == 0 or it == max_iter:
            break
    return r.result(it)


REFERENCES = {"macqueen": macqueen_reference, "hartigan_wong": hartigan_wong_reference,
              "hartigan_wong_quick": quick_reference}


def integer_case(seed, n, d, k, start):
    rng = np.random.default_rng(seed)
    x = rng.integers(0, 7, (n, d)).astype(np.float64)
    if start == "rows":        # k distinct data rows
        c0 = x[rng.choice(n, k, replace=False)]
    elif start == "lattice":   # integer centres anywhere: some may start empty
        c0 = rng.integers(0, 7, (k, d)).astype(np.float64)
    else:                      # a repeated centre: the copy starts empty
        c0 = x[rng.choice(n, k, replace=False)]
        c0[-1] = c0[0]
    return x, np.ascontiguousarray(c0)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("seed, n, d, k, start, max_iter", [
    (1, 60, 2, 4, "rows", 300),
    (2, 50, 3, 5, "lattice", 300),
    (3, 40, 1, 3, "repeat", 300),
    (4, 45, 2, 2, "rows", 300),
    (5, 30, 2, 1, "rows", 6),
    (6, 70, 3, 6, "lattice", 3),
    (7, 55, 2, 5, "repeat", 300),
    (8, 25, 2, 3, "rows", 1),
])
def test_matches_the_reference_on_small_integer_data(form, dtype, seed, n, d, k, start, max_iter):
    x, c0 = integer_case(seed, n, d, k, start)
    want = REFERENCES[form](x, c0, dtype, max_iter)
    got = run(form, x.astype(dtype), k, init=c0.astype(dtype), max_iter=max_iter, tol=0.0)
    print("seed", seed)
    np.testing.assert_array_equal(got[1], want[1])
    np.testing.assert_array_equal(got[0], want[0])
    assert got[2] == want[2]
    assert got[3] == float(want[3])
    assert got[4] is None


@pytest.mark.parametrize("form", FORMS)
def test_matches_the_reference_with_lane_distances(form):
    # d = 5 in float64: the sweeps measure with four fused lanes and a fused
    # tail, the opening pass with one fused chain. Centres placed symmetrically
    # about data points make near ties that the two kernels round apart, so
    # MacQueen's first sweep has moves to make.
    rng = np.random.default_rng(56)
    x = rng.integers(0, 5, (48, 5)).astype(np.float64)
    v = rng.standard_normal((3, 5)) * 0.7
    c0 = np.concatenate([x[:3] + v, x[:3] - v])
    want = REFERENCES[form](x, c0, np.float64, 300)
    got = run(form, x, 6, init=c0, max_iter=300, tol=0.0)
    np.testing.assert_array_equal(got[1], want[1])
    np.testing.assert_array_equal(got[0], want[0])
    assert got[2] == want[2] and got[3] == want[3]
    assert got[2] > 2


def test_macqueen_emptied_centre_goes_to_the_origin():
    # Three equal points open in cluster 0 (the tie with the copy of its start
    # goes to the lower index), whose mean rounds just off them; the empty
    # copy, cluster 2, keeps its start on the points, so the sweep moves all
    # three there and cluster 0 loses its last member.
    x = np.array([[3.3], [3.3], [3.3], [5.0]])
    c0 = np.array([[3.3], [5.0], [3.3]])
    assert (3.3 + 3.3 + 3.3) * (1 / 3) != 3.3
    want = macqueen_reference(x, c0, np.float64, 300)
    got = run("macqueen", x, 3, init=c0, max_iter=300, tol=0.0)
    np.testing.assert_array_equal(got[0], want[0])
    np.testing.assert_array_equal(got[1], want[1])
    assert got[2] == want[2] == 3
    np.testing.assert_array_equal(got[1], [2, 2, 2, 1])
    np.testing.assert_array_equal(got[0][:2], [[0.0], [5.0]])


# ---- centres at the means, local optima, Lloyd's cost ------------------------------

def dataset(name, dtype):
    if name == "five":
        x = np.array(FIVE)
    elif name == "iris":
        x = load_iris().data
    elif name == "integers":   # many equal distances
        x = np.random.default_rng(8).integers(0, 7, (300, 2))
    else:
        x = blobs(n=900, d=6, k=5, seed=4)
    return x.astype(dtype)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("x, k, centres, labels, cost", [
    ([[0], [2]], 1, [[1]], [0, 0], 2),
    (FIVE, 3, [[0, 5], [3.5, 8.5], [9, 1]], [1, 1, 2, 2, 0], 3),
])
def test_small_cases_end_at_the_means(form, dtype, x, k, centres, labels, cost):
    # Lloyd's answers. The "first" centres are not means, and the opening
    # labels leave a point or a whole cluster unmoved, so a body that does not
    # take every centre to its mean before the first sweep ends elsewhere.
    out = run(form, np.array(x, dtype=dtype), k, init="first", tol=0.0, max_iter=50)
    np.testing.assert_array_equal(out[0], centres)
    np.testing.assert_array_equal(out[1], labels)
    assert out[3] == cost


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("init, max_iter", [("kmeans++", 300), ("random", 300),
                                            ("first", 2), ("kgeometric++", 4)])
def test_centres_are_the_means_and_value_a_their_sum_of_squares(form, dtype, init, max_iter):
    x = blobs(n=900, d=6, k=5, seed=4, dtype=dtype)
    centres, labels, n_iter, value_a, value_b = run(form, x, 5, init=init, seed=2,
                                                    max_iter=max_iter, tol=0.0)
    assert value_b is None and 2 <= n_iter <= max_iter
    assert centres.dtype == dtype and labels.dtype == np.int64 and labels.max() < 5
    assert_centres_are_means(x, centres, labels)
    assert value_a == pytest.approx(wcss(x, centres, labels), rel=rounding(dtype))


@pytest.mark.parametrize("form", FORMS)
def test_more_centres_than_points_with_fixed_centres(form):
    # MacQueen leaves the two far centres empty, where they stay; both
    # Hartigan-Wong forms fill an empty cluster with any point that costs
    # something where it is.
    x = np.array([[0.0, 0.0], [0.0, 1.0], [5.0, 5.0]])
    c0 = np.array([[0.0, 0.5], [5.0, 5.0], [9.0, 9.0], [-9.0, 0.0]])
    centres, labels, _, value_a, _ = run(form, x, 4, init=c0, tol=0.0)
    assert labels.max() < 4
    assert_centres_are_means(x, centres, labels, initial=c0)
    assert value_a == (0.5 if form == "macqueen" else 0.0)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("form", ["hartigan_wong", "hartigan_wong_quick"])
@pytest.mark.parametrize("name, k, init, seed", [
    ("five", 3, "first", 0),
    ("blobs", 2, "random", 1),
    ("blobs", 2, "kmeans++", 2),
    ("blobs", 7, "random", 3),
    ("iris", 3, "random", 4),
    ("iris", 6, "first", 0),
    ("integers", 4, "random", 5),
])
def test_no_single_transfer_lowers_the_cost(form, dtype, name, k, init, seed):
    x = dataset(name, dtype)
    centres, labels, n_iter, value_a, _ = run(form, x, k, init=init, seed=seed, tol=0.0,
                                              max_iter=1000)
    assert n_iter < 1000
    assert largest_transfer_fall(x, labels, k) <= rounding(dtype) * value_a


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("name, k, init", [("iris", 3, "kmeans++"), ("iris", 2, "random"),
                                           ("blobs", 5, "kmeans++"), ("blobs", 5, "random")])
def test_cost_ends_near_lloyds_from_the_same_start(form, dtype, name, k, init):
    x = dataset(name, dtype)
    for seed in range(3):
        lloyd = run("lloyd", x, k, init=init, seed=seed, tol=0.0, max_iter=1000)
        out = run(form, x, k, init=init, seed=seed, tol=0.0, max_iter=1000)
        print("seed", seed)
        assert out[3] <= lloyd[3] * 1.01


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("form", ["hartigan_wong", "hartigan_wong_quick"])
@pytest.mark.parametrize("seed, d, k", [(1, 2, 6), (2, 7, 10), (3, 20, 4)])
def test_from_a_converged_lloyd_result_the_cost_does_not_rise(form, dtype, seed, d, k):
    x = blobs(n=1500, d=d, k=k, seed=seed, dtype=dtype)
    lloyd = run("lloyd", x, k, init="kmeans++", seed=seed, tol=0.0, max_iter=1000)
    assert lloyd[2] < 1000
    hw = run(form, x, k, init=lloyd[0], tol=0.0, max_iter=1000)
    # float32 costs are summed in different orders, so they differ in the last bits.
    assert hw[3] <= lloyd[3] * (1 + rounding(dtype))


# ---- stop rules and ends -----------------------------------------------------------

@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("max_iter", [0, 1])
def test_max_iter_below_two_returns_the_opening_pass(form, max_iter):
    x = blobs(n=200)
    c0 = x[:3].copy()
    centres, labels, n_iter, value_a, _ = run(form, x, 3, init=c0, max_iter=max_iter)
    dist = ((x[:, None] - c0[None]) ** 2).sum(axis=2)
    assert n_iter == 1
    np.testing.assert_array_equal(labels, dist.argmin(axis=1))
    np.testing.assert_array_equal(centres, c0)
    assert value_a == pytest.approx(dist.min(axis=1).sum(), rel=1e-12)


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("max_iter", [2, 3, 5])
def test_n_iter_never_exceeds_max_iter(form, max_iter):
    x = blobs(n=800, d=3, k=6, seed=5)
    n_iter = run(form, x, 8, init="kmeans++", seed=1, tol=0.0, max_iter=max_iter)[2]
    assert 2 <= n_iter <= max_iter


@pytest.mark.parametrize("seed", [0, 1, 4, 5])
def test_hartigan_wong_with_two_clusters_runs_to_a_local_optimum(seed):
    # Two clusters get no shortcut: iterations go on past the first until an
    # optimal-transfer pass moves nothing, and then no single move pays.
    x = blobs(n=400, d=3, k=3, seed=seed)
    for dtype in DTYPES:
        xt = x.astype(dtype)
        out = run("hartigan_wong", xt, 2, init="random", seed=seed, tol=0.0, max_iter=1000)
        assert 2 < out[2] < 1000
        assert largest_transfer_fall(xt, out[1], 2) <= rounding(dtype) * out[3]


@pytest.mark.parametrize("form", FORMS)
def test_shift_test_and_disabled_tolerances(form):
    x = blobs(n=500, d=2, k=5, seed=6)
    c0 = x[:5].copy()
    free = run(form, x, 5, init=c0, tol=0.0)
    # Any pass passes a huge tol; NaN and negative tol switch the test off.
    assert run(form, x, 5, init=c0, tol=1e6)[2] == 2
    for tol in (np.nan, -1.0):
        out = run(form, x, 5, init=c0, tol=tol)
        assert out[2] == free[2]
        np.testing.assert_array_equal(out[1], free[1])
    # float32: a tol that rounds to 0 is off too.
    x32 = x.astype(np.float32)
    tiny = run(form, x32, 5, init=c0.astype(np.float32), tol=1e-50)
    assert tiny[2] == run(form, x32, 5, init=c0.astype(np.float32), tol=0.0)[2]


def test_single_cluster():
    x = blobs(n=120, d=3, seed=7)
    mean = x.mean(axis=0)
    # MacQueen: nothing moves, so one sweep ends the run, at the mean.
    c, l, n_iter, *_ = run("macqueen", x, 1, init="first", tol=0.0)
    assert n_iter == 2 and (l == 0).all()
    np.testing.assert_allclose(c[0], mean, rtol=1e-13)
    # Hartigan-Wong: every pass self-transfers the points off the centre, so
    # without tol it runs to max_iter, at the mean.
    c, l, n_iter, value_a, _ = run("hartigan_wong", x, 1, init="first", tol=0.0, max_iter=7)
    assert (l == 0).all() and n_iter == 7
    np.testing.assert_allclose(c[0], mean, rtol=1e-13)
    assert value_a == pytest.approx(((x - mean) ** 2).sum(), rel=1e-12)
    # Quick form: every pass self-transfers, so without tol it runs to max_iter.
    c, l, n_iter, *_ = run("hartigan_wong_quick", x, 1, init="first", tol=0.0, max_iter=7)
    assert (l == 0).all() and n_iter == 7
    np.testing.assert_allclose(c[0], mean, rtol=1e-13)


@pytest.mark.parametrize("form", FORMS)
def test_zero_columns_and_zero_rows(form):
    c, l, n_iter, value_a, _ = run(form, np.empty((9, 0)), 3, init="first")
    assert c.shape == (3, 0) and (l == 0).all() and n_iter == 2 and value_a == 0.0
    c0 = np.arange(6.0).reshape(3, 2)
    c, l, n_iter, value_a, _ = run(form, np.empty((0, 2)), 3, init=c0)
    assert l.shape == (0,) and value_a == 0.0 and n_iter == 2
    np.testing.assert_array_equal(c, c0)


@pytest.mark.exhausts_memory
@pytest.mark.parametrize("form", FORMS)
def test_sizes_beyond_memory_raise_memory_error(form):
    # Zero columns keep the inputs empty; n * k = 2^65 does not fit a word.
    with pytest.raises(MemoryError):
        run(form, np.empty((2 ** 44, 0)), 2 ** 21, init=np.empty((2 ** 21, 0)))


# ---- layouts, threads, determinism -----------------------------------------------

@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("form", FORMS)
def test_layouts_give_identical_results(form, dtype):
    x = blobs(n=300, d=9, dtype=dtype)
    c0 = x[:5].copy()
    base = run(form, x, 5, init=c0, tol=0.0)
    big = np.zeros((600, 20), dtype=dtype)
    big[::2, 1:19:2] = x
    for view in (np.asfortranarray(x), big[::2, 1:19:2], np.flip(np.flip(x, 0).copy(), 0)):
        out = run(form, view, 5, init=c0, tol=0.0)
        for a, b in zip(base, out):
            np.testing.assert_array_equal(a, b)


def test_results_do_not_depend_on_the_thread_count(python_in_subprocess):
    # Integer data: the opening pass's sums are exact in any chunking, and the
    # transfer passes decide point by point (the second set is wide enough
    # for the pool to measure the distances of coming points ahead), so every
    # thread count gives the same bits.
    code = """
        import numpy as np, _vorq
        rng = np.random.default_rng(4)
        sets = [(rng.integers(0, 9, (3001, 6)).astype(np.float64), 7),
                (rng.integers(0, 5, (500, 17)).astype(np.float64), 61)]
        for form in ("macqueen", "hartigan_wong", "hartigan_wong_quick"):
            for dtype, suffix in ((np.float32, "f32"), (np.float64, "f64")):
                for init in ("kmeans++", "random"):
                    for x, k in sets:
                        c, l, n_iter, a, _ = getattr(_vorq, form + "_" + suffix)(
                            x.astype(dtype), _vorq.KMeansParams(k, init=init, seed=3, tol=0.0))
                        print(form, c.tobytes().hex(), l.tobytes().hex(), n_iter, repr(a))
    """
    outs = {t: python_in_subprocess(code, OMP_NUM_THREADS=t) for t in (1, 3, 8)}
    assert outs[1] == outs[3] == outs[8]


# ---- entry errors and interrupts -----------------------------------------------------

@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("data, params, error, message", [
    (np.zeros((5, 2)), KMeansParams(0), ValueError, None),
    (np.zeros((5, 2)), KMeansParams(6, init="kmeans++"), ValueError, None),
    (np.zeros((5, 2), dtype=np.float32), KMeansParams(2), TypeError, "^argument 'data': "),
    (np.zeros((5, 2)), {"k": 2}, TypeError, "^argument 'params': "),
    (np.zeros((5, 2)), KMeansParams(2, init=np.zeros((3, 2))), ValueError, r"^init array must"),
])
def test_entry_errors(form, data, params, error, message):
    with pytest.raises(error, match=message):
        getattr(_vorq, f"{form}_f64")(data, params)


def test_signatures_and_registration():
    for form in FORMS:
        for suffix in ("f32", "f64"):
            f = getattr(_vorq, f"{form}_{suffix}")
            assert f.__text_signature__ == "(data, params)"
            assert f"{form}_{suffix}" in _vorq.__all__
