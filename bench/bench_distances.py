"""Pairwise distances: _vorq against SciPy's pdist and scikit-learn's
pairwise_distances.

The condensed functions are compared with scipy.spatial.distance.pdist (one
thread, condensed output), the square functions with
sklearn.metrics.pairwise_distances(n_jobs=T) (T worker threads, each BLAS
call limited to one thread, so both sides use T threads; T is _vorq's pool
size, which equals n_jobs=-1 unless OMP_NUM_THREADS says otherwise).

Each row prints the best wall time of `--repeat` runs and the peak memory the
call added to the process (resident-set high-water mark, reset before each
call through /proc/self/clear_refs; the input is excluded, the output and any
working copies are included). Results are checked against the peer on a
sample of pairs before a row is printed.

    PYTHONPATH=build/dist python bench/bench_distances.py          # n = 2000, 5000
    PYTHONPATH=build/dist python bench/bench_distances.py --full   # n = 10000, 20000
    PYTHONPATH=build/dist python bench/bench_distances.py --arccosine

--arccosine times the arc cosine metric, whose angle is taken from the unit
rows' difference and sum where |similarity| > 0.9: a square fill of 5,000 x
64 rows and a kNN (k = 10) over a VP tree, on Gaussian rows (no pair that
near) and on near duplicates (every row within a small angle of 20 others), on
clustered rows (a fifth of the pairs beyond |similarity| = 0.9, half of them
near -1),
against the arc cosine of scikit-learn's cosine distances (brute force).

--peers-lead times the fills where a peer is still ahead (run it with
OMP_NUM_THREADS=1 for the one-thread figures; the peers get our thread
count through threadpoolctl, cdist and pdist run on one thread anyway).
Name groups after it to run only those, e.g. --peers-lead square-small-d:

  arccos-condensed  condensed arc cosine of 4,000 Gaussian rows at d = 2 to
                    32 against pdist(X, "cosine") and arccos(1 - d), where
                    our fill takes the C library's acos once per pair
  square-small-d    square euclidean and cosine fills of 4,000 rows at
                    d = 2 to 16 against cdist(X, X)
  square-large-d    square fills of 4,000 x 512 rows against scikit-learn's
                    euclidean_distances and cosine_distances (matrix
                    products), and the arc cosine fill against cosine
                    distances + arccos on Gaussian, clustered and
                    near-duplicate rows
  arccos-near       arc cosine of 3,000 rows around one direction (a centre
                    plus 0.01 x noise, so every pair takes the near path)
                    at d = 64 and 512, against scikit-learn, and against our
                    own fill of Gaussian rows of the same shape (every pair
                    on the plain arc cosine), which shows what the near path
                    costs

--arccosine-error measures accuracy rather than time: the error in ulps of
the arc cosine fill against the exact angle (tests/test_distances.py's
accurate_angle, integer arithmetic), where |similarity| <= 0.9 takes the
library arc cosine of the rounded similarity. Rows whose roundings lean one
way (a row of ones against values with a bit pattern just above, or just
below, half a unit of the sums' last place, for every such place; the
worst of the family is printed) show how the worst grows with d; random
Gaussian and uniform rows show the typical error. Then the two pairs of
rows the documentation quotes, one on each path. With --seeds N, only the
Gaussian and uniform rows, drawn from seeds 0 to N - 1: the least and the
largest of the per-seed worst errors.

--arccosine-near-error measures the near path (|similarity| > 0.9) the same
way: Gaussian rows against near multiples k a + t g and rounded multiples
fl(k a), both signs of k, --pairs of each per width. With --adversarial,
also pairs built to be hard, on both paths: similarities on either side of
0.9, coordinates at every exponent, rows at any power of two, integer
multiples off in one tiny coordinate; then the pairs the documentation
quotes as the worst measured.
"""
import argparse

import numpy as np
from scipy.spatial.distance import pdist
from sklearn.metrics import pairwise_distances
from threadpoolctl import threadpool_limits

import _vorq
from common import measure, peer_threads, ratio_table

OURS_SQUARE = {np.float32: _vorq._compute_pairwise_distances_f32,
               np.float64: _vorq._compute_pairwise_distances_f64}
