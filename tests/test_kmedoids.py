"""k-medoids: FasterPAM (plain, seeded, parallel), FastPAM1, PAM SWAP, PAM
BUILD and Alternating over condensed or square dissimilarities."""
import itertools

import numpy as np
import pytest

import _vorq
from conftest import counting_thread_ratio, ctrl_c, run_python

SUFFIXES = {"f32": np.float32, "f64": np.float64, "i32": np.int32, "i64": np.int64}
U64 = np.uint64

# Four objects on a line at 0, 1, 10 and 11.
LINE = np.array([1, 10, 9, 11, 10, 1])
LINE_X = np.array([0, 1, 10, 11])
LINE_D = np.abs(LINE_X[:, None] - LINE_X[None, :])


def fn(name, suffix):
    return getattr(_vorq, f"_{name}_{suffix}")


def meds(*m):
    return np.array(m, dtype=U64)


def condensed(D):
    """Strictly lower triangle row by row: d(1,0), d(2,0), d(2,1), ..."""
    return D[np.tril_indices(len(D), -1)]


def random_problem(seed, n, low=0, high=50, dtype=np.int64):
    rng = np.random.default_rng(seed)
    if np.issubdtype(dtype, np.integer):
        A = rng.integers(low, high, size=(n, n))
    else:
        A = rng.random((n, n))
    D = np.tril(A, -1)
    D = (D + D.T).astype(dtype)
    return D, rng


def nearest_loss(D, m):
    return D[:, m].min(axis=1).sum()


def unpack(result):
    loss, labels, medoids, *counts = result
    return loss, labels, medoids, counts


# (function, extra arguments after meds, meds, expected result)
WORKED = [
    ("fasterpam", (100,), (0, 1), (2, [1, 1, 0, 0], [2, 1], 2, 1)),
    ("fasterpam", (1,), (0, 1), (2, [1, 1, 0, 0], [2, 1], 1, 1)),
    ("pam_swap", (100,), (0, 1), (2, [1, 1, 0, 0], [2, 1], 2, 1)),
    ("pam_swap", (1,), (0, 1), (2, [1, 1, 0, 0], [2, 1], 1, 1)),
    ("pam_swap", (0,), (0, 1), (19, [0, 1, 1, 1], [0, 1], 0, 0)),
    ("fastpam1", (100,), (0, 1), (2, [1, 1, 0, 0], [2, 1], 2, 1)),
    ("fastpam1", (0,), (0, 1), (19, [0, 1, 1, 1], [0, 1], 0, 0)),
    ("fasterpam", (0,), (0, 1), (19, [0, 1, 1, 1], [0, 1], 0, 0)),
    # k = n: every object is a medoid; one pass, no swap.
    ("fasterpam", (5,), (3, 0, 2, 1), (0, [1, 3, 2, 0], [3, 0, 2, 1], 1, 0)),
    ("pam_swap", (5,), (3, 0, 2, 1), (0, [1, 3, 2, 0], [3, 0, 2, 1], 1, 0)),
    ("fastpam1", (5,), (3, 0, 2, 1), (0, [1, 3, 2, 0], [3, 0, 2, 1], 1, 0)),
    # k = 1: the medoid of least distance sum (the given one kept on a tie,
    # objects 1 and 2 both sum to 20), whatever max_iter is.
    ("fasterpam", (0,), (2,), (20, [0, 0, 0, 0], [2], 1, 0)),
    ("fasterpam", (0,), (0,), (20, [0, 0, 0, 0], [1], 1, 1)),
    ("rand_fasterpam", (0, 9), (3,), (20, [0, 0, 0, 0], [1], 1, 1)),
    ("par_fasterpam", (0, 9, 3), (3,), (20, [0, 0, 0, 0], [1], 1, 1)),
    ("pam_swap", (0,), (3,), (20, [0, 0, 0, 0], [1], 1, 1)),
    ("fastpam1", (7,), (2,), (20, [0, 0, 0, 0], [2], 1, 0)),
]


@pytest.mark.parametrize("suffix", SUFFIXES)
@pytest.mark.parametrize("name, extra, start, expected", WORKED)
def test_worked_examples_on_the_line(name, extra, start, expected, suffix):
    dtype = SUFFIXES[suffix]
    got = fn(name, suffix)(LINE.astype(dtype), meds(*start), *extra)
    loss, labels, medoids, counts = unpack(got)
    assert type(loss) is (int if suffix[0] == "i" else float)
    assert loss == expected[0]
    assert labels.dtype == U64 and medoids.dtype == U64
    assert labels.tolist() == expected[1]
    assert medoids.tolist() == expected[2]
    assert counts == list(expected[3:])


@pytest.mark.parametrize("suffix", SUFFIXES)
@pytest.mark.parametrize("k, expected", [
    (1, (20, [0, 0, 0, 0], [1])),
    (2, (2, [0, 0, 1, 1], [1, 2])),
    (3, (1, [2, 0, 1, 1], [1, 2, 0])),
    (4, (0, [2, 0, 1, 3], [1, 2, 0, 3])),
])
def test_pam_build_on_the_line(k, expected, suffix):
    loss, labels, medoids, one = fn("pam_build", suffix)(LINE_D.astype(SUFFIXES[suffix]), k)
    assert (loss, labels.tolist(), medoids.tolist(), one) == (*expected, 1)
    assert type(loss) is (int if suffix[0] == "i" else float)


