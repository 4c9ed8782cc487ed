"""Every function of the hashed families gives bit for bit the results stored
in tests/data/<family>_hashes.json, at each of the family's thread counts
(tests/<family>_hashes.py says which cases and why). The hashes that depend
on the machine (the BLAS product, LAPACK, the C library's exp, log and pow,
the processor-dispatched distance) are compared per group against the
stored table whose deciding factors agree with this machine's; a group with
no such table is skipped, naming its cases and the factors."""
import functools
import importlib

import pytest

import hash_tables

FAMILIES = ("kmeans", "em", "outlier", "hierarchical", "evaluation")
MODULES = {name: importlib.import_module(f"{name}_hashes") for name in FAMILIES}


@functools.cache
def tables(name):
    """One run per thread count of each family, shared by its tests."""
    return hash_tables.family_tables(MODULES[name])


@pytest.mark.parametrize("name", FAMILIES)
def test_portable_results_are_unchanged(name):
    hash_tables.check_portable(MODULES[name], tables(name))


@pytest.mark.parametrize("name, group", [(name, group) for name in FAMILIES
                                         for group in MODULES[name].GROUPS])
def test_machine_dependent_results_are_unchanged_where_their_factors_agree(name, group):
    hash_tables.check_machine_dependent(MODULES[name], tables(name), group)
