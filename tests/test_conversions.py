"""Argument conversion and validation: every message, its exception type, and its note."""
import re
import sys
import warnings

import numpy as np
import pytest

import quorvalen as qv
from helpers import ACCEPTED_METHODS, assert_no_note, assert_note

X = np.array([1.0, 2.0, 3.0])
BOGUS_PRECISION = "unknown precision 'bogus' (expected 'f64' or 'f32')"


def raises(exc_type, message, call, *args, **kwargs):
    with pytest.raises(exc_type) as info:
        call(*args, **kwargs)
    assert str(info.value) == message
    return info.value


def reaches_precision(x=X, **kwargs):
    """Every argument step of stieltjes_transform before the precision test passes."""
    raises(ValueError, BOGUS_PRECISION, qv.stieltjes_transform, x, precision="bogus", **kwargs)


def numpy_matrix():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return np.matrix([[1.0, 2.0]])


# --- array extraction --------------------------------------------------------------------

NOT_ARRAYS = [
    (np.zeros(3, np.float32), "'ndarray' object is not an instance of 'ndarray'"),
    (np.zeros(3, np.int64), "'ndarray' object is not an instance of 'ndarray'"),
    (np.zeros((2, 2)), "'ndarray' object is not an instance of 'ndarray'"),
    (np.zeros(3, ">f8"), "'ndarray' object is not an instance of 'ndarray'"),
    (np.array(1.0), "'ndarray' object is not an instance of 'ndarray'"),
    ([1.0, 2.0], "'list' object is not an instance of 'ndarray'"),
    (np.float64(1.0), "'float64' object is not an instance of 'ndarray'"),
    (None, "'None' is not an instance of 'ndarray'"),
    ("abc", "'str' object is not an instance of 'ndarray'"),
]

EIGENVALUE_ENTRIES = [
    lambda x: qv.stieltjes_transform(x),
    lambda x: qv.stieltjes_transform_with_deriv(x),
    lambda x: qv.shrink_eigenvalues(x, 0.5),
    lambda x: qv.ledoit_wolf_shrinkage(x, 0.5),
    lambda x: qv.direct_precision_shrinkage(x, 0.5),
    lambda x: qv.detect_spikes_bema(x, 0.5),
    lambda x: qv.detect_spikes_tracy_widom(x, 0.5),
    lambda x: qv.analyze_spikes(x, 0.5),
    lambda x: qv.estimate_population_eigenvalues(x, 0.5),
    lambda x: qv.deconvolve_spiked(x, 0.5),
]


@pytest.mark.parametrize("entry", EIGENVALUE_ENTRIES)
@pytest.mark.parametrize("obj,message", NOT_ARRAYS)
def test_eigenvalues_must_be_a_float64_vector(entry, obj, message):
    assert_note(raises(TypeError, message, entry, obj), "eigenvalues")


def test_numpy_matrix_is_not_an_ndarray_here():
    e = raises(TypeError, "'matrix' object is not an instance of 'ndarray'",
               qv.ledoit_wolf_shrinkage, numpy_matrix(), 0.5)
    assert_note(e, "eigenvalues")


@pytest.mark.parametrize("obj,message", [
    (np.zeros(3), "'ndarray' object is not an instance of 'ndarray'"),
    (np.zeros((2, 2, 2)), "'ndarray' object is not an instance of 'ndarray'"),
    (np.zeros((2, 2), np.int32), "'ndarray' object is not an instance of 'ndarray'"),
    ([[1.0]], "'list' object is not an instance of 'ndarray'"),
    (None, "'None' is not an instance of 'ndarray'"),
])
def test_correlation_must_be_a_float64_matrix(obj, message):
    assert_note(raises(TypeError, message, qv.clean_correlation_matrix, obj, 0.5), "correlation")


def test_subclasses_read_and_masks_ignored():
    masked = np.ma.array([1.0, np.nan, 3.0], mask=[False, True, False])
    e = raises(ValueError, "eigenvalues must be finite (found NaN or infinity)",
               qv.stieltjes_transform, masked)
    assert_no_note(e)
    reaches_precision(np.ma.array([1.0, 2.0], mask=[False, True]))


