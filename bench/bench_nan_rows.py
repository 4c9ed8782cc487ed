"""Rows holding a NaN in the index forms of single link and HDBSCAN: each
call on data with NaN rows against the same call on its finite rows alone,
each over its own vantage-point or cover tree, in one run.

A NaN row is at NaN distance from everything and joins last, at +inf: it
should cost about what it takes to find it, so the ratio time(with NaN rows)
/ time(finite rows alone) should stay at most 2. Before a row prints, the
finite rows' merge heights are checked to equal those of the call without
the NaN rows, and every NaN row's join to be at +inf. The last column is a
digest of the whole result with NaN rows, to compare builds.

Fixtures: 2,000 normal rows x 4 plus 2,000 NaN rows, permuted; the same
with 3 normal columns and a zero column; 2,000 normal rows x 3 plus 2,000
NaN rows (4,000 x 3, half NaN) over a cover tree. The last rows time the
searches themselves (knn, radius_search, dbscan over every tree, the
kd-tree included) on the first fixture; a NaN row is tied at NaN with
every row, and its k nearest are its first k rows, found without a search.

    PYTHONPATH=build/dist python bench/bench_nan_rows.py [--repeat 3]

--finite times the same searches on finite data alone (20,000 normal rows,
d = 2 and 3; knn, radius, single link and HDBSCAN at min_points 5 and 20),
to compare builds where the per-node cost of a search shows: run it under
each build's module and set the tables side by side.

--dense times the forms without an index, slink, slink_hdbscan and
hdbscan_prim (min_points 5 and 20), on 6,000 normal rows (d = 2 and 3)
with 3,000 NaN rows mixed in (a third of the rows) against the finite rows
alone, each call in a fresh process on one thread, best of --repeat: the
ratio should be near 1, as the NaN rows are set aside. With --against
(another build's module folder) the same calls run under that build too,
alternating with ours, and the last column is its time with NaN rows over
ours; its results on the finite rows alone must be the same bits.

    PYTHONPATH=build/dev python bench/bench_nan_rows.py --dense --against /path/to/other/build

--queries --infinite --against DIR does the same for rows at +inf from
every other row, against the finite rows alone: finite rows so far out
that their Euclidean distances overflow (normal rows times 1e200) and rows
holding an infinity. Such a row is tied at +inf with every other row, and
its list is its first k rows by row number: a precomputed build with them
and knn from such query rows should cost about what the finite rows alone
cost (memory at most 1.5 times; the builds' time grows with the rows, as
the first rows show for 4,000 more normal rows). Fixtures: the build of
5,000 normal rows x 2 plus 4,000 such rows with precompute = 10 (time and
the resident memory it keeps), and knn (k = 10) of 2,000 such query rows
over 20,000 normal rows x 2, against 2,000 normal query rows.

--queries --far --against DIR does the same for one far row: normal rows
x 3 with x[7, 1] set to a far value (1e10 to the largest number; float32
1e5 to the largest, 9.97e36 a fill value), against the same rows without it, for
every single-link and HDBSCAN index form over a VP and a cover tree (3,000
rows; the heap of searchers' HDBSCAN also at 10,000 x 2); and 10,000
normal rows x 2 plus 1,000 rows times 1e200 against the 10,000 alone:
knn (k = 10), a build with precompute = 10, knn over its lists and radius
0.05, every kind. One far row should cost what it takes to find it: the
ratio within 1.5 (a VP tree's priority searchers used to turn quadratic
from about 2^50 times the rows' spread on). --cases PATTERN keeps the
cases whose name it matches (a regular expression).

--queries --against DIR times the searches and precomputed builds of rows
holding a NaN against the finite rows alone, under this build's module and
under the one in DIR (for example a build from before NaN queries were cut
to their first k rows), each case in fresh
processes, the two builds alternating, best of --rounds x --repeat. A NaN
query is tied with every row at NaN, and its k nearest are its first k
rows: knn with NaN queries, and a precomputed build with NaN rows, should
cost about what the finite rows alone cost (ratio at most 1.2; a scan's
queries still read every row, so its ratio follows the row count), and a
radius search from a NaN query finds nothing without a search. Fixtures:
20,000 normal rows plus 10,000 rows holding a NaN (d = 3, k = 1; d = 2,
k = 10; a scan 5,000 plus 2,500), the build of 5,000 normal rows x 2 plus
4,000 NaN rows with precompute = 10 (time and the resident memory it
keeps), and radius 0.05 from every row. --queries --finite times knn and
radius_search on finite data (d = 2, 3, 16) the same way, to compare the
finite path of the two builds.
"""
import argparse
import hashlib
import json
import os
import re
import subprocess
import sys
import time

