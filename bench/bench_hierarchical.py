"""Single link, then the matrix linkages.

Single link: slink_f64 / slink_f32 against fastcluster.linkage_vector(X,
'single') and SciPy's linkage(X, 'single'), Euclidean, one thread each (SLINK
is sequential; the peers are limited to one thread too). Each row shows the
best wall time of REPEAT runs and the peak memory one call adds, for ours and
the peer, and the ratio peer time / ours (above 1: we are faster). Before the
table is printed the results are checked: the sorted merge heights (the
weights of the minimum spanning tree, which fix every cophenetic distance)
agree with fastcluster's within 1e-12 relative (1e-5 for float32).

SciPy builds the full condensed matrix (n(n-1)/2 doubles: 3.6 GB at
n = 30,000), so it runs at the smaller sizes only unless --scipy-all is given.

Matrix linkages: muellner_* and anderberg_* against fastcluster.linkage(X,
method) and SciPy's linkage(X, method) for single, average, ward and centroid
(default n = 5,000; --matrix-n 5000,20000 for the larger case: 1.6 GB per
condensed matrix), and agnes_* (O(n^3)) at n = 2,000, Euclidean, d = 16, one
thread. Checked first: ids and sizes equal fastcluster's row by row, heights
within 1e-10 relative (float32: 1e-4). Peak memory is compared with the size
of the condensed matrix.

    PYTHONPATH=build/dev python bench/bench_hierarchical.py
    PYTHONPATH=build/dev python bench/bench_hierarchical.py --n 10000,30000 --d 16
    PYTHONPATH=build/dev python bench/bench_hierarchical.py --skip-slink --matrix-n 20000

Single link over a search index (--index-n, default 20000; the issue's
case is --index-n 20000,200000, d = 3): the five searchers over a VP tree
and a cover tree (index built before timing; its build time is printed
apart) against fastcluster.linkage_vector(X, 'single') and, at n <= 20,000,
slink_f64 and SciPy's linkage. Checked first: sorted heights equal
fastcluster's within 1e-12 relative. --index-peer-max-n skips the O(n^2)
peers above that size (fastcluster needs minutes at n = 200,000), and
--index-searchers / --index-trees restrict the rows. --index-metrics adds
other metrics (manhattan is checked against fastcluster's cityblock) and
--index-data gaussian draws standard normal rows instead of uniform ones.

    PYTHONPATH=build/dev python bench/bench_hierarchical.py --skip-slink --skip-matrix \
        --index-n 20000,200000 --index-searchers heap_of_searchers,restarting_search \
        --index-trees vp_tree
    PYTHONPATH=build/dev python bench/bench_hierarchical.py --skip-slink --skip-matrix \
        --skip-nn-chain --index-data gaussian --index-metrics euclidean,manhattan \
        --index-searchers lazy_buffered_search,boruvka_searchers,heap_of_searchers

NN-chain (--nn-chain-n, default 5000; the issue's case is 20000, d = 16):
nn_chain_* against fastcluster.linkage(X, method) for average, complete and
ward, and geometric_nn_chain_* ward against fastcluster.linkage_vector(X,
'ward'); incremental_nn_chain_f64 ward over a VP tree and a cover tree (built
before timing) against linkage_vector at --incremental-n (default 20000, d =
2; the issue's case is 100000). Checked first: sorted heights equal the
peer's within 1e-10 relative (float32: 1e-4).

    PYTHONPATH=build/dev python bench/bench_hierarchical.py --skip-slink --skip-matrix \
        --skip-index --nn-chain-n 20000 --incremental-n 100000

Incremental NN-chain against another build (--incremental-against FOLDER,
the folder of its module; only this table runs): ward and average over a VP
tree and a cover tree on standard normal rows, n = 2,000 and 5,000
(--incremental-against-n), d = 2 and 3, and d = 16 at the first n (a
5,000 x 16 call takes seconds), one thread, each call in a fresh
process, ours and theirs alternating --rounds times (best of each); the ratio
is theirs / ours (below 1: ours is slower).

    PYTHONPATH=build/dev python bench/bench_hierarchical.py --incremental-against /path/to/other/build

Set forms against another build (--set-against FOLDER; only this table
runs): set_agnes, set_anderberg, set_muellner and set_nn_chain for
--set-against-linkages (default medoid and minimum_sum_increase) on
standard normal rows, n = 1,000 (--set-against-n), d = 2, 3 and 16, under
--set-against-metrics (default euclidean and manhattan) and
--set-against-dtypes (default f64), one thread, each call in a fresh
process, ours and theirs alternating --rounds times (best of each). Checked
first: both builds give the same history bit for bit. The ratio is theirs /
ours (below 1: ours is slower).

    PYTHONPATH=build/dev python bench/bench_hierarchical.py --set-against /path/to/other/build
Set linkages (--only-set runs this table alone): set_agnes_f64 for single,
average and minimax at n = 2,000, d = 8 (--set-n, --set-d), one thread,
beside agnes_f64 and SciPy's linkage (none for minimax). Checked first:
ids and sizes equal agnes_f64's, heights within 1e-12 relative. Set AGNES
recomputes every value from member lists and scans all active pairs per
merge, O(n^3) by design. Then set_muellner_f64 and set_anderberg_f64 on
average linkage at n = 5,000, d = 8 (--set-matrix-n) against
fastcluster.linkage (ids and sizes equal, heights within 1e-10), and for
single and minimax at n = 2,000 beside set AGNES (identical histories;
minimax has tied values, which set Anderberg breaks differently, so its
minimax history is only checked for shape; set NN-chain beside them, its
single-link rows equal up to the order of the two ids, its minimax history
sorted bottom-up and only checked for shape).
"""
import argparse
import os

