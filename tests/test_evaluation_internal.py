"""Internal cluster validity and cophenetic measures: scikit-learn and SciPy
where they compute the same thing, plain NumPy transcriptions of the
definitions under every noise handling otherwise, and hand-worked cases."""
import math
import textwrap
from decimal import Decimal, localcontext
from fractions import Fraction

import numpy as np
import pytest
from scipy.cluster.hierarchy import cophenet, linkage as scipy_linkage
from scipy.spatial.distance import pdist, squareform
from sklearn.metrics import (calinski_harabasz_score, davies_bouldin_score, silhouette_samples,
                             silhouette_score)

import _vorq

from conftest import counting_thread_ratio, ctrl_c, run_python

MODES = ["ignore", "singletons", "merge"]
NOISY = ["silhouette_score", "simplified_silhouette_score", "davies_bouldin", "variance_ratio",
         "pbm", "squared_error_stats", "cluster_radius_stats", "c_index_score", "concordance"]


def X(*rows):
    return np.array(rows, dtype=float).reshape(len(rows), -1)


def L(*labels):
    return np.array(labels, dtype=np.int64)


def close(a, b, tol=1e-12):
    return math.isclose(a, b, rel_tol=tol, abs_tol=tol) or (math.isnan(a) and math.isnan(b))


def assert_result(got, expected, tol=1e-12):
    if isinstance(expected, dict):
        assert list(got) == list(expected)
        for key, value in expected.items():
            assert_result(got[key], value, tol)
    elif isinstance(expected, (list, np.ndarray)):
        got = np.asarray(got)
        assert got.dtype == np.float64 and got.shape == np.shape(expected)
        assert np.allclose(got, expected, rtol=tol, atol=tol, equal_nan=True), (got, expected)
    else:
        assert isinstance(got, float)
        assert close(got, expected, tol), (got, expected)


# ---------------------------------------------------------------------------
# Reference transcriptions (plain loops over small inputs).

def dist(a, b):
    return math.sqrt(float(((a - b) ** 2).sum()))


def groups(labels, noise, mode):
    out, ignored = [], 0
    for lab in sorted(set(labels.tolist())):
        members = [i for i, v in enumerate(labels) if v == lab]
        if noise is not None and lab == noise:
            if mode == "merge":
                out.append((members, True))
            elif mode == "singletons":
                out += [([i], True) for i in members]
            else:
                ignored += len(members)
        else:
            out.append((members, False))
    return out, ignored


def centroid(x, members, is_noise):
    return None if len(members) < 2 or is_noise else x[members].mean(axis=0)


def summary(values, scored, n, ignored, mode, penalize):
    s = [values[i] for i in scored]
    mean = sum(s) / len(s) if s else 0.0
    std = math.sqrt(sum((v - mean) ** 2 for v in s) / (len(s) - 1)) if len(s) > 1 else 0.0
    f = (n - ignored) / n if penalize and mode == "ignore" and ignored else 1.0
    return dict(mean=mean * f, stddev=std * f, values=values)


def ref_silhouette(x, labels, noise=None, mode="ignore", penalize=False):
    n = len(x)
    if n == 0:
        return dict(mean=0.0, stddev=0.0, values=np.zeros(0))
    g, ignored = groups(labels, noise, mode)
    values = np.zeros(n)
    if len(g) < 2:
        return dict(mean=0.0, stddev=0.0, values=values)
    scored = []
    for c, (mem, _) in enumerate(g):
        if not (len(mem) >= 2 or (mode == "merge" and len(mem) == 1)):
            continue
        for i in mem:
            a = sum(dist(x[i], x[j]) for j in mem if j != i) / (len(mem) - 1) if len(mem) > 1 else 0.0
            cands = []
            for o, (om, _) in enumerate(g):
                if o == c or (len(om) == 1 and mode == "ignore"):
                    continue
                cands.append(sum(dist(x[i], x[j]) for j in om) / len(om))
            b = min(cands, default=math.inf)
            values[i] = 0.0 if b == math.inf or (a == 0 and b == 0) else (b - a) / max(a, b)
            scored.append(i)
    return summary(values, scored, n, ignored, mode, penalize)


def ref_simplified(x, labels, noise=None, mode="ignore", penalize=False):
    n = len(x)
    if n == 0:
        return dict(mean=0.0, stddev=0.0, values=np.zeros(0))
    g, ignored = groups(labels, noise, mode)
    cents = [centroid(x, m, z) for m, z in g]
    values, scored = np.zeros(n), []
    for c, (mem, _) in enumerate(g):
        if len(mem) < 2:
            continue
        own = cents[c] if cents[c] is not None else x[mem].mean(axis=0)
        for i in mem:
            a = dist(own, x[i])
            b = math.inf
            for o, (om, _) in enumerate(g):
                if o == c:
                    continue
                if cents[o] is not None:
                    b = min(b, dist(cents[o], x[i]))
                elif mode != "ignore":
                    b = min([b] + [dist(x[i], x[j]) for j in om])
            if b == math.inf:
                b = a
            values[i] = 0.0 if a == 0 and b == 0 else (b - a) / max(a, b)
            scored.append(i)
    return summary(values, scored, n, ignored, mode, penalize)


def ref_davies_bouldin(x, labels, noise=None, mode="ignore", p=1.0):
    g, _ = groups(labels, noise, mode)
    k = len(g)
    if k == 0:
        return 0.0
    if k == 1:
        return 2.0
    cents = [centroid(x, m, z) for m, z in g]
    s = [0.0 if c is None else np.mean([dist(x[i], c) ** p for i in m]) ** (1 / p)
         for (m, _), c in zip(g, cents)]
    total = 0.0
    for i in range(k):
        worst = 0.0
        for j in range(k):
            if j == i:
                continue
            if cents[i] is not None and cents[j] is not None:
                d = dist(cents[i], cents[j])
                if d > 0:
                    worst = max(worst, (s[i] + s[j]) / d)
            elif mode != "ignore" and (cents[i] is None) != (cents[j] is None):
                a, b = (j, i) if cents[i] is not None else (i, j)
                m = min(dist(x[q], cents[b]) for q in g[a][0])
                if 0 < m < math.inf:
                    worst = max(worst, s[b] / m)
        total += worst
    return total / k


