"""Local intrinsic dimensionality ("agg_hill" and "mom", k = 20) at
n = 100,000, d = 10, against scikit-dimension's pointwise MLE with the same k
and n_jobs = T (timing only: its estimator differs), and scikit-learn's
NearestNeighbors(n_jobs=T).kneighbors alone as the floor any kNN-based
estimate pays. Ours is timed with its kd-tree build (the peers search from
scratch too) and for the LID call alone.

    PYTHONPATH=build/dev python bench/bench_intrinsic_dimensionality.py [--n 100000]
"""
import argparse

import numpy as np
from sklearn.neighbors import NearestNeighbors

import _vorq
from common import Table, best_time, peer_threads, threads

K = 20


def data(n, d=10, seed=11):
    rng = np.random.default_rng(seed)
    z = rng.normal(size=(n, 6))
    return np.ascontiguousarray(np.tanh(z) @ rng.normal(size=(6, d)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--n", type=int, default=100_000)
    parser.add_argument("--repeat", type=int, default=2)
    args = parser.parse_args()
    x = data(args.n)
    t = threads()
    table = Table(f"local intrinsic dimensionality, n = {args.n}, d = {x.shape[1]}, k = {K}")

    with peer_threads():
        floor, (dist, _) = best_time(
            lambda: NearestNeighbors(n_neighbors=K, n_jobs=t).fit(x).kneighbors(x), args.repeat)
    try:
        import skdim
        with peer_threads():
            peer, peer_scores = best_time(
                lambda: skdim.id.MLE().fit_transform_pw(x, n_neighbors=K, n_jobs=t), args.repeat)
    except ImportError:
        peer, peer_scores = float("nan"), None

    for est in ("agg_hill", "mom"):
        index = _vorq.build_kd_tree_f64(x)
        call, scores = best_time(lambda: _vorq.local_intrinsic_dimensionality_f64(
            x, K, est, distance="euclidean", index=index)[0], args.repeat)
        whole, _ = best_time(lambda: _vorq.local_intrinsic_dimensionality_f64(
            x, K, est, distance="euclidean", index=_vorq.build_kd_tree_f64(x))[0], args.repeat)
        assert np.isfinite(scores).all()
        if est == "agg_hill" and peer_scores is not None:
            # different estimators of the same quantity: their medians agree roughly
            print(f"median ID: ours {np.median(scores):.2f}, scikit-dimension {np.median(peer_scores):.2f}")
        table.add(f"LID {est} (build + call)", whole, peer, "skdim MLE pointwise")
        table.add(f"LID {est} (call alone)", call, peer, "skdim MLE pointwise")
        table.add(f"LID {est} (build + call) vs kNN floor", whole, floor, "sklearn kneighbors")
    table.print()


if __name__ == "__main__":
    main()
