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
    # The limit only catches a hang: on a busy machine a Ctrl-C run (a set-up
    # grown until its call lasts 3 s by the clock, then up to three judged
    # calls) can take several minutes.
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=full_env,
                         capture_output=True, text=True, timeout=1800)
    assert out.returncode == 0, out.stderr
    return out.stdout


@pytest.fixture
def python_in_subprocess():
    return run_python


# The processor time of a process, all its threads together, in seconds: a
# measure of work that a busy machine does not stretch. None off Linux.
CPU_SECONDS = """
def cpu_seconds(pid="self"):
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
"""

# How long the judge takes a call to run, (clock, processor) seconds: the
# reference, its clock stretched by as much as the judged run's clock ran
# slower per processor second up to the signal. A busier moment than the
# reference's stretches the clock but not the processor time, which is
# judged as measured.
CALL_LENGTH = """
def call_length(reference, began, sent):
    clock, cpu = reference
    if cpu is not None and began[1] is not None and sent[1] is not None and sent[1] > began[1]:
        clock = max(clock, cpu * (sent[0] - began[0]) / (sent[1] - began[1]))
    return clock, cpu
"""
exec(CALL_LENGTH)

# Another process sends the signal, as a terminal would: it arrives even while
# a call keeps the interpreter lock. From the "go" line that the caller writes
# as the call begins, it waits until the caller has used `after` seconds of
# processor time (of the clock where that cannot be read) and `clock`
# seconds have passed by the clock, or once a minute has passed, so that a
# busy machine delays the signal as much as the call. It gives up when the
# caller closes the pipe first, and prints the monotonic time and the
# caller's processor time at which it sent the signal, or None.
SIGINT_SENDER = "import os, select, signal, sys, time\n" + CPU_SECONDS + """
after, clock, pid = float(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3])
print("ready", flush=True)
os.read(0, 3)
began = (time.monotonic(), cpu_seconds(pid))
while not select.select([0], [], [], 0.002)[0]:
    sent = (time.monotonic(), cpu_seconds(pid))
    used = sent[0] - began[0] if began[1] is None else sent[1] - began[1]
    if (used >= after and sent[0] - began[0] >= clock) or sent[0] - began[0] >= 60:
        os.kill(pid, signal.SIGINT)
        print(sent)
        break
else:
    print(None)
"""