@pytest.mark.parametrize("view", [np.arange(6.0)[::2], np.arange(3.0)[::-1], np.ones((3, 3))[:, 0]])
def test_non_contiguous_views_rejected(view):
    e = raises(ValueError, "eigenvalues must be contiguous", qv.stieltjes_transform, view)
    assert_no_note(e)
    raises(ValueError, "eigenvalues must be contiguous", qv.ledoit_wolf_shrinkage, view, 0.5)


def test_contiguity_exceptions():
    reaches_precision(np.arange(6.0)[::4][:1])  # a one-element strided view is contiguous
    frozen = np.array([1.0, 2.0])
    frozen.flags.writeable = False
    reaches_precision(frozen)
    reaches_precision(np.frombuffer(np.array([1.0, 2.0]).tobytes()))  # non-owning, read-only
    # an empty array passes whatever its layout
    raises(ValueError, "eigenvalues must be non-empty", qv.stieltjes_transform, np.zeros(0)[::-1])


# --- text, bool and float-or-inferred conversions ----------------------------------------

@pytest.mark.parametrize("kw,value,exc_type,message", [
    ("method", None, TypeError, "'None' is not an instance of 'str'"),
    ("method", 5, TypeError, "'int' object is not an instance of 'str'"),
    ("method", b"blocked", TypeError, "'bytes' object is not an instance of 'str'"),
    ("precision", 64, TypeError, "'int' object is not an instance of 'str'"),
    ("parallel", 1, TypeError, "'int' object is not an instance of 'bool'"),
    ("parallel", 0, TypeError, "'int' object is not an instance of 'bool'"),
    ("parallel", "yes", TypeError, "'str' object is not an instance of 'bool'"),
    ("parallel", np.array(True), TypeError, "'ndarray' object is not an instance of 'bool'"),
    ("eta", "Inferred", ValueError, "expected a float, None, or the string 'inferred'"),
    ("eta", "0.1", ValueError, "expected a float, None, or the string 'inferred'"),
    ("eta", [0.1], ValueError, "expected a float, None, or the string 'inferred'"),
    ("cutoff", "x", ValueError, "expected a float, None, or the string 'inferred'"),
])
def test_option_conversions(kw, value, exc_type, message):
    e = raises(exc_type, message, qv.stieltjes_transform, X, **{kw: value})
    assert_note(e, kw)


def test_lone_surrogate_method():
    with pytest.raises(UnicodeEncodeError) as info:
        qv.stieltjes_transform(X, method="\ud800")
    assert_note(info.value, "method")


@pytest.mark.parametrize("kwargs", [
    {}, {"eta": None}, {"eta": "inferred"}, {"eta": 0.5}, {"eta": True}, {"eta": 5e-324},
    {"eta": np.float32(0.25)}, {"cutoff": None}, {"cutoff": "inferred"}, {"cutoff": 2},
    {"parallel": None}, {"parallel": True}, {"parallel": np.True_}, {"parallel": np.False_},
    {"method": np.str_("blocked")},
])
def test_accepted_options(kwargs):
    reaches_precision(**kwargs)


def test_method_names():
    assert len(ACCEPTED_METHODS) == 29
    for name in ACCEPTED_METHODS:
        reaches_precision(method=name)
    for name in ["Blocked", "BLOCKED", " blocked", "blocked ", "", "fft4", "cheb", "auto\0"]:
        e = raises(ValueError, f"unknown method '{name}'", qv.stieltjes_transform, X, method=name)
        assert_no_note(e)
    e = raises(ValueError, "unknown method 'Blocked'", qv.shrink_eigenvalues, X, 0.5, method="Blocked")
    assert_no_note(e)
    raises(ValueError, "unknown method 'x'", qv.deconvolve_spiked, X, 0.5, method="x")


# --- value tests of the transform entries -------------------------------------------------

@pytest.mark.parametrize("call", [qv.stieltjes_transform, qv.stieltjes_transform_with_deriv])
def test_transform_value_tests(call):
    for bad in (np.array([1.0, np.nan]), np.array([np.inf]), np.array([-np.inf, 1.0])):
        assert_no_note(raises(ValueError, "eigenvalues must be finite (found NaN or infinity)", call, bad))
    assert_no_note(raises(ValueError, "eigenvalues must be non-empty", call, np.zeros(0)))
    raises(ValueError, "eigenvalues must be non-empty", call, np.zeros(0), eta=0)
    for eta, shown in [(0, "0"), (-0.0, "-0"), (-1.0, "-1"), (np.inf, "inf"), (np.nan, "NaN")]:
        e = raises(ValueError, f"eta must be a positive finite number, got {shown}", call, X, eta=eta)
        assert_no_note(e)


