"""The machinery of the result-hash tables (tests/*_hashes.py): run a
family's hash script once per thread count, part the hashes that depend on
the machine from the portable ones, store them, and compare against the
stored table. A family's script prints its table of this process as the
last line of standard output, as JSON.

A case the table makes but the store lacks fails the check like a changed
one: it would otherwise never be compared. A failure shows each case's
inputs.

A family's module (tests/<family>_hashes.py) defines STORE (its JSON file),
THREADS, `table()` (this process's hashes) and `machine_dependent(key)`, and
ends with `hash_tables.main(__file__)`; its test calls `check_portable` and
`check_machine_dependent`. Where a key holds the number of a row of the
family's table of cases, the module also defines `inputs(key)`, the call
behind the key written out; other keys name their inputs themselves."""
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


def differences(expected, got):
    """The cases whose hash differs from the stored one, those with no stored
    hash (never checked until stored) and those stored but no longer made,
    each as {key: [thread counts]}."""
    changed, unstored, gone = {}, {}, {}
    for t in sorted(set(expected) | set(got), key=int):
        stored, made = expected.get(t, {}), got.get(t, {})
        for key in sorted(set(stored) | set(made)):
            if key not in stored:
                unstored.setdefault(key, []).append(t)
            elif key not in made:
                gone.setdefault(key, []).append(t)
            elif made[key] != stored[key]:
                changed.setdefault(key, []).append(t)
    return changed, unstored, gone


def described(inputs, key):
    try:
        return inputs(key)
    except Exception as e:  # noqa: BLE001  (the failure it explains must still be shown)
        return f"(inputs not known: {type(e).__name__}: {e})"


# A failure lists at most this many cases of each kind.
LISTED = 100


def compare(family, which, expected, got):
    """Fails, naming each differing case with its thread counts and inputs."""
    changed, unstored, gone = differences(expected, got)
    if not (changed or unstored or gone):
        return
    lines = [f"{pathlib.Path(family.__file__).stem}, {which} hashes against {family.STORE.name}: "
             f"{len(changed)} cases differ, {len(unstored)} without a stored hash, "
             f"{len(gone)} stored but no longer made."]
    if unstored:
        lines.append(f"A case without a stored hash is never checked: once its results are right, "
                     f"store the tables with `{write_command(family)}` (every thread count; the "
                     f"machine-dependent hashes are then this machine's).")
    inputs = getattr(family, "inputs", None)
    for title, group in (("differ", changed), ("have no stored hash", unstored),
                         ("are stored but no longer made", gone)):
        if group:
            lines.append(f"-- {title}:")
        for key, threads in list(group.items())[:LISTED]:
            lines.append(f"  {key}  (threads {', '.join(threads)})")
            if inputs is not None and group is not gone:
                lines.append(f"      {described(inputs, key)}")
        if len(group) > LISTED:
            lines.append(f"  ... and {len(group) - LISTED} more")
    pytest.fail("\n".join(lines), pytrace=False)


def family_tables(family):
    """The family's tables at each of its thread counts, split into the
    portable hashes and the machine-dependent ones."""
    script = pathlib.Path(family.__file__).resolve()
    return split(tables_by_thread_count(script, family.THREADS), family.machine_dependent)


def write_command(family):
    script = pathlib.Path(family.__file__).resolve()
    try:
        return f"python {os.path.relpath(script)} --write"
    except ValueError:
        return f"python {script} --write"


def stored(family):
    if not family.STORE.exists():
        pytest.fail(f"{family.STORE} is missing: store the tables with `{write_command(family)}`",
                    pytrace=False)
    return json.loads(family.STORE.read_text())


def check_portable(family, tables):
    compare(family, "portable", stored(family)["portable"], tables[0])


def check_machine_dependent(family, tables):
    saved = stored(family)["machine"]
    if saved["of"] != machine():
        pytest.skip(f"hashes taken on {saved['of']}")
    compare(family, "machine-dependent", saved["hashes"], tables[1])


def main(path):
    """A family script run as a program: with --write it stores the tables
    of every thread count, otherwise it prints this process's table."""
    family = sys.modules["__main__"]
    if "--write" in sys.argv:
        write(family.STORE, tables_by_thread_count(pathlib.Path(path).resolve(), family.THREADS),
              family.machine_dependent)
    else:
        print("\n" + json.dumps(family.table()))
