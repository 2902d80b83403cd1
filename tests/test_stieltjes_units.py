"""Other units. The transform is homogeneous, S(2^k x; 2^k eta) = 2^-k S(x; eta), so a
power-of-two change of units must change no relative error. The tree roads, the value-and-
derivative kernel and the single-precision sums square (or raise to higher powers) the
distances and eta, so in plain arithmetic they hold only in a window of units around unit
scale; a spectrum lying outside it as a whole runs in the window's units, and its results
are the road's own results there, moved back.

References: NumPy pair sums at unit scale (exact up to rounding), scaled; exact rationals
for the derivative; the double-precision road for the single-precision one.
"""
from fractions import Fraction

import numpy as np
import pytest

import quorvalen as qv
from adversarial_spectra import mp_quantiles
from helpers import assert_bits
from reference import exact_sums_at

TREE_METHODS = ["treecode", "chebcode", "chebcode_fast", "chebcode_xtreme", "chebcode_balanced",
                "hodlr"]
NORMWISE = {"treecode": 1e-3, "chebcode": 5e-7, "chebcode_fast": 1e-5, "chebcode_xtreme": 5e-10,
            "chebcode_balanced": 1.5e-6, "hodlr": 1e-7}


def clusters(seed=46):
    """Five clusters of 171 values in [0, 1] with spreads 1e-6 .. 1e-1; eta 0.3 * spread."""
    rng = np.random.default_rng(seed)
    centres = rng.uniform(0, 1, 5)
    v = np.sort(np.concatenate([c + rng.uniform(0, 10 ** rng.uniform(-6, -1), 171)
                                for c in centres]))
    return v, 0.3 * (v[-1] - v[0])


def taylor_box(n=1000, n1=100, eta=0.1):
    """Two tie groups at the ends of a Taylor box [0.5, 0.8] and a value just beyond twice
    the box's length from their centroid: the treecode's series at its largest error."""
    low, high = 0.5 + 1e-12, 0.8
    centroid = (n1 * low + (n - n1) * high) / n
    x = centroid - np.sqrt((0.6 * (1 + 1e-6)) ** 2 - eta * eta)
    return np.sort(np.r_[0.0, x, np.full(n1, low), np.full(n - n1, high), 1.0]), eta


def mp(p=600):
    return mp_quantiles(p), 0.1 / np.sqrt(p)


def normwise(values, eta, got):
    """max |S~ - S| / A over the values, A the mean modulus of the terms (unit units)."""
    d = values[:, None] - values[None, :]
    a = (1.0 / np.sqrt(d * d + eta * eta)).mean(axis=1)
    s = exact_sums_at(values, values, eta) / values.size
    return float(np.max(np.abs(got - s) / a))


def moved(values, eta, method, k, parallel=False):
    """The transform in units 2^k, moved back to unit scale (exactly)."""
    r = qv.stieltjes_transform(np.ldexp(values, k), eta=np.ldexp(eta, k), method=method,
                               parallel=parallel)
    return np.ldexp(r["real"], k), np.ldexp(r["imag"], k)


# Units beyond every tree road's window on both sides, far enough that eta's square or the
# spread's leaves the double range, and the 2^512.
FAR_UNITS = [-1000, -700, -520, -300, 160, 300, 512, 700, 1000]


@pytest.mark.parametrize("method", TREE_METHODS)
@pytest.mark.parametrize("k", FAR_UNITS)
@pytest.mark.parametrize("parallel", [False, True])
def test_tree_roads_in_far_units_give_their_unit_scale_bits(method, k, parallel):
    """A Marchenko-Pastur spectrum in far units gives the bits of the same road at unit
    scale, moved: the road itself ran, in units where its arithmetic holds (not an exact
    fallback, whose bits differ, nor a road whose powers left the range)."""
    v, eta = mp()
    want = moved(v, eta, method, 0, parallel)
    assert_bits(moved(v, eta, method, k, parallel), want)