def test_transform_check_order():
    # an unconvertible eta before a non-contiguous or non-finite array
    e = raises(ValueError, "expected a float, None, or the string 'inferred'",
               qv.stieltjes_transform, np.array([np.nan, 1.0])[::-1], eta="x")
    assert_note(e, "eta")
    # a bad method before a bad cutoff; a bad precision only when all else is valid
    raises(ValueError, "unknown method 'x'", qv.stieltjes_transform, X, method="x", cutoff=0)
    raises(ValueError, "cutoff ratio must be a positive finite number, got 0",
           qv.stieltjes_transform, X, cutoff=0, precision="bogus")
    raises(ValueError, "cutoff ratio must be a positive finite number, got -2.5",
           qv.stieltjes_transform, X, cutoff=-2.5)
    raises(ValueError, "unknown precision 'F64' (expected 'f64' or 'f32')",
           qv.stieltjes_transform, X, precision="F64")
    # negative eigenvalues are fine for the transform
    reaches_precision(np.array([-3.0, -1.0, 2.0]))


# --- eigenvalue validation, concentration and the estimators' own tests -------------------

NEGATIVE = "eigenvalues must be non-negative (found {}, tolerance {}); covariance eigenvalues cannot be significantly negative"


@pytest.mark.parametrize("values,found,tol", [
    ([2.0, -1e-9], "-0.000000001", "2.000e-10"),
    ([-1.0], "-1", "1.000e-10"),
    ([1e12, -1e3], "-1000", "1.000e2"),
    ([12345678.0, -1.0], "-1", "1.235e-3"),
    ([1e10, 3.0, -2.5], "-2.5", "1.000e0"),
])
def test_significantly_negative(values, found, tol):
    for call in (qv.ledoit_wolf_shrinkage, qv.detect_spikes_bema, qv.direct_precision_shrinkage):
        e = raises(ValueError, NEGATIVE.format(found, tol), call, np.array(values), 0.5)
        assert_no_note(e)


def test_tolerated_negatives_pass_validation():
    # within the tolerance they become 0 and the next test (here: c) is reached
    for values in ([2.0, -1e-11, 3.0], [-1e-10], [-0.0, 1.0]):
        raises(ValueError, "c (concentration ratio p/n) must satisfy 0 < c <= 1, got 2",
               qv.detect_spikes_bema, np.array(values), 2.0)


@pytest.mark.parametrize("c,shown", [
    (0, "0"), (-0.0, "-0"), (1.5, "1.5"), (-1, "-1"), (np.nan, "NaN"), (np.inf, "inf"),
    (-np.inf, "-inf"), (1.0000000000000002, "1.0000000000000002"),
])
def test_concentration(c, shown):
    msg = f"c (concentration ratio p/n) must satisfy 0 < c <= 1, got {shown}"
    for call in (qv.shrink_eigenvalues, qv.ledoit_wolf_shrinkage, qv.analyze_spikes,
                 qv.detect_spikes_tracy_widom, qv.deconvolve_spiked, qv.direct_precision_shrinkage,
                 qv.estimate_population_eigenvalues, qv.detect_spikes_bema):
        assert_no_note(raises(ValueError, msg, call, X, c))
    assert_no_note(raises(ValueError, msg, qv.clean_correlation_matrix, np.eye(2), c))
    assert_no_note(raises(ValueError, msg, qv.inverse_bbp, 2.0, c))


@pytest.mark.parametrize("name", ["c", "margin"])
@pytest.mark.parametrize("value", ["0.5", None, object(), [0.5]])
def test_float_conversion_failures(name, value):
    kwargs = {"c": 0.5, name: value}
    with pytest.raises(TypeError) as info:
        qv.detect_spikes_bema(X, **kwargs)
    assert_note(info.value, name)


