"""kNN-based outlier detectors. LOF at n = 50,000, d = 9, k = 20 against
PyOD's LOF(n_neighbors=k, n_jobs=T) and scikit-learn's
LocalOutlierFactor(n_neighbors=k, n_jobs=T); the neighbourhood phase
(simplified LOF, whose other phases are a pass over the lists) at
n = 100,000, d = 8, k = 10 against scipy's cKDTree(X).query(X, k + 1,
workers=T); the kNN outlier score at n = 50,000, d = 9, k = 10 against PyOD's
KNN(n_neighbors=k, method='largest', n_jobs=T); COF at n = 3,000, k = 10
against PyOD's COF(n_neighbors=k) (single-threaded: PyOD builds an n x n
distance matrix); isolation forest at n = 100,000, d = 10, 100 trees,
subsample 256 against scikit-learn's IsolationForest(n_jobs=1) (ours runs
on one thread), and the DB-outlier counts at n = 100,000, d = 3 against
cKDTree(X).query_ball_point(X, d, return_length=True, workers=T). Ours is timed with its kd-tree build, as the peers build theirs.
Scores are checked against scikit-learn before a row prints.

Run without --threads it runs itself at T = 1 and at T = the CPU count
(our pool size is fixed per process by OMP_NUM_THREADS).

With --against, the folder of another build's module, it instead times
KDEOS (20,000 rows, kmin/kmax 5/10 and 10/30, d = 2 and 3, both dtypes,
over a VP and a k-d tree, euclidean and manhattan), SOD (3,000 rows,
d = 3 and 10), and the LOF family, LoOP and DWOF (20,000 rows of 2 and 3
columns, k = 10, LoOP m = 3, DWOF delta 2, euclidean over a VP tree), COF,
LDOF, variance of volume, INFLO, ISOS, kNN-SOS, LDF, KDLOF, KDEOS and aLOCI
(20,000 rows; 2,000 at d = 16), SOS (2,000; 1,000) and COP (5,000; 2,000)
at d = 2, 3 and 16 (k = 10, COP k = 20; COF, LDF, KDLOF and KDEOS at k 5
and 20, KDEOS kmin/kmax k/2k; the first five in float32 too,
euclidean over a VP tree), and FastABOD, exact ABOD and LB-ABOD
(angle_cases), with the index built beforehand, one thread, each case in
fresh processes of
the two builds alternately (best of --rounds processes of --repeat calls
each), and prints ours / theirs.

    PYTHONPATH=build/dev python bench/bench_outliers.py [--threads T] [--repeat R]
    PYTHONPATH=build/dev python bench/bench_outliers.py --against /path/to/other/build [--rounds 5] [--only kdeos]

With --far-row it times DWOF (k 10, delta 1.1, euclidean over a VP tree,
one thread) on make_blobs(n, 4, centers=12, cluster_std=1.5,
random_state=0) at n = 1,000 and 2,000, without and with x[7, 1] set to
1e3, 1e6, 1e10 and 1e20, and prints with / without (goal: at most 1.5);
with --against as well, the other build's rows follow, their scores
checked against ours (the other build may take minutes per far row).

    PYTHONPATH=build/dev python bench/bench_outliers.py --far-row [--against /path/to/other/build] [--rounds 1]
"""
import argparse
import os
import subprocess
import sys

import numpy as np


