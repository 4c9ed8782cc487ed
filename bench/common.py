"""Shared helpers of the benchmarks: timing, peers at our thread count, and
the table every script prints (case, ours, peer, ratio)."""
import contextlib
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
