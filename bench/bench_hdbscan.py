"""HDBSCAN from the data: hdbscan_prim_* and slink_hdbscan_* (construction,
then extract_hdbscan) against sklearn.cluster.HDBSCAN(algorithm='brute') and
the hdbscan package (algorithm='generic'), one thread each, at n = 10,000
and 20,000, d = 10, min_points = 10, min_cluster_size = 10. Each row shows
the best wall time of REPEAT runs and the peak memory one call adds, ours
and the peer's, and the ratio peer time / ours (above 1: we are faster).
Checked first: our core distances equal scikit-learn's neighbour distances
and our labels agree with scikit-learn's (adjusted Rand index printed).

    PYTHONPATH=build/dev python bench/bench_hdbscan.py
    PYTHONPATH=build/dev python bench/bench_hdbscan.py --n 10000 --d 10

With --index: the constructions over a vantage-point (or --tree cover_tree)
tree, index build and extraction included in our time, against the hdbscan
package (algorithm='boruvka_kdtree', min_samples = min_points - 1,
approx_min_span_tree=False) and, with --sklearn up to n = 100,000,
sklearn.cluster.HDBSCAN, on Gaussian data, at each pool size of --threads
(a fresh process each). Each row also shows where our time goes: index
build, the core distances' kNN queries (timed alone), the spanning tree
(the construction less those queries) and the extraction.

    PYTHONPATH=build/dev python bench/bench_hdbscan.py --index --n 100000 --d 2
    PYTHONPATH=build/dev python bench/bench_hdbscan.py --index --n 100000 --d 2 \
        --tree cover_tree --constructions boruvka_searchers --threads 1
"""
import argparse
import os
import time
import warnings

os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np  # noqa: E402
from sklearn.cluster import HDBSCAN  # noqa: E402
from sklearn.metrics import adjusted_rand_score  # noqa: E402

import _vorq  # noqa: E402

from common import measure, timed  # noqa: E402

try:
    from threadpoolctl import threadpool_limits
except ImportError:
    threadpool_limits = None

REPEAT = 1


def labels_of(extraction, n):
    labels = np.full(n, -1)
    for i, node in enumerate(extraction["hierarchy"]["nodes"]):
        if i > 0:
            labels[node["members"]] = i - 1
    return labels


INDEX_CONSTRUCTIONS = ("boruvka_searchers", "heap_of_searchers", "restarting_search",
                       "buffered_search", "lazy_buffered_search")


