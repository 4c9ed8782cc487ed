"""k-medoids: fasterpam_f64 and pam_swap_f64 against scikit-learn-extra's
KMedoids (method 'alternate' and 'pam', one thread each, like ours), both
from the same PAM BUILD medoids; par_fasterpam at several thread counts
against the serial seeded FasterPAM and against its own one-thread run
(n_cpu 1, 2, 4, 8; --load adds busy processes); silhouette_f64 against scikit-learn's
silhouette_score (one thread) and par_silhouette against it; FastMSC and
FasterMSC timed beside FasterPAM. Losses are printed beside the times.

Without scikit-learn-extra (it must be built against the installed NumPy,
see scripts/setup.sh) the peer rows are skipped. The machine may be shared:
times are noisy.
"""
import argparse
import subprocess
import sys

import numpy as np

import _vorq
from common import Table, best_time, timed


def blobs(n, seed=0):
    rng = np.random.default_rng(seed)
    centres = rng.standard_normal((10, 2)) * 6.0
    return centres[rng.integers(0, 10, n)] + rng.standard_normal((n, 2))


def peer_class():
    try:
        from sklearn_extra.cluster import KMedoids
    except Exception as e:  # not installed, or built against another NumPy
        print(f"scikit-learn-extra unavailable ({type(e).__name__}): peer rows skipped", file=sys.stderr)
        return None

    class FromMedoids(KMedoids):
        """KMedoids started from given medoid indices (its own array init
        would search D for the rows, which is not the algorithm's cost)."""

        def __init__(self, medoids, **kw):
            super().__init__(len(medoids), metric="precomputed", init="build", **kw)
            self.medoids = medoids

        def _initialize_medoids(self, D, n_clusters, random_state_, X=None):
            return np.array(self.medoids, dtype=np.int64)

    return FromMedoids


