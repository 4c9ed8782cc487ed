"""Figures that both the README's and docs/ checks and the help's checks
quote, computed once, and the peer releases those texts were measured
with."""
import importlib.metadata
import pathlib

import numpy as np
import pytest

import _vorq

PINNED = dict(line.strip().split("==") for line in
              (pathlib.Path(__file__).parent / "peer_versions.txt").read_text().splitlines()
              if line.strip() and not line.startswith("#"))


def pinned_peer(dist, case):
    """Skips the rest of `case` unless the installed release of the peer
    `dist` is the one whose figures the texts quote."""
    try:
        installed = importlib.metadata.version(dist)
    except importlib.metadata.PackageNotFoundError:
        pytest.skip(f"{case}: {dist} is not installed")
    if installed != PINNED[dist]:
        pytest.skip(f"{case}: the texts quote {dist} {PINNED[dist]}'s own figures, {installed} is installed")


def one_point_blobs():
    """Three blobs of 100 rows, labels by blob, and the same labels with
    rows 5 and 150 made clusters of one point (labels 3 and 4)."""
    rng = np.random.default_rng(3)
    x = np.vstack([rng.normal(c, 1.0, (100, 3)) for c in (0, 8, 16)])
    blobs = np.repeat(np.arange(3), 100).astype(np.int64)
    one = blobs.copy()
    one[5], one[150] = 3, 4
    return x, blobs, one


def one_point_clusters():
    """The one-point-cluster figures of the measurements' table, the
    reference and the help, and their relation to scikit-learn's measures:
    under "ignore" a one-point cluster is left out, scikit-learn counts it;
    "singletons" gives scikit-learn's value (the silhouette's mean still
    leaves the two out); without one-point clusters all agree."""
    from sklearn.metrics import calinski_harabasz_score, davies_bouldin_score, silhouette_score
    x, blobs, one = one_point_blobs()
    ours = {"variance_ratio": lambda l, h: _vorq.variance_ratio(x, l, noise_handling=h),
            "davies_bouldin": lambda l, h: _vorq.davies_bouldin(x, l, noise_handling=h),
            "silhouette_score": lambda l, h: _vorq.silhouette_score(x, l, noise_handling=h)["mean"]}
    theirs = {"variance_ratio": calinski_harabasz_score, "davies_bouldin": davies_bouldin_score,
              "silhouette_score": silhouette_score}
    got = {name: [round(f(one, "ignore"), 1 if name == "variance_ratio" else 3),
                  round(f(one, "singletons"), {"variance_ratio": 1, "davies_bouldin": 3}.get(name, 5)),
                  round(f(blobs, "ignore"), 1 if name == "variance_ratio" else 3)] for name, f in ours.items()}
    assert got == {"variance_ratio": [6327.2, 3158.8, 6347.2], "davies_bouldin": [0.138, 1.575, 0.23],
                   "silhouette_score": [0.833, 0.12979, 0.834]}, got
    for name in ours:
        # The peer's live answer, where the texts say they agree.
        assert ours[name](blobs, "ignore") == pytest.approx(theirs[name](x, blobs), rel=1e-12), name
        if name != "silhouette_score":
            assert ours[name](one, "singletons") == pytest.approx(theirs[name](x, one), rel=1e-12), name
    assert [round(theirs["silhouette_score"](x, one), d) for d in (3, 5, 6)] == [0.129, 0.12892, 0.128925]
    assert ours["silhouette_score"](one, "singletons") * 298 / 300 == pytest.approx(silhouette_score(x, one), rel=1e-12)
    others = {"simplified_silhouette_score": lambda l, h: _vorq.simplified_silhouette_score(x, l, noise_handling=h)["mean"],
              "pbm": lambda l, h: _vorq.pbm(x, l, noise_handling=h),
              "concordance": lambda l, h: _vorq.concordance(x, l, noise_handling=h)["tau"],
              "cluster_radius_stats": lambda l, h: _vorq.cluster_radius_stats(x, l, noise_handling=h)["unweighted"]}
    got = {name: [round(f(one, "ignore"), 3), round(f(one, "singletons"), 3), round(f(blobs, "ignore"), 3)]
           for name, f in others.items()}
    assert got == {"simplified_silhouette_score": [0.882, 0.353, 0.882], "pbm": [3157.496, 1163.396, 3167.174],
                   "concordance": [0.637, 0.658, 0.666], "cluster_radius_stats": [3.739, 2.243, 3.741]}, got
    # C-index: a perfect labelling can round a little below its minimum 0.
    c_index = [_vorq.c_index_score(x, one), _vorq.c_index_score(x, one, noise_handling="singletons"),
               _vorq.c_index_score(x, blobs)]
    assert [float(f"{c_index[0]:.1e}"), round(c_index[1], 4), float(f"{c_index[2]:.1e}")] == [-2.1e-16, 0.0021, -1.8e-16]
    assert (round(_vorq.dbcv_score(x, one), 3), round(_vorq.dbcv_score(x[one == blobs], blobs[one == blobs]), 3)) \
        == (0.85, 0.855)
    assert _vorq.squared_error_stats(x, one, noise_handling="ignore") \
        == _vorq.squared_error_stats(x, one, noise_handling="singletons")


ZERO_SCATTER = [([[0], [0], [5], [5]], [0, 0, 1, 1]), ([[0], [0], [5], [5], [5]], [0, 0, 1, 1, 1]),
                ([[0], [1e-300], [5], [5]], [0, 0, 1, 1])]


def variance_ratio_without_scatter():
    """A perfect labelling whose clusters have no scatter (or one that
    underflows) scores 0.0, where scikit-learn's Calinski-Harabasz score
    gives 1.0; Davies-Bouldin and the silhouette agree with scikit-learn."""
    from sklearn.metrics import calinski_harabasz_score, davies_bouldin_score, silhouette_score
    for rows, labels in ZERO_SCATTER:
        x, l = np.array(rows, float), np.array(labels, np.int64)
        assert (_vorq.variance_ratio(x, l), calinski_harabasz_score(x, l)) == (0.0, 1.0), rows
        assert _vorq.davies_bouldin(x, l) == davies_bouldin_score(x, l) == 0.0, rows
        assert _vorq.silhouette_score(x, l)["mean"] == silhouette_score(x, l) == 1.0, rows


def knn_padding_after_nan():
    """k beyond the rows: the padding (id -1, distance inf) comes after
    every row found, the row at NaN included, over every kind of index."""
    d = np.array([[0, 0], [np.nan, 0], [np.inf, 0], [1, 0]])
    indexes = [_vorq.build_vp_tree_f64(d, "euclidean"), _vorq.build_cover_tree_f64(d, "euclidean"),
               _vorq.build_kd_tree_f64(d, "euclidean"), _vorq.build_linear_scan_f64(d, "euclidean"),
               _vorq.build_linear_scan_f64(d, "euclidean", precompute=3)]
    for index in indexes:
        ids, dists = index.knn(d, d[:1], "euclidean", 6, False)
        assert ids.tolist() == [[0, 3, 2, 1, -1, -1]]
        np.testing.assert_array_equal(dists, [[0, 1, np.inf, np.nan, np.inf, np.inf]])