def ref_variance_ratio(x, labels, noise=None, mode="ignore", penalize=False):
    n = len(x)
    g, ignored = groups(labels, noise, mode)
    if n < 2 or len(g) < 2:
        return 0.0
    cents = [centroid(x, m, z) for m, z in g]
    parts = []  # (members, centre) of every counted cluster; singles as themselves
    m = 0
    for (mem, _), c in zip(g, cents):
        if c is not None:
            parts.append((mem, c))
            m += 1
        elif mode == "singletons":
            parts += [([i], None) for i in mem]
            m += len(mem)
    counted = sum(len(p) for p, _ in parts)
    if m < 2 or counted == 0:
        return 0.0
    centre = sum(len(p) * (c if c is not None else x[p[0]]) for p, c in parts) / counted
    w = sum(((x[i] - c) ** 2).sum() for p, c in parts if c is not None for i in p)
    t = sum(((x[i] - centre) ** 2).sum() for p, _ in parts for i in p)
    if w == 0:
        return 0.0
    v = (n - m) / (m - 1) * (t - w) / w
    return (n - ignored) / n * v if penalize and mode == "ignore" and ignored else v


def ref_pbm(x, labels, noise=None, mode="ignore"):
    n = len(x)
    g, _ = groups(labels, noise, mode)
    if n == 0 or not g:
        return 0.0
    cents = [centroid(x, m, z) for m, z in g]
    centre = x.mean(axis=0)
    pts = [[c] if c is not None else [x[i] for i in m] for (m, _), c in zip(g, cents)]
    dk = 0.0
    for i in range(len(g)):
        for j in range(i + 1, len(g)):
            if cents[i] is not None and cents[j] is not None or mode == "singletons":
                dk = max([dk] + [dist(a, b) for a in pts[i] for b in pts[j]])
    kk, e1, ek = float(len(g)), 0.0, 0.0
    for (mem, _), c in zip(g, cents):
        if c is not None:
            ek += sum(dist(x[i], c) for i in mem)
            e1 += sum(dist(x[i], centre) for i in mem)
        elif mode == "singletons":
            e1 += sum(dist(x[i], centre) for i in mem)
            kk += len(mem) - 1
        elif mode == "ignore":
            kk -= 1
    if ek <= 0 or kk <= 0:
        return 0.0
    return ((1 / kk) * (e1 / ek) * dk) ** 2


def ref_squared_error(x, labels, noise=None, mode="ignore"):
    n = len(x)
    if n == 0:
        return dict(mean=0.0, sum_of_squares=0.0, rmsd=0.0)
    g, ignored = groups(labels, noise, mode)
    e = [dist(x[i], x[m].mean(axis=0)) for m, z in g
         if mode == "merge" or not (len(m) < 2 or z) for i in m]
    dd = max(n - ignored, 1)
    s2 = sum(v * v for v in e)
    return dict(mean=sum(e) / dd, sum_of_squares=s2, rmsd=math.sqrt(s2 / dd))


def ref_radius(x, labels, noise=None, mode="ignore"):
    n = len(x)
    g, _ = groups(labels, noise, mode)
    if not g:
        return dict(weighted=0.0, unweighted=0.0)
    taken = [m for m, z in g if mode != "ignore" or not (len(m) < 2 or z)]
    radii = [max(dist(x[i], x[m].mean(axis=0)) for i in m) for m in taken]
    return dict(weighted=sum(len(m) * r for m, r in zip(taken, radii)) / max(n, 1),
                unweighted=sum(radii) / len(radii) if radii else 0.0)


def ref_concordance(x, labels, noise=None, mode="ignore"):
    g, ignored = groups(labels, noise, mode)
    w = np.sort([dist(x[m[a]], x[m[b]]) for m, _ in g for a in range(len(m))
                 for b in range(a + 1, len(m))])
    between = [m for m, z in g if mode != "ignore" or (len(m) >= 2 and not z)]
    plus = minus = n_b = 0
    for a in range(len(between)):
        for b in range(a + 1, len(between)):
            n_b += len(between[a]) * len(between[b])
            for i in between[a]:
                for j in between[b]:
                    d = dist(x[i], x[j])
                    plus += int((w < d).sum())
                    minus += int((w > d).sum())
    n_w = len(w)
    gamma = (plus - minus) / (plus + minus) if plus + minus else 0.0
    n_eff = len(x) - ignored
    n_t = n_eff * (n_eff - 1) // 2
    nu = n_t * (n_t - 1) / 2
    t = (n_w * (n_w - 1) + n_b * (n_b - 1)) / 2
    tau = (plus - minus) / math.sqrt(nu * (nu - t)) if nu > 0 and nu - t > 0 else 0.0
    clip = lambda v: v if math.isfinite(v) and v >= 0 else 0.0  # noqa: E731
    return dict(gamma=clip(gamma), tau=clip(tau))


def ref_c_index(x, labels, noise=None, mode="ignore"):
    g, _ = groups(labels, noise, mode)
    taken = [m for m, z in g if mode != "ignore" or (len(m) >= 2 and not z)]
    within = [dist(x[m[a]], x[m[b]]) for m in taken for a in range(len(m))
              for b in range(a + 1, len(m))]
    if not g or not within:
        return 1.0
    pool = sorted({i for m in taken for i in m})
    d = np.sort([dist(x[a], x[b]) for k, a in enumerate(pool) for b in pool[k + 1:]])
    nw = len(within)
    s_min, s_max = d[:nw].sum(), d[::-1][:nw].sum()
    return (sum(within) - s_min) / (s_max - s_min) if s_min < s_max else 1.0


