"""A fingerprint of every mixture-EM and spherical k-means function's results
over a fixed table of cases, in the manner of tests/kmeans_hashes.py, so that
a rework of their shared shapes can prove it changed no bit.

Run as a script it prints the hashes of this process (its thread count comes
from OMP_NUM_THREADS) as JSON; `--write` stores the table for 1, 3 and 8
threads in tests/data/em_hashes.json. The EM results go through exp and log
of the C library, and multivariate EM's through LAPACK's Cholesky factor
too, so they are compared only where those agree with the machine they were
taken on; the spherical k-means results are portable."""
import pathlib

import numpy as np
import scipy.sparse as sp

import hash_tables
import kmeans_hashes as kh

STORE = pathlib.Path(__file__).parent / "data" / "em_hashes.json"
THREADS = (1, 3, 8)

GAUSSIAN = ("diagonal_em", "spherical_em", "multivariate_em")
VARIANTS = ("standard", "two_pass", "textbook")
SPHERICAL = ("spherical_lloyd", "spherical_elkan", "spherical_simp_elkan", "spherical_hamerly",
             "spherical_simp_hamerly")


def datasets():
    rng = np.random.default_rng(20261214)
    blobs = np.concatenate([c + rng.standard_normal((90, 4)) * rng.uniform(0.3, 1.5, 4)
                            for c in rng.uniform(-5, 5, (3, 4))])
    sparse = sp.random(160, 30, density=0.2, format="csr", random_state=7, dtype=np.float64)
    sparse.data = np.abs(sparse.data) + 0.1
    norms = np.sqrt(np.asarray(sparse.multiply(sparse).sum(axis=1))).ravel()
    norms[norms == 0] = 1.0
    unit = sp.csr_matrix(sp.diags(1.0 / norms) @ sparse)
    return {
        "blobs": blobs[rng.permutation(len(blobs))],
        "ties": rng.integers(0, 3, (150, 3)).astype(float),
        "sparse": unit,
    }


# (data set, k, delta, miniter, maxiter, hard, prior, return_soft, min_ll, noise_ratio)
EM_CASES = [
    ("blobs", 3, 1e-7, 0, 100, False, 0.0, True, -np.inf, 0.0),
    ("blobs", 5, 0.0, 3, 7, True, 0.5, False, -np.inf, 0.0),
    ("blobs", 2, 1e-5, 0, 0, False, 0.0, True, -np.inf, 0.0),
    ("blobs", 4, 1e-6, 0, 40, False, 1.0, True, -1e3, 0.1),
    ("ties", 3, 1e-6, 0, 30, False, 0.1, True, -np.inf, 0.0),
]
VMF_CASES = [
    (3, 1e-7, 0, 60, False, 0.0, True, -1e6, 0.0, 1.0),
    (5, 0.0, 2, 5, True, 0.0, False, -1e6, 0.0, 10.0),
    (4, 1e-6, 0, 30, False, 0.5, True, -1e6, 0.05, 3.0),
]
# (k, init, tol, max_iter)
GROUPS = ("libm", "lapack")
SPHERICAL_CASES = [
    (4, "random", 0.0, 300),
    (6, "kmeans++", 1e-4, 300),
    (3, "first", 0.0, 2),
    (5, "fixed", 0.0, 1),
]


def flat(result):
    """Lists of arrays (means, covariances) hashed item by item."""
    out = []
    for v in result:
        out.extend(v if isinstance(v, list) else [v])
    return out


def table():
    import _vorq
    out = {}
    data = datasets()
    dense_unit = np.asarray(data["sparse"].todense())
    for suffix, dtype in (("f32", np.float32), ("f64", np.float64)):
        for name in GAUSSIAN:
            fn = getattr(_vorq, f"{name}_{suffix}")
            for i, (ds, *args) in enumerate(EM_CASES):
                for variant in VARIANTS:
                    r = fn(data[ds].astype(dtype), *args, variant, i + 1)
                    out[f"{name}_{suffix}/{i}/{variant}"] = kh.digest(flat(r))
        fn = getattr(_vorq, f"von_mises_fisher_em_sparse_{suffix}")
        for i, args in enumerate(VMF_CASES):
            r = fn(data["sparse"].astype(dtype), *args, i + 1)
            out[f"von_mises_fisher_em_sparse_{suffix}/{i}"] = kh.digest(flat(r))
        x = dense_unit.astype(dtype)
        for name in SPHERICAL:
            for form, arg in (("", x), ("_sparse", sp.csr_matrix(x))):
                fn = getattr(_vorq, f"{name}{form}_{suffix}")
                for i, (k, init, tol, max_iter) in enumerate(SPHERICAL_CASES):
                    start = x[:k][::-1].copy() if init == "fixed" else init
                    p = _vorq.KMeansParams(k, max_iter=max_iter, tol=tol, seed=i + 1, init=start)
                    out[f"{name}{form}_{suffix}/{i}"] = kh.digest(fn(arg, p))
    return out


def inputs(key):
    """The call behind a key: "diagonal_em_f64/1/textbook" is case 1 of
    EM_CASES, "spherical_lloyd_sparse_f32/2" case 2 of SPHERICAL_CASES."""
    fn, i, *variant = key.split("/")
    i = int(i)
    if fn.startswith("von_mises_fisher"):
        return f"{fn}(datasets()['sparse'], {', '.join(map(repr, VMF_CASES[i]))}, {i + 1})"
    if variant:
        ds, *args = EM_CASES[i]
        return f"{fn}(datasets()[{ds!r}], {', '.join(map(repr, args))}, {variant[0]!r}, {i + 1})"
    data = "datasets()['sparse']" + ("" if "_sparse_" in fn else ".todense()")
    return f"{fn}({data}, {kh.params_text(*SPHERICAL_CASES[i], i + 1)})"


def machine_dependent(key):
    """EM goes through the C library's exp and log, multivariate EM through
    LAPACK's Cholesky factor first; spherical k-means is portable."""
    if key.startswith("multivariate_em_"):
        return "lapack"
    return "libm" if "_em_" in key else None


if __name__ == "__main__":
    hash_tables.main(__file__)
