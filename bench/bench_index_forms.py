"""The everyday calls over a search index, where per-node costs show: float64
Euclidean searches on few columns and the single-link and HDBSCAN index
forms (rows holding a NaN: bench_nan_rows.py). One thread, each case in a fresh process (best of
--repeat runs), so that a build given with --against runs the same cases
beside this one and each row prints theirs / ours.

    PYTHONPATH=build/dev python bench/bench_index_forms.py columns
    PYTHONPATH=build/dev python bench/bench_index_forms.py core
    PYTHONPATH=build/dev python bench/bench_index_forms.py forms --against /path/to/other/build

columns: the time on 20,000 x 3 normal rows over the time on the same rows
plus a zero column (the same distances) for knn, local_outlier_factor,
dbscan and boruvka_searchers_single_link over a VP tree: near 1, as the
three-column kernel is no slower per distance.
core: boruvka_searchers_hdbscan over the time of the k-nearest search of
its own core distances, at d = 2 .. 16 and min_points 2 .. 100.
forms: every single-link and HDBSCAN index form at d = 2, 3, 5, 8,
min_points 5 and 20, with and without NaN rows, and knn, radius_search,
local_outlier_factor and dbscan at d = 2, 3, 8.
grids: the single-link forms on tie-heavy integer grids (10,000 - 50,000
x 2, values 0 .. 99; and full lattices for the heap of searchers),
Euclidean and squared Euclidean, over a VP tree.
end_to_end: Borůvka HDBSCAN on 100,000 x 2 normal rows, the VP tree's
build, the construction and the extraction in one timing, at 1 and 8
threads.
grids and end_to_end also need --against; they alternate the two builds
--rounds times (fresh processes) and keep each one's best.
"""
import argparse
import os
import subprocess
import sys

FORMS = ("boruvka_searchers", "heap_of_searchers", "restarting_search", "buffered_search",
         "lazy_buffered_search")


def data_code(n, d, nan=0, zero=0, seed=0):
    """Normal rows, `zero` zero columns appended, `nan` NaN rows mixed in."""
    return (f"rng = np.random.default_rng({seed}); x = rng.standard_normal(({n}, {d}))\n"
            f"if {zero}: x = np.hstack([x, np.zeros(({n}, {zero}))])\n"
            f"if {nan}: x = np.vstack([x, np.full(({nan}, x.shape[1]), np.nan)])[rng.permutation({n} + {nan})]\n")


def call_code(call, tree="vp_tree", k=10):
    index = f"ix = v.build_{tree}_f64(x, 'euclidean')\n"
    slack = "3, " if "buffered" in call else ""
    body = {
        "knn": f"ix.knn(x, x, 'euclidean', {k}, False)",
        "radius_search": "ix.radius_search(x, x, 'euclidean', r, False)",
        "local_outlier_factor": f"v.local_outlier_factor_f64(x, {k}, 'euclidean', index=ix)",
        "dbscan": f"v.dbscan_f64(x, r, {k}, 'euclidean', index=ix)",
        "core_knn": f"ix.knn(x, x, 'euclidean', {k}, False)",
    }.get(call)
    if body is None and call.endswith("_single_link"):
        body = f"v.{call}_f64(x, {slack}ix, 'euclidean')"
    if body is None and call.endswith("_hdbscan"):
        body = f"v.{call}_f64(x, {k}, {slack}distance='euclidean', index=ix)"
    # A radius holding about k neighbours of a finite row on normal data.
    radius = ("f = x[~np.isnan(x).any(axis=1)]\n"
              f"r = float(np.median(np.sort(((f[:200, None, :] - f[None, :, :]) ** 2).sum(-1), axis=1)[:, {k}]) ** 0.5)\n")
    return index + radius, body


def time_in_process(path, setup, stmt, repeat, threads=1):
    code = ("import time, numpy as np, _vorq as v\n" + setup +
            f"best = 1e9\nfor _ in range({repeat}):\n"
            f"    t0 = time.perf_counter(); {stmt}; best = min(best, time.perf_counter() - t0)\n"
            "print(best)\n")
    env = dict(os.environ, PYTHONPATH=path, OMP_NUM_THREADS=str(threads))
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)
    if out.returncode != 0:
        raise RuntimeError(out.stderr.strip().splitlines()[-1])
    return float(out.stdout.strip().splitlines()[-1])


def ours_path():
    import _vorq
    return os.path.dirname(os.path.abspath(_vorq.__file__))


def row(case, a, b, label):
    print(f"{case:<58} {a:>9.4f} {b:>9.4f} {b / a:>7.2f}  {label}", flush=True)


def header(first, second):
    print(f"{'case':<58} {first:>9} {second:>9} {'ratio':>7}")


def columns(args):
    print("float64 Euclidean over a VP tree, 20,000 rows, one thread: 3 columns / 3 plus a zero column")
    header("+zero [s]", "3 col [s]")
    for call in ("knn", "local_outlier_factor", "dbscan", "boruvka_searchers_single_link"):
        setup, stmt = call_code(call)
        plus = time_in_process(args.path, data_code(20000, 3, zero=1) + setup, stmt, args.repeat)
        three = time_in_process(args.path, data_code(20000, 3) + setup, stmt, args.repeat)
        row(call, plus, three, "(goal: at most 1.2)")


