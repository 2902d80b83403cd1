"""Matching of positional and keyword arguments against each function's table, and the
defaults that the signatures show."""
import inspect
import operator

import numpy as np
import pytest

import quorvalen as qv
from helpers import assert_no_note, assert_note, same

# name: (positional parameters, required count, keyword-only parameters)
TABLES = {
    "inverse_bbp": (["lambda_hat", "c", "sigma2"], 2, []),
    "analyze_spikes": (["eigenvalues", "c", "margin"], 2, []),
    "deconvolve_spiked": (["eigenvalues", "c", "n_points", "eta", "margin"], 2,
                          ["method", "parallel", "cutoff"]),
    "detect_spikes_bema": (["eigenvalues", "c", "margin"], 2, []),
    "shrink_eigenvalues": (["eigenvalues", "c"], 2, ["method", "parallel"]),
    "stieltjes_transform": (["eigenvalues", "eta", "method", "precision", "cutoff", "parallel"], 1, []),
    "ledoit_wolf_shrinkage": (["eigenvalues", "c"], 2, []),
    "clean_correlation_matrix": (["correlation", "c"], 2, []),
    "detect_spikes_tracy_widom": (["eigenvalues", "c", "sigma2", "significance"], 2, []),
    "direct_precision_shrinkage": (["eigenvalues", "c"], 2, []),
    "stieltjes_transform_with_deriv": (["eigenvalues", "eta"], 1, []),
    "estimate_population_eigenvalues": (["eigenvalues", "c", "margin"], 2, []),
}


def call_error(name, *args, **kwargs):
    with pytest.raises(TypeError) as info:
        getattr(qv, name)(*args, **kwargs)
    assert_no_note(info.value)
    return str(info.value)


@pytest.mark.parametrize("name", sorted(TABLES))
def test_too_many_positional(name):
    positional, required, _ = TABLES[name]
    n = len(positional)
    for m in (n + 1, n + 2):
        msg = call_error(name, *([None] * m))
        if required == n:
            assert msg == f"{name}() takes {n} positional arguments but {m} were given"
        else:
            assert msg == f"{name}() takes from {required} to {n} positional arguments but {m} were given"


@pytest.mark.parametrize("name", sorted(TABLES))
def test_missing_required(name):
    positional, required, _ = TABLES[name]
    msg = call_error(name)
    quoted = [f"'{p}'" for p in positional[:required]]
    if required == 1:
        assert msg == f"{name}() missing 1 required positional argument: {quoted[0]}"
    else:
        assert msg == f"{name}() missing 2 required positional arguments: {quoted[0]} and {quoted[1]}"


@pytest.mark.parametrize("name", sorted(TABLES))
def test_unexpected_and_multiple(name):
    positional, _, kwonly = TABLES[name]
    assert call_error(name, foo=1) == f"{name}() got an unexpected keyword argument 'foo'"
    second = positional[1]
    assert call_error(name, None, None, **{second: 1}) == (
        f"{name}() got multiple values for argument '{second}'")
    for kw in kwonly:
        # keyword-only parameters are matched by keyword and never count as missing
        assert "missing" in call_error(name, **{kw: None})


def test_spec_examples():
    x = np.ones(3)
    assert call_error("ledoit_wolf_shrinkage", x, 0.5, 1) == (
        "ledoit_wolf_shrinkage() takes 2 positional arguments but 3 were given")
    assert call_error("stieltjes_transform", *([x] * 7)) == (
        "stieltjes_transform() takes from 1 to 6 positional arguments but 7 were given")
    assert call_error("analyze_spikes") == (
        "analyze_spikes() missing 2 required positional arguments: 'eigenvalues' and 'c'")
    assert call_error("analyze_spikes", c=0.5) == (
        "analyze_spikes() missing 1 required positional argument: 'eigenvalues'")
    assert call_error("shrink_eigenvalues", x, 0.5, "auto") == (
        "shrink_eigenvalues() takes 2 positional arguments but 3 were given")
    assert call_error("stieltjes_transform_with_deriv", x, 0.1, 3) == (
        "stieltjes_transform_with_deriv() takes from 1 to 2 positional arguments but 3 were given")
    # one positional argument too many on a one-required table still says "arguments"
    assert call_error("inverse_bbp", 1, 2, 3, 4) == (
        "inverse_bbp() takes from 2 to 3 positional arguments but 4 were given")


def test_precedence():
    x = np.ones(3)
    # too many positional arguments win over a bad keyword
    assert "positional arguments but" in call_error("ledoit_wolf_shrinkage", x, 1, 2, foo=1)
    # a bad keyword wins over a missing argument
    assert call_error("analyze_spikes", foo=1) == (
        "analyze_spikes() got an unexpected keyword argument 'foo'")
    # the first failing keyword in call order ends the matching
    assert call_error("analyze_spikes", x, 0.5, bar=1, foo=2) == (
        "analyze_spikes() got an unexpected keyword argument 'bar'")
    assert call_error("analyze_spikes", x, 0.5, c=1, foo=2) == (
        "analyze_spikes() got multiple values for argument 'c'")


