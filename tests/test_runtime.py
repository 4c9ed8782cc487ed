"""The extension runtime, reached through the test-only module _vorq_testing:
argument binding, conversions, array and CSR input, chunk maps and the
interruptible runner."""
import signal
import threading
import time

import numpy as np
import pytest
import scipy.sparse as sp

import _vorq_testing as t


# ---- argument binding ------------------------------------------------------

@pytest.mark.parametrize("args, kwargs, message", [
    ((), {}, "bind() missing 2 required positional arguments: 'data' and 'params'"),
    ((1,), {}, "bind() missing 1 required positional argument: 'params'"),
    ((1, 2, 3, 4, 5), {}, "bind() takes from 2 to 4 positional arguments but 5 were given"),
    ((1, 2), {"color": 3}, "bind() got an unexpected keyword argument 'color'"),
    ((1, 2), {"data": 3}, "bind() got multiple values for argument 'data'"),
])
def test_binding_errors(args, kwargs, message):
    with pytest.raises(TypeError) as e:
        t.bind(*args, **kwargs)
    assert str(e.value) == message


def test_binding_by_name_and_position():
    assert t.bind(1, params=2, distance="x") == {"data": 1, "params": 2, "distance": "x"}
    assert t.bind(params=2, data=1) == {"data": 1, "params": 2}
    with pytest.raises(TypeError, match=r"^convert_u64\(\) takes 1 positional argument but 2 were given$"):
        t.convert_u64(1, 2)
    with pytest.raises(TypeError, match=r"^run_panic\(\) takes 0 positional arguments but 1 was given$"):
        t.run_panic(1)


def bind_keywords(data, k, estimator=None, *, distance, index, extra=None):
    pass


@pytest.mark.parametrize("args, kwargs", [
    ((1, 2), {"distance": 3, "index": 4}),
    ((1, 2, 5), {"distance": 3, "index": 4, "extra": 6}),
    ((), {"data": 1, "k": 2, "distance": 3, "index": 4}),
    ((1, 2), {}),
    ((1, 2), {"index": 4}),
    ((1,), {}),
    ((1, 2, 3, 4), {}),
    ((1, 2, 3, 4), {"index": 4}),
    ((1, 2, 3, 4, 5), {"distance": 1, "index": 4}),
    ((1, 2), {"distance": 3, "index": 4, "color": 5}),
    ((1, 2), {"distance": 3, "index": 4, "k": 5}),
])
def test_keyword_only_parameters_bind_as_the_interpreter_does(args, kwargs):
    try:
        bind_keywords(*args, **kwargs)
        expected = None
    except TypeError as e:
        expected = str(e)
    if expected is None:
        got = t.bind_keywords(*args, **kwargs)
        assert got == {**dict(zip(["data", "k", "estimator"], args)), **kwargs}
    else:
        with pytest.raises(TypeError) as e:
            t.bind_keywords(*args, **kwargs)
        assert str(e.value) == expected


# ---- scalar conversions ----------------------------------------------------

@pytest.mark.parametrize("func, value, expected", [
    (t.convert_u64, 7, 7),
    (t.convert_u64, True, 1),
    (t.convert_u64, np.int64(9), 9),
    (t.convert_u64, 2**64 - 1, 2**64 - 1),
    (t.convert_optional_u64, None, None),
    (t.convert_f64, 3, 3.0),
    (t.convert_f64, np.float32(0.5), 0.5),
    (t.convert_bool, True, True),
    (t.convert_bool, np.bool_(False), False),
    (t.convert_str, "abc", "abc"),
    (t.lower_option, "ÉUCLIDEAN", "éuclidean"),
])
def test_conversions(func, value, expected):
    assert func(value) == expected


@pytest.mark.parametrize("func, value, error, message", [
    (t.convert_u64, 1.5, TypeError, "argument 'value': 'float' object cannot be interpreted as an integer"),
    (t.convert_u64, "3", TypeError, "argument 'value': 'str' object cannot be interpreted as an integer"),
    (t.convert_u64, -1, OverflowError, "argument 'value': can't convert negative int to unsigned"),
    (t.convert_u64, 2**64, OverflowError, "argument 'value': int too big to convert"),
    (t.convert_f64, "x", TypeError, "argument 'value': must be real number, not str"),
    (t.convert_bool, 1, TypeError, "argument 'value': 'int' object is not an instance of 'bool'"),
    (t.convert_str, 5, TypeError, "argument 'value': 'int' object is not an instance of 'str'"),
    (t.convert_str, None, TypeError, "argument 'value': 'None' is not an instance of 'str'"),
])
def test_conversion_errors(func, value, error, message):
    with pytest.raises(error) as e:
        func(value)
    assert type(e.value) is error
    if message is not None:
        assert str(e.value) == message