import numpy as np

import _vorq
from common import best_time

MIN_POINTS = 5


def fixture(name):
    rng = np.random.default_rng(0)
    if name == "normal x4":
        a = rng.normal(size=(2000, 4))
    elif name == "normal x3 + zero column":
        a = np.hstack([rng.normal(size=(2000, 3)), np.zeros((2000, 1))])
    else:
        a = rng.normal(size=(2000, 3))
    order = rng.permutation(2 * len(a))
    an = np.vstack([a, np.full(a.shape, np.nan)])[order]
    return a, an, np.argsort(order)[:len(a)]  # row i of a is row where[i] of an


def forms():
    sl = lambda name: (lambda x, ix: getattr(_vorq, f"{name}_single_link_f64")(x, ix, "euclidean"))
    hd = lambda name: (lambda x, ix: getattr(_vorq, f"{name}_hdbscan_f64")(
        x, MIN_POINTS, distance="euclidean", index=ix))
    return {
        "boruvka_searchers_single_link": sl("boruvka_searchers"),
        "heap_of_searchers_single_link": sl("heap_of_searchers"),
        "restarting_search_single_link": sl("restarting_search"),
        f"boruvka_searchers_hdbscan mp={MIN_POINTS}": hd("boruvka_searchers"),
    }


CASES = [
    ("normal x4", ("vp_tree", "cover_tree"), ("boruvka_searchers_single_link",
                                              "heap_of_searchers_single_link",
                                              f"boruvka_searchers_hdbscan mp={MIN_POINTS}")),
    ("normal x3 + zero column", ("vp_tree", "cover_tree"),
     ("boruvka_searchers_single_link", "heap_of_searchers_single_link",
      f"boruvka_searchers_hdbscan mp={MIN_POINTS}")),
    ("normal x3", ("cover_tree",), ("boruvka_searchers_single_link",
                                    "restarting_search_single_link",
                                    "heap_of_searchers_single_link",
                                    f"boruvka_searchers_hdbscan mp={MIN_POINTS}")),
]


def same_partition(a, b):
    """Equal labelings up to the numbering of the clusters (noise -1 kept)."""
    pairs = set(zip(a.tolist(), b.tolist()))
    return (len(pairs) == len(set(a.tolist())) == len(set(b.tolist()))
            and all((x == -1) == (y == -1) for x, y in pairs))


