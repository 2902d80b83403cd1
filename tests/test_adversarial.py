"""Every method keeps its stated accuracy on every finite spectrum, not only on
Marchenko-Pastur-shaped ones: spikes far above the bulk, spectra in other units, geometric
and clustered spectra, ties, values near the top of the double range, a lone value in a
wide gap, and the sizes where the FFT grid reaches its cap; run serially and in parallel,
and through the estimators' default roads.

Error measures (max over the evaluation points x; S the exact normalised transform,
d_j = x - l_j):
- relative, |S~(x) - S(x)| / |S(x)|, the figure a user reads; |S(x)| >= Im S(x) > 0, so it
  is always defined. The grid roads keep it: their errors are bounded by the imaginary
  parts of the terms they smear.
- normwise, |S~(x) - S(x)| / A(x) with A(x) = (1/p) sum_j 1/sqrt(d_j^2 + eta^2) >= |S(x)|,
  the sum of the terms' moduli: what a method that approximates term by term (the tree
  roads, HODLR, Ewald) can keep where the real parts of the terms cancel. On spectra where
  they do not cancel (Marchenko-Pastur-like ones) A(x) is close to |S(x)|.
- exact methods: each part to rounding, the real part against the moduli of its terms
  A_re(x) = (1/p) sum_j |d_j| / (d_j^2 + eta^2), the imaginary part (a sum of positive
  terms) against itself: |Re S~ - Re S| <= tol * A_re and |Im S~ - Im S| <= tol * Im S. A
  term lost to an overflowing denominator fails this, however small it is against |S|.
- "adaptive": its imaginary part is by definition the sum over the window of 10 eta and is
  checked against that windowed sum (to rounding); its real part is measured relatively,
  |Re S~ - Re S| / |S|.
"""
import math
from fractions import Fraction
from functools import lru_cache

import numpy as np
import pytest

import quorvalen as qv
from adversarial_spectra import (GRID_CAP, SPECTRA, box_centre_ties, default_eta, grid_target,
                                 linspace_with_spike, lone_value_beside_far_outlier,
                                 lone_value_between_ties, lone_value_in_a_gap, mp_quantiles,
                                 mp_with_spike_scaled, near_tied_levels, quarter_step_ties,
                                 taylor_two_groups, uniform_at_cap)
from helpers import METHODS
from reference import exact_sums_fraction, reference_sums_at

EXACT = ["naive", "autovec", "blocked", "blocked_autovec", "blocked_tiled", "blocked_windowed",
         "blocked_hybrid", "auto"]
EXACT_TOL = 1e-12
# The bounds each approximate method keeps on the cases below: normwise for the roads that
# approximate term by term, relative for the grid roads. The bounds on every finite spectrum
# are those of EVERY_SPECTRUM, checked on the spectra nearest to them.
NORMWISE = {
    "treecode": 2e-4,
    "chebcode": 5e-7,
    "chebcode_fast": 5e-6,
    "chebcode_xtreme": 5e-10,
    "chebcode_balanced": 1e-6,
    "hodlr": 1e-7,
    "ewald": 1e-1,
}
RELATIVE = {
    "fft5": 2e-3,
    "fft3": 2e-3,
    "fft2": 2e-3,
    "dst": 2e-4,
    "adaptive": 2e-4,  # real part; the imaginary part is the windowed sum
}
WINDOW_TOL = 1e-12

# The automatic presets' table: (largest p, speed serial, speed parallel, accuracy serial,
# accuracy parallel); every larger p takes the last row.
PRESETS = [
    (1000, "chebcode_fast", "chebcode_balanced", "blocked", "autovec"),
    (2000, "chebcode_fast", "chebcode_fast", "blocked", "blocked"),
    (5000, "chebcode_fast", "chebcode_fast", "blocked", "blocked"),
    (10000, "chebcode_balanced", "chebcode_fast", "blocked_tiled", "blocked_tiled"),
    (20000, "chebcode_fast", "chebcode_fast", "blocked_tiled", "blocked_tiled"),
    (50000, "fft5", "chebcode_fast", "blocked_tiled", "blocked"),
]


def preset(method, p, parallel):
    row = next((r for r in PRESETS if p <= r[0]), PRESETS[-1])
    if method == "speed_auto":
        return row[2] if parallel else row[1]
    return row[4] if parallel else row[3]