os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np  # noqa: E402
from scipy.cluster import hierarchy  # noqa: E402

import _vorq  # noqa: E402

from common import measure  # noqa: E402

try:
    from threadpoolctl import threadpool_limits
except ImportError:
    threadpool_limits = None

REPEAT = 2
SCIPY_MAX_N = 10_000
INDEX_SEARCHERS = ("boruvka_searchers", "heap_of_searchers", "restarting_search",
                   "buffered_search", "lazy_buffered_search")
SLACK = 8


def cophenetic_check(z, reference, rtol):
    # The cophenetic vector itself would be n^2/2 values.
    a = np.sort(z[:, 2].astype(np.float64))
    b = np.sort(reference[:, 2])
    np.testing.assert_allclose(a, b, rtol=rtol)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--n", default="10000,30000")
    parser.add_argument("--d", type=int, default=16)
    parser.add_argument("--scipy-all", action="store_true")
    parser.add_argument("--skip-slink", action="store_true")
    parser.add_argument("--matrix-n", default="5000")
    parser.add_argument("--agnes-n", type=int, default=2000)
    parser.add_argument("--skip-matrix", action="store_true")
    parser.add_argument("--index-n", default="20000")
    parser.add_argument("--index-d", type=int, default=3)
    parser.add_argument("--index-peer-max-n", type=int, default=20000)
    parser.add_argument("--index-searchers", default=",".join(INDEX_SEARCHERS))
    parser.add_argument("--index-trees", default="vp_tree,cover_tree")
    parser.add_argument("--index-metrics", default="euclidean")
    parser.add_argument("--index-data", choices=("uniform", "gaussian"), default="uniform")
    parser.add_argument("--skip-index", action="store_true")
    parser.add_argument("--nn-chain-n", default="5000")
    parser.add_argument("--incremental-n", default="20000")
    parser.add_argument("--skip-nn-chain", action="store_true")
    parser.add_argument("--set-n", type=int, default=2000)
    parser.add_argument("--set-d", type=int, default=8)
    parser.add_argument("--set-matrix-n", type=int, default=5000)
    parser.add_argument("--only-set", action="store_true")
    parser.add_argument("--incremental-against", help="another build's module folder")
    parser.add_argument("--incremental-against-n", default="2000,5000")
    parser.add_argument("--set-against", help="another build's module folder")
    parser.add_argument("--set-against-n", type=int, default=1000)
    parser.add_argument("--set-against-linkages", default="medoid,minimum_sum_increase")
    parser.add_argument("--set-against-metrics", default="euclidean,manhattan")
    parser.add_argument("--set-against-dtypes", default="f64")
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    if args.incremental_against:
        incremental_against_table(args)
        return
    if args.set_against:
        set_against_table(args)
        return
    if threadpool_limits is not None:
        threadpool_limits(limits=1)
    set_table(args)
    if args.only_set:
        return
    import fastcluster

    if not args.skip_slink:
        slink_table(args, fastcluster)
    if not args.skip_matrix:
        matrix_table(args, fastcluster)
    if not args.skip_index:
        index_table(args, fastcluster)
    if not args.skip_nn_chain:
        nn_chain_table(args, fastcluster)


