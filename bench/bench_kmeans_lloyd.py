"""Lloyd's k-means: lloyd_* and lloyd_blas_* against scikit-learn's KMeans
(algorithm='lloyd') from the same initial centres, with the opening pass and
the time per iteration shown apart, at one thread and at all threads.

The default sizes finish in a few minutes on two cores; --full runs the
large cases (n = 1,000,000). Each thread count runs in its own interpreter,
since the pool size is fixed when a process first uses it.

With --against, the folder of another build's module, it instead times this
build beside that one, one thread, fresh processes of the two builds
alternately (best of --rounds processes of --repeat calls each): lloyd_blas
at 200,000 x 32, k 64 (20 passes, tol 0, both dtypes), and every body that
tests the centre shift with tol > 0 (1e-12, which stops none of these runs
before max_iter or a pass that moves nothing) on 20,000 rows of 3 and 16
columns, k 64, so that the test runs after every update. Each row checks
that both builds ran the same passes and prints ours / theirs.

    PYTHONPATH=build/dev python bench/bench_kmeans_lloyd.py --against /path/to/other/build [--rounds 5]
"""
import argparse
import ctypes
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

ITERS = 20
BOTH = ("f32", "f64")
FULL = [(1_000_000, 32, 64, BOTH), (1_000_000, 32, 1024, BOTH), (70_000, 784, 10, BOTH),
        (1_000_000, 2, 10, BOTH)]
# d = 2 runs the small-dimension body of the kernel.
SMALL = [(200_000, 32, 64, BOTH), (50_000, 32, 1024, BOTH), (20_000, 784, 10, BOTH),
         (1_000_000, 2, 10, ("f32",))]


def make_data(n, d, k, dtype):
    rng = np.random.default_rng(0)
    centres = rng.standard_normal((k, d)) * 2.0
    x = centres[rng.integers(0, k, n)] + rng.standard_normal((n, d))
    x = x.astype(dtype)
    c0 = x[rng.choice(n, k, replace=False)].copy()
    return x, c0


def timed(fn):
    start = time.perf_counter()
    out = fn()
    return time.perf_counter() - start, out


def product_of(x, c):
    """A call forming P = X C^T as lloyd_blas does: one cblas_?gemm of the
    BLAS _vorq links, into an output allocated once. Where that library
    cannot be opened, NumPy's product stands in (another BLAS, and a fresh
    output per call)."""
    n, d = x.shape
    k = c.shape[0]
    try:
        lib = ctypes.CDLL("libopenblas.so.0")
        gemm = lib.cblas_sgemm if x.dtype == np.float32 else lib.cblas_dgemm
    except (OSError, AttributeError):
        return lambda: x @ c.T
    scalar = ctypes.c_float if x.dtype == np.float32 else ctypes.c_double
    gemm.argtypes = [ctypes.c_int] * 6 + [scalar, ctypes.c_void_p, ctypes.c_int,
                                          ctypes.c_void_p, ctypes.c_int, scalar,
                                          ctypes.c_void_p, ctypes.c_int]
    gemm.restype = None
    p = np.empty((n, k), x.dtype)
    row_major, no_trans, trans = 101, 111, 112

    def call():
        gemm(row_major, no_trans, trans, n, k, d, 1.0, x.ctypes.data, d, c.ctypes.data, d,
             0.0, p.ctypes.data, k)
        return p
    call()  # first touch of the output and the BLAS threads
    return call


