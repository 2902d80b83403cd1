"""Arguments whose conversion runs the caller's Python code.

A float or count argument is converted after the array has been extracted and checked, and
its __float__ or __index__ may change that array: reshape it, change its dtype, replace its
buffer with a smaller one. The module must then read the array as it is when it copies it,
never by the shape and dtype it checked earlier. Each case runs in a child process, since
the fault it looks for is a read past the buffer.

The same conversions must never swallow a Ctrl-C, an exit request or exhausted memory:
KeyboardInterrupt, SystemExit and MemoryError raised by the caller's conversion reach the
caller as they were raised, whichever argument raised them.
"""
import json

import pytest

import quorvalen as qv
from helpers import HAS_NOTES, run_python

# (function, the argument whose conversion changes the array, its value). The array is the
# first argument; c is 0.5 unless it is the argument under test.
DOORS = [
    ("stieltjes_transform", "eta", 0.05),
    ("stieltjes_transform", "cutoff", 3.0),
    ("stieltjes_transform_with_deriv", "eta", 0.05),
    ("shrink_eigenvalues", "c", 0.5),
    ("ledoit_wolf_shrinkage", "c", 0.5),
    ("direct_precision_shrinkage", "c", 0.5),
    ("detect_spikes_bema", "c", 0.5),
    ("detect_spikes_bema", "margin", 1.0),
    ("analyze_spikes", "margin", 1.0),
    ("estimate_population_eigenvalues", "margin", 1.0),
    ("detect_spikes_tracy_widom", "c", 0.5),
    ("detect_spikes_tracy_widom", "sigma2", 1.0),
    ("detect_spikes_tracy_widom", "significance", 0.05),
    ("deconvolve_spiked", "c", 0.5),
    ("deconvolve_spiked", "n_points", 20),
    ("deconvolve_spiked", "eta", 0.05),
    ("deconvolve_spiked", "margin", 1.0),
    ("deconvolve_spiked", "cutoff", 3.0),
    ("clean_correlation_matrix", "c", 0.5),
    ("inverse_bbp", "c", 0.5),
    ("inverse_bbp", "sigma2", 1.0),
]

CHILD = """
import json, warnings
import numpy as np
import quorvalen as qv

warnings.simplefilter("ignore")  # NumPy 2 may warn that setting a dtype is deprecated
name, arg, value = CASE
value = int(value) if arg == "n_points" else float(value)
fn = getattr(qv, name)
matrix = name == "clean_correlation_matrix"
first = "correlation" if matrix else "eigenvalues"


def fresh():
    # Large enough (8 MiB) that reading it by a stale shape runs far past a smaller buffer;
    # inverse_bbp reads its sequence element by element before the change, so a short one
    # does.
    if matrix:
        return np.eye(1024)
    n = 1 << (12 if name == "inverse_bbp" else 20)
    return np.sort(np.random.default_rng(5).gamma(2.0, 0.5, n))


MUTATIONS = {
    "resize to 0-d": lambda a: a.resize((), refcheck=False),
    "dtype to float32": lambda a: setattr(a, "dtype", np.float32),
    "shrink": lambda a: a.resize((2, 2) if matrix else 16, refcheck=False),
}


class Door:
    def __init__(self, act):
        self.act = act

    def __float__(self):
        self.act()
        return float(value)

    def __index__(self):
        self.act()
        return int(value)


def call(a, v):
    takes_c = not name.startswith("stieltjes_transform")
    kwargs = {"c": 0.5} if takes_c else {}
    kwargs[arg] = v
    return fn(a, **kwargs)


def same(x, y):
    if isinstance(x, dict):
        return isinstance(y, dict) and list(x) == list(y) and all(same(x[k], y[k]) for k in x)
    return np.array_equal(np.asarray(x), np.asarray(y), equal_nan=True)


for label, mutate in MUTATIONS.items():
    a = fresh()
    before = a.copy()
    try:
        got = call(a, Door(lambda: mutate(a)))
    except Exception as e:
        got = e
    if name == "inverse_bbp":
        # lambda_hat was read before c and sigma2: the change comes too late to matter.
        expected = call(before, value)
    elif label == "shrink":
        expected = call(a.copy(), value)
    else:
        expected = None
    if expected is None:
        ok = (type(got) is TypeError and
              str(got) == "'ndarray' object is not an instance of 'ndarray'" and
              getattr(got, "__notes__", [f"while processing '{first}'"]) ==
              [f"while processing '{first}'"])
    else:
        ok = not isinstance(got, BaseException) and same(got, expected)
    print(json.dumps({"mutation": label, "ok": bool(ok), "got": repr(got)[:200]}))
"""


@pytest.mark.parametrize("name,arg,value", DOORS, ids=[f"{n}-{a}" for n, a, _ in DOORS])
def test_an_array_changed_by_a_later_conversion_is_read_as_it_is_now(name, arg, value):
    r = run_python(CHILD.replace("CASE", repr((name, arg, str(value)))), timeout=60)
    assert r.returncode == 0, f"the child ended with status {r.returncode}:\n{r.stderr[-2000:]}"
    lines = [json.loads(line) for line in r.stdout.splitlines()]
    assert [line["mutation"] for line in lines] == ["resize to 0-d", "dtype to float32", "shrink"]
    for line in lines:
        assert line["ok"], line


