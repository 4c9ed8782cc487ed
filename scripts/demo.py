"""A short demonstration of the _vorq module: k-means, a neighbour index,
a distance matrix, a Gaussian mixture, and a check against scikit-learn on the same data."""
import time

import numpy as np

import _vorq

print(f"_vorq: {len(_vorq.__all__)} registered names (_vorq.__all__), "
      f"{_vorq.get_parallelism()} threads in the pool")

# Lloyd's k-means on three generated blobs.
rng = np.random.default_rng(0)
true_centres = np.array([[0.0, 0.0], [10.0, 0.0], [5.0, 9.0]])
points = np.concatenate([c + rng.standard_normal((200, 2)) for c in true_centres])
params = _vorq.KMeansParams(3, init="kmeans++", seed=3)
centres, labels, n_iter, inertia, _ = _vorq.lloyd_f64(points, params)
print(f"\nlloyd_f64 on {len(points)} points from 3 blobs: {n_iter} iterations, "
      f"inertia {inertia:.1f}")
for j in np.argsort(centres[:, 0]):
    print(f"  centre ({centres[j, 0]:5.2f}, {centres[j, 1]:5.2f}): "
          f"{np.count_nonzero(labels == j)} points")

# A k-d tree over the same points: the three nearest neighbours of two
# outside points. Every query passes the data the index was built from.
index = _vorq.build_kd_tree_f64(points)
queries = np.array([[0.5, 0.5], [5.0, 8.0]])
ids, dists = index.knn(points, queries, "euclidean", 3, False)
print("\nbuild_kd_tree_f64, knn with k = 3:")
for q, i, d in zip(queries, ids, dists):
    print(f"  near ({q[0]:.1f}, {q[1]:.1f}): points {i.tolist()} at "
          f"{', '.join(f'{v:.3f}' for v in d)}")

# The square matrix of Manhattan distances between the three centres.
square = _vorq._compute_pairwise_distances_f64(centres[np.argsort(centres[:, 0])], "manhattan")
print("\nManhattan distances between the centres:")
for row in square:
    print("  " + "  ".join(f"{v:6.2f}" for v in row))

# A Gaussian mixture with full covariances on the blobs, and the points the
# noise component takes (label 3) once a few far points join them.
far = np.array([[30.0, 30.0], [-25.0, 20.0]])
weights, means, covs, mix_labels, _, n_iter, loglik = _vorq.multivariate_em_f64(
    np.concatenate([points, far]), 3, 1e-6, 0, 200, False, 0.0, False, -1e3, 0.005, "", 1)
print(f"\nmultivariate_em_f64, 3 components: {n_iter} iterations, "
      f"mean log-likelihood {loglik:.3f}")
for j in np.argsort([m[0] for m in means]):
    print(f"  weight {weights[j]:.3f}, mean ({means[j][0]:5.2f}, {means[j][1]:5.2f}), "
          f"variances ({covs[j][0, 0]:.2f}, {covs[j][1, 1]:.2f})")
print(f"  labelled noise: points {np.flatnonzero(mix_labels == 3).tolist()}")
# HDBSCAN on the same blobs with uniform noise added: the clusters the
# stability selection keeps, and the points GLOSH finds most outlying.
noisy = np.concatenate([points, rng.uniform(-5, 15, (30, 2))])
hierarchy = _vorq.slink_hdbscan_f64(noisy, 5, "euclidean")
found = hierarchy.extract_hdbscan(20, False)
nodes = found["hierarchy"]["nodes"]
print(f"\nslink_hdbscan_f64 (min_points 5), extract_hdbscan (min_cluster_size 20) "
      f"on {len(noisy)} points: {len(nodes) - 1} clusters, {len(nodes[0]['members'])} noise points")
for node in nodes[1:]:
    centre = noisy[node["members"]].mean(axis=0)
    print(f"  cluster of {len(node['members'])} points around ({centre[0]:5.2f}, {centre[1]:5.2f})")
top = np.argsort(found["glosh"])[::-1][:5]
print(f"  highest GLOSH scores: points {top.tolist()} "
      f"({', '.join(f'{v:.2f}' for v in found['glosh'][top])})")

# The same Lloyd iterations as scikit-learn's, from the same start, on
# larger data.
try:
    from sklearn.cluster import KMeans
except ImportError:
    print("\nscikit-learn is not installed: no comparison")
else:
    big = np.concatenate([c + rng.standard_normal((5_000, 8))
                          for c in rng.uniform(-8, 8, (8, 8))])
    start = big[rng.choice(len(big), 8, replace=False)]
    t0 = time.perf_counter()
    ours = _vorq.lloyd_f64(big, _vorq.KMeansParams(8, tol=0.0, init=start))
    t1 = time.perf_counter()
    peer = KMeans(8, init=start, n_init=1, tol=0.0, algorithm="lloyd").fit(big)
    t2 = time.perf_counter()
    same = np.mean(ours[1] == peer.labels_)
    gap = np.max(np.abs(ours[0] - peer.cluster_centers_))
    print(f"\nscikit-learn KMeans (lloyd, same start) on {big.shape[0]} x {big.shape[1]}: "
          f"{same:.2%} same labels, centres within {gap:.1e}; "
          f"ours {t1 - t0:.2f} s, scikit-learn {t2 - t1:.2f} s")
