"""Every k-means function refuses NaN and infinite input before any work,
naming the array and the first bad position in row-major order, and still
takes every finite value, however large or small."""
import json

import numpy as np
import scipy.sparse as sp
import pytest

import _vorq
from _vorq import KMeansParams

# Name -> the arguments after (data, params).
FUNCTIONS = {
    "lloyd": (), "lloyd_blas": (), "lloyd_naive": (),
    "macqueen": (), "hartigan_wong": (), "hartigan_wong_quick": (),
    "hamerly": (), "simp_hamerly": (), "shallot": (),
    "elkan": (), "simp_elkan": (), "exponion": (),
    "kmedians": (), "kgmedians": (0.1, 0.5), "kgeometric": (3,), "kgeometric_sh": (3,),
}
DTYPES = {"f32": np.float32, "f64": np.float64}
CASES = [(name, suffix) for name in FUNCTIONS for suffix in DTYPES]


def call(name, suffix, x, params):
    return getattr(_vorq, f"{name}_{suffix}")(x, params, *FUNCTIONS[name])


def test_the_table_covers_every_k_means_function():
    built = {n.rsplit("_", 1)[0] for n in _vorq.__all__ if n.endswith(("_f32", "_f64"))}
    assert set(FUNCTIONS) <= built


def blobs(n, d, dtype):
    rng = np.random.default_rng(5)
    return (rng.normal(size=(n, d)) + rng.integers(0, 3, (n, 1)) * 6.0).astype(dtype)


@pytest.mark.parametrize("name, suffix", CASES)
@pytest.mark.parametrize("bad, shown", [(np.nan, "nan"), (np.inf, "inf"), (-np.inf, "-inf")])
@pytest.mark.parametrize("where", ["data", "init", "both"])
def test_non_finite_input_is_a_value_error_naming_its_place(name, suffix, bad, shown, where):
    x = blobs(30, 3, DTYPES[suffix])
    init = x[[0, 10, 20]].copy()
    if where in ("data", "both"):
        x[7, 2] = bad
        x[9, 0] = bad  # later in row-major order: never the one reported
    if where in ("init", "both"):
        init[1, 2] = bad
    named, row = ("init", 1) if where == "init" else ("data", 7)
    with pytest.raises(ValueError) as info:
        call(name, suffix, x, KMeansParams(3, init=init))
    assert type(info.value) is ValueError
    assert str(info.value) == f"{named} must contain only finite values, found {shown} at row {row}, column 2"


@pytest.mark.parametrize("name, suffix", CASES)
def test_a_nan_with_its_sign_bit_set_still_reads_nan(name, suffix):
    x = blobs(12, 2, DTYPES[suffix])
    x[4, 1] = -np.float64(np.nan)
    assert np.signbit(x[4, 1])
    with pytest.raises(ValueError, match=r"^data must contain only finite values, found nan at row 4, column 1$"):
        call(name, suffix, x, KMeansParams(2, init="first"))


@pytest.mark.parametrize("name, suffix", CASES)
def test_k_is_checked_before_the_values(name, suffix):
    x = blobs(5, 2, DTYPES[suffix])
    x[0, 0] = np.nan
    with pytest.raises(ValueError, match="k must be at least 1"):
        call(name, suffix, x, KMeansParams(0))


@pytest.mark.parametrize("name, suffix", CASES)
def test_extreme_finite_values_are_taken(name, suffix):
    # The largest finite value overflows every distance and sum, and the
    # subnormals sit at the other end: none of them may read as non-finite.
    fi = np.finfo(DTYPES[suffix])
    x = np.array([[0, 0], [1, 0], [10, 10], [11, 10], [fi.max, -fi.max],
                  [fi.smallest_subnormal, -fi.tiny]], dtype=DTYPES[suffix])
    with np.errstate(all="ignore"):
        _, labels, _, _, _ = call(name, suffix, x, KMeansParams(2, init="first", max_iter=3))
    assert labels.shape == (6,) and ((labels >= 0) & (labels < 2)).all()


def test_first_position_in_row_major_order_at_any_thread_count(python_in_subprocess):
    # Bad values spread over many blocks of work, one in an earlier column
    # of a later row: every layout reports numpy's first position in
    # row-major order, at 1 and at 8 threads alike.
    code = """
        import json
        import numpy as np, _vorq
        base = np.random.default_rng(1).normal(size=(60_000, 7))
        for i, j, v in [(51_000, 0, np.nan), (23_457, 5, -np.inf), (23_457, 6, np.nan),
                        (23_458, 0, np.inf), (40_000, 3, np.inf)]:
            base[i, j] = v
        views = {"C": base, "F": np.asfortranarray(base), "reversed": base[::-1],
                 "strided": np.repeat(base, 2, axis=1)[:, ::2]}
        out = []
        for label, view in views.items():
            i, j = np.argwhere(~np.isfinite(view))[0]
            expected = (f"data must contain only finite values, found {view[i, j]:.0f} "
                        f"at row {i}, column {j}").replace("-nan", "nan")
            for fn, dtype in [("lloyd_f64", np.float64), ("kmedians_f64", np.float64),
                              ("hamerly_f32", np.float32)]:
                try:
                    getattr(_vorq, fn)(view.astype(dtype, copy=False), _vorq.KMeansParams(3, init="first"))
                    got = None
                except ValueError as e:
                    got = str(e)
                out.append([label, fn, got, expected])
        print(json.dumps(out))
    """
    runs = {threads: json.loads(python_in_subprocess(code, OMP_NUM_THREADS=threads)) for threads in (1, 8)}
    assert runs[1] == runs[8]
    for label, fn, got, expected in runs[8]:
        assert got == expected, (label, fn)
    firsts = {label: got.split("found ")[1] for label, fn, got, _ in runs[8]}
    assert firsts["C"] == firsts["F"] == firsts["strided"] == "-inf at row 23457, column 5"
    assert firsts["reversed"] == "nan at row 8999, column 0"


SPHERICAL = ["spherical_lloyd", "spherical_elkan", "spherical_simp_elkan", "spherical_hamerly",
             "spherical_simp_hamerly"]


@pytest.mark.parametrize("name", SPHERICAL)
@pytest.mark.parametrize("suffix", DTYPES)
@pytest.mark.parametrize("form", ["dense", "sparse"])
@pytest.mark.parametrize("where", ["data", "init"])
def test_spherical_forms_refuse_non_finite_input(name, suffix, form, where):
    # A NaN row would make every centre NaN while the rows still got labels,
    # an answer that reads as a clustering: refused instead.
    x = blobs(30, 4, DTYPES[suffix])
    x /= np.linalg.norm(x, axis=1, keepdims=True)
    init = x[[0, 10, 20]].copy()
    if where == "data":
        x[7, 2] = np.nan
        x[9, 0] = np.inf
    else:
        init[1, 2] = -np.inf
    data = sp.csr_matrix(x) if form == "sparse" else x
    fn = getattr(_vorq, f"{name}{'_sparse' if form == 'sparse' else ''}_{suffix}")
    with pytest.raises(ValueError) as info:
        fn(data, KMeansParams(3, init=init))
    shown, row = ("nan", 7) if where == "data" else ("-inf", 1)
    assert str(info.value) == f"{where} must contain only finite values, found {shown} at row {row}, column 2"