def nn_chain_table(args, fastcluster):
    print(f"\nNN-chain, euclidean, one thread (machine load makes times noisy)")
    print(f"{'case':<44} {'ours [s]':>9} {'ours MiB':>9} {'peer [s]':>9} {'peer MiB':>9} {'ratio':>7}  peer")

    def row(case, ours, peer, peer_name):
        (t, m), (pt, pm) = ours, peer
        print(f"{case:<44} {t:>9.3f} {m:>9.1f} {pt:>9.3f} {pm:>9.1f} {pt / t:>7.2f}  {peer_name}")

    for n in (int(v) for v in args.nn_chain_n.split(",")):
        x = np.random.default_rng(0).random((n, args.d))
        for linkage in ("average", "complete", "ward"):
            pt, pm, ref = measure(lambda: fastcluster.linkage(x, linkage, "euclidean"), 1)
            for dtype, suffix, rtol in ((np.float64, "f64", 1e-10), (np.float32, "f32", 1e-4)):
                xd = x.astype(dtype)
                f = getattr(_vorq, f"nn_chain_{suffix}")
                t, m, h = measure(lambda: f(xd, linkage, "euclidean"), 1)
                cophenetic_check(h.to_scipy_linkage(), ref, rtol)
                row(f"nn_chain_{suffix} {linkage} n={n}", (t, m), (pt, pm), "fastcluster.linkage")
        pt, pm, ref = measure(lambda: fastcluster.linkage_vector(x, "ward"), 1)
        for dtype, suffix, rtol in ((np.float64, "f64", 1e-10), (np.float32, "f32", 1e-4)):
            xd = x.astype(dtype)
            f = getattr(_vorq, f"geometric_nn_chain_{suffix}")
            t, m, h = measure(lambda: f(xd, "ward"), 1)
            cophenetic_check(h.to_scipy_linkage(), ref, rtol)
            row(f"geometric_nn_chain_{suffix} ward n={n}", (t, m), (pt, pm), "linkage_vector")
    for n in (int(v) for v in args.incremental_n.split(",")):
        x = np.random.default_rng(0).random((n, 2))
        pt, pm, ref = measure(lambda: fastcluster.linkage_vector(x, "ward"), 1)
        for tree in ("vp_tree", "cover_tree"):
            bt, _, index = measure(lambda: getattr(_vorq, f"build_{tree}_f64")(x, "euclidean"), 1)
            t, m, h = measure(lambda: _vorq.incremental_nn_chain_f64(x, "ward", index), 1)
            cophenetic_check(h.to_scipy_linkage(), ref, 1e-10)
            row(f"incremental ward {tree} n={n} (build {bt:.2f} s)", (t, m), (pt, pm),
                "linkage_vector")


def incremental_against_table(args):
    from bench_index_forms import header, ours_path, row
    from common import time_in_process

    print(f"incremental NN-chain, theirs: {args.incremental_against}; ours: {ours_path()}; one thread, "
          f"fresh processes alternating, best of {args.rounds}")
    header("ours [s]", "theirs [s]")
    sizes = [int(v) for v in args.incremental_against_n.split(",")]
    for n in sizes:
        for d in (2, 3, 16) if n == sizes[0] else (2, 3):
            for tree in ("vp_tree", "cover_tree"):
                for linkage in ("ward", "average"):
                    setup = (f"x = np.random.default_rng(0).standard_normal(({n}, {d}))\n"
                             f"ix = v.build_{tree}_f64(x, 'euclidean')\n")
                    stmt = f"v.incremental_nn_chain_f64(x, '{linkage}', ix)"
                    ours = theirs = float("inf")
                    for _ in range(args.rounds):
                        ours = min(ours, time_in_process(ours_path(), setup, stmt, 2))
                        theirs = min(theirs, time_in_process(args.incremental_against, setup, stmt, 2))
                    row(f"incremental_nn_chain_f64 {linkage} {tree} {n} x {d}", ours, theirs, "")
    print("ratio = theirs / ours (below 1: ours is slower)")