def search_rows(repeat):
    """knn, radius_search and dbscan over each tree, with the NaN rows and
    on the finite rows alone; the finite rows' answers are checked equal."""
    a, an, where = fixture("normal x4")
    back = np.full(len(an), -1)
    back[where] = np.arange(len(a))
    for tree in ("kd_tree", "vp_tree", "cover_tree"):
        build = getattr(_vorq, f"build_{tree}_f64")
        ia, ian = build(a, "euclidean"), build(an, "euclidean")
        cases = {
            "knn k=10 (every row)": (lambda x, ix: ix.knn(x, x, "euclidean", 10, True),
                                     lambda got, want: np.array_equal(back[got[0][where]], want[0])),
            "radius_search 0.3 (every row)": (
                lambda x, ix: ix.radius_search(x, x, "euclidean", 0.3, False),
                lambda got, want: all(np.array_equal(np.sort(back[got[0][w]]), np.sort(i))
                                      for w, i in zip(where, want[0]))),
            "dbscan eps 0.3, min_points 5": (
                lambda x, ix: _vorq.dbscan_f64(x, 0.3, 5, distance="euclidean", index=ix),
                lambda got, want: same_partition(got[where], want)),
        }
        for name, (call, agree) in cases.items():
            t_alone, alone = best_time(lambda: call(a, ia), repeat)
            t_nan, with_nan = best_time(lambda: call(an, ian), repeat)
            case = f"{name} {tree} [normal x4]"
            assert agree(with_nan, alone), case
            print(f"{case:<72} {t_nan:>10.4f} {t_alone:>9.4f} {t_nan / t_alone:>6.2f}  {digest(with_nan)}",
                  flush=True)


def check_heights(with_nan, alone, n_finite, n_nan, case):
    """The finite rows' heights are those of the call without the NaN rows;
    the NaN rows join at +inf."""
    h = np.sort(with_nan.to_scipy_linkage()[:, 2])
    want = np.sort(alone.to_scipy_linkage()[:, 2])
    np.testing.assert_array_equal(h[:n_finite - 1], want, err_msg=case)
    assert np.all(h[n_finite - 1:] == np.inf) and len(h) == n_finite + n_nan - 1, case


def digest(out):
    """A short digest of a result: a hierarchy's linkage, arrays, or lists of them."""
    h = hashlib.sha1()

    def feed(part):
        if hasattr(part, "to_scipy_linkage"):
            part = part.to_scipy_linkage()
        if isinstance(part, (tuple, list)):
            for p in part:
                feed(p)
        else:
            h.update(np.ascontiguousarray(part).tobytes())
    feed(out)
    return h.hexdigest()[:10]


def finite_table(repeat):
    print(f"finite data, {_vorq.get_parallelism()} threads (run under each build and compare)")
    print(f"{'case':<56} {'s':>8}  digest")
    for d in (2, 3):
        x = np.random.default_rng(1).normal(size=(20_000, d))
        for tree in ("kd_tree", "vp_tree", "cover_tree"):
            ix = getattr(_vorq, f"build_{tree}_f64")(x, "euclidean")
            cases = {"knn k=10": lambda: ix.knn(x, x, "euclidean", 10, True),
                     "radius 0.05": lambda: ix.radius_search(x, x, "euclidean", 0.05, False)}
            if tree != "kd_tree":
                cases["boruvka_searchers_single_link"] = lambda: _vorq.boruvka_searchers_single_link_f64(
                    x, ix, "euclidean")
                for mp in (5, 20):
                    cases[f"boruvka_searchers_hdbscan mp={mp}"] = (
                        lambda mp=mp: _vorq.boruvka_searchers_hdbscan_f64(x, mp, distance="euclidean", index=ix))
            for name, call in cases.items():
                t, out = best_time(call, repeat)
                print(f"{name + ' ' + tree + f' d={d}':<56} {t:>8.4f}  {digest(out)}", flush=True)


DENSE = ("slink", "slink_hdbscan mp=5", "slink_hdbscan mp=20", "hdbscan_prim mp=5",
         "hdbscan_prim mp=20")


def dense_code(form, d, nan_rows, finite=6000):
    """The set-up and the statement of one dense call; the set-up's last
    line prints a digest of the result on the finite rows."""
    name, _, mp = form.partition(" mp=")
    data = (f"rng = np.random.default_rng({d}); x = rng.standard_normal(({finite}, {d}))\n"
            f"if {nan_rows}: x = np.vstack([x, np.full(({nan_rows}, {d}), np.nan)])"
            f"[rng.permutation({finite} + {nan_rows})]\n")
    call = f"v.{name}_f64(x, {mp}, 'euclidean')" if mp else f"v.{name}_f64(x, 'euclidean')"
    return data, call