CTRL_C_SCRIPT = """
import os, signal, subprocess, sys, time
import numpy as np, _vorq
{cpu_seconds}
{call_length}
SETUP, CALL, AFTER, DELAY, POINTS = {setup!r}, {call!r}, {after!r}, {delay!r}, {points!r}
NEEDED, NEEDED_CLOCK, MEMORY_CAP = {needed!r}, {needed_clock!r}, {memory!r}
CODE = compile(CALL, "<call>", "exec")

def now():
    return (time.monotonic(), cpu_seconds())

def run_once(ns, after, clock=0.0):
    # The call once, with the signal sent `after` processor seconds and at
    # least `clock` seconds into it unless it ends first: (outcome, error,
    # began, ended, sent).
    sender = subprocess.Popen([sys.executable, "-c", {sender!r}, repr(after), repr(clock), str(os.getpid())],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    sender.stdout.readline()
    late, outcome, error = [], "stopped", None
    try:
        began = now()
        sender.stdin.write("go\\n")
        sender.stdin.flush()
        exec(CODE, ns)
        # From here on a signal is only recorded: it came too late to stop the call.
        signal.signal(signal.SIGINT, lambda *_: late.append(True))
        ended, outcome = now(), "returned"
    except KeyboardInterrupt as e:
        ended, error = now(), str(e)
    signal.signal(signal.SIGINT, lambda *_: late.append(True))
    sender.stdin.close()
    sent = eval(sender.stdout.read())
    sender.wait()
    wait = time.monotonic() + 5
    while outcome == "returned" and sent is not None and not late and time.monotonic() < wait:
        time.sleep(0.01)
    signal.signal(signal.SIGINT, signal.default_int_handler)
    return outcome, error, began, ended, sent

def unable(why, **seen):
    print(repr(dict(unable=why, **seen)))
    sys.exit(0)

def shorter(a, b):
    # The shorter of two lengths (clock, processor) of one uninterrupted call, each part alone.
    return tuple(None if x is None or y is None else min(x, y) for x, y in zip(a, b))

def judged(ns, delay, reference, share=None):
    # The judged call, with the signal `delay` processor seconds into it (or
    # `share` of the reference's processor time, where given). A busy moment
    # that starves the process before the signal can put it past the first
    # half of the reference by the clock, where the stop cannot be judged:
    # such a run is made again, twice at most. So is a run that ends before
    # its signal, which shows the call shorter than the reference: the
    # reference becomes that run's length.
    for tries in range(1, 4):
        if share is not None:
            delay = share * (reference[0] if reference[1] is None else reference[1])
        outcome, error, began, ended, sent = run_once(ns, delay)
        if share is not None and outcome == "returned" and (sent is None or ended[0] <= sent[0]):
            reference = shorter(reference, tuple(None if b is None else e - b for e, b in zip(ended, began)))
            continue
        if (sent is None or ended[0] <= sent[0] or sent[0] - began[0] <= call_length(reference, began, sent)[0] / 2
                or began[1] is None or sent[1] - began[1] > reference[1] / 2):
            break
    ns["sent"] = None if sent is None else sent[0]
    return dict(unable=None, scale=scale, reference=reference, outcome=outcome, error=error,
                began=began, ended=ended, sent=sent, tries=tries, after=str(eval(AFTER, ns)))

import resource
scale = 1

def cannot_grow():
    # Why the set-up cannot grow with `scale` within the cap, or None.
    if "scale" not in SETUP + CALL:
        return "the set-up does not grow with `scale`"
    if 2 * resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024 > MEMORY_CAP:
        return f"a larger set-up would pass {{MEMORY_CAP / 2**30:.1f}} GiB"
    return None

def give_up_unless_growing(own, needed):
    # One uninterrupted call ran `own` (clock/processor) seconds, too short
    # to judge a stop: the set-up must grow with `scale`, within the cap.
    why = cannot_grow()
    if why is not None:
        unable(f"one uninterrupted call ran {{own}} s (clock/processor) at scale {{scale}}, less than the "
               f"{{NEEDED_CLOCK:.1f}}/{{needed:.1f}} needed, and {{why}}", scale=scale)
if POINTS is not None:
    # Several points of one call: the set-up grows while one call left to
    # run to its end lasts less than NEEDED processor seconds or NEEDED_CLOCK
    # seconds by the clock; each point is then a share of its processor time.
    def uninterrupted(ns):
        began = now()
        exec(CODE, ns)
        ended = now()
        return (ended[0] - began[0], None if began[1] is None else ended[1] - began[1])

    def long_enough(reference):
        return reference[0] >= NEEDED_CLOCK and (reference[1] is None or reference[1] >= NEEDED)

    while True:
        ns = dict(np=np, _vorq=_vorq, os=os, sys=sys, time=time, scale=scale)
        exec(SETUP, ns)
        reference = uninterrupted(ns)
        # The first call of a process can cost twice what the next does (the
        # kernel gathers huge pages for its first large allocation): the
        # judged calls come later, so their reference is the shorter of two,
        # grown further where the second is short and the set-up can grow.
        if long_enough(reference):
            reference = shorter(reference, uninterrupted(ns))
            if long_enough(reference) or cannot_grow() is not None:
                break
        give_up_unless_growing("/".join("-" if e is None else f"{{e:.2f}}" for e in reference), NEEDED)
        del ns
        scale *= 2
    for point in POINTS:
        run = judged(ns, None, reference, share=point)
        reference = run["reference"]
        print(repr(run))
    sys.exit(0)

# The set-up, grown while one uninterrupted call ends in less than NEEDED
# processor seconds or NEEDED_CLOCK seconds by the clock: the call is left
# alone until then, and a signal sent after that tells only that it lasts
# at least so long.
while True:
    ns = dict(np=np, _vorq=_vorq, os=os, sys=sys, time=time, scale=scale)
    exec(SETUP, ns)
    delay = float(eval(str(DELAY), ns))
    needed = max(NEEDED, 4 * delay)
    outcome, _, began, ended, sent = run_once(ns, needed, NEEDED_CLOCK)
    if sent is not None and sent[0] < ended[0]:
        reference = (sent[0] - began[0], None if began[1] is None else sent[1] - began[1])
        break
    give_up_unless_growing("/".join("-" if e is None else f"{{e - b:.2f}}" for e, b in zip(ended, began)), needed)
    del ns
    scale *= 2

print(repr(judged(ns, delay, reference)))
"""

