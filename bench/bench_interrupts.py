"""Ctrl-C latency of one long call of each family: the signal comes a fixed
time into the call, and the table gives the time from the signal to the
KeyboardInterrupt. The goal is about half a second or less everywhere.

Each case runs in a fresh interpreter (its data built before the clock
starts), so a call that ignores the signal costs only its own row. The signal
is SIGALRM from an interval timer handled by `signal.default_int_handler`:
the same KeyboardInterrupt as Ctrl-C, raised on time even while a call keeps
the interpreter lock.

    python bench/bench_interrupts.py [--delay S] [--only SUBSTRING] [--millions]
    python bench/bench_interrupts.py --kmeans-bounds [--against OTHER_BUILD]

--millions runs, instead, the calls whose work between two stop tests once
grew with n, at millions of rows: the spanning-tree searchers over a VP tree
of 2,000,000 x 16 (signal 3 s into the call, after the core distances) and
the VP tree's construction over 20,000,000 x 4.

--kmeans-bounds runs the k-means bodies that keep bounds over 400,000 x 32
unit rows, k = 600, with the signal 0.3, 1, 2.5 and 6 s into the call (the
opening pass, its n x k bound rows and centre tables, then the iterations),
on this build and, with --against, on another build's module folder. With
--against it then also prints what the stop tests cost an ordinary run:
the same calls on both builds, one thread, fresh processes alternating,
best of each.
"""
import argparse
import os
import subprocess
import sys
import textwrap

from common import threads

