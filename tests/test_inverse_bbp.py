"""inverse_bbp: the inverse BBP map for scalars and sequences, and its argument tests."""
import math

import numpy as np
import pytest

import quorvalen as qv
from helpers import assert_no_note, assert_note, assert_result_array


def closed_form(lam, c, sigma2=1.0):
    """The population spike l with l + c*l/(l - 1) = lam / sigma2 (in units of sigma2),
    or the bulk edge when lam is at or below it."""
    x = lam / sigma2
    h = (1.0 + x) - c
    d = h * h + (-4.0 * x)
    if d > 0:
        return sigma2 * (0.5 * (h + math.sqrt(d)))
    return sigma2 * (math.sqrt(c) + 1.0) ** 2


@pytest.mark.parametrize("lam,c,sigma2", [
    (5.0, 1.0, 1.0), (4.5, 1.0, 1.0), (3.0, 0.25, 1.0), (10.0, 0.5, 2.0), (7.3, 0.1, 0.7),
    (1e6, 0.9, 3.0), (2.25, 0.25, 1.0), (2.0, 0.25, 1.0), (4.0, 1.0, 1.0), (0.5, 0.3, 1.0),
])
def test_matches_closed_form(lam, c, sigma2):
    got = qv.inverse_bbp(lam, c, sigma2)
    assert type(got) is float
    assert got == closed_form(lam, c, sigma2)


def test_inverts_the_bbp_map():
    # the forward map of a population spike l > 1 + sqrt(c) is lam = l * (1 + c / (l - 1))
    c = 0.3
    for ell in [1.6, 2.0, 5.0, 40.0]:
        lam = ell * (1 + c / (ell - 1))
        assert qv.inverse_bbp(lam, c) == pytest.approx(ell, rel=1e-12)
        assert qv.inverse_bbp(2.5 * lam, c, sigma2=2.5) == pytest.approx(2.5 * ell, rel=1e-12)


def test_spec_edge_values():
    assert qv.inverse_bbp(2.25, 0.25) == 2.25  # D = 0
    assert qv.inverse_bbp(2.0, 0.25) == 2.25   # D < 0: the bulk edge
    assert qv.inverse_bbp(4.0, 1.0) == 4.0
    assert qv.inverse_bbp(4.5, 1.0) == 3.0
    assert qv.inverse_bbp(5.0, 1.0) == (5 + math.sqrt(5)) / 2


@pytest.mark.parametrize("seq", [
    [4.5, 5.0, 2.0], (4.5, 5.0, 2.0), np.array([4.5, 5.0, 2.0]), np.array([4.5, 5.0, 2.0], np.float32),
    np.array([4.5, 5.0, 2.0])[::-1][::-1], range(2, 5),
])
def test_sequence_form(seq):
    got = qv.inverse_bbp(seq, 1.0)
    assert_result_array(got, np.float64)
    assert got.tolist() == [closed_form(float(v), 1.0) for v in seq]


def test_shapes():
    for empty in ([], (), np.zeros(0)):
        got = qv.inverse_bbp(empty, 0.5)
        assert_result_array(got, np.float64)
        assert got.shape == (0,)
    one = qv.inverse_bbp([4.5], 1.0)
    assert one.shape == (1,) and one[0] == 3.0
    assert type(qv.inverse_bbp(np.float64(4.5), 1.0)) is float
    assert type(qv.inverse_bbp(np.float32(4.5), 1.0)) is float
    assert type(qv.inverse_bbp(5, 1.0)) is float
    assert type(qv.inverse_bbp(np.array(4.5), 1.0)) is float


@pytest.mark.parametrize("bad", ["4.5", "abc", {"a": 1.0}, [1.0, "x"], object(), [[1.0, 2.0]], None,
                                 iter([1.0])])
def test_not_floats(bad):
    with pytest.raises(ValueError) as info:
        qv.inverse_bbp(bad, 0.5)
    assert str(info.value) == "expected a float or a 1-D array of floats"
    assert_note(info.value, "lambda_hat")


def test_raising_sequence():
    class Broken:
        def __len__(self):
            return 3

        def __getitem__(self, i):
            if i == 1:
                raise RuntimeError("boom")
            return 5.0

    with pytest.raises(ValueError) as info:
        qv.inverse_bbp(Broken(), 0.5)
    assert str(info.value) == "expected a float or a 1-D array of floats"


@pytest.mark.parametrize("bad,message", [
    ([1.0, 0.0], "lambda_hat must be positive (sample spikes cannot be ≤ 0)"),
    ([1.0, -0.0], "lambda_hat must be positive (sample spikes cannot be ≤ 0)"),
    ([-1.0, np.nan], "lambda_hat must be finite (found NaN or infinity)"),
    ([1.0, np.nan], "lambda_hat must be finite (found NaN or infinity)"),
    ([np.inf], "lambda_hat must be finite (found NaN or infinity)"),
    # a scalar is judged like a one-element sequence
    (0.0, "lambda_hat must be positive (sample spikes cannot be ≤ 0)"),
    (-2.0, "lambda_hat must be positive (sample spikes cannot be ≤ 0)"),
    (np.nan, "lambda_hat must be finite (found NaN or infinity)"),
    (-np.inf, "lambda_hat must be finite (found NaN or infinity)"),
])
def test_value_tests(bad, message):
    with pytest.raises(ValueError) as info:
        qv.inverse_bbp(bad, 0.5)
    assert str(info.value) == message
    assert_note(info.value, "lambda_hat")


def test_sigma2_and_c():
    for s2, shown in [(0.0, "0"), (-1.0, "-1"), (np.inf, "inf"), (np.nan, "NaN")]:
        with pytest.raises(ValueError) as info:
            qv.inverse_bbp(4.0, 0.5, s2)
        assert str(info.value) == f"sigma2 must be a positive finite number, got {shown}"
        assert_no_note(info.value)
    # the smallest positive sigma2 is accepted (the map itself then overflows to NaN)
    assert type(qv.inverse_bbp(4.0, 0.5, 5e-324)) is float
    assert qv.inverse_bbp(1e-300, 0.5, 1e-300) == closed_form(1e-300, 0.5, 1e-300)
    with pytest.raises(TypeError) as info:
        qv.inverse_bbp(4.0, 0.5, "1")
    assert_note(info.value, "sigma2")
    with pytest.raises(TypeError) as info:
        qv.inverse_bbp(4.0, None)
    assert_note(info.value, "c")


def test_error_order():
    # lambda_hat before c; an unconvertible sigma2 before a bad c; a bad c before a bad sigma2
    with pytest.raises(ValueError, match="expected a float"):
        qv.inverse_bbp("x", None)
    with pytest.raises(TypeError) as info:
        qv.inverse_bbp(4.0, 7.0, "x")
    assert_note(info.value, "sigma2")
    with pytest.raises(ValueError) as info:
        qv.inverse_bbp(4.0, 7.0, -1.0)
    assert str(info.value).startswith("c (concentration ratio p/n)")