DENSE_RUN = """
import hashlib, os, time, numpy as np, _vorq as v
{data}
t0 = time.perf_counter(); out = {call}; t = time.perf_counter() - t0
h = hashlib.sha1(np.ascontiguousarray(out.to_scipy_linkage()).tobytes())
if hasattr(out, "core_distances"): h.update(np.ascontiguousarray(out.core_distances()).tobytes())
print(t, h.hexdigest()[:10])
"""


def run_dense(path, data, call):
    """(seconds, digest of the result) of one call in a fresh one-thread
    process under the module in `path`."""
    env = dict(os.environ, PYTHONPATH=path, OMP_NUM_THREADS="1")
    out = subprocess.run([sys.executable, "-c", DENSE_RUN.format(data=data, call=call)], env=env,
                         capture_output=True, text=True)
    if out.returncode != 0:
        raise RuntimeError(out.stderr.strip().splitlines()[-1])
    t, h = out.stdout.split()
    return float(t), h


def dense_table(args):
    """slink, slink_hdbscan and hdbscan_prim: NaN rows against the finite
    rows alone, in fresh one-thread processes, ours and --against's."""
    from bench_index_forms import ours_path
    paths = {"ours": ours_path()}
    if args.against:
        paths["theirs"] = args.against
    print(f"dense forms, one thread, fresh processes, best of {args.repeat}; "
          "ratio = time with a third of the rows NaN / time on the finite rows alone")
    cols = "".join(f" {who + ' NaN s':>12} {who + ' fin s':>12} {'ratio':>6}" for who in paths)
    print(f"{'case':<34}{cols}" + (f" {'theirs/ours':>11}" if args.against else ""))
    for d in (2, 3):
        for form in DENSE:
            best = {(who, nan): float("inf") for who in paths for nan in (0, 3000)}
            digests = {}
            for _ in range(args.repeat):  # alternate builds and cases, one run each
                for nan in (3000, 0):
                    for who, path in paths.items():
                        data, call = dense_code(form, d, nan)
                        t, digests[who, nan] = run_dense(path, data, call)
                        best[who, nan] = min(best[who, nan], t)
            if args.against:
                assert digests["ours", 0] == digests["theirs", 0], f"{form} x {d}: finite rows differ"
            line = f"{form + f' 6000+3000 x {d}':<34}"
            for who in paths:
                line += f" {best[who, 3000]:>12.4f} {best[who, 0]:>12.4f} {best[who, 3000] / best[who, 0]:>6.2f}"
            if args.against:
                line += f" {best['theirs', 3000] / best['ours', 3000]:>11.2f}"
            print(line, flush=True)


def check_dense(args):
    """Ours in this process: the finite rows' merges with the NaN rows are
    those without them, each NaN row joined at +inf; HDBSCAN's labels and
    GLOSH of the finite rows unchanged too."""
    for d in (2, 3):
        for form in DENSE:
            data, call = dense_code(form, d, 3000, finite=1500)
            ns = {"np": np, "v": _vorq}
            exec(data + "with_nan = " + call, ns)
            x = ns["x"]
            finite = ~np.isnan(x).any(axis=1)
            ns["x"] = x[finite]
            exec("alone = " + call, ns)
            case = f"{form} x {d}"
            check_heights(ns["with_nan"], ns["alone"], int(finite.sum()), int((~finite).sum()), case)
            if "hdbscan" in form:
                e, want = ns["with_nan"].extract_hdbscan(5, False), ns["alone"].extract_hdbscan(5, False)
                np.testing.assert_array_equal(e["glosh"][finite], want["glosh"], err_msg=case)
                np.testing.assert_array_equal(ns["with_nan"].core_distances()[finite],
                                              ns["alone"].core_distances(), err_msg=case)


# ------------------------------------------------ NaN queries, two builds

TREES = ("kd_tree", "vp_tree", "cover_tree")