# family, case, set-up, the long call[, seconds into the call when that
# differs from the default: a phase that starts later]
CASES = [
    ("k-means", "lloyd 60,000 x 64, k = 400",
     "x = rng.random((60_000, 64)); p = _vorq.KMeansParams(400, max_iter=10**6, tol=0.0, seed=1)",
     "_vorq.lloyd_f64(x, p)"),
    ("k-means", "elkan 60,000 x 64, k = 400",
     "x = rng.random((60_000, 64)); p = _vorq.KMeansParams(400, max_iter=10**6, tol=0.0, seed=1)",
     "_vorq.elkan_f64(x, p)"),
    ("k-means", "hartigan_wong 60,000 x 64, k = 400",
     "x = rng.random((60_000, 64)); p = _vorq.KMeansParams(400, max_iter=10**6, tol=0.0, seed=1)",
     "_vorq.hartigan_wong_f64(x, p)"),
    ("k-means", "kgeometric 20,000 x 8, k = 20, 30,000 steps",
     "x = rng.random((20_000, 8)); p = _vorq.KMeansParams(20, max_iter=2, tol=0.0, seed=1)",
     "_vorq.kgeometric_f64(x, p, 30_000)"),
    ("k-means", "fuzzy_lloyd 200,000 x 8, k = 64",
     "x = rng.standard_normal((200_000, 8)); p = _vorq.KMeansParams(64, max_iter=10**5, tol=0.0, seed=1)",
     "_vorq.fuzzy_lloyd_f64(x, p, 2.0)"),
    ("k-means", "spherical_lloyd 60,000 x 64, k = 400",
     "x = rng.random((60_000, 64)); x /= np.linalg.norm(x, axis=1)[:, None]\n"
     "p = _vorq.KMeansParams(400, max_iter=10**6, tol=0.0, seed=1)",
     "_vorq.spherical_lloyd_f64(x, p)"),
    ("EM", "diagonal_em 200,000 x 20, k = 40",
     "x = rng.standard_normal((200_000, 20))",
     '_vorq.diagonal_em_f64(x, 40, 0.0, 0, 10**6, False, 0.0, False, -1e9, 0.0, "", 1)'),
    ("EM", "multivariate_em 200,000 x 20, k = 40",
     "x = rng.standard_normal((200_000, 20))",
     '_vorq.multivariate_em_f64(x, 40, 0.0, 10**6, 10**6, False, 0.0, False, -1e9, 0.0, "", 1)'),
    ("hierarchical", "slink 120,000 x 32",
     "x = rng.random((120_000, 32))", '_vorq.slink_f64(x, "euclidean")'),
    ("hierarchical", "muellner average 20,000 x 4",
     "x = rng.random((20_000, 4))", '_vorq.muellner_f64(x, "average", "euclidean")'),
    ("hierarchical", "anderberg single 20,000 x 4",
     "x = rng.random((20_000, 4))", '_vorq.anderberg_f64(x, "single", "euclidean")'),
    ("hierarchical", "nn_chain ward 20,000 x 4",
     "x = rng.random((20_000, 4))", '_vorq.nn_chain_f64(x, "ward", "euclidean")'),
    ("hierarchical", "agnes single 8,000 x 4",
     "x = rng.random((8_000, 4))", '_vorq.agnes_f64(x, "single", "euclidean")'),
    ("HDBSCAN", "hdbscan_prim 80,000 x 8",
     "x = rng.random((80_000, 8))", '_vorq.hdbscan_prim_f64(x, 5, "euclidean")'),
    ("HDBSCAN", "boruvka_searchers 300,000 x 3, cover tree",
     "x = rng.random((300_000, 3)); ix = _vorq.build_cover_tree_f64(x)",
     '_vorq.boruvka_searchers_hdbscan_f64(x, 5, distance="euclidean", index=ix)'),
    ("DBSCAN/OPTICS", "dbscan 60,000 x 2, one cluster, VP tree",
     "x = rng.random((60_000, 2)); ix = _vorq.build_vp_tree_f64(x)",
     '_vorq.dbscan_f64(x, 10.0, 5, "euclidean", index=ix)'),
    ("DBSCAN/OPTICS", "optics 60,000 x 2, one cluster, VP tree",
     "x = rng.random((60_000, 2)); ix = _vorq.build_vp_tree_f64(x)",
     '_vorq.optics_f64(x, 10.0, 5, "euclidean", index=ix)'),
    ("k-medoids", "_fasterpam n = 3,000, NaN distances",
     "c = np.full(3000 * 2999 // 2, np.nan)",
     "_vorq._fasterpam_f64(c, np.arange(10, dtype=np.uint64), 10**9)"),
    ("k-medoids", "_par_fasterpam n = 3,000, NaN distances",
     "c = np.full(3000 * 2999 // 2, np.nan)",
     "_vorq._par_fasterpam_f64(c, np.arange(10, dtype=np.uint64), 10**9, 1, 2)"),
    ("k-medoids", "_alternating 60,000 x 60,000",
     "z = np.broadcast_to(np.zeros(1), (60000, 60000))",
     "_vorq._alternating_f64(z, np.zeros(1, np.uint64), 10**6)"),
    ("k-medoids", "_pam_build 60,000 x 60,000",
     "z = np.broadcast_to(np.zeros(1), (60000, 60000))", "_vorq._pam_build_f64(z, 2)"),
    ("search indexes", "build_kd_tree 20,000,000 x 3 float32",
     "x = rng.random((20_000_000, 3)).astype(np.float32)", "_vorq.build_kd_tree_f32(x)"),
    ("search indexes", "build_vp_tree 2,000 x 200,000 canberra",
     "x = rng.random((2_000, 200_000)).astype(np.float32)", '_vorq.build_vp_tree_f32(x, "canberra")'),
    ("search indexes", "build_cover_tree 3,000,000 x 24",
     "x = rng.random((3_000_000, 24))", "_vorq.build_cover_tree_f64(x)"),
    ("search indexes", "kd tree knn 200,000 x 8, k = 200",
     "x = rng.standard_normal((200_000, 8)); ix = _vorq.build_kd_tree_f64(x)",
     'ix.knn(x, x, "euclidean", 200, False)'),
    ("outliers", "local_outlier_factor 20,000 x 16, VP tree",
     "x = rng.random((20_000, 16)); ix = _vorq.build_vp_tree_f64(x)",
     '_vorq.local_outlier_factor_f64(x, 20, "euclidean", index=ix)'),
    ("outliers", "local_correlation_integral 8,000 x 4, kd tree",
     "x = rng.random((8_000, 4)); ix = _vorq.build_kd_tree_f64(x)",
     '_vorq.local_correlation_integral_f64(x, 100.0, 20, 0.5, "euclidean", index=ix)', 4.0),
    ("outliers", "stochastic_outlier_selection 8,000 x 8",
     "x = rng.random((8_000, 8)); ix = _vorq.build_vp_tree_f64(x)",
     '_vorq.stochastic_outlier_selection_f64(x, 30.0, "euclidean", index=ix)'),
    ("outliers", "lb_abod 1,200 x 8, k = 20, l = 10",
     "x = rng.standard_normal((1_200, 8))", '_vorq.lb_abod_f64(x, 20, 10, "euclidean")'),
    ("outliers", "isolation_forest 100,000 x 4",
     "x = rng.standard_normal((100_000, 4))", "_vorq.isolation_forest_f64(x, 100000, 256, 0)"),
    ("outliers", "approximate_local_correlation_integral 200,000 x 3",
     "x = rng.standard_normal((200_000, 3))",
     '_vorq.approximate_local_correlation_integral_f64(x, 4, 4, 8, distance="euclidean")'),
    ("intrinsic dimensionality", "local_intrinsic_dimensionality 40,000 x 5, k = 2,000",
     "x = rng.standard_normal((40_000, 5)); ix = _vorq.build_kd_tree_f64(x)",
     '_vorq.local_intrinsic_dimensionality_f64(x, 2000, distance="euclidean", index=ix)'),
    ("evaluation", "silhouette_score 40,000 x 200",
     "x = rng.random((40_000, 200)); lab = rng.integers(0, 5, 40_000)",
     "_vorq.silhouette_score(x, lab)"),
    ("evaluation", "maximum_matching_accuracy 4,000 clusters",
     "l1 = rng.integers(0, 4000, 400_000); l2 = rng.integers(0, 4000, 400_000)",
     "_vorq.maximum_matching_accuracy(l1, l2)"),
    ("evaluation", "outlier_auroc 1.2e8 scores",
     "s = rng.random(120_000_000); lab = (rng.random(120_000_000) < 0.1).astype(np.uint8)",
     "_vorq.outlier_auroc(s, lab)"),
    ("distances", "pairwise canberra 8,000 x 3,000",
     "x = rng.random((8_000, 3_000))",
     '_vorq._compute_pairwise_distances_condensed_f64(x, "canberra")'),
]

