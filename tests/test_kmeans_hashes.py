"""Every k-means function gives bit for bit the results stored in
tests/data/kmeans_hashes.json, at 1, 3 and 8 threads. The hashes that
depend on the machine (the BLAS product, the C library's pow) are compared
only on the machine they were taken on."""
import pytest

import hash_tables
import kmeans_hashes as kh


@pytest.fixture(scope="module")
def tables():
    return hash_tables.family_tables(kh)


def test_portable_results_are_unchanged(tables):
    hash_tables.check_portable(kh, tables)


def test_machine_dependent_results_are_unchanged_on_their_machine(tables):
    hash_tables.check_machine_dependent(kh, tables)