# One uninterrupted call must last at least this long, in processor seconds
# and by the clock alike, for a stop to be judged; a set-up that uses
# `scale` grows until it does. Processor time alone is not enough: a call on
# 4 threads uses 3 processor seconds in under one by the clock, and a
# prompt stop on a busy machine can take 0.3 s by the clock (the scheduler
# must run the signal's sender and the caller's thread), more than a share
# of what is left of so short a call.
REFERENCE_SECONDS = 3.0
REFERENCE_CLOCK_SECONDS = 3.0
# A set-up never grows past this much memory.
MEMORY_CAP = 8 * 2**30
# A prompt stop comes within this share of what was left of the call when
# the signal came, by the clock and by processor time alike. A call that
# ignores the signal takes all of it.
PROMPT_SHARE = 1 / 3


class Stop:
    """What a Ctrl-C run saw. `reference` is how long one uninterrupted call
    of the same set-up is known to last, (seconds, processor seconds), a lower
    bound; `began`, `sent` and `ended` are (monotonic time, processor time)
    of the interrupted call's start, the signal and its end, `latency` and
    `cpu_latency` the time from the signal to the end; `outcome` is
    "stopped" (KeyboardInterrupt) or "returned"; `after` is the printed
    `after` value; `tries` is how many judged runs were made (one that the
    machine held past the reference's first half before the signal is made
    again)."""

    def __init__(self, line):
        self.__dict__.update(dict(reference=None, outcome=None, error=None, began=None, ended=None, sent=None,
                                  tries=1, after=None))
        self.__dict__.update(eval(line))
        signalled = self.sent is not None and self.sent[0] < self.ended[0]
        self.stopped = self.outcome == "stopped" and signalled
        self.latency = self.ended[0] - self.sent[0] if signalled else None
        self.cpu_latency = self.ended[1] - self.sent[1] if signalled and self.sent[1] is not None else None
        self.verdict = self._judge()

    def _judge(self):
        if self.unable:
            return f"unable to judge: {self.unable}"
        if self.latency is None:
            return (f"unable to judge: the call ended {self.ended[0] - self.began[0]:.2f} s after it began, "
                    "before the signal")
        own = call_length(self.reference, self.began, self.sent)
        into = [s - b if s is not None and b is not None else None for s, b in zip(self.sent, self.began)]
        if into[0] > own[0] / 2 or (own[1] is not None and into[1] > own[1] / 2):
            return (f"unable to judge: the signal came {into[0]:.2f} s into a call known to last "
                    f"{own[0]:.2f} s, past its first half")
        if self.outcome != "stopped":
            return "late: the call returned its result after the signal"
        for k in range(2):
            if own[k] is not None and self.ended[k] - self.sent[k] > PROMPT_SHARE * (own[k] - into[k]):
                return "late"
        return "prompt"

    @property
    def prompt(self):
        """Stopped by KeyboardInterrupt soon after the signal, compared with how
        long the call would have run on alone: a busy machine slows both. Fails
        the test when the run cannot tell: the call ended before the signal,
        or is not known to outlast it by far."""
        if self.verdict.startswith("unable"):
            pytest.fail(f"{self.verdict}: {self!r}")
        return self.verdict == "prompt"

    def __repr__(self):
        def pair(p):
            return "-" if p is None else "/".join("-" if v is None else f"{v:.2f}" for v in p)
        gap = "-" if self.latency is None else pair([e - s if s is not None else None
                                                     for e, s in zip(self.ended, self.sent)])
        into = "-" if self.sent is None else pair([s - b if s is not None else None
                                                    for s, b in zip(self.sent, self.began)])
        return (f"Stop({self.verdict!r}, outcome={self.outcome}, scale={getattr(self, 'scale', '-')}, "
                f"reference={pair(self.reference)}, signal into the call={into}, latency={gap} "
                f"(seconds/processor seconds), tries={self.tries}, error={self.error!r}, after={self.after!r})")