def ref_dbcv(x, labels, noise=None):
    n = len(x)
    if n == 0:
        return 0.0
    g, _ = groups(labels, noise, "merge")
    d = x.shape[1]
    info = []
    for mem, z in g:
        if z or len(mem) < 2:
            continue
        m = len(mem)
        pd = squareform(pdist(x[mem]))
        core = np.array([np.mean([(1 / pd[p, q]) ** d for q in range(m) if q != p]) ** (-1 / d)
                         for p in range(m)])
        mrd = np.maximum(np.maximum.outer(core, core), pd)
        np.fill_diagonal(mrd, 0)
        key, parent, seen = np.full(m, np.inf), [None] * m, np.zeros(m, bool)
        key[0] = 0
        for _ in range(m):
            u = min((v for v in range(m) if not seen[v]), key=lambda v: (key[v], v))
            seen[u] = True
            for v in range(m):
                if not seen[v] and mrd[u, v] < key[v]:
                    key[v], parent[v] = mrd[u, v], u
        edges = [(v, parent[v]) for v in range(1, m)]
        deg = np.zeros(m, int)
        for a, b in edges:
            deg[a] += 1
            deg[b] += 1
        internal_edges = [mrd[a, b] for a, b in edges if deg[a] >= 2 and deg[b] >= 2]
        dsc = max(internal_edges) if internal_edges else max(mrd[a, b] for a, b in edges)
        internal = list(range(m)) if m == 2 else [p for p in range(m) if deg[p] >= 2]
        info.append((mem, core, dsc, internal))
    result = 0.0
    for i, (mem, core, dsc, internal) in enumerate(info):
        dspc = min(max(core[p], core2[q], dist(x[mem[p]], x[mem2[q]]))
                   for j, (mem2, core2, _, internal2) in enumerate(info) if j != i
                   for p in internal for q in internal2) if len(info) > 1 else math.inf
        result += (dspc - dsc) / max(dsc, dspc) * (len(mem) / n)
    return result


def ref_neighbor_consistency(x, labels, k):
    n = len(x)
    avg, full = np.zeros(n), np.zeros(n)
    if n == 0:
        return dict(average=0.0, full=0.0, per_element_average=avg, per_element_full=full)
    if k == 0:
        return dict(average=0.0, full=0.0, per_element_average=avg, per_element_full=full)
    m = min(k, n - 1)
    for i in range(n):
        order = sorted((j for j in range(n) if j != i), key=lambda j: (dist(x[i], x[j]), j))
        c = sum(labels[j] == labels[i] for j in order[:m])
        avg[i] = c / max(m, 1)
        full[i] = 1.0 if c == m else 0.0
    return dict(average=avg.sum() / n, full=full.sum() / n, per_element_average=avg,
                per_element_full=full)


REFERENCES = {
    "silhouette_score": ref_silhouette, "simplified_silhouette_score": ref_simplified,
    "davies_bouldin": ref_davies_bouldin, "variance_ratio": ref_variance_ratio, "pbm": ref_pbm,
    "squared_error_stats": ref_squared_error, "cluster_radius_stats": ref_radius,
    "concordance": ref_concordance, "c_index_score": ref_c_index,
}


def noisy_data(seed, n=40, d=3):
    """Blobs with noise points (-1) and one-member clusters (labels 7, 8)."""
    rng = np.random.default_rng(seed)
    labels = rng.integers(0, 4, n)
    x = rng.normal(size=(n, d)) + labels[:, None] * 3.0
    labels[rng.random(n) < 0.15] = -1
    labels[:2] = [7, 8]
    return x, labels.astype(np.int64)


# ---------------------------------------------------------------------------
# Hand-worked cases: (function, data, labels, keyword arguments, expected).

LINE = X(0, 2, 10, 14), L(0, 0, 1, 1)
LINE_NOISE = X(0, 2, 10, 14, 100), L(0, 0, 1, 1, -1)
S4 = X(0, 1, 10, 11), L(0, 0, 1, 1)
S5 = X(0, 1, 10, 11, 5), L(0, 0, 1, 1, 2)
SS6 = X(0, 1, 10, 11, 20, 22), L(0, 0, 1, 1, -1, -1)
C4 = X(0, 1, 10, 12), L(0, 0, 1, 1)
C5 = X(0, 1, 10, 12, 5), L(0, 0, 1, 1, 7)
CI5 = X(0, 1, 10, 12, 0.5), L(0, 0, 1, 1, -1)
N1 = dict(noise_label=-1)
EMPTY = np.zeros((0, 2)), L()
sil4 = [9.5 / 10.5, 8.5 / 9.5, 8.5 / 9.5, 9.5 / 10.5]
simp4 = [10 / 10.5, 9 / 9.5, 9 / 9.5, 10 / 10.5]

