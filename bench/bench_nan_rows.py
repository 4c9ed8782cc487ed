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
kd-tree included) on the first fixture; a NaN row's k nearest are every
row, tied at NaN, so its answer alone takes a pass over the data.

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

    PYTHONPATH=build/dev python bench/bench_nan_rows.py --dense --against /work/base/c1a7a0e/build/dev
"""
import argparse
import hashlib
import os
import subprocess
import sys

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


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--finite", action="store_true", help="only the finite-data table")
    parser.add_argument("--dense", action="store_true",
                        help="only slink, slink_hdbscan and hdbscan_prim (fresh processes)")
    parser.add_argument("--against", help="--dense: another build's module folder")
    args = parser.parse_args()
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
