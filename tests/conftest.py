import struct
import sys

import numpy as np
import pytest

import quorvalen as qv

HAS_NOTES = sys.version_info >= (3, 11)

# The 22 methods under their own names, and every accepted spelling (with the seven aliases).
METHODS = ["naive", "autovec", "blocked", "blocked_autovec", "blocked_tiled", "blocked_windowed",
           "blocked_hybrid", "adaptive", "fft5", "fft3", "fft2", "treecode", "chebcode",
           "chebcode_fast", "chebcode_xtreme", "chebcode_balanced", "ewald", "dst", "auto", "hodlr",
           "speed_auto", "accuracy_auto"]
ACCEPTED_METHODS = METHODS + ["fmm", "chebyshev", "chebf", "chebx", "chebb", "speed", "accuracy"]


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


def same(a, b):
    """Equal to the last bit: same types, dtypes, shapes, keys and bytes."""
    if type(a) is not type(b):
        return False
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, np.ndarray):
        return a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()
    if isinstance(a, float):
        return struct.pack("<d", a) == struct.pack("<d", b)
    if isinstance(a, tuple):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return a == b


def is_panic(exc):
    return type(exc).__name__ == "PanicException" and not isinstance(exc, Exception)


@pytest.fixture
def rng():
    return np.random.default_rng(20261215)


__all__ = ["qv", "HAS_NOTES", "METHODS", "ACCEPTED_METHODS", "assert_note", "assert_no_note", "assert_result_array", "same", "is_panic"]
