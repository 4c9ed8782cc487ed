"""The README describes the module as it is: its list of families matches
`_vorq.__all__`, every `_vorq.NAME` it mentions exists, and its usage
example and its worked examples run as written."""
import pathlib
import re
import textwrap

import numpy as np

import _vorq

README = (pathlib.Path(__file__).parent.parent / "README.md").read_text()


def section(start, end):
    return README[README.index(start):README.index(end, README.index(start))]


def families(names):
    return {re.sub(r"_[fi](32|64)$", "", n) for n in names}


def test_family_list_matches_the_registered_names():
    listed = set(re.findall(r"`([A-Za-z_]\w*)`",
                            section("What is available now:", "`help()` and `inspect.signature` show")))
    registered = families(_vorq.__all__)
    methods = {m for n in _vorq.__all__ if isinstance(getattr(_vorq, n), type)
               for m in dir(getattr(_vorq, n)) if not m.startswith("__")}
    assert registered - listed == set(), "registered but not in the README"
    assert listed - registered - methods - {"_f32", "_f64", "_i32", "_i64"} == set(), "in the README but not registered"


def test_every_module_attribute_named_exists():
    named = set(re.findall(r"_vorq\.([A-Za-z_]\w*)", README))
    assert named and {n for n in named if not hasattr(_vorq, n)} == set()


def test_usage_example_runs_as_written():
    using = section("## Using it", "What is available now:")
    blocks = re.findall(r"((?:^ {4}.*\n|^\n)+)", using, flags=re.M)
    code = [textwrap.dedent(b) for b in blocks if "import" in b]
    assert len(code) == 1
    namespace = {}
    exec(compile(code[0], "README.md", "exec"), namespace)
    assert namespace["ids"].shape == (10_000, 10)
    assert namespace["centers"].shape == (5, 8)


def test_worked_examples_run_in_order():
    guide = section("## Worked examples", "## Layout")
    blocks = re.findall(r"((?:^ {4}.*\n|^\n)+)", guide, flags=re.M)
    code = "\n".join(textwrap.dedent(b) for b in blocks if b.strip())
    namespace = {}
    exec(compile(code, "README.md", "exec"), namespace)
    ns = namespace
    n = len(ns["blobs"])
    assert ns["centers"].shape == (4, 20) and ns["soft"].shape == (n, 3)
    assert len(ns["covariances"]) == 3 and ns["covariances"][0].shape == (2, 2)
    assert ns["hdbscan_labels"].shape == (n,) and ns["hdbscan_labels"].max() >= 1
    np.testing.assert_array_equal(ns["back"], ns["ours"])
    from scipy.spatial.distance import pdist
    np.testing.assert_allclose(ns["scipy_order"], pdist(ns["sample"]))
    assert 0.0 <= ns["auroc"] <= 1.0 and ns["adjusted_rand"] > 0.5


def test_quick_start_runs_as_written():
    quick = section("## Quick start", "## Set-up")
    blocks = re.findall(r"((?:^ {4}.*\n|^\n)+)", quick, flags=re.M)
    code = [textwrap.dedent(b) for b in blocks if b.strip()]
    assert len(code) == 1
    namespace = {}
    exec(compile(code[0], "README.md", "exec"), namespace)
    ns = namespace
    # It clusters, searches and scores what it says: three clusters of 200
    # rows, the query rows are their own nearest neighbours.
    assert ns["centers"].shape == (3, 2) and sorted(np.bincount(ns["labels"])) == [200, 200, 200]
    np.testing.assert_array_equal(ns["ids"][:, 0], [0, 1, 2])
    assert set(ns["db_labels"]) == {-1, 0, 1, 2} and ns["scores"].shape == (600,)
    assert ns["meta"]["ascending"] is False


def test_hdbscan_row_order_example_holds():
    # The README's example of GLOSH scores decided by the order of rows
    # whose merges tie; copied from the text so that a change to either
    # shows.
    assert "scores rows 0 and 3 0.0, where the original order scores them 0.0576" in " ".join(README.split())
    x = np.array([[.77121936, 1.150088], [.73549421, 1.44796475], [5.00330857, 3.5769702],
                  [4.94261484, 5.48261705], [5.41518843, 4.39920874]])
    p = [3, 0, 1, 2, 4]
    permuted = _vorq.hdbscan_prim_f64(x[p], 5, "euclidean").extract_hdbscan(2, False)["glosh"][np.argsort(p)]
    original = _vorq.hdbscan_prim_f64(x, 5, "euclidean").extract_hdbscan(2, False)["glosh"]
    assert permuted[[0, 3]].tolist() == [0.0, 0.0]
    np.testing.assert_allclose(original[[0, 3]], 0.0576, atol=5e-5)
    np.testing.assert_array_equal(np.delete(permuted, [0, 3]), np.delete(original, [0, 3]))