# --- KeyboardInterrupt, SystemExit and MemoryError --------------------------------------

X = [1.0, 2.0, 3.0, 4.0, 5.0, 30.0]


class Raises:
    """A number whose conversion raises the given exception."""

    def __init__(self, exc):
        self.exc = exc

    def __float__(self):
        raise self.exc

    def __index__(self):
        raise self.exc


class RaisingSequence:
    """A sequence whose iteration raises the given exception."""

    def __init__(self, exc):
        self.exc = exc

    def __len__(self):
        return 2

    def __getitem__(self, i):
        raise self.exc


def array():
    import numpy as np
    return np.array(X)


def transform(arg):
    return lambda v: qv.stieltjes_transform(array(), **{arg: v})


def with_c(fn, arg):
    return lambda v: fn(array(), **({"c": v} if arg == "c" else {"c": 0.5, arg: v}))


# (label, the argument named in the note, the call with the hostile value, the documented
# error when the conversion fails with an ordinary exception: the FloatOrInferred and
# lambda_hat conversions replace it by their ValueError, the float and count conversions
# keep it)
FLOAT_INFERRED = "expected a float, None, or the string 'inferred'"
LAMBDA_HAT = "expected a float or a 1-D array of floats"
FLOAT_LIKE = [
    ("stieltjes_transform-eta", "eta", transform("eta"), FLOAT_INFERRED),
    ("stieltjes_transform-cutoff", "cutoff", transform("cutoff"), FLOAT_INFERRED),
    ("with_deriv-eta", "eta", lambda v: qv.stieltjes_transform_with_deriv(array(), eta=v),
     FLOAT_INFERRED),
    ("shrink_eigenvalues-c", "c", with_c(qv.shrink_eigenvalues, "c"), None),
    ("ledoit_wolf_shrinkage-c", "c", with_c(qv.ledoit_wolf_shrinkage, "c"), None),
    ("direct_precision_shrinkage-c", "c", with_c(qv.direct_precision_shrinkage, "c"), None),
    ("detect_spikes_bema-c", "c", with_c(qv.detect_spikes_bema, "c"), None),
    ("detect_spikes_bema-margin", "margin", with_c(qv.detect_spikes_bema, "margin"), None),
    ("analyze_spikes-margin", "margin", with_c(qv.analyze_spikes, "margin"), None),
    ("estimate_population_eigenvalues-margin", "margin",
     with_c(qv.estimate_population_eigenvalues, "margin"), None),
    ("tracy_widom-c", "c", with_c(qv.detect_spikes_tracy_widom, "c"), None),
    ("tracy_widom-sigma2", "sigma2", with_c(qv.detect_spikes_tracy_widom, "sigma2"),
     FLOAT_INFERRED),
    ("tracy_widom-significance", "significance",
     with_c(qv.detect_spikes_tracy_widom, "significance"), None),
    ("deconvolve_spiked-c", "c", with_c(qv.deconvolve_spiked, "c"), None),
    ("deconvolve_spiked-n_points", "n_points", with_c(qv.deconvolve_spiked, "n_points"), None),
    ("deconvolve_spiked-eta", "eta", with_c(qv.deconvolve_spiked, "eta"), FLOAT_INFERRED),
    ("deconvolve_spiked-margin", "margin", with_c(qv.deconvolve_spiked, "margin"), None),
    ("deconvolve_spiked-cutoff", "cutoff", with_c(qv.deconvolve_spiked, "cutoff"),
     FLOAT_INFERRED),
    ("clean_correlation_matrix-c", "c",
     lambda v: qv.clean_correlation_matrix(array()[:1, None] * 1.0, v), None),
    ("inverse_bbp-lambda_hat", "lambda_hat", lambda v: qv.inverse_bbp(v, 0.5), LAMBDA_HAT),
    ("inverse_bbp-element", "lambda_hat", lambda v: qv.inverse_bbp([4.0, v], 0.5), LAMBDA_HAT),
    ("inverse_bbp-iteration", "lambda_hat",
     lambda v: qv.inverse_bbp(RaisingSequence(v.exc), 0.5), LAMBDA_HAT),
    ("inverse_bbp-c", "c", lambda v: qv.inverse_bbp(4.0, v), None),
    ("inverse_bbp-sigma2", "sigma2", lambda v: qv.inverse_bbp(4.0, 0.5, sigma2=v), None),
]


@pytest.mark.parametrize("exc_type", [KeyboardInterrupt, SystemExit, MemoryError, RuntimeError])
@pytest.mark.parametrize("label,arg,call,replaced_by", FLOAT_LIKE,
                         ids=[case[0] for case in FLOAT_LIKE])
def test_interrupt_exit_and_memory_errors_propagate_from_every_conversion(label, arg, call,
                                                                         replaced_by, exc_type):
    raised = exc_type("raised by the caller's conversion")
    with pytest.raises(BaseException) as info:
        call(Raises(raised))
    got = info.value
    if replaced_by is not None and exc_type is RuntimeError:
        # An ordinary failure keeps the conversion's documented error.
        assert type(got) is ValueError and str(got) == replaced_by
    else:
        assert got is raised
    if HAS_NOTES:
        assert got.__notes__ == [f"while processing '{arg}'"]
