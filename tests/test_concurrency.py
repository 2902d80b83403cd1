"""Many Python threads calling every function at once, and a forked child calling the pool.

Each call's result is computed once on the main thread before any other thread starts; the
threads then run every call, in shuffled orders, for a fixed number of rounds and compare
what they get bit for bit. A call that runs in parallel is compared with the same call run in
parallel alone (a few exact roads sum in another order in parallel than serially, but no
result depends on the number of threads or on what else runs). Failing calls are in the mix
too: they must raise the same error every time. Thread joins and the child process have time
limits, so a deadlock fails the test instead of hanging the suite.
"""
import os
import random
import signal
import sys
import threading
import time
import warnings

import numpy as np
import pytest

import quorvalen as qv
from helpers import METHODS, same

JOIN_TIMEOUT = 300.0
CHILD_TIMEOUT = 120.0
THREADS = 8
ROUNDS = 3

F32_METHODS = ["naive", "blocked", "blocked_windowed", "chebcode", "treecode", "hodlr", "fft5",
               "ewald", "auto"]
SHRINK_METHODS = ["auto", "blocked", "blocked_hybrid", "chebcode", "hodlr", "fft5", "treecode",
                  "ewald", "accuracy_auto"]
DECONV_METHODS = ["auto", "blocked", "blocked_windowed", "chebcode_fast", "fft5", "naive"]


def spiked_sample(p, c, seed):
    rng = np.random.default_rng(seed)
    n = int(p / c)
    x = rng.standard_normal((n, p))
    x[:, :3] *= np.sqrt([30.0, 12.0, 6.0])
    return np.sort(np.linalg.eigvalsh(x.T @ x / n))


C = 0.5
X = spiked_sample(300, C, 11)
# The trees and HODLR get a spectrum deep enough for several levels and parallel forks.
X_LARGE = np.sort(np.concatenate([X, np.random.default_rng(12).gamma(2.0, 0.5, 2700)]))
X_NAN = X.copy()
X_NAN[7] = np.nan


def correlation(n, seed):
    rng = np.random.default_rng(seed)
    z = rng.standard_normal((3 * n, n))
    r = np.corrcoef(z, rowvar=False)
    return np.ascontiguousarray(r)


R = correlation(50, 13)


def calls():
    """(label, function, args, kwargs) for every function of the module."""
    out = []
    for method in METHODS:
        data = X_LARGE if method in ("treecode", "hodlr") or method.startswith("cheb") else X
        kw = {"cutoff": 6.0} if method in ("blocked_windowed", "blocked_hybrid") else {}
        for parallel in (False, True):
            out.append((f"st {method} par={parallel}", qv.stieltjes_transform, (data,),
                        dict(method=method, parallel=parallel, **kw)))
    for method in F32_METHODS:
        out.append((f"st f32 {method}", qv.stieltjes_transform, (X,),
                    dict(method=method, precision="f32", parallel=True)))
    out.append(("st eta", qv.stieltjes_transform, (X, 0.05, "blocked", "f64", None, None), {}))
    out.append(("deriv", qv.stieltjes_transform_with_deriv, (X,), {}))
    for method in SHRINK_METHODS:
        for parallel in (False, True):
            out.append((f"shrink {method} par={parallel}", qv.shrink_eigenvalues, (X_LARGE, C),
                        dict(method=method, parallel=parallel)))
    out.append(("ledoit_wolf", qv.ledoit_wolf_shrinkage, (X, C), {}))
    out.append(("direct", qv.direct_precision_shrinkage, (X, C), {}))
    out.append(("bema", qv.detect_spikes_bema, (X[::-1].copy(), C), {}))
    out.append(("tw", qv.detect_spikes_tracy_widom, (X, C), {}))
    out.append(("tw sigma2", qv.detect_spikes_tracy_widom, (X, C, 1.0, 0.01), {}))
    out.append(("analyze", qv.analyze_spikes, (X, C), {}))
    out.append(("estimate", qv.estimate_population_eigenvalues, (X, C, 1.2), {}))
    out.append(("bbp array", qv.inverse_bbp, (X[-5:].copy(), C), {}))
    out.append(("bbp float", qv.inverse_bbp, (9.0, C, 1.1), {}))
    for method in DECONV_METHODS:
        for parallel in (False, True):
            out.append((f"deconv {method} par={parallel}", qv.deconvolve_spiked, (X, C, 150),
                        dict(method=method, parallel=parallel)))
    out.append(("clean", qv.clean_correlation_matrix, (R, 50 / 150), {}))
    # Failures, raised from every kind of step.
    out.append(("fail nan", qv.stieltjes_transform, (X_NAN,), dict(parallel=True)))
    out.append(("fail c", qv.deconvolve_spiked, (X, 2.0), dict(parallel=True)))
    out.append(("fail method", qv.shrink_eigenvalues, (X, C), dict(method="bogus")))
    out.append(("fail square", qv.clean_correlation_matrix, (R[:, :-1], C), {}))
    out.append(("fail note", qv.detect_spikes_bema, ([1.0, 2.0], C), {}))
    out.append(("fail bbp", qv.inverse_bbp, ([1.0, -1.0], C), {}))
    return out


def outcome(fn, args, kwargs):
    try:
        return fn(*args, **kwargs)
    except Exception as e:  # noqa: BLE001 - the error is part of the outcome
        return ("raised", type(e), str(e), tuple(getattr(e, "__notes__", ())))


@pytest.fixture(scope="module")
def references():
    table = calls()
    return table, [outcome(fn, args, kwargs) for _, fn, args, kwargs in table]