def test_pam_build_stops_early_and_reads_columns():
    # All zero: no addition helps after the first medoid.
    assert fn("pam_build", "f64")(np.zeros((4, 4)), 3)[2].tolist() == [0]
    # Two groups of coincident objects: two medoids, loss 0.
    D = np.array([[0, 0, 5, 5], [0, 0, 5, 5], [5, 5, 0, 0], [5, 5, 0, 0]], dtype=np.int64)
    loss, labels, medoids, _ = fn("pam_build", "i64")(D, 3)
    assert (loss, labels.tolist(), medoids.tolist()) == (0, [0, 0, 1, 1], [0, 2])
    # Sums run down columns: an asymmetric matrix and its transpose differ;
    # a transposed or reversed view reads the same as its contiguous copy.
    D, _ = random_problem(4, 30, dtype=np.float64)
    A = D + np.random.default_rng(5).random(D.shape)
    np.fill_diagonal(A, 0)
    for view in (A.T, A[::-1, ::-1], np.asfortranarray(A)):
        r = fn("pam_build", "f64")(view, 4)
        c = fn("pam_build", "f64")(np.ascontiguousarray(view), 4)
        assert r[0] == c[0] and r[1].tolist() == c[1].tolist() and r[2].tolist() == c[2].tolist()
    assert fn("pam_build", "f64")(A, 4)[2].tolist() != fn("pam_build", "f64")(A.T, 4)[2].tolist()


def reference_build(D, k):
    """PAM BUILD in NumPy over an integer matrix with a zero diagonal and no
    other zeros (exact sums, no ties at 0): the first medoid has the least
    column sum, each next one the most negative change, the first on ties."""
    sums = D.sum(axis=0)
    medoids = [int(np.argmin(sums))]
    nearest = D[:, medoids[0]].copy()
    while len(medoids) < k:
        change = np.minimum(D - nearest[:, None], 0).sum(axis=0)  # j = i adds -nearest[i]
        m = int(np.argmin(change))
        if change[m] >= 0:
            break
        medoids.append(m)
        nearest = np.minimum(nearest, D[:, m])
    labels = np.argmin(D[:, medoids], axis=1)
    return int(nearest.sum()), labels.tolist(), medoids


# Sides past one block of lines between two stop tests, read in both
# orders of memory, on asymmetric matrices.
@pytest.mark.parametrize("n, layout", [(300, "C"), (300, "F"), (1100, "C"), (1100, "F")])
def test_pam_build_over_several_blocks_of_columns(n, layout):
    rng = np.random.default_rng(n)
    D = rng.integers(1, 1000, (n, n)).astype(np.int64)
    np.fill_diagonal(D, 0)
    got = fn("pam_build", "i64")(np.asarray(D, order=layout), 6)
    assert (got[0], got[1].tolist(), got[2].tolist(), got[3]) == (*reference_build(D, 6), 1)


def test_integer_losses_are_exact_beyond_the_element_range():
    big = np.full(6, 2**31 - 1, dtype=np.int32)
    loss = fn("pam_swap", "i32")(big, meds(0, 1), 5)[0]
    assert loss == 2 * (2**31 - 1)
    D = np.full((3, 3), 2**31 - 1, dtype=np.int32)
    np.fill_diagonal(D, 0)
    assert fn("pam_build", "i32")(D, 1)[0] == 2 * (2**31 - 1)


def brute_force_no_improving_swap(D, medoids, loss):
    k, n = len(medoids), len(D)
    for i, j in itertools.product(range(k), range(n)):
        if j in medoids:
            continue
        m = list(medoids)
        m[i] = j
        assert nearest_loss(D, m) >= loss, f"swap {i} -> {j} improves"


@pytest.mark.parametrize("seed", range(4))
@pytest.mark.parametrize("name", ["fasterpam", "fastpam1", "pam_swap", "rand_fasterpam", "par_fasterpam"])
def test_result_is_a_local_optimum_with_consistent_labels(name, seed):
    n, k = 40, 2 + seed
    D, rng = random_problem(seed, n)
    start = meds(*rng.choice(n, k, replace=False))
    extra = {"rand_fasterpam": (seed,), "par_fasterpam": (seed, 3)}.get(name, ())
    loss, labels, medoids, _ = unpack(fn(name, "i64")(condensed(D), start, 1000, *extra))
    m = medoids.astype(np.int64)
    assert loss == nearest_loss(D, m)
    assert (D[np.arange(n), m[labels.astype(np.int64)]] == D[:, m].min(axis=1)).all()
    brute_force_no_improving_swap(D, list(m), loss)


@pytest.mark.parametrize("seed", range(3))
def test_fastpam1_equals_pam_swap_on_integers(seed):
    D, rng = random_problem(10 + seed, 60, high=1000)
    start = meds(*rng.choice(60, 5, replace=False))
    a = fn("fastpam1", "i64")(condensed(D), start, 1000)
    b = fn("pam_swap", "i64")(condensed(D), start, 1000)
    assert a[0] == b[0] and a[3:] == b[3:]
    assert a[1].tolist() == b[1].tolist() and a[2].tolist() == b[2].tolist()


def same(a, b):
    return a[0] == b[0] and a[3:] == b[3:] and (a[1] == b[1]).all() and (a[2] == b[2]).all()


# Small inputs run their jobs on one thread; from 2048 objects on, several.
@pytest.mark.parametrize("suffix, n", [("i32", 150), ("i64", 150), ("i64", 2500)])
def test_parallel_fasterpam_equals_seeded_fasterpam_on_integers(suffix, n):
    D, rng = random_problem(20, n, high=100, dtype=SUFFIXES[suffix])
    start = meds(*rng.choice(n, 6, replace=False))
    want = fn("rand_fasterpam", suffix)(condensed(D), start, 100, 77)
    for n_cpu in (0, 1, 2, 7, 10**6):
        assert same(fn("par_fasterpam", suffix)(condensed(D), start, 100, 77, n_cpu), want), n_cpu


