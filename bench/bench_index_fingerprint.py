"""What the check of an index's build values costs a call that takes data
with an index: the fingerprint of the data, next to the whole call over a
prebuilt index (LOF 50,000 x 9 with k = 20, DBSCAN 100,000 x 3).

The check alone is timed through a batch query with no query rows, which
converts the arguments, checks and hashes the data and searches nothing;
the same call on a plain linear scan (which keeps no fingerprint) gives the
overhead without the hash, subtracted as `hash`. There is no peer: the
table shows the call, the check, and their ratio.

A second table times what a user who queries one row at a time meets:
one-row `knn` (k = 5) over a k-d tree and a VP tree of 1,000,000 x 8, and a
batch of 1,000 rows, against scikit-learn's KDTree.query on the same rows;
beside it the check alone and NumPy's `X.sum()`, which reads the same
memory once. Run it at one thread for the memory-speed comparison:

    PYTHONPATH=build/dev python bench/bench_index_fingerprint.py [--repeat 7]
    OMP_NUM_THREADS=1 PYTHONPATH=build/dev python bench/bench_index_fingerprint.py --queries
"""
import argparse
import pathlib
import sys

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).parent))

import _vorq  # noqa: E402
from bench_density import MIN_POINTS, clustered  # noqa: E402
from bench_outliers import data  # noqa: E402
from common import Table, best_time, peer_threads, threads  # noqa: E402


def check_times(index, x, repeat):
    """(check, hash): the empty batch query over `index`, and that minus the
    same call on a plain linear scan."""
    plain = getattr(_vorq, f"build_linear_scan_f{x.dtype.itemsize * 8}")(x)
    none = x[:0]
    reps = max(repeat * 20, 50)  # sub-millisecond calls: more runs for a stable best
    check, _ = best_time(lambda: index.knn(x, none, "euclidean", 1, False), reps)
    base, _ = best_time(lambda: plain.knn(x, none, "euclidean", 1, False), reps)
    return check, max(check - base, 0.0)


def one_row_queries(repeat):
    """One-row and batch kNN over 1,000,000 x 8 against scikit-learn, and the
    check beside NumPy's sum over the same array."""
    from sklearn.neighbors import KDTree

    x = np.random.default_rng(0).standard_normal((1_000_000, 8))
    kd = _vorq.build_kd_tree_f64(x)
    vp = _vorq.build_vp_tree_f64(x)
    with peer_threads():
        peer = KDTree(x)
    reps = max(repeat * 20, 50)
    table = Table("kNN k=5 over 1,000,000 x 8: one row per call, and a batch")
    for rows in (1, 1_000):
        q = x[:rows]
        with peer_threads():
            peer_time, (peer_d, peer_i) = best_time(lambda: peer.query(q, k=5), reps)
        for name, index in (("kd tree", kd), ("VP tree", vp)):
            ours, (i, d) = best_time(lambda: index.knn(x, q, "euclidean", 5, False), reps)
            assert np.array_equal(i, peer_i) and np.allclose(d, peer_d, rtol=1e-12), name
            table.add(f"{rows:,} row{'s' if rows > 1 else ''}, {name}", ours, peer_time,
                      "sklearn KDTree.query")
    table.print()
    read, _ = best_time(lambda: x.sum(), reps)
    none = x[:0]
    check, _ = best_time(lambda: kd.knn(x, none, "euclidean", 5, False), reps)
    print(f"NumPy x.sum() over the same 64 MB: {read:.6f} s; the check alone (a query of no "
          f"rows, kd tree): {check:.6f} s ({check / read:.2f} x the sum)")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--queries", action="store_true",
                    help="the one-row query table alone (1,000,000 x 8, with scikit-learn)")
    args = ap.parse_args()
    if args.queries:
        one_row_queries(args.repeat)
        return

    rows = []
    x = data(50_000, 9)
    tree = _vorq.build_kd_tree_f64(x)
    call, scores = best_time(
        lambda: _vorq.local_outlier_factor_f64(x, 20, "euclidean", index=tree), args.repeat)
    rows.append(("LOF n=50,000 d=9 k=20, kd tree", call, *check_times(tree, x, args.repeat)))
    f_order = np.asfortranarray(x)
    rows.append(("  the same data in F order", call, *check_times(tree, f_order, args.repeat)))
    # For scale: the same call refused at a NaN in its last value, after the
    # check (passed: the index is built over that array) and the finite scan
    # of every value.
    bad = x.copy()
    bad[-1, -1] = np.nan
    bad_tree = _vorq.build_kd_tree_f64(bad)

    def refused():
        try:
            _vorq.local_outlier_factor_f64(bad, 20, "euclidean", index=bad_tree)
        except ValueError:
            return
        raise AssertionError("NaN data accepted")
    refusal, _ = best_time(refused, max(args.repeat * 20, 50))

    x = clustered(100_000)
    tree = _vorq.build_kd_tree_f64(x)
    call, labels = best_time(
        lambda: _vorq.dbscan_f64(x, 0.25, MIN_POINTS, "euclidean", index=tree), args.repeat)
    rows.append(("DBSCAN n=100,000 d=3 eps=0.25, kd tree", call, *check_times(tree, x, args.repeat)))
    vp = _vorq.build_vp_tree_f64(x)
    call, vp_labels = best_time(
        lambda: _vorq.dbscan_f64(x, 0.25, MIN_POINTS, "euclidean", index=vp), args.repeat)
    assert np.array_equal(labels, vp_labels), "DBSCAN labels differ between the indexes"
    rows.append(("DBSCAN n=100,000 d=3 eps=0.25, vp tree", call, *check_times(vp, x, args.repeat)))

    print(f"\nthe check of an index's build values ({threads()} threads, best of runs)")
    print(f"{'case':<42} {'call [s]':>9} {'check [s]':>10} {'hash [s]':>9} {'check/call':>11}")
    for case, call, check, hashed in rows:
        print(f"{case:<42} {call:>9.4f} {check:>10.6f} {hashed:>9.6f} {check / call:>10.2%}")
    print(f"for scale, LOF refused at a NaN in the last value (check and finite scan): "
          f"{refusal:.6f} s ({refusal / rows[0][1]:.2%} of the call)")
    print("check: argument conversion, shape and value checks of an empty batch query;"
          " hash: the check minus the same call on a plain linear scan")


if __name__ == "__main__":
    main()