def test_wrapped_type_error_keeps_its_cause():
    with pytest.raises(TypeError) as e:
        t.convert_u64(1.5)
    assert isinstance(e.value.__cause__, TypeError)


# ---- dense arrays ----------------------------------------------------------

BASE = np.arange(24, dtype=np.float64).reshape(4, 6)


def misaligned(a):
    raw = np.zeros(a.nbytes + 1, dtype=np.uint8)
    out = np.frombuffer(raw.data, dtype=a.dtype, count=a.size, offset=1).reshape(a.shape)
    out[...] = a
    assert not out.flags.aligned
    return out


@pytest.mark.parametrize("name, make, borrowed", [
    ("C", lambda a: a, True),
    ("F", np.asfortranarray, False),
    ("column slice", lambda a: a[:, 1:4], False),
    ("row slice", lambda a: a[1:3], True),
    ("stepped", lambda a: a[::2, ::3], False),
    ("reversed", lambda a: a[::-1, ::-1], False),
    ("misaligned", misaligned, True),
    ("one row", lambda a: a[2:3, 1:5], True),
    ("one stepped row", lambda a: a[2:3, ::2], False),
    ("no rows", lambda a: a[:0], True),
    ("broadcast", lambda a: np.broadcast_to(a[0], (3, 6)), False),
])
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_array_layouts(name, make, borrowed, dtype):
    a = make(BASE.astype(dtype))
    fn = t.array_rows_f32 if dtype == np.float32 else t.array_rows_f64
    values, was_borrowed, strides = fn(a)
    assert values.dtype == dtype
    np.testing.assert_array_equal(values, np.ascontiguousarray(a))
    assert was_borrowed == borrowed
    if not borrowed:
        assert strides == (a.shape[1], 1)


def test_array_subclass_is_accepted():
    class Sub(np.ndarray):
        pass
    values, _, _ = t.array_rows_f64(BASE.view(Sub))
    np.testing.assert_array_equal(values, BASE)


@pytest.mark.parametrize("value, message", [
    ([[1.0, 2.0]], "argument 'data': 'list' object is not an instance of 'ndarray'"),
    (None, "argument 'data': 'None' is not an instance of 'ndarray'"),
    (BASE.astype(np.float32), "argument 'data': 'ndarray' object is not an instance of 'ndarray'"),
    (BASE[0], "argument 'data': 'ndarray' object is not an instance of 'ndarray'"),
    (BASE[None], "argument 'data': 'ndarray' object is not an instance of 'ndarray'"),
    (BASE.astype(">f8"), "argument 'data': 'ndarray' object is not an instance of 'ndarray'"),
])
def test_array_type_errors(value, message):
    with pytest.raises(TypeError) as e:
        t.array_rows_f64(value)
    assert str(e.value) == message


def test_unprefixed_array_error_and_one_dimensional_input():
    with pytest.raises(TypeError, match=r"(?m)^'list' object is not an instance of 'ndarray'$"):
        t.read_vector_i64([1, 2])
    np.testing.assert_array_equal(t.read_vector_i64(np.arange(10)[::-3]), [9, 6, 3, 0])


# ---- CSR input -------------------------------------------------------------

class FakeCsr:
    def __init__(self, data, indices, indptr, shape, format="csr"):
        self.data, self.indices, self.indptr = data, indices, indptr
        self.shape, self.format = shape, format


def i32(*v):
    return np.array(v, dtype=np.int32)


def i64(*v):
    return np.array(v, dtype=np.int64)


def f64(*v):
    return np.array(v, dtype=np.float64)


