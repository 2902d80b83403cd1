"""Functions and results survive pickling, as the engines that ship work to other processes
(Dask, multiprocessing, joblib) need: a function pickles by name and unpickles, here or in a
fresh interpreter, to the module's own function with bit-identical results; every result
round-trips to equal bits.
"""
import os
import pickle
import subprocess
import sys

import numpy as np
import pytest

import quorvalen as qv
from helpers import same

FUNCTIONS = [name for name in qv.__all__ if not name.startswith("__")]
PROTOCOLS = list(range(pickle.HIGHEST_PROTOCOL + 1))
C = 0.5


def spiked_spectrum(p, seed):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((int(p / C), p))
    x[:, :2] *= np.sqrt([20.0, 8.0])
    return np.linalg.eigvalsh(x.T @ x / x.shape[0])


X = spiked_spectrum(120, 181)
R = np.corrcoef(np.random.default_rng(182).standard_normal((60, 30)), rowvar=False)

# (name, args, kwargs): every function, and each kind of result (float, f32, uint64 indices,
# a nested dict, matrices)
CALLS = [
    ("stieltjes_transform", (X,), {}),
    ("stieltjes_transform", (X,), dict(method="chebcode_fast", precision="f32")),
    ("stieltjes_transform_with_deriv", (X,), {}),
    ("shrink_eigenvalues", (X, C), dict(parallel=True)),
    ("ledoit_wolf_shrinkage", (X, C), {}),
    ("direct_precision_shrinkage", (X, C), {}),
    ("detect_spikes_bema", (X, C), {}),
    ("detect_spikes_tracy_widom", (X, C), dict(sigma2=1.0)),
    ("inverse_bbp", (5.0, C), {}),
    ("inverse_bbp", (X[-3:], C), {}),
    ("analyze_spikes", (X, C), {}),
    ("estimate_population_eigenvalues", (X, C), {}),
    ("deconvolve_spiked", (X, C), dict(n_points=50)),
    ("clean_correlation_matrix", (R, C), {}),
]
IDS = [f"{name}-{i}" for i, (name, _, _) in enumerate(CALLS)]


def run(name, args, kwargs):
    return getattr(qv, name)(*args, **kwargs)


def arrays(result):
    if isinstance(result, dict):
        return [a for v in result.values() for a in arrays(v)]
    return [result] if isinstance(result, np.ndarray) else []


def test_the_calls_cover_every_function():
    assert len(FUNCTIONS) == 12
    assert {name for name, _, _ in CALLS} == set(FUNCTIONS)
    assert X.size == 120 and run("detect_spikes_bema", (X, C), {})["k"] == 2


@pytest.mark.parametrize("protocol", PROTOCOLS)
@pytest.mark.parametrize("name", FUNCTIONS)
def test_a_function_pickles_by_name_to_itself(name, protocol):
    f = getattr(qv, name)
    data = pickle.dumps(f, protocol)
    assert len(data) < 100 and b"quorvalen" in data and name.encode() in data
    assert pickle.loads(data) is f


@pytest.mark.parametrize("protocol", PROTOCOLS)
@pytest.mark.parametrize("name,args,kwargs", CALLS, ids=IDS)
def test_a_result_round_trips_to_equal_bits(name, args, kwargs, protocol):
    result = run(name, args, kwargs)
    back = pickle.loads(pickle.dumps(result, protocol))
    assert same(back, result)
    for a, original in zip(arrays(back), arrays(result)):
        assert a.flags.writeable and a.flags.aligned and a.flags.c_contiguous
        assert not np.shares_memory(a, original)


def test_a_round_tripped_result_is_accepted_again():
    shrunk = qv.shrink_eigenvalues(X, C)
    back = pickle.loads(pickle.dumps(shrunk))
    assert same(qv.shrink_eigenvalues(back, C), qv.shrink_eigenvalues(shrunk, C))


CHILD = """
import pickle, sys
before = "quorvalen" in sys.modules
calls = pickle.load(sys.stdin.buffer)  # the functions come by name and import the module
results = [f(*args, **kwargs) for f, args, kwargs in calls]
sys.stdout.buffer.write(pickle.dumps((before, "quorvalen" in sys.modules, results)))
"""


def test_a_fresh_interpreter_runs_the_pickled_functions_to_the_same_bits():
    payload = pickle.dumps([(getattr(qv, name), args, kwargs) for name, args, kwargs in CALLS])
    out = subprocess.run([sys.executable, "-c", CHILD], input=payload, capture_output=True,
                         timeout=120, env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert out.returncode == 0, out.stderr.decode()
    before, after, results = pickle.loads(out.stdout)
    assert (before, after) == (False, True)
    assert len(results) == len(CALLS)
    for (name, args, kwargs), theirs in zip(CALLS, results):
        assert same(theirs, run(name, args, kwargs)), name


def unaligned_copy(values):
    """values as a transfer leaves them that places the data at an odd offset of its buffer:
    pickle protocol 5 with the array's bytes out of band, read back from a shifted buffer."""
    buffers = []
    data = pickle.dumps(values, protocol=5, buffer_callback=buffers.append)
    raw = bytes(buffers[0].raw())
    shifted = bytearray(len(raw) + 1)
    shifted[1:] = raw
    return pickle.loads(data, buffers=[memoryview(shifted)[1:]])


def test_an_unaligned_array_is_refused_and_np_require_mends_it():
    moved = unaligned_copy(X)
    assert moved.flags.c_contiguous and not moved.flags.aligned
    assert moved.tobytes() == X.tobytes()
    with pytest.raises(ValueError, match="^eigenvalues must be contiguous$"):
        qv.shrink_eigenvalues(moved, C)
    mended = np.require(moved, requirements="CA")
    assert mended.flags.aligned
    assert same(qv.shrink_eigenvalues(mended, C), qv.shrink_eigenvalues(X, C))