@pytest.mark.parametrize("spectrum,method,units", [
    # Far from unit scale HODLR's kernel values and their fourth powers leave the range.
    ("clusters", "hodlr", [505, 508, 511, 512, 600, -600]),
    # The Taylor series' seventh powers underflow from about 2^150 on.
    ("taylor_box", "treecode", [156, 160, 170, 300, -300]),
    ("taylor_box", "chebcode_fast", [520, -520]),
    ("clusters", "chebcode_xtreme", [520, 1000, -1000]),
])
@pytest.mark.parametrize("parallel", [False, True])
def test_tree_roads_keep_their_error_in_other_units(spectrum, method, units, parallel):
    v, eta = {"clusters": clusters, "taylor_box": taylor_box}[spectrum]()
    re, im = moved(v, eta, method, 0, parallel)
    at_unit = normwise(v, eta, re + 1j * im)
    assert at_unit <= NORMWISE[method]
    for k in units:
        re, im = moved(v, eta, method, k, parallel)
        err = normwise(v, eta, re + 1j * im)
        assert err <= NORMWISE[method] and err <= 2 * at_unit + 1e-15, (k, err, at_unit)


def long_double_transform(values, eta, idx):
    """The exact transform at values[idx] in extended precision: no term overflows."""
    v = values.astype(np.longdouble)
    e = np.longdouble(eta)
    d = v[idx, None] - v[None, :]
    den = d * d + e * e
    s = ((d / den).sum(axis=1) + 1j * (e / den).sum(axis=1)) / v.size
    a = (1 / np.sqrt(den)).sum(axis=1) / v.size
    return s.astype(np.complex128), a.astype(np.float64)


@pytest.mark.parametrize("method", TREE_METHODS + ["fft5", "ewald"])
@pytest.mark.parametrize("parallel", [False, True])
def test_a_few_values_beyond_the_window_keep_the_bound(method, parallel):
    """A spread too wide against eta for any one power of two: one value at 1e300 beside a
    bulk, eta 1e-10. Every bulk value drops the far value's term (its denominator is beyond
    the largest double), which is 1e-300 against a sum of 1e10: the road's results stand."""
    v = np.sort(np.r_[np.random.default_rng(3).uniform(0.0858, 2.914, 3000), 1e300])
    eta = 1e-10
    r = qv.stieltjes_transform(v, eta=eta, method=method, parallel=parallel)
    idx = np.r_[0:v.size:7, v.size - 1]
    s, a = long_double_transform(v, eta, idx)
    got = r["real"][idx] + 1j * r["imag"][idx]
    assert np.max(np.abs(got - s) / a) <= NORMWISE.get(method, 1e-3)


def test_far_query_points_whose_sums_are_all_dropped_terms():
    """Off the spectrum a point can be far from every source: every term is dropped there,
    and the point is summed in the wide range. A bulk near 1e300 with one value at 1 spreads
    the deconvolution's grid over 1e300; most grid points are that far from every value."""
    v = np.r_[1.0, 1e300 * mp_quantiles(400)]
    for method in ["chebcode", "fft5"]:
        r = qv.deconvolve_spiked(v, 0.5, n_points=600, method=method)
        assert r["k"] == 0
        b = r["bulk"]
        eta = 0.1 / np.sqrt(v.size)
        g = b["lambda_grid"].astype(np.longdouble)[:, None] - v.astype(np.longdouble)[None, :]
        den = g * g + np.longdouble(eta) ** 2
        # m = (1/N) sum 1/(l - x - i eta): the real part is minus that of the sums.
        want = -((g / den).sum(axis=1) / v.size).astype(np.float64)
        moduli = ((1 / np.sqrt(den)).sum(axis=1) / v.size).astype(np.float64)
        assert np.all(np.abs(b["sample_stieltjes_real"] - want) <= 1e-6 * moduli), method


# ---------------------------------------------------------------------------------------
# The value-and-derivative kernel: exact, so in other units each part keeps its rounding.

def rational(x, eta):
    """G and D per part in exact rationals, each with the sum of its terms' moduli."""
    xs = [Fraction(float(t)) for t in x]
    e = Fraction(float(eta))
    parts, moduli = [], []
    for a in xs:
        terms = []
        for b in xs:
            d = a - b
            den = d * d + e * e
            terms.append((d / den, e / den, -(d * d - e * e) / (den * den),
                          -2 * e * d / (den * den)))
        parts.append([float(sum(t[k] for t in terms)) for k in range(4)])
        moduli.append([float(sum(abs(t[k]) for t in terms)) for k in range(4)])
    return np.array(parts).T, np.array(moduli).T