# The same, at millions of rows: in the late Boruvka passes one component
# holds most points, and near the root of a tree one node holds them all.
TREE_2M = "x = rng.standard_normal((2_000_000, 16)); ix = _vorq.build_vp_tree_f64(x)"
MILLIONS = [
    ("HDBSCAN", "boruvka_searchers 2,000,000 x 16, VP tree", TREE_2M,
     '_vorq.boruvka_searchers_hdbscan_f64(x, 10, distance="euclidean", index=ix)', 3.0),
    ("HDBSCAN", "restarting_search 2,000,000 x 16, VP tree", TREE_2M,
     '_vorq.restarting_search_hdbscan_f64(x, 10, distance="euclidean", index=ix)', 3.0),
    ("HDBSCAN", "heap_of_searchers 2,000,000 x 16, VP tree", TREE_2M,
     '_vorq.heap_of_searchers_hdbscan_f64(x, 10, distance="euclidean", index=ix)', 3.0),
    ("hierarchical", "boruvka_searchers_single_link 2,000,000 x 16, VP tree", TREE_2M,
     '_vorq.boruvka_searchers_single_link_f64(x, ix, "euclidean")', 3.0),
    ("hierarchical", "restarting_search_single_link 2,000,000 x 16, VP tree", TREE_2M,
     '_vorq.restarting_search_single_link_f64(x, ix, "euclidean")', 3.0),
    ("hierarchical", "incremental_nn_chain average 2,000,000 x 16, VP tree", TREE_2M,
     '_vorq.incremental_nn_chain_f64(x, "average", ix)', 3.0),
    ("search indexes", "build_vp_tree 20,000,000 x 4",
     "x = rng.standard_normal((20_000_000, 4))", "_vorq.build_vp_tree_f64(x)", 1.0),
    ("search indexes", "build_cover_tree 2,000,000 x 16",
     "x = rng.standard_normal((2_000_000, 16))", "_vorq.build_cover_tree_f64(x)", 1.0),
]

