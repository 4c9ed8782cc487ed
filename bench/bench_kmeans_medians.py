"""k-medians, k-geometric medians, k-geometric and k-geometric with
simplified Hamerly bounds, against our Lloyd and scikit-learn's KMeans.

No library at hand implements these four algorithms, so the peer column is
scikit-learn's KMeans (algorithm="lloyd", n_init=1, same start, same
iteration cap) as a time reference for a centre-based clustering of the same
data; a second table sets each variant against our own Lloyd. Every run
starts from the same k data points with tol = 0, so each makes max_iter
iterations unless its labels settle earlier (the case shows the count). The
clusterings must agree with the peer's (adjusted Rand index above 0.8: the
variants minimise other costs, so they do not agree exactly).

    PYTHONPATH=build/dist python bench/bench_kmeans_medians.py            # n = 200,000, d = 16, k = 32
    PYTHONPATH=build/dist python bench/bench_kmeans_medians.py --f32      # also float32
    PYTHONPATH=build/dist python bench/bench_kmeans_medians.py --n 50000  # quicker
"""
import argparse

import numpy as np
from sklearn.cluster import KMeans
from sklearn.metrics import adjusted_rand_score

import _vorq
from common import Table, best_time, peer_threads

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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=200_000)
    ap.add_argument("--d", type=int, default=16)
    ap.add_argument("--k", type=int, default=32)
    ap.add_argument("--max-iter", type=int, default=20)
    ap.add_argument("--repeat", type=int, default=2)
    ap.add_argument("--f32", action="store_true", help="also run the float32 functions")
    args = ap.parse_args()

    dtypes = [np.float64] + ([np.float32] if args.f32 else [])
    peer_table = Table("k-medians and geometric variants vs scikit-learn KMeans (lloyd; time reference only)")
    lloyd_table = Table("k-medians and geometric variants vs our Lloyd (peer column: lloyd)")
    for dtype in dtypes:
        suffix = "f32" if dtype == np.float32 else "f64"
        x, start = blobs(args.n, args.d, args.k, dtype)
        tag = f"n={args.n} d={args.d} k={args.k} {suffix}"
        params = _vorq.KMeansParams(args.k, max_iter=args.max_iter, tol=0.0, init=start)

        km = KMeans(args.k, init=start, n_init=1, max_iter=args.max_iter, tol=0.0, algorithm="lloyd")
        with peer_threads():
            peer_time, _ = best_time(lambda: km.fit(x), args.repeat)
        peer_labels = km.labels_

        lloyd = getattr(_vorq, f"lloyd_{suffix}", None)
        lloyd_time = None
        if lloyd is not None:
            lloyd_time, res = best_time(lambda: lloyd(x, params), args.repeat)
            assert adjusted_rand_score(peer_labels, res[1]) > 0.99, "lloyd disagrees with the peer"
            lloyd_iter = res[2]

        print(f"{tag}: sklearn KMeans {km.n_iter_} iterations"
              + (f", our lloyd {lloyd_iter}" if lloyd is not None else ""))
        for name, fn in variants(suffix):
            ours, res = best_time(lambda: fn(x, params), args.repeat)
            ari = adjusted_rand_score(peer_labels, res[1])
            assert ari > 0.8, f"{name}: adjusted Rand index {ari:.4f} against the peer"
            case = f"{name} {suffix}, {res[2]} it"
            peer_table.add(case, ours, peer_time, "sklearn KMeans")
            if lloyd_time is not None:
                lloyd_table.add(case, ours, lloyd_time, "_vorq lloyd")
    print(f"n={args.n}, d={args.d}, k={args.k}; kgmedians gamma={GAMMA} alpha={ALPHA}; "
          f"k-geometric steps={STEPS}")
    peer_table.print()
    if lloyd_table.rows:
        lloyd_table.print()
    else:
        print("\n(our Lloyd is not built: no Lloyd table)")


if __name__ == "__main__":
    main()
