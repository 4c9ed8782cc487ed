"""A fingerprint of every hierarchical function's results over a fixed table
of data sets, linkages and distances, so that a rework of the shared merge
loops can prove it changed no bit.

Each case is hashed from to_scipy_linkage() and prototype() of the result,
or from the exception's type and text when the call refuses the case. Run as
a script it prints the hashes of this process (its thread count comes from
OMP_NUM_THREADS) as JSON; `--write` stores the table for 1 and 8 threads in
tests/data/hierarchical_hashes.json."""
import hashlib
import pathlib

import numpy as np

import hash_tables

STORE = pathlib.Path(__file__).parent / "data" / "hierarchical_hashes.json"
THREADS = (1, 8)

MATRIX = ("agnes", "anderberg", "muellner", "nn_chain")
MATRIX_LINKAGES = ("single", "complete", "average", "weighted_average", "centroid", "median", "ward",
                   "minimum_sum_squares", "minimum_variance", "minimum_variance_increase")
SETS = ("set_agnes", "set_anderberg", "set_muellner", "set_nn_chain")
SET_LINKAGES = ("single", "complete", "group_average", "ward", "minimum_sum_squares",
                "minimum_variance", "minimum_variance_increase", "minimax", "hausdorff", "medoid",
                "minimum_sum", "minimum_sum_increase")
POINTER = ("slink", "clink")
GEOMETRIC = ("geometric_nn_chain", "incremental_nn_chain")
GEOMETRIC_LINKAGES = ("average", "centroid", "ward", "minimum_sum_squares", "minimum_variance",
                      "minimum_variance_increase")
INDEX_PLAIN = ("heap_of_searchers_single_link", "restarting_search_single_link",
               "boruvka_searchers_single_link")
INDEX_SLACK = ("lazy_buffered_search_single_link", "buffered_search_single_link")
METRICS = ("euclidean", "sqeuclidean", "cityblock", "precomputed")
TREES = ("vp_tree", "cover_tree")
GROUPS = ("kernel",)


def datasets():
    rng = np.random.default_rng(20261214)
    blobs = np.concatenate([c + rng.standard_normal((16, 4)) for c in rng.uniform(-5, 5, (3, 4))])
    nan = rng.standard_normal((30, 3))
    nan[[3, 17], [1, 0]] = np.nan
    return {
        "blobs": blobs[rng.permutation(len(blobs))],
        "ties": rng.integers(0, 4, (45, 2)).astype(float),
        "dups": np.repeat(rng.integers(-3, 4, (9, 3)).astype(float), 4, axis=0),
        "nan": nan,
    }


def condensed(x):
    """Euclidean distances in SciPy's condensed order, computed here in one
    fixed order and rounded, so the input itself is the same everywhere."""
    n = len(x)
    d = np.sqrt(((x[:, None, :] - x[None, :, :]) ** 2).sum(axis=2))
    return np.round(d[np.triu_indices(n, 1)], 6).astype(x.dtype)


def digest(call):
    h = hashlib.sha256()
    try:
        result = call()
    except Exception as e:  # noqa: BLE001 (a refusal is a result too)
        h.update(f"{type(e).__name__}: {e}".encode())
        return h.hexdigest()[:24]
    z = np.ascontiguousarray(result.to_scipy_linkage())
    h.update(str(z.dtype).encode() + z.tobytes())
    p = result.prototype()
    h.update(b"none" if p is None else np.ascontiguousarray(p).tobytes())
    return h.hexdigest()[:24]


def table():
    import _vorq
    out = {}
    data = datasets()
    for suffix, dtype in (("f32", np.float32), ("f64", np.float64)):
        def fn(name):
            return getattr(_vorq, f"{name}_{suffix}")
        for ds, x64 in data.items():
            x = x64.astype(dtype)
            inputs = {m: (condensed(x) if m == "precomputed" else x) for m in METRICS}
            for m, arg in inputs.items():
                for name in MATRIX:
                    for link in MATRIX_LINKAGES:
                        out[f"{name}_{suffix}/{ds}/{m}/{link}"] = digest(lambda: fn(name)(arg, link, m))
                for name in SETS:
                    for link in SET_LINKAGES:
                        out[f"{name}_{suffix}/{ds}/{m}/{link}"] = digest(lambda: fn(name)(arg, link, m))
                for name in POINTER:
                    out[f"{name}_{suffix}/{ds}/{m}"] = digest(lambda: fn(name)(arg, m))
            if ds == "nan":
                continue  # the trees refuse or misorder NaN rows; covered by their own tests
            for link in GEOMETRIC_LINKAGES:
                out[f"geometric_nn_chain_{suffix}/{ds}/{link}"] = digest(
                    lambda: fn("geometric_nn_chain")(x, link))
            for tree in TREES:
                build = getattr(_vorq, f"build_{tree}_{suffix}")
                euclidean = build(x, "euclidean")
                for link in GEOMETRIC_LINKAGES:
                    out[f"incremental_nn_chain_{suffix}/{ds}/{tree}/{link}"] = digest(
                        lambda: fn("incremental_nn_chain")(x, link, euclidean))
                for m in ("euclidean", "sqeuclidean", "cityblock"):
                    index = euclidean if m == "euclidean" else build(x, m)
                    for name in INDEX_PLAIN:
                        out[f"{name}_{suffix}/{ds}/{tree}/{m}"] = digest(lambda: fn(name)(x, index, m))
                    for name in INDEX_SLACK:
                        for slack in (1, 3):
                            out[f"{name}_{suffix}/{ds}/{tree}/{m}/{slack}"] = digest(
                                lambda: fn(name)(x, slack, index, m))
    return out


def machine_dependent(key):
    """Centroid over cluster centres reads the processor-dispatched squared
    distance, whose bodies may differ in their last bits."""
    name = key.split("/", 1)[0].rsplit("_", 1)[0]
    return "kernel" if name in GEOMETRIC and key.endswith("/centroid") else None


if __name__ == "__main__":
    hash_tables.main(__file__)
