"""A short demonstration of the _vorq module."""
import _vorq

print(f"_vorq: {len(_vorq.__all__)} registered names, "
      f"{_vorq.get_parallelism()} threads in the pool")
for name in _vorq.__all__:
    obj = getattr(_vorq, name)
    sig = getattr(obj, "__text_signature__", None)
    print(f"  {name}{sig or ''}")

# Lloyd's k-means on three generated blobs.
import numpy as np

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
