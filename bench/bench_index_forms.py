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
searches (needs --against): the searches whose cost is mostly per distance
and per answer entry: radius_search and knn over a plain linear scan
(5,000 x 2, 3, 4, 8, euclidean and sqeuclidean), dbscan and optics over a
linear scan with stored 10-nearest lists (5,000 x 2, 3, 8), and
radius_search, dbscan and optics over VP and cover trees at 4,000 x 16 with
the radius 1.5 times the typical 10th-neighbour distance (answers of
hundreds of rows each). Ours and theirs alternate, --rounds fresh processes
each, best of --repeat runs in each; a row also says whether both builds
gave the same answer bit for bit.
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
import sys

from common import time_in_process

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


SEARCH_CALLS = {
    "knn": "ix.knn(x, x, m, 10, False)",
    "radius_search": "ix.radius_search(x, x, m, r, False)",
    "dbscan": "v.dbscan_f64(x, r, 10, m, index=ix)",
    "optics": "v.optics_f64(x, r, 10, m, index=ix)",
}


def search_code(call, index, metric, widen):
    """Builds `ix` and the radius `r` (the median 10th-neighbour distance of
    200 rows times `widen`, squared for sqeuclidean); the statement, and an
    expression that digests its answer's bits."""
    build = {"scan": f"ix = v.build_linear_scan_f64(x, '{metric}')\n",
             "stored": f"ix = v.build_linear_scan_f64(x, '{metric}', precompute=10)\n",
             "vp": f"ix = v.build_vp_tree_f64(x, '{metric}')\n",
             "cover": f"ix = v.build_cover_tree_f64(x, '{metric}')\n"}[index]
    setup = (build + f"m = '{metric}'\n"
             f"r = {widen} * float(np.median(np.sort(((x[:200, None, :] - x[None, :, :]) ** 2)"
             ".sum(-1), axis=1)[:, 10]) ** 0.5)\n"
             f"r = r * r if m == 'sqeuclidean' else r\n")
    stmt = "out = " + SEARCH_CALLS[call]
    digest = {
        "knn": "out[0].tobytes() + out[1].tobytes()",
        "radius_search": "b''.join(a.tobytes() for a in out[0] + out[1])",
        "dbscan": "out.tobytes()",
        "optics": "b''.join(getattr(out, f)().tobytes() for f in ('ordering', 'reachability', "
                  "'core_distance', 'predecessor'))",
    }[call]
    return setup, stmt, f"hashlib.sha256({digest}).hexdigest()[:16]"


def searches(args):
    if not args.against:
        sys.exit("searches: give --against, the folder of another build's module")
    print(f"theirs: {args.against}; ours: {args.path}; one thread, float64 normal rows")
    header("theirs [s]", "ours [s]")
    cases = []
    for metric in ("euclidean", "sqeuclidean"):
        cases += [("radius_search", "scan", 5000, d, metric, 1) for d in (2, 3, 4, 8)]
    cases += [("knn", "scan", 5000, d, "euclidean", 1) for d in (2, 3, 8)]
    for call in ("dbscan", "optics"):
        cases += [(call, "stored", 5000, d, "euclidean", 1) for d in (2, 3, 8)]
    for call in ("radius_search", "dbscan", "optics"):
        cases += [(call, tree, 4000, 16, "euclidean", 1.5) for tree in ("vp", "cover")]
    worst = 0.0
    for call, index, n, d, metric, widen in cases:
        setup, stmt, digest = search_code(call, index, metric, widen)
        code = data_code(n, d) + setup
        ours, theirs = float("inf"), float("inf")
        same = True
        for _ in range(args.rounds):
            t, ours_digest = time_in_process(args.path, code, stmt, args.repeat, digest=digest)
            ours = min(ours, t)
            t, theirs_digest = time_in_process(args.against, code, stmt, args.repeat, digest=digest)
            theirs = min(theirs, t)
            same = same and ours_digest == theirs_digest
        worst = max(worst, ours / theirs)
        where = {"scan": "linear scan", "stored": "scan, stored 10-NN", "vp": "VP tree",
                 "cover": "cover tree"}[index]
        radius = f" r {widen} x 10th" if call != "knn" else " k 10"
        row(f"{call} {where} {n} x {d} {metric}{radius}", theirs, ours,
            "same answer" if same else "ANSWERS DIFFER")
    print(f"largest ours / theirs: {worst:.2f}")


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
    parser.add_argument("mode", nargs="?", choices=("columns", "core", "forms", "searches", "grids", "end_to_end", "all"),
                        default="all")
    parser.add_argument("--against", help="forms, searches: another build's module folder")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--rounds", type=int, default=3,
                        help="searches, grids, end_to_end: fresh processes per build, alternating")
    parser.add_argument("--dims", default="2,3,5,8", help="forms: the dimensions to run")
    args = parser.parse_args()
    args.path = ours_path()
    for mode in (("columns", "core") if args.mode == "all" else (args.mode,)):
        globals()[mode](args)
        print("ratio = second column / first column")


if __name__ == "__main__":
    main()
