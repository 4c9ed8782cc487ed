"""Evaluation measures against scikit-learn, both on one thread (the measures
run inline on the calling thread; scikit-learn's native pools are limited to
one thread).

Outlier rankings: outlier_auroc and outlier_average_precision against
roc_auc_score and average_precision_score on n uniform scores with 1 %
outliers (distinct scores, where both define the same value). Results are
checked before a row prints. The machine is shared, so timings are noisy.

External comparison: two labellings of 100 clusters each (the second agrees
with the first on 60 % of the points). entropy_measures against
mutual_info_score plus normalized_mutual_info_score, and pair_counting against
pair_confusion_matrix plus adjusted_rand_score, at N = 1,000,000;
entropy_measures (which then includes the expected mutual information)
against adjusted_mutual_info_score at N = 10,000.

Internal and cophenetic measures, at our pool size (the peer's native pools
limited to the same count): silhouette_score at n = 20,000, d = 100 against
scikit-learn's silhouette_score; dbcv_score at n = 5,000 against the hdbscan
package's validity_index (when installed; the two build different spanning
trees where mutual reachability distances tie, so only the time is
compared); cophenetic_distance_vector at n = 10,000 against SciPy's
cophenet (the same values in another pair order).

    PYTHONPATH=build/dev python bench/bench_evaluation.py            # n = 10,000,000
    PYTHONPATH=build/dev python bench/bench_evaluation.py --n 1000000
    PYTHONPATH=build/dev python bench/bench_evaluation.py --only internal
    PYTHONPATH=build/dev python bench/bench_evaluation.py --only power [--against /path/to/other/build]

Power means: davies_bouldin's scatter at fractional exponents p on make_blobs
data (10 clusters), each case in a fresh process on one thread; the ratio is
the time at p over the time at p = 2 (the cost of a plain power per
distance), and with --against, the other build's time over ours.
"""
import argparse

import numpy as np
from sklearn.metrics import (adjusted_mutual_info_score, adjusted_rand_score,
                             average_precision_score, mutual_info_score,
                             normalized_mutual_info_score, roc_auc_score)
from sklearn.metrics.cluster import pair_confusion_matrix
from threadpoolctl import threadpool_limits

import _vorq
from common import Table, best_time, peer_threads, time_in_process


def outlier_rows(table, n, repeat):
    rng = np.random.default_rng(0)
    scores = rng.random(n)
    labels = (rng.random(n) < 0.01).astype(np.uint8)
    y = labels != 0
    cases = [
        ("outlier_auroc", _vorq.outlier_auroc, roc_auc_score),
        ("outlier_average_precision", _vorq.outlier_average_precision, average_precision_score),
    ]
    for name, ours, peer in cases:
        t_o, r_o = best_time(lambda: ours(scores, labels), repeat)
        with threadpool_limits(limits=1):
            t_p, r_p = best_time(lambda: peer(y, scores), repeat)
        if abs(r_o - r_p) > 1e-9 * max(1.0, abs(r_p)):
            raise AssertionError(f"{name}: {r_o} differs from {r_p}")
        table.add(f"{name} n={n:,} 1% outliers", t_o, t_p, peer.__name__)


def agree(what, ours, peer, tol=1e-10):
    if abs(ours - peer) > tol * max(1.0, abs(peer)):
        raise AssertionError(f"{what}: {ours} differs from {peer}")


def labellings(n, k, seed=1):
    rng = np.random.default_rng(seed)
    l1 = rng.integers(0, k, n)
    l2 = np.where(rng.random(n) < 0.6, l1, rng.integers(0, k, n))
    return l1, l2


def external_rows(table, n, n_emi, repeat):
    l1, l2 = labellings(n, 100)

    def peer_entropy():
        return mutual_info_score(l1, l2), normalized_mutual_info_score(l1, l2)

    t_o, r_o = best_time(lambda: _vorq.entropy_measures(l1, l2), repeat)
    with threadpool_limits(limits=1):
        t_p, r_p = best_time(peer_entropy, repeat)
    agree("mutual information", r_o["mutual_information"], r_p[0])
    agree("arithmetic NMI", r_o["arithmetic_nmi"], r_p[1])
    table.add(f"entropy_measures N={n:,} 100x100 clusters", t_o, t_p, "MI + NMI")

    def peer_pairs():
        return pair_confusion_matrix(l1, l2), adjusted_rand_score(l1, l2)

    t_o, r_o = best_time(lambda: _vorq.pair_counting(l1, l2), repeat)
    with threadpool_limits(limits=1):
        t_p, r_p = best_time(peer_pairs, repeat)
    if r_o["in_both"] != r_p[0][1, 1] or r_o["in_none"] != r_p[0][0, 0]:
        raise AssertionError("pair counts differ")
    agree("adjusted Rand index", r_o["adjusted_rand_index"], r_p[1])
    table.add(f"pair_counting N={n:,} 100x100 clusters", t_o, t_p, "pair confusion + ARI")

    m1, m2 = labellings(n_emi, 100, seed=2)
    t_o, r_o = best_time(lambda: _vorq.entropy_measures(m1, m2), repeat)
    with threadpool_limits(limits=1):
        t_p, r_p = best_time(lambda: adjusted_mutual_info_score(m1, m2), repeat)
    mi, emi = r_o["mutual_information"], r_o["expected_mutual_information"]
    agree("AMI", (mi - emi) / ((r_o["entropy_first"] + r_o["entropy_second"]) / 2 - emi), r_p)
    table.add(f"entropy_measures with EMI N={n_emi:,} 100x100", t_o, t_p, "AMI")


