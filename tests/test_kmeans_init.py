"""Centre seeding: random, first, k-means++ and k-geometric++ on dense and
CSR data, and the seedings that also leave nearest-centre state."""
import numpy as np
import pytest
import scipy.sparse as sp
from scipy.stats import chi2

import _vorq_testing as t

KINDS = ["random", "first", "kmeans++", "kgeometric++"]


def blobs(n=300, d=3, seed=1):
    rng = np.random.default_rng(seed)
    return rng.standard_normal((n, d)) + rng.integers(0, 4, (n, 1)) * 5.0


@pytest.mark.parametrize("kind", KINDS)
def test_centres_are_distinct_data_rows_and_reproducible(kind):
    x = blobs()
    c = t.seed_f64(x, kind, 7, 11)
    assert c.shape == (7, 3)
    rows = [np.flatnonzero((x == ci).all(axis=1)) for ci in c]
    assert all(len(r) >= 1 for r in rows)
    assert len({r[0] for r in rows}) == 7
    np.testing.assert_array_equal(c, t.seed_f64(x, kind, 7, 11))
    if kind == "first":
        np.testing.assert_array_equal(c, x[:7])


def test_random_takes_a_permutation_at_k_equals_n_and_nothing_at_k_zero():
    x = blobs(n=20)
    c = t.seed_f64(x, "random", 20, 5)
    assert sorted(map(tuple, c)) == sorted(map(tuple, x))
    assert t.seed_f64(x, "random", 0, 5).shape == (0, 3)


@pytest.mark.parametrize("kind", ["kmeans++", "kgeometric++"])
def test_two_points_second_centre_is_the_other(kind):
    x = np.array([[0.0, 0.0], [3.0, 4.0]])
    for seed in range(20):
        c = t.seed_f64(x, kind, 2, seed)
        assert sorted(map(tuple, c)) == [(0.0, 0.0), (3.0, 4.0)]


@pytest.mark.parametrize("kind, power", [("kmeans++", 2), ("kgeometric++", 1)])
def test_second_centre_follows_the_weight_law(kind, power):
    # Averaged over the uniform first centre, the second is j with probability
    # mean_f |x_j - x_f|^power / sum_j' |x_j' - x_f|^power.
    x = np.array([[0.0], [1.0], [3.0], [7.0], [8.0]])
    dist = np.abs(x - x.T) ** power
    expected = (dist / dist.sum(axis=1, keepdims=True)).mean(axis=0)
    trials = 20_000
    counts = np.zeros(5)
    for seed in range(trials):
        c = t.seed_f64(x, kind, 2, seed)
        counts[int(np.flatnonzero(x[:, 0] == c[1, 0])[0])] += 1
    stat = ((counts - trials * expected) ** 2 / (trials * expected)).sum()
    assert stat < chi2.ppf(0.999, df=4), (counts / trials, expected)


@pytest.mark.parametrize("kind", ["kmeans++", "kgeometric++"])
@pytest.mark.parametrize("dtype, fn", [(np.float64, t.seed_f64), (np.float32, t.seed_f32)])
def test_seedings_with_state_agree_with_plain_seeding(kind, dtype, fn):
    # Small-integer data with duplicate rows and ties between centres.
    rng = np.random.default_rng(4)
    x = rng.integers(0, 4, (200, 2)).astype(dtype)
    k = 6
    plain = fn(x, kind, k, 3)
    c1, mind, labels = fn(x, kind, k, 3, "nearest")
    c2, pairs, nearest, second = fn(x, kind, k, 3, "two")
    np.testing.assert_array_equal(plain, c1)
    np.testing.assert_array_equal(plain, c2)
    d2 = ((x[:, None, :] - plain[None, :, :]) ** 2).sum(axis=2)
    np.testing.assert_array_equal(labels, d2.argmin(axis=1))       # lowest index on ties
    np.testing.assert_array_equal(mind, d2.min(axis=1))
    np.testing.assert_array_equal(nearest, labels)
    masked = d2.copy()
    masked[np.arange(len(x)), nearest] = np.inf
    np.testing.assert_array_equal(second, masked.argmin(axis=1))
    np.testing.assert_array_equal(pairs[:, 0], mind)
    np.testing.assert_array_equal(pairs[:, 1], masked.min(axis=1))


def test_one_centre_with_state():
    x = blobs(n=50)
    c, mind, labels = t.seed_f64(x, "kmeans++", 1, 9, "nearest")
    np.testing.assert_array_equal(labels, 0)
    np.testing.assert_array_equal(mind, ((x - c[0]) ** 2).sum(axis=1))
    _, pairs, nearest, second = t.seed_f64(x, "kmeans++", 1, 9, "two")
    assert np.isinf(pairs[:, 1]).all() and not nearest.any() and not second.any()


@pytest.mark.parametrize("kind", ["random", "first"])
def test_state_seeding_refuses_draw_free_kinds(kind):
    with pytest.raises(BaseException, match="^Distances not provided by this initialization.$"):
        t.seed_f64(blobs(), kind, 3, 0, "nearest")


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("seed", [0, 1, 2])
def test_csr_seeding_equals_dense_seeding(kind, seed):
    m = sp.random(120, 9, density=0.3, format="csr", random_state=seed)
    m.sum_duplicates()
    dense = m.toarray()
    np.testing.assert_array_equal(t.seed_csr_f64(m, kind, 5, seed), t.seed_f64(dense, kind, 5, seed))


def test_csr_row_with_a_repeated_column_keeps_the_later_value():
    class Csr:
        format, shape = "csr", (2, 3)
        data = np.array([1.0, 5.0, 2.0])
        indices = np.array([2, 2, 0], dtype=np.int32)
        indptr = np.array([0, 2, 3], dtype=np.int32)
    np.testing.assert_array_equal(t.seed_csr_f64(Csr(), "first", 2, 0), [[0, 0, 5], [2, 0, 0]])


@pytest.mark.parametrize("kind", ["kmeans++", "kgeometric++"])
@pytest.mark.parametrize("data", [
    np.repeat(np.arange(3.0)[:, None], 10, axis=0),                  # 3 distinct rows, k = 5
    np.array([[0.0], [np.inf], [1.0], [2.0], [np.nan], [5.0]]),      # non-finite weights
])
def test_seeding_always_ends(kind, data):
    c = t.seed_f64(data, kind, 5, 0)
    assert c.shape == (5, 1)


def test_low_dimensional_seeding_does_not_depend_on_threads(python_in_subprocess):
    code = """
        import numpy as np, _vorq_testing as t
        x = np.random.default_rng(8).standard_normal((1500, 3))
        print(t.seed_f64(x, "kmeans++", 12, 4).tobytes().hex())
    """
    outs = {python_in_subprocess(code, OMP_NUM_THREADS=n) for n in (1, 2, 8)}
    assert len(outs) == 1
