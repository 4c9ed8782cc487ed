"""Ctrl-C, other Python threads and interpreter exit, across the families.

Each case runs in a fresh interpreter: it gets SIGINT early in a call that
runs for seconds, expects KeyboardInterrupt well before the call would have
ended on its own, then checks that the next call works. The latencies
themselves are printed by bench/bench_interrupts.py."""
import textwrap

import pytest

from conftest import REFERENCE_CLOCK_SECONDS, REFERENCE_SECONDS, ctrl_c, run_python

KMEANS_DATA = "x = np.random.default_rng(0).random((60_000, 64))"
KMEANS_SIZED = "x = np.random.default_rng(0).random((60_000 * scale, 64))"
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
    **{f"{name}_f64": (f"{KMEANS_SIZED}\n{KMEANS_PARAMS}", f"_vorq.{name}_f64(x, p{extra})", SMALL)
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
        "x = np.random.default_rng(0).random((3_000_000 * scale, 24))",
        "_vorq.build_cover_tree_f64(x)",
        "_vorq.build_cover_tree_f64(x[:10]) is not None"),
    "vp tree build": (
        "x = np.random.default_rng(0).random((3_000 * scale, 200_000), dtype=np.float32)",
        "_vorq.build_vp_tree_f32(x, 'canberra')",
        "_vorq.build_vp_tree_f32(x[:10]) is not None"),
    "kd tree build": (
        "x = np.random.default_rng(0).random((20_000_000 * scale, 3), dtype=np.float32)",
        "_vorq.build_kd_tree_f32(x)",
        "_vorq.build_kd_tree_f32(x[:10]) is not None"),
}

# The opening of the spherical Elkan and Hamerly forms (max_iter=1: the call
# is that alone): the half-angle table between every two centres, the bound
# rows, then the first assignment. Every row repeats one of 8 directions, so
# each point meets its own direction within the first centres and the table
# rules out the rest; the table, k^2 d / 2 products, is then most of the call.
OPENING = ("g = np.random.default_rng(0).standard_normal((8, 2048 * scale)); g /= np.linalg.norm(g, axis=1)[:, None]\n"
           "x = g[np.arange(3000) % 8]\n"
           "p = _vorq.KMeansParams(3000, max_iter=1, init='first')")
OPENING_FORMS = {"dense_f64": "x", "sparse_f32": "sp.csr_matrix(x.astype(np.float32))"}


@pytest.mark.parametrize("form", list(OPENING_FORMS))
@pytest.mark.parametrize("body", ["spherical_elkan", "spherical_hamerly"])
def test_ctrl_c_stops_the_opening_of_a_spherical_pruning_body(body, form):
    name = f"{body}_{form.replace('dense_', '')}"
    setup = f"import scipy.sparse as sp\n{OPENING}\nx = {OPENING_FORMS[form]}"
    run = ctrl_c(setup, f"_vorq.{name}(x, p)", f"_vorq.{name}(x[:16], _vorq.KMeansParams(2, init='first'))[2] >= 1")
    assert run.prompt, f"{name}: {run}"
    assert run.after == "True"


@pytest.mark.parametrize("case", list(CASES))
def test_ctrl_c_stops_a_long_call_promptly(case):
    setup, call, check = CASES[case]
    run = ctrl_c(setup, call, check)
    assert run.prompt, f"{case}: {run}"
    assert run.after == "True"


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


# A thread loops a small call while the main thread's long call of the same
# family is interrupted; `check(sent)` says whether every small call returned
# the result it returns alone, one of them running when the signal came.
CONCURRENT = """
import threading
{data}
def small():
    return {small}
def same(a, b):
    if isinstance(a, np.ndarray):
        return np.array_equal(a, b, equal_nan=True)
    if isinstance(a, (tuple, list)):
        return len(a) == len(b) and all(map(same, a, b))
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    if hasattr(a, "to_scipy_linkage"):
        return same(a.to_scipy_linkage(), b.to_scipy_linkage())
    return a == b or a != a and b != b
expected, spans, failures, done = small(), [], [], threading.Event()
# Each span runs from the end of the call before (a busy machine may hold
# the thread between two calls for longer than a call): a signal that lands
# there is pending when the next call starts, which must not see it either.
def loop():
    began = time.monotonic()
    while not done.is_set():
        try:
            out = small()
        except BaseException as e:
            failures.append(repr(e))
            continue
        spans.append((began, time.monotonic()))
        began = spans[-1][1]
        if not same(out, expected):
            failures.append("another result")
threading.Thread(target=loop).start()
def check(sent):
    done.set()
    while threading.active_count() > 1:
        time.sleep(0.01)
    return failures or any(a < sent < b for a, b in spans)
"""

