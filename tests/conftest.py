import os
import signal
import subprocess
import sys
import textwrap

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


CTRL_C_SCRIPT = """
import os, signal, threading, time
import numpy as np, _vorq
{setup}
threading.Timer({delay}, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
began = time.monotonic()
try:
    # Repeated, so that the signal lands inside a call however fast one runs.
    while time.monotonic() - began < 30:
{call}
    print("finished", time.monotonic() - began, "-")
except {catch} as e:
    print("stopped", time.monotonic() - began, repr(str(e)).replace(" ", "_"))
print({after})
"""


class Stop:
    """What a Ctrl-C run saw: whether the long call stopped, how long after it
    began, the stopping exception's text, and the printed `after` value."""

    def __init__(self, out):
        first, rest = out.split("\n", 1)
        outcome, seconds, self.error = first.split(" ", 2)
        self.stopped, self.seconds, self.after = outcome == "stopped", float(seconds), rest.strip()

    def __repr__(self):
        return f"Stop(stopped={self.stopped}, seconds={self.seconds:.2f}, after={self.after!r})"


def ctrl_c(setup, call, after="True", delay=1.0, catch="KeyboardInterrupt", **env):
    """Runs `call` (repeatedly) after `setup` in a fresh interpreter that sends
    itself SIGINT `delay` seconds after the first call began, then prints the
    expression `after`, which should show that the next call works."""
    script = CTRL_C_SCRIPT.format(setup=textwrap.dedent(setup), delay=delay, catch=catch,
                                  call=textwrap.indent(textwrap.dedent(call).strip(), " " * 8),
                                  after=after)
    return Stop(run_python(script, **env))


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
