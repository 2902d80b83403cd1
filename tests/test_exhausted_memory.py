"""Calls under an address-space limit (RLIMIT_AS) end with their result or MemoryError.

For every kernel family, serial and parallel, single and double precision, and for the
estimators with the largest working sets, a child process first measures how much address
space the call takes. A second, fresh child then makes the call again and again under a
limit that rises in small steps from no room at all to more than that amount. At every step
the call must either return the result of an unlimited call, bit for bit, or raise
MemoryError; nothing may end the process (an uncaught C++ exception, an abort inside a
library, a failed thread start). Since the limit rises slowly, whatever the call makes on
first use (the pool's threads, FFT plans, per-thread state) is first made with just a little
room, where such failures lurk. After the last step the limit is lifted and the next call
must work.

The parallel families start the pool with a small call before measuring, so that their
steps are spent on the call itself; one family starts it under the limit.

A second scan puts each limit in a process of its own, as a caller meets it: a small
parallel call has started the pool (its workers have worked, but none has thrown yet), the
limit is set, and one large call runs, from the main thread or from a Python thread that has
never called the module. Memory then runs out first on a worker, whose first exception must
not be what makes its per-thread state.
"""
import concurrent.futures
import json

import pytest

from helpers import DIGEST_SOURCE, run_python, under_address_sanitizer

pytestmark = pytest.mark.skipif(
    under_address_sanitizer(),
    reason="AddressSanitizer maps terabytes of shadow memory at start-up, so no address-space "
           "limit can be set under it")

SETUP = """
import numpy as np
import quorvalen as qv
rng = np.random.default_rng(1)
x = np.sort(rng.gamma(2.0, 0.5, 20000))
small = x[::5].copy()
r = np.corrcoef(rng.standard_normal((400, 200)), rowvar=False)
"""

# (family, the call, whether the pool is started before the limit). A failing step ends at
# its first allocation that does not fit, so the time goes to the steps that succeed: sizes
# keep those calls short, yet large enough that the call's memory does not fit in what the
# C heap has free after start-up (about 300 KB).
FAMILIES = {
    "exact": ("qv.stieltjes_transform(x, method='blocked')", False),
    "exact-parallel": ("qv.stieltjes_transform(small, method='blocked', parallel=True)", True),
    "pool-start": ("qv.stieltjes_transform(small, method='blocked', parallel=True)", False),
    "naive-parallel": ("qv.stieltjes_transform(small, method='naive', parallel=True)", True),
    "blocked_autovec-parallel": ("qv.stieltjes_transform(small, method='blocked_autovec', "
                                 "parallel=True)", True),
    "hybrid-parallel": ("qv.stieltjes_transform(small, method='blocked_hybrid', parallel=True)",
                        True),
    "windowed": ("qv.stieltjes_transform(x, method='blocked_windowed')", False),
    "windowed-parallel": ("qv.stieltjes_transform(small, method='blocked_windowed', "
                          "parallel=True)", True),
    "treecode": ("qv.stieltjes_transform(small, method='treecode')", False),
    "treecode-parallel": ("qv.stieltjes_transform(x, method='treecode', parallel=True)", True),
    "chebcode": ("qv.stieltjes_transform(x, method='chebcode_fast')", False),
    "chebcode-parallel": ("qv.stieltjes_transform(x, method='chebcode_fast', parallel=True)",
                          True),
    "hodlr": ("qv.stieltjes_transform(small, method='hodlr')", False),
    "hodlr-parallel": ("qv.stieltjes_transform(x, method='hodlr', parallel=True)", True),
    "fft-grid": ("qv.stieltjes_transform(small, eta=0.05, method='fft5')", False),
    "ewald": ("qv.stieltjes_transform(small, method='ewald')", False),
    "single-exact": ("qv.stieltjes_transform(x, method='blocked', precision='f32')", False),
    "single-widened": ("qv.stieltjes_transform(x, method='chebcode', precision='f32')", False),
    "derivative": ("qv.stieltjes_transform_with_deriv(small)", False),
    "shrinkage": ("qv.shrink_eigenvalues(x, 0.5)", False),
    "shrinkage-parallel": ("qv.shrink_eigenvalues(x, 0.5, parallel=True)", True),
    "deconvolve": ("qv.deconvolve_spiked(x, 0.5, n_points=500)", False),
    "deconvolve-parallel": ("qv.deconvolve_spiked(x, 0.5, n_points=500, parallel=True)", True),
    "cleaning": ("qv.clean_correlation_matrix(r, 0.5)", False),
}

# What both kinds of child measure with: the address space taken (VmPeak, VmSize) and a
# digest of a result's bytes.
MEASURE = DIGEST_SOURCE + """

def address_space():
    for line in open("/proc/self/status"):
        if line.startswith(("VmPeak", "VmSize")):
            yield int(line.split()[1]) * 1024
"""

STEPS = 48  # from no room to 1.1 times the measured need

CHILD = SETUP + MEASURE + """
import json, resource, sys


def call():
    return CALL


if WARM_POOL:
    qv.stieltjes_transform(np.arange(100.0), parallel=True)
need = NEED
if need is None:
    _, before = address_space()
    call()
    peak, _ = address_space()
    print(json.dumps({"need": peak - before}))
    sys.exit()
outcomes = []
for step in range(STEPS + 1):
    _, size = address_space()
    resource.setrlimit(resource.RLIMIT_AS, (size + need * 11 // 10 * step // STEPS,
                                            resource.RLIM_INFINITY))
    try:
        outcomes.append(digest(call()))
    except MemoryError:
        outcomes.append("MemoryError")
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
reference = digest(call())  # the limit is lifted: the next call works
print(json.dumps({"outcomes": ["result" if o == reference else o for o in outcomes]}))
"""


