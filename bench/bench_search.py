"""Search indexes: build plus knn(k=10, exclude_self=True) over all points,
and a radius search averaging about 20 neighbours, against SciPy's cKDTree
and scikit-learn's NearestNeighbors (kd-tree and ball-tree), at the same
thread count (cKDTree workers=T, scikit-learn n_jobs=T, T = _vorq's pool
size).

The data is a mixture of 50 Gaussian clusters (the shape of most real data
sets: far fewer intrinsic dimensions than columns); the peers' answers are
checked against ours (distances equal within rounding) before a row prints.

    PYTHONPATH=build/dist python bench/bench_search.py          # n = 100,000 kd-trees; 20,000 for d = 32, 64
    PYTHONPATH=build/dist python bench/bench_search.py --full   # adds n = 1,000,000 and 100,000 for d = 32, 64
    PYTHONPATH=build/dist python bench/bench_search.py --kd-only  # only the kd-tree knn rows, against cKDTree
    PYTHONPATH=build/dist python bench/bench_search.py --low-dim  # n = 1,000,000, d = 3: build and knn
                                                                    # apart, against cKDTree and pykdtree,
                                                                    # at 2 and 8 threads (--threads)
"""
import argparse
import os
import subprocess
import sys
import time

import numpy as np
from scipy.spatial import cKDTree
from sklearn.neighbors import NearestNeighbors

import _vorq
from common import Table, peer_threads, threads

K = 10
SUFFIX = {np.float32: "f32", np.float64: "f64"}


def clustered(n, d, dtype, seed=7, clusters=50):
    rng = np.random.default_rng(seed)
    centres = rng.uniform(-10, 10, size=(clusters, d))
    scales = rng.uniform(0.3, 1.5, size=clusters)
    labels = rng.integers(0, clusters, size=n)
    x = centres[labels] + rng.normal(size=(n, d)) * scales[labels, None]
    return np.ascontiguousarray(x.astype(dtype))


def timed(fn, repeat):
    best, result = float("inf"), None
    for _ in range(repeat):
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    return best, result


def ours_knn(kind, x, **kw):
    build = getattr(_vorq, f"build_{kind}_{SUFFIX[x.dtype.type]}")

    def run():
        index = build(x, **kw)
        return index.knn(x, x, "euclidean", K, True)
    return run


def ckdtree_knn(x):
    def run():
        dist, idx = cKDTree(x).query(x, k=K + 1, workers=threads())
        return idx, dist
    return run


def sklearn_knn(x, algorithm):
    def run():
        nn = NearestNeighbors(n_neighbors=K, algorithm=algorithm, n_jobs=threads()).fit(x)
        dist, idx = nn.kneighbors()  # queries the training set, each point without itself
        return idx, dist
    return run


def drop_self(idx, dist):
    """A peer's k + 1 answer without each row's own point (the first k
    otherwise, when duplicates put another point at distance 0 first)."""
    keep = np.zeros(idx.shape, dtype=bool)
    rows = np.arange(len(idx))
    own = idx == rows[:, None]
    has_own = own.any(axis=1)
    keep[~own] = True
    keep[~has_own, -1] = False
    return idx[keep].reshape(len(idx), -1), dist[keep].reshape(len(idx), -1)


def check_same(ours, peer, dtype, name):
    tol = 1e-4 if dtype == np.float32 else 1e-9
    if not np.allclose(ours[1], peer[1].astype(np.float64), rtol=tol, atol=tol):
        raise AssertionError(f"{name}: distances differ from ours")


def knn_rows(table, kind, n, d, dtype, repeat, peers, **kw):
    x = clustered(n, d, dtype)
    t_ours, ours = timed(ours_knn(kind, x, **kw), repeat)
    for name, make in peers:
        with peer_threads():
            t_peer, peer = timed(make(x), repeat)
        if name == "cKDTree":
            peer = drop_self(*peer)
        check_same(ours, peer, dtype, name)
        table.add(f"{kind} knn n={n:,} d={d} {np.dtype(dtype).name}", t_ours, t_peer, name)


def low_dim_rows(table, n, d, dtype, repeat):
    """Build, knn and their sum timed apart, ours against each peer; the
    peers answer k + 1 with the query point itself, as cKDTree does above."""
    x = clustered(n, d, dtype)
    build = getattr(_vorq, f"build_kd_tree_{SUFFIX[dtype]}")
    t_build, index = timed(lambda: build(x), repeat)
    t_query, ours = timed(lambda: index.knn(x, x, "euclidean", K, True), repeat)
    del index
    peers = [("cKDTree", cKDTree, lambda t: t.query(x, k=K + 1, workers=threads()))]
    try:
        from pykdtree.kdtree import KDTree as PyKDTree
        peers.append(("pykdtree", PyKDTree, lambda t: t.query(x, k=K + 1)))
    except ImportError:
        print("pykdtree is not installed: its rows are left out")
    case = f"n={n:,} d={d} {np.dtype(dtype).name}"
    for name, make, query in peers:
        with peer_threads():
            p_build, tree = timed(lambda: make(x), repeat)
            p_query, (dist, idx) = timed(lambda: query(tree), repeat)
        del tree
        check_same(ours, drop_self(idx.astype(np.int64), dist), dtype, name)
        table.add(f"{case} build", t_build, p_build, name)
        table.add(f"{case} knn", t_query, p_query, name)
        table.add(f"{case} build + knn", t_build + t_query, p_build + p_query, name)