WORKED = [
    ("silhouette_score", *EMPTY, {}, dict(mean=0.0, stddev=0.0, values=[])),
    ("silhouette_score", X(0, 1, 2), L(5, 5, 5), {}, dict(mean=0.0, stddev=0.0, values=[0, 0, 0])),
    ("silhouette_score", *S4, {}, dict(mean=np.mean(sil4), stddev=np.std(sil4, ddof=1), values=sil4)),
    ("silhouette_score", *S5, {}, dict(mean=np.mean(sil4), stddev=np.std(sil4, ddof=1),
                                      values=sil4 + [0])),
    ("silhouette_score", *S5, dict(noise_handling="singletons"),
     dict(mean=np.mean([0.8, 0.75, 0.8, 5 / 6]), stddev=np.std([0.8, 0.75, 0.8, 5 / 6], ddof=1),
          values=[0.8, 0.75, 0.8, 5 / 6, 0])),
    ("silhouette_score", *S5, dict(noise_handling="MERGE"),
     dict(mean=np.mean([0.8, 0.75, 0.8, 5 / 6, 1]), stddev=np.std([0.8, 0.75, 0.8, 5 / 6, 1], ddof=1),
          values=[0.8, 0.75, 0.8, 5 / 6, 1])),
    ("silhouette_score", X(1, 1, 1, 1), L(0, 0, 1, 1), {}, dict(mean=0.0, stddev=0.0, values=[0] * 4)),
    ("simplified_silhouette_score", *EMPTY, {}, dict(mean=0.0, stddev=0.0, values=[])),
    ("simplified_silhouette_score", X(0, 1, 3), L(1, 1, 1), {},
     dict(mean=0.0, stddev=0.0, values=[0, 0, 0])),
    ("simplified_silhouette_score", *S4, {},
     dict(mean=np.mean(simp4), stddev=np.std(simp4, ddof=1), values=simp4)),
    ("simplified_silhouette_score", *S5, dict(noise_handling="singletons"),
     dict(mean=np.mean([0.9, 0.875, 0.9, 11 / 12]), stddev=np.std([0.9, 0.875, 0.9, 11 / 12], ddof=1),
          values=[0.9, 0.875, 0.9, 11 / 12, 0])),
    ("simplified_silhouette_score", *SS6, dict(noise_label=-1, noise_handling="merge"),
     dict(mean=np.mean(v := [10 / 10.5, 9 / 9.5, 9 / 9.5, 8.5 / 9, 8.5 / 9.5, 10.5 / 11.5]),
          stddev=np.std(v, ddof=1), values=v)),
    ("simplified_silhouette_score", *SS6, dict(noise_label=-1, penalize=True),
     dict(mean=np.mean(simp4) * 4 / 6, stddev=np.std(simp4, ddof=1) * 4 / 6, values=simp4 + [0, 0])),
    ("neighbor_consistency", *EMPTY, dict(k=3),
     dict(average=0.0, full=0.0, per_element_average=[], per_element_full=[])),
    ("neighbor_consistency", X(0, 1), L(0, 0), dict(k=0),
     dict(average=0.0, full=0.0, per_element_average=[0, 0], per_element_full=[0, 0])),
    ("neighbor_consistency", X(4), L(0), dict(k=2),
     dict(average=0.0, full=1.0, per_element_average=[0], per_element_full=[1])),
    ("neighbor_consistency", X(0, 1, 3, 10), L(0, 0, 1, 1), dict(k=1),
     dict(average=0.75, full=0.75, per_element_average=[1, 1, 0, 1], per_element_full=[1, 1, 0, 1])),
    ("neighbor_consistency", X(0, 1, 3, 10), L(-1, -1, 1, 1), dict(k=2),
     dict(average=0.375, full=0.0, per_element_average=[0.5, 0.5, 0, 0.5], per_element_full=[0] * 4)),
    ("neighbor_consistency", X(0, 1, -1), L(0, 1, 0), dict(k=1),
     dict(average=1 / 3, full=1 / 3, per_element_average=[0, 0, 1], per_element_full=[0, 0, 1])),
    ("davies_bouldin", *EMPTY, {}, 0.0),
    ("davies_bouldin", X(0, 1, 5), L(3, 3, 3), {}, 2.0),
    ("davies_bouldin", *LINE, {}, 3 / 11),
    ("davies_bouldin", *LINE_NOISE, N1, 3 / 11),
    ("davies_bouldin", *LINE_NOISE, dict(noise_label=-1, noise_handling="singletons"), 25 / 132),
    ("davies_bouldin", X(-1, 1, -2, 2), L(0, 0, 1, 1), {}, 0.0),
    ("variance_ratio", X(3), L(0), {}, 0.0),
    ("variance_ratio", *LINE, {}, 24.2),
    ("variance_ratio", *LINE_NOISE, N1, 36.3),
    ("variance_ratio", *LINE_NOISE, dict(noise_label=-1, penalize=True), 29.04),
    ("variance_ratio", X(0, 0, 5, 5), L(0, 0, 1, 1), {}, 0.0),
    ("variance_ratio", X(0, 2, 5), L(0, 1, 2), dict(noise_handling="singletons"), 0.0),
    ("pbm", *EMPTY, {}, 0.0),
    ("pbm", X(0, 2), L(0, 0), {}, 0.0),
    ("pbm", *LINE, {}, (121 / 6) ** 2),
    ("pbm", X(0, 0, 5, 5), L(0, 0, 1, 1), {}, 0.0),
    ("squared_error_stats", *EMPTY, {}, dict(mean=0.0, sum_of_squares=0.0, rmsd=0.0)),
    ("squared_error_stats", *LINE, {}, dict(mean=1.5, sum_of_squares=10.0, rmsd=math.sqrt(2.5))),
    ("squared_error_stats", *LINE_NOISE, N1, dict(mean=1.5, sum_of_squares=10.0, rmsd=math.sqrt(2.5))),
    ("squared_error_stats", *LINE_NOISE, dict(noise_label=-1, noise_handling="singletons"),
     dict(mean=1.2, sum_of_squares=10.0, rmsd=math.sqrt(2.0))),
    ("squared_error_stats", X(1, 2), L(-1, -1), N1, dict(mean=0.0, sum_of_squares=0.0, rmsd=0.0)),
    ("cluster_radius_stats", *EMPTY, {}, dict(weighted=0.0, unweighted=0.0)),
    ("cluster_radius_stats", *LINE, {}, dict(weighted=1.5, unweighted=1.5)),
    ("cluster_radius_stats", *LINE_NOISE, N1, dict(weighted=1.2, unweighted=1.5)),
    ("cluster_radius_stats", *LINE_NOISE, dict(noise_label=-1, noise_handling="singletons"),
     dict(weighted=1.2, unweighted=1.0)),
    ("cluster_radius_stats", *LINE_NOISE, dict(noise_label=-1, noise_handling="merge"),
     dict(weighted=1.2, unweighted=1.0)),
    ("dbcv_score", *EMPTY, {}, 0.0),
    ("dbcv_score", X(0, 1, 2), L(-1, -1, -1), N1, 0.0),
    ("dbcv_score", X(0, 1, 2), L(0, 1, 2), {}, 0.0),
    ("dbcv_score", X(0, 1, 5, 9), L(0, 0, 1, -1), N1, math.nan),
    ("dbcv_score", *S4, {}, 8 / 9),
    ("dbcv_score", X(0, 1, 10, 11, 100), L(0, 0, 1, 1, -1), N1, 32 / 45),
    ("dbcv_score", X(0, 1, 10, 11, 100), L(0, 0, 1, 1, -1), {}, 32 / 45),
    ("dbcv_score", X(0, 1, 2, 10, 11), L(0, 0, 0, 1, 1), {}, 13 / 15),
    ("dbcv_score", X(3, 3, 3, 10, 11), L(0, 0, 0, 1, 1), {}, math.nan),
    ("concordance", *EMPTY, {}, dict(gamma=0.0, tau=0.0)),
    ("concordance", *C4, {}, dict(gamma=1.0, tau=8 / math.sqrt(120))),
    ("concordance", X(0, 10, 1, 12), L(0, 0, 1, 1), {}, dict(gamma=0.0, tau=0.0)),
    ("concordance", *C5, {}, dict(gamma=1.0, tau=8 / math.sqrt(45 * 38))),
    ("concordance", *C5, dict(noise_handling="singletons"), dict(gamma=1.0, tau=16 / math.sqrt(45 * 16))),
    ("concordance", *C5, dict(noise_handling="merge"), dict(gamma=1.0, tau=16 / math.sqrt(45 * 16))),
    ("concordance", *CI5, N1, dict(gamma=1.0, tau=8 / math.sqrt(120))),
    ("concordance", X(0, 1, 2), L(0, 0, 0), {}, dict(gamma=0.0, tau=0.0)),
    ("c_index_score", *EMPTY, {}, 1.0),
    ("c_index_score", X(0, 1, 2), L(0, 1, 2), {}, 1.0),
    ("c_index_score", X(0, 1, 3), L(0, 0, 0), {}, 1.0),
    ("c_index_score", *C4, {}, 0.0),
    ("c_index_score", *CI5, N1, 0.0),
    ("c_index_score", *CI5, dict(noise_label=-1, noise_handling="singletons"), 4 / 45),
    ("c_index_score", *CI5, dict(noise_label=-1, noise_handling="merge"), 4 / 45),
    ("c_index_score", *CI5[:1], L(0, 0, 1, 1, 7), {}, 0.0),
    ("c_index_score", *CI5[:1], L(0, 0, 1, 1, 7), dict(noise_handling="singletons"), 4 / 45),
]