def ctrl_c(setup, call, after="True", delay=0.4, points=None, memory=MEMORY_CAP, **env):
    """Runs `call` once after `setup` in a fresh interpreter that gets SIGINT
    once the call has used `delay` seconds of processor time, then prints the
    expression `after`, which should show that the next call works (it may
    read `sent`, the monotonic time at which the signal was sent). `delay`
    may also be an expression over what `setup` defined. Before that, one
    call is left to run alone for at least REFERENCE_SECONDS of processor
    time (and four times the delay) and REFERENCE_CLOCK_SECONDS by the clock:
    a set-up whose call ends sooner must size it by `scale` (1, 2, 4, ...),
    or the run cannot judge the stop.
    OMP_NUM_THREADS is 2 unless given. The result's `prompt` says whether the
    call stopped promptly.
    With `points` (shares such as 0.1, 0.25, 0.45), one call is first left to
    run to its end, grown by `scale` until it lasts as long as above; the
    same process then makes one judged run per point, the signal sent that
    share of the call's own processor time into it, so a phase anywhere in
    the call's first half is hit, and a list of results, one a point, is
    returned. `memory` bounds how large a set-up may grow."""
    env.setdefault("OMP_NUM_THREADS", 2)
    script = CTRL_C_SCRIPT.format(setup=textwrap.dedent(setup), call=textwrap.dedent(call).strip(), after=after,
                                  delay=delay, points=None if points is None else tuple(points),
                                  needed=REFERENCE_SECONDS, needed_clock=REFERENCE_CLOCK_SECONDS,
                                  memory=memory, sender=SIGINT_SENDER, cpu_seconds=CPU_SECONDS,
                                  call_length=CALL_LENGTH)
    stops = [Stop(line) for line in run_python(script, **env).splitlines() if line.strip()]
    return stops if points is not None else stops[0]


# The longest stretch of processor time that any thread of a call spent
# between two stop tests, through the trace the module keeps for tests. A
# phase that polls keeps that stretch the same however large the input; one
# that does not makes it grow with the input, wherever a signal would land.
POLL_GAP_SCRIPT = """
import ctypes, json, sys
import numpy as np
import _vorq
trace = ctypes.PyDLL(_vorq.__file__)
trace.vorq_poll_trace_end.restype = ctypes.c_uint64
call = compile(CALL, "<call>", "eval")
spaces = []
for scale in SCALES:
    ns = {"np": np, "_vorq": _vorq, "scale": scale}
    exec(compile(SETUP, "<set-up>", "exec"), ns)
    eval(call, ns)
    spaces.append(ns)
gaps = [[] for _ in SCALES]
# The sizes take turns, so that a busier moment of the machine stretches
# them alike. The result is kept until the trace ends: its release is not
# the call's.
for _ in range(RUNS):
    for ns, seen in zip(spaces, gaps):
        trace.vorq_poll_trace_begin()
        try:
            result = eval(call, ns)
        finally:
            seen.append(trace.vorq_poll_trace_end() / 1e9)
        result = None
print(json.dumps([min(g) for g in gaps]))
"""


def poll_gaps(setup, call, scales, runs=3, threads=2):
    """For each scale, the least over `runs` calls of the longest stretch
    (processor seconds) between two stop tests on any thread working for the
    call, in one fresh interpreter with `threads` threads; `scale` is a name
    of the set-up."""
    import json
    script = (POLL_GAP_SCRIPT.replace("SCALES", repr(tuple(scales))).replace("RUNS", str(runs))
              .replace("SETUP", repr(textwrap.dedent(setup))).replace("CALL", repr(call)))
    # Threads done with their share of a loop sleep at its end instead of
    # spinning: on a busy machine a spin while the other thread waits for a
    # processor is a stretch of processor time that is no work of the call.
    return json.loads(run_python(script, OMP_NUM_THREADS=threads, OMP_WAIT_POLICY="passive"))


