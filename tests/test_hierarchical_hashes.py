"""Every hierarchical function gives bit for bit the results stored in
tests/data/hierarchical_hashes.json, at 1 and 8 threads. The hashes that
depend on the processor (centroid over cluster centres) are compared only on
the machine they were taken on."""
import pytest

import hash_tables
import hierarchical_hashes as hh


@pytest.fixture(scope="module")
def tables():
    return hash_tables.family_tables(hh)


def test_portable_results_are_unchanged(tables):
    hash_tables.check_portable(hh, tables)


def test_machine_dependent_results_are_unchanged_on_their_machine(tables):
    hash_tables.check_machine_dependent(hh, tables)