def rows_holding_nan(n_finite, n_nan, d, seed=0):
    """n_finite normal rows and n_nan normal rows with a NaN in one column
    (every fourth one NaN throughout), permuted; and the finite rows alone
    in the same order."""
    rng = np.random.default_rng(seed)
    a = rng.normal(size=(n_finite + n_nan, d))
    nan_rows = rng.permutation(len(a))[:n_nan]
    a[nan_rows, rng.integers(0, d, n_nan)] = np.nan
    a[nan_rows[::4]] = np.nan
    finite = np.ones(len(a), bool)
    finite[nan_rows] = False
    return a, a[finite]


def infinite_cases():
    """Rows at +inf from every other row: name -> (data(variant), build(x),
    call(x, index)); the "nan" variant holds them, "finite" the finite rows
    alone (for knn: finite query rows)."""
    def far_rows(kind, n, seed):
        rng = np.random.default_rng(seed)
        b = rng.normal(size=(n, 2))
        if kind == "at 1e200":
            return b * 1e200
        b[::2, 0] = np.inf
        b[1::2, 1] = -np.inf
        return b

    cases = {}
    for kind in TREES + ("linear_scan",):
        # What 4,000 more rows cost where they are normal rows: the scale
        # for the builds below.
        def normal(variant):
            a = np.random.default_rng(0).normal(size=(5000, 2))
            return np.vstack([a, np.random.default_rng(1).normal(size=(4000, 2))]) if variant == "nan" else a
        cases[f"precompute=10 build {kind} [5,000 x 2 + 4,000 normal]"] = (
            normal, None,
            lambda x, ix, kind=kind: getattr(_vorq, f"build_{kind}_f64")(x, "euclidean", precompute=10))
    for far in ("at 1e200", "holding inf"):
        for kind in TREES + ("linear_scan",):
            def rows(variant, far=far):
                a = np.random.default_rng(0).normal(size=(5000, 2))
                return np.vstack([a, far_rows(far, 4000, 1)]) if variant == "nan" else a
            cases[f"precompute=10 build {kind} [5,000 x 2 + 4,000 {far}]"] = (
                rows, None,
                lambda x, ix, kind=kind: getattr(_vorq, f"build_{kind}_f64")(x, "euclidean", precompute=10))
        for kind in TREES + ("linear_scan",):
            def pair(variant, far=far):
                x = np.random.default_rng(0).normal(size=(20_000, 2))
                q = far_rows(far, 2000, 2) if variant == "nan" else np.random.default_rng(2).normal(size=(2000, 2))
                return x, q
            cases[f"knn k=10 of 2,000 rows {far} {kind} [20,000 x 2]"] = (
                pair, lambda xq, kind=kind: getattr(_vorq, f"build_{kind}_f64")(xq[0], "euclidean"),
                lambda xq, ix: ix.knn(xq[0], xq[1], "euclidean", 10, False))
    return cases


FAR_FORMS = ("boruvka_searchers", "buffered_search", "heap_of_searchers", "lazy_buffered_search",
             "restarting_search")


