"""Every outlier detector and intrinsic-dimensionality function gives bit
for bit the results stored in tests/data/outlier_hashes.json, over a VP tree
and a kd tree, at 1, 3 and 8 threads. The hashes that depend on the machine
(the C library's exp, log and pow, the BLAS product) are compared only on
the machine they were taken on."""
import json

import pytest

import outlier_hashes as oh
from test_kmeans_hashes import mismatches


@pytest.fixture(scope="module")
def tables():
    return oh.split(oh.tables_by_thread_count())


def stored():
    return json.loads(oh.STORE.read_text())


def test_portable_results_are_unchanged(tables):
    assert mismatches(stored()["portable"], tables[0]) == []


def test_machine_dependent_results_are_unchanged_on_their_machine(tables):
    saved = stored()["machine"]
    if saved["of"] != oh.kh.machine():
        pytest.skip(f"hashes taken on {saved['of']}")
    assert mismatches(saved["hashes"], tables[1]) == []
