"""A fingerprint of every evaluation measure's results over a fixed table of
cases (ties, NaN scores, noise labels, empty input), so that a rework of the
entry rows or the passes can prove it changed no bit.

Each case is hashed from the result (floats by their exact bits, arrays by
their bytes, dicts in key order), or from the exception's type and text when
the call refuses the case. Run as a script it prints the hashes of this
process (its thread count comes from OMP_NUM_THREADS) as JSON; `--write`
stores the table for 1 and 8 threads in tests/data/evaluation_hashes.json."""
import hashlib
import pathlib

import numpy as np

import hash_tables

STORE = pathlib.Path(__file__).parent / "data" / "evaluation_hashes.json"
THREADS = (1, 8)

RANKING = ("outlier_auroc", "outlier_adjusted_auroc", "outlier_pr_curve", "outlier_auprc",
           "outlier_adjusted_auprc", "outlier_prg_auc", "outlier_adjusted_auprgc",
           "outlier_r_precision", "outlier_adjusted_r_precision", "outlier_maximum_f1",
           "outlier_adjusted_maximum_f1", "outlier_average_precision",
           "outlier_adjusted_average_precision", "outlier_dcg", "outlier_ndcg", "outlier_adjusted_dcg")
EXTERNAL = ("pair_counting", "entropy_measures", "bcubed", "set_matching_purity", "pair_sets_index",
            "maximum_matching_accuracy")
NOISY_INTERNAL = ("silhouette_score", "simplified_silhouette_score", "davies_bouldin", "variance_ratio",
                  "pbm", "squared_error_stats", "cluster_radius_stats", "c_index_score", "concordance")
# Measures that go through the C library's log, exp or pow, whose last bits
# may differ between machines.
LIBM = {"outlier_prg_auc", "outlier_adjusted_auprgc", "outlier_dcg", "outlier_ndcg",
        "outlier_adjusted_dcg", "entropy_measures", "davies_bouldin", "pbm", "dbcv_score",
        "cophenetic_corr"}
GROUPS = ("libm",)


def encode(value, h):
    if isinstance(value, dict):
        for key in value:
            h.update(f"{key}:".encode())
            encode(value[key], h)
    elif isinstance(value, (list, tuple)):
        for v in value:
            encode(v, h)
    elif isinstance(value, np.ndarray):
        h.update(str(value.dtype).encode() + np.ascontiguousarray(value).tobytes())
    elif isinstance(value, float):
        h.update(value.hex().encode())
    else:
        h.update(repr(value).encode())


def digest(call):
    h = hashlib.sha256()
    try:
        encode(call(), h)
    except Exception as e:  # noqa: BLE001 (a refusal is a result too)
        h.update(f"{type(e).__name__}: {e}".encode())
    return h.hexdigest()[:24]


def table():
    import _vorq
    from scipy.cluster.hierarchy import linkage
    rng = np.random.default_rng(20261214)
    out = {}
    scores = {
        "distinct": rng.random(300),
        "ties": np.round(rng.random(300), 1),
        "nan": np.where(rng.random(300) < 0.1, np.nan, rng.random(300)),
        "empty": np.zeros(0),
    }
    for sname, s in scores.items():
        for lname, labels in (("some", (rng.random(len(s)) < 0.2).astype(np.uint8)),
                              ("none", np.zeros(len(s), np.uint8))):
            for name in RANKING:
                out[f"{name}/{sname}/{lname}"] = digest(lambda: getattr(_vorq, name)(s, labels))
            for k in (1, 7, len(s) + 1):
                out[f"outlier_precision_at_k/{sname}/{lname}/{k}"] = digest(
                    lambda: _vorq.outlier_precision_at_k(s, labels, k))
    a = rng.integers(0, 6, 400)
    b = np.where(rng.random(400) < 0.2, -1, (a + rng.integers(0, 2, 400)) % 7)
    for name in EXTERNAL:
        fn = getattr(_vorq, name)
        out[f"{name}/plain"] = digest(lambda: fn(a, b))
        out[f"{name}/noise"] = digest(lambda: fn(a, b, True, True, None, -1))
        out[f"{name}/empty"] = digest(lambda: fn(a[:0], b[:0]))
    x = np.concatenate([c + rng.standard_normal((60, 3)) for c in ([0, 0, 0], [6, 0, 0], [0, 6, 6])])
    labels = np.repeat([0, 1, 2], 60)
    noisy = np.where(rng.random(180) < 0.1, -1, labels)
    for name in NOISY_INTERNAL:
        fn = getattr(_vorq, name)
        out[f"{name}/plain"] = digest(lambda: fn(x, labels))
        for handling in ("ignore", "singletons", "merge"):
            out[f"{name}/noise/{handling}"] = digest(lambda: fn(x, noisy, -1, handling))
    out["dbcv_score/noise"] = digest(lambda: _vorq.dbcv_score(x, noisy, -1))
    out["neighbor_consistency/5"] = digest(lambda: _vorq.neighbor_consistency(x, noisy, 5))
    z1, z2 = linkage(x, "average"), linkage(x, "single")
    out["cophenetic_distance_vector"] = digest(lambda: _vorq.cophenetic_distance_vector(z1))
    out["cophenetic_corr"] = digest(lambda: _vorq.cophenetic_corr(z1, z2))
    return out


def machine_dependent(key):
    return "libm" if key.split("/", 1)[0] in LIBM else None


if __name__ == "__main__":
    hash_tables.main(__file__)
