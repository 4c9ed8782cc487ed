"""Ctrl-C in the phases that touch every row or every result: result lists
built with the interpreter lock held, copies and conversions of the input,
zero fills, extraction passes. Each row's call is interrupted at several
points of one call, so a phase without a poll shows wherever it lies."""
import pytest

from conftest import ctrl_c, poll_gaps

# Shares of one call's own processor time at which the signal comes: the
# judge can tell a stop only in the call's first half.
POINTS = (0.1, 0.25, 0.45)
# A set-up grows only while twice its peak stays below this: the rows grow
# by a factor of 1.41, so none passes about 3 GiB and rows can run beside
# other tests.
MEMORY = int(4.5 * 2**30)
# The library rows repeat a call of fixed size, so their peak is the same at
# every `scale` (at most 3 GiB, call included): only the check that twice
# the peak stays below the cap can stop their growth, and it must not.
LIBRARY_MEMORY = 8 * 2**30
# A stop within a share of what was left of the call is not enough where a
# call repeats a shorter one: a phase without a poll is then a small share of
# what is left. In the library rows the processor time from the signal to
# the end (every thread, the release of the call's memory included) is also
# bounded, by half a second on each of the two threads: a busy machine
# stretches it little, a prompt stop there uses 0.75 s at most, and the fill
# rows' fills take 1.3 s or more without their poll. The binding rows grow
# their set-up instead, so an unpolled phase grows with the call.
CPU_LATENCY = 1.0
# The binding rows whose stop must free what the call built before the
# signal: bounded like the library rows, as that release grows with the call.
CPU_BOUNDED = {"hdbscan extract_simplified"}

# A float64 (float32) array of `shape` and `order` whose data start one byte
# past an allocation: every argument conversion must copy it.
MISALIGNED = """
def misaligned(shape, order, dtype):
    size = int(np.prod(shape)) * np.dtype(dtype).itemsize
    a = np.empty(size + 1, np.uint8)[1:].view(dtype).reshape(shape, order=order)
    a[...] = 0.5
    assert not a.flags.aligned
    return a
"""

# Sixteen unit rows of `scale` times 250,000 columns in CSR form, each a
# single entry in a column of its own (a set-up for str.format).
WIDE_UNIT_ROWS = (
    "import scipy.sparse as sp\nd = int(250_000 * scale); c = np.arange(16) * (d // 16)\n"
    "x = sp.csr_matrix((np.ones(16, np.{dtype}), c, np.arange(17)), shape=(16, d))\n")

# name: (set-up that grows with `scale`, the long call, a short call that must then work)
# The phases that run in the binding layer (result assembly, argument conversion).
BINDING_PHASES = {
    # The searches take the first part of the call, on the pool; the two
    # arrays a query are then built with the lock held.
    "radius_search result lists": (
        "x = np.random.default_rng(0).random((int(2_000_000 * scale ** 0.5), 1))\n"
        "ix = _vorq.build_kd_tree_f64(x)",
        "ix.radius_search(x, x, 'euclidean', 1e-12, False)",
        "ix.radius_search(x, x[:3], 'euclidean', 1e-12, False)[0][2].tolist() == [2]"),
    # With min_cluster_size 1 every point closes a node: the extraction's
    # pass with the lock released (about a fifth of the call), then a dict
    # and two arrays a node with it held. A stop frees the nodes built so
    # far, a share of the call: its processor time is bounded (CPU_BOUNDED).
    # The hierarchy's set-up costs several times the call: it starts where
    # the call nears the judge's length rather than growing there.
    "hdbscan extract_simplified": (
        "x = np.random.default_rng(0).random((int(2_000_000 * scale ** 0.5), 2))\n"
        "h = _vorq.boruvka_searchers_hdbscan_f64(x, 5, distance='euclidean', index=_vorq.build_vp_tree_f64(x))",
        "h.extract_simplified(1)",
        "len(h.extract_simplified(5)['nodes']) > 0"),
    # The conversion of a misaligned array is the call: a linear scan over
    # it keeps no copy of its own.
    "misaligned argument": (
        MISALIGNED + "x = misaligned((100, int(2_600_000 * scale ** 0.5)), 'F', np.float32)",
        "_vorq.build_linear_scan_f32(x)",
        "_vorq.build_linear_scan_f32(x[:, :10]) is not None"),
    # Sixteen rows of millions of columns, not contiguous: the row-major
    # copy is about the call's first third, the 120 distances the rest. A
    # costly measure keeps the call past the judge's 3 s within the memory
    # cap: the euclidean one ran 2.2-3.7 s at the largest set-up allowed.
    "pairwise on non-contiguous rows": (
        "x = np.random.default_rng(0).random((int(17_000_000 * scale ** 0.5), 16), dtype=np.float32).T",
        "_vorq._compute_pairwise_distances_condensed_f32(x, 'braycurtis')",
        "_vorq._compute_pairwise_distances_condensed_f32(x[:, :10], 'braycurtis').shape == (120,)"),
}