def low_dim(args):
    """Runs itself once per thread count, with OMP_NUM_THREADS set, so that
    our pool and the peers' start with that many threads."""
    if args.threads_here:
        table = Table(f"kd-tree at low dimension: build, knn(k={K}, exclude_self) over all points")
        for dtype in (np.float32, np.float64):
            low_dim_rows(table, 1_000_000, 3, dtype, args.repeat)
        table.print()
        return
    for t in args.threads.split(","):
        env = dict(os.environ, OMP_NUM_THREADS=t)
        subprocess.run([sys.executable, __file__, "--low-dim", "--threads-here",
                        "--repeat", str(args.repeat)], env=env, check=True)


def radius_rows(table, n, d, dtype, repeat):
    x = clustered(n, d, dtype)
    # A radius that gives about 20 neighbours on average (self included),
    # found by bisection on a sample of the points.
    sample = x[:: max(1, n // 2000)]
    tree = cKDTree(x)
    lo, hi = 0.0, float(np.max(tree.query(sample, k=21)[0][:, -1]))
    for _ in range(40):
        r = (lo + hi) / 2
        if np.mean(tree.query_ball_point(sample, r, return_length=True)) < 20:
            lo = r
        else:
            hi = r
    r = hi
    build = getattr(_vorq, f"build_kd_tree_{SUFFIX[dtype]}")

    def ours():
        return build(x).radius_search(x, x, "euclidean", r, False)

    def scipy_peer():
        return cKDTree(x).query_ball_point(x, r, workers=threads(), return_sorted=False)

    def sklearn_peer():
        nn = NearestNeighbors(radius=r, algorithm="kd_tree", n_jobs=threads()).fit(x)
        return nn.radius_neighbors(x, return_distance=True, sort_results=True)[1]

    t_ours, (ids, _) = timed(ours, repeat)
    mean = np.mean([len(a) for a in ids])
    for name, fn in (("cKDTree", scipy_peer), ("sklearn kd_tree", sklearn_peer)):
        with peer_threads():
            t_peer, peer = timed(fn, repeat)
        got = sum(len(a) for a in ids)
        want = sum(len(a) for a in peer)
        # float32 rounding may move points lying at the radius itself.
        if abs(got - want) > (0 if dtype == np.float64 else max(10, want // 10000)):
            raise AssertionError(f"{name}: {want} pairs, ours {got}")
        table.add(f"kd radius n={n:,} d={d} {np.dtype(dtype).name} (~{mean:.0f} nb)",
                  t_ours, t_peer, name)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--full", action="store_true", help="also n = 1,000,000 and d = 32, 64 at 100,000")
    parser.add_argument("--repeat", type=int, default=1)
    parser.add_argument("--kd-only", action="store_true",
                        help="only the kd-tree knn cases, against cKDTree")
    parser.add_argument("--low-dim", action="store_true",
                        help="only n = 1,000,000, d = 3: build and knn apart, against cKDTree and pykdtree")
    parser.add_argument("--threads", default="2,8", help="thread counts of --low-dim (default 2,8)")
    parser.add_argument("--threads-here", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.low_dim:
        low_dim(args)
        return

    kd_peers = [("cKDTree", ckdtree_knn),
                ("sklearn kd_tree", lambda x: sklearn_knn(x, "kd_tree")),
                ("sklearn ball_tree", lambda x: sklearn_knn(x, "ball_tree"))]
    if args.kd_only:
        kd_peers = kd_peers[:1]
    kd = Table("kd-tree: build + knn(k=10, exclude_self) over all points")
    sizes = [100_000] + ([1_000_000] if args.full else [])
    for n in sizes:
        for d in (3, 8, 16):
            for dtype in (np.float32, np.float64):
                knn_rows(kd, "kd_tree", n, d, dtype, args.repeat if n <= 100_000 else 1, kd_peers)
    kd.print()
    if args.kd_only:
        return

    high_peers = [("sklearn ball_tree", lambda x: sklearn_knn(x, "ball_tree")),
                  ("cKDTree", ckdtree_knn)]
    high = Table("vantage-point and cover trees: build + knn(k=10, exclude_self)")
    n_high = 100_000 if args.full else 20_000
    for d in (32, 64):
        for dtype in (np.float32, np.float64):
            for kind in ("vp_tree", "cover_tree"):
                knn_rows(high, kind, n_high, d, dtype, 1, high_peers)
    high.print()

    radius = Table("kd-tree: build + radius_search over all points")
    for n in sizes:
        for dtype in (np.float32, np.float64):
            radius_rows(radius, n, 3, dtype, args.repeat if n <= 100_000 else 1)
    radius.print()


if __name__ == "__main__":
    main()
