"""The module object: registration order, function forms, get_parallelism."""
import pathlib

import pytest

import _vorq

MASTER = (pathlib.Path(__file__).parent / "data" / "registered_names.txt").read_text().split()


def test_master_table_shape():
    assert len(MASTER) == len(set(MASTER)) == 298
    assert MASTER[0] == "get_parallelism" and MASTER[-1] == "_medoid_silhouette_i32"


def test_all_is_an_in_order_subsequence_of_the_master_table():
    names = _vorq.__all__
    assert isinstance(names, list) and names[0] == "get_parallelism"
    assert len(names) == len(set(names))
    positions = [MASTER.index(n) for n in names]
    assert positions == sorted(positions)
    assert set(names) <= set(dir(_vorq))


def test_every_name_of_the_master_table_is_registered():
    assert _vorq.__all__ == MASTER


def test_module_doc_is_empty_not_absent():
    # The per-name help texts and the README explain the module; its own
    # docstring is the empty string, not None.
    assert _vorq.__doc__ == ""


def test_function_forms_and_signatures():
    for name in _vorq.__all__:
        obj = getattr(_vorq, name)
        if isinstance(obj, type):
            continue
        bound = name.startswith("_")
        assert (obj.__self__ is _vorq) == bound, name
        assert obj.__module__ == ("_vorq" if bound else None), name
        kmedoids = bound and not name.startswith("_compute_pairwise")
        assert obj.__name__ == (name[1:] if kmedoids else name), name
        assert obj.__text_signature__.startswith("("), name
    assert _vorq.get_parallelism.__text_signature__ == "()"


def test_get_parallelism():
    n = _vorq.get_parallelism()
    assert isinstance(n, int) and n >= 1
    with pytest.raises(TypeError):
        _vorq.get_parallelism(1)
    with pytest.raises(TypeError):
        _vorq.get_parallelism(k=1)


@pytest.mark.parametrize("threads", [1, 3])
def test_get_parallelism_follows_omp_num_threads(python_in_subprocess, threads):
    out = python_in_subprocess("import _vorq; print(_vorq.get_parallelism())",
                               OMP_NUM_THREADS=threads)
    assert int(out) == threads


def test_default_pool_is_the_cpu_count(python_in_subprocess):
    out = python_in_subprocess(
        "import os, _vorq; print(_vorq.get_parallelism(), len(os.sched_getaffinity(0)))",
        OMP_NUM_THREADS=None)
    pool, cpus = map(int, out.split())
    assert pool == cpus


def test_the_library_layers_include_one_way():
    # core is the bottom layer and math builds on it: a header of math that
    # core reached for would make the two one tangle again. The library
    # itself never sees the interpreter.
    src = pathlib.Path(__file__).parent.parent / "src"
    wrong = []
    for path in sorted(src.rglob("*.[ch]pp")):
        folder = path.relative_to(src).parts[0]
        for line in path.read_text().splitlines():
            if not line.startswith("#include"):
                continue
            if "Python.h" in line or (folder == "core" and '"core/' not in line and '"' in line):
                wrong.append(f"{path.relative_to(src)}: {line}")
    assert wrong == []
