"""Trimmed k-means, fuzzy c-means and k-harmonic means, time per iteration.

Trimmed k-means with alpha = 0 is Lloyd's k-means, so its peer is
scikit-learn's KMeans(algorithm="lloyd", n_init=1) from the same start with
the same iteration cap; the centres must agree. No library at hand runs the
two soft variants with these exact updates, so their peer is a vectorised
NumPy form of the same iteration written here (the membership ratios in
blocks of points, the centre sums as matrix products); after the same
number of iterations its centres must agree with ours. Every case starts
from the same k points near data points; times are per iteration (the soft peers run
--peer-iter iterations only, to keep the script short). The table is
printed at our pool size and, when that is above 1, again with one thread.

    PYTHONPATH=build/dist python bench/bench_kmeans_fuzzy.py                 # n = 100,000, d = 16, k = 20
    PYTHONPATH=build/dist python bench/bench_kmeans_fuzzy.py --n 20000       # quicker
"""
import argparse
import os
import subprocess
import sys

import numpy as np
from sklearn.cluster import KMeans

import _vorq
from common import Table, best_time, peer_threads, threads

M, P = 2.0, 3.5
BLOCK = 4096


def blobs(n, d, k, seed=0):
    rng = np.random.default_rng(seed)
    centres = rng.uniform(-10.0, 10.0, (k, d))
    x = centres[rng.integers(0, k, n)] + 3.0 * rng.standard_normal((n, d))
    # k data points moved off the data: a centre on a point would take the
    # zero-distance rules, which the NumPy forms' expanded distances miss.
    return x, x[rng.choice(n, k, replace=False)] + 0.5


def sq_dist(x, c):
    return np.maximum((x * x).sum(1)[:, None] - 2.0 * x @ c.T + (c * c).sum(1)[None, :], 0.0)


def numpy_fuzzy(x, start, m, iters):
    """Weighted centre update, then memberships u_ij = 1 / sum_l (d_j / d_l)^(1/(m-1))."""
    c = start.copy()
    u = np.eye(len(c))[sq_dist(x, c).argmin(1)]
    e = 1.0 / (m - 1.0)
    for _ in range(iters):
        w = u ** m
        total = w.sum(0)
        c = np.where(total[:, None] != 0, (w.T @ x) / np.where(total == 0, 1, total)[:, None], c)
        for b in range(0, len(x), BLOCK):
            d2 = sq_dist(x[b:b + BLOCK], c)
            u[b:b + BLOCK] = 1.0 / ((d2[:, :, None] / d2[:, None, :]) ** e).sum(2)
    return c


def numpy_kharmonic(x, start, p, iters):
    c = start.copy()
    k = len(c)
    for _ in range(iters):
        dist = np.sqrt(sq_dist(x, c))
        with np.errstate(divide="ignore"):
            # A point on a centre: no pull from it, an infinite term in the objective.
            a = np.where(dist > 0, dist ** -p, 0.0)
            b = np.where(dist > 0, dist ** -(p + 2), 0.0)
            s1, s2 = a.sum(1), b.sum(1)
            _objective = (k / np.where(dist > 0, a, np.inf).sum(1)).sum()
        q = b * (1.0 / (s1 * s1))[:, None]
        c = (q.T @ x) / q.sum(0)[:, None]
    return c


def run(args):
    x, start = blobs(args.n, args.d, args.k)
    tag = f"n={args.n} d={args.d} k={args.k}"
    params = _vorq.KMeansParams(args.k, max_iter=args.max_iter, tol=0.0, init=start)
    table = Table("trimmed k-means (alpha = 0) vs scikit-learn KMeans lloyd; soft variants vs NumPy; per iteration")

    t_ours, ours = best_time(lambda: _vorq.tkmeans_f64(x, params, 0.0), args.repeat)
    km = KMeans(args.k, init=start, n_init=1, max_iter=args.max_iter, tol=0.0, algorithm="lloyd")
    with peer_threads():
        t_peer, _ = best_time(lambda: km.fit(x), args.repeat)
    # The same updates from the same start: the same centres (KMeans relabels
    # the points by its final centres, ours are those of the last pass).
    np.testing.assert_allclose(ours[0], km.cluster_centers_, rtol=1e-9, atol=1e-9 * np.abs(x).max())
    table.add(f"tkmeans alpha=0 {tag} ({ours[2]} it)", t_ours / ours[2], t_peer / km.n_iter_, "sklearn KMeans lloyd")

    for name, fn, ref, arg in (("fuzzy_lloyd", _vorq.fuzzy_lloyd_f64, numpy_fuzzy, M),
                               ("kharmonic", _vorq.kharmonic_f64, numpy_kharmonic, P)):
        t_ours, out = best_time(lambda: fn(x, params, arg), args.repeat)
        n_iter = out[3] if name == "fuzzy_lloyd" else out[2]
        check = fn(x, _vorq.KMeansParams(args.k, max_iter=args.peer_iter, tol=0.0, init=start), arg)
        with peer_threads():
            t_peer, c = best_time(lambda: ref(x, start, arg, args.peer_iter), 1)
        np.testing.assert_allclose(check[0], c, rtol=1e-6, atol=1e-6 * np.abs(x).max())
        table.add(f"{name} {tag} ({n_iter} it)", t_ours / n_iter, t_peer / args.peer_iter, "NumPy, same update")
    table.print()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=100_000)
    ap.add_argument("--d", type=int, default=16)
    ap.add_argument("--k", type=int, default=20)
    ap.add_argument("--max-iter", type=int, default=30)
    ap.add_argument("--peer-iter", type=int, default=3)
    ap.add_argument("--repeat", type=int, default=1)
    ap.add_argument("--no-single", action="store_true", help="skip the one-thread table")
    args = ap.parse_args()
    run(args)
    if threads() > 1 and not args.no_single:
        env = dict(os.environ, OMP_NUM_THREADS="1")
        subprocess.run([sys.executable, __file__, *sys.argv[1:], "--no-single"], env=env, check=True)


if __name__ == "__main__":
    main()