def par_fasterpam_scaling(n, k, load):
    """par_fasterpam_f64 against its own one-thread run, from k random medoids
    of 10 Gaussian clusters in 16 dimensions, with `load` busy processes
    beside it (other work on the machine)."""
    rng = np.random.default_rng(1)
    x = rng.standard_normal((10, 16))[rng.integers(0, 10, n)] * 3 + rng.standard_normal((n, 16))
    cond = _vorq._compute_pairwise_distances_condensed_f64(x, "euclidean")
    start = rng.choice(n, k, replace=False).astype(np.uint64)
    busy = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(load)]
    print(f"\npar_fasterpam_f64 n={n} k={k}, random medoids, {load} busy processes beside it")
    print(f"{'n_cpu':>5} {'time [s]':>9} {'speed-up':>9} {'loss':>20} {'passes':>6} {'swaps':>6}", flush=True)
    try:
        one = None
        for n_cpu in (1, 2, 4, 8):
            t, r = best_time(lambda: _vorq._par_fasterpam_f64(cond, start, 10_000, 1, n_cpu), repeat=3)
            one = one or t
            print(f"{n_cpu:>5} {t:>9.3f} {one / t:>9.2f} {r[0]:>20.6f} {r[3]:>6} {r[4]:>6}", flush=True)
    finally:
        for p in busy:
            p.kill()
            p.wait()
    print("speed-up = time at n_cpu=1 / time (goal: at least 2.5 at n_cpu=4)")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=10_000, help="objects of the FasterPAM case")
    ap.add_argument("--n-pam", type=int, default=2_000, help="objects of the PAM SWAP case")
    ap.add_argument("--k", type=int, default=10)
    ap.add_argument("--load", type=int, default=0, help="busy processes beside the par_fasterpam scaling rows")
    ap.add_argument("--scaling-only", action="store_true", help="only the par_fasterpam scaling rows")
    args = ap.parse_args()
    if args.scaling_only:
        par_fasterpam_scaling(args.n, args.k, args.load)
        return
    Peer = peer_class()
    table = Table("k-medoids, one thread unless stated")

    x = blobs(args.n)
    cond = _vorq._compute_pairwise_distances_condensed_f64(x, "euclidean")
    D = _vorq._compute_pairwise_distances_f64(x, "euclidean")
    t_build, (b_loss, _, build, _) = timed(lambda: _vorq._pam_build_f64(D, args.k))
    print(f"pam_build_f64 n={args.n} k={args.k}: {t_build:.3f} s, loss {b_loss:.6f}")

    t_ours, ours = best_time(lambda: _vorq._fasterpam_f64(cond, build, 10_000), repeat=1)
    t_fasterpam = t_ours
    if Peer is not None:
        t_peer, km = best_time(lambda: Peer(build.astype(np.int64), method="alternate",
                                            max_iter=10_000).fit(D), repeat=1)
        print(f"fasterpam loss {ours[0]:.6f} ({ours[3]} passes, {ours[4]} swaps); "
              f"alternate inertia {km.inertia_:.6f} ({km.n_iter_ + 1} iterations)")
        table.add(f"fasterpam_f64 n={args.n} k={args.k}", t_ours, t_peer, "KMedoids alternate")

    # The parallel form against the serial seeded one (same visiting order).
    t_serial, serial = best_time(lambda: _vorq._rand_fasterpam_f64(cond, build, 10_000, 1), repeat=1)
    for n_cpu in sorted({1, 2, 4, _vorq.get_parallelism()}):
        t_par, par = best_time(lambda: _vorq._par_fasterpam_f64(cond, build, 10_000, 1, n_cpu), repeat=1)
        assert abs(par[0] - serial[0]) <= 1e-9 * serial[0]
        table.add(f"par_fasterpam_f64 n={args.n} k={args.k} n_cpu={n_cpu}", t_par, t_serial,
                  "rand_fasterpam_f64")
    del cond
    par_fasterpam_scaling(args.n, args.k, args.load)

    # Silhouettes of FasterPAM's labels, against scikit-learn on one thread.
    labels = ours[1]
    t_ours, score = best_time(lambda: _vorq._silhouette_f64(D, labels, False)[0], repeat=1)
    try:
        from sklearn.metrics import silhouette_score
        from threadpoolctl import threadpool_limits
        with threadpool_limits(limits=1):
            t_peer, peer = best_time(lambda: silhouette_score(D, labels.astype(np.int64), metric="precomputed"),
                                     repeat=2)
        assert abs(peer - score) <= 1e-12
        table.add(f"silhouette_f64 n={args.n} k={args.k}", t_ours, t_peer, "sklearn silhouette_score")
    except ImportError:
        print("scikit-learn or threadpoolctl unavailable: silhouette peer skipped", file=sys.stderr)
    for n_cpu in sorted({1, 2, _vorq.get_parallelism()}):
        t_par, par = best_time(lambda: _vorq._par_silhouette_f64(D, labels, n_cpu), repeat=1)
        assert par == score
        table.add(f"par_silhouette_f64 n={args.n} n_cpu={n_cpu}", t_par, t_ours, "silhouette_f64")
    # The medoid-silhouette optimisers beside FasterPAM (no peer has them).
    for name in ("fastmsc", "fastermsc"):
        t_msc, msc = timed(lambda: getattr(_vorq, f"_{name}_f64")(cond, build, 10_000))
        print(f"{name}_f64 n={args.n} k={args.k}: {t_msc:.3f} s, medoid silhouette {msc[0]:.6f} "
              f"({msc[3]} iterations, {msc[4]} swaps); fasterpam_f64 took {t_fasterpam:.3f} s")
    del D, cond

    x = blobs(args.n_pam, seed=1)
    cond = _vorq._compute_pairwise_distances_condensed_f64(x, "euclidean")
    D = _vorq._compute_pairwise_distances_f64(x, "euclidean")
    build = _vorq._pam_build_f64(D, args.k)[2]
    t_ours, ours = best_time(lambda: _vorq._pam_swap_f64(cond, build, 10_000), repeat=1)
    if Peer is not None:
        t_peer, km = best_time(lambda: Peer(build.astype(np.int64), method="pam",
                                            max_iter=10_000).fit(D), repeat=1)
        same = km.medoid_indices_.tolist() == ours[2].tolist()
        print(f"pam_swap loss {ours[0]:.6f} ({ours[4]} swaps); pam inertia {km.inertia_:.6f}; "
              f"same medoids: {same}")
        table.add(f"pam_swap_f64 n={args.n_pam} k={args.k}", t_ours, t_peer, "KMedoids pam")
    table.print()


if __name__ == "__main__":
    main()