def far_cases():
    """One far row, and rows at +inf from every other row: name ->
    (data(variant), build(x), call(x, index)); the "nan" variant holds
    them, "finite" the same rows without."""
    def one_far_row(n, d, dtype, far):
        def rows(variant):
            x = np.random.default_rng(0).standard_normal((n, d))
            if variant == "nan":
                x[7, 1] = far
            return x.astype(dtype)
        return rows

    def form_call(form, what, sfx):
        f = getattr(_vorq, f"{form}_{what}_{sfx}")
        slack = (10,) if "buffered" in form else ()
        if what == "single_link":
            return lambda x, ix: f(x, *slack, ix, "euclidean")
        return lambda x, ix: f(x, MIN_POINTS, *slack, distance="euclidean", index=ix)

    cases = {}
    for dtype, sfx, magnitudes in (("float64", "f64", (1e10, 1e15, 1e20, 1e100, 1e200, 1.7e308)),
                                   ("float32", "f32", (1e5, 1e6, 1e8, 9.97e36, 3.4e38))):
        for far in magnitudes:
            for kind in ("vp_tree", "cover_tree"):
                build = lambda x, kind=kind, sfx=sfx: getattr(_vorq, f"build_{kind}_{sfx}")(x, "euclidean")
                for what in ("single_link", "hdbscan"):
                    for form in FAR_FORMS:
                        cases[f"{form}_{what} {kind} {sfx} [3,000 x 3, x[7,1] = {far:.3g}]"] = (
                            one_far_row(3000, 3, dtype, far), build, form_call(form, what, sfx))
    for far in (1e20, 1e200):
        for kind in ("vp_tree", "cover_tree"):
            cases[f"heap_of_searchers_hdbscan {kind} f64 [10,000 x 2, x[7,1] = {far:.3g}]"] = (
                one_far_row(10_000, 2, "float64", far),
                lambda x, kind=kind: getattr(_vorq, f"build_{kind}_f64")(x, "euclidean"),
                form_call("heap_of_searchers", "hdbscan", "f64"))

    def at_1e200(variant):
        x = np.random.default_rng(0).standard_normal((10_000, 2))
        if variant == "nan":
            x = np.vstack([x, np.random.default_rng(1).standard_normal((1000, 2)) * 1e200])
        return x

    for kind in TREES + ("linear_scan",):
        build = lambda x, kind=kind: getattr(_vorq, f"build_{kind}_f64")(x, "euclidean")
        label = f"{kind} [10,000 x 2 + 1,000 at 1e200]"
        cases[f"knn k=10 {label}"] = (at_1e200, build, lambda x, ix: ix.knn(x, x, "euclidean", 10, True))
        cases[f"precompute=10 build {label}"] = (
            at_1e200, None,
            lambda x, ix, kind=kind: getattr(_vorq, f"build_{kind}_f64")(x, "euclidean", precompute=10))
        cases[f"knn k=10 over the lists {label}"] = (
            at_1e200, lambda x, kind=kind: getattr(_vorq, f"build_{kind}_f64")(x, "euclidean", precompute=10),
            lambda x, ix: ix.knn(x, x, "euclidean", 10, True))
        cases[f"radius 0.05 {label}"] = (
            at_1e200, build, lambda x, ix: ix.radius_search(x, x, "euclidean", 0.05, False))
    return cases


def query_cases(finite_only, infinite=False, far=False):
    """name -> (data(variant), build(x), call(x, index), kind of result)."""
    if far:
        return far_cases()
    if infinite:
        return infinite_cases()
    cases = {}
    if finite_only:
        for d in (2, 3, 16):
            x = lambda variant, d=d: np.random.default_rng(1).normal(size=(20_000, d))
            for kind in TREES + ("linear_scan",):
                build = lambda x, kind=kind: getattr(_vorq, f"build_{kind}_f64")(x, "euclidean")
                radius = {2: 0.05, 3: 0.1, 16: 2.5}[d]
                cases[f"knn k=10 {kind} d={d}"] = (
                    x, build, lambda x, ix: ix.knn(x, x, "euclidean", 10, True))
                cases[f"radius {radius} {kind} d={d}"] = (
                    x, build, lambda x, ix, r=radius: ix.radius_search(x, x, "euclidean", r, False))
        return cases

    def data(n_finite, n_nan, d):
        return lambda variant: rows_holding_nan(n_finite, n_nan, d)[0 if variant == "nan" else 1]

    for kind in TREES + ("linear_scan",):
        build = lambda x, kind=kind: getattr(_vorq, f"build_{kind}_f64")(x, "euclidean")
        big = kind != "linear_scan"
        sizes = (20_000, 10_000) if big else (5_000, 2_500)
        label = "20,000 + 10,000 NaN" if big else "5,000 + 2,500 NaN"
        cases[f"knn k=1 d=3 {kind} [{label}]"] = (
            data(*sizes, 3), build, lambda x, ix: ix.knn(x, x, "euclidean", 1, False))
        cases[f"knn k=10 d=2 {kind} [{label}]"] = (
            data(*sizes, 2), build, lambda x, ix: ix.knn(x, x, "euclidean", 10, True))
        cases[f"radius 0.05 d=3 {kind} [{label}]"] = (
            data(*sizes, 3), build, lambda x, ix: ix.radius_search(x, x, "euclidean", 0.05, False))
    for kind in TREES + ("linear_scan",):
        def nan_tail(variant):
            rng = np.random.default_rng(0)
            a = rng.normal(size=(5000, 2))
            return np.vstack([a, np.full((4000, 2), np.nan)]) if variant == "nan" else a
        cases[f"precompute=10 build {kind} [5,000 x 2 + 4,000 NaN]"] = (
            nan_tail, None,
            lambda x, ix, kind=kind: getattr(_vorq, f"build_{kind}_f64")(x, "euclidean", precompute=10))
    return cases


