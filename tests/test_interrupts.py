"""Ctrl-C, other Python threads and interpreter exit, across the families.

Each case runs in a fresh interpreter: it sends itself SIGINT a second into a
call sized to run for several seconds, expects KeyboardInterrupt within one
more second, then checks that the next call works."""
import textwrap

import pytest

from conftest import ctrl_c, run_python

KMEANS_DATA = "x = np.random.default_rng(0).random((60_000, 64))"
KMEANS_PARAMS = "p = _vorq.KMeansParams(400, max_iter=10**6, tol=0.0, seed=1)"
SMALL = "_vorq.lloyd_f64(x[:50], _vorq.KMeansParams(2, init='first'))[2] >= 1"

KMEANS = {
    "lloyd": "", "lloyd_blas": "", "lloyd_naive": "", "macqueen": "", "hartigan_wong": "",
    "hartigan_wong_quick": "", "hamerly": "", "simp_hamerly": "", "shallot": "", "elkan": "",
    "simp_elkan": "", "exponion": "", "kmedians": "", "kgmedians": ", 1.0, 0.0",
    "kgeometric": ", 5", "kgeometric_sh": ", 5",
}

# name: (set-up, the long call, a short call that must then work)
CASES = {
    **{f"{name}_f64": (f"{KMEANS_DATA}\n{KMEANS_PARAMS}", f"_vorq.{name}_f64(x, p{extra})", SMALL)
       for name, extra in KMEANS.items()},
    "kmeans++ seeding": (
        "x = np.random.default_rng(0).random((400_000, 16))",
        "_vorq.lloyd_f64(x, _vorq.KMeansParams(4000, max_iter=1, init='kmeans++'))",
        "_vorq.lloyd_f64(x[:50], _vorq.KMeansParams(3, init='kmeans++'))[2] >= 1"),
    "pairwise square": (
        "x = np.random.default_rng(0).random((8_000, 3_000)).astype(np.float32)",
        "_vorq._compute_pairwise_distances_f32(x, 'canberra')",
        "_vorq._compute_pairwise_distances_f32(x[:3], 'canberra').shape == (3, 3)"),
    "pairwise condensed": (
        "x = np.random.default_rng(0).random((8_000, 3_000))",
        "_vorq._compute_pairwise_distances_condensed_f64(x, 'canberra')",
        "_vorq._compute_pairwise_distances_condensed_f64(x[:3], 'canberra').shape == (3,)"),
    "cover tree build": (
        "x = np.random.default_rng(0).random((3_000_000, 24))",
        "_vorq.build_cover_tree_f64(x)",
        "_vorq.build_cover_tree_f64(x[:10]) is not None"),
    "vp tree build": (
        "x = np.random.default_rng(0).random((2_000, 200_000)).astype(np.float32)",
        "_vorq.build_vp_tree_f32(x, 'canberra')",
        "_vorq.build_vp_tree_f32(x[:10]) is not None"),
    "kd tree build": (
        "x = np.random.default_rng(0).random((20_000_000, 3)).astype(np.float32)",
        "_vorq.build_kd_tree_f32(x)",
        "_vorq.build_kd_tree_f32(x[:10]) is not None"),
}

@pytest.mark.parametrize("case", list(CASES))
def test_ctrl_c_stops_a_long_call_within_a_second(case):
    setup, call, check = CASES[case]
    run = ctrl_c(setup, call, check)
    assert run.stopped, f"{case} ran to its end in {run.seconds:.1f} s"
    assert run.seconds < 2.0 and run.after == "True"


def test_a_concurrent_call_whose_caller_saw_no_interrupt_returns_its_result():
    out = run_python(f"""
        import os, signal, threading, time
        import numpy as np, _vorq
        {KMEANS_DATA}
        {KMEANS_PARAMS}
        small = _vorq.KMeansParams(50, max_iter=10**6, tol=0.0, seed=1)
        expected = _vorq.lloyd_f64(x[:20_000], small)
        got = {{}}
        def other():
            got["result"] = _vorq.lloyd_f64(x[:20_000], small)
        t = threading.Thread(target=other)
        t.start()
        threading.Timer(0.3, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
        try:
            _vorq.lloyd_f64(x, p)
        except KeyboardInterrupt:
            print("interrupted")
        t.join()
        print(all(np.array_equal(a, b) for a, b in zip(got["result"][:3], expected[:3])))
    """).split()
    assert out == ["interrupted", "True"]


def test_a_call_keeps_computing_while_another_thread_holds_the_lock():
    # The main thread keeps the interpreter lock for a whole second (a huge
    # switch interval); the call's worker must not need it meanwhile.
    out = run_python(f"""
        import sys, threading, time
        import numpy as np, _vorq
        {KMEANS_DATA}
        {KMEANS_PARAMS}
        t = threading.Thread(target=lambda: _vorq.elkan_f64(x, p))
        t.start()
        time.sleep(0.3)
        sys.setswitchinterval(100.0)
        cpu, wall = time.process_time(), time.perf_counter()
        while time.perf_counter() - wall < 1.0:
            pass
        cpu, wall = time.process_time() - cpu, time.perf_counter() - wall
        sys.setswitchinterval(0.005)
        print(cpu / wall)
        t.join()
    """, OMP_NUM_THREADS=1)
    # One thread spins, the worker computes: about two CPUs' worth.
    assert float(out) > 1.6


@pytest.mark.parametrize("call", [
    "_vorq.lloyd_f64(x, p)",
    "_vorq._compute_pairwise_distances_f64(x[:20_000], 'canberra')",
])
def test_a_daemon_thread_inside_a_call_does_not_abort_the_exit(call):
    code = textwrap.dedent(f"""
        import sys, threading, time
        import numpy as np, _vorq
        {KMEANS_DATA}
        {KMEANS_PARAMS}
        threading.Thread(target=lambda: {call}, daemon=True).start()
        time.sleep(0.5)
        sys.exit(3)
    """)
    import subprocess
    import sys
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.returncode == 3, out.stderr
    assert "terminate" not in out.stderr