OURS_CONDENSED = {np.float32: _vorq._compute_pairwise_distances_condensed_f32,
                  np.float64: _vorq._compute_pairwise_distances_condensed_f64}


def ours_to_scipy_positions(n, rng, count=2000):
    """Random pairs i > j: their positions in our condensed order and in
    SciPy's upper-triangle order."""
    i = rng.integers(1, n, size=count)
    j = (rng.random(count) * i).astype(np.int64)
    ours = i * (i - 1) // 2 + j
    theirs = n * j - j * (j + 1) // 2 + (i - j - 1)
    return ours, theirs


def check(ours, peer, dtype, what):
    rtol, atol = (2e-4, 2e-5) if dtype == np.float32 else (1e-8, 1e-10)
    if not np.allclose(np.asarray(ours, np.float64), np.asarray(peer, np.float64),
                       rtol=rtol, atol=atol):
        bad = np.max(np.abs(np.asarray(ours, np.float64) - peer))
        raise AssertionError(f"{what}: results differ (max abs difference {bad:g})")


def arccosine_kinds(n, d, rng):
    """Gaussian rows (no pair near), clustered rows and near duplicates, as
    (name, rows) pairs."""
    gauss = rng.standard_normal((n, d))
    near = np.repeat(rng.standard_normal((n // 20, d)), 20, axis=0)
    near = near * rng.uniform(0.5, 2, (n, 1)) + 0.01 * rng.standard_normal((n, d))
    # Ten clusters of n / 10 rows, the last five the negatives of the first
    # five: a fifth of the pairs lie beyond |c| = 0.9, half of them near +1
    # and half near -1.
    centres = rng.standard_normal((10, d))
    centres[5:] = -centres[:5]
    clustered = np.repeat(centres, n // 10, axis=0) + 0.2 * rng.standard_normal((n, d))
    clustered *= rng.uniform(0.5, 2, (n, 1))
    return (("gaussian", gauss), ("clustered", clustered), ("near duplicates", near))


def arccosine_rows(repeat):
    from sklearn.neighbors import NearestNeighbors
    threads = _vorq.get_parallelism()
    rng = np.random.default_rng(0)
    n, d, k = 5000, 64, 10
    kinds = arccosine_kinds(n, d, rng)
    print(f"arc cosine, n={n} d={d}, threads: {threads}, best of {repeat}")
    header = f"{'case':<42} {'ours s':>8} {'peer s':>8} {'ratio':>6}  peer"
    print(header)
    print("-" * len(header))

    def peer_fill(x):
        with threadpool_limits(limits=1, user_api="blas"):
            return np.arccos(np.clip(1 - pairwise_distances(x, metric="cosine", n_jobs=threads),
                                     -1, 1))

    def peer_knn(x):
        with threadpool_limits(limits=threads):
            nn = NearestNeighbors(n_neighbors=k, algorithm="brute", metric="cosine",
                                  n_jobs=threads).fit(x)
            dist, _ = nn.kneighbors()
        return np.arccos(np.clip(1 - dist, -1, 1))

    for data_name, x64 in kinds:
        for dtype in (np.float32, np.float64):
            x = x64.astype(dtype)
            sfx = "f32" if dtype == np.float32 else "f64"
            name = f"{data_name} {np.dtype(dtype).name}"
            t_o, _, ours = measure(lambda: OURS_SQUARE[dtype](x, "arccosine"), repeat)
            t_p, _, peer = measure(lambda: peer_fill(x), repeat)
            # The peer's arc cosine of a similarity is off by sqrt(eps) near
            # 0; compare away from it.
            far = peer > 0.1
            check(ours[far], peer[far], dtype, name + " fill")
            del ours, peer
            print(f"{name + ' fill':<42} {t_o:8.3f} {t_p:8.3f} {t_p / t_o:6.2f}  sklearn", flush=True)
            build = getattr(_vorq, f"build_vp_tree_{sfx}")
            t_o, _, ours = measure(
                lambda: build(x, "arccosine").knn(x, x, "arccosine", k, True)[1], repeat)
            t_p, _, peer = measure(lambda: peer_knn(x), repeat)
            far = peer > 0.1
            check(ours[far], peer[far], dtype, name + " knn")
            print(f"{name + ' vp-tree knn':<42} {t_o:8.3f} {t_p:8.3f} {t_p / t_o:6.2f}  sklearn",
                  flush=True)
    print("ratio = peer time / our time (above 1: ours is faster)")


PEERS_LEAD_GROUPS = ("arccos-condensed", "square-small-d", "square-large-d", "arccos-near")


def peer_arccos_condensed(x):
    """pdist's cosine distances turned into angles in place: the cheapest
    way to the arc cosine with SciPy."""
    v = pdist(x, "cosine")
    np.subtract(1.0, v, out=v)
    with np.errstate(invalid="ignore"):
        np.arccos(v, out=v)
    return v


def peer_arccos_square(x):
    from sklearn.metrics.pairwise import cosine_distances
    with peer_threads():
        m = cosine_distances(x)
    np.subtract(1.0, m, out=m)
    np.clip(m, -1.0, 1.0, out=m)
    return np.arccos(m, out=m)


def check_angles(ours, peer, what, near=False):
    """The peer's arc cosine of a similarity is off by about sqrt(eps) where
    the angle is near 0; compare away from it, unless every pair is near
    (then its error, some 1e-12 of angles of 1e-2, is well inside 1e-6)."""
    ours, peer = np.asarray(ours, np.float64), np.asarray(peer, np.float64)
    keep = np.isfinite(peer) & (peer > (0.0 if near else 0.1))  # also drops the diagonal
    if not np.allclose(ours[keep], peer[keep], rtol=1e-6, atol=1e-9):
        bad = np.max(np.abs(ours[keep] - peer[keep]))
        raise AssertionError(f"{what}: results differ (max abs difference {bad:g})")


def peers_lead_rows(groups, repeat):
    """The fills in which a peer is still ahead, one table."""
    from scipy.spatial.distance import cdist
    from sklearn.metrics.pairwise import cosine_distances, euclidean_distances
    threads = _vorq.get_parallelism()
    print(f"fills where a peer leads: threads {threads} (ours; scikit-learn limited to the "
          f"same through threadpoolctl; pdist and cdist use one), float64, best of {repeat}, "
          f"all runs side by side in one process")
    line = ratio_table(52, 4)

    square = OURS_SQUARE[np.float64]
    condensed = OURS_CONDENSED[np.float64]
    if "arccos-condensed" in groups:
        rng = np.random.default_rng(PEERS_LEAD_GROUPS.index("arccos-condensed"))  # the same rows run alone
        n = 4000
        for d in (2, 8, 16, 32):
            x = rng.standard_normal((n, d))
            t_o, _, ours = measure(lambda: condensed(x, "arccosine"), repeat)
            t_p, _, peer = measure(lambda: peer_arccos_condensed(x), repeat)
            pos_o, pos_s = ours_to_scipy_positions(n, rng, count=20000)
            check_angles(ours[pos_o], peer[pos_s], f"arccosine condensed d={d}")
            del ours, peer
            line(f"n={n} d={d} arccosine condensed", t_o, t_p, "pdist cosine + arccos")
    if "square-small-d" in groups:
        rng = np.random.default_rng(PEERS_LEAD_GROUPS.index("square-small-d"))  # the same rows run alone
        n = 4000
        for d in (2, 8, 16):
            x = rng.standard_normal((n, d))
            for metric in ("euclidean", "cosine"):
                t_o, _, ours = measure(lambda: square(x, metric), repeat)
                t_p, _, peer = measure(lambda: cdist(x, x, metric), repeat)
                check(ours, peer, np.float64, f"{metric} square d={d}")
                del ours, peer
                line(f"n={n} d={d} {metric} square", t_o, t_p, "cdist(X, X)")
    if "square-large-d" in groups:
        rng = np.random.default_rng(PEERS_LEAD_GROUPS.index("square-large-d"))  # the same rows run alone
        n, d = 4000, 512
        x = rng.standard_normal((n, d))
        for metric, fn, peer_name in (("euclidean", euclidean_distances, "euclidean_distances"),
                                      ("cosine", cosine_distances, "cosine_distances")):
            def peer_fill():
                with peer_threads():
                    return fn(x)
            t_o, _, ours = measure(lambda: square(x, metric), repeat)
            t_p, _, peer = measure(peer_fill, repeat)
            # Matrix products: compare off the diagonal, to their accuracy.
            off = ~np.eye(n, dtype=bool)
            check(ours[off], peer[off], np.float32, f"{metric} square d={d}")
            del ours, peer
            line(f"n={n} d={d} {metric} square", t_o, t_p, "sklearn " + peer_name)
        for data_name, xk in arccosine_kinds(n, d, rng):
            t_o, _, ours = measure(lambda: square(xk, "arccosine"), repeat)
            t_p, _, peer = measure(lambda: peer_arccos_square(xk), repeat)
            check_angles(ours, peer, f"arccosine {data_name} d={d}")
            del ours, peer
            line(f"n={n} d={d} arccosine square, {data_name}", t_o, t_p,
                 "sklearn cosine_distances + arccos")
    if "arccos-near" in groups:
        rng = np.random.default_rng(PEERS_LEAD_GROUPS.index("arccos-near"))  # the same rows run alone
        n = 3000
        for d in (64, 512):
            centre = rng.standard_normal(d)
            x = centre + 0.01 * rng.standard_normal((n, d))
            gauss = rng.standard_normal((n, d))
            t_o, _, ours = measure(lambda: square(x, "arccosine"), repeat)
            t_p, _, peer = measure(lambda: peer_arccos_square(x), repeat)
            t_g, _, _ = measure(lambda: square(gauss, "arccosine"), repeat)
            check_angles(ours, peer, f"arccosine near one direction d={d}", near=True)
            del ours, peer
            line(f"n={n} d={d} arccosine square, one direction", t_o, t_p,
                 "sklearn cosine_distances + arccos")
            line(f"n={n} d={d} arccosine square, one direction", t_o, t_g,
                 "ours on Gaussian rows (plain path)")
    print("ratio = peer time / our time (below 1: the peer is faster)")


def leaning_rows(d, dtype, m, down):
    """A row of ones and one of values 0.25 + k 2^-m + 2^-(m+1) +- (last
    place of a value near 2): wherever a sum's last place is 2^-m, adding
    such a value rounds the same way (up, or down), d times over."""
    i = np.arange(d)
    low = 2.0 ** -51 if dtype == np.float64 else 2.0 ** -22
    b = (0.25 + np.floor(3.6 * ((i * 0.6180339887498949) % 1.0) * 2.0 ** m) * 2.0 ** -m
         + 2.0 ** -(m + 1) + (-low if down else low))
    return np.vstack([np.ones(d), b]).astype(dtype)


def exact_angle():
    import os
    import sys
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
    from test_distances import accurate_angle
    return accurate_angle


def ulps(got, exact, dtype):
    e = np.longdouble(exact)
    return float((np.longdouble(got) - e) / np.longdouble(np.spacing(dtype(e))))


def arccosine_error_seeds(sizes, seeds):
    """The Gaussian and uniform rows of --arccosine-error drawn again from
    each of `seeds` generators (seeds 0, 1, ...): the range of the worst
    error per seed, for pairs with |similarity| <= 0.9."""
    accurate_angle = exact_angle()
    print(f"arc cosine error in ulps (|ours - exact|), |similarity| <= 0.9, 24 rows per seed, "
          f"seeds 0 to {seeds - 1}: the smallest and largest of the per-seed worst")
    header = f"{'dtype':<8} {'d':>5}  {'rows':<16} {'least worst':>12} {'most worst':>11}"
    print(header)
    print("-" * len(header))
    for dtype in (np.float64, np.float32):
        fill = OURS_CONDENSED[dtype]
        for d in sizes:
            for kind in ("gaussian", "uniform [0, 1)"):
                worst = []
                for seed in range(seeds):
                    rng = np.random.default_rng(seed)
                    x = (rng.standard_normal((24, d)) if kind == "gaussian"
                         else rng.random((24, d))).astype(dtype)
                    got = fill(x, "arccosine")
                    errs, pos = [0.0], 0
                    for i in range(1, len(x)):
                        for j in range(i):
                            exact = accurate_angle(x[i], x[j])
                            if abs(np.cos(float(exact))) <= 0.9:
                                errs.append(abs(ulps(got[pos], exact, dtype)))
                            pos += 1
                    worst.append(max(errs))
                print(f"{np.dtype(dtype).name:<8} {d:>5}  {kind:<16} {min(worst):>12.1f} "
                      f"{max(worst):>11.1f}", flush=True)


def near_error_pairs(d, dtype, count, rng):
    """The pairs of --arccosine-near-error: Gaussian rows a against near
    multiples k a + t g and rounded multiples fl(k a)."""
    a = rng.standard_normal((count, d))
    k = rng.uniform(0.5, 2, (count, 1)) * rng.choice([-1, 1], (count, 1))
    t = 10.0 ** rng.uniform(-12, -0.3, (count, 1))
    g = rng.standard_normal((count, d))
    return [("k a + t g", a, k * a + t * g), ("fl(k a)", a, k * a)]


def adversarial_pairs(d, dtype, count, rng):
    """Pairs a user can type that the random ones rarely give: similarities
    spread over 0.8 to 0.999 (either sign) on both sides of the paths' seam
    at 0.9; coordinates at every exponent of the type; the same pairs with
    each row at its own power of two, down among the subnormal numbers and
    up to the largest; and rows of small integers against a multiple whose
    one tiny coordinate is not the multiple's, an angle far below the
    rows' rounding."""
    f32 = dtype == np.float32
    a = rng.standard_normal((count, d))
    u = rng.standard_normal((count, d))
    u -= a * ((u * a).sum(1, keepdims=True) / (a * a).sum(1, keepdims=True))
    c = rng.uniform(0.8, 0.999, (count, 1)) * rng.choice([-1, 1], (count, 1))
    unit_a = a / np.linalg.norm(a, axis=1, keepdims=True)
    unit_u = u / np.linalg.norm(u, axis=1, keepdims=True)
    b = (c * unit_a + np.sqrt(1 - c * c) * unit_u) * rng.uniform(0.5, 2, (count, 1))
    top = 40 if f32 else 300
    e = rng.integers(-top, top + 1, (count, d))
    mixed_a = np.ldexp(rng.standard_normal((count, d)), e)
    k = rng.uniform(0.5, 2, (count, 1)) * rng.choice([-1, 1], (count, 1))
    t = 10.0 ** rng.uniform(-12, -0.3, (count, 1))
    mixed_near = k * mixed_a + t * np.ldexp(rng.standard_normal((count, d)), e)
    mixed_other = np.ldexp(rng.standard_normal((count, d)), e)
    # Each row at its own power of two: the largest coordinate between the
    # smallest subnormal number and the largest number of the type.
    lo, hi = (-149, 126) if f32 else (-1074, 1022)
    def anywhere(x):
        big = np.frexp(np.abs(x).max(1, keepdims=True))[1]
        return np.ldexp(x, rng.integers(lo + d.bit_length(), hi, (count, 1)) - big)
    ints = rng.integers(1, 64, (count, d)).astype(np.float64)
    m = rng.integers(2, 10, (count, 1)).astype(np.float64)
    tiny = rng.integers(-120 if f32 else -1000, -10, (count, 1))
    ints[:, -1:] = np.ldexp(rng.uniform(1, 2, (count, 1)), tiny)
    multiple = m * ints
    multiple[:, -1:] = np.ldexp(rng.uniform(1, 2, (count, 1)), tiny) * m
    return [("|c| 0.8 to 0.999", a, b), ("mixed exponents, near", mixed_a, mixed_near),
            ("mixed exponents", mixed_a, mixed_other),
            ("|c| 0.8 to 0.999, row exponents", anywhere(a), anywhere(b)),
            ("integers, tiny coordinate", ints, multiple)]


# Pairs whose errors the documentation quotes as the worst measured.
QUOTED_ARCCOSINE_PAIRS = [
    (np.float64, [float.fromhex("0x1.5f8a7af8514eap+0"), float.fromhex("-0x1.2bc87d57a2e5bp-3")],
     [float.fromhex("0x1.a4d727afadc01p-1"), float.fromhex("-0x1.7910ee57e6076p-3")]),
    (np.float32, [0.98009473, 0.5879454], [2.0096848, 0.18005848]),
    (np.float32, [-0.5569834, -0.43697813], [-0.24301052, -0.5047822]),
    (np.float64, [2, 51, 11, 43, 11, 2.2191529902145295e-168],
     [14, 357, 77, 301, 77, 1.2321267348653806e-167]),
]


def arccosine_near_error_rows(sizes, count, adversarial=False):
    """Both paths against the exact angle, in ulps of the result where the
    angle is above 2^-44 (2^8 float64 epsilons), as an absolute error below
    it (where a float64 pair lies within the rows' own rounding and a
    float32 pair within 2^8 ulps of the float32 near path's floor) for the
    pairs more than 4 ulps (float32: 1) off.

    The near path (|similarity| > 0.9): `count` Gaussian rows a of each size
    against k a + t g (k uniform in [0.5, 2] with a random sign, t = 10^u
    with u uniform in [-12, -0.3], g Gaussian; float32 rows rounded from
    these; the pairs with |similarity| <= 0.9 are left out) and against
    fl(k a), the rounded multiple. With `adversarial`, the pairs of
    adversarial_pairs too, on both paths, and the pairs the documentation
    quotes."""
    accurate_angle = exact_angle()
    print(f"arc cosine against the exact angle: {count} pairs of each kind per size "
          "(signed ulps: ours - exact)")
    header = (f"{'dtype':<8} {'d':>5}  {'pairs':<31} {'near':>5} {'near ulps':>10} "
              f"{'plain':>5} {'plain ulps':>10} {'abs below 2^-44':>16} {'at angle':>10}")
    print(header)
    print("-" * len(header))
    for dtype in (np.float64, np.float32):
        fill = OURS_CONDENSED[dtype]
        # Below 2^-44 a pair counts in the absolute column only where its
        # error is more than a few units of the result (the near path's
        # bound is about 4 in float64, 1/2 in float32).
        few = 4 if dtype == np.float64 else 1
        for d in sizes:
            rng = np.random.default_rng(d)
            kinds = near_error_pairs(d, dtype, count, rng)
            if adversarial:
                kinds += adversarial_pairs(d, dtype, count, rng)
            for kind, a, b in kinds:
                x = np.empty((2 * len(a), d), dtype)
                x[0::2], x[1::2] = a, b
                got = fill(x, "arccosine")
                errs = {True: [0.0], False: [0.0]}
                below, counted = [(0.0, 0.0)], {True: 0, False: 0}
                for p in range(len(a)):
                    i, j = 2 * p + 1, 2 * p
                    exact = accurate_angle(x[i], x[j])
                    near = abs(np.cos(float(exact))) > 0.9
                    if not (near or adversarial):
                        continue
                    counted[near] += 1
                    value = got[i * (i - 1) // 2 + j]
                    if float(exact) > 2.0 ** -44:
                        errs[near].append(ulps(value, exact, dtype))
                    elif float(exact) == 0 or abs(ulps(value, exact, dtype)) > few:
                        below.append((abs(float(np.longdouble(value) - np.longdouble(exact))),
                                      float(exact)))
                err, at = max(below)
                print(f"{np.dtype(dtype).name:<8} {d:>5}  {kind:<31} {counted[True]:>5} "
                      f"{max(errs[True], key=abs):>10.2f} {counted[False]:>5} "
                      f"{max(errs[False], key=abs):>10.2f} {err:>16.3g} {at:>10.3g}", flush=True)
    if adversarial:
        print()
        for dtype, a, b in QUOTED_ARCCOSINE_PAIRS:
            x = np.array([a, b], dtype)
            exact = accurate_angle(x[0], x[1])
            got = OURS_CONDENSED[dtype](x, "arccosine")[0]
            error = (f"{ulps(got, exact, dtype):+.2f} ulps" if float(exact) > 2.0 ** -44 else
                     f"{float(np.longdouble(got) - np.longdouble(exact)):+.3g} absolute")
            print(f"{np.dtype(dtype).name} {x[0].tolist()} against {x[1].tolist()}: similarity "
                  f"{np.cos(float(exact)):.6f}, ours {got!r}, exact "
                  f"{np.format_float_scientific(exact, unique=False, precision=19)}, {error}")


def arccosine_error_rows(sizes):
    accurate_angle = exact_angle()
    rng = np.random.default_rng(0)
    print("arc cosine error in ulps of the result's type (signed: ours - exact), against "
          "the exact angle; pairs with |similarity| <= 0.9 (the library arc cosine)")
    header = f"{'dtype':<8} {'d':>5}  {'rows':<34} {'pairs':>6} {'worst ulps':>11} {'median |ulps|':>14}"
    print(header)
    print("-" * len(header))
    for dtype, places in ((np.float64, range(36, 51)), (np.float32, range(8, 22))):
        fill = OURS_CONDENSED[dtype]
        name = np.dtype(dtype).name
        for d in sizes:
            errs = []
            for m in places:
                for down in (False, True):
                    x = leaning_rows(d, dtype, m, down)
                    exact = accurate_angle(x[0], x[1])
                    assert abs(np.cos(float(exact))) <= 0.9
                    errs.append((ulps(fill(x, "arccosine")[0], exact, dtype), m, down))
            worst = max(errs, key=lambda e: abs(e[0]))
            med = np.median([abs(e[0]) for e in errs])
            what = f"leaning (worst at m={worst[1]}, {'down' if worst[2] else 'up'})"
            print(f"{name:<8} {d:>5}  {what:<34} {len(errs):>6} {worst[0]:>11.1f} {med:>14.2f}",
                  flush=True)
            for kind in ("gaussian", "uniform [0, 1)"):
                x = (rng.standard_normal((24, d)) if kind == "gaussian"
                     else rng.random((24, d))).astype(dtype)
                got = fill(x, "arccosine")
                errs, pos = [], 0
                for i in range(1, len(x)):
                    for j in range(i):
                        exact = accurate_angle(x[i], x[j])
                        if abs(np.cos(float(exact))) <= 0.9:
                            errs.append(ulps(got[pos], exact, dtype))
                        pos += 1
                worst = max(errs, key=abs)
                print(f"{name:<8} {d:>5}  {kind:<34} {len(errs):>6} {worst:>11.1f} "
                      f"{np.median(np.abs(errs)):>14.2f}", flush=True)
    print()
    for what, a, b in (("near path, tiny against huge",
                        [9.718287959148287e-32, 7.473216036201891e-31],
                        [3.655093838662286e+29, 2.81071172372153e+30]),
                       ("plain path, d = 2",
                        [0.76194619307744, 0.7441129042742405],
                        [3.3217185646833047, 9.330474913897813])):
        x = np.array([a, b], np.float64)
        got = OURS_CONDENSED[np.float64](x, "arccosine")[0]
        square = OURS_SQUARE[np.float64](x, "arccosine")
        assert square[1, 0] == got and square[0, 1] == got, "square and condensed fills differ"
        exact = accurate_angle(x[0], x[1])
        c = np.cos(float(exact))
        exact_text = np.format_float_scientific(exact, unique=False, precision=19)
        print(f"{what}: similarity {c:.6f}, ours {float(got)!r}, exact {exact_text}, "
              f"{ulps(got, exact, np.float64):+.2f} ulps")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--arccosine", action="store_true",
                    help="only the arc cosine fill and VP-tree kNN")
    ap.add_argument("--peers-lead", nargs="*", choices=PEERS_LEAD_GROUPS, metavar="GROUP",
                    help="only the fills where a peer leads; groups: "
                         + ", ".join(PEERS_LEAD_GROUPS) + " (default all)")
    ap.add_argument("--arccosine-error", type=int, nargs="*", metavar="D",
                    help="only the arc cosine's error in ulps at these widths "
                         "(default 2 16 128 1024)")
    ap.add_argument("--seeds", type=int,
                    help="with --arccosine-error: only the Gaussian and uniform rows, drawn "
                         "from this many seeds, the range of the worst per seed")
    ap.add_argument("--arccosine-near-error", type=int, nargs="*", metavar="D",
                    help="only the arc cosine's near path (|similarity| > 0.9) against the "
                         "exact angle at these widths (default 2 16 257 1024)")
    ap.add_argument("--pairs", type=int, default=400,
                    help="pairs of each kind per width for --arccosine-near-error")
    ap.add_argument("--adversarial", action="store_true",
                    help="with --arccosine-near-error: also the pairs built to be hard, on "
                         "both paths, and the pairs the documentation quotes")
    ap.add_argument("--full", action="store_true", help="n = 10000 and 20000")
    ap.add_argument("--sizes", type=int, nargs="*", help="row counts (overrides --full)")
    ap.add_argument("--repeat", type=int, help="runs per measurement (best is kept)")
    ap.add_argument("--metrics", nargs="*", default=["euclidean", "cosine", "canberra"])
    ap.add_argument("--skip-sklearn", action="store_true")
    ap.add_argument("--skip-scipy", action="store_true")
    args = ap.parse_args()
    if args.arccosine:
        arccosine_rows(args.repeat or 3)
        return
    if args.arccosine_error is not None:
        if args.seeds:
            arccosine_error_seeds(args.arccosine_error or [2, 16, 128, 1024], args.seeds)
        else:
            arccosine_error_rows(args.arccosine_error or [2, 16, 128, 1024])
        return
    if args.arccosine_near_error is not None:
        arccosine_near_error_rows(args.arccosine_near_error or [2, 16, 257, 1024], args.pairs,
                                  args.adversarial)
        return
    if args.peers_lead is not None:
        peers_lead_rows(args.peers_lead or PEERS_LEAD_GROUPS, args.repeat or 5)
        return
    sizes = args.sizes or ([10000, 20000] if args.full else [2000, 5000])
    repeat = args.repeat or (1 if max(sizes) >= 10000 else 3)
    threads = _vorq.get_parallelism()
    rng = np.random.default_rng(0)

    print(f"threads: {threads} (ours and scikit-learn; pdist is single-threaded), "
          f"best of {repeat}, peak = memory added by the call in MiB")
    header = (f"{'case':<42} {'ours s':>8} {'peer s':>8} {'ratio':>6} "
              f"{'ours MiB':>9} {'peer MiB':>9}  peer")
    print(header)
    print("-" * len(header))
    for n in sizes:
        for d in (16, 128):
            for dtype in (np.float32, np.float64):
                x = rng.random((n, d)).astype(dtype)
                for metric in args.metrics:
                    name = f"n={n} d={d} {np.dtype(dtype).name} {metric}"
                    if not args.skip_scipy:
                        t_o, m_o, ours = measure(lambda: OURS_CONDENSED[dtype](x, metric), repeat)
                        pos_o, pos_s = ours_to_scipy_positions(n, rng)
                        sample_o = ours[pos_o]
                        del ours
                        t_p, m_p, peer = measure(lambda: pdist(x, metric), repeat)
                        check(sample_o, peer[pos_s], dtype, name + " condensed")
                        del peer
                        print(f"{name + ' condensed':<42} {t_o:8.3f} {t_p:8.3f} {t_p / t_o:6.1f} "
                              f"{m_o:9.0f} {m_p:9.0f}  pdist", flush=True)
                    if not args.skip_sklearn:
                        t_o, m_o, ours = measure(lambda: OURS_SQUARE[dtype](x, metric), repeat)
                        rows = rng.choice(n, size=min(n, 50), replace=False)
                        sample_o = ours[rows]
                        del ours
                        with threadpool_limits(limits=1, user_api="blas"):
                            t_p, m_p, peer = measure(
                                lambda: pairwise_distances(x, metric=metric, n_jobs=threads), repeat)
                        sample_p = peer[rows]
                        del peer
                        # scikit-learn's euclidean and cosine expand into dot
                        # products; compare off the diagonal, where they are
                        # accurate.
                        off = np.ones(sample_o.shape, bool)
                        off[np.arange(len(rows)), rows] = False
                        check(sample_o[off], sample_p[off], np.float32 if metric != "canberra"
                              else dtype, name + " square")
                        print(f"{name + ' square':<42} {t_o:8.3f} {t_p:8.3f} {t_p / t_o:6.1f} "
                              f"{m_o:9.0f} {m_p:9.0f}  sklearn", flush=True)
                del x
    print("ratio = peer time / our time (above 1: ours is faster)")


if __name__ == "__main__":
    main()
