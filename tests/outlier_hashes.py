"""A fingerprint of every outlier detector's and intrinsic-dimensionality
function's results (scores and meta values) over a fixed table of data sets,
arguments and indexes (a VP tree and a kd tree), so that a rework of the
shared neighbourhood and result machinery can prove it changed no bit.

Run as a script it prints the hashes of this process (its thread count comes
from OMP_NUM_THREADS) as JSON; `--write` stores the table for 1, 3 and 8
threads in tests/data/outlier_hashes.json."""
import hashlib
import pathlib

import numpy as np

import hash_tables

STORE = pathlib.Path(__file__).parent / "data" / "outlier_hashes.json"
THREADS = (1, 3, 8)
# Bits that depend on the machine rather than on the arithmetic we fix, by
# what decides them (hash_tables.GROUPS): the C library's exp, log and pow
# (densities, probabilities, estimators, path lengths), and LAPACK's
# eigen-decomposition of COP's covariances before its distributions.
LIBM = {
    "local_outlier_probabilities", "local_density_factor", "simple_kernel_density_lof", "kdeos",
    "variance_of_volume", "stochastic_outlier_selection", "k_nearest_neighbors_sos",
    "intrinsic_stochastic_outlier_selection", "local_intrinsic_dimensionality",
    "intrinsic_dimensionality_outlier_score", "isolation_forest",
}
MACHINE_DEPENDENT = {**dict.fromkeys(LIBM, "libm"), "correlation_outlier_probabilities": "lapack"}
GROUPS = ("libm", "lapack")
ESTIMATORS = ("hill", "agg_hill", "mom", "lmoments", "pwm", "pwm2", "rv", "ged", "tightlid", "alid",
              "zipf", "rabid", "abid")

# Functions over an index: (name, arguments after the data); the distance
# goes by keyword, the index is each of the data set's two trees.
INDEXED = [
    ("local_outlier_factor", (5,)), ("local_outlier_factor", (1,)), ("local_outlier_factor", (200,)),
    ("simplified_lof", (5,)), ("flexible_lof", (6, 3)), ("flexible_lof", (2, 7)),
    ("local_outlier_probabilities", (6, 3.0)), ("local_outlier_probabilities", (4, 0.5)),
    ("local_density_factor", (6, 1.5, 0.3, "gaussian")), ("local_density_factor", (5, 2.0, 0.1, "epanechnikov")),
    ("simple_kernel_density_lof", (6, 1.0, "gaussian")), ("simple_kernel_density_lof", (5, 9.0, "triangular")),
    ("simple_kernel_density_lof", (4, 1.0, "biweight")), ("simple_kernel_density_lof", (0, 1.0, "gaussian")),
    ("local_density_factor", (0, 1.0, 0.2, "uniform")),
    ("kdeos", (3, 8)), ("kdeos", (0, 12, "gaussian", 0.5, 2.0)), ("kdeos", (2, 6, "epanechnikov", 0.0, 1.0, 2)),
    ("dynamic_window_outlier_factor", (5, 1.3)), ("dynamic_window_outlier_factor", (3, 2.0)),
    ("influence_outlier", (6, 1.0)), ("influence_outlier", (5, 0.7)),
    ("connectivity_outlier_factor", (5,)), ("connectivity_outlier_factor", (0,)),
    ("outlier_detection_independence_neighbor", (5,)), ("local_isolation_coefficient", (5,)),
    ("local_isolation_coefficient", (0,)), ("local_density_outlier_factor", (5,)),
    ("local_density_outlier_factor", (0,)), ("k_nearest_neighbors_outlier", (5,)),
    ("k_nearest_neighbors_outlier", (1,)), ("weighted_knn", (5,)),
    ("k_nearest_neighbors_distance_deviation", (5,)), ("variance_of_volume", (5,)),
    ("local_correlation_integral", (4.0, 5, 0.5)), ("local_correlation_integral", (1.5, 3, 0.25)),
    ("db_outlier_score", (1.0,)), ("db_outlier_score", (0.0,)), ("db_outlier_detection", (1.2, 0.3)),
    ("fast_angle_based_outlier_detection", (6, "poly2")), ("fast_angle_based_outlier_detection", (4, "linear")),
    ("subspace_outlier_degree", (6, 0.8)), ("subspace_outlier_degree", (3, 1.1)),
    ("correlation_outlier_probabilities", (8, 0.1, "chi2")), ("correlation_outlier_probabilities", (6, 0.5, "gamma")),
    ("stochastic_outlier_selection", (4.0,)), ("stochastic_outlier_selection", (12.0,)),
    ("k_nearest_neighbors_sos", (5,)), ("k_nearest_neighbors_sos", (0,)),
    *[("local_intrinsic_dimensionality", (k, e)) for e in ESTIMATORS for k in (4, 9)],
    *[("intrinsic_dimensionality_outlier_score", (6, k_r, e)) for e in ("hill", "mom", "alid", "abid")
      for k_r in (0, 1, 5)],
    *[("intrinsic_stochastic_outlier_selection", (6, e)) for e in ("agg_hill", "ged", "tightlid", "rabid")],
]
# Functions without an index: (name, arguments after the data, keywords).
PLAIN = [
    ("zero", (), {}), ("random", (7,), {}),
    ("distance_from_center", ("euclidean",), {}), ("distance_from_origin", ("manhattan",), {}),
    ("isolation_forest", (20, 16, 3), {}),
    ("approximate_local_correlation_integral", (4, 4, 6, 5), {"distance": "euclidean"}),
    ("angle_based_outlier_detection", ("poly2",), {"distance": "euclidean"}),
    ("angle_based_outlier_detection", ("linear",), {"distance": "euclidean"}),
    ("lb_abod", (5, 3, "euclidean"), {}), ("lb_abod_kernel", (4, 6, "poly3"), {"distance": "euclidean"}),
]


