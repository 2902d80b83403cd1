"""Calls in progress while the interpreter exits.

When the interpreter finalizes it stops daemon threads that are still running: a thread
that asks for the interpreter lock after finalization has begun does not get it and is
ended there (with pthread_exit, up to Python 3.13). A daemon thread inside a computation of
this module asks for the lock when the computation ends, or when a long one looks for
Ctrl-C. The process must then exit as it does when the thread is in NumPy code: with status
0 and nothing on stderr. Each case runs in a child process.
"""
import pytest

from helpers import run_python

CHILD = """
import atexit, threading, time
import numpy as np
import quorvalen as qv

x = np.sort(np.random.default_rng(1).gamma(2.0, 0.5, 3000))
r = np.corrcoef(np.random.default_rng(2).standard_normal((240, 120)), rowvar=False)
big = np.corrcoef(np.random.default_rng(3).standard_normal((800, 400)), rowvar=False)
busy = threading.Event()


def loop():
    while True:
        CALL
        busy.set()


for _ in range(THREADS):
    threading.Thread(target=loop, daemon=True).start()
busy.wait(60)
# Exit begins while the threads go on calling; they are inside a call when it ends.
atexit.register(time.sleep, 0.5)
print("main thread done")
"""

CALLS = {
    "numpy": "np.sort(np.random.default_rng(0).random(200000))",  # the behaviour to match
    "serial": "qv.stieltjes_transform(x)",
    "parallel": "qv.stieltjes_transform(x, method='blocked', parallel=True)",
    "parallel-grid": "qv.deconvolve_spiked(x, 0.5, method='chebcode', parallel=True)",
    "cleaning": "qv.clean_correlation_matrix(r, 0.5)",
    # Long enough that its Ctrl-C checks take the lock back inside the computation.
    "cleaning-checked": "qv.clean_correlation_matrix(big, 0.5)",
    "lock-held": "qv.inverse_bbp(list(x), 0.5)",
}


@pytest.mark.parametrize("call", list(CALLS))
def test_daemon_threads_inside_calls_at_exit(call):
    # Two threads: one may be waiting for the lock while the other is inside the call.
    code = CHILD.replace("CALL", CALLS[call]).replace("THREADS", "2")
    r = run_python(code, timeout=60)
    assert (r.returncode, r.stdout, r.stderr) == (0, "main thread done\n", "")