# A team as large as the pool (the caller among its members), one larger
# than the pool, and more jobs than processors: every one returns, with the
# seeded serial form's result. 8,200 objects give every member a share.
@pytest.mark.parametrize("pool", [2, 8])
def test_par_fasterpam_returns_for_every_team_and_pool_size(pool):
    out = run_python("""
        import numpy as np, _vorq
        n = 8200
        c = np.random.default_rng(5).integers(1, 1000, n * (n - 1) // 2, dtype=np.int32)
        m = np.arange(0, 70, 7, dtype=np.uint64)
        want = _vorq._rand_fasterpam_i32(c, m, 1, 3)
        for n_cpu in (0, 1, 8, 64):
            got = _vorq._par_fasterpam_i32(c, m, 1, 3, n_cpu)
            print(got[0] == want[0] and got[3:] == want[3:] and (got[1] == want[1]).all()
                  and (got[2] == want[2]).all())
    """, OMP_NUM_THREADS=pool)
    assert out.split() == ["True"] * 4


# A call from another Python thread gets the team a call from the main
# thread gets (it once ran several times slower there).
def test_par_fasterpam_from_another_thread_is_as_fast_as_from_the_main_one():
    out = run_python("""
        import threading, time
        import numpy as np, _vorq
        rng = np.random.default_rng(6)
        x = rng.standard_normal((10, 16))[rng.integers(0, 10, 4500)] * 3 + rng.standard_normal((4500, 16))
        c = _vorq._compute_pairwise_distances_condensed_f64(x, "euclidean")
        m = np.arange(0, 200, 10, dtype=np.uint64)
        def timed():
            began = time.perf_counter()
            r = _vorq._par_fasterpam_f64(c, m, 100, 1, 4)
            return time.perf_counter() - began, r
        def in_thread():
            box = []
            t = threading.Thread(target=lambda: box.append(timed()))
            t.start()
            t.join()
            return box[0]
        ratio, results = float("inf"), []
        for attempt in range(2):  # a second try on a busy machine
            main, other = [], []
            for _ in range(2):
                main.append(timed())
                other.append(in_thread())
            results += [r for _, r in main + other]
            ratio = min(ratio, min(t for t, _ in other) / min(t for t, _ in main))
            if ratio < 3:
                break
        first = results[0]
        print(ratio, all(r[0] == first[0] and r[3:] == first[3:] and (r[1] == first[1]).all()
                         and (r[2] == first[2]).all() for r in results))
    """, OMP_NUM_THREADS=4).split()
    assert out[1] == "True"
    assert float(out[0]) < 3, f"{float(out[0]):.1f} times slower from another thread"


def test_seeded_results_repeat_and_depend_on_the_seed():
    D, rng = random_problem(21, 200, dtype=np.float64)
    c, start = condensed(D), meds(*rng.choice(200, 8, replace=False))
    saved = start.tolist()
    big, _ = random_problem(24, 2200, dtype=np.float64)
    a = fn("par_fasterpam", "f64")(condensed(big), meds(0, 1, 2), 100, 5, 3)
    assert same(a, fn("par_fasterpam", "f64")(condensed(big), meds(0, 1, 2), 100, 5, 3))
    for n_cpu in (1, 3):
        a = fn("par_fasterpam", "f64")(c, start, 100, 5, n_cpu)
        assert same(a, fn("par_fasterpam", "f64")(c, start, 100, 5, n_cpu))
    a = fn("rand_fasterpam", "f64")(c, start, 100, 5)
    assert same(a, fn("rand_fasterpam", "f64")(c, start, 100, 5))
    outcomes = {tuple(fn("rand_fasterpam", "f64")(c, start, 1, s)[2]) for s in range(6)}
    assert len(outcomes) > 1
    assert start.tolist() == saved  # the caller's medoid array is never written


def test_par_fasterpam_float_matches_the_seeded_form_closely():
    D, rng = random_problem(22, 120, dtype=np.float64)
    start = meds(*rng.choice(120, 5, replace=False))
    want = fn("rand_fasterpam", "f64")(condensed(D), start, 100, 3)
    got = fn("par_fasterpam", "f64")(condensed(D), start, 100, 3, 4)
    assert got[0] == pytest.approx(want[0], rel=1e-12)
    assert (got[2] == want[2]).all()


def test_float32_sums_in_double():
    D, rng = random_problem(23, 50, dtype=np.float32)
    start = meds(0, 1, 2)
    loss, labels, medoids, _ = unpack(fn("fasterpam", "f32")(condensed(D), start, 100))
    m = medoids.astype(np.int64)
    assert loss == D.astype(np.float64)[np.arange(50), m[labels.astype(np.int64)]].sum()


def test_duplicate_medoids_are_accepted():
    # Object 0 at positions 0 and 2: its record takes the later position.
    loss, labels, medoids, counts = unpack(fn("fasterpam", "f64")(LINE.astype(float), meds(0, 2, 0), 0))
    assert labels.tolist() == [2, 0, 1, 1] and loss == 2.0 and counts == [0, 0]
    loss, labels, medoids, counts = unpack(fn("pam_swap", "f64")(LINE.astype(float), meds(0, 0), 10))
    assert loss == 2.0 and sorted(medoids.tolist()) in ([0, 2], [0, 3], [1, 2], [1, 3])


