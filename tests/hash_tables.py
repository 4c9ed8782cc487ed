"""The machinery of the result-hash tables (tests/*_hashes.py): run a
family's hash script once per thread count, part the hashes that depend on
the machine from the portable ones, store them, and compare against the
stored tables. A family's script prints its table of this process as the
last line of standard output, as JSON.

A machine-dependent hash is keyed by what decides its bits, not by the
processor's name: its group (GROUPS below) names the factors of the machine
it goes through, and the store keeps one table per kind of machine, each
described by the values of those factors alone. A case is compared against
the table whose factors agree with this machine's, whichever processor took
it; a case with no such table is skipped, naming the cases and the factors
no table holds. A table also lists the processors that took it ("taken on"),
which decides nothing.

A case the run makes but its table lacks fails the check like a changed
one: it would otherwise never be compared. A failure shows each case's
inputs.

A family's module (tests/<family>_hashes.py) defines STORE (its JSON file),
THREADS, `table()` (this process's hashes), GROUPS (the machine-dependent
groups it has) and `machine_dependent(key)` (the key's group, None for a
portable key), and ends with `hash_tables.main(__file__)`; its test calls
`check_portable` and `check_machine_dependent` per group. Where a key holds
the number of a row of the family's table of cases, the module also defines
`inputs(key)`, the call behind the key written out; other keys name their
inputs themselves."""
import json
import os
import pathlib
import platform
import subprocess
import sys

import pytest

# What decides the bits of a machine-dependent hash, by what it goes through.
GROUPS = {
    # The distance kernel the module dispatches to at run time.
    "kernel": ("kernel",),
    # The C library's exp, log and pow.
    "libm": ("libc",),
    # OpenBLAS's product: its kernels are chosen per processor core.
    "blas": ("blas", "blas core"),
    # LAPACK through OpenBLAS (its factorisations' blocking and kernels are
    # the core's), then the C library's functions over the result.
    "lapack": ("blas", "blas core", "libc"),
}
# Replaces factors of this machine (JSON, e.g. '{"blas core": "Zen"}'): shows
# what a check would compare and skip on another kind of machine.
OVERRIDE = "VORQ_HASH_MACHINE"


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
    """The portable hashes, and per group those `machine_dependent(key)`
    puts in it: ({threads: {key: hash}}, {group: {threads: {key: hash}}})."""
    portable, local = {}, {}
    for t, hashes in tables.items():
        for key, h in hashes.items():
            group = machine_dependent(key)
            if group is not None and group not in GROUPS:
                raise ValueError(f"{key}: unknown group {group!r}; the groups are {sorted(GROUPS)}")
            target = portable if group is None else local.setdefault(group, {})
            target.setdefault(t, {})[key] = h
    return portable, local


def _cpu_flags():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("flags"):
                    return set(line.split(":", 1)[1].split())
    except OSError:
        pass
    return None


def kernel_path(flags):
    """The body the module's run-time check picks for its dispatched
    distance kernels: the 256-bit one with FMA when the processor has AVX and
    FMA and the system saves their registers (Linux lists avx only then),
    else the baseline one. Its AVX-512 nearest-centre body and its AVX-only
    bodies give the bits of the ones they replace, so they decide nothing."""
    if flags is None:
        return "unknown"
    return "avx+fma" if {"avx", "fma"} <= flags else "baseline"


def processor():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def machine():
    """The factors of this machine that decide machine-dependent bits: the
    dispatched kernel path, the OpenBLAS the module links (version, and the
    core it dispatched to) and the C library."""
    from threadpoolctl import threadpool_info

    import _vorq  # noqa: F401  (loads the BLAS it links)
    # NumPy's own bundled BLAS (under site-packages) is not the one we link.
    linked = [i for i in threadpool_info()
              if i.get("user_api") == "blas" and "site-packages" not in i.get("filepath", "")]
    here = {
        "kernel": kernel_path(_cpu_flags()),
        "blas": ", ".join(sorted(f"{i.get('internal_api')} {i.get('version')}" for i in linked)) or "none",
        "blas core": ", ".join(sorted(str(i.get("architecture")) for i in linked)) or "none",
        "libc": " ".join(platform.libc_ver()) or "unknown",
    }
    if os.environ.get(OVERRIDE):
        here.update(json.loads(os.environ[OVERRIDE]))
    return here


def kind(group, here):
    """The description a table of `group` taken on this machine carries."""
    return {f: here[f] for f in GROUPS[group]}


def described_kind(of):
    return ", ".join(f"{f} {v}" for f, v in sorted(of.items()))


def table_of(tables, of):
    """The stored table whose factors are exactly `of`, or None."""
    return next((t for t in tables if t["of"] == of), None)


def agrees(of, here):
    return all(here.get(f) == v for f, v in of.items())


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