def set_against_table(args):
    from bench_index_forms import header, ours_path, row
    from common import time_in_process

    n = args.set_against_n
    print(f"set forms, theirs: {args.set_against}; ours: {ours_path()}; n = {n}, one thread, "
          f"fresh processes alternating, best of {args.rounds}")
    header("ours [s]", "theirs [s]")
    digest = "hashlib.sha1(h.to_scipy_linkage().tobytes()).hexdigest()"
    for sfx in args.set_against_dtypes.split(","):
        dtype = "np.float32" if sfx == "f32" else "np.float64"
        for linkage in args.set_against_linkages.split(","):
            for metric in args.set_against_metrics.split(","):
                for d in (2, 3, 16):
                    for name in ("set_agnes", "set_anderberg", "set_muellner", "set_nn_chain"):
                        setup = f"x = np.random.default_rng(0).standard_normal(({n}, {d})).astype({dtype})\n"
                        stmt = f"h = v.{name}_{sfx}(x, '{linkage}', '{metric}')"
                        ours = theirs = float("inf")
                        for _ in range(args.rounds):
                            t, ours_digest = time_in_process(ours_path(), setup, stmt, 2, digest=digest)
                            ours = min(ours, t)
                            t, theirs_digest = time_in_process(args.set_against, setup, stmt, 2, digest=digest)
                            theirs = min(theirs, t)
                            assert ours_digest == theirs_digest, (name, linkage, metric, d)
                        row(f"{name}_{sfx} {linkage} {metric} d={d}", ours, theirs, "")
    print("ratio = theirs / ours (below 1: ours is slower); histories equal bit for bit")


def check_rows(z, reference, rtol):
    np.testing.assert_array_equal(z[:, [0, 1, 3]].astype(np.float64), reference[:, [0, 1, 3]])
    np.testing.assert_allclose(z[:, 2].astype(np.float64), reference[:, 2], rtol=rtol)


def matrix_table(args, fastcluster):
    print(f"\nmatrix linkages, euclidean, d = {args.d}, one thread (machine load makes times noisy)")
    print(f"{'case':<40} {'ours [s]':>9} {'ours MiB':>9} {'peer [s]':>9} {'peer MiB':>9} {'ratio':>7}  peer")
    cases = [(n, name, linkage) for n in (int(v) for v in args.matrix_n.split(","))
             for linkage in ("single", "average", "ward", "centroid") for name in ("muellner", "anderberg")]
    cases += [(args.agnes_n, "agnes", linkage) for linkage in ("average", "centroid")]
    peers_done = {}
    for n, name, linkage in cases:
        x = np.random.default_rng(0).random((n, args.d))
        matrix_mib = n * (n - 1) / 2 * 8 / 2**20
        key = (n, linkage)
        if key not in peers_done:
            fc_time, fc_mem, fc = measure(lambda: fastcluster.linkage(x, linkage, "euclidean"), 1)
            peers = [("fastcluster.linkage", fc_time, fc_mem)]
            if n <= SCIPY_MAX_N:
                sp_time, sp_mem, _ = measure(lambda: hierarchy.linkage(x, linkage, "euclidean"), 1)
                peers.append(("scipy linkage", sp_time, sp_mem))
            peers_done = {key: (fc, peers)}
        fc, peers = peers_done[key]
        for dtype, rtol in ((np.float64, 1e-10), (np.float32, 1e-4)):
            if dtype is np.float32 and name != "muellner":
                continue
            xd = x.astype(dtype)
            f = getattr(_vorq, f"{name}_{'f64' if dtype is np.float64 else 'f32'}")
            t, mem, h = measure(lambda: f(xd, linkage, "euclidean"), 1)
            z = h.to_scipy_linkage()
            if dtype is np.float64:
                check_rows(z, fc, rtol)
            else:
                np.testing.assert_allclose(np.sort(z[:, 2]), np.sort(fc[:, 2]), rtol=rtol)
            del h, z
            case = f"{name}_{'f64' if dtype is np.float64 else 'f32'} {linkage} n={n}"
            for peer, pt, pm in peers:
                print(f"{case:<40} {t:>9.3f} {mem:>9.1f} {pt:>9.3f} {pm:>9.1f} {pt / t:>7.2f}  {peer}")
            print(f"{'':<40} peak / condensed f64 matrix ({matrix_mib:.0f} MiB): "
                  f"ours {mem / matrix_mib * (8 / np.dtype(dtype).itemsize):.2f} of its own type's matrix")
    print("ratio = peer time / our time (above 1: we are faster); MiB = peak memory added by one call")