@pytest.mark.parametrize("name, x, labels, kw, expected", WORKED,
                         ids=[f"{w[0]}-{i}" for i, w in enumerate(WORKED)])
def test_worked_cases(name, x, labels, kw, expected):
    assert_result(getattr(_vorq, name)(x, labels, **kw), expected)


# ---------------------------------------------------------------------------
# Oracles.

def blobs(seed, n=60, k=3, d=4):
    rng = np.random.default_rng(seed)
    labels = np.arange(n) % k
    rng.shuffle(labels)
    return rng.normal(size=(n, d)) * 0.5 + labels[:, None] * 1.5 - 1.0, labels.astype(np.int64)


@pytest.mark.parametrize("seed", range(3))
def test_silhouette_davies_bouldin_and_variance_ratio_match_scikit_learn(seed):
    x, labels = blobs(seed)
    got = _vorq.silhouette_score(x, labels)
    square = squareform(pdist(x))
    assert np.allclose(got["values"], silhouette_samples(square, labels, metric="precomputed"),
                       rtol=1e-12, atol=1e-12)
    assert close(got["mean"], silhouette_score(square, labels, metric="precomputed"))
    assert close(_vorq.davies_bouldin(x, labels), davies_bouldin_score(x, labels))
    assert close(_vorq.variance_ratio(x, labels), calinski_harabasz_score(x, labels), 1e-10)


def test_groups_longer_than_a_poll_block_stay_whole():
    # Clusters of about 100 000 points: the walk that finds a label's run
    # stops to poll several times inside it.
    rng = np.random.default_rng(31)
    labels = rng.choice(np.array([-5, 3, 40], np.int64), 300_000, p=[0.3, 0.35, 0.35])
    x = rng.normal(size=(labels.size, 2)) + labels[:, None] * 0.05
    assert close(_vorq.variance_ratio(x, labels), calinski_harabasz_score(x, labels), 1e-9)
    assert close(_vorq.davies_bouldin(x, labels), davies_bouldin_score(x, labels), 1e-9)


@pytest.mark.parametrize("d", [1, 7, 8, 37])
def test_silhouette_sums_every_distance_in_member_order(d):
    # Exactly: the module's own squared distances, square roots, and
    # left-to-right sums per group (cumsum adds in order).
    rng = np.random.default_rng(d)
    n = 70
    x = rng.normal(size=(n, d))
    labels = rng.integers(0, 3, n).astype(np.int64)
    sq = _vorq._compute_pairwise_distances_f64(x, "sqeuclidean")
    dist = np.sqrt(sq)
    expected = np.zeros(n)
    for i in range(n):
        own = [j for j in range(n) if labels[j] == labels[i] and j != i]
        a = np.cumsum(dist[i, own])[-1] / len(own)
        b = min(np.cumsum(dist[i, labels == o])[-1] / (labels == o).sum()
                for o in set(labels.tolist()) - {labels[i]})
        expected[i] = (b - a) / max(a, b)
    assert np.array_equal(_vorq.silhouette_score(x, labels)["values"], expected)


@pytest.mark.parametrize("name", NOISY)
@pytest.mark.parametrize("mode", MODES)
def test_noise_handling_matches_transcriptions(name, mode):
    for seed in range(3):
        x, labels = noisy_data(seed)
        for noise in (None, -1, 7):
            kw = dict(noise_label=noise, noise_handling=mode)
            assert_result(getattr(_vorq, name)(x, labels, **kw),
                          REFERENCES[name](x, labels, noise, mode), 1e-10)


@pytest.mark.parametrize("name", ["silhouette_score", "simplified_silhouette_score", "variance_ratio"])
def test_penalty_scales_only_under_ignore_with_dropped_noise(name):
    x, labels = noisy_data(5)
    for mode in MODES:
        got = getattr(_vorq, name)(x, labels, -1, mode, True)
        assert_result(got, REFERENCES[name](x, labels, -1, mode, True), 1e-10)


@pytest.mark.parametrize("p", [1.0, 2.0, 0.5, 3.0, 10.0, -2.0])
def test_davies_bouldin_exponent(p):
    x, labels = noisy_data(2)
    for mode in MODES:
        assert close(_vorq.davies_bouldin(x, labels, -1, mode, p),
                     ref_davies_bouldin(x, labels, -1, mode, p), 1e-10)


