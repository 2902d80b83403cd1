"""Finite input with a positive finite eta gives a finite transform on every road, also
where plain double arithmetic would overflow (tiny or huge eta, values near the ends of
the double range, denominators beyond the double range)."""
from fractions import Fraction

import numpy as np
import pytest

import quorvalen as qv
from helpers import METHODS

# Roads whose answer does not depend on a grid resolution: where the sums can be
# represented, they stay close to the exact transform at any scale.
SCALE_FREE = {"naive", "autovec", "blocked", "blocked_autovec", "blocked_tiled", "blocked_windowed",
              "blocked_hybrid", "treecode", "chebcode", "chebcode_fast", "chebcode_xtreme",
              "chebcode_balanced", "auto", "hodlr", "speed_auto", "accuracy_auto"}
TOLERANCE = {"treecode": 1e-4}

CASES = {
    "tiny_eta": (np.linspace(0.0, 1.0, 300), 1e-160),
    "tinier_eta": (np.linspace(0.0, 1.0, 300), 1e-300),
    "huge_eta": (np.linspace(0.0, 1.0, 300), 1e160),
    "wide_values": (np.array([-1.7e308, -1e300, 0.0, 3.0, 1e300, 1.7e308]), 1.0),
    # Every value has terms whose d*d + eta*eta overflows while the sums stay finite; the
    # lost terms carry a good part of each sum. Too many values for the tree roads to sum
    # them one by one in the wide range.
    "lost_terms": (np.append(np.linspace(0.0, 2.0, 600), [1e154, 1.2e154]), 1e154),
}


def exact_long_double(values, eta):
    v = values.astype(np.longdouble)
    d = v[:, None] - v[None, :]
    e = np.longdouble(eta)
    den = d * d + e * e
    return (d / den).sum(axis=1) / v.size, (e / den).sum(axis=1) / v.size


@pytest.mark.parametrize("case", sorted(CASES))
@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("parallel", [False, True])
def test_finite_and_close(case, method, parallel):
    values, eta = CASES[case]
    r = qv.stieltjes_transform(values, eta=eta, method=method, parallel=parallel)
    assert np.isfinite(r["real"]).all() and np.isfinite(r["imag"]).all()
    if method not in SCALE_FREE:
        return
    re, im = exact_long_double(values, eta)
    scale = float(np.max(np.hypot(re, im)))
    err = float(np.max(np.hypot(r["real"].astype(np.longdouble) - re, r["imag"].astype(np.longdouble) - im)))
    assert err <= TOLERANCE.get(method, 1e-6) * scale


# ---------------------------------------------------------------------------------------
# Tied values with a tiny eta: each sum reaches count/eta, beyond the largest double,
# while the transform count/(p*eta) fits.

DBL_MAX = Fraction(np.finfo(np.float64).max)
ULP = 2.0 ** -52

# The methods whose sums take the cut-off window when one is given: both parts, or the
# imaginary part only ("adaptive" windows it with the ratio 10 when none is given).
WINDOWED = {"blocked", "blocked_autovec", "blocked_tiled", "blocked_windowed"}
WINDOWED_IM = {"blocked_hybrid", "dst"}
# The presets' choices for a few values.
PRESET = {("accuracy_auto", False): "blocked", ("accuracy_auto", True): "autovec",
          ("speed_auto", False): "chebcode_fast", ("speed_auto", True): "chebcode_balanced"}
# The stated bounds of the approximate methods, against |S|; the others are exact.
BOUND = {"chebcode_xtreme": 5e-10, "chebcode": 5e-7, "chebcode_balanced": 1e-6,
         "chebcode_fast": 5e-6, "hodlr": 1e-7, "treecode": 2e-4, "fft5": 2e-3, "fft3": 2e-3,
         "fft2": 2e-3, "dst": 2e-4, "adaptive": 2e-4, "ewald": 1e-1}


def windowed_parts(method, cutoff):
    """The cut-off ratios of the real and the imaginary sums (None: every value)."""
    if method in WINDOWED:
        return cutoff, cutoff
    if method in WINDOWED_IM:
        return None, cutoff
    if method == "adaptive":
        return None, 10.0 if cutoff is None else cutoff
    return None, None


def fraction_transform(values, eta, ratio_re=None, ratio_im=None):
    """Per value, in exact rationals over the values within eta*ratio of l_i (all without
    one): re and im of S_i, each with the mean modulus of its terms."""
    v = [Fraction(float(x)) for x in values]
    e = Fraction(eta)
    out = []
    for x in v:
        def part(ratio, term):
            h = None if ratio is None else Fraction(eta * ratio)
            terms = [term(x - l) for l in v if h is None or abs(x - l) <= h]
            return sum(terms, Fraction(0)) / len(v), sum(map(abs, terms), Fraction(0)) / len(v)
        out.append(part(ratio_re, lambda d: d / (d * d + e * e))
                   + part(ratio_im, lambda d: e / (d * d + e * e)))
    return out


# The tree roads run in units where their sums fit, so they keep their bounds there too.
IN_ROAD_UNITS = {"treecode", "chebcode", "chebcode_fast", "chebcode_xtreme", "chebcode_balanced",
                 "hodlr"}


