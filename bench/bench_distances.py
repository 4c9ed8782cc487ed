"""Pairwise distances: _vorq against SciPy's pdist and scikit-learn's
pairwise_distances.

The condensed functions are compared with scipy.spatial.distance.pdist (one
thread, condensed output), the square functions with
sklearn.metrics.pairwise_distances(n_jobs=T) (T worker threads, each BLAS
call limited to one thread, so both sides use T threads; T is _vorq's pool
size, which equals n_jobs=-1 unless OMP_NUM_THREADS says otherwise).

Each row prints the best wall time of `--repeat` runs and the peak memory the
call added to the process (resident-set high-water mark, reset before each
call through /proc/self/clear_refs; the input is excluded, the output and any
working copies are included). Results are checked against the peer on a
sample of pairs before a row is printed.

    PYTHONPATH=build/dist python bench/bench_distances.py          # n = 2000, 5000
    PYTHONPATH=build/dist python bench/bench_distances.py --full   # n = 10000, 20000
    PYTHONPATH=build/dist python bench/bench_distances.py --arccosine

--arccosine times the arc cosine metric, whose angle is taken from the unit
rows' difference and sum where |similarity| > 0.9: a square fill of 5,000 x
64 rows and a kNN (k = 10) over a VP tree, on Gaussian rows (no pair that
near) and on near duplicates (every row within a small angle of 20 others), on
clustered rows (a fifth of the pairs beyond |similarity| = 0.9, half of them
near -1),
against the arc cosine of scikit-learn's cosine distances (brute force).
"""
import argparse

import numpy as np
from scipy.spatial.distance import pdist
from sklearn.metrics import pairwise_distances
from threadpoolctl import threadpool_limits

import _vorq
from common import measure

OURS_SQUARE = {np.float32: _vorq._compute_pairwise_distances_f32,
               np.float64: _vorq._compute_pairwise_distances_f64}
OURS_CONDENSED = {np.float32: _vorq._compute_pairwise_distances_condensed_f32,
                  np.float64: _vorq._compute_pairwise_distances_condensed_f64}


def ours_to_scipy_positions(n, rng, count=2000):
    """Random pairs i > j: their positions in our condensed order and in
    SciPy's upper-triangle order."""
    i = rng.integers(1, n, size=count)
    j = (rng.random(count) * i).astype(np.int64)
    ours = i * (i - 1) // 2 + j
    theirs = n * j - j * (j + 1) // 2 + (i - j - 1)
    return ours, theirs


def check(ours, peer, dtype, what):
    rtol, atol = (2e-4, 2e-5) if dtype == np.float32 else (1e-8, 1e-10)
    if not np.allclose(np.asarray(ours, np.float64), np.asarray(peer, np.float64),
                       rtol=rtol, atol=atol):
        bad = np.max(np.abs(np.asarray(ours, np.float64) - peer))
        raise AssertionError(f"{what}: results differ (max abs difference {bad:g})")


