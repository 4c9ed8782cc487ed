"""Every evaluation measure gives bit for bit the results stored in
tests/data/evaluation_hashes.json, at 1 and 8 threads. The hashes of the
measures that go through the C library's log, exp or pow are compared only
on the machine they were taken on."""
import pytest

import hash_tables
import evaluation_hashes as evh


@pytest.fixture(scope="module")
def tables():
    return hash_tables.family_tables(evh)


def test_portable_results_are_unchanged(tables):
    hash_tables.check_portable(evh, tables)


def test_machine_dependent_results_are_unchanged_on_their_machine(tables):
    hash_tables.check_machine_dependent(evh, tables)