def datasets():
    rng = np.random.default_rng(20261214)
    blobs = np.concatenate([c + rng.standard_normal((25, 3)) for c in rng.uniform(-4, 4, (2, 3))])
    blobs[:3] *= 5  # a few outliers
    return {
        "blobs": blobs[rng.permutation(len(blobs))],
        "ties": rng.integers(0, 3, (40, 2)).astype(float),
        "dups": np.repeat(rng.standard_normal((6, 3)), 4, axis=0),
        "line": rng.integers(0, 6, (30, 1)).astype(float),
        "two": np.array([[0.0, 0.0], [3.0, 4.0]]),
        "one": np.array([[1.0, 2.0]]),
        "none": np.zeros((0, 2)),
        # bandwidth powers beyond the double range
        "tiny": rng.standard_normal((20, 3)) * 1e-120,
    }


def digest(result):
    """Scores by their bytes and dtype, the meta values by their exact
    spelling in key order."""
    scores, meta = result
    h = hashlib.sha256()
    h.update(str(scores.dtype).encode())
    h.update(np.ascontiguousarray(scores).tobytes())
    for key in sorted(meta):
        v = meta[key]
        h.update(f"{key}={v.hex() if isinstance(v, float) else repr(v)};".encode())
    return h.hexdigest()[:24]


def attempt(fn, *args, **kwargs):
    """The result's digest, or the exception's type and text (an odd case's
    refusal is a result too)."""
    try:
        return digest(fn(*args, **kwargs))
    except Exception as e:  # noqa: BLE001
        return f"{type(e).__name__}: {e}"


def table():
    import _vorq
    out = {}
    for ds, x64 in datasets().items():
        for suffix, dtype in (("f32", np.float32), ("f64", np.float64)):
            x = x64.astype(dtype)
            # No tree holds zero rows; empty data never queries its index.
            over = x if len(x) else np.zeros((1, x.shape[1]), dtype)
            trees = {"vp": getattr(_vorq, f"build_vp_tree_{suffix}")(over, seed=5),
                     "kd": getattr(_vorq, f"build_kd_tree_{suffix}")(over)}
            for i, (name, args) in enumerate(INDEXED):
                fn = getattr(_vorq, f"{name}_{suffix}")
                for tree, index in trees.items():
                    out[f"{name}_{suffix}/{ds}/{tree}/{i}"] = attempt(fn, x, *args, distance="euclidean",
                                                                       index=index)
            for i, (name, args, kwargs) in enumerate(PLAIN):
                fn = getattr(_vorq, f"{name}_{suffix}")
                out[f"{name}_{suffix}/{ds}/{i}"] = attempt(fn, x, *args, **kwargs)
    return out


def inputs(key):
    """The call behind a key: "lof_f64/blobs/vp/2" is row 2 of INDEXED over
    the VP tree of datasets()['blobs'], "zero_f32/ties/0" row 0 of PLAIN."""
    fn, ds, *rest = key.split("/")
    data = f"datasets()[{ds!r}]"
    if len(rest) == 2:
        tree, i = rest
        args = "".join(f", {a!r}" for a in INDEXED[int(i)][1])
        return f"{fn}({data}{args}, distance='euclidean', index=<the {tree} tree of the data>)"
    _, args, kwargs = PLAIN[int(rest[0])]
    given = [repr(a) for a in args] + [f"{k}={v!r}" for k, v in kwargs.items()]
    return f"{fn}({', '.join([data, *given])})"


def machine_dependent(key):
    """The C library's exp, log and pow and LAPACK may differ in their last
    bits between machines: the key's group, None for a portable key."""
    return MACHINE_DEPENDENT.get(key.split("/")[0].rsplit("_", 1)[0])


if __name__ == "__main__":
    hash_tables.main(__file__)