def test_float_conversion_accepts_numbers():
    for c in (2, np.float32(2.5), np.int64(3), np.array(4.0)):
        raises(ValueError, f"c (concentration ratio p/n) must satisfy 0 < c <= 1, got {float(c):g}",
               qv.ledoit_wolf_shrinkage, X, c)


def test_margin_is_converted_before_values_are_tested():
    with pytest.raises(TypeError) as info:
        qv.analyze_spikes(np.array([np.nan]), 7.0, margin="x")
    assert_note(info.value, "margin")
    e = raises(TypeError, "'int' object is not an instance of 'bool'",
               qv.shrink_eigenvalues, np.array([np.nan]), 0.5, parallel=1)
    assert_note(e, "parallel")


def test_shrink_checks_order():
    raises(ValueError, "eigenvalues must be finite (found NaN or infinity)",
           qv.shrink_eigenvalues, np.array([np.nan]), 5.0, method="x")
    raises(ValueError, "c (concentration ratio p/n) must satisfy 0 < c <= 1, got 5",
           qv.shrink_eigenvalues, np.array([-1.0]), 5.0, method="x")


def test_tracy_widom_tests():
    sig = "significance must be in (0, 1), got {}"
    for s, shown in [(0, "0"), (1, "1"), (1.5, "1.5"), (-0.1, "-0.1"), (np.nan, "NaN")]:
        assert_no_note(raises(ValueError, sig.format(shown), qv.detect_spikes_tracy_widom, X, 0.5,
                              significance=s))
    # the significance test runs before the sigma2 test
    raises(ValueError, sig.format("2"), qv.detect_spikes_tracy_widom, X, 0.5, sigma2=-1, significance=2)
    for s2, shown in [(0, "0"), (-1, "-1"), (np.inf, "inf"), (np.nan, "NaN")]:
        raises(ValueError, f"sigma2 must be a positive finite number, got {shown}",
               qv.detect_spikes_tracy_widom, X, 0.5, sigma2=s2)
    raises(ValueError, "sigma2 must be a positive finite number, got 0",
           qv.detect_spikes_tracy_widom, np.zeros(0), 0.5, sigma2=0)
    for bad in ("Inferred", "1.0"):
        e = raises(ValueError, "expected a float, None, or the string 'inferred'",
                   qv.detect_spikes_tracy_widom, X, 0.5, sigma2=bad)
        assert_note(e, "sigma2")
    for name in ("significance", "c"):
        with pytest.raises(TypeError) as info:
            qv.detect_spikes_tracy_widom(X, **{"c": 0.5, name: None})
        assert_note(info.value, name)


def test_deconvolve_tests():
    call = qv.deconvolve_spiked
    raises(ValueError, "n_points must be >= 1", call, X, 0.5, n_points=0)
    raises(ValueError, "n_points must be >= 1", call, np.zeros(0), 0.5, n_points=0)
    for m, shown in [(0.0, "0"), (-0.0, "-0"), (-2, "-2"), (np.nan, "NaN"), (np.inf, "inf")]:
        raises(ValueError, f"margin must be a positive finite number, got {shown}", call, X, 0.5,
               margin=m)
    raises(ValueError, "margin must be a positive finite number, got 0", call, np.zeros(0), 0.5, margin=0)
    # n_points: True is a count of 1, NumPy integers pass, negatives and floats do not
    for n in (True, np.int64(5), 2**63):
        raises(ValueError, "margin must be a positive finite number, got 0", call, X, 0.5, n, margin=0)
    for n, exc_type in [(-1, OverflowError), (2**64, OverflowError), (2.0, TypeError),
                        ("3", TypeError), (None, TypeError)]:
        with pytest.raises(exc_type) as info:
            call(X, 0.5, n_points=n)
        assert_note(info.value, "n_points")
    # a given eta must be usable
    for eta, shown in [(0, "0"), (-1.5, "-1.5"), (np.inf, "inf"), (np.nan, "NaN")]:
        raises(ValueError, f"eta must be a positive finite number, got {shown}", call, X, 0.5, eta=eta)
    e = raises(ValueError, "expected a float, None, or the string 'inferred'", call, X, 0.5, eta="0.1")
    assert_note(e, "eta")
    # order: a cutoff that fails conversion first, then the value tests, a cutoff of 0 last
    e = raises(ValueError, "expected a float, None, or the string 'inferred'", call,
               np.array([np.nan]), 0.5, n_points=0, cutoff="x")
    assert_note(e, "cutoff")
    raises(ValueError, "eigenvalues must be finite (found NaN or infinity)", call,
           np.array([np.nan]), 0.5, n_points=0)
    raises(ValueError, "unknown method 'x'", call, X, 0.5, method="x", cutoff=0)
    raises(ValueError, "cutoff ratio must be a positive finite number, got 0", call, X, 0.5, cutoff=0)