def test_the_references_cover_every_function(references):
    table, results = references
    assert {fn.__name__ for _, fn, _, _ in table} == set(qv.__all__[:12])
    failures = [label for (label, *_), r in zip(table, results) if isinstance(r, tuple)]
    assert failures == [label for label, *_ in table if label.startswith("fail")]


def run_threads(target, count):
    errors = []
    start = threading.Barrier(count)

    def body(index):
        try:
            start.wait(timeout=JOIN_TIMEOUT)
            target(index)
        except BaseException as e:  # noqa: BLE001 - reported by the main thread
            errors.append((index, repr(e)))

    threads = [threading.Thread(target=body, args=(i,), daemon=True) for i in range(count)]
    for t in threads:
        t.start()
    deadline = time.monotonic() + JOIN_TIMEOUT
    for t in threads:
        t.join(max(0.0, deadline - time.monotonic()))
    hung = [t.name for t in threads if t.is_alive()]
    assert not hung, f"threads still running after {JOIN_TIMEOUT} s (deadlock?): {hung}"
    assert not errors, errors


def test_threads_calling_every_function_get_the_single_threaded_results(references):
    table, expected = references
    mismatches = []

    def work(index):
        order = list(range(len(table)))
        rng = random.Random(1000 + index)
        for _ in range(ROUNDS):
            rng.shuffle(order)
            for i in order:
                label, fn, args, kwargs = table[i]
                if not same(outcome(fn, args, kwargs), expected[i]):
                    mismatches.append((index, label))

    run_threads(work, THREADS)
    assert not mismatches


def test_threads_sharing_one_input_array_leave_it_untouched():
    x = X_LARGE.copy()
    before = x.tobytes()
    expected = qv.stieltjes_transform(x, method="hodlr", parallel=True)
    bad = []

    def work(index):
        for method in ("hodlr", "chebcode", "blocked", "fft5"):
            for parallel in (True, False):
                r = qv.shrink_eigenvalues(x, C, method=method, parallel=parallel)
                if r.shape != x.shape:
                    bad.append(method)
        if not same(qv.stieltjes_transform(x, method="hodlr", parallel=True), expected):
            bad.append(index)

    run_threads(work, THREADS)
    assert not bad
    assert x.tobytes() == before


def test_other_threads_run_while_a_call_computes():
    """The interpreter lock is released around the numeric work: a pure-Python thread keeps
    ticking through the middle of a long call, and the call's result is unaffected."""
    big = np.sort(np.concatenate([X_LARGE, X_LARGE + 1e-3]))
    expected = qv.stieltjes_transform(big, method="naive")
    stamps = []
    stop = threading.Event()

    def ticker():
        while not stop.is_set():
            stamps.append(time.perf_counter())

    t = threading.Thread(target=ticker, daemon=True)
    t.start()
    try:
        t0 = time.perf_counter()
        got = qv.stieltjes_transform(big, method="naive")
        t1 = time.perf_counter()
    finally:
        stop.set()
        t.join(JOIN_TIMEOUT)
    assert not t.is_alive()
    assert same(got, expected)
    lo, hi = t0 + 0.3 * (t1 - t0), t1 - 0.3 * (t1 - t0)
    assert any(lo < s < hi for s in stamps)


FORK_CALLS = [
    ("blocked", qv.stieltjes_transform, (X,), dict(method="blocked", parallel=True)),
    ("hodlr", qv.stieltjes_transform, (X_LARGE,), dict(method="hodlr", parallel=True)),
    ("chebcode", qv.stieltjes_transform, (X_LARGE,), dict(method="chebcode", parallel=True)),
    ("fft5", qv.stieltjes_transform, (X,), dict(method="fft5")),
    ("shrink", qv.shrink_eigenvalues, (X_LARGE, C), dict(parallel=True)),
    ("deconv", qv.deconvolve_spiked, (X, C), dict(method="blocked", parallel=True)),
]


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs os.fork")
def test_a_forked_child_runs_parallel_calls():
    expected = [outcome(fn, a, kw) for _, fn, a, kw in FORK_CALLS]
    # The pool's workers exist now; keep a Python thread busy in the module as well while
    # forking, so that the child starts from a process with work in flight.
    busy = threading.Event()

    def keep_busy():
        while not busy.is_set():
            qv.stieltjes_transform(X, method="blocked", parallel=True)

    t = threading.Thread(target=keep_busy, daemon=True)
    t.start()
    with warnings.catch_warnings(record=True) as caught:
        # Python 3.12+ warns that forking a multi-threaded process may deadlock; that is the
        # very case under test.
        warnings.simplefilter("always", DeprecationWarning)
        pid = os.fork()
        if pid == 0:  # pragma: no cover - the child
            code = 1
            try:
                ok = all(same(outcome(fn, a, kw), e)
                         for (_, fn, a, kw), e in zip(FORK_CALLS, expected))
                code = 0 if ok else 2
            finally:
                os._exit(code)
    busy.set()
    t.join(JOIN_TIMEOUT)
    for w in caught:
        assert issubclass(w.category, DeprecationWarning) and "fork" in str(w.message), w
    if sys.version_info < (3, 12):
        assert not caught

    deadline = time.monotonic() + CHILD_TIMEOUT
    status = None
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        time.sleep(0.02)
    else:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        pytest.fail(f"the forked child did not finish within {CHILD_TIMEOUT} s")
    assert os.WIFEXITED(status), f"child ended by signal {os.WTERMSIG(status)}"
    assert os.WEXITSTATUS(status) == 0, "the child's results differ from the parent's"
    # The parent's pool still works after the fork.
    assert all(same(outcome(fn, a, kw), e) for (_, fn, a, kw), e in zip(FORK_CALLS, expected))
