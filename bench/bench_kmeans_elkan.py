"""Elkan-family k-means: elkan_*, simp_elkan_* and exponion_*, beside the
Hamerly family (hamerly_*, simp_hamerly_*, shallot_*), against scikit-learn's
KMeans (algorithm='elkan' and 'lloyd') from the same initial centres, at our
pool size on both sides.

The convergence table runs every case to convergence (tol = 0: until no label
changes, at most MAX_ITER iterations) and prints per case the best of our
six variants and the best scikit-learn algorithm (wall time, iterations,
peak memory added by the call: resident-set high-water mark, reset before
each call through /proc/self/clear_refs), then every variant's time. Labels
are compared with scikit-learn's Lloyd result before a row is printed.

The memory table measures the bound table at n = 200,000, k = 1,000
(d = 32): a few iterations only, since the n x k bounds (1.6 GB in float64)
are allocated and filled before the first one; Elkan and simplified Elkan
hold one such table, nothing beside it.

    PYTHONPATH=build/elkan python bench/bench_kmeans_elkan.py          # scaled-down sizes
    PYTHONPATH=build/elkan python bench/bench_kmeans_elkan.py --full   # the full sizes
    PYTHONPATH=build/elkan python bench/bench_kmeans_elkan.py --small-clusters

Every run first prints the small-cluster table of all six variants (see
bench_kmeans_hamerly.py).
"""
import argparse
import warnings

import numpy as np
from sklearn.cluster import KMeans

import _vorq
from bench_kmeans_hamerly import make_data, small_cluster_table
from common import measure, peer_threads, threads

MAX_ITER = 300
FULL = [(2_000_000, 2, 10), (2_000_000, 2, 100), (500_000, 16, 100), (200_000, 32, 1000)]
SMALL = [(200_000, 2, 10), (100_000, 2, 100), (50_000, 16, 100), (20_000, 32, 1000)]
FORMS = ["elkan", "simp_elkan", "exponion", "hamerly", "simp_hamerly", "shallot"]
MEMORY_CASE = (200_000, 32, 1000)
MEMORY_ITER = 3


def ours_and_peers(x, c0, k, max_iter, forms, repeat):
    suffix = "f32" if x.dtype == np.float32 else "f64"
    ours = {}
    for form in forms:
        f = getattr(_vorq, f"{form}_{suffix}")
        ours[form] = measure(lambda: f(x, _vorq.KMeansParams(k, max_iter=max_iter, tol=0.0, init=c0)),
                             repeat)
    peers = {}
    with peer_threads():
        for algorithm in ("elkan", "lloyd"):
            def fit():
                return KMeans(k, init=c0, n_init=1, algorithm=algorithm, tol=0.0,
                              max_iter=max_iter, copy_x=False).fit(x)
            peers[algorithm] = measure(fit, repeat)
    return ours, peers


def check_labels(ours, reference):
    for form, (_, _, r) in ours.items():
        agree = float((r[1] == reference).mean())
        if agree < 0.99:
            print(f"  warning: {form} agrees with scikit-learn on {agree:.4f} of the labels")


def convergence_table(cases, repeat):
    print(f"\nk-means to convergence ({threads()} threads, tol=0, max_iter={MAX_ITER}); "
          f"time in s, peak in MiB")
    print(f"{'case':<30} {'ours':>13} {'s':>8} {'it':>4} {'MiB':>6}   "
          f"{'peer':>6} {'s':>8} {'it':>4} {'MiB':>6} {'ratio':>6}")
    for n, d, k in cases:
        for dtype in (np.float32, np.float64):
            x, c0 = make_data(n, d, k, dtype)
            ours, peers = ours_and_peers(x, c0, k, MAX_ITER, FORMS, repeat)
            check_labels(ours, peers["lloyd"][2].labels_)
            bo = min(ours, key=lambda f: ours[f][0])
            bp = min(peers, key=lambda a: peers[a][0])
            t_o, m_o, r_o = ours[bo]
            t_p, m_p, r_p = peers[bp]
            name = f"n={n} d={d} k={k} {np.dtype(dtype).name}"
            print(f"{name:<30} {bo:>13} {t_o:>8.3f} {r_o[2]:>4} {m_o:>6.0f}   "
                  f"{bp:>6} {t_p:>8.3f} {r_p.n_iter_:>4} {m_p:>6.0f} {t_p / t_o:>6.2f}")
            detail = " ".join(f"{f}={ours[f][0]:.3f}" for f in FORMS)
            print(f"{'':<30} {detail} " + " ".join(f"sk_{a}={peers[a][0]:.3f}" for a in peers))
    print("ratio = best peer time / best of our times (above 1: we are faster); "
          "our 'it' counts the initial assignment as one iteration")


def memory_table():
    n, d, k = MEMORY_CASE
    print(f"\nBound-table memory at n={n} d={d} k={k}, max_iter={MEMORY_ITER} "
          f"({threads()} threads); time in s, peak added by the call in MiB")
    print(f"{'case':<28} {'variant':>12} {'s':>8} {'MiB':>7} {'n*k table MiB':>14}")
    for dtype in (np.float32, np.float64):
        x, c0 = make_data(n, d, k, dtype)
        table = n * k * np.dtype(dtype).itemsize / 2**20
        with warnings.catch_warnings():
            # scikit-learn warns when a cluster empties within these few
            # iterations; it then moves that centre, ours keep theirs.
            warnings.simplefilter("ignore")
            ours, peers = ours_and_peers(x, c0, k, MEMORY_ITER, ["elkan", "simp_elkan", "exponion"], 1)
        first = ours["elkan"][2]
        for form, (_, _, r) in ours.items():
            if not (np.array_equal(r[1], first[1]) and r[2] == first[2]):
                print(f"  warning: {form} differs from elkan")
        name = f"n={n} k={k} {np.dtype(dtype).name}"
        for form, (t, m, _) in ours.items():
            print(f"{name:<28} {form:>12} {t:>8.3f} {m:>7.0f} {table:>14.0f}")
        for a, (t, m, _) in peers.items():
            print(f"{name:<28} {'sk_' + a:>12} {t:>8.3f} {m:>7.0f} {table:>14.0f}")
        agree = float((first[1] == peers["lloyd"][2].labels_).mean())
        print(f"{'':<28} labels shared with scikit-learn's Lloyd: {agree:.4f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--full", action="store_true", help="the full sizes")
    parser.add_argument("--repeat", type=int, default=None)
    parser.add_argument("--small-clusters", action="store_true", help="only the small-cluster table")
    args = parser.parse_args()
    small_cluster_table(FORMS, args.repeat or 2)
    if args.small_clusters:
        return
    convergence_table(FULL if args.full else SMALL, args.repeat or 1)
    memory_table()


if __name__ == "__main__":
    main()
