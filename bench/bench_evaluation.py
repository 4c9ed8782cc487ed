"""Evaluation measures against scikit-learn, both on one thread (the measures
run inline on the calling thread; scikit-learn's native pools are limited to
one thread).

Outlier rankings: outlier_auroc and outlier_average_precision against
roc_auc_score and average_precision_score on n uniform scores with 1 %
outliers (distinct scores, where both define the same value). Results are
checked before a row prints. The machine is shared, so timings are noisy.

    PYTHONPATH=build/dev python bench/bench_evaluation.py            # n = 10,000,000
    PYTHONPATH=build/dev python bench/bench_evaluation.py --n 1000000
"""
import argparse

import numpy as np
from sklearn.metrics import average_precision_score, roc_auc_score
from threadpoolctl import threadpool_limits

import _vorq
from common import Table, best_time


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


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--n", type=int, default=10_000_000)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    table = Table("Evaluation measures, one thread each")
    outlier_rows(table, args.n, args.repeat)
    table.print()


if __name__ == "__main__":
    main()