def exact_davies_bouldin(x, labels, p):
    """The index with the power-mean scatter of order p, every cluster with
    a centroid: centroids and squared distances as exact fractions, the rest
    in 60 decimal digits. The mean of (t/r)^p, r the largest distance (the
    smallest for p < 0), is summed as its difference from 1, whose digits a
    tiny p leaves where the terms themselves round to 1."""
    def root(q):
        return (Decimal(q.numerator) / Decimal(q.denominator)).sqrt()

    def series(x, sign):  # expm1 (sign 1) or log1p (sign -1) of a small x
        term, total, i = x, x, 1
        while abs(term) > abs(total) * Decimal("1e-70"):
            i += 1
            term = term * x / i if sign > 0 else -term * x * (i - 1) / i
            total += term
        return total

    def expm1(v):
        return v.exp() - 1 if abs(v) > Decimal("1e-5") else series(v, 1)

    def log1p(u):
        return (1 + u).ln() if abs(u) > Decimal("1e-5") else series(u, -1)

    with localcontext() as ctx:
        ctx.prec = 60
        cents, scatter = [], []
        for lab in np.unique(labels):
            m = x[labels == lab]
            c = [sum(map(Fraction, col.tolist())) / len(m) for col in m.T]
            t = [root(sum((Fraction(v) - cc) ** 2 for v, cc in zip(row.tolist(), c))) for row in m]
            if p == 0 or math.isinf(p):
                s = Decimal(1)
            elif min(t) == 0 and p < 0 or max(t) == 0:
                s = Decimal(0)  # a distance 0 to a negative power is infinite
            else:
                q, ref = Decimal(p), (max(t) if p > 0 else min(t))
                u = sum(expm1((v / ref).ln() * q) if v > 0 else Decimal(-1) for v in t) / len(t)
                s = ref * (log1p(u) / q).exp()
            cents.append(c)
            scatter.append(s)
        k = len(cents)
        worst = [max((scatter[i] + scatter[j]) / root(sum((a - b) ** 2 for a, b in zip(cents[i], cents[j])))
                     for j in range(k) if j != i) for i in range(k)]
        return float(sum(worst) / k)


def integer_blobs():
    """Three blobs on the integers of [0, 15]^2 and four corners in the first."""
    rng = np.random.default_rng(0)
    c = np.array([[3, 3], [12, 4], [7, 12]])
    x = np.concatenate([np.clip(np.rint(cc + 1.3 * rng.standard_normal((40, 2))), 0, 15) for cc in c]
                       + [np.array([[0, 15], [15, 15], [15, 0], [0, 8]])])
    return x, np.r_[np.repeat([0, 1, 2], 40), [0] * 4].astype(np.int64)


def spread_clusters():
    """Distances from 1e-150 to 1e154 in one cluster (their ratio and its
    powers far outside the range), and a member on its centroid in another;
    every centroid exact."""
    x = np.array([[1e-150], [-1e-150], [1.0], [-1.0], [3.0], [-3.0], [1e154], [-1e154],
                  [1e5 + 3], [1e5 + 5], [-1e6], [-1e6 - 2], [-1e6 + 2]])
    return x, np.array([0] * 8 + [1] * 2 + [2] * 3, dtype=np.int64)


def normal_blobs():
    """Three normal blobs of 150 points: the distances of everyday data, whose
    small fractional powers are formed in double where its error allows."""
    rng = np.random.default_rng(4)
    x = np.concatenate([rng.normal(c, 1.0, (150, 2)) for c in ([0, 0], [8, 1], [3, 9])])
    return x, np.repeat(np.arange(3), 150).astype(np.int64)


@pytest.mark.parametrize("data", [integer_blobs, spread_clusters])
@pytest.mark.parametrize("p", [1100.0, 5000.0, 1e4, 1e300, -2000.0, -1e5, -1e300, 1e-8, 1e-12, 1e-16, 1e-17,
                               -1e-17, 5e-324, -5e-324, 1e-3, 0.5, 2.0, -0.25, 0.0, math.inf, -math.inf])
def test_davies_bouldin_power_mean_at_every_exponent(data, p):
    """To a few units of rounding, where a power t^p leaves the range or 1 +
    p log t rounds to 1; p = 0 and infinite p give every scatter 1.0."""
    x, labels = data()
    got = _vorq.davies_bouldin(x, labels, p=p)
    want = exact_davies_bouldin(x, labels, p)
    assert math.isclose(got, want, rel_tol=4e-15), (got, want)


@pytest.mark.parametrize("p", [0.5, -0.5, 0.1, -0.1, 0.07, -0.07, 0.05, 0.02, 1e-3, -1e-3, 1e-8, -1e-17])
def test_davies_bouldin_fractional_power_mean_on_everyday_data(p):
    x, labels = normal_blobs()
    got = _vorq.davies_bouldin(x, labels, p=p)
    want = exact_davies_bouldin(x, labels, p)
    assert math.isclose(got, want, rel_tol=4e-15), (got, want)


def test_neighbor_consistency_matches_transcription_with_ties():
    rng = np.random.default_rng(3)
    x = rng.integers(0, 3, size=(30, 2)).astype(float)  # many equal distances
    labels = rng.integers(-1, 3, 30).astype(np.int64)
    for k in (1, 3, 29, 100):
        assert_result(_vorq.neighbor_consistency(x, labels, k), ref_neighbor_consistency(x, labels, k))


@pytest.mark.parametrize("seed", range(3))
def test_dbcv_matches_transcription(seed):
    x, labels = noisy_data(seed, n=50, d=2)
    for noise in (None, -1):
        assert close(_vorq.dbcv_score(x, labels, noise), ref_dbcv(x, labels, noise), 1e-10)


def test_dbcv_core_distances_survive_high_dimensions():
    # At d = 784 every (1/dist)^d under- or overflows; the core distances
    # are those of the log-space formula.
    rng = np.random.default_rng(0)
    labels = np.repeat(np.arange(3), 6).astype(np.int64)
    for scale in (1.0, 1e-6):
        x = (rng.normal(size=(18, 784)) + labels[:, None] * 0.5) * scale
        got = _vorq.dbcv_score(x, labels)
        assert math.isfinite(got)
        # The measure is scale-free: it compares distances only.
        assert close(got, _vorq.dbcv_score(x * 3.0, labels), 1e-9)
    assert close(_vorq.dbcv_score(x / scale, labels), got, 1e-9)


# ---------------------------------------------------------------------------
# The entry frame.