def internal_rows(table, n_sil, n_dbcv, n_coph, repeat):
    from scipy.cluster.hierarchy import cophenet, linkage
    from scipy.spatial.distance import squareform
    from sklearn.metrics import silhouette_score

    rng = np.random.default_rng(3)
    labels = rng.integers(0, 10, n_sil)
    x = rng.normal(size=(n_sil, 100)) + labels[:, None] * 0.3
    t_o, r_o = best_time(lambda: _vorq.silhouette_score(x, labels), repeat)
    with peer_threads():
        t_p, r_p = best_time(lambda: silhouette_score(x, labels), repeat)
    agree("silhouette", r_o["mean"], r_p, 1e-9)
    table.add(f"silhouette_score n={n_sil:,} d=100 k=10", t_o, t_p, "silhouette_score")

    try:
        from hdbscan.validity import validity_index
    except ImportError:
        validity_index = None
    if validity_index is not None:
        labels = rng.integers(0, 5, n_dbcv)
        x = rng.normal(size=(n_dbcv, 2)) + labels[:, None] * 4.0
        t_o, _ = best_time(lambda: _vorq.dbcv_score(x, labels), repeat)
        with peer_threads():
            t_p, _ = best_time(lambda: validity_index(x, labels), 1)
        table.add(f"dbcv_score n={n_dbcv:,} d=2 k=5", t_o, t_p, "hdbscan validity_index")

    z = linkage(rng.random((n_coph, 3)), "average")
    t_o, r_o = best_time(lambda: _vorq.cophenetic_distance_vector(z), repeat)
    t_p, r_p = best_time(lambda: cophenet(z), repeat)
    if not np.array_equal(r_o, squareform(r_p)[np.tril_indices(n_coph, -1)]):
        raise AssertionError("cophenetic distances differ")
    table.add(f"cophenetic_distance_vector n={n_coph:,}", t_o, t_p, "cophenet")


def power_rows(repeat, against):
    import os
    ours = os.path.dirname(os.path.abspath(_vorq.__file__))
    print("davies_bouldin at exponent p, one thread, fresh processes (best of %d)" % repeat)
    print(f"{'case':<34} {'ours [s]':>9} {'/ p=2':>7}" + (f" {'theirs [s]':>10} {'theirs/ours':>11}" if against else ""))
    for n, d in [(1_000_000, 2), (1_000_000, 3), (100_000, 2)]:
        setup = ("from sklearn.datasets import make_blobs\n"
                 f"x, l = make_blobs({n}, {d}, centers=10, random_state=0); l = l.astype(np.int64)\n")
        base = None
        for p in (2.0, 0.5, 0.1, -0.5, 0.01, 1e-8):
            stmt = f"v.davies_bouldin(x, l, p={p!r})"
            t = time_in_process(ours, setup, stmt, repeat)
            base = base or t
            line = f"{f'{n:,} x {d}, p = {p:g}':<34} {t:>9.4f} {t / base:>7.2f}"
            if against:
                theirs = time_in_process(against, setup, stmt, repeat)
                line += f" {theirs:>10.4f} {theirs / t:>11.2f}"
            print(line, flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--n", type=int, default=10_000_000)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--n-labels", type=int, default=1_000_000)
    ap.add_argument("--n-emi", type=int, default=10_000)
    ap.add_argument("--only", choices=["outlier", "external", "internal", "power"])
    ap.add_argument("--against", help="power: another build's module folder")
    ap.add_argument("--n-silhouette", type=int, default=20_000)
    ap.add_argument("--n-dbcv", type=int, default=5_000)
    ap.add_argument("--n-cophenetic", type=int, default=10_000)
    args = ap.parse_args()
    if args.only in (None, "outlier", "external"):
        table = Table("Evaluation measures, one thread each")
        if args.only in (None, "outlier"):
            outlier_rows(table, args.n, args.repeat)
        if args.only in (None, "external"):
            external_rows(table, args.n_labels, args.n_emi, args.repeat)
        table.print()
    if args.only in (None, "internal"):
        table = Table("Internal and cophenetic measures")
        internal_rows(table, args.n_silhouette, args.n_dbcv, args.n_cophenetic, args.repeat)
        table.print()
    if args.only in (None, "power"):
        power_rows(args.repeat, args.against)


if __name__ == "__main__":
    main()
