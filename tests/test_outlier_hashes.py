"""Every outlier detector and intrinsic-dimensionality function gives bit
for bit the results stored in tests/data/outlier_hashes.json, over a VP tree
and a kd tree, at 1, 3 and 8 threads. The hashes that depend on the machine
(the C library's exp, log and pow, the BLAS product) are compared only on
the machine they were taken on."""
import pytest

import hash_tables
import outlier_hashes as oh


@pytest.fixture(scope="module")
def tables():
    return hash_tables.family_tables(oh)


def test_portable_results_are_unchanged(tables):
    hash_tables.check_portable(oh, tables)


def test_machine_dependent_results_are_unchanged_on_their_machine(tables):
    hash_tables.check_machine_dependent(oh, tables)