def deriv(x, eta):
    r = qv.stieltjes_transform_with_deriv(x, eta=eta)
    return r["real"] + 1j * r["imag"], r["deriv_real"] + 1j * r["deriv_imag"]


@pytest.mark.parametrize("x,eta", [
    # d^2 fits but d^2 + eta^2 overflows: no infinity appears, a term would drop silently.
    (np.array([0.0, 1.3e154]), 5e153),
    (np.linspace(-4e153, 4e153, 101), 1.2e154),
    (np.array([-1e300, 0.0, 2.0, 1e300]), 1e299),
    # Shrinking these units far enough for the far value would flush 2^-900 to zero, and the
    # tiny difference carries the real part of the first two values.
    (np.array([0.0, 2.0 ** -900, 2.0 ** 600]), 2.0 ** -200),
])
def test_derivative_where_the_denominators_leave_the_range(x, eta):
    """Each part within the rounding of its fixed order: a few roundings of its terms'
    moduli."""
    g, d = deriv(x, eta)
    want, moduli = rational(x, eta)
    for got, w, m in zip((g.real, g.imag, d.real, d.imag), want, moduli):
        assert np.all(np.abs(got - w) <= 4e-16 * x.size * m)


@pytest.mark.parametrize("k", [505, 508, 511])
def test_derivative_in_far_units_gives_its_unit_scale_bits(k):
    """Spreads beyond 2^511 with an eta whose square fits. The values scale as 2^-k, the
    derivatives as 2^-2k: those still normal doubles there keep their bits."""
    x = mp_quantiles(200)
    eta = 0.1 / np.sqrt(200)
    g0, d0 = deriv(x, eta)
    g, d = deriv(np.ldexp(x, k), np.ldexp(eta, k))
    assert_bits([np.ldexp(g.real, k), np.ldexp(g.imag, k)], [g0.real, g0.imag])
    for got, want in ((d.real, d0.real), (d.imag, d0.imag)):
        normal = np.abs(np.ldexp(want, -2 * k)) >= np.finfo(np.float64).tiny
        assert normal.any()
        assert_bits([np.ldexp(got[normal], 2 * k)], [want[normal]])


# ---------------------------------------------------------------------------------------
# Single precision: every value inside the float range, the float squares not.

@pytest.mark.parametrize("method", ["blocked", "blocked_tiled", "auto"])
def test_single_precision_where_the_float_squares_overflow(method):
    x = np.r_[0.0, np.full(100, 2e19)]
    r = qv.stieltjes_transform(x, eta=1e19, method=method, precision="f32")
    want = qv.stieltjes_transform(x, eta=1e19, method="blocked")
    np.testing.assert_allclose(r["real"], want["real"], rtol=1e-6)
    np.testing.assert_allclose(r["imag"], want["imag"], rtol=1e-6)


def test_single_precision_units_keep_every_difference():
    """Shrinking the units for the far value would flush 2^-120 to zero; within the window
    of the cut-off the two small values' terms are the whole real part."""
    x, eta = np.array([0.0, 2.0 ** -120, 2.0 ** 100]), 2.0 ** -10
    r = qv.stieltjes_transform(x, eta=eta, precision="f32", cutoff=3.0)
    want = qv.stieltjes_transform(x, eta=eta, method="blocked", cutoff=3.0)
    np.testing.assert_allclose(r["real"], want["real"], rtol=1e-6, atol=0)
    np.testing.assert_allclose(r["imag"], want["imag"], rtol=1e-6, atol=0)


@pytest.mark.parametrize("k", [64, 80, 100])
@pytest.mark.parametrize("cutoff", [None, 3.0])
def test_single_precision_in_far_units_gives_its_unit_scale_bits(k, cutoff):
    x = mp_quantiles(300).astype(np.float32).astype(np.float64)
    eta = float(np.float32(0.1 / np.sqrt(300)))
    r0 = qv.stieltjes_transform(x, eta=eta, precision="f32", cutoff=cutoff)
    r = qv.stieltjes_transform(np.ldexp(x, k), eta=np.ldexp(eta, k), precision="f32",
                               cutoff=cutoff)
    assert_bits([np.ldexp(r["real"], k), np.ldexp(r["imag"], k)], [r0["real"], r0["imag"]],
                np.float32)
