import os
import signal
import subprocess
import sys
import textwrap

import numpy as np
import pytest

# A run started in the background by a shell without job control inherits
# SIGINT ignored, and so would every interpreter it starts: the Ctrl-C tests
# need the signal delivered.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)


def run_python(code, **env):
    """Runs `code` in a fresh interpreter with extra environment settings
    (None removes one) and returns its standard output."""
    full_env = dict(os.environ)
    for k, v in env.items():
        if v is None:
            full_env.pop(k, None)
        else:
            full_env[k] = str(v)
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=full_env,
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    return out.stdout


@pytest.fixture
def python_in_subprocess():
    return run_python


# Another process sends the signal, as a terminal would: it arrives even while
# a call keeps the interpreter lock. It prints the moment it sent it.
SIGINT_SENDER = ("import os, signal, sys, time; time.sleep(float(sys.argv[1])); "
                 "print(time.monotonic(), flush=True); os.kill(int(sys.argv[2]), signal.SIGINT)")

CTRL_C_SCRIPT = """
import os, signal, subprocess, sys, time
import numpy as np, _vorq
{setup}

def _send_sigint(after):
    return subprocess.Popen([sys.executable, "-c", {sender!r}, repr(after), str(os.getpid())],
                            stdout=subprocess.PIPE, text=True)

def _sent_at(sender):
    # When the sender signalled, or None if it had not yet (it never will).
    sender.kill()
    out = sender.communicate()[0].strip()
    return float(out) if out else None

sender = _send_sigint({delay})
began = time.monotonic()
earlier = [0.0]  # the run times of the calls that ended before the signal
outcome, error, latency, reference = "finished", "-", None, None
start = began
try:
    # Repeated, so that the signal lands inside a call however fast one runs.
    while time.monotonic() - began < 30:
        start = time.monotonic()
{call}
        earlier.append(time.monotonic() - start)
except {catch} as e:
    outcome, error = "stopped", repr(str(e)).replace(" ", "_")
stop = time.monotonic()
sent = _sent_at(sender)
if outcome == "stopped" and sent is not None:
    latency = max(0.0, stop - sent)
    if latency > max({floor}, max(earlier)):
        # The call once more, left alone until it has run twice the latency
        # past the point where the signal landed: a call that ends before
        # that may have ignored the signal and merely run to its end.
        cap = max(0.0, sent - start) + {factor} * latency
        ref_sender = _send_sigint(cap)
        try:
            try:
                ref_start = time.monotonic()
{ref_call}
                reference = (time.monotonic() - ref_start, cap)
            finally:
                if _sent_at(ref_sender) is not None:
                    time.sleep(0.5)  # a signal that raced the call's end arrives here
        except BaseException as e:
            if not isinstance(e, (KeyboardInterrupt, {catch})):
                raise
            reference = None  # still running after `cap` seconds
print(repr((outcome, stop - began, error, latency, reference)))
print({after})
"""

# A stop within this many seconds of the signal counts as prompt without
# further measurement; a later one is judged against the call's own run time.
PROMPT_SECONDS = 0.5
# How much longer than the latency the call must run on its own.
PROMPT_FACTOR = 2.0


class Stop:
    """What a Ctrl-C run saw: whether the long call stopped, how long after it
    began, the stopping exception's text, the printed `after` value, the
    latency from the signal to the stop and, for a slow stop whose call then
    ended on its own in a run without signal, that run's time and the time it
    had to last at least: (own, needed)."""

    def __init__(self, out):
        first, rest = out.split("\n", 1)
        outcome, self.seconds, self.error, self.latency, self.reference = eval(first)
        self.stopped, self.after = outcome == "stopped", rest.strip()

    @property
    def prompt(self):
        """Stopped, and soon after the signal compared with how long the call
        would have run on its own: a busy machine slows both alike."""
        if not self.stopped or self.latency is None:
            return False
        if self.reference is None:
            return True
        own, needed = self.reference
        return own >= needed

    def __repr__(self):
        latency = "-" if self.latency is None else f"{self.latency:.2f}"
        return (f"Stop(stopped={self.stopped}, seconds={self.seconds:.2f}, latency={latency}, "
                f"reference={self.reference}, after={self.after!r})")