def concrete(method, p, parallel):
    return preset(method, p, parallel) if method in ("speed_auto", "accuracy_auto") else method


# ----------------------------------------------------------------------- the cases

class Case:
    """A spectrum, its eta, the points where it is checked and the exact values there."""

    def __init__(self, values, eta=None, points=600, exact_rationals=False):
        self.values = np.ascontiguousarray(values, dtype=np.float64)
        p = self.values.size
        self.eta = default_eta(p) if eta is None else float(eta)
        if p <= points:
            self.idx = np.arange(p)
        else:
            rng = np.random.default_rng(p)
            self.idx = np.unique(np.concatenate(
                [np.arange(40), np.arange(p - 40, p), [p // 2, (p - 1) // 2],
                 rng.choice(p, points, replace=False)]))
        q = self.values[self.idx]
        if exact_rationals:
            s, a_re, a = exact_sums_fraction(q, self.values, self.eta)
        else:
            s, a_re, a = reference_sums_at(q, self.values, self.eta)
        self.exact = s / p
        self.scale_re = a_re / p
        self.scale = a / p
        self.window_im = windowed_imag(q, self.values, self.eta, 10.0, exact_rationals) / p


def windowed_imag(q, v, eta, ratio, exact_rationals):
    """Im sums over the closed window [x - ratio*eta, x + ratio*eta] of ascending values."""
    h = eta * ratio
    lo = np.searchsorted(v, q - h, "left")
    hi = np.searchsorted(v, q + h, "right")
    if not exact_rationals:
        return np.array([np.sum(eta / ((x - v[a:b]) ** 2 + eta * eta))
                         for x, a, b in zip(q.tolist(), lo, hi)])
    e = Fraction(eta)
    return np.array([float(sum((e / ((Fraction(x) - Fraction(l)) ** 2 + e * e)
                                for l in v[a:b].tolist()), Fraction(0)))
                     for x, a, b in zip(q.tolist(), lo, hi)])


# name -> (builder, eta or None, exact rationals, methods (None: all))
GRID_ROADS = ["fft5", "fft2", "dst", "adaptive", "ewald", "chebcode_fast", "speed_auto"]
# The same without the roads whose cost grows as p^2 or whose grid is capped anyway.
LARGE_ROADS = ["fft5", "adaptive", "chebcode_fast", "speed_auto"]
CASES = {
    **{name: (lambda b=b, p=p: b(p), None, False, None) for name, (b, p) in SPECTRA.items()
       if name != "huge_alone"},
    "huge_alone": (lambda: np.array([1e154]), None, True, None),
    "huge_ties": (lambda: np.full(3, 1e154), None, True, None),
    # every pair's d*d + eta*eta overflows, although the transform is of the size 1e-155
    "two_values_huge_eta": (lambda: np.array([3.0, 1e154]), 1e154, True, None),
    "spread_huge_eta": (lambda: np.array([0.0, 1.0, 2.0, 1e154, 1.2e154]), 1e154, True, None),
    # the real part at 0 is -5e-301, carried by the one term whose denominator overflows
    "far_pair": (lambda: np.array([0.0, 1e300]), 1.0, True, None),
    "far_pair_bulk": (lambda: np.append(np.linspace(0.0, 1.0, 40), [1.5e154]), None, True, None),
    # the periodic images of the grid's Lorentzian at the lone value
    "lone_value_in_a_gap_20001": (lambda: lone_value_in_a_gap(20001, 300.0), None, False,
                                  LARGE_ROADS + ["fft2"]),
    # the grid's step against eta: h = eta/8 * (t / 2^20) once the cap binds
    **{f"uniform_at_cap_{f}": (lambda f=f: uniform_at_cap(4001, f), None, False, GRID_ROADS)
       for f in (0.99, 1.9, 4.0)},
    # the size where 8 points per value exceed the cap: the grid is capped, its step is not
    "mp_131073": (lambda: mp_quantiles(131073), None, False, LARGE_ROADS),
    # the reported spectra
    "linspace_spike_1000": (linspace_with_spike, None, False, LARGE_ROADS + ["fft2", "ewald"]),
    "linspace_x1000": (lambda: np.linspace(0.5, 3.0, 20001) * 1000.0, None, False,
                       LARGE_ROADS + ["fft2", "ewald"]),
    "mp_spike25_x100": (mp_with_spike_scaled, None, False, LARGE_ROADS),
}


@lru_cache(maxsize=None)
def case(name):
    build, eta, rationals, methods = CASES[name]
    # The large cases, which run a few roads only, are checked at fewer points.
    return Case(build(), eta, points=600 if methods is None else 200, exact_rationals=rationals)


def params():
    out = []
    for name, (_, _, _, methods) in CASES.items():
        for method in (methods or METHODS):
            for parallel in (False, True):
                out.append(pytest.param(name, method, parallel,
                                        id=f"{name}-{method}-{'par' if parallel else 'ser'}"))
    return out


def transform(c, method, parallel):
    r = qv.stieltjes_transform(c.values, eta=c.eta, method=method, parallel=parallel)
    re, im = r["real"][c.idx], r["imag"][c.idx]
    assert np.isfinite(re).all() and np.isfinite(im).all()
    return re + 1j * im


@pytest.mark.parametrize("name, method, parallel", params())
def test_method_keeps_its_accuracy(name, method, parallel):
    c = case(name)
    got = transform(c, method, parallel)
    road = concrete(method, c.values.size, parallel)
    if road in EXACT:
        assert np.all(np.abs(got.real - c.exact.real) <= EXACT_TOL * c.scale_re)
        assert np.all(np.abs(got.imag - c.exact.imag) <= EXACT_TOL * c.exact.imag)
    elif road == "adaptive":
        assert np.max(np.abs(got.real - c.exact.real) / np.abs(c.exact)) <= RELATIVE[road]
        assert np.all(np.abs(got.imag - c.window_im) <= WINDOW_TOL * c.window_im)
    elif road in RELATIVE:
        assert np.max(np.abs(got - c.exact) / np.abs(c.exact)) <= RELATIVE[road]
    else:
        assert np.max(np.abs(got - c.exact) / c.scale) <= NORMWISE[road]


def test_the_cases_reach_the_grid_cap_where_they_say():
    assert grid_target(case("uniform_at_cap_0.99").values, default_eta(4001)) <= GRID_CAP
    assert grid_target(case("uniform_at_cap_1.9").values, default_eta(4001)) > GRID_CAP
    assert 8 * 131073 > GRID_CAP >= grid_target(case("mp_131073").values, default_eta(131073))


# ----------------------------------------------------------------------- the worst spectra

# Each approximate method's bound on every finite spectrum: (measure, bound) pairs, where
# "normwise" is |S~ - S| / A, "relative" |S~ - S| / |S|, "real" |Re S~ - Re S| / |S| and
# "imag" |S~ - S| / Im S. Most follow from the largest error one term can have under the
# method's own rule, which the spectra below reach to within a few percent:
# - a Chebyshev box summed by its proxies from its centre, as wide as the opening test
#   allows: 8.46e-6 of the term's modulus with 9 nodes and theta 0.5, 4.75e-7 with 11,
#   3.83e-10 with 11 and 0.25, 1.19e-6 with 11 and 0.55;
# - a Taylor box with 11% of its points at one end and the rest at the other, its series
#   taken just beyond twice its length: 6.57e-4 of the moduli;
# - the 8-point stencil at the grid's coarsest step eta/4: 3.97e-4 of the term's imaginary
#   part on its real part (4.3e-4 on the whole term; the images' test adds up to 1e-3);
# - Ewald's linear far field at alpha h = 1/2, one Gaussian width away: 5.74e-2 of the
#   term's modulus and 0.865 of its imaginary part, so a lone value whose real parts
#   cancel can have most of its imaginary part wrong.
# HODLR's bound is measured (random and targeted searches over 3,000 spectra).
EVERY_SPECTRUM = {
    "chebcode_fast": [("normwise", 1e-5)],
    "chebcode": [("normwise", 5e-7)],
    "chebcode_xtreme": [("normwise", 5e-10)],
    "chebcode_balanced": [("normwise", 1.5e-6)],
    "treecode": [("normwise", 1e-3)],
    "hodlr": [("normwise", 1e-7)],
    "fft5": [("relative", 2e-3)],
    "dst": [("real", 5e-4)],
    "adaptive": [("real", 5e-4)],
    "ewald": [("normwise", 1e-1), ("imag", 0.9)],
}

# name -> (builder, eta)
WORST_SPECTRA = {
    "box_centre_9_nodes": (lambda: box_centre_ties(0.5, position=0.192), 1.0),
    "box_centre_11_nodes": (lambda: box_centre_ties(0.5, position=0.155), 1.0),
    "box_centre_tight": (lambda: box_centre_ties(0.25, position=0.155), 1.0),
    "box_centre_wide": (lambda: box_centre_ties(0.55, position=0.155), 1.0),
    "taylor_two_groups": (taylor_two_groups, 0.03),
    "quarter_step_ties": (quarter_step_ties, 1.0),
    "lone_value_beside_far_outlier": (lone_value_beside_far_outlier, 0.103),
    "lone_value_between_ties": (lone_value_between_ties, 1.0),
    # a spectrum the searches found: 10 levels of 3 values an ulp apart
    "near_tied_levels": (lambda: near_tied_levels(1180), 0.0029),
}


@lru_cache(maxsize=None)
def worst_case(name):
    build, eta = WORST_SPECTRA[name]
    values = np.ascontiguousarray(build(), dtype=np.float64)
    s, _, a = reference_sums_at(values, values, eta)
    return values, eta, s / values.size, a / values.size


def measure(kind, got, exact, scale):
    err = np.abs(got - exact)
    return np.max({"normwise": err / scale, "relative": err / np.abs(exact),
                   "real": np.abs(got.real - exact.real) / np.abs(exact),
                   "imag": err / exact.imag}[kind])


@pytest.mark.parametrize("parallel", [False, True], ids=["ser", "par"])
@pytest.mark.parametrize("method", sorted(EVERY_SPECTRUM))
@pytest.mark.parametrize("name", sorted(WORST_SPECTRA))
def test_the_worst_spectra_found_keep_every_bound(name, method, parallel):
    values, eta, exact, scale = worst_case(name)
    r = qv.stieltjes_transform(values, eta=eta, method=method, parallel=parallel)
    got = r["real"] + 1j * r["imag"]
    for kind, bound in EVERY_SPECTRUM[method]:
        assert measure(kind, got, exact, scale) <= bound


@pytest.mark.parametrize("parallel", [False, True], ids=["ser", "par"])
@pytest.mark.parametrize("eta_factor", [0.1, 1.0, 10.0])
@pytest.mark.parametrize("p, spacing, ulps, start", [
    (1180, 0.0558, 2, 0.0), (1180, 0.0558, 2, 1.0), (600, 1.0, 2, 1.0), (2000, 0.1, 1, 1.0),
    (5000, 0.37, 3, -2.0)])
def test_hodlr_on_levels_a_few_ulps_wide(p, spacing, ulps, start, eta_factor, parallel):
    # A source an ulp from a cross approximation's pivot gives a column equal to the
    # pivot's to rounding: taken as the next pivot, its residual is noise and ends the
    # approximation long before the block is resolved.
    values = near_tied_levels(p, 10 if p < 5000 else 40, spacing, ulps, start)
    eta = default_eta(p) * eta_factor
    s, _, a = reference_sums_at(values, values, eta)
    r = qv.stieltjes_transform(values, eta=eta, method="hodlr", parallel=parallel)
    got = (r["real"] + 1j * r["imag"]) * values.size
    assert np.max(np.abs(got - s) / a) <= EVERY_SPECTRUM["hodlr"][0][1]


# ----------------------------------------------------------------------- the grid roads' rule

def parts(r, part):
    return (r["real"],) if part == "real" else (r["real"], r["imag"])


# (method, the preset that evaluates it where its grid cannot, the parts it takes from it)
REROUTED = [("fft5", "chebcode", "both"), ("fft3", "chebcode", "both"),
            ("fft2", "chebcode", "both"), ("adaptive", "chebcode", "real"),
            ("dst", "chebcode_xtreme", "real"), ("ewald", "chebcode_fast", "both")]


# The Ewald grid of uniform_at_cap_4.0 is not capped (its rule reads the spread in units of
# 14 eta, not eta/8).
COARSE = [pytest.param(name, *row, id=f"{name}-{row[0]}") for name in
          ("geometric", "huge_with_bulk", "uniform_at_cap_4.0") for row in REROUTED
          if not (name == "uniform_at_cap_4.0" and row[0] == "ewald")]


@pytest.mark.parametrize("parallel", [False, True], ids=["ser", "par"])
@pytest.mark.parametrize("name, method, preset, part", COARSE)
def test_a_grid_too_coarse_for_eta_gives_the_treecode_presets_bits(name, method, preset, part,
                                                                   parallel):
    c = case(name)
    got = qv.stieltjes_transform(c.values, eta=c.eta, method=method, parallel=parallel)
    want = qv.stieltjes_transform(c.values, eta=c.eta, method=preset, parallel=parallel)
    for g, w in zip(parts(got, part), parts(want, part)):
        assert np.array_equal(g, w)


@pytest.mark.parametrize("method, preset, part", REROUTED[:5], ids=[m for m, _, _ in REROUTED[:5]])
@pytest.mark.parametrize("name", ["uniform_at_cap_0.99", "uniform_at_cap_1.9"])
def test_a_grid_whose_step_resolves_eta_stays_on_the_grid(name, method, preset, part):
    # h = 0.124 eta and 0.237 eta: capped or not, inside h <= eta/4
    c = case(name)
    got = qv.stieltjes_transform(c.values, eta=c.eta, method=method)
    want = qv.stieltjes_transform(c.values, eta=c.eta, method=preset)
    assert not np.array_equal(got["real"], want["real"])


@pytest.mark.parametrize("gap_in_eta", [300.0, 1000.0])
@pytest.mark.parametrize("method", ["fft5", "fft2"])
def test_a_lone_value_whose_images_outweigh_it_is_summed_exactly(method, gap_in_eta):
    values = lone_value_in_a_gap(20001, gap_in_eta)
    lone = values.size // 2
    assert values[lone] == 0.0
    got = qv.stieltjes_transform(values, method=method)
    exact = qv.stieltjes_transform(values, method="autovec")
    same = (got["real"] == exact["real"]) & (got["imag"] == exact["imag"])
    # the fused per-value sums at the lone value; the grid everywhere else
    assert same[lone] and np.count_nonzero(same) == 1


@pytest.mark.parametrize("n_points, road", [(200, "grid"), (1000, "grid"), (5000, "chebcode")])
def test_deconvolution_grid_points_in_a_wide_gap(n_points, road):
    # Between two tight clusters |s| is small and the images are not: the points near the
    # middle of the gap are summed exactly; when more than 256 points would be, the whole
    # call takes the treecode.
    values = lone_value_in_a_gap(20001, 1000.0) + 1.0
    r = qv.deconvolve_spiked(values, 0.5, n_points=n_points, method="fft5")
    m, _ = exact_bulk_transform(values, r)
    got = sample_transform(r)
    assert np.max(np.abs(got - m) / np.abs(m)) <= RELATIVE["fft5"]
    tree = sample_transform(qv.deconvolve_spiked(values, 0.5, n_points=n_points, method="chebcode"))
    exact = sample_transform(qv.deconvolve_spiked(values, 0.5, n_points=n_points, method="autovec"))
    if road == "chebcode":
        assert np.array_equal(got, tree)
    else:
        assert not np.array_equal(got, tree)
        assert 0 < np.count_nonzero(got == exact) < n_points


# ----------------------------------------------------------------------- the estimators


def exact_transform_of(values, eta, parallel=True):
    """The exact transform at every value, by the exact road checked above."""
    r = qv.stieltjes_transform(values, eta=eta, method="blocked", parallel=parallel)
    return r["real"] + 1j * r["imag"]


def rie_xi(values, s, c):
    u = values * c
    a = (1.0 - c) + u * s.real
    b = u * s.imag
    den = b * b + a * a
    return np.divide(values, den, out=values.copy(), where=den > 0)


ESTIMATOR_SPECTRA = {
    "spike_300x": lambda: SPECTRA["spike_300x"][0](2000),
    "geometric": lambda: SPECTRA["geometric"][0](2000),
    "two_clusters": lambda: SPECTRA["two_clusters"][0](2000),
    "linspace_spike_1000": linspace_with_spike,
    "linspace_x1000": lambda: np.linspace(0.5, 3.0, 20001) * 1000.0,
    "mp_spike25_x100": mp_with_spike_scaled,
    "mp_spike25": lambda: mp_with_spike_scaled(scale=1.0),
}
SHRINK_TOL = 2e-2


def estimator_params(kind):
    out = []
    for name in ESTIMATOR_SPECTRA:
        for parallel in (False, True):
            out.append(pytest.param(name, parallel,
                                    id=f"{name}-{'par' if parallel else 'ser'}"))
    return out


@lru_cache(maxsize=None)
def estimator_spectrum(name):
    return np.ascontiguousarray(ESTIMATOR_SPECTRA[name](), dtype=np.float64)


@lru_cache(maxsize=None)
def estimator_transform(name):
    values = estimator_spectrum(name)
    return exact_transform_of(values, default_eta(values.size))


@pytest.mark.parametrize("name, parallel", estimator_params("shrink"))
def test_shrink_eigenvalues_default_road(name, parallel):
    values = estimator_spectrum(name)
    c = 0.5
    got = qv.shrink_eigenvalues(values, c, parallel=parallel)
    xi = rie_xi(values, estimator_transform(name), c)
    want = xi * (math.fsum(values) / math.fsum(xi))
    assert np.max(np.abs(got - want) / np.abs(want)) <= SHRINK_TOL


def el_karoui(x, m, eta, c):
    """Sample transform m of the bulk at z = x + i*eta -> (density, population transform)."""
    z = x + 1j * eta
    w = (1.0 - c) - c * z * m
    return (w * m).imag / np.pi, w * m


def exact_bulk_transform(values, r):
    """The exact sample transform m of a deconvolution's bulk at its grid points, and the
    bulk's eta."""
    bulk = np.sort(values)[:values.size - r["k"]]
    eta = default_eta(bulk.size)
    s, _, _ = reference_sums_at(r["bulk"]["lambda_grid"], bulk, eta)
    return -s.conj() / bulk.size, eta  # (1/N) sum 1/(l - z), z = x + i*eta


def sample_transform(r):
    return r["bulk"]["sample_stieltjes_real"] + 1j * r["bulk"]["sample_stieltjes_imag"]


@pytest.mark.parametrize("name, parallel", estimator_params("deconvolve"))
def test_deconvolve_spiked_default_road(name, parallel):
    values = estimator_spectrum(name)
    c = 0.5
    r = qv.deconvolve_spiked(values, c, parallel=parallel)
    m, eta = exact_bulk_transform(values, r)
    assert np.max(np.abs(sample_transform(r) - m) / np.abs(m)) <= RELATIVE["fft5"]
    grid = r["bulk"]["lambda_grid"]
    density, _ = el_karoui(grid, m, eta, c)
    assert np.max(np.abs(r["bulk"]["density"] - density)) <= 1e-2 * np.max(density)


def fraction_rie_xi(lam, s_re, s_im, c):
    lam, s_re, s_im, c = map(Fraction, (lam, s_re, s_im, c))
    u = lam * c
    a = (1 - c) + u * s_re
    b = u * s_im
    return float(lam / (a * a + b * b))


def exact_rationals_at(x, values, eta):
    """Re and Im of the exact normalised transform at x, as rationals."""
    fx, e = Fraction(float(x)), Fraction(float(eta))
    re = im = Fraction(0)
    for l in map(Fraction, values.tolist()):
        den = (fx - l) ** 2 + e * e
        re += (fx - l) / den
        im += e / den
    return re / values.size, im / values.size


def far_spike_transform(spike, bulk, eta):
    """The exact transform at a spike so far above the bulk that each bulk term is 1/d to
    far below the last bit (eta^2/d^2 < 1e-300), summed exactly: (Re S, Im S) as floats."""
    p = bulk.size + 1
    re = math.fsum(1.0 / (spike - l) for l in bulk.tolist()) / p
    return re, (1.0 / eta) / p


@pytest.mark.parametrize("spike", [1e200, 1e300], ids=["1e200", "1e300"])
def test_ledoit_wolf_of_a_huge_spike(spike):
    # u * Im S, about 0.35 * spike, squares beyond the double range in the denominator.
    bulk = np.linspace(0.5, 1.5, 200)
    values = np.append(bulk, spike)
    c = 0.5
    re, im = far_spike_transform(spike, bulk, default_eta(values.size))
    want = fraction_rie_xi(spike, re, im, c)
    assert want > 0.0
    for got in (qv.analyze_spikes(values, c)["ledoit_wolf"][-1],
                qv.ledoit_wolf_shrinkage(values, c)[-1]):
        assert got == pytest.approx(want, rel=1e-12, abs=0.0)


def test_precision_shrinkage_of_a_huge_value():
    # With c = 1, (c + c) * lambda overflows for lambda = 1.5e308, while the denominator
    # 2 * lambda * Re S is 1: the real part 0.5/1.5e308 comes from a term whose d*d
    # overflows, so the shrinkage holds only if both the term and the product are kept.
    values = np.array([1.0, 1.5e308])
    eta = default_eta(2)
    got = qv.direct_precision_shrinkage(values, 1.0)["precision_eigenvalues"]
    for k in range(2):
        re, _ = exact_rationals_at(values[k], values, eta)
        lam = Fraction(float(values[k]))
        den = 2 * lam * re
        want = float(lam / den) if den > 0 else values[k]
        assert got[k] == pytest.approx(want, rel=1e-12, abs=0.0)


def exact_inverse_bbp(lam, c, sigma2):
    """The larger root of l^2 - l (1 + x - c) + x = 0, x = lam/sigma2, times sigma2, in
    rationals with a square root to 80 digits; the bulk edge where there is no such root."""
    lam, c, s2 = Fraction(lam), Fraction(c), Fraction(sigma2)
    x = lam / s2
    h = 1 + x - c
    d = h * h - 4 * x
    if d <= 0:
        return float(s2 * (Fraction(math.sqrt(float(c))) + 1) ** 2)
    scale = 10 ** 80
    root = Fraction(math.isqrt(d.numerator * d.denominator * scale * scale), d.denominator * scale)
    return float(s2 * (h + root) / 2)


@pytest.mark.parametrize("lam, c, sigma2", [
    (1e160, 0.5, 1.0), (1e308, 0.5, 1.0), (3.0, 0.5, 1e-160), (1.35e154, 0.5, 1.0),
    (1.7976931348623157e308, 0.5, 1.0), (3.0, 1.0, 5e-324), (1e300, 0.25, 1e-10)])
def test_inverse_bbp_beyond_the_squares_range(lam, c, sigma2):
    want = exact_inverse_bbp(lam, c, sigma2)
    assert qv.inverse_bbp(lam, c, sigma2) == pytest.approx(want, rel=1e-15, abs=0.0)
    assert qv.inverse_bbp([lam], c, sigma2)[0] == pytest.approx(want, rel=1e-15, abs=0.0)


@pytest.mark.parametrize("lam, c, sigma2", [(1.3e154, 0.5, 1.0), (5.0, 1.0, 1.0), (2.0, 0.25, 1.0),
                                            (1e-300, 0.25, 1e-310), (7.5, 0.3, 2.0)])
def test_inverse_bbp_keeps_its_bits_where_the_squares_fit(lam, c, sigma2):
    # the plain order of operations, as long as h * h stays finite
    x = lam / sigma2
    h = (1.0 + x) - c
    d = h * h + (-4.0 * x)
    edge = math.sqrt(c) + 1.0
    v = 0.5 * (h + math.sqrt(d)) if d > 0 else edge * edge
    assert qv.inverse_bbp(lam, c, sigma2) == sigma2 * v


def tiny_bulk_with_a_spike():
    return np.append(np.linspace(0.5, 1.5, 200) * 1e-160, 3.0)


@pytest.mark.parametrize("entry", ["analyze_spikes", "estimate_population_eigenvalues",
                                   "deconvolve_spiked"])
def test_spike_above_a_tiny_bulk(entry):
    values = tiny_bulk_with_a_spike()
    r = getattr(qv, entry)(values, 0.5)
    assert r["k"] == 1
    want = exact_inverse_bbp(3.0, 0.5, r["sigma2"])
    assert r["spikes"][0] == pytest.approx(want, rel=1e-15, abs=0.0)
