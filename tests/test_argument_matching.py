"""Matching of positional and keyword arguments against each function's table."""
import numpy as np
import pytest

import quorvalen as qv
from helpers import assert_no_note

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
