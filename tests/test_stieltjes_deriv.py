"""stieltjes_transform_with_deriv: the resolvent sums G_i = sum_j 1/(l_i - l_j - i*eta) and
their derivatives D_i = -sum_j 1/(l_i - l_j - i*eta)^2 at every eigenvalue."""
import functools
from fractions import Fraction

import numpy as np
import pytest

import quorvalen as qv
import helpers
from helpers import assert_bits, assert_note, assert_result_array
from reference import exact_sums_at

# This module's spectra.
spectrum = functools.partial(helpers.spectrum, kind="clustered", stride=104729)

KEYS = ["real", "imag", "deriv_real", "deriv_imag"]


def deriv(x, *args, **kw):
    r = qv.stieltjes_transform_with_deriv(x, *args, **kw)
    return [r[k] for k in KEYS]


def sequential_model(values, eta):
    """The kernel's order of operations in Python floats (IEEE double, no fused
    multiply-add): every value takes every source in ascending order."""
    x = [float(v) for v in values]
    eta = float(eta)
    eta2 = eta * eta
    out = [[], [], [], []]
    for xi in x:
        td = tw = ure = uim = 0.0
        for lj in x:
            d = xi - lj
            d2 = d * d
            w = 1.0 / (eta2 + d2)
            td = td + d * w
            tw = tw + w
            n_re = d2 - eta2
            n_im = eta * (d + d)
            ure = ure - w * (n_re * w)
            uim = uim - w * (n_im * w)
        for k, v in enumerate((td, tw * eta, ure, uim)):
            out[k].append(v)
    return [np.array(v) for v in out]


def numpy_reference(values, eta):
    """G and D in complex arithmetic (NumPy, independent of the kernel's formulas)."""
    x = np.asarray(values, dtype=np.float64)
    z = x[:, None] - x[None, :] - 1j * eta
    g = (1.0 / z).sum(1)
    d = -(1.0 / (z * z)).sum(1)
    return g, d


# --- the fixed order ---------------------------------------------------------------------

# One to eight blocks of four values, short last blocks, and blocks in both roles.
@pytest.mark.parametrize("p", [1, 2, 3, 4, 5, 7, 8, 9, 12, 13, 17, 33, 70])
@pytest.mark.parametrize("kind", ["clustered", "shuffled"])
def test_values_and_derivatives_follow_the_sequential_order(p, kind):
    x = spectrum(p, kind=kind)
    eta = 0.07
    assert_bits(deriv(x, eta), sequential_model(x, eta))


def test_single_value():
    eta = 0.3
    eta2 = eta * eta
    w = 1.0 / eta2
    got = deriv(np.array([4.0]), eta)
    assert_bits(got, [[0.0], [w * eta], [0.0 - w * ((0.0 - eta2) * w)], [0.0]])
    assert np.allclose([g[0] for g in got], [0.0, 1 / eta, 1 / eta ** 2, 0.0], rtol=1e-15)


def test_two_values_one_eta_apart():
    a, eta = 0.75, 0.25
    re, im, dre, dim = deriv(np.array([a, a + eta]), eta)
    assert np.allclose(re, [-1 / (2 * eta), 1 / (2 * eta)], rtol=1e-15)
    assert np.allclose(im, [1 / eta + 1 / (2 * eta)] * 2, rtol=1e-15)
    # the self pair adds 1/eta^2, the other value -1/(d - i*eta)^2 with d = -eta, +eta
    z = np.array([-eta, eta]) - 1j * eta
    want = 1 / eta ** 2 - 1 / z ** 2
    assert np.allclose(dre, want.real, rtol=1e-14) and np.allclose(dim, want.imag, rtol=1e-14)


def test_equal_values_act_as_the_self_pair():
    x = np.full(5, -1.25)
    eta = 0.4
    single = deriv(np.array([-1.25]), eta)
    re, im, dre, dim = deriv(x, eta)
    assert re.tolist() == [0.0] * 5 and dim.tolist() == [0.0] * 5
    assert np.allclose(im, 5 * single[1][0], rtol=1e-15)
    assert np.allclose(dre, 5 * single[2][0], rtol=1e-15)


# --- against independent computations -----------------------------------------------------

@pytest.mark.parametrize("p", [40, 300, 2001])
def test_against_numpy(p):
    x = spectrum(p, kind="uniform")
    eta = 0.1 / np.sqrt(p)
    g, d = numpy_reference(x, eta)
    re, im, dre, dim = deriv(x, eta)
    assert np.max(np.abs(re + 1j * im - g)) <= 1e-12 * np.max(np.abs(g))
    assert np.max(np.abs(dre + 1j * dim - d)) <= 1e-12 * np.max(np.abs(d))