def test_one_object():
    for name, extra in [("fasterpam", (3,)), ("pam_swap", (3,)), ("fastpam1", (3,)),
                        ("rand_fasterpam", (3, 1)), ("par_fasterpam", (3, 1, 2))]:
        got = fn(name, "f64")(np.zeros(0), meds(0), *extra)
        assert got[0] == 0.0 and got[1].tolist() == [0] and got[2].tolist() == [0] and got[3:] == (1, 0)
    loss, labels, medoids, _ = fn("pam_build", "i64")(np.zeros((1, 1), np.int64), 1)
    assert (loss, labels.tolist(), medoids.tolist()) == (0, [0], [0])


# Alternating, against a NumPy statement of the same iteration.
def alternating_reference(D, m, max_iter):
    m = list(m)

    def assign():
        labels = np.empty(len(D), dtype=np.int64)
        for j in range(len(D)):
            b = 0
            for i in range(1, len(m)):
                if D[m[b], j] > D[m[i], j] or m[i] == j:
                    b = i
            labels[j] = b
        return labels, sum(D[m[labels[j]], j] for j in range(len(D)))

    labels, loss = assign()
    it = 0
    while it < max_iter:
        it += 1
        changed = False
        for c in range(len(m)):
            members = np.flatnonzero(labels == c)
            cost = lambda x: sum(D[x, l] for l in members if l != x)
            best, best_cost = m[c], cost(m[c])
            for j in members:
                if j != m[c] and cost(j) < best_cost:
                    best, best_cost = j, cost(j)
            changed |= best != m[c]
            m[c] = best
        if not changed:
            break
        labels, loss = assign()
    return loss, labels.tolist(), m, it


@pytest.mark.parametrize("seed, max_iter", [(30, 100), (31, 1), (32, 0), (33, 100)])
def test_alternating_matches_reference_also_asymmetric_and_strided(seed, max_iter):
    rng = np.random.default_rng(seed)
    A = rng.integers(0, 30, size=(35, 35)).astype(np.int64)
    np.fill_diagonal(A, 0)
    start = meds(*rng.choice(35, 4, replace=False))
    want = alternating_reference(A, start.astype(np.int64).tolist(), max_iter)
    for view, D in ((A, A), (np.asfortranarray(A), A), (A.T[::-1, ::-1], A.T[::-1, ::-1])):
        got = fn("alternating", "i64")(view, start, max_iter)
        assert (got[0], got[1].tolist(), got[2].tolist(), got[3]) == \
            alternating_reference(D, start.astype(np.int64).tolist(), max_iter)
    assert fn("alternating", "i64")(A, start, max_iter)[0] == want[0]


def test_alternating_edges():
    D = LINE_D.astype(np.float64)
    # k = n distinct: nothing changes, one pass counted.
    assert fn("alternating", "f64")(D, meds(0, 1, 2, 3), 5)[::3] == (0.0, 1)
    # k = 1: the medoid of least total dissimilarity, the current one kept on a tie.
    assert fn("alternating", "f64")(D, meds(2), 5)[2].tolist() == [2]
    assert fn("alternating", "f64")(D, meds(0), 5)[2].tolist() == [1]


# Errors: (call, exception, text fragment).
def _noncontiguous():
    return np.arange(8, dtype=U64)[::2]


ERRORS = [
    (lambda: fn("fasterpam", "f32")(LINE.astype(np.float64), meds(0, 1), 5), TypeError, "argument 'dist'"),
    (lambda: fn("fasterpam", "f64")(LINE_D.astype(np.float64), meds(0, 1), 5), TypeError, "argument 'dist'"),
    (lambda: fn("fasterpam", "f64")(LINE.astype(float), np.array([0, 1]), 5), TypeError, "argument 'meds'"),
    (lambda: fn("fasterpam", "f64")(LINE.astype(float), _noncontiguous()[:2], 5), TypeError,
     "The given array is not contiguous or is misaligned."),
    (lambda: fn("fasterpam", "f64")(np.arange(12.0)[::2], meds(0, 1), 5), TypeError,
     "The given array is not contiguous or is misaligned."),
    (lambda: fn("alternating", "f64")(LINE_D.astype(float), _noncontiguous()[:2], 5), TypeError,
     "The given array is not contiguous or is misaligned."),
    (lambda: fn("fasterpam", "f64")(np.zeros(2), meds(0, 1), 5), ValueError,
     "condensed distance vector length must be n*(n-1)/2 for some integer n"),
    (lambda: fn("pam_swap", "f64")(np.zeros(5), meds(0, 1), 5), ValueError, "n*(n-1)/2"),
    (lambda: fn("fasterpam", "f64")(LINE.astype(float), meds(0, 1), -1), OverflowError, ""),
    (lambda: fn("rand_fasterpam", "f64")(LINE.astype(float), meds(0, 1), 1, 2**64), OverflowError, ""),
    (lambda: fn("par_fasterpam", "f64")(LINE.astype(float), meds(0, 1), 1, 1, "2"), TypeError,
     "argument 'n_cpu'"),
    (lambda: fn("fasterpam", "f64")(LINE.astype(float), meds(), 5), ValueError, "invalid N"),
    (lambda: fn("fastpam1", "i64")(LINE, meds(0, 1, 2, 3, 0), 5), ValueError, "k must be at most N"),
    (lambda: fn("fasterpam", "f64")(np.zeros(0), meds(0, 0), 5), ValueError, "k must be at most N"),
    (lambda: fn("par_fasterpam", "i64")(LINE, meds(0, 4), 5, 1, 2), ValueError, "medoid index 4"),
    (lambda: fn("fasterpam", "i64")(LINE, meds(2**63), 5), ValueError, "out of range"),
    (lambda: fn("alternating", "i64")(LINE_D, meds(0, 9), 5), ValueError, "out of range"),
    (lambda: fn("alternating", "i64")(LINE_D, meds(), 5), ValueError, "invalid N"),
    (lambda: fn("alternating", "i64")(LINE_D[:3], meds(0), 5), ValueError,
     "Dissimilarity matrix is not square"),
    (lambda: fn("pam_build", "i64")(LINE_D[:, :3], 1), ValueError, "Dissimilarity matrix is not square"),
    (lambda: fn("pam_build", "i64")(LINE_D, 0), ValueError, "invalid N"),
    (lambda: fn("pam_build", "i64")(LINE_D, 5), ValueError, "k must be at most N"),
    (lambda: fn("pam_build", "f64")(np.zeros((0, 0)), 1), ValueError, "k must be at most N"),
]