def limit_per_pair(dtype_name, d, k):
    """Seconds per (point, centre, coordinate) at the limit of the exact-
    difference kernel Lloyd runs on this case, and its register width: a
    tight loop of its two instructions per coordinate (one subtraction, one
    fused multiply-add; lloyd_limit.c), in L1. 512-bit where the processor
    has AVX-512 and the 512-bit body runs (d > 4, at least 8 centres), else
    256-bit. None where no C compiler is at hand."""
    src = os.path.join(os.path.dirname(os.path.abspath(__file__)), "lloyd_limit.c")
    with tempfile.TemporaryDirectory() as tmp:
        so = os.path.join(tmp, "limit.so")
        try:
            subprocess.run([os.environ.get("CC", "cc"), "-O2", "-mavx2", "-mfma", "-shared", "-fPIC",
                            src, "-o", so], check=True, capture_output=True)
            lib = ctypes.CDLL(so)
        except (OSError, subprocess.CalledProcessError):
            return None, None
        wide = d > 4 and k >= 8 and lib.has_avx512()
        f = getattr(lib, f"limit512_{dtype_name}" if wide else f"limit_{dtype_name}")
        f.restype = ctypes.c_double
        f.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_long, ctypes.c_void_p]
        length, reps = 512, 20000
        x = np.ones(length, np.float32 if dtype_name == "f32" else np.float64)
        sink = np.zeros(1)
        # Each call is a fraction of a millisecond: the best of many finds a
        # moment when nothing else shares the core, also on a busy machine.
        best = min(f(x.ctypes.data, length, reps, sink.ctypes.data) for _ in range(50))
        return best / (length * reps), 512 if wide else 256


def faiss_iter(x, c0, k, threads):
    """faiss's k-means per iteration from the same start, where faiss (and a
    float32 case) is at hand: it trains on float32 only. Timed after ours, so
    its OpenMP runtime cannot hold cores while ours runs."""
    try:
        import faiss
    except ImportError:
        return None
    if x.dtype != np.float32:
        return None
    faiss.omp_set_num_threads(threads)

    def run(m):
        km = faiss.Kmeans(x.shape[1], k, niter=m, verbose=False, max_points_per_centroid=10**9,
                          min_points_per_centroid=1)
        km.train(x, init_centroids=c0)

    t1, _ = timed(lambda: run(1))
    tm, _ = timed(lambda: run(ITERS))
    return (tm - t1) / (ITERS - 1)


def measure(n, d, k, dtype_name):
    """One case in this process: opening pass and per-iteration times."""
    import _vorq
    from sklearn.cluster import KMeans
    from threadpoolctl import threadpool_limits

    threads = _vorq.get_parallelism()
    dtype = np.float32 if dtype_name == "f32" else np.float64
    x, c0 = make_data(n, d, k, dtype)
    rows = []

    def ours(name):
        f = getattr(_vorq, f"{name}_{dtype_name}")
        t1, _ = timed(lambda: f(x, _vorq.KMeansParams(k, max_iter=1, tol=0.0, init=c0)))
        tm, r = timed(lambda: f(x, _vorq.KMeansParams(k, max_iter=ITERS, tol=0.0, init=c0)))
        return t1, (tm - t1) / max(1, r[2] - 1), r

    with threadpool_limits(limits=threads):
        def sk(m):
            return KMeans(k, init=c0, n_init=1, algorithm="lloyd", tol=0, max_iter=m,
                          copy_x=False).fit(x)
        # ITERS - 1 updates, labels against the last centres: what our
        # max_iter = ITERS returns (the opening pass plus ITERS - 1 updates).
        s1, _ = timed(lambda: sk(1))
        sm, ref = timed(lambda: sk(ITERS - 1))
        s_iter = (sm - s1) / max(1, ref.n_iter_ - 1)
    # The product alone, as an assignment pass of the BLAS form forms it: the
    # same cblas call of the library _vorq links, into one reused output.
    product = product_of(x, c0)
    gemm = min(timed(product)[0] for _ in range(3))
    # The kernel limit of one thread, scaled to this pool and this pass.
    per_pair, width = limit_per_pair(dtype_name, d, k)
    limit = None if per_pair is None else per_pair * n * k * d / threads

    for name in ("lloyd", "lloyd_blas"):
        first, per_iter, r = ours(name)
        # Same start, same number of updates: the labels agree but for
        # rounding near ties.
        agree = float((r[1] == ref.labels_).mean())
        rows.append(dict(case=f"{name}_{dtype_name} n={n} d={d} k={k}", threads=threads,
                         first=first, iter=per_iter, sk_first=s1, sk_iter=s_iter, gemm=gemm,
                         agree=agree, n_iter=int(r[2]), sk_n_iter=int(ref.n_iter_),
                         limit=limit, width=width, pairs=n * k))
    rows[0]["faiss"] = faiss_iter(x, c0, k, threads)
    return rows


