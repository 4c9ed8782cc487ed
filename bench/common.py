"""Shared helpers of the benchmarks: timing, peers at our thread count, and
the table every script prints (case, ours, peer, ratio)."""
import contextlib
import gc
import os
import subprocess
import sys
import time

import _vorq

try:
    from threadpoolctl import threadpool_limits
except ImportError:  # the peer then runs with its own default
    threadpool_limits = None


def threads():
    return _vorq.get_parallelism()


@contextlib.contextmanager
def peer_threads():
    """Limits the peer's native pools to our pool size."""
    if threadpool_limits is None:
        yield
        return
    with threadpool_limits(limits=threads()):
        yield


def best_time(fn, repeat=3):
    """The best of `repeat` runs, in seconds, and the last result."""
    best, result = float("inf"), None
    for _ in range(repeat):
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    return best, result


class Table:
    def __init__(self, title):
        self.title = title
        self.rows = []

    def add(self, case, ours, peer, peer_name=""):
        self.rows.append((case, ours, peer, peer_name))

    def print(self):
        print(f"\n{self.title} ({threads()} threads)")
        print(f"{'case':<48} {'ours [s]':>10} {'peer [s]':>10} {'ratio':>7}  peer")
        for case, ours, peer, name in self.rows:
            print(f"{case:<48} {ours:>10.4f} {peer:>10.4f} {peer / ours:>7.2f}  {name}")
        print("ratio = peer time / our time (above 1: we are faster)")


def timed(fn):
    """(seconds, result) of one call."""
    start = time.perf_counter()
    out = fn()
    return time.perf_counter() - start, out


def _status_kib(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def _reset_peak():
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def measure(fn, repeat):
    """(best seconds, peak MiB added by one call, result of the last call);
    the peak is NaN where the kernel does not let us reset it."""
    best, peak, result = float("inf"), float("nan"), None
    for _ in range(repeat):
        result = None
        gc.collect()
        can_peak = _reset_peak()
        before = _status_kib("VmRSS")
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
        if can_peak:
            peak = (_status_kib("VmHWM") - before) / 1024.0
    return best, peak, result


def ratio_table(width, digits):
    """Prints the header of a case / ours / peer / ratio table and returns
    the function that prints one row (ratio = peer time / ours)."""
    header = f"{'case':<{width}} {'ours s':>8} {'peer s':>8} {'ratio':>6}  peer"
    print(header)
    print("-" * len(header))

    def line(case, t_o, t_p, peer):
        print(f"{case:<{width}} {t_o:8.{digits}f} {t_p:8.{digits}f} {t_p / t_o:6.2f}  {peer}",
              flush=True)
    return line


# One statement timed in a fresh process that imports the module of the build
# folder `path` (best of `repeat`, at `threads` threads): two builds run the
# same case side by side. With `digest`, an expression of the last run's
# result (hashlib is imported), it returns (time, the digest's text) too.
def time_in_process(path, setup, stmt, repeat, threads=1, digest=None):
    code = ("import hashlib, time, numpy as np, _vorq as v\n" + setup +
            f"best = 1e9\nfor _ in range({repeat}):\n"
            f"    t0 = time.perf_counter(); {stmt}; best = min(best, time.perf_counter() - t0)\n"
            + (f"print({digest})\n" if digest else "") + "print(best)\n")
    env = dict(os.environ, PYTHONPATH=path, OMP_NUM_THREADS=str(threads))
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)
    if out.returncode != 0:
        raise RuntimeError(out.stderr.strip().splitlines()[-1])
    lines = out.stdout.strip().splitlines()
    return (float(lines[-1]), lines[-2]) if digest else float(lines[-1])