@pytest.mark.parametrize("case", range(len(ERRORS)))
def test_errors_are_raised_before_any_work(case):
    call, exc, text = ERRORS[case]
    with pytest.raises(exc) as info:
        call()
    assert text in str(info.value)


def test_a_strided_view_of_one_medoid_is_accepted():
    one = np.arange(8, dtype=U64)[::2][1:2]
    assert fn("fasterpam", "f64")(LINE.astype(float), one, 0)[2].tolist() == [2]


# Against scikit-learn-extra, when it imports.
def _kmedoids_peer():
    try:
        from sklearn_extra.cluster import KMedoids
    except Exception:  # not installed, or built against another NumPy
        return None
    return KMedoids


@pytest.mark.parametrize("seed, k", [(40, 2), (41, 4), (42, 7)])
def test_pam_and_alternate_match_scikit_learn_extra(seed, k):
    KMedoids = _kmedoids_peer()
    if KMedoids is None:
        pytest.skip("scikit-learn-extra is not importable")
    D, _ = random_problem(seed, 80, dtype=np.float64)
    _, _, build, _ = unpack(fn("pam_build", "f64")(D, k))
    loss, labels, medoids, _ = unpack(fn("pam_swap", "f64")(condensed(D), build, 10000))
    km = KMedoids(k, metric="precomputed", method="pam", init="build", max_iter=10000).fit(D)
    assert km.medoid_indices_.tolist() == medoids.tolist()
    assert km.labels_.tolist() == labels.tolist()
    assert km.inertia_ == pytest.approx(loss, rel=0, abs=1e-12)
    start = meds(*np.random.default_rng(seed).choice(80, k, replace=False))
    loss, labels, medoids, _ = unpack(fn("alternating", "f64")(D, start, 10000))
    km = KMedoids(k, metric="precomputed", method="alternate", init=D[start.astype(np.int64)],
                  max_iter=10000).fit(D)
    assert km.medoid_indices_.tolist() == medoids.tolist()
    assert km.labels_.tolist() == labels.tolist()
    assert km.inertia_ == pytest.approx(loss, rel=0, abs=1e-12)


# Calls that run for many seconds: NaN dissimilarities make every candidate
# a swap and never stop the loop; broadcast zeros give huge square inputs
# without memory.
@pytest.mark.parametrize("call", [
    "_vorq._fasterpam_f64(cn, m, 10**9)",
    "_vorq._par_fasterpam_f64(cn, m, 10**9, 1, 2)",
    "_vorq._pam_swap_f64(c, np.arange(100, dtype=np.uint64), 10**6)",
    "_vorq._alternating_f64(z, np.zeros(1, np.uint64), 10**6)",
    "_vorq._pam_build_f64(z, 2)",
])
def test_ctrl_c_stops_a_long_call(call):
    run = ctrl_c("""
        n = 3000
        x = np.random.default_rng(0).random((n, 2))
        c = _vorq._compute_pairwise_distances_condensed_f64(x, 'euclidean')
        cn = np.full_like(c, np.nan)
        m = np.arange(10, dtype=np.uint64)
        side = int(80_000 * scale ** 0.5)
        z = np.broadcast_to(np.zeros(1), (side, side))
    """, call, "_vorq._fasterpam_f64(c[:3], np.array([0, 1], np.uint64), 5)[3] in (1, 2)")
    assert run.prompt, run
    assert run.after == "True"


# The binding layer's run_holding_lock: the exception a signal handler
# raised is the one the call raises.
@pytest.mark.parametrize("handler, expected", [
    ("", "KeyboardInterrupt"),
    ("signal.signal(signal.SIGINT, lambda *a: (_ for _ in ()).throw(ValueError('mine')))", "ValueError mine"),
])
def test_a_call_holding_the_lock_raises_what_the_handler_raised(handler, expected):
    out = run_python(f"""
        import os, signal, subprocess, time
        import _vorq_testing as t
        {handler}
        assert t.held_spin(0.1) > 0
        subprocess.Popen(["sh", "-c", f"sleep 0.5; kill -INT {{os.getpid()}}"])
        began = time.monotonic()
        try:
            t.held_spin(30.0)
        except BaseException as e:
            # Well before the 30 s the spin takes on its own.
            print(type(e).__name__, e, time.monotonic() - began < 15)
    """)
    assert out.split() == expected.split() + ["True"]


