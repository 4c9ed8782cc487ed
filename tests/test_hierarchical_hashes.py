"""Every hierarchical function gives bit for bit the results stored in
tests/data/hierarchical_hashes.json, at 1 and 8 threads. The hashes that
depend on the processor (centroid over cluster centres) are compared only on
the machine they were taken on."""
import json

import pytest

import hierarchical_hashes as hh


@pytest.fixture(scope="module")
def tables():
    return hh.split(hh.tables_by_thread_count())


def stored():
    return json.loads(hh.STORE.read_text())


def mismatches(expected, got):
    return sorted(f"{t} threads: {key}" for t in expected for key in expected[t]
                  if got.get(t, {}).get(key) != expected[t][key])


def test_portable_results_are_unchanged(tables):
    assert mismatches(stored()["portable"], tables[0]) == []


def test_machine_dependent_results_are_unchanged_on_their_machine(tables):
    saved = stored()["machine"]
    if saved["of"] != hh.machine():
        pytest.skip(f"hashes taken on {saved['of']}")
    assert mismatches(saved["hashes"], tables[1]) == []
