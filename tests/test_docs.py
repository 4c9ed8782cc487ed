"""help() explains every public name: a description after the signature line
that names every parameter of the signature."""
import inspect
import re

import pytest

import _vorq


def _description(doc):
    doc = doc or ""
    return doc.split("\n--\n\n", 1)[1] if "\n--\n\n" in doc else doc


def _callables():
    for name in _vorq.__all__:
        obj = getattr(_vorq, name)
        if isinstance(obj, type):
            for attr, member in vars(obj).items():
                if not attr.startswith("_") and callable(member):
                    yield f"{name}.{attr}", getattr(obj, attr)
        else:
            yield name, obj


@pytest.mark.parametrize("name", [n for n in _vorq.__all__ if isinstance(getattr(_vorq, n), type)])
def test_every_class_has_a_description(name):
    assert (getattr(_vorq, name).__doc__ or "").strip(), name


@pytest.mark.parametrize("name,obj", list(_callables()), ids=lambda v: v if isinstance(v, str) else "")
def test_every_function_and_method_describes_its_parameters(name, obj):
    text = _description(obj.__doc__)
    assert text.strip(), f"{name} has no description"
    # The signature line stays what it was: help() still shows the call.
    params = [p for p in inspect.signature(obj).parameters if p != "self"]
    missing = [p for p in params if not re.search(rf"\b{re.escape(p)}\b", text)]
    assert not missing, f"{name} does not describe {missing}"


def test_pairs_share_their_text():
    # The k-medoids texts name their element type in their first line.
    for name in (n for n in _vorq.__all__ if not n.startswith("_") or "pairwise" in n):
        if name.endswith("_f32") and name[:-4] + "_f64" in _vorq.__all__:
            a, b = getattr(_vorq, name), getattr(_vorq, name[:-4] + "_f64")
            assert _description(a.__doc__) == _description(b.__doc__), name
