import os
import subprocess
import sys
import textwrap

import pytest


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
