"""Spherical k-means (Lloyd) against scikit-learn's KMeans(algorithm='lloyd')
on the same rows, per iteration, at our thread count: dense unit rows and a
sparse CSR matrix (fixed start). The peer solves plain k-means, so only the
times compare; the table also prints the peak memory each call adds.

The default sizes take well under a minute; --full runs n = 1,000,000 dense.
"""
import argparse
import sys
import pathlib

import numpy as np
import scipy.sparse as sp

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from common import Table, measure, peer_threads  # noqa: E402

import _vorq  # noqa: E402

ITERS = 10


def unit_rows(n, d, k, seed=0):
    rng = np.random.default_rng(seed)
    axes = rng.standard_normal((k, d))
    x = axes[rng.integers(0, k, n)] + rng.standard_normal((n, d))
    x /= np.linalg.norm(x, axis=1, keepdims=True)
    return x


def per_iteration(fn):
    seconds, peak, out = measure(fn, repeat=2)
    return seconds / max(1, out[0]), peak


def case(table, name, x, k, ours, dense_peer_input):
    from sklearn.cluster import KMeans

    rng = np.random.default_rng(1)
    start = rng.choice(x.shape[0], k, replace=False)
    init = x[start].toarray() if sp.issparse(x) else x[start].copy()

    def run_ours():
        r = ours(x, _vorq.KMeansParams(k, init=init, max_iter=ITERS, tol=0.0))
        return r[2], r

    def run_peer():
        with peer_threads():
            km = KMeans(k, init=init, n_init=1, max_iter=ITERS, tol=0.0, algorithm="lloyd").fit(x)
        return km.n_iter_, km

    t_ours, m_ours = per_iteration(run_ours)
    t_peer, m_peer = per_iteration(run_peer)
    table.add(f"{name} (peak MiB {m_ours:.0f} / {m_peer:.0f})", t_ours, t_peer, "sklearn KMeans lloyd")


def pruning_forms(table, n, k):
    """The Elkan and Hamerly forms against spherical_lloyd and the peer's better form,
    20 iterations from one start, unit rows, d = 64."""
    from sklearn.cluster import KMeans

    x = unit_rows(n, 64, k, seed=k)
    init = x[np.random.default_rng(2).choice(n, k, replace=False)].copy()
    params = _vorq.KMeansParams(k, init=init, max_iter=20, tol=0.0)

    def ours(f):
        return per_iteration(lambda: (f(x, params)[2], None))[0]

    lloyd = ours(_vorq.spherical_lloyd_f64)
    peer = float("inf")
    for algorithm in ("lloyd", "elkan"):
        def fit():
            with peer_threads():
                km = KMeans(k, init=init, n_init=1, max_iter=20, tol=0.0, algorithm=algorithm).fit(x)
            return km.n_iter_, km
        peer = min(peer, per_iteration(fit)[0])
    bounds = n * k * 8 / 2**20  # the Elkan forms; the Hamerly forms keep 2 per point
    table.add(f"lloyd n={n} d=64 k={k}", lloyd, peer, "sklearn KMeans best of lloyd/elkan")
    for name in ("spherical_elkan_f64", "spherical_simp_elkan_f64", "spherical_hamerly_f64",
                 "spherical_simp_hamerly_f64"):
        t = ours(getattr(_vorq, name))
        held = bounds if "elkan" in name else n * 2 * 8 / 2**20
        table.add(f"{name[:-4]} k={k} ({t / lloyd:.2f}x lloyd, bounds {held:.0f} MiB)", t, peer,
                  "sklearn KMeans best of lloyd/elkan")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--full", action="store_true")
    args = ap.parse_args()
    pruned = Table("spherical Elkan and Hamerly forms per iteration")
    for k in (20, 100, 1000):
        pruning_forms(pruned, 200_000 if args.full else (20_000 if k == 1000 else 50_000), k)
    pruned.print()
    table = Table("spherical_lloyd per iteration")
    n = 1_000_000 if args.full else 200_000
    for dtype, f in ((np.float64, _vorq.spherical_lloyd_f64), (np.float32, _vorq.spherical_lloyd_f32)):
        x = unit_rows(n, 64, 100).astype(dtype)
        case(table, f"dense n={n} d=64 k=100 {np.dtype(dtype).name}", x, 100, f, True)
        del x
    m = sp.random(20_000, 50_000, density=0.002, format="csr", random_state=3, dtype=np.float64)
    case(table, "csr 20000x50000 0.2% k=20 float64", m, 20, _vorq.spherical_lloyd_sparse_f64, False)
    table.print()
    print("Timing only: the peer runs Euclidean k-means. Shared machine: times are noisy.")


if __name__ == "__main__":
    main()