def child(family, need=None):
    code, warm = FAMILIES[family]
    source = (CHILD.replace("CALL", code).replace("WARM_POOL", str(warm))
              .replace("NEED", repr(need)).replace("STEPS", str(STEPS)))
    r = run_python(source, timeout=600)
    if r.returncode != 0:
        return {"error": f"status {r.returncode}: {r.stderr[-1500:]}"}
    return json.loads(r.stdout.strip().splitlines()[-1])


def scan(family):
    probe = child(family)
    return probe if "error" in probe else child(family, probe["need"])


@pytest.fixture(scope="module")
def scans():
    # The children run four at a time; each is a process of its own, so a crash in one
    # fails only its family's test.
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        futures = {family: pool.submit(scan, family) for family in FAMILIES}
        return {family: f.result() for family, f in futures.items()}


@pytest.mark.parametrize("family", list(FAMILIES))
def test_every_limit_gives_the_result_or_memory_error(scans, family):
    out = scans[family]
    assert "error" not in out, out.get("error")
    outcomes = out["outcomes"]
    assert set(outcomes) <= {"result", "MemoryError"}, outcomes
    # The steps straddle the call's need: some are too small, the last is enough.
    assert outcomes[0] == "MemoryError" and outcomes[-1] == "result", outcomes


# (the call, from a Python thread that has never called the module). Sizes large enough
# that the call's allocations do not fit in what the workers' heaps have free.
ONE_LIMIT_FAMILIES = {
    "chebcode-parallel": ("qv.stieltjes_transform(big, method='chebcode_fast', parallel=True)",
                          False),
    "chebcode-parallel-new-thread": (
        "qv.stieltjes_transform(big, method='chebcode_fast', parallel=True)", True),
    "hodlr-parallel": ("qv.stieltjes_transform(mid, method='hodlr', parallel=True)", False),
    "shrinkage-parallel-new-thread": ("qv.shrink_eigenvalues(big, 0.5, parallel=True)", True),
    "deconvolve-parallel": ("qv.deconvolve_spiked(mid, 0.5, 1_000_000, parallel=True)", False),
}

ONE_LIMIT_STEPS = 20  # from no room to 1.1 times the measured need

ONE_LIMIT_CHILD = """
import json, resource, threading
import numpy as np
import quorvalen as qv
""" + MEASURE + """
big = np.linspace(0.5, 2.5, 1_000_000)
mid = big[::10].copy()
qv.stieltjes_transform(np.linspace(0.0, 1.0, 3000), parallel=True)  # the pool starts here

outcome = {}
go = threading.Event()


def call():
    go.wait()
    try:
        outcome["digest"] = digest(CALL)
    except MemoryError:
        outcome["digest"] = "MemoryError"


thread = threading.Thread(target=call) if NEW_THREAD else None
if thread:
    thread.start()  # before the limit: it must only not have called the module
_, size = address_space()
if EXTRA is not None:
    resource.setrlimit(resource.RLIMIT_AS, (size + EXTRA, resource.RLIM_INFINITY))
go.set()
if thread:
    thread.join()
else:
    call()
peak, _ = address_space()
resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
reference = digest(CALL)  # the limit is lifted: the next call works
print(json.dumps({"need": peak - size,
                  "outcome": "result" if outcome["digest"] == reference else outcome["digest"]}))
"""


def one_limit(family, extra):
    code, new_thread = ONE_LIMIT_FAMILIES[family]
    source = (ONE_LIMIT_CHILD.replace("CALL", code).replace("NEW_THREAD", str(new_thread))
              .replace("EXTRA", repr(extra)))
    r = run_python(source, timeout=300)
    if r.returncode != 0:
        return {"outcome": f"status {r.returncode}: {r.stderr[-500:]}"}
    return json.loads(r.stdout.strip().splitlines()[-1])


@pytest.fixture(scope="module")
def one_limit_scans():
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        needs = {f: pool.submit(one_limit, f, None) for f in ONE_LIMIT_FAMILIES}
        needs = {f: n.result().get("need") for f, n in needs.items()}
        steps = {(f, step): pool.submit(one_limit, f, needs[f] * 11 // 10 * step // ONE_LIMIT_STEPS)
                 for f in ONE_LIMIT_FAMILIES if needs[f] is not None
                 for step in range(ONE_LIMIT_STEPS + 1)}
        out = {f: [] for f in ONE_LIMIT_FAMILIES}
        for (f, _), future in steps.items():
            out[f].append(future.result()["outcome"])
        return out


@pytest.mark.parametrize("family", list(ONE_LIMIT_FAMILIES))
def test_a_started_pool_under_a_new_limit_gives_the_result_or_memory_error(one_limit_scans,
                                                                          family):
    outcomes = one_limit_scans[family]
    assert outcomes, "the call could not be measured"
    assert set(outcomes) <= {"result", "MemoryError"}, outcomes
    assert outcomes[-1] == "result", outcomes
    # A thread started before the limit has its own malloc arena reserved, so the smallest
    # limits may still give the result there.
    if not ONE_LIMIT_FAMILIES[family][1]:
        assert outcomes[0] == "MemoryError", outcomes