def clock():
    """Processor time on one thread (a busy machine stretches it less than
    the wall clock), else the wall clock."""
    return time.process_time() if _vorq.get_parallelism() == 1 else time.perf_counter()


def resident():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096


def child(case, variant, finite_only, repeat, infinite=False, far=False):
    """One case in this process: its best time, the resident memory its
    first call keeps (while its result lives), and a digest of its result."""
    x, build, call = query_cases(finite_only, infinite, far)[case]
    x = x(variant)
    ix = build(x) if build else None
    before = resident()
    out = call(x, ix)
    held = resident() - before
    t = float("inf")
    for _ in range(repeat):
        start = clock()
        call(x, ix)
        t = min(t, clock() - start)
    print(json.dumps({"t": t, "held": held,
                      "digest": digest(out) if build else ""}))


def run_child(module_dir, case, variant, finite_only, repeat, infinite=False, far=False):
    env = dict(os.environ)
    here = os.path.dirname(os.path.abspath(__file__))
    env["PYTHONPATH"] = os.pathsep.join([module_dir, here])
    args = ([sys.executable, os.path.abspath(__file__), "--child", case, variant,
             "--repeat", str(repeat)] + (["--finite"] if finite_only else [])
            + (["--infinite"] if infinite else []) + (["--far"] if far else []))
    out = subprocess.run(args, env=env, capture_output=True, text=True, check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def two_builds(base, finite_only, rounds, repeat, infinite=False, far=False, only=None):
    ours = os.path.dirname(os.path.abspath(_vorq.__file__))
    variants = ("finite",) if finite_only else ("nan", "finite")
    what = "processor" if _vorq.get_parallelism() == 1 else "wall-clock"
    print(f"ours: {ours}\nbase: {base}\n{rounds} rounds x best of {repeat}, fresh processes, "
          f"the builds alternating; {_vorq.get_parallelism()} threads, {what} seconds")
    odd = "far" if far else "inf" if infinite else "NaN"
    width = 74 if far else 66 if infinite else 62
    if finite_only:
        header = f"{'case':<44} {'ours s':>9} {'base s':>9} {'ours/base':>9}  same"
    else:
        header = (f"{'case':<{width}} {odd + ' s':>8} {'finite s':>8} {'ratio':>6} {'base ' + odd + ' s':>10} "
                  f"{'base ratio':>10} {'vs base':>7}  same")
    print(header)
    print("-" * len(header))
    for case, (_, build, _) in query_cases(finite_only, infinite, far).items():
        if only and not re.search(only, case):
            continue
        best = {}
        for _ in range(rounds):
            for who, path in (("ours", ours), ("base", base)):
                for variant in variants:
                    r = run_child(path, case, variant, finite_only, repeat, infinite, far)
                    key = (who, variant)
                    if key not in best:
                        best[key] = r
                    else:
                        best[key]["t"] = min(best[key]["t"], r["t"])
                        best[key]["held"] = min(best[key]["held"], r["held"])
        same = "yes" if best[("ours", variants[0])]["digest"] == best[("base", variants[0])]["digest"] else "NO"
        if not build:
            same = "-"
        if finite_only:
            o, b = best[("ours", "finite")]["t"], best[("base", "finite")]["t"]
            print(f"{case:<44} {o:>9.4f} {b:>9.4f} {o / b:>9.3f}  {same}", flush=True)
            continue
        on, of = best[("ours", "nan")], best[("ours", "finite")]
        bn, bf = best[("base", "nan")], best[("base", "finite")]
        print(f"{case:<{width}} {on['t']:>8.4f} {of['t']:>8.4f} {on['t'] / of['t']:>6.2f} {bn['t']:>10.4f} "
              f"{bn['t'] / bf['t']:>10.2f} {on['t'] / bn['t']:>7.3f}  {same}", flush=True)
        if not build:
            mb = lambda r: r["held"] / 2**20
            print(f"{'  resident memory kept, MB':<{width}} {mb(on):>8.2f} {mb(of):>8.2f} "
                  f"{on['held'] / max(of['held'], 1):>6.2f} {mb(bn):>10.2f} "
                  f"{bn['held'] / max(bf['held'], 1):>10.2f} {on['held'] / max(bn['held'], 1):>7.3f}",
                  flush=True)
    if not finite_only:
        print(f"ratio = with {odd} rows / finite rows alone; vs base = ours / base, with {odd} rows; "
              f"same = equal answers with {odd} rows")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--finite", action="store_true", help="only the finite-data table")
    parser.add_argument("--dense", action="store_true",
                        help="only slink, slink_hdbscan and hdbscan_prim (fresh processes)")
    parser.add_argument("--against", help="--dense, --queries: another build's module folder")
    parser.add_argument("--queries", action="store_true",
                        help="NaN queries and precomputed builds, against --against")
    parser.add_argument("--infinite", action="store_true",
                        help="--queries: rows at +inf (far out or holding an infinity) in place of NaN rows")
    parser.add_argument("--far", action="store_true",
                        help="--queries: one far row, and rows at 1e200, against the rows without them")
    parser.add_argument("--cases", help="--queries: only the cases whose name this regular expression matches")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--child", nargs=2, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(*args.child, args.finite, args.repeat, args.infinite, args.far)
        return
    if args.queries:
        if not args.against:
            sys.exit("--queries: give --against, the folder of another build's module")
        two_builds(args.against, args.finite, args.rounds, args.repeat, args.infinite, args.far,
                   args.cases)
        return
    if args.finite:
        finite_table(args.repeat)
        return
    if args.dense:
        check_dense(args)
        dense_table(args)
        return
    calls = forms()
    print(f"NaN rows in the index forms, {_vorq.get_parallelism()} threads; "
          "ratio = time with NaN rows / time on the finite rows alone (goal: at most 2)")
    header = (f"{'case':<72} {'with NaN s':>10} {'finite s':>9} {'ratio':>6}  digest")
    print(header)
    print("-" * len(header))
    for name, trees, form_names in CASES:
        a, an, _ = fixture(name)
        for tree in trees:
            build = getattr(_vorq, f"build_{tree}_f64")
            ia, ian = build(a, "euclidean"), build(an, "euclidean")
            for form in form_names:
                call = calls[form]
                t_alone, alone = best_time(lambda: call(a, ia), args.repeat)
                t_nan, with_nan = best_time(lambda: call(an, ian), args.repeat)
                case = f"{form} {tree} [{name}]"
                check_heights(with_nan, alone, len(a), len(an) - len(a), case)
                print(f"{case:<72} {t_nan:>10.4f} {t_alone:>9.4f} {t_nan / t_alone:>6.2f}  {digest(with_nan)}",
                      flush=True)
    search_rows(args.repeat)


if __name__ == "__main__":
    main()
