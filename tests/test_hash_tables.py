"""The result-hash machinery over a made-up family and made-up machines: a
table is compared wherever its deciding factors agree with the machine's,
whichever processor took it; a group without one is skipped naming its
cases; --write touches only this kind's entries that differ."""
import json
import types

import pytest

import hash_tables

XEON = {"kernel": "avx+fma", "blas": "openblas 0.3.21", "blas core": "SkylakeX", "libc": "glibc 2.36"}
EPYC = dict(XEON, **{"blas core": "Zen"})


def group_of(key):
    return {"exp": "libm", "chol": "lapack"}.get(key.split("/")[0])


def family(tmp_path, store):
    path = tmp_path / "fake_hashes.json"
    path.write_text(hash_tables.dumps(store))
    return types.SimpleNamespace(
        __file__=str(tmp_path / "fake_hashes.py"), STORE=path, GROUPS=("libm", "lapack"),
        machine_dependent=group_of)


def stored():
    return {"portable": {"1": {"sum/0": "p0"}},
            "machine": [
                {"of": {"libc": "glibc 2.36"}, "taken on": ["Intel(R) Xeon(R) Processor"],
                 "hashes": {"1": {"exp/0": "e0", "exp/1": "e1"}}},
                {"of": {"blas": "openblas 0.3.21", "blas core": "SkylakeX", "libc": "glibc 2.36"},
                 "taken on": ["Intel(R) Xeon(R) Processor"], "hashes": {"1": {"chol/0": "c0"}}}]}


def run(exp=("e0", "e1"), chol="c0"):
    """A run's tables as `split` returns them."""
    return hash_tables.split({"1": {"sum/0": "p0", "exp/0": exp[0], "exp/1": exp[1], "chol/0": chol}},
                             group_of)


def test_another_kinds_table_is_compared_where_the_groups_factors_agree(tmp_path, monkeypatch):
    fam = family(tmp_path, stored())
    monkeypatch.setattr(hash_tables, "machine", lambda: EPYC)
    # The C library agrees: the Xeon's libm table is this machine's too.
    hash_tables.check_machine_dependent(fam, run(), "libm")
    with pytest.raises(pytest.fail.Exception, match=r"(?s)1 cases differ.*exp/1  \(threads 1\)"):
        hash_tables.check_machine_dependent(fam, run(exp=("e0", "x")), "libm")
    # No table of the Zen core: skipped, naming the factors and the cases.
    with pytest.raises(pytest.skip.Exception,
                       match=r"lapack: no stored hash for blas openblas 0\.3\.21, blas core Zen, libc "
                             r"glibc 2\.36 \(stored for: .*blas core SkylakeX.*\): 1 cases: chol/0$"):
        hash_tables.check_machine_dependent(fam, run(chol="anything"), "lapack")
    monkeypatch.setattr(hash_tables, "machine", lambda: XEON)
    with pytest.raises(pytest.fail.Exception, match=r"(?s)1 cases differ.*chol/0"):
        hash_tables.check_machine_dependent(fam, run(chol="c9"), "lapack")


def test_the_override_replaces_only_the_factors_it_names(monkeypatch):
    here = hash_tables.machine()
    monkeypatch.setenv(hash_tables.OVERRIDE, json.dumps({"blas core": "Zen"}))
    assert hash_tables.machine() == dict(here, **{"blas core": "Zen"})


def test_write_adds_and_changes_only_this_kinds_differing_entries():
    old = stored()
    # On the EPYC: its lapack table is new, the shared libm table gains a
    # changed entry, the Xeon's lapack table stays as it was.
    new, changes = hash_tables.merged(old, *run(exp=("e0", "z1"), chol="zc"), EPYC, "AMD EPYC")
    assert new["portable"] == old["portable"]
    libm, xeon, zen = new["machine"]
    assert xeon == old["machine"][1]
    assert libm["hashes"] == {"1": {"exp/0": "e0", "exp/1": "z1"}}
    assert libm["taken on"] == ["Intel(R) Xeon(R) Processor", "AMD EPYC"]
    assert zen == {"of": dict(hash_tables.kind("lapack", EPYC)), "taken on": ["AMD EPYC"],
                   "hashes": {"1": {"chol/0": "zc"}}}
    assert sorted(changes) == [
        "lapack (blas openblas 0.3.21, blas core Zen, libc glibc 2.36): added chol/0 (threads 1)",
        "libm (libc glibc 2.36): changed exp/1 (threads 1)"]
    # Nothing differs: nothing to write.
    again, changes = hash_tables.merged(new, *run(exp=("e0", "z1"), chol="zc"), EPYC, "AMD EPYC")
    assert again == new and changes == []


def test_write_drops_what_this_machine_no_longer_makes_from_its_own_tables_only():
    portable, local = hash_tables.split({"1": {"exp/0": "e0"}}, group_of)
    new, changes = hash_tables.merged(stored(), portable, local, EPYC, "AMD EPYC")
    assert new["portable"] == {}
    assert [t["hashes"] for t in new["machine"]] == [{"1": {"exp/0": "e0"}}, {"1": {"chol/0": "c0"}}]
    assert sorted(changes) == ["libm (libc glibc 2.36): removed exp/1 (threads 1)",
                               "portable: removed sum/0 (threads 1)"]
