"""Parallel calls where the system refuses new threads: a cap on the user's threads
(RLIMIT_NPROC, a cgroup's pids.max), reached by the module's pool or by the program's own
threads.

The pool runs with the threads it gets, down to the calling thread alone: every parallel
family must return the result of an uncapped call, bit for bit, never end the process and
never raise PanicException; the next calls must work too, and once there is room again the
pool must take the threads it lacked. Each case is a child interpreter. Thread creation is
refused in two ways:
  - a small library preloaded into the child, built here with the system C compiler, makes
    pthread_create fail with EAGAIN once it has let N more threads start;
  - the kernel's RLIMIT_NPROC, which binds an unprivileged user: a child of a root process
    drops to an unused uid first.
The children count their threads in /proc: the pool has exactly the threads it got, and no
other library starts threads of its own.
"""
import concurrent.futures
import json
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

from helpers import DIGEST_SOURCE

HARDWARE_THREADS = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else 1
POOL_THREADS = HARDWARE_THREADS - 1  # the calling thread is the last one of a call

SETUP = """
import numpy as np
import quorvalen as qv

rng = np.random.default_rng(5)
x = np.sort(rng.gamma(2.0, 0.5, 20000))
mid = x[::5].copy()
tiled = x[::8].copy()
small = x[::20].copy()
""" + DIGEST_SOURCE

# Every parallel road: the exact sums (pairs shared by 4000 values, row tiles at 2500, one
# item per value at 1000), the windowed sums, the trees, HODLR's forks, the shrinkage and
# the deconvolution, by their default methods and by named ones.
CALLS = {
    "blocked-shared": "qv.stieltjes_transform(mid, method='blocked', parallel=True)",
    "blocked-tiled": "qv.stieltjes_transform(tiled, method='blocked_tiled', parallel=True)",
    "blocked-per-value": "qv.stieltjes_transform(small, method='blocked', parallel=True)",
    "naive": "qv.stieltjes_transform(small, method='naive', parallel=True)",
    "windowed": "qv.stieltjes_transform(mid, method='blocked_windowed', cutoff=5.0, parallel=True)",
    "chebcode": "qv.stieltjes_transform(x, method='chebcode_fast', parallel=True)",
    "treecode": "qv.stieltjes_transform(x, method='treecode', parallel=True)",
    "hodlr": "qv.stieltjes_transform(x, method='hodlr', parallel=True)",
    "shrinkage": "qv.shrink_eigenvalues(x, 0.5, parallel=True)",
    "shrinkage-chebcode": "qv.shrink_eigenvalues(x, 0.5, method='chebcode', parallel=True)",
    "deconvolution": "qv.deconvolve_spiked(x, 0.5, parallel=True)",
    "deconvolution-blocked": "qv.deconvolve_spiked(mid, 0.5, method='blocked', parallel=True)",
    "deconvolution-chebcode": "qv.deconvolve_spiked(x, 0.5, method='chebcode', parallel=True)",
}
# The roads that give the bits of their serial road (the exact blocked ones sum in another
# order in parallel, and "auto" resolves to another method serially).
SERIAL_BITS = {"naive", "chebcode", "treecode", "hodlr", "shrinkage-chebcode",
               "deconvolution-chebcode"}

SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdatomic.h>

static atomic_int room = -1;  /* threads still allowed to start; negative: no cap */
static atomic_long refused;

void threadcap_set(int n) { atomic_store(&room, n); }
long threadcap_refused(void) { return atomic_load(&refused); }

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                   void* arg) {
  static int (*real)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  if (!real) *(void**)&real = dlsym(RTLD_NEXT, "pthread_create");
  int left = atomic_load(&room);
  do {
    if (left == 0) {
      atomic_fetch_add(&refused, 1);
      return EAGAIN;
    }
  } while (left > 0 && !atomic_compare_exchange_weak(&room, &left, left - 1));
  return real(thread, attr, start, arg);
}
"""

CHILD = SETUP + """
import ctypes, json, os, resource, sys, threading, time

args = json.loads(sys.argv[1])
CALLS = args["calls"]
CALLERS = 4


def tasks():
    return len(os.listdir("/proc/self/task"))