def test_explicit_none_fills_a_slot():
    for call in (lambda: qv.analyze_spikes(None, 0.5), lambda: qv.analyze_spikes(eigenvalues=None, c=0.5)):
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value) == "'None' is not an instance of 'ndarray'"


# --- the defaults the signatures show ------------------------------------------------------

def _spiked_spectrum():
    rng = np.random.default_rng(5)
    x = rng.standard_normal((400, 200))
    x[:, 0] *= 4.0
    return np.linalg.eigvalsh(x.T @ x / 400)


LAM = _spiked_spectrum()
# the required arguments of each function
REQUIRED = {name: (LAM, 0.5) for name in TABLES}
REQUIRED.update({"stieltjes_transform": (LAM,), "stieltjes_transform_with_deriv": (LAM,),
                 "inverse_bbp": (LAM[-1], 0.5),
                 "clean_correlation_matrix": (np.corrcoef(np.random.default_rng(6).standard_normal((60, 30)),
                                                          rowvar=False), 0.5)})
# where the shown `...` must mean the same as an absent argument, with the options under
# which that argument changes the result
SHOWN_ELLIPSIS = [
    ("stieltjes_transform", "eta", {}),
    ("stieltjes_transform", "cutoff", {}),
    ("stieltjes_transform", "cutoff", {"method": "blocked_windowed"}),
    ("stieltjes_transform", "eta", {"precision": "f32"}),
    ("stieltjes_transform_with_deriv", "eta", {}),
    ("deconvolve_spiked", "eta", {"n_points": 50}),
    ("deconvolve_spiked", "cutoff", {"n_points": 50, "method": "blocked_windowed"}),
    ("detect_spikes_tracy_widom", "sigma2", {}),
]


def shown_defaults(name):
    return {p.name: p.default for p in inspect.signature(getattr(qv, name)).parameters.values()
            if p.default is not inspect.Parameter.empty}


def test_signatures_show_ellipsis_where_the_module_infers():
    shown = sorted((name, p) for name in TABLES for p, d in shown_defaults(name).items() if d is ...)
    assert shown == sorted({(name, p) for name, p, _ in SHOWN_ELLIPSIS})


@pytest.mark.parametrize("name,param,options", SHOWN_ELLIPSIS)
def test_shown_ellipsis_means_absent(name, param, options):
    call = getattr(qv, name)
    positional, _, _ = TABLES[name]
    required = REQUIRED[name]
    expected = call(*required, **options)
    assert not same(call(*required, **options, **{param: 0.37}), expected)  # it matters here
    assert same(call(*required, **options, **{param: ...}), expected)
    if param in positional:
        # the positional parameters up to this one, given as the signature shows them
        defaults = {**shown_defaults(name), **options}
        index = positional.index(param)
        args = [defaults[p] for p in positional[len(required):index + 1]]
        rest = {k: v for k, v in options.items() if k not in positional[:index + 1]}
        assert same(call(*required, *args, **rest), expected)


@pytest.mark.parametrize("name", sorted(TABLES))
def test_every_shown_default_means_absent(name):
    call = getattr(qv, name)
    expected = call(*REQUIRED[name])
    defaults = shown_defaults(name)
    assert same(call(*REQUIRED[name], **defaults), expected)
    for param, value in defaults.items():
        assert same(call(*REQUIRED[name], **{param: value}), expected)


def _ellipsis_refusal(param):
    """The failure of `...` where a signature does not show it."""
    if param in ("eigenvalues", "correlation"):
        return TypeError, "'ellipsis' object is not an instance of 'ndarray'"
    if param in ("method", "precision"):
        return TypeError, "'ellipsis' object is not an instance of 'str'"
    if param == "parallel":
        return TypeError, "'ellipsis' object is not an instance of 'bool'"
    if param == "lambda_hat":
        return ValueError, "expected a float or a 1-D array of floats"
    # the interpreter's own messages for an object without __float__ or __index__
    with pytest.raises(TypeError) as info:
        operator.index(...) if param == "n_points" else "%f" % (...,)
    return TypeError, str(info.value)


@pytest.mark.parametrize("name", sorted(TABLES))
def test_ellipsis_refused_where_not_shown(name):
    positional, _, kwonly = TABLES[name]
    shown = shown_defaults(name)
    for param in positional + kwonly:
        if shown.get(param, None) is ...:
            continue
        kwargs = {p: v for p, v in zip(positional, REQUIRED[name])}
        kwargs[param] = ...
        exc_type, message = _ellipsis_refusal(param)
        with pytest.raises(exc_type) as info:
            getattr(qv, name)(**kwargs)
        assert str(info.value) == message
        assert_note(info.value, param)
