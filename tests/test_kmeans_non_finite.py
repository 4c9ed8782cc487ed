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


# ---- finite rows far out: their centres ------------------------------------------------

# The bodies whose centres are means of their members; the first row give
# Lloyd's labels and passes from the same start.
LLOYD_FORMS = ["lloyd_blas", "elkan", "simp_elkan", "hamerly", "simp_hamerly", "exponion", "shallot"]
MEAN_BODIES = ["lloyd", "lloyd_naive", "macqueen", "hartigan_wong", "hartigan_wong_quick"] + LLOYD_FORMS
# A far value per dtype: a far row's squared distance to any other row, or
# to a mean an ulp off it, passes the largest number.
FAR = {"f32": 3.0e38, "f64": {"equal": 1e200, "pairs": 1.5e308}}


def far_value(case, suffix):
    return FAR["f32"] if suffix == "f32" else FAR["f64"][case]


def blobs_with_far_rows(case, suffix):
    """make_blobs' 540 rows, then 60 equal far rows (60 values of 1e200 sum
    to a mean an ulp off them) or two pairs at -v and +v (their sums pass the
    largest number); started on rows 0, 1, 2 and a far row."""
    from sklearn.datasets import make_blobs
    rows = make_blobs(540, 2, centers=4, random_state=5)[0]
    v = far_value(case, suffix)
    far = np.tile([v, 0.0], (60, 1)) if case == "equal" else np.array([[-v, -v]] * 2 + [[v, v]] * 2)
    x = np.vstack([rows, far]).astype(DTYPES[suffix])
    return x, x[[0, 1, 2, 560 if case == "equal" else 540]].copy()


@pytest.mark.parametrize("name", MEAN_BODIES)
@pytest.mark.parametrize("suffix", DTYPES)
@pytest.mark.parametrize("case", ["equal", "pairs"])
def test_far_rows_keep_finite_centres_of_their_own(name, suffix, case):
    # Every centre of finite rows is finite, and a far row ends on a centre
    # equal to it: their mean is formed in the unit of its largest term,
    # and equal rows are their mean exactly, at squared distance 0. (With
    # tol 1e-4 the pairs' run stops while the +v pair still shares centre
    # 0, as tol stops a run beside a far cluster; the equal rows start on
    # their centre and stay.)
    x, init = blobs_with_far_rows(case, suffix)
    for tol in (0.0, 1e-4):
        with np.errstate(all="ignore"):
            c, labels, _, _, _ = call(name, suffix, x, KMeansParams(4, init=init.copy(), tol=tol))
        assert np.isfinite(c).all(), (tol, c)
        if tol == 0.0 or case == "equal":
            assert (c[labels[540:]] == x[540:]).all(), tol


@pytest.mark.parametrize("name", MEAN_BODIES)
@pytest.mark.parametrize("suffix", DTYPES)
def test_equal_far_rows_leave_the_ordinary_rows_as_they_run_alone(name, suffix):
    # The 60 far rows start on a centre equal to them and no ordinary row
    # can reach it: the ordinary rows take the labels and passes they take
    # without them, from the other three starting rows.
    x, init = blobs_with_far_rows("equal", suffix)
    c, labels, passes, _, _ = call(name, suffix, x, KMeansParams(4, init=init.copy(), tol=0.0))
    alone = x[:540].copy()
    ac, al, ap, _, _ = call(name, suffix, alone, KMeansParams(3, init=init[:3].copy(), tol=0.0))
    assert (labels[540:] == 3).all() and (c[3] == x[540]).all()
    np.testing.assert_array_equal(labels[:540], al)
    assert passes == ap
    np.testing.assert_allclose(c[:3], ac, rtol=1e-5 if suffix == "f32" else 1e-12)


@pytest.mark.parametrize("suffix", DTYPES)
@pytest.mark.parametrize("case", ["equal", "pairs", "scattered"])
@pytest.mark.parametrize("tol", [0.0, 1e-4])
def test_far_rows_leave_lloyds_labels_and_passes(suffix, case, tol):
    # Every form of Lloyd's algorithm shares one centre update and one shift
    # (kept in range, as the centres' spread is), so each stops where Lloyd
    # stops. "scattered": far rows of several values among the rows, from
    # k-means++ starts of three seeds.
    if case == "scattered":
        rng = np.random.default_rng(12)
        x = jittered_rows(rng, suffix)
        starts = [dict(init="kmeans++", seed=s) for s in (1, 2, 3)]
        k = 5
    else:
        x, init = blobs_with_far_rows(case, suffix)
        starts, k = [dict(init=init)], 4
    differ = {}
    for start in starts:
        params = lambda: KMeansParams(k, tol=tol, **{key: (v.copy() if key == "init" and not isinstance(v, str) else v)
                                                      for key, v in start.items()})
        with np.errstate(all="ignore"):
            lc, lloyd_labels, lloyd_passes, _, _ = call("lloyd", suffix, x, params())
            assert np.isfinite(lc).all()
            for name in LLOYD_FORMS:
                _, labels, passes, _, _ = call(name, suffix, x, params())
                if passes != lloyd_passes or not np.array_equal(labels, lloyd_labels):
                    differ[(name, start.get("seed"))] = (int((labels != lloyd_labels).sum()), passes, lloyd_passes)
    assert differ == {}


def jittered_rows(rng, suffix):
    """Four blobs of 150 rows and 12 far rows at three values of both signs."""
    centres = rng.normal(size=(4, 3)) * 4.0
    x = centres[rng.integers(0, 4, 600)] + rng.normal(size=(600, 3))
    v = far_value("equal", suffix)
    far_at = rng.choice(600, 12, replace=False)
    x[far_at] = (np.array([v, -v, v / 3])[np.arange(12) % 3] * np.sign(rng.normal(size=12)))[:, None] * [1, 0, 1]
    return x.astype(DTYPES[suffix])