VP = "_vorq.build_vp_tree_f64"
EM_ARGS = '0.0, 0, {}, False, 0.0, False, -1e9, 0.0, "", 1'
CONCURRENT_CASES = {
    "local_outlier_factor": (
        f"x = np.random.default_rng(0).random((20_000, 16)); ix = {VP}(x)",
        '_vorq.local_outlier_factor_f64(x, 20, "euclidean", index=ix)',
        f"y = np.random.default_rng(1).random((2_000, 6)); iy = {VP}(y)",
        '_vorq.local_outlier_factor_f64(y, 10, "euclidean", index=iy)'),
    "k_nearest_neighbors_outlier": (
        f"x = np.random.default_rng(0).random((20_000, 16)); ix = {VP}(x)",
        '_vorq.k_nearest_neighbors_outlier_f64(x, 20, "euclidean", index=ix)',
        f"y = np.random.default_rng(1).random((2_000, 6)); iy = {VP}(y)",
        '_vorq.k_nearest_neighbors_outlier_f64(y, 10, "euclidean", index=iy)'),
    "dbscan": (
        f"x = np.random.default_rng(0).random((60_000, 2)); ix = {VP}(x)",
        '_vorq.dbscan_f64(x, 10.0, 5, "euclidean", index=ix)',
        f"y = np.random.default_rng(1).random((20_000, 2)); iy = {VP}(y)",
        '_vorq.dbscan_f64(y, 0.05, 5, "euclidean", index=iy)'),
    "hdbscan_prim": (
        "x = np.random.default_rng(0).random((80_000, 8))",
        '_vorq.hdbscan_prim_f64(x, 5, "euclidean")',
        "y = np.random.default_rng(1).random((3_000, 6))",
        '_vorq.hdbscan_prim_f64(y, 5, "euclidean")'),
    "diagonal_em": (
        "x = np.random.default_rng(0).normal(size=(200_000, 20))",
        f"_vorq.diagonal_em_f64(x, 40, {EM_ARGS.format(10**6)})",
        "y = np.random.default_rng(1).normal(size=(5_000, 6))",
        f"_vorq.diagonal_em_f64(y, 3, {EM_ARGS.format(100)})"),
}


