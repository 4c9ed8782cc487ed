"""Hamerly-family k-means: hamerly_*, simp_hamerly_* and shallot_* against
scikit-learn's KMeans (algorithm='lloyd' and 'elkan') from the same initial
centres, run to convergence (tol = 0: until no label changes, at most
MAX_ITER iterations), at our pool size on both sides.

Each row prints the wall time to convergence of the best of our three
variants and of the best scikit-learn algorithm, their iteration counts, and
the peak memory each call added to the process (resident-set high-water mark,
reset before each call through /proc/self/clear_refs). Before a row is
printed the labels are compared with scikit-learn's Lloyd result; a small
share may differ, since scikit-learn computes distances through matrix
products (rounding differently near ties) and moves empty clusters, so the
two runs can part ways after many iterations.

    PYTHONPATH=build/hamerly python bench/bench_kmeans_hamerly.py          # scaled-down sizes
    PYTHONPATH=build/hamerly python bench/bench_kmeans_hamerly.py --full   # the full sizes
    PYTHONPATH=build/hamerly python bench/bench_kmeans_hamerly.py --small-clusters

Every run first prints the small-cluster table: n = 20,000, d = 32,
k = 1,000, time per iteration of each variant and of scikit-learn's best
algorithm at 1, 2 and 8 threads (a subprocess per thread count).
"""
import argparse
import json
import os
import pathlib
import subprocess
import sys

import numpy as np
from sklearn.cluster import KMeans

import _vorq

from common import measure, peer_threads, threads

MAX_ITER = 300
FULL = [(2_000_000, 2, 10), (2_000_000, 2, 100), (500_000, 16, 100), (200_000, 32, 1000)]
SMALL = [(200_000, 2, 10), (200_000, 2, 100), (50_000, 16, 100), (20_000, 32, 1000)]
FORMS = ["hamerly", "simp_hamerly", "shallot"]


def make_data(n, d, k, dtype):
    rng = np.random.default_rng(0)
    centres = rng.standard_normal((k, d)) * 3.0
    x = (centres[rng.integers(0, k, n)] + rng.standard_normal((n, d))).astype(dtype)
    c0 = x[rng.choice(n, k, replace=False)].copy()
    return x, c0


def run_case(n, d, k, dtype, repeat):
    x, c0 = make_data(n, d, k, dtype)
    suffix = "f32" if dtype == np.float32 else "f64"
    ours = {}
    for form in FORMS:
        f = getattr(_vorq, f"{form}_{suffix}")
        ours[form] = measure(lambda: f(x, _vorq.KMeansParams(k, max_iter=MAX_ITER, tol=0.0, init=c0)),
                             repeat)
    peers = {}
    with peer_threads():
        for algorithm in ("lloyd", "elkan"):
            def fit():
                return KMeans(k, init=c0, n_init=1, algorithm=algorithm, tol=0.0,
                              max_iter=MAX_ITER, copy_x=False).fit(x)
            peers[algorithm] = measure(fit, repeat)
    ref = peers["lloyd"][2].labels_
    for form, (_, _, r) in ours.items():
        agree = float((r[1] == ref).mean())
        if agree < 0.99:
            print(f"  warning: {form} agrees with scikit-learn's Lloyd on {agree:.4f} of the labels")
    best_ours = min(ours, key=lambda f: ours[f][0])
    best_peer = min(peers, key=lambda a: peers[a][0])
    return ours, peers, best_ours, best_peer


# Small clusters: many centres for few points, where the centre table and
# the sorted neighbour lists weigh most beside the points' own work.
SMALL_CLUSTERS = (20_000, 32, 1000)
SMALL_CLUSTER_THREADS = (1, 2, 8)


