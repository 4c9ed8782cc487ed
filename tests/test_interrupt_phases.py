"""Ctrl-C in the phases that touch every row or every result: result lists
built with the interpreter lock held, copies and conversions of the input,
zero fills, extraction passes. Each row's call is interrupted at several
points of one call, so a phase without a poll shows wherever it lies."""
import pytest

from conftest import ctrl_c

# Shares of one call's own processor time at which the signal comes: the
# judge can tell a stop only in the call's first half.
POINTS = (0.1, 0.25, 0.45)
# A set-up grows only while twice its peak stays below this: the rows grow
# by a factor of 1.41, so none passes about 3 GiB and rows can run beside
# other tests.
MEMORY = int(4.5 * 2**30)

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
    # pass with the lock released (a sixth of the call), then a dict and two
    # arrays a node with it held.
    "hdbscan extract_simplified": (
        "x = np.random.default_rng(0).random((int(1_000_000 * scale ** 0.5), 2))\n"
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
    # copy is most of the call, the 120 distances the rest.
    "pairwise on non-contiguous rows": (
        "x = np.random.default_rng(0).random((int(17_000_000 * scale ** 0.5), 16), dtype=np.float32).T",
        "_vorq._compute_pairwise_distances_condensed_f32(x, 'euclidean')",
        "_vorq._compute_pairwise_distances_condensed_f32(x[:, :10], 'euclidean').shape == (120,)"),
}

# The phases that run in the library (zero fills, copies, seeding, extraction).
LIBRARY_PHASES = {
}

PHASES = {**BINDING_PHASES, **LIBRARY_PHASES}


@pytest.mark.parametrize("phase", list(PHASES))
def test_ctrl_c_stops_every_phase_of_a_call_promptly(phase):
    setup, call, check = PHASES[phase]
    runs = ctrl_c(setup, call, check, points=POINTS, memory=MEMORY)
    for point, run in zip(POINTS, runs):
        assert run.prompt, f"{phase}, signal at {point} of the call: {run}"
        assert run.after == "True", f"{phase}, signal at {point} of the call: {run}"