def core(args):
    print("boruvka_searchers_hdbscan over the kNN search of its core distances, VP tree, one thread")
    header("kNN [s]", "HDB [s]")
    for n, d in ((20000, 2), (20000, 4), (20000, 8), (10000, 16)):
        for mp in (2, 5, 20, 100):
            setup, stmt = call_code("boruvka_searchers_hdbscan", k=mp)
            knn_setup, knn_stmt = call_code("core_knn", k=mp)
            knn = time_in_process(args.path, data_code(n, d) + knn_setup, knn_stmt, args.repeat)
            hdb = time_in_process(args.path, data_code(n, d) + setup, stmt, args.repeat)
            row(f"{n} x {d}, min_points {mp}", knn, hdb, "")


def forms(args):
    against(args, "forms")
    dims = [int(d) for d in args.dims.split(",")]
    cases = []
    for d in (d for d in (2, 3, 5, 8) if d in dims):
        for mp in (5, 20):
            for nan_rows in (0, 2000):
                for form in FORMS:
                    cases += [(f"{form}_single_link", 4000, d, mp, nan_rows)] if mp == 5 else []
                    cases.append((f"{form}_hdbscan", 4000, d, mp, nan_rows))
    for d in (d for d in (2, 3, 8) if d in dims):
        for call in ("knn", "radius_search", "local_outlier_factor", "dbscan"):
            cases.append((call, 20000, d, 10, 0))
    for call, n, d, k, nan_rows in cases:
        setup, stmt = call_code(call, k=k)
        code = data_code(n, d, nan=nan_rows) + setup
        ours = time_in_process(args.path, code, stmt, args.repeat)
        theirs = time_in_process(args.against, code, stmt, args.repeat)
        extra = f" k/min_points {k}" if not call.endswith("_single_link") else ""
        row(f"{call} {n}{'+NaN' if nan_rows else ''} x {d}{extra}", ours, theirs, "")


def alternated(args, setup, stmt, threads=1):
    """Best of each build over --rounds alternating fresh processes."""
    ours = theirs = 1e9
    for _ in range(args.rounds):
        ours = min(ours, time_in_process(args.path, setup, stmt, args.repeat, threads))
        theirs = min(theirs, time_in_process(args.against, setup, stmt, args.repeat, threads))
    return ours, theirs


def against(args, mode):
    if not args.against:
        sys.exit(f"{mode}: give --against, the folder of another build's module")
    print(f"theirs: {args.against}; ours: {args.path}; best of {args.repeat} runs a process "
          f"({args.rounds} alternating processes each in grids and end_to_end)")
    header("ours [s]", "theirs [s]")


def grids(args):
    against(args, "grids")
    cases = [("heap_of_searchers", n, "euclidean") for n in (10000, 20000, 50000)]
    cases += [(form, n, "euclidean") for n in (10000, 50000) for form in FORMS
              if form != "heap_of_searchers"]
    cases += [(form, 20000, "sqeuclidean") for form in FORMS]
    # Full lattices too, rows shuffled: every row has four neighbours at 1.
    cases += [("heap_of_searchers", shape, "euclidean") for shape in ((100, 100), (250, 200))]
    for form, n, metric in cases:
        slack = "3, " if "buffered" in form else ""
        if isinstance(n, tuple):
            data = (f"x = np.mgrid[0:{n[0]}, 0:{n[1]}].reshape(2, -1).T.astype(float)\n"
                    "x = x[np.random.default_rng(0).permutation(len(x))]\n")
            name = f"lattice {n[0]} x {n[1]}"
        else:
            data = f"x = np.random.default_rng(0).integers(0, 100, ({n}, 2)).astype(float)\n"
            name = f"grid {n} x 2"
        setup = data + f"ix = v.build_vp_tree_f64(x, '{metric}')\n"
        stmt = f"v.{form}_single_link_f64(x, {slack}ix, '{metric}')"
        ours, theirs = alternated(args, setup, stmt)
        row(f"{form}_single_link {name} {metric}", ours, theirs, "")


def end_to_end(args):
    against(args, "end_to_end")
    setup = "x = np.random.default_rng(0).standard_normal((100000, 2))\n"
    stmt = ("ix = v.build_vp_tree_f64(x, 'euclidean'); "
            "h = v.boruvka_searchers_hdbscan_f64(x, 5, distance='euclidean', index=ix); "
            "h.extract_hdbscan(10, False)")
    for threads in (1, 8):
        ours, theirs = alternated(args, setup, stmt, threads)
        row(f"boruvka_searchers_hdbscan 100000 x 2 end to end, {threads} threads", ours, theirs, "")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", nargs="?", choices=("columns", "core", "forms", "grids", "end_to_end", "all"),
                        default="all")
    parser.add_argument("--against", help="forms: another build's module folder")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--rounds", type=int, default=3, help="grids, end_to_end: alternations")
    parser.add_argument("--dims", default="2,3,5,8", help="forms: the dimensions to run")
    args = parser.parse_args()
    args.path = ours_path()
    for mode in (("columns", "core") if args.mode == "all" else (args.mode,)):
        globals()[mode](args)
        print("ratio = second column / first column")


if __name__ == "__main__":
    main()