# A failure lists at most this many cases of each kind, a skip this many.
LISTED = 100
NAMED = 10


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
                     f"store it with `{write_command(family)}` (it adds and changes only this "
                     f"machine's entries).")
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
    portable hashes and the machine-dependent ones by group."""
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
    store = json.loads(family.STORE.read_text())
    kinds = {tuple(sorted(GROUPS[g])) for g in family.GROUPS}
    strays = [t["of"] for t in store["machine"] if tuple(sorted(t["of"])) not in kinds]
    if strays:
        pytest.fail(f"{family.STORE.name} holds tables of factors that no group of the family has "
                    f"(never compared): {strays}", pytrace=False)
    return store


def check_portable(family, tables):
    compare(family, "portable", stored(family)["portable"], tables[0])


def check_machine_dependent(family, tables, group):
    """Compares the group's hashes against the stored table of this kind of
    machine; without one, skips naming the cases and the missing kind."""
    got = tables[1].get(group, {})
    if not got:
        pytest.fail(f"{pathlib.Path(family.__file__).stem} makes no case of group {group!r}",
                    pytrace=False)
    saved = stored(family)["machine"]
    of = kind(group, machine())
    table = table_of(saved, of)
    if table is None:
        cases = sorted({key for hashes in got.values() for key in hashes})
        named = ", ".join(cases[:NAMED]) + (f", ... and {len(cases) - NAMED} more" if len(cases) > NAMED
                                            else "")
        others = "; ".join(described_kind(t["of"]) for t in saved
                           if sorted(t["of"]) == sorted(of)) or "none"
        pytest.skip(f"{pathlib.Path(family.__file__).stem}, {group}: no stored hash for "
                    f"{described_kind(of)} (stored for: {others}): {len(cases)} cases: {named}")
    compare(family, f"{group} ({described_kind(of)})", table["hashes"], got)


def merged(store, portable, local, here, taken_on):
    """The store with this run's hashes written in: the portable part and the
    tables of this machine's kinds get the added and changed entries and lose
    the ones no longer made; other kinds' tables stay as they are. Returns
    (the new store, [lines saying what changed])."""
    store = json.loads(json.dumps(store or {"portable": {}, "machine": []}))
    changes = []

    def update(target, made, label):
        changed, unstored, gone = differences(target, made)
        for title, group in (("added", unstored), ("changed", changed), ("removed", gone)):
            for key, threads in group.items():
                changes.append(f"{label}: {title} {key} (threads {', '.join(threads)})")
                for t in threads:
                    if title == "removed":
                        del target[t][key]
                    else:
                        target.setdefault(t, {})[key] = made[t][key]
        for t in [t for t, hashes in target.items() if not hashes]:
            del target[t]
        return bool(changed or unstored)

    update(store["portable"], portable, "portable")
    tables = store["machine"]
    for group in sorted(local):
        of = kind(group, here)
        table = table_of(tables, of)
        if table is None:
            table = {"of": of, "taken on": [], "hashes": {}}
            tables.append(table)
        if update(table["hashes"], local[group], f"{group} ({described_kind(of)})") \
                and taken_on not in table["taken on"]:
            table["taken on"].append(taken_on)
    # This machine's tables of factors no group made anything under now.
    made_kinds = [kind(g, here) for g in local]
    for table in tables:
        if agrees(table["of"], here) and table["of"] not in made_kinds:
            update(table["hashes"], {}, f"({described_kind(table['of'])})")
    store["machine"] = [t for t in tables if t["hashes"]]
    return store, changes


def dumps(store):
    return json.dumps(store, indent=1, sort_keys=True) + "\n"


def write(family, tables):
    """Writes this run's added and changed hashes into the store (see
    `merged`), printing each change; leaves the file alone if none."""
    old = json.loads(family.STORE.read_text()) if family.STORE.exists() else None
    new, changes = merged(old, *split(tables, family.machine_dependent), machine(), processor())
    name = pathlib.Path(family.__file__).stem
    for line in changes:
        print(f"{name}: {line}")
    if old is None or dumps(new) != dumps(old):
        family.STORE.write_text(dumps(new))
        print(f"{name}: {len(changes)} changes written to {family.STORE}")
    else:
        print(f"{name}: {family.STORE.name} unchanged")


def main(path):
    """A family script run as a program: with --write it stores the tables
    of every thread count, otherwise it prints this process's table."""
    family = sys.modules["__main__"]
    if "--write" in sys.argv:
        if os.environ.get(OVERRIDE):
            sys.exit(f"{OVERRIDE} is set: this machine's hashes would be stored under factors not its "
                     f"own")
        write(family, tables_by_thread_count(pathlib.Path(path).resolve(), family.THREADS))
    else:
        print("\n" + json.dumps(family.table()))
