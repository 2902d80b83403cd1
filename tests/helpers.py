"""Helpers shared by the test modules: the method names, the result-array contract, the
checks of notes and panics, bit-for-bit comparisons, the transform as one complex array,
the seeded test spectra, and child processes for cases that may crash."""
import struct
import subprocess
import sys
import textwrap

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


def is_panic(exc):
    return type(exc).__name__ == "PanicException" and not isinstance(exc, Exception)


def assert_bits(got, want, dtype=np.float64):
    """Each pair of parts (lists of floats or arrays) equal bit for bit, both read as dtype."""
    unsigned = np.uint32 if np.dtype(dtype).itemsize == 4 else np.uint64
    for g, w in zip(got, want):
        g, w = np.asarray(g, dtype=dtype), np.asarray(w, dtype=dtype)
        assert g.shape == w.shape
        bad = np.flatnonzero(g.view(unsigned) != w.view(unsigned))
        assert bad.size == 0, (bad[:5], g[bad[:5]], w[bad[:5]])


def same_bits(a, b):
    """Equal shapes and bits; complex arrays part by part."""
    a, b = np.asarray(a), np.asarray(b)
    if a.shape != b.shape:
        return False
    if np.iscomplexobj(a) or np.iscomplexobj(b):
        a, b = a.astype(np.complex128), b.astype(np.complex128)
        return same_bits(a.real, b.real) and same_bits(a.imag, b.imag)
    a, b = a.astype(np.float64), b.astype(np.float64)
    return np.array_equal(a.view(np.uint64), b.view(np.uint64))


def same(a, b):
    """Equal to the last bit: same types, dtypes, shapes, keys and bytes (results as the
    module returns them: floats, arrays, dicts and tuples of them)."""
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


def parts(values, method="blocked", parallel=False, **kw):
    """stieltjes_transform of the values as a contiguous float64 array: (real, imag)."""
    r = qv.stieltjes_transform(np.ascontiguousarray(values, dtype=np.float64), method=method,
                               parallel=parallel, **kw)
    return r["real"], r["imag"]


def transform(values, method="blocked", parallel=False, **kw):
    """stieltjes_transform as one complex array."""
    re, im = parts(values, method, parallel, **kw)
    return re + 1j * im


def spectrum(p, seed=0, kind="uniform", stride=1000):
    """A seeded spectrum of p values (the seed is seed + stride * p): "uniform" sorted in
    [0, 3), "clustered" sorted with ties, near-ties and negative values, "shuffled"
    unsorted in [-1, 2) with ties."""
    rng = np.random.default_rng(seed + stride * p)
    if kind == "uniform":
        return np.sort(rng.uniform(0.0, 3.0, p))
    if kind == "clustered":
        return np.sort(np.round(rng.normal(0.0, 1.0, p), 2))
    if kind == "shuffled":
        return rng.permutation(np.round(rng.uniform(-1.0, 2.0, p), 3))
    raise ValueError(kind)


# A digest of a result's bytes (an array, or a dict of arrays, floats and dicts), as source
# for the children of run_python, which import nothing of the tests' (it needs np).
DIGEST_SOURCE = """
import hashlib


def digest(result):
    h = hashlib.sha256()
    for a in (result.values() if isinstance(result, dict) else [result]):
        if isinstance(a, dict):
            h.update(digest(a).encode())
        else:
            a = np.ascontiguousarray(a)
            h.update(str(a.dtype).encode() + str(a.shape).encode() + memoryview(a).cast("B"))
    return h.hexdigest()
"""


def under_address_sanitizer():
    """Whether this process runs with AddressSanitizer's runtime."""
    try:
        with open("/proc/self/maps") as f:
            return "libasan" in f.read()
    except OSError:
        return False


def run_python(code, timeout=120):
    """Runs code in a new interpreter (the same executable and environment, so the same
    module); a crash or a hang there fails only the test that asked. Returns the
    CompletedProcess, with text output."""
    try:
        return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                              text=True, timeout=timeout)
    except subprocess.TimeoutExpired as e:
        pytest.fail(f"the child did not finish within {timeout} s; its output so far:\n"
                    f"{e.stdout}\n{e.stderr}")