def user_tasks(uid):
    count = 0
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            for tid in os.listdir(f"/proc/{pid}/task"):
                with open(f"/proc/{pid}/task/{tid}/status") as f:
                    real = next(line for line in f if line.startswith("Uid:")).split()[1]
                count += int(real) == uid
        except (OSError, StopIteration):
            pass
    return count


def run_all():
    return {label: digest(eval(code)) for label, code in CALLS.items()}


def pool_size():
    return tasks() - before - len(held)


before = tasks()
held = []
if args["pool_first"]:
    qv.stieltjes_transform(small, parallel=True)
out = {"started": pool_size()}
mode, room = args["mode"], args["room"]
if mode.startswith("shim"):
    shim = ctypes.CDLL(args["shim"])  # the preloaded library itself
    if mode == "shim-callers":
        # Python threads that call at once, started before the cap.
        go = threading.Barrier(CALLERS + 1)
        results = []
        callers = [threading.Thread(target=lambda: (go.wait(), results.append(run_all())))
                   for _ in range(CALLERS)]
        for t in callers:
            t.start()
    shim.threadcap_set(room)
else:
    dropped = os.getuid() == 0
    if dropped:
        # RLIMIT_NPROC does not bind root: become a user that runs nothing else.
        uid = 40000 + os.getpid() % 20000
        while user_tasks(uid):
            uid += 1
        try:
            os.setgroups([])
            os.setgid(uid)
            os.setuid(uid)
        except OSError as e:
            print(json.dumps({"skip": f"cannot drop privileges: {e}"}))
            sys.exit()
    _, hard = resource.getrlimit(resource.RLIMIT_NPROC)
    resource.setrlimit(resource.RLIMIT_NPROC,
                       (user_tasks(os.getuid()) + room, hard))
    out["exact"] = dropped
    if mode == "user-threads":
        # The program's own threads take the room that is left.
        release = threading.Event()
        while True:
            t = threading.Thread(target=release.wait, daemon=True)
            try:
                t.start()
            except RuntimeError:
                break
            held.append(t)
        out["held"] = len(held)
if mode == "shim-callers":
    go.wait()
    for t in callers:
        t.join()
    out["callers"] = results
out["first"] = run_all()
out["again"] = run_all()
out["capped"] = pool_size()
if mode.startswith("shim"):
    out["refused"] = shim.threadcap_refused()
    shim.threadcap_set(-1)
elif mode == "nproc":
    resource.setrlimit(resource.RLIMIT_NPROC, (hard, hard))
else:
    release.set()
    for t in held:
        t.join()
    held = []
# The pool asks for its missing threads again a moment later.
deadline = time.monotonic() + 10
while pool_size() < args["want"] and time.monotonic() < deadline:
    time.sleep(0.15)
    qv.stieltjes_transform(small, parallel=True)
out["after"] = run_all()
out["grown"] = pool_size()
print(json.dumps(out))
"""


@pytest.fixture(scope="module")
def shim(tmp_path_factory):
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip("no C compiler to build the thread-refusing library")
    d = tmp_path_factory.mktemp("threadcap")
    (d / "threadcap.c").write_text(SHIM)
    lib = d / "libthreadcap.so"
    subprocess.run([compiler, "-shared", "-fPIC", "-O2", "-o", str(lib), str(d / "threadcap.c"),
                    "-ldl"], check=True, capture_output=True)
    return str(lib)


@pytest.fixture(scope="module")
def references():
    """Each call's digest without a cap, and the same call run serially."""
    space = {}
    exec(SETUP, space)
    digest = space["digest"]
    parallel = {label: digest(eval(code, space)) for label, code in CALLS.items()}
    serial = {label: digest(eval(code.replace("parallel=True", "parallel=False"), space))
              for label, code in CALLS.items()}
    return parallel, serial


def test_the_parallel_roads_give_the_serial_bits_where_they_promise_them(references):
    parallel, serial = references
    assert [label for label in SERIAL_BITS if parallel[label] != serial[label]] == []


