"""Every mixture-EM and spherical k-means function gives bit for bit the
results stored in tests/data/em_hashes.json, at 1, 3 and 8 threads. The EM
hashes (they go through the C library's exp and log) are compared only on
the machine they were taken on."""
import pytest

import hash_tables
import em_hashes as eh


@pytest.fixture(scope="module")
def tables():
    return hash_tables.family_tables(eh)


def test_portable_results_are_unchanged(tables):
    hash_tables.check_portable(eh, tables)


def test_machine_dependent_results_are_unchanged_on_their_machine(tables):
    hash_tables.check_machine_dependent(eh, tables)
