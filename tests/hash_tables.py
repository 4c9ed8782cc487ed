"""The machinery of the result-hash tables (tests/*_hashes.py): run a
family's hash script once per thread count, part the hashes that depend on
the machine from the portable ones, store them, and compare against the
stored table. A family's script prints its table of this process as the
last line of standard output, as JSON.

A family's module (tests/<family>_hashes.py) defines STORE (its JSON file),
THREADS, `table()` (this process's hashes) and `machine_dependent(key)`, and
ends with `hash_tables.main(__file__)`; its test calls `check_portable` and
`check_machine_dependent`."""
import json
import os
import pathlib
import platform
import subprocess
import sys

import pytest


def tables_by_thread_count(script, threads):
    tables = {}
    for t in threads:
        env = dict(os.environ, OMP_NUM_THREADS=str(t))
        out = subprocess.run([sys.executable, str(script)], env=env, capture_output=True, text=True,
                             timeout=900)
        assert out.returncode == 0, out.stderr
        tables[str(t)] = json.loads(out.stdout.splitlines()[-1])
    return tables


def split(tables, machine_dependent):
    """The portable hashes, and those `machine_dependent(key)` names."""
    portable, local = {}, {}
    for t, hashes in tables.items():
        for key, h in hashes.items():
            target = local if machine_dependent(key) else portable
            target.setdefault(t, {})[key] = h
    return portable, local


def machine():
    """What machine-dependent hashes depend on: the processor, the BLAS the
    module links and the C library."""
    from threadpoolctl import threadpool_info

    import _vorq  # noqa: F401  (loads the BLAS it links)
    cpu = ""
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    # NumPy's own bundled BLAS (under site-packages) is not the one we link.
    blas = sorted(f"{i.get('internal_api')} {i.get('version')}" for i in threadpool_info()
                  if i.get("user_api") == "blas" and "site-packages" not in i.get("filepath", ""))
    return {"cpu": cpu, "blas": blas, "libc": " ".join(platform.libc_ver())}


def write(store, tables, machine_dependent):
    portable, local = split(tables, machine_dependent)
    store.write_text(json.dumps({"portable": portable, "machine": {"of": machine(), "hashes": local}},
                                indent=1, sort_keys=True) + "\n")


def mismatches(expected, got):
    return sorted(f"{t} threads: {key}" for t in expected for key in expected[t]
                  if got.get(t, {}).get(key) != expected[t][key])


def family_tables(family):
    """The family's tables at each of its thread counts, split into the
    portable hashes and the machine-dependent ones."""
    script = pathlib.Path(family.__file__).resolve()
    return split(tables_by_thread_count(script, family.THREADS), family.machine_dependent)


def check_portable(family, tables):
    stored = json.loads(family.STORE.read_text())["portable"]
    assert mismatches(stored, tables[0]) == []


def check_machine_dependent(family, tables):
    saved = json.loads(family.STORE.read_text())["machine"]
    if saved["of"] != machine():
        pytest.skip(f"hashes taken on {saved['of']}")
    assert mismatches(saved["hashes"], tables[1]) == []


def main(path):
    """A family script run as a program: with --write it stores the tables
    of every thread count, otherwise it prints this process's table."""
    family = sys.modules["__main__"]
    if "--write" in sys.argv:
        write(family.STORE, tables_by_thread_count(pathlib.Path(path).resolve(), family.THREADS),
              family.machine_dependent)
    else:
        print("\n" + json.dumps(family.table()))
