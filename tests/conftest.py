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
