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

Stray rows (--stray-rows; run with OMP_NUM_THREADS=1 for the one-thread
figures): what far rows cost a search structure. The priority searchers
over a cover tree (heap_of_searchers and lazy_buffered_search, HDBSCAN with
min_points 5 and single link; --stray-tree vp_tree for the other tree;
--stray-forms names any other form over an index, such as
boruvka_searchers_hdbscan or restarting_search_single_link) on
make_blobs(n, 4, centers=12, cluster_std=1.5, random_state=0) with 1, 2 and
5 rows (np.random.default_rng(9).choice) and 20 % of the rows at a sentinel,
in column 0 ("same") or each in column i % 4 ("diff"), float64 from 1e10 to
the largest number and float32 from 1e5 to the largest; then knn(k=10) of
every row over a k-d tree (build included) on housing-like data, 20,000 x 8
with columns of spread 0.1 to 1e4, one row at 1e20 and 1e200 in every
column. Each row: our time without the far rows (the same data unchanged),
with them, and the ratio (the goal: at most 1.5). Beside the sentinel rows,
the same 20 % of the rows moved as a block by an ordinary shift of column 0
(each keeps its own value; float64 1e12 and 1e16, float32 1e5 and 1e8):
once the shift passes about the rows' spread over 16 units in the last
place, every distance across the gap lies within the rounding slack of every
other, no metric-ball bound can tell them apart, and a search that must find
the nearest row across it measures every such pair, sentinel or not (the
sentinel is the limit where they all round to one value). The forms' merges
are not compared: the data differ. Runs against any build, the one before too
(--stray-n 2500 keeps a quadratic build's run short).

    OMP_NUM_THREADS=1 PYTHONPATH=build/dev python bench/bench_search.py --stray-rows --stray-n 10000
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


STRAY_FORMS = ("heap_of_searchers_hdbscan", "lazy_buffered_search_hdbscan",
               "heap_of_searchers_single_link", "lazy_buffered_search_single_link")


def stray_form(name, x, index):
    """Any single-link or HDBSCAN form over an index (--stray-forms
    boruvka_searchers_hdbscan,restarting_search_single_link, say); the
    buffered forms at slack 1."""
    fn = getattr(_vorq, f"{name}_{SUFFIX[x.dtype.type]}")
    slack = (1,) if "buffered_search" in name else ()
    if name.endswith("_hdbscan"):
        return lambda: fn(x, 5, *slack, distance="euclidean", index=index)
    return lambda: fn(x, *slack, index, "euclidean")


def with_stray_rows(x, count, columns, value):
    """x with `count` rows at `value` (a fraction: that share of the rows),
    in column 0 ("same") or row i's in column i % d ("diff"); "shift": those
    rows' column 0 plus `value` instead."""
    n, d = x.shape
    m = int(round(count * n)) if count < 1 else int(count)
    rows = np.random.default_rng(9).choice(n, m, replace=False)
    y = x.copy()
    if columns == "shift":
        y[rows, 0] += x.dtype.type(value)
        return y
    cols = np.zeros(m, dtype=int) if columns == "same" else np.arange(m) % d
    y[rows, cols] = value
    return y


def stray_rows(args):
    from sklearn.datasets import make_blobs
    base, _ = make_blobs(args.stray_n, 4, centers=12, cluster_std=1.5, random_state=0)
    magnitudes = {np.float64: [1e10, 1e20, 1e150, float(np.finfo(np.float64).max)],
                  np.float32: [1e5, 1e20, 9.97e36, float(np.finfo(np.float32).max)]}
    shifts = {np.float64: [1e12, 1e16], np.float32: [1e5, 1e8]}
    forms = args.stray_forms.split(",")
    print(f"\n{args.stray_tree}: priority searchers with far rows, n = {args.stray_n}, "
          f"{threads()} threads")
    print(f"{'case':<64} {'without [s]':>11} {'with [s]':>10} {'ratio':>7}")
    worst = 0.0
    for dtype in (np.float64, np.float32):
        x = np.ascontiguousarray(base.astype(dtype))
        build = getattr(_vorq, f"build_{args.stray_tree}_{SUFFIX[dtype]}")
        plain = {}
        index = build(x, "euclidean")
        for name in forms:
            plain[name], _ = timed(stray_form(name, x, index), args.repeat)
        for count in (1, 2, 5, 0.2):
            for columns in ("same", "diff", "shift"):
                if (count == 1 and columns == "diff") or (count >= 1 and columns == "shift"):
                    continue
                for value in (shifts if columns == "shift" else magnitudes)[dtype]:
                    y = with_stray_rows(x, count, columns, value)
                    far_index = build(y, "euclidean")
                    for name in forms:
                        t, _ = timed(stray_form(name, y, far_index), args.repeat)
                        worst = max(worst, t / plain[name])
                        rows = f"{count:g} rows" if count >= 1 else f"{count:.0%} of rows"
                        case = f"{name} {SUFFIX[dtype]} {rows} {columns} {value:.3g}"
                        print(f"{case:<64} {plain[name]:>11.4f} {t:>10.4f} {t / plain[name]:>7.2f}",
                              flush=True)
    print(f"largest ratio {worst:.2f} (goal: at most 1.5)")

    rng = np.random.default_rng(0)
    spread = np.array([0.1, 1.0, 2.5, 10.0, 100.0, 1e3, 3e3, 1e4])
    housing = rng.lognormal(size=(20000, 8)) * spread + rng.normal(size=(20000, 8)) * spread
    print(f"\nk-d tree: build + knn(k=10) of every row, housing-like 20,000 x 8, {threads()} threads")
    print(f"{'case':<64} {'without [s]':>11} {'with [s]':>10} {'ratio':>7}")

    def kd_knn(y):
        return lambda: _vorq.build_kd_tree_f64(y, "euclidean").knn(y, y, "euclidean", K, False)
    plain, _ = timed(kd_knn(housing), max(args.repeat, 3))
    for value in (1e20, 1e200):
        y = housing.copy()
        y[123] = value
        t, _ = timed(kd_knn(y), max(args.repeat, 3))
        case = f"one row at {value:g} in every column"
        print(f"{case:<64} {plain:>11.4f} {t:>10.4f} {t / plain:>7.2f}", flush=True)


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
    parser.add_argument("--stray-rows", action="store_true",
                        help="only the far-row cases: priority searchers over a tree, k-d tree knn")
    parser.add_argument("--stray-n", type=int, default=5000)
    parser.add_argument("--stray-tree", choices=("cover_tree", "vp_tree"), default="cover_tree")
    parser.add_argument("--stray-forms", default=",".join(STRAY_FORMS))
    args = parser.parse_args()
    if args.stray_rows:
        stray_rows(args)
        return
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
