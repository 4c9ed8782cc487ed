"""Elkan, simplified Elkan and Exponion k-means. The cross-variant oracle
(Lloyd from the same start), the stop rules, overflowing data, layouts, entry errors
and Ctrl-C run in test_kmeans_hamerly.py, parametrised over these forms too;
this file adds scikit-learn as an outside oracle and what is particular to
the bound tables."""
import numpy as np
import pytest

import _vorq
from _vorq import KMeansParams
from sklearn.cluster import KMeans

from test_kmeans_hamerly import fn, jittered_blobs

FORMS = ["elkan", "simp_elkan", "exponion"]
DTYPES = [np.float32, np.float64]


@pytest.mark.parametrize("d, k, n", [(2, 12, 3000), (3, 5, 700), (5, 8, 2000), (17, 20, 1500)])
def test_agrees_with_scikit_learn_elkan(d, k, n):
    x = jittered_blobs(n, d, k, seed=d * 31 + k)
    rng = np.random.default_rng(n)
    init = x[rng.choice(n, k, replace=False)]
    ref = KMeans(k, init=init, n_init=1, tol=0, algorithm="elkan", max_iter=300).fit(x)
    assert np.bincount(ref.labels_, minlength=k).min() > 0, "fixture must keep every cluster"
    for form in FORMS:
        c, labels, n_iter, value_a, value_b = fn(form, np.float64)(
            x, KMeansParams(k, init=init, tol=0.0, max_iter=300))
        assert value_a is None and value_b is None
        np.testing.assert_array_equal(labels, ref.labels_)
        np.testing.assert_allclose(c, ref.cluster_centers_, rtol=1e-12, atol=1e-12)
        assert n_iter == ref.n_iter_


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("init", ["kmeans++", "kgeometric++", "random", "first"])
def test_every_variant_starts_from_the_same_centres(dtype, init):
    x = jittered_blobs(1200, 6, 9, seed=8, dtype=dtype)
    forms = ["lloyd", "hamerly", "shallot"] + FORMS
    starts = [fn(form, dtype)(x, KMeansParams(9, init=init, seed=21, max_iter=1))[:2] for form in forms]
    for form, (c, labels) in zip(forms[1:], starts[1:]):
        np.testing.assert_array_equal(c, starts[0][0], err_msg=form)
        np.testing.assert_array_equal(labels, starts[0][1], err_msg=form)


@pytest.mark.parametrize("form", ["elkan", "simp_elkan"])
def test_bound_table_is_the_only_n_by_k_buffer(form, python_in_subprocess):
    # The initial distances go straight into the bound rows: the peak over
    # the run stays near one n x k table of doubles, not two.
    code = f"""
        import numpy as np, _vorq

        def peak():  # this process's high-water mark (ru_maxrss survives exec)
            with open("/proc/self/status") as f:
                return next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmHWM"))

        n, k = 100_000, 300
        x = np.random.default_rng(0).normal(size=(n, 4))
        _vorq.{form}_f64(x[:100], _vorq.KMeansParams(2, init="first"))
        before = peak()
        _vorq.{form}_f64(x, _vorq.KMeansParams(k, init="random", max_iter=2))
        print((peak() - before) / (n * k * 8))
    """
    ratio = float(python_in_subprocess(code, OMP_NUM_THREADS=2))
    assert 0.8 < ratio < 1.4


@pytest.mark.exhausts_memory
@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("dtype", DTYPES)
def test_state_too_large_raises_memory_error(form, dtype):
    # A million points against a million given centres: the bound table (or
    # the centre lists) cannot be allocated; the call reports it.
    x = np.zeros((1_000_000, 1), dtype=dtype)
    with pytest.raises(MemoryError):
        fn(form, dtype)(x, KMeansParams(1_000_000, init=x.copy()))
