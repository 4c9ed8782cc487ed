"""Every k-means function gives bit for bit the results stored in
tests/data/kmeans_hashes.json, at 1, 3 and 8 threads. The hashes that
depend on the machine (the BLAS product, the C library's pow) are compared
only on the machine they were taken on."""
import json

import pytest

import kmeans_hashes as kh


@pytest.fixture(scope="module")
def tables():
    return kh.split(kh.tables_by_thread_count())


def stored():
    return json.loads(kh.STORE.read_text())


def mismatches(expected, got):
    return sorted(f"{t} threads: {key}" for t in expected for key in expected[t]
                  if got.get(t, {}).get(key) != expected[t][key])


def test_portable_results_are_unchanged(tables):
    assert mismatches(stored()["portable"], tables[0]) == []


def test_machine_dependent_results_are_unchanged_on_their_machine(tables):
    saved = stored()["machine"]
    if saved["of"] != kh.machine():
        pytest.skip(f"hashes taken on {saved['of']}")
    assert mismatches(saved["hashes"], tables[1]) == []