def arccosine_rows(repeat):
    from sklearn.neighbors import NearestNeighbors
    threads = _vorq.get_parallelism()
    rng = np.random.default_rng(0)
    n, d, k = 5000, 64, 10
    gauss = rng.standard_normal((n, d))
    near = np.repeat(rng.standard_normal((n // 20, d)), 20, axis=0)
    near = near * rng.uniform(0.5, 2, (n, 1)) + 0.01 * rng.standard_normal((n, d))
    # Ten clusters of 500 rows, the last five the negatives of the first
    # five: a fifth of the pairs lie beyond |c| = 0.9, half of them near +1
    # and half near -1.
    centres = rng.standard_normal((10, d))
    centres[5:] = -centres[:5]
    clustered = np.repeat(centres, n // 10, axis=0) + 0.2 * rng.standard_normal((n, d))
    clustered *= rng.uniform(0.5, 2, (n, 1))
    print(f"arc cosine, n={n} d={d}, threads: {threads}, best of {repeat}")
    header = f"{'case':<42} {'ours s':>8} {'peer s':>8} {'ratio':>6}  peer"
    print(header)
    print("-" * len(header))

    def peer_fill(x):
        with threadpool_limits(limits=1, user_api="blas"):
            return np.arccos(np.clip(1 - pairwise_distances(x, metric="cosine", n_jobs=threads),
                                     -1, 1))

    def peer_knn(x):
        with threadpool_limits(limits=threads):
            nn = NearestNeighbors(n_neighbors=k, algorithm="brute", metric="cosine",
                                  n_jobs=threads).fit(x)
            dist, _ = nn.kneighbors()
        return np.arccos(np.clip(1 - dist, -1, 1))

    for data_name, x64 in (("gaussian", gauss), ("clustered", clustered),
                           ("near duplicates", near)):
        for dtype in (np.float32, np.float64):
            x = x64.astype(dtype)
            sfx = "f32" if dtype == np.float32 else "f64"
            name = f"{data_name} {np.dtype(dtype).name}"
            t_o, _, ours = measure(lambda: OURS_SQUARE[dtype](x, "arccosine"), repeat)
            t_p, _, peer = measure(lambda: peer_fill(x), repeat)
            # The peer's arc cosine of a similarity is off by sqrt(eps) near
            # 0; compare away from it.
            far = peer > 0.1
            check(ours[far], peer[far], dtype, name + " fill")
            del ours, peer
            print(f"{name + ' fill':<42} {t_o:8.3f} {t_p:8.3f} {t_p / t_o:6.2f}  sklearn", flush=True)
            build = getattr(_vorq, f"build_vp_tree_{sfx}")
            t_o, _, ours = measure(
                lambda: build(x, "arccosine").knn(x, x, "arccosine", k, True)[1], repeat)
            t_p, _, peer = measure(lambda: peer_knn(x), repeat)
            far = peer > 0.1
            check(ours[far], peer[far], dtype, name + " knn")
            print(f"{name + ' vp-tree knn':<42} {t_o:8.3f} {t_p:8.3f} {t_p / t_o:6.2f}  sklearn",
                  flush=True)
    print("ratio = peer time / our time (above 1: ours is faster)")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--arccosine", action="store_true",
                    help="only the arc cosine fill and VP-tree kNN")
    ap.add_argument("--full", action="store_true", help="n = 10000 and 20000")
    ap.add_argument("--sizes", type=int, nargs="*", help="row counts (overrides --full)")
    ap.add_argument("--repeat", type=int, help="runs per measurement (best is kept)")
    ap.add_argument("--metrics", nargs="*", default=["euclidean", "cosine", "canberra"])
    ap.add_argument("--skip-sklearn", action="store_true")
    ap.add_argument("--skip-scipy", action="store_true")
    args = ap.parse_args()
    if args.arccosine:
        arccosine_rows(args.repeat or 3)
        return
    sizes = args.sizes or ([10000, 20000] if args.full else [2000, 5000])
    repeat = args.repeat or (1 if max(sizes) >= 10000 else 3)
    threads = _vorq.get_parallelism()
    rng = np.random.default_rng(0)

    print(f"threads: {threads} (ours and scikit-learn; pdist is single-threaded), "
          f"best of {repeat}, peak = memory added by the call in MiB")
    header = (f"{'case':<42} {'ours s':>8} {'peer s':>8} {'ratio':>6} "
              f"{'ours MiB':>9} {'peer MiB':>9}  peer")
    print(header)
    print("-" * len(header))
    for n in sizes:
        for d in (16, 128):
            for dtype in (np.float32, np.float64):
                x = rng.random((n, d)).astype(dtype)
                for metric in args.metrics:
                    name = f"n={n} d={d} {np.dtype(dtype).name} {metric}"
                    if not args.skip_scipy:
                        t_o, m_o, ours = measure(lambda: OURS_CONDENSED[dtype](x, metric), repeat)
                        pos_o, pos_s = ours_to_scipy_positions(n, rng)
                        sample_o = ours[pos_o]
                        del ours
                        t_p, m_p, peer = measure(lambda: pdist(x, metric), repeat)
                        check(sample_o, peer[pos_s], dtype, name + " condensed")
                        del peer
                        print(f"{name + ' condensed':<42} {t_o:8.3f} {t_p:8.3f} {t_p / t_o:6.1f} "
                              f"{m_o:9.0f} {m_p:9.0f}  pdist", flush=True)
                    if not args.skip_sklearn:
                        t_o, m_o, ours = measure(lambda: OURS_SQUARE[dtype](x, metric), repeat)
                        rows = rng.choice(n, size=min(n, 50), replace=False)
                        sample_o = ours[rows]
                        del ours
                        with threadpool_limits(limits=1, user_api="blas"):
                            t_p, m_p, peer = measure(
                                lambda: pairwise_distances(x, metric=metric, n_jobs=threads), repeat)
                        sample_p = peer[rows]
                        del peer
                        # scikit-learn's euclidean and cosine expand into dot
                        # products; compare off the diagonal, where they are
                        # accurate.
                        off = np.ones(sample_o.shape, bool)
                        off[np.arange(len(rows)), rows] = False
                        check(sample_o[off], sample_p[off], np.float32 if metric != "canberra"
                              else dtype, name + " square")
                        print(f"{name + ' square':<42} {t_o:8.3f} {t_p:8.3f} {t_p / t_o:6.1f} "
                              f"{m_o:9.0f} {m_p:9.0f}  sklearn", flush=True)
                del x
    print("ratio = peer time / our time (above 1: ours is faster)")


if __name__ == "__main__":
    main()
