"""The machinery of the result-hash tables (tests/*_hashes.py): run a
family's hash script once per thread count, part the hashes that depend on
the machine from the portable ones, store them, and compare against the
stored table. A family's script prints its table of this process as the
last line of standard output, as JSON."""
import json
import os
import platform
import subprocess
import sys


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