# The bounds-keeping k-means bodies at the size where their opening pass
# and per-iteration tables once ran for seconds between two stop tests.
UNIT_ROWS = ("x = rng.standard_normal((400_000, 32)); x /= np.linalg.norm(x, axis=1, keepdims=True)\n"
             "p = _vorq.KMeansParams(600, max_iter=150, tol=-1.0, seed=1)")
KMEANS_BOUNDS = [(name, UNIT_ROWS, f"_vorq.{name}_f64(x, p)")
                 for name in ("spherical_elkan", "spherical_simp_elkan", "spherical_hamerly", "elkan", "hamerly",
                              "exponion", "shallot")]
KMEANS_BOUNDS.append(("spherical_elkan_sparse f32", UNIT_ROWS + "\nimport scipy.sparse as sp\n"
                      "x = sp.csr_matrix(x.astype(np.float32))", "_vorq.spherical_elkan_sparse_f32(x, p)"))
BOUNDS_DELAYS = (0.3, 1.0, 2.5, 6.0)

# Ordinary runs of the same bodies, for the cost of their stop tests: blobs
# at d = 2, 3 and 16 (Euclidean) and unit rows at d = 32 (spherical), dense
# and sparse, a fixed number of passes.
BLOBS = ("c = rng.standard_normal(({k}, {d})) * 4\n"
         "x = c[rng.integers(0, {k}, {n})] + rng.standard_normal(({n}, {d}))\n")
UNIT_BLOBS = BLOBS + "x /= np.linalg.norm(x, axis=1, keepdims=True)\n"
POLL_COST = [(f"{name} {n} x {d}, k = {k}", BLOBS.format(n=n, d=d, k=k),
              f"v.{name}_f64(x, v.KMeansParams({k}, max_iter=40, tol=0.0, seed=1))")
             for name in ("elkan", "simp_elkan", "hamerly", "simp_hamerly", "exponion", "shallot")
             for n, d, k in ((200_000, 2, 20), (200_000, 3, 100), (100_000, 16, 400))]
POLL_COST += [(f"{name} {n} x 32, k = {k}", UNIT_BLOBS.format(n=n, d=32, k=k),
               f"v.{name}_f64(x, v.KMeansParams({k}, max_iter=40, tol=0.0, seed=1))")
              for name in ("spherical_elkan", "spherical_simp_elkan", "spherical_hamerly", "spherical_simp_hamerly")
              for n, k in ((100_000, 20), (50_000, 400))]
POLL_COST += [(f"{name}_sparse f32 50000 x 32, k = 400",
               UNIT_BLOBS.format(n=50_000, d=32, k=400) + "import scipy.sparse as sp\n"
               "x = sp.csr_matrix(x.astype(np.float32))\n",
               f"v.{name}_sparse_f32(x, v.KMeansParams(400, max_iter=40, tol=0.0, seed=1))")
              for name in ("spherical_elkan", "spherical_hamerly")]

SCRIPT = """
import signal, time
import numpy as np, _vorq
rng = np.random.default_rng(0)
{setup}
signal.signal(signal.SIGALRM, signal.default_int_handler)
began = time.monotonic()
signal.setitimer(signal.ITIMER_REAL, {delay})
try:
    {call}
    signal.setitimer(signal.ITIMER_REAL, 0)
    print("ended", time.monotonic() - began)
except KeyboardInterrupt:
    print("stopped", time.monotonic() - began - {delay})
except RuntimeError as e:  # an interrupt answered with another exception
    if "nterrupt" not in str(e):
        raise
    print("RuntimeError", time.monotonic() - began - {delay})
"""


def latency(setup, call, delay, timeout, env=None):
    """('stopped', seconds from the signal to the KeyboardInterrupt),
    ('RuntimeError', the same for a call that answers with RuntimeError),
    ('ended', the call's whole time: it ended before the signal), ('hung',
    the timeout) or ('failed', the last line of the error output)."""
    script = SCRIPT.format(setup=setup, call=call, delay=delay)
    try:
        out = subprocess.run([sys.executable, "-c", textwrap.dedent(script)], capture_output=True,
                             text=True, timeout=timeout, env=env)
    except subprocess.TimeoutExpired:
        return "hung", timeout
    if out.returncode != 0:
        return "failed", (out.stderr.strip().splitlines() or ["?"])[-1]
    outcome, seconds = out.stdout.split()
    return outcome, float(seconds)