def assert_transform(r, ref, method, parallel):
    """Every part within two roundings of its terms' moduli where its unnormalised sum is
    beyond the largest double (where the fault was); every other part, and every part of a
    tree road, within the method's bound as well."""
    method = PRESET.get((method, parallel), method)
    p = len(ref)
    for i, (re, a_re, im, a_im) in enumerate(ref):
        scale = Fraction(abs(complex(float(re), float(im))))
        for got, want, moduli in ((r["real"][i], re, a_re), (r["imag"][i], im, a_im)):
            assert np.isfinite(got)
            allowed = Fraction(2 * ULP) * moduli
            if abs(want) * p <= DBL_MAX or method in IN_ROAD_UNITS:
                allowed += Fraction(BOUND.get(method, 0.0)) * scale
            assert abs(Fraction(float(got)) - want) <= allowed


TIED = {
    "pair": (np.array([1.0, 1.0]), 1e-308),
    "thousand": (np.ones(1000), 1e-306),
    "zeros": (np.zeros(7), 1e-308),
    "huge_both_signs": (np.array([1e300, -1e300, 1e300, -1e300, 1e300]), 1e-308),
}


@pytest.mark.parametrize("case", sorted(TIED))
@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("parallel", [False, True])
def test_tied_values_with_a_tiny_eta_give_the_finite_transform(case, method, parallel):
    """Closed form: at a value tied count times, im = count/(p*eta) plus the other values'
    eta/d^2 (far below its last bit here) and re = (1/p) * sum of 1/d over the others."""
    values, eta = TIED[case]
    r = qv.stieltjes_transform(values, eta=eta, method=method, parallel=parallel)
    ref = []
    for x in values:
        tied = values == x
        im = Fraction(int(tied.sum())) / (Fraction(values.size) * Fraction(eta))
        terms = [1 / (Fraction(x) - Fraction(l)) for l in values[~tied]]
        moduli = sum(map(abs, terms), Fraction(0)) / values.size
        ref.append((sum(terms, Fraction(0)) / values.size, moduli, im, im))
    assert_transform(r, ref, method, parallel)


NEAR_TIES = {
    # Subnormal values one to four steps apart, all within eta of each other; with the
    # cut-off the windows hold the values at most two steps away. Every difference and
    # window bound is exact, so each kernel's window is the values within eta*cutoff.
    "subnormal_steps": (np.arange(5) * 5e-324, 1e-308, 1e-15),
    # Three values tied, two an ulp above, one far off: the last sum is finite and keeps
    # its road's value; the window (below half an ulp) holds the ties only.
    "ulps_apart": (np.array([1.0, 1.0, 1.0, 1.0 + ULP, 1.0 + ULP, 2.0]), 1e-308, 1e292),
    # Values an ulp apart at 1e-300, far closer than eta; the real sums reach 1e301.
    "tiny_ulps": (1e-300 * (1.0 + np.arange(6) * ULP), 1e-308, None),
}


WINDOW_CASES = [(case, ratio) for case, (_, _, c) in sorted(NEAR_TIES.items())
                for ratio in ([None] if c is None else [None, c])]


@pytest.mark.parametrize("case,cutoff", WINDOW_CASES)
@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("parallel", [False, True])
def test_near_ties_with_a_tiny_eta_keep_each_methods_window(case, cutoff, method, parallel):
    values, eta, _ = NEAR_TIES[case]
    r = qv.stieltjes_transform(values, eta=eta, method=method, parallel=parallel, cutoff=cutoff)
    resolved = PRESET.get((method, parallel), method)
    ref = fraction_transform(values, eta, *windowed_parts(resolved, cutoff))
    assert_transform(r, ref, method, parallel)


@pytest.mark.parametrize("method", sorted(WINDOWED | WINDOWED_IM | {"adaptive", "accuracy_auto"}))
@pytest.mark.parametrize("parallel", [False, True])
def test_tiny_eta_windows_are_those_of_the_methods_own_kernels(method, parallel):
    """Values an ulp apart across a power of two, each twenty times, and a window of 1.1
    ulps: the window bounds x - h and x + h round, so the serial (by source) and parallel
    (by point) windows differ from the distance rule and from each other. At eta = 2^-1020
    each imaginary sum, (values in the window)/eta, is beyond the largest double; at
    2^-1000 with the same window it is not and the kernel forms it itself. Both count the
    same values."""
    below, above = 2.0 ** -1049, 2.0 ** -1048
    values = np.repeat([2.0 ** -996 + k * (above if k > 0 else below) for k in range(-5, 4)], 20)
    small, large = (2.0 ** -1020, 1.1 * 2.0 ** -28), (2.0 ** -1000, 1.1 * 2.0 ** -48)
    assert small[0] * small[1] == large[0] * large[1]
    counts = []
    for eta, cutoff in (small, large):
        r = qv.stieltjes_transform(values, eta=eta, method=method, parallel=parallel, cutoff=cutoff)
        assert np.isfinite(r["imag"]).all()
        counts.append(r["imag"] * eta * values.size)
    assert np.all(counts[0] > 20)
    np.testing.assert_allclose(counts[0], counts[1], rtol=1e-14)