def set_table(args):
    n, d = args.set_n, args.set_d
    x = np.random.default_rng(0).random((n, d))
    print(f"\nset AGNES, euclidean, n = {n}, d = {d}, one thread (machine load makes times noisy)")
    print(f"{'case':<34} {'ours [s]':>9} {'ours MiB':>9} {'peer [s]':>9} {'peer MiB':>9} {'ratio':>7}  peer")
    for linkage in ("single", "average", "minimax"):
        t, mem, h = measure(lambda: _vorq.set_agnes_f64(x, linkage, "euclidean"), 1)
        peers = []
        if linkage != "minimax":
            at, am, ag = measure(lambda: _vorq.agnes_f64(x, linkage, "euclidean"), 1)
            check_rows(h.to_scipy_linkage(), ag.to_scipy_linkage(), 1e-12)
            peers.append(("agnes_f64", at, am))
            st, sm, _ = measure(lambda: hierarchy.linkage(x, linkage, "euclidean"), 1)
            peers.append(("scipy linkage", st, sm))
        else:
            peers.append(("(no peer)", float("nan"), float("nan")))
        for peer, pt, pm in peers:
            case = f"set_agnes_f64 {linkage}"
            print(f"{case:<34} {t:>9.3f} {mem:>9.1f} {pt:>9.3f} {pm:>9.1f} {pt / t:>7.3f}  {peer}")
        if linkage != "average":
            want = h.to_scipy_linkage()
            for name in ("set_muellner", "set_anderberg", "set_nn_chain"):
                st, sm, sh = measure(lambda: getattr(_vorq, f"{name}_f64")(x, linkage, "euclidean"), 1)
                got = sh.to_scipy_linkage()
                if name == "set_muellner" or (linkage == "single" and name == "set_anderberg"):
                    np.testing.assert_array_equal(got, want)
                elif name == "set_nn_chain" and linkage == "single":
                    np.testing.assert_array_equal(np.sort(got[:, :2], axis=1), np.sort(want[:, :2], axis=1))
                    np.testing.assert_array_equal(got[:, 2:], want[:, 2:])
                else:
                    # Minimax values tie and Anderberg takes the last of
                    # equal rows, so the hierarchy differs: only its shape is
                    # checked.
                    assert got.shape == want.shape and got[-1, 3] == len(x)
                case = f"{name}_f64 {linkage}"
                print(f"{case:<34} {st:>9.3f} {sm:>9.1f} {t:>9.3f} {mem:>9.1f} {t / st:>7.3f}  set_agnes_f64")
    import fastcluster
    n = args.set_matrix_n
    x = np.random.default_rng(1).random((n, d))
    ft, fm, fz = measure(lambda: fastcluster.linkage(x, "average", "euclidean"), 1)
    for name in ("set_muellner", "set_anderberg", "set_nn_chain"):
        t, mem, h = measure(lambda: getattr(_vorq, f"{name}_f64")(x, "average", "euclidean"), 1)
        z = h.to_scipy_linkage()
        if name == "set_nn_chain":  # the sort may put the larger id first
            z[:, :2] = np.sort(z[:, :2], axis=1)
        check_rows(z, fz, 1e-10)
        case = f"{name}_f64 average n={n}"
        print(f"{case:<34} {t:>9.3f} {mem:>9.1f} {ft:>9.3f} {fm:>9.1f} {ft / t:>7.3f}  fastcluster.linkage")
    print("ratio = peer time / our time (above 1: we are faster); MiB = peak memory added by one call")


