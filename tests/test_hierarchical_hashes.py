"""Every hierarchical function gives bit for bit the results stored in
tests/data/hierarchical_hashes.json, at 1 and 8 threads. The hashes that
depend on the processor (centroid over cluster centres) are compared only on
the machine they were taken on."""
import json

import pytest

import hash_tables
import hierarchical_hashes as hh


@pytest.fixture(scope="module")
def tables():
    return hash_tables.split(hh.tables(), hh.machine_dependent)


def test_portable_results_are_unchanged(tables):
    stored = json.loads(hh.STORE.read_text())["portable"]
    assert hash_tables.mismatches(stored, tables[0]) == []


def test_machine_dependent_results_are_unchanged_on_their_machine(tables):
    saved = json.loads(hh.STORE.read_text())["machine"]
    if saved["of"] != hash_tables.machine():
        pytest.skip(f"hashes taken on {saved['of']}")
    assert hash_tables.mismatches(saved["hashes"], tables[1]) == []