# A long call of each kind releases the interpreter lock: a counting thread
# beside it keeps at least half the speed it had alone just before.
@pytest.mark.parametrize("call", [
    "_vorq._fasterpam_f64(cn, m, 5)",
    "_vorq._par_fasterpam_f64(cn, m, 5, 1, 2)",
    "_vorq._alternating_f32(z32[:20000, :20000], m[:1], 1)",
    "_vorq._pam_build_f64(z[:10000, :10000], 3)",
    "_vorq._silhouette_f64(z[:15000, :15000], lab[:15000], False)",
    "_vorq._par_silhouette_f64(z[:15000, :15000], lab[:15000], 2)",
    "_vorq._fastermsc_f64(cn, m, 5)",
])
def test_a_long_call_leaves_other_threads_running(call):
    setup = """
        cn = np.full(2000 * 1999 // 2, np.nan)
        m = np.arange(10, dtype=np.uint64)
        z = np.broadcast_to(np.ones(1), (20000, 20000))
        z32 = np.broadcast_to(np.ones(1, np.float32), (20000, 20000))
        lab = (np.arange(20000) % 3).astype(np.uint64)"""
    assert counting_thread_ratio(setup, call, OMP_NUM_THREADS=2) >= 0.25


# ---- Silhouettes and the medoid-silhouette optimisers ----

def points_problem(seed, n, d=2):
    """Euclidean distances of random points: general position, zero diagonal."""
    x = np.random.default_rng(seed).random((n, d))
    D = np.sqrt(((x[:, None, :] - x[None, :, :]) ** 2).sum(-1))
    return D, condensed(D)


@pytest.mark.parametrize("seed, n, K", [(50, 40, 2), (51, 60, 5), (52, 25, 24)])
def test_silhouette_matches_scikit_learn(seed, n, K):
    from sklearn.metrics import silhouette_samples, silhouette_score
    D, _ = points_problem(seed, n)
    rng = np.random.default_rng(seed)
    labels = np.concatenate([np.arange(K), rng.integers(0, K, n - K)])
    rng.shuffle(labels)
    score, values = fn("silhouette", "f64")(D, labels.astype(U64), True)
    np.testing.assert_allclose(values, silhouette_samples(D, labels, metric="precomputed"), rtol=0, atol=1e-12)
    assert score == pytest.approx(silhouette_score(D, labels, metric="precomputed"), rel=0, abs=1e-12)
    assert fn("silhouette", "f64")(D, labels.astype(U64), False)[1].shape == (0,)
    # float32 input sums in double: the same bits as the widened matrix.
    D32 = D.astype(np.float32)
    assert fn("silhouette", "f32")(D32, labels.astype(U64), False)[0] == \
        fn("silhouette", "f64")(D32.astype(np.float64), labels.astype(U64), False)[0]
    Di = (D * 1000).astype(np.int32)
    assert fn("silhouette", "i32")(Di, labels.astype(U64), False)[0] == \
        fn("silhouette", "f64")(Di.astype(np.float64), labels.astype(U64), False)[0]
    for n_cpu in (0, 1, 2, 8):
        assert fn("par_silhouette", "f64")(D, labels.astype(U64), n_cpu) == score


def test_silhouette_edges():
    D, _ = points_problem(53, 6)
    sil = fn("silhouette", "f64")
    score, values = sil(np.zeros((0, 0)), meds(), True)
    assert np.isnan(score) and values.shape == (0,)
    assert sil(D[:1, :1], meds(0), True)[0] == 0.0
    # One cluster: 0 here, -1 in the parallel form (it has no one-cluster rule).
    assert sil(D, meds(0, 0, 0, 0, 0, 0), True)[1].tolist() == [0.0] * 6
    assert fn("par_silhouette", "f64")(D, meds(0, 0, 0, 0, 0, 0), 2) == -1.0
    # An absent label is a cluster of mean 0.
    assert sil(D, meds(1, 1, 1, 1, 1, 1), False)[0] == -1.0
    gap = sil(D, meds(0, 0, 0, 2, 2, 2), True)
    assert gap[1].tolist() == [-1.0] * 6
    # Labels far above n give what their order and gaps give.
    for small, large in [((0, 0, 2, 2, 5, 5), (0, 0, 2, 2, 10**15, 10**15)),
                         ((3, 3, 5, 5, 7, 7), (3, 3, 5, 5, 2**63, 2**63)),
                         ((0, 0, 1, 1, 2, 9), (0, 0, 1, 1, 2, 2**40))]:
        a = sil(D, meds(*small), True)
        b = sil(D, meds(*large), True)
        assert a[0] == b[0] and (a[1] == b[1]).all()
        assert fn("par_silhouette", "f64")(D, meds(*large), 3) == b[0]
    # Fewer labels than objects: the leading block.
    lab = meds(0, 1, 0, 1)
    assert sil(D, lab, True)[0] == sil(np.ascontiguousarray(D[:4, :4]), lab, True)[0]
    # Rows are read: an asymmetric matrix and its transpose differ.
    A = D + np.triu(np.ones((6, 6)), 1)
    lab = meds(0, 0, 1, 1, 2, 2)
    assert sil(A, lab, False)[0] != sil(A.T, lab, False)[0]
    assert sil(A.T, lab, False)[0] == sil(np.ascontiguousarray(A.T), lab, False)[0]


def medoid_silhouette_reference(D, m):
    d = np.sort(D[:, m], axis=1)
    d1, d2 = d[:, 0], d[:, 1]
    ratio = np.where(d1 == 0, 0.0, d1 / np.where(d2 == 0, 1, d2))
    return 1 - ratio.mean(), 1 - ratio