# The phases that run in the library (zero fills, copies, seeding, extraction).
# Each call repeats `scale` times: a set-up keeps its size while the call
# grows to the length the judge needs.
LIBRARY_PHASES = {
    # The row-major copy of Fortran-order rows, then the mean's pass.
    "copy of the rows": (
        "x = np.random.default_rng(0).random((2, 30_000_000)).T",
        "for _ in range(scale): _vorq.distance_from_center_f64(x, 'euclidean')",
        "_vorq.distance_from_center_f64(x[:5], 'euclidean')[0].shape == (5,)"),
    # The zeros of the condensed output before its fill: a chain of merges,
    # 2.9 GB of output.
    "cophenetic zeros": (
        "n = 27_000\n"
        "z = np.array([[0 if i == 0 else n + i - 1, i + 1, i + 1, i + 2] for i in range(n - 1)], dtype=float)",
        "for _ in range(scale): _vorq.cophenetic_distance_vector(z)",
        "_vorq.cophenetic_distance_vector(z[:1]).shape == (1,)"),
    # The two classes' keys, written between the positives' count and the
    # sort: 2.4 GB of them. One score for all, read through a zero stride,
    # costs no memory and makes the sort a few counting passes, so the keys
    # are much of the call.
    "ranking keys": (
        "s = np.broadcast_to(np.float64(0.5), (300_000_000,)); y = np.zeros(s.shape, np.uint8); y[::2] = 1",
        "for _ in range(scale): _vorq.outlier_auroc(s, y)",
        "0 <= _vorq.outlier_auroc(s[:10], y[:10]) <= 1"),
    # A score per row and nothing else to compute: 2.4 GB of scores. The
    # rows are never read: one value through a zero stride costs no memory.
    "zero scores": (
        "x = np.broadcast_to(np.float64(0.5), (300_000_000, 1))",
        "for _ in range(scale): _vorq.zero_f64(x)",
        "_vorq.zero_f64(x[:5])[0].shape == (5,)"),
    # One tree over two rows: the fills and the final pass are the call.
    "isolation forest fills": (
        "x = np.random.default_rng(0).random((30_000_000, 2))",
        "for _ in range(scale): _vorq.isolation_forest_f64(x, 1, 2, 0)",
        "_vorq.isolation_forest_f64(x[:5], 1, 2, 0)[0].shape == (5,)"),
    # float32 rows far from 0: the labels, then the rows less the reference point.
    "k-means labels and shifted rows": (
        "x = (np.random.default_rng(0).random((50_000_000, 2)) + 1e4).astype(np.float32)\n"
        "p = _vorq.KMeansParams(2, max_iter=1, init='first')",
        "for _ in range(scale): _vorq.lloyd_f32(x, p)",
        "_vorq.lloyd_f32(x[:50], _vorq.KMeansParams(2, init='first'))[2] >= 1"),
    # The ++ seeding's passes over every row, per centre drawn, and the fill
    # of the distances before the first.
    "k-means++ seeding passes": (
        "x = np.random.default_rng(0).random((50_000_000, 2))\n"
        "p = _vorq.KMeansParams(4, max_iter=1, init='kmeans++', seed=0)",
        "for _ in range(scale): _vorq.hamerly_f64(x, p)",
        "_vorq.hamerly_f64(x[:50], _vorq.KMeansParams(3, init='kmeans++', seed=0))[2] >= 1"),
    # An internal measure's copy of Fortran-order data.
    "internal measure's copy": (
        "x = np.asfortranarray(np.random.default_rng(0).random((25_000_000, 2))); l = np.arange(25_000_000) % 3",
        "for _ in range(scale): _vorq.variance_ratio(x, l)",
        "_vorq.variance_ratio(x[:6], l[:6]) >= 0"),
    # A dense table of up to 2n cells, zeroed after the polled label sums.
    "dense contingency table": (
        "a = np.arange(25_000_000) % 7_071; b = (np.arange(25_000_000) // 7_071) % 7_071",
        "for _ in range(scale): _vorq.pair_counting(a, b)",
        "_vorq.pair_counting(a[:10], b[:10])['in_none'] >= 0"),
    # The trimming's sort of every point by its distance, then the passes
    # over all points that sum the cost, count the changes and set the
    # inliers: one iteration over 10 M rows is a sort of seconds.
    "t-k-means trimming": (
        "x = np.random.default_rng(0).random((10_000_000, 2))\n"
        "p = _vorq.KMeansParams(2, max_iter=1, init='first')",
        "for _ in range(scale): _vorq.tkmeans_f64(x, p, 0.1)",
        "_vorq.tkmeans_f64(x[:50], _vorq.KMeansParams(2, init='first'), 0.1)[2] >= 1"),
}

PHASES = {**BINDING_PHASES, **LIBRARY_PHASES}


