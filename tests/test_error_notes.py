"""Rejected arrays keep their fixed error text and gain a note that says what
was expected and what was given; error texts quote user strings in full."""
import numpy as np
import pytest

import _vorq

X = np.arange(12, dtype=np.float64).reshape(6, 2)
X32 = X.astype(np.float32)
NDARRAY = "'ndarray' object is not an instance of 'ndarray'"
INIT = "init must be a string or a 2D numpy array"
INDEX = ("expected a SearchIndex built over the data: build one first, e.g. "
         "tree = _vorq.build_vp_tree_f64(x, \"euclidean\") (or build_cover_tree_*, build_kd_tree_*, "
         "build_linear_scan_* with precompute; the _f32 builders for float32 data), and pass index=tree")


def lloyd(data, init=None):
    return _vorq.lloyd_f64(data, _vorq.KMeansParams(2, init=init))


def knn(index, data, query):
    return index.knn(data, query, "euclidean", 1, False)


def radius(index, data, query):
    return index.radius_search(data, query, "euclidean", 1.0, False)


S64 = _vorq.build_linear_scan_f64(X)
KD32 = _vorq.build_kd_tree_f32(X32)
VP64 = _vorq.build_vp_tree_f64(X)

CASES = [
    # call, error type, text, note
    (lambda: lloyd(X32), TypeError, "argument 'data': " + NDARRAY,
     "expected a 2-D float64 array; got a float32 array: "
     "use the _f32 function or data.astype(np.float64)"),
    (lambda: _vorq.lloyd_f32(X, _vorq.KMeansParams(2)), TypeError, "argument 'data': " + NDARRAY,
     "expected a 2-D float32 array; got a float64 array: "
     "use the _f64 function or data.astype(np.float32)"),
    (lambda: lloyd(X.astype(np.int64)), TypeError, "argument 'data': " + NDARRAY,
     "expected a 2-D float64 array; got an int64 array: use data.astype(np.float64)"),
    (lambda: lloyd(X[:, 0]), TypeError, "argument 'data': " + NDARRAY,
     "expected a 2-D float64 array; got a 1-D float64 array of shape (6,)"),
    (lambda: lloyd(X[None]), TypeError, "argument 'data': " + NDARRAY,
     "expected a 2-D float64 array; got a 3-D float64 array of shape (1, 6, 2)"),
    (lambda: lloyd(X.tolist()), TypeError,
     "argument 'data': 'list' object is not an instance of 'ndarray'",
     "expected a 2-D float64 array; got a list: use np.asarray(data, dtype=np.float64)"),
    (lambda: lloyd(None), TypeError, "argument 'data': 'None' is not an instance of 'ndarray'",
     "expected a 2-D float64 array; got None"),
    (lambda: _vorq._compute_pairwise_distances_f64(X32, "cosine"), TypeError,
     "argument 'data': " + NDARRAY,
     "expected a 2-D float64 array; got a float32 array: "
     "use the _f32 function or data.astype(np.float64)"),
    # functions with one element type name the conversion alone
    (lambda: _vorq.outlier_auroc(X32[:, 0], np.zeros(6, np.uint8)), TypeError,
     "argument 'scores': " + NDARRAY,
     "expected a 1-D float64 array; got a float32 array: "
     "use scores.astype(np.float64); outlier_auroc has no _f32 form"),
    (lambda: _vorq.silhouette_score(X32, np.zeros(6, np.int64)), TypeError,
     "argument 'data': " + NDARRAY,
     "expected a 2-D float64 array; got a float32 array: "
     "use data.astype(np.float64); silhouette_score has no _f32 form"),
    (lambda: _vorq.cophenetic_corr(np.zeros((1, 4)), np.zeros((1, 4), np.float32)), TypeError,
     "argument 'linkage2': " + NDARRAY,
     "expected a 2-D float64 array; got a float32 array: "
     "use linkage2.astype(np.float64); cophenetic_corr has no _f32 form"),
    (lambda: _vorq.build_linear_scan_f64(X[0]), TypeError, NDARRAY,
     "argument 'data': expected a 2-D float64 array; got a 1-D float64 array of shape (2,)"),
    # init arrays
    (lambda: lloyd(X, X32[:2]), ValueError, INIT,
     "expected a method name ('random', 'first', 'kmeans++', 'kgeometric++') or a "
     "(k, d) = (2, 2) float64 array; got a float32 array: use init.astype(np.float64)"),
    (lambda: lloyd(X, X[:2].tolist()), ValueError, INIT,
     "expected a method name ('random', 'first', 'kmeans++', 'kgeometric++') or a "
     "(k, d) = (2, 2) float64 array; got a list: use np.asarray(init, dtype=np.float64)"),
    (lambda: lloyd(X, X[0]), ValueError, INIT,
     "expected a method name ('random', 'first', 'kmeans++', 'kgeometric++') or a "
     "(k, d) = (2, 2) float64 array; got a 1-D float64 array of shape (2,)"),
    (lambda: lloyd(X, X[:2].astype(np.int64)), ValueError, INIT,
     "expected a method name ('random', 'first', 'kmeans++', 'kgeometric++') or a "
     "(k, d) = (2, 2) float64 array; got an int64 array: use init.astype(np.float64)"),
    (lambda: _vorq.tkmeans_f32(X32, _vorq.KMeansParams(2, init=X[:2]), 0.1), ValueError, INIT,
     "expected a method name ('random', 'first', 'kmeans++', 'kgeometric++') or a "
     "(k, d) = (2, 2) float32 array; got a float64 array: use init.astype(np.float32)"),
    # knn and radius_search: the text names no argument, the note does;
    # the element type is the index's
    (lambda: knn(KD32, X, X32), TypeError, NDARRAY,
     "argument 'data': expected a 2-D float32 array, the element type of the index; "
     "got a float64 array: use data.astype(np.float32) or an index built by a _f64 builder"),
    (lambda: radius(KD32, X32, X), TypeError, NDARRAY,
     "argument 'query': expected a 2-D float32 array, the element type of the index; "
     "got a float64 array: use query.astype(np.float32) or an index built by a _f64 builder"),
    (lambda: knn(S64, X, X32), TypeError, NDARRAY,
     "argument 'query': expected a 2-D float64 array, the element type of the index; "
     "got a float32 array: use query.astype(np.float64) or an index built by a _f32 builder"),
    (lambda: knn(VP64, X, None), TypeError, "'None' is not an instance of 'ndarray'",
     "argument 'query': expected a 2-D float64 array, the element type of the index; got None"),
    (lambda: radius(VP64, X.tolist(), X), TypeError, "'list' object is not an instance of 'ndarray'",
     "argument 'data': expected a 2-D float64 array, the element type of the index; "
     "got a list: use np.asarray(data, dtype=np.float64)"),
    (lambda: knn(VP64, X, X[:, :1].T[None]), TypeError, NDARRAY,
     "argument 'query': expected a 2-D float64 array, the element type of the index; "
     "got a 3-D float64 array of shape (1, 1, 6)"),
    # a missing index: the note names the builders
    (lambda: _vorq.local_outlier_factor_f64(X, 2, "euclidean", index=None), TypeError,
     "argument 'index': 'None' is not an instance of 'SearchIndex'", INDEX),
    (lambda: _vorq.boruvka_searchers_hdbscan_f32(X32, 2, distance="euclidean", index=X32), TypeError,
     "argument 'index': 'ndarray' object is not an instance of 'SearchIndex'", INDEX),
    (lambda: _vorq.dbscan_f64(X, 1.0, 2, "euclidean", index="kd"), TypeError,
     "argument 'index': 'str' object is not an instance of 'SearchIndex'", INDEX),
]


