"""Every function of the hashed families gives bit for bit the results stored
in tests/data/<family>_hashes.json, at each of the family's thread counts
(tests/<family>_hashes.py says which cases and why). The hashes that depend
on the machine (the BLAS product, the C library's exp, log and pow, the
processor-dispatched distance) are compared only on the machine they were
taken on."""
import importlib

import pytest

import hash_tables

FAMILIES = ("kmeans", "em", "outlier", "hierarchical", "evaluation")


@pytest.fixture(scope="module", params=FAMILIES)
def family(request):
    module = importlib.import_module(f"{request.param}_hashes")
    return module, hash_tables.family_tables(module)


def test_portable_results_are_unchanged(family):
    hash_tables.check_portable(*family)


def test_machine_dependent_results_are_unchanged_on_their_machine(family):
    hash_tables.check_machine_dependent(*family)