@pytest.mark.parametrize("phase", list(PHASES))
def test_ctrl_c_stops_every_phase_of_a_call_promptly(phase):
    setup, call, check = PHASES[phase]
    runs = ctrl_c(setup, call, check, points=POINTS, memory=LIBRARY_MEMORY if phase in LIBRARY_PHASES else MEMORY)
    for point, run in zip(POINTS, runs):
        assert run.prompt, f"{phase}, signal at {point} of the call: {run}"
        bounded = phase in LIBRARY_PHASES or phase in CPU_BOUNDED
        assert not bounded or run.cpu_latency is None or run.cpu_latency <= CPU_LATENCY, (
            f"{phase}, signal at {point} of the call: {run.cpu_latency:.2f} processor s to stop: {run}")
        assert run.after == "True", f"{phase}, signal at {point} of the call: {run}"


# The same phases, and the other calls whose every row passes through a
# phase of their own, traced instead of interrupted: the longest stretch of
# processor time between two stop tests on any thread of the call. A polled
# phase keeps it to a block's work at any size; a phase without a poll makes
# it grow with the input, so a missing poll shows at a size a test can
# afford, on any processor. `scale` multiplies the input's rows.
GAP_PHASES = {
    "radius_search result lists": (
        "x = np.random.default_rng(0).random((int(200_000 * scale), 1)); ix = _vorq.build_kd_tree_f64(x)",
        "ix.radius_search(x, x, 'euclidean', 1e-12, False)"),
    "hdbscan extract_simplified": (
        "x = np.random.default_rng(0).random((int(100_000 * scale), 2))\n"
        "h = _vorq.boruvka_searchers_hdbscan_f64(x, 5, distance='euclidean', index=_vorq.build_vp_tree_f64(x))",
        "h.extract_simplified(1)"),
    "misaligned argument": (
        MISALIGNED + "x = misaligned((100, int(260_000 * scale)), 'F', np.float32)",
        "_vorq.build_linear_scan_f32(x)"),
    "pairwise on non-contiguous rows": (
        "x = np.random.default_rng(0).random((int(1_700_000 * scale), 16), dtype=np.float32).T",
        "_vorq._compute_pairwise_distances_condensed_f32(x, 'euclidean')"),
    "copy of the rows": (
        "x = np.random.default_rng(0).random((2, int(3_000_000 * scale))).T",
        "_vorq.distance_from_center_f64(x, 'euclidean')"),
    "cophenetic zeros": (
        "n = int(2_700 * scale ** 0.5)\n"
        "z = np.array([[0 if i == 0 else n + i - 1, i + 1, i + 1, i + 2] for i in range(n - 1)], dtype=float)",
        "_vorq.cophenetic_distance_vector(z)"),
    "ranking keys": (
        "s = np.broadcast_to(np.float64(0.5), (int(30_000_000 * scale),)); y = np.zeros(s.shape, np.uint8); y[::2] = 1",
        "_vorq.outlier_auroc(s, y)"),
    "zero scores": (
        "x = np.broadcast_to(np.float64(0.5), (int(30_000_000 * scale), 1))",
        "_vorq.zero_f64(x)"),
    "isolation forest fills": (
        "x = np.random.default_rng(0).random((int(3_000_000 * scale), 2))",
        "_vorq.isolation_forest_f64(x, 1, 2, 0)"),
    "k-means labels and shifted rows": (
        "x = (np.random.default_rng(0).random((int(5_000_000 * scale), 2)) + 1e4).astype(np.float32)\n"
        "p = _vorq.KMeansParams(2, max_iter=1, init='first')",
        "_vorq.lloyd_f32(x, p)"),
    "k-means++ seeding passes": (
        "x = np.random.default_rng(0).random((int(5_000_000 * scale), 2))\n"
        "p = _vorq.KMeansParams(4, max_iter=1, init='kmeans++', seed=0)",
        "_vorq.hamerly_f64(x, p)"),
    # A long group of tied scores, walked to the end.
    "tied ranking average precision": (
        "s = np.broadcast_to(np.float64(0.5), (int(10_000_000 * scale),)); y = np.zeros(s.shape, np.uint8); y[::2] = 1",
        "_vorq.outlier_average_precision(s, y)"),
    # A table of millions of cells: the label maps, the cells and their scans.
    "sparse contingency table": (
        "a = np.arange(int(2_000_000 * scale)); b = a // 2",
        "_vorq.set_matching_purity(a, b)"),
    "internal measure's copy": (
        "x = np.asfortranarray(np.random.default_rng(0).random((int(2_500_000 * scale), 2)))\n"
        "l = np.arange(len(x)) % 3",
        "_vorq.variance_ratio(x, l)"),
    "dense contingency table": (
        "a = np.arange(int(2_500_000 * scale)) % 2_236; b = (np.arange(len(a)) // 2_236) % 2_236",
        "_vorq.pair_counting(a, b)"),
    "t-k-means trimming": (
        "x = np.random.default_rng(0).random((int(1_000_000 * scale), 2))\n"
        "p = _vorq.KMeansParams(2, max_iter=1, init='first')",
        "_vorq.tkmeans_f64(x, p, 0.1)"),
    "pairwise square on non-contiguous rows": (
        "x = np.random.default_rng(0).random((int(1_000_000 * scale), 16)).T",
        "_vorq._compute_pairwise_distances_f64(x, 'euclidean')"),
    "misaligned rows of a baseline": (
        MISALIGNED + "x = misaligned((int(3_000_000 * scale), 2), 'F', np.float64)",
        "_vorq.distance_from_center_f64(x, 'euclidean')"),
    # The k-means bodies' passes besides the assignment: the product in row
    # blocks, the totals, the online bodies' final cost, the bound rows.
    "k-means BLAS product and totals": (
        "x = np.random.default_rng(0).random((int(3_000_000 * scale), 2))\n"
        "p = _vorq.KMeansParams(3, max_iter=2, init='first')",
        "_vorq.lloyd_blas_f64(x, p)"),
    "naive Lloyd centre sums": (
        "x = np.random.default_rng(0).random((int(5_000_000 * scale), 2))\n"
        "p = _vorq.KMeansParams(3, max_iter=2, init='kmeans++', seed=0)",
        "_vorq.lloyd_naive_f64(x, p)"),
    "k-geometric reassignment chunks": (
        "x = np.random.default_rng(0).random((int(1_500_000 * scale), 2))\n"
        "p = _vorq.KMeansParams(3, max_iter=2, init='first')",
        "_vorq.kgeometric_f64(x, p, 2)"),
    "Elkan bound rows": (
        "x = np.random.default_rng(0).random((int(6_000_000 * scale), 2))\n"
        "p = _vorq.KMeansParams(3, max_iter=2, init='kmeans++', seed=0)",
        "_vorq.elkan_f64(x, p)"),
    "online k-means final cost": (
        "x = np.random.default_rng(0).random((int(2_000_000 * scale), 2))\n"
        "p = _vorq.KMeansParams(3, max_iter=2, init='first')",
        "_vorq.macqueen_f64(x, p)"),
    "fuzzy c-means weights and objective": (
        "x = np.random.default_rng(0).random((int(1_500_000 * scale), 2))\n"
        "p = _vorq.KMeansParams(3, max_iter=2, init='first')",
        "_vorq.fuzzy_lloyd_f64(x, p, 2.0)"),
    # The initial spread, once computed with the lock held and no stop test.
    "EM initial covariance": (
        "x = np.random.default_rng(0).random((int(400_000 * scale), 2))",
        "_vorq.multivariate_em_f64(x, 3, 0.0, 2, 2, False, 0.0, False, -1e300, 0.0, '', 0)"),
    # The scores' buffer, released after the last stop test.
    "random baseline's scores": (
        "x = np.broadcast_to(np.float64(0.5), (int(10_000_000 * scale), 1))",
        "_vorq.random_f64(x, 0)"),
    # The neighbour tables that outlive the searches, and the passes after them.
    "SOD's neighbour tables": (
        "x = np.random.default_rng(0).random((int(10_000 * scale), 2)); ix = _vorq.build_kd_tree_f64(x)",
        "_vorq.subspace_outlier_degree_f64(x, 10, 1.1, 'euclidean', index=ix)"),
    # Fills over the rows that are cheap next to the rest of their call: here
    # one column and little work a row, so that such a fill is the longest
    # stretch once it goes without stop tests. The rows are a whole number of
    # 2^20-row fill blocks and one more, so that the stretch before a fill
    # ends with a block of one row rather than a full one.
    # One tree of two rows: the permutation's zeros and its index fill.
    "isolation forest index fills": (
        "x = np.random.default_rng(0).random((int((8 << 20) * scale) + 1, 1), dtype=np.float32)",
        "_vorq.isolation_forest_f32(x, 1, 2, 0)"),
    # The far last row draws the second centre, so the draw walks every row.
    "k-means++ running minimum and draw": (
        "x = np.random.default_rng(0).random((int((7 << 20) * scale) + 1, 1)); x[-1] = 1e5\n"
        "p = _vorq.KMeansParams(2, max_iter=1, init='kmeans++', seed=0)",
        "_vorq.lloyd_f64(x, p)"),
    # No trimming and one centre: no sort, the distances' zeros stand out.
    "t-k-means distance fill": (
        "x = np.random.default_rng(0).random((int((8 << 20) * scale) + 1, 1))\n"
        "p = _vorq.KMeansParams(1, max_iter=1, init='first')",
        "_vorq.tkmeans_f64(x, p, 0.0)"),
    # The internal measures' per-point passes: DBCV's matrix and rows, the
    # silhouettes' buffers and summaries, the C-index's pairs, and a million
    # singleton groups made, used and released.
    "DBCV core and reachability rows": (
        "x = np.random.default_rng(0).random((int(2_000 * scale ** 0.5), 2)); l = np.zeros(len(x), np.int64)",
        "_vorq.dbcv_score(x, l)"),
    "silhouette's per-point buffers": (
        "x = np.random.default_rng(0).random((int(1_000_000 * scale), 2)); l = np.full(len(x), -1); l[:200] = np.arange(200) % 2",
        "_vorq.silhouette_score(x, l, -1)"),
    "simplified silhouette's summary": (
        "x = np.random.default_rng(0).random((int(1_000_000 * scale), 2)); l = np.arange(len(x)) % 8",
        "_vorq.simplified_silhouette_score(x, l)"),
    "C-index sums and pair buffer": (
        "x = np.random.default_rng(0).random((int(2_400 * scale ** 0.5), 2)); l = np.arange(len(x)) % 2",
        "_vorq.c_index_score(x, l)"),
    "singleton groups' release": (
        "x = np.random.default_rng(0).random((int(1_000_000 * scale), 2)); l = np.full(len(x), -1); l[::10] = 1",
        "_vorq.squared_error_stats(x, l, -1, 'singletons')"),
    "centroids of singleton groups": (
        "x = np.random.default_rng(0).random((int(500_000 * scale), 2)); l = np.full(len(x), -1); l[::10] = 1",
        "_vorq.variance_ratio(x, l, -1, 'singletons')"),
    # Rows of k entries each, k growing: a stop test by entries read.
    "medoid silhouette rows": (
        "d = np.broadcast_to(np.float64(1.0), (40_000, 40_000)); m = np.arange(int(8_000 * scale), dtype=np.uint64)",
        "_vorq._medoid_silhouette_f64(d, m, False)"),
    # A sparse argument's checks, with the lock held before the first poll.
    "CSR argument checks": (
        "import scipy.sparse as sp\nr = np.random.default_rng(0); w = r.integers(0, 9, int(1_000_000 * scale))\n"
        "x = sp.csr_matrix((r.random(w.sum()), np.arange(w.sum()) - np.repeat(np.cumsum(w) - w, w), np.r_[0, np.cumsum(w)]), shape=(len(w), 8))\n"
        "x.indices = x.indices.astype(np.int64); x.indptr = x.indptr.astype(np.int64)",
        "_vorq.von_mises_fisher_em_sparse_f64(x, 2, 0.0, 1, 1, False, 0.0, False, -1e300, 0.0, 1.0, 0)"),
    # The radix sort's scratch pages and its copies of a bucket of millions.
    "radix sort of the ranking keys": (
        "s = np.random.default_rng(0).random(int(10_000_000 * scale)); y = (np.random.default_rng(1).random(len(s)) < 0.01).astype(np.uint8)",
        "_vorq.outlier_auprc(s, y)"),
    # Quadratic clusterings: the swap's helper threads, and a medoid chain's
    # walks of thousands of steps between two merges.
    "parallel FasterPAM helpers": (
        "x = np.random.default_rng(0).random((int(3_000 * scale ** 0.5), 2))\n"
        "c = _vorq._compute_pairwise_distances_condensed_f64(x, 'euclidean'); m = np.arange(10, dtype=np.uint64)",
        "_vorq._par_fasterpam_f64(c, m, 100, 1, 2)"),
    "set NN-chain medoid merges and chain walks": (
        "x = np.random.default_rng(0).random((int(1_400 * scale ** 0.5), 2))",
        "_vorq.set_nn_chain_f64(x, 'medoid', 'euclidean')"),
    # Selections over every row at once: the k-d tree's root split (its
    # selection, then the copies back of the rows it moved) and the median
    # of a cluster of millions.
    "k-d tree root selection": (
        "x = np.random.default_rng(0).random((int(750_000 * scale), 1))",
        "_vorq.build_kd_tree_f64(x)"),
    "k-d tree root copies": (
        "x = np.random.default_rng(0).random((int(400_000 * scale), 16))",
        "_vorq.build_kd_tree_f64(x)"),
    "k-medians median selection": (
        "x = np.random.default_rng(0).random((int(750_000 * scale), 1)); p = _vorq.KMeansParams(2, max_iter=3, init='first')",
        "_vorq.kmedians_f64(x, p)"),
    # K-medoids: the medoid-silhouette swaps' silhouette, the silhouettes'
    # label table and buffers over millions of labels (a matrix read through
    # zero strides costs no memory), and the first assignments, whose rows of
    # thousands of medoids count by their entries.
    "medoid-silhouette swaps' silhouette": (
        "x = np.random.default_rng(0).random((int(4_000 * scale ** 0.5), 2))\n"
        "c = _vorq._compute_pairwise_distances_condensed_f64(x, 'euclidean'); m = np.arange(len(x) // 2, dtype=np.uint64)",
        "_vorq._pamsil_swap_f64(c, m, 0)"),
    "silhouette's label table and values": (
        "d = np.broadcast_to(np.float64(1.0), (int(12_000_000 * scale),) * 2); l = np.zeros(len(d), np.uint64)",
        "_vorq._silhouette_f64(d, l, True)"),
    "alternating's assignment rows": (
        "d = np.broadcast_to(np.float64(1.0), (40_000, 40_000)); m = np.arange(int(8_000 * scale), dtype=np.uint64)",
        "_vorq._alternating_f64(d, m, 0)"),
    "alternating's labels": (
        "d = np.broadcast_to(np.float64(1.0), (int(12_000_000 * scale),) * 2); m = np.zeros(1, np.uint64)",
        "_vorq._alternating_f64(d, m, 0)"),
    "medoid silhouette values": (
        "d = np.broadcast_to(np.float64(1.0), (int(12_000_000 * scale),) * 2); m = np.zeros(1, np.uint64)",
        "_vorq._medoid_silhouette_f64(d, m, True)"),
    "medoid-silhouette swaps' first assignment": (
        "x = np.random.default_rng(0).random((10_000, 2))\n"
        "c = _vorq._compute_pairwise_distances_condensed_f64(x, 'euclidean'); m = np.arange(int(2_000 * scale), dtype=np.uint64)",
        "_vorq._fastmsc_f64(c, m, 0)"),
    "swaps' first assignment": (
        "x = np.random.default_rng(0).random((10_000, 2))\n"
        "c = _vorq._compute_pairwise_distances_condensed_f64(x, 'euclidean'); m = np.arange(int(2_000 * scale), dtype=np.uint64)",
        "_vorq._fasterpam_f64(c, m, 0)"),
    "parallel swaps' first assignment": (
        "x = np.random.default_rng(0).random((10_000, 2))\n"
        "c = _vorq._compute_pairwise_distances_condensed_f64(x, 'euclidean'); m = np.arange(int(2_000 * scale), dtype=np.uint64)",
        "_vorq._par_fasterpam_f64(c, m, 0, 1, 2)"),
    # Spherical k-means on CSR rows: the canonical-form check, the bounds'
    # fill, and values scaled into range near the largest numbers.
    "spherical k-means CSR canonical check": (
        "import scipy.sparse as sp\nn = int(800_000 * scale); w = 16\n"
        "x = sp.csr_matrix((np.full(n * w, 0.25, np.float32), np.tile(np.arange(w, dtype=np.int32), n), np.arange(0, n * w + 1, w)), shape=(n, w))\n"
        "p = _vorq.KMeansParams(2, max_iter=1, init='first')",
        "_vorq.spherical_lloyd_sparse_f32(x, p)"),
    "spherical Hamerly bound fill": (
        "import scipy.sparse as sp\nn = int(1_500_000 * scale)\n"
        "x = sp.csr_matrix((np.ones(n), np.arange(n) % 8, np.arange(n + 1)), shape=(n, 8))\n"
        "p = _vorq.KMeansParams(2, max_iter=1, init='first')",
        "_vorq.spherical_hamerly_sparse_f64(x, p)"),
    "spherical k-means dense rows scaled into range": (
        "x = np.full((int(1_000_000 * scale), 16), 1e38, np.float32); p = _vorq.KMeansParams(2, max_iter=1, init='first')",
        "_vorq.spherical_lloyd_f32(x, p)"),
    "spherical k-means CSR values scaled into range": (
        "import scipy.sparse as sp\nn = int(800_000 * scale); w = 16\n"
        "x = sp.csr_matrix((np.full(n * w, 1e38, np.float32), np.tile(np.arange(w, dtype=np.int32), n), np.arange(0, n * w + 1, w)), shape=(n, w))\n"
        "p = _vorq.KMeansParams(2, max_iter=1, init='first')",
        "_vorq.spherical_lloyd_sparse_f32(x, p)"),
    "incremental NN-chain buffers by cluster id": (
        "n = int(30_000 * scale); x = np.arange(n, dtype=float)[:, None] * np.ones(128); ix = _vorq.build_vp_tree_f64(x)",
        "_vorq.incremental_nn_chain_f64(x, 'centroid', ix)"),
    # PAM's first medoid: a sum per column over every line. The entries lie
    # a page apart, so every read misses the cache: a few hundred lines cost
    # what a real matrix's blocks do, without its memory.
    "PAM BUILD column sums over lines a page apart": (
        "n = int(5_000 * scale); d = np.lib.stride_tricks.as_strided(np.ones(n * 512), (n, n), (0, 4096))",
        "_vorq._pam_build_f64(d, 1)"),
    # One cluster of millions whose median is zero: the column's copy and
    # the lookup of the zero it takes.
    "k-medians column copy and zero-median lookup": (
        "n = int(3_000_000 * scale); x = np.zeros((n, 1)); x[:(n - 1) // 2] = 1; p = _vorq.KMeansParams(1, max_iter=2, init='first')",
        "_vorq.kmedians_f64(x, p)"),
    # Single link over an index where every row is one point: the table of
    # repeated rows, then all edges at one height, the replay's buffers a
    # point each and the scan for that height's end.
    "single link over equal rows: their table and the replay": (
        "x = np.zeros((int(1_000_000 * scale), 1)); ix = _vorq.build_vp_tree_f64(x)",
        "_vorq.restarting_search_single_link_f64(x, ix, 'euclidean')"),
    # LB-ABOD's exact scores: a pass over every pair of neighbours per row.
    "LB-ABOD exact scores over every row": (
        "x = np.random.default_rng(0).random((int(600 * scale), 2)); x[0] = 10",
        "_vorq.lb_abod_f64(x, 30, 1, 'euclidean')"),
    # Rows on a sphere and one point at its centre, nearest to all: once it
    # merges, every row's cached partner is gone and is found again.
    "Anderberg rows scanned again after a merge": (
        "x = np.random.default_rng(0).normal(size=(int(3_000 * scale ** 0.5), 64)); x /= np.linalg.norm(x, axis=1)[:, None]; x[0] = 0",
        "_vorq.anderberg_f64(x, 'complete', 'euclidean')"),
    "Muellner stale rows rescanned at the heap's top": (
        "x = np.random.default_rng(0).normal(size=(int(3_000 * scale ** 0.5), 64)); x /= np.linalg.norm(x, axis=1)[:, None]; x[0] = 0",
        "_vorq.muellner_f64(x, 'complete', 'euclidean')"),
    # Complete linkage ends in two large clusters, each of whose values
    # reads every pair of their members.
    "set linkages' value between two large clusters": (
        "x = np.random.default_rng(0).random((int(1_400 * scale ** 0.5), 32))",
        "_vorq.set_nn_chain_f64(x, 'complete', 'euclidean')"),
    "set Anderberg's values after a large merge": (
        "x = np.random.default_rng(0).random((int(1_400 * scale ** 0.5), 32))",
        "_vorq.set_anderberg_f64(x, 'complete', 'euclidean')"),
    # Precomputed distances, condensed or square, copied into the table with
    # the lock held before the lock is released for the merges.
    "precomputed condensed distances copied": (
        "y = _vorq._compute_pairwise_distances_condensed_f64(np.random.default_rng(0).random((int(3_000 * scale ** 0.5), 4)), 'euclidean')",
        "_vorq.slink_f64(y, 'precomputed')"),
    "precomputed square distances copied": (
        "y = _vorq._compute_pairwise_distances_f64(np.random.default_rng(0).random((int(3_000 * scale ** 0.5), 4)), 'euclidean')",
        "_vorq.slink_f64(y, 'precomputed')"),
    # Set linkages: a large minimum-sum union, the merge's pass over the
    # clusters left.
    "set linkages' minimum-sum unions": (
        "x = np.random.default_rng(0).random((int(800 * scale ** 0.5), 2))",
        "_vorq.set_nn_chain_f64(x, 'minimum_sum_increase', 'euclidean')"),
    "set linkages' merge pass over the clusters left": (
        "x = np.random.default_rng(0).random((int(800 * scale ** 0.5), 64))",
        "_vorq.set_nn_chain_f64(x, 'hausdorff', 'euclidean')"),
    # Rows of tens of thousands of columns: the reference point's pass over
    # its sampled rows, the chains' searches and scans, each counted at a
    # row's width.
    "reference point's spreads over the sampled rows, by width": (
        "d = 16_384 * scale; x = np.arange(64, dtype=float)[:, None] * np.ones(d); ix = _vorq.build_vp_tree_f64(x)",
        "_vorq.incremental_nn_chain_f64(x, 'centroid', ix)"),
    "incremental NN-chain search nodes at a row's width": (
        "n = int(32 * scale); x = np.random.default_rng(0).normal(size=(n, 32_768)); ix = _vorq.build_vp_tree_f64(x)",
        "_vorq.incremental_nn_chain_f64(x, 'ward', ix)"),
    # The searches of single link, HDBSCAN and the Boruvka passes over an
    # index, whose filters count each node they visit at a row's width. For
    # single link one row stands apart from many equal rows: those join
    # without searches of their own, while the far row's searches read every
    # row, all at one distance; Hellinger's square roots make a few hundred
    # such rows tens of milliseconds.
    "single link's index search nodes at a row's width": (
        "n = int(64 * scale); d = 32_768; x = np.zeros((n, d)); x[-1, d // 2:] = 1; ix = _vorq.build_vp_tree_f64(x, 'hellinger')",
        "_vorq.restarting_search_single_link_f64(x, ix, 'hellinger')"),
    "HDBSCAN's index search nodes at a row's width": (
        "n = int(16 * scale); x = np.random.default_rng(0).normal(size=(n, 32_768)); ix = _vorq.build_cover_tree_f64(x)",
        "_vorq.lazy_buffered_search_hdbscan_f64(x, 3, 1, distance='euclidean', index=ix)"),
    "Boruvka passes' search nodes at a row's width": (
        "n = int(16 * scale); x = np.random.default_rng(0).normal(size=(n, 32_768)); ix = _vorq.build_vp_tree_f64(x)",
        "_vorq.boruvka_searchers_single_link_f64(x, ix, 'euclidean')"),
    "geometric NN-chain scans at a row's width": (
        "n = int(32 * scale); x = np.random.default_rng(0).normal(size=(n, 32_768))",
        "_vorq.geometric_nn_chain_f64(x, 'ward')"),
    # Thousands of rows of thousands of columns, growing in number: the
    # rows' copy and their bounds count each row by its width, a poll's
    # worth every 31 rows rather than every 4,096 (256 MB).
    "incremental NN-chain copy and bounds of many wide rows": (
        "n = int(1_024 * scale); x = np.arange(n, dtype=float)[:, None] * np.ones(8_192); ix = _vorq.build_vp_tree_f64(x)",
        "_vorq.incremental_nn_chain_f64(x, 'centroid', ix)"),
    # DWOF's iterations over every point, its set-up's fills and the
    # release of its neighbour lists.
    "DWOF iterations and set-up passes": (
        "x = np.random.default_rng(0).random((int(40_000 * scale), 2)); ix = _vorq.build_kd_tree_f64(x)",
        "_vorq.dynamic_window_outlier_factor_f64(x, 5, 1.3, 'euclidean', index=ix)"),
    # Thousands of centres: their half-angle table, k^2 entries placed and
    # filled between stop tests, its release cheap.
    "spherical Hamerly half-angle table of the centres": (
        "k = int(3_000 * scale ** 0.5); a = np.random.default_rng(0).random(k) * 6.283\n"
        "x = np.c_[np.cos(a), np.sin(a)]; p = _vorq.KMeansParams(k, max_iter=1, init='first')",
        "_vorq.spherical_hamerly_f64(x, p)"),
    # Unit rows of millions of columns: the centres and their sums are
    # millions of values a row, and every pass over them (the fills, the
    # seeding, the normalising, the column-major copy of a CSR pass, the
    # chunks' sums and their totals, the means, the moves and the half-angle
    # table) counts its work by blocks of columns. Eight centres, so that a
    # pass over them all is several times one row's (whose squared length,
    # taken whole, is the longest stretch left).
    "spherical k-means CSR centres of millions of columns: fills and seeding": (
        WIDE_UNIT_ROWS.format(dtype="float64") + "p = _vorq.KMeansParams(8, max_iter=1, init='first')",
        "_vorq.spherical_lloyd_sparse_f64(x, p)"),
    "spherical Lloyd CSR centre updates at millions of columns": (
        WIDE_UNIT_ROWS.format(dtype="float64") + "p = _vorq.KMeansParams(8, max_iter=3, tol=0.0, init='first')",
        "_vorq.spherical_lloyd_sparse_f64(x, p)"),
    "spherical Hamerly CSR centre moves and half-angle table at millions of columns": (
        WIDE_UNIT_ROWS.format(dtype="float32") + "p = _vorq.KMeansParams(8, max_iter=3, tol=0.0, init='first')",
        "_vorq.spherical_hamerly_sparse_f32(x, p)"),
    # Dense rows: one point's similarities to the centres are a pass over
    # them all, taken whole, so two centres.
    "spherical k-means dense rows of millions of columns": (
        "d = int(500_000 * scale); x = np.zeros((4, d)); x[0, 0] = x[1, 1] = x[2, d - 1] = x[3, d - 2] = 1\n"
        "p = _vorq.KMeansParams(2, max_iter=3, tol=0.0, init='first')",
        "_vorq.spherical_hamerly_f64(x, p)"),
}
# The input grows by this factor between the two sizes; the longest stretch
# may grow by at most half of it, and SLACK more. A stop test every block
# keeps it within noise (the least of three runs, the sizes by turns); a
# phase without one grows it with the input, GROWTH times as long once that
# phase is the longest stretch. SLACK: what a busy machine adds to a stretch
# of a few milliseconds.
GROWTH = 4
SLACK = 0.005




def huge_pages_off():
    try:
        with open("/sys/kernel/mm/transparent_hugepage/enabled") as f:
            return "[never]" in f.read()
    except OSError:
        return True


@pytest.mark.parametrize("phase", list(GAP_PHASES))
def test_no_stretch_without_a_stop_test_grows_with_the_input(phase):
    # The large buffers are advised for huge pages, which makes their release
    # after the last stop test cheap; without them that release walks every
    # small page and grows with the input like a missing poll.
    if huge_pages_off():
        pytest.skip("huge pages are off: releasing a large buffer grows with it")
    setup, call = GAP_PHASES[phase]
    small, large = poll_gaps(setup, call, (1, GROWTH))
    assert large <= small * GROWTH / 2 + SLACK, (
        f"{phase}: {small * 1e3:.1f} ms of processor time between two stop tests at scale 1, "
        f"{large * 1e3:.1f} ms at scale {GROWTH}")