def slink_table(args, fastcluster):

    print(f"\nsingle link, euclidean, d = {args.d}, one thread (machine load makes times noisy)")
    print(f"{'case':<34} {'ours [s]':>9} {'ours MiB':>9} {'peer [s]':>9} {'peer MiB':>9} {'ratio':>7}  peer")
    for n in (int(v) for v in args.n.split(",")):
        x = np.random.default_rng(0).random((n, args.d))
        fc_time, fc_mem, fc = measure(lambda: fastcluster.linkage_vector(x, "single"), REPEAT)
        peers = [("fastcluster.linkage_vector", fc_time, fc_mem)]
        if n <= SCIPY_MAX_N or args.scipy_all:
            sp_time, sp_mem, sp = measure(lambda: hierarchy.linkage(x, "single"), 1)
            cophenetic_check(sp, fc, 1e-12)
            del sp
            peers.append(("scipy linkage", sp_time, sp_mem))
        for dtype, rtol in ((np.float64, 1e-12), (np.float32, 1e-5)):
            xd = x.astype(dtype)
            f = _vorq.slink_f64 if dtype is np.float64 else _vorq.slink_f32
            t, mem, h = measure(lambda: f(xd, "euclidean"), REPEAT)
            cophenetic_check(h.to_scipy_linkage(), fc, rtol)
            for name, pt, pm in peers:
                case = f"slink_{'f64' if dtype is np.float64 else 'f32'} n={n}"
                print(f"{case:<34} {t:>9.3f} {mem:>9.1f} {pt:>9.3f} {pm:>9.1f} {pt / t:>7.2f}  {name}")
    print("ratio = peer time / our time (above 1: we are faster); MiB = peak memory added by one call")


def index_table(args, fastcluster):
    print(f"\nsingle link over a search index, {args.index_data} data, d = {args.index_d}, "
          f"one thread (machine load makes times noisy); buffered forms with slack {SLACK}")
    print(f"{'case':<54} {'ours [s]':>9} {'ours MiB':>9} {'peer [s]':>9} {'peer MiB':>9} {'ratio':>7}  peer")
    peer_metric = {"euclidean": "euclidean", "manhattan": "cityblock", "chebyshev": "chebyshev"}
    for n in (int(v) for v in args.index_n.split(",")):
        rng = np.random.default_rng(0)
        x = (rng.standard_normal((n, args.index_d)) if args.index_data == "gaussian"
             else rng.random((n, args.index_d)))
        for metric in args.index_metrics.split(","):
            peers, reference = [], None
            if n <= args.index_peer_max_n:
                t, m, reference = measure(
                    lambda: fastcluster.linkage_vector(x, "single", peer_metric[metric]), 1)
                peers.append(("fastcluster.linkage_vector", t, m))
                t, m, h = measure(lambda: _vorq.slink_f64(x, metric), 1)
                cophenetic_check(h.to_scipy_linkage(), reference, 1e-12)
                peers.append(("slink_f64", t, m))
                if n <= 2 * SCIPY_MAX_N:
                    t, m, _ = measure(lambda: hierarchy.linkage(x, "single", peer_metric[metric]), 1)
                    peers.append(("scipy linkage", t, m))
            for tree in args.index_trees.split(","):
                build = getattr(_vorq, f"build_{tree}_f64")
                bt, _, index = measure(lambda: build(x, metric), 1)
                print(f"{tree} {metric} build n={n}: {bt:.3f} s")
                for name in args.index_searchers.split(","):
                    f = getattr(_vorq, f"{name}_single_link_f64")
                    call = ((lambda: f(x, SLACK, index, metric)) if "buffered" in name
                            else (lambda: f(x, index, metric)))
                    t, m, h = measure(call, 1)
                    if reference is not None:
                        cophenetic_check(h.to_scipy_linkage(), reference, 1e-12)
                    del h
                    case = f"{name} {tree} {metric} n={n}"
                    if not peers:
                        print(f"{case:<54} {t:>9.3f} {m:>9.1f}")
                    for peer, pt, pm in peers:
                        print(f"{case:<54} {t:>9.3f} {m:>9.1f} {pt:>9.3f} {pm:>9.1f} {pt / t:>7.2f}  {peer}")
    print("ratio = peer time / our time (above 1: we are faster); MiB = peak memory added by one call")


if __name__ == "__main__":
    main()