def test_noise_handling_names():
    x, labels = noisy_data(0)
    base = _vorq.pbm(x, labels, -1)
    for text, mode in [("IGNORE", "ignore"), ("Ignore_Noise", "ignore"),
                       ("Treat_Noise_As_Singletons", "singletons"), ("MERGE_NOISE", "merge")]:
        assert _vorq.pbm(x, labels, -1, text) == _vorq.pbm(x, labels, -1, mode)
    assert _vorq.pbm(x, labels, -1, None) == base
    for text, quoted in [(" ignore", " ignore"), ("Bogus", "bogus")]:
        with pytest.raises(ValueError, match=f"^unknown noise_handling '{quoted}', "
                                             "valid: ignore, singletons, merge$"):
            _vorq.pbm(x, labels, -1, text)


@pytest.mark.parametrize("name", NOISY + ["dbcv_score", "neighbor_consistency"])
def test_argument_errors(name):
    f = getattr(_vorq, name)
    x, labels = noisy_data(0, n=10)
    extra = dict(k=2) if name == "neighbor_consistency" else {}
    with pytest.raises(TypeError, match="data"):
        f(x.astype(np.float32), labels, **extra)
    with pytest.raises(TypeError, match="data"):
        f(x[0], labels, **extra)
    with pytest.raises(TypeError, match="labels"):
        f(x, labels.astype(np.int32), **extra)
    with pytest.raises(ValueError, match="same length"):
        f(x[:9], labels, **extra)
    if name != "neighbor_consistency":
        with pytest.raises(TypeError, match="noise_label"):
            f(x, labels, noise_label=1.5)
        with pytest.raises(OverflowError):
            f(x, labels, noise_label=2**70)
    if name in NOISY:
        with pytest.raises(TypeError, match="noise_handling"):
            f(x, labels, noise_handling=1)
        # The text is reported before the lengths are compared.
        with pytest.raises(ValueError, match="unknown noise_handling"):
            f(x[:9], labels, noise_handling="bogus")
    if name in ("silhouette_score", "simplified_silhouette_score", "variance_ratio"):
        with pytest.raises(TypeError, match="penalize"):
            f(x, labels, penalize=1)
        f(x, labels, penalize=np.bool_(True))


def test_neighbor_consistency_k_errors():
    x, labels = noisy_data(0, n=10)
    with pytest.raises(TypeError, match="k"):
        _vorq.neighbor_consistency(x, labels, 1.0)
    with pytest.raises(OverflowError):
        _vorq.neighbor_consistency(x, labels, -1)
    with pytest.raises(TypeError):
        _vorq.neighbor_consistency(x, labels)


@pytest.mark.parametrize("name", NOISY + ["dbcv_score"])
def test_any_layout_gives_the_same_result(name):
    x, labels = noisy_data(4)
    f = getattr(_vorq, name)
    expected = f(x, labels, noise_label=-1)
    wide = np.zeros((len(x), 2 * x.shape[1]))
    wide[:, ::2] = x
    for variant in (np.asfortranarray(x), wide[:, ::2], x[::-1][::-1]):
        got = f(variant, np.repeat(labels, 2)[::2], noise_label=-1)
        if isinstance(expected, dict):
            assert all(np.array_equal(got[k], expected[k]) for k in expected)
        else:
            assert got == expected or (math.isnan(got) and math.isnan(expected))


def test_signatures():
    assert _vorq.silhouette_score.__text_signature__ == (
        '(data, labels, noise_label=None, noise_handling="ignore", penalize=False)')
    assert _vorq.dbcv_score.__text_signature__ == "(data, labels, noise_label=None)"
    assert _vorq.neighbor_consistency.__text_signature__ == "(data, labels, k)"
    assert _vorq.cophenetic_distance_vector.__doc__.splitlines()[0] == (
        "Compute pairwise cophenetic distances from a scipy-style linkage matrix.")


# ---------------------------------------------------------------------------
# Cophenetic measures.

def condensed_lower(square):
    return square[np.tril_indices(len(square), -1)]


@pytest.mark.parametrize("method", ["single", "complete", "average", "ward"])
def test_cophenetic_vector_matches_scipy(method):
    rng = np.random.default_rng(1)
    z = scipy_linkage(rng.random((40, 3)), method)
    got = _vorq.cophenetic_distance_vector(z)
    assert np.array_equal(got, condensed_lower(squareform(cophenet(z))))
    assert np.array_equal(_vorq.cophenetic_distance_vector(np.asfortranarray(z)), got)
    wide = np.hstack([z, np.ones((len(z), 2))])
    assert np.array_equal(_vorq.cophenetic_distance_vector(wide[::-1][::-1]), got)


def test_cophenetic_correlation_matches_numpy():
    rng = np.random.default_rng(2)
    x = rng.random((200, 4))
    z1 = scipy_linkage(x, "average")
    z2 = scipy_linkage(x, "single")
    z2[:, 2] = z2[:, 2] / z2[:, 2].max() * 10
    expected = np.corrcoef(condensed_lower(squareform(cophenet(z1))),
                           condensed_lower(squareform(cophenet(z2))))[0, 1]
    assert close(_vorq.cophenetic_corr(z1, z2), expected, 1e-9)
    assert close(_vorq.cophenetic_corr(linkage1=z1, linkage2=z1), 1.0, 1e-12)
    flat = z1.copy()
    flat[:, 2] = 1.0
    assert _vorq.cophenetic_corr(flat, z2) == 0.0


def test_cophenetic_correlation_sums_the_pairs_in_condensed_order():
    rng = np.random.default_rng(3)
    z1 = scipy_linkage(rng.random((90, 2)), "average")
    z2 = scipy_linkage(np.round(rng.random((90, 2)), 1), "complete")
    sx = sy = sxy = sxx = syy = 0.0
    for x, y in zip(_vorq.cophenetic_distance_vector(z1).tolist(),
                    _vorq.cophenetic_distance_vector(z2).tolist()):
        sx, sy, sxy, sxx, syy = sx + x, sy + y, sxy + x * y, sxx + x * x, syy + y * y
    n = 90 * 89 // 2
    expected = (n * sxy - sx * sy) / math.sqrt((n * sxx - sx * sx) * (n * syy - sy * sy))
    assert _vorq.cophenetic_corr(z1, z2) == expected


