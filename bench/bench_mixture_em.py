"""Mixture-model EM: diagonal_em_* and multivariate_em_* against
scikit-learn's GaussianMixture (covariance_type 'diag' and 'full') started
from our initial model (weights, means, precisions), tol = 0 and reg_covar
= 0, at one thread and at all threads.

The time per iteration is the difference of two runs of m1 and m2
iterations divided by m2 - m1, for both, so neither side's set-up counts.
Each thread count runs in its own interpreter, since the pool size is fixed
when a process first uses it. --quick runs a smaller case.

With --against, the folder of another build's module, it instead times
multivariate_em's start (maxiter 0) and 3 iterations of it, "two_pass" and
the standard form, both dtypes, at the --quick case and at n = 100,000,
d = 8, k = 8, one thread, each case in fresh processes of the two builds
alternately (best of --rounds processes), and prints ours / theirs.

--many-dimensions measures answers, not time: the mean adjusted Rand index
over seeds 0 to 9 of multivariate_em on make_blobs(300, centers=3,
n_features=d, random_state=0) at d = 16, 32 and 64, against
GaussianMixture from its "random" and "kmeans" starts, multivariate_em on
the first 2 principal components, diagonal_em and spherical_em; and
whether GaussianMixture started from our start gives our labels.
"""
import argparse
import json
import os
import subprocess
import sys
import time
import warnings

import numpy as np

CASES = [(100_000, 30, 30)]
QUICK = [(20_000, 16, 10)]
M1, M2 = 1, 3
SK_TYPE = {"diagonal": "diag", "multivariate": "full"}


def make_data(n, d, k):
    rng = np.random.default_rng(0)
    centres = rng.standard_normal((k, d)) * 3.0
    return centres[rng.integers(0, k, n)] + rng.standard_normal((n, d))


def sklearn_start(start, kind):
    """Our initial model (a call with maxiter 0) as GaussianMixture's
    weights_init, means_init and precisions_init."""
    covs = np.array(start[2], dtype=np.float64)
    precisions = np.linalg.inv(covs) if kind == "multivariate" else 1 / covs
    weights = np.asarray(start[0], np.float64)
    return weights / weights.sum(), np.array(start[1], np.float64), precisions


def many_dimensions():
    import _vorq
    from sklearn.datasets import make_blobs
    from sklearn.decomposition import PCA
    from sklearn.metrics import adjusted_rand_score as ari
    from sklearn.mixture import GaussianMixture
    warnings.filterwarnings("ignore")
    print("mean adjusted Rand index over seeds 0 to 9, make_blobs(300, centers=3, n_features=d)")
    header = (f"{'d':>3} {'ours 20':>8} {'ours 500':>9} {'sk random':>10} {'sk kmeans':>10} "
              f"{'ours pca2':>10} {'diagonal':>9} {'spherical':>10} {'sk from our start':>18}")
    print(header)
    for d in (16, 32, 64):
        x, y = make_blobs(300, centers=3, n_features=d, random_state=0)
        z = PCA(2, random_state=0).fit_transform(x)

        def em(kind, data, maxiter, seed):
            return getattr(_vorq, f"{kind}_em_f64")(data, 3, 1e-6, 1, maxiter, False, 0.0, False,
                                                     -np.inf, 0.0, "", seed)
        rows = {key: [] for key in ("20", "500", "random", "kmeans", "pca", "diagonal", "spherical")}
        same = 0
        for seed in range(10):
            ours = em("multivariate", x, 500, seed)[3]
            rows["20"].append(ari(y, em("multivariate", x, 20, seed)[3]))
            rows["500"].append(ari(y, ours))
            for init in ("random", "kmeans"):
                g = GaussianMixture(3, covariance_type="full", init_params=init, random_state=seed, max_iter=500)
                rows[init].append(ari(y, g.fit(x).predict(x)))
            rows["pca"].append(ari(y, em("multivariate", z, 500, seed)[3]))
            for kind in ("diagonal", "spherical"):
                rows[kind].append(ari(y, em(kind, x, 500, seed)[3]))
            weights, means, precisions = sklearn_start(em("multivariate", x, 0, seed), "multivariate")
            g = GaussianMixture(3, covariance_type="full", weights_init=weights, means_init=means,
                                precisions_init=precisions, reg_covar=1e-10, tol=1e-6, max_iter=500)
            same += ari(ours, g.fit(x).predict(x)) == 1
        print(f"{d:>3} " + " ".join(f"{np.mean(rows[key]):>{w}.3f}" for key, w in
                                   (("20", 8), ("500", 9), ("random", 10), ("kmeans", 10), ("pca", 10),
                                    ("diagonal", 9), ("spherical", 10)))
              + f" {f'{same} of 10 alike':>18}", flush=True)


