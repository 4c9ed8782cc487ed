"""Density clustering: DBSCAN and parallel DBSCAN against scikit-learn's
DBSCAN(algorithm='kd_tree', n_jobs=T), OPTICS against scikit-learn's
OPTICS(max_eps=eps, n_jobs=T), all at T = _vorq's pool size, our kd-tree
build included in our time. Prints time and the peak memory a call adds.

The data is a mixture of Gaussian clusters in 3 dimensions with eps chosen
for a few dozen neighbours per point; before a row prints, the peer's answer
is checked against ours: DBSCAN labels equal, parallel DBSCAN the same core
points in the same clusters and the same noise, OPTICS the same ordering
and reachabilities.

    PYTHONPATH=build/dev python bench/bench_density.py          # n = 100,000 (DBSCAN), 3,000 (OPTICS)
    PYTHONPATH=build/dev python bench/bench_density.py --full   # n = 1,000,000 (DBSCAN), 20,000 and 100,000 (OPTICS)
    PYTHONPATH=build/dev python bench/bench_density.py --dbscan-n 1000000 --optics-n   # choose sizes

scikit-learn's OPTICS spends about 8 ms per point at n_jobs=T (a parallel
distance call per point), so its 100,000-point row alone takes a quarter of
an hour. The machine the numbers come from may be shared: timings are noisy.

    PYTHONPATH=build/dev python bench/bench_density.py --peers-lead

--peers-lead runs only the case where scikit-learn's DBSCAN leads: 20,000
blobs in 16 dimensions (make_blobs(20000, 16, centers=8, cluster_std=2.0,
random_state=0)), eps the median distance to the 10th neighbour (the point
itself the first), min_points 10, against DBSCAN(eps, min_samples=10,
n_jobs=T) with its default algorithm, which above 15 dimensions is brute
force through a matrix product. It also times the k-d tree's radius search
alone (build included) against scikit-learn's KDTree (build and
query_radius, which runs on one thread whatever T), and DBSCAN against
scikit-learn's DBSCAN(algorithm="kd_tree"), which show that the tree's
search is not what trails. Its table prints ratio = peer time / our time
(below 1: the peer is faster); run it under OMP_NUM_THREADS=1 and 8 for
both thread counts.
"""
import argparse

import numpy as np
from sklearn.cluster import DBSCAN, OPTICS

import _vorq
from common import measure, peer_threads, ratio_table, threads

MIN_POINTS = 10