def kmeans_bounds(args):
    builds = [("this build", None)] + ([("--against", args.against)] if args.against else [])
    print("\nCtrl-C latency [s] of the bounds-keeping k-means bodies, 400,000 x 32 unit rows, k = 600, "
          f"150 passes ({threads()} threads); signal at " + ", ".join(f"{d:g}" for d in BOUNDS_DELAYS) + " s")
    print(f"{'case':<30} {'build':<12}" + "".join(f"{d:>9g} s" for d in BOUNDS_DELAYS))
    for case, setup, call in KMEANS_BOUNDS:
        if args.only not in case:
            continue
        for label, path in builds:
            env = None if path is None else dict(os.environ, PYTHONPATH=path)
            cells = []
            for delay in BOUNDS_DELAYS:
                outcome, value = latency(setup, call, delay, args.timeout, env)
                cells.append(f"{value:9.3f}" + ("*" if value > 0.5 else " ") if outcome == "stopped"
                             else f"{outcome:>10}")
            print(f"{case:<30} {label:<12}" + " ".join(cells), flush=True)
    print("*: above the half-second goal")
    if not args.against:
        return
    from bench_index_forms import header, ours_path, row
    from common import time_in_process

    print(f"\nWhat the stop tests cost an ordinary run, one thread: ours {ours_path()}, theirs {args.against}; "
          f"best of 2 runs a process, {args.rounds} alternating processes each")
    header("ours [s]", "theirs [s]")
    for case, setup, stmt in POLL_COST:
        if args.only not in case:
            continue
        setup = "rng = np.random.default_rng(0)\n" + setup
        ours = theirs = 1e9
        for _ in range(args.rounds):
            ours = min(ours, time_in_process(ours_path(), setup, stmt, 2))
            theirs = min(theirs, time_in_process(args.against, setup, stmt, 2))
        row(case, ours, theirs, "")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--delay", type=float, default=None,
                        help="seconds into the call (default 1, or the case's own)")
    parser.add_argument("--only", default="", help="run the cases whose name contains this")
    parser.add_argument("--timeout", type=float, default=300.0, help="give up on a case after")
    parser.add_argument("--millions", action="store_true", help="the cases at millions of rows")
    parser.add_argument("--kmeans-bounds", action="store_true",
                        help="the bounds-keeping k-means bodies at four signal times")
    parser.add_argument("--against", help="--kmeans-bounds: another build's module folder, side by side")
    parser.add_argument("--rounds", type=int, default=3, help="--kmeans-bounds --against: processes per build")
    args = parser.parse_args()
    if args.kmeans_bounds:
        kmeans_bounds(args)
        return
    print(f"\nCtrl-C latency, signal {args.delay or 1.0:g} s into the call unless the case "
          f"says otherwise ({threads()} threads)")
    print(f"{'family':<26} {'case':<62} {'latency [s]':>12}")
    for family, case, setup, call, *later in (MILLIONS if args.millions else CASES):
        if args.only not in f"{family} {case}":
            continue
        delay = args.delay if args.delay is not None else later[0] if later else 1.0
        if delay != (args.delay or 1.0):
            case += f" (signal {delay:g} s in)"
        outcome, value = latency(setup, call, delay, args.timeout)
        if outcome in ("stopped", "RuntimeError"):
            shown = f"{value:12.3f}" + ("  slow" if value > 0.5 else "")
            if outcome == "RuntimeError":
                shown += "  (RuntimeError, not KeyboardInterrupt)"
        elif outcome == "ended":
            shown = f"{'-':>12}  ended after {value:.2f} s, before the signal"
        elif outcome == "hung":
            shown = f"{'>' + format(value, 'g'):>12}  no answer"
        else:
            shown = f"{'-':>12}  {value}"
        print(f"{family:<26} {case:<62} {shown}", flush=True)
    print("slow: above the half-second goal")


if __name__ == "__main__":
    main()
