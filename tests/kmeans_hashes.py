"""A fingerprint of every k-means function's results over a fixed table of
data sets, initialisations, tolerances and iteration limits, so that a
rework of the shared iteration machinery can prove it changed no bit.

Run as a script it prints the hashes of this process (its thread count comes
from OMP_NUM_THREADS) as JSON; `--write` stores the table for 1, 3 and 8
threads in tests/data/kmeans_hashes.json."""
import hashlib
import pathlib

import numpy as np

import hash_tables

STORE = pathlib.Path(__file__).parent / "data" / "kmeans_hashes.json"
THREADS = (1, 3, 8)

# Extra arguments after (data, params).
FAMILIES = {
    "lloyd": (), "lloyd_blas": (), "lloyd_naive": (), "macqueen": (), "hartigan_wong": (),
    "hartigan_wong_quick": (), "hamerly": (), "simp_hamerly": (), "shallot": (), "elkan": (),
    "simp_elkan": (), "exponion": (), "kmedians": (), "kgmedians": (0.5, 0.3),
    "kgeometric": (3,), "kgeometric_sh": (3,), "kharmonic": (3.5,), "tkmeans": (0.1,),
    "fuzzy_lloyd": (1.5,),
}
# Bits that depend on the machine rather than on the arithmetic we fix, by
# what decides them (hash_tables.GROUPS): the BLAS product, and the C
# library's pow.
# The EPYC that took the first tables recorded no OpenBLAS core: its BLAS
# table names Zen, the core OpenBLAS 0.3.21 gives an AMD EPYC with AVX2.
MACHINE_DEPENDENT = {"lloyd_blas": "blas", "kgmedians": "libm", "kharmonic": "libm", "fuzzy_lloyd": "libm"}
GROUPS = ("blas", "libm")


def datasets():
    rng = np.random.default_rng(20261213)
    blobs = np.concatenate([c + rng.standard_normal((120, 5)) for c in rng.uniform(-6, 6, (4, 5))])
    return {
        "blobs": blobs[rng.permutation(len(blobs))],
        "ties": rng.integers(0, 4, (300, 3)).astype(float),
        "line": rng.integers(0, 9, (200, 1)).astype(float),
        "wide": rng.standard_normal((150, 41)),
        "dups": np.repeat(rng.standard_normal((12, 4)), 7, axis=0),
    }


# (data set, k, init, tol, max_iter); "fixed" takes the data set's first k
# rows reversed.
CASES = [
    ("blobs", 4, "random", 0.0, 300),
    ("blobs", 4, "kmeans++", 1e-4, 300),
    ("blobs", 7, "kgeometric++", 0.0, 5),
    ("blobs", 3, "first", 0.0, 2),
    ("blobs", 5, "fixed", 0.0, 1),
    ("ties", 5, "random", 0.0, 300),
    ("ties", 6, "first", 0.0, 300),
    ("ties", 4, "kmeans++", 1e-3, 50),
    ("line", 3, "fixed", 0.0, 300),
    ("wide", 9, "kmeans++", 0.0, 300),
    ("dups", 12, "random", 0.0, 300),
    ("dups", 15, "kmeans++", 0.0, 3),
]


def digest(result):
    """Arrays by their bytes, numbers by their exact spelling, in tuple order
    (fuzzy c-means returns its memberships second)."""
    h = hashlib.sha256()
    for v in result:
        if isinstance(v, np.ndarray):
            h.update(np.ascontiguousarray(v).tobytes())
        else:
            h.update(repr(v if not isinstance(v, float) else v.hex()).encode())
    return h.hexdigest()[:24]


def table():
    import _vorq
    out = {}
    data = datasets()
    for name, extra in FAMILIES.items():
        for suffix, dtype in (("f32", np.float32), ("f64", np.float64)):
            fn = getattr(_vorq, f"{name}_{suffix}")
            for i, (ds, k, init, tol, max_iter) in enumerate(CASES):
                x = data[ds].astype(dtype)
                start = x[:k][::-1].copy() if init == "fixed" else init
                p = _vorq.KMeansParams(k, max_iter=max_iter, tol=tol, seed=i + 1, init=start)
                out[f"{name}_{suffix}/{i}"] = digest(fn(x, p, *extra))
    return out


def params_text(k, init, tol, max_iter, seed):
    start = f"the first {k} rows reversed" if init == "fixed" else repr(init)
    return f"KMeansParams({k}, max_iter={max_iter}, tol={tol!r}, seed={seed}, init={start})"


def inputs(key):
    """The call behind a key: "lloyd_f64/3" is case 3 of CASES."""
    fn, i = key.split("/")
    ds, k, init, tol, max_iter = CASES[int(i)]
    extra = "".join(f", {a!r}" for a in FAMILIES[fn.rsplit("_", 1)[0]])
    return f"{fn}(datasets()[{ds!r}], {params_text(k, init, tol, max_iter, int(i) + 1)}{extra})"


def machine_dependent(key):
    """The BLAS product and the C library's pow may differ in their last bits
    between machines: the key's group, None for a portable key."""
    return MACHINE_DEPENDENT.get(key.split("/")[0].rsplit("_", 1)[0])


if __name__ == "__main__":
    hash_tables.main(__file__)