def print_blas_rows(results):
    """BLAS-backed Lloyd per iteration against scikit-learn and against our
    own Lloyd on the same case and thread count."""
    lloyd = {(r["case"].replace("lloyd_", "", 1), r["threads"]): r["iter"] for r in results
             if not r["case"].startswith("lloyd_blas")}
    print("\nBLAS-backed Lloyd per iteration: scikit-learn, ours, our Lloyd; ratios peer / ours "
          "and Lloyd / ours (above 1: BLAS-backed is faster):")
    print(f"{'case':<38} {'thr':>3} {'sk iter':>8} {'iter':>8} {'ratio':>6} {'lloyd':>8} {'vs lloyd':>8}")
    for r in results:
        if r["case"].startswith("lloyd_blas"):
            ll = lloyd[(r["case"].replace("lloyd_blas_", "", 1), r["threads"])]
            print(f"{r['case']:<38} {r['threads']:>3} {r['sk_iter']:>8.4f} {r['iter']:>8.4f} "
                  f"{r['sk_iter'] / r['iter']:>6.2f} {ll:>8.4f} {ll / r['iter']:>8.2f}")


# Bodies that test the centre shift, with their extra arguments.
SHIFT_TESTED = {"lloyd": "", "lloyd_naive": "", "elkan": "", "simp_elkan": "", "hamerly": "",
                "simp_hamerly": "", "exponion": "", "shallot": "", "tkmeans": ", 0.1", "macqueen": "",
                "hartigan_wong": "", "hartigan_wong_quick": "", "kmedians": "", "kgmedians": ", 0.5, 0.3",
                "kgeometric": ", 3", "kgeometric_sh": ", 3"}


def against_cases():
    """(case, set-up, statement) of every case timed beside another build;
    the statement leaves the result in r."""
    def data(n, d, k, dt):
        return (f"rng = np.random.default_rng(0)\ncentres = rng.standard_normal(({k}, {d})) * 2.0\n"
                f"x = (centres[rng.integers(0, {k}, {n})] + rng.standard_normal(({n}, {d}))).astype(np.{dt})\n"
                f"c0 = x[rng.choice({n}, {k}, replace=False)].copy()\n")
    out = []
    for dt in BOTH:
        dtype = "float32" if dt == "f32" else "float64"
        out.append((f"lloyd_blas_{dt} 200000 x 32 k 64, 20 passes", data(200_000, 32, 64, dtype),
                    f"r = v.lloyd_blas_{dt}(x, v.KMeansParams(64, max_iter=20, tol=0.0, init=c0))"))
    for d in (3, 16):
        for name, extra in SHIFT_TESTED.items():
            out.append((f"{name}_f64 20000 x {d} k 64 tol 1e-12", data(20_000, d, 64, "float64"),
                        f"r = v.{name}_f64(x, v.KMeansParams(64, max_iter=30, tol=1e-12, init=c0){extra})"))
    return out


