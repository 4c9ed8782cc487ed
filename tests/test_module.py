"""The module object: registration order, function forms, get_parallelism."""
import pathlib
import posixpath
import re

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


SRC = pathlib.Path(__file__).parent.parent / "src"
# Kept by the scan: string literals (a "//" or "/*" inside one is no
# comment); dropped: comments, each a space as the preprocessor takes it, so
# that "#/* */include" is a directive; a backslash-newline splices lines.
TOKENS = re.compile(r'"(?:\\.|[^"\\\n])*"|/\*.*?\*/|//[^\n]*', re.S)
DIRECTIVE = re.compile(r"^[ \t\f\v]*(?:#|%:)[ \t\f\v]*(?:include_next|include|import)\b[ \t\f\v]*(.*)$", re.M)


def includes(text):
    """(delimiter, name) of every include directive in a source text, in
    every form the preprocessor takes (indented, "# include", "%:include",
    a comment or a spliced line anywhere in it, angle brackets or quotes);
    ("", operand) for a computed include."""
    text = TOKENS.sub(lambda m: m.group() if m.group().startswith('"') else " ", text.replace("\\\n", ""))
    found = []
    for operand in DIRECTIVE.findall(text):
        m = re.match(r'<([^>\n]*)>|"([^"\n]*)"', operand)
        found.append(("<", m.group(1)) if m and m.group(1) is not None else ('"', m.group(2)) if m else
                     ("", operand.strip()))
    return found


def layering_faults(folder, text):
    # core is the bottom layer and math builds on it: a header of math that
    # core reached for would make the two one tangle again. The library
    # itself never sees the interpreter, and names every header it reads.
    above = {p.name for p in SRC.iterdir() if p.is_dir()} - {"core"}
    wrong = []
    for delimiter, name in includes(text):
        path = posixpath.normpath(name) if name else ""
        if not delimiter or posixpath.basename(path) == "Python.h":
            wrong.append(f"{delimiter}{name}")
        elif folder == "core" and (path.split("/")[0] in above if delimiter == "<" else not path.startswith("core/")):
            wrong.append(f"{delimiter}{name}")
    return wrong


def test_the_library_layers_include_one_way():
    wrong = {}
    for path in sorted(SRC.rglob("*.[ch]pp")):
        if faults := layering_faults(path.relative_to(SRC).parts[0], path.read_text()):
            wrong[str(path.relative_to(SRC))] = faults
    assert wrong == {}


@pytest.mark.parametrize("line", [
    '#include "math/sqdist.hpp"', "#include <math/sqdist.hpp>", '  #include "math/sqdist.hpp"',
    '\t#  include "math/sqdist.hpp"', '# include <math/sqdist.hpp>', '%:include "math/sqdist.hpp"',
    '#/* a note */include "math/sqdist.hpp"', '#\\\ninclude "math/sqdist.hpp"', '#include \\\n<math/sqdist.hpp>',
    '#include "core/../math/sqdist.hpp"', "#include_next <math/sqdist.hpp>", '#import "math/sqdist.hpp"', "#include VORQ_HEADER",
    "#include <Python.h>",
])
def test_the_layering_scan_reads_every_include_form(line):
    # The header reached for from core, as the preprocessor would read it,
    # beside lines it must let through.
    text = f'// #include "math/a.hpp"\n#include <vector>\n/* #include "math/b.hpp" */\n{line}\n#include "core/simd.hpp"\n'
    assert len(layering_faults("core", text)) == 1
    assert layering_faults("core", text.replace(line, "")) == []
