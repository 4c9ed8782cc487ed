"""KMeansParams: defaults, conversions, errors and the borrow guard."""
import numpy as np
import pytest

import _vorq
from _vorq import KMeansParams


def test_defaults_and_doc():
    p = KMeansParams(3)
    assert (p.k, p.max_iter, p.tol, p.seed, p.init) == (3, 300, 0.0001, None, None)
    assert KMeansParams.__text_signature__ == "(k, max_iter=300, tol=1e-4, seed=None, init=None)"
    assert KMeansParams.__doc__.startswith("Shared parameters for all k-means variants.")
    assert KMeansParams.tol.__doc__.splitlines()[1] == (
        "Stored as f64; cast to the algorithm's float type at call time.")
    assert "KMeansParams" in _vorq.__all__


def test_values_are_stored_as_given():
    name = "kmeans++"
    p = KMeansParams(k=np.int64(3), max_iter=np.uint8(5), tol=1, seed=np.int64(7), init=name)
    assert (p.k, p.max_iter, p.tol, p.seed) == (3, 5, 1.0, 7)
    assert type(p.tol) is float and p.init is name
    arr = np.zeros((3, 2))
    p.init = arr
    assert p.init is arr
    p.init = None
    p.seed = None
    assert p.init is None and p.seed is None
    p.k, p.tol = 0, -1.0
    assert (p.k, p.tol) == (0, -1.0)


@pytest.mark.parametrize("args, kwargs, error, message", [
    ((-1,), {}, OverflowError, None),
    ((2.0,), {}, TypeError, "argument 'k': 'float' object cannot be interpreted as an integer"),
    ((3, 10, "x"), {}, TypeError, "argument 'tol': must be real number, not str"),
    ((3,), {"seed": 1.5}, TypeError, "argument 'seed': 'float' object cannot be interpreted as an integer"),
    ((3,), {"max_iter": None}, TypeError, "argument 'max_iter': 'NoneType' object cannot be interpreted as an integer"),
    ((1, 2, 3, 4, 5, 6), {}, TypeError,
     "KMeansParams.__new__() takes from 1 to 5 positional arguments but 6 were given"),
    ((3,), {"k": 3}, TypeError, "KMeansParams.__new__() got multiple values for argument 'k'"),
    ((), {}, TypeError, "KMeansParams.__new__() missing 1 required positional argument: 'k'"),
    ((3,), {"steps": 2}, TypeError, "KMeansParams.__new__() got an unexpected keyword argument 'steps'"),
])
def test_constructor_errors(args, kwargs, error, message):
    with pytest.raises(error) as e:
        KMeansParams(*args, **kwargs)
    assert type(e.value) is error
    if message is not None:
        assert str(e.value) == message


def test_setters_convert_first_and_deleting_fails():
    p = KMeansParams(3, seed=4)
    with pytest.raises(TypeError, match="^argument 'k': "):
        p.k = "5"
    with pytest.raises(OverflowError):
        p.seed = -2
    assert (p.k, p.seed) == (3, 4)
    for name in ("k", "max_iter", "tol", "seed", "init"):
        with pytest.raises(AttributeError, match="^property has no deleter$"):
            delattr(p, name)


def test_subclass_and_no_extra_attributes():
    class Mine(KMeansParams):
        pass
    assert Mine(2).k == 2
    with pytest.raises(AttributeError):
        KMeansParams(2).steps = 3