def small_cluster_rows(forms, repeat):
    """Per-iteration seconds of our forms and of scikit-learn's best
    algorithm at this process's pool size (run by small_cluster_table in a
    subprocess per thread count)."""
    n, d, k = SMALL_CLUSTERS
    rows = []
    for dtype in (np.float32, np.float64):
        x, c0 = make_data(n, d, k, dtype)
        suffix = "f32" if dtype == np.float32 else "f64"
        peer = {}
        with peer_threads():
            for algorithm in ("lloyd", "elkan"):
                t, _, km = measure(lambda: KMeans(k, init=c0, n_init=1, algorithm=algorithm, tol=0.0,
                                                  max_iter=MAX_ITER, copy_x=False).fit(x), repeat)
                peer[algorithm] = t / km.n_iter_
        best = min(peer, key=peer.get)
        for form in forms:
            f = getattr(_vorq, f"{form}_{suffix}")
            t, _, r = measure(lambda: f(x, _vorq.KMeansParams(k, max_iter=MAX_ITER, tol=0.0, init=c0)), repeat)
            # Our count includes the opening assignment, scikit-learn's
            # includes its first pass too: both are passes over the data.
            rows.append([suffix, form, threads(), peer[best], "sk_" + best, t / r[2]])
    return rows


def small_cluster_table(forms, repeat):
    n, d, k = SMALL_CLUSTERS
    print(f"\nSmall clusters, n={n} d={d} k={k}: time per iteration in ms (tol=0, to convergence), "
          f"scikit-learn's best of lloyd and elkan at the same thread count")
    print(f"{'case':<22} {'threads':>7} {'peer':>9} {'ms':>8} {'ours':>8} {'ratio':>6}")
    here = pathlib.Path(__file__).resolve()
    for t in SMALL_CLUSTER_THREADS:
        env = dict(os.environ, OMP_NUM_THREADS=str(t))
        out = subprocess.run([sys.executable, str(here), "--small-cluster-worker", ",".join(forms),
                              "--repeat", str(repeat)], env=env, capture_output=True, text=True, check=True)
        for suffix, form, got, peer, name, ours in json.loads(out.stdout.splitlines()[-1]):
            if got != t:
                print(f"  warning: asked for {t} threads, the pool has {got}")
            print(f"{form + '_' + suffix:<22} {t:>7} {name:>9} {peer * 1e3:>8.2f} {ours * 1e3:>8.2f} "
                  f"{peer / ours:>6.2f}")
    print("ratio = peer time / our time per iteration (above 1: we are faster)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--full", action="store_true", help="the full sizes")
    parser.add_argument("--repeat", type=int, default=None)
    parser.add_argument("--small-clusters", action="store_true", help="only the small-cluster table")
    parser.add_argument("--small-cluster-worker", default=None, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.small_cluster_worker is not None:
        print(json.dumps(small_cluster_rows(args.small_cluster_worker.split(","), args.repeat or 2)))
        return
    small_cluster_table(FORMS, args.repeat or 2)
    if args.small_clusters:
        return
    cases = FULL if args.full else SMALL
    repeat = args.repeat or (1 if args.full else 2)
    print(f"\nHamerly-family k-means to convergence ({threads()} threads, tol=0, "
          f"max_iter={MAX_ITER}); time in s, peak in MiB")
    head = (f"{'case':<30} {'ours':>13} {'s':>8} {'it':>4} {'MiB':>6}   "
            f"{'peer':>6} {'s':>8} {'it':>4} {'MiB':>6} {'ratio':>6}")
    print(head)
    for n, d, k in cases:
        for dtype in (np.float32, np.float64):
            ours, peers, bo, bp = run_case(n, d, k, dtype, repeat)
            name = f"n={n} d={d} k={k} {np.dtype(dtype).name}"
            detail = " ".join(f"{f}={ours[f][0]:.3f}" for f in FORMS)
            detail += " " + " ".join(f"sk_{a}={peers[a][0]:.3f}" for a in peers)
            t_o, m_o, r_o = ours[bo]
            t_p, m_p, r_p = peers[bp]
            print(f"{name:<30} {bo:>13} {t_o:>8.3f} {r_o[2]:>4} {m_o:>6.0f}   "
                  f"{bp:>6} {t_p:>8.3f} {r_p.n_iter_:>4} {m_p:>6.0f} {t_p / t_o:>6.2f}")
            print(f"{'':<30} {detail}")
    print("ratio = best peer time / best of our times (above 1: we are faster); "
          "our 'it' counts the initial assignment as one iteration")


if __name__ == "__main__":
    main()