def child(mode, room, pool_first, shim_path=None):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    if shim_path:
        # After any sanitizer runtimes, which must come first.
        env["LD_PRELOAD"] = ":".join(filter(None, [env.get("LD_PRELOAD"), shim_path]))
    want = POOL_THREADS if mode != "user-threads" else min(room, POOL_THREADS)
    args = dict(mode=mode, room=room, pool_first=pool_first, shim=shim_path, calls=CALLS,
                want=want)
    try:
        r = subprocess.run([sys.executable, "-c", textwrap.dedent(CHILD), json.dumps(args)],
                           capture_output=True, text=True, timeout=300, env=env)
    except subprocess.TimeoutExpired as e:
        return {"error": f"no end within 300 s: {e.stderr}"}
    if r.returncode != 0 or r.stderr:
        return {"error": f"status {r.returncode}: {r.stderr[-3000:]}"}
    return json.loads(r.stdout.strip().splitlines()[-1])


# (mode, room: threads the process may still start, pool started before the cap)
SHIM_CASES = [("shim", n, first) for n in (0, 1, 2, 5) for first in (False, True)]
CALLER_CASES = [("shim-callers", n, False) for n in (0, 2)]
NPROC_CASES = [("nproc", n, False) for n in (0, 1, 2, 5)] + [("nproc", 0, True)]
USER_THREAD_CASES = [("user-threads", 3, False), ("user-threads", 2, True)]


@pytest.fixture(scope="module")
def outcomes(shim):
    cases = SHIM_CASES + CALLER_CASES + NPROC_CASES + USER_THREAD_CASES
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        futures = {case: pool.submit(child, *case, shim if case[0].startswith("shim") else None)
                   for case in cases}
        return {case: f.result() for case, f in futures.items()}


def checked(outcomes, references, case):
    """The child's outcome: it ended well, and every call gave the uncapped bits."""
    out = outcomes[case]
    if "skip" in out:
        pytest.skip(out["skip"])
    assert "error" not in out, out["error"]
    parallel, _ = references
    for phase in ("first", "again", "after"):
        assert out[phase] == parallel, (phase, [k for k in parallel if out[phase][k] != parallel[k]])
    pool_first = case[2]
    assert out["started"] == (POOL_THREADS if pool_first else 0)
    return out


@pytest.mark.parametrize("case", SHIM_CASES, ids=str)
def test_refused_threads_leave_the_pool_smaller_and_the_results_as_they_are(outcomes,
                                                                            references, case):
    out = checked(outcomes, references, case)
    _, room, pool_first = case
    got = POOL_THREADS if pool_first else min(room, POOL_THREADS)
    assert out["capped"] == got
    assert (out["refused"] > 0) == (got < POOL_THREADS)
    assert out["grown"] == POOL_THREADS


@pytest.mark.parametrize("case", CALLER_CASES, ids=str)
def test_python_threads_calling_at_once_under_a_cap(outcomes, references, case):
    out = checked(outcomes, references, case)
    parallel, _ = references
    assert len(out["callers"]) == 4
    assert all(r == parallel for r in out["callers"])
    assert out["refused"] > 0 or POOL_THREADS <= case[1]
    assert out["grown"] == POOL_THREADS


@pytest.mark.parametrize("case", NPROC_CASES, ids=str)
def test_a_cap_on_the_users_threads_leaves_the_pool_smaller(outcomes, references, case):
    out = checked(outcomes, references, case)
    _, room, pool_first = case
    got = POOL_THREADS if pool_first else min(room, POOL_THREADS)
    # Other processes of a user that was not made for the test take room as well.
    assert out["capped"] == got if out["exact"] else out["capped"] <= got
    assert out["grown"] == POOL_THREADS


@pytest.mark.parametrize("case", USER_THREAD_CASES, ids=str)
def test_the_programs_own_threads_taking_the_room(outcomes, references, case):
    out = checked(outcomes, references, case)
    _, room, pool_first = case
    if out["exact"]:
        assert out["held"] == room
        # No room was left for the pool beyond what it had.
        assert out["capped"] == (POOL_THREADS if pool_first else 0)
    # The threads have ended: their room goes to the pool.
    assert out["grown"] == (POOL_THREADS if pool_first else min(room, POOL_THREADS))