def data(n, d, seed=5):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, d))
    x[: n // 100] = rng.uniform(-8, 8, size=(n // 100, d))
    return x


def run(repeat):
    from scipy.spatial import cKDTree
    from sklearn.neighbors import LocalOutlierFactor

    import _vorq
    from common import Table, best_time, peer_threads, threads

    t = threads()
    table = Table("kNN outlier detectors")
    x = data(50_000, 9)
    k = 20

    def ours():
        return _vorq.local_outlier_factor_f64(x, k, "euclidean", index=_vorq.build_kd_tree_f64(x))[0]

    mine, scores = best_time(ours, repeat)
    with peer_threads():
        sk, model = best_time(lambda: LocalOutlierFactor(n_neighbors=k, n_jobs=t).fit(x), repeat)
    np.testing.assert_allclose(scores, -model.negative_outlier_factor_, rtol=1e-6)
    table.add(f"LOF n=50,000 d=9 k={k}", mine, sk, "sklearn LocalOutlierFactor")
    try:
        from pyod.models.lof import LOF
        with peer_threads():
            pyod, _ = best_time(lambda: LOF(n_neighbors=k, n_jobs=t).fit(x), repeat)
        table.add(f"LOF n=50,000 d=9 k={k}", mine, pyod, "PyOD LOF")
    except ImportError:
        pass

    y = data(100_000, 8)
    phase, _ = best_time(lambda: _vorq.simplified_lof_f64(
        y, 10, "euclidean", index=_vorq.build_kd_tree_f64(y))[0], repeat)
    with peer_threads():
        kdt, _ = best_time(lambda: cKDTree(y).query(y, 11, workers=t), repeat)
    table.add("neighbourhoods n=100,000 d=8 k=10", phase, kdt, "cKDTree query")

    from sklearn.ensemble import IsolationForest
    w = data(100_000, 10)
    if t == 1:
        mine, scores = best_time(lambda: _vorq.isolation_forest_f64(w, 100, 256, 1)[0], repeat)
        sk, model = best_time(lambda: IsolationForest(n_estimators=100, max_samples=256, n_jobs=1,
                                                      random_state=0).fit(w), 1)
        from scipy.stats import spearmanr
        assert spearmanr(scores, -model.score_samples(w)).statistic > 0.8
        sk_total, _ = best_time(lambda: IsolationForest(n_estimators=100, max_samples=256, n_jobs=1,
                                                        random_state=0).fit(w).score_samples(w), 1)
        table.add("isolation forest n=100,000 d=10 (fit+score)", mine, sk_total, "sklearn IsolationForest")
    v = data(100_000, 3)
    radius = 0.3
    mine, scores = best_time(lambda: _vorq.db_outlier_score_f64(
        v, radius, "euclidean", index=_vorq.build_kd_tree_f64(v))[0], repeat)
    with peer_threads():
        kdt, counts = best_time(lambda: cKDTree(v).query_ball_point(v, radius, return_length=True,
                                                                     workers=t), repeat)
    np.testing.assert_allclose(scores, 1 - counts / len(v), rtol=1e-12)
    table.add("DB-outlier counts n=100,000 d=3", mine, kdt, "cKDTree query_ball_point")

    try:
        from pyod.models.cof import COF
        from pyod.models.knn import KNN
    except ImportError:
        table.print()
        return
    mine, scores = best_time(lambda: _vorq.k_nearest_neighbors_outlier_f64(
        x, 10, "euclidean", index=_vorq.build_kd_tree_f64(x))[0], repeat)
    with peer_threads():
        pyod, model = best_time(lambda: KNN(n_neighbors=10, method="largest", n_jobs=t).fit(x), repeat)
    np.testing.assert_allclose(scores, model.decision_scores_, rtol=1e-12)
    table.add("kNN score n=50,000 d=9 k=10", mine, pyod, "PyOD KNN largest")
    if t == 1:
        z = data(3_000, 9)
        mine, scores = best_time(lambda: _vorq.connectivity_outlier_factor_f64(
            z, 10, "euclidean", index=_vorq.build_kd_tree_f64(z))[0], repeat)
        with peer_threads():
            pyod, model = best_time(lambda: COF(n_neighbors=10).fit(z), 1)
        from scipy.stats import spearmanr
        assert spearmanr(scores, model.decision_scores_).statistic >= 0.9
        table.add("COF n=3,000 d=9 k=10", mine, pyod, "PyOD COF")
    table.print()
    run_angle(repeat)


def run_angle(repeat):
    """FastABOD (n = 5,000, d = 10, k = 10) against PyOD ABOD(method='fast',
    n_neighbors=k + 1), SOD (n = 3,000) against PyOD SOD, COP (n = 20,000,
    d = 10) timed alone. Ours is timed with its kd-tree build."""
    import _vorq
    from common import Table, best_time, peer_threads, threads

    t = threads()
    table = Table("angle, subspace and correlation detectors")
    x = data(5_000, 10)
    k = 10
    mine, _ = best_time(lambda: _vorq.fast_angle_based_outlier_detection_f64(
        x, k, "linear", distance="euclidean", index=_vorq.build_kd_tree_f64(x))[0], repeat)
    try:
        from pyod.models.abod import ABOD
        from pyod.models.sod import SOD
    except ImportError:
        ABOD = SOD = None
    if ABOD is not None:
        with peer_threads():
            peer, _ = best_time(lambda: ABOD(method="fast", n_neighbors=k + 1, n_jobs=t).fit(x), 1)
        table.add(f"FastABOD n=5,000 d=10 k={k}", mine, peer, "PyOD ABOD fast")
    y = data(3_000, 10)
    mine, _ = best_time(lambda: _vorq.subspace_outlier_degree_f64(
        y, 20, 0.8, "euclidean", index=_vorq.build_kd_tree_f64(y))[0], repeat)
    if SOD is not None:
        with peer_threads():
            peer, _ = best_time(lambda: SOD(n_neighbors=20, ref_set=10, alpha=0.8).fit(y), 1)
        table.add("SOD n=3,000 d=10 k=20", mine, peer, "PyOD SOD")
    z = data(20_000, 10)
    mine, _ = best_time(lambda: _vorq.correlation_outlier_probabilities_f64(
        z, 20, 0.1, "chi2", "euclidean", index=_vorq.build_kd_tree_f64(z))[0], repeat)
    table.add("COP n=20,000 d=10 k=20 (no peer)", mine, float("nan"))
    table.print()
    run_sos(repeat)


def run_sos(repeat):
    """SOS (n = 3,000, d = 10) against PyOD SOS(perplexity=p); kNN-SOS and
    ISOS ("agg_hill") at n = 100,000, d = 10, k = 30 against the time of PyOD
    KNN(n_neighbors=30, n_jobs=T) on the same data (no peer computes them;
    both need one kNN query per point)."""
    import _vorq
    from common import Table, best_time, peer_threads, threads

    t = threads()
    table = Table("stochastic outlier selection")
    x = data(3_000, 10)
    mine, _ = best_time(lambda: _vorq.stochastic_outlier_selection_f64(
        x, 30.0, "euclidean", index=_vorq.build_kd_tree_f64(x))[0], repeat)
    try:
        from pyod.models.knn import KNN
        from pyod.models.sos import SOS
    except ImportError:
        KNN = SOS = None
    if SOS is not None:
        with peer_threads():
            peer, _ = best_time(lambda: SOS(perplexity=30.0, metric="euclidean").fit(x), 1)
        table.add("SOS n=3,000 d=10 perplexity=30", mine, peer, "PyOD SOS")
    y = data(100_000, 10)
    knn_sos, _ = best_time(lambda: _vorq.k_nearest_neighbors_sos_f64(
        y, 30, "euclidean", index=_vorq.build_kd_tree_f64(y))[0], repeat)
    isos, _ = best_time(lambda: _vorq.intrinsic_stochastic_outlier_selection_f64(
        y, 30, "agg_hill", distance="euclidean", index=_vorq.build_kd_tree_f64(y))[0], repeat)
    peer = float("nan")
    if KNN is not None:
        with peer_threads():
            peer, _ = best_time(lambda: KNN(n_neighbors=30, n_jobs=t).fit(y), 1)
    table.add("kNN-SOS n=100,000 d=10 k=30", knn_sos, peer, "PyOD KNN")
    table.add("ISOS agg_hill n=100,000 d=10 k=30", isos, peer, "PyOD KNN")
    table.print()


# The LOF family, LoOP and DWOF beside another build.
AGAINST_VP = {
    "local_outlier_factor": "v.local_outlier_factor_f64(x, 10, 'euclidean', index=ix)",
    "simplified_lof": "v.simplified_lof_f64(x, 10, 'euclidean', index=ix)",
    "flexible_lof": "v.flexible_lof_f64(x, 10, 10, 'euclidean', index=ix)",
    "local_outlier_probabilities": "v.local_outlier_probabilities_f64(x, 10, 3.0, 'euclidean', index=ix)",
    "dynamic_window_outlier_factor": "v.dynamic_window_outlier_factor_f64(x, 10, 2.0, 'euclidean', index=ix)",
}


# The detectors that hold per-list quantities in a unit of their own, and
# those whose power-of-two arithmetic is the toolkit's, beside another build
# ({t}: the dtype suffix; {k}, {k2}: k 5 and 20, KDEOS's kmax 2k), and their
# rows at d = 2 and 3 and at d = 16 (where the search nears a scan).
AGAINST_UNITS = {
    "connectivity_outlier_factor": "v.connectivity_outlier_factor_{t}(x, {k}, 'euclidean', index=ix)",
    "local_density_outlier_factor": "v.local_density_outlier_factor_{t}(x, 10, 'euclidean', index=ix)",
    "variance_of_volume": "v.variance_of_volume_{t}(x, 10, 'euclidean', index=ix)",
    "influence_outlier": "v.influence_outlier_{t}(x, 10, 1.0, 'euclidean', index=ix)",
    "intrinsic_stochastic_outlier_selection":
        "v.intrinsic_stochastic_outlier_selection_{t}(x, 10, distance='euclidean', index=ix)",
    "k_nearest_neighbors_sos": "v.k_nearest_neighbors_sos_{t}(x, 10, 'euclidean', index=ix)",
    "stochastic_outlier_selection": "v.stochastic_outlier_selection_{t}(x, 10.0, 'euclidean', index=ix)",
    "local_density_factor": "v.local_density_factor_{t}(x, {k}, 1.0, 0.1, 'gaussian', 'euclidean', index=ix)",
    "simple_kernel_density_lof": "v.simple_kernel_density_lof_{t}(x, {k}, 1.0, 'gaussian', 'euclidean', index=ix)",
    "kdeos": "v.kdeos_{t}(x, {k}, {k2}, distance='euclidean', index=ix)",
    "correlation_outlier_probabilities":
        "v.correlation_outlier_probabilities_{t}(x, 20, 0.1, 'chi2', 'euclidean', index=ix)",
    "approximate_local_correlation_integral":
        "v.approximate_local_correlation_integral_{t}(x, 20, 4, 10, 5, distance='euclidean')",
}
AGAINST_UNITS_ROWS = {"stochastic_outlier_selection": (2000, 1000), "correlation_outlier_probabilities": (5000, 2000)}
# Those of them timed in float32 too.
AGAINST_UNITS_F32 = ("connectivity_outlier_factor", "local_density_outlier_factor", "variance_of_volume",
                     "influence_outlier", "intrinsic_stochastic_outlier_selection")


def against_cases():
    """(case, set-up, statement) of every case timed beside another build."""
    from bench_index_forms import data_code

    cases = []
    for dtype in ("f64", "f32"):
        for d in (2, 3):
            for kmin, kmax in ((5, 10), (10, 30)):
                for tree, metric in (("vp_tree", "euclidean"), ("kd_tree", "euclidean"),
                                     ("vp_tree", "manhattan")):
                    index = (f"v.build_kd_tree_{dtype}(x)" if tree == "kd_tree"
                             else f"v.build_vp_tree_{dtype}(x, '{metric}')")
                    cases.append((f"kdeos {dtype} 20000 x {d} {kmin}/{kmax} {tree} {metric}", dtype, 20000, d,
                                  index, f"v.kdeos_{dtype}(x, {kmin}, {kmax}, distance='{metric}', index=ix)"))
        for d in (3, 10):
            cases.append((f"subspace_outlier_degree {dtype} 3000 x {d} k 20", dtype, 3000, d,
                          f"v.build_kd_tree_{dtype}(x)",
                          f"v.subspace_outlier_degree_{dtype}(x, 20, 0.8, 'euclidean', index=ix)"))
    out = [(case, f"x = np.random.default_rng(5).normal(size=({n}, {d})).astype(np.float{dtype[1:]})\n"
                  f"ix = {index}\n", stmt) for case, dtype, n, d, index, stmt in cases]
    for d in (2, 3):
        setup = data_code(20000, d) + "ix = v.build_vp_tree_f64(x, 'euclidean')\n"
        out += [(f"{name} f64 20000 x {d} k 10", setup, stmt) for name, stmt in AGAINST_VP.items()]
    for d in (2, 3, 16):
        for name, stmt in AGAINST_UNITS.items():
            n = AGAINST_UNITS_ROWS.get(name, (20000, 2000))[d == 16]
            for dtype in ("f64", "f32") if name in AGAINST_UNITS_F32 else ("f64",):
                setup = (data_code(n, d) + f"x = x.astype(np.float{dtype[1:]})\n"
                         f"ix = v.build_vp_tree_{dtype}(x, 'euclidean')\n")
                for k in (5, 20) if "{k}" in stmt else (None,):
                    case = f"{name[:34]} {dtype} {n} x {d}" + (f" k {k}" if k else "")
                    out.append((case, setup, stmt.format(t=dtype, k=k, k2=k and 2 * k)))
    return out + angle_cases()


def angle_cases():
    """FastABOD (20,000 rows of 2, 3 and 16 columns, k 5 and 20, over a VP
    tree and over a linear scan with stored lists, which leaves mostly the
    angles to time; 16 columns over the scan alone), exact ABOD (300 rows)
    and LB-ABOD (1,000 rows, k 10, l 0; 500 rows, l 10), both dtypes, the
    default kernel poly2 and the linear one."""
    out = []
    for dtype in ("f64", "f32"):
        make = f"x = np.random.default_rng(5).normal(size=({{n}}, {{d}})).astype(np.float{dtype[1:]})\n"
        for d in (2, 3, 16):
            for k in (5, 20):
                for index in ("vp_tree", "linear_scan") if d < 16 else ("linear_scan",):
                    build = (f"ix = v.build_vp_tree_{dtype}(x, 'euclidean')\n" if index == "vp_tree" else
                             f"ix = v.build_linear_scan_{dtype}(x, 'euclidean', precompute={k + 1})\n")
                    kernels = ("poly2", "linear") if d == 3 else ("poly2",)
                    for kernel in kernels:
                        out.append((f"fast_abod {dtype} 20000 x {d} k {k} {kernel} {index}",
                                    make.format(n=20000, d=d) + build,
                                    f"v.fast_angle_based_outlier_detection_{dtype}(x, {k}, '{kernel}', "
                                    f"distance='euclidean', index=ix)"))
        for d in (3, 16):
            for kernel in ("linear", "poly2"):
                out.append((f"abod {dtype} 300 x {d} {kernel}", make.format(n=300, d=d),
                            f"v.angle_based_outlier_detection_{dtype}(x, '{kernel}', distance='euclidean')"))
            for n, l in ((1000, 0), (500, 10)):
                out.append((f"lb_abod {dtype} {n} x {d} k 10 l {l}", make.format(n=n, d=d),
                            f"v.lb_abod_{dtype}(x, 10, {l}, 'euclidean')"))
                out.append((f"lb_abod_kernel {dtype} {n} x {d} k 10 l {l} poly2", make.format(n=n, d=d),
                            f"v.lb_abod_kernel_{dtype}(x, 10, {l}, distance='euclidean')"))
    return out


def against(args):
    """Our build beside another, case by case: ours / theirs."""
    from bench_index_forms import header, ours_path, row
    from common import time_in_process

    path = ours_path()
    print(f"theirs: {args.against}; ours: {path}; one thread, builds alternating, "
          f"best of {args.rounds} x {args.repeat}")
    header("theirs [s]", "ours [s]")
    for case, setup, stmt in against_cases():
        if args.only and args.only not in case:
            continue
        ours = theirs = float("inf")
        for _ in range(args.rounds):
            ours = min(ours, time_in_process(path, setup, stmt, args.repeat))
            theirs = min(theirs, time_in_process(args.against, setup, stmt, args.repeat))
        row(case, theirs, ours, "")
    print("ratio = ours / theirs (above 1: ours is slower)")


def far_row(args):
    """DWOF with one far row beside the rows without it, per build; the
    scores of every build after the first are checked against its."""
    from bench_index_forms import header, ours_path, row
    from common import time_in_process

    builds = [("ours", ours_path())] + ([("theirs", args.against)] if args.against else [])
    print(f"DWOF k 10 delta 1.1, VP tree, one thread, best of {args.rounds} x {args.repeat}")
    header("without", "with")
    stmt = "s = v.dynamic_window_outlier_factor_f64(x, 10, 1.1, 'euclidean', index=ix)[0]"
    digest = "hashlib.sha1(s.tobytes()).hexdigest()"
    first = {}

    def timed(path, n, far):
        setup = ("from sklearn.datasets import make_blobs\n"
                 f"x, _ = make_blobs({n}, 4, centers=12, cluster_std=1.5, random_state=0)\n"
                 + (f"x[7, 1] = {far}\n" if far else "") + "ix = v.build_vp_tree_f64(x, 'euclidean')\n")
        runs = [time_in_process(path, setup, stmt, args.repeat, digest=digest) for _ in range(args.rounds)]
        same = first.setdefault((n, far), runs[0][1]) == runs[0][1]
        return min(t for t, _ in runs), same

    for name, path in builds:
        for n in (1000, 2000):
            without, same_without = timed(path, n, None)
            for far in ("1e3", "1e6", "1e10", "1e20"):
                with_far, same = timed(path, n, far)
                row(f"{name} n={n} far row at {far}", without, with_far,
                    "(goal: at most 1.5)" + ("" if same and same_without else " scores DIFFER"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--threads", type=int)
    parser.add_argument("--repeat", type=int, default=2)
    parser.add_argument("--against", help="another build's module folder: time the two builds")
    parser.add_argument("--rounds", type=int, default=3, help="--against: processes per build and case")
    parser.add_argument("--only", help="--against: only the cases whose name holds this text")
    parser.add_argument("--far-row", action="store_true", help="DWOF with one far row, ours (and --against's)")
    args = parser.parse_args()
    if args.far_row:
        far_row(args)
        return
    if args.against:
        against(args)
        return
    if args.threads is not None:
        run(args.repeat)
        return
    for t in (1, os.cpu_count()):
        env = dict(os.environ, OMP_NUM_THREADS=str(t))
        subprocess.run([sys.executable, __file__, "--threads", str(t), "--repeat", str(args.repeat)],
                       env=env, check=True)


if __name__ == "__main__":
    main()
