"""Thousands of calls of every function, succeeding and failing, leave nothing behind.

After a warm-up (the pool, the FFT plans and NumPy's caches are made on first use), each
case runs a fixed number of times and must leave unchanged the reference counts of its
arguments, and within a small bound the Python allocations (tracemalloc), the bytes that the
C allocator has handed out (glibc's mallinfo2, where available) and the resident set size.
Under the sanitizers the allocator keeps freed memory in quarantine, so only the reference
counts and tracemalloc are checked there.
"""
import ctypes
import gc
import os
import sys
import tracemalloc

import numpy as np
import pytest

import quorvalen as qv

CALLS = 2000
GRID_CALLS = 120  # per run; the FFT grid roads cost about 2 ms a call whatever the size
WARM_UP = 50
PYTHON_BYTES = 8 * 1024       # tracemalloc growth allowed over a quarter of the calls
NATIVE_BYTES = 8 * 1024       # malloc growth allowed likewise
RSS_BYTES = 8 * 1024 * 1024   # resident growth allowed over all cases
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")


class _MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
        "fordblks", "keepcost")]


def _mallinfo2():
    try:
        f = ctypes.CDLL(None).mallinfo2
    except (OSError, AttributeError):
        return None
    f.restype = _MallInfo2
    return f


_MALLINFO = None if SANITIZED else _mallinfo2()


def native_bytes():
    """Bytes the C allocator has handed out and not taken back (heap plus mmapped blocks)."""
    m = _MALLINFO()
    return m.uordblks + m.hblkhd


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


rng = np.random.default_rng(7)
X = np.sort(rng.gamma(2.0, 0.5, 64))
X[-1] = 25.0
X_NAN = X.copy()
X_NAN[3] = np.nan
X_NEG = X.copy()
X_NEG[0] = -1.0
STRIDED = np.repeat(X, 2)[::2]
Z = rng.standard_normal((40, 8))
R = np.corrcoef(Z, rowvar=False)
R_NAN = R.copy()
R_NAN[1, 2] = np.nan
C = float("0.5")          # a float object of the test's own, so its count can be watched
BAD_C = float("1.5")
METHOD = "".join(["chebc", "ode"])   # a str that is not interned
BAD_METHOD = "".join(["bog", "us"])
SPIKES = [float(v) for v in (9.0, 6.5, 4.0)]
BAD_SPIKES = [4.0, "x"]


def cases():
    """(label, function, args, kwargs, expected exception type or None)."""
    ok, fail = None, (TypeError, ValueError, OverflowError)
    return [
        ("transform", qv.stieltjes_transform, (X,), dict(method=METHOD), ok),
        ("transform fft5 par", qv.stieltjes_transform, (X,), dict(method="fft5", parallel=True), ok),
        ("transform blocked par", qv.stieltjes_transform, (X,), dict(parallel=True), ok),
        ("transform hodlr par", qv.stieltjes_transform, (X,), dict(method="hodlr", parallel=True), ok),
        ("transform f32", qv.stieltjes_transform, (X,), dict(precision="f32", method="ewald"), ok),
        ("transform nan", qv.stieltjes_transform, (X_NAN,), {}, fail),
        ("transform note", qv.stieltjes_transform, (X,), dict(eta="x"), fail),
        ("transform method", qv.stieltjes_transform, (X,), dict(method=BAD_METHOD), fail),
        ("transform matching", qv.stieltjes_transform, (X,), dict(foo=1), fail),
        ("deriv", qv.stieltjes_transform_with_deriv, (X,), {}, ok),
        ("deriv strided", qv.stieltjes_transform_with_deriv, (STRIDED,), {}, fail),
        ("shrink", qv.shrink_eigenvalues, (X, C), dict(method=METHOD, parallel=True), ok),
        ("shrink c", qv.shrink_eigenvalues, (X, BAD_C), {}, fail),
        ("ledoit_wolf", qv.ledoit_wolf_shrinkage, (X, C), {}, ok),
        ("ledoit_wolf negative", qv.ledoit_wolf_shrinkage, (X_NEG, C), {}, fail),
        ("direct", qv.direct_precision_shrinkage, (X, C), {}, ok),
        ("direct note", qv.direct_precision_shrinkage, ([1.0], C), {}, fail),
        ("bema", qv.detect_spikes_bema, (X, C), {}, ok),
        ("bema margin", qv.detect_spikes_bema, (X, C, "x"), {}, fail),
        ("tw", qv.detect_spikes_tracy_widom, (X, C), {}, ok),
        ("tw significance", qv.detect_spikes_tracy_widom, (X, C, None, BAD_C), {}, fail),
        ("bbp", qv.inverse_bbp, (SPIKES, C), {}, ok),
        ("bbp float", qv.inverse_bbp, (SPIKES[0], C), {}, ok),
        ("bbp sequence", qv.inverse_bbp, (BAD_SPIKES, C), {}, fail),
        ("analyze", qv.analyze_spikes, (X, C), {}, ok),
        ("analyze nan", qv.analyze_spikes, (X_NAN, C), {}, fail),
        ("estimate", qv.estimate_population_eigenvalues, (X, C), {}, ok),
        ("estimate c", qv.estimate_population_eigenvalues, (X, None), {}, fail),
        ("deconvolve", qv.deconvolve_spiked, (X, C, 64), dict(parallel=True), ok),
        ("deconvolve fft5", qv.deconvolve_spiked, (X, C, 64), dict(method="fft5"), ok),
        ("deconvolve n_points", qv.deconvolve_spiked, (X, C, -1), {}, fail),
        ("deconvolve margin", qv.deconvolve_spiked, (X, C), dict(margin=0.0), fail),
        ("clean", qv.clean_correlation_matrix, (R, C), {}, ok),
        ("clean nan", qv.clean_correlation_matrix, (R_NAN, C), {}, fail),
        ("clean square", qv.clean_correlation_matrix, (R[:, 1:], C), {}, fail),
    ]