def test_medoid_silhouette():
    D, _ = points_problem(54, 30)
    m = meds(3, 17, 8, 25)
    score, values = fn("medoid_silhouette", "f64")(D, m, True)
    want, want_values = medoid_silhouette_reference(D, [3, 17, 8, 25])
    assert score == pytest.approx(want, abs=1e-12)
    np.testing.assert_allclose(values, want_values, rtol=0, atol=1e-12)
    assert fn("medoid_silhouette", "f64")(D, meds(25, 8, 3, 17), False)[0] == score
    assert fn("medoid_silhouette", "f32")(D.astype(np.float32), m, False)[0] == pytest.approx(score, abs=1e-6)
    # k = 1 scores 1 whatever the index; no objects and no medoids: NaN.
    assert fn("medoid_silhouette", "i32")(np.zeros((3, 3), np.int32), meds(99), True)[1].tolist() == [1.0] * 3
    assert np.isnan(fn("medoid_silhouette", "f64")(np.zeros((0, 0)), meds(), False)[0])
    # A duplicated medoid: only objects at distance 0 from it score 1.
    assert fn("medoid_silhouette", "f64")(D, meds(4, 4), False)[0] == pytest.approx(1 / 30)


MSC_ERRORS = [
    (lambda: fn("medoid_silhouette", "f64")(np.zeros((3, 3)), meds(), False), "invalid k, must be over 1 and at most N"),
    (lambda: fn("medoid_silhouette", "f64")(np.zeros((3, 3)), meds(0, 1, 2, 0), False),
     "invalid k, must be over 1 and at most N"),
    (lambda: fn("medoid_silhouette", "f64")(np.zeros((3, 3)), meds(0, 3), False), "out of range"),
    (lambda: fn("silhouette", "f64")(np.zeros((3, 3)), meds(0, 1, 0, 1), False), "4 labels"),
    (lambda: fn("par_silhouette", "i32")(np.zeros((3, 3), np.int32), meds(0, 1, 0, 1), 2), "4 labels"),
    (lambda: fn("silhouette", "f64")(np.zeros((3, 4)), meds(0, 1, 0), False), "Dissimilarity matrix is not square"),
    (lambda: fn("fastmsc", "f64")(LINE.astype(float), meds(), 5), "invalid N"),
    (lambda: fn("fastermsc", "f64")(LINE.astype(float), meds(0, 1, 2, 3, 1), 5), "k must be at most N"),
    (lambda: fn("fastmsc", "f64")(np.zeros(0), meds(0, 1), 5), "out of range"),
    (lambda: fn("pamsil_swap", "f32")(LINE.astype(np.float32), meds(0, 7), 5), "out of range"),
    (lambda: fn("pammedsil_swap", "f64")(np.zeros(0), meds(0, 0), 5), "k must be at most N"),
    (lambda: fn("dynmsc", "f64")(LINE_D.astype(float), meds(), 2, 5), "invalid N"),
    (lambda: fn("dynmsc", "f64")(LINE_D.astype(float), meds(0, 1, 2, 3, 0), 2, 5), "k must be at most N"),
    (lambda: fn("dynmsc", "f64")(LINE_D.astype(float), meds(9), 2, 5), "out of range"),
]


@pytest.mark.parametrize("case", range(len(MSC_ERRORS)))
def test_medoid_silhouette_errors(case):
    call, text = MSC_ERRORS[case]
    with pytest.raises(ValueError) as info:
        call()
    assert text in str(info.value)
    with pytest.raises(TypeError, match="not contiguous"):
        fn("silhouette", "f64")(np.zeros((4, 4)), np.arange(8, dtype=U64)[::2], False)


@pytest.mark.parametrize("suffix", ["f32", "f64"])
@pytest.mark.parametrize("name, start, extra, expected", [
    ("fastmsc", (0, 1), (10,), (0.95, [1, 1, 0, 0], [2, 1], 2, 1)),
    ("fastermsc", (0, 1), (10,), (0.95, [1, 1, 0, 0], [2, 1], 2, 1)),
    ("pammedsil_swap", (0, 1), (10,), (0.95, [1, 1, 0, 0], [2, 1], 2, 1)),
    ("pamsil_swap", (0, 1), (10,), (359 / 399, [1, 1, 0, 0], [2, 1], 2, 1)),
    ("pamsil_swap", (0, 1), (0,), (1 / 38, [0, 1, 1, 1], [0, 1], 0, 0)),
    ("fastmsc", (0, 1), (0,), (1 - (9 / 10 + 10 / 11) / 4, [0, 1, 1, 1], [0, 1], 0, 0)),
    ("fastermsc", (2,), (0,), (20, [0, 0, 0, 0], [2], 1, 0)),
    ("pammedsil_swap", (0,), (3,), (20, [0, 0, 0, 0], [1], 1, 1)),
    ("pamsil_swap", (3,), (3,), (20, [0, 0, 0, 0], [1], 1, 1)),
])
def test_medoid_silhouette_worked_examples(name, start, extra, expected, suffix):
    got = fn(name, suffix)(LINE.astype(SUFFIXES[suffix]), meds(*start), *extra)
    assert got[0] == pytest.approx(expected[0], abs=1e-12)
    assert type(got[0]) is float
    assert (got[1].tolist(), got[2].tolist(), got[3], got[4]) == expected[1:]


@pytest.mark.parametrize("name", ["fastmsc", "fastermsc", "pammedsil_swap", "pamsil_swap"])
def test_medoid_silhouette_small_inputs(name):
    f = fn(name, "f64")
    assert f(np.zeros(0), meds(0), 3)[:1] + f(np.zeros(0), meds(0), 3)[3:] == (0.0, 1, 0)
    if name in ("fastmsc", "fastermsc"):  # two medoids of one object
        got = f(np.zeros(0), meds(0, 0), 3)
        assert (got[0], got[1].tolist(), got[3:]) == (1.0, [1], (1, 0))
    got = f(np.array([3.0]), meds(0, 1), 3)
    assert got[1].tolist() == [0, 1] and got[3:] == (1, 0)