def against(args):
    """Our build beside another, case by case: ours / theirs, with the passes
    each ran (they must agree for the times to compare)."""
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from common import time_in_process
    import _vorq

    path = os.path.dirname(os.path.abspath(_vorq.__file__))
    print(f"theirs: {args.against}; ours: {path}; one thread, builds alternating, "
          f"best of {args.rounds} x {args.repeat}")
    print(f"{'case':<50} {'theirs [s]':>10} {'ours [s]':>10} {'ratio':>7} {'passes':>7}")
    for case, setup, stmt in against_cases():
        if args.only and args.only not in case:
            continue
        ours = theirs = float("inf")
        for _ in range(args.rounds):
            t, ours_passes = time_in_process(path, setup, stmt, args.repeat, digest="r[2]")
            ours = min(ours, t)
            t, theirs_passes = time_in_process(args.against, setup, stmt, args.repeat, digest="r[2]")
            theirs = min(theirs, t)
        passes = ours_passes if ours_passes == theirs_passes else f"{ours_passes}/{theirs_passes}"
        print(f"{case:<50} {theirs:>10.4f} {ours:>10.4f} {ours / theirs:>7.3f} {passes:>7}", flush=True)
    print("ratio = ours / theirs (above 1: ours is slower); passes: the n_iter of both builds "
          "(ours/theirs where they differ)")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--full", action="store_true", help="the large cases (n = 1e6)")
    parser.add_argument("--case", help=argparse.SUPPRESS)
    parser.add_argument("--against", help="another build's module folder: time the two builds")
    parser.add_argument("--rounds", type=int, default=3, help="--against: processes per build and case")
    parser.add_argument("--repeat", type=int, default=3, help="--against: calls per process")
    parser.add_argument("--only", help="--against: only the cases whose name holds this text")
    args = parser.parse_args()
    if args.against:
        against(args)
        return
    if args.case:
        n, d, k, dt = args.case.split(",")
        print(json.dumps(measure(int(n), int(d), int(k), dt)))
        return

    cases = FULL if args.full else SMALL
    all_threads = os.cpu_count() or 1
    results = []
    for threads in sorted({1, all_threads}):
        env = dict(os.environ, OMP_NUM_THREADS=str(threads), OPENBLAS_NUM_THREADS=str(threads))
        for n, d, k, dtypes in cases:
            for dt in dtypes:
                out = subprocess.run([sys.executable, __file__, "--case", f"{n},{d},{k},{dt}"],
                                     env=env, capture_output=True, text=True, check=True)
                results.extend(json.loads(out.stdout.splitlines()[-1]))
                print(".", end="", flush=True)
    print()
    print(f"{'case':<38} {'thr':>3} {'first':>8} {'sk first':>8} {'iter':>8} {'sk iter':>8} "
          f"{'ratio':>6} {'gemm':>8} {'iter/gemm':>9} {'agree':>6}")
    for r in results:
        print(f"{r['case']:<38} {r['threads']:>3} {r['first']:>8.4f} {r['sk_first']:>8.4f} "
              f"{r['iter']:>8.4f} {r['sk_iter']:>8.4f} {r['sk_iter'] / r['iter']:>6.2f} "
              f"{r['gemm']:>8.4f} {r['iter'] / r['gemm']:>9.2f} {r['agree']:>6.3f}")
    faiss_rows = [r for r in results if r.get("faiss")]
    if faiss_rows:
        print("\nLloyd per iteration against faiss's k-means (float32, same start):")
        print(f"{'case':<38} {'thr':>3} {'faiss':>8} {'iter':>8} {'ratio':>6}")
        for r in faiss_rows:
            print(f"{r['case']:<38} {r['threads']:>3} {r['faiss']:>8.4f} {r['iter']:>8.4f} "
                  f"{r['faiss'] / r['iter']:>6.2f}")
    print_blas_rows(results)
    print("\nlimit of the exact-difference kernel (a tight loop of one subtraction and one FMA "
          "per coordinate, of the\nregister width the kernel runs here, scaled by n*k*d / threads), "
          "our reassignment's time per point-centre\npair (one thread's: iter * threads / (n*k)) "
          "and the fraction of the limit it reaches per iteration:")
    print(f"{'case':<38} {'thr':>3} {'bits':>4} {'limit':>8} {'iter':>8} {'ns/pair':>8} {'fraction':>8}")
    for r in results:
        if r["case"].startswith("lloyd_") and not r["case"].startswith("lloyd_blas") and r["limit"]:
            per_pair = r["iter"] * r["threads"] / r["pairs"] * 1e9
            print(f"{r['case']:<38} {r['threads']:>3} {r['width']:>4} {r['limit']:>8.4f} "
                  f"{r['iter']:>8.4f} {per_pair:>8.3f} {r['limit'] / r['iter']:>8.2f}")
    print("times in seconds; ratio = scikit-learn time per iteration / ours (above 1: we are "
          "faster);\niter/gemm = our time per iteration / the product X C^T alone (one cblas_?gemm "
          "of the BLAS _vorq links); agree = "
          f"share of equal labels after {ITERS} iterations")


if __name__ == "__main__":
    main()