COUNTING_SCRIPT = """
import threading, time
import numpy as np, _vorq
scale = 1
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
    parallel rows, where arc cosine is ill-conditioned), near duplicates
    (three directions, each row scaled by 0.5 to 2 and moved by noise of a
    few thousand units in the last place: angles near 0), near opposites
    (the same, each row negated or not: angles near pi too), rows on one ray
    (exact multiples of each other: angle 0 between rows that differ) and
    integers beside 2**52 to 2**55, where histogram intersection rounds to 0
    between rows that differ. Rows are made positive for chi and histogram
    intersection, which need it, and for arc cosine on blobs; hellinger takes
    the Gaussian rows as they are (negative values count as 0, so many rows
    share coordinates)."""
    rng = np.random.default_rng(seed)
    if kind == "near_duplicates":
        directions = np.abs(rng.standard_normal((3, 3)))
        noise = 3e-4 if dtype == np.float32 else 3e-9
        return (directions[rng.integers(0, 3, n)] * rng.uniform(0.5, 2, (n, 1))
                + noise * rng.standard_normal((n, 3))).astype(dtype)
    if kind == "near_opposites":  # near duplicates, each row negated or not: angles near pi
        directions = rng.standard_normal((3, 3))
        noise = 3e-4 if dtype == np.float32 else 3e-9
        sign = rng.choice([-1.0, 1.0], (n, 1))
        return (sign * directions[rng.integers(0, 3, n)] * rng.uniform(0.5, 2, (n, 1))
                + noise * rng.standard_normal((n, 3))).astype(dtype)
    if kind == "ray":
        return np.repeat(rng.integers(0, 9, (n, 1)) + 0.05, 2, axis=1).astype(dtype)
    if kind == "big_integers":
        x = rng.integers(0, 4, (n, 2)).astype(float)
        x[:, 0] += float(2 ** rng.integers(52, 56)) * (1 + rng.integers(0, 2, n))
        return x.astype(dtype)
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


# ---- data that single link and HDBSCAN join at +inf -----------------------------

def unconnectable_data(dtype, sweep=16):
    """(name, rows) of two columns that every single-link and HDBSCAN form
    joins partly at +inf: NaN rows, a lone pair that overflows the squares
    (1e30 in float32, 1e200 in float64), then a seeded sweep of small-integer
    grids (ties) in which each row may get a NaN, a coordinate that overflows
    or a +-inf."""
    big = 1e30 if dtype == np.float32 else 1e200
    cases = [("nan rows", np.array([[np.nan, 0], [np.nan, 0], [0, 0], [1, 0]])),
             ("overflowing", np.array([[big, 0], [0, 0], [big, 0], [big, 0], [big, 0], [big, 0],
                                       [0, 1]]))]
    rng = np.random.default_rng(20250301)
    for case in range(sweep):
        n = int(rng.integers(4, 16))
        x = rng.integers(0, 3, (n, 2)).astype(float)
        kind = rng.choice(4, n, p=[0.55, 0.15, 0.2, 0.1])
        column = rng.integers(0, 2, n)
        sign = rng.choice([-1.0, 1.0], n)
        rows = np.arange(n)
        x[rows[kind == 1], column[kind == 1]] = np.nan
        x[rows[kind == 2], column[kind == 2]] *= big * sign[kind == 2]
        x[rows[kind == 2], column[kind == 2]] += big * sign[kind == 2]
        x[rows[kind == 3], column[kind == 3]] = np.inf * sign[kind == 3]
        cases.append((f"sweep {case}", x))
    return [(name, x.astype(dtype)) for name, x in cases]


FAR_SHAPES = ("far_row", "far_row_overflow", "far_rows_one_column", "overflow")


def far_rows(shape, dtype, n=100, d=3, seed=20261216):
    """Normal rows and, in "far_row", one value so large that every other
    row's distance to its row rounds their spread away (1e20; float32 1e6),
    or in "far_row_overflow" past the Euclidean overflow (1e200; float32
    9.97e36, a fill value); in "far_rows_one_column", five such values in
    one column, two far out, two past the overflow and one between (so the
    far rows share subtrees of a tree); in "overflow", a tenth of the rows
    times 1e200 (float32 1e30), at +inf from every other row."""
    x = np.random.default_rng(seed).normal(size=(n, d))
    wide = dtype == np.float64
    if shape == "far_row":
        x[7, 1] = 1e20 if wide else 1e6
    elif shape == "far_row_overflow":
        x[7, 1] = 1e200 if wide else 9.97e36
    elif shape == "far_rows_one_column":
        x[[7, 31], 1] = 1e20 if wide else 1e6
        x[[12, 64], 1] = 1e200 if wide else 9.97e36
        x[50, 1] = -1e60 if wide else -1e15
    else:
        assert shape == "overflow"
        x[::10] *= 1e200 if wide else 1e30
    return x.astype(dtype)