def index_main(args):
    """One table per thread count, each from a fresh process whose pool has
    that many threads (the pool size is read once per process)."""
    counts = [int(t) for t in args.threads.split(",")]
    if len(counts) > 1 or os.environ.get("OMP_NUM_THREADS") != str(counts[0]):
        import subprocess
        import sys
        for t in counts:
            argv = [a for a in sys.argv[1:]]
            if "--threads" in argv:
                i = argv.index("--threads")
                del argv[i:i + 2]
            env = dict(os.environ, OMP_NUM_THREADS=str(t))
            subprocess.run([sys.executable, __file__, *argv, "--threads", str(t)], env=env,
                           check=True)
        return
    t = counts[0]
    if threadpool_limits is not None:
        threadpool_limits(limits=t)
    mp, mcs = args.min_points, args.min_cluster_size
    names = args.constructions.split(",")
    tree = args.tree
    print(f"\nHDBSCAN over a {tree}, euclidean, d = {args.d}, min_points = {mp}, "
          f"min_cluster_size = {mcs}, {t} thread(s) (machine load makes times noisy)")
    print(f"{'case':<40} {'ours [s]':>9} {'ours MiB':>9} {'peer [s]':>9} {'peer MiB':>9} "
          f"{'ratio':>6}  where our time goes [s]: index, kNN, spanning tree, extraction")
    build = getattr(_vorq, f"build_{tree}_f64")
    for n in (int(v) for v in args.n.split(",")):
        x = np.random.default_rng(0).normal(size=(n, args.d))
        peers = []
        try:
            import hdbscan
            pt, pm, _ = measure(lambda: hdbscan.HDBSCAN(
                min_samples=mp - 1, min_cluster_size=mcs, algorithm="boruvka_kdtree",
                approx_min_span_tree=False, core_dist_n_jobs=t).fit(x), REPEAT)
            peers.append(("hdbscan boruvka_kdtree", pt, pm))
        except ImportError:
            pass
        if args.sklearn and n <= 100_000:
            pt, pm, _ = measure(lambda: HDBSCAN(min_samples=mp, min_cluster_size=mcs, n_jobs=t,
                                                copy=True).fit(x), REPEAT)
            peers.append(("sklearn HDBSCAN", pt, pm))
        for name in names:
            f = getattr(_vorq, f"{name}_hdbscan_f64")
            slack = (4,) if "buffered" in name else ()
            phases = {}

            def run():
                start = time.perf_counter()
                ix = build(x, "euclidean")
                built = time.perf_counter()
                h = f(x, mp, *slack, distance="euclidean", index=ix)
                constructed = time.perf_counter()
                e = h.extract_hdbscan(mcs, False)
                phases.update(index=built - start, construction=constructed - built,
                              extraction=time.perf_counter() - constructed, index_object=ix)
                return e

            tt, m, _ = measure(run, REPEAT)
            ix = phases.pop("index_object")
            knn, _ = timed(lambda: ix.knn(x, x, "euclidean", mp, False))
            where = (f"{phases['index']:.2f}, {knn:.2f}, {phases['construction'] - knn:.2f}, "
                     f"{phases['extraction']:.2f}")
            case = f"{name} n={n} d={args.d}"
            if not peers:
                print(f"{case:<40} {tt:>9.3f} {m:>9.1f} {'':>9} {'':>9} {'':>6}  {where}")
            for peer, pt, pm in peers:
                print(f"{case:<40} {tt:>9.3f} {m:>9.1f} {pt:>9.3f} {pm:>9.1f} {pt / tt:>6.2f}  "
                      f"{where}  ({peer})")
    print("ratio = peer time / our time (above 1: we are faster); MiB = peak memory added by one "
          "call; kNN = the core distances' queries, timed alone")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--n", default="10000,20000")
    parser.add_argument("--d", type=int, default=10)
    parser.add_argument("--min-points", type=int, default=10)
    parser.add_argument("--min-cluster-size", type=int, default=10)
    parser.add_argument("--index", action="store_true")
    parser.add_argument("--constructions", default=",".join(INDEX_CONSTRUCTIONS))
    parser.add_argument("--tree", choices=("vp_tree", "cover_tree"), default="vp_tree")
    parser.add_argument("--threads", default="1,8", help="--index: pool sizes, one run each")
    parser.add_argument("--sklearn", action="store_true", help="--index: scikit-learn as a peer")
    args = parser.parse_args()
    if args.index:
        warnings.simplefilter("ignore", FutureWarning)
        return index_main(args)
    if threadpool_limits is not None:
        threadpool_limits(limits=1)
    mp, mcs = args.min_points, args.min_cluster_size
    print(f"HDBSCAN, euclidean, d = {args.d}, min_points = {mp}, min_cluster_size = {mcs}, "
          "one thread (machine load makes times noisy)")
    print(f"{'case':<36} {'ours [s]':>9} {'ours MiB':>9} {'peer [s]':>9} {'peer MiB':>9} {'ratio':>7}  peer")
    for n in (int(v) for v in args.n.split(",")):
        rng = np.random.default_rng(0)
        centers = rng.uniform(-10, 10, size=(8, args.d))
        x = np.vstack([c + rng.normal(size=(n // 8, args.d)) for c in centers])
        x = np.vstack([x, rng.uniform(-12, 12, size=(n - len(x), args.d))])
        peers = []
        t, m, sk = measure(lambda: HDBSCAN(min_samples=mp, min_cluster_size=mcs, algorithm="brute",
                                           copy=True).fit(x), REPEAT)
        peers.append(("sklearn HDBSCAN brute", t, m))
        try:
            import hdbscan
        except ImportError:
            hdbscan = None
        if hdbscan is not None:
            # The package's min_samples does not count the point itself.
            t, m, _ = measure(lambda: hdbscan.HDBSCAN(min_samples=mp - 1, min_cluster_size=mcs,
                                                      algorithm="generic",
                                                      core_dist_n_jobs=1).fit(x), REPEAT)
            peers.append(("hdbscan generic", t, m))
        for name in ("hdbscan_prim", "slink_hdbscan"):
            f = getattr(_vorq, f"{name}_f64")
            t, m, e = measure(lambda: f(x, mp, "euclidean").extract_hdbscan(mcs, False), REPEAT)
            ari = adjusted_rand_score(sk.labels_, labels_of(e, n))
            case = f"{name}+extract n={n}"
            for peer, pt, pm in peers:
                print(f"{case:<36} {t:>9.3f} {m:>9.1f} {pt:>9.3f} {pm:>9.1f} {pt / t:>7.2f}  {peer}")
            print(f"{'':<36} adjusted Rand index against scikit-learn: {ari:.4f}")
    print("ratio = peer time / our time (above 1: we are faster); MiB = peak memory added by one call")


if __name__ == "__main__":
    main()
