"""MacQueen and Hartigan-Wong k-means: macqueen_*, hartigan_wong_* and
hartigan_wong_quick_* against our lloyd_* and scikit-learn's KMeans
(algorithm='lloyd'), all from the same initial centres and run to their own
end (tol = 0, at most MAX_ITER passes), scikit-learn at our pool size.

The transfer passes visit the points one by one; the pool measures the
distances of coming points ahead of them (Hartigan-Wong, both forms), while
Lloyd and scikit-learn use every thread throughout. Every case runs at 1 and
at 8 threads (a child process per thread count, scikit-learn limited to the
same count). Each row shows the wall time, the passes made, the ratio
scikit-learn time / ours and Lloyd time / ours (above 1: the row is faster),
and the sum of squares reached relative to scikit-learn's. Before the table
is printed the results are checked: Lloyd's labels agree with scikit-learn's,
and MacQueen and both Hartigan-Wong forms end within 2 % of scikit-learn's sum
of squares (all three may settle in another local optimum than Lloyd's; on the
default case they do not).

    PYTHONPATH=build/dev python bench/bench_kmeans_hartigan.py
    PYTHONPATH=build/dev python bench/bench_kmeans_hartigan.py --case 200000,16,64 --threads 2,8
"""
import argparse
import json
import os
import subprocess
import sys

import numpy as np
from sklearn.cluster import KMeans

import _vorq

from common import peer_threads, timed

MAX_ITER = 300
FORMS = ["macqueen", "hartigan_wong", "hartigan_wong_quick", "lloyd"]


def make_data(n, d, k, dtype):
    rng = np.random.default_rng(0)
    centres = rng.standard_normal((k, d)) * 2.0
    x = centres[rng.integers(0, k, n)] + rng.standard_normal((n, d))
    x = x.astype(dtype)
    c0 = x[rng.choice(n, k, replace=False)].copy()
    return x, c0


def case_rows(n, d, k, dtype):
    suffix = "f32" if dtype == np.float32 else "f64"
    x, c0 = make_data(n, d, k, dtype)
    with peer_threads():
        sk_time, sk = timed(lambda: KMeans(k, init=c0, n_init=1, algorithm="lloyd", tol=0,
                                           max_iter=MAX_ITER, copy_x=False).fit(x))
    x64 = x.astype(np.float64)

    def inertia(centres, labels):
        return float(((x64 - centres.astype(np.float64)[labels]) ** 2).sum())

    sk_inertia = inertia(sk.cluster_centers_, sk.labels_)
    ours = {}
    for form in FORMS:
        f = getattr(_vorq, f"{form}_{suffix}")
        seconds, out = timed(lambda: f(x, _vorq.KMeansParams(k, max_iter=MAX_ITER, tol=0.0, init=c0)))
        ours[form] = (seconds, out)

    agree = float((ours["lloyd"][1][1] == sk.labels_).mean())
    assert agree > 0.99, f"lloyd and scikit-learn disagree on {1 - agree:.1%} of the labels"
    rows = []
    for form in FORMS:
        seconds, (centres, labels, n_iter, value_a, _) = ours[form]
        rel = inertia(centres, labels) / sk_inertia
        assert abs(value_a - inertia(centres, labels)) <= 1e-4 * inertia(centres, labels), form
        if form != "lloyd":
            assert rel < 1.02, f"{form} ends {rel - 1:.1%} above scikit-learn"
        rows.append((f"{form}_{suffix} n={n} d={d} k={k}", _vorq.get_parallelism(), seconds, int(n_iter),
                     sk_time, int(sk.n_iter_), ours["lloyd"][0], rel))
    return rows


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--case", default="50000,32,256", help="n,d,k")
    parser.add_argument("--threads", default="1,8", help="thread counts, one child process each")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    n, d, k = (int(v) for v in args.case.split(","))
    if args.child:
        rows = []
        for dtype in (np.float32, np.float64):
            rows.extend(case_rows(n, d, k, dtype))
        print(json.dumps(rows))
        return
    rows = []
    for t in (int(v) for v in args.threads.split(",")):
        env = dict(os.environ, OMP_NUM_THREADS=str(t), OPENBLAS_NUM_THREADS=str(t))
        out = subprocess.run([sys.executable, __file__, "--case", args.case, "--child"], env=env,
                             capture_output=True, text=True, check=True)
        rows.extend(json.loads(out.stdout.splitlines()[-1]))
    print("\nMacQueen and Hartigan-Wong k-means against scikit-learn's KMeans (lloyd), both to "
          "convergence from the same start")
    print(f"{'case':<44} {'thr':>3} {'ours [s]':>9} {'passes':>6} {'sklearn [s]':>11} {'its':>4} "
          f"{'ratio':>6} {'vs lloyd':>8} {'ssq/sk':>7}")
    for case, t, ours, n_iter, sk, sk_iter, lloyd, rel in rows:
        print(f"{case:<44} {t:>3} {ours:>9.3f} {n_iter:>6} {sk:>11.3f} {sk_iter:>4} "
              f"{sk / ours:>6.2f} {lloyd / ours:>8.2f} {rel:>7.4f}")
    print("ratio = scikit-learn time / ours (the peer is scikit-learn), vs lloyd = our Lloyd's time / "
          "this row's\n(above 1: the row is faster); ssq/sk = sum of squares reached / scikit-learn's")


if __name__ == "__main__":
    main()