def measure(n, d, k, kind, dtype_name):
    import _vorq
    from sklearn.mixture import GaussianMixture
    from threadpoolctl import threadpool_limits

    threads = _vorq.get_parallelism()
    dtype = np.float32 if dtype_name == "f32" else np.float64
    x = make_data(n, d, k).astype(dtype)
    f = getattr(_vorq, f"{kind}_em_{dtype_name}")

    def ours(m):
        start = time.perf_counter()
        r = f(x, k, 0.0, m, m, False, 0.0, False, -np.inf, 0.0, "", 1)
        return time.perf_counter() - start, r

    t1, _ = ours(M1)
    t2, r = ours(M2)
    weights, means, precisions = sklearn_start(f(x, k, 0.0, 0, 0, False, 0.0, False, -np.inf, 0.0, "", 1),
                                               kind)
    with threadpool_limits(limits=threads), warnings.catch_warnings():
        warnings.simplefilter("ignore")

        def sk(m):
            g = GaussianMixture(k, covariance_type=SK_TYPE[kind], tol=0, reg_covar=0, n_init=1,
                                max_iter=m, weights_init=weights,
                                means_init=means, precisions_init=precisions)
            begin = time.perf_counter()
            g.fit(x)
            return time.perf_counter() - begin, g

        s1, _ = sk(M1)
        s2, g = sk(M2)
    # Same start, same number of M-steps: the models agree (f64 to rounding).
    gap = float(np.max(np.abs(np.array(r[1], np.float64) - g.means_)) / np.max(np.abs(g.means_)))
    return dict(case=f"{kind}_em_{dtype_name} n={n} d={d} k={k}", threads=threads,
                ours=(t2 - t1) / (M2 - M1), peer=(s2 - s1) / (M2 - M1), gap=gap)


def against(args):
    """Our build beside another, case by case: ours / theirs."""
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from bench_index_forms import header, ours_path, row
    from common import time_in_process

    path = ours_path()
    print(f"theirs: {args.against}; ours: {path}; one thread, builds alternating, best of {args.rounds}")
    header("theirs [s]", "ours [s]")
    for n, d, k in QUICK + [(100_000, 8, 8)]:
        for dt in ("f64", "f32"):
            setup = (f"rng = np.random.default_rng(0); c = rng.standard_normal(({k}, {d})) * 3.0\n"
                     f"x = (c[rng.integers(0, {k}, {n})] + rng.standard_normal(({n}, {d}))).astype(np.float{dt[1:]})\n")
            for variant in ("two_pass", ""):
                for m in (0, 3):
                    stmt = (f"v.multivariate_em_{dt}(x, {k}, 0.0, {m}, {m}, False, 0.0, False, -np.inf, 0.0, "
                            f"{variant!r}, 1)")
                    ours = theirs = float("inf")
                    for _ in range(args.rounds):
                        ours = min(ours, time_in_process(path, setup, stmt, 2))
                        theirs = min(theirs, time_in_process(args.against, setup, stmt, 2))
                    row(f"multivariate_em {dt} {variant or 'standard'} {n} x {d} k {k} iter {m}", theirs, ours, "")
    print("ratio = ours / theirs (above 1: ours is slower)")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="a smaller case")
    parser.add_argument("--against", help="another build's module folder: time the two builds")
    parser.add_argument("--rounds", type=int, default=3, help="--against: processes per build and case")
    parser.add_argument("--case", help=argparse.SUPPRESS)
    parser.add_argument("--many-dimensions", action="store_true",
                        help="full-covariance EM's answers in many dimensions, not its time")
    args = parser.parse_args()
    if args.against:
        against(args)
        return
    if args.many_dimensions:
        many_dimensions()
        return
    if args.case:
        n, d, k, kind, dt = args.case.split(",")
        print(json.dumps(measure(int(n), int(d), int(k), kind, dt)))
        return
    results = []
    all_threads = os.cpu_count() or 1
    for threads in sorted({1, all_threads}):
        env = dict(os.environ, OMP_NUM_THREADS=str(threads), OPENBLAS_NUM_THREADS=str(threads))
        for n, d, k in QUICK if args.quick else CASES:
            for kind in ("diagonal", "multivariate"):
                for dt in ("f64", "f32"):
                    out = subprocess.run([sys.executable, __file__, "--case", f"{n},{d},{k},{kind},{dt}"],
                                         env=env, capture_output=True, text=True, check=True)
                    results.append(json.loads(out.stdout.splitlines()[-1]))
                    print(".", end="", flush=True)
    print()
    print(f"{'case':<44} {'thr':>3} {'ours/iter':>10} {'sk/iter':>10} {'ratio':>6} {'mean gap':>9}")
    for r in results:
        print(f"{r['case']:<44} {r['threads']:>3} {r['ours']:>10.4f} {r['peer']:>10.4f} "
              f"{r['peer'] / r['ours']:>6.2f} {r['gap']:>9.1e}")
    print("seconds per EM iteration; ratio = scikit-learn / ours (above 1: we are faster); "
          "mean gap = largest relative difference of the means after the same iterations")


if __name__ == "__main__":
    main()