def test_correlation_tests():
    call = qv.clean_correlation_matrix
    for shape in [(0, 3), (3, 2), (1, 2)]:
        assert_no_note(raises(ValueError, "correlation must be a square matrix", call, np.zeros(shape), 0.5))
    bad = np.eye(3)
    bad[1, 2] = np.nan
    raises(ValueError, "correlation matrix must contain only finite values", call, bad, 0.5)
    raises(ValueError, "correlation matrix must contain only finite values", call, bad, 5.0)
    raises(ValueError, "correlation must be a square matrix", call, np.full((2, 3), np.nan), 0.5)
    inf_view = np.eye(4)
    inf_view[3, 3] = np.inf
    raises(ValueError, "correlation matrix must contain only finite values", call, inf_view[::-1, ::-1], 0.5)


# --- how numbers print ---------------------------------------------------------------------

def expected_positional(x):
    if np.isnan(x):
        return "NaN"
    if np.isinf(x):
        return "inf" if x > 0 else "-inf"
    return np.format_float_positional(x, unique=True, trim="-")


@pytest.mark.parametrize("x", [
    2.0, 1e6, 1.5, 123456789.125, 1e300, sys.float_info.max, -3.0, -2.5, -0.1, -1e-10, -5e-324,
    -2.2250738585072014e-308, -1 / 3, -0.0, np.nan, np.inf, -np.inf, 1.0000000000000002,
])
def test_number_printing(x):
    shown = expected_positional(x)
    assert "e" not in shown.replace("inf", "")
    raises(ValueError, f"c (concentration ratio p/n) must satisfy 0 < c <= 1, got {shown}",
           qv.ledoit_wolf_shrinkage, X, x)


def test_number_printing_spot_values():
    for x, shown in [(2.0, "2"), (1e6, "1000000"), (-3.0, "-3"), (-0.1, "-0.1"), (-2.5, "-2.5"),
                     (-1e-10, "-0.0000000001"), (-5e-324, "-0." + "0" * 323 + "5"), (-0.0, "-0")]:
        raises(ValueError, f"c (concentration ratio p/n) must satisfy 0 < c <= 1, got {shown}",
               qv.ledoit_wolf_shrinkage, X, x)


def sci3(x):
    mantissa, exponent = f"{x:.3e}".split("e")
    return f"{mantissa}e{int(exponent)}"


@pytest.mark.parametrize("largest", [0.5, 2.0, 7.77777, 1e10, 1e12, 12345678.0, 3.3e200])
def test_tolerance_printing(largest):
    tol = 1e-10 * max(1.0, largest)
    found = -2 * tol
    msg = NEGATIVE.format(expected_positional(found), sci3(tol))
    raises(ValueError, msg, qv.ledoit_wolf_shrinkage, np.array([largest, found]), 0.5)


# --- references are not leaked ---------------------------------------------------------------

def test_no_reference_leaks():
    x = np.array([1.0, 2.0, 3.0])
    bad = np.array([1.0, np.nan])
    method = "blocked_autovec_" + "suffix"[:0]
    eta = 0.25
    objects = [x, bad, method, eta]

    def churn():
        for _ in range(500):
            with pytest.raises(ValueError):
                qv.stieltjes_transform(x, eta=eta, method=method, precision="bogus")
            with pytest.raises(ValueError):
                qv.stieltjes_transform(bad, eta=eta)
            with pytest.raises(TypeError):
                qv.stieltjes_transform(x, method=7)
            with pytest.raises(ValueError):
                qv.stieltjes_transform(x, eta="x")
            qv.inverse_bbp(x, 0.5)
            qv.inverse_bbp(eta, 0.5)

    churn()
    before = [sys.getrefcount(o) for o in objects]
    churn()
    assert [sys.getrefcount(o) for o in objects] == before
