import sys

import numpy as np
import pytest

import quorvalen as qv

HAS_NOTES = sys.version_info >= (3, 11)


def assert_note(exc, name):
    """A failed conversion carries exactly the note naming its argument."""
    if HAS_NOTES:
        assert getattr(exc, "__notes__", None) == [f"while processing '{name}'"]
    else:
        assert getattr(exc, "__notes__", None) is None


def assert_no_note(exc):
    assert getattr(exc, "__notes__", None) is None


def assert_result_array(a, dtype, ndim=1):
    """The contract of every array the module returns."""
    assert type(a) is np.ndarray
    assert a.dtype == np.dtype(dtype)
    assert a.ndim == ndim
    assert a.flags.writeable
    assert a.flags.c_contiguous
    assert a.flags.aligned
    assert not a.flags.owndata
    assert type(a.base).__name__ == "_ResultBuffer"


def is_panic(exc):
    return type(exc).__name__ == "PanicException" and not isinstance(exc, Exception)


@pytest.fixture
def rng():
    return np.random.default_rng(20261215)


__all__ = ["qv", "HAS_NOTES", "assert_note", "assert_no_note", "assert_result_array", "is_panic"]