def clustered(n, seed=7, clusters=50):
    """n points of 3 columns; the cluster count grows with n so that the
    density, and with it the neighbourhood size at a fixed eps, stays put."""
    rng = np.random.default_rng(seed)
    clusters = max(5, n // 20_000)
    centres = rng.uniform(-10, 10, size=(clusters, 3)) * (clusters / 50) ** (1 / 3)
    scales = rng.uniform(0.3, 1.5, size=clusters)
    labels = rng.integers(0, clusters, size=n)
    return np.ascontiguousarray(centres[labels] + rng.normal(size=(n, 3)) * scales[labels, None])


def ours(name, x, eps):
    def run():
        index = _vorq.build_kd_tree_f64(x)
        return getattr(_vorq, f"{name}_f64")(x, eps, MIN_POINTS, "euclidean", index=index)
    return run


def check_dbscan(name, got, want, x, eps):
    if name == "dbscan":
        assert np.array_equal(got, want), "DBSCAN labels differ from scikit-learn's"
        return
    # Border points may join another cluster; core points and noise may not.
    core = np.zeros(len(x), bool)
    core[DBSCAN_CORE[0]] = True
    assert np.array_equal(got[core], want[core]), "core labels differ"
    assert np.array_equal(got < 0, want < 0), "noise differs"


DBSCAN_CORE = [None]


def row(case, t_o, m_o, t_p, m_p, peer):
    print(f"{case:<40} {t_o:8.3f} {t_p:8.3f} {t_o / t_p:7.3f} {m_o:9.0f} {m_p:9.0f}  {peer}",
          flush=True)


def peers_lead_rows(repeat):
    from sklearn.datasets import make_blobs
    from sklearn.neighbors import KDTree, NearestNeighbors
    T = threads()
    x, _ = make_blobs(20000, 16, centers=8, cluster_std=2.0, random_state=0)
    x = np.ascontiguousarray(x)
    with peer_threads():
        dist, _ = NearestNeighbors(n_neighbors=MIN_POINTS).fit(x).kneighbors(x)
    eps = float(np.median(dist[:, -1]))
    n, d = x.shape
    print(f"DBSCAN where the peer leads: n={n} d={d} eps={eps:.4f} min_points={MIN_POINTS}, "
          f"threads {T} (scikit-learn limited to the same), best of {repeat}, side by side "
          f"in one process, our k-d tree build included")
    line = ratio_table(44, 3)

    with peer_threads():
        t_p, _, fit = measure(
            lambda: DBSCAN(eps=eps, min_samples=MIN_POINTS, n_jobs=T).fit(x), repeat)
    want = fit.labels_
    DBSCAN_CORE[0] = fit.core_sample_indices_
    del fit
    with peer_threads():
        t_k, _, fit = measure(lambda: DBSCAN(eps=eps, min_samples=MIN_POINTS, algorithm="kd_tree",
                                             n_jobs=T).fit(x), repeat)
    assert np.array_equal(fit.labels_, want), "scikit-learn's two algorithms disagree"
    del fit
    for name in ["dbscan", "parallel_dbscan"]:
        t_o, _, got = measure(ours(name, x, eps), repeat)
        check_dbscan(name, got, want, x, eps)
        line(f"{name} 16-d blobs", t_o, t_p, "sklearn DBSCAN (default: brute)")
        line(f"{name} 16-d blobs", t_o, t_k, "sklearn DBSCAN (kd_tree)")

    def ours_radius():
        index = _vorq.build_kd_tree_f64(x)
        return index.radius_search(x, x, "euclidean", eps, False)[0]

    def peer_radius():
        return KDTree(x).query_radius(x, eps)

    t_o, _, got = measure(ours_radius, repeat)
    t_p, _, want = measure(peer_radius, repeat)
    assert all(len(g) == len(w) for g, w in zip(got, want)), "neighbour counts differ"
    line("k-d tree radius search alone", t_o, t_p, "sklearn KDTree query_radius")
    print("ratio = peer time / our time (below 1: the peer is faster)")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--full", action="store_true", help="the large sizes")
    ap.add_argument("--repeat", type=int, default=1)
    ap.add_argument("--dbscan-n", type=int, nargs="*", help="DBSCAN sizes")
    ap.add_argument("--optics-n", type=int, nargs="*", help="OPTICS sizes")
    ap.add_argument("--peers-lead", action="store_true",
                    help="only DBSCAN on 16-d blobs, where scikit-learn leads")
    args = ap.parse_args()
    if args.peers_lead:
        peers_lead_rows(max(args.repeat, 3))
        return
    T = threads()
    dbscan_sizes = args.dbscan_n if args.dbscan_n is not None else (
        [1_000_000] if args.full else [100_000])
    optics_sizes = args.optics_n if args.optics_n is not None else (
        [20_000, 100_000] if args.full else [3_000])

    print(f"threads: {T}, best of {args.repeat}, peak = memory added by the call in MiB")
    header = (f"{'case':<40} {'ours s':>8} {'peer s':>8} {'o/p':>7} "
              f"{'ours MiB':>9} {'peer MiB':>9}  peer")
    print(header)
    print("-" * len(header))
    for n in dbscan_sizes:
        x = clustered(n)
        eps = 0.25
        with peer_threads():
            t_p, m_p, fit = measure(
                lambda: DBSCAN(eps=eps, min_samples=MIN_POINTS, algorithm="kd_tree",
                               n_jobs=T).fit(x), args.repeat)
        want = fit.labels_
        DBSCAN_CORE[0] = fit.core_sample_indices_
        del fit
        for name in ["dbscan", "parallel_dbscan"]:
            t_o, m_o, got = measure(ours(name, x, eps), args.repeat)
            check_dbscan(name, got, want, x, eps)
            row(f"{name} n={n} eps={eps} m={MIN_POINTS}", t_o, m_o, t_p, m_p, "sklearn DBSCAN")
    for n in optics_sizes:
        x = clustered(n)
        eps = 0.5
        t_o, m_o, got = measure(ours("optics", x, eps), args.repeat)
        with peer_threads():
            t_p, m_p, fit = measure(
                lambda: OPTICS(min_samples=MIN_POINTS, max_eps=eps, n_jobs=T).fit(x), args.repeat)
        assert np.array_equal(got.ordering(), fit.ordering_), "OPTICS ordering differs"
        assert np.allclose(got.reachability(), fit.reachability_, rtol=1e-12, atol=1e-15)
        row(f"optics n={n} eps={eps} m={MIN_POINTS}", t_o, m_o, t_p, m_p, "sklearn OPTICS")
    print("o/p = our time / peer time (below 1: ours is faster)")


if __name__ == "__main__":
    main()