def test_derivative_is_the_slope_of_the_transform():
    """Moving l_i alone, p * S_i(l_i) = i/eta + sum over the other j: its central difference
    is D_i without the self pair's -1/(-i eta)^2 = 1/eta^2."""
    x = spectrum(60, kind="uniform")
    eta, h = 0.05, 1e-5
    _, _, dre, dim = deriv(x, eta)
    for i in (0, 17, 31, 59):
        plus, minus = x.copy(), x.copy()
        plus[i] += h
        minus[i] -= h
        sp = qv.stieltjes_transform(plus, eta=eta, method="naive")
        sm = qv.stieltjes_transform(minus, eta=eta, method="naive")
        slope = 60 * ((sp["real"][i] - sm["real"][i]) + 1j * (sp["imag"][i] - sm["imag"][i])) / (2 * h)
        want = slope + 1 / eta ** 2
        assert abs(dre[i] - want.real) <= 1e-6 * abs(want)
        assert abs(dim[i] - want.imag) <= 1e-6 * abs(want)


@pytest.mark.parametrize("method", ["naive", "blocked", "auto"])
def test_values_are_p_times_the_transform(method):
    x = spectrum(500, kind="uniform")
    re, im, _, _ = deriv(x)
    s = qv.stieltjes_transform(x, method=method)
    scale = np.max(np.abs(im))
    assert np.max(np.abs(re - 500 * s["real"])) <= 1e-13 * scale
    assert np.max(np.abs(im - 500 * s["imag"])) <= 1e-13 * scale


def test_values_match_the_exact_sums():
    x = spectrum(200, kind="clustered")
    re, im, _, _ = deriv(x, 0.02)
    g = exact_sums_at(x, x, 0.02)
    assert np.max(np.abs(re + 1j * im - g)) <= 1e-12 * np.max(np.abs(g))


# --- the entry ---------------------------------------------------------------------------

def test_result_dict():
    r = qv.stieltjes_transform_with_deriv(spectrum(9))
    assert list(r) == KEYS
    for k in KEYS:
        assert_result_array(r[k], np.float64)
        assert r[k].shape == (9,)


def test_eta_is_inferred_from_p():
    x = spectrum(400, kind="uniform")
    want = deriv(x, 0.1 / np.sqrt(400))
    for got in (deriv(x), deriv(x, None), deriv(x, "inferred"), deriv(x, eta=None)):
        assert_bits(got, want)


def test_eta_text_other_than_inferred():
    with pytest.raises(ValueError) as e:
        qv.stieltjes_transform_with_deriv(spectrum(3), eta="0.1")
    assert str(e.value) == "expected a float, None, or the string 'inferred'"
    assert_note(e.value, "eta")


def test_input_array_is_not_changed():
    x = spectrum(50, kind="shuffled")
    before = x.copy()
    deriv(x, 0.1)
    assert_bits([x], [before])


# --- extreme input -----------------------------------------------------------------------

def rational_sums(x, eta):
    """G and D in exact rationals, rounded once (beyond the double range: infinity)."""
    v = [Fraction(float(t)) for t in x]
    e = Fraction(float(eta))
    out = []
    for a in v:
        g_re = g_im = d_re = d_im = Fraction(0)
        for b in v:
            d = a - b
            den = d * d + e * e
            g_re += d / den
            g_im += e / den
            d_re -= (d * d - e * e) / (den * den)
            d_im -= 2 * e * d / (den * den)
        out.append([g_re, g_im, d_re, d_im])
    def rounded(q):
        return float(q) if abs(q) <= Fraction(np.finfo(np.float64).max) else float(np.sign(q)) * np.inf
    return [np.array([rounded(row[k]) for row in out]) for k in range(4)]


# Finite values and a positive finite eta whose pair arithmetic leaves the double range:
# differences that overflow, eta^2 that overflows, self weights 1/eta^2 that overflow
# (there the true derivative itself exceeds the double range and is infinite).
EXTREMES = [
    ("huge values", np.array([-1.5e308, -1e308, 0.0, 1e308, 1.7e308]), 4.0),
    ("huge eta", np.array([-1.0, 0.0, 2.0, 3e200]), 1e200),
    ("tiny eta", np.array([0.0, 0.0, 1e-170, 1.0, 2.0]), 1e-170),
    ("eta with subnormal square", np.array([-1.0, 0.0, 3e-160, 3e-160]), 3e-160),
    # eta * 2d underflows: each imaginary derivative term, 2d/eta^3 = 1e-154, loses its digits
    # before the weights scale it, and the terms are the whole of that part.
    ("subnormal eta * d", np.array([0.0, 3e-301, 7e-301, 1.2e-300, 1.7e-300]), 2.8e-49),
]


@pytest.mark.parametrize("case", EXTREMES, ids=[c[0] for c in EXTREMES])
def test_extreme_finite_input(case):
    name, x, eta = case
    got = deriv(x, eta)
    want = rational_sums(x, eta)
    for g, w in zip(got, want):
        assert not np.any(np.isnan(g))
        assert np.array_equal(np.isinf(g), np.isinf(w)) and np.array_equal(g[np.isinf(g)], w[np.isinf(w)])
        finite = np.isfinite(w)
        scale = np.max(np.abs(w[finite]), initial=0.0)
        assert np.all(np.abs(g[finite] - w[finite]) <= 1e-13 * scale)
    # the values themselves are always finite
    assert np.all(np.isfinite(got[0])) and np.all(np.isfinite(got[1]))