def calls_for(kwargs, times=CALLS):
    return min(times, GRID_CALLS) if kwargs.get("method") == "fft5" else times


def run(fn, args, kwargs, expected, times):
    for _ in range(calls_for(kwargs, times)):
        try:
            fn(*args, **kwargs)
        except Exception as e:  # noqa: BLE001 - checked right here
            assert expected is not None and isinstance(e, expected), repr(e)
        else:
            assert expected is None


def watched(args, kwargs):
    objs = list(args) + list(kwargs.values())
    for o in list(objs):
        if isinstance(o, list):
            objs.extend(o)
    # None, the bools and the small ints are shared by everything, so their counts say
    # nothing here.
    return [o for o in objs
            if o is not None and type(o) is not bool and not (type(o) is int and -5 <= o <= 256)]


def test_every_function_is_exercised_both_ways():
    table = cases()
    names = {fn.__name__ for _, fn, _, _, _ in table}
    assert names == set(qv.__all__[:12])
    for name in names:
        outcomes = {expected is None for _, fn, _, _, expected in table if fn.__name__ == name}
        assert outcomes == {True, False}, name


def growth_in_halves(measure, fn, args, kwargs, expected):
    """The growth of measure() over each of two equal runs of calls."""
    out = []
    for _ in range(2):
        before = measure()
        run(fn, args, kwargs, expected, CALLS // 4)
        gc.collect()
        out.append(measure() - before)
    return out


@pytest.mark.parametrize("label,fn,args,kwargs,expected", cases(), ids=[c[0] for c in cases()])
def test_repeated_calls_leave_nothing_behind(label, fn, args, kwargs, expected):
    run(fn, args, kwargs, expected, WARM_UP)
    objs = watched(args, kwargs)
    gc.collect()
    counts = [sys.getrefcount(o) for o in objs]
    # A leak shows in both halves of a run; a one-off (a cache filled, a table resized) in
    # one. The native count is taken without tracemalloc, whose own tables use malloc.
    if _MALLINFO and not tracemalloc.is_tracing():
        native = growth_in_halves(native_bytes, fn, args, kwargs, expected)
        assert min(native) < NATIVE_BYTES, f"native memory kept: {native} bytes"
    started = not tracemalloc.is_tracing()
    if started:
        tracemalloc.start()
    try:
        python = growth_in_halves(lambda: tracemalloc.get_traced_memory()[0], fn, args, kwargs,
                                  expected)
    finally:
        if started:
            tracemalloc.stop()
    assert min(python) < PYTHON_BYTES, f"Python objects kept: {python} bytes"
    assert [sys.getrefcount(o) for o in objs] == counts


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's allocator quarantines freed memory")
def test_resident_memory_stays_flat():
    table = cases()
    for _, fn, args, kwargs, expected in table:
        run(fn, args, kwargs, expected, WARM_UP)
    gc.collect()
    before = rss_bytes()
    for _, fn, args, kwargs, expected in table:
        run(fn, args, kwargs, expected, CALLS // 2)
    gc.collect()
    growth = rss_bytes() - before
    assert growth < RSS_BYTES, f"resident set grew by {growth / 2**20:.1f} MiB"


def test_result_buffers_are_freed_with_their_arrays():
    """A large result's memory goes back when the array goes: the resident set does not
    climb with the number of results made and dropped."""
    big = np.sort(np.random.default_rng(3).gamma(2.0, 0.5, 100_000))
    qv.stieltjes_transform(big, method="chebcode")
    gc.collect()
    before = rss_bytes()
    for _ in range(15):
        r = qv.stieltjes_transform(big, method="chebcode")  # 1.6 MB of results each time
        view = r["real"][::2]
        del r
        assert view.base is not None
        del view
    gc.collect()
    if not SANITIZED:
        assert rss_bytes() - before < 12 * 1024 * 1024