def ctrl_c(setup, call, after="True", delay=1.0, catch="KeyboardInterrupt", **env):
    """Runs `call` (repeatedly) after `setup` in a fresh interpreter that gets
    SIGINT about `delay` seconds after the first call began, then prints the
    expression `after`, which should show that the next call works (it may
    read `sent`, the monotonic time at which the signal was sent). `delay`
    may also be an expression over what `setup` defined, for a wait known
    only once it ran. The result's `prompt` says whether the call stopped
    promptly."""
    call = textwrap.dedent(call).strip()
    script = CTRL_C_SCRIPT.format(setup=textwrap.dedent(setup), delay=delay, catch=catch,
                                  call=textwrap.indent(call, " " * 8),
                                  ref_call=textwrap.indent(call, " " * 16), after=after,
                                  sender=SIGINT_SENDER, floor=PROMPT_SECONDS, factor=PROMPT_FACTOR)
    return Stop(run_python(script, **env))


COUNTING_SCRIPT = """
import threading, time
import numpy as np, _vorq
{setup}
count, done = 0, False
def counter():
    global count
    while not done:
        count += 1
threading.Thread(target=counter, daemon=True).start()
time.sleep(0.1)
c, t = count, time.perf_counter()
time.sleep(0.5)
solo = (count - c) / (time.perf_counter() - t)
c, t = count, time.perf_counter()
{call}
during = (count - c) / (time.perf_counter() - t)
done = True
print(during / solo)
"""


def counting_thread_ratio(setup, call, enough=0.5, **env):
    """How fast a pure-Python thread counts while `call` runs on the main
    thread of a fresh interpreter, as a share of its rate just before: about
    0 while the call holds the interpreter lock, about 1 on an idle machine
    once it releases it, and down to about 1/2 on a busy one, where the
    scheduler gives the process's two busy threads one share. A second run
    is made when the first stays below `enough`, so one busy moment cannot
    decide; the better ratio is returned."""
    script = COUNTING_SCRIPT.format(setup=textwrap.dedent(setup), call=textwrap.dedent(call).strip())
    ratio = float(run_python(script, **env))
    return ratio if ratio >= enough else max(ratio, float(run_python(script, **env)))


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "exhausts_memory: asks for an allocation that cannot succeed")


def pytest_collection_modifyitems(config, items):
    # AddressSanitizer ends the process on an allocation it cannot satisfy
    # rather than failing it, so these run only in the plain build.
    if os.environ.get("VORQ_SANITIZED"):
        skip = pytest.mark.skip(reason="the sanitizer aborts instead of failing a huge allocation")
        for item in items:
            if item.get_closest_marker("exhausts_memory"):
                item.add_marker(skip)


# ---- data on which rounding tests the priority cursors' bounds ------------------

# The metrics a priority cursor orders points by (single link and HDBSCAN
# over an index accept exactly these).
CURSOR_METRICS = ("euclidean", "sqeuclidean", "manhattan", "chebyshev", "arccosine", "canberra",
                  "hellinger", "clark", "chi", "histogram_intersection")


def cursor_rounding_data(metric, kind, seed, n, dtype):
    """Two-column rows where a computed distance can fall a rounding error
    below the bound a cursor derives for it from other computed distances:
    Gaussian rows (the triangle inequality is often tight in two dimensions
    under manhattan and chebyshev), rows on one line through the origin
    (tight for every metric of a norm), two blobs, small integers (identical and
    parallel rows, where arc cosine is ill-conditioned). Rows are made
    positive for chi and histogram intersection, which need it, and for arc
    cosine on blobs; hellinger takes the Gaussian rows as they are (negative
    values count as 0, so many rows share coordinates)."""
    rng = np.random.default_rng(seed)
    if kind == "gauss":
        x = rng.standard_normal((n, 2))
    elif kind == "line":  # collinear rows: every triangle inequality is tight
        x = rng.standard_normal(n)[:, None] * rng.standard_normal(2)[None, :]
    elif kind == "blobs":
        x = np.array([[0.0, 0.0], [6.0, 3.0]])[rng.integers(0, 2, n)] + 0.5 * rng.standard_normal((n, 2))
    else:
        assert kind == "integers"
        x = rng.integers(1, 5, (n, 2)).astype(float)
    if metric in ("chi", "histogram_intersection") or (kind == "blobs" and metric == "arccosine"):
        x = np.abs(x) + 0.05
    return x.astype(dtype)