@pytest.mark.parametrize("csr, error, message", [
    (FakeCsr(f64(1), i32(0), i32(0, 1), (1, 2), format="CSR"), ValueError,
     "data must be a scipy.sparse.csr_matrix (format='csr')"),
    (FakeCsr(f64(1), f64(0), i32(0, 1), (1, 2)), ValueError,
     "indices must be a contiguous int32 or int64 numpy array"),
    (FakeCsr(f64(1), i32(0), i32(0, 1)[None], (1, 2)), ValueError,
     "indptr must be a contiguous int32 or int64 numpy array"),
    (FakeCsr(f64(1, 2), i64(0, 9, 1, 9)[::2], i32(0, 2), (1, 2)), TypeError,
     "The given array is not contiguous or is misaligned."),
    (FakeCsr(f64(1, 2), i32(0), i32(0, 1), (1, 2)), ValueError,
     "csr data and indices must have identical length"),
    (FakeCsr(f64(1), i32(0), i32(0, 1), (2, 2)), ValueError, "csr indptr length must be nrows + 1"),
    (FakeCsr(f64(1), i32(0), i32(), (0, 2)), ValueError, "csr indptr length must be nrows + 1"),
    (FakeCsr(f64(1), i32(0), i64(1, 2), (1, 2)), ValueError, "csr indptr must start at 0"),
    (FakeCsr(f64(1), i32(0), i64(-1, 0), (1, 2)), ValueError, "csr indptr must be non-negative"),
    (FakeCsr(f64(1, 1, 1), i32(0, 0, 0), i64(0, 3, 2), (2, 2)), ValueError,
     "csr indptr must be monotonic and within nnz range"),
    (FakeCsr(f64(1, 1, 1), i32(0, 0, 0), i64(0, 4), (1, 2)), ValueError,
     "csr indptr must be monotonic and within nnz range"),
    (FakeCsr(f64(1), i32(2), i32(0, 1), (1, 2)), ValueError, "csr indices out of bounds for shape"),
    (FakeCsr(f64(1), i64(-1), i32(0, 1), (1, 2)), ValueError, "csr indices must be non-negative"),
    # the rows in order, each row's offsets before its columns
    (FakeCsr(f64(1, 1), i32(0, 5), i64(0, 2, 1), (2, 2)), ValueError, "csr indices out of bounds for shape"),
    (FakeCsr(f64(1, 1), i32(0, 5), i64(0, 1, 0), (2, 2)), ValueError,
     "csr indptr must be monotonic and within nnz range"),
    (FakeCsr(f64(1, 1), i32(0, 5), i64(0, 1, -1), (2, 2)), ValueError, "csr indptr must be non-negative"),
    # faults far past the first block of a long matrix
    (FakeCsr(np.ones(300_000), np.r_[np.zeros(299_999, np.int64), -1], np.arange(300_001), (300_000, 2)),
     ValueError, "csr indices must be non-negative"),
    (FakeCsr(np.ones(300_000), np.zeros(300_000, np.int32), np.r_[np.arange(300_000), 299_998], (300_000, 2)),
     ValueError, "csr indptr must be monotonic and within nnz range"),
    (FakeCsr(np.float32([1]), i32(0), i32(0, 1), (1, 2)), TypeError,
     "'ndarray' object is not an instance of 'ndarray'"),
    (FakeCsr(f64(1), i32(0), i32(0, 1), (1, -2)), OverflowError, None),
])
def test_csr_errors(csr, error, message):
    with pytest.raises(error) as e:
        t.csr_dense_f64(csr)
    assert type(e.value) is error
    if message is not None:
        assert str(e.value) == message


def test_csr_missing_attribute():
    with pytest.raises(AttributeError):
        t.csr_dense_f64(object())


@pytest.mark.parametrize("csr, dense", [
    # trailing values past the last offset are never read, even a negative column
    (FakeCsr(f64(1, 2, 3), i64(1, -5, 9), i32(0, 1), (1, 4)), [[0, 1, 0, 0]]),
    # a repeated column keeps the value stored last; unsorted columns are fine
    (FakeCsr(f64(1, 5, 7), i32(2, 2, 0), i64(0, 2, 3), (2, 3)), [[0, 0, 5], [7, 0, 0]]),
    (FakeCsr(f64(1), i32(0), i64(0), (0, 5)), np.zeros((0, 5))),
])
def test_csr_to_dense(csr, dense):
    np.testing.assert_array_equal(t.csr_dense_f64(csr), dense)


@pytest.mark.parametrize("dtype, fn", [(np.float32, t.csr_dense_f32), (np.float64, t.csr_dense_f64)])
@pytest.mark.parametrize("index_dtype", [np.int32, np.int64])
def test_scipy_csr_round_trip(dtype, fn, index_dtype):
    rng = np.random.default_rng(3)
    m = sp.random(30, 17, density=0.2, format="csr", dtype=dtype, random_state=rng)
    m.indices = m.indices.astype(index_dtype)
    m.indptr = m.indptr.astype(np.int64 if index_dtype == np.int32 else np.int32)
    out = fn(m)
    assert out.dtype == dtype
    np.testing.assert_array_equal(out, m.toarray())


# ---- chunk maps ------------------------------------------------------------

@pytest.mark.parametrize("n, threads, plan", [
    (10, 4, (3, 4)), (9, 4, (3, 3)), (8, 4, (2, 4)), (3, 8, (1, 3)), (0, 4, (1, 0)), (5, 1, (5, 1)),
])
def test_chunk_plan(n, threads, plan):
    assert t.chunk_plan(n, threads) == plan


