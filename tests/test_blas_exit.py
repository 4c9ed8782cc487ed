"""Interpreter exit while a daemon thread is inside a call that uses OpenBLAS
(its products or its LAPACK): the process ends with the script's own status,
with either threading build of the library."""
import glob
import os
import subprocess
import sys
import textwrap
import time

import pytest

SCRIPT = """
import os, sys, threading, time
import numpy as np, _vorq
x = np.random.default_rng(0).normal(size={shape})
{setup}
started = threading.Event()
def run():
    started.set()
    try:
        while True:
            {call}
    except BaseException as e:  # the call itself must not fail
        print(repr(e), file=sys.stderr, flush=True)
        os._exit(9)
threading.Thread(target=run, daemon=True).start()
started.wait()
time.sleep(0.3)
print(next(line.split()[-1] for line in open("/proc/self/maps") if "libopenblas" in line))
sys.exit(3)
"""

# (data shape, set-up, call): each call spends most of its time in BLAS or
# LAPACK routines.
CALLS = {
    "lloyd_blas": ((20_000, 64), "", "_vorq.lloyd_blas_f64(x, _vorq.KMeansParams("
                                     "64, max_iter=10**9, tol=0.0, seed=1, init='random'))"),
    "multivariate_em": ((200, 64), "", "_vorq.multivariate_em_f64("
                                       "x, 2, 0.0, 10**9, 10**9, False, 0.0, False, -1e9, 0.0, '', 1)"),
    "cop": ((2000, 40), "index = _vorq.build_kd_tree_f64(x)",
            "_vorq.correlation_outlier_probabilities_f64(x, 60, 0.1, 'chi2', 'euclidean', index=index)"),
}

# The library the module links (the OpenMP build), and the pthread build that
# the system resolves the same soname to, where it is installed.
BUILDS = {"linked": None}
BUILDS.update({"pthread": os.path.dirname(p)
               for p in glob.glob("/usr/lib/*/openblas-pthread/libopenblas.so.0")[:1]})

RUNS = 10


@pytest.mark.parametrize("build", BUILDS)
@pytest.mark.parametrize("name", CALLS)
def test_exit_while_a_daemon_thread_is_inside_openblas(name, build):
    shape, setup, call = CALLS[name]
    env = dict(os.environ, OMP_NUM_THREADS="2")
    if BUILDS[build]:
        env["LD_LIBRARY_PATH"] = BUILDS[build]
    code = textwrap.dedent(SCRIPT).format(shape=shape, setup=setup, call=call)
    # Side by side: a hang shows as the timeout, a crash as a signal status.
    runs = [subprocess.Popen([sys.executable, "-c", code], env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True) for _ in range(RUNS)]
    outcomes = []
    deadline = time.monotonic() + 300
    for p in runs:
        try:
            out, err = p.communicate(timeout=max(1.0, deadline - time.monotonic()))
            outcomes.append((p.returncode, out.strip(), err[-2000:]))
        except subprocess.TimeoutExpired:
            p.kill()
            p.communicate()
            outcomes.append(("hang", "", ""))
    assert all(o[0] == 3 for o in outcomes), outcomes
    if BUILDS[build]:
        assert all(os.path.dirname(o[1]) == BUILDS[build] for o in outcomes), outcomes