def test_cophenetic_small_cases():
    z = np.array([[0, 1, 0.5, 2], [2, 3, 2.0, 3]])
    assert _vorq.cophenetic_distance_vector(z).tolist() == [0.5, 2.0, 2.0]
    swapped = np.array([[1.9, -3.0, 0.5, 2], [3, 2, 2.0, 3]])
    assert _vorq.cophenetic_distance_vector(swapped).tolist() == [0.5, 2.0, 2.0]
    for empty in (np.zeros((0, 4)), np.zeros((0, 0))):
        out = _vorq.cophenetic_distance_vector(empty)
        assert out.dtype == np.float64 and out.shape == (0,)
        assert _vorq.cophenetic_corr(empty, empty) == 1.0


@pytest.mark.parametrize("z, message", [
    ([[0, 1, 0.5]], "4 columns"),
    ([[0, 3, 1.0, 2], [2, 1, 2.0, 3]], "neither a point nor a cluster of an earlier row"),
    ([[0, 1, 1.0, 2], [0, 2, 2.0, 3]], "merged already"),
    ([[0, 0, 1.0, 2], [1, 2, 2.0, 3]], "with itself"),
    ([[0, 1, 1.0, 2], [4, 2, 2.0, 3]], "neither a point"),
    ([[0, 1, 1.0, 2], [2, 1e30, 2.0, 3]], "neither a point"),
])
def test_malformed_linkages_are_rejected(z, message):
    z = np.array(z, dtype=float)
    with pytest.raises(ValueError, match=message):
        _vorq.cophenetic_distance_vector(z)
    with pytest.raises(ValueError, match=message):
        _vorq.cophenetic_corr(z, z)


def test_cophenetic_argument_errors():
    z = np.array([[0, 1, 0.5, 2], [2, 3, 2.0, 3]])
    with pytest.raises(ValueError, match="^linkage matrices must have the same number of rows$"):
        _vorq.cophenetic_corr(z[:1, :3], z)
    with pytest.raises(TypeError, match="linkage"):
        _vorq.cophenetic_distance_vector(z.astype(np.float32))
    with pytest.raises(TypeError, match="linkage2"):
        _vorq.cophenetic_corr(z, z[0])


# ---------------------------------------------------------------------------
# Long calls: Ctrl-C and other Python threads.

LONG_DATA = """
rng, n = np.random.default_rng(0), 24_000_000 * scale
x = rng.random((n, 4)); lab = rng.integers(0, 3, n)
"""
# Random merge trees, built without a distance matrix.
LONG_LINKAGES = """
def random_linkage(n, seed):
    rng = np.random.default_rng(seed)
    active, z = list(range(n)), []
    for r in range(n - 1):
        i, j = sorted(rng.choice(len(active), 2, replace=False), reverse=True)
        z.append([active.pop(i), active.pop(j), r + rng.random(), 0])
        active.append(n + r)
    return np.array(z)
z1, z2 = random_linkage(int(24_000 * scale ** 0.5), 1), random_linkage(int(24_000 * scale ** 0.5), 2)
"""

LONG_CALLS = {
    **{name: (LONG_DATA, f"_vorq.{name}(x, lab)", f"len(str(_vorq.{name}(x[:9], lab[:9]))) > 0")
       for name in ["simplified_silhouette_score", "davies_bouldin", "variance_ratio", "pbm",
                    "squared_error_stats", "cluster_radius_stats"]},
    # Clusters of about six points, and noise as singletons.
    "squared_error_stats singletons": (
        LONG_DATA + "lab = rng.integers(-1, n // 6, n)",
        "_vorq.squared_error_stats(x, lab, -1, 'singletons')",
        "_vorq.squared_error_stats(x[:9], lab[:9])['mean'] >= 0"),
    # Pool threads.
    "silhouette_score": (
        "n = int(16_000 * scale ** 0.5); x = np.random.default_rng(0).random((n, 100)); lab = np.arange(n) % 5",
        "_vorq.silhouette_score(x, lab)",
        "_vorq.silhouette_score(x[:9], lab[:9])['values'].shape == (9,)"),
    "c_index_score": (
        "n = int(6_500 * scale ** 0.5); x = np.random.default_rng(0).random((n, 20)); lab = np.arange(n) % 5",
        "_vorq.c_index_score(x, lab)",
        "_vorq.c_index_score(x[:9], lab[:9]) >= 0"),
    "cophenetic_corr": (LONG_LINKAGES, "_vorq.cophenetic_corr(z1, z2)",
                        "_vorq.cophenetic_corr(random_linkage(9, 3), random_linkage(9, 4)) <= 1"),
    # The cubic matching over thousands of clusters.
    "maximum_matching_accuracy": (
        "rng, k = np.random.default_rng(0), int(2_200 * scale ** (1 / 3)); "
        "l1 = rng.integers(0, k, 100_000); l2 = rng.integers(0, k, 100_000)",
        "_vorq.maximum_matching_accuracy(l1, l2)",
        "_vorq.maximum_matching_accuracy(l1[:9], l2[:9]) >= 0"),
}


@pytest.mark.parametrize("case", list(LONG_CALLS))
def test_ctrl_c_stops_a_long_measure_promptly(case):
    setup, call, check = LONG_CALLS[case]
    run = ctrl_c(setup, call, check, delay=0.3, OMP_NUM_THREADS=2)
    assert run.prompt, run
    assert run.after == "True"


@pytest.mark.parametrize("case", ["davies_bouldin", "cophenetic_corr"])
def test_other_threads_run_during_a_long_measure(case):
    setup, call, _ = LONG_CALLS[case]
    assert counting_thread_ratio(setup, call, OMP_NUM_THREADS=1) >= 0.25


def test_cophenetic_correlation_holds_no_distance_vector():
    # Two vectors of n(n-1)/2 heights would take 1.6 GB here.
    # scale 0.39: linkages of about 15,000 points.
    out = run_python("import resource\nimport numpy as np, _vorq\nscale = 0.39\n" +
                     LONG_LINKAGES + textwrap.dedent("""
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        _vorq.cophenetic_corr(z1, z2)
        print((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) // 1024)
    """))
    assert int(out) < 100  # MiB