def brute_force_no_better_msc(D, medoids, score):
    k, n = len(medoids), len(D)
    for i, j in itertools.product(range(k), range(n)):
        if j in medoids:
            continue
        m = list(medoids)
        m[i] = j
        assert medoid_silhouette_reference(D, m)[0] <= score + 1e-12, f"swap {i} -> {j} improves"


@pytest.mark.parametrize("seed, k", [(60, 2), (61, 3), (62, 5)])
def test_msc_optimisers_agree_and_reach_local_optima(seed, k):
    D, c = points_problem(seed, 45)
    start = meds(*np.random.default_rng(seed).choice(45, k, replace=False))
    fast = fn("fastmsc", "f64")(c, start, 100)
    exhaustive = fn("pammedsil_swap", "f64")(c, start, 100)
    assert fast[0] == pytest.approx(exhaustive[0], abs=1e-12)
    assert same((0, *fast[1:]), (0, *exhaustive[1:]))
    for got in (fast, fn("fastermsc", "f64")(c, start, 100)):
        m = got[2].astype(np.int64).tolist()
        brute_force_no_better_msc(D, m, got[0])
        if got[3] != got[4]:  # not the stop that reports the loss before the last swap
            assert got[0] == pytest.approx(fn("medoid_silhouette", "f64")(D, got[2], False)[0], abs=1e-12)


@pytest.mark.parametrize("seed, k", [(63, 3), (64, 5)])
def test_dynmsc_at_one_k_is_fastermsc(seed, k):
    D, c = points_problem(seed, 50)
    start = meds(*np.random.default_rng(seed).choice(50, k, replace=False))
    want = fn("fastermsc", "f64")(c, start, 100)
    got = fn("dynmsc", "f64")(D, start, k, 100)
    assert got[0] == want[0] > 0
    assert got[1].tolist() == want[1].tolist() and got[2].tolist() == want[2].tolist()
    assert got[3] == k and got[4].tolist() == [want[0]] and got[5].tolist() == [k]
    assert got[6:] == want[3:]


def test_dynmsc_over_a_range_of_k():
    D, c = points_problem(65, 40)
    start = meds(0, 1, 2, 3, 4)
    score, labels, medoids, k, losses, ks, n_iter, n_swap = fn("dynmsc", "f64")(D, start, 2, 100)
    assert ks.tolist() == [2, 3, 4, 5] and len(losses) == 4
    assert score == losses.max() and k == len(medoids) == 2 + int(losses.argmax())
    assert score == pytest.approx(fn("medoid_silhouette", "f64")(D, medoids, False)[0], abs=1e-12)
    # minimum_k 0: losses from k = 1 (0.0), the k values from 0.
    r = fn("dynmsc", "f64")(D, start, 0, 100)
    assert r[5].tolist() == [0, 1, 2, 3, 4, 5] and r[4][0] == 0.0 and len(r[4]) == 5
    # minimum_k above k_max: k_max alone, no k values.
    r = fn("dynmsc", "f32")(D.astype(np.float32), start, 9, 0)
    assert len(r[4]) == 1 and r[5].tolist() == [] and r[6:] == (0, 0)
    r = fn("dynmsc", "f64")(LINE_D.astype(float), meds(0), 1, 5)
    assert (r[0], r[2].tolist(), r[3], r[4].tolist(), r[6:]) == (20.0, [1], 1, [20.0], (1, 1))


@pytest.mark.parametrize("seed", [70, 71])
def test_pamsil_loss_is_the_silhouette_of_its_labels(seed):
    from sklearn.metrics import silhouette_score
    D, c = points_problem(seed, 18)
    loss, labels, medoids, n_iter, n_swap = fn("pamsil_swap", "f64")(c, meds(0, 1, 2), 20)
    assert len(set(labels.tolist())) == 3
    assert loss == pytest.approx(silhouette_score(D, labels, metric="precomputed"), abs=1e-12)
    assert len(set(medoids.tolist())) == 3


@pytest.mark.parametrize("call", [
    "_vorq._fastermsc_f64(cn, m, 10**9)",
    "_vorq._fastmsc_f64(c, np.arange(100, dtype=np.uint64), 10**9)",
    "_vorq._pamsil_swap_f64(c400, np.arange(5, dtype=np.uint64), 10**9)",
    "_vorq._silhouette_f64(z, lab, False)",
    "_vorq._par_silhouette_f64(z, lab, 2)",
    "_vorq._dynmsc_f64(z[:20000, :20000], np.arange(20, dtype=np.uint64), 2, 10**9)",
])
def test_ctrl_c_stops_a_long_silhouette_call(call):
    run = ctrl_c("""
        n = 3000
        x = np.random.default_rng(0).random((n, 2))
        c = _vorq._compute_pairwise_distances_condensed_f64(x, 'euclidean')
        cn = np.full_like(c, np.nan)
        c400 = _vorq._compute_pairwise_distances_condensed_f64(x[:400], 'euclidean')
        m = np.arange(10, dtype=np.uint64)
        side = int(80_000 * scale ** 0.5)
        z = np.broadcast_to(np.ones(1), (side, side))
        lab = (np.arange(side) % 3).astype(np.uint64)
    """, call)
    assert run.prompt, run