@pytest.mark.parametrize("call, error, text, note", CASES)
def test_rejected_array_has_fixed_text_and_explaining_note(call, error, text, note):
    with pytest.raises(error) as e:
        call()
    assert type(e.value) is error
    assert str(e.value) == text and e.value.args == (text,)
    assert e.value.__notes__ == [note]
    assert e.value.__cause__ is None


@pytest.mark.parametrize("call, error, text", [
    (lambda: _vorq._compute_pairwise_distances_f64(X, "l2\x00x"), ValueError,
     "unknown distance 'l2\x00x', valid options are: "),
    (lambda: lloyd(X, "rand\x00om"), ValueError, "unknown initialization method 'rand\x00om', "),
    (lambda: S64.knn(X, X, "euclidean", 1, False, **{"a\x00b": 1}), TypeError,
     "knn() got an unexpected keyword argument 'a\x00b'"),
])
def test_texts_quote_strings_with_a_nul_in_full(call, error, text):
    with pytest.raises(error) as e:
        call()
    assert str(e.value).startswith(text)


@pytest.mark.parametrize("call, text", [
    (lambda: _vorq.dbscan_f64(X, 0.5, -1, "euclidean", index=VP64),
     "argument 'min_points': can't convert negative int to unsigned"),
    (lambda: _vorq.KMeansParams(-1), "argument 'k': can't convert negative int to unsigned"),
    (lambda: VP64.knn(X, X, "euclidean", -1, False), "argument 'k': can't convert negative int to unsigned"),
    (lambda: VP64.knn(X, X, "euclidean", 2**64, False), "argument 'k': int too big to convert"),
    (lambda: _vorq.build_vp_tree_f64(X, seed=-3), "argument 'seed': can't convert negative int to unsigned"),
    # no counting from the end
    (lambda: _vorq.slink_f64(X, "euclidean").row(-1), "argument 'idx': can't convert negative int to unsigned"),
    (lambda: setattr(_vorq.KMeansParams(2), "max_iter", -5),
     "argument 'max_iter': can't convert negative int to unsigned"),
])
def test_an_integer_out_of_range_names_its_argument(call, text):
    with pytest.raises(OverflowError) as e:
        call()
    assert type(e.value) is OverflowError and str(e.value) == text
    assert type(e.value.__cause__) is OverflowError  # the interpreter's own, kept as the cause


@pytest.mark.parametrize("call, text", [
    # n(n - 1)/2 distances past any address space (a zero-stride view: no memory behind the data)
    (lambda: _vorq.muellner_f64(np.broadcast_to(np.zeros(1), (1 << 24, 1)), "average", "euclidean"),
     f"cannot allocate the table of pairwise distances: n(n \u2212 1)/2 = {(1 << 24) * ((1 << 24) - 1) // 2} "
     f"float64 values for n = {1 << 24} points"),
    (lambda: _vorq.set_agnes_f32(np.broadcast_to(np.zeros(1, np.float32), (1 << 24, 1)), "single", "euclidean"),
     f"cannot allocate the table of pairwise distances: n(n \u2212 1)/2 = {(1 << 24) * ((1 << 24) - 1) // 2} "
     f"float32 values for n = {1 << 24} points"),
    (lambda: VP64.knn(X, X, "euclidean", 1 << 61, False),
     "cannot allocate the kNN result: int64 indices and float64 distances of shape (6, 2305843009213693952) each"),
])
def test_memory_errors_say_what_could_not_be_allocated(call, text):
    with pytest.raises(MemoryError) as e:
        call()
    assert str(e.value) == text
