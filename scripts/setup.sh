#!/usr/bin/env bash
# Installs what building and testing need, and only what is missing:
# Debian packages (as root), then a virtual environment with the Python tools.
set -euo pipefail
cd "$(dirname "$0")/.."
VENV=${VENV:-.venv}

need_apt=()
have_pkg() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
command -v g++ >/dev/null 2>&1 || need_apt+=(g++)
command -v make >/dev/null 2>&1 || need_apt+=(make)
command -v python3 >/dev/null 2>&1 || need_apt+=(python3)
if command -v python3 >/dev/null 2>&1; then
  python3 -c 'import venv, ensurepip' >/dev/null 2>&1 || need_apt+=(python3-venv)
  inc=$(python3 -c 'import sysconfig; print(sysconfig.get_paths()["include"])')
  [ -f "$inc/Python.h" ] || need_apt+=(python3-dev)
else
  need_apt+=(python3-venv python3-dev)
fi
have_pkg libopenblas-dev || need_apt+=(libopenblas-dev)
# The OpenMP build of OpenBLAS, which the module links (see CMakeLists.txt);
# it installs beside the default build and leaves the system default alone.
have_pkg libopenblas-openmp-dev || need_apt+=(libopenblas-openmp-dev)
have_pkg libgtest-dev || need_apt+=(libgtest-dev)
if [ ${#need_apt[@]} -gt 0 ]; then
  echo "setup: installing ${need_apt[*]}"
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: need root to install Debian packages: ${need_apt[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${need_apt[@]}"
fi

if [ ! -x "$VENV/bin/python" ]; then
  echo "setup: creating $VENV"
  python3 -m venv "$VENV"
fi
PY="$VENV/bin/python"
# The peers whose own figures the README and docs/ quote are pinned at the
# releases those figures were measured with (tests/peer_versions.txt).
pin() { grep -E "^$1==" tests/peer_versions.txt; }
pinned() { "$PY" -c "import importlib.metadata as m, sys; sys.exit(m.version('$1') != '${2#*==}')" >/dev/null 2>&1; }
if ! "$PY" -c 'import numpy, scipy, sklearn, pytest, threadpoolctl, scikit_build_core, cmake, ninja, fastcluster' >/dev/null 2>&1 ||
   ! pinned scikit-learn "$(pin scikit-learn)"; then
  echo "setup: installing Python packages into $VENV"
  "$PY" -m pip install -q --upgrade pip
  "$PY" -m pip install -q numpy scipy "$(pin scikit-learn)" pytest threadpoolctl scikit-build-core cmake ninja fastcluster
fi
# scikit-learn-extra (the k-medoids peer of tests and benchmarks): its wheels
# are built against NumPy 1, so it is compiled here against the venv's NumPy.
# Optional: the tests that use it skip when it does not import.
if ! "$PY" -c 'from sklearn_extra.cluster import KMedoids' >/dev/null 2>&1; then
  echo "setup: building scikit-learn-extra against the installed NumPy"
  "$PY" -m pip install -q cython wheel setuptools || true
  "$PY" -m pip install -q --force-reinstall --no-deps --no-build-isolation \
    --no-binary scikit-learn-extra scikit-learn-extra ||
    echo "setup: scikit-learn-extra did not build; its comparisons will be skipped" >&2
fi
# PyOD (the peer of the outlier tests and benchmarks). Optional: the tests
# that use it skip when it does not import.
if ! pinned pyod "$(pin pyod)"; then
  "$PY" -m pip install -q "$(pin pyod)" || echo "setup: PyOD did not install; its comparisons will be skipped" >&2
fi
# pykdtree (a kd-tree peer of the search benchmark). Optional: the benchmark
# leaves its rows out when it does not import.
if ! "$PY" -c 'import pykdtree' >/dev/null 2>&1; then
  "$PY" -m pip install -q pykdtree || echo "setup: pykdtree did not install; its benchmark rows will be left out" >&2
fi
# faiss (a k-means peer of the Lloyd benchmark). Optional likewise.
if ! "$PY" -c 'import faiss' >/dev/null 2>&1; then
  "$PY" -m pip install -q faiss-cpu || echo "setup: faiss did not install; its benchmark rows will be left out" >&2
fi