@pytest.mark.parametrize("family", list(CONCURRENT_CASES))
def test_ctrl_c_stops_only_the_call_whose_caller_received_it(family):
    data, call, small_data, small_call = CONCURRENT_CASES[family]
    setup = f"{data}\n" + CONCURRENT.format(data=small_data, small=small_call)
    run = ctrl_c(setup, call, "check(sent)", delay=0.5, OMP_NUM_THREADS=4)
    assert run.prompt, run
    assert run.after == "True", run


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
        cpu, own, wall = time.process_time(), time.thread_time(), time.perf_counter()
        while time.perf_counter() - wall < 1.0:
            pass
        cpu, own = time.process_time() - cpu, time.thread_time() - own
        sys.setswitchinterval(0.005)
        print((cpu - own) / own)
        t.join()
    """, OMP_NUM_THREADS=1)
    # One thread spins, the worker computes: the worker gets about as much
    # processor time as the spinning thread, however busy the machine is.
    assert float(out) > 0.5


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


# The judge itself. LAPACK's eigenvalue solver never looks at the signal: a
# KeyboardInterrupt comes only once it has run to its end, however early the
# signal, so the judge must never call its stop prompt. A symmetric matrix
# of rows `n`, the solver pinned to one thread.
EIGENVALUES = ("rng = np.random.default_rng(0); a = rng.random(({n}, {n})); a = a + a.T",
               "np.linalg.eigvalsh(a)")


@pytest.mark.parametrize("rows, delay, verdict", [
    (1_500, 5.0, "unable to judge"),  # over before the signal
    (1_500, 0.1, "unable to judge"),  # the signal inside it, but too short to tell a stop from its end
    ("int(2_400 * scale ** (1 / 3))", 0.4, "late"),  # grown until it runs long enough to judge
], ids=["below the delay", "short", "sized"])
def test_the_judge_never_calls_a_call_that_ignores_the_signal_prompt(rows, delay, verdict):
    setup, call = EIGENVALUES
    run = ctrl_c(setup.format(n=rows), call, delay=delay, OPENBLAS_NUM_THREADS=1)
    assert run.verdict.startswith(verdict), run
    if verdict == "late":
        assert run.stopped and run.prompt is False, run
    else:
        with pytest.raises(pytest.fail.Exception, match="^unable to judge"):
            run.prompt


def test_the_judge_never_calls_a_call_that_ignores_the_signal_prompt_at_any_point():
    # The several-points form: the call left to run to its end, then one
    # judged run per share of it, each late.
    setup, call = EIGENVALUES
    runs = ctrl_c(setup.format(n="int(2_400 * scale ** (1 / 3))"), call, points=(0.1, 0.45),
                  OPENBLAS_NUM_THREADS=1)
    assert len(runs) == 2, runs
    for run in runs:
        assert run.verdict == "late" and run.stopped and run.prompt is False, run


def test_the_judge_calls_a_call_that_honours_the_signal_prompt():
    # Repeated solves of a small matrix: Python reads the signal between them.
    setup, call = EIGENVALUES
    run = ctrl_c(setup.format(n=100), "while True:\n    " + call, OPENBLAS_NUM_THREADS=1)
    assert run.prompt, run


def test_the_judge_calls_a_call_that_ends_early_once_unable_to_judge():
    # Long the first time, short after: the run left alone lasts, the judged
    # one is over before the signal.
    setup = EIGENVALUES[0].format(n="int(2_400 * scale ** (1 / 3))") + "\nlong = [False, True]"
    call = "np.linalg.eigvalsh(a) if long.pop() else None"
    with pytest.raises(pytest.fail.Exception, match="^unable to judge: the call ended .* before the signal"):
        ctrl_c(setup, call, OPENBLAS_NUM_THREADS=1).prompt


def test_the_judge_lets_a_call_on_many_threads_run_long_by_the_clock_too():
    # On 4 threads 3 processor seconds pass in under one by the clock, and a
    # third of that is less than a prompt stop can take on a busy machine:
    # the call left alone runs on until it has lasted long by both.
    run = ctrl_c(f"{KMEANS_SIZED}\n{KMEANS_PARAMS}", "_vorq.lloyd_f64(x, p)", SMALL, OMP_NUM_THREADS=4)
    assert run.reference[0] >= REFERENCE_CLOCK_SECONDS and run.reference[1] >= REFERENCE_SECONDS, run
    assert run.prompt, run


def test_the_judge_stretches_the_clock_of_a_run_that_was_held_before_the_signal():
    # The judged call first sleeps through more than half of what the call
    # left alone lasted by the clock, as a starved process would: its clock
    # is judged against the reference stretched as much, at once.
    setup = EIGENVALUES[0].format(n=100) + "\nspans = []"
    call = """
        began = time.monotonic()
        try:
            if len(spans) == 1:
                time.sleep(0.6 * spans[0])
            while True:
                np.linalg.eigvalsh(a)
        finally:
            spans.append(time.monotonic() - began)
    """
    run = ctrl_c(setup, call, OPENBLAS_NUM_THREADS=1)
    assert run.sent[0] - run.began[0] > run.reference[0] / 2, run
    assert run.tries == 1 and run.prompt, run


def test_the_judge_takes_the_reference_from_later_calls_when_they_run_shorter():
    # Processor time burnt in Python (the signal is read between steps): the
    # first call 4 s, the second 3.2 s, every later one 1.3 s, as the first
    # calls of a process can cost more than the rest. The reference is the
    # shorter of the first two, and the judged run whose signal (at 0.45 of
    # 3.2 s) never comes before its call ends lowers it and is made again.
    setup = """
        calls = []
        def burn(seconds):
            t = time.process_time()
            while time.process_time() - t < seconds:
                pass
    """
    call = "calls.append(1)\nburn((4.0, 3.2)[len(calls) - 1] if len(calls) <= 2 else 1.3)"
    runs = ctrl_c(setup, call, "len(calls)", points=(0.1, 0.45))
    # Processor time is read in clock ticks (a hundredth of a second), and
    # the burn's own clock and the process's may part by a tick or two.
    assert 3.15 <= runs[0].reference[1] < 3.6, runs[0]
    assert runs[0].tries == 1 and runs[0].prompt, runs[0]
    assert runs[1].tries == 2 and runs[1].reference[1] < 1.6 and runs[1].prompt, runs[1]


# The poll trace behind the growth test of the phases' table, on busy work
# of the testing extension (its own copy of the runtime): a stretch without
# a stop test is seen wherever it runs, and stop tests every millisecond cut
# it to about that.
TRACED_SPIN = """
import ctypes, _vorq_testing as t
trace = ctypes.PyDLL(t.__file__)
trace.vorq_poll_trace_end.restype = ctypes.c_uint64
gaps = []
for poll in (False, True):
    trace.vorq_poll_trace_begin()
    t.busy_spin(0.3, PLACE, poll)
    gaps.append(trace.vorq_poll_trace_end() / 1e9)
print(*gaps)
"""


@pytest.mark.parametrize("place", ["worker", "pool", "held"])
def test_the_poll_trace_sees_a_stretch_without_a_stop_test_wherever_it_runs(place):
    unpolled, polled = map(float, run_python(TRACED_SPIN.replace("PLACE", repr(place)), OMP_NUM_THREADS=2).split())
    assert unpolled >= 0.3
    assert polled < 0.03