def test_chunk_map_in_chunk_order_on_four_threads(python_in_subprocess):
    out = python_in_subprocess(
        "import _vorq_testing as t; print(t.chunk_map(10), t.chunk_map(3), t.chunk_map(0))",
        OMP_NUM_THREADS=4)
    assert out.strip() == ("[(0, 0, 3), (1, 3, 3), (2, 6, 3), (3, 9, 1)] "
                           "[(0, 0, 1), (1, 1, 1), (2, 2, 1)] []")


def test_chunk_sums_repeat_bit_for_bit():
    v = np.random.default_rng(0).standard_normal(100_003).astype(np.float32)
    first = t.chunk_sum_f32(v)
    assert first[0] == v.size
    for _ in range(5):
        assert t.chunk_sum_f32(v) == first


def test_zip_width_zero_is_an_internal_failure():
    with pytest.raises(BaseException) as e:
        t.zip_width_zero()
    assert not isinstance(e.value, Exception)
    assert str(e.value) == "chunk_size must not be zero"


def test_index_map_returns_values_in_order_or_the_first_error():
    n = 20_000
    assert t.index_map(n) == sum(i * i for i in range(n))
    with pytest.raises(RuntimeError, match="^failed at 777$"):
        t.index_map(n, 777)


# ---- the interruptible runner ----------------------------------------------

def send_sigint_after(seconds):
    timer = threading.Timer(
        seconds, signal.pthread_kill, (threading.main_thread().ident, signal.SIGINT))
    timer.start()
    return timer


def best_of(n, fn):
    best = float("inf")
    for _ in range(n):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def test_runner_returns_the_value_quickly():
    # The worker wakes the caller: a call need not wait out the caller's 10 ms
    # period, measured against that period as this machine sleeps it now.
    assert t.run_return(42) == 42
    assert best_of(20, lambda: t.run_return(42)) < best_of(20, lambda: time.sleep(0.01)) / 2


def test_runner_error_text_becomes_runtime_error():
    with pytest.raises(RuntimeError) as e:
        t.run_error("the algorithm's own message")
    assert str(e.value) == "the algorithm's own message"


@pytest.mark.parametrize("fn", [t.run_panic, t.run_pool_panic])
def test_worker_failure_is_worker_thread_panicked(fn):
    with pytest.raises(RuntimeError) as e:
        fn()
    assert str(e.value) == "worker thread panicked"
    assert t.run_return(1) == 1


def test_worker_allocation_failure_is_memory_error():
    with pytest.raises(MemoryError):
        t.run_bad_alloc()
    with pytest.raises(MemoryError):
        t.huge_allocation()


def test_sigint_stops_a_checking_computation():
    timer = send_sigint_after(0.3)
    start = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        t.run_spin(30.0)
    elapsed = time.monotonic() - start
    timer.join()
    assert elapsed < 15  # well before the 30 s the computation runs on its own
    assert t.interrupt_flag() == 1
    # The next call starts with a clear flag and works.
    assert t.run_spin(0.05) > 0
    assert t.interrupt_flag() == 0


def test_sigint_waits_for_a_computation_that_never_checks():
    timer = send_sigint_after(0.1)
    start = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        t.run_spin(0.8, False)
    timer.join()
    assert time.monotonic() - start >= 0.75


def test_worker_that_takes_the_lock_after_an_interrupt_does_not_deadlock():
    timer = send_sigint_after(0.2)
    with pytest.raises(KeyboardInterrupt):
        t.run_poll_after_stop(1.0)
    timer.join()


def test_inline_computation_reports_the_interrupt_as_text():
    timer = send_sigint_after(0.2)
    start = time.monotonic()
    assert t.inline_spin(30.0) == "KeyboardInterrupt: "
    timer.join()
    assert time.monotonic() - start < 15  # it would spin for 30 s
    assert t.interrupt_flag() == 1


def test_inline_computation_sees_an_earlier_stop_request():
    t.set_interrupt(True)
    # A new interruptible call clears the stop left by an earlier one.
    assert t.inline_spin(0.05) is None


def test_internal_failure_on_the_calling_thread_is_not_an_exception():
    with pytest.raises(BaseException) as e:
        t.panic_inline("invariant broken")
    assert not isinstance(e.value, Exception)
    assert type(e.value).__name__ == "InternalError"
    assert str(e.value) == "invariant broken"


@pytest.mark.parametrize("setting, size", [
    (None, 2 * 1024 * 1024), ("4194304", 4 * 1024 * 1024), ("+4194304", 4 * 1024 * 1024),
    ("lots", 2 * 1024 * 1024), ("-5", 2 * 1024 * 1024), ("99999999999999999999999", 2 * 1024 * 1024),
])
def test_worker_stack_size(python_in_subprocess, setting, size):
    out = python_in_subprocess("import _vorq_testing as t; print(t.worker_stack())",
                               VORQ_MIN_STACK=setting)
    assert int(out) == size
