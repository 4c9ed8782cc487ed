"""k-medians, k-geometric medians, k-geometric and k-geometric with
simplified Hamerly bounds, against our Lloyd and scikit-learn's KMeans.

No library at hand implements these four algorithms, so the peer column is
scikit-learn's KMeans (algorithm="lloyd", n_init=1, same start, same
iteration cap) as a time reference for a centre-based clustering of the same
data; a second table sets each variant against our own Lloyd. Every run
starts from the same k data points with tol = 0, so each makes max_iter
iterations unless its labels settle earlier (the case shows the count). The
clusterings must agree with the peer's (adjusted Rand index above 0.8: the
variants minimise other costs, so they do not agree exactly). Every case runs
at 1 and at 8 threads, a child process per thread count.

    PYTHONPATH=build/dist python bench/bench_kmeans_medians.py            # n = 200,000, d = 16, k = 32
    PYTHONPATH=build/dist python bench/bench_kmeans_medians.py --f32      # also float32
    PYTHONPATH=build/dist python bench/bench_kmeans_medians.py --n 50000  # quicker
"""
import argparse
import json
import os
import subprocess
import sys

import numpy as np
from sklearn.cluster import KMeans
from sklearn.metrics import adjusted_rand_score

import _vorq
from common import best_time, peer_threads

GAMMA, ALPHA, STEPS = 1.0, 0.75, 3


def blobs(n, d, k, dtype, seed=0):
    """Overlapping blobs, so that no run settles in a few iterations, and k
    random points as the shared start."""
    rng = np.random.default_rng(seed)
    centres = rng.uniform(-10.0, 10.0, (k, d))
    labels = rng.integers(0, k, n)
    x = (centres[labels] + 3.0 * rng.standard_normal((n, d))).astype(dtype)
    start = x[rng.choice(n, k, replace=False)].copy()
    return x, start


def variants(suffix):
    return [
        ("kmedians", lambda x, p: getattr(_vorq, f"kmedians_{suffix}")(x, p)),
        ("kgmedians",
         lambda x, p: getattr(_vorq, f"kgmedians_{suffix}")(x, p, GAMMA, ALPHA)),
        ("kgeometric", lambda x, p: getattr(_vorq, f"kgeometric_{suffix}")(x, p, STEPS)),
        ("kgeometric_sh", lambda x, p: getattr(_vorq, f"kgeometric_sh_{suffix}")(x, p, STEPS)),
    ]


def measure(args):
    """Rows (table, case, threads, ours, peer, peer name) of this process."""
    dtypes = [np.float64] + ([np.float32] if args.f32 else [])
    rows = []
    t = _vorq.get_parallelism()
    for dtype in dtypes:
        suffix = "f32" if dtype == np.float32 else "f64"
        x, start = blobs(args.n, args.d, args.k, dtype)
        params = _vorq.KMeansParams(args.k, max_iter=args.max_iter, tol=0.0, init=start)

        km = KMeans(args.k, init=start, n_init=1, max_iter=args.max_iter, tol=0.0, algorithm="lloyd")
        with peer_threads():
            peer_time, _ = best_time(lambda: km.fit(x), args.repeat)
        peer_labels = km.labels_

        lloyd = getattr(_vorq, f"lloyd_{suffix}")
        lloyd_time, res = best_time(lambda: lloyd(x, params), args.repeat)
        assert adjusted_rand_score(peer_labels, res[1]) > 0.99, "lloyd disagrees with the peer"

        for name, fn in variants(suffix):
            ours, res = best_time(lambda: fn(x, params), args.repeat)
            ari = adjusted_rand_score(peer_labels, res[1])
            assert ari > 0.8, f"{name}: adjusted Rand index {ari:.4f} against the peer"
            case = f"{name} {suffix}, {res[2]} it"
            rows.append(("lloyd", case, t, ours, lloyd_time, f"_vorq lloyd {args.max_iter} it"))
            rows.append(("sklearn", case, t, ours, peer_time, f"sklearn KMeans {km.n_iter_} it"))
    return rows


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=200_000)
    ap.add_argument("--d", type=int, default=16)
    ap.add_argument("--k", type=int, default=32)
    ap.add_argument("--max-iter", type=int, default=20)
    ap.add_argument("--repeat", type=int, default=2)
    ap.add_argument("--f32", action="store_true", help="also run the float32 functions")
    ap.add_argument("--threads", default="1,8", help="thread counts, one child process each")
    ap.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        print(json.dumps(measure(args)))
        return

    rows = []
    for t in (int(v) for v in args.threads.split(",")):
        env = dict(os.environ, OMP_NUM_THREADS=str(t), OPENBLAS_NUM_THREADS=str(t))
        out = subprocess.run([sys.executable, __file__, *sys.argv[1:], "--child"], env=env,
                             capture_output=True, text=True, check=True)
        rows.extend(json.loads(out.stdout.splitlines()[-1]))
    print(f"n={args.n}, d={args.d}, k={args.k}, at most {args.max_iter} iterations; "
          f"kgmedians gamma={GAMMA} alpha={ALPHA}; k-geometric steps={STEPS}")
    for table, title in (("lloyd", "k-medians and geometric variants vs our Lloyd (the peer)"),
                         ("sklearn", "the same vs scikit-learn KMeans (lloyd; time reference only)")):
        print(f"\n{title}")
        print(f"{'case':<36} {'thr':>3} {'ours [s]':>10} {'peer [s]':>10} {'ratio':>7}  peer")
        for tab, case, t, ours, peer, name in rows:
            if tab == table:
                print(f"{case:<36} {t:>3} {ours:>10.4f} {peer:>10.4f} {peer / ours:>7.2f}  {name}")
    print("ratio = peer time / our time (above 1: we are faster)")


if __name__ == "__main__":
    main()
