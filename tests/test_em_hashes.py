"""Every mixture-EM and spherical k-means function gives bit for bit the
results stored in tests/data/em_hashes.json, at 1, 3 and 8 threads. The EM
hashes (they go through the C library's exp and log) are compared only on
the machine they were taken on."""
import json

import pytest

import em_hashes as eh
from test_kmeans_hashes import mismatches


@pytest.fixture(scope="module")
def tables():
    return eh.split(eh.tables_by_thread_count())


def stored():
    return json.loads(eh.STORE.read_text())


def test_portable_results_are_unchanged(tables):
    assert mismatches(stored()["portable"], tables[0]) == []


def test_machine_dependent_results_are_unchanged_on_their_machine(tables):
    saved = stored()["machine"]
    if saved["of"] != eh.kh.machine():
        pytest.skip(f"hashes taken on {saved['of']}")
    assert mismatches(saved["hashes"], tables[1]) == []
